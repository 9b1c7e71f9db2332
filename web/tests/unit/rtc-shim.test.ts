// @vitest-environment jsdom
// The real-time media stand-in script against a fake native side: a "velmoRtc" handler
// that records every call and answers it, native events delivered through
// `__velmoRtcEvent`, and for received video a fake scheme, decoder and canvas. The last
// group runs the page's own sender and receiver on top of it.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AgentScreenShare } from "../../src/assistance/agentShare";
import { TechnicianScreenView } from "../../src/assistance/technicianView";
import { technicianTransport } from "../../src/assistance/signalling";
import { TIMING } from "../../src/assistance/timing";
import { limitEncoder, preferH264 } from "../../src/assistance/transport";

const SOURCE = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "../../../src/platform/linux/webview/rtc_shim.js"), "utf8");

type Op = Record<string, unknown> & { op: string };
type Answer = (op: Op) => unknown;
type Loose = Record<string, any>; // eslint-disable-line @typescript-eslint/no-explicit-any

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

const OFFER_SDP =
  "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video0 application1\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=ice-ufrag:aaaa\r\na=mid:video0\r\na=sendonly\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:application1\r\n";
const ANSWER_SDP = "v=0\r\no=- 2 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=ice-ufrag:bbbb\r\na=mid:video0\r\na=recvonly\r\n";
const CODECS = [
  { mimeType: "video/VP8", clockRate: 90000 },
  { mimeType: "video/H264", clockRate: 90000, sdpFmtpLine: "profile-level-id=42e01f;packetization-mode=1" },
];
const CAPTURE = { trackId: "t-1", label: "Écran 1", settings: { width: 1400, height: 900, frameRate: 15, displaySurface: "monitor" } };

// ----- Received video fakes ----------------------------------------------------------

class FakeTrack extends EventTarget {
  kind = "video";
  readyState = "live";
  stops = 0;
  stop() {
    this.stops += 1;
    this.readyState = "ended";
  }
}

class FakeCanvas {
  width = 300;
  height = 150;
  drawn: unknown[] = [];
  track = new FakeTrack();
  stream = { getVideoTracks: () => [this.track], getTracks: () => [this.track] };
  getContext() {
    return { drawImage: (frame: unknown, ...rest: number[]) => this.drawn.push([frame, ...rest]) };
  }
  captureStream() {
    return this.stream;
  }
}

class FakeDecoder {
  static made: FakeDecoder[] = [];
  state = "unconfigured";
  decodeQueueSize = 0;
  configs: Loose[] = [];
  chunks: Loose[] = [];
  constructor(public init: { output: (frame: unknown) => void; error: (error: unknown) => void }) {
    FakeDecoder.made.push(this);
  }
  configure(config: Loose) {
    this.configs.push(config);
    this.state = "configured";
  }
  decode(chunk: Loose) {
    if (this.state !== "configured") throw new DOMException("not configured", "InvalidStateError");
    this.chunks.push(chunk);
  }
  close() {
    this.state = "closed";
  }
  fail() {
    this.state = "closed";
    this.init.error(new DOMException("bad unit", "EncodingError"));
  }
}

class FakeChunk {
  constructor(public init: { type: string; timestamp: number; data: Uint8Array }) {}
}

type Reply = { status: number; body?: Uint8Array };

/** The private scheme: a fetch takes the next queued reply, or waits for one until aborted. */
class FakeScheme {
  urls: string[] = [];
  replies: Reply[] = [];
  waiting: ((reply: Reply) => void)[] = [];
  aborted = 0;
  answer(reply: Reply) {
    const waiter = this.waiting.shift();
    if (waiter) waiter(reply);
    else this.replies.push(reply);
  }
  fetch = (url: string, init: { signal?: AbortSignal }) => {
    this.urls.push(url);
    const respond = (reply: Reply) => {
      const bytes = reply.body ?? new Uint8Array(0);
      return {
        status: reply.status,
        ok: reply.status >= 200 && reply.status < 300,
        arrayBuffer: async () => bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength),
      };
    };
    const reply = this.replies.shift();
    if (reply) return Promise.resolve(respond(reply));
    return new Promise((resolve, reject) => {
      this.waiting.push((next) => resolve(respond(next)));
      init.signal?.addEventListener("abort", () => {
        this.aborted += 1;
        reject(new DOMException("aborted", "AbortError"));
      });
    });
  };
}

/** One record of the unit stream: length, kind, sequence, timestamp, payload. */
function record(kind: number, sequence: number, timestamp: number, payload: Uint8Array | string): Uint8Array {
  const data = typeof payload === "string" ? new TextEncoder().encode(payload) : payload;
  const bytes = new Uint8Array(17 + data.length);
  const view = new DataView(bytes.buffer);
  view.setUint32(0, 13 + data.length);
  view.setUint8(4, kind);
  view.setUint32(5, sequence);
  view.setBigUint64(9, BigInt(timestamp));
  bytes.set(data, 17);
  return bytes;
}

/** The record with a length field `extra` bytes larger than its content. */
function overlong(bytes: Uint8Array, extra: number): Uint8Array {
  const copy = bytes.slice();
  const view = new DataView(copy.buffer);
  view.setUint32(0, view.getUint32(0) + extra);
  return copy;
}

function joined(...parts: Uint8Array[]): Uint8Array {
  const bytes = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of parts) {
    bytes.set(part, at);
    at += part.length;
  }
  return bytes;
}

const AVCC = new Uint8Array([1, 0x42, 0xe0, 0x1f, 0xff, 0xe1, 0, 4, 0x67, 0x42, 0xe0, 0x1f]);
const h264Config = (sequence: number, width = 1400, height = 900) =>
  record(1, sequence, 0, JSON.stringify({ codec: "avc1.42e01f", codedWidth: width, codedHeight: height, description: btoa(String.fromCharCode(...AVCC)) }));
const key = (sequence: number, timestamp = sequence * 66_666) => record(2, sequence, timestamp, new Uint8Array([0, 0, 0, 1, 0x65]));
const delta = (sequence: number, timestamp = sequence * 66_666) => record(3, sequence, timestamp, new Uint8Array([0, 0, 0, 1, 0x41]));

