// The care preferences' switches and interval choices. Pure functions, exported for tests.
import type { Preferences } from "../types";
import { isNumber } from "./formatRules";

export type SwitchKey =
  | "autostart"
  | "healthSharingEnabled"
  | "notificationsEnabled"
  | "assistanceNotifications"
  | "healthNotifications"
  | "updateNotifications"
  | "informationNotifications";

export function preferenceSwitches(mac: boolean): { key: SwitchKey; label: string }[] {
  return [
    { key: "autostart", label: mac ? "Ouvrir Mon Velmo à l’ouverture de session" : "Lancer Mon Velmo avec Windows" },
    { key: "healthSharingEnabled", label: "Partager l’état minimal de cet ordinateur avec Velmo" },
    { key: "notificationsEnabled", label: "Notifications Velmo" },
    { key: "assistanceNotifications", label: "Assistance" },
    { key: "healthNotifications", label: "Santé ordinateur" },
    { key: "updateNotifications", label: "Mises à jour" },
    { key: "informationNotifications", label: "Informations Velmo" },
  ];
}

export const INTERVALS: { seconds: number; label: string }[] = [
  { seconds: 60, label: "Toutes les minutes" },
  { seconds: 300, label: "Toutes les 5 minutes" },
  { seconds: 900, label: "Toutes les 15 minutes" },
  { seconds: 3600, label: "Toutes les heures" },
];

/** The interval choices; a stored value outside the four is offered as itself. */
export function intervalChoices(current: unknown): { seconds: number; label: string }[] {
  if (!isNumber(current) || INTERVALS.some((choice) => choice.seconds === current)) return INTERVALS;
  const label = current % 60 === 0 ? `Toutes les ${current / 60} minutes` : `Toutes les ${current} secondes`;
  return [...INTERVALS, { seconds: current, label }].sort((a, b) => a.seconds - b.seconds);
}

/** The whole record with one member changed, ready for `dudadu_set_preferences`. */
export function withMember<K extends keyof Preferences>(preferences: Preferences, key: K, value: Preferences[K]): Preferences {
  return { ...preferences, [key]: value };
}
