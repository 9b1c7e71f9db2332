// Application state: the sign-in snapshot polled every second while the window shows, the
// computer and build information read once, and the account actions run one at a time.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { errorText, isNative } from "../bridge";
import { account } from "./accountCommands";
import { EMPTY_SNAPSHOT, type AuthSnapshot, type BuildInfo, type ComputerInfo } from "../types";
import { useSteadyState } from "../shared/keepEqual";
import { useMounted, usePoll } from "../shared/usePoll";
import { useOneAction } from "../shared/useOneAction";

export const SNAPSHOT_PERIOD_MS = 1_000;
export const POLL_FAILED = "L’application native est indisponible.";
export const COMPUTER_FAILED = "Les informations locales ne sont pas accessibles.";

type ErrorSource = "poll" | "computer" | "action";

export type ApplicationState = {
  auth: AuthSnapshot;
  computer: ComputerInfo | null;
  buildInfo: BuildInfo | null;
  error: string | null;
  busy: boolean;
  native: boolean;
  login(): Promise<void>;
  logout(): Promise<void>;
  refresh(): Promise<void>;
  switchSpace(space: string): Promise<void>;
};

export function useApplication(): ApplicationState {
  const native = isNative();
  const [auth, setAuth] = useSteadyState<AuthSnapshot>(EMPTY_SNAPSHOT);
  const [computer, setComputer] = useState<ComputerInfo | null>(null);
  const [buildInfo, setBuildInfo] = useState<BuildInfo | null>(null);
  const [error, setErrorState] = useSteadyState<{ text: string; source: ErrorSource } | null>(null);
  const errorSource = useRef<ErrorSource | null>(null);
  const { busy, run: runOne } = useOneAction();
  const mounted = useMounted();

  const setError = useCallback(
    (text: string | null, source: ErrorSource = "action") => {
      errorSource.current = text === null ? null : source;
      setErrorState(text === null ? null : { text, source });
    },
    [setErrorState],
  );

  const { poll, outdate } = usePoll({
    read: account.snapshot,
    periodMs: SNAPSHOT_PERIOD_MS,
    enabled: native,
    // Nothing of it shows while the window is hidden; it is read at once when it shows.
    pauseWhileHidden: true,
    onAnswer: (answer) => {
      // Keep the same object while nothing changed, so the frame and its navigation stay put.
      setAuth(answer ?? EMPTY_SNAPSHOT);
      // A poll's own failure text goes once the native side answers again.
      if (errorSource.current === "poll") setError(null);
    },
    onFailure: () => setError(POLL_FAILED, "poll"),
  });

  useEffect(() => {
    if (!native) return;
    account
      .computer()
      .then((answer) => mounted.current && setComputer(answer))
      .catch(() => mounted.current && setError(COMPUTER_FAILED, "computer"));
    account
      .buildInfo()
      .then((answer) => mounted.current && setBuildInfo(answer))
      .catch(() => undefined);
  }, [native, mounted, setError]);

  const runAction = useCallback(
    (action: () => Promise<unknown>, reset = false) =>
      runOne(async () => {
        setError(null);
        outdate();
        if (reset) setAuth(EMPTY_SNAPSHOT);
        try {
          await action();
          // Polls begun while the action ran may predate its effect: drop them too.
          outdate();
          if (mounted.current) await poll();
        } catch (failure) {
          if (mounted.current) setError(errorText(failure));
        }
      }, undefined),
    [runOne, poll, outdate, mounted, setAuth, setError],
  );

  const login = useCallback(() => runAction(() => account.login()), [runAction]);
  const logout = useCallback(() => runAction(() => account.logout(), true), [runAction]);
  const refresh = useCallback(() => runAction(() => account.refresh()), [runAction]);
  const switchSpace = useCallback((space: string) => runAction(() => account.switchSpace(space)), [runAction]);

  const shownError = error?.text ?? null;
  // One object while nothing changed, so the memoised parts of the frame stay put.
  return useMemo(
    () => ({ auth, computer, buildInfo, error: shownError, busy, native, login, logout, refresh, switchSpace }),
    [auth, computer, buildInfo, shownError, busy, native, login, logout, refresh, switchSpace],
  );
}
