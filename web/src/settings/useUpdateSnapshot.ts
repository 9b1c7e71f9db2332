// Reads the update snapshot when the caller comes into the page and then every `periodMs`
// (the settings panel every 5 s, the frame's banner every 10 s). A read still pending makes
// the next tick skip; failures keep the last snapshot; answers after unmount are dropped.
import { useCallback, useEffect, useRef } from "react";
import { isNative } from "../bridge";
import { updates } from "./settingsCommands";
import type { UpdateSnapshot } from "../types";
import { useSteadyState } from "../shared/keepEqual";

export const PANEL_UPDATE_PERIOD_MS = 5_000;
export const BANNER_UPDATE_PERIOD_MS = 10_000;

/** A snapshot answer the page can use: an object whose status is a text. */
export function asUpdateSnapshot(value: unknown): UpdateSnapshot | null {
  if (!value || typeof value !== "object") return null;
  const record = value as Record<string, unknown>;
  if (typeof record.status !== "string") return null;
  return {
    status: record.status,
    version: typeof record.version === "string" ? record.version : null,
    lastCheckAtMs: typeof record.lastCheckAtMs === "number" && Number.isFinite(record.lastCheckAtMs) ? record.lastCheckAtMs : null,
    error: typeof record.error === "string" ? record.error : null,
  };
}

export function useUpdateSnapshot(periodMs: number): [UpdateSnapshot | null, (answer: unknown) => void] {
  const [snapshot, setSnapshot] = useSteadyState<UpdateSnapshot | null>(null);
  const mounted = useRef(true);

  const accept = useCallback((answer: unknown) => {
    const next = asUpdateSnapshot(answer);
    if (next && mounted.current) setSnapshot(next);
  }, [setSnapshot]);

  useEffect(() => {
    mounted.current = true;
    if (!isNative()) {
      return () => {
        mounted.current = false;
      };
    }
    let pending = false;
    const read = () => {
      if (pending) return;
      pending = true;
      updates.snapshot()
        .then(accept, () => undefined)
        .finally(() => {
          pending = false;
        });
    };
    read();
    const timer = window.setInterval(read, periodMs);
    return () => {
      mounted.current = false;
      window.clearInterval(timer);
    };
  }, [accept, periodMs]);

  return [snapshot, accept];
}
