// Which screen each native screen id shows. Screens still to be built show the
// placeholder; the team screens belong to the frame itself.
import { LogOut, RefreshCw, ShieldCheck } from "lucide-react";
import type { ApplicationState } from "../state/useApplication";
import { Heading, Panel } from "../components/shared";
import { Placeholder } from "../components/Placeholder";
import { openPortalLink } from "../navigation/portalLink";
import type { ScreenId, Team } from "../navigation/model";
import type { ThemeChoice } from "./frameRules";

const PLACEHOLDER_TITLES: Record<Exclude<ScreenId, "team-console" | "team-admin">, string> = {
  home: "Accueil",
  "computer-overview": "Vue d’ensemble de l’ordinateur",
  "computer-storage": "Stockage",
  "computer-network": "Connexion internet",
  "computer-backup": "Sauvegarde",
  "computer-security": "Sécurité",
  remote: "Aide à distance",
  "account-device": "Cet ordinateur et votre compte",
  "account-settings": "Paramètres",
};

type ScreenProps = {
  id: ScreenId;
  app: ApplicationState;
  team: Team | null;
  theme: ThemeChoice;
  onTheme(theme: ThemeChoice): void;
};

export function Screen({ id, app, team }: ScreenProps) {
  if (id === "team-console") return <TeamConsoleScreen />;
  if (id === "team-admin") return <AdminScreen adminUrl={team?.adminUrl ?? null} />;
  if (id === "account-device") {
    return (
      <>
        <AccountActions app={app} />
        <Placeholder title={PLACEHOLDER_TITLES[id]} />
      </>
    );
  }
  return <Placeholder title={PLACEHOLDER_TITLES[id]} />;
}

/** Sign-in and sign-out, until the account screen itself is built around them. */
function AccountActions({ app }: { app: ApplicationState }) {
  const { auth, busy, native } = app;
  return (
    <Panel title="Velmo ID">
      <div className="health-actions">
        {auth.signedIn ? (
          <>
            <button type="button" className="dudadu-secondary" disabled={busy} onClick={() => void app.logout()}>
              <LogOut size={16} aria-hidden="true" />
              Se déconnecter de Mon Velmo
            </button>
            <button type="button" className="dudadu-secondary" disabled={!native || busy} onClick={() => void app.refresh()}>
              <RefreshCw size={15} aria-hidden="true" />
              Actualiser
            </button>
          </>
        ) : (
          <button type="button" className="dudadu-primary" disabled={!native || busy || auth.pending} onClick={() => void app.login()}>
            Se connecter avec Velmo ID
          </button>
        )}
      </div>
    </Panel>
  );
}

function TeamConsoleScreen() {
  return (
    <>
      <Heading
        eyebrow="ÉQUIPE VELMO"
        title="Aider un client"
        intro="Le client accepte la demande sur son ordinateur ; son écran s’affiche ici. Les demandes se lancent depuis Velmo Admin (fiche intervention ou demande d’assistance)."
      />
      <div className="dudadu-remote dudadu-assist-console">
        <Placeholder title="Console du technicien" />
      </div>
    </>
  );
}

export function AdminScreen({ adminUrl }: { adminUrl: string | null }) {
  return (
    <>
      <Heading
        eyebrow="ÉQUIPE VELMO"
        title="Velmo Admin"
        intro="Mon Velmo est l’application des clients. L’administration de Velmo (clients, planning, interventions, factures…) s’ouvre dans votre navigateur."
      />
      <Panel>
        <button type="button" className="dudadu-primary" onClick={() => void openPortalLink("/admin").catch(() => undefined)}>
          <ShieldCheck size={16} aria-hidden="true" />
          Ouvrir Velmo Admin
        </button>
        {adminUrl ? <p className="dudadu-panel-note">{adminUrl}</p> : null}
      </Panel>
    </>
  );
}

/** The portal tab's place: the native child view will be laid over this block. */
export function PortalPlaceholder({ label }: { path: string; label: string; dark: boolean; onLocation(path: string): void }) {
  return (
    <div className="dudadu-web">
      <Placeholder title={label} />
    </div>
  );
}

/** The notification centre's place, in the popover and on the page "Notifications". */
export function NoticeCentrePlaceholder({ onClose }: { onClose(): void }) {
  return <Placeholder title="Notifications" onClose={onClose} />;
}
