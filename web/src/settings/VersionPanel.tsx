// "Version et diagnostic": what this build is, and the latest records of its journal.
import { useState } from "react";
import { Panel } from "../components/shared";
import { journal } from "./settingsCommands";
import type { BuildInfo, DiagnosticRecord } from "../types";
import { diagnosticLines, diagnosticRecords } from "./updateRules";

export const DIAGNOSTICS_FAILED = "Diagnostic indisponible.";

export function VersionPanel({ info }: { info: BuildInfo | null }) {
  const [records, setRecords] = useState<DiagnosticRecord[] | null>(null);
  const [message, setMessage] = useState<string | null>(null);

  const show = async () => {
    try {
      const read = diagnosticRecords(await journal.diagnostics());
      if (!read) throw new Error(DIAGNOSTICS_FAILED);
      setRecords(read);
      setMessage(null);
    } catch {
      setMessage(DIAGNOSTICS_FAILED);
    }
  };

  return (
    <Panel title="Version et diagnostic" id="dudadu-version">
      {info ? (
        <div className="settings-lines">
          <p>
            <strong>{String(info.label ?? "")}</strong> · {String(info.appVersion ?? "")}
          </p>
          <p>
            Environnement : {String(info.environment ?? "")} · Santé v{String(info.healthProtocol ?? "")} · API v{String(info.apiVersion ?? "")}
          </p>
          <p>Serveur : {String(info.serverOrigin ?? "")}</p>
        </div>
      ) : (
        <p>Les informations de version nécessitent le composant natif.</p>
      )}
      {message ? (
        <p className="dudadu-alert tone-danger" role="alert">
          {message}
        </p>
      ) : null}
      <p className="dudadu-panel-note">
        Le diagnostic contient uniquement dates, événements techniques et statuts. Aucun compte, fichier, token ou clé n’est journalisé.
      </p>
      <button type="button" className="dudadu-text-button" onClick={() => void show()}>
        Afficher les derniers événements
      </button>
      {records && records.length > 0 ? (
        <ol className="pilot-diagnostics" aria-label="Derniers événements">
          {diagnosticLines(records).map((line, index) => (
            <li key={index}>{line}</li>
          ))}
        </ol>
      ) : null}
    </Panel>
  );
}
