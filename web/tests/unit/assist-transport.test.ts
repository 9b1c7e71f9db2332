import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { pollSignals, requestTransportLease } from "../../src/assistance/signalling";

type Answer = () => Promise<unknown>;

/** A native channel whose dudadu_api answers come from a queue; every call is kept. */
function installChannel(answers: Answer[]) {
  const calls: { resource: string; body: Record<string, unknown> }[] = [];
  (globalThis as { window?: unknown }).window = {
    __VELMO__: {
      present: true,
      invoke: (_name: string, args: { resource: string; body: Record<string, unknown> }) => {
        calls.push(args);
        const next = answers.shift() ?? (() => new Promise(() => undefined));
        return next();
      },
    },
  };
  return calls;
}

const lease = { sessionId: "s1", connectionId: "c1", iceServers: [], expiresAt: "2999-01-01T00:00:00Z" };
const fail = () => Promise.reject("Velmo est injoignable. Aucune action n’est confirmée.");
const signals =
  (...list: unknown[]) =>
  () =>
    Promise.resolve({ signals: list });

describe("signal polling", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    delete (globalThis as { window?: unknown }).window;
  });

  it("gives up at the fourth failure in a row, not after three and an answer", async () => {
    const calls = installChannel([fail, fail, fail, signals(), fail, fail, fail, fail]);
    const giveUp = vi.fn();
    pollSignals("AGENT", lease, () => undefined, giveUp);
    await vi.advanceTimersByTimeAsync(700 * 10);
    expect(giveUp).toHaveBeenCalledTimes(1);
    expect(calls).toHaveLength(8);
  });

  it("waits for an answer before the next poll and moves the cursor on", async () => {
    let release: (value: unknown) => void = () => undefined;
    const seen: unknown[] = [];
    const calls = installChannel([
      signals({ sequence: 3, kind: "ICE" }, { sequence: Number.MAX_SAFE_INTEGER, kind: "ICE" }, { sequence: 2, kind: "ICE" }),
      () => new Promise((resolve) => (release = resolve)),
      signals(),
    ]);
    const stop = pollSignals(
      "TECHNICIAN",
      lease,
      (signal) => seen.push(signal),
      () => undefined,
    );
    await vi.advanceTimersByTimeAsync(700);
    expect(seen).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(calls).toHaveLength(2);
    release({ signals: [] });
    await vi.advanceTimersByTimeAsync(700);
    expect(calls).toHaveLength(3);
    expect(calls.map((call) => call.body.after)).toEqual([-1, 3, 3]);
    expect(calls[0]).toEqual({
      resource: "remote-signals",
      body: { role: "TECHNICIAN", sessionId: "s1", connectionId: "c1", after: -1 },
    });
    stop();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(calls).toHaveLength(3);
  });

  it("refuses a lease for another session or with an expiry that is not a date", async () => {
    installChannel([
      () => Promise.resolve({ lease: { ...lease, sessionId: "s2" } }),
      () => Promise.resolve({ lease: { ...lease, expiresAt: "demain" } }),
      () => Promise.resolve({ lease }),
    ]);
    await expect(requestTransportLease("AGENT", "s1")).rejects.toThrow("Autorisation transport invalide.");
    await expect(requestTransportLease("AGENT", "s1")).rejects.toThrow("Autorisation transport invalide.");
    await expect(requestTransportLease("AGENT", "s1")).resolves.toEqual(lease);
  });
});