// ----- The fake native side ----------------------------------------------------------

function stage(options: { engineHasRtc?: boolean; handler?: boolean } = {}) {
  const ops: Op[] = [];
  const counters: Record<string, number> = {};
  const next = (prefix: string) => {
    counters[prefix] = (counters[prefix] ?? 0) + 1;
    return `${prefix}-${counters[prefix]}`;
  };
  const answers: Record<string, Answer> = {
    capabilities: () => ({ codecs: CODECS }),
    getDisplayMedia: () => CAPTURE,
    createPeer: () => ({ peerId: next("p") }),
    addTransceiver: () => ({ transceiverId: next("x") }),
    createDataChannel: () => ({ channelId: next("d") }),
    createOffer: () => ({ type: "offer", sdp: OFFER_SDP }),
    createAnswer: () => ({ type: "answer", sdp: ANSWER_SDP }),
  };
  const handler = {
    postMessage(message: Op) {
      ops.push(structuredClone(message));
      const answer = answers[message.op] ?? (() => ({}));
      return (async () => answer(message))();
    },
  };
  const scheme = new FakeScheme();
  const canvases: FakeCanvas[] = [];
  const doc = {
    createElement: (name: string) => {
      if (name !== "canvas") throw new Error(name);
      const canvas = new FakeCanvas();
      canvases.push(canvas);
      return canvas;
    },
  };
  const engine = { RTCPeerConnection: class {}, RTCRtpSender: class {} };
  const win: Loose = {
    webkit: options.handler === false ? undefined : { messageHandlers: { velmoRtc: handler } },
    fetch: scheme.fetch,
    ...(options.engineHasRtc ? engine : {}),
  };
  const engineCapture = async () => "engine";
  // As in an engine: the method lives on the interface's prototype, and the wrapper object
  // navigator hands out may be dropped and made anew.
  class MediaDevices {}
  Object.defineProperty(MediaDevices.prototype, "getDisplayMedia", { value: engineCapture, writable: true, configurable: true });
  const nav: Loose = { mediaDevices: new MediaDevices() };
  new Function("window", "navigator", "document", "VideoDecoder", "EncodedVideoChunk", SOURCE)(win, nav, doc, FakeDecoder, FakeChunk);
  const of = (name: string) => ops.filter((entry) => entry.op === name);
  const emit = (event: Loose) => win.__velmoRtcEvent(event);
  return { win, nav, ops, of, answers, emit, scheme, canvases, engine, engineCapture, MediaDevices };
}

type Stage = ReturnType<typeof stage>;

async function capture(s: Stage) {
  const stream = await s.nav.mediaDevices.getDisplayMedia({ video: { frameRate: { ideal: 15, max: 30 }, displaySurface: "monitor" }, audio: false });
  return { stream, track: stream.getVideoTracks()[0] };
}

/** An offerer that reached have-local-offer. */
async function offering(s: Stage) {
  const { stream, track } = await capture(s);
  const peer = new s.win.RTCPeerConnection({ iceServers: [{ urls: "stun:127.0.0.1:3478" }], bundlePolicy: "max-bundle" });
  const transceiver = peer.addTransceiver(track, { direction: "sendonly", streams: [stream] });
  const channel = peer.createDataChannel("velmo-assist", { ordered: true });
  const offer = await peer.createOffer();
  await peer.setLocalDescription(offer);
  return { peer, transceiver, channel, track };
}

beforeEach(() => {
  FakeDecoder.made = [];
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});
afterEach(() => vi.restoreAllMocks());

describe("where the script installs itself", () => {
  it("leaves an engine with RTCPeerConnection as it is, and installs nothing without its handler", async () => {
    const real = stage({ engineHasRtc: true });
    expect(real.win.RTCPeerConnection).toBe(real.engine.RTCPeerConnection);
    expect(real.win.RTCRtpSender).toBe(real.engine.RTCRtpSender);
    expect(real.win.RTCDataChannel).toBeUndefined();
    expect(real.win.__velmoRtcEvent).toBeUndefined();
    expect(real.nav.mediaDevices.getDisplayMedia).toBe(real.engineCapture);
    const bare = stage({ handler: false });
    expect(bare.win.RTCPeerConnection).toBeUndefined();
    expect(bare.nav.mediaDevices.getDisplayMedia).toBe(bare.engineCapture);
    expect(new real.MediaDevices()).toHaveProperty("getDisplayMedia", real.engineCapture);
    await flush();
    expect(real.ops).toEqual([]);
  });

  it("installs the interfaces and asks the native side for its codecs once", async () => {
    const s = stage();
    for (const name of [
      "RTCPeerConnection",
      "RTCSessionDescription",
      "RTCIceCandidate",
      "RTCRtpSender",
      "RTCRtpReceiver",
      "RTCRtpTransceiver",
      "RTCDataChannel",
    ]) {
      expect(typeof s.win[name], name).toBe("function");
    }
    expect(s.nav.mediaDevices.getDisplayMedia).not.toBe(s.engineCapture);
    expect(s.win.RTCRtpSender.getCapabilities("video")).toBeNull();
    await flush();
    expect(s.of("capabilities")).toHaveLength(1);
    expect(s.win.RTCRtpSender.getCapabilities("video").codecs).toEqual(CODECS);
    expect(s.win.RTCRtpReceiver.getCapabilities("video").codecs).toEqual(CODECS);
    expect(s.win.RTCRtpSender.getCapabilities("audio")).toBeNull();
  });

  it("keeps its capture when the engine hands out a new mediaDevices wrapper", async () => {
    const s = stage();
    s.nav.mediaDevices = new s.MediaDevices();
    expect(Object.getOwnPropertyNames(s.nav.mediaDevices)).toEqual([]);
    const stream = await s.nav.mediaDevices.getDisplayMedia({ video: true });
    expect(stream.getVideoTracks()[0].id).toBe("t-1");
    expect(s.of("getDisplayMedia")).toHaveLength(1);
  });
});

