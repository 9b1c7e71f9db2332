// Which root a window shows: its label decides for the two overlay windows, else the
// page address's "overlay" query.
export type WindowKind = "guide" | "banner" | string | null;

export function windowKind(label: string | undefined, search: string): WindowKind {
  if (label === "guidance-overlay") return "guide";
  if (label === "assist-banner") return "banner";
  return new URLSearchParams(search).get("overlay");
}

export function isOverlayKind(kind: WindowKind): boolean {
  return kind === "guide" || kind === "banner";
}

/**
 * The view root's error reports. A fault's message may quote a screen's data, so the
 * console gets only the kind of fault and the first components of where it happened.
 */
export function reportViewError(error: unknown, info?: { componentStack?: string }): void {
  const kind = error instanceof Error ? error.name : typeof error;
  const where = info?.componentStack?.split("\n").filter(Boolean).slice(0, 3).join(" ").trim() ?? "";
  console.error(`Mon Velmo : écran interrompu (${kind}) ${where}`.trim());
}

export const ROOT_OPTIONS = { onCaughtError: reportViewError, onUncaughtError: reportViewError, onRecoverableError: reportViewError };
