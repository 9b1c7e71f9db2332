// The control banner window's root: tells the customer that the technician has control
// and offers to take it back. It mirrors the agent's state, read every 300 ms.
import { useEffect, useState } from "react";
import { MousePointerClick, Undo2 } from "lucide-react";
import { isNative } from "../bridge";
import { readControlStatus, remote } from "../assistance/assistanceCommands";
import { TIMING } from "../assistance/timing";

export function ControlBanner() {
  const [paused, setPaused] = useState(false);

  useEffect(() => {
    if (!isNative()) return undefined;
    let alive = true;
    let reading = false;
    const read = () => {
      if (reading) return;
      reading = true;
      remote
        .controlStatus()
        .then((answer) => {
          if (alive) setPaused(readControlStatus(answer).paused);
        })
        .catch(() => undefined)
        .finally(() => {
          reading = false;
        });
    };
    read();
    const timer = setInterval(read, TIMING.bannerPoll);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, []);

  const release = () => {
    if (isNative()) remote.controlRelease().catch(() => undefined);
  };

  return (
    <div className={paused ? "banner paused" : "banner"} role="status" aria-live="polite" data-root="banner" data-paused={paused}>
      <MousePointerClick size={22} aria-hidden="true" className="banner-icon" />
      <div className="banner-text">
        <strong>{paused ? "Vous avez la main" : "Velmo a la main sur votre ordinateur"}</strong>
        <span>{paused ? "Velmo attend que vous ayez fini." : "Bougez votre souris pour la reprendre."}</span>
      </div>
      <button type="button" className="banner-button" onClick={release}>
        <Undo2 size={16} aria-hidden="true" />
        {paused ? "Ne plus lui laisser la main" : "Reprendre la main"}
      </button>
    </div>
  );
}
