// The child web view's frame from the placeholder's rectangle: whole CSS pixels of the
// page's viewport, sizes never below zero.
import type { Bounds } from "../types";

export function measureBounds(rect: { left: number; top: number; width: number; height: number }): Bounds {
  return {
    x: Math.round(rect.left),
    y: Math.round(rect.top),
    width: Math.max(0, Math.round(rect.width)),
    height: Math.max(0, Math.round(rect.height)),
  };
}

export function sameBounds(a: Bounds | null, b: Bounds | null): boolean {
  if (!a || !b) return false;
  return a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height;
}
