// The technician console's decisions as pure functions: access, whether the session may
// be watched, what the status line and the viewer say, request texts and durations.
import { capabilityUsable, peerCapabilities, type ClientState } from "../messages";
import { parseDate } from "../../helpers";
import { systemOfVersion, systemRewrite } from "../../shared/hostSystem";

export type AssistMode = "view" | "show" | "annotate" | "control";
export type AnnotationTool = "ARROW" | "RECTANGLE";

export type TechnicianSession = {
  id?: unknown;
  status?: unknown;
  consentedAt?: unknown;
  capabilities?: unknown;
  clientName?: unknown;
  deviceName?: unknown;
  /** The customer's kernel name and release, as their computer's identity reports it. */
  osVersion?: unknown;
  startedAt?: unknown;
  endedAt?: unknown;
  elapsedSeconds?: unknown;
};
export type TechnicianAuthorization = { source?: unknown; userId?: unknown; expiresAt?: unknown; permissions?: unknown };
export type QueueDevice = { id?: unknown; name?: unknown; online?: unknown };
export type QueueRequest = { requestId?: unknown; clientName?: unknown; createdAt?: unknown; message?: unknown; devices?: unknown };

export type TechnicianContext = {
  source: "REAL" | "DEMO" | "UNAVAILABLE" | string;
  connected: boolean;
  authorization: TechnicianAuthorization | null;
  session: TechnicianSession | null;
  queue?: QueueRequest[];
  canStart?: boolean;
  error: string | null;
};

export const EMPTY_CONTEXT: TechnicianContext = { source: "UNAVAILABLE", connected: false, authorization: null, session: null, error: null };
export const ENDED_SESSION_STATUSES: ReadonlySet<unknown> = new Set(["ENDED", "DECLINED", "REVOKED", "EXPIRED"]);

function authorizationValid(authorization: TechnicianAuthorization | null | undefined, now: number): boolean {
  if (!authorization || authorization.source !== "SERVER") return false;
  const expires = parseDate(authorization.expiresAt);
  if (!expires || expires.getTime() <= now) return false;
  return Array.isArray(authorization.permissions) && authorization.permissions.includes("remote.view");
}

export function hasTechnicianAccess(context: TechnicianContext, now: number = Date.now()): boolean {
  return context.source === "REAL" && context.connected === true && authorizationValid(context.authorization, now);
}

export function canViewSession(
  session: TechnicianSession | null | undefined,
  authorization: TechnicianAuthorization | null | undefined,
  connected: boolean,
  now: number = Date.now(),
): boolean {
  if (!connected || !session || session.status !== "ACTIVE") return false;
  if (session.consentedAt === undefined || session.consentedAt === null || session.consentedAt === "") return false;
  return authorizationValid(authorization, now) && capabilityUsable(session.capabilities, "SCREEN_VIEW");
}

/** Hours, minutes and seconds, each at least two digits; negative counts as 0. */
export function formatDuration(seconds: number): string {
  const total = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const two = (value: number) => String(value).padStart(2, "0");
  return `${two(Math.floor(total / 3600))}:${two(Math.floor((total % 3600) / 60))}:${two(total % 60)}`;
}

export function elapsedSeconds(session: TechnicianSession | null | undefined, now: number = Date.now()): number | null {
  if (!session) return null;
  const started = parseDate(session.startedAt);
  if (session.status === "ACTIVE") return started ? Math.max(0, Math.floor((now - started.getTime()) / 1000)) : null;
  if (session.elapsedSeconds !== undefined) {
    const value = session.elapsedSeconds;
    return typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : null;
  }
  const ended = parseDate(session.endedAt);
  if (!started || !ended) return null;
  const span = Math.floor((ended.getTime() - started.getTime()) / 1000);
  return span >= 0 ? span : null;
}

const LEADING_TAG = /^\[[a-zà-ü]+\]\s*/i;
const REMOTE_HELP = "Assistance à distance proposée";

export function requestSummary(message: unknown): string {
  let text = typeof message === "string" ? message : "";
  text = text.replace(LEADING_TAG, "");
  const cut = text.indexOf(REMOTE_HELP);
  if (cut >= 0) text = text.slice(0, cut).replace(/\n$/, "");
  text = text.trim();
  return text || "Demande d’assistance";
}

export function acceptsRemoteHelp(message: unknown): boolean {
  return typeof message === "string" && /Assistance à distance proposée\s*:\s*oui/i.test(message);
}

export { dayAndTime as requestTime } from "../../helpers";

export function availability(capabilities: unknown, client: ClientState | null): { guide: boolean; control: boolean } {
  const caps = peerCapabilities(capabilities);
  return {
    guide: caps.guide && client?.guide === true,
    control: caps.control && client?.screen === "whole" && client.control !== "unavailable",
  };
}

