// The agent's assistance commands that the customer's page calls. Outside the desktop
// application each one rejects at once and calls nothing.
import { invoke } from "../bridge";
import type { InputEvent, PeerGuideItem } from "./messages";

const OUTSIDE = "Ouvrez l’application Mon Velmo pour relier cet ordinateur.";

export type ControlStatus = { wholeScreen: boolean; control: boolean; paused: boolean };

export const remote = {
  attention: (on: boolean) => invoke<null>("remote_attention", { on }, OUTSIDE),
  shareState: (active: boolean, width: number | null, height: number | null, wholeScreen: boolean) =>
    invoke<string | null>("remote_share_state", { active, width, height, wholeScreen }, OUTSIDE),
  controlStatus: () => invoke<unknown>("remote_control_status", {}, OUTSIDE),
  controlConsent: (granted: boolean) => invoke<null>("remote_control_consent", { granted }, OUTSIDE),
  controlRelease: () => invoke<null>("remote_control_release", {}, OUTSIDE),
  guide: (items: PeerGuideItem[]) => invoke<null>("remote_guide", { items }, OUTSIDE),
  input: (event: InputEvent) => invoke<null>("remote_input", { event }, OUTSIDE),
  guidanceSnapshot: () => invoke<unknown>("guidance_snapshot", {}, OUTSIDE),
};

/** A control status answer with its three flags, each false unless the answer says true. */
export function readControlStatus(value: unknown): ControlStatus {
  const fields = typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {};
  return { wholeScreen: fields.wholeScreen === true, control: fields.control === true, paused: fields.paused === true };
}
