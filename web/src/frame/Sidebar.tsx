// The sidebar: brand, collapse button, space switcher, search button, the sections and
// the user button. Memoised: it draws again only when what it shows changes.
import { memo, type MouseEvent } from "react";
import { PanelLeftClose, PanelLeftOpen, Search } from "lucide-react";
import { Avatar } from "../components/shared";
import { NavIcon } from "../navigation/icons";
import type { Group } from "../navigation/model";
import { isAccountPage } from "../navigation/resolve";
import type { BootstrapProfile, ProfileSpace } from "../types";
import { SpaceSwitcher } from "../account/SpaceSwitcher";
import { useMediaQuery } from "../shared/useMediaQuery";

/** The window width at which the sidebar shows its icons only, whatever the collapse button says. */
export const COMPACT_SIDEBAR_QUERY = "(max-width: 1020px)";

type Props = {
  groups: Group[];
  page: string;
  firstPage: string;
  collapsed: boolean;
  alertCount: number;
  profile: BootstrapProfile | null;
  spaces: ProfileSpace[];
  signedIn: boolean;
  connected: boolean;
  busy: boolean;
  onPage(name: string, tab?: string): void;
  onToggleCollapsed(): void;
  onSearch(): void;
  onLeavePage(): void;
  switchSpace(space: string): void;
};

export const Sidebar = memo(function Sidebar(props: Props) {
  const { groups, page, collapsed, alertCount, profile, signedIn, connected, onPage } = props;
  const userName = typeof profile?.user?.name === "string" ? profile.user.name : null;
  // Icons without their labels need the label as a tooltip.
  const iconsOnly = useMediaQuery(COMPACT_SIDEBAR_QUERY) || collapsed;

  const onBrand = (event: MouseEvent) => {
    event.preventDefault();
    onPage(props.firstPage);
  };

  return (
    <aside className="dudadu-nav">
      <div className="dudadu-nav-top">
        <a className="dudadu-brand" href="#" aria-label="Mon Velmo — Accueil" onClick={onBrand}>
          <img src="/velmo-dudadu-icon.png" alt="" width={34} height={34} />
          <span className="dudadu-brand-name dudadu-nav-label">Mon Velmo</span>
        </a>
        <button
          type="button"
          className="dudadu-icon-button dudadu-collapse"
          aria-label={collapsed ? "Déplier le menu" : "Replier le menu"}
          title={collapsed ? "Déplier le menu" : "Replier le menu"}
          onClick={props.onToggleCollapsed}
        >
          {collapsed ? <PanelLeftOpen size={17} aria-hidden="true" /> : <PanelLeftClose size={17} aria-hidden="true" />}
        </button>
      </div>
      {profile && props.spaces.length > 1 ? (
        <SpaceSwitcher profile={profile} spaces={props.spaces} busy={props.busy} onLeavePage={props.onLeavePage} switchSpace={props.switchSpace} />
      ) : null}
      <button type="button" className="dudadu-search-trigger" title="Recherche rapide (Ctrl+K)" onClick={props.onSearch}>
        <Search size={16} aria-hidden="true" />
        <span className="dudadu-nav-label">Rechercher…</span>
        <kbd className="dudadu-search-hint">Ctrl K</kbd>
      </button>
      <nav className="dudadu-nav-groups" aria-label="Navigation Mon Velmo">
        {groups.map((group, groupIndex) => {
          const visible = group.items.filter((item) => !item.hidden);
          if (visible.length === 0) return null;
          return (
            <div className="dudadu-nav-group" key={groupIndex}>
              {group.title ? <div className="dudadu-nav-title">{group.title}</div> : null}
              {visible.map((item, itemIndex) => {
                const selected = page === item.label;
                return (
                  <button
                    type="button"
                    key={`${item.key}-${itemIndex}`}
                    className={selected ? "dudadu-nav-item selected" : "dudadu-nav-item"}
                    data-section={item.key}
                    aria-label={item.label}
                    aria-current={selected ? "page" : undefined}
                    title={iconsOnly ? item.label : undefined}
                    onClick={() => onPage(item.label)}
                  >
                    <NavIcon icon={item.icon} size={18} />
                    <span className="dudadu-nav-label">{item.label}</span>
                    {item.key === "computer" && alertCount > 0 ? (
                      <span className="dudadu-nav-badge" aria-hidden="true">
                        {alertCount}
                      </span>
                    ) : null}
                  </button>
                );
              })}
            </div>
          );
        })}
      </nav>
      <button
        type="button"
        className={isAccountPage(groups, page) ? "dudadu-user selected" : "dudadu-user"}
        title="Mon compte et paramètres"
        onClick={() => onPage("Mon compte")}
      >
        {profile ? <Avatar name={userName ?? ""} size="sm" /> : <span className="dudadu-user-placeholder" aria-hidden="true" />}
        <span className="dudadu-user-text">
          <strong>{profile && userName ? userName : "Velmo ID"}</strong>
          <span className="dudadu-user-state">
            <span className={connected ? "dudadu-dot online" : signedIn ? "dudadu-dot paused" : "dudadu-dot"} />
            {connected ? "Mon compte et paramètres" : signedIn ? "Connexion suspendue" : "Se connecter"}
          </span>
        </span>
      </button>
    </aside>
  );
});
