// The customer's side of the data channel: the technician's guidance, control requests
// and input become the agent's commands, the customer's state goes back every 3 s and on
// every change, and each consent decision about control reaches the provider's server.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { errorText, isNative } from "../bridge";
import type { AgentRemoteSession } from "./assistanceRules";
import { controlPhase, parseTechnicianMessage, peerCapabilities, type ControlPhase, type SharedScreenKind } from "./messages";
import { assistanceServer, readControlStatus, remote, type ControlStatus } from "./assistanceCommands";
import { TIMING } from "./timing";
import { usePoll } from "../shared/usePoll";
import type { AgentScreenShare } from "./agentShare";

export type ControlEndReason = "CLIENT" | "TECHNICIAN" | "CHANNEL_CLOSED" | "SHARE_ENDED" | "FAILED";
export const CONTROL_FAILED = "La prise en main n’a pas pu démarrer. Vous pouvez réessayer.";

const IDLE_STATUS: ControlStatus = { wholeScreen: false, control: false, paused: false };

export type ControlBridge = {
  phase: ControlPhase;
  screen: SharedScreenKind;
  caps: { guide: boolean; control: boolean };
  channel: boolean;
  pending: boolean;
  error: string | null;
  accept(): Promise<void>;
  decline(): void;
  release(): void;
  redeclare(): void;
};

/** A state that its handlers read back at once, between two renders. */
function useLiveState<T>(initial: T): [T, (next: T) => void, { readonly current: T }] {
  const [value, setValue] = useState(initial);
  const ref = useRef(initial);
  const set = useCallback((next: T) => {
    ref.current = next;
    setValue(next);
  }, []);
  return [value, set, ref];
}