describe("display capture", () => {
  it("asks the picker at the page's rate and gives a live video track with its settings", async () => {
    const s = stage();
    const { stream, track } = await capture(s);
    expect(s.of("getDisplayMedia")).toEqual([{ op: "getDisplayMedia", frameRate: 15, surface: "monitor" }]);
    expect(stream.getTracks()).toEqual([track]);
    expect(stream.getAudioTracks()).toEqual([]);
    expect({ kind: track.kind, id: track.id, label: track.label, readyState: track.readyState, enabled: track.enabled }).toEqual({
      kind: "video",
      id: "t-1",
      label: "Écran 1",
      readyState: "live",
      enabled: true,
    });
    const settings = track.getSettings();
    expect(settings).toEqual(CAPTURE.settings);
    settings.width = 1;
    expect(track.getSettings().width).toBe(1400);
    track.contentHint = "detail";
    expect(track.contentHint).toBe("detail");
    await flush();
    expect(s.of("setContentHint")).toEqual([{ op: "setContentHint", trackId: "t-1", hint: "detail" }]);
  });

  it("ends a track the capture ended by itself once, through both listener forms; stop() ends it quietly", async () => {
    const s = stage();
    const { track } = await capture(s);
    const heard: string[] = [];
    track.addEventListener("ended", () => heard.push("listener"));
    track.onended = () => heard.push("property");
    s.emit({ type: "trackended", trackId: "t-1" });
    s.emit({ type: "trackended", trackId: "t-1" });
    expect(track.readyState).toBe("ended");
    expect([...heard].sort()).toEqual(["listener", "property"]);

    const second = (await capture(s)).track;
    second.onended = () => heard.push("second");
    second.stop();
    second.stop();
    expect(second.readyState).toBe("ended");
    await flush();
    expect(s.of("stopTrack")).toEqual([{ op: "stopTrack", trackId: "t-1" }]);
    expect(heard).toHaveLength(2);
  });

  it.each([
    ["NotAllowedError: Le choix a été annulé.", "NotAllowedError", "Le choix a été annulé."],
    ["NotSupportedError: Pas de serveur X11", "NotSupportedError", "Pas de serveur X11"],
    ["NotReadableError: capture impossible", "NotReadableError", "capture impossible"],
    [new Error("NotFoundError: aucune fenêtre"), "NotFoundError", "aucune fenêtre"],
    ["SecurityError: inconnu", "OperationError", "SecurityError: inconnu"],
    ["plantage", "OperationError", "plantage"],
  ])("a refusal %s becomes a DOMException %s", async (refusal, name, message) => {
    const s = stage();
    s.answers.getDisplayMedia = () => Promise.reject(refusal);
    const error = await s.nav.mediaDevices.getDisplayMedia({ video: true }).catch((caught: unknown) => caught);
    expect(error).toBeInstanceOf(DOMException);
    expect({ name: (error as DOMException).name, message: (error as DOMException).message }).toEqual({ name, message });
  });
});

