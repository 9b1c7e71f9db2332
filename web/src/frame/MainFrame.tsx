// The main window's page: sidebar, header with breadcrumb and bell, alert strip, tab bar,
// the portal tab or the native screen of the current tab, footer and quick search. The
// frame's parts are memoised and the polls keep unchanged answers, so a quiet poll draws
// nothing.
import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { ExternalLink } from "lucide-react";
import { EmptyState } from "../components/shared";
import { PageBoundary } from "../components/PageBoundary";
import { useApplication } from "../account/useApplication";
import { useCare } from "../care/useCare";
import { healthErrorOf } from "../care/homeRules";
import { useDeclareOverlay } from "../shared/overlay";
import { useNavigation } from "../navigation/useNavigation";
import { registerInAppHandler } from "../navigation/portalLink";
import {
  INITIAL_NAVIGATION,
  NOTIFICATIONS_PAGE,
  PORTAL_PAGE,
  applyOpenTarget,
  derive,
  pageIsKnown,
  resolveOpenPage,
  resolvePortalLocation,
  resolvePortalPath,
  type NavigationState,
  type PortalRequest,
} from "../navigation/resolve";
import { firstPage as firstPageOf } from "../navigation/groups";
import type { ScreenId, Section, Tab } from "../navigation/model";
import type { BootstrapProfile } from "../types";
import { PortalTab } from "../portal/PortalTab";
import { QuickSearch } from "./QuickSearch";
import { Sidebar } from "./Sidebar";
import { Header } from "./Header";
import { PageTabs } from "./PageTabs";
import { AlertStrip } from "./AlertStrip";
import { NoticeCentre, Screen, type ScreenProps } from "./screens";
import { AssistanceDock } from "../assistance/AssistanceDock";
import { SIDEBAR_KEY, readSidebarCollapsed } from "./frameRules";
import { clientSpaceId as clientSpaceIdOf, clientSpaces, spaceName as spaceNameOf } from "../account/accountRules";
import { THEME_KEY, isDark, readThemeChoice, type ThemeChoice } from "../settings/themeRules";
import { storeValue } from "../shared/storedValue";
import { useMediaQuery } from "../shared/useMediaQuery";

const DARK_QUERY = "(prefers-color-scheme: dark)";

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
  const systemDark = useMediaQuery(DARK_QUERY);
  const dark = isDark(theme, systemDark);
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

  const openPage = useCallback(
    (name: string, tabKey?: string) => {
      const target = resolveOpenPage(groupsRef.current, navRef.current.remembered, name, tabKey);
      if (!target) return;
      commit(applyOpenTarget(navRef.current, target));
      setPopoverOpen(false);
      if (target.kind === "section") {
        if (main.current) main.current.scrollTop = 0;
        window.scrollTo?.(0, 0);
      }
    },
    [commit],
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

  const onPortalLocation = useCallback((path: string) => commit(resolvePortalLocation(navRef.current, groupsRef.current, path)), [commit]);

  // The space switcher's part of a switch: "Accueil", and no portal page meanwhile.
  const leaveForSpaceSwitch = useCallback(() => commit({ ...navRef.current, page: "Accueil", portal: null }), [commit]);

  useEffect(() => registerInAppHandler(openPortalPath), [openPortalPath]);

  const care = useCare(openPage);

  // A page that the navigation no longer holds sends the user to the first section.
  useEffect(() => {
    if (!pageIsKnown(groups, nav.page)) openPage(firstPage);
  }, [groups, nav.page, firstPage, openPage]);

  useEffect(() => storeValue(THEME_KEY, theme), [theme]);
  useEffect(() => storeValue(SIDEBAR_KEY, collapsed ? "closed" : "open"), [collapsed]);

  // The document root carries the resolved theme too (scroll bars, overscroll, canvas).
  useEffect(() => {
    const root = document.documentElement;
    root.setAttribute("data-dudadu-theme", dark ? "dark" : "light");
    return () => root.removeAttribute("data-dudadu-theme");
  }, [dark]);

  const toggleSearch = useCallback(() => {
    setSearchOpen((open) => !open);
    setPopoverOpen(false);
  }, []);
  const openSearch = useCallback(() => {
    setSearchOpen(true);
    setPopoverOpen(false);
  }, []);
  const closeSearch = useCallback(() => setSearchOpen(false), []);
  const toggleCollapsed = useCallback(() => setCollapsed((value) => !value), []);
  const { refresh: refreshApp, switchSpace: switchAppSpace } = app;
  const refresh = useCallback(() => void refreshApp(), [refreshApp]);
  const switchSpace = useCallback((space: string) => void switchAppSpace(space), [switchAppSpace]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "k") {
        event.preventDefault();
        toggleSearch();
      } else if (event.key === "Escape") {
        setPopoverOpen(false);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [toggleSearch]);

  useDeclareOverlay(searchOpen || popoverOpen);

  const { section, tab, portalShown, screen } = derive(nav, groups);
  const openNotice = care.open;
  const unread = useMemo(() => care.notices.filter((notice) => notice.read === false).length, [care.notices]);
  // The sidebar's badge counts what the home counts: the alerts, and a snapshot that could not be sent.
  const alertCount = (Array.isArray(care.state?.alerts) ? care.state.alerts.length : 0) + (healthErrorOf(care.state) ? 1 : 0);
  const spaces = useMemo(() => clientSpaces(profile), [profile]);
  const clientSpaceId = clientSpaceIdOf(profile);
  const multiTab = (section?.tabs.length ?? 0) > 1;
  const pageName = nav.page === PORTAL_PAGE ? "Mon Velmo" : nav.page;
  const simulation = typeof care.state?.simulation === "string" ? care.state.simulation : null;

  return (
    <div className="dudadu" data-theme={theme === "system" ? undefined : theme} data-collapsed={collapsed ? "" : undefined}>
      <a className="dudadu-skip" href="#dudadu-main">
        Aller au contenu
      </a>
      <Sidebar
        groups={groups}
        page={nav.page}
        firstPage={firstPage}
        collapsed={collapsed}
        alertCount={alertCount}
        profile={profile}
        spaces={spaces}
        signedIn={app.auth.signedIn}
        connected={connected}
        busy={app.busy}
        onPage={openPage}
        onToggleCollapsed={toggleCollapsed}
        onSearch={openSearch}
        onLeavePage={leaveForSpaceSwitch}
        switchSpace={switchSpace}
      />

      <div className="dudadu-body">
        <Header
          spaceName={spaceNameOf(profile)}
          pageName={pageName}
          tabLabel={multiTab && tab ? tab.label : null}
          portalShown={portalShown}
          unread={unread}
          notices={care.notices}
          onOpenNotice={openNotice}
          popoverOpen={popoverOpen}
          onPopover={setPopoverOpen}
        />

        <main id="dudadu-main" ref={main} tabIndex={-1} className={portalShown ? "dudadu-main has-web" : "dudadu-main"}>
          <AssistanceDock />
          <AlertStrip
            simulation={simulation}
            error={app.error ?? app.auth.error}
            native={app.native}
            suspended={app.auth.signedIn && !connected}
            noClientSpace={connected && !profile?.organization && !navigation.team}
          />
          {multiTab && section ? <PageTabs section={section} current={tab} onPage={openPage} /> : null}
          <PageArea
            page={nav.page}
            section={section}
            tab={tab}
            portal={portalShown ? nav.portal : null}
            screen={screen}
            pageKey={`${clientSpaceId}|${nav.page}|${tab?.key ?? ""}`}
            firstPage={firstPage}
            dark={dark}
            app={app}
            care={care}
            profile={profile}
            team={navigation.team}
            theme={theme}
            onTheme={setTheme}
            onPage={openPage}
            onPortalLocation={onPortalLocation}
          />
        </main>

        <Footer version={app.buildInfo?.appVersion} />
      </div>

      <QuickSearch open={searchOpen} onClose={closeSearch} groups={groups} onPage={openPage} onRefresh={refresh} />
    </div>
  );
}

