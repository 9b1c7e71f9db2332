// The video link of an assistance: the signalling client both sides share (a lease, then
// signals published and polled through the provider's server), the customer's sender
// `AgentScreenShare` and the technician's receiver `TechnicianScreenView`.
//
// Each run owns an abort controller; every callback and every step after an await checks
// that its run is still the current one, so a late answer of an older run never touches
// a newer one. Signals are handled one after another on a promise chain.
import { assistanceServer } from "./assistanceCommands";
import { CHANNEL_LABEL, CLIENT_MESSAGE_LIMIT, TECHNICIAN_MESSAGE_LIMIT, readChannelMessage } from "./messages";
import { TIMING } from "./timing";

export type Role = "AGENT" | "TECHNICIAN";
export type TransportLease = { sessionId: string; connectionId: string; iceServers: RTCIceServer[]; expiresAt: string };
export type SignalKind = "OFFER" | "ANSWER" | "ICE" | "RESTART" | "END" | "HANDOVER" | "PAUSE";
export type TransportSignal = {
  sessionId: string;
  connectionId: string;
  kind: SignalKind;
  sdp?: string;
  candidate?: RTCIceCandidateInit;
  sequence?: number;
};

export type ShareState = "IDLE" | "CHOOSING" | "CONNECTING" | "SHARING" | "RECONNECTING" | "STOPPED" | "ERROR";
export type ViewState = "CONNECTING" | "CONNECTED" | "RECONNECTING" | "STOPPED" | "ERROR";

export const TEXTS = {
  leaseInvalid: "Autorisation transport invalide.",
  noDisplay: "Aucun écran n’a été choisi.",
  notAllowed: "Le partage n’est pas autorisé pour cette session.",
  noTrack: "Aucun écran disponible.",
  startFailed: "Le partage n’a pas pu démarrer.",
  linkBroken: "La liaison avec le technicien a été interrompue.",
  unreachable: "Velmo est injoignable : le partage est arrêté.",
  ended: "L’assistance est terminée.",
  handover: "Un autre technicien Velmo reprend votre assistance.",
  viewRefused: "Accès vidéo refusé.",
};

const MAX_SDP = 131_072;
const MAX_CANDIDATE = 8_192;
const MAX_SDP_MID = 128;
const MAX_PENDING_ICE = 256;
const MAX_BITRATE = 2_500_000;
const FAILURES_TO_GIVE_UP = 4;

export const displayCaptureOptions = {
  video: { frameRate: { ideal: 15, max: 30 }, displaySurface: "monitor" },
  audio: false,
  monitorTypeSurfaces: "include",
  selfBrowserSurface: "exclude",
} as DisplayMediaStreamOptions;

/** An error raised by the page itself; its text is shown as it stands. */
export class TransportError extends Error {}

type Fields = Record<string, unknown>;

