// The technician's console: open requests, the customer's screen, the guidance and
// control modes, and the end of the assistance. Everything goes through the provider's
// server and the in-page video link; nothing here needs a native assistance command.
import { useCallback, useEffect, useRef, useState } from "react";
import { ArrowUpRight, Eraser, Eye, Maximize, MousePointerClick, PenLine, Pointer, RefreshCw, Square, TriangleAlert } from "lucide-react";
import { cleanError } from "../../bridge";
import type { ScreenTransport } from "../signalling";
import { AssistSurface, type Annotation } from "./AssistSurface";
import {
  ENDED_SESSION_STATUSES,
  acceptsRemoteHelp,
  availability,
  endNotice,
  formatDuration,
  hasTechnicianAccess,
  modeStatus,
  requestSummary,
  requestTime,
  sessionBadge,
  viewerPlaceholder,
  type AnnotationTool,
  type AssistMode,
  type QueueDevice,
  type QueueRequest,
  type TechnicianContext,
  type TechnicianSession,
} from "./consoleRules";
import { TIMING } from "../timing";
import { useElapsedSeconds, useRemoteStream, useTechnicianContext, type RemoteStream, type TechnicianProvider } from "./technicianHooks";
import { textOr } from "../../shared/fields";

export const END_NOT_CONFIRMED = "La fin d’assistance n’a pas été confirmée par Velmo. Les commandes restent désactivées.";

const MODES: { mode: AssistMode; label: string; icon: React.ReactNode }[] = [
  { mode: "view", label: "Voir", icon: <Eye size={16} aria-hidden="true" /> },
  { mode: "show", label: "Montrer", icon: <Pointer size={16} aria-hidden="true" /> },
  { mode: "annotate", label: "Annoter", icon: <PenLine size={16} aria-hidden="true" /> },
  { mode: "control", label: "Contrôler", icon: <MousePointerClick size={16} aria-hidden="true" /> },
];

export function ConsoleSummary({ queue }: { queue: QueueRequest[] }) {
  const devices = queue.flatMap((request) => (Array.isArray(request.devices) ? (request.devices as QueueDevice[]) : []));
  const online = devices.filter((device) => device?.online === true).length;
  const accepting = queue.filter((request) => acceptsRemoteHelp(request.message)).length;
  return (
    <section className="console-summary">
      <div className="console-eyebrow">Velmo Admin · Assistance</div>
      <h2>Aide à distance</h2>
      <p>Voir l’écran d’un client, lui montrer où cliquer ou prendre la main : toujours avec son accord, et il peut tout arrêter à tout moment.</p>
      <div className="console-kpis" aria-label="Indicateurs">
        <div className="console-counter" data-tone={queue.length > 0 ? "warn" : undefined}>
          <strong>{queue.length}</strong>
          <span>Demandes ouvertes</span>
        </div>
        <div className="console-counter" data-tone={online > 0 ? "ok" : undefined}>
          <strong>{online}</strong>
          <span>Ordinateurs en ligne</span>
        </div>
        <div className="console-counter">
          <strong>{accepting}</strong>
          <span>Acceptent l’aide à distance</span>
        </div>
      </div>
    </section>
  );
}

