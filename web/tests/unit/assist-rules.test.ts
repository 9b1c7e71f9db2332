import { describe, expect, it } from "vitest";
import { assistanceKind, canShareScreen, engineCanShare, technicianName, type KindInput } from "../../src/assistance/assistanceRules";
import { checkLease, nextCursor } from "../../src/assistance/signalling";
import { h264First } from "../../src/assistance/transport";
import {
  formatDuration,
  elapsedSeconds,
  requestSummary,
  acceptsRemoteHelp,
  modeStatus,
  hasTechnicianAccess,
} from "../../src/assistance/technician/consoleRules";

const view = { key: "SCREEN_VIEW", implemented: true, enabled: true, authorized: true };
const active = { id: "s1", status: "ACTIVE", consentedAt: "2026-12-16T10:00:00Z", capabilities: [view] };

describe("sharing permission", () => {
  it.each([
    [active, true, false, false, true],
    [{ ...active, consentedAt: undefined }, true, false, false, false],
    [{ ...active, status: "AUTHORIZED" }, true, false, false, false],
    [active, false, false, false, false],
    [active, true, true, false, false],
    [active, true, false, true, false],
    [{ ...active, capabilities: [{ ...view, enabled: false }] }, true, false, false, false],
  ])("%j transport %s stopped %s paused %s → %s", (session, transport, stopped, paused, expected) => {
    expect(canShareScreen(session, transport, stopped, paused)).toBe(expected);
  });

  it("names the technician, or the default", () => {
    expect(technicianName({ technicianName: "  " })).toBe("Votre technicien Velmo");
    expect(technicianName({ technicianName: "Léa" })).toBe("Léa");
  });
});

describe("what the engine must have to share a screen", () => {
  class Peer {
    addTransceiver() {}
    createDataChannel() {}
  }
  class Sender {
    replaceTrack() {}
  }
  const full = { RTCPeerConnection: Peer, RTCRtpSender: Sender, navigator: { mediaDevices: { getDisplayMedia: () => null } } };
  it.each([
    ["everything", full, true],
    ["no peer connection", { ...full, RTCPeerConnection: undefined }, false],
    [
      "a peer connection without data channels",
      {
        ...full,
        RTCPeerConnection: class {
          addTransceiver() {}
        },
      },
      false,
    ],
    [
      "a peer connection without transceivers",
      {
        ...full,
        RTCPeerConnection: class {
          createDataChannel() {}
        },
      },
      false,
    ],
    ["no sender", { ...full, RTCRtpSender: undefined }, false],
    ["no display capture", { ...full, navigator: { mediaDevices: {} } }, false],
    ["no media devices", { ...full, navigator: {} }, false],
  ])("%s", (_name, scope, expected) => {
    expect(engineCanShare(scope)).toBe(expected);
  });
});

describe("card kind", () => {
  const base: KindInput = {
    status: "ACTIVE",
    sender: "SHARING",
    held: false,
    ended: false,
    reachedSharing: true,
    phase: "off",
    screen: "whole",
    guide: true,
    control: true,
  };
  it.each<[Partial<KindInput>, string]>([
    [{ status: "WAITING_CONSENT", sender: "IDLE" }, "ask-screen"],
    [{ status: "WAITING_CONSENT", sender: "CHOOSING" }, "choosing"],
    [{ status: "WAITING_CONSENT", sender: "IDLE", held: true }, "connecting"],
    [{ sender: "RECONNECTING" }, "reconnecting"],
    [{ sender: "CONNECTING" }, "connecting"],
    [{ phase: "asking" }, "ask-control"],
    [{ phase: "on" }, "control-on"],
    [{ phase: "paused" }, "control-paused"],
    [{ screen: "window" }, "sharing-window"],
    [{ screen: "window", guide: false, control: false }, "sharing-view-only"],
    [{}, "sharing"],
    [{ guide: false }, "sharing-view-only"],
    [{ sender: "STOPPED" }, "ready"],
    [{ sender: "IDLE", reachedSharing: false }, "show-screen"],
    [{ status: "AUTHORIZED", sender: "IDLE", reachedSharing: false }, "show-screen"],
    [{ status: "AUTHORIZED", sender: "SHARING", phase: "on" }, "ready"],
    [{ status: "REVOKED" }, "ended"],
    [{ ended: true, phase: "on" }, "ended"],
    [{ status: "DECLINED", sender: "CHOOSING" }, "ended"],
    [{ status: "SOMETHING", sender: "IDLE" }, "ended"],
  ])("%j → %s", (change, kind) => {
    expect(assistanceKind({ ...base, ...change })).toBe(kind);
  });
});

