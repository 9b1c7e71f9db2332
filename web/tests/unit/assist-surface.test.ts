import { describe, expect, it } from "vitest";
import { fittedVideoBox, keyEventToInput, toSharedPoint, wheelDelta } from "../../src/assistance/technician/surfaceRules";
import { isDisplayableGuideFrame, messageCorner, nextGuideFrame } from "../../src/overlays/guideRules";

describe("letterbox", () => {
  // A 1600×900 picture in a 1000×1000 stage: bands of 218.75 px above and below.
  const rect = { left: 0, top: 0, width: 1000, height: 1000 };
  it("centres the fitted picture", () => {
    expect(fittedVideoBox(rect, 1600, 900)).toEqual({ left: 0, top: 218.75, width: 1000, height: 562.5 });
    expect(fittedVideoBox({ ...rect, width: 0 }, 1600, 900)).toBeNull();
    expect(fittedVideoBox(rect, 0, 900)).toBeNull();
    expect(fittedVideoBox(rect, Number.NaN, 900)).toBeNull();
  });

  it.each([
    [500, 500, false, { x: 0.5, y: 0.5 }],
    [500, 100, false, null],
    [500, 100, true, { x: 0.5, y: 0 }],
    [1200, 900, true, { x: 1, y: 1 }],
    [0, 218.75, false, { x: 0, y: 0 }],
  ])("point %s,%s clamp %s", (x, y, clamp, expected) => {
    expect(toSharedPoint(x, y, rect, 1600, 900, clamp)).toEqual(expected);
  });
});

describe("wheel", () => {
  it.each([
    [100, 0, 120],
    [3, 1, 120],
    [1, 2, 360],
    [2000, 0, 1200],
    [-2000, 0, -1200],
    [0.2, 0, 0],
  ])("deltaY %s mode %s → %s", (delta, mode, expected) => {
    expect(wheelDelta(delta, mode)).toBe(expected);
  });
});

describe("keys", () => {
  it.each([
    [["c", "KeyC", true, false, false, false, false], { type: "press", key: "c", ctrl: true }],
    [["é", "Digit2", false, false, false, false, false], { type: "text", text: "é" }],
    [["Meta", "MetaLeft", false, false, false, true, false], { type: "press", key: "Meta" }],
    [["Shift", "ShiftLeft", false, false, true, false, false], null],
    [["©", "KeyG", false, true, false, false, false], { type: "press", key: "g", alt: true }],
    [["@", "Digit0", true, true, false, false, true], { type: "text", text: "@" }],
    [["Enter", "Enter", false, false, true, false, false], { type: "press", key: "Enter", shift: true }],
    [["F13", "F13", false, false, false, false, false], null],
    [["€", "Minus", true, false, false, false, false], null],
    [["A", "KeyA", false, false, true, true, false], { type: "press", key: "a", shift: true, meta: true }],
  ])("%j", (args, expected) => {
    const [key, code, ctrl, alt, shift, meta, altGraph] = args as [string, string, boolean, boolean, boolean, boolean, boolean];
    expect(keyEventToInput(key, code, ctrl, alt, shift, meta, altGraph)).toEqual(expected);
  });
});

describe("guide frames", () => {
  const now = 1_800_000_000_000;
  const frame = (overrides: Record<string, unknown> = {}) => ({
    sessionId: "s1",
    grantId: "peer",
    monitorId: "m1",
    mode: "PEER",
    consentRecorded: true,
    sequence: 8,
    expiresAtMs: now + 4_000,
    items: [{ id: "a", kind: "ARROW", x: 0.1, y: 0.1, endX: 0.4, endY: 0.5 }],
    ...overrides,
  });
  it.each([
    [frame(), true],
    [frame({ expiresAtMs: now + 5_000 }), true],
    [frame({ expiresAtMs: now + 5_001 }), false],
    [frame({ expiresAtMs: now }), false],
    [frame({ consentRecorded: false }), false],
    [frame({ mode: "OTHER" }), false],
    [frame({ grantId: "" }), false],
    [frame({ sequence: -1 }), false],
    [frame({ items: Array.from({ length: 65 }, (_, i) => ({ id: `p${i}`, kind: "POINTER", x: 0, y: 0 })) }), false],
    [frame({ items: [{ id: "a", kind: "HALO", x: 1.2, y: 0 }] }), false],
    [frame({ items: [{ id: "a", kind: "MESSAGE", x: 0, y: 0, text: "x".repeat(501) }] }), false],
    [frame({ items: [{ id: "a", kind: "STEP", x: 0, y: 0, step: 0 }] }), false],
    [frame({ items: [{ id: "a", kind: "STEP", x: 0, y: 0, step: 100 }] }), false],
    [frame({ items: [{ id: "a", kind: "STEP", x: 0, y: 0, step: 99, text: "ok" }] }), true],
    [null, false],
  ])("%#", (value, shown) => {
    expect(isDisplayableGuideFrame(value, now)).toBe(shown);
  });

  it("keeps a newer sequence of the same grant, lets another grant replace it", () => {
    const eight = frame() as never;
    expect(nextGuideFrame(eight, frame({ sequence: 7 }), now)).toBe(eight);
    expect(nextGuideFrame(eight, frame({ sequence: 8 }), now)).toBe(eight);
    expect(nextGuideFrame(eight, frame({ sequence: 9 }), now)).toMatchObject({ sequence: 9 });
    expect(nextGuideFrame(eight, frame({ sequence: 1, grantId: "g2" }), now)).toMatchObject({ grantId: "g2" });
    expect(nextGuideFrame(eight, frame({ consentRecorded: false }), now)).toBeNull();
    expect(messageCorner({ x: 0.95, y: 0.95 })).toEqual({ left: 70, top: 80 });
  });
});
