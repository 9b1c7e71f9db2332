// @vitest-environment jsdom
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PollStore, usePoll, useSharedPoll, type Poll, type PollOptions } from "../../src/shared/usePoll";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

/** A read whose answers the test gives one by one. */
function heldReads<T>() {
  const waiting: { resolve(value: T): void; reject(error: unknown): void }[] = [];
  const read = vi.fn(() => new Promise<T>((resolve, reject) => waiting.push({ resolve, reject })));
  const answer = async (value: T) => act(async () => waiting.shift()!.resolve(value));
  const fail = async (error: unknown) => act(async () => waiting.shift()!.reject(error));
  return { read, answer, fail, waiting };
}

let roots: Root[] = [];

function mount(element: ReturnType<typeof createElement>): Root {
  const root = createRoot(document.createElement("div"));
  roots.push(root);
  act(() => root.render(element));
  return root;
}

const tick = (ms: number) => act(async () => void vi.advanceTimersByTime(ms));

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  for (const root of roots) act(() => root.unmount());
  roots = [];
  vi.useRealTimers();
});

function Poller({ options, bind }: { options: PollOptions<unknown>; bind?(poll: Poll): void }) {
  const poll = usePoll(options);
  bind?.(poll);
  return null;
}

describe("the polling hook", () => {
  it("reads at once and on every period, skipping the ticks while a read is pending", async () => {
    const reads = heldReads<number>();
    const onAnswer = vi.fn();
    mount(createElement(Poller, { options: { read: reads.read, periodMs: 1_000, onAnswer } }));
    expect(reads.read).toHaveBeenCalledTimes(1);
    await tick(3_000);
    expect(reads.read).toHaveBeenCalledTimes(1);
    await reads.answer(1);
    expect(onAnswer).toHaveBeenLastCalledWith(1);
    await tick(1_000);
    expect(reads.read).toHaveBeenCalledTimes(2);
  });

  it("reads nothing while disabled, and waits a period when not leading", async () => {
    const reads = heldReads<number>();
    const root = mount(createElement(Poller, { options: { read: reads.read, periodMs: 1_000, enabled: false, onAnswer: vi.fn() } }));
    await tick(5_000);
    expect(reads.read).not.toHaveBeenCalled();
    act(() => root.render(createElement(Poller, { options: { read: reads.read, periodMs: 1_000, leading: false, onAnswer: vi.fn() } })));
    expect(reads.read).not.toHaveBeenCalled();
    await tick(1_000);
    expect(reads.read).toHaveBeenCalledTimes(1);
  });

  it("handles no answer or failure after the reader left, and stops its timer", async () => {
    const reads = heldReads<number>();
    const onAnswer = vi.fn();
    const onFailure = vi.fn();
    const root = mount(createElement(Poller, { options: { read: reads.read, periodMs: 1_000, onAnswer, onFailure } }));
    act(() => root.unmount());
    await reads.answer(1);
    await tick(5_000);
    expect(onAnswer).not.toHaveBeenCalled();
    expect(reads.read).toHaveBeenCalledTimes(1);
  });

  it("hands an equal answer over as the previous object, a changed one as new", async () => {
    const reads = heldReads<{ status: string }>();
    const seen: unknown[] = [];
    mount(createElement(Poller, { options: { read: reads.read, periodMs: 1_000, onAnswer: (answer) => seen.push(answer) } }));
    await reads.answer({ status: "READY" });
    await tick(1_000);
    await reads.answer({ status: "READY" });
    await tick(1_000);
    await reads.answer({ status: "FAILED" });
    expect(seen[1]).toBe(seen[0]);
    expect(seen[2]).toEqual({ status: "FAILED" });
    expect(seen[2]).not.toBe(seen[0]);
  });

  it("drops the answer of a read that an action outdated, and lets the action read again", async () => {
    const reads = heldReads<string>();
    const onAnswer = vi.fn();
    let poll: Poll | null = null;
    mount(createElement(Poller, { options: { read: reads.read, periodMs: 1_000, onAnswer }, bind: (value) => (poll = value) }));
    act(() => poll!.outdate());
    const again = poll!.poll();
    expect(reads.read).toHaveBeenCalledTimes(2);
    await reads.answer("before the action");
    await reads.answer("after the action");
    await again;
    expect(onAnswer.mock.calls).toEqual([["after the action"]]);
  });

  it("passes failures to the reader and keeps polling", async () => {
    const reads = heldReads<number>();
    const onFailure = vi.fn();
    mount(createElement(Poller, { options: { read: reads.read, periodMs: 1_000, onAnswer: vi.fn(), onFailure } }));
    await reads.fail("indisponible");
    expect(onFailure).toHaveBeenCalledWith("indisponible");
    await tick(1_000);
    expect(reads.read).toHaveBeenCalledTimes(2);
  });
});

