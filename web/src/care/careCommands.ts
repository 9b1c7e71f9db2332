// The care screens' commands: the health snapshot, the preferences and the notices, the
// storage inventory, the backup and the speed test. Outside the application each one
// rejects at once with its text and calls nothing.
import { callServer, commandCaller } from "../bridge";
import type { HealthStatus, Notice, Preferences } from "../types";

const careCall = commandCaller("Ouvrez l’application Mon Velmo.");
const desktopCall = commandCaller("Ouvrez l’application Mon Velmo pour utiliser cette fonction.");

export const care = {
  snapshot: () => careCall<HealthStatus>("dudadu_health_snapshot"),
  preferences: () => careCall<Preferences>("dudadu_preferences"),
  setPreferences: (preferences: Preferences) => careCall<Preferences>("dudadu_set_preferences", { preferences }),
  testNotification: () => careCall<null>("dudadu_test_notification"),
  notifications: () => careCall<Notice[]>("dudadu_notifications"),
  openNotification: (id: string) => careCall<null>("dudadu_notification_open", { id }),
  quit: () => careCall<null>("dudadu_quit"),
  storageInventory: <T>() => careCall<T>("dudadu_storage_inventory"),
};

export const backup = {
  state: () => desktopCall<unknown>("dudadu_backup_state"),
  configure: (enabled: boolean, folders: string[]) => desktopCall<unknown>("dudadu_backup_configure", { enabled, folders }),
  run: () => desktopCall<unknown>("dudadu_backup_run"),
  cancel: () => desktopCall<unknown>("dudadu_backup_cancel"),
};

export const speedtest = () => desktopCall<unknown>("dudadu_speedtest");

/** The tests this computer ran, as the provider's server keeps them. */
export const speedtestHistory = () => callServer<{ tests?: unknown }>("speedtests");
