// Geometry and input rules of the technician's drawing and control surface: positions
// are fractions of the picture the video really shows (black bands excluded).
import { SPECIAL_KEYS, type InputEvent } from "../messages";

export type Box = { left: number; top: number; width: number; height: number };
export type RectLike = { left: number; top: number; width: number; height: number };

const finite = (...values: number[]) => values.every((value) => Number.isFinite(value));

export function fittedVideoBox(rect: RectLike, videoWidth: number, videoHeight: number): Box | null {
  if (!finite(rect.left, rect.top, rect.width, rect.height, videoWidth, videoHeight)) return null;
  if (rect.width <= 0 || rect.height <= 0 || videoWidth <= 0 || videoHeight <= 0) return null;
  const scale = Math.min(rect.width / videoWidth, rect.height / videoHeight);
  const width = videoWidth * scale;
  const height = videoHeight * scale;
  return { left: rect.left + (rect.width - width) / 2, top: rect.top + (rect.height - height) / 2, width, height };
}

export function toSharedPoint(
  clientX: number,
  clientY: number,
  rect: RectLike,
  videoWidth: number,
  videoHeight: number,
  clamp: boolean,
): { x: number; y: number } | null {
  const box = fittedVideoBox(rect, videoWidth, videoHeight);
  if (!box || !finite(clientX, clientY)) return null;
  let x = (clientX - box.left) / box.width;
  let y = (clientY - box.top) / box.height;
  if (clamp) {
    x = Math.min(1, Math.max(0, x));
    y = Math.min(1, Math.max(0, y));
  } else if (x < 0 || x > 1 || y < 0 || y > 1) return null;
  return { x, y };
}

const WHEEL_LIMIT = 1_200;

/** One wheel notch is 120: lines count a third of a notch, pages three notches, pixels 1/100. */
export function wheelDelta(deltaY: number, deltaMode: number): number {
  if (!Number.isFinite(deltaY)) return 0;
  const notches = deltaMode === 1 ? deltaY / 3 : deltaMode === 2 ? deltaY * 3 : deltaY / 100;
  const value = Math.round(notches * 120);
  return Math.max(-WHEEL_LIMIT, Math.min(WHEEL_LIMIT, value)) || 0;
}

const IGNORED_KEYS: ReadonlySet<string> = new Set(["Shift", "Control", "Alt", "AltGraph", "CapsLock", "NumLock", "Dead", "Unidentified", "Process"]);

const isAsciiLetterOrDigit = (key: string) => /^[A-Za-z0-9]$/.test(key);
const sendable = (key: string) => isAsciiLetterOrDigit(key) || SPECIAL_KEYS.has(key);

export function keyEventToInput(
  key: string,
  code: string,
  ctrlKey: boolean,
  altKey: boolean,
  shiftKey: boolean,
  metaKey: boolean,
  altGraph: boolean,
): InputEvent | null {
  if (IGNORED_KEYS.has(key)) return null;
  const shortcut = (ctrlKey || altKey || metaKey) && !altGraph;
  if (!shortcut && Array.from(key).length === 1) return { type: "text", text: key };
  let name = key;
  if (shortcut && !sendable(name)) {
    const letter = /^Key([A-Z])$/.exec(code);
    const digit = /^Digit([0-9])$/.exec(code);
    if (letter) name = letter[1];
    else if (digit) name = digit[1];
    else return null;
  }
  if (!sendable(name)) return null;
  const event: InputEvent = { type: "press", key: Array.from(name).length === 1 ? name.toLowerCase() : name };
  if (ctrlKey && !altGraph) event.ctrl = true;
  if (altKey && !altGraph) event.alt = true;
  if (shiftKey) event.shift = true;
  if (metaKey && name !== "Meta") event.meta = true;
  return event;
}