function Reader({ store, periodMs, seen, onFailure }: { store: PollStore<unknown>; periodMs: number; seen: unknown[]; onFailure?(error: unknown): void }) {
  seen.push(useSharedPoll(store, periodMs, { onFailure }));
  return null;
}

describe("the shared poll store", () => {
  it("reads once for two readers, at the shortest period they ask for, and hands both the same object", async () => {
    const reads = heldReads<{ status: string } | null>();
    const store = new PollStore<{ status: string } | null>(reads.read, null);
    const panel: unknown[] = [];
    const banner: unknown[] = [];
    const panelRoot = mount(createElement(Reader, { store, periodMs: 5_000, seen: panel }));
    mount(createElement(Reader, { store, periodMs: 10_000, seen: banner }));
    expect(reads.read).toHaveBeenCalledTimes(1);
    await reads.answer({ status: "READY" });
    expect(panel.at(-1)).toEqual({ status: "READY" });
    expect(banner.at(-1)).toBe(panel.at(-1));

    await tick(5_000);
    expect(reads.read).toHaveBeenCalledTimes(2);
    const renders = banner.length;
    await reads.answer({ status: "READY" });
    // An equal answer keeps the object and draws nothing again.
    expect(banner.length).toBe(renders);

    // Without the 5 s reader the store reads every 10 s.
    act(() => panelRoot.unmount());
    await tick(9_000);
    expect(reads.read).toHaveBeenCalledTimes(2);
    await tick(1_000);
    expect(reads.read).toHaveBeenCalledTimes(3);
  });

  it("tells each reader of a failure, applies the failure's value, and stops when the last reader leaves", async () => {
    const reads = heldReads<string | null>();
    const store = new PollStore<string | null>(reads.read, null, { afterFailure: () => null });
    const failures: unknown[] = [];
    const seen: unknown[] = [];
    const root = mount(createElement(Reader, { store, periodMs: 2_000, seen, onFailure: (error) => failures.push(error) }));
    await reads.answer("ACTIVE");
    expect(store.get()).toBe("ACTIVE");
    await tick(2_000);
    await reads.fail("injoignable");
    expect(failures).toEqual(["injoignable"]);
    expect(seen.at(-1)).toBeNull();
    act(() => root.unmount());
    await tick(10_000);
    expect(reads.read).toHaveBeenCalledTimes(2);
  });

  it("lets an action join the read under way, and merges answers as told", async () => {
    const reads = heldReads<string | null>();
    const store = new PollStore<string | null>(reads.read, null, { merge: (previous, answer) => answer ?? previous });
    const first = store.refresh();
    const second = store.refresh();
    expect(reads.read).toHaveBeenCalledTimes(1);
    await reads.answer("READY");
    expect(await first).toBe(true);
    expect(await second).toBe(true);
    store.accept(null);
    expect(store.get()).toBe("READY");
  });

  it("drops a read under way once an action's answer came in or the action asked to read afresh", async () => {
    const reads = heldReads<string | null>();
    const store = new PollStore<string | null>(reads.read, null);
    // A poll began during a check; the check's own answer lands first.
    const stale = store.refresh();
    store.accept("UP_TO_DATE");
    await reads.answer("CHECKING");
    expect(store.get()).toBe("UP_TO_DATE");
    // Whoever waited for the dropped read gets a fresh one.
    expect(reads.read).toHaveBeenCalledTimes(2);
    await reads.answer("UP_TO_DATE");
    expect(await stale).toBe(true);

    // An installation ended: the read under way (that saw it running) no longer counts.
    const during = store.refresh();
    const after = store.reload();
    expect(reads.read).toHaveBeenCalledTimes(4);
    await reads.answer("INSTALLING");
    expect(store.get()).toBe("UP_TO_DATE");
    await reads.answer("ERROR");
    expect(await after).toBe(true);
    expect(await during).toBe(true);
    expect(store.get()).toBe("ERROR");
    expect(reads.read).toHaveBeenCalledTimes(4);
  });
});

