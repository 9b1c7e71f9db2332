// The console's summary and its figures, and the queue of open requests with the computers
// each one offers.
import { useState } from "react";
import { cleanError } from "../../bridge";
import { acceptsRemoteHelp, requestSummary, requestTime, type QueueDevice, type QueueRequest } from "./consoleRules";
import { type TechnicianProvider } from "./technicianHooks";
import { textOr } from "../../shared/fields";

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
