// The frame's notice, on every page, that a signed update waits (or is being installed),
// and that an installation started from it failed.
import { memo, useState } from "react";
import { useOneAction } from "../shared/useOneAction";
import { Download } from "lucide-react";
import { BANNER_UPDATE_PERIOD_MS, installUpdate, useUpdateSnapshot } from "./useUpdateSnapshot";
import { bannerHeadline, bannerShown } from "./updateRules";

export const INSTALL_FAILED = "La mise à jour n’a pas pu s’installer.";

export const UpdateReadyBanner = memo(function UpdateReadyBanner() {
  const snapshot = useUpdateSnapshot(BANNER_UPDATE_PERIOD_MS);
  const { busy: installing, run } = useOneAction();
  const [error, setError] = useState<string | null>(null);
  const offered = bannerShown(snapshot);

  // A failed installation started here stays said, even once the state has left READY
  // (which it does as soon as the installation starts), until the user closes it.
  if (!snapshot || (!offered && !error)) return null;
  const busy = installing || snapshot.status === "INSTALLING";

  const install = () =>
    run(async () => {
      setError(null);
      const failure = await installUpdate();
      if (failure !== null) setError(failure);
    }, undefined);

  return (
    <div className="dudadu-alert tone-info dudadu-update-ready" role="status">
      <Download size={18} aria-hidden="true" />
      <p className="dudadu-update-text">
        {offered ? (
          <>
            <strong>{bannerHeadline(snapshot)}</strong> Elle s’installe toute seule dès que vous ne vous servez plus de l’ordinateur, puis Mon Velmo se rouvre.
            Rien à faire.
          </>
        ) : (
          <strong>{INSTALL_FAILED}</strong>
        )}
        {error ? (
          <>
            <br />
            {error}
          </>
        ) : null}
      </p>
      {offered ? (
        <button type="button" className="dudadu-primary" disabled={busy} onClick={() => void install()}>
          {busy ? "Installation…" : "Installer tout de suite"}
        </button>
      ) : (
        <button type="button" className="dudadu-secondary" onClick={() => setError(null)}>
          Fermer
        </button>
      )}
    </div>
  );
});