describe("a poll that pauses while the window is hidden", () => {
  let visibility: DocumentVisibilityState = "visible";
  beforeEach(() => {
    visibility = "visible";
    vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
  });
  afterEach(() => vi.restoreAllMocks());

  // Whole periods, one at a time, so that each read has answered before the next tick.
  const periods = async (count: number) => {
    for (let i = 0; i < count; i++) {
      await act(async () => undefined);
      await tick(1_000);
    }
  };
  const show = (state: DocumentVisibilityState) =>
    act(() => {
      visibility = state;
      document.dispatchEvent(new Event("visibilitychange"));
    });

  // Each way of polling, started in a window that shows, then hidden and shown again.
  const ways: { name: string; start(read: () => Promise<number>): Root }[] = [
    {
      name: "the hook",
      start: (read) => mount(createElement(Poller, { options: { read, periodMs: 1_000, onAnswer: vi.fn(), pauseWhileHidden: true } })),
    },
    {
      name: "the shared store",
      start: (read) => mount(createElement(Reader, { store: new PollStore<unknown>(read, null, { pauseWhileHidden: true }), periodMs: 1_000, seen: [] })),
    },
  ];

  it.each(ways)("$name reads nothing on its period while hidden, reads at once when shown, and stops with its reader", async (way) => {
    const read = vi.fn(async () => 1);
    const root = way.start(read);
    await periods(2);
    expect(read).toHaveBeenCalledTimes(3);

    show("hidden");
    await periods(10);
    expect(read).toHaveBeenCalledTimes(3);
    // Hidden twice in a row, or shown twice, changes nothing.
    show("hidden");
    await periods(1);
    expect(read).toHaveBeenCalledTimes(3);

    show("visible");
    expect(read).toHaveBeenCalledTimes(4);
    show("visible");
    expect(read).toHaveBeenCalledTimes(4);
    await periods(1);
    expect(read).toHaveBeenCalledTimes(5);

    act(() => root.unmount());
    roots = roots.filter((kept) => kept !== root);
    show("hidden");
    show("visible");
    await periods(5);
    expect(read).toHaveBeenCalledTimes(5);
  });

  it("a poll that is told nothing keeps its period while hidden, and one started hidden reads once, then only once shown", async () => {
    const kept = vi.fn(async () => 1);
    mount(createElement(Poller, { options: { read: kept, periodMs: 1_000, onAnswer: vi.fn() } }));
    show("hidden");
    const paused = vi.fn(async () => 1);
    mount(createElement(Poller, { options: { read: paused, periodMs: 1_000, onAnswer: vi.fn(), pauseWhileHidden: true } }));
    await periods(3);
    expect(kept).toHaveBeenCalledTimes(4);
    expect(paused).toHaveBeenCalledTimes(1);
    show("visible");
    expect(paused).toHaveBeenCalledTimes(2);
  });
});
