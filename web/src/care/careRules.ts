// The rules of the computer-care screens: size and rate formats, usage tones, the
// speed-test phase machine, the backup badge, the home's counts and the system items.
// Pure functions, exported for tests.
import { parseDate, relativeTime } from "../helpers";
import type { Alert, BootstrapProfile, ComputerInfo, HealthStatus, Preferences } from "../types";

const isNumber = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);
const isText = (value: unknown): value is string => typeof value === "string" && value.length > 0;

// ------------------------------------------------------------------ sizes

const STORAGE_UNITS = ["o", "Ko", "Mo", "Go", "To"];
const oneDecimal = new Intl.NumberFormat("fr-FR", { maximumFractionDigits: 1 });
const noDecimal = new Intl.NumberFormat("fr-FR", { maximumFractionDigits: 0 });
const exactlyOneDecimal = new Intl.NumberFormat("fr-FR", { minimumFractionDigits: 1, maximumFractionDigits: 1 });

/** Decimal sizes of the storage screen: "999 o", "1,5 Ko", "12 Mo", "2 To". */
export function formatStorageBytes(value: unknown): string {
  if (!isNumber(value)) return "Non disponible";
  let amount = value;
  let unit = 0;
  while (Math.abs(amount) >= 1000 && unit < STORAGE_UNITS.length - 1) {
    amount /= 1000;
    unit += 1;
  }
  const decimals = Math.abs(amount) < 10 && unit > 0 ? 1 : 0;
  // Rounding may reach the next unit (999,500 o is 999,5 Ko, written 1 000 Ko): step again.
  const rounded = Number(amount.toFixed(decimals));
  if (Math.abs(rounded) >= 1000 && unit < STORAGE_UNITS.length - 1) {
    amount /= 1000;
    unit += 1;
  }
  const format = Math.abs(amount) < 10 && unit > 0 ? oneDecimal : noDecimal;
  return `${format.format(amount)} ${STORAGE_UNITS[unit]}`;
}

const KIB = 1024;
const MIB = 1_048_576;
const GIB = 1_073_741_824;

/** 1,024-based sizes of the backup screen: "0 Ko", "1 Ko", "2 Ko", "5,0 Mo", "1,5 Go". */
export function formatBackupBytes(value: unknown): string {
  const bytes = isNumber(value) && value > 0 ? value : 0;
  if (bytes === 0) return "0 Ko";
  if (bytes < MIB) {
    const kib = Math.max(1, Math.round(bytes / KIB));
    if (kib < 1024) return `${kib} Ko`;
  }
  if (bytes < GIB) {
    const mib = Number((bytes / MIB).toFixed(1));
    if (mib < 1024) return `${exactlyOneDecimal.format(mib)} Mo`;
  }
  return `${exactlyOneDecimal.format(bytes / GIB)} Go`;
}

export type UsageTone = "ok" | "warning" | "danger";

/** Used share of a volume: never below 0 %, 0 % for an empty total. */
export function usage(total: unknown, free: unknown): { percent: number; tone: UsageTone } {
  const totalBytes = isNumber(total) ? total : 0;
  const freeBytes = isNumber(free) ? free : 0;
  const used = Math.max(0, totalBytes - freeBytes);
  const percent = totalBytes > 0 ? Math.min(100, Math.round((used / totalBytes) * 100)) : 0;
  return { percent, tone: usageTone(percent) };
}

export function usageTone(percent: number): UsageTone {
  if (percent >= 95) return "danger";
  if (percent >= 85) return "warning";
  return "ok";
}

/** The details line of a disk card, before the Mac rewrite; empty when nothing is known. */
export function diskDetails(disk: { media?: unknown; bus?: unknown; sizeBytes?: unknown }): string {
  const kind = disk.media === "SSD" ? "SSD" : disk.media === "HDD" ? "Disque dur" : null;
  const parts = [kind, isText(disk.bus) ? disk.bus : null, isNumber(disk.sizeBytes) && disk.sizeBytes !== 0 ? formatStorageBytes(disk.sizeBytes) : null];
  return parts.filter(Boolean).join(" · ");
}