export type StatusLine = { tone: "wait" | "warn" | "live" | "info"; text: string };

/** What protects a window on the customer's computer, named by the system their session reports. */
function protectedWindowText(osVersion: unknown): string {
  const system = systemOfVersion(osVersion);
  if (!system) return "Le système du client protège cette fenêtre : demandez au client de cliquer lui-même.";
  return systemRewrite("Windows protège cette fenêtre (administrateur) : demandez au client de cliquer lui-même.", system);
}

export function modeStatus(mode: AssistMode, client: ClientState | null, channelOpen: boolean, regained: boolean, customerOsVersion?: unknown): StatusLine {
  if (!channelOpen || !client) return { tone: "wait", text: "Liaison avec l’ordinateur du client en préparation…" };
  const guiding = mode === "show" || mode === "annotate";
  if (mode === "control" && client.notice === "blocked") {
    return { tone: "warn", text: protectedWindowText(customerOsVersion) };
  }
  if (guiding && !client.guide && client.screen === "window") {
    return { tone: "warn", text: "Le client montre une seule fenêtre : demandez-lui de partager son écran entier." };
  }
  if (guiding && !client.guide) return { tone: "warn", text: "Les indications ne sont pas ouvertes pour cette assistance." };
  if (mode === "show") return { tone: "live", text: "Votre pointeur apparaît chez le client. Cliquez pour faire un halo." };
  if (mode === "annotate") return { tone: "live", text: "Tracez sur l’image : le client voit vos flèches et vos cadres." };
  if (mode === "control") {
    switch (client.control) {
      case "unavailable":
        return client.screen === "window"
          ? { tone: "warn", text: "Prise en main impossible : le client doit partager son écran entier." }
          : { tone: "warn", text: "La prise en main n’est pas ouverte pour cette assistance." };
      case "asking":
        return { tone: "wait", text: "En attente de l’accord du client…" };
      case "declined":
        return { tone: "warn", text: "Le client a refusé la prise en main." };
      case "on":
        return { tone: "live", text: "Vous avez la main. Le clavier est transmis tant que l’image est sélectionnée." };
      case "paused":
        return { tone: "warn", text: "Le client a repris la main : il utilise sa souris. Attendez qu’il ait fini." };
      default:
        return regained ? { tone: "warn", text: "Le client a repris la main." } : { tone: "wait", text: "Demande envoyée au client…" };
    }
  }
  if (client.screen === "window") {
    return {
      tone: "info",
      text: "Le client montre une seule fenêtre. Pour lui montrer où cliquer ou prendre la main, demandez-lui de partager son écran entier.",
    };
  }
  return { tone: "info", text: "Vous regardez l’écran du client." };
}

export function sessionBadge(status: unknown): string {
  if (status === "WAITING_CONSENT") return "En attente de l’accord du client";
  if (status === "AUTHORIZED") return "Accord reçu, démarrage…";
  if (status === "ACTIVE") return "Assistance en cours";
  return "Assistance terminée";
}

export function viewerPlaceholder(session: TechnicianSession | null, connected: boolean, streamError: boolean): { title: string; text: string } {
  const title = (() => {
    if (!session) return "Prêt à assister un client";
    if (ENDED_SESSION_STATUSES.has(session.status)) return "Assistance terminée";
    if (!connected) return "Reconnexion…";
    if (session.status === "WAITING_CONSENT") return "En attente de l’autorisation du client";
    if (session.status === "AUTHORIZED") return "Autorisation reçue";
    if (streamError) return "Le flux distant a été interrompu";
    if (session.status === "ACTIVE") return "Session active";
    return "Assistance en attente";
  })();
  const text = (() => {
    if (!session) return "Choisissez une demande pour commencer.";
    if (ENDED_SESSION_STATUSES.has(session.status)) return "Le flux et les commandes de cette session sont coupés.";
    if (!connected) return "Les commandes restent désactivées pendant la coupure.";
    if (session.status === "AUTHORIZED") return "Connexion à l’appareil…";
    if (session.status === "ACTIVE") return "Le client doit cliquer sur « Montrer mon écran » dans Mon Velmo et choisir son écran.";
    return "Le client voit votre demande dans Mon Velmo et doit l’accepter.";
  })();
  return { title, text };
}

export function endNotice(name: string, endedHere: boolean): string {
  if (endedHere) return `L’assistance avec ${name} est terminée.`;
  const upper = name.charAt(0).toUpperCase() + name.slice(1);
  return `${upper} a terminé l’assistance (ou n’a pas donné son accord).`;
}
