// The media stand-in script in a real engine: Chromium's own peer-connection interfaces
// are removed before the page runs, the script is loaded with a scripted native handler
// in their place, and the customer's page shares its screen through it up to a published
// offer, a connected link and the end of the capture.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { ARTEFACTS, callsOf, startHarness, until } from "./harness.mjs";
import { customerAnswers, installTiming, openWith, runtime, session } from "./assistHarness.mjs";

const SHIM = join(dirname(fileURLToPath(import.meta.url)), "../../../src/platform/linux/webview/rtc_shim.js");
const OFFER_SDP = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:video0\r\na=sendonly\r\n";

/** Runs in the page first: no engine interfaces, and a native handler that logs and answers. */
function installFakeNative(offer) {
  for (const name of Object.getOwnPropertyNames(window)) {
    if (/^(webkit)?RTC/.test(name)) delete window[name];
  }
  window.__rtcOps = [];
  const counters = {};
  const next = (prefix) => `${prefix}-${(counters[prefix] = (counters[prefix] ?? 0) + 1)}`;
  const answers = {
    capabilities: () => ({
      codecs: [
        { mimeType: "video/VP8", clockRate: 90000 },
        { mimeType: "video/H264", clockRate: 90000 },
      ],
    }),
    getDisplayMedia: () => ({ trackId: "t-1", label: "Écran 1", settings: { width: 1400, height: 900, frameRate: 15, displaySurface: "monitor" } }),
    createPeer: () => ({ peerId: next("p") }),
    addTransceiver: () => ({ transceiverId: next("x") }),
    createDataChannel: () => ({ channelId: next("d") }),
    createOffer: () => ({ type: "offer", sdp: offer }),
  };
  window.webkit = {
    messageHandlers: {
      velmoRtc: {
        postMessage: (message) => {
          window.__rtcOps.push(JSON.parse(JSON.stringify(message)));
          const answer = answers[message.op];
          return Promise.resolve(answer ? answer() : {});
        },
      },
    },
  };
}

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

describe("the media stand-in in Chromium", () => {
  test("the customer's share publishes the stand-in's offer, shows the link up and ends with the capture", async () => {
    const lease = { sessionId: "s-1", connectionId: "c-1", iceServers: [{ urls: "stun:127.0.0.1:3478" }], expiresAt: "2999-01-01T00:00:00Z" };
    const answers = customerAnswers(runtime(session()), {
      dudadu_api: { $resources: { "remote-transport": { lease }, "remote-signals": { signals: [] }, "remote-consent": null } },
    });
    const { page } = await openWith(harness, { answers }, [
      [installFakeNative, OFFER_SDP],
      [{ path: SHIM }, undefined],
      [installTiming, { signalPoll: 100 }],
    ]);
    assert.equal(await page.evaluate(() => typeof window.RTCPeerConnection === "function" && typeof window.__velmoRtcEvent), "function");
    await page.locator(".assist-card[data-kind=show-screen]").getByRole("button", { name: "Montrer mon écran" }).click();

    const published = async (kind) =>
      (await callsOf(page, "dudadu_api")).map((call) => call.args.body).filter((body) => body?.action === "signal" && body.kind === kind);
    await until(page, () => window.__mock.calls.some((call) => call.args?.body?.kind === "OFFER"));
    const [offer] = await published("OFFER");
    assert.deepEqual(offer, { action: "signal", role: "AGENT", sessionId: "s-1", connectionId: "c-1", kind: "OFFER", sdp: OFFER_SDP });
    const ops = await page.evaluate(() => window.__rtcOps);
    assert.deepEqual(
      ops.filter((entry) => entry.peerId === "p-1").map((entry) => entry.op),
      ["addTransceiver", "createDataChannel", "setCodecPreferences", "setParameters", "createOffer", "setLocalDescription"],
    );
    assert.deepEqual(
      ops.find((entry) => entry.op === "getDisplayMedia"),
      { op: "getDisplayMedia", frameRate: 15, surface: "monitor" },
    );
    assert.deepEqual(
      ops.find((entry) => entry.op === "createPeer"),
      { op: "createPeer", iceServers: lease.iceServers, bundlePolicy: "max-bundle" },
    );
    assert.deepEqual(ops.find((entry) => entry.op === "setCodecPreferences").mimeTypes, ["video/H264", "video/VP8"]);
    assert.deepEqual(
      ops.find((entry) => entry.op === "setContentHint"),
      { op: "setContentHint", trackId: "t-1", hint: "detail" },
    );
    await page.locator("[data-kind=connecting]").waitFor();

    await page.evaluate(() => {
      window.__velmoRtcEvent({
        type: "icecandidate",
        peerId: "p-1",
        candidate: { candidate: "candidate:1 1 UDP 1 127.0.0.1 5000 typ host", sdpMid: "video0", sdpMLineIndex: 0 },
      });
      window.__velmoRtcEvent({ type: "channelopen", peerId: "p-1", channelId: "d-1" });
      window.__velmoRtcEvent({ type: "connectionstatechange", peerId: "p-1", state: "connected" });
    });
    await page.locator(".assist-bar[data-kind^=sharing]").waitFor();
    const [candidate] = await published("ICE");
    assert.deepEqual(candidate.candidate, { candidate: "candidate:1 1 UDP 1 127.0.0.1 5000 typ host", sdpMid: "video0", sdpMLineIndex: 0 });
    await page.screenshot({ path: join(ARTEFACTS, "rtc-shim-sharing.png") });

    // The shared window closes: the page ends the share and the link.
    await page.evaluate(() => window.__velmoRtcEvent({ type: "trackended", trackId: "t-1" }));
    await until(page, () => window.__rtcOps.some((entry) => entry.op === "closePeer"));
    assert.equal((await published("END")).length, 1);
    await page.locator(".assist-bar[data-kind=ready]").waitFor();
  });
});
