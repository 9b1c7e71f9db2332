// Helpers of the assistance suites: pages whose periods are shortened and whose display
// capture is a canvas stream, the answers of a customer with a session, and a wait that
// reports how long a change took in the page.
import { STATE_LIMIT, baseAnswers } from "./harness.mjs";

/** Runs in the page before its script: shorter periods for the assistance flow. */
export function installTiming(timing) {
  window.__VELMO_ASSIST_TIMING__ = timing;
}

/**
 * Runs in the page: `getDisplayMedia` answers a 640×360 canvas stream (or refuses while
 * `window.__refuseCapture` is set); each capture is kept in `window.__captures`.
 */
export function installFakeCapture(surface) {
  window.__captures = [];
  if (!navigator.mediaDevices) return;
  navigator.mediaDevices.getDisplayMedia = async () => {
    if (window.__refuseCapture) throw new DOMException("refusé", "NotAllowedError");
    const canvas = document.createElement("canvas");
    canvas.width = 640;
    canvas.height = 360;
    const context = canvas.getContext("2d");
    let frame = 0;
    const draw = () => {
      frame += 1;
      context.fillStyle = `hsl(${(frame * 7) % 360} 60% 45%)`;
      context.fillRect(0, 0, 640, 360);
      context.fillStyle = "#fff";
      context.font = "36px sans-serif";
      context.fillText(`Écran du client ${frame}`, 40, 190);
    };
    draw();
    setInterval(draw, 66);
    const stream = canvas.captureStream(15);
    const track = stream.getVideoTracks()[0];
    const settings = track.getSettings.bind(track);
    track.getSettings = () => ({ ...settings(), width: 640, height: 360, ...(surface ? { displaySurface: surface } : {}) });
    window.__captures.push({ stream, track });
    return stream;
  };
}

/** Opens a page, then loads it again with the extra scripts in place before the page script. */
export async function openWith(harness, options, scripts) {
  const opened = await harness.open(options);
  for (const [script, arg] of scripts) await opened.page.addInitScript(script, arg);
  await opened.page.reload();
  return opened;
}

export const capability = (key, authorized = true) => ({ key, implemented: true, enabled: true, authorized });

export function session(overrides = {}) {
  return {
    id: "s-1",
    status: "ACTIVE",
    consentedAt: "2026-12-16T10:00:00Z",
    technicianName: "Léa",
    capabilities: [capability("SCREEN_VIEW"), capability("POINTER_GUIDANCE"), capability("ANNOTATIONS"), capability("MOUSE_CONTROL")],
    ...overrides,
  };
}

export function runtime(sessionValue, overrides = {}) {
  return {
    serverConnected: true,
    lastHeartbeatAt: "1765879200000",
    transportEnabled: true,
    session: sessionValue,
    lastError: null,
    capturePaused: false,
    locallyStopped: false,
    ...overrides,
  };
}

/** A signed-out desktop whose agent knows the given runtime. */
export function customerAnswers(runtimeValue, extra = {}) {
  return {
    ...baseAnswers(),
    get_remote_runtime: runtimeValue,
    remote_attention: null,
    remote_share_state: "monitor-1",
    remote_control_status: { wholeScreen: true, control: false, paused: false },
    remote_control_consent: null,
    remote_guide: null,
    remote_input: null,
    stop_local_session: runtime(null),
    ...extra,
  };
}

/**
 * Resolves with the page time, in ms, from now until `selector` matches (or stops
 * matching with `gone`), watched on every DOM change in the page.
 */
export function msUntil(page, selector, { gone = false, timeout = STATE_LIMIT } = {}) {
  return page.evaluate(
    ([wanted, vanish, limit]) =>
      new Promise((resolve, reject) => {
        const start = performance.now();
        const met = () => (document.querySelector(wanted) === null) === vanish;
        if (met()) return resolve(0);
        const observer = new MutationObserver(() => {
          if (!met()) return;
          observer.disconnect();
          resolve(performance.now() - start);
        });
        observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
        setTimeout(() => {
          observer.disconnect();
          reject(new Error(`${wanted} did not ${vanish ? "go" : "come"} within ${limit} ms`));
        }, limit);
      }),
    [selector, gone, timeout],
  );
}

/** Runs in the page: every data channel the page creates or receives lands in `window.__channels`. */
export function installChannelWatch() {
  window.__channels = [];
  const Original = window.RTCPeerConnection;
  if (!Original) return;
  window.RTCPeerConnection = class extends Original {
    constructor(...args) {
      super(...args);
      this.addEventListener("datachannel", (event) => window.__channels.push(event.channel));
    }
    createDataChannel(...args) {
      const channel = super.createDataChannel(...args);
      window.__channels.push(channel);
      return channel;
    }
  };
}

/** A technician's console: the navigation that offers it, a valid authorisation, one request. */
export const TECHNICIAN = (() => {
  const navigation = { version: 1, sections: [], team: { remoteConsole: true, adminUrl: null }, organization: { id: "org-7" } };
  const authorization = { source: "SERVER", userId: "tech-1", expiresAt: "2999-01-01T00:00:00Z", permissions: ["remote.view"] };
  const queue = [
    {
      requestId: "r-1",
      clientName: "Atelier Durand",
      createdAt: "2026-12-16T09:30:00Z",
      message: "[Urgent] L’imprimante ne répond plus\nAssistance à distance proposée : oui",
      devices: [
        { id: "d-1", name: "Mac de Camille", online: true },
        { id: "d-2", name: "iMac du bureau", online: false },
      ],
    },
  ];
  const context = (overrides = {}) => ({ source: "REAL", connected: true, authorization, session: null, queue, canStart: true, error: null, ...overrides });
  return { navigation, authorization, queue, context };
})();
