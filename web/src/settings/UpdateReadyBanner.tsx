// The frame's notice, on every page, that a signed update waits (or is being installed).
import { memo, useEffect, useRef, useState } from "react";
import { Download } from "lucide-react";
import { cleanError } from "../bridge";
import { updates } from "./settingsCommands";
import { BANNER_UPDATE_PERIOD_MS, followUpdateState, useUpdateSnapshot } from "./useUpdateSnapshot";
import { bannerHeadline, bannerShown } from "./updateRules";

export const UpdateReadyBanner = memo(function UpdateReadyBanner() {
  const snapshot = useUpdateSnapshot(BANNER_UPDATE_PERIOD_MS);
  const [installing, setInstalling] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const installingRef = useRef(false);
  const shown = bannerShown(snapshot);

  // A failure belongs to the offer it was about: once the banner goes, so does its text.
  useEffect(() => {
    if (!shown) setError(null);
  }, [shown]);

  if (!snapshot || !shown) return null;
  const busy = installing || snapshot.status === "INSTALLING";

  const install = async () => {
    if (installingRef.current) return;
    installingRef.current = true;
    setInstalling(true);
    setError(null);
    // A successful installation restarts the application and never answers; any answer
    // means it ended here, and the banner follows the update state again.
    try {
      await updates.install();
    } catch (failure) {
      setError(cleanError(failure));
    }
    installingRef.current = false;
    setInstalling(false);
    void followUpdateState();
  };

  return (
    <div className="dudadu-alert tone-info dudadu-update-ready" role="status">
      <Download size={18} aria-hidden="true" />
      <p className="dudadu-update-text">
        <strong>{bannerHeadline(snapshot)}</strong> Elle s’installe toute seule dès que vous ne vous servez plus de l’ordinateur, puis Mon Velmo
        se rouvre. Rien à faire.
        {error ? (
          <>
            <br />
            {error}
          </>
        ) : null}
      </p>
      <button type="button" className="dudadu-primary" disabled={busy} onClick={() => void install()}>
        {busy ? "Installation…" : "Installer tout de suite"}
      </button>
    </div>
  );
});
