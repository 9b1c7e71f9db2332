// The page's one way to follow a native state that sends no event: read it at once, then
// every period. A tick skips while a read is pending, an answer that lands after its
// reader left (or after an action outdated it) is dropped, and an answer equal to the
// previous one keeps the previous object, so a quiet poll renders nothing. Components that
// show the same state share one `PollStore`, which reads once for all of them at the
// shortest period they ask for. A poll may pause while the page's window is hidden: it
// then reads nothing on its own until the window shows again, and reads at once then.
import { useCallback, useEffect, useMemo, useRef, useSyncExternalStore } from "react";
import { keepEqual } from "./keepEqual";
import { PollGate } from "./pollGate";

/** A ref that is true while the calling component is mounted. */
export function useMounted(): { readonly current: boolean } {
  const mounted = useRef(false);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}

export type PollOptions<T> = {
  read(): Promise<T>;
  periodMs: number;
  /** False reads nothing: outside the application, or while the state means nothing. */
  enabled?: boolean;
  /** False waits a whole period before the first read. */
  leading?: boolean;
  /** A new value starts the loop again and drops the answers of the old one. */
  restartKey?: unknown;
  /** Each current answer, the previous object when nothing in it changed. */
  onAnswer(answer: T): void;
  onFailure?(error: unknown): void;
  /** True reads nothing on the period while the window is hidden, and reads at once when it shows again. */
  pauseWhileHidden?: boolean;
};

export type Poll = {
  /** Reads now, unless a read is pending; resolves once its answer is handled. */
  poll(): Promise<void>;
  /** Drops the answers of the reads under way, which no longer hold the next read back. */
  outdate(): void;
};

/** Whether the page's window is hidden: never shown, minimised or closed to the status bar. */
function pageHidden(): boolean {
  return typeof document !== "undefined" && document.visibilityState === "hidden";
}

/**
 * Keeps the ticks `start` begins while the window is shown, or always when `pause` is false:
 * the stop it answers runs once the window is hidden, and `start(true)` once it shows again.
 * Answers the stop of it all.
 */
function ticksWhileShown(pause: boolean, start: (returning: boolean) => () => void): () => void {
  if (!pause || typeof document === "undefined") return start(false);
  let stop: (() => void) | null = pageHidden() ? null : start(false);
  const changed = () => {
    if (pageHidden()) {
      stop?.();
      stop = null;
    } else if (stop === null) {
      stop = start(true);
    }
  };
  document.addEventListener("visibilitychange", changed);
  return () => {
    document.removeEventListener("visibilitychange", changed);
    stop?.();
    stop = null;
  };
}

export function usePoll<T>(options: PollOptions<T>): Poll {
  const latest = useRef(options);
  latest.current = options;
  const gate = useRef(new PollGate());
  const last = useRef<{ answer: T } | null>(null);
  const mounted = useMounted();

  const poll = useCallback(async () => {
    const ticket = gate.current.begin();
    if (ticket === null) return;
    let outcome: { answer: T } | { error: unknown };
    try {
      outcome = { answer: await latest.current.read() };
    } catch (error) {
      outcome = { error };
    } finally {
      gate.current.end(ticket);
    }
    if (!mounted.current || !gate.current.isCurrent(ticket)) return;
    if ("error" in outcome) {
      latest.current.onFailure?.(outcome.error);
      return;
    }
    const answer = last.current ? keepEqual(last.current.answer, outcome.answer) : outcome.answer;
    last.current = { answer };
    latest.current.onAnswer(answer);
  }, [mounted]);

  const outdate = useCallback(() => gate.current.advance(), []);

  const { periodMs, enabled = true, leading = true, restartKey, pauseWhileHidden = false } = options;
  useEffect(() => {
    if (!enabled) return undefined;
    const pollGate = gate.current;
    if (leading) void poll();
    const stop = ticksWhileShown(pauseWhileHidden, (returning) => {
      if (returning) void poll();
      const timer = setInterval(() => void poll(), periodMs);
      return () => clearInterval(timer);
    });
    return () => {
      stop();
      pollGate.advance();
    };
  }, [poll, periodMs, enabled, leading, restartKey, pauseWhileHidden]);

  return useMemo(() => ({ poll, outdate }), [poll, outdate]);
}

