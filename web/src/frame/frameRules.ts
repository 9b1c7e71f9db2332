// Small rules of the main frame, kept apart so that tests can read them.
import type { BootstrapProfile, ProfileSpace } from "../types";

export type ThemeChoice = "system" | "light" | "dark";
export const THEME_KEY = "velmo-dudadu-theme";
export const SIDEBAR_KEY = "velmo-dudadu-sidebar";

function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function storeValue(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Storage failures only cost the remembered choice.
  }
}

export function readThemeChoice(): ThemeChoice {
  const stored = readStored(THEME_KEY);
  return stored === "light" || stored === "dark" || stored === "system" ? stored : "system";
}

export function readSidebarCollapsed(): boolean {
  return readStored(SIDEBAR_KEY) === "closed";
}

/** The bell's accessible name for n unread notices. */
export function bellLabel(unread: number): string {
  if (unread <= 0) return "Notifications";
  return `Notifications (${unread} non lue${unread > 1 ? "s" : ""})`;
}

export function clientSpaces(profile: BootstrapProfile | null): ProfileSpace[] {
  if (!profile || !Array.isArray(profile.spaces)) return [];
  return (profile.spaces as ProfileSpace[]).filter((space) => space && space.scope === "CLIENT");
}

export function spaceName(profile: BootstrapProfile | null): string {
  const active = profile?.activeSpace?.name;
  if (typeof active === "string" && active) return active;
  const organization = profile?.organization?.name;
  if (typeof organization === "string" && organization) return organization;
  return "Mon Velmo";
}

/** The active space's id when it is a client space, else the empty text. */
export function clientSpaceId(profile: BootstrapProfile | null): string {
  const active = profile?.activeSpace;
  return active?.scope === "CLIENT" && typeof active.id === "string" ? active.id : "";
}

/** The resolved theme the document root carries. */
export function isDark(theme: ThemeChoice, systemDark: boolean): boolean {
  return theme === "dark" || (theme === "system" && systemDark);
}