// ------------------------------------------------------------------ dates

const numericDate = new Intl.DateTimeFormat("fr-FR", { day: "2-digit", month: "2-digit", year: "numeric" });
const numericDateTime = new Intl.DateTimeFormat("fr-FR", {
  day: "2-digit",
  month: "2-digit",
  year: "numeric",
  hour: "2-digit",
  minute: "2-digit",
  second: "2-digit",
});

/** "16/12/2026"; empty when the value does not parse. */
export function numericDay(value: unknown): string {
  const date = parseDate(value);
  return date ? numericDate.format(date) : "";
}

/** "16/12/2026 14:05:09"; empty when the value does not parse. */
export function numericTime(value: unknown): string {
  const date = parseDate(value);
  return date ? numericDateTime.format(date).replace(",", "") : "";
}

// ------------------------------------------------------------------ home

export const SNOOZED_TYPE = "BACKUP_NOT_CONFIGURED";
export const HOUR_MS = 3_600_000;

export type CatalogueEntry = { title: string; advice: string; section: string };

export const HEALTH_ALERT_CATALOGUE: Record<string, CatalogueEntry> = {
  STORAGE_WARNING: {
    title: "Stockage à surveiller",
    advice: "Quelques fichiers peuvent être déplacés ou archivés. Velmo peut vous accompagner.",
    section: "Stockage",
  },
  STORAGE_CRITICAL: {
    title: "Espace disponible faible",
    advice: "Prévoir de libérer de l’espace aidera votre ordinateur à fonctionner normalement.",
    section: "Stockage",
  },
  BACKUP_NOT_CONFIGURED: {
    title: "Sauvegarde Velmo non configurée",
    advice: "Faites le point sur les copies de vos fichiers importants avec Velmo.",
    section: "Sauvegardes",
  },
  BACKUP_STALE: {
    title: "Sauvegarde à vérifier",
    advice: "La dernière réussite connue est ancienne. Demandez un contrôle à Velmo.",
    section: "Sauvegardes",
  },
  BACKUP_FAILED: {
    title: "Dernière sauvegarde à vérifier",
    advice: "Le moteur a signalé un échec. Demandez de l’aide pour vérifier la sauvegarde.",
    section: "Sauvegardes",
  },
  PROTECTION_WARNING: {
    title: "Protection à vérifier",
    advice: "Un point de protection nécessite un contrôle avec Velmo.",
    section: "Protection",
  },
  DEVICE_OFFLINE: {
    title: "Ordinateur hors ligne",
    advice: "La communication est interrompue. Votre ordinateur peut simplement être éteint ou sans connexion.",
    section: "Mon ordinateur",
  },
};

export function alertsOf(state: HealthStatus | null | undefined): Alert[] {
  return Array.isArray(state?.alerts) ? state.alerts.filter((alert) => alert && typeof alert === "object") : [];
}

/** Alerts that count in the intro and the computer card (all but the backup reminder). */
export function countedAlerts(alerts: Alert[]): Alert[] {
  return alerts.filter((alert) => alert.type !== SNOOZED_TYPE);
}

/** Alerts the points panel lists: the backup reminder only once its snooze has passed. */
export function shownAlerts(alerts: Alert[], snoozedUntilMs: number, now: number): Alert[] {
  return alerts.filter((alert) => alert.type !== SNOOZED_TYPE || snoozedUntilMs < now);
}

export function homeIntro(hasProfile: boolean, counted: number): string {
  if (!hasProfile) return "Tout Velmo, sur votre ordinateur.";
  if (counted === 0) return "Tout va bien sur votre ordinateur.";
  if (counted === 1) return "Un point à regarder sur votre ordinateur.";
  return `${counted} points à regarder sur votre ordinateur.`;
}

export function syncLine(lastSentAtMs: unknown): string {
  const when = isNumber(lastSentAtMs) && lastSentAtMs !== 0 ? numericTime(lastSentAtMs) : "";
  return `Dernière synchronisation : ${when || "à vérifier"}. Les recommandations ci-dessous correspondent au dernier état reçu par Velmo.`;
}