type Reader = { periodMs: number; onFailure(error: unknown): void };

export type PollStoreOptions<T> = {
  /** The value an answer leaves; by default the answer itself. */
  merge?(previous: T, answer: T): T;
  /** The value a failed read leaves; by default the previous one. */
  afterFailure?(previous: T): T;
  /** True reads nothing on the period while the window is hidden, and reads at once when it shows again. */
  pauseWhileHidden?: boolean;
};

/** One polled state that several components read: one read for all, one timer. */
export class PollStore<T> {
  private value: T;
  private pending: Promise<boolean> | null = null;
  private generation = 0;
  private readonly listeners = new Set<() => void>();
  private readonly readers = new Set<Reader>();
  private stopTicks: (() => void) | null = null;
  private periodMs = 0;

  constructor(
    private readonly read: () => Promise<T>,
    initial: T,
    private readonly options: PollStoreOptions<T> = {},
  ) {
    this.value = initial;
  }

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  readonly get = (): T => this.value;

  /**
   * Takes an answer obtained some other way (an action's own answer) as a read's. A read
   * under way began before the action and would bring the state back: its answer is dropped.
   */
  accept(answer: T): void {
    this.outdate();
    this.take(answer);
  }

  /** Reads now, or joins the read under way; resolves with whether it answered. */
  refresh(): Promise<boolean> {
    if (this.pending) return this.pending;
    const generation = this.generation;
    const read = new Promise<T>((resolve) => resolve(this.read()));
    const settled = read.then(
      (answer) => {
        // Outdated meanwhile: whoever waits for this read gets the fresh one.
        if (generation !== this.generation) return this.refresh();
        this.take(answer);
        return true;
      },
      (error: unknown) => {
        if (generation !== this.generation) return this.refresh();
        if (this.options.afterFailure) this.update(this.options.afterFailure(this.value));
        for (const reader of [...this.readers]) reader.onFailure(error);
        return false;
      },
    );
    const pending: Promise<boolean> = settled.finally(() => {
      if (this.pending === pending) this.pending = null;
    });
    this.pending = pending;
    return pending;
  }

  /** Reads afresh after an action changed the state: a read under way no longer counts. */
  reload(): Promise<boolean> {
    this.outdate();
    return this.refresh();
  }

  private outdate(): void {
    this.generation += 1;
    this.pending = null;
  }

  private take(answer: T): void {
    this.update(this.options.merge ? this.options.merge(this.value, answer) : answer);
  }

  /** Adds a reader asking for a read every `periodMs`; it reads at once. Returns its leave. */
  join(reader: Reader): () => void {
    this.readers.add(reader);
    this.schedule();
    void this.refresh();
    return () => {
      this.readers.delete(reader);
      this.schedule();
    };
  }

  private update(next: T): void {
    const kept = keepEqual(this.value, next);
    if (kept === this.value) return;
    this.value = kept;
    for (const listener of [...this.listeners]) listener();
  }

  private schedule(): void {
    const period = Math.min(...[...this.readers].map((reader) => reader.periodMs));
    const next = Number.isFinite(period) ? period : 0;
    if (next === this.periodMs) return;
    this.stopTicks?.();
    this.stopTicks = null;
    this.periodMs = next;
    if (next <= 0) return;
    this.stopTicks = ticksWhileShown(this.options.pauseWhileHidden ?? false, (returning) => {
      if (returning) void this.refresh();
      const timer = setInterval(() => void this.refresh(), next);
      return () => clearInterval(timer);
    });
  }
}

/** The store's value, kept read every `periodMs` while the calling component is mounted. */
export function useSharedPoll<T>(store: PollStore<T>, periodMs: number, options: { enabled?: boolean; onFailure?(error: unknown): void } = {}): T {
  const onFailure = useRef(options.onFailure);
  onFailure.current = options.onFailure;
  const enabled = options.enabled ?? true;
  useEffect(() => {
    if (!enabled) return undefined;
    return store.join({ periodMs, onFailure: (error) => onFailure.current?.(error) });
  }, [store, periodMs, enabled]);
  return useSyncExternalStore(store.subscribe, store.get, store.get);
}
