// The media stand-in script in the program's own web engine (WebKitGTK, under Xvfb,
// driven through WebKitWebDriver and the engine's MiniBrowser): the engine has no
// RTCPeerConnection, so the script installs itself; H.264 units made by GStreamer
// (constrained baseline, length-prefixed access units with their avcC record, as the
// native side sends them) come from a loopback server that answers as the private scheme
// does, are decoded with the engine's WebCodecs into the canvas whose track the page puts
// in a <video>; a 410 ends the track.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { createServer as createNetServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { ARTEFACTS } from "./harness.mjs";

const SHIM = join(dirname(fileURLToPath(import.meta.url)), "../../../src/platform/linux/webview/rtc_shim.js");
const MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
const WIDTH = 320;
const HEIGHT = 240;
const FRAMES = 15;

/** Resolves `promise`, or fails after `ms` with `what`. */
function within(ms, what, promise) {
  let timer;
  const limit = new Promise((_resolve, reject) => (timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms)));
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

/** Ends a child started in a process group of its own, with all it started, and waits for it. */
async function end(child) {
  if (!child) return;
  const signal = (name) => {
    try {
      process.kill(-child.pid, name);
    } catch {
      // The group is already gone.
    }
  };
  const running = child.exitCode === null && child.signalCode === null;
  const gone = running ? new Promise((resolve) => child.once("exit", resolve)) : Promise.resolve();
  signal("SIGTERM");
  await within(5_000, "stopping a child", gone).catch(() => undefined);
  signal("SIGKILL");
}

/**
 * Starts `command` in a process group of its own; `announced` resolves with the first line
 * it writes on descriptor 3 (Xvfb's display number, the bus's address).
 */
function announcer(command, args, env = {}) {
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ["ignore", "ignore", "pipe", "pipe"], detached: true });
  child.announced = within(
    10_000,
    command,
    new Promise((resolve, reject) => {
      let text = "";
      child.stdio[3].on("data", (chunk) => {
        text += chunk;
        if (text.includes("\n")) resolve(text.trim());
      });
      child.once("exit", (code) => reject(new Error(`${command} ended (${code})`)));
    }),
  );
  return child;
}