type Appointment = { startAt?: unknown; status?: unknown; title?: unknown };
type Service = { id?: unknown; status?: unknown; module?: unknown };

export const listOf = <T,>(value: unknown): T[] => (Array.isArray(value) ? (value.filter((item) => item && typeof item === "object") as T[]) : []);

/** The first appointment from one hour ago on that is neither cancelled nor declined. */
export function nextAppointment(profile: BootstrapProfile | null, now: number): (Appointment & { start: Date }) | null {
  const candidates = listOf<Appointment>(profile?.appointments)
    .map((appointment) => ({ ...appointment, start: typeof appointment.startAt === "string" ? parseDate(appointment.startAt) : null }))
    .filter((appointment): appointment is Appointment & { start: Date } => appointment.start !== null)
    .filter((appointment) => appointment.start.getTime() >= now - HOUR_MS)
    .filter((appointment) => appointment.status !== "CANCELLED" && appointment.status !== "DECLINED")
    .sort((a, b) => a.start.getTime() - b.start.getTime());
  return candidates[0] ?? null;
}

export function activeServices(profile: BootstrapProfile | null): Service[] {
  const entitlements = Array.isArray(profile?.entitlements) ? (profile.entitlements as unknown[]) : [];
  return listOf<Service>(profile?.services).filter((service) => service.status === "ACTIVE" && entitlements.includes(service.module));
}

export function serviceLabel(module: unknown): string {
  if (module === "academy") return "Velmo Academy";
  if (module === "art") return "Velmo Art";
  const word = typeof module === "string" ? module : "";
  return word.charAt(0).toUpperCase() + word.slice(1);
}

export function documentsOf(profile: BootstrapProfile | null): { id?: unknown; name?: unknown }[] {
  return listOf<{ id?: unknown; name?: unknown }>(profile?.documents);
}

/** The health record's fields that the screens read; null when the snapshot has none. */
export type DeviceHealth = {
  deviceName?: unknown;
  windowsVersion?: unknown;
  architecture?: unknown;
  memoryTotalBytes?: unknown;
  memoryAvailableBytes?: unknown;
  uptimeSeconds?: unknown;
  volumes?: unknown;
  unavailableVolumes?: unknown;
  collectedAtMs?: unknown;
  system?: unknown;
};

export function healthOf(state: HealthStatus | null | undefined): DeviceHealth | null {
  const health = state?.health;
  return health && typeof health === "object" && !Array.isArray(health) ? (health as DeviceHealth) : null;
}

/** Free bytes: the snapshot's volumes summed, else the computer information's; null when unknown. */
export function freeSpace(health: DeviceHealth | null, computer: ComputerInfo | null): number | null {
  if (health) return listOf<{ freeBytes?: unknown }>(health.volumes).reduce((sum, volume) => sum + (isNumber(volume.freeBytes) ? volume.freeBytes : 0), 0);
  return isNumber(computer?.diskAvailable) ? computer.diskAvailable : null;
}

export function uptimeParts(seconds: unknown): { hours: number; minutes: number } {
  const total = isNumber(seconds) && seconds > 0 ? seconds : 0;
  return { hours: Math.floor(total / 3600), minutes: Math.floor((total % 3600) / 60) };
}

// ------------------------------------------------------------------ system items

export type SysTone = "ok" | "warn" | "muted";
export type SysIcon =
  | "cpu"
  | "gauge"
  | "factory"
  | "battery-charging"
  | "battery-medium"
  | "shield-alert"
  | "shield-check"
  | "refresh-cw"
  | "rotate-ccw"
  | "wifi";
export type SysItem = { key: string; icon: SysIcon; label: string; value: string; hint?: string; tone: SysTone };

const NOT_CHECKED = "Non vérifié";

const PROTECTION_WORDS: Record<string, { antivirus: string; updates: string; tone: SysTone }> = {
  GOOD: { antivirus: "Actif et à jour", updates: "Automatiques et à jour", tone: "ok" },
  POOR: { antivirus: "Désactivé ou expiré", updates: "En retard ou désactivées", tone: "warn" },
  SNOOZE: { antivirus: "En pause", updates: "Suspendues", tone: "warn" },
  NOT_MONITORED: { antivirus: "Non surveillé par Windows", updates: "Non surveillé par Windows", tone: "warn" },
};

