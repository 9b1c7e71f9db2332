// Decisions of the account screens, kept apart so that tests can read them.
import type { BootstrapProfile, ProfileDevice, ProfileSpace } from "../types";

/** The equipment choice that asks for a new equipment for this computer. */
export const NEW_EQUIPMENT = "nouveau-pc:";
/** The native side takes an equipment id of at most 100 bytes of UTF-8. */
export const EQUIPMENT_ID_MAX_BYTES = 100;

const encoder = new TextEncoder();

function characters(text: string): string[] {
  // Whole user-perceived characters where the engine can tell them (an "é" written as "e"
  // and a combining accent stays one), else whole code points.
  if (typeof Intl !== "undefined" && typeof Intl.Segmenter === "function") {
    return Array.from(new Intl.Segmenter("fr", { granularity: "grapheme" }).segment(text), (part) => part.segment);
  }
  return Array.from(text);
}

/** The longest start of `text` that takes at most `maxBytes` bytes of UTF-8, cut between characters. */
export function cutUtf8(text: string, maxBytes: number): string {
  if (encoder.encode(text).length <= maxBytes) return text;
  let kept = "";
  let bytes = 0;
  for (const character of characters(text)) {
    const size = encoder.encode(character).length;
    if (bytes + size > maxBytes) break;
    kept += character;
    bytes += size;
  }
  return kept;
}

/** The id that asks for a new equipment named after this computer. */
export function newEquipmentId(computerName: string): string {
  return cutUtf8(NEW_EQUIPMENT + computerName, EQUIPMENT_ID_MAX_BYTES);
}

/** Whether the signed-in member may attach this computer to the space's equipment. */
export function mayAssociate(profile: BootstrapProfile | null): boolean {
  const role = profile?.organization?.membershipRole;
  return role === "OWNER" || role === "ADMIN";
}

export type Equipment = { id: string; name: string };

export function equipmentChoices(profile: BootstrapProfile | null): Equipment[] {
  if (!profile || !Array.isArray(profile.equipment)) return [];
  return (profile.equipment as unknown[]).filter(
    (entry): entry is Equipment =>
      entry !== null &&
      typeof entry === "object" &&
      typeof (entry as Equipment).id === "string" &&
      (entry as Equipment).id !== "" &&
      typeof (entry as Equipment).name === "string",
  );
}

/** The muted line under the user's name: the space, and its role when it has one. */
export function accountSpaceLine(profile: BootstrapProfile): string {
  const space = profile.activeSpace?.name;
  const organization = profile.organization?.name;
  const name = typeof space === "string" && space ? space : typeof organization === "string" && organization ? organization : "Aucun espace client actif";
  const role = profile.activeSpace?.role;
  return typeof role === "string" && role ? `${name} · ${role}` : name;
}

export function deviceCount(profile: BootstrapProfile | null): number {
  return profile && Array.isArray(profile.devices) ? profile.devices.length : 0;
}

/** The profile's entry for this computer, when the account lists its device id. */
export function thisDevice(profile: BootstrapProfile | null, deviceId: unknown): ProfileDevice | null {
  if (!profile || !Array.isArray(profile.devices) || typeof deviceId !== "string" || deviceId === "") return null;
  const found = (profile.devices as unknown[]).find((entry) => entry !== null && typeof entry === "object" && (entry as ProfileDevice).id === deviceId);
  return (found as ProfileDevice | undefined) ?? null;
}

export function clientSpaces(profile: BootstrapProfile | null): ProfileSpace[] {
  if (!profile || !Array.isArray(profile.spaces)) return [];
  return (profile.spaces as ProfileSpace[]).filter((space) => space && space.scope === "CLIENT");
}

export function spaceName(profile: BootstrapProfile | null): string {
  const active = profile?.activeSpace?.name;
  if (typeof active === "string" && active) return active;
  const organization = profile?.organization?.name;
  if (typeof organization === "string" && organization) return organization;
  return "Mon Velmo";
}

/** The active space's id when it is a client space, else the empty text. */
export function clientSpaceId(profile: BootstrapProfile | null): string {
  const active = profile?.activeSpace;
  return active?.scope === "CLIENT" && typeof active.id === "string" ? active.id : "";
}
