// Which guide frames the overlay draws. A frame that fails any check is not drawn at all
// and clears what was on screen.
import { isFraction, isObject } from "../shared/fields";
export const GUIDE_KINDS = ["POINTER", "HALO", "ARROW", "RECTANGLE", "VISUAL_CLICK", "MESSAGE", "STEP"] as const;
export type GuideKind = (typeof GUIDE_KINDS)[number];

export type GuideItem = { id: string; kind: GuideKind; x: number; y: number; endX?: number; endY?: number; text?: string; step?: number };
export type GuideFrame = {
  sessionId: string;
  grantId: string;
  monitorId: string;
  mode: "GUIDE" | "PEER";
  consentRecorded: true;
  sequence: number;
  expiresAtMs: number;
  items: GuideItem[];
};

const MAX_AHEAD_MS = 5_000;
const MAX_ITEMS = 64;

function isId(value: unknown): value is string {
  return typeof value === "string" && value.length >= 1 && value.length <= 128;
}

export function isDisplayableGuideItem(value: unknown): value is GuideItem {
  if (!isObject(value) || !isId(value.id)) return false;
  if (!(GUIDE_KINDS as readonly unknown[]).includes(value.kind)) return false;
  if (!isFraction(value.x) || !isFraction(value.y)) return false;
  if (!isFraction(value.endX ?? value.x) || !isFraction(value.endY ?? value.y)) return false;
  if (value.text !== undefined && (typeof value.text !== "string" || value.text.length > 500)) return false;
  if (value.step !== undefined && !(Number.isSafeInteger(value.step) && (value.step as number) >= 1 && (value.step as number) <= 99)) return false;
  return true;
}

export function isDisplayableGuideFrame(frame: unknown, now: number): frame is GuideFrame {
  if (!isObject(frame)) return false;
  if ((frame.mode !== "GUIDE" && frame.mode !== "PEER") || frame.consentRecorded !== true) return false;
  if (!isId(frame.sessionId) || !isId(frame.grantId) || !isId(frame.monitorId)) return false;
  if (!Number.isSafeInteger(frame.sequence) || (frame.sequence as number) < 0) return false;
  const expires = frame.expiresAtMs;
  if (!Number.isSafeInteger(expires) || (expires as number) <= now || (expires as number) > now + MAX_AHEAD_MS) return false;
  return Array.isArray(frame.items) && frame.items.length <= MAX_ITEMS && frame.items.every(isDisplayableGuideItem);
}

/**
 * The frame to show after an answer: none for a frame that cannot be shown, the last one
 * for an older (or equal) sequence of the same grant and session, else the new one.
 */
export function nextGuideFrame(last: GuideFrame | null, answer: unknown, now: number): GuideFrame | null {
  if (!isDisplayableGuideFrame(answer, now)) return null;
  if (last && last.grantId === answer.grantId && last.sessionId === answer.sessionId && answer.sequence <= last.sequence) return last;
  return answer;
}

/** Where a message box starts: its corner kept inside the window. */
export function messageCorner(item: { x: number; y: number }): { left: number; top: number } {
  return { left: Math.min(item.x, 0.7) * 100, top: Math.min(item.y, 0.8) * 100 };
}
