// The strip at the top of the main area that carries the customer's assistance on every
// page while the agent knows a session.
import { isNative } from "../bridge";
import { AssistancePanel } from "./AssistancePanel";
import { useRemoteRuntime } from "./useRemoteRuntime";

export function AssistanceDock() {
  const remote = useRemoteRuntime();
  const runtime = remote.runtime;
  const session = runtime?.session;
  if (!isNative() || !runtime || !session) return null;
  return (
    <div className="assist-dock" id="dudadu-assistance-dock">
      <AssistancePanel
        key={String(session.id)}
        session={session}
        transportEnabled={runtime.transportEnabled === true}
        stopped={runtime.locallyStopped === true}
        paused={runtime.capturePaused === true}
        connected={runtime.serverConnected === true}
        pending={remote.pending}
        onConsent={remote.consent}
        onEnd={remote.stop}
      />
    </div>
  );
}
