// Offers to add this computer to the account's equipment, which enrols it for remote
// assistance. Shown by the home, the computer overview and the remote-assistance screen.
import { useEffect, useState } from "react";
import { useMounted } from "../shared/usePoll";
import { useOneAction } from "../shared/useOneAction";
import { Panel } from "../components/shared";
import { errorText } from "../bridge";
import { account } from "./accountCommands";
import { agent } from "../assistance/assistanceCommands";
import type { BootstrapProfile } from "../types";
import { NEW_EQUIPMENT, equipmentChoices, mayAssociate, newEquipmentId } from "./accountRules";

export function AddComputerCard({ profile }: { profile: BootstrapProfile }) {
  const [enrolled, setEnrolled] = useState<boolean | null>(null);
  const [computerName, setComputerName] = useState("Mon ordinateur");
  const [choice, setChoice] = useState(NEW_EQUIPMENT);
  const { busy, run } = useOneAction();
  const [error, setError] = useState<string | null>(null);
  // Set when the association succeeded but the account could not be read again after it.
  const [refreshFailed, setRefreshFailed] = useState(false);
  const mounted = useMounted();

  useEffect(() => {
    agent
      .identity()
      .then((identity) => {
        const name = (identity as { deviceName?: unknown } | null)?.deviceName;
        if (mounted.current && typeof name === "string" && name.trim() !== "") setComputerName(name);
      })
      .catch(() => undefined);
    agent
      .enrollment()
      .then((record) => {
        if (mounted.current) setEnrolled(record !== null && record !== undefined);
      })
      .catch(() => undefined);
  }, [mounted]);

  const equipment = equipmentChoices(profile);
  // A chosen equipment that the account no longer lists falls back to a new one.
  const chosen = choice === NEW_EQUIPMENT || equipment.some((entry) => entry.id === choice) ? choice : NEW_EQUIPMENT;

  const associate = () =>
    run(async () => {
      setError(null);
      try {
        await account.associate(chosen === NEW_EQUIPMENT ? newEquipmentId(computerName) : chosen);
      } catch (failure) {
        if (mounted.current) setError(errorText(failure));
        return;
      }
      if (mounted.current) setEnrolled(true);
      try {
        await account.refresh();
      } catch (failure) {
        if (mounted.current) {
          setRefreshFailed(true);
          setError(errorText(failure));
        }
      }
    }, undefined);

  if (refreshFailed) {
    // The card would hide itself: keep the outcome and the failure where the user sees them.
    return (
      <Panel title="Cet ordinateur est ajouté à Mon Velmo" className="dudadu-association" id="dudadu-add-computer">
        <p>« {computerName} » fait maintenant partie de vos équipements. Votre compte n’a pas pu être actualisé tout de suite.</p>
        <p className="dudadu-alert tone-danger" role="alert">
          {error}
        </p>
      </Panel>
    );
  }
  if (enrolled !== false) return null;

  return (
    <Panel title="Ajouter cet ordinateur à Mon Velmo" className="dudadu-association" id="dudadu-add-computer">
      <p>« {computerName} » sera ajouté à vos équipements et relié à Mon Velmo. Cette association ne permet aucun accès à distance sans votre accord.</p>
      {mayAssociate(profile) ? (
        <div className="dudadu-association-row">
          <label className="dudadu-association-label">
            Équipement
            <select value={chosen} disabled={busy} onChange={(event) => setChoice(event.target.value)}>
              <option value={NEW_EQUIPMENT}>{`Ce PC : ${computerName} (nouvel équipement)`}</option>
              {equipment.map((entry) => (
                <option key={entry.id} value={entry.id}>
                  {entry.name}
                </option>
              ))}
            </select>
          </label>
          <button type="button" className="dudadu-secondary" disabled={busy || chosen === ""} onClick={() => void associate()}>
            {busy ? "Association en cours…" : chosen === NEW_EQUIPMENT ? "Ajouter ce PC" : "Autoriser l’association de ce PC"}
          </button>
        </div>
      ) : (
        <p className="dudadu-panel-note">Le responsable de votre espace doit autoriser cet ordinateur depuis son compte.</p>
      )}
      {error ? (
        <p className="dudadu-alert tone-danger" role="alert">
          {error}
        </p>
      ) : null}
    </Panel>
  );
}
