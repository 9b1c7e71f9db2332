// The customer's assistance for one session: consent, the choice of the display, the
// video link and the control bridge, shown as one card at a time.
import { useCallback, useEffect, useRef, useState } from "react";
import { isNative } from "../bridge";
import { useDeclareOverlay } from "../shared/overlay";
import {
  ATTENTION_KINDS,
  ENDED_STATUSES,
  MODAL_KINDS,
  assistanceKind,
  canShareScreen,
  type AssistanceKind,
  engineCanShare,
  technicianName,
  type AgentRemoteSession,
} from "./assistanceRules";
import { AssistanceCard, type CardActions } from "./AssistanceCard";
import { remote } from "./assistanceCommands";
import { TIMING } from "./timing";
import { AgentScreenShare } from "./agentShare";
import { TEXTS, stopTracks, type ShareState } from "./transport";
import { useRemoteControlBridge } from "./useRemoteControlBridge";
import { ACTION_FAILED } from "./useRemoteRuntime";

export const PANEL_TEXTS = {
  consentFailed: "Votre accord n’a pas pu être envoyé. Réessayez.",
  noLink: "La connexion n’a pas abouti. Vous pouvez réessayer.",
  startFailed: "Le partage n’a pas pu démarrer. Réessayez.",
};

type Held = { stream: MediaStream; at: number };

export type AssistancePanelProps = {
  session: AgentRemoteSession;
  transportEnabled: boolean;
  stopped: boolean;
  paused: boolean;
  connected: boolean;
  pending: boolean;
  onConsent(accepted: boolean): Promise<boolean>;
  onEnd(): Promise<boolean>;
};

export function AssistancePanel(props: AssistancePanelProps) {
  const { session, transportEnabled, stopped, paused, connected, pending, onConsent, onEnd } = props;
  const sessionId = typeof session.id === "string" ? session.id : "";
  const [senderState, setSenderState] = useState<ShareState>("IDLE");
  // A note belongs to the card it first shows on (`on` is null until then): the next card
  // starts without it.
  const [note, setNoteState] = useState<{ text: string; on: AssistanceKind | null } | null>(null);
  const setNote = useCallback((text: string | null) => setNoteState(text ? { text, on: null } : null), []);
  const [ended, setEnded] = useState(false);
  const [held, setHeldState] = useState<Held | null>(null);
  const heldRef = useRef<Held | null>(null);
  const [reachedSharing, setReachedSharing] = useState(false);

  const allowed = canShareScreen(session, transportEnabled, stopped, paused);
  const live = useRef({ allowed, session });
  live.current = { allowed, session };

  const setHeld = useCallback((next: Held | null) => {
    heldRef.current = next;
    setHeldState(next);
  }, []);

  const senderRef = useRef<AgentScreenShare | null>(null);
  if (!senderRef.current) {
    senderRef.current = new AgentScreenShare(
      () => live.current.allowed,
      (state, text) => {
        setSenderState(state);
        if (state === "SHARING") setReachedSharing(true);
        if (text === TEXTS.ended) setEnded(true);
        else if (text) setNote(text);
      },
    );
  }
  const sender = senderRef.current;
  const bridge = useRemoteControlBridge(sender, session.status === "ACTIVE" && senderState === "SHARING", session);

  // A chosen display waits here until the session allows sharing, for 60 s at most.
  useEffect(() => {
    const timer = setInterval(() => {
      const hold = heldRef.current;
      if (!hold) return;
      if (live.current.allowed) {
        setHeld(null);
        sender.start(sessionId, hold.stream).catch(() => setNote(PANEL_TEXTS.startFailed));
        return;
      }
      if (Date.now() - hold.at > TIMING.holdLimit || ENDED_STATUSES.has(live.current.session.status)) {
        stopTracks(hold.stream);
        setHeld(null);
        setNote(PANEL_TEXTS.noLink);
      }
    }, TIMING.holdCheck);
    return () => clearInterval(timer);
  }, [sessionId, session.status, sender, setHeld, setNote]);

  useEffect(() => {
    if (!allowed && (senderState === "SHARING" || senderState === "CONNECTING" || senderState === "RECONNECTING")) sender.stop(true);
  }, [allowed, senderState, sender]);

  useEffect(
    () => () => {
      if (heldRef.current) stopTracks(heldRef.current.stream);
      heldRef.current = null;
      sender.stop(true);
    },
    [sender],
  );

  const cancel = useCallback(() => {
    if (heldRef.current) stopTracks(heldRef.current.stream);
    setHeld(null);
    sender.stop(true);
  }, [sender, setHeld]);

  const actions: CardActions = {
    show: () => {
      void (async () => {
        setNote(null);
        // An engine that cannot send a screen fails here: no picker, and no consent the
        // share could never honour.
        if (!engineCanShare()) {
          setNote(TEXTS.startFailed);
          return;
        }
        const stream = await sender.capture();
        if (!stream) return;
        if (live.current.session.status === "WAITING_CONSENT" && !(await onConsent(true))) {
          stopTracks(stream);
          setNote(PANEL_TEXTS.consentFailed);
          return;
        }
        setHeld({ stream, at: Date.now() });
      })();
    },
    refuse: () => {
      setNote(null);
      // A refusal the server did not take leaves the question open: the card says so.
      void onConsent(false).then((told) => {
        if (!told) setNote(ACTION_FAILED);
      });
    },
    cancel,
    end: () => {
      cancel();
      void onEnd().then((stoppedHere) => {
        // A local stop that failed is not an end: the customer must see it did not work.
        if (stoppedHere) setEnded(true);
        else setNote(ACTION_FAILED);
      });
    },
    acceptControl: () => void bridge.accept(),
    refuseControl: bridge.decline,
    release: bridge.release,
    wholeScreen: () => {
      void (async () => {
        setNote(null);
        if (await sender.switchSource()) bridge.redeclare();
      })();
    },
  };

  const kind = assistanceKind({
    status: session.status,
    sender: senderState,
    held: held !== null,
    ended,
    reachedSharing,
    phase: bridge.phase,
    screen: bridge.screen,
    guide: bridge.caps.guide,
    control: bridge.caps.control,
  });
  const modal = MODAL_KINDS.has(kind);
  const attention = ATTENTION_KINDS.has(kind);
  useDeclareOverlay(modal);

  useEffect(() => {
    if (!attention || !isNative()) return undefined;
    remote.attention(true).catch(() => undefined);
    return () => {
      remote.attention(false).catch(() => undefined);
    };
  }, [attention]);

  const noteHere = note !== null && (note.on === null || note.on === kind) ? note.text : null;
  if (note !== null && note.on === null) setNoteState({ text: note.text, on: kind });
  else if (note !== null && note.on !== kind) setNoteState(null);
  const cardNote = kind === "ask-control" ? bridge.error : kind === "ended" ? null : noteHere;
  let busy = false;
  if (kind === "ask-screen" || kind === "show-screen" || kind === "ready") busy = pending || !connected;
  else if (kind === "ask-control" || kind === "control-on" || kind === "control-paused") busy = bridge.pending;

  const card = (
    <AssistanceCard
      kind={kind}
      tech={technicianName(session)}
      note={cardNote}
      busy={busy}
      declined={bridge.phase === "declined"}
      variant={modal ? "card" : "bar"}
      actions={actions}
    />
  );
  if (!modal) return card;
  return (
    <div className="assist-layer">
      <div className="assist-dialog" role="dialog" aria-modal="true" aria-label="Aide à distance Velmo">
        {card}
      </div>
    </div>
  );
}
