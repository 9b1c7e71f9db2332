// The technician's receiver `TechnicianScreenView`: takes the customer's video and the
// data channel, with the same run checks as the sender.
import { CHANNEL_LABEL, TECHNICIAN_MESSAGE_LIMIT, readChannelMessage } from "./messages";
import { TIMING } from "./timing";
import {
  closeChannel,
  closePeer,
  type Fields,
  isObject,
  MAX_CANDIDATE,
  MAX_PENDING_ICE,
  MAX_SDP,
  MAX_SDP_MID,
  preferH264,
  receiverCapabilities,
  sendOn,
  staleCandidate,
  stopTracks,
  TEXTS,
  TransportError,
  type TransportLease,
  type ViewState,
} from "./transport";
import { checkLease, leaseExpiry, type ScreenTransport } from "./signalling";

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
      this.connect(run, lease);
      this.timer = setInterval(() => {
        if (current() && (!this.allowed() || Date.now() >= expiry)) this.stop();
      }, TIMING.receiverWatchdog);
      this.unsubscribe = this.transport.subscribe(
        lease,
        (signal) => this.acceptSignal(run, lease, sessionId, signal),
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

  /** A peer connection of the run: one receiving video transceiver, H.264 first. */
  private connect(run: AbortController, lease: TransportLease): RTCPeerConnection {
    const current = () => this.abort === run && !run.signal.aborted;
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
    return peer;
  }

  /** Closes the peer connection, its channel and its video; the run and the lease stay. */
  private dropPeer(): void {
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
  }

  /**
   * A restart is a new peer connection on the same lease: not every engine restarts ICE
   * in place, so the customer answers a restart request with an offer of a new
   * connection, and every offer after the first is answered on a new one here.
   */
  private renewPeer(run: AbortController, lease: TransportLease): RTCPeerConnection {
    this.dropPeer();
    this.onStream(null);
    this.onState("RECONNECTING");
    return this.connect(run, lease);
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
    this.dropPeer();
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
      this.renewPeer(run, lease);
      this.transport.publish({ sessionId: lease.sessionId, connectionId: lease.connectionId, kind: "RESTART" }).catch(() => {
        if (this.abort === run && !run.signal.aborted) this.fail();
      });
    } else if (state === "closed") this.stop();
  }

  private acceptSignal(run: AbortController, lease: TransportLease, sessionId: string, value: unknown): void {
    if (this.abort !== run || run.signal.aborted || !isObject(value)) return;
    if (value.sessionId !== lease.sessionId || value.connectionId !== lease.connectionId) return;
    const sequence = value.sequence;
    if (typeof sequence !== "number" || !Number.isSafeInteger(sequence) || sequence < 0 || sequence <= this.sequence) return;
    this.sequence = sequence;
    this.chain = this.chain
      .then(() => this.handleSignal(run, lease, sessionId, value))
      .catch(() => {
        if (this.abort === run && !run.signal.aborted) this.fail();
      });
  }

  private async handleSignal(run: AbortController, lease: TransportLease, sessionId: string, signal: Fields): Promise<void> {
    let peer = this.peer;
    const current = () => this.abort === run && !run.signal.aborted && peer !== null && this.peer === peer && this.allowed();
    if (!current() || !peer) return;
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
          if (!staleCandidate(candidate, peer.remoteDescription.sdp)) await peer.addIceCandidate(candidate as RTCIceCandidateInit);
          return;
        }
        if (this.pendingIce.length >= MAX_PENDING_ICE) throw new TransportError("queue");
        this.pendingIce.push(candidate as RTCIceCandidateInit);
        return;
      }
      case "OFFER": {
        if (typeof signal.sdp !== "string") return;
        if (signal.sdp.length > MAX_SDP) throw new TransportError("sdp");
        const sdp = signal.sdp;
        // An offer after the first one is a new connection of the customer's.
        if (peer.remoteDescription) peer = this.renewPeer(run, lease);
        await peer.setRemoteDescription({ type: "offer", sdp });
        const queued = this.pendingIce;
        this.pendingIce = [];
        // Candidates of the customer's previous connection may still be in the queue.
        for (const candidate of queued) if (!staleCandidate(candidate, sdp)) await peer.addIceCandidate(candidate);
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
