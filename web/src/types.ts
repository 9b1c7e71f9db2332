// Records the page reads from native commands. Server-shaped records stay loose: the
// page checks each field where it uses it.

export type ProfileUser = { id?: unknown; name?: unknown; email?: unknown };
export type ProfileSpace = { id?: unknown; name?: unknown; scope?: unknown; role?: unknown };

export type ProfileDevice = { id?: unknown; unattendedEnabled?: unknown };

export type BootstrapProfile = {
  user?: ProfileUser;
  organization?: { id?: unknown; name?: unknown; membershipRole?: unknown } | null;
  activeSpace?: ProfileSpace | null;
  spaces?: unknown;
  equipment?: unknown;
  devices?: unknown;
  expiresAt?: unknown;
  documents?: unknown;
  usage?: Record<string, unknown> | null;
  shortcuts?: { academy?: unknown; art?: unknown } | null;
  entitlements?: unknown;
  [key: string]: unknown;
};

export type AuthSnapshot = {
  signedIn: boolean;
  connected: boolean;
  pending: boolean;
  error: string | null;
  profile: BootstrapProfile | null;
};

export const EMPTY_SNAPSHOT: AuthSnapshot = { signedIn: false, connected: false, pending: false, error: null, profile: null };

export type BuildInfo = {
  appVersion?: string;
  environment?: string;
  label?: string;
  serverOrigin?: string;
  healthProtocol?: number;
  apiVersion?: number;
  simulatorAvailable?: boolean;
  [key: string]: unknown;
};

/** The update state as `dudadu_update_snapshot` and `dudadu_update_check` answer it. */
export type UpdateSnapshot = {
  status: string;
  version: string | null;
  lastCheckAtMs: number | null;
  error: string | null;
};

/** One record of the diagnostics journal. */
export type DiagnosticRecord = { atMs: number; event: string; outcome: string; status?: number | null };

/** The child web view's frame, in CSS pixels of the page's viewport. */
export type Bounds = { x: number; y: number; width: number; height: number };

export type ComputerInfo = {
  name?: string;
  os?: string;
  architecture?: string;
  logicalProcessors?: number;
  memoryTotal?: number;
  memoryAvailable?: number;
  diskTotal?: number;
  diskAvailable?: number;
  disk?: string;
};

export type Alert = { id?: unknown; type?: unknown; volumeId?: unknown; severity?: unknown };

export type HealthStatus = {
  simulation?: string | null;
  health?: unknown;
  deviceId?: string | null;
  connected?: boolean;
  lastSentAtMs?: number | null;
  nextRetryAtMs?: number | null;
  error?: string | null;
  trayAvailable?: boolean;
  notificationError?: string | null;
  alerts?: Alert[];
};

export type Preferences = {
  version: number;
  autostart: boolean;
  assistanceNotifications: boolean;
  healthNotifications: boolean;
  updateNotifications: boolean;
  informationNotifications: boolean;
  automaticUpdates: boolean;
  healthSharingEnabled: boolean;
  notificationsEnabled: boolean;
  collectionIntervalSeconds: number;
  backupReminderSnoozedUntilMs: number;
};

export type Notice = {
  id: string;
  title: string;
  message: string;
  backendId?: string | null;
  ownerUserId?: string | null;
  readSynced?: boolean;
  section: string;
  createdAtMs: number;
  read: boolean;
};
