// The child web view's frame from the placeholder's rectangle: whole CSS pixels of the
// page's viewport, sizes never below zero. The native view is drawn above the whole page,
// so the frame keeps to the content area: the part of the placeholder that scrolled under
// the header, or out of the window, is left out (and the frame never starts above it).
import type { Bounds } from "../types";

type Rect = { left: number; top: number; width: number; height: number };
/** The window's part that page content may cover, in the viewport's CSS pixels. */
export type ContentArea = { left: number; top: number; right: number; bottom: number };

export function measureBounds(rect: Rect, area?: ContentArea): Bounds {
  let left = rect.left;
  let top = rect.top;
  let right = rect.left + rect.width;
  let bottom = rect.top + rect.height;
  if (area) {
    left = Math.min(Math.max(left, area.left), area.right);
    top = Math.min(Math.max(top, area.top), area.bottom);
    right = Math.min(right, area.right);
    bottom = Math.min(bottom, area.bottom);
  }
  return {
    x: Math.round(left),
    y: Math.round(top),
    width: Math.max(0, Math.round(right - left)),
    height: Math.max(0, Math.round(bottom - top)),
  };
}

export function sameBounds(a: Bounds | null, b: Bounds | null): boolean {
  if (!a || !b) return false;
  return a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height;
}
