// The unattended-assistance state of this computer, as the account records it. The
// choice itself is made with the assistance screens; this panel says where it stands.
import { Panel } from "../components/shared";

export function UnattendedPolicyPanel(props: { deviceId: string; enabled: boolean; isOwner: boolean; onRefresh(): void }) {
  return (
    <Panel title="Assistance sans surveillance" className="settings-unattended" id="dudadu-unattended">
      <p>
        {props.enabled
          ? "L’accès sans surveillance est autorisé pour cet ordinateur."
          : "L’accès sans surveillance est désactivé pour cet ordinateur : un technicien ne voit votre écran qu’après votre accord."}
      </p>
      <p className="dudadu-panel-note">
        {props.isOwner
          ? "Ce réglage se change depuis l’assistance Velmo de votre espace."
          : "Seul le responsable de votre espace peut changer ce réglage."}
      </p>
    </Panel>
  );
}
