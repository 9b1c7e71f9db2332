// The messages of the data channel "velmo-assist": what the technician may send to the
// customer's page, what the customer's page answers, and the checks each side applies.
// Everything that crosses the channel is checked field by field and rebuilt, so that no
// field the checks did not see reaches a native command.
import { isFraction, isObject, type Fields } from "../shared/fields";

export const CHANNEL_LABEL = "velmo-assist";
/** Longest text either side reads from the channel: the customer's page, the console. */
export const CLIENT_MESSAGE_LIMIT = 16_384;
export const TECHNICIAN_MESSAGE_LIMIT = 4_096;

export const SPECIAL_KEYS: ReadonlySet<string> = new Set([
  "Enter",
  "Backspace",
  "Tab",
  "Escape",
  " ",
  "Delete",
  "Insert",
  "Home",
  "End",
  "PageUp",
  "PageDown",
  "ArrowLeft",
  "ArrowUp",
  "ArrowRight",
  "ArrowDown",
  "Meta",
  "ContextMenu",
  ...Array.from({ length: 12 }, (_, index) => `F${index + 1}`),
]);

export const PEER_GUIDE_KINDS = ["POINTER", "HALO", "ARROW", "RECTANGLE", "VISUAL_CLICK"] as const;
export type PeerGuideKind = (typeof PEER_GUIDE_KINDS)[number];
export type PeerGuideItem = { id: string; kind: PeerGuideKind; x: number; y: number; endX?: number; endY?: number };

export type InputEvent =
  | { type: "move"; x: number; y: number }
  | { type: "button"; button: 0 | 1 | 2; down: boolean; x: number; y: number }
  | { type: "wheel"; deltaY: number }
  | { type: "press"; key: string; ctrl?: boolean; alt?: boolean; shift?: boolean; meta?: boolean }
  | { type: "text"; text: string };

export type TechnicianMessage = { t: "guide"; items: PeerGuideItem[] } | { t: "control"; on: boolean } | { t: "input"; e: InputEvent };

export type SharedScreenKind = "pending" | "whole" | "window";
export type ControlPhase = "unavailable" | "paused" | "on" | "asking" | "declined" | "off";
export type ClientState = { t: "state"; screen: SharedScreenKind; guide: boolean; control: ControlPhase; notice: "blocked" | null };

export type Capability = { key?: unknown; implemented?: unknown; enabled?: unknown; authorized?: unknown };

const SCREEN_KINDS: readonly SharedScreenKind[] = ["pending", "whole", "window"];
const CONTROL_PHASES: readonly ControlPhase[] = ["unavailable", "paused", "on", "asking", "declined", "off"];
const MAX_GUIDE_ITEMS = 32;

function isTextOfLength(value: unknown, min: number, max: number): value is string {
  return typeof value === "string" && value.length >= min && value.length <= max;
}

function hasOnlyFields(value: Fields, allowed: readonly string[]): boolean {
  return Object.keys(value).every((key) => allowed.includes(key));
}

/** The text of one channel message parsed, or undefined. The length is measured first. */
export function readChannelMessage(data: unknown, limit: number): unknown {
  if (typeof data !== "string" || data.length > limit) return undefined;
  try {
    return JSON.parse(data) as unknown;
  } catch {
    return undefined;
  }
}

export function isPeerGuideItem(value: unknown): value is PeerGuideItem {
  if (!isObject(value)) return false;
  if (!isTextOfLength(value.id, 1, 64)) return false;
  if (!(PEER_GUIDE_KINDS as readonly unknown[]).includes(value.kind)) return false;
  if (!isFraction(value.x) || !isFraction(value.y)) return false;
  if (value.endX !== undefined && !isFraction(value.endX)) return false;
  if (value.endY !== undefined && !isFraction(value.endY)) return false;
  return value.text === undefined && value.step === undefined;
}

function cleanGuideItem(item: PeerGuideItem): PeerGuideItem {
  const clean: PeerGuideItem = { id: item.id, kind: item.kind, x: item.x, y: item.y };
  if (item.endX !== undefined) clean.endX = item.endX;
  if (item.endY !== undefined) clean.endY = item.endY;
  return clean;
}

const EVENT_FIELDS: Record<InputEvent["type"], readonly string[]> = {
  move: ["type", "x", "y"],
  button: ["type", "button", "down", "x", "y"],
  wheel: ["type", "deltaY"],
  press: ["type", "key", "ctrl", "alt", "shift", "meta"],
  text: ["type", "text"],
};

const CONTROL_CHARACTER = /\p{Cc}/u;

