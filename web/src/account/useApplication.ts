// Application state: the sign-in snapshot polled every second, the computer and build
// information read once, and the account actions run one at a time.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { errorText, isNative } from "../bridge";
import { account } from "./accountCommands";
import { EMPTY_SNAPSHOT, type AuthSnapshot, type BuildInfo, type ComputerInfo } from "../types";
import { PollGate } from "../shared/pollGate";
import { useSteadyState } from "../shared/keepEqual";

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
  const [auth, setAuth] = useSteadyState<AuthSnapshot>(EMPTY_SNAPSHOT);
  const [computer, setComputer] = useState<ComputerInfo | null>(null);
  const [buildInfo, setBuildInfo] = useState<BuildInfo | null>(null);
  const [error, setErrorState] = useSteadyState<{ text: string; source: ErrorSource } | null>(null);
  const errorSource = useRef<ErrorSource | null>(null);
  const [busy, setBusy] = useState(false);
  const gate = useRef(new PollGate());
  const running = useRef(false);
  const mounted = useRef(false);

  const setError = useCallback(
    (text: string | null, source: ErrorSource = "action") => {
      errorSource.current = text === null ? null : source;
      setErrorState(text === null ? null : { text, source });
    },
    [setErrorState],
  );

  const poll = useCallback(async () => {
    const ticket = gate.current.begin();
    if (ticket === null) return;
    try {
      const answer = await account.snapshot();
      if (!mounted.current || !gate.current.isCurrent(ticket)) return;
      const next = answer ?? EMPTY_SNAPSHOT;
      // Keep the same object while nothing changed, so the frame and its navigation stay put.
      setAuth(next);
      // A poll's own failure text goes once the native side answers again.
      if (errorSource.current === "poll") setError(null);
    } catch {
      if (!mounted.current || !gate.current.isCurrent(ticket)) return;
      setError(POLL_FAILED, "poll");
    } finally {
      gate.current.end(ticket);
    }
  }, [setAuth, setError]);

  useEffect(() => {
    mounted.current = true;
    if (!isNative()) {
      return () => {
        mounted.current = false;
      };
    }
    void poll();
    account
      .computer()
      .then((answer) => mounted.current && setComputer(answer))
      .catch(() => mounted.current && setError(COMPUTER_FAILED, "computer"));
    account
      .buildInfo()
      .then((answer) => mounted.current && setBuildInfo(answer))
      .catch(() => undefined);
    const timer = window.setInterval(() => void poll(), SNAPSHOT_PERIOD_MS);
    return () => {
      mounted.current = false;
      window.clearInterval(timer);
    };
  }, [poll, setError]);

  const runAction = useCallback(
    async (action: () => Promise<unknown>, reset = false) => {
      if (running.current) return;
      running.current = true;
      setBusy(true);
      setError(null);
      gate.current.advance();
      if (reset) setAuth(EMPTY_SNAPSHOT);
      try {
        await action();
        // Polls begun while the action ran may predate its effect: drop them too.
        gate.current.advance();
        if (mounted.current) await poll();
      } catch (failure) {
        if (mounted.current) setError(errorText(failure));
      } finally {
        if (mounted.current) setBusy(false);
        running.current = false;
      }
    },
    [poll, setAuth, setError],
  );

  const login = useCallback(() => runAction(() => account.login()), [runAction]);
  const logout = useCallback(() => runAction(() => account.logout(), true), [runAction]);
  const refresh = useCallback(() => runAction(() => account.refresh()), [runAction]);
  const switchSpace = useCallback((space: string) => runAction(() => account.switchSpace(space)), [runAction]);

  const native = isNative();
  const shownError = error?.text ?? null;
  // One object while nothing changed, so the memoised parts of the frame stay put.
  return useMemo(
    () => ({ auth, computer, buildInfo, error: shownError, busy, native, login, logout, refresh, switchSpace }),
    [auth, computer, buildInfo, shownError, busy, native, login, logout, refresh, switchSpace],
  );
}
