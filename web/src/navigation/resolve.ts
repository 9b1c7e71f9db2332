// How a request to open a section, a portal path or a reported portal location moves the
// frame's navigation state, and what that state shows. Pure functions.
import type { Group, ScreenId, Section, Tab } from "./model";
import { cutPath, isWebTabPath } from "./paths";
import { ACCOUNT_KEY, ACCOUNT_PAGE } from "./defaults";

function firstSectionWhere(groups: Group[], test: (section: Section) => boolean): Section | undefined {
  for (const group of groups) {
    const found = group.items.find(test);
    if (found) return found;
  }
  return undefined;
}

export function findSection(groups: Group[], name: string): Section | undefined {
  const found = firstSectionWhere(groups, (section) => section.label === name || section.key === name);
  // The server may name its account section otherwise; "Mon compte" still reaches it.
  if (!found && name === ACCOUNT_PAGE) return firstSectionWhere(groups, (section) => section.key === ACCOUNT_KEY);
  return found;
}

function findSectionByKey(groups: Group[], key: string): Section | undefined {
  return firstSectionWhere(groups, (section) => section.key === key);
}

export function findPortalTab(groups: Group[], path: string, page: string): { section: Section; tab: Tab } | undefined {
  const cut = cutPath(path);
  let best: { section: Section; tab: Tab } | undefined;
  for (const group of groups) {
    for (const section of group.items) {
      for (const entry of section.tabs) {
        const web = entry.web;
        if (web === undefined || !(cut === web || cut.startsWith(`${web}/`))) continue;
        const bestLength = best?.tab.web?.length ?? -1;
        if (web.length > bestLength || (web.length === bestLength && section.label === page)) best = { section, tab: entry };
      }
    }
  }
  return best;
}

/** Names that lead to a section and tab; `screen` picks the tab by the native screen it shows. */
export const SECTION_ALIASES: Record<string, { label: string; tab: string; screen?: ScreenId }> = {
  "Mon ordinateur": { label: "Mon ordinateur", tab: "overview" },
  Stockage: { label: "Mon ordinateur", tab: "storage" },
  Sauvegardes: { label: "Mon ordinateur", tab: "backup" },
  Protection: { label: "Mon ordinateur", tab: "security" },
  Assistance: { label: "Aide", tab: "requests" },
  Paramètres: { label: "Mon compte", tab: "settings", screen: "account-settings" },
  Academy: { label: "Formations", tab: "academy" },
  "Velmo Academy": { label: "Formations", tab: "academy" },
  "Coffre-fort": { label: "Coffre-fort", tab: "vault" },
  Art: { label: "Art", tab: "works" },
  Services: { label: "Mes abonnements", tab: "services" },
  "Mes services": { label: "Mes abonnements", tab: "services" },
  Tarifs: { label: "Aide", tab: "prices" },
  Prestations: { label: "Aide", tab: "prestations" },
  Accueil: { label: "Accueil", tab: "home" },
};

export const NOTIFICATIONS_PAGE = "Notifications";
export const PORTAL_PAGE = "Page Velmo";

export type PortalRequest = { path: string; sequence: number };

export type NavigationState = {
  page: string;
  remembered: Record<string, string>;
  portal: PortalRequest | null;
  sequence: number;
};

export const INITIAL_NAVIGATION: NavigationState = { page: "Accueil", remembered: {}, portal: null, sequence: 0 };

export type OpenTarget = { kind: "notifications" } | { kind: "section"; section: Section; tab: Tab };

