// Care state: health snapshot, preferences and notices, polled every 15 s, plus the
// preference changes and notice openings of the screens.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { errorText, isNative, listen, type Unlisten } from "../bridge";
import { care } from "./careCommands";
import type { HealthStatus, Notice, Preferences } from "../types";
import { PollGate } from "../shared/pollGate";
import { useSteadyState } from "../shared/keepEqual";

export const CARE_PERIOD_MS = 15_000;
export const SNOOZE_MS = 604_800_000;

export type CareState = {
  state: HealthStatus | null;
  preferences: Preferences | null;
  notices: Notice[];
  error: string | null;
  busy: boolean;
  /** Resolves with the failure text of the change, or null when it was saved or dropped. */
  change(preferences: Preferences): Promise<string | null>;
  open(id: string): Promise<void>;
  poll(): Promise<void>;
  snooze(): Promise<string | null>;
};

export function useCare(openPage: (name: string) => void): CareState {
  const [state, setState] = useSteadyState<HealthStatus | null>(null);
  const [preferences, setPreferences] = useSteadyState<Preferences | null>(null);
  const [notices, setNotices] = useSteadyState<Notice[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const gate = useRef(new PollGate());
  const mounted = useRef(false);
  const busyRef = useRef(false);
  const openPageRef = useRef(openPage);
  openPageRef.current = openPage;

  const poll = useCallback(async () => {
    const ticket = gate.current.begin();
    if (ticket === null) return;
    const [snapshot, prefs, list] = await Promise.allSettled([care.snapshot(), care.preferences(), care.notifications()]);
    gate.current.end(ticket);
    if (!mounted.current || !gate.current.isCurrent(ticket)) return;
    // Unchanged answers keep their objects, so a quiet poll renders nothing.
    if (snapshot.status === "fulfilled") setState(snapshot.value);
    if (prefs.status === "fulfilled") setPreferences(prefs.value);
    if (list.status === "fulfilled" && Array.isArray(list.value)) setNotices(list.value);
  }, [setState, setPreferences, setNotices]);

  useEffect(() => {
    mounted.current = true;
    if (!isNative()) {
      return () => {
        mounted.current = false;
      };
    }
    void poll();
    const timer = window.setInterval(() => void poll(), CARE_PERIOD_MS);
    let unlisten: Unlisten | null = null;
    let gone = false;
    listen<unknown>("dudadu:navigate", (event) => {
      if (typeof event.payload === "string") openPageRef.current(event.payload);
    })
      .then((stop) => {
        if (gone) stop();
        else unlisten = stop;
      })
      .catch(() => undefined);
    return () => {
      gone = true;
      mounted.current = false;
      window.clearInterval(timer);
      unlisten?.();
    };
  }, [poll]);

  const change = useCallback(
    async (next: Preferences): Promise<string | null> => {
      if (busyRef.current) return null;
      busyRef.current = true;
      setBusy(true);
      setError(null);
      gate.current.advance();
      try {
        const saved = await care.setPreferences(next);
        if (!mounted.current) return null;
        setPreferences(saved);
        await poll();
        return null;
      } catch (failure) {
        const text = errorText(failure);
        if (mounted.current) setError(text);
        return text;
      } finally {
        busyRef.current = false;
        if (mounted.current) setBusy(false);
      }
    },
    [poll, setPreferences],
  );

  const open = useCallback(
    async (id: string) => {
      gate.current.advance();
      try {
        await care.openNotification(id);
        if (mounted.current) await poll();
      } catch (failure) {
        if (mounted.current) setError(errorText(failure));
      }
    },
    [poll],
  );

  const snooze = useCallback(async () => {
    if (!preferences) return null;
    return change({ ...preferences, backupReminderSnoozedUntilMs: Date.now() + SNOOZE_MS });
  }, [change, preferences]);

  return useMemo(
    () => ({ state, preferences, notices, error, busy, change, open, poll, snooze }),
    [state, preferences, notices, error, busy, change, open, poll, snooze],
  );
}
