// Real-time media for the program's own pages where the web engine has none.
//
// Added at document start to the local views only. Where the engine has no
// RTCPeerConnection, it gives the page the interfaces its assistance code uses (display
// capture, peer connections, transceivers, the data channel) on top of the native side,
// reached through the "velmoRtc" message handler (calls with reply) and
// `window.__velmoRtcEvent` (native events). Received video arrives as encoded units over
// the private scheme; they are decoded with WebCodecs into a canvas whose captured stream
// is the track handed to the page, so a <video> plays it as it would any other.
// An engine that has the real interfaces keeps them: this script then installs nothing.
(() => {
  "use strict";
  if (typeof window.RTCPeerConnection !== "undefined") return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmoRtc;
  if (!handler || typeof handler.postMessage !== "function") return;

  // Own references, so that a page that later replaces them cannot bend the channel.
  const postMessage = handler.postMessage.bind(handler);
  const parseJson = JSON.parse;
  const fetchUrl = typeof window.fetch === "function" ? window.fetch.bind(window) : null;

  const ERROR_NAMES = [
    "NotAllowedError",
    "NotFoundError",
    "NotReadableError",
    "NotSupportedError",
    "InvalidStateError",
    "OperationError",
    "InvalidAccessError",
  ];

  /** The DOMException a refusal of the native side stands for ("<Name>: <message>"). */
  const refusal = (error) => {
    const text = error && typeof error.message === "string" ? error.message : String(error);
    const match = /^([A-Za-z]+): ?([\s\S]*)$/.exec(text);
    if (match && ERROR_NAMES.includes(match[1])) return new DOMException(match[2], match[1]);
    return new DOMException(text, "OperationError");
  };

  /** One call of the native side; resolves with its reply object. */
  const call = (op, args) => {
    let sent;
    try {
      sent = postMessage(Object.assign({ op }, args || {}));
    } catch (error) {
      return Promise.reject(refusal(error));
    }
    return Promise.resolve(sent).then(
      (reply) => {
        if (typeof reply === "string") {
          try {
            return parseJson(reply);
          } catch (error) {
            throw new DOMException("Réponse illisible du module vidéo.", "OperationError");
          }
        }
        return reply === undefined || reply === null ? {} : reply;
      },
      (error) => {
        throw refusal(error);
      },
    );
  };

  const invalidState = (text) => new DOMException(text, "InvalidStateError");

  /** Fires `event` on a target whose `on<type>` property is a handler too. */
  const withHandlers = (target, types) => {
    for (const type of types) {
      target["on" + type] = null;
      target.addEventListener(type, (event) => {
        const handle = target["on" + type];
        if (typeof handle === "function") handle.call(target, event);
      });
    }
  };

  const eventWith = (type, fields) => {
    const event = new Event(type);
    for (const [name, value] of Object.entries(fields)) Object.defineProperty(event, name, { value, enumerable: true });
    return event;
  };

  let serial = 0;
  const localId = (prefix) => {
    serial += 1;
    const random = typeof crypto !== "undefined" && typeof crypto.randomUUID === "function" ? crypto.randomUUID() : String(Math.random()).slice(2);
    return prefix + "-" + serial + "-" + random;
  };

  // ----- Local capture --------------------------------------------------------------

  const localTracks = new Map();

  class VelmoMediaStreamTrack extends EventTarget {
    constructor(trackId, label, settings) {
      super();
      this.kind = "video";
      this.id = trackId;
      this.label = label;
      this.enabled = true;
      this.muted = false;
      this._state = "live";
      this._hint = "";
      this._settings = Object.assign({}, settings);
      withHandlers(this, ["ended", "mute", "unmute"]);
    }

    get readyState() {
      return this._state;
    }

    get contentHint() {
      return this._hint;
    }

    set contentHint(value) {
      const hint = String(value);
      if (!["", "motion", "detail", "text"].includes(hint)) return;
      this._hint = hint;
      if (this._state === "live") call("setContentHint", { trackId: this.id, hint }).catch(() => undefined);
    }

    getSettings() {
      return Object.assign({}, this._settings);
    }

    getConstraints() {
      return {};
    }

    stop() {
      if (this._state === "ended") return;
      this._state = "ended";
      localTracks.delete(this.id);
      call("stopTrack", { trackId: this.id }).catch(() => undefined);
    }

    /** The capture ended on its own (window closed, capture failed). */
    _endedByNative() {
      if (this._state === "ended") return;
      this._state = "ended";
      localTracks.delete(this.id);
      this.dispatchEvent(new Event("ended"));
    }
  }

  class VelmoMediaStream extends EventTarget {
    constructor(tracks) {
      super();
      this.id = localId("stream");
      this._tracks = tracks.slice();
    }

    get active() {
      return this._tracks.some((track) => track.readyState === "live");
    }

    getTracks() {
      return this._tracks.slice();
    }

    getVideoTracks() {
      return this._tracks.filter((track) => track.kind === "video");
    }

    getAudioTracks() {
      return [];
    }

    getTrackById(id) {
      return this._tracks.find((track) => track.id === id) || null;
    }
  }

  /** The frame rate asked for: a number, or the ideal/exact/max of a constraint. */
  const frameRateOf = (video) => {
    const value = video && typeof video === "object" ? video.frameRate : undefined;
    let rate = 15;
    if (typeof value === "number") rate = value;
    else if (value && typeof value === "object") rate = value.exact ?? value.ideal ?? value.max ?? 15;
    if (!Number.isFinite(rate) || rate <= 0) rate = 15;
    const ceiling = value && typeof value === "object" && typeof value.max === "number" ? value.max : 30;
    return Math.max(1, Math.min(rate, ceiling, 60));
  };

  const getDisplayMedia = async (options) => {
    const video = options && options.video !== undefined ? options.video : true;
    if (video === false) throw new TypeError("getDisplayMedia needs video");
    const asked = video && typeof video === "object" ? video.displaySurface : undefined;
    const wanted = typeof asked === "object" && asked !== null ? asked.ideal ?? asked.exact : asked;
    const surface = wanted === "monitor" || wanted === "window" ? wanted : null;
    const reply = await call("getDisplayMedia", { frameRate: frameRateOf(video), surface });
    if (!reply || typeof reply.trackId !== "string" || reply.trackId === "") throw new DOMException("Capture sans piste.", "NotReadableError");
    const track = new VelmoMediaStreamTrack(reply.trackId, typeof reply.label === "string" ? reply.label : "", reply.settings || {});
    localTracks.set(track.id, track);
    return new VelmoMediaStream([track]);
  };

  // ----- Descriptions and candidates ------------------------------------------------

  class RTCSessionDescription {
    constructor(init) {
      const value = init || {};
      this.type = value.type;
      this.sdp = typeof value.sdp === "string" ? value.sdp : "";
    }

    toJSON() {
      return { type: this.type, sdp: this.sdp };
    }
  }

  class RTCIceCandidate {
    constructor(init) {
      const value = init || {};
      const mid = value.sdpMid === undefined ? null : value.sdpMid;
      const index = value.sdpMLineIndex === undefined ? null : value.sdpMLineIndex;
      if (mid === null && index === null) throw new TypeError("sdpMid and sdpMLineIndex are both null");
      this.candidate = typeof value.candidate === "string" ? value.candidate : "";
      this.sdpMid = mid === null ? null : String(mid);
      this.sdpMLineIndex = index === null ? null : Number(index);
      this.usernameFragment = typeof value.usernameFragment === "string" ? value.usernameFragment : null;
      const fields = this.candidate.replace(/^candidate:/, "").split(" ");
      this.foundation = fields[0] || null;
      this.component = fields[1] === "1" ? "rtp" : fields[1] === "2" ? "rtcp" : null;
      this.protocol = fields[2] ? fields[2].toLowerCase() : null;
      this.priority = fields[3] ? Number(fields[3]) : null;
      this.address = fields[4] || null;
      this.port = fields[5] ? Number(fields[5]) : null;
      this.type = fields[6] === "typ" && fields[7] ? fields[7] : null;
    }

    toJSON() {
      const json = { candidate: this.candidate, sdpMid: this.sdpMid, sdpMLineIndex: this.sdpMLineIndex };
      if (this.usernameFragment !== null) json.usernameFragment = this.usernameFragment;
      return json;
    }
  }

  /** The mids of the video sections of a description, in their order. */
  const videoMids = (sdp) => {
    const mids = [];
    for (const section of String(sdp).split(/\r?\nm=/).slice(1)) {
      if (!section.startsWith("video")) continue;
      const mid = /\r?\na=mid:([^\r\n]+)/.exec(section);
      mids.push(mid ? mid[1] : null);
    }
    return mids;
  };

  // ----- Received video -------------------------------------------------------------

  const KIND_CONFIG = 1;
  const KIND_KEY = 2;
  const KIND_DELTA = 3;
  const RECORD_HEADER = 13; // kind, sequence, timestamp
  const RECORD_LIMIT = 16 * 1024 * 1024;
  const DECODE_BACKLOG = 12;
  // The ceiling of the received video's frame rate, as the canvas capture counts it.
  const CAPTURE_RATE = 60;

  /**
   * Splits a body into its records. Each record is whole: a u32 big-endian length of the
   * rest, then kind (u8), sequence (u32) and timestamp in µs (u64), then the payload. A
   * length that does not fit stops the reading; the records before it are kept.
   */
  const parseRecords = (bytes) => {
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const records = [];
    let at = 0;
    while (at < bytes.byteLength) {
      if (bytes.byteLength - at < 4) return { records, error: "longueur tronquée" };
      const length = view.getUint32(at);
      if (length < RECORD_HEADER || length > RECORD_LIMIT || length > bytes.byteLength - at - 4) {
        return { records, error: "longueur invalide " + length };
      }
      const start = at + 4;
      const kind = view.getUint8(start);
      const sequence = view.getUint32(start + 1);
      const timestamp = Number(view.getBigUint64(start + 5));
      const payload = bytes.subarray(start + RECORD_HEADER, start + length);
      records.push({ kind, sequence, timestamp, payload });
      at = start + length;
    }
    return { records, error: null };
  };

  const decodeBase64 = (text) => {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
    return bytes;
  };

  /** The decoder configuration a configuration record carries, or null when it is not one. */
  const readConfig = (payload) => {
    let value;
    try {
      value = parseJson(new TextDecoder().decode(payload));
    } catch (error) {
      return null;
    }
    if (!value || typeof value.codec !== "string") return null;
    const size = (n) => Number.isInteger(n) && n > 0 && n <= 16384;
    if (!size(value.codedWidth) || !size(value.codedHeight)) return null;
    const config = { codec: value.codec, codedWidth: value.codedWidth, codedHeight: value.codedHeight, optimizeForLatency: true };
    if (value.codec.startsWith("avc1.")) {
      if (typeof value.description !== "string") return null;
      try {
        config.description = decodeBase64(value.description);
      } catch (error) {
        return null;
      }
    } else if (value.codec !== "vp8") return null;
    return config;
  };

  const sameConfig = (a, b) => {
    if (!a || !b || a.codec !== b.codec || a.codedWidth !== b.codedWidth || a.codedHeight !== b.codedHeight) return false;
    const x = a.description;
    const y = b.description;
    if (!x || !y) return !x && !y;
    return x.length === y.length && x.every((byte, i) => byte === y[i]);
  };

  /**
   * One received track: fetches the units of `trackId`, decodes them into a canvas and
   * gives the canvas's captured track to the page.
   */
  class VideoReceiver {
    constructor(trackId) {
      this.trackId = trackId;
      this.after = 0;
      this.ended = false;
      this.abort = typeof AbortController === "function" ? new AbortController() : null;
      this.decoder = null;
      this.config = null;
      this.needKey = true;
      this.askKey = false;
      this.canvas = document.createElement("canvas");
      this.canvas.width = 2;
      this.canvas.height = 2;
      // A canvas kept in memory (willReadFrequently): WebKit captures a GPU canvas only when
      // the document paints it, which it does not while the window is hidden or covered.
      this.context = this.canvas.getContext("2d", { alpha: false, willReadFrequently: true });
      // With a frame rate, WebKitGTK stamps each captured frame with its own time; without
      // one it numbers them at 60 a second from zero, which a stream of 15 frames a second
      // soon leaves behind the clock, and the video then drops every frame as late and keeps
      // its first. The rate is only a ceiling: each decoded frame asks for its own capture.
      this.stream = this.canvas.captureStream(CAPTURE_RATE);
      this.track = this.stream.getVideoTracks()[0];
      // The page stops the track to stop receiving: the fetching and the decoder go too.
      const stopTrack = this.track.stop.bind(this.track);
      this.stopTrack = stopTrack;
      this.track.stop = () => this.end(false);
    }

    start() {
      this.loop().catch((error) => {
        console.warn("velmoRtc: réception vidéo arrêtée", error);
        this.end(true);
      });
    }

    /** Ends the track; `announce` fires "ended" (the native track went away). */
    end(announce) {
      if (this.ended) return;
      this.ended = true;
      if (this.abort) this.abort.abort();
      this.closeDecoder();
      this.stopTrack();
      if (announce) this.track.dispatchEvent(new Event("ended"));
    }

    closeDecoder() {
      if (this.decoder && this.decoder.state !== "closed") {
        try {
          this.decoder.close();
        } catch (error) {
          // Already closed by an error.
        }
      }
      this.decoder = null;
    }

    async loop() {
      let failures = 0;
      while (!this.ended) {
        // After a lost unit the next fetch asks for a key unit, so that the picture
        // comes back without waiting for the encoder's next one.
        const url = "velmo://localhost/__rtc/video/" + encodeURIComponent(this.trackId) + "?after=" + this.after + (this.askKey ? "&key=1" : "");
        this.askKey = false;
        let response;
        try {
          response = await fetchUrl(url, { cache: "no-store", signal: this.abort ? this.abort.signal : undefined });
        } catch (error) {
          if (this.ended) return;
          // The scheme answers at once or within a second; a few failures in a row mean
          // the native side is gone.
          failures += 1;
          if (failures >= 3) throw error;
          continue;
        }
        if (this.ended) return;
        if (response.status === 410) {
          this.end(true);
          return;
        }
        if (!response.ok) throw new Error("réponse " + response.status);
        const bytes = new Uint8Array(await response.arrayBuffer());
        if (this.ended) return;
        failures = 0;
        this.take(bytes);
      }
    }

    /** Handles one body; a malformed one keeps its whole records and needs a key unit next. */
    take(bytes) {
      const { records, error } = parseRecords(bytes);
      for (const record of records) {
        if (record.sequence > this.after) this.after = record.sequence;
        this.handle(record);
      }
      if (error !== null) {
        console.warn("velmoRtc: unités vidéo mal formées (" + error + ")");
        this.needKey = true;
        this.askKey = true;
        // Nothing readable: asking again would only get the same body.
        if (records.length === 0) throw new Error(error);
      }
    }

    handle(record) {
      if (record.kind === KIND_CONFIG) {
        const config = readConfig(record.payload);
        if (!config) {
          this.config = null;
          this.closeDecoder();
          this.needKey = true;
          return;
        }
        if (sameConfig(config, this.config) && this.decoder) return;
        this.config = config;
        this.configure();
        return;
      }
      if (record.kind !== KIND_KEY && record.kind !== KIND_DELTA) return;
      const key = record.kind === KIND_KEY;
      if (!this.config) return;
      if (!this.decoder) this.configure();
      if (!this.decoder) return;
      // A decoder that falls behind drops deltas until the next key unit.
      if (!key && (this.needKey || this.decoder.decodeQueueSize > DECODE_BACKLOG)) {
        if (!this.needKey) this.askKey = true;
        this.needKey = true;
        return;
      }
      try {
        this.decoder.decode(new EncodedVideoChunk({ type: key ? "key" : "delta", timestamp: record.timestamp, data: record.payload }));
        if (key) this.needKey = false;
      } catch (error) {
        this.decodeFailed(error);
      }
    }

    configure() {
      this.closeDecoder();
      this.needKey = true;
      const decoder = new VideoDecoder({
        output: (frame) => this.draw(frame),
        error: (error) => {
          if (this.decoder === decoder) this.decodeFailed(error);
        },
      });
      try {
        decoder.configure(this.config);
      } catch (error) {
        console.warn("velmoRtc: configuration vidéo refusée", error);
        try {
          decoder.close();
        } catch (closing) {
          // Nothing more to close.
        }
        this.config = null;
        return;
      }
      this.decoder = decoder;
    }

    /** A failed decode starts again from the last configuration at the next key unit. */
    decodeFailed(error) {
      console.warn("velmoRtc: décodage vidéo en échec", error);
      this.closeDecoder();
      this.needKey = true;
      this.askKey = true;
    }

    draw(frame) {
      try {
        if (this.ended) return;
        const width = frame.displayWidth;
        const height = frame.displayHeight;
        if (this.canvas.width !== width) this.canvas.width = width;
        if (this.canvas.height !== height) this.canvas.height = height;
        this.context.drawImage(frame, 0, 0, width, height);
        if (typeof this.track.requestFrame === "function") this.track.requestFrame();
      } finally {
        frame.close();
      }
    }
  }

  // ----- Peer connections -----------------------------------------------------------

  const peers = new Map();

  const codecsOf = (reply) =>
    Array.isArray(reply && reply.codecs)
      ? reply.codecs
          .filter((codec) => codec && typeof codec.mimeType === "string")
          .map((codec) => {
            const entry = { mimeType: codec.mimeType, clockRate: Number(codec.clockRate) || 90000 };
            if (typeof codec.sdpFmtpLine === "string") entry.sdpFmtpLine = codec.sdpFmtpLine;
            return entry;
          })
      : null;

  // What the native side encodes and decodes, asked once; the interfaces read it
  // synchronously, so until it has answered they report nothing (the page keeps the
  // default order).
  let capabilities = null;
  call("capabilities")
    .then((reply) => {
      capabilities = codecsOf(reply);
    })
    .catch(() => undefined);

  const capabilitiesFor = (kind) => {
    if (kind !== "video" || !capabilities) return null;
    return { codecs: capabilities.map((codec) => Object.assign({}, codec)), headerExtensions: [] };
  };

  class RTCRtpSender {
    constructor(peer, transceiver, track) {
      this._peer = peer;
      this._transceiver = transceiver;
      this._track = track;
      this._parameters = { transactionId: localId("tx"), encodings: [{ active: true }], codecs: [], headerExtensions: [], rtcp: {} };
      this._sent = null;
    }

    get track() {
      return this._track;
    }

    get transport() {
      return null;
    }

    static getCapabilities(kind) {
      return capabilitiesFor(kind);
    }

    async replaceTrack(track) {
      if (track !== null && !(track instanceof VelmoMediaStreamTrack)) throw new TypeError("replaceTrack needs a display capture track");
      if (this._peer._closed) throw invalidState("La connexion est fermée.");
      await this._peer._op(() => ({ op: "replaceTrack", transceiverId: this._transceiver._id, trackId: track ? track.id : null }));
      this._track = track;
    }

    getParameters() {
      const parameters = JSON.parse(JSON.stringify(this._parameters));
      this._sent = parameters.transactionId;
      return parameters;
    }

    async setParameters(parameters) {
      if (!parameters || parameters.transactionId !== this._sent) {
        throw new DOMException("getParameters doit précéder setParameters.", "InvalidModificationError");
      }
      const encodings = Array.isArray(parameters.encodings) ? parameters.encodings : [];
      const limit = encodings.find((encoding) => encoding && typeof encoding.maxBitrate === "number");
      const args = { transceiverId: this._transceiver._id };
      if (typeof parameters.degradationPreference === "string") args.degradationPreference = parameters.degradationPreference;
      if (limit) args.maxBitrate = limit.maxBitrate;
      await this._peer._op(() => Object.assign({ op: "setParameters" }, args, { transceiverId: this._transceiver._id }));
      this._parameters = Object.assign({}, JSON.parse(JSON.stringify(parameters)), { transactionId: localId("tx") });
      this._sent = null;
    }
  }

  class RTCRtpReceiver {
    constructor() {
      this._track = null;
    }

    get track() {
      return this._track;
    }

    static getCapabilities(kind) {
      return capabilitiesFor(kind);
    }
  }

  const DIRECTIONS = ["sendrecv", "sendonly", "recvonly", "inactive"];

  class RTCRtpTransceiver {
    constructor(peer, direction, track) {
      this._peer = peer;
      this._id = null;
      this._direction = direction;
      this._current = null;
      this._mid = null;
      this._stopped = false;
      this._sender = new RTCRtpSender(peer, this, track);
      this._receiver = new RTCRtpReceiver();
    }

    get mid() {
      return this._mid;
    }

    get sender() {
      return this._sender;
    }

    get receiver() {
      return this._receiver;
    }

    get currentDirection() {
      return this._current;
    }

    get direction() {
      return this._direction;
    }

    set direction(value) {
      if (this._peer._closed || this._stopped) throw invalidState("Le transceiver est arrêté.");
      if (!DIRECTIONS.includes(value)) throw new TypeError("direction inconnue : " + value);
      if (value === this._direction) return;
      this._direction = value;
      this._peer._op(() => ({ op: "setDirection", transceiverId: this._id, direction: value })).catch(() => undefined);
    }

    setCodecPreferences(codecs) {
      if (!Array.isArray(codecs)) throw new TypeError("setCodecPreferences needs a list");
      const known = capabilities || [];
      const mimeTypes = [];
      for (const codec of codecs) {
        const mime = codec && typeof codec.mimeType === "string" ? codec.mimeType : "";
        if (!known.some((entry) => entry.mimeType.toLowerCase() === mime.toLowerCase())) {
          throw new DOMException("Codec inconnu : " + mime, "InvalidModificationError");
        }
        if (!mimeTypes.some((entry) => entry.toLowerCase() === mime.toLowerCase())) mimeTypes.push(mime);
      }
      this._peer._op(() => ({ op: "setCodecPreferences", transceiverId: this._id, mimeTypes })).catch(() => undefined);
    }

    stop() {
      if (this._stopped) return;
      this._stopped = true;
      this._direction = "stopped";
      this._current = "stopped";
      this._peer._op(() => ({ op: "setDirection", transceiverId: this._id, direction: "inactive" })).catch(() => undefined);
    }
  }

  class RTCDataChannel extends EventTarget {
    constructor(peer, label, ordered, channelId) {
      super();
      this._peer = peer;
      this._label = label;
      this._ordered = ordered;
      this._id = channelId;
      this._state = "connecting";
      this.binaryType = "arraybuffer";
      withHandlers(this, ["open", "close", "message", "error"]);
    }

    get label() {
      return this._label;
    }

    get ordered() {
      return this._ordered;
    }

    get readyState() {
      return this._state;
    }

    get bufferedAmount() {
      return 0;
    }

    send(data) {
      if (this._state !== "open") throw invalidState("Le canal n’est pas ouvert.");
      if (typeof data !== "string") throw new TypeError("only text messages are carried");
      this._peer._op(() => ({ op: "sendData", channelId: this._id, text: data })).catch(() => undefined);
    }

    close() {
      if (this._state === "closing" || this._state === "closed") return;
      this._state = "closing";
      this._peer
        ._op(() => ({ op: "closeChannel", channelId: this._id }))
        .catch(() => undefined)
        .then(() => this._closed(true));
    }

    _opened() {
      if (this._state !== "connecting") return;
      this._state = "open";
      this.dispatchEvent(new Event("open"));
    }

    _closed(announce) {
      if (this._state === "closed") return;
      this._state = "closed";
      this._peer._channels.delete(this._id);
      if (announce) this.dispatchEvent(new Event("close"));
    }

    _message(text) {
      if (this._state !== "open") return;
      const event = typeof MessageEvent === "function" ? new MessageEvent("message", { data: text }) : eventWith("message", { data: text });
      this.dispatchEvent(event);
    }
  }

  /** A turn:/turns: server needs a user name and a credential; every URL a known scheme. */
  const checkIceServers = (servers) => {
    if (servers === undefined) return [];
    if (!Array.isArray(servers)) throw new TypeError("iceServers must be a list");
    return servers.map((server) => {
      if (!server || typeof server !== "object") throw new TypeError("an ICE server must be an object");
      const urls = typeof server.urls === "string" ? [server.urls] : server.urls;
      if (!Array.isArray(urls) || urls.length === 0 || urls.some((url) => typeof url !== "string")) {
        throw new TypeError("an ICE server needs its urls");
      }
      for (const url of urls) {
        const scheme = /^([a-z]+):/i.exec(url);
        if (!scheme) throw new DOMException("Adresse de serveur ICE illisible : " + url, "SyntaxError");
        const name = scheme[1].toLowerCase();
        if (!["stun", "stuns", "turn", "turns"].includes(name)) throw new DOMException("Serveur ICE non pris en charge : " + url, "NotSupportedError");
        if ((name === "turn" || name === "turns") && (typeof server.username !== "string" || typeof server.credential !== "string")) {
          throw new DOMException("Un serveur TURN demande un nom et un mot de passe.", "InvalidAccessError");
        }
      }
      const entry = { urls: server.urls };
      if (typeof server.username === "string") entry.username = server.username;
      if (typeof server.credential === "string") entry.credential = server.credential;
      return entry;
    });
  };

  class RTCPeerConnection extends EventTarget {
    constructor(configuration) {
      super();
      const config = configuration || {};
      const iceServers = checkIceServers(config.iceServers);
      const bundlePolicy = config.bundlePolicy === undefined ? "balanced" : config.bundlePolicy;
      if (!["balanced", "max-compat", "max-bundle"].includes(bundlePolicy)) throw new TypeError("bundlePolicy inconnue");
      const policy = config.iceTransportPolicy;
      if (policy !== undefined && policy !== "all" && policy !== "relay") throw new TypeError("iceTransportPolicy inconnue");
      this._closed = false;
      this._peerId = null;
      this._transceivers = [];
      this._channels = new Map();
      this._receivers = new Map();
      this._signaling = "stable";
      this._connection = "new";
      this._ice = "new";
      this._local = null;
      this._remote = null;
      withHandlers(this, ["icecandidate", "connectionstatechange", "iceconnectionstatechange", "track", "datachannel"]);
      // Every operation runs after the ones before it, the peer's creation first, so that
      // what the page did synchronously reaches the native side in the same order.
      const created = call("createPeer", Object.assign({ iceServers, bundlePolicy }, policy ? { iceTransportPolicy: policy } : {})).then((reply) => {
        if (typeof reply.peerId !== "string") throw new DOMException("Connexion sans identifiant.", "OperationError");
        this._peerId = reply.peerId;
        if (!this._closed) peers.set(reply.peerId, this);
      });
      this._created = created;
      this._queue = created.catch(() => undefined);
    }

    get signalingState() {
      return this._closed ? "closed" : this._signaling;
    }

    get connectionState() {
      return this._closed ? "closed" : this._connection;
    }

    get iceConnectionState() {
      return this._closed ? "closed" : this._ice;
    }

    get localDescription() {
      return this._local;
    }

    get remoteDescription() {
      return this._remote;
    }

    get currentLocalDescription() {
      return this._signaling === "stable" ? this._local : null;
    }

    get currentRemoteDescription() {
      return this._signaling === "stable" ? this._remote : null;
    }

    /**
     * Queues one native call: `build` makes its arguments once the calls before it are
     * done, and `taken` reads the reply before the next call starts (so that an
     * identifier it names is known to the calls after it).
     */
    _op(build, taken) {
      // A call made before close() still reaches the native side, before closePeer.
      if (this._closed) return Promise.reject(invalidState("La connexion est fermée."));
      const run = this._queue.then(async () => {
        await this._created;
        const args = build();
        const reply = await call(args.op, Object.assign({}, args, { peerId: this._peerId }));
        if (taken) taken(reply);
        return reply;
      });
      this._queue = run.catch(() => undefined);
      return run;
    }

    _checkOpen() {
      if (this._closed) throw invalidState("La connexion est fermée.");
    }

    addTransceiver(trackOrKind, init) {
      this._checkOpen();
      const options = init || {};
      const direction = options.direction === undefined ? "sendrecv" : options.direction;
      if (!DIRECTIONS.includes(direction)) throw new TypeError("direction inconnue : " + direction);
      let track = null;
      if (typeof trackOrKind === "string") {
        if (trackOrKind !== "video") throw new DOMException("Seule la vidéo est prise en charge.", "NotSupportedError");
      } else if (trackOrKind instanceof VelmoMediaStreamTrack) track = trackOrKind;
      else throw new TypeError("addTransceiver needs a display capture track or \"video\"");
      const transceiver = new RTCRtpTransceiver(this, direction, track);
      this._transceivers.push(transceiver);
      this._op(
        () => ({ op: "addTransceiver", trackId: track ? track.id : null, direction }),
        (reply) => {
          transceiver._id = reply.transceiverId;
        },
      ).catch((error) => console.warn("velmoRtc: addTransceiver refusé", error));
      return transceiver;
    }

    getTransceivers() {
      return this._transceivers.slice();
    }

    getSenders() {
      return this._transceivers.map((transceiver) => transceiver.sender);
    }

    getReceivers() {
      return this._transceivers.map((transceiver) => transceiver.receiver);
    }

    createDataChannel(label, init) {
      this._checkOpen();
      const options = init || {};
      const ordered = options.ordered === undefined ? true : Boolean(options.ordered);
      const channel = new RTCDataChannel(this, String(label), ordered, null);
      this._op(
        () => ({ op: "createDataChannel", label: String(label), ordered }),
        (reply) => {
          channel._id = reply.channelId;
          if (channel.readyState !== "closed") this._channels.set(reply.channelId, channel);
        },
      ).catch((error) => {
          console.warn("velmoRtc: canal refusé", error);
          channel._closed(true);
        });
      return channel;
    }

    async createOffer(options) {
      this._checkOpen();
      const offerable = () => {
        if (this._signaling !== "stable" && this._signaling !== "have-local-offer") throw invalidState("Une offre distante attend sa réponse.");
      };
      offerable();
      const iceRestart = Boolean(options && options.iceRestart);
      const reply = await this._op(() => {
        offerable();
        return { op: "createOffer", iceRestart };
      });
      this._checkOpen();
      return new RTCSessionDescription({ type: "offer", sdp: reply.sdp });
    }

    async createAnswer() {
      this._checkOpen();
      if (this._signaling !== "have-remote-offer") throw invalidState("Aucune offre à laquelle répondre.");
      const reply = await this._op(() => {
        if (this._signaling !== "have-remote-offer") throw invalidState("Aucune offre à laquelle répondre.");
        return { op: "createAnswer" };
      });
      this._checkOpen();
      return new RTCSessionDescription({ type: "answer", sdp: reply.sdp });
    }

    /** The signalling state after applying a description of `type`, or an error. */
    _next(type, local) {
      const state = this._signaling;
      if (type === "offer") {
        if (local && (state === "stable" || state === "have-local-offer")) return "have-local-offer";
        if (!local && (state === "stable" || state === "have-remote-offer")) return "have-remote-offer";
      } else if (type === "answer") {
        if (local && state === "have-remote-offer") return "stable";
        if (!local && state === "have-local-offer") return "stable";
      } else {
        throw new TypeError("type de description non pris en charge : " + type);
      }
      throw invalidState("Description " + type + " impossible dans l’état " + state + ".");
    }

    async setLocalDescription(description) {
      this._checkOpen();
      let value = description;
      if (!value || !value.type) {
        value = this._signaling === "have-remote-offer" ? await this.createAnswer() : await this.createOffer();
      }
      const type = value.type;
      const sdp = typeof value.sdp === "string" ? value.sdp : "";
      this._next(type, true);
      await this._op(() => {
        this._next(type, true);
        return { op: "setLocalDescription", type, sdp };
      });
      this._checkOpen();
      this._signaling = this._next(type, true);
      this._local = new RTCSessionDescription({ type, sdp });
      this._described(sdp);
    }

    async setRemoteDescription(description) {
      this._checkOpen();
      if (!description || typeof description.type !== "string" || typeof description.sdp !== "string") {
        throw new TypeError("setRemoteDescription needs a type and an sdp");
      }
      const { type, sdp } = description;
      this._next(type, false);
      await this._op(() => {
        this._next(type, false);
        return { op: "setRemoteDescription", type, sdp };
      });
      this._checkOpen();
      this._signaling = this._next(type, false);
      this._remote = new RTCSessionDescription({ type, sdp });
      this._described(sdp);
    }

    /** Mids from a description; a finished negotiation makes the directions current. */
    _described(sdp) {
      const mids = videoMids(sdp);
      this._transceivers.forEach((transceiver, index) => {
        if (transceiver._mid === null && mids[index]) transceiver._mid = mids[index];
        if (this._signaling === "stable" && !transceiver._stopped) transceiver._current = transceiver._direction;
      });
    }

    async addIceCandidate(candidate) {
      this._checkOpen();
      let init;
      if (candidate === undefined || candidate === null || candidate.candidate === "" || candidate.candidate === undefined) {
        init = { candidate: "", sdpMid: candidate && candidate.sdpMid !== undefined ? candidate.sdpMid : null, sdpMLineIndex: candidate && candidate.sdpMLineIndex !== undefined ? candidate.sdpMLineIndex : null };
      } else {
        const checked = new RTCIceCandidate(candidate);
        init = { candidate: checked.candidate, sdpMid: checked.sdpMid, sdpMLineIndex: checked.sdpMLineIndex };
      }
      await this._op(() => ({ op: "addIceCandidate", candidate: init }));
    }

    close() {
      if (this._closed) return;
      this._closed = true;
      for (const channel of [...this._channels.values()]) channel._closed(false);
      for (const receiver of this._receivers.values()) receiver.end(false);
      this._receivers.clear();
      if (this._peerId !== null) peers.delete(this._peerId);
      // After the calls already made; a peer the native side never created needs none.
      this._queue = this._queue
        .then(() => this._created)
        .then(() => call("closePeer", { peerId: this._peerId }))
        .catch(() => undefined);
    }

    /** One native event for this peer. */
    _event(event) {
      if (this._closed) return;
      switch (event.type) {
        case "icecandidate": {
          const candidate = event.candidate ? new RTCIceCandidate(event.candidate) : null;
          this.dispatchEvent(eventWith("icecandidate", { candidate, url: null }));
          return;
        }
        case "connectionstatechange":
          if (typeof event.state !== "string" || event.state === this._connection) return;
          this._connection = event.state;
          this.dispatchEvent(new Event("connectionstatechange"));
          return;
        case "iceconnectionstatechange":
          if (typeof event.state !== "string" || event.state === this._ice) return;
          this._ice = event.state;
          this.dispatchEvent(new Event("iceconnectionstatechange"));
          return;
        case "track":
          this._track(event);
          return;
        case "datachannel": {
          if (typeof event.channelId !== "string" || this._channels.has(event.channelId)) return;
          const channel = new RTCDataChannel(this, String(event.label), event.ordered !== false, event.channelId);
          this._channels.set(event.channelId, channel);
          this.dispatchEvent(eventWith("datachannel", { channel }));
          return;
        }
        case "channelopen":
        case "channelclose":
        case "channelmessage": {
          const channel = this._channels.get(event.channelId);
          if (!channel) return;
          if (event.type === "channelopen") channel._opened();
          else if (event.type === "channelclose") channel._closed(true);
          else if (typeof event.text === "string") channel._message(event.text);
          return;
        }
        default:
          return;
      }
    }

    _track(event) {
      if (typeof event.trackId !== "string" || this._receivers.has(event.trackId)) return;
      let transceiver = this._transceivers.find((entry) => entry._id !== null && entry._id === event.transceiverId);
      if (!transceiver) {
        // A video section the remote side offered without one of ours.
        transceiver = new RTCRtpTransceiver(this, "recvonly", null);
        transceiver._id = event.transceiverId;
        this._transceivers.push(transceiver);
      }
      if (typeof event.mid === "string") transceiver._mid = event.mid;
      const receiver = new VideoReceiver(event.trackId);
      this._receivers.set(event.trackId, receiver);
      transceiver._receiver._track = receiver.track;
      receiver.start();
      this.dispatchEvent(
        eventWith("track", { track: receiver.track, streams: [receiver.stream], receiver: transceiver.receiver, transceiver }),
      );
    }
  }

  RTCPeerConnection.generateCertificate = () => Promise.reject(new DOMException("Non pris en charge.", "NotSupportedError"));

  const deliver = (event) => {
    if (!event || typeof event !== "object" || typeof event.type !== "string") return;
    if (event.type === "trackended") {
      const track = localTracks.get(event.trackId);
      if (track) track._endedByNative();
      return;
    }
    const peer = peers.get(event.peerId);
    if (peer) peer._event(event);
  };

  Object.defineProperty(window, "__velmoRtcEvent", {
    value: (event) => {
      try {
        deliver(typeof event === "string" ? parseJson(event) : event);
      } catch (error) {
        console.error("velmoRtc:", error);
      }
    },
    writable: false,
    configurable: false,
  });

  const install = (name, value) => Object.defineProperty(window, name, { value, writable: true, configurable: true });
  install("RTCPeerConnection", RTCPeerConnection);
  install("RTCSessionDescription", RTCSessionDescription);
  install("RTCIceCandidate", RTCIceCandidate);
  install("RTCRtpSender", RTCRtpSender);
  install("RTCRtpReceiver", RTCRtpReceiver);
  install("RTCRtpTransceiver", RTCRtpTransceiver);
  install("RTCDataChannel", RTCDataChannel);

  // On the interface's prototype: the engine may drop a DOM wrapper that holds no state of
  // its own and make a new one later, and an own property set here would go with it. The
  // own property stays for an object that is not the engine's (no interface behind it).
  const method = { value: getDisplayMedia, writable: true, configurable: true };
  const devices = navigator.mediaDevices;
  if (devices) {
    const proto = Object.getPrototypeOf(devices);
    if (proto && proto !== Object.prototype) Object.defineProperty(proto, "getDisplayMedia", method);
    Object.defineProperty(devices, "getDisplayMedia", method);
  } else {
    Object.defineProperty(navigator, "mediaDevices", { value: { getDisplayMedia }, writable: true, configurable: true });
  }
})();
