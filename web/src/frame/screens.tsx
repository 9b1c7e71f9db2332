// Which screen each native screen id shows; the team screens belong to the frame itself.
import { ShieldCheck } from "lucide-react";
import type { ApplicationState } from "../account/useApplication";
import type { CareState } from "../care/useCare";
import type { BootstrapProfile } from "../types";
import { Heading, Panel } from "../components/shared";
import { openPortalLink } from "../navigation/portalLink";
import type { ScreenId, Team } from "../navigation/model";
import type { ThemeChoice } from "../settings/themeRules";
import { AccountScreen } from "../account/AccountScreen";
import { RemoteScreen } from "../account/RemoteScreen";
import { SettingsScreen } from "../settings/SettingsScreen";
import { TechnicianConsole } from "../assistance/technician/TechnicianConsole";
import { technicianProvider } from "../assistance/technician/technicianHooks";
import { technicianTransport } from "../assistance/signalling";
import { HomeScreen } from "../care/HomeScreen";
import { ComputerOverview } from "../care/ComputerOverview";
import { StorageScreen } from "../care/StorageScreen";
import { NetworkScreen } from "../care/NetworkScreen";
import { BackupScreen } from "../care/BackupScreen";
import { SecurityScreen } from "../care/SystemDiagnosticPanel";
import { NoticeCentrePanel } from "../care/NoticeCentrePanel";
import type { Notice } from "../types";

export type ScreenProps = {
  id: ScreenId;
  app: ApplicationState;
  care: CareState;
  profile: BootstrapProfile | null;
  team: Team | null;
  theme: ThemeChoice;
  onTheme(theme: ThemeChoice): void;
  onPage(name: string, tab?: string): void;
};

export function Screen({ id, app, care, profile, team, theme, onTheme, onPage }: ScreenProps) {
  switch (id) {
    case "team-console":
      return <TeamConsoleScreen />;
    case "team-admin":
      return <AdminScreen adminUrl={team?.adminUrl ?? null} />;
    case "account-device":
      return <AccountScreen state={app} profile={profile} />;
    case "account-settings":
      return <SettingsScreen state={app} health={care} profile={profile} theme={theme} onTheme={onTheme} />;
    case "remote":
      return <RemoteScreen profile={profile} onPage={onPage} />;
    case "home":
      return <HomeScreen app={app} care={care} profile={profile} onPage={onPage} />;
    case "computer-overview":
      return <ComputerOverview computer={app.computer} care={care} profile={profile} />;
    case "computer-storage":
      return <StorageScreen />;
    case "computer-network":
      return <NetworkScreen connected={app.auth.connected} />;
    case "computer-backup":
      return <BackupScreen connected={app.auth.connected} />;
    case "computer-security":
      return <SecurityScreen />;
  }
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
        <TechnicianConsole provider={technicianProvider} transport={technicianTransport} />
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

/** The notification centre, in the bell's popover and on the page "Notifications". */
export function NoticeCentre(props: { notices: Notice[]; onOpen(id: string): Promise<string | null>; onOpened?(): void; onClose(): void }) {
  return <NoticeCentrePanel notices={props.notices} onOpen={props.onOpen} onOpened={props.onOpened} onClose={props.onClose} />;
}
