// The navigation model: the server's "navigation" answer and its checks, the built-in
// default, the rules every section and tab must pass, and how a request to open a
// section, a portal path or a reported portal location is resolved. Pure functions.
import { cutText } from "../helpers";
import type { BootstrapProfile } from "../types";

export const SCREEN_IDS = [
  "home",
  "computer-overview",
  "computer-storage",
  "computer-network",
  "computer-backup",
  "computer-security",
  "remote",
  "account-device",
  "account-settings",
  "team-console",
  "team-admin",
] as const;
export type ScreenId = (typeof SCREEN_IDS)[number];

/** Icon names the server may send, with the lucide icon each one shows. */
export const SERVER_ICONS: Record<string, IconId> = {
  home: "house",
  monitor: "monitor",
  headphones: "headphones",
  folder: "folder-open",
  sparkles: "sparkles",
  graduation: "graduation-cap",
  lock: "lock-keyhole",
  globe: "globe",
  palette: "palette",
  user: "user-round",
  mail: "mail",
  projects: "folder-kanban",
  bell: "bell",
  calendar: "calendar-days",
  settings: "settings",
  layers: "layers",
  building: "building-complex",
  tags: "tags",
  dashboard: "layout-dashboard",
};

export type IconId =
  | "house"
  | "monitor"
  | "headphones"
  | "folder-open"
  | "sparkles"
  | "graduation-cap"
  | "lock-keyhole"
  | "globe"
  | "palette"
  | "user-round"
  | "mail"
  | "folder-kanban"
  | "bell"
  | "calendar-days"
  | "settings"
  | "layers"
  | "building-complex"
  | "tags"
  | "layout-dashboard"
  | "shield-check";

export type Tab = { key: string; label: string; native?: ScreenId; web?: string; keywords?: unknown };
export type Section = { key: string; label: string; icon: IconId; description: unknown; tabs: Tab[]; hidden: boolean };
export type Group = { title: string | null; items: Section[] };
export type Team = { remoteConsole: boolean; adminUrl: string | null };

/** A navigation answer as the page keeps it (in memory and in the cache). */
export type NavigationAnswer = {
  version: 1;
  sections: RawSection[];
  team: Team | null;
  organization: boolean;
};

export type NavigationModel = { groups: Group[]; team: Team | null; fromServer: boolean };

type RawTab = { key?: unknown; label?: unknown; native?: unknown; href?: unknown; keywords?: unknown };
type RawSection = { key?: unknown; label?: unknown; icon?: unknown; description?: unknown; tabs?: unknown };

export const MAX_SECTIONS = 20;
export const MAX_TABS = 12;
export const SECTION_LABEL_MAX = 40;
export const TAB_LABEL_MAX = 60;

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

// ---------------------------------------------------------------------------------------
// Path rules

const WEB_TAB_PATTERN = /^\/mon-velmo(\/[A-Za-z0-9_-]+)*$/;
const PORTAL_LINK_PATTERN = /^\/(?:(?:mon-velmo|admin|pro)(?:\/[A-Za-z0-9_-]+)*)?$/;
const IN_APP_LINK_PATTERN = /^\/(mon-velmo)(\/[A-Za-z0-9_\-./%]*)?(\?[A-Za-z0-9_\-=&%.]*)?$/;

export function isWebTabPath(path: unknown): path is string {
  return typeof path === "string" && path.length <= 200 && WEB_TAB_PATTERN.test(path);
}

export function isPortalLink(path: unknown): path is string {
  return typeof path === "string" && path.length <= 250 && !path.includes("//") && PORTAL_LINK_PATTERN.test(path);
}

export function isInAppLink(path: string): boolean {
  return IN_APP_LINK_PATTERN.test(path) && !path.includes("..") && !path.includes("//");
}

