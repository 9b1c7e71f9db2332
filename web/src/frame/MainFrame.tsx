// The main window's page: sidebar, header with breadcrumb and bell, alert strip, tab bar,
// the portal tab or the native screen of the current tab, footer and quick search.
import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent } from "react";
import { ArrowLeft, ArrowRight, Bell, Monitor, PanelLeftClose, PanelLeftOpen, RotateCw, Search, WifiOff } from "lucide-react";
import { invoke, isNative } from "../bridge";
import { Avatar } from "../components/shared";
import { useApplication } from "../state/useApplication";
import { useCare } from "../state/useCare";
import { useDeclareOverlay } from "../overlay";
import { useNavigation } from "../navigation/useNavigation";
import { registerInAppHandler } from "../navigation/portalLink";
import { NavIcon } from "../navigation/icons";
import {
  INITIAL_NAVIGATION,
  NOTIFICATIONS_PAGE,
  PORTAL_PAGE,
  applyOpenTarget,
  derive,
  firstPage as firstPageOf,
  pageIsKnown,
  resolveOpenPage,
  resolvePortalLocation,
  resolvePortalPath,
  type NavigationState,
} from "../navigation/model";
import type { BootstrapProfile } from "../types";
import { QuickSearch } from "./QuickSearch";
import { NoticeCentrePlaceholder, PortalPlaceholder, Screen } from "./screens";
import { bellLabel, clientSpaces, readSidebarCollapsed, readThemeChoice, spaceName, storeValue, type ThemeChoice, THEME_KEY, SIDEBAR_KEY } from "./frameRules";

