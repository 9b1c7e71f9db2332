import { describe, expect, it } from "vitest";
import { PollGate } from "../../src/shared/pollGate";

describe("poll gate", () => {
  it("skips a tick while the previous poll is pending", () => {
    const gate = new PollGate();
    const first = gate.begin();
    expect(first).not.toBeNull();
    expect(gate.begin()).toBeNull();
    gate.end(first!);
    expect(gate.begin()).not.toBeNull();
  });

  it("drops an answer that an action outdated, without blocking the next poll", () => {
    const gate = new PollGate();
    const before = gate.begin()!;
    gate.advance();
    const after = gate.begin();
    expect(after).not.toBeNull();
    expect(gate.isCurrent(before)).toBe(false);
    expect(gate.isCurrent(after!)).toBe(true);
    // The outdated poll ending late does not release the current one.
    gate.end(before);
    expect(gate.begin()).toBeNull();
  });
});
