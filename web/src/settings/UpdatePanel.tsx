// "À propos de Mon Velmo": the version, the update channel with its check and install,
// links to the site and to help, and the copy of the diagnostic information.
import { useState } from "react";
import { useOneAction } from "../shared/useOneAction";
import { Panel } from "../components/shared";
import { cleanError, isNative } from "../bridge";
import { dateTime } from "../helpers";
import { openPortalLink } from "../navigation/portalLink";
import { journal, updates } from "./settingsCommands";
import type { BuildInfo } from "../types";
import { PANEL_UPDATE_PERIOD_MS, acceptUpdateAnswer, installUpdate, useUpdateSnapshot } from "./useUpdateSnapshot";
import { copyText } from "./clipboard";
import { DIAGNOSTICS_FAILED } from "./VersionPanel";
import { diagnosticReport, updateButtons, updateStatusText, versionLine } from "./updateRules";

export const COPIED = "Informations de diagnostic copiées.";
export const COPY_FAILED = "Le diagnostic n’a pas pu être copié.";

export function UpdatePanel({ info }: { info: BuildInfo | null }) {
  const native = isNative();
  const snapshot = useUpdateSnapshot(PANEL_UPDATE_PERIOD_MS);
  const { busy, run } = useOneAction();
  const [message, setMessage] = useState<string | null>(null);
  const buttons = updateButtons(snapshot, busy, native);

  // One request at a time: a check, or an installation, which keeps the buttons busy
  // until it answers (a successful one restarts the application and never does).
  const check = () =>
    run(async () => {
      setMessage(null);
      try {
        acceptUpdateAnswer(await updates.check());
      } catch (failure) {
        setMessage(cleanError(failure));
      }
    }, undefined);

  // Whatever the answer, the installation has ended: the buttons follow the update state.
  const install = () =>
    run(async () => {
      setMessage(null);
      const failure = await installUpdate();
      if (failure !== null) setMessage(failure);
    }, undefined);

  const openLink = (path: string, failure: string) => {
    openPortalLink(path).catch(() => setMessage(failure));
  };

  // The clipboard write starts inside the click, with the report still to come: the
  // engine keeps the gesture for it while the journal is read.
  const copy = () => {
    const report = journal.diagnostics().then((records) => {
      if (!Array.isArray(records)) throw new Error(DIAGNOSTICS_FAILED);
      return diagnosticReport(info, records);
    });
    copyText(report).then(
      () => setMessage(COPIED),
      () => setMessage(COPY_FAILED),
    );
  };

  // The page's own message (a copy, a link, a failed request) and the channel's failure
  // are two facts: both show.
  const notices = [message, snapshot?.error ?? null].filter((text, index, all): text is string => !!text && all.indexOf(text) === index);

  return (
    <Panel title="À propos de Mon Velmo" id="dudadu-updates">
      <div className="settings-lines">
        <p>{versionLine(info)}</p>
        <p>www.velmo.fr · Velmo, services informatiques. Mentions légales et confidentialité sur le site Velmo.</p>
        <p className="dudadu-status settings-update-status" role="status">
          {updateStatusText(snapshot)}
        </p>
        {snapshot?.lastCheckAtMs != null ? <p>Dernière vérification : {dateTime(snapshot.lastCheckAtMs)}</p> : null}
        {snapshot?.version ? <p>Version disponible : {snapshot.version}</p> : null}
        {notices.map((text) => (
          <p className="settings-message" role="status" key={text}>
            {text}
          </p>
        ))}
      </div>
      <div className="health-actions">
        <button type="button" className="dudadu-secondary" disabled={!buttons.checkEnabled} onClick={() => void check()}>
          Vérifier les mises à jour
        </button>
        {buttons.installShown ? (
          <button type="button" className="dudadu-primary" disabled={!buttons.installEnabled} onClick={() => void install()}>
            Installer et redémarrer Mon Velmo
          </button>
        ) : null}
        <button type="button" className="dudadu-text-button" onClick={() => openLink("/", "Le site n’a pas pu être ouvert.")}>
          Site Velmo
        </button>
        <button type="button" className="dudadu-text-button" onClick={() => openLink("/mon-velmo/assistance", "L’assistance n’a pas pu être ouverte.")}>
          Demander de l’aide
        </button>
        <button type="button" className="dudadu-text-button" disabled={!native} onClick={copy}>
          Copier les informations de diagnostic
        </button>
      </div>
      <p className="dudadu-panel-note settings-note">
        Mon Velmo se met à jour tout seul : il vérifie toutes les 30 minutes, télécharge les versions signées par Velmo et les installe sans rien vous demander,
        dès que la fenêtre est réduite ou que l’ordinateur n’est pas utilisé depuis quelques minutes. Jamais pendant une assistance. L’application se rouvre
        d’elle-même, au même endroit.
      </p>
    </Panel>
  );
}
