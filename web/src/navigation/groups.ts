// The sidebar's groups built from the answer in use (or the built-in default), every
// section and tab checked on the way. Pure functions.
import { cutText } from "../helpers";
import type { BootstrapProfile } from "../types";
import {
  type Group,
  type IconId,
  isObject,
  MAX_SECTIONS,
  MAX_TABS,
  type NavigationAnswer,
  type NavigationModel,
  SCREEN_IDS,
  type ScreenId,
  type Section,
  SECTION_LABEL_MAX,
  SERVER_ICONS,
  type Tab,
  TAB_LABEL_MAX,
  type Team,
} from "./model";
import { isWebTabPath } from "./paths";
import { ACCOUNT_KEY, accountNativeOnly, accountSection, defaultSections } from "./defaults";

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

/**
 * The server's groups, with the built-in account section in its own last group when the
 * server kept none, and the account's native tabs ("Cet ordinateur", "Paramètres") added to
 * the server's own account section when it lacks them: the user button, the tray's
 * "Paramètres" and the quick search lead there, and without them the settings, the updates,
 * the sign-out and quitting would be out of reach.
 */
function withAccount(groups: Group[]): Group[] {
  const native = (keepSection(accountNativeOnly())?.tabs ?? []) as Tab[];
  let found = false;
  const kept = groups.map((group) => ({
    ...group,
    items: group.items.map((section) => {
      if (section.key !== ACCOUNT_KEY || found) return section;
      found = true;
      return { ...section, tabs: [...section.tabs, ...missingTabs(section.tabs, native)] };
    }),
  }));
  if (found) return kept;
  const account = keepSection(accountSection());
  return account ? [...groups, { title: null, items: [account] }] : groups;
}

/** The native tabs the section lacks, under keys its own tabs do not use. */
function missingTabs(tabs: Tab[], native: Tab[]): Tab[] {
  const keys = new Set(tabs.map((entry) => entry.key));
  const added: Tab[] = [];
  for (const entry of native) {
    if (tabs.some((own) => own.native === entry.native)) continue;
    let key = entry.key;
    for (let n = 2; keys.has(key); n += 1) key = `${entry.key}-${n}`;
    keys.add(key);
    added.push({ ...entry, key });
  }
  return added;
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