function useSystemDark(): boolean {
  const query = typeof window.matchMedia === "function" ? window.matchMedia("(prefers-color-scheme: dark)") : null;
  const [dark, setDark] = useState(() => query?.matches ?? false);
  useEffect(() => {
    if (!query) return undefined;
    const onChange = () => setDark(query.matches);
    query.addEventListener("change", onChange);
    onChange();
    return () => query.removeEventListener("change", onChange);
    // The media query object is recreated on each render; its text never changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return dark;
}

export function MainFrame() {
  const app = useApplication();
  const connected = app.auth.connected;
  const profile: BootstrapProfile | null = connected ? app.auth.profile : null;
  const navigation = useNavigation(profile, connected);
  const groups = navigation.groups;
  const firstPage = firstPageOf(groups);

  const [nav, setNav] = useState<NavigationState>(INITIAL_NAVIGATION);
  const [popoverOpen, setPopoverOpen] = useState(false);
  const [searchOpen, setSearchOpen] = useState(false);
  const [theme, setTheme] = useState<ThemeChoice>(readThemeChoice);
  const [collapsed, setCollapsed] = useState<boolean>(readSidebarCollapsed);
  const systemDark = useSystemDark();
  const dark = theme === "dark" || (theme === "system" && systemDark);
  const main = useRef<HTMLElement>(null);

  // openPage and the portal handlers are handed out once; they read the latest model.
  const groupsRef = useRef(groups);
  groupsRef.current = groups;
  const navRef = useRef(nav);
  navRef.current = nav;
  const connectedRef = useRef(connected);
  connectedRef.current = connected;

  const commit = useCallback((next: NavigationState) => {
    navRef.current = next;
    setNav(next);
  }, []);

  const scrollTop = useCallback(() => {
    if (main.current) main.current.scrollTop = 0;
    window.scrollTo?.(0, 0);
  }, []);

  const openPage = useCallback(
    (name: string, tabKey?: string) => {
      const target = resolveOpenPage(groupsRef.current, navRef.current.remembered, name, tabKey);
      if (!target) return;
      commit(applyOpenTarget(navRef.current, target));
      setPopoverOpen(false);
      if (target.kind === "section") scrollTop();
    },
    [commit, scrollTop],
  );

  const openPortalPath = useCallback(
    (path: string) => {
      const next = resolvePortalPath(navRef.current, groupsRef.current, path, connectedRef.current);
      if (!next) return false;
      commit(next);
      setPopoverOpen(false);
      return true;
    },
    [commit],
  );

  const onPortalLocation = useCallback(
    (path: string) => commit(resolvePortalLocation(navRef.current, groupsRef.current, path)),
    [commit],
  );

  useEffect(() => registerInAppHandler(openPortalPath), [openPortalPath]);

  const care = useCare(openPage);

  // A page that the navigation no longer holds sends the user to the first section.
  useEffect(() => {
    if (!pageIsKnown(groups, nav.page)) openPage(firstPage);
  }, [groups, nav.page, firstPage, openPage]);

  useEffect(() => storeValue(THEME_KEY, theme), [theme]);
  useEffect(() => storeValue(SIDEBAR_KEY, collapsed ? "closed" : "open"), [collapsed]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "k") {
        event.preventDefault();
        setSearchOpen((open) => !open);
      } else if (event.key === "Escape") {
        setPopoverOpen(false);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  useDeclareOverlay(searchOpen || popoverOpen);

  const { section, tab, portalShown, screen } = derive(nav, groups);
  const unread = care.notices.filter((notice) => notice.read === false).length;
  const alertCount = Array.isArray(care.state?.alerts) ? care.state.alerts.length : 0;
  const spaces = useMemo(() => clientSpaces(profile), [profile]);
  const activeSpace = profile?.activeSpace;
  const clientSpaceId = activeSpace?.scope === "CLIENT" && typeof activeSpace.id === "string" ? activeSpace.id : "";
  const userName = typeof profile?.user?.name === "string" ? profile.user.name : null;
  const signedIn = app.auth.signedIn;
  const multiTab = (section?.tabs.length ?? 0) > 1;
  const pageName = nav.page === PORTAL_PAGE ? "Mon Velmo" : nav.page;
  const errorText = app.error ?? app.auth.error;
  const simulation = care.state?.simulation;

  const onBrand = (event: MouseEvent) => {
    event.preventDefault();
    openPage(firstPage);
  };

  const webAction = (action: string) => {
    if (isNative()) void invoke("dudadu_web_action", { action }).catch(() => undefined);
  };

  return (
    <div className="dudadu" data-theme={theme === "system" ? undefined : theme} data-collapsed={collapsed ? "" : undefined}>
      <a className="dudadu-skip" href="#dudadu-main">
        Aller au contenu
      </a>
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
            onClick={() => setCollapsed((value) => !value)}
          >
            {collapsed ? <PanelLeftOpen size={17} aria-hidden="true" /> : <PanelLeftClose size={17} aria-hidden="true" />}
          </button>
        </div>
        {spaces.length > 1 ? (
          <div className="dudadu-space">
            <span className="dudadu-space-text">Changement d’espace : écran en préparation.</span>
          </div>
        ) : null}
        <button type="button" className="dudadu-search-trigger" title="Recherche rapide (Ctrl+K)" onClick={() => setSearchOpen(true)}>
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
                  const selected = nav.page === item.label;
                  return (
                    <button
                      type="button"
                      key={`${item.key}-${itemIndex}`}
                      className={selected ? "dudadu-nav-item selected" : "dudadu-nav-item"}
                      aria-label={item.label}
                      aria-current={selected ? "page" : undefined}
                      title={collapsed ? item.label : undefined}
                      onClick={() => openPage(item.label)}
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
          className={nav.page === "Mon compte" ? "dudadu-user selected" : "dudadu-user"}
          title="Mon compte et paramètres"
          onClick={() => openPage("Mon compte")}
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

      <div className="dudadu-body">
        <header className="dudadu-top">
          <div className="dudadu-crumbs">
            <span className="dudadu-crumb-space">{spaceName(profile)}</span>
            <span aria-hidden="true" className="dudadu-crumb-sep">
              /
            </span>
            {multiTab && tab ? (
              <>
                <span className="dudadu-crumb-page">{pageName}</span>
                <span aria-hidden="true" className="dudadu-crumb-sep">
                  /
                </span>
                <strong>{tab.label}</strong>
              </>
            ) : (
              <strong>{pageName}</strong>
            )}
          </div>
          <div className="dudadu-top-actions">
            {portalShown ? (
              <div className="dudadu-web-nav" role="group" aria-label="Navigation dans la page">
                <button type="button" className="dudadu-icon-button" aria-label="Page précédente" title="Page précédente" onClick={() => webAction("back")}>
                  <ArrowLeft size={17} aria-hidden="true" />
                </button>
                <button type="button" className="dudadu-icon-button" aria-label="Page suivante" title="Page suivante" onClick={() => webAction("forward")}>
                  <ArrowRight size={17} aria-hidden="true" />
                </button>
                <button type="button" className="dudadu-icon-button" aria-label="Actualiser la page" title="Actualiser" onClick={() => webAction("reload")}>
                  <RotateCw size={16} aria-hidden="true" />
                </button>
              </div>
            ) : null}
            <div className="dudadu-popover-anchor">
              <button
                type="button"
                className={popoverOpen ? "dudadu-icon-button dudadu-bell active" : "dudadu-icon-button dudadu-bell"}
                aria-label={bellLabel(unread)}
                aria-expanded={popoverOpen}
                onClick={() => setPopoverOpen((open) => !open)}
              >
                <Bell size={18} aria-hidden="true" />
                {unread > 0 ? <span className="dudadu-bell-count">{unread}</span> : null}
              </button>
              {popoverOpen ? (
                <div className="dudadu-popover">
                  <NoticeCentrePlaceholder onClose={() => setPopoverOpen(false)} />
                </div>
              ) : null}
            </div>
          </div>
        </header>

        <main id="dudadu-main" ref={main} tabIndex={-1} className={portalShown ? "dudadu-main has-web" : "dudadu-main"}>
          <div className="dudadu-alerts">
            {simulation ? (
              <div className="dudadu-alert" role="status">
                Scénario de recette actif : {simulation}. Les mesures concernées sont simulées et expirent après 15 minutes au maximum.
              </div>
            ) : null}
            {errorText ? (
              <div className="dudadu-alert tone-danger" role="alert">
                {errorText}
              </div>
            ) : null}
            {!app.native ? (
              <div className="dudadu-alert tone-info">
                <Monitor size={18} aria-hidden="true" /> Aperçu web. La connexion et les informations de cet ordinateur nécessitent l’application Mon Velmo.
              </div>
            ) : null}
            {signedIn && !connected ? (
              <div className="dudadu-alert">
                <WifiOff size={18} aria-hidden="true" /> Les services en ligne sont suspendus. Les informations locales restent disponibles.
              </div>
            ) : null}
            {connected && !profile?.organization && !navigation.team ? (
              <div className="dudadu-alert tone-info" role="status">
                Votre espace client Mon Velmo n’est pas encore disponible pour ce compte.
              </div>
            ) : null}
          </div>

          {multiTab && section ? (
            <div className="dudadu-tabs dudadu-page-tabs" role="tablist" aria-label={section.label}>
              {section.tabs.map((entry, index) => (
                <button
                  type="button"
                  role="tab"
                  key={`${entry.key}-${index}`}
                  aria-selected={entry === tab}
                  className={entry === tab ? "dudadu-tab selected" : "dudadu-tab"}
                  onClick={() => openPage(section.label, entry.key)}
                >
                  {entry.label}
                </button>
              ))}
            </div>
          ) : null}

          {portalShown && nav.portal ? (
            <PortalPlaceholder
              key={nav.portal.sequence}
              path={nav.portal.path}
              label={tab?.web !== undefined ? tab.label : "Mon Velmo"}
              dark={dark}
              onLocation={onPortalLocation}
            />
          ) : null}
          {!portalShown ? (
            <div className="dudadu-page" key={`${clientSpaceId}|${nav.page}|${tab?.key ?? ""}`}>
              {nav.page === NOTIFICATIONS_PAGE ? (
                <NoticeCentrePlaceholder onClose={() => openPage(firstPage)} />
              ) : screen ? (
                <Screen id={screen} app={app} team={navigation.team} theme={theme} onTheme={setTheme} />
              ) : null}
            </div>
          ) : null}
        </main>

        <footer className="dudadu-footer">
          <span>
            Mon Velmo{app.buildInfo?.appVersion ? ` ${app.buildInfo.appVersion}` : ""}
          </span>{" "}
          <span className="dudadu-footer-text">Votre ordinateur. Votre compte. Votre choix.</span>
        </footer>
      </div>

      <QuickSearch open={searchOpen} onClose={() => setSearchOpen(false)} groups={groups} onPage={openPage} onRefresh={() => void app.refresh()} />
    </div>
  );
}

// Kept for the settings screen, which changes the theme choice.
export type { ThemeChoice };