type PageAreaProps = Omit<ScreenProps, "id"> & {
  page: string;
  section: Section | undefined;
  tab: Tab | undefined;
  portal: PortalRequest | null;
  screen: ScreenId | null;
  pageKey: string;
  firstPage: string;
  dark: boolean;
  onPortalLocation(path: string): void;
};

/** The portal tab, or the page block with the native screen; each behind an error boundary. */
const PageArea = memo(function PageArea(props: PageAreaProps) {
  const { page, section, tab, portal, screen, pageKey, firstPage, dark, onPortalLocation, ...screenProps } = props;
  const onPage = screenProps.onPage;
  if (portal) {
    return (
      <PageBoundary key={`portal-${portal.sequence}`}>
        <PortalTab
          key={portal.sequence}
          path={portal.path}
          label={tab?.web !== undefined ? tab.label : "Mon Velmo"}
          dark={dark}
          onLocation={onPortalLocation}
        />
      </PageBoundary>
    );
  }
  let content = null;
  if (page === NOTIFICATIONS_PAGE) {
    const care = screenProps.care;
    content = <NoticeCentre notices={care.notices} onOpen={care.open} onClose={() => onPage(firstPage)} />;
  } else if (screen) content = <Screen id={screen} {...screenProps} />;
  else if (section && tab?.web !== undefined) {
    // A portal tab with no request (just after a space switch): offer to open it.
    content = (
      <EmptyState
        icon={<ExternalLink size={20} aria-hidden="true" />}
        title={tab.label}
        text="Cette page Velmo s’ouvre dans la fenêtre."
        action={
          <button type="button" className="dudadu-primary" onClick={() => onPage(section.label, tab.key)}>
            Ouvrir « {tab.label} »
          </button>
        }
      />
    );
  }
  return (
    <div className="dudadu-page" key={pageKey} data-screen={page === NOTIFICATIONS_PAGE ? "notifications" : (screen ?? undefined)}>
      <PageBoundary>{content}</PageBoundary>
    </div>
  );
});

const Footer = memo(function Footer({ version }: { version: string | undefined }) {
  return (
    <footer className="dudadu-footer">
      <span>Mon Velmo{version ? ` ${version}` : ""}</span> <span className="dudadu-footer-text">Votre ordinateur. Votre compte. Votre choix.</span>
    </footer>
  );
});
