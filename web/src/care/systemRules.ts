// The items of the system diagnostic, in screen order, with their tones. Pure functions.
import { isNumber, isText } from "./formatRules";
import type { HostSystem } from "../account/hostSystem";

export type SysTone = "ok" | "warn" | "muted";
export type SysIcon =
  "cpu" | "gauge" | "factory" | "battery-charging" | "battery-medium" | "shield-alert" | "shield-check" | "refresh-cw" | "rotate-ccw" | "wifi";
export type SysItem = { key: string; icon: SysIcon; label: string; value: string; hint?: string; tone: SysTone };

const NOT_CHECKED = "Non vérifié";

const PROTECTION_WORDS: Record<string, { antivirus: string; updates: string; tone: SysTone }> = {
  GOOD: { antivirus: "Actif et à jour", updates: "Automatiques et à jour", tone: "ok" },
  POOR: { antivirus: "Désactivé ou expiré", updates: "En retard ou désactivées", tone: "warn" },
  SNOOZE: { antivirus: "En pause", updates: "Suspendues", tone: "warn" },
  NOT_MONITORED: { antivirus: "Non surveillé par Windows", updates: "Non surveillé par Windows", tone: "warn" },
};

export function protectionStateText(word: unknown, kind: "antivirus" | "updates"): { text: string; tone: SysTone } {
  const entry = typeof word === "string" && Object.hasOwn(PROTECTION_WORDS, word) ? PROTECTION_WORDS[word] : null;
  return entry ? { text: entry[kind], tone: entry.tone } : { text: NOT_CHECKED, tone: "muted" };
}

type SystemInfo = {
  cpuModel?: unknown;
  logicalProcessors?: unknown;
  cpuLoadPercent?: unknown;
  manufacturer?: unknown;
  model?: unknown;
  battery?: unknown;
  firewallEnabled?: unknown;
  rebootPending?: unknown;
  velmoLatencyMs?: unknown;
  antivirus?: unknown;
  windowsUpdate?: unknown;
  windowsRelease?: unknown;
  serialNumber?: unknown;
};

/**
 * The items of the system diagnostic, in screen order: six on a Mac, nine on Windows. A
 * system of neither family (the Linux build) answers a Mac's measures, with its own
 * firewall's name.
 */
export function systemItems(info: SystemInfo, host: boolean | HostSystem): SysItem[] {
  const mac = typeof host === "boolean" ? host : host.family !== "windows";
  const firewallName = typeof host === "boolean" || host.family !== "other" ? (mac ? "Coupe-feu macOS" : "Pare-feu Windows") : "Pare-feu du système";
  const items: SysItem[] = [];
  items.push({
    key: "cpu",
    icon: "cpu",
    label: "Processeur",
    value: isText(info.cpuModel) ? info.cpuModel : NOT_CHECKED,
    hint: isNumber(info.logicalProcessors) && info.logicalProcessors !== 0 ? `${info.logicalProcessors} processeurs logiques` : undefined,
    tone: "muted",
  });
  if (isNumber(info.cpuLoadPercent)) {
    const busy = info.cpuLoadPercent >= 90;
    items.push({
      key: "load",
      icon: "gauge",
      label: "Charge du processeur",
      value: `${info.cpuLoadPercent} %`,
      hint: busy ? "Très sollicité au moment de la mesure" : "Au moment de la mesure",
      tone: busy ? "warn" : "ok",
    });
  } else items.push({ key: "load", icon: "gauge", label: "Charge du processeur", value: NOT_CHECKED, tone: "muted" });
  const model = [info.manufacturer, info.model].filter(isText).join(" ");
  items.push({
    key: "model",
    icon: "factory",
    label: "Modèle",
    value: model || NOT_CHECKED,
    hint: isText(info.serialNumber) ? `N° de série ${info.serialNumber}` : undefined,
    tone: "muted",
  });
  const battery = info.battery && typeof info.battery === "object" ? (info.battery as { chargePercent?: unknown; charging?: unknown; onAc?: unknown }) : null;
  if (battery && isNumber(battery.chargePercent)) {
    const charging = battery.charging === true;
    const onAc = battery.onAc === true;
    items.push({
      key: "battery",
      icon: charging ? "battery-charging" : "battery-medium",
      label: "Batterie",
      value: `${battery.chargePercent} %`,
      hint: charging ? "En charge" : onAc ? "Branché sur secteur" : "Sur batterie",
      tone: battery.chargePercent < 15 && !charging && !onAc ? "warn" : "ok",
    });
  } else items.push({ key: "battery", icon: "battery-medium", label: "Batterie", value: "Aucune batterie détectée", tone: "muted" });
  if (!mac) {
    const antivirus = protectionStateText(info.antivirus, "antivirus");
    items.push({
      key: "antivirus",
      icon: antivirus.tone === "warn" ? "shield-alert" : "shield-check",
      label: "Antivirus",
      value: antivirus.text,
      hint: antivirus.tone === "warn" ? "Velmo est prévenu et peut vous aider" : undefined,
      tone: antivirus.tone,
    });
    const updates = protectionStateText(info.windowsUpdate, "updates");
    items.push({
      key: "updates",
      icon: "refresh-cw",
      label: "Mises à jour Windows",
      value: updates.text,
      hint: isText(info.windowsRelease) ? `Windows version ${info.windowsRelease}` : undefined,
      tone: updates.tone,
    });
  }
  const firewall = info.firewallEnabled;
  items.push({
    key: "firewall",
    icon: "shield-check",
    label: firewallName,
    value:
      firewall === true
        ? mac
          ? "Activé"
          : "Actif sur tous les réseaux"
        : firewall === false
          ? mac
            ? "Désactivé"
            : "Désactivé sur au moins un réseau"
          : NOT_CHECKED,
    tone: firewall === true ? "ok" : firewall === false ? "warn" : "muted",
  });
  if (!mac) {
    const reboot = info.rebootPending;
    items.push({
      key: "reboot",
      icon: "rotate-ccw",
      label: "Redémarrage",
      value: reboot === true ? "Redémarrage demandé par Windows" : reboot === false ? "Aucun redémarrage en attente" : NOT_CHECKED,
      tone: reboot === true ? "warn" : reboot === false ? "ok" : "muted",
    });
  }
  const latency = info.velmoLatencyMs;
  if (isNumber(latency)) {
    const slow = latency > 1500;
    items.push({
      key: "link",
      icon: "wifi",
      label: "Liaison avec Velmo",
      value: `${latency} ms`,
      hint: slow ? "Connexion lente" : "Dernier échange réussi",
      tone: slow ? "warn" : "ok",
    });
  } else
    items.push({ key: "link", icon: "wifi", label: "Liaison avec Velmo", value: "Pas encore mesurée", hint: "Mesurée lors du prochain envoi", tone: "muted" });
  return items;
}