export function protectionStateText(word: unknown, kind: "antivirus" | "updates"): { text: string; tone: SysTone } {
  const entry = typeof word === "string" && Object.hasOwn(PROTECTION_WORDS, word) ? PROTECTION_WORDS[word] : null;
  return entry ? { text: entry[kind], tone: entry.tone } : { text: NOT_CHECKED, tone: "muted" };
}

type SystemInfo = {
  cpuModel?: unknown;
  logicalProcessors?: unknown;
  cpuLoadPercent?: unknown;
  manufacturer?: unknown;
  model?: unknown;
  battery?: unknown;
  firewallEnabled?: unknown;
  rebootPending?: unknown;
  velmoLatencyMs?: unknown;
  antivirus?: unknown;
  windowsUpdate?: unknown;
  windowsRelease?: unknown;
  serialNumber?: unknown;
};

/** The items of the system diagnostic, in screen order: six on a Mac, nine elsewhere. */
export function systemItems(info: SystemInfo, mac: boolean): SysItem[] {
  const items: SysItem[] = [];
  items.push({
    key: "cpu",
    icon: "cpu",
    label: "Processeur",
    value: isText(info.cpuModel) ? info.cpuModel : NOT_CHECKED,
    hint: isNumber(info.logicalProcessors) && info.logicalProcessors !== 0 ? `${info.logicalProcessors} processeurs logiques` : undefined,
    tone: "muted",
  });
  if (isNumber(info.cpuLoadPercent)) {
    const busy = info.cpuLoadPercent >= 90;
    items.push({
      key: "load",
      icon: "gauge",
      label: "Charge du processeur",
      value: `${info.cpuLoadPercent} %`,
      hint: busy ? "Très sollicité au moment de la mesure" : "Au moment de la mesure",
      tone: busy ? "warn" : "ok",
    });
  } else items.push({ key: "load", icon: "gauge", label: "Charge du processeur", value: NOT_CHECKED, tone: "muted" });
  const model = [info.manufacturer, info.model].filter(isText).join(" ");
  items.push({
    key: "model",
    icon: "factory",
    label: "Modèle",
    value: model || NOT_CHECKED,
    hint: isText(info.serialNumber) ? `N° de série ${info.serialNumber}` : undefined,
    tone: "muted",
  });
  const battery = info.battery && typeof info.battery === "object" ? (info.battery as { chargePercent?: unknown; charging?: unknown; onAc?: unknown }) : null;
  if (battery && isNumber(battery.chargePercent)) {
    const charging = battery.charging === true;
    const onAc = battery.onAc === true;
    items.push({
      key: "battery",
      icon: charging ? "battery-charging" : "battery-medium",
      label: "Batterie",
      value: `${battery.chargePercent} %`,
      hint: charging ? "En charge" : onAc ? "Branché sur secteur" : "Sur batterie",
      tone: battery.chargePercent < 15 && !charging && !onAc ? "warn" : "ok",
    });
  } else items.push({ key: "battery", icon: "battery-medium", label: "Batterie", value: "Aucune batterie détectée", tone: "muted" });
  if (!mac) {
    const antivirus = protectionStateText(info.antivirus, "antivirus");
    items.push({
      key: "antivirus",
      icon: antivirus.tone === "warn" ? "shield-alert" : "shield-check",
      label: "Antivirus",
      value: antivirus.text,
      hint: antivirus.tone === "warn" ? "Velmo est prévenu et peut vous aider" : undefined,
      tone: antivirus.tone,
    });
    const updates = protectionStateText(info.windowsUpdate, "updates");
    items.push({
      key: "updates",
      icon: "refresh-cw",
      label: "Mises à jour Windows",
      value: updates.text,
      hint: isText(info.windowsRelease) ? `Windows version ${info.windowsRelease}` : undefined,
      tone: updates.tone,
    });
  }
  const firewall = info.firewallEnabled;
  items.push({
    key: "firewall",
    icon: "shield-check",
    label: mac ? "Coupe-feu macOS" : "Pare-feu Windows",
    value:
      firewall === true
        ? mac
          ? "Activé"
          : "Actif sur tous les réseaux"
        : firewall === false
          ? mac
            ? "Désactivé"
            : "Désactivé sur au moins un réseau"
          : NOT_CHECKED,
    tone: firewall === true ? "ok" : firewall === false ? "warn" : "muted",
  });
  if (!mac) {
    const reboot = info.rebootPending;
    items.push({
      key: "reboot",
      icon: "rotate-ccw",
      label: "Redémarrage",
      value: reboot === true ? "Redémarrage demandé par Windows" : reboot === false ? "Aucun redémarrage en attente" : NOT_CHECKED,
      tone: reboot === true ? "warn" : reboot === false ? "ok" : "muted",
    });
  }
  const latency = info.velmoLatencyMs;
  if (isNumber(latency)) {
    const slow = latency > 1500;
    items.push({
      key: "link",
      icon: "wifi",
      label: "Liaison avec Velmo",
      value: `${latency} ms`,
      hint: slow ? "Connexion lente" : "Dernier échange réussi",
      tone: slow ? "warn" : "ok",
    });
  } else items.push({ key: "link", icon: "wifi", label: "Liaison avec Velmo", value: "Pas encore mesurée", hint: "Mesurée lors du prochain envoi", tone: "muted" });
  return items;
}

