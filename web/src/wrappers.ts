// The command wrappers that screens use. Outside the application each operation rejects
// at once with its wrapper's own text and calls nothing.
import { invoke } from "./bridge";
import type { AuthSnapshot, BuildInfo, ComputerInfo, HealthStatus, Notice, Preferences } from "./types";

const AGENT_OUTSIDE = "Ouvrez l’application Mon Velmo pour relier cet ordinateur.";
const DESKTOP_OUTSIDE = "Ouvrez l’application Mon Velmo pour utiliser cette fonction.";
const CARE_OUTSIDE = "Ouvrez l’application Mon Velmo.";

const agentCall = <T>(name: string, args?: Record<string, unknown>) => invoke<T>(name, args, AGENT_OUTSIDE);
const desktopCall = <T>(name: string, args?: Record<string, unknown>) => invoke<T>(name, args, DESKTOP_OUTSIDE);
const careCall = <T>(name: string, args?: Record<string, unknown>) => invoke<T>(name, args, CARE_OUTSIDE);

export const agent = {
  identity: () => agentCall<unknown>("get_device_identity"),
  enrollment: () => agentCall<unknown>("get_enrollment_state"),
  snapshot: () => agentCall<unknown>("get_remote_runtime"),
  stop: () => agentCall<unknown>("stop_local_session"),
};

export const desktop = {
  buildInfo: () => desktopCall<BuildInfo>("dudadu_build_info"),
  speedtest: () => desktopCall<unknown>("dudadu_speedtest"),
  snapshot: () => desktopCall<AuthSnapshot>("dudadu_auth_snapshot"),
  refresh: () => desktopCall<AuthSnapshot>("dudadu_refresh"),
  switchSpace: (space: string) => desktopCall<AuthSnapshot>("dudadu_switch_space", { space }),
  login: () => desktopCall<null>("dudadu_begin_login"),
  logout: () => desktopCall<null>("dudadu_logout"),
  computer: () => desktopCall<ComputerInfo>("dudadu_computer_info"),
  associate: (equipmentId: string) => desktopCall<null>("dudadu_associate", { equipmentId }),
  backup: {
    state: () => desktopCall<unknown>("dudadu_backup_state"),
    configure: (enabled: boolean, folders: string[]) => desktopCall<unknown>("dudadu_backup_configure", { enabled, folders }),
    run: () => desktopCall<unknown>("dudadu_backup_run"),
    cancel: () => desktopCall<unknown>("dudadu_backup_cancel"),
  },
  api: <T = unknown>(resource: string, body?: unknown) =>
    desktopCall<T>("dudadu_api", { resource, body: body === undefined ? null : body }),
};

export const care = {
  snapshot: () => careCall<HealthStatus>("dudadu_health_snapshot"),
  preferences: () => careCall<Preferences>("dudadu_preferences"),
  setPreferences: (preferences: Preferences) => careCall<Preferences>("dudadu_set_preferences", { preferences }),
  testNotification: () => careCall<null>("dudadu_test_notification"),
  notifications: () => careCall<Notice[]>("dudadu_notifications"),
  openNotification: (id: string) => careCall<null>("dudadu_notification_open", { id }),
  quit: () => careCall<null>("dudadu_quit"),
};

export const journal = {
  diagnostics: () => careCall<unknown>("dudadu_diagnostics"),
};

export const OUTSIDE_TEXTS = { agent: AGENT_OUTSIDE, desktop: DESKTOP_OUTSIDE, care: CARE_OUTSIDE, journal: CARE_OUTSIDE };
