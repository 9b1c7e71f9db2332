// The remote-assistance section of the "Aide à distance" screen: where this computer's
// assistance stands. The assistance itself runs in the dock at the top of every page.
import { Headphones, LockKeyhole, RefreshCw, TriangleAlert } from "lucide-react";
import { isNative } from "../bridge";
import { EmptyState } from "../components/shared";
import { useRemoteRuntime } from "./useRemoteRuntime";

export const LINK_DOWN = "Cet ordinateur ne joint pas l’aide à distance Velmo.";

export function AgentAssistanceView() {
  const remote = useRemoteRuntime();
  const native = isNative();
  const alert = remote.error ? (
    <div className="dudadu-alert tone-danger assist-alert" role="alert">
      <TriangleAlert size={16} aria-hidden="true" />
      <span>{remote.error}</span>
      <button type="button" className="dudadu-secondary" onClick={remote.refresh}>
        <RefreshCw size={16} aria-hidden="true" />
        Réessayer
      </button>
    </div>
  ) : null;
  // A heartbeat the server refused leaves its text in the snapshot: with no assistance
  // under way this is the one place that says the link is down.
  const linkError = !remote.runtime?.session && typeof remote.runtime?.lastError === "string" ? remote.runtime.lastError.trim() : "";
  const linkAlert = linkError ? (
    <div className="dudadu-alert tone-warning assist-alert" role="status">
      <TriangleAlert size={16} aria-hidden="true" />
      <span>
        {LINK_DOWN} {linkError}
      </span>
    </div>
  ) : null;
  let body;
  if (!native) body = <p className="assist-preview">Aperçu de l’interface. La liaison à votre appareil fonctionne dans l’application installée.</p>;
  else if (remote.loading) {
    body = (
      <p className="assist-loading" aria-busy="true">
        Nous vérifions la liaison de cet ordinateur.
      </p>
    );
  } else if (remote.runtime?.session) {
    body = (
      <EmptyState
        icon={<Headphones size={20} aria-hidden="true" />}
        title={
          <span role="heading" aria-level={3}>
            Votre aide à distance est en cours
          </span>
        }
        text="Tout se passe en haut de la fenêtre Mon Velmo, sur toutes les pages."
      />
    );
  } else {
    body = (
      <EmptyState
        icon={<LockKeyhole size={20} aria-hidden="true" />}
        title={
          <span role="heading" aria-level={3}>
            Votre écran est privé
          </span>
        }
        text="Quand Velmo vous proposera de l’aide à distance, la demande apparaîtra ici et Mon Velmo vous préviendra."
      />
    );
  }
  return (
    <div className="assist-embedded" id="dudadu-assistance-view" data-state={remote.runtime?.session ? "session" : "idle"}>
      {alert}
      {linkAlert}
      {body}
    </div>
  );
}
