// The formats the care screens share: decimal and 1,024-based sizes, usage tones, the disk
// details line and numeric dates. Pure functions, exported for tests.

export const isNumber = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);
export const isText = (value: unknown): value is string => typeof value === "string" && value.length > 0;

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

export { numericDay, numericTime } from "../helpers";
