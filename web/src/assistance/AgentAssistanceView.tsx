// The remote-assistance section of the "Aide à distance" screen. It stands in for the
// assistance flow (consent, screen sharing, control), which comes with its own screens.
import { Headphones } from "lucide-react";
import { EmptyState } from "../components/shared";

export function AgentAssistanceView() {
  return (
    <div className="assist-embedded" id="dudadu-assistance-view">
      <EmptyState
        icon={<Headphones size={20} aria-hidden="true" />}
        title="Aucune assistance en cours"
        text="Quand un technicien Velmo vous demande l’accès, sa demande s’affiche ici. Rien ne se passe sans votre accord."
      />
    </div>
  );
}