// ------------------------------------------------------------------ speed test

export const SPEED_PHASES = ["idle", "ping", "download", "upload", "done", "error"] as const;
export type SpeedPhase = (typeof SPEED_PHASES)[number];

export const PHASE_LABELS: Record<SpeedPhase, string> = {
  idle: "Prêt",
  ping: "Mesure de la réactivité…",
  download: "Réception…",
  upload: "Envoi…",
  done: "Test terminé",
  error: "Test interrompu",
};

export const QUALITY_TONES: Record<string, string> = { ok: "success", warn: "warning", danger: "danger" };

export function sourceLabel(source: unknown): string {
  if (source === "DUDADU_AUTO") return "Automatique";
  if (source === "DUDADU" || source === "WEB") return "Mon Velmo";
  return "Test";
}

const rateSmall = new Intl.NumberFormat("fr-FR", { maximumFractionDigits: 1 });
const rateLarge = new Intl.NumberFormat("fr-FR", { maximumFractionDigits: 0 });

/** "9,5" below 10, "95" above; a missing value reads "0". */
export function formatRate(value: unknown): string {
  const rate = isNumber(value) ? value : 0;
  return (Math.abs(rate) < 10 ? rateSmall : rateLarge).format(rate);
}

/** Fill of the gauge on a log scale: 10 Mbit/s → 35 %, 100 → 67 %, 1,000 and more → 100 %. */
export function gaugePercent(rate: unknown): number {
  const x = isNumber(rate) && rate > 0 ? rate : 0;
  return Math.min(100, Math.round((Math.log10(1 + x) / Math.log10(1001)) * 100));
}

export type SpeedtestResult = { downloadMbps?: unknown; uploadMbps?: unknown; pingMs?: unknown; jitterMs?: unknown; saved?: unknown };

export type SpeedState = {
  phase: SpeedPhase;
  gauge: number;
  ping: number | null;
  down: number | null;
  up: number | null;
  result: SpeedtestResult | null;
  error: string | null;
  reload: number;
};

export const INITIAL_SPEED: SpeedState = { phase: "idle", gauge: 0, ping: null, down: null, up: null, result: null, error: null, reload: 0 };

export type SpeedAction =
  | { kind: "event"; payload: unknown }
  | { kind: "start" }
  | { kind: "success"; result: SpeedtestResult }
  | { kind: "failure"; text: string };

/** A phase word of an event; anything outside the six known phases counts as idle. */
export function eventPhase(word: unknown): SpeedPhase {
  return typeof word === "string" && (SPEED_PHASES as readonly string[]).includes(word) ? (word as SpeedPhase) : "idle";
}

export function isRunning(phase: SpeedPhase): boolean {
  return phase === "ping" || phase === "download" || phase === "upload";
}

