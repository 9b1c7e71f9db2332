// Care state: health snapshot, preferences and notices, polled every 15 s, plus the
// preference changes and notice openings of the screens.
import { useCallback, useMemo, useState } from "react";
import { errorText, isNative } from "../bridge";
import { care } from "./careCommands";
import type { HealthStatus, Notice, Preferences } from "../types";
import { useSteadyState } from "../shared/keepEqual";
import { useNativeEvent } from "../shared/useNativeEvent";
import { useMounted, usePoll } from "../shared/usePoll";
import { useOneAction } from "../shared/useOneAction";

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
  /** Resolves with the failure text of the opening, or null once it was opened. */
  open(id: string): Promise<string | null>;
  poll(): Promise<void>;
  snooze(): Promise<string | null>;
};

export function useCare(openPage: (name: string) => void): CareState {
  const [state, setState] = useSteadyState<HealthStatus | null>(null);
  const [preferences, setPreferences] = useSteadyState<Preferences | null>(null);
  const [notices, setNotices] = useSteadyState<Notice[]>([]);
  const [error, setError] = useState<string | null>(null);
  const { busy, run: runOne } = useOneAction();
  const mounted = useMounted();

  const { poll, outdate } = usePoll({
    read: () => Promise.allSettled([care.snapshot(), care.preferences(), care.notifications()]),
    periodMs: CARE_PERIOD_MS,
    enabled: isNative(),
    pauseWhileHidden: true,
    onAnswer: ([snapshot, prefs, list]) => {
      // Unchanged answers keep their objects, so a quiet poll renders nothing.
      if (snapshot.status === "fulfilled") setState(snapshot.value);
      if (prefs.status === "fulfilled") setPreferences(prefs.value);
      if (list.status === "fulfilled" && Array.isArray(list.value)) setNotices(list.value);
    },
  });

  useNativeEvent("dudadu:navigate", (payload) => {
    if (typeof payload === "string") openPage(payload);
  });

  const change = useCallback(
    (next: Preferences): Promise<string | null> =>
      runOne(async () => {
        setError(null);
        outdate();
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
        }
      }, null),
    [runOne, poll, outdate, mounted, setPreferences],
  );

  // A failed opening is the notice list's to show, where the user clicked: the
  // preferences' error line is for preference changes only.
  const open = useCallback(
    async (id: string): Promise<string | null> => {
      outdate();
      try {
        await care.openNotification(id);
      } catch (failure) {
        return errorText(failure);
      }
      if (mounted.current) await poll();
      return null;
    },
    [poll, outdate, mounted],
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
