// What both ends of an assistance's video link share: its states, texts and limits, the
// capture options, and the peer-connection helpers (H.264 first, closing, sending).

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

export const MAX_SDP = 131_072;
export const MAX_CANDIDATE = 8_192;
export const MAX_SDP_MID = 128;
export const MAX_PENDING_ICE = 256;
const MAX_BITRATE = 2_500_000;

export const displayCaptureOptions = {
  video: { frameRate: { ideal: 15, max: 30 }, displaySurface: "monitor" },
  audio: false,
  monitorTypeSurfaces: "include",
  selfBrowserSurface: "exclude",
} as DisplayMediaStreamOptions;

/** An error raised by the page itself; its text is shown as it stands. */
export class TransportError extends Error {}

export { isObject, stopTracks, type Fields } from "../shared/fields";

type Codec = { mimeType: string };

/** H.264 entries first, every other entry after them, each group in the engine's order. */
export function h264First<T extends Codec>(codecs: readonly T[]): T[] | null {
  const isH264 = (codec: T) => codec.mimeType.toLowerCase() === "video/h264";
  const h264 = codecs.filter(isH264);
  if (h264.length === 0) return null;
  return [...h264, ...codecs.filter((codec) => !isH264(codec))];
}

export function senderCapabilities(): RTCRtpCapabilities | null {
  return typeof RTCRtpSender !== "undefined" && typeof RTCRtpSender.getCapabilities === "function" ? RTCRtpSender.getCapabilities("video") : null;
}

export function receiverCapabilities(): RTCRtpCapabilities | null {
  return typeof RTCRtpReceiver !== "undefined" && typeof RTCRtpReceiver.getCapabilities === "function" ? RTCRtpReceiver.getCapabilities("video") : null;
}

export function preferH264(transceiver: RTCRtpTransceiver, capabilities: RTCRtpCapabilities | null | undefined): void {
  const ordered = h264First(capabilities?.codecs ?? []);
  if (!ordered || typeof transceiver.setCodecPreferences !== "function") return;
  try {
    transceiver.setCodecPreferences(ordered);
  } catch {
    // The engine keeps its default order.
  }
}

export async function limitEncoder(sender: RTCRtpSender): Promise<void> {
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

/**
 * A candidate of an earlier connection: it names an ICE user fragment that the
 * description does not (one without a fragment, or a description without one, is kept).
 */
export function staleCandidate(candidate: { usernameFragment?: unknown }, sdp: string): boolean {
  const fragment = candidate.usernameFragment;
  if (typeof fragment !== "string" || fragment === "") return false;
  const fragments = [...sdp.matchAll(/^a=ice-ufrag:(\S+)\s*$/gm)].map((match) => match[1]);
  return fragments.length > 0 && !fragments.includes(fragment);
}

export function closeChannel(channel: RTCDataChannel): void {
  channel.onmessage = null;
  channel.onopen = null;
  channel.onclose = null;
  channel.close();
}

export function closePeer(peer: RTCPeerConnection): void {
  peer.onicecandidate = null;
  peer.onconnectionstatechange = null;
  peer.ontrack = null;
  peer.ondatachannel = null;
  peer.close();
}

export function sendOn(channel: RTCDataChannel | null, message: unknown): void {
  if (!channel || channel.readyState !== "open") return;
  try {
    channel.send(JSON.stringify(message));
  } catch {
    // A message that cannot leave is dropped, as on a closed channel.
  }
}