const numberOrNull = (value: unknown): number | null => (isNumber(value) ? value : null);

export function speedReducer(state: SpeedState, action: SpeedAction): SpeedState {
  switch (action.kind) {
    case "event": {
      const payload = action.payload && typeof action.payload === "object" ? (action.payload as { phase?: unknown; value?: unknown }) : {};
      const phase = eventPhase(payload.phase);
      const value = isNumber(payload.value) ? payload.value : 0;
      const next: SpeedState = { ...state, phase };
      if (phase === "ping" && value > 0) next.ping = value;
      if (phase === "download") {
        next.gauge = value;
        next.down = value;
      }
      if (phase === "upload") {
        next.gauge = value;
        next.up = value;
      }
      if (phase === "done") next.reload = state.reload + 1;
      return next;
    }
    case "start":
      return { ...state, error: null, result: null, ping: null, down: null, up: null, gauge: 0, phase: "ping" };
    case "success":
      return {
        ...state,
        result: action.result,
        ping: numberOrNull(action.result.pingMs),
        down: numberOrNull(action.result.downloadMbps),
        up: numberOrNull(action.result.uploadMbps),
        phase: "done",
        reload: state.reload + 1,
      };
    case "failure":
      return { ...state, error: action.text, phase: "error" };
  }
}

export type HistoryEntry = {
  id?: unknown;
  downloadMbps?: unknown;
  uploadMbps?: unknown;
  pingMs?: unknown;
  jitterMs?: unknown;
  quality?: { tone?: unknown; label?: unknown; advice?: unknown } | null;
  source?: unknown;
  createdAt?: unknown;
};

export type ShownValues = { down: number | null; up: number | null; ping: number | null; jitter: number | null } | null;

/** The values of the four boxes: the result, else the live values, else the latest test. */
export function shownValues(state: SpeedState, latest: HistoryEntry | null): ShownValues {
  if (state.result) {
    return {
      down: numberOrNull(state.result.downloadMbps),
      up: numberOrNull(state.result.uploadMbps),
      ping: numberOrNull(state.result.pingMs),
      jitter: numberOrNull(state.result.jitterMs),
    };
  }
  if (isRunning(state.phase)) return { down: state.down, up: state.up, ping: state.ping, jitter: null };
  if (latest) {
    return { down: numberOrNull(latest.downloadMbps), up: numberOrNull(latest.uploadMbps), ping: numberOrNull(latest.pingMs), jitter: numberOrNull(latest.jitterMs) };
  }
  return null;
}

/** The rate the gauge shows: live while running (0 during the latency probe), else the shown down value. */
export function gaugeRate(state: SpeedState, values: ShownValues): number {
  if (isRunning(state.phase)) return state.phase === "ping" ? 0 : state.gauge;
  return values?.down ?? 0;
}

// ------------------------------------------------------------------ backup

export type BackupSettings = { enabled?: unknown; lastSuccessMs?: unknown; lastFailureMs?: unknown; lastMessage?: unknown };
export type BackupFolder = { key?: unknown; label?: unknown; path?: unknown; selected?: unknown };
export type BackupState = {
  settings?: BackupSettings | null;
  running?: unknown;
  computer?: unknown;
  folders?: unknown;
  allowed?: unknown;
  used?: unknown;
  quota?: unknown;
  message?: unknown;
};
export type BackupProgress = { phase?: unknown; done?: unknown; total?: unknown; bytes?: unknown; current?: unknown };

export const DEFAULT_FOLDERS = ["documents", "desktop", "pictures"];

export function foldersOf(state: BackupState | null): BackupFolder[] {
  return listOf<BackupFolder>(state?.folders);
}

export function selectedKeys(state: BackupState | null): string[] {
  return foldersOf(state)
    .filter((folder) => folder.selected === true && typeof folder.key === "string")
    .map((folder) => folder.key as string);
}

export function backupRunning(state: BackupState | null, progress: BackupProgress | null): boolean {
  return state?.running === true || progress?.phase === "scan" || progress?.phase === "send";
}

const stamp = (value: unknown): number => (isNumber(value) ? value : 0);

