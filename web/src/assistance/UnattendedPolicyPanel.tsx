// The unattended-assistance preference of this computer, as the account records it; the
// owner of the space may record or revoke it.
import { useState } from "react";
import { cleanError } from "../bridge";
import { Panel } from "../components/shared";
import { assistanceServer } from "./assistanceCommands";

export function UnattendedPolicyPanel(props: { deviceId: string; enabled: boolean; isOwner: boolean; onRefresh(): void }) {
  const { deviceId, enabled, isOwner, onRefresh } = props;
  const [ticked, setTicked] = useState(false);
  const [saving, setSaving] = useState(false);
  const [result, setResult] = useState<{ text: string; failed: boolean } | null>(null);

  const save = async () => {
    setSaving(true);
    setResult(null);
    try {
      const answer = await assistanceServer.policy(!enabled, ticked);
      const message = typeof answer?.message === "string" ? answer.message : "";
      setResult(message ? { text: message, failed: false } : null);
      setTicked(false);
      onRefresh();
    } catch (error) {
      setResult({ text: cleanError(error), failed: true });
    } finally {
      setSaving(false);
    }
  };

  const disabled = saving || !deviceId || (!enabled && !ticked);
  return (
    <Panel title="Assistance sans surveillance" className="settings-unattended" id="dudadu-unattended">
      <p>Préférence pour cet appareil. Le moteur sans surveillance reste en préparation et aucune connexion automatique n’est actuellement disponible.</p>
      <p className="assist-policy-state">
        État enregistré : {enabled ? "autorisé par le propriétaire" : "désactivé"}. Vous pouvez retirer cet accord à tout moment.
      </p>
      <p className="dudadu-panel-note">
        {isOwner ? "Vous êtes le responsable de cet espace : ce choix vous revient." : "Seul le responsable de votre espace peut changer ce réglage."}
      </p>
      {isOwner ? (
        <div className="assist-policy-form">
          {!enabled ? (
            <label className="assist-policy-check">
              <input type="checkbox" checked={ticked} onChange={(event) => setTicked(event.target.checked)} />
              <span>
                Je souhaite autoriser l’assistance Velmo même lorsque je ne suis pas devant l’ordinateur, lorsque ce service sera disponible. Je comprends que
                cette préférence est propre à cet appareil.
              </span>
            </label>
          ) : null}
          <button type="button" className={enabled ? "dudadu-secondary" : "dudadu-primary"} disabled={disabled} onClick={() => void save()}>
            {enabled ? "Révoquer cet accord" : "Enregistrer ma préférence"}
          </button>
        </div>
      ) : null}
      {result ? (
        <p className={result.failed ? "assist-note tone-danger" : "assist-note tone-success"} role={result.failed ? "alert" : "status"}>
          {result.text}
        </p>
      ) : null}
    </Panel>
  );
}