describe("peer connection state", () => {
  it("sends the offerer's calls in the page's order and follows stable → have-local-offer → stable", async () => {
    const s = stage();
    const { peer, transceiver } = await offering(s);
    expect(peer.signalingState).toBe("have-local-offer");
    expect(peer.localDescription.toJSON()).toEqual({ type: "offer", sdp: OFFER_SDP });
    expect(peer.remoteDescription).toBeNull();
    expect(transceiver.mid).toBe("video0");
    expect(transceiver.currentDirection).toBeNull();
    await peer.setRemoteDescription({ type: "answer", sdp: ANSWER_SDP });
    expect(peer.signalingState).toBe("stable");
    expect(transceiver.currentDirection).toBe("sendonly");
    expect(s.ops.filter((entry) => entry.op !== "capabilities" && entry.op !== "getDisplayMedia")).toEqual([
      { op: "createPeer", iceServers: [{ urls: "stun:127.0.0.1:3478" }], bundlePolicy: "max-bundle" },
      { op: "addTransceiver", peerId: "p-1", trackId: "t-1", direction: "sendonly" },
      { op: "createDataChannel", peerId: "p-1", label: "velmo-assist", ordered: true },
      { op: "createOffer", peerId: "p-1", iceRestart: false },
      { op: "setLocalDescription", peerId: "p-1", type: "offer", sdp: OFFER_SDP },
      { op: "setRemoteDescription", peerId: "p-1", type: "answer", sdp: ANSWER_SDP },
    ]);
  });

  it("answers an offer: have-remote-offer, then stable with the answer", async () => {
    const s = stage();
    const peer = new s.win.RTCPeerConnection({ iceServers: [], bundlePolicy: "max-bundle" });
    const transceiver = peer.addTransceiver("video", { direction: "recvonly" });
    await peer.setRemoteDescription({ type: "offer", sdp: OFFER_SDP });
    expect(peer.signalingState).toBe("have-remote-offer");
    await expect(peer.createOffer()).rejects.toMatchObject({ name: "InvalidStateError" });
    const answer = await peer.createAnswer();
    expect(answer.type).toBe("answer");
    await peer.setLocalDescription(answer);
    expect(peer.signalingState).toBe("stable");
    expect(peer.remoteDescription.sdp).toBe(OFFER_SDP);
    expect(transceiver.currentDirection).toBe("recvonly");
    expect(s.of("addTransceiver")[0]).toMatchObject({ trackId: null, direction: "recvonly" });
  });

  it.each([
    ["an answer while stable", (peer: Loose) => peer.setRemoteDescription({ type: "answer", sdp: ANSWER_SDP })],
    ["an answer created while stable", (peer: Loose) => peer.createAnswer()],
    ["a local answer while stable", (peer: Loose) => peer.setLocalDescription({ type: "answer", sdp: ANSWER_SDP })],
  ])("refuses %s with InvalidStateError, without calling the native side", async (_case, act) => {
    const s = stage();
    const peer = new s.win.RTCPeerConnection({});
    await flush();
    const before = s.ops.length;
    await expect(act(peer)).rejects.toMatchObject({ name: "InvalidStateError" });
    await flush();
    expect(s.ops.length).toBe(before);
    expect(peer.signalingState).toBe("stable");
  });

  it("refuses a remote offer while its own offer is out, and keeps the state when the native side refuses", async () => {
    const s = stage();
    const { peer } = await offering(s);
    await expect(peer.setRemoteDescription({ type: "offer", sdp: OFFER_SDP })).rejects.toMatchObject({ name: "InvalidStateError" });
    s.answers.setRemoteDescription = () => Promise.reject("InvalidAccessError: SDP illisible");
    await expect(peer.setRemoteDescription({ type: "answer", sdp: "v=0" })).rejects.toMatchObject({ name: "InvalidAccessError", message: "SDP illisible" });
    expect(peer.signalingState).toBe("have-local-offer");
    expect(peer.remoteDescription).toBeNull();
  });

  it("closes once after the calls already made: states closed, no events after, every later call refused", async () => {
    const s = stage();
    const { peer, channel } = await offering(s);
    const heard: string[] = [];
    peer.onconnectionstatechange = () => heard.push(peer.connectionState);
    s.emit({ type: "connectionstatechange", peerId: "p-1", state: "connecting" });
    s.emit({ type: "channelopen", peerId: "p-1", channelId: "d-1" });
    channel.send("dernier");
    peer.close();
    peer.close();
    s.emit({ type: "connectionstatechange", peerId: "p-1", state: "connected" });
    expect([peer.signalingState, peer.connectionState, peer.iceConnectionState]).toEqual(["closed", "closed", "closed"]);
    expect(heard).toEqual(["connecting"]);
    await expect(peer.createOffer()).rejects.toMatchObject({ name: "InvalidStateError" });
    expect(() => peer.createDataChannel("x")).toThrow(expect.objectContaining({ name: "InvalidStateError" }));
    await flush();
    expect(s.ops.slice(-2)).toEqual([
      { op: "sendData", peerId: "p-1", channelId: "d-1", text: "dernier" },
      { op: "closePeer", peerId: "p-1" },
    ]);
    expect(channel.readyState).toBe("closed");
  });

  it.each([
    [[{ urls: "turn:127.0.0.1:3478" }], "InvalidAccessError"],
    [[{ urls: ["stun:127.0.0.1", "turns:127.0.0.1:5349"], username: "u" }], "InvalidAccessError"],
    [[{ urls: "http://127.0.0.1" }], "NotSupportedError"],
    [[{ urls: "127.0.0.1" }], "SyntaxError"],
    [[{ urls: [] }], "TypeError"],
    ["stun:127.0.0.1", "TypeError"],
  ])("refuses the ICE servers %j at construction (%s)", async (iceServers, name) => {
    const s = stage();
    expect(() => new s.win.RTCPeerConnection({ iceServers })).toThrow(expect.objectContaining({ name }));
    await flush();
    expect(s.of("createPeer")).toEqual([]);
  });

  it("passes a relay's credentials and a relay-only policy on, and a peer the native side refused fails every call", async () => {
    const s = stage();
    const servers = [{ urls: ["turn:127.0.0.1:3478?transport=tcp"], username: "velmo", credential: "p@ss:w/rd" }];
    s.answers.createPeer = () => Promise.reject("InvalidAccessError: serveur refusé");
    const peer = new s.win.RTCPeerConnection({ iceServers: servers, bundlePolicy: "max-bundle", iceTransportPolicy: "relay" });
    await expect(peer.createOffer()).rejects.toMatchObject({ name: "InvalidAccessError", message: "serveur refusé" });
    expect(s.of("createPeer")).toEqual([{ op: "createPeer", iceServers: servers, bundlePolicy: "max-bundle", iceTransportPolicy: "relay" }]);
    expect(() => new s.win.RTCPeerConnection({ iceTransportPolicy: "host" })).toThrow(TypeError);
    expect(s.of("createOffer")).toEqual([]);
  });
});

describe("candidates", () => {
  it("hands local candidates to onicecandidate and listeners in the standard JSON form, then the end", async () => {
    const s = stage();
    const { peer } = await offering(s);
    const seen: unknown[] = [];
    peer.onicecandidate = (event: Loose) => seen.push(event.candidate && event.candidate.toJSON());
    peer.addEventListener("icecandidate", (event: Loose) => seen.push(event.candidate?.address ?? null));
    const candidate = { candidate: "candidate:1 1 UDP 2015363327 127.0.0.1 50000 typ host", sdpMid: "video0", sdpMLineIndex: 0, usernameFragment: "aaaa" };
    s.emit({ type: "icecandidate", peerId: "p-1", candidate });
    s.emit({ type: "icecandidate", peerId: "p-1", candidate: null });
    s.emit({ type: "icecandidate", peerId: "p-other", candidate });
    expect(seen).toEqual([candidate, "127.0.0.1", null, null]);
    expect(JSON.parse(JSON.stringify(new s.win.RTCIceCandidate(candidate)))).toEqual(candidate);
  });

  it("adds remote candidates and the end of candidates; a candidate with neither mid nor index is refused", async () => {
    const s = stage();
    const { peer } = await offering(s);
    await peer.addIceCandidate({ candidate: "candidate:2 1 UDP 1 127.0.0.1 50001 typ host", sdpMid: "video0", sdpMLineIndex: 0, usernameFragment: "bbbb" });
    await peer.addIceCandidate({ candidate: "", sdpMid: "video0" });
    await peer.addIceCandidate(null);
    await expect(peer.addIceCandidate({ candidate: "candidate:3 1 UDP 1 127.0.0.1 1 typ host" })).rejects.toBeInstanceOf(TypeError);
    expect(s.of("addIceCandidate").map((entry) => entry.candidate)).toEqual([
      { candidate: "candidate:2 1 UDP 1 127.0.0.1 50001 typ host", sdpMid: "video0", sdpMLineIndex: 0 },
      { candidate: "", sdpMid: "video0", sdpMLineIndex: null },
      { candidate: "", sdpMid: null, sdpMLineIndex: null },
    ]);
  });
});