/** The path before its first "?" or "#". */
export function cutPath(path: string): string {
  const end = path.search(/[?#]/);
  return end < 0 ? path : path.slice(0, end);
}

// ---------------------------------------------------------------------------------------
// Server answer

/**
 * Accepts a navigation answer (version 1, a sections list, team null or an object) and
 * reduces it to what the page reads, so that nothing else is kept in memory or cached.
 */
export function acceptAnswer(value: unknown): NavigationAnswer | null {
  if (!isObject(value)) return null;
  if (value.version !== 1 || !Array.isArray(value.sections)) return null;
  if (!("team" in value)) return null;
  const team = value.team;
  if (team !== null && !isObject(team)) return null;
  return {
    version: 1,
    sections: value.sections.slice(0, MAX_SECTIONS).map(reduceSection),
    team: team === null ? null : { remoteConsole: team.remoteConsole === true, adminUrl: typeof team.adminUrl === "string" ? team.adminUrl : null },
    organization: hasOrganization(value.organization),
  };
}

function reduceSection(raw: unknown): RawSection {
  if (!isObject(raw)) return {};
  return {
    key: raw.key,
    label: raw.label,
    icon: raw.icon,
    description: raw.description,
    tabs: Array.isArray(raw.tabs)
      ? raw.tabs.slice(0, MAX_TABS).map((tab) =>
          isObject(tab) ? { key: tab.key, label: tab.label, native: tab.native, href: tab.href, keywords: tab.keywords } : {},
        )
      : raw.tabs === undefined
        ? undefined
        : null,
  };
}

/** Whether an answer's `organization` is present and neither null, false, 0 nor empty. */
export function hasOrganization(value: unknown): boolean {
  return value !== undefined && value !== null && value !== false && value !== 0 && value !== "";
}

// ---------------------------------------------------------------------------------------
// Cache

export const CACHE_PREFIX = "mon-velmo-navigation:";

export type CacheOwner = { userId: string; organizationId: string };

/** Who a profile's navigation belongs to; null when the profile names no user. */
export function cacheOwner(profile: BootstrapProfile | null | undefined): CacheOwner | null {
  const userId = profile?.user?.id;
  if (typeof userId !== "string" || userId === "") return null;
  const organizationId = profile?.organization?.id;
  return { userId, organizationId: typeof organizationId === "string" && organizationId !== "" ? organizationId : "none" };
}

/** The key a navigation answer is kept under: user id, ":" and organisation id or "none". */
export function navigationKey(profile: BootstrapProfile | null | undefined): string {
  const userId = profile?.user?.id;
  const organizationId = profile?.organization?.id;
  const user = typeof userId === "string" ? userId : "";
  const organization = typeof organizationId === "string" && organizationId !== "" ? organizationId : "none";
  return `${user}:${organization}`;
}

export function cacheStorageKey(owner: CacheOwner): string {
  return `${CACHE_PREFIX}${owner.userId}:${owner.organizationId}`;
}

/** The cached text: the reduced answer together with its owner. */
export function encodeCacheEntry(answer: NavigationAnswer, owner: CacheOwner): string {
  return JSON.stringify({ ...answer, owner });
}

/**
 * Reads a cached entry back. The owner stored inside must be the one asked for, so two
 * accounts whose ids happen to form the same storage key never see each other's entry.
 */
export function decodeCacheEntry(text: string | null, owner: CacheOwner): NavigationAnswer | null {
  if (text === null) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObject(parsed) || !isObject(parsed.owner)) return null;
  if (parsed.owner.userId !== owner.userId || parsed.owner.organizationId !== owner.organizationId) return null;
  return acceptAnswer(parsed);
}

// ---------------------------------------------------------------------------------------
// Built-in default

const tab = (key: string, label: string, target: string): RawTab =>
  target.startsWith("/") ? { key, label, href: target } : { key, label, native: target };

const count = (value: unknown): number => (Array.isArray(value) ? value.length : 0);

/** The built-in sections for a profile (none when signed out), in server form. */
export function defaultSections(profile: BootstrapProfile | null | undefined): RawSection[] {
  const usage = isObject(profile?.usage) ? (profile?.usage as Record<string, unknown>) : null;
  const allows = (counter: string) => usage === null || (typeof usage[counter] === "number" && (usage[counter] as number) > 0);
  const sitesAbove = usage !== null && typeof usage.sites === "number" && usage.sites > 0;
  const shortcuts = isObject(profile?.shortcuts) ? (profile?.shortcuts as Record<string, unknown>) : {};
  const entitlements = Array.isArray(profile?.entitlements) ? profile?.entitlements : [];
  const academy = shortcuts.academy === true || (entitlements as unknown[]).includes("academy");

  const sections: (RawSection | false)[] = [
    {
      key: "home",
      label: "Accueil",
      icon: "home",
      description: "Votre ordinateur, vos rendez-vous et vos nouvelles",
      tabs: [
        tab("home", "Aperçu", "home"),
        tab("dashboard", "Tableau de bord", "/mon-velmo"),
        tab("news", "Vos nouvelles", "/mon-velmo/notifications"),
        tab("assistant", "Assistant d’aide", "/mon-velmo/assistant"),
      ],
    },
    {
      key: "computer",
      label: "Mon ordinateur",
      icon: "monitor",
      description: "État, stockage, connexion, sauvegarde, sécurité",
      tabs: [
        tab("overview", "Vue d’ensemble", "computer-overview"),
        tab("storage", "Stockage", "computer-storage"),
        tab("network", "Connexion internet", "computer-network"),
        tab("backup", "Sauvegarde", "computer-backup"),
        tab("security", "Sécurité", "computer-security"),
        count(profile?.equipment) > 1 && tab("devices", "Mes autres appareils", "/mon-velmo/equipements"),
        tab("tools", "Outils", "/mon-velmo/outils"),
      ].filter(Boolean) as RawTab[],
    },
    {
      key: "help",
      label: "Aide",
      icon: "headphones",
      description: "Demandes, aide à distance, rendez-vous, commandes et tarifs",
      tabs: [
        tab("requests", "Mes demandes", "/mon-velmo/assistance"),
        tab("remote", "Aide à distance", "remote"),
        tab("appointments", "Rendez-vous", "/mon-velmo/rendez-vous"),
        tab("prestations", "Prestations", "/mon-velmo/prestations"),
        tab("orders", "Mes commandes", "/mon-velmo/commandes"),
        tab("prices", "Tarifs", "/mon-velmo/tarifs"),
      ],
    },
    {
      key: "dossier",
      label: "Mon dossier",
      icon: "folder",
      description: "Interventions, comptes rendus, factures, documents, équipements",
      tabs: [
        allows("interventions") && tab("interventions", "Interventions", "/mon-velmo/interventions"),
        allows("reports") && tab("reports", "Comptes rendus", "/mon-velmo/comptes-rendus"),
        allows("invoices") && tab("invoices", "Factures", "/mon-velmo/factures"),
        (allows("documents") || count(profile?.documents) > 0) && tab("documents", "Documents", "/mon-velmo/documents"),
        tab("equipment", "Équipements", "/mon-velmo/equipements"),
      ].filter(Boolean) as RawTab[],
    },
    {
      key: "subscriptions",
      label: "Mes abonnements",
      icon: "sparkles",
      description: "Vos services, formules, paiement et résiliation",
      tabs: [
        tab("services", "Mes services", "/mon-velmo/services"),
        tab("billing", "Abonnements et paiement", "/mon-velmo/abonnements"),
        sitesAbove && tab("site", "Abonnement du site", "/mon-velmo/abonnements/site"),
        tab("activation", "Activer un service", "/mon-velmo/services/activation"),
      ].filter(Boolean) as RawTab[],
    },
    academy && {
      key: "academy",
      label: "Formations",
      icon: "graduation",
      description: "Velmo Academy : vos formations et leur progression",
      tabs: [tab("academy", "Mes formations", "/mon-velmo/academy")],
    },
    {
      key: "vault",
      label: "Coffre-fort",
      icon: "lock",
      description: "Vos mots de passe et documents importants, chiffrés",
      tabs: [tab("vault", "Coffre-fort", "/mon-velmo/coffre-fort")],
    },
    sitesAbove && {
      key: "site",
      label: "Mon site",
      icon: "globe",
      description: "Votre site internet",
      tabs: [tab("sites", "Mes sites internet", "/mon-velmo/sites")],
    },
    shortcuts.art === true && {
      key: "art",
      label: "Art",
      icon: "palette",
      description: "Vos œuvres, collections et partages",
      tabs: [
        tab("works", "Mes œuvres", "/mon-velmo/art"),
        tab("collections", "Collections", "/mon-velmo/art/collections"),
        tab("shares", "Partages", "/mon-velmo/art/partages"),
      ],
    },
    accountSection(),
  ];
  return sections.filter(Boolean) as RawSection[];
}

const ACCOUNT_KEY = "account";
/** The account section's label, which the user button opens. */
export const ACCOUNT_PAGE = "Mon compte";

function accountSection(): RawSection {
  return {
    key: ACCOUNT_KEY,
    label: ACCOUNT_PAGE,
    icon: "user",
    description: "Profil, sécurité, cet ordinateur et paramètres",
    tabs: [
      tab("profile", "Mon profil", "/mon-velmo/compte"),
      tab("device", "Cet ordinateur", "account-device"),
      tab("settings", "Paramètres", "account-settings"),
    ],
  };
}

/**
 * The server's groups, with the built-in account section in its own last group when the
 * server kept none: the user button, the tray's "Paramètres" and the quick
 * search's "Mon compte" lead there, and without it the settings, the updates and the
 * sign-out would be out of reach.
 */
function withAccount(groups: Group[]): Group[] {
  if (firstSectionWhere(groups, (section) => section.key === ACCOUNT_KEY)) return groups;
  const account = keepSection(accountSection());
  return account ? [...groups, { title: null, items: [account] }] : groups;
}

function accountNativeOnly(): RawSection {
  const account = accountSection();
  return { ...account, tabs: (account.tabs as RawTab[]).filter((entry) => entry.native !== undefined) };
}

// ---------------------------------------------------------------------------------------
// Groups

function keepTab(raw: unknown): Tab | null {
  if (!isObject(raw)) return null;
  if (typeof raw.key !== "string" || typeof raw.label !== "string") return null;
  const kept: Tab = { key: raw.key, label: cutText(raw.label, TAB_LABEL_MAX) };
  if (raw.keywords !== undefined) kept.keywords = raw.keywords;
  if (raw.native !== undefined && raw.native !== null) {
    const screen = raw.native;
    // The team screens are reached only through the team group, never from the server.
    if (typeof screen !== "string" || !(SCREEN_IDS as readonly string[]).includes(screen) || screen.startsWith("team-")) return null;
    kept.native = screen as ScreenId;
    return kept;
  }
  if (!isWebTabPath(raw.href)) return null;
  kept.web = raw.href;
  return kept;
}

function keepSection(raw: unknown): Section | null {
  if (!isObject(raw)) return null;
  if (typeof raw.key !== "string" || typeof raw.label !== "string" || !Array.isArray(raw.tabs)) return null;
  const tabs = raw.tabs
    .slice(0, MAX_TABS)
    .map(keepTab)
    .filter((entry): entry is Tab => entry !== null);
  if (tabs.length === 0) return null;
  return {
    key: raw.key,
    label: cutText(raw.label, SECTION_LABEL_MAX),
    icon: (typeof raw.icon === "string" && Object.hasOwn(SERVER_ICONS, raw.icon) ? SERVER_ICONS[raw.icon] : "sparkles") as IconId,
    description: raw.description,
    tabs,
    hidden: raw.key === ACCOUNT_KEY,
  };
}

export function teamSection(team: Team): Section {
  const tabs: Tab[] = [];
  if (team.remoteConsole) tabs.push({ key: "console", label: "Aider un client", native: "team-console" });
  tabs.push({ key: "admin", label: "Velmo Admin", native: "team-admin" });
  return {
    key: "team",
    label: "Équipe Velmo",
    icon: "shield-check",
    description: "Aider un client à distance, ouvrir Velmo Admin",
    tabs,
    hidden: false,
  };
}

export function buildGroups(rawSections: unknown[], team: Team | null): Group[] {
  const sections = rawSections
    .slice(0, MAX_SECTIONS)
    .map(keepSection)
    .filter((entry): entry is Section => entry !== null);
  const groups: Group[] = [
    { title: null, items: sections.filter((section) => !section.hidden) },
    ...(team ? [{ title: "Équipe Velmo", items: [teamSection(team)] }] : []),
    { title: null, items: sections.filter((section) => section.hidden) },
  ];
  return groups.filter((group) => group.items.length > 0);
}

/** The model for the answer in use (or none) and the profile. */
export function buildModel(answer: NavigationAnswer | null, profile: BootstrapProfile | null | undefined): NavigationModel {
  const team = answer?.team ?? null;
  let groups: Group[];
  if (answer && !answer.organization) groups = buildGroups([accountNativeOnly()], team);
  else {
    // Server sections that all fail the rules would leave the frame with no way anywhere,
    // not even to the settings: the built-in default stands in for them.
    const serverKept = answer !== null && answer.sections.length > 0 && buildGroups(answer.sections, null).length > 0;
    groups = serverKept ? withAccount(buildGroups(answer.sections, team)) : buildGroups(defaultSections(profile), team);
  }
  return { groups, team, fromServer: answer !== null };
}

export function firstPage(groups: Group[]): string {
  return groups[0]?.items[0]?.label ?? "Accueil";
}

// ---------------------------------------------------------------------------------------
// Resolution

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

export const SECTION_ALIASES: Record<string, { label: string; tab: string }> = {
  "Mon ordinateur": { label: "Mon ordinateur", tab: "overview" },
  Stockage: { label: "Mon ordinateur", tab: "storage" },
  Sauvegardes: { label: "Mon ordinateur", tab: "backup" },
  Protection: { label: "Mon ordinateur", tab: "security" },
  Assistance: { label: "Aide", tab: "requests" },
  Paramètres: { label: "Mon compte", tab: "settings" },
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
export function resolveOpenPage(
  groups: Group[],
  remembered: Record<string, string>,
  name: string,
  tabKey?: string,
): OpenTarget | undefined {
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
    if (wanted === undefined) wanted = alias.tab;
  }
  if (!section && sectionName === NOTIFICATIONS_PAGE) return { kind: "notifications" };
  if (!section) section = groups[0]?.items[0];
  if (!section) return undefined;

  const remember = section.key !== "home" ? remembered[section.label] : undefined;
  const chosen =
    section.tabs.find((entry) => entry.key === wanted) ??
    section.tabs.find((entry) => remember !== undefined && entry.key === remember) ??
    section.tabs[0];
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
export function resolvePortalPath(
  state: NavigationState,
  groups: Group[],
  path: string,
  connected: boolean,
): NavigationState | null {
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

/** Whether the page still names something the frame can show. */
export function pageIsKnown(groups: Group[], page: string): boolean {
  return page === NOTIFICATIONS_PAGE || page === PORTAL_PAGE || findSection(groups, page) !== undefined;
}
