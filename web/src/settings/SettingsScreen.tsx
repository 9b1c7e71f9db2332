// "Paramètres": the theme, the version and journal, the update channel, this computer's
// unattended-assistance state, the care preferences and the connection's privacy.
import { Moon, RefreshCw, Sun, SunMoon } from "lucide-react";
import { Heading, Panel } from "../components/shared";
import { sessionStoreText, useHostSystem } from "../account/hostSystem";
import type { ApplicationState } from "../account/useApplication";
import type { CareState } from "../care/useCare";
import type { BootstrapProfile } from "../types";
import type { ThemeChoice } from "./themeRules";
import { thisDevice } from "../account/accountRules";
import { UnattendedPolicyPanel } from "../assistance/UnattendedPolicyPanel";
import { PreferencesPanel } from "../care/PreferencesPanel";
import { UpdatePanel } from "./UpdatePanel";
import { VersionPanel } from "./VersionPanel";

const THEMES: { value: ThemeChoice; label: string; Icon: typeof Sun }[] = [
  { value: "system", label: "Automatique", Icon: SunMoon },
  { value: "light", label: "Clair", Icon: Sun },
  { value: "dark", label: "Sombre", Icon: Moon },
];

type Props = {
  state: ApplicationState;
  health: CareState;
  profile: BootstrapProfile | null;
  theme: ThemeChoice;
  onTheme(theme: ThemeChoice): void;
};

export function SettingsScreen({ state, health, profile, theme, onTheme }: Props) {
  const device = thisDevice(profile, health.state?.deviceId);
  const deviceId = typeof device?.id === "string" ? device.id : null;
  const unattended = device?.unattendedEnabled === true;
  const host = useHostSystem();
  return (
    <>
      <Heading title="Vos préférences" intro="Vous gardez la maîtrise de Mon Velmo." />
      <Panel title="Apparence" subtitle="Le thème s’applique uniquement à cet ordinateur." id="dudadu-appearance">
        <div className="dudadu-segmented" role="radiogroup" aria-label="Thème de l’interface">
          {THEMES.map(({ value, label, Icon }) => (
            <button
              type="button"
              role="radio"
              key={value}
              aria-checked={theme === value}
              className={theme === value ? "selected" : undefined}
              onClick={() => onTheme(value)}
            >
              <Icon size={16} aria-hidden="true" />
              {label}
            </button>
          ))}
        </div>
      </Panel>
      <div className="settings-grid">
        <VersionPanel info={state.buildInfo} />
        <UpdatePanel info={state.buildInfo} />
      </div>
      {deviceId !== null ? (
        <UnattendedPolicyPanel
          deviceId={deviceId}
          enabled={unattended}
          isOwner={profile?.organization?.membershipRole === "OWNER"}
          onRefresh={() => void state.refresh()}
        />
      ) : null}
      <PreferencesPanel
        preferences={health.preferences}
        busy={health.busy}
        error={health.error}
        onChange={(next) => void health.change(next)}
        trayAvailable={health.state?.trayAvailable !== false}
      />
      <Panel title="Connexion et confidentialité" id="dudadu-privacy">
        <div className="settings-lines">
          <p>{sessionStoreText(host)}</p>
          {/* Said only while it is true of this computer's unattended-assistance state above. */}
          {unattended ? null : <p>L’accès sans surveillance reste désactivé.</p>}
          {health.state?.trayAvailable === false ? <p>La zone de notification est indisponible. Fermer cette fenêtre quittera Mon Velmo.</p> : null}
          {typeof health.state?.notificationError === "string" && health.state.notificationError ? <p>{health.state.notificationError}</p> : null}
          {typeof health.state?.error === "string" && health.state.error ? <p role="status">{health.state.error}</p> : null}
        </div>
        <div className="health-actions">
          <button type="button" className="dudadu-secondary" disabled={!state.native || state.busy} onClick={() => void state.refresh()}>
            <RefreshCw size={16} aria-hidden="true" />
            Actualiser Mon Velmo
          </button>
        </div>
      </Panel>
    </>
  );
}