describe("lease checks", () => {
  const now = Date.parse("2026-12-16T10:00:00Z");
  const lease = { sessionId: "s1", connectionId: "c1", iceServers: [], expiresAt: "2026-12-16T10:05:00Z" };
  it.each([
    [lease, true],
    [{ ...lease, sessionId: "s2" }, false],
    [{ ...lease, connectionId: "" }, false],
    [{ ...lease, iceServers: undefined }, false],
    [{ ...lease, iceServers: {} }, false],
    [{ ...lease, expiresAt: "bientôt" }, false],
    [{ ...lease, expiresAt: "2026-12-16T10:00:00Z" }, false],
    [null, false],
  ])("%j → %s", (value, accepted) => {
    expect(checkLease(value, "s1", now) !== null).toBe(accepted);
  });

  it("moves the poll cursor only forward, on safe integers below 2^53 − 1", () => {
    expect(nextCursor(-1, 0)).toBe(0);
    expect(nextCursor(5, 3)).toBe(5);
    expect(nextCursor(5, 6.5)).toBe(5);
    expect(nextCursor(5, "7")).toBe(5);
    expect(nextCursor(5, Number.MAX_SAFE_INTEGER)).toBe(5);
  });

  it("puts H.264 first and keeps every other codec after it", () => {
    const codecs = [{ mimeType: "video/VP8" }, { mimeType: "video/H264", id: 1 }, { mimeType: "video/rtx" }, { mimeType: "video/h264", id: 2 }];
    expect(h264First(codecs)?.map((codec) => codec.mimeType)).toEqual(["video/H264", "video/h264", "video/VP8", "video/rtx"]);
    expect(h264First([{ mimeType: "video/VP8" }])).toBeNull();
  });
});

describe("console texts", () => {
  it.each([
    [3725, "01:02:05"],
    [360_000, "100:00:00"],
    [-4, "00:00:00"],
    [59.9, "00:00:59"],
    [Number.NaN, "00:00:00"],
  ])("formatDuration(%s) = %s", (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });

  it("reads the elapsed time by status", () => {
    const now = Date.parse("2026-12-16T10:01:00Z");
    expect(elapsedSeconds({ status: "ACTIVE", startedAt: "2026-12-16T10:00:00Z" }, now)).toBe(60);
    expect(elapsedSeconds({ status: "ACTIVE", startedAt: "jamais" }, now)).toBeNull();
    expect(elapsedSeconds({ status: "ENDED", elapsedSeconds: 42 }, now)).toBe(42);
    expect(elapsedSeconds({ status: "ENDED", elapsedSeconds: -1 }, now)).toBeNull();
    expect(elapsedSeconds({ status: "ENDED", startedAt: "2026-12-16T10:00:00Z", endedAt: "2026-12-16T10:00:30Z" }, now)).toBe(30);
    expect(elapsedSeconds({ status: "ENDED", startedAt: "2026-12-16T10:00:30Z", endedAt: "2026-12-16T10:00:00Z" }, now)).toBeNull();
  });

  it("summarises a request and sees the remote-help answer", () => {
    const message = "[Urgent] L’imprimante ne répond plus\nAssistance à distance proposée : OUI";
    expect(requestSummary(message)).toBe("L’imprimante ne répond plus");
    expect(acceptsRemoteHelp(message)).toBe(true);
    expect(acceptsRemoteHelp("Assistance à distance proposée: non")).toBe(false);
    expect(requestSummary("[Info]   ")).toBe("Demande d’assistance");
  });

  it("needs a real, live server authorisation with remote.view", () => {
    const now = Date.parse("2026-12-16T10:00:00Z");
    const authorization = { source: "SERVER", userId: "u", expiresAt: "2026-12-16T11:00:00Z", permissions: ["remote.view"] };
    const context = { source: "REAL", connected: true, authorization, session: null, error: null };
    expect(hasTechnicianAccess(context, now)).toBe(true);
    expect(hasTechnicianAccess({ ...context, authorization: { ...authorization, expiresAt: "2026-12-16T09:00:00Z" } }, now)).toBe(false);
    expect(hasTechnicianAccess({ ...context, authorization: { ...authorization, permissions: [] } }, now)).toBe(false);
    expect(hasTechnicianAccess({ ...context, source: "DEMO" }, now)).toBe(false);
  });

  it("words the status line by mode and customer state", () => {
    const state = { t: "state" as const, screen: "whole" as const, guide: true, control: "off" as const, notice: null };
    expect(modeStatus("show", null, true, false).text).toBe("Liaison avec l’ordinateur du client en préparation…");
    expect(modeStatus("control", { ...state, notice: "blocked" }, true, false).text).toContain("protège cette fenêtre");
    // The customer's system comes from their session, never from this console's browser.
    const blocked = (osVersion: unknown) => modeStatus("control", { ...state, notice: "blocked" }, true, false, osVersion).text;
    expect(blocked("Windows_NT 10.0")).toBe("Windows protège cette fenêtre (administrateur) : demandez au client de cliquer lui-même.");
    expect(blocked("Darwin 23.4.0")).toBe("macOS protège cette fenêtre (administrateur) : demandez au client de cliquer lui-même.");
    expect(blocked("Linux 6.1.0-18-amd64")).toBe("Linux protège cette fenêtre (administrateur) : demandez au client de cliquer lui-même.");
    expect(blocked(undefined)).toBe("Le système du client protège cette fenêtre : demandez au client de cliquer lui-même.");
    expect(modeStatus("annotate", { ...state, guide: false, screen: "window" }, true, false).text).toBe(
      "Le client montre une seule fenêtre : demandez-lui de partager son écran entier.",
    );
    expect(modeStatus("control", state, true, true).text).toBe("Le client a repris la main.");
    expect(modeStatus("control", state, true, false).text).toBe("Demande envoyée au client…");
    expect(modeStatus("control", { ...state, control: "paused" }, true, false).tone).toBe("warn");
    expect(modeStatus("view", { ...state, screen: "window" }, true, false).tone).toBe("info");
  });
});