describe("data channel", () => {
  it("opens, carries text both ways and closes, with handler properties and listeners", async () => {
    const s = stage();
    const { peer, channel } = await offering(s);
    const heard: string[] = [];
    channel.onopen = () => heard.push("open");
    channel.onmessage = (event: MessageEvent) => heard.push(`message ${event.data}`);
    channel.addEventListener("close", () => heard.push("close"));
    expect([channel.label, channel.ordered, channel.readyState]).toEqual(["velmo-assist", true, "connecting"]);
    expect(() => channel.send("{}")).toThrow(expect.objectContaining({ name: "InvalidStateError" }));
    s.emit({ type: "channelopen", peerId: "p-1", channelId: "d-1" });
    expect(channel.readyState).toBe("open");
    channel.send('{"t":"state"}');
    expect(() => channel.send(new ArrayBuffer(2))).toThrow(TypeError);
    s.emit({ type: "channelmessage", peerId: "p-1", channelId: "d-1", text: '{"t":"guide"}' });
    s.emit({ type: "channelmessage", peerId: "p-1", channelId: "d-2", text: "ailleurs" });
    s.emit({ type: "channelclose", peerId: "p-1", channelId: "d-1" });
    expect(channel.readyState).toBe("closed");
    expect(() => channel.send("{}")).toThrow(expect.objectContaining({ name: "InvalidStateError" }));
    s.emit({ type: "channelmessage", peerId: "p-1", channelId: "d-1", text: "tard" });
    expect(heard).toEqual(["open", 'message {"t":"guide"}', "close"]);
    await flush();
    expect(s.of("sendData")).toEqual([{ op: "sendData", peerId: peer._peerId, channelId: "d-1", text: '{"t":"state"}' }]);
  });

  it("gives the remote side's channel to ondatachannel, and the page's close reaches the native side", async () => {
    const s = stage();
    const peer = new s.win.RTCPeerConnection({});
    await flush();
    const channels: Loose[] = [];
    peer.ondatachannel = (event: Loose) => channels.push(event.channel);
    s.emit({ type: "datachannel", peerId: "p-1", channelId: "d-9", label: "velmo-assist", ordered: true });
    s.emit({ type: "channelopen", peerId: "p-1", channelId: "d-9" });
    expect(channels.map((entry) => [entry.label, entry.ordered, entry.readyState])).toEqual([["velmo-assist", true, "open"]]);
    let closed = 0;
    channels[0].onclose = () => (closed += 1);
    channels[0].close();
    expect(channels[0].readyState).toBe("closing");
    await flush();
    expect(channels[0].readyState).toBe("closed");
    expect(closed).toBe(1);
    expect(s.of("closeChannel")).toEqual([{ op: "closeChannel", peerId: "p-1", channelId: "d-9" }]);
  });
});

describe("sender and transceiver", () => {
  it("takes the page's codec order, encoder limits, source switch and direction", async () => {
    const s = stage();
    await flush();
    const { transceiver } = await offering(s);
    preferH264(transceiver, s.win.RTCRtpSender.getCapabilities("video"));
    await limitEncoder(transceiver.sender);
    const next = (await capture(s)).track;
    await transceiver.sender.replaceTrack(next);
    expect(transceiver.sender.track).toBe(next);
    await transceiver.sender.replaceTrack(null);
    transceiver.direction = "inactive";
    await flush();
    expect(s.of("setCodecPreferences")).toEqual([{ op: "setCodecPreferences", peerId: "p-1", transceiverId: "x-1", mimeTypes: ["video/H264", "video/VP8"] }]);
    expect(s.of("setParameters")).toEqual([
      { op: "setParameters", peerId: "p-1", transceiverId: "x-1", degradationPreference: "maintain-resolution", maxBitrate: 2_500_000 },
    ]);
    expect(s.of("replaceTrack").map((entry) => entry.trackId)).toEqual(["t-1", null]);
    expect(s.of("setDirection")).toEqual([{ op: "setDirection", peerId: "p-1", transceiverId: "x-1", direction: "inactive" }]);
  });

  it("refuses what the native side cannot do: a foreign track, an unknown codec, parameters not read first", async () => {
    const s = stage();
    await flush();
    const { peer, transceiver } = await offering(s);
    expect(() => peer.addTransceiver(new FakeTrack(), { direction: "sendonly" })).toThrow(TypeError);
    expect(() => peer.addTransceiver("audio")).toThrow(expect.objectContaining({ name: "NotSupportedError" }));
    await expect(transceiver.sender.replaceTrack(new FakeTrack())).rejects.toBeInstanceOf(TypeError);
    expect(() => transceiver.setCodecPreferences([{ mimeType: "video/AV1", clockRate: 90000 }])).toThrow(
      expect.objectContaining({ name: "InvalidModificationError" }),
    );
    await expect(transceiver.sender.setParameters({ transactionId: "autre", encodings: [] })).rejects.toMatchObject({ name: "InvalidModificationError" });
  });
});

