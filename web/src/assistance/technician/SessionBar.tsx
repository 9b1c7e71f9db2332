// The bar of the technician's current assistance, and the dialog that confirms an action.
import { useEffect, useRef } from "react";
import { ENDED_SESSION_STATUSES, formatDuration, sessionBadge, type TechnicianSession } from "./consoleRules";
import { useElapsedSeconds } from "./technicianHooks";
import { textOr } from "../../shared/fields";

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