/** Which section and tab `openPage(name, tabKey)` opens, or undefined for nothing. */
export function resolveOpenPage(groups: Group[], remembered: Record<string, string>, name: string, tabKey?: string): OpenTarget | undefined {
  const hash = name.indexOf("#");
  const sectionName = hash < 0 ? name : name.slice(0, hash);
  let wanted = tabKey ?? (hash < 0 ? undefined : name.slice(hash + 1));
  let section = findSection(groups, sectionName);

  if (sectionName === "Assistance" && wanted === "remote") {
    const team = findSectionByKey(groups, "team");
    if (team && team.tabs.some((entry) => entry.key === "console")) {
      section = team;
      wanted = "console";
    } else {
      section = findSectionByKey(groups, "help");
    }
  }
  if (!section && Object.hasOwn(SECTION_ALIASES, sectionName)) {
    const alias = SECTION_ALIASES[sectionName];
    section = findSection(groups, alias.label);
    if (wanted === undefined) wanted = (alias.screen && section?.tabs.find((entry) => entry.native === alias.screen)?.key) || alias.tab;
  }
  if (!section && sectionName === NOTIFICATIONS_PAGE) return { kind: "notifications" };
  if (!section) section = groups[0]?.items[0];
  if (!section) return undefined;

  const remember = section.key !== "home" ? remembered[section.label] : undefined;
  const chosen =
    section.tabs.find((entry) => entry.key === wanted) ?? section.tabs.find((entry) => remember !== undefined && entry.key === remember) ?? section.tabs[0];
  return { kind: "section", section, tab: chosen };
}

/** Applies an open target to the navigation state. */
export function applyOpenTarget(state: NavigationState, target: OpenTarget): NavigationState {
  if (target.kind === "notifications") return { ...state, page: NOTIFICATIONS_PAGE, portal: null };
  const { section, tab: chosen } = target;
  const next: NavigationState = {
    ...state,
    page: section.label,
    remembered: { ...state.remembered, [section.label]: chosen.key },
    portal: null,
  };
  if (chosen.web !== undefined) {
    next.sequence = state.sequence + 1;
    next.portal = { path: chosen.web, sequence: next.sequence };
  }
  return next;
}

/** The in-app link handler's decision: the new state, or null to leave the link to the browser. */
export function resolvePortalPath(state: NavigationState, groups: Group[], path: string, connected: boolean): NavigationState | null {
  if (!connected || !isWebTabPath(cutPath(path))) return null;
  const match = findPortalTab(groups, path, state.page);
  const sequence = state.sequence + 1;
  return {
    page: match ? match.section.label : PORTAL_PAGE,
    remembered: match ? { ...state.remembered, [match.section.label]: match.tab.key } : state.remembered,
    portal: { path, sequence },
    sequence,
  };
}

/** A location the portal view reports: follow it in the sidebar when a tab matches. */
export function resolvePortalLocation(state: NavigationState, groups: Group[], path: string): NavigationState {
  const match = findPortalTab(groups, path, state.page);
  if (!match) return state;
  return { ...state, page: match.section.label, remembered: { ...state.remembered, [match.section.label]: match.tab.key } };
}

export type Derived = {
  section: Section | undefined;
  tab: Tab | undefined;
  portalShown: boolean;
  screen: ScreenId | null;
};

export function derive(state: NavigationState, groups: Group[]): Derived {
  const section = findSection(groups, state.page);
  const remembered = section ? state.remembered[section.label] : undefined;
  const tab = section ? (section.tabs.find((entry) => entry.key === remembered) ?? section.tabs[0]) : undefined;
  const portalShown = state.portal !== null && (state.page === PORTAL_PAGE || tab?.web !== undefined);
  const screen = state.page === NOTIFICATIONS_PAGE ? null : (tab?.native ?? null);
  return { section, tab, portalShown, screen };
}

/** Whether the page names the account section (which the user button opens), by its key. */
export function isAccountPage(groups: Group[], page: string): boolean {
  return findSection(groups, page)?.key === ACCOUNT_KEY;
}

/** Whether the page still names something the frame can show. */
export function pageIsKnown(groups: Group[], page: string): boolean {
  return page === NOTIFICATIONS_PAGE || page === PORTAL_PAGE || findSection(groups, page) !== undefined;
}