async function freePort() {
  const server = createNetServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

/**
 * The units the native side sends for a red 320×240 screen: GStreamer's byte stream cut
 * into access units, the parameter sets moved into an avcC record, each unit
 * length-prefixed, all as one body of records (configuration first).
 */
function redScreenUnits(folder) {
  const file = join(folder, "red.h264");
  const pipeline = [
    "videotestsrc",
    `num-buffers=${FRAMES}`,
    "pattern=red",
    "!",
    `video/x-raw,width=${WIDTH},height=${HEIGHT},framerate=15/1`,
    "!",
    "x264enc",
    "tune=zerolatency",
    "sliced-threads=false",
    "threads=1",
    "!",
    "video/x-h264,profile=constrained-baseline",
    "!",
    "h264parse",
    "!",
    "video/x-h264,stream-format=byte-stream,alignment=au",
    "!",
    "filesink",
    `location=${file}`,
  ];
  const made = spawnSync("gst-launch-1.0", ["-q", ...pipeline], { env: { ...process.env, GST_REGISTRY: join(folder, "registry.bin") }, timeout: 60_000 });
  assert.equal(made.status, 0, `gst-launch-1.0 failed: ${made.stderr}`);
  const bytes = readFileSync(file);
  const nals = [];
  let start = -1;
  for (let i = 0; i + 3 <= bytes.length;) {
    const three = bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1;
    const four = bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 0 && bytes[i + 3] === 1;
    if (three || four) {
      if (start >= 0) nals.push(bytes.subarray(start, i));
      i += three ? 3 : 4;
      start = i;
    } else i += 1;
  }
  if (start >= 0) nals.push(bytes.subarray(start));
  let sps = null;
  let pps = null;
  const units = [];
  let pending = [];
  for (const nal of nals) {
    const type = nal[0] & 0x1f;
    if (type === 7) sps = nal;
    else if (type === 8) pps = nal;
    else if (type !== 9) pending.push(nal);
    if (type === 1 || type === 5) {
      units.push({ key: pending.some((entry) => (entry[0] & 0x1f) === 5), nals: pending });
      pending = [];
    }
  }
  assert.ok(sps && pps && units.length === FRAMES, `${units.length} access units`);
  const size = (n) => Buffer.from([n >> 8, n & 0xff]);
  const avcc = Buffer.concat([Buffer.from([1, sps[1], sps[2], sps[3], 0xff, 0xe1]), size(sps.length), sps, Buffer.from([1]), size(pps.length), pps]);
  const record = (kind, sequence, timestamp, payload) => {
    const head = Buffer.alloc(17);
    head.writeUInt32BE(13 + payload.length, 0);
    head.writeUInt8(kind, 4);
    head.writeUInt32BE(sequence, 5);
    head.writeBigUInt64BE(BigInt(timestamp), 9);
    return Buffer.concat([head, payload]);
  };
  const codec = `avc1.${[sps[1], sps[2], sps[3]].map((byte) => byte.toString(16).padStart(2, "0")).join("")}`;
  const config = Buffer.from(JSON.stringify({ codec, codedWidth: WIDTH, codedHeight: HEIGHT, description: avcc.toString("base64") }));
  const records = [record(1, 1, 0, config)];
  units.forEach((unit, index) => {
    const payload = Buffer.concat(unit.nals.flatMap((nal) => [Buffer.from([0, 0, 0, 0].map((_, k) => (nal.length >>> (24 - 8 * k)) & 0xff)), nal]));
    records.push(record(unit.key ? 2 : 3, index + 2, index * 66_667, payload));
  });
  return { body: Buffer.concat(records), last: units.length + 1 };
}

// Runs in the page before the stand-in: a native handler that answers the calls the
// receiver makes, and a fetch that takes the private scheme's paths to the loopback server.
const FAKE_NATIVE = `
window.__rtcOps = [];
window.webkit = { messageHandlers: { velmoRtc: { postMessage: (message) => {
  window.__rtcOps.push(message.op);
  const answers = { createPeer: { peerId: "p-" + window.__rtcOps.filter((op) => op === "createPeer").length },
    addTransceiver: { transceiverId: "x-1" }, createDataChannel: { channelId: "d-1" },
    createOffer: { type: "offer", sdp: "v=0\\r\\nm=video 9 UDP/TLS/RTP/SAVPF 96\\r\\na=mid:0\\r\\n" },
    getDisplayMedia: { trackId: "t-1", label: "Écran 1", settings: { width: 1400, height: 900, frameRate: 15, displaySurface: "monitor" } },
    capabilities: { codecs: [{ mimeType: "video/H264", clockRate: 90000 }] } };
  return Promise.resolve(answers[message.op] || {});
} } } };
const engineFetch = window.fetch.bind(window);
window.fetch = (url, init) => engineFetch(String(url).replace("velmo://localhost/", location.origin + "/"), init);
`;

const PAGE = `<!doctype html><html><body style="margin:0;background:#222">
<video id="remote" muted autoplay playsinline style="width:640px;height:480px"></video>
<script src="/fake-native.js"></script><script src="/rtc_shim.js"></script></body></html>`;

describe("the media stand-in in WebKitGTK", () => {
  let folder;
  let server;
  let xvfb;
  let bus;
  let driver;
  let session;
  let webdriver;
  const fetches = [];
  const scheme = { body: null, last: 0, gone: false, waiting: new Set() };

  before(async () => {
    for (const tool of [MINIBROWSER, "/usr/bin/WebKitWebDriver", "/usr/bin/Xvfb", "/usr/bin/gst-launch-1.0", "/usr/bin/dbus-daemon"]) {
      if (!existsSync(tool)) throw new Error(`${tool} is missing: run scripts/setup`);
    }
    mkdirSync(ARTEFACTS, { recursive: true });
    folder = mkdtempSync(join(tmpdir(), "velmo-rtc-webkit-"));
    Object.assign(scheme, redScreenUnits(folder));
    writeFileSync(join(folder, "shim.js"), readFileSync(SHIM));

    // The private scheme's answers: units after the cursor at once, else an empty body
    // within a second, and 410 once the track has ended.
    server = createServer((request, response) => {
      const url = new URL(request.url, "http://127.0.0.1");
      const send = (status, type, body) => {
        response.writeHead(status, { "content-type": type, "cache-control": "no-store" });
        response.end(body);
      };
      if (url.pathname === "/") return send(200, "text/html", PAGE);
      if (url.pathname === "/fake-native.js") return send(200, "text/javascript", FAKE_NATIVE);
      if (url.pathname === "/rtc_shim.js") return send(200, "text/javascript", readFileSync(join(folder, "shim.js")));
      if (url.pathname === "/__rtc/video/r-1") {
        fetches.push(url.search);
        const answer = () => {
          if (scheme.gone) return send(410, "text/plain", "");
          if (Number(url.searchParams.get("after")) < scheme.last) return send(200, "application/octet-stream", scheme.body);
          return send(200, "application/octet-stream", Buffer.alloc(0));
        };
        if (scheme.gone || Number(url.searchParams.get("after")) < scheme.last) return answer();
        const once = () => {
          clearTimeout(timer);
          if (!scheme.waiting.delete(once)) return;
          answer();
        };
        const timer = setTimeout(once, 1_000);
        scheme.waiting.add(once);
        return undefined;
      }
      return send(404, "text/plain", "");
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));

    xvfb = announcer("Xvfb", ["-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1024x768x24"]);
    const display = `:${await xvfb.announced}`;
    // A session bus of the test's own. Without one the browser has GLib start a bus through
    // dbus-launch, which lives outside every group started here; ending the driver at once
    // can leave that bus, and the accessibility bus it started, running after the test.
    // Whatever this bus starts stays in its group, so its end takes that too, and keeps its
    // files (the engine asks for the accessibility bus) in the test's folder.
    bus = announcer("dbus-daemon", ["--session", "--nofork", "--nopidfile", "--print-address=3"], { XDG_CACHE_HOME: join(folder, "cache") });
    const busAddress = await bus.announced;
    const port = await freePort();
    driver = spawn("WebKitWebDriver", [`--port=${port}`], {
      env: {
        ...process.env,
        DISPLAY: display,
        DBUS_SESSION_BUS_ADDRESS: busAddress,
        NO_AT_BRIDGE: "1",
        GST_REGISTRY: join(folder, "registry.bin"),
        XDG_CACHE_HOME: join(folder, "cache"),
      },
      stdio: "ignore",
      // The browser it starts stays in its group, so that the end takes it too.
      detached: true,
    });
    webdriver = async (method, path, body) => {
      const answer = await fetch(`http://127.0.0.1:${port}${path}`, {
        method,
        headers: { "content-type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const json = await answer.json();
      if (!answer.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
      return json.value;
    };
    await within(
      10_000,
      "WebKitWebDriver",
      (async () => {
        for (;;) {
          try {
            if ((await webdriver("GET", "/status")).ready) return;
          } catch {
            // Not listening yet.
          }
          await new Promise((resolve) => setTimeout(resolve, 50));
        }
      })(),
    );
    const created = await within(
      30_000,
      "a MiniBrowser session",
      webdriver("POST", "/session", { capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: MINIBROWSER, args: ["--automation"] } } } }),
    );
    session = created.sessionId;
    await webdriver("POST", `/session/${session}/timeouts`, { script: 90_000 });
    await webdriver("POST", `/session/${session}/url`, { url: `http://127.0.0.1:${server.address().port}/` });
  });

  after(async () => {
    if (session) await within(10_000, "closing the session", webdriver("DELETE", `/session/${session}`)).catch(() => undefined);
    await end(driver);
    await end(bus);
    await end(xvfb);
    for (const wake of [...scheme.waiting]) wake();
    await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  /** Runs `body` in the page as an async function; its result comes back. */
  const inPage = (body, ...args) =>
    webdriver("POST", `/session/${session}/execute/async`, {
      script: `const done = arguments[arguments.length - 1]; (async (...args) => { ${body} })(...Array.from(arguments).slice(0, -1)).then(done, (error) => done({ error: String(error) }));`,
      args,
    });

  test("the engine lacks the interfaces, so the script provides them", async () => {
    const seen = await inPage(
      `return { peer: typeof RTCPeerConnection, channel: typeof RTCDataChannel, event: typeof window.__velmoRtcEvent, decoder: typeof VideoDecoder };`,
    );
    assert.deepEqual(seen, { peer: "function", channel: "function", event: "function", decoder: "function" });
  });

  test("the customer's side runs in the engine: capture, offer, channel and the capture's end", async () => {
    const seen = await inPage(`
      const stream = await navigator.mediaDevices.getDisplayMedia({ video: { frameRate: { ideal: 15, max: 30 } }, audio: false });
      const [track] = stream.getVideoTracks();
      const peer = new RTCPeerConnection({ iceServers: [], bundlePolicy: "max-bundle" });
      const transceiver = peer.addTransceiver(track, { direction: "sendonly", streams: [stream] });
      const channel = peer.createDataChannel("velmo-assist", { ordered: true });
      await peer.setLocalDescription(await peer.createOffer());
      const opened = new Promise((resolve) => (channel.onopen = resolve));
      window.__velmoRtcEvent({ type: "channelopen", peerId: "p-1", channelId: "d-1" });
      await opened;
      channel.send("{}");
      let ended = 0;
      track.addEventListener("ended", () => (ended += 1));
      window.__velmoRtcEvent({ type: "trackended", trackId: "t-1" });
      peer.close();
      await new Promise((resolve) => setTimeout(resolve, 0));
      return { surface: track.getSettings().displaySurface, mid: transceiver.mid, state: peer.signalingState, channel: channel.readyState, ended, track: track.readyState, ops: window.__rtcOps.filter((op) => op !== "capabilities") };
    `);
    assert.deepEqual(seen, {
      surface: "monitor",
      mid: "0",
      state: "closed",
      channel: "closed",
      ended: 1,
      track: "ended",
      ops: ["getDisplayMedia", "createPeer", "addTransceiver", "createDataChannel", "createOffer", "setLocalDescription", "sendData", "closePeer"],
    });
  });

  test("received H.264 units play in a <video> at the sender's size and colour, and a 410 ends the track", async () => {
    await webdriver("POST", `/session/${session}/url`, { url: `http://127.0.0.1:${server.address().port}/?receiving` });
    const played = await inPage(`
      const peer = new RTCPeerConnection({ iceServers: [], bundlePolicy: "max-bundle" });
      peer.addTransceiver("video", { direction: "recvonly" });
      const event = await new Promise((resolve) => {
        peer.ontrack = resolve;
        const announce = () => (window.__rtcOps.includes("addTransceiver") ? window.__velmoRtcEvent({ type: "track", peerId: "p-1", transceiverId: "x-1", trackId: "r-1", mid: "0" }) : setTimeout(announce, 20));
        announce();
      });
      window.__track = event.track;
      window.__ended = 0;
      event.track.addEventListener("ended", () => (window.__ended += 1));
      const video = document.getElementById("remote");
      video.srcObject = new MediaStream([event.track]);
      video.play().catch(() => undefined);
      while (!(video.videoWidth > 0 && video.readyState >= 2)) await new Promise((resolve) => setTimeout(resolve, 50));
      const probe = document.createElement("canvas");
      probe.width = video.videoWidth;
      probe.height = video.videoHeight;
      const context = probe.getContext("2d", { willReadFrequently: true });
      // The video may show a frame before the last decoded one reached it (a busy machine
      // shows the canvas as it was sized, still blank): look until the screen's colour
      // shows, within a minute.
      const deadline = performance.now() + 60000;
      let pixel;
      do {
        context.drawImage(video, 0, 0);
        pixel = Array.from(context.getImageData(probe.width / 2, probe.height / 2, 1, 1).data);
        if (pixel[0] > 200 && pixel[1] < 50 && pixel[2] < 50) break;
        await new Promise((resolve) => setTimeout(resolve, 50));
      } while (performance.now() < deadline);
      return { width: video.videoWidth, height: video.videoHeight, pixel };
    `);
    assert.equal(played.error, undefined, played.error);
    assert.deepEqual([played.width, played.height], [WIDTH, HEIGHT]);
    const [red, green, blue] = played.pixel;
    assert.ok(red > 200 && green < 50 && blue < 50, `centre pixel ${played.pixel}`);
    assert.equal(fetches[0], "?after=0");
    // The reader goes on after the last unit it read; a page that fell behind under load asks
    // for a key unit at the same point.
    assert.ok(
      fetches.some((query) => query === `?after=${scheme.last}` || query === `?after=${scheme.last}&key=1`),
      fetches.join(" "),
    );
    const shot = await webdriver("GET", `/session/${session}/screenshot`);
    writeFileSync(join(ARTEFACTS, "rtc-shim-webkit-received.png"), Buffer.from(shot, "base64"));

    scheme.gone = true;
    for (const wake of [...scheme.waiting]) wake();
    const ended = await inPage(`
      while (window.__ended === 0) await new Promise((resolve) => setTimeout(resolve, 20));
      return { ended: window.__ended, state: window.__track.readyState };
    `);
    assert.deepEqual(ended, { ended: 1, state: "ended" });
  });
});
