// @vitest-environment jsdom
// The running system as the page learns it: a failed identity read is tried again, and
// until one answers the application names the system it runs on, never the user agent's.
import { act, createElement } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const identity = vi.fn<() => Promise<unknown>>();
const BRIDGE = "../../src/bridge";
const HELPERS = "../../src/helpers";
const COMMANDS = "../../src/assistance/assistanceCommands";

// The workers run file after file in one module registry. A file that ran before this one
// may have loaded the real modules, and a mock left in place would reach the files after
// it: so each case loads its own modules under its mocks, and takes the mocks away after.
beforeEach(() => {
  vi.resetModules();
  vi.doMock(BRIDGE, async (original) => ({ ...(await original<object>()), isNative: () => true }));
  vi.doMock(HELPERS, async (original) => ({ ...(await original<object>()), IS_MAC: true }));
  vi.doMock(COMMANDS, () => ({ agent: { identity: () => identity() } }));
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  for (const path of [BRIDGE, HELPERS, COMMANDS]) vi.doUnmock(path);
  vi.resetModules();
  identity.mockReset();
});

async function shown() {
  const { useHostSystem } = await import("../../src/account/hostSystem");
  const seen: string[] = [];
  function Probe() {
    seen.push(useHostSystem().name);
    return null;
  }
  const root = createRoot(document.createElement("div"));
  await act(async () => root.render(createElement(Probe)));
  return { seen, unmount: () => act(() => root.unmount()) };
}

describe("the running system in the application", () => {
  it("names Linux, not the user agent's macOS, while the identity fails, and learns it once a retry answers", async () => {
    identity.mockRejectedValueOnce(new Error("indisponible")).mockResolvedValueOnce({ osVersion: "Darwin 23.4.0" });
    const probe = await shown();
    expect(probe.seen.at(-1)).toBe("Linux");
    expect(identity).toHaveBeenCalledTimes(1);
    await act(async () => void (await vi.advanceTimersByTimeAsync(1_000)));
    expect(identity).toHaveBeenCalledTimes(2);
    expect(probe.seen.at(-1)).toBe("macOS");
    // Known once: no further reads.
    await act(async () => void (await vi.advanceTimersByTimeAsync(120_000)));
    expect(identity).toHaveBeenCalledTimes(2);
    probe.unmount();
  });

  it("stops retrying after the last wait, and a later reader tries again", async () => {
    identity.mockRejectedValue(new Error("indisponible"));
    const first = await shown();
    await act(async () => void (await vi.advanceTimersByTimeAsync(200_000)));
    const reads = identity.mock.calls.length;
    expect(reads).toBe(5);
    expect(first.seen.at(-1)).toBe("Linux");
    identity.mockResolvedValueOnce({ osVersion: "Linux 6.1.0-18-amd64" });
    const second = await shown();
    expect(identity).toHaveBeenCalledTimes(reads + 1);
    expect(second.seen.at(-1)).toBe("Linux");
    first.unmount();
    second.unmount();
  });
});
