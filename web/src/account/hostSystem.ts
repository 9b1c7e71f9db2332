// The system this computer really runs, for the texts that name one of its facilities.
// The page's user agent says "Mac" in every build that presents the macOS form of the web
// engine, so it cannot tell a Mac from the Linux build: the native version text does. The
// device identity's `osVersion` is the kernel's name and release ("Linux 6.1.0-18-amd64",
// "Darwin 23.4.0"); a kernel other than a Mac's or Windows' is named as itself.
import { useEffect, useSyncExternalStore } from "react";
import { isNative } from "../bridge";
import { IS_MAC } from "../helpers";
import { agent } from "../assistance/assistanceCommands";

export type HostSystem = {
  /** The system's name as the texts write it: "macOS", "Windows", "Linux"… */
  name: string;
  /** "other" is a system whose facilities are neither a Mac's nor Windows'. */
  family: "mac" | "windows" | "other";
};

export const MAC_SYSTEM: HostSystem = { name: "macOS", family: "mac" };
export const WINDOWS_SYSTEM: HostSystem = { name: "Windows", family: "windows" };

/** The system from the native version text, or from the user agent when it says nothing else. */
export function hostSystemFrom(osVersion: unknown, mac: boolean): HostSystem {
  const kernel = typeof osVersion === "string" ? (osVersion.trim().split(/\s+/)[0] ?? "") : "";
  const known = kernel === "" || kernel === "Darwin" || /^windows/i.test(kernel) || kernel.toLowerCase() === "macos";
  if (!known && /^[A-Za-z][A-Za-z0-9_.-]{0,31}$/.test(kernel)) return { name: kernel, family: "other" };
  return mac ? MAC_SYSTEM : WINDOWS_SYSTEM;
}

/** Every "Windows" of a text written for Windows reads as this system's name. */
export function systemRewrite(text: string, system: HostSystem): string {
  return system.family === "windows" ? text : text.split("Windows").join(system.name);
}

/** Where the Velmo ID session is kept on this system. */
export function sessionStoreText(system: HostSystem): string {
  if (system.family === "mac") return "Votre session Velmo ID est protégée par le Trousseau de macOS. Aucun mot de passe n’est enregistré par Mon Velmo.";
  if (system.family === "windows") return "Votre session Velmo ID est protégée par Windows. Aucun mot de passe n’est enregistré par Mon Velmo.";
  return "Votre session Velmo ID est protégée par le trousseau de clés de votre session (Secret Service). Aucun mot de passe n’est enregistré par Mon Velmo.";
}

// One read for the whole page: the identity does not change while the application runs.
let current: HostSystem = IS_MAC ? MAC_SYSTEM : WINDOWS_SYSTEM;
let asked = false;
const listeners = new Set<() => void>();

function learn() {
  if (asked || !isNative()) return;
  asked = true;
  agent
    .identity()
    .then((identity) => {
      const osVersion = identity && typeof identity === "object" ? (identity as { osVersion?: unknown }).osVersion : undefined;
      const next = hostSystemFrom(osVersion, IS_MAC);
      if (next.name === current.name && next.family === current.family) return;
      current = next;
      for (const listener of listeners) listener();
    })
    .catch(() => undefined); // an unreadable identity keeps what the user agent says
}

const subscribe = (listener: () => void) => {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
};
const snapshot = () => current;

export function useHostSystem(): HostSystem {
  useEffect(learn, []);
  return useSyncExternalStore(subscribe, snapshot, snapshot);
}
