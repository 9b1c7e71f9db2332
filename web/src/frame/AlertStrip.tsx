// The alert strip at the top of the main area, in its fixed order.
import { memo } from "react";
import { Monitor, WifiOff } from "lucide-react";
import { UpdateReadyBanner } from "../settings/UpdateReadyBanner";

type Props = {
  simulation: string | null;
  error: string | null;
  native: boolean;
  suspended: boolean;
  noClientSpace: boolean;
};

export const AlertStrip = memo(function AlertStrip({ simulation, error, native, suspended, noClientSpace }: Props) {
  return (
    <div className="dudadu-alerts">
      <UpdateReadyBanner />
      {simulation ? (
        <div className="dudadu-alert" role="status">
          Scénario de recette actif : {simulation}. Les mesures concernées sont simulées et expirent après 15 minutes au maximum.
        </div>
      ) : null}
      {error ? (
        <div className="dudadu-alert tone-danger" role="alert">
          {error}
        </div>
      ) : null}
      {!native ? (
        <div className="dudadu-alert tone-info">
          <Monitor size={18} aria-hidden="true" /> Aperçu web. La connexion et les informations de cet ordinateur nécessitent l’application Mon Velmo.
        </div>
      ) : null}
      {suspended ? (
        <div className="dudadu-alert">
          <WifiOff size={18} aria-hidden="true" /> Les services en ligne sont suspendus. Les informations locales restent disponibles.
        </div>
      ) : null}
      {noClientSpace ? (
        <div className="dudadu-alert tone-info" role="status">
          Votre espace client Mon Velmo n’est pas encore disponible pour ce compte.
        </div>
      ) : null}
    </div>
  );
});
