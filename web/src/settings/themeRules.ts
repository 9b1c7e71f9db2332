// The interface theme: the choice the settings offer, as this computer remembers it, and
// the resolved theme the frame applies.
import { readStored } from "../shared/storedValue";

export type ThemeChoice = "system" | "light" | "dark";
export const THEME_KEY = "velmo-dudadu-theme";

export function readThemeChoice(): ThemeChoice {
  const stored = readStored(THEME_KEY);
  return stored === "light" || stored === "dark" || stored === "system" ? stored : "system";
}

/** The resolved theme the document root carries. */
export function isDark(theme: ThemeChoice, systemDark: boolean): boolean {
  return theme === "dark" || (theme === "system" && systemDark);
}
