// The customer's sender `AgentScreenShare`: captures a display and streams it to the
// technician.
//
// Each run owns an abort controller; every callback and every step after an await checks
// that its run is still the current one, so a late answer of an older run never touches
// a newer one. Signals are handled one after another on a promise chain.
import { CHANNEL_LABEL, CLIENT_MESSAGE_LIMIT, readChannelMessage } from "./messages";
import { TIMING } from "./timing";
import {
  closeChannel,
  closePeer,
  displayCaptureOptions,
  isObject,
  limitEncoder,
  MAX_CANDIDATE,
  MAX_SDP,
  preferH264,
  senderCapabilities,
  sendOn,
  type ShareState,
  stopTracks,
  TEXTS,
  TransportError,
  type TransportLease,
} from "./transport";
import { leaseExpiry, pollSignals, publishSignal, requestTransportLease } from "./signalling";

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
    } catch (error) {
      // The user cancelled or refused the picker: nothing was chosen. Any other refusal
      // (no capture in this session, a capture that failed) is a share that cannot start.
      const cancelled = (error as { name?: unknown } | null)?.name === "NotAllowedError";
      this.onState("IDLE", cancelled ? TEXTS.noDisplay : TEXTS.startFailed);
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
      await this.connect(run, lease);
      if (!current()) return;
      this.stopPoll = pollSignals(
        "AGENT",
        lease,
        (signal) => this.enqueue(run, () => this.handleSignal(run, signal)),
        () => {
          if (current()) this.fail(TEXTS.unreachable);
        },
        run.signal,
      );
      this.watchdog = setInterval(() => {
        if (current() && (!this.allowed() || Date.now() >= expiry)) this.stop(true);
      }, TIMING.senderWatchdog);
      await this.renegotiate(run, false);
    } catch (error) {
      if (current()) this.fail(error instanceof TransportError ? error.message : TEXTS.startFailed);
    }
  }

  /**
   * A peer connection of the run for the current capture: its video sender, the data
   * channel, the codec preference, the content hint and the encoder's limits.
   */
  private async connect(run: AbortController, lease: TransportLease): Promise<RTCPeerConnection> {
    const stream = this.stream;
    const track = stream?.getVideoTracks()[0];
    if (!stream || !track) throw new TransportError(TEXTS.noTrack);
    const current = () => this.abort === run && !run.signal.aborted;
    const peer = new RTCPeerConnection({ iceServers: lease.iceServers, bundlePolicy: "max-bundle" });
    this.peer = peer;
    const transceiver = peer.addTransceiver(track, { direction: "sendonly", streams: [stream] });
    this.openChannel(peer.createDataChannel(CHANNEL_LABEL, { ordered: true }), run);
    preferH264(transceiver, senderCapabilities());
    track.contentHint = "detail";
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
        this.enqueue(run, () => this.renegotiate(run, true));
      }
    };
    await limitEncoder(transceiver.sender);
    return peer;
  }

  /** Closes the run's peer connection and its channel; the capture and the lease stay. */
  private dropPeer(): void {
    if (this.channel) {
      closeChannel(this.channel);
      this.channel = null;
      this.onChannel?.(false);
    }
    if (this.peer) closePeer(this.peer);
    this.peer = null;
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
    this.dropPeer();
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

  /**
   * Sends a new offer. A restart is a new peer connection on the same capture and lease
   * (with a new data channel): not every engine can restart ICE in place, and the
   * technician answers every later offer on a new connection of its own too.
   */
  private async renegotiate(run: AbortController, restart: boolean): Promise<void> {
    const lease = this.lease;
    const previous = this.peer;
    if (!lease || this.abort !== run || !previous) return;
    if (this.offering || previous.signalingState === "have-local-offer") {
      // A restart asked while a restart offer is out is answered by that very offer.
      if (restart && !this.pendingRestart) this.restartWanted = true;
      return;
    }
    this.offering = true;
    this.pendingRestart = restart;
    try {
      let peer = previous;
      if (restart) {
        // The link is down until the new connection is up, whoever asked for it.
        if (previous.connectionState === "connected") this.onState("RECONNECTING");
        this.dropPeer();
        peer = await this.connect(run, lease);
      }
      const unchanged = () => this.abort === run && !run.signal.aborted && this.peer === peer;
      if (!unchanged()) return;
      const offer = await peer.createOffer();
      if (!unchanged()) return;
      await peer.setLocalDescription(offer);
      if (!unchanged()) return;
      await publishSignal("AGENT", { sessionId: lease.sessionId, connectionId: lease.connectionId, kind: "OFFER", sdp: offer.sdp ?? "" });
    } finally {
      this.offering = false;
    }
  }

  private async handleSignal(run: AbortController, value: unknown): Promise<void> {
    const lease = this.lease;
    const peer = this.peer;
    if (!peer || !lease || !isObject(value) || value.connectionId !== lease.connectionId) return;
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
          await this.renegotiate(run, true);
        }
        return;
      case "ICE": {
        const candidate = value.candidate;
        if (!isObject(candidate) || typeof candidate.candidate !== "string" || candidate.candidate.length > MAX_CANDIDATE) return;
        await peer.addIceCandidate(candidate as RTCIceCandidateInit).catch(() => undefined);
        return;
      }
      case "RESTART":
        await this.renegotiate(run, true);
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