describe("received video", () => {
  /** A receiving peer whose native side announced track "r-1". */
  async function receiving(s: Stage) {
    const peer = new s.win.RTCPeerConnection({});
    const transceiver = peer.addTransceiver("video", { direction: "recvonly" });
    await flush();
    const events: Loose[] = [];
    peer.ontrack = (event: Loose) => events.push(event);
    s.emit({ type: "track", peerId: "p-1", transceiverId: "x-1", trackId: "r-1", mid: "video0" });
    const canvas = s.canvases[0];
    return { peer, transceiver, events, canvas, track: canvas.track };
  }

  const decoder = () => FakeDecoder.made.at(-1)!;
  const decoded = () => FakeDecoder.made.flatMap((entry) => entry.chunks.map((chunk) => [chunk.init.type, chunk.init.timestamp]));

  it("hands the canvas's track to ontrack and fetches the units after the last sequence seen", async () => {
    const s = stage();
    s.scheme.replies.push({ status: 200, body: joined(h264Config(1), key(2, 1_000)) }, { status: 200 });
    const { transceiver, events, track } = await receiving(s);
    expect(events).toHaveLength(1);
    expect(events[0].track).toBe(track);
    expect(events[0].streams[0].getVideoTracks()).toEqual([track]);
    expect(events[0].receiver).toBe(transceiver.receiver);
    expect(events[0].transceiver).toBe(transceiver);
    expect(transceiver.receiver.track).toBe(track);
    expect(transceiver.mid).toBe("video0");
    await vi.waitFor(() => expect(s.scheme.urls).toHaveLength(3), { timeout: 30_000 });
    expect(s.scheme.urls).toEqual([
      "velmo://localhost/__rtc/video/r-1?after=0",
      "velmo://localhost/__rtc/video/r-1?after=2",
      "velmo://localhost/__rtc/video/r-1?after=2",
    ]);
    expect(decoder().configs).toEqual([{ codec: "avc1.42e01f", codedWidth: 1400, codedHeight: 900, optimizeForLatency: true, description: AVCC }]);
    expect(decoded()).toEqual([["key", 1_000]]);
  });

  // Each body is whole records; what a body holds decides what reaches the decoder.
  it.each([
    ["an empty body", [new Uint8Array(0)], [], 0],
    ["deltas before any configuration", [joined(delta(1), key(2))], [], 2],
    [
      "a delta before the first key unit",
      [joined(h264Config(1), delta(2), key(3), delta(4))],
      [
        ["key", 3 * 66_666],
        ["delta", 4 * 66_666],
      ],
      4,
    ],
    ["a VP8 stream", [joined(record(1, 1, 0, JSON.stringify({ codec: "vp8", codedWidth: 640, codedHeight: 360 })), key(2))], [["key", 2 * 66_666]], 2],
    [
      "an H.264 configuration without its avcC",
      [joined(record(1, 1, 0, JSON.stringify({ codec: "avc1.42e01f", codedWidth: 640, codedHeight: 360 })), key(2))],
      [],
      2,
    ],
    ["a configuration that is not JSON, then a good one", [joined(record(1, 1, 0, "{"), key(2), h264Config(3), key(4))], [["key", 4 * 66_666]], 4],
    ["an unknown record kind, skipped", [joined(h264Config(1), record(9, 2, 0, "x"), key(3))], [["key", 3 * 66_666]], 3],
    [
      "a length beyond the body: whole records before it kept, a key unit asked",
      [joined(h264Config(1), key(2), new Uint8Array([0, 0, 1, 0, 3]))],
      [["key", 2 * 66_666]],
      "2&key=1",
    ],
    ["a last record whose length runs 4 bytes past the body", [joined(h264Config(1), overlong(key(2), 4))], [], "1&key=1"],
    ["a length shorter than a header", [joined(h264Config(1), key(2), new Uint8Array([0, 0, 0, 5, 3, 0, 0, 0, 0]))], [["key", 2 * 66_666]], "2&key=1"],
    ["three stray bytes after a record", [joined(h264Config(1), key(2), new Uint8Array([0, 0, 0]))], [["key", 2 * 66_666]], "2&key=1"],
    [
      "a malformed body, then deltas: dropped until a key unit",
      [joined(h264Config(1), key(2), new Uint8Array([9])), joined(delta(3), key(4))],
      [
        ["key", 2 * 66_666],
        ["key", 4 * 66_666],
      ],
      4,
    ],
  ])("%s", async (_case, bodies, chunks, after) => {
    const s = stage();
    for (const body of bodies) s.scheme.replies.push({ status: 200, body });
    const { track } = await receiving(s);
    await vi.waitFor(() => expect(s.scheme.urls).toHaveLength(bodies.length + 1), { timeout: 30_000 });
    expect(decoded()).toEqual(chunks);
    expect(s.scheme.urls.at(-1)).toBe(`velmo://localhost/__rtc/video/r-1?after=${after}`);
    expect(track.readyState).toBe("live");
  });

  it("ends the track when a body holds nothing readable, without a crash", async () => {
    const s = stage();
    s.scheme.replies.push({ status: 200, body: new Uint8Array([0xff, 0xff, 0xff, 0xff, 1]) });
    const { track } = await receiving(s);
    const ended = vi.fn();
    track.addEventListener("ended", ended);
    await vi.waitFor(() => expect(ended).toHaveBeenCalledTimes(1), { timeout: 30_000 });
    expect(track.readyState).toBe("ended");
    expect(s.scheme.urls).toHaveLength(1);
  });

  it("after a decode error drops deltas and starts again from the last configuration at a key unit", async () => {
    const s = stage();
    s.scheme.replies.push({ status: 200, body: joined(h264Config(1), key(2), delta(3)) });
    await receiving(s);
    await vi.waitFor(() => expect(s.scheme.urls).toHaveLength(2), { timeout: 30_000 });
    const first = decoder();
    first.fail();
    s.scheme.answer({ status: 200, body: joined(delta(4), delta(5), key(6), delta(7)) });
    await vi.waitFor(() => expect(s.scheme.urls).toHaveLength(3), { timeout: 30_000 });
    expect(FakeDecoder.made).toHaveLength(2);
    expect(s.scheme.urls.at(-1)).toBe("velmo://localhost/__rtc/video/r-1?after=7&key=1");
    expect(decoder().configs).toEqual(first.configs);
    expect(first.chunks.map((chunk) => chunk.init.type)).toEqual(["key", "delta"]);
    expect(decoder().chunks.map((chunk) => chunk.init.timestamp)).toEqual([6 * 66_666, 7 * 66_666]);
  });

  it("stops fetching and closes the decoder on 410 (ended, announced), on close and on the page's stop (quiet)", async () => {
    const gone = stage();
    gone.scheme.replies.push({ status: 200, body: joined(h264Config(1), key(2)) }, { status: 410 });
    const first = await receiving(gone);
    const ended = vi.fn();
    first.track.addEventListener("ended", ended);
    await vi.waitFor(() => expect(ended).toHaveBeenCalledTimes(1), { timeout: 30_000 });
    expect(first.track.readyState).toBe("ended");
    expect(decoder().state).toBe("closed");
    expect(gone.scheme.urls).toHaveLength(2);

    for (const end of [(peer: Loose) => peer.close(), (_peer: Loose, track: FakeTrack) => track.stop()]) {
      const s = stage();
      const { peer, track } = await receiving(s);
      const heard = vi.fn();
      track.addEventListener("ended", heard);
      await vi.waitFor(() => expect(s.scheme.urls).toHaveLength(1), { timeout: 30_000 });
      end(peer, track);
      await flush();
      expect(s.scheme.aborted).toBe(1);
      expect(track.readyState).toBe("ended");
      expect(heard).not.toHaveBeenCalled();
      expect(s.scheme.urls).toHaveLength(1);
    }
  });

  it("a decoder that falls behind drops deltas until a key unit and asks for one", async () => {
    const s = stage();
    s.scheme.replies.push({ status: 200, body: joined(h264Config(1), key(2)) });
    await receiving(s);
    await vi.waitFor(() => expect(s.scheme.urls).toHaveLength(2), { timeout: 30_000 });
    decoder().decodeQueueSize = 13;
    s.scheme.answer({ status: 200, body: joined(delta(3), delta(4)) });
    await vi.waitFor(() => expect(s.scheme.urls).toHaveLength(3), { timeout: 30_000 });
    decoder().decodeQueueSize = 0;
    s.scheme.answer({ status: 200, body: joined(delta(5), key(6)) });
    await vi.waitFor(() => expect(s.scheme.urls).toHaveLength(4), { timeout: 30_000 });
    expect(decoded()).toEqual([
      ["key", 2 * 66_666],
      ["key", 6 * 66_666],
    ]);
    expect(s.scheme.urls.slice(2)).toEqual(["velmo://localhost/__rtc/video/r-1?after=4&key=1", "velmo://localhost/__rtc/video/r-1?after=6"]);
  });

  it("draws each decoded frame at its size and releases it", async () => {
    const s = stage();
    s.scheme.replies.push({ status: 200, body: joined(h264Config(1), key(2)) });
    const { canvas } = await receiving(s);
    await vi.waitFor(() => expect(decoded()).toHaveLength(1), { timeout: 30_000 });
    const frame = { displayWidth: 1400, displayHeight: 900, close: vi.fn() };
    decoder().init.output(frame);
    expect([canvas.width, canvas.height]).toEqual([1400, 900]);
    expect(canvas.drawn).toEqual([[frame, 0, 0, 1400, 900]]);
    expect(frame.close).toHaveBeenCalledTimes(1);
  });
});

