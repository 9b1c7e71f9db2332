// The system a computer runs, as the texts name it, from the kernel's name and release
// that a device identity reports ("Linux 6.1.0-18-amd64", "Darwin 23.4.0"): a kernel other
// than a Mac's or Windows' is named as itself. Pure functions.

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
  const named = systemOfVersion(osVersion);
  if (named?.family === "other") return named;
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

export const LINUX_SYSTEM: HostSystem = { name: "Linux", family: "other" };

/**
 * The system named until the identity answers, and if it never does. In the application
 * that is the system this build runs on, whatever the user agent says; outside it (the
 * page in a browser) the user agent's.
 */
export function fallbackSystem(native: boolean, mac: boolean): HostSystem {
  if (native) return LINUX_SYSTEM;
  return mac ? MAC_SYSTEM : WINDOWS_SYSTEM;
}

/** The system a version text names, or null when it names none. */
export function systemOfVersion(osVersion: unknown): HostSystem | null {
  const kernel = typeof osVersion === "string" ? (osVersion.trim().split(/\s+/)[0] ?? "") : "";
  if (kernel === "Darwin" || kernel.toLowerCase() === "macos") return MAC_SYSTEM;
  if (/^windows/i.test(kernel)) return WINDOWS_SYSTEM;
  if (/^[A-Za-z][A-Za-z0-9_.-]{0,31}$/.test(kernel)) return { name: kernel, family: "other" };
  return null;
}