export function RequestQueue(props: { queue: QueueRequest[]; canStart: boolean; provider: TechnicianProvider }) {
  const { queue, canStart, provider } = props;
  const [sending, setSending] = useState<string | null>(null);
  const [result, setResult] = useState<{ text: string; failed: boolean } | null>(null);
  const ask = async (deviceId: string, requestId: string) => {
    if (sending !== null) return;
    setSending(deviceId);
    try {
      await provider.requestConsent(deviceId, requestId);
      setResult({ text: "Demande envoyée : le client doit accepter dans Mon Velmo (5 minutes).", failed: false });
    } catch (error) {
      setResult({ text: cleanError(error), failed: true });
    } finally {
      setSending(null);
    }
  };
  return (
    <section className="request-queue">
      <h2>Demandes d’assistance ({queue.length})</h2>
      {result ? (
        <p className={result.failed ? "request-result tone-warning" : "request-result tone-success"} role={result.failed ? "alert" : "status"}>
          {result.text}
        </p>
      ) : null}
      {queue.length === 0 ? (
        <div className="request-empty">
          <strong>Aucune demande ouverte</strong>
          <p>Les demandes envoyées par vos clients depuis Mon Velmo apparaîtront ici.</p>
        </div>
      ) : (
        <ul className="request-list">
          {queue.map((request, index) => {
            const devices = Array.isArray(request.devices) ? (request.devices as QueueDevice[]) : [];
            const requestId = textOr(request.requestId, "");
            return (
              <li key={requestId || index} className="request-item">
                <div className="request-head">
                  <strong>{textOr(request.clientName, "Client")}</strong>
                  <span className="request-time">{requestTime(request.createdAt)}</span>
                </div>
                <p className="request-summary">{requestSummary(request.message)}</p>
                {acceptsRemoteHelp(request.message) ? <span className="request-tag">Accepte l’aide à distance</span> : null}
                {devices.length === 0 ? (
                  <p className="request-none">Aucun ordinateur relié à Mon Velmo pour ce client</p>
                ) : (
                  <ul className="request-devices">
                    {devices.map((device, position) => {
                      const id = textOr(device?.id, "");
                      const name = textOr(device?.name, "Ordinateur");
                      const online = device?.online === true;
                      return (
                        <li key={id || position} className="request-device" data-online={online ? "" : undefined}>
                          <span>{name}</span>
                          <span className={online ? "request-online tone-success" : "request-online"}>{online ? "en ligne" : "hors ligne"}</span>
                          {online && canStart ? (
                            <button
                              type="button"
                              className="assist-button small"
                              aria-label={`Demander l’accord · ${name}`}
                              disabled={sending !== null || !id}
                              onClick={() => void ask(id, requestId)}
                            >
                              {sending === id ? "Envoi…" : "Demander l’accord"}
                            </button>
                          ) : online ? (
                            <span className="request-right">droit « démarrer » requis</span>
                          ) : null}
                        </li>
                      );
                    })}
                  </ul>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

export function SessionBar(props: { session: TechnicianSession; connected: boolean; ending: boolean; onEnd(): void }) {
  const { session, connected, ending, onEnd } = props;
  const elapsed = useElapsedSeconds(session);
  const over = ENDED_SESSION_STATUSES.has(session.status);
  const live = session.status === "ACTIVE" && connected;
  return (
    <section className="session-bar" aria-label="Assistance en cours">
      <div className="session-names">
        <strong>{textOr(session.clientName, "Client")}</strong>
        <span>{textOr(session.deviceName, "Ordinateur")}</span>
      </div>
      <span className={live ? "dudadu-badge tone-success" : "dudadu-badge tone-neutral"}>{sessionBadge(session.status)}</span>
      {elapsed !== null ? <span className="session-elapsed">{formatDuration(elapsed)}</span> : null}
      <button type="button" className="assist-button danger" disabled={over || ending} onClick={onEnd}>
        {session.status === "ACTIVE" ? "Terminer l’assistance" : "Annuler la demande"}
      </button>
    </section>
  );
}

export function ConfirmDialog(props: { title: string; text: string; confirm: string; pending: boolean; onCancel(): void; onConfirm(): void }) {
  const { pending, onCancel } = props;
  const first = useRef<HTMLButtonElement | null>(null);
  useEffect(() => first.current?.focus(), []);
  return (
    <div
      className="console-dialog-layer"
      onKeyDown={(event) => {
        if (event.key === "Escape" && !pending) onCancel();
      }}
    >
      <div className="console-dialog" role="dialog" aria-modal="true" aria-labelledby="console-dialog-title">
        <h2 id="console-dialog-title">{props.title}</h2>
        <p>{props.text}</p>
        <div className="assist-actions">
          <button ref={first} type="button" className="assist-button secondary" disabled={pending} onClick={onCancel}>
            Continuer l’assistance
          </button>
          <button type="button" className="assist-button danger" disabled={pending} onClick={props.onConfirm}>
            {pending ? "Arrêt…" : props.confirm}
          </button>
        </div>
      </div>
    </div>
  );
}

type ToolbarProps = {
  mode: AssistMode;
  tool: AnnotationTool;
  annotations: number;
  enabled: Record<AssistMode, boolean>;
  status: { tone: string; text: string };
  askAgain: boolean;
  onMode(mode: AssistMode): void;
  onTool(tool: AnnotationTool): void;
  onClear(): void;
  onAskAgain(): void;
};

export function AssistToolbar(props: ToolbarProps) {
  return (
    <section className="console-toolbar" aria-label="Mode d’assistance">
      <div className="console-modes" role="radiogroup" aria-label="Mode">
        {MODES.map((entry) => (
          <button
            key={entry.mode}
            type="button"
            role="radio"
            aria-checked={props.mode === entry.mode}
            className={props.mode === entry.mode ? "console-mode selected" : "console-mode"}
            disabled={!props.enabled[entry.mode]}
            data-mode={entry.mode}
            onClick={() => props.onMode(entry.mode)}
          >
            {entry.icon}
            {entry.label}
          </button>
        ))}
      </div>
      {props.mode === "annotate" ? (
        <div className="console-tools">
          <button
            type="button"
            className={props.tool === "ARROW" ? "console-tool selected" : "console-tool"}
            aria-pressed={props.tool === "ARROW"}
            onClick={() => props.onTool("ARROW")}
          >
            <ArrowUpRight size={16} aria-hidden="true" />
            Flèche
          </button>
          <button
            type="button"
            className={props.tool === "RECTANGLE" ? "console-tool selected" : "console-tool"}
            aria-pressed={props.tool === "RECTANGLE"}
            onClick={() => props.onTool("RECTANGLE")}
          >
            <Square size={16} aria-hidden="true" />
            Cadre
          </button>
          <button type="button" className="console-tool" disabled={props.annotations === 0} onClick={props.onClear}>
            <Eraser size={16} aria-hidden="true" />
            Tout effacer
          </button>
        </div>
      ) : null}
      <p className={`console-status tone-${props.status.tone}`} role="status">
        {props.status.text}
        {props.askAgain ? (
          <button type="button" className="assist-button small" onClick={props.onAskAgain}>
            Redemander la main
          </button>
        ) : null}
      </p>
    </section>
  );
}

type ViewerProps = {
  session: TechnicianSession | null;
  connected: boolean;
  remote: RemoteStream;
  overlay: (video: React.RefObject<HTMLVideoElement | null>) => React.ReactNode;
  onPlaying(playing: boolean): void;
  playing: boolean;
};

export function RemoteViewer(props: ViewerProps) {
  const { session, connected, remote, playing, onPlaying } = props;
  const video = useRef<HTMLVideoElement | null>(null);
  const stage = useRef<HTMLDivElement | null>(null);
  const showing = session?.status === "ACTIVE" && connected;
  useEffect(() => {
    const element = video.current;
    if (!element) return;
    const next = showing ? remote.stream : null;
    if (element.srcObject !== next) element.srcObject = next;
    if (next) element.play().catch(() => undefined);
  }, [remote.stream, showing]);
  const live = showing && playing;
  const placeholder = viewerPlaceholder(session, connected, remote.error !== null);
  return (
    <section className="viewer" aria-label="Écran distant du client">
      <div className="viewer-top">
        <span>Écran client</span>
        {live ? (
          <span className="viewer-live">
            Écran du client en direct
            <button type="button" className="assist-button small secondary" onClick={() => void stage.current?.requestFullscreen?.().catch(() => undefined)}>
              <Maximize size={14} aria-hidden="true" />
              Plein écran
            </button>
          </span>
        ) : (
          <span className="viewer-idle">Aucun écran partagé</span>
        )}
      </div>
      <div className="viewer-stage" ref={stage}>
        <video
          ref={video}
          className="viewer-video"
          muted
          playsInline
          autoPlay
          onPlaying={() => onPlaying(true)}
          onEmptied={() => onPlaying(false)}
          onWaiting={() => onPlaying(false)}
          onStalled={() => onPlaying(false)}
          onError={() => onPlaying(false)}
        />
        {live ? props.overlay(video) : null}
        {!live ? (
          <div className="viewer-placeholder">
            <strong>{placeholder.title}</strong>
            <p>{placeholder.text}</p>
            {remote.error !== null && session ? (
              <button type="button" className="assist-button secondary" onClick={remote.retry}>
                <RefreshCw size={16} aria-hidden="true" />
                Réessayer
              </button>
            ) : null}
          </div>
        ) : null}
      </div>
    </section>
  );
}

export function TechnicianConsole({ provider, transport }: { provider: TechnicianProvider; transport: ScreenTransport }) {
  const { context, loading } = useTechnicianContext(provider);
  const remote = useRemoteStream(transport, context);
  const session = context.session;
  const sessionId = typeof session?.id === "string" ? session.id : "";
  const [mode, setMode] = useState<AssistMode>("view");
  const [tool, setTool] = useState<AnnotationTool>("ARROW");
  const [annotations, setAnnotations] = useState<Annotation[]>([]);
  const [regained, setRegained] = useState(false);
  const [ending, setEnding] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [localError, setLocalError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [playing, setPlaying] = useState(false);
  const lastSession = useRef<{ id: string; name: string; endedHere: boolean } | null>(null);

  const client = remote.client;
  const phase = client?.control ?? "unavailable";
  const usable = availability(session?.capabilities, client);
  const up = remote.stream !== null && remote.channel;

  // End-of-session notice: remembered while the session stands, shown for 15 s after.
  useEffect(() => {
    if (session && sessionId) {
      const endedHere = lastSession.current?.id === sessionId ? lastSession.current.endedHere : false;
      lastSession.current = { id: sessionId, name: textOr(session.clientName, "le client"), endedHere };
      setNotice(null);
      return undefined;
    }
    const last = lastSession.current;
    if (!last) return undefined;
    lastSession.current = null;
    setNotice(endNotice(last.name, last.endedHere));
    const timer = setTimeout(() => setNotice(null), TIMING.endNotice);
    return () => clearTimeout(timer);
  }, [session, sessionId]);

  // The stream or the channel going away brings the console back to watching.
  useEffect(() => {
    if (up) return;
    setMode("view");
    setAnnotations([]);
    setRegained(false);
  }, [up]);

  // The customer taking control back while the technician is in control mode.
  const previousPhase = useRef(phase);
  useEffect(() => {
    const holding = (value: string) => value === "on" || value === "paused";
    const before = previousPhase.current;
    previousPhase.current = phase;
    if (holding(phase)) setRegained(false);
    else if (holding(before) && mode === "control") setRegained(true);
  }, [phase, mode]);

  useEffect(() => {
    if (((mode === "show" || mode === "annotate") && !usable.guide) || (mode === "control" && !usable.control && phase === "unavailable")) {
      setMode("view");
    }
  }, [mode, usable.guide, usable.control, phase]);

  const chooseMode = useCallback(
    (next: AssistMode) => {
      if (next === mode && next !== "control") return;
      if (mode === "control" && next !== "control") remote.send({ t: "control", on: false });
      if (next === "view" || next === "control") setAnnotations([]);
      setRegained(false);
      setMode(next);
      if (next === "control" && phase !== "on") remote.send({ t: "control", on: true });
    },
    [mode, phase, remote],
  );

  const askAgain = () => {
    setRegained(false);
    remote.send({ t: "control", on: true });
  };

  const endAssistance = async () => {
    if (ending || !sessionId) return;
    if (lastSession.current) lastSession.current.endedHere = true;
    remote.stop();
    setEnding(true);
    setLocalError(null);
    try {
      await provider.endSession(sessionId);
      setConfirming(false);
    } catch {
      setLocalError(END_NOT_CONFIRMED);
    } finally {
      setEnding(false);
    }
  };

  const access = hasTechnicianAccess(context);
  const queue = Array.isArray(context.queue) ? context.queue : [];
  const alert = localError ?? context.error;
  const enabled: Record<AssistMode, boolean> = {
    view: true,
    show: remote.channel && usable.guide,
    annotate: remote.channel && usable.guide,
    control: remote.channel && usable.control,
  };
  const status = modeStatus(mode, client, remote.channel, regained, context.session?.osVersion);
  const showAskAgain = mode === "control" && (phase === "declined" || (phase === "off" && regained));

  return (
    <div className="console" data-console-state={session ? "session" : access ? "queue" : loading ? "loading" : "denied"}>
      {context.source === "DEMO" ? (
        <p className="console-demo">DÉMONSTRATION — données fictives, aucun appareil distant, aucun contrôle ni facturation.</p>
      ) : null}
      {!session && notice ? (
        <p className="console-notice" role="status">
          {notice}
        </p>
      ) : null}
      {alert ? (
        <div className="dudadu-alert tone-danger" role="alert">
          <TriangleAlert size={16} aria-hidden="true" />
          <span>{alert}</span>
        </div>
      ) : null}
      {loading ? <p className="console-loading">Vérification de votre accès technicien…</p> : null}
      {!loading && !access ? <p className="console-denied">Connectez-vous avec un compte technicien Velmo pour voir les demandes.</p> : null}
      {access && !session ? (
        <div className="console-grid">
          <ConsoleSummary queue={queue} />
          <RequestQueue queue={queue} canStart={context.canStart === true} provider={provider} />
        </div>
      ) : null}
      {session ? (
        <div className="console-session">
          <SessionBar session={session} connected={context.connected} ending={ending} onEnd={() => setConfirming(true)} />
          {up ? (
            <AssistToolbar
              mode={mode}
              tool={tool}
              annotations={annotations.length}
              enabled={enabled}
              status={status}
              askAgain={showAskAgain}
              onMode={chooseMode}
              onTool={setTool}
              onClear={() => setAnnotations([])}
              onAskAgain={askAgain}
            />
          ) : null}
          <RemoteViewer
            session={session}
            connected={context.connected}
            remote={remote}
            playing={playing}
            onPlaying={setPlaying}
            overlay={(video) =>
              up && mode !== "view" ? (
                <AssistSurface
                  mode={mode}
                  tool={tool}
                  controlling={mode === "control" && phase === "on"}
                  annotations={annotations}
                  onAnnotations={setAnnotations}
                  send={remote.send}
                  video={video}
                />
              ) : null
            }
          />
        </div>
      ) : null}
      {confirming ? (
        <ConfirmDialog
          title="Terminer l’assistance ?"
          text={
            context.source === "DEMO"
              ? "Cette action termine uniquement le scénario de démonstration."
              : "L’écran du client ne sera plus visible et la session sera close. Vous pourrez ensuite aider un autre client."
          }
          confirm="Oui, terminer"
          pending={ending}
          onCancel={() => setConfirming(false)}
          onConfirm={() => void endAssistance()}
        />
      ) : null}
    </div>
  );
}

export type { TechnicianContext };
