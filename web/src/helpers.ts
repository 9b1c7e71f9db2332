// Small formatting rules shared by the screens. Pure functions, exported for tests.
const MAC_PATTERN = /Macintosh|Mac OS X/;

export function isMacUserAgent(userAgent: string): boolean {
  return MAC_PATTERN.test(userAgent);
}

/** Whether the page runs on a Mac; fixed when the page loads. */
export const IS_MAC = typeof navigator !== "undefined" && isMacUserAgent(navigator.userAgent);

const GIGABYTE = 1_073_741_824;
const gigabyteFormat = new Intl.NumberFormat("fr-FR", { maximumFractionDigits: 1 });

export function gigabytes(bytes: number): string {
  return `${gigabyteFormat.format(bytes / GIGABYTE)} Go`;
}

/** A text or a number becomes a date; anything else, or an invalid date, gives null. */
export function parseDate(value: unknown): Date | null {
  if (typeof value !== "string" && typeof value !== "number") return null;
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? null : date;
}

const dayFormat = new Intl.DateTimeFormat("fr-FR", { weekday: "long", day: "numeric", month: "long" });
const shortFormat = new Intl.DateTimeFormat("fr-FR", { day: "numeric", month: "short", year: "numeric" });
const dateTimeFormat = new Intl.DateTimeFormat("fr-FR", {
  day: "numeric",
  month: "short",
  year: "numeric",
  hour: "2-digit",
  minute: "2-digit",
});

const numericDate = new Intl.DateTimeFormat("fr-FR", { day: "2-digit", month: "2-digit", year: "numeric" });
const numericDateTime = new Intl.DateTimeFormat("fr-FR", {
  day: "2-digit",
  month: "2-digit",
  year: "numeric",
  hour: "2-digit",
  minute: "2-digit",
  second: "2-digit",
});
const dayTimeFormat = new Intl.DateTimeFormat("fr-FR", { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" });
const clockFormat = new Intl.DateTimeFormat("fr-FR", { hour: "2-digit", minute: "2-digit", second: "2-digit" });

export function dayHeading(date: Date = new Date()): string {
  const text = dayFormat.format(date);
  return text.charAt(0).toUpperCase() + text.slice(1);
}

export function shortDate(value: unknown): string {
  const date = parseDate(value);
  return date ? shortFormat.format(date) : "";
}

export function dateTime(value: unknown): string {
  const date = parseDate(value);
  return date ? dateTimeFormat.format(date) : "";
}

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

/** "16 déc., 14:05"; empty when the value does not parse. */
export function dayAndTime(value: unknown): string {
  const date = parseDate(value);
  return date ? dayTimeFormat.format(date) : "";
}

/** "14:05:09"; empty when the value does not parse. */
export function clockTime(value: unknown): string {
  const date = parseDate(value);
  return date ? clockFormat.format(date) : "";
}

export function relativeTime(value: unknown, now: number = Date.now()): string {
  const date = parseDate(value);
  if (!date) return "";
  const minutes = Math.round((now - date.getTime()) / 60_000);
  if (minutes < 1) return "à l’instant";
  if (minutes < 60) return `il y a ${minutes} min`;
  const hours = Math.round(minutes / 60);
  if (hours < 24) return `il y a ${hours} h`;
  const days = Math.round(hours / 24);
  if (days < 31) return `il y a ${days} j`;
  return shortDate(value);
}

export function firstName(text: string): string {
  const trimmed = text.trim();
  const word = trimmed.split(/\s+/)[0] ?? "";
  return word || text;
}

/** First letter of the first word, plus that of the last word when there are several. */
export function initials(name: string): string {
  const words = name.trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return "V";
  const first = Array.from(words[0])[0] ?? "";
  const last = words.length > 1 ? (Array.from(words[words.length - 1])[0] ?? "") : "";
  return (first + last).toUpperCase() || "V";
}

/** Avatar hue 0..5: per character, hash × 31 + its first UTF-16 code unit, unsigned 32-bit. */
export function avatarHue(name: string): number {
  let hash = 0;
  for (const character of name) {
    hash = (Math.imul(hash, 31) + character.charCodeAt(0)) >>> 0;
  }
  return hash % 6;
}

/**
 * Keeps at most `limit` characters of a label. It cuts on whole code points so that a
 * character outside the basic plane (an emoji, say) is never split into a lone surrogate.
 */
export function cutText(text: string, limit: number): string {
  if (text.length <= limit) return text;
  let end = limit;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return text.slice(0, end);
}
