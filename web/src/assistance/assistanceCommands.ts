// The assistance's commands: the agent's runtime and its local stop, the customer's
// share, control and guidance commands, and the provider's assistance resources (consent,
// unattended policy, transport, the technician's context). Outside the desktop
// application each one rejects at once and calls nothing.
import { callServer, commandCaller } from "../bridge";
import type { InputEvent, PeerGuideItem } from "./messages";

const call = commandCaller("Ouvrez l’application Mon Velmo pour relier cet ordinateur.");

export type ControlStatus = { wholeScreen: boolean; control: boolean; paused: boolean };

// The device identity does not change while the application runs: one answer serves the
// whole page. A failed read is forgotten, so the next caller asks again.
let identityRead: Promise<unknown> | null = null;
function identityOnce(): Promise<unknown> {
  identityRead ??= call<unknown>("get_device_identity").catch((failure: unknown) => {
    identityRead = null;
    throw failure;
  });
  return identityRead;
}

export const agent = {
  identity: identityOnce,
  enrollment: () => call<unknown>("get_enrollment_state"),
  snapshot: () => call<unknown>("get_remote_runtime"),
  stop: () => call<unknown>("stop_local_session"),
};

export const remote = {
  attention: (on: boolean) => call<null>("remote_attention", { on }),
  shareState: (active: boolean, width: number | null, height: number | null, wholeScreen: boolean) =>
    call<string | null>("remote_share_state", { active, width, height, wholeScreen }),
  controlStatus: () => call<unknown>("remote_control_status", {}),
  controlConsent: (granted: boolean) => call<null>("remote_control_consent", { granted }),
  controlRelease: () => call<null>("remote_control_release", {}),
  guide: (items: PeerGuideItem[]) => call<null>("remote_guide", { items }),
  input: (event: InputEvent) => call<null>("remote_input", { event }),
  guidanceSnapshot: () => call<unknown>("guidance_snapshot", {}),
};

/** The provider's assistance resources, reached through the native session. */
export const assistanceServer = {
  consent: (body: Record<string, unknown>) => callServer<unknown>("remote-consent", body),
  policy: (enabled: boolean, acknowledged: boolean) => callServer<{ message?: unknown }>("remote-policy", { enabled, acknowledged }),
  transport: (body: Record<string, unknown>) => callServer<unknown>("remote-transport", body),
  signals: (body: Record<string, unknown>) => callServer<unknown>("remote-signals", body),
  technician: <T>() => callServer<T>("remote-technician"),
  technicianEnd: (body: Record<string, unknown>) => callServer<unknown>("remote-technician-end", body),
};

/** A control status answer with its three flags, each false unless the answer says true. */
export function readControlStatus(value: unknown): ControlStatus {
  const fields = typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {};
  return { wholeScreen: fields.wholeScreen === true, control: fields.control === true, paused: fields.paused === true };
}
