// The control banner window's root: tells the customer that the technician has control
// and offers to take it back. It mirrors the agent's state, read every 300 ms.
import { useState } from "react";
import { MousePointerClick, Undo2 } from "lucide-react";
import { isNative } from "../bridge";
import { readControlStatus, remote } from "../assistance/assistanceCommands";
import { TIMING } from "../assistance/timing";
import { usePoll } from "../shared/usePoll";

export function ControlBanner() {
  const [paused, setPaused] = useState(false);

  usePoll({
    read: remote.controlStatus,
    periodMs: TIMING.bannerPoll,
    enabled: isNative(),
    onAnswer: (answer) => setPaused(readControlStatus(answer).paused),
  });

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
