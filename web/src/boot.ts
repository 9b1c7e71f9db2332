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