export function failureNewer(settings: BackupSettings | null | undefined): boolean {
  const failure = stamp(settings?.lastFailureMs);
  const success = stamp(settings?.lastSuccessMs);
  return failure !== 0 && (success === 0 || failure > success);
}

export function backupPercent(progress: BackupProgress): number {
  const total = stamp(progress.total);
  return total > 0 ? Math.min(100, Math.round((stamp(progress.done) / total) * 100)) : 0;
}

export type BackupBadge = { tone: string; dot: boolean; text: string };

export function backupBadge(state: BackupState | null, running: boolean, now: number = Date.now()): BackupBadge {
  const settings = state?.settings ?? null;
  if (!state || settings?.enabled !== true) return { tone: "neutral", dot: false, text: "Sauvegarde arrêtée" };
  if (running) return { tone: "info", dot: true, text: "Sauvegarde en cours" };
  if (failureNewer(settings)) return { tone: "danger", dot: true, text: "Dernière sauvegarde à vérifier" };
  if (stamp(settings.lastSuccessMs) !== 0) return { tone: "success", dot: true, text: `Sauvegardé ${relativeTime(settings.lastSuccessMs, now)}` };
  return { tone: "warning", dot: false, text: "Pas encore de sauvegarde" };
}

export function progressLine(progress: BackupProgress): string {
  if (progress.phase === "scan") return "Recherche des fichiers nouveaux ou modifiés…";
  return `${stamp(progress.done)} / ${stamp(progress.total)} fichiers · ${formatBackupBytes(progress.bytes)} envoyés`;
}

/** The folders a change of the daily switch stores: the chosen ones, or the three defaults. */
export function switchFolders(state: BackupState | null): string[] {
  const keys = selectedKeys(state);
  return keys.length > 0 ? keys : [...DEFAULT_FOLDERS];
}

/** The folders after ticking or unticking one: removed where it was, appended otherwise. */
export function toggledFolders(state: BackupState | null, key: string): string[] {
  const keys = selectedKeys(state);
  return keys.includes(key) ? keys.filter((each) => each !== key) : [...keys, key];
}

// ------------------------------------------------------------------ preferences

export type SwitchKey =
  | "autostart"
  | "healthSharingEnabled"
  | "notificationsEnabled"
  | "assistanceNotifications"
  | "healthNotifications"
  | "updateNotifications"
  | "informationNotifications";

export function preferenceSwitches(mac: boolean): { key: SwitchKey; label: string }[] {
  return [
    { key: "autostart", label: mac ? "Ouvrir Mon Velmo à l’ouverture de session" : "Lancer Mon Velmo avec Windows" },
    { key: "healthSharingEnabled", label: "Partager l’état minimal de cet ordinateur avec Velmo" },
    { key: "notificationsEnabled", label: "Notifications Velmo" },
    { key: "assistanceNotifications", label: "Assistance" },
    { key: "healthNotifications", label: "Santé ordinateur" },
    { key: "updateNotifications", label: "Mises à jour" },
    { key: "informationNotifications", label: "Informations Velmo" },
  ];
}

export const INTERVALS: { seconds: number; label: string }[] = [
  { seconds: 60, label: "Toutes les minutes" },
  { seconds: 300, label: "Toutes les 5 minutes" },
  { seconds: 900, label: "Toutes les 15 minutes" },
  { seconds: 3600, label: "Toutes les heures" },
];

/** The interval choices; a stored value outside the four is offered as itself. */
export function intervalChoices(current: unknown): { seconds: number; label: string }[] {
  if (!isNumber(current) || INTERVALS.some((choice) => choice.seconds === current)) return INTERVALS;
  const label = current % 60 === 0 ? `Toutes les ${current / 60} minutes` : `Toutes les ${current} secondes`;
  return [...INTERVALS, { seconds: current, label }].sort((a, b) => a.seconds - b.seconds);
}

/** The whole record with one member changed, ready for `dudadu_set_preferences`. */
export function withMember<K extends keyof Preferences>(preferences: Preferences, key: K, value: Preferences[K]): Preferences {
  return { ...preferences, [key]: value };
}
