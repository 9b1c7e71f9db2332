// Opens a link to the provider's site: inside the application's portal tab when the
// frame's handler takes it, else in the system browser.
import { isNative } from "../bridge";
import { navigationCommands } from "./navigationCommands";
import { isInAppLink, isPortalLink } from "./paths";

/** The provider's public site, used only when the page runs in an ordinary browser. */
export const SITE_ORIGIN = "https://www.velmo.fr";
export const BAD_LINK = "Lien Velmo incorrect.";

type InAppHandler = (path: string) => boolean;
let inAppHandler: InAppHandler | null = null;

/** Registers the frame's in-app handler; the returned function removes it. */
export function registerInAppHandler(handler: InAppHandler): () => void {
  inAppHandler = handler;
  return () => {
    if (inAppHandler === handler) inAppHandler = null;
  };
}

export async function openPortalLink(path: string = "/mon-velmo"): Promise<void> {
  if (!isPortalLink(path)) throw BAD_LINK;
  if (!isNative()) {
    window.open(SITE_ORIGIN + path, "_blank", "noopener,noreferrer");
    return;
  }
  if (inAppHandler && isInAppLink(path) && inAppHandler(path)) return;
  await navigationCommands.openPortal(path);
}
