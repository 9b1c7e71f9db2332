// Stands in for a screen that is not built yet, so that the frame stays complete and
// every entry of the navigation leads somewhere.
import { Construction } from "lucide-react";
import { Panel } from "./shared";

export function Placeholder(props: { title: string; onClose?: () => void }) {
  return (
    <Panel
      className="dudadu-placeholder"
      title={props.title}
      actions={
        props.onClose ? (
          <button type="button" className="dudadu-secondary" onClick={props.onClose}>
            Fermer
          </button>
        ) : undefined
      }
    >
      <div className="dudadu-empty">
        <div className="dudadu-empty-icon">
          <Construction size={20} aria-hidden="true" />
        </div>
        <strong>Écran en préparation</strong>
        <p>Cet écran n’est pas encore construit. Il arrivera dans une prochaine version de Mon Velmo.</p>
      </div>
    </Panel>
  );
}