function isObject(value: unknown): value is Fields {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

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
export function pollSignals(
  role: Role,
  lease: TransportLease,
  onSignal: (signal: unknown) => void,
  onGiveUp: () => void,
  abort?: AbortSignal,
): () => void {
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

type Codec = { mimeType: string };

/** H.264 entries first, every other entry after them, each group in the engine's order. */
export function h264First<T extends Codec>(codecs: readonly T[]): T[] | null {
  const isH264 = (codec: T) => codec.mimeType.toLowerCase() === "video/h264";
  const h264 = codecs.filter(isH264);
  if (h264.length === 0) return null;
  return [...h264, ...codecs.filter((codec) => !isH264(codec))];
}

function senderCapabilities(): RTCRtpCapabilities | null {
  return typeof RTCRtpSender !== "undefined" && typeof RTCRtpSender.getCapabilities === "function" ? RTCRtpSender.getCapabilities("video") : null;
}

function receiverCapabilities(): RTCRtpCapabilities | null {
  return typeof RTCRtpReceiver !== "undefined" && typeof RTCRtpReceiver.getCapabilities === "function" ? RTCRtpReceiver.getCapabilities("video") : null;
}

function preferH264(transceiver: RTCRtpTransceiver, capabilities: RTCRtpCapabilities | null | undefined): void {
  const ordered = h264First(capabilities?.codecs ?? []);
  if (!ordered || typeof transceiver.setCodecPreferences !== "function") return;
  try {
    transceiver.setCodecPreferences(ordered);
  } catch {
    // The engine keeps its default order.
  }
}

async function limitEncoder(sender: RTCRtpSender): Promise<void> {
  try {
    const parameters = sender.getParameters() as RTCRtpSendParameters & { degradationPreference?: string };
    parameters.degradationPreference = "maintain-resolution";
    if (!parameters.encodings || parameters.encodings.length === 0) parameters.encodings = [{ maxBitrate: MAX_BITRATE }];
    else for (const encoding of parameters.encodings) encoding.maxBitrate = MAX_BITRATE;
    await sender.setParameters(parameters);
  } catch {
    // An engine that refuses the parameters keeps its own.
  }
}

function stopTracks(stream: MediaStream | null): void {
  for (const track of stream?.getTracks() ?? []) track.stop();
}

function closeChannel(channel: RTCDataChannel): void {
  channel.onmessage = null;
  channel.onopen = null;
  channel.onclose = null;
  channel.close();
}

function closePeer(peer: RTCPeerConnection): void {
  peer.onicecandidate = null;
  peer.onconnectionstatechange = null;
  peer.ontrack = null;
  peer.ondatachannel = null;
  peer.close();
}

function sendOn(channel: RTCDataChannel | null, message: unknown): void {
  if (!channel || channel.readyState !== "open") return;
  try {
    channel.send(JSON.stringify(message));
  } catch {
    // A message that cannot leave is dropped, as on a closed channel.
  }
}

/** The customer's sender: captures a display and streams it to the technician. */
export class AgentScreenShare {
  onMessage: ((message: unknown) => void) | null = null;
  onChannel: ((open: boolean) => void) | null = null;

  private peer: RTCPeerConnection | null = null;
  private stream: MediaStream | null = null;
  private abort: AbortController | null = null;
  private stopPoll: (() => void) | null = null;
  private watchdog: ReturnType<typeof setInterval> | null = null;
  private lease: TransportLease | null = null;
  private chain: Promise<void> = Promise.resolve();
  private channel: RTCDataChannel | null = null;
  private sessionId = "";
  private detachTrack: (() => void) | null = null;
  // An offer waits for its answer before the next one leaves, so that every answer
  // meets the offer it answers; a restart asked meanwhile is sent once it has.
  private offering = false;
  private pendingRestart = false;
  private restartWanted = false;

  constructor(
    private readonly allowed: () => boolean,
    private readonly onState: (state: ShareState, text?: string) => void,
  ) {}

  async capture(): Promise<MediaStream | null> {
    this.onState("CHOOSING");
    const devices = typeof navigator !== "undefined" ? navigator.mediaDevices : undefined;
    if (typeof devices?.getDisplayMedia !== "function") {
      this.onState("IDLE", TEXTS.startFailed);
      return null;
    }
    try {
      const stream = await devices.getDisplayMedia(displayCaptureOptions);
      this.onState("CONNECTING");
      return stream;
    } catch {
      this.onState("IDLE", TEXTS.noDisplay);
      return null;
    }
  }

  async start(sessionId: string, stream: MediaStream): Promise<void> {
    this.stop(false, true);
    if (!this.allowed()) {
      stopTracks(stream);
      throw new TransportError(TEXTS.notAllowed);
    }
    const run = new AbortController();
    this.abort = run;
    this.sessionId = sessionId;
    const current = () => this.abort === run && !run.signal.aborted;
    this.stream = stream;
    const track = stream.getVideoTracks()[0];
    if (!track) {
      this.fail(TEXTS.noTrack);
      return;
    }
    this.watchTrack(track, run);
    this.onState("CONNECTING");
    try {
      const lease = await requestTransportLease("AGENT", sessionId);
      if (!current()) return;
      this.lease = lease;
      const expiry = leaseExpiry(lease) ?? 0;
      const peer = new RTCPeerConnection({ iceServers: lease.iceServers, bundlePolicy: "max-bundle" });
      this.peer = peer;
      const transceiver = peer.addTransceiver(track, { direction: "sendonly", streams: [stream] });
      this.openChannel(peer.createDataChannel(CHANNEL_LABEL, { ordered: true }), run);
      preferH264(transceiver, senderCapabilities());
      track.contentHint = "detail";
      await limitEncoder(transceiver.sender);
      if (!current()) return;
      peer.onicecandidate = (event) => {
        if (!current() || this.peer !== peer || !event.candidate) return;
        const signal = { sessionId: lease.sessionId, connectionId: lease.connectionId, kind: "ICE" as const, candidate: event.candidate.toJSON() };
        publishSignal("AGENT", signal).catch(() => undefined);
      };
      peer.onconnectionstatechange = () => {
        if (!current() || this.peer !== peer) return;
        const state = peer.connectionState;
        if (state === "connected") this.onState("SHARING");
        else if (state === "disconnected" || state === "failed") {
          this.onState("RECONNECTING");
          this.enqueue(run, () => this.renegotiate(run, peer, true));
        }
      };
      this.stopPoll = pollSignals(
        "AGENT",
        lease,
        (signal) => this.enqueue(run, () => this.handleSignal(run, peer, signal)),
        () => {
          if (current()) this.fail(TEXTS.unreachable);
        },
        run.signal,
      );
      this.watchdog = setInterval(() => {
        if (current() && (!this.allowed() || Date.now() >= expiry)) this.stop(true);
      }, TIMING.senderWatchdog);
      await this.renegotiate(run, peer, false);
    } catch (error) {
      if (current()) this.fail(error instanceof TransportError ? error.message : TEXTS.startFailed);
    }
  }

  async switchSource(): Promise<boolean> {
    const run = this.abort;
    const peer = this.peer;
    if (!run || run.signal.aborted || !peer) return false;
    const sender = peer.getSenders().find((entry) => entry.track?.kind === "video");
    if (!sender) return false;
    let next: MediaStream;
    try {
      next = await navigator.mediaDevices.getDisplayMedia(displayCaptureOptions);
    } catch {
      return false;
    }
    const unchanged = () => this.abort === run && !run.signal.aborted && this.peer === peer;
    const track = next.getVideoTracks()[0];
    if (!track || !unchanged()) {
      stopTracks(next);
      return false;
    }
    track.contentHint = "detail";
    try {
      await sender.replaceTrack(track);
    } catch {
      stopTracks(next);
      return false;
    }
    if (!unchanged()) {
      stopTracks(next);
      return false;
    }
    this.detachTrack?.();
    stopTracks(this.stream);
    this.stream = next;
    this.watchTrack(track, run);
    return true;
  }

  send(message: unknown): void {
    sendOn(this.channel, message);
  }

  shared(): { width: number; height: number; wholeScreen: boolean } | null {
    const track = this.stream?.getVideoTracks()[0];
    if (!track) return null;
    const settings = track.getSettings() as MediaTrackSettings & { displaySurface?: string };
    if (typeof settings.width !== "number" || typeof settings.height !== "number") return null;
    // A surface the engine does not report counts as a window, as on the native side.
    return { width: settings.width, height: settings.height, wholeScreen: settings.displaySurface === "monitor" };
  }

  stop(sendEnd = true, quiet = false): void {
    const lease = this.lease;
    if (sendEnd && lease) {
      publishSignal("AGENT", { sessionId: lease.sessionId, connectionId: lease.connectionId, kind: "END" }).catch(() => undefined);
    }
    this.abort?.abort();
    this.abort = null;
    this.stopPoll?.();
    this.stopPoll = null;
    if (this.watchdog !== null) clearInterval(this.watchdog);
    this.watchdog = null;
    this.detachTrack?.();
    this.detachTrack = null;
    stopTracks(this.stream);
    this.stream = null;
    if (this.channel) {
      closeChannel(this.channel);
      this.channel = null;
      this.onChannel?.(false);
    }
    if (this.peer) closePeer(this.peer);
    this.peer = null;
    this.lease = null;
    this.chain = Promise.resolve();
    this.offering = false;
    this.pendingRestart = false;
    this.restartWanted = false;
    if (!quiet) this.onState("STOPPED");
  }

  private fail(text: string): void {
    this.stop(false);
    this.onState("ERROR", text);
  }

  private watchTrack(track: MediaStreamTrack, run: AbortController): void {
    const onEnded = () => {
      if (this.abort === run && !run.signal.aborted) this.stop(true);
    };
    track.addEventListener("ended", onEnded);
    this.detachTrack = () => track.removeEventListener("ended", onEnded);
  }

  private openChannel(channel: RTCDataChannel, run: AbortController): void {
    this.channel = channel;
    channel.onopen = () => {
      if (this.abort === run && !run.signal.aborted) this.onChannel?.(true);
    };
    channel.onclose = () => {
      if (this.channel === channel) this.onChannel?.(false);
    };
    channel.onmessage = (event) => {
      const message = readChannelMessage(event.data, CLIENT_MESSAGE_LIMIT);
      if (message !== undefined && this.channel === channel) this.onMessage?.(message);
    };
  }

  private enqueue(run: AbortController, job: () => Promise<void>): void {
    this.chain = this.chain
      .then(async () => {
        if (this.abort === run && !run.signal.aborted) await job();
      })
      .catch(() => {
        if (this.abort === run && !run.signal.aborted) this.fail(TEXTS.linkBroken);
      });
  }

  private async renegotiate(run: AbortController, peer: RTCPeerConnection, restart: boolean): Promise<void> {
    const lease = this.lease;
    if (!lease || this.abort !== run || this.peer !== peer) return;
    if (this.offering || peer.signalingState === "have-local-offer") {
      // A restart asked while a restart offer is out is answered by that very offer.
      if (restart && !this.pendingRestart) this.restartWanted = true;
      return;
    }
    this.offering = true;
    this.pendingRestart = restart;
    try {
      const offer = await peer.createOffer({ iceRestart: restart });
      if (this.abort !== run || run.signal.aborted) return;
      await peer.setLocalDescription(offer);
      if (this.abort !== run || run.signal.aborted) return;
      await publishSignal("AGENT", { sessionId: lease.sessionId, connectionId: lease.connectionId, kind: "OFFER", sdp: offer.sdp ?? "" });
    } finally {
      this.offering = false;
    }
  }

  private async handleSignal(run: AbortController, peer: RTCPeerConnection, value: unknown): Promise<void> {
    const lease = this.lease;
    if (this.peer !== peer || !lease || !isObject(value) || value.connectionId !== lease.connectionId) return;
    switch (value.kind) {
      case "END":
        this.stop(false, true);
        this.onState("STOPPED", TEXTS.ended);
        return;
      case "HANDOVER":
        this.handOver();
        return;
      case "ANSWER":
        if (typeof value.sdp !== "string" || value.sdp.length > MAX_SDP || peer.signalingState !== "have-local-offer") return;
        await peer.setRemoteDescription({ type: "answer", sdp: value.sdp });
        this.pendingRestart = false;
        if (this.restartWanted) {
          this.restartWanted = false;
          await this.renegotiate(run, peer, true);
        }
        return;
      case "ICE": {
        const candidate = value.candidate;
        if (!isObject(candidate) || typeof candidate.candidate !== "string" || candidate.candidate.length > MAX_CANDIDATE) return;
        await peer.addIceCandidate(candidate as RTCIceCandidateInit).catch(() => undefined);
        return;
      }
      case "RESTART":
        await this.renegotiate(run, peer, true);
        return;
      default:
        return;
    }
  }

  private handOver(): void {
    const stream = this.stream;
    const live = stream?.getVideoTracks().some((track) => track.readyState === "live") ?? false;
    if (!stream || !live) {
      this.stop(false, true);
      this.onState("STOPPED", TEXTS.ended);
      return;
    }
    // Keep the capture: the next run takes it over without asking the user again.
    this.detachTrack?.();
    this.detachTrack = null;
    this.stream = null;
    this.stop(false, true);
    this.onState("RECONNECTING", TEXTS.handover);
    this.start(this.sessionId, stream).catch((error: unknown) => {
      this.onState("ERROR", error instanceof TransportError ? error.message : TEXTS.startFailed);
    });
  }
}

/** The technician's receiver: takes the customer's video and the data channel. */
export class TechnicianScreenView {
  onMessage: ((message: unknown) => void) | null = null;
  onChannel: ((open: boolean) => void) | null = null;

  private peer: RTCPeerConnection | null = null;
  private abort: AbortController | null = null;
  private unsubscribe: (() => void) | null = null;
  private timer: ReturnType<typeof setInterval> | null = null;
  private stream: MediaStream | null = null;
  private sequence = -1;
  private pendingIce: RTCIceCandidateInit[] = [];
  private chain: Promise<void> = Promise.resolve();
  private channel: RTCDataChannel | null = null;
  private rejoin: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly transport: ScreenTransport,
    private readonly allowed: () => boolean,
    private readonly onStream: (stream: MediaStream | null) => void,
    private readonly onState: (state: ViewState) => void,
  ) {}

  async start(sessionId: string): Promise<void> {
    this.stop();
    if (!this.allowed()) throw new TransportError(TEXTS.viewRefused);
    const run = new AbortController();
    this.abort = run;
    const current = () => this.abort === run && !run.signal.aborted;
    this.onState("CONNECTING");
    try {
      const offered = await this.transport.lease(sessionId);
      if (!current()) return;
      const lease = checkLease(offered, sessionId, Date.now());
      if (!lease || !this.allowed()) throw new TransportError(TEXTS.leaseInvalid);
      const expiry = leaseExpiry(lease) ?? 0;
      const peer = new RTCPeerConnection({ iceServers: lease.iceServers, bundlePolicy: "max-bundle" });
      this.peer = peer;
      const transceiver = peer.addTransceiver("video", { direction: "recvonly" });
      // H.264 first, but the other codecs stay after it: a sender without an H.264
      // encoder still finds a codec both sides share.
      preferH264(transceiver, receiverCapabilities());
      peer.ondatachannel = (event) => this.takeChannel(event.channel, run);
      peer.ontrack = (event) => this.takeTrack(event.track, run, peer);
      peer.onicecandidate = (event) => {
        if (!current() || this.peer !== peer || !event.candidate || !this.allowed()) return;
        const signal = { sessionId: lease.sessionId, connectionId: lease.connectionId, kind: "ICE" as const, candidate: event.candidate.toJSON() };
        this.transport.publish(signal).catch(() => {
          if (current()) this.fail();
        });
      };
      peer.onconnectionstatechange = () => this.connectionChanged(run, peer, lease);
      this.timer = setInterval(() => {
        if (current() && (!this.allowed() || Date.now() >= expiry)) this.stop();
      }, TIMING.receiverWatchdog);
      this.unsubscribe = this.transport.subscribe(
        lease,
        (signal) => this.acceptSignal(run, peer, lease, sessionId, signal),
        () => {
          if (current()) this.fail();
        },
        run.signal,
      );
    } catch (error) {
      if (!current()) return;
      this.fail();
      throw error;
    }
  }

  send(message: unknown): void {
    sendOn(this.channel, message);
  }

  stop(): void {
    if (this.rejoin !== null) clearTimeout(this.rejoin);
    this.rejoin = null;
    this.abort?.abort();
    this.abort = null;
    this.unsubscribe?.();
    this.unsubscribe = null;
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
    if (this.channel) {
      closeChannel(this.channel);
      this.channel = null;
      this.onChannel?.(false);
    }
    if (this.peer) {
      const receivers = this.peer.getReceivers();
      closePeer(this.peer);
      for (const receiver of receivers) receiver.track?.stop();
    }
    this.peer = null;
    stopTracks(this.stream);
    this.stream = null;
    this.pendingIce = [];
    this.sequence = -1;
    this.chain = Promise.resolve();
    this.onStream(null);
    this.onState("STOPPED");
  }

  private fail(): void {
    this.stop();
    this.onState("ERROR");
  }

  private takeChannel(channel: RTCDataChannel, run: AbortController): void {
    if (this.abort !== run || run.signal.aborted || channel.label !== CHANNEL_LABEL) {
      channel.close();
      return;
    }
    if (this.channel) closeChannel(this.channel);
    this.channel = channel;
    channel.onopen = () => {
      if (this.channel === channel) this.onChannel?.(true);
    };
    channel.onclose = () => {
      if (this.channel === channel) this.onChannel?.(false);
    };
    channel.onmessage = (event) => {
      const message = readChannelMessage(event.data, TECHNICIAN_MESSAGE_LIMIT);
      if (message !== undefined && this.channel === channel) this.onMessage?.(message);
    };
    if (channel.readyState === "open") this.onChannel?.(true);
  }

  private takeTrack(track: MediaStreamTrack, run: AbortController, peer: RTCPeerConnection): void {
    if (this.abort !== run || run.signal.aborted) {
      track.stop();
      return;
    }
    if (!this.allowed() || track.kind !== "video") {
      this.stop();
      return;
    }
    stopTracks(this.stream);
    this.stream = new MediaStream([track]);
    track.addEventListener("ended", () => {
      if (this.abort === run && !run.signal.aborted) this.fail();
    });
    if (peer.connectionState === "connected") this.onStream(this.stream);
  }

  private connectionChanged(run: AbortController, peer: RTCPeerConnection, lease: TransportLease): void {
    if (this.abort !== run || run.signal.aborted || this.peer !== peer) return;
    if (!this.allowed()) {
      this.stop();
      return;
    }
    const state = peer.connectionState;
    if (state === "connected") {
      this.onStream(this.stream);
      this.onState("CONNECTED");
    } else if (state === "failed" || state === "disconnected") {
      this.onStream(null);
      this.onState("RECONNECTING");
      peer.restartIce();
      this.transport.publish({ sessionId: lease.sessionId, connectionId: lease.connectionId, kind: "RESTART" }).catch(() => {
        if (this.abort === run && !run.signal.aborted) this.fail();
      });
    } else if (state === "closed") this.stop();
  }

  private acceptSignal(run: AbortController, peer: RTCPeerConnection, lease: TransportLease, sessionId: string, value: unknown): void {
    if (this.abort !== run || run.signal.aborted || !isObject(value)) return;
    if (value.sessionId !== lease.sessionId || value.connectionId !== lease.connectionId) return;
    const sequence = value.sequence;
    if (typeof sequence !== "number" || !Number.isSafeInteger(sequence) || sequence < 0 || sequence <= this.sequence) return;
    this.sequence = sequence;
    this.chain = this.chain
      .then(() => this.handleSignal(run, peer, lease, sessionId, value))
      .catch(() => {
        if (this.abort === run && !run.signal.aborted) this.fail();
      });
  }

  private async handleSignal(run: AbortController, peer: RTCPeerConnection, lease: TransportLease, sessionId: string, signal: Fields): Promise<void> {
    const current = () => this.abort === run && !run.signal.aborted && this.peer === peer && this.allowed();
    if (!current()) return;
    switch (signal.kind) {
      case "PAUSE":
        this.stop();
        return;
      case "END":
        this.stop();
        this.rejoin = setTimeout(() => {
          this.rejoin = null;
          if (this.abort === null && this.allowed()) this.start(sessionId).catch(() => undefined);
        }, TIMING.rejoin);
        return;
      case "ICE": {
        const candidate = signal.candidate;
        if (!isObject(candidate)) return;
        if (typeof candidate.candidate === "string" && candidate.candidate.length > MAX_CANDIDATE) throw new TransportError("candidate");
        if (typeof candidate.sdpMid === "string" && candidate.sdpMid.length > MAX_SDP_MID) throw new TransportError("sdpMid");
        if (peer.remoteDescription) {
          await peer.addIceCandidate(candidate as RTCIceCandidateInit);
          return;
        }
        if (this.pendingIce.length >= MAX_PENDING_ICE) throw new TransportError("queue");
        this.pendingIce.push(candidate as RTCIceCandidateInit);
        return;
      }
      case "OFFER": {
        if (typeof signal.sdp !== "string") return;
        if (signal.sdp.length > MAX_SDP) throw new TransportError("sdp");
        await peer.setRemoteDescription({ type: "offer", sdp: signal.sdp });
        const queued = this.pendingIce;
        this.pendingIce = [];
        for (const candidate of queued) await peer.addIceCandidate(candidate);
        if (!current()) return;
        const answer = await peer.createAnswer();
        await peer.setLocalDescription(answer);
        if (!current()) return;
        await this.transport.publish({ sessionId: lease.sessionId, connectionId: lease.connectionId, kind: "ANSWER", sdp: answer.sdp ?? "" });
        return;
      }
      default:
        return;
    }
  }
}
