// The navigation's commands: the server's navigation, and a portal page opened by the
// native side. Outside the application each one rejects at once and calls nothing.
import { callServer, commandCaller } from "../bridge";

const call = commandCaller("Ouvrez l’application Mon Velmo.");

export const navigationCommands = {
  navigation: () => callServer<unknown>("navigation", null),
  openPortal: (path: string) => call<null>("dudadu_open_portal", { path }),
};
