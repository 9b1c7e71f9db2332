// Small rules of the main frame, kept apart so that tests can read them.
import { readStored } from "../shared/storedValue";

export const SIDEBAR_KEY = "velmo-dudadu-sidebar";

export function readSidebarCollapsed(): boolean {
  return readStored(SIDEBAR_KEY) === "closed";
}

/** The bell's accessible name for n unread notices. */
export function bellLabel(unread: number): string {
  if (unread <= 0) return "Notifications";
  return `Notifications (${unread} non lue${unread > 1 ? "s" : ""})`;
}
