// The portal's child web view: opened on a path with the placeholder's frame, moved,
// shown and hidden, told the header's actions and the theme, reconnected after a portal
// sign-out. Outside the application each one rejects at once and calls nothing.
import { commandCaller } from "../bridge";
import type { Bounds } from "../types";

const call = commandCaller("Ouvrez l’application Mon Velmo.");

export const portalView = {
  open: (path: string, bounds: Bounds) => call<null>("dudadu_web_open", { path, bounds }),
  bounds: (bounds: Bounds) => call<null>("dudadu_web_bounds", { bounds }),
  show: () => call<null>("dudadu_web_show"),
  hide: () => call<null>("dudadu_web_hide"),
  /** "back", "forward", "reload", "theme-dark" or "theme-light". */
  action: (action: string) => call<null>("dudadu_web_action", { action }),
  reconnect: () => call<null>("dudadu_web_reconnect"),
};