export function useRemoteControlBridge(sender: AgentScreenShare, sharing: boolean, session: AgentRemoteSession | null): ControlBridge {
  const native = isNative();
  const capabilitiesKey = JSON.stringify(session?.capabilities ?? null);
  const caps = useMemo(() => peerCapabilities(JSON.parse(capabilitiesKey)), [capabilitiesKey]);
  const sessionId = typeof session?.id === "string" ? session.id : "";
  const [status, setStatus, statusRef] = useLiveState<ControlStatus>(IDLE_STATUS);
  const [screen, setScreen, screenRef] = useLiveState<SharedScreenKind>("pending");
  const [asking, setAsking] = useState(false);
  const [declined, setDeclined] = useState(false);
  const [blocked, setBlocked] = useState(false);
  const [channel, setChannel] = useState(false);
  const [pending, setPending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const endReason = useRef<ControlEndReason>("CLIENT");
  const lastDeclared = useRef(0);
  const accepting = useRef(false);
  const shareGeneration = useRef(0);
  const blockedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const live = useRef({ caps, sessionId, native });
  live.current = { caps, sessionId, native };

  const controlEvent = useCallback((event: "GRANTED" | "DECLINED" | "ENDED", reason?: ControlEndReason) => {
    const id = live.current.sessionId;
    if (!live.current.native || !id) return Promise.reject(new Error("no session"));
    const body: Record<string, unknown> = { sessionId: id, action: "control", event };
    if (reason) body.reason = reason;
    return assistanceServer.consent(body);
  }, []);

  const declare = useCallback(async () => {
    if (!live.current.native) return;
    const generation = shareGeneration.current;
    lastDeclared.current = Date.now();
    const shared = sender.shared();
    let kind: SharedScreenKind;
    try {
      const monitor = await remote.shareState(true, shared?.width ?? null, shared?.height ?? null, shared?.wholeScreen ?? false);
      kind = typeof monitor === "string" && monitor.length > 0 ? "whole" : "window";
    } catch {
      kind = "window";
    }
    if (generation === shareGeneration.current) setScreen(kind);
  }, [sender, setScreen]);

  // Sharing starts (or the session changes while sharing): declare the share. Sharing
  // stops, and at the start: everything goes back to rest.
  useEffect(() => {
    if (sharing) {
      void declare();
      return undefined;
    }
    shareGeneration.current += 1;
    endReason.current = "SHARE_ENDED";
    setScreen("pending");
    setStatus(IDLE_STATUS);
    setAsking(false);
    setDeclined(false);
    if (native) remote.shareState(false, null, null, false).catch(() => undefined);
    return undefined;
  }, [sharing, sessionId, declare, native, setScreen, setStatus]);

  useEffect(
    () => () => {
      shareGeneration.current += 1;
      if (isNative()) remote.shareState(false, null, null, false).catch(() => undefined);
      if (blockedTimer.current !== null) clearTimeout(blockedTimer.current);
    },
    [],
  );

  // The status poll, while sharing; a poll still waiting makes the next tick skip.
  usePoll({
    read: remote.controlStatus,
    periodMs: TIMING.bridgeStatus,
    enabled: sharing && native,
    leading: false,
    onAnswer: (answer) => {
      const next = readControlStatus(answer);
      const now = statusRef.current;
      if (next.wholeScreen !== now.wholeScreen || next.control !== now.control || next.paused !== now.paused) setStatus(next);
      if (!next.wholeScreen && screenRef.current === "whole" && Date.now() - lastDeclared.current > TIMING.redeclareAge) void declare();
    },
  });

  // Each end of control is reported once, with its reason.
  const wasControlling = useRef(false);
  useEffect(() => {
    if (wasControlling.current && !status.control) {
      controlEvent("ENDED", endReason.current).catch(() => undefined);
      endReason.current = "CLIENT";
    }
    wasControlling.current = status.control;
  }, [status.control, controlEvent]);

  useEffect(() => {
    if (channel || !status.control || !native) return;
    endReason.current = "CHANNEL_CLOSED";
    remote.controlConsent(false).catch(() => undefined);
  }, [channel, status.control, native]);

  const phase = controlPhase({
    controlUsable: caps.control,
    screen,
    control: status.control,
    paused: status.paused,
    asking,
    declined,
  });
  const guide = caps.guide && screen === "whole";

  // The customer's state, at once and every 3 s while the channel is open.
  useEffect(() => {
    if (!channel) return undefined;
    const message = { t: "state", screen, guide, control: phase, notice: blocked ? "blocked" : null };
    sender.send(message);
    const timer = setInterval(() => sender.send(message), TIMING.stateMessage);
    return () => clearInterval(timer);
  }, [channel, screen, guide, phase, blocked, sender]);

  const raiseBlocked = useCallback(() => {
    if (blockedTimer.current !== null) clearTimeout(blockedTimer.current);
    setBlocked(true);
    blockedTimer.current = setTimeout(() => {
      blockedTimer.current = null;
      setBlocked(false);
    }, TIMING.blockedNotice);
  }, []);

  const onMessage = useCallback(
    (raw: unknown) => {
      if (!live.current.native) return;
      const message = parseTechnicianMessage(raw);
      if (!message) return;
      const whole = screenRef.current === "whole";
      const current = statusRef.current;
      if (message.t === "guide") {
        if (live.current.caps.guide && whole) remote.guide(message.items).catch(() => undefined);
        return;
      }
      if (message.t === "control") {
        if (!message.on) {
          if (current.control) {
            endReason.current = "TECHNICIAN";
            remote.controlConsent(false).catch(() => undefined);
            setStatus({ ...current, control: false, paused: false });
          }
          setAsking(false);
          return;
        }
        if (!live.current.caps.control || !whole || current.control) return;
        setDeclined(false);
        setError(null);
        setAsking(true);
        return;
      }
      if (!current.control) return;
      remote.input(message.e).catch((failure: unknown) => {
        const word = errorText(failure);
        const now = statusRef.current;
        if (word === "USER_ACTIVE") setStatus({ ...now, paused: true });
        else if (word === "CONTROL_OFF") setStatus({ ...now, control: false, paused: false });
        else if (word === "BLOCKED") raiseBlocked();
      });
    },
    [raiseBlocked, screenRef, setStatus, statusRef],
  );

  useEffect(() => {
    sender.onMessage = onMessage;
    sender.onChannel = setChannel;
    return () => {
      sender.onMessage = null;
      sender.onChannel = null;
    };
  }, [sender, onMessage]);

  const accept = useCallback(async () => {
    if (accepting.current) return;
    accepting.current = true;
    setPending(true);
    setError(null);
    try {
      await controlEvent("GRANTED");
      try {
        await remote.controlConsent(true);
      } catch (failure) {
        controlEvent("ENDED", "FAILED").catch(() => undefined);
        throw failure;
      }
      endReason.current = "CLIENT";
      setStatus({ ...statusRef.current, control: true, paused: false });
      setAsking(false);
    } catch {
      setError(CONTROL_FAILED);
    } finally {
      accepting.current = false;
      setPending(false);
    }
  }, [controlEvent, setStatus, statusRef]);

  const decline = useCallback(() => {
    setAsking(false);
    setDeclined(true);
    controlEvent("DECLINED").catch(() => undefined);
  }, [controlEvent]);

  const release = useCallback(() => {
    endReason.current = "CLIENT";
    if (live.current.native) remote.controlConsent(false).catch(() => undefined);
    setStatus({ ...statusRef.current, control: false, paused: false });
  }, [setStatus, statusRef]);

  const redeclare = useCallback(() => void declare(), [declare]);

  return { phase, screen, caps, channel, pending, error, accept, decline, release, redeclare };
}
