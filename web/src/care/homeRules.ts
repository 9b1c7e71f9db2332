// The home's rules: the alert catalogue and counts, the intro and sync lines, the next
// appointment, services and documents, and the health record's fields. Pure functions.
import { parseDate } from "../helpers";
import type { Alert, BootstrapProfile, ComputerInfo, HealthStatus } from "../types";
import { isNumber, numericTime } from "./formatRules";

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

export const listOf = <T>(value: unknown): T[] => (Array.isArray(value) ? (value.filter((item) => item && typeof item === "object") as T[]) : []);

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

/**
 * The failure text of a snapshot that could not be sent (for example a version the server
 * no longer takes), or null: a point to look at wherever the points are counted or shown.
 */
export function healthErrorOf(state: HealthStatus | null | undefined): string | null {
  const error = (state as { error?: unknown } | null | undefined)?.error;
  return typeof error === "string" && error.trim() !== "" ? error : null;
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
