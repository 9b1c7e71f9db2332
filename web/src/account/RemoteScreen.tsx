// "Aide à distance": how remote help works, the card that adds this computer (or the
// invitation to sign in) and the assistance section.
import { Headphones, LockKeyhole } from "lucide-react";
import { EmptyState, Heading, Panel } from "../components/shared";
import type { BootstrapProfile } from "../types";
import { AgentAssistanceView } from "../assistance/AgentAssistanceView";
import { AddComputerCard } from "./AddComputerCard";
import { deviceCount } from "./accountRules";

export function SignInPrompt() {
  return (
    <Panel id="dudadu-sign-in-prompt">
      <EmptyState
        icon={<LockKeyhole size={20} aria-hidden="true" />}
        title="Connectez-vous avec votre Velmo ID"
        text="Retrouvez vos services depuis Accueil ou Mon compte."
      />
    </Panel>
  );
}

export function RemoteScreen({ profile, onPage }: { profile: BootstrapProfile | null; onPage(name: string, tab?: string): void }) {
  return (
    <>
      <Heading
        eyebrow="AVEC VOTRE ACCORD"
        title="Aide à distance"
        intro="Quand Velmo vous aide à distance, la demande s’affiche ici et sur votre écran : rien ne se passe sans votre accord, et vous pouvez tout arrêter à tout moment."
        actions={
          <button type="button" className="dudadu-secondary" onClick={() => onPage("Aide", "requests")}>
            <Headphones size={16} aria-hidden="true" />
            Faire une demande d’aide
          </button>
        }
      />
      {profile ? <AddComputerCard profile={profile} /> : <SignInPrompt />}
      <Panel title="Aide à distance" className="dudadu-remote dudadu-light">
        {/* A new count of devices means this computer was just added: read its enrolment again. */}
        <AgentAssistanceView key={deviceCount(profile)} />
      </Panel>
    </>
  );
}
