// The care preferences of this computer (launch at login, health sharing, notifications).
// They are shown read-only here; their switches come with the notification centre.
import { Fragment } from "react";
import { Panel } from "../components/shared";
import type { Preferences } from "../types";

const ROWS: [keyof Preferences, string][] = [
  ["autostart", "Lancer Mon Velmo à l’ouverture de session"],
  ["healthSharingEnabled", "Partager l’état de santé avec Velmo"],
  ["notificationsEnabled", "Notifications sur le bureau"],
  ["automaticUpdates", "Mises à jour automatiques"],
];

export function PreferencesPanel(props: { preferences: Preferences | null; busy: boolean; error: string | null; onChange(preferences: Preferences): void }) {
  const { preferences } = props;
  return (
    <Panel title="Préférences de cet ordinateur" id="dudadu-preferences">
      {preferences ? (
        <dl className="dudadu-facts settings-prefs">
          {ROWS.map(([key, label]) => (
            <Fragment key={key}>
              <dt>{label}</dt>
              <dd>{preferences[key] ? "Activé" : "Désactivé"}</dd>
            </Fragment>
          ))}
        </dl>
      ) : (
        <p>Les préférences de cet ordinateur nécessitent l’application Mon Velmo.</p>
      )}
      {props.error ? (
        <p className="dudadu-alert tone-danger" role="alert">
          {props.error}
        </p>
      ) : null}
    </Panel>
  );
}