function isOptionalBoolean(value: unknown): boolean {
  return value === undefined || typeof value === "boolean";
}

export function isPressKey(key: unknown): key is string {
  return typeof key === "string" && (SPECIAL_KEYS.has(key) || /^[A-Za-z0-9]$/.test(key));
}

export function isInputEvent(value: unknown): value is InputEvent {
  if (!isObject(value) || typeof value.type !== "string" || !(value.type in EVENT_FIELDS)) return false;
  const type = value.type as InputEvent["type"];
  if (!hasOnlyFields(value, EVENT_FIELDS[type])) return false;
  switch (type) {
    case "move":
      return isFraction(value.x) && isFraction(value.y);
    case "button":
      return (value.button === 0 || value.button === 1 || value.button === 2) && typeof value.down === "boolean" && isFraction(value.x) && isFraction(value.y);
    case "wheel":
      return Number.isSafeInteger(value.deltaY) && Math.abs(value.deltaY as number) <= 1_200;
    case "press":
      return isPressKey(value.key) && ["ctrl", "alt", "shift", "meta"].every((flag) => isOptionalBoolean(value[flag]));
    case "text": {
      if (typeof value.text !== "string") return false;
      const length = Array.from(value.text).length;
      return length >= 1 && length <= 64 && !CONTROL_CHARACTER.test(value.text);
    }
  }
}

function cleanInputEvent(event: InputEvent): InputEvent {
  switch (event.type) {
    case "move":
      return { type: "move", x: event.x, y: event.y };
    case "button":
      return { type: "button", button: event.button, down: event.down, x: event.x, y: event.y };
    case "wheel":
      return { type: "wheel", deltaY: event.deltaY };
    case "text":
      return { type: "text", text: event.text };
    case "press": {
      const press: InputEvent = { type: "press", key: event.key };
      for (const flag of ["ctrl", "alt", "shift", "meta"] as const) if (event[flag] !== undefined) press[flag] = event[flag];
      return press;
    }
  }
}

/** A technician's message as the customer's page may act on it, or null. */
export function parseTechnicianMessage(value: unknown): TechnicianMessage | null {
  if (!isObject(value)) return null;
  if (value.t === "guide") {
    const items = value.items;
    if (!Array.isArray(items) || items.length > MAX_GUIDE_ITEMS || !items.every(isPeerGuideItem)) return null;
    return { t: "guide", items: items.map(cleanGuideItem) };
  }
  if (value.t === "control") return typeof value.on === "boolean" ? { t: "control", on: value.on } : null;
  if (value.t === "input") return isInputEvent(value.e) ? { t: "input", e: cleanInputEvent(value.e) } : null;
  return null;
}

/** The customer's state as the console reads it, or null. */
export function parseClientState(value: unknown): ClientState | null {
  if (!isObject(value) || value.t !== "state") return null;
  if (!(SCREEN_KINDS as readonly unknown[]).includes(value.screen)) return null;
  if (typeof value.guide !== "boolean") return null;
  if (!(CONTROL_PHASES as readonly unknown[]).includes(value.control)) return null;
  return {
    t: "state",
    screen: value.screen as SharedScreenKind,
    guide: value.guide,
    control: value.control as ControlPhase,
    notice: value.notice === "blocked" ? "blocked" : null,
  };
}

/** Whether the capability list holds `key` implemented, enabled and authorised. */
export function capabilityUsable(capabilities: unknown, key: string): boolean {
  if (!Array.isArray(capabilities)) return false;
  return capabilities.some(
    (entry: Capability) => isObject(entry) && entry.key === key && entry.implemented === true && entry.enabled === true && entry.authorized === true,
  );
}

export function peerCapabilities(capabilities: unknown): { guide: boolean; control: boolean } {
  return {
    guide: capabilityUsable(capabilities, "POINTER_GUIDANCE") || capabilityUsable(capabilities, "ANNOTATIONS"),
    control: capabilityUsable(capabilities, "MOUSE_CONTROL"),
  };
}

/** The control phase that the customer's page reports, decided in the order of its rules. */
export function controlPhase(input: {
  controlUsable: boolean;
  screen: SharedScreenKind;
  control: boolean;
  paused: boolean;
  asking: boolean;
  declined: boolean;
}): ControlPhase {
  if (!input.controlUsable || input.screen !== "whole") return "unavailable";
  if (input.control && input.paused) return "paused";
  if (input.control) return "on";
  if (input.asking) return "asking";
  if (input.declined) return "declined";
  return "off";
}
