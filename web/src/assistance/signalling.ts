// The signalling client both sides of the video link share: a lease, then signals
// published and polled through the provider's server.
import { assistanceServer } from "./assistanceCommands";
import { TIMING } from "./timing";
import { isObject, type Role, TEXTS, TransportError, type TransportLease, type TransportSignal } from "./transport";

const FAILURES_TO_GIVE_UP = 4;

/** The lease's expiry in ms, or null when it is not a valid date. */
export function leaseExpiry(lease: { expiresAt?: unknown }): number | null {
  if (typeof lease.expiresAt !== "string") return null;
  const time = Date.parse(lease.expiresAt);
  return Number.isFinite(time) ? time : null;
}

/**
 * The lease when it names the session asked for, a connection, a list of ICE servers
 * and an expiry later than now; both sides refuse any other (the sender never runs on
 * a lease it could not end on time).
 */
export function checkLease(value: unknown, sessionId: string, now: number): TransportLease | null {
  if (!isObject(value)) return null;
  if (value.sessionId !== sessionId) return null;
  if (typeof value.connectionId !== "string" || value.connectionId.length === 0) return null;
  if (!Array.isArray(value.iceServers)) return null;
  const expiry = leaseExpiry(value);
  if (expiry === null || expiry <= now) return null;
  return value as TransportLease;
}

export async function requestTransportLease(role: Role, sessionId: string): Promise<TransportLease> {
  const answer = await assistanceServer.transport({ action: "lease", role, sessionId });
  const lease = checkLease(isObject(answer) ? answer.lease : null, sessionId, Date.now());
  if (!lease) throw new TransportError(TEXTS.leaseInvalid);
  return lease;
}

export async function publishSignal(role: Role, signal: Omit<TransportSignal, "sequence">): Promise<void> {
  await assistanceServer.transport({ action: "signal", role, ...signal });
}

/** The cursor after a polled signal: its sequence when that moves the cursor on. */
export function nextCursor(after: number, sequence: unknown): number {
  if (typeof sequence !== "number" || !Number.isSafeInteger(sequence)) return after;
  if (sequence <= after || sequence === Number.MAX_SAFE_INTEGER) return after;
  return sequence;
}

/**
 * Polls the signals of a lease until stopped, aborted or given up (the fourth failure
 * in a row). The next poll starts only once this one has answered, so polls never overlap.
 */
export function pollSignals(role: Role, lease: TransportLease, onSignal: (signal: unknown) => void, onGiveUp: () => void, abort?: AbortSignal): () => void {
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let after = -1;
  let failures = 0;
  const live = () => !stopped && !abort?.aborted;
  const stop = () => {
    stopped = true;
    if (timer !== null) clearTimeout(timer);
    timer = null;
    abort?.removeEventListener("abort", stop);
  };
  const poll = async () => {
    timer = null;
    if (!live()) return;
    try {
      const answer = await assistanceServer.signals({
        role,
        sessionId: lease.sessionId,
        connectionId: lease.connectionId,
        after,
      });
      if (!live()) return;
      failures = 0;
      const signals = isObject(answer) && Array.isArray(answer.signals) ? answer.signals : [];
      for (const signal of signals) {
        if (!live()) return;
        after = nextCursor(after, isObject(signal) ? signal.sequence : undefined);
        onSignal(signal);
      }
    } catch {
      if (!live()) return;
      failures += 1;
      if (failures >= FAILURES_TO_GIVE_UP) {
        stop();
        onGiveUp();
        return;
      }
    }
    if (live()) timer = setTimeout(() => void poll(), TIMING.signalPoll);
  };
  abort?.addEventListener("abort", stop, { once: true });
  void poll();
  return stop;
}

export type ScreenTransport = {
  lease(sessionId: string): Promise<TransportLease>;
  publish(signal: Omit<TransportSignal, "sequence">): Promise<void>;
  subscribe(lease: TransportLease, onSignal: (signal: unknown) => void, onGiveUp: () => void, abort?: AbortSignal): () => void;
};

export const technicianTransport: ScreenTransport = {
  lease: (sessionId) => requestTransportLease("TECHNICIAN", sessionId),
  publish: (signal) => publishSignal("TECHNICIAN", signal),
  subscribe: (lease, onSignal, onGiveUp, abort) => pollSignals("TECHNICIAN", lease, onSignal, onGiveUp, abort),
};
