// The customer's side of an assistance as pure rules: when the screen may be shared and
// which card the panel shows for a given status, sender state, held capture and control
// phase. Exported for tests.
import { capabilityUsable, type ControlPhase, type SharedScreenKind } from "./messages";
import type { ShareState } from "./transport";

export type AgentRemoteSession = {
  id?: unknown;
  status?: unknown;
  consentedAt?: unknown;
  technicianName?: unknown;
  capabilities?: unknown;
};

export type RuntimeSnapshot = {
  serverConnected?: unknown;
  transportEnabled?: unknown;
  capturePaused?: unknown;
  locallyStopped?: unknown;
  lastError?: unknown;
  session?: AgentRemoteSession | null;
};

export type AssistanceKind =
  | "ask-screen"
  | "show-screen"
  | "choosing"
  | "connecting"
  | "reconnecting"
  | "ask-control"
  | "control-on"
  | "control-paused"
  | "sharing"
  | "sharing-view-only"
  | "sharing-window"
  | "ready"
  | "ended";

export const MODAL_KINDS: ReadonlySet<AssistanceKind> = new Set(["ask-screen", "show-screen", "choosing", "ask-control"]);
export const ATTENTION_KINDS: ReadonlySet<AssistanceKind> = new Set(["ask-screen", "show-screen", "ask-control"]);
export const ENDED_STATUSES: ReadonlySet<unknown> = new Set(["ENDED", "DECLINED", "REVOKED", "EXPIRED"]);

export const DEFAULT_TECHNICIAN = "Votre technicien Velmo";

export function technicianName(session: AgentRemoteSession | null | undefined): string {
  const name = typeof session?.technicianName === "string" ? session.technicianName.trim() : "";
  return name || DEFAULT_TECHNICIAN;
}

function hasConsent(session: AgentRemoteSession): boolean {
  return session.consentedAt !== undefined && session.consentedAt !== null && session.consentedAt !== "";
}

export function canShareScreen(
  session: AgentRemoteSession | null | undefined,
  transportEnabled: boolean,
  locallyStopped: boolean,
  capturePaused: boolean,
): boolean {
  if (!session || session.status !== "ACTIVE" || !hasConsent(session)) return false;
  if (!transportEnabled || locallyStopped || capturePaused) return false;
  return capabilityUsable(session.capabilities, "SCREEN_VIEW");
}

export type KindInput = {
  status: unknown;
  sender: ShareState;
  held: boolean;
  ended: boolean;
  reachedSharing: boolean;
  phase: ControlPhase;
  screen: SharedScreenKind;
  guide: boolean;
  control: boolean;
};

/** The card to show, decided rule by rule; an end of the assistance overrides them all. */
export function assistanceKind(input: KindInput): AssistanceKind {
  if (input.ended || ENDED_STATUSES.has(input.status)) return "ended";
  // The picker comes first: while it is open the consent question must not offer a second one.
  if (input.sender === "CHOOSING") return "choosing";
  if (input.status === "WAITING_CONSENT" && !input.held) return "ask-screen";
  if (input.sender === "RECONNECTING") return "reconnecting";
  if (input.held || input.sender === "CONNECTING") return "connecting";
  const live = input.status === "ACTIVE" && input.sender === "SHARING";
  if (live) {
    if (input.phase === "asking") return "ask-control";
    if (input.phase === "on") return "control-on";
    if (input.phase === "paused") return "control-paused";
    if (input.screen === "window" && (input.guide || input.control)) return "sharing-window";
    return input.guide ? "sharing" : "sharing-view-only";
  }
  if (input.status === "ACTIVE" || input.status === "AUTHORIZED") return input.reachedSharing ? "ready" : "show-screen";
  return "ended";
}

type EngineScope = {
  RTCPeerConnection?: unknown;
  RTCRtpSender?: unknown;
  navigator?: { mediaDevices?: { getDisplayMedia?: unknown } };
};

/**
 * Whether the web engine has what the customer's share uses: a peer connection that takes a
 * sending transceiver and a data channel, a sender whose track can be replaced, and display
 * capture. Checked before any picker and any consent, so that an engine without them says
 * the share cannot start instead of asking for a screen it could never send.
 */
export function engineCanShare(scope: EngineScope = globalThis as EngineScope): boolean {
  const hasMethod = (owner: unknown, name: string) => {
    const prototype = typeof owner === "function" ? (owner as { prototype?: Record<string, unknown> }).prototype : undefined;
    return typeof prototype?.[name] === "function";
  };
  return (
    hasMethod(scope.RTCPeerConnection, "addTransceiver") &&
    hasMethod(scope.RTCPeerConnection, "createDataChannel") &&
    hasMethod(scope.RTCRtpSender, "replaceTrack") &&
    typeof scope.navigator?.mediaDevices?.getDisplayMedia === "function"
  );
}
