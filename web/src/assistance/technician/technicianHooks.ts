// The console's live state: the technician's context read every 2.5 s, the customer's
// video with its data channel, and the elapsed time of the session.
import { useCallback, useEffect, useRef, useState } from "react";
import { cleanError } from "../../bridge";
import { assistanceServer } from "../assistanceCommands";
import { useSteadyState } from "../../shared/keepEqual";
import { usePoll } from "../../shared/usePoll";
import { parseClientState, type ClientState } from "../messages";
import { TIMING } from "../timing";
import { TechnicianScreenView } from "../technicianView";
import type { ScreenTransport } from "../signalling";
import { EMPTY_CONTEXT, canViewSession, elapsedSeconds, hasTechnicianAccess, type TechnicianContext, type TechnicianSession } from "./consoleRules";

export type TechnicianProvider = {
  load(): Promise<TechnicianContext>;
  endSession(sessionId: string): Promise<unknown>;
  requestConsent(deviceId: string, requestId: string): Promise<unknown>;
};

export const technicianProvider: TechnicianProvider = {
  load: async () => {
    try {
      return (await assistanceServer.technician<TechnicianContext>()) ?? { ...EMPTY_CONTEXT };
    } catch (error) {
      return { source: "UNAVAILABLE", connected: false, authorization: null, session: null, error: cleanError(error) };
    }
  },
  endSession: (sessionId) => assistanceServer.technicianEnd({ action: "end", sessionId }),
  requestConsent: (deviceId, requestId) => assistanceServer.technicianEnd({ action: "request", deviceId, requestId }),
};

export function useTechnicianContext(provider: TechnicianProvider): { context: TechnicianContext; loading: boolean } {
  const [context, setContext] = useSteadyState<TechnicianContext>(EMPTY_CONTEXT);
  const [loading, setLoading] = useState(true);
  usePoll({
    read: () => provider.load(),
    periodMs: TIMING.contextPoll,
    restartKey: provider,
    onAnswer: (answer) => {
      const next = answer && typeof answer === "object" ? answer : { ...EMPTY_CONTEXT };
      setContext(hasTechnicianAccess(next) ? next : { ...next, session: null });
      setLoading(false);
    },
  });
  return { context, loading };
}

export const STREAM_FAILED = "Le flux distant a été interrompu.";

export type RemoteStream = {
  stream: MediaStream | null;
  error: string | null;
  channel: boolean;
  client: ClientState | null;
  send(message: unknown): void;
  retry(): void;
  stop(): void;
};

function screenViewFlags(session: TechnicianSession | null): string {
  const entries = Array.isArray(session?.capabilities) ? session.capabilities : [];
  const entry = entries.find((item: { key?: unknown }) => item && item.key === "SCREEN_VIEW") as Record<string, unknown> | undefined;
  return entry ? `${entry.implemented === true}${entry.enabled === true}${entry.authorized === true}` : "none";
}

export function useRemoteStream(transport: ScreenTransport, context: TechnicianContext): RemoteStream {
  const [stream, setStream] = useState<MediaStream | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [channel, setChannel] = useState(false);
  const [client, setClient] = useState<ClientState | null>(null);
  const [retries, setRetries] = useState(0);
  const [stoppedSession, setStoppedSession] = useState<string | null>(null);
  const view = useRef<TechnicianScreenView | null>(null);
  const latest = useRef(context);
  latest.current = context;

  const session = context.session;
  const sessionId = typeof session?.id === "string" ? session.id : "";
  const viewable = context.source === "REAL" && canViewSession(session, context.authorization, context.connected);
  const key = [
    context.source,
    context.connected,
    sessionId,
    String(session?.status),
    String(session?.consentedAt),
    String(context.authorization?.userId),
    String(context.authorization?.expiresAt),
    screenViewFlags(session),
    retries,
    stoppedSession,
  ].join("|");

  useEffect(() => {
    setStream(null);
    setChannel(false);
    setClient(null);
    if (stoppedSession !== null && stoppedSession === sessionId) return undefined;
    setError(null);
    if (!viewable || !sessionId) return undefined;
    const allowed = () => {
      const now = latest.current;
      return now.source === "REAL" && canViewSession(now.session, now.authorization, now.connected);
    };
    const next = new TechnicianScreenView(transport, allowed, setStream, (state) => {
      if (state === "ERROR") setError(STREAM_FAILED);
      else if (state === "CONNECTED") setError(null);
    });
    next.onChannel = (open) => {
      setChannel(open);
      if (!open) setClient(null);
    };
    next.onMessage = (message) => {
      const state = parseClientState(message);
      if (state) setClient(state);
    };
    view.current = next;
    next.start(sessionId).catch(() => setError(STREAM_FAILED));
    return () => {
      next.onChannel = null;
      next.onMessage = null;
      next.stop();
      if (view.current === next) view.current = null;
    };
    // The key names every input that must start a new run.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);

  const send = useCallback((message: unknown) => view.current?.send(message), []);
  const retry = useCallback(() => {
    setStoppedSession(null);
    setRetries((count) => count + 1);
  }, []);
  const stop = useCallback(() => {
    view.current?.stop();
    setStream(null);
    setStoppedSession(typeof latest.current.session?.id === "string" ? latest.current.session.id : "");
    setError(STREAM_FAILED);
  }, []);

  return { stream, error, channel, client, send, retry, stop };
}

export function useElapsedSeconds(session: TechnicianSession | null): number | null {
  const [now, setNow] = useState(() => Date.now());
  const active = session?.status === "ACTIVE";
  useEffect(() => {
    if (!active) return undefined;
    const timer = setInterval(() => setNow(Date.now()), 1_000);
    return () => clearInterval(timer);
  }, [active]);
  return elapsedSeconds(session, active ? now : Date.now());
}
