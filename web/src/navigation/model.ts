// The navigation model's shapes: sections, tabs, groups and answers, with their limits.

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

export type RawTab = { key?: unknown; label?: unknown; native?: unknown; href?: unknown; keywords?: unknown };
export type RawSection = { key?: unknown; label?: unknown; icon?: unknown; description?: unknown; tabs?: unknown };

export const MAX_SECTIONS = 20;
export const MAX_TABS = 12;
export const SECTION_LABEL_MAX = 40;
export const TAB_LABEL_MAX = 60;

export { isObject } from "../shared/fields";
