// The care preferences of this computer: launch at login, health sharing, the desktop
// notification switches, the collection interval, a test notification and quitting.
// Every change sends the whole record with only that member changed.
import { Panel } from "../components/shared";
import { systemRewrite, useHostSystem, type HostSystem } from "../account/hostSystem";
import type { Preferences } from "../types";
import { care } from "./careCommands";
import { intervalChoices, preferenceSwitches, withMember } from "./preferenceRules";

type Props = {
  preferences: Preferences | null;
  busy: boolean;
  error: string | null;
  onChange(preferences: Preferences): void;
  host?: HostSystem;
  /** False when the desktop has no status-bar host: closing the window then quits. */
  trayAvailable?: boolean;
};

export function PreferencesPanel({ preferences, busy, error, onChange, host, trayAvailable = true }: Props) {
  const running = useHostSystem();
  const system = host ?? running;
  const mac = system.family !== "windows";
  return (
    <Panel title="Votre assistant, selon vos choix." id="dudadu-preferences">
      {error ? (
        <p className="dudadu-alert tone-danger" role="alert">
          {error}
        </p>
      ) : null}
      {preferences ? (
        <div className="health-preferences">
          {preferenceSwitches(mac).map(({ key, label }) => (
            <label className="dudadu-checkbox" key={key} data-preference={key}>
              <input
                type="checkbox"
                checked={preferences[key] === true}
                disabled={busy}
                onChange={(event) => onChange(withMember(preferences, key, event.target.checked))}
              />
              <span>{label}</span>
            </label>
          ))}
          <label className="health-interval">
            <span>Fréquence de collecte</span>
            <select
              value={preferences.collectionIntervalSeconds}
              disabled={busy}
              onChange={(event) => onChange(withMember(preferences, "collectionIntervalSeconds", Number(event.target.value)))}
            >
              {intervalChoices(preferences.collectionIntervalSeconds).map((choice) => (
                <option key={choice.seconds} value={choice.seconds}>
                  {choice.label}
                </option>
              ))}
            </select>
          </label>
        </div>
      ) : (
        <p>Les préférences nécessitent l’application Windows.</p>
      )}
      <div className="settings-lines">
        <p>
          Le partage utilise l’identité de cet appareil autorisé. Votre connexion Velmo ID reste active après un arrêt ou un redémarrage de l’ordinateur. Elle
          se renouvelle à chaque utilisation et prend fin après 30 jours sans utilisation, ou dès que vous vous déconnectez.
        </p>
        <p>
          {systemRewrite(
            "Les mesures concernent Windows, la RAM et les capacités des volumes locaux. Aucun fichier, document ni historique navigateur n’est consulté.",
            system,
          )}
        </p>
        {trayAvailable ? (
          <p>
            {system.family === "mac"
              ? "Fermer la fenêtre arrête l’assistance à distance et conserve la supervision dans la barre des menus. Vous pouvez quitter Dudadu depuis son icône ou ici."
              : "Fermer la fenêtre arrête l’assistance à distance et conserve la supervision dans la zone de notification. Vous pouvez quitter Dudadu depuis son icône ou ici."}
          </p>
        ) : null}
      </div>
      <div className="health-actions">
        <button type="button" className="dudadu-secondary" id="dudadu-test-notification" onClick={() => void care.testNotification().catch(() => undefined)}>
          Envoyer une notification de test
        </button>
        <button type="button" className="dudadu-secondary" id="dudadu-quit" onClick={() => void care.quit().catch(() => undefined)}>
          Quitter Mon Velmo
        </button>
      </div>
    </Panel>
  );
}
