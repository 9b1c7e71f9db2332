// The backup screen's rules: the folders, the badge, the progress and the folder choices.
// Pure functions, exported for tests.
import { relativeTime } from "../helpers";
import { formatBackupBytes, isNumber } from "./formatRules";
import { listOf } from "./homeRules";

export type BackupSettings = { enabled?: unknown; lastSuccessMs?: unknown; lastFailureMs?: unknown; lastMessage?: unknown };
export type BackupFolder = { key?: unknown; label?: unknown; path?: unknown; selected?: unknown; includedIn?: unknown };

/** What a folder's row says under its name: where it is, or that another chosen folder already holds it. */
export function folderNote(folder: BackupFolder): string {
  const path = typeof folder.path === "string" && folder.path ? folder.path : null;
  if (!path) return "Dossier introuvable sur cet ordinateur";
  if (folder.selected === true && typeof folder.includedIn === "string" && folder.includedIn) {
    return `Déjà sauvegardé avec « ${folder.includedIn} »`;
  }
  return path;
}
export type BackupState = {
  settings?: BackupSettings | null;
  running?: unknown;
  computer?: unknown;
  folders?: unknown;
  allowed?: unknown;
  used?: unknown;
  quota?: unknown;
  message?: unknown;
  settingsReset?: unknown;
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