describe("the page's sender and receiver on the stand-in", () => {
  type Signal = Record<string, unknown>;

  /** The stand-in on the page's globals, and a provider that leases and relays signals. */
  function onPage() {
    const s = stage();
    vi.stubGlobal("RTCPeerConnection", s.win.RTCPeerConnection);
    vi.stubGlobal("RTCRtpSender", s.win.RTCRtpSender);
    vi.stubGlobal("RTCRtpReceiver", s.win.RTCRtpReceiver);
    vi.stubGlobal("navigator", s.nav);
    // jsdom has no MediaStream; the receiver wraps the received track in one.
    vi.stubGlobal(
      "MediaStream",
      class {
        constructor(private readonly tracks: FakeTrack[]) {}
        getTracks = () => this.tracks.slice();
        getVideoTracks = () => this.tracks.slice();
      },
    );
    const published: Signal[] = [];
    const inbox: Signal[] = [];
    let sequence = 0;
    const lease = { sessionId: "s-1", connectionId: "c-1", iceServers: [{ urls: "stun:127.0.0.1:3478" }], expiresAt: "2999-01-01T00:00:00Z" };
    window.__VELMO__ = {
      present: true,
      label: "main",
      invoke: async (name: string, args: { resource: string; body: Record<string, unknown> }) => {
        if (name !== "dudadu_api") throw `unexpected ${name}`;
        if (args.resource === "remote-transport" && args.body.action === "lease") return { lease };
        if (args.resource === "remote-transport") {
          const { action: _action, role: _role, ...signal } = args.body;
          published.push(signal);
          return null;
        }
        return { signals: inbox.splice(0) };
      },
    } as unknown as typeof window.__VELMO__;
    const deliver = (signal: Signal) => inbox.push({ sessionId: "s-1", connectionId: "c-1", sequence: (sequence += 1), ...signal });
    const kinds = () => published.map((signal) => signal.kind);
    return { s, published, deliver, kinds };
  }

  const saved = { signalPoll: TIMING.signalPoll };
  beforeEach(() => {
    TIMING.signalPoll = 5;
  });
  afterEach(() => {
    TIMING.signalPoll = saved.signalPoll;
    vi.unstubAllGlobals();
    delete (window as { __VELMO__?: unknown }).__VELMO__;
  });

  it.each([
    ["a cancelled picker", "NotAllowedError: annulé", "Aucun écran n’a été choisi."],
    ["a session with no capture (Wayland)", "NotSupportedError: display capture needs an X11 session", "Le partage n’a pas pu démarrer."],
    ["a capture that failed", "NotReadableError: ximagesrc", "Le partage n’a pas pu démarrer."],
  ])("%s leaves the sender idle with the page's text", async (_case, refusal, text) => {
    const { s } = onPage();
    s.answers.getDisplayMedia = () => Promise.reject(refusal);
    const states: unknown[] = [];
    const share = new AgentScreenShare(
      () => true,
      (...report) => states.push(report),
    );
    expect(await share.capture()).toBeNull();
    expect(states).toEqual([["CHOOSING"], ["IDLE", text]]);
  });

  it("publishes an offer, answers a restart with a new connection on the same capture, and leaves nothing open", async () => {
    const { s, published, deliver, kinds } = onPage();
    await flush();
    const states: unknown[] = [];
    const share = new AgentScreenShare(
      () => true,
      (...report) => states.push(report),
    );
    const stream = await share.capture();
    expect(stream).not.toBeNull();
    await share.start("s-1", stream!);
    expect(kinds()).toEqual(["OFFER"]);
    expect(published[0]).toMatchObject({ sessionId: "s-1", connectionId: "c-1", sdp: OFFER_SDP });
    expect(s.of("createPeer")[0]).toEqual({ op: "createPeer", iceServers: [{ urls: "stun:127.0.0.1:3478" }], bundlePolicy: "max-bundle" });
    expect(s.of("setCodecPreferences")[0].mimeTypes).toEqual(["video/H264", "video/VP8"]);
    expect(s.of("setContentHint")[0]).toEqual({ op: "setContentHint", trackId: "t-1", hint: "detail" });
    expect(s.of("setParameters")[0]).toMatchObject({ degradationPreference: "maintain-resolution", maxBitrate: 2_500_000 });
    s.emit({
      type: "icecandidate",
      peerId: "p-1",
      candidate: { candidate: "candidate:1 1 UDP 1 127.0.0.1 5000 typ host", sdpMid: "video0", sdpMLineIndex: 0 },
    });
    deliver({ kind: "ANSWER", sdp: ANSWER_SDP });
    await vi.waitFor(() => expect(s.of("setRemoteDescription")).toHaveLength(1), { timeout: 30_000 });
    s.emit({ type: "connectionstatechange", peerId: "p-1", state: "connected" });
    expect(states.at(-1)).toEqual(["SHARING"]);
    expect(published[1]).toMatchObject({
      kind: "ICE",
      candidate: { candidate: "candidate:1 1 UDP 1 127.0.0.1 5000 typ host", sdpMid: "video0", sdpMLineIndex: 0 },
    });

    // Two restart requests: one new connection, one offer.
    deliver({ kind: "RESTART" });
    deliver({ kind: "RESTART" });
    await vi.waitFor(() => expect(kinds().filter((kind) => kind === "OFFER")).toHaveLength(2), { timeout: 30_000 });
    expect(states.at(-1)).toEqual(["RECONNECTING"]);
    await flush();
    expect(s.of("closePeer")).toEqual([{ op: "closePeer", peerId: "p-1" }]);
    expect(s.of("createPeer")).toHaveLength(2);
    expect(s.of("addTransceiver").map((entry) => [entry.peerId, entry.trackId])).toEqual([
      ["p-1", "t-1"],
      ["p-2", "t-1"],
    ]);
    expect(s.of("createDataChannel").map((entry) => entry.peerId)).toEqual(["p-1", "p-2"]);
    expect(s.of("stopTrack")).toEqual([]);
    // The old connection's late events no longer count.
    s.emit({ type: "connectionstatechange", peerId: "p-1", state: "failed" });
    deliver({ kind: "ANSWER", sdp: ANSWER_SDP });
    await vi.waitFor(() => expect(s.of("setRemoteDescription").map((entry) => entry.peerId)).toEqual(["p-1", "p-2"]), { timeout: 30_000 });
    s.emit({ type: "connectionstatechange", peerId: "p-2", state: "connected" });
    expect(states.at(-1)).toEqual(["SHARING"]);

    share.stop();
    await flush();
    expect(kinds().at(-1)).toBe("END");
    expect(s.of("closePeer").map((entry) => entry.peerId)).toEqual(["p-1", "p-2"]);
    expect(s.of("stopTrack")).toEqual([{ op: "stopTrack", trackId: "t-1" }]);
  });

  it("the receiver answers on the stand-in, drops a previous connection's candidates, and restarts as a new connection", async () => {
    const { s, published, deliver, kinds } = onPage();
    await flush();
    const streams: (MediaStream | null)[] = [];
    const states: string[] = [];
    const view = new TechnicianScreenView(
      technicianTransport,
      () => true,
      (stream) => streams.push(stream),
      (state) => states.push(state),
    );
    await view.start("s-1");
    await flush();
    expect(s.of("addTransceiver")[0]).toMatchObject({ peerId: "p-1", trackId: null, direction: "recvonly" });
    const stale = { candidate: "candidate:9 1 UDP 1 127.0.0.1 4000 typ host", sdpMid: "video0", sdpMLineIndex: 0, usernameFragment: "zzzz" };
    const fresh = { candidate: "candidate:1 1 UDP 1 127.0.0.1 5000 typ host", sdpMid: "video0", sdpMLineIndex: 0, usernameFragment: "aaaa" };
    deliver({ kind: "ICE", candidate: stale });
    deliver({ kind: "ICE", candidate: fresh });
    deliver({ kind: "OFFER", sdp: OFFER_SDP });
    await vi.waitFor(() => expect(kinds()).toContain("ANSWER"), { timeout: 30_000 });
    expect(published.find((signal) => signal.kind === "ANSWER")).toMatchObject({ sdp: ANSWER_SDP });
    expect(s.of("addIceCandidate").map((entry) => (entry.candidate as { candidate: string }).candidate)).toEqual([fresh.candidate]);

    s.emit({ type: "track", peerId: "p-1", transceiverId: "x-1", trackId: "r-1", mid: "video0" });
    s.emit({ type: "connectionstatechange", peerId: "p-1", state: "connected" });
    expect(states.at(-1)).toBe("CONNECTED");
    expect(streams.at(-1)?.getVideoTracks()[0]).toBe(s.canvases[0].track);

    // The link fails: a new connection here, and a restart request to the customer.
    s.emit({ type: "connectionstatechange", peerId: "p-1", state: "failed" });
    await vi.waitFor(() => expect(kinds()).toContain("RESTART"), { timeout: 30_000 });
    expect(states.at(-1)).toBe("RECONNECTING");
    expect(streams.at(-1)).toBeNull();
    expect(s.canvases[0].track.readyState).toBe("ended");
    await flush();
    expect(s.of("closePeer")).toEqual([{ op: "closePeer", peerId: "p-1" }]);
    expect(s.of("createPeer")).toHaveLength(2);
    deliver({ kind: "OFFER", sdp: OFFER_SDP });
    await vi.waitFor(() => expect(s.of("setLocalDescription").map((entry) => entry.peerId)).toEqual(["p-1", "p-2"]), { timeout: 30_000 });

    view.stop();
    await flush();
    expect(s.of("closePeer").map((entry) => entry.peerId)).toEqual(["p-1", "p-2"]);
    expect(s.scheme.aborted).toBe(1);
  });
});
