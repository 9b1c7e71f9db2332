// What the update panel, the update-ready banner and the version panel decide from their
// inputs. Pure functions, exported for tests.
import type { BuildInfo, DiagnosticRecord, UpdateSnapshot } from "../types";
import { clockTime } from "../helpers";

const STATUS_TEXTS: Record<string, string> = {
  CHECKING: "Recherche en cours…",
  DOWNLOADING: "Téléchargement et vérification de la signature…",
  READY: "Une mise à jour signée est prête",
  UP_TO_DATE: "Votre application est à jour",
  WAITING_ASSISTANCE: "En attente de la fin de votre assistance",
  OFFLINE: "Connexion au canal indisponible",
  ERROR: "Mise à jour non confirmée",
  INSTALLING: "Installation en cours…",
};

export const NO_UPDATE_CHANNEL = "Les mises à jour nécessitent l’application Windows.";

/** The panel's status line for a snapshot, or the outside-the-application text without one. */
export function updateStatusText(snapshot: UpdateSnapshot | null): string {
  if (!snapshot) return NO_UPDATE_CHANNEL;
  return Object.hasOwn(STATUS_TEXTS, snapshot.status) ? STATUS_TEXTS[snapshot.status] : "Prêt à vérifier";
}

const CHECK_BLOCKED = new Set(["CHECKING", "DOWNLOADING", "INSTALLING"]);

/** Which of the panel's two update buttons show and which may be pressed. */
export function updateButtons(snapshot: UpdateSnapshot | null, busy: boolean, native: boolean) {
  const status = snapshot?.status ?? "";
  return {
    checkEnabled: native && !busy && !CHECK_BLOCKED.has(status),
    installShown: status === "READY",
    installEnabled: status === "READY" && !busy,
  };
}

/** The update-ready banner shows while a signed update waits or installs. */
export function bannerShown(snapshot: UpdateSnapshot | null): boolean {
  return snapshot?.status === "READY" || snapshot?.status === "INSTALLING";
}

export function bannerHeadline(snapshot: UpdateSnapshot): string {
  if (snapshot.status === "INSTALLING") return "Mise à jour de Mon Velmo en cours…";
  return `Nouvelle version de Mon Velmo${snapshot.version ? ` (${snapshot.version})` : ""} prête.`;
}

export function versionLine(info: BuildInfo | null): string {
  const version = typeof info?.appVersion === "string" && info.appVersion ? info.appVersion : "—";
  return `Version ${version} · ${info?.environment === "production" ? "Production" : "Aperçu / Développement"}`;
}

/** The journal's records the page can show; anything else in the answer is left out. */
export function diagnosticRecords(value: unknown): DiagnosticRecord[] | null {
  if (!Array.isArray(value)) return null;
  return value.filter(
    (record): record is DiagnosticRecord =>
      record !== null &&
      typeof record === "object" &&
      typeof record.atMs === "number" &&
      Number.isFinite(record.atMs) &&
      typeof record.event === "string" &&
      typeof record.outcome === "string",
  );
}

export const SHOWN_RECORDS = 25;

/** The latest 25 records, newest first, one line each. */
export function diagnosticLines(records: DiagnosticRecord[]): string[] {
  return records
    .slice(-SHOWN_RECORDS)
    .reverse()
    .map((record) => {
      const http = typeof record.status === "number" ? ` · HTTP ${record.status}` : "";
      return `${clockTime(record.atMs)} · ${record.event} · ${record.outcome}${http}`;
    });
}

/** The text copied for support: the application, every build field as received, then the records. */
export function diagnosticReport(info: BuildInfo | null, records: unknown[]): string {
  return JSON.stringify({ application: "Mon Velmo", ...(info ?? {}), events: records }, null, 2);
}
