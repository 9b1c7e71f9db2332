import { describe, expect, it } from "vitest";
import {
  CLIENT_MESSAGE_LIMIT,
  controlPhase,
  parseClientState,
  parseTechnicianMessage,
  peerCapabilities,
  readChannelMessage,
} from "../../src/assistance/messages";

const item = (overrides: Record<string, unknown> = {}) => ({ id: "halo-1", kind: "HALO", x: 0.5, y: 0.5, ...overrides });
const guide = (items: unknown[]) => ({ t: "guide", items });
const input = (e: unknown) => ({ t: "input", e });

describe("technician messages", () => {
  it.each([
    ["32 items", guide(Array.from({ length: 32 }, (_, i) => item({ id: `h${i}` }))), true],
    ["33 items", guide(Array.from({ length: 33 }, (_, i) => item({ id: `h${i}` }))), false],
    ["an id of 64", guide([item({ id: "a".repeat(64) })]), true],
    ["an id of 65", guide([item({ id: "a".repeat(65) })]), false],
    ["an empty id", guide([item({ id: "" })]), false],
    ["an item with a text", guide([item({ text: "ici" })]), false],
    ["an item with a step", guide([item({ step: 1 })]), false],
    ["a MESSAGE item", guide([item({ kind: "MESSAGE" })]), false],
    ["x of 1.2", guide([item({ x: 1.2 })]), false],
    ["endY of -0.1", guide([item({ kind: "ARROW", endX: 0.2, endY: -0.1 })]), false],
    ["an arrow in range", guide([item({ kind: "ARROW", endX: 1, endY: 0 })]), true],
    ["an empty list", guide([]), true],
    ["items not a list", { t: "guide", items: {} }, false],
    ["control on", { t: "control", on: true }, true],
    ["control as text", { t: "control", on: "true" }, false],
    ["a move", input({ type: "move", x: 0, y: 1 }), true],
    ["a move with an extra field", input({ type: "move", x: 0.2, y: 0.2, z: 1 }), false],
    ["a move outside", input({ type: "move", x: 1.01, y: 0.2 }), false],
    ["a button 2 down", input({ type: "button", button: 2, down: true, x: 0.1, y: 0.1 }), true],
    ["a button 3", input({ type: "button", button: 3, down: true, x: 0.1, y: 0.1 }), false],
    ["a wheel of 1,200", input({ type: "wheel", deltaY: -1200 }), true],
    ["a wheel of 1,201", input({ type: "wheel", deltaY: 1201 }), false],
    ["a wheel of 12.5", input({ type: "wheel", deltaY: 12.5 }), false],
    ["a press of F12 with ctrl", input({ type: "press", key: "F12", ctrl: true }), true],
    ["a press of F13", input({ type: "press", key: "F13" }), false],
    ["a press of é", input({ type: "press", key: "é" }), false],
    ["a press with a flag as text", input({ type: "press", key: "a", shift: "yes" }), false],
    ["a text of 64 code points", input({ type: "text", text: "😀".repeat(64) }), true],
    ["a text of 65", input({ type: "text", text: "a".repeat(65) }), false],
    ["a text with a line feed", input({ type: "text", text: "a\nb" }), false],
    ["an empty text", input({ type: "text", text: "" }), false],
    ["an unknown type", { t: "hello" }, false],
    ["not an object", "guide", false],
  ])("%s", (_name, message, accepted) => {
    expect(parseTechnicianMessage(message) !== null).toBe(accepted);
  });

  it("keeps only the fields it checked", () => {
    const parsed = parseTechnicianMessage({ t: "guide", items: [item({ colour: "red" })], extra: 1 });
    expect(parsed).toEqual({ t: "guide", items: [{ id: "halo-1", kind: "HALO", x: 0.5, y: 0.5 }] });
    expect(parseTechnicianMessage({ t: "control", on: false, x: 1 })).toEqual({ t: "control", on: false });
  });
});

describe("client state and channel text", () => {
  it.each([
    [{ t: "state", screen: "whole", guide: true, control: "on", notice: "blocked" }, { notice: "blocked" }],
    [{ t: "state", screen: "window", guide: false, control: "unavailable", notice: "other" }, { notice: null }],
    [{ t: "state", screen: "whole", guide: true, control: "maybe", notice: null }, null],
    [{ t: "state", screen: "half", guide: true, control: "on" }, null],
    [{ t: "state", screen: "whole", guide: "yes", control: "on" }, null],
  ])("reads %j", (value, expected) => {
    const parsed = parseClientState(value);
    if (expected === null) expect(parsed).toBeNull();
    else expect(parsed).toMatchObject(expected);
  });

  it("measures a message before parsing it and ignores what is not JSON text", () => {
    const long = JSON.stringify({ t: "control", on: true, pad: "x".repeat(CLIENT_MESSAGE_LIMIT) });
    expect(readChannelMessage(long, CLIENT_MESSAGE_LIMIT)).toBeUndefined();
    expect(readChannelMessage("{not json", CLIENT_MESSAGE_LIMIT)).toBeUndefined();
    expect(readChannelMessage(new ArrayBuffer(4), CLIENT_MESSAGE_LIMIT)).toBeUndefined();
    expect(readChannelMessage('{"t":"control","on":true}', 100)).toEqual({ t: "control", on: true });
  });
});

describe("capabilities and control phase", () => {
  const cap = (key: string, authorized = true) => ({ key, implemented: true, enabled: true, authorized });
  it("needs a capability implemented, enabled and authorised", () => {
    expect(peerCapabilities([cap("ANNOTATIONS"), cap("MOUSE_CONTROL", false)])).toEqual({ guide: true, control: false });
    expect(peerCapabilities(null)).toEqual({ guide: false, control: false });
  });

  const base = { controlUsable: true, screen: "whole" as const, control: false, paused: false, asking: false, declined: false };
  it.each([
    [{ ...base, controlUsable: false, control: true }, "unavailable"],
    [{ ...base, screen: "window" as const, control: true }, "unavailable"],
    [{ ...base, control: true, paused: true }, "paused"],
    [{ ...base, control: true, asking: true }, "on"],
    [{ ...base, asking: true, declined: true }, "asking"],
    [{ ...base, declined: true }, "declined"],
    [base, "off"],
  ])("phase of %j", (input, phase) => {
    expect(controlPhase(input)).toBe(phase);
  });
});
