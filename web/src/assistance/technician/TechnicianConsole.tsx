// The technician's console: open requests, the customer's screen, the guidance and
// control modes, and the end of the assistance. Everything goes through the provider's
// server and the in-page video link; nothing here needs a native assistance command.
import { useCallback, useEffect, useRef, useState } from "react";
import { TriangleAlert } from "lucide-react";
import type { ScreenTransport } from "../signalling";
import { AssistSurface, type Annotation } from "./AssistSurface";
import { availability, endNotice, hasTechnicianAccess, modeStatus, type AnnotationTool, type AssistMode, type TechnicianContext } from "./consoleRules";
import { TIMING } from "../timing";
import { useRemoteStream, useTechnicianContext, type TechnicianProvider } from "./technicianHooks";
import { textOr } from "../../shared/fields";
import { AssistToolbar } from "./AssistToolbar";
import { ConsoleSummary, RequestQueue } from "./ConsoleQueue";
import { RemoteViewer } from "./RemoteViewer";
import { ConfirmDialog, SessionBar } from "./SessionBar";
export const END_NOT_CONFIRMED = "La fin d’assistance n’a pas été confirmée par Velmo. Les commandes restent désactivées.";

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
