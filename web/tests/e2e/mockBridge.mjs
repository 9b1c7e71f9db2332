// A stand-in for the native channel, injected before the page's own script runs, as the
// desktop web-view layer does. Answers are scripted per command; every call, listener and
// refusal is logged on window.__mock for the test to read.
//
// An answer is a JSON value, or one of:
//   { $error: "text" }              the command rejects with that text
//   { $delay: ms, value: answer }   the answer comes after a delay
//   { $sequence: [a, b, ...] }      successive calls take successive answers (the last repeats)
//   { $hold: true }                 pending until window.__mock.release(name, answer)
//   { $byResource: { name: a } }    `dudadu_api` answers by its `resource` argument (each
//                                   one any of the forms above; a missing one is null)
//
// Commands that never answer success (the native one answers only a failure text, or
// nothing at all when the program restarts) reject a scripted success instead of giving
// the page an answer it can never get.
import { readFileSync } from "node:fs";

/**
 * What each window label may call: a copy of the application's capability table, which
 * tests/unit/capabilities.test.ts checks against the C++ configuration. A call that the
 * real configuration refuses is refused here too, with the framework's own wording.
 */
export const GRANTS = JSON.parse(readFileSync(new URL("../capabilities.json", import.meta.url), "utf8"));

/** Runs in the page. `config` = { label, answers, grants }. */
export function installMockBridge(config) {
  const answers = { ...config.answers };
  const sequences = {};
  const held = {};
  const listeners = {};
  const mock = {
    calls: [],
    refused: [],
    listens: [],
    violations: [],
    setAnswer(name, answer) {
      answers[name] = answer;
      for (const key of Object.keys(sequences)) if (key === name || key.startsWith(`${name}|`)) delete sequences[key];
    },
    release(name, answer) {
      const waiting = held[name] || [];
      held[name] = [];
      for (const settle of waiting) settle(answer);
    },
    emit(event, payload) {
      for (const handler of [...(listeners[event] || [])]) handler({ event, payload });
    },
    listenerCount(event) {
      return (listeners[event] || []).length;
    },
    count(name) {
      return mock.calls.filter((call) => call.name === name).length;
    },
  };
  const granted = (config.grants || {})[config.label] || [];

  const settle = (answer) =>
    new Promise((resolve, reject) => {
      const finish = (value) => {
        if (value && typeof value === "object" && "$error" in value) reject(value.$error);
        else resolve(value === undefined ? null : JSON.parse(JSON.stringify(value)));
      };
      finish(answer);
    });

  const answerFor = (name, args) => {
    let answer = answers[name];
    let key = name;
    const table = answer && typeof answer === "object" ? (answer.$byResource ?? answer.$resources) : undefined;
    if (table && typeof table === "object") {
      const resource = args && typeof args === "object" ? args.resource : undefined;
      // $byResource answers null for a resource it does not list; $resources its $default,
      // or the service's own failure text.
      const fallback = answer.$resources ? (answer.$default ?? { $error: "Service Mon Velmo non disponible." }) : null;
      key = `${name}|${resource}`;
      answer = Object.hasOwn(table, resource) ? table[resource] : fallback;
    }
    if (answer && typeof answer === "object" && Array.isArray(answer.$sequence)) {
      const index = sequences[key] || 0;
      sequences[key] = index + 1;
      answer = answer.$sequence[Math.min(index, answer.$sequence.length - 1)];
    }
    return answer;
  };

  // ---- assistance additions
  //   { $resources: { key: answer, ... }, $default: answer }   like $byResource, with a default
  //   { $bridge: "name" }   the test computes the answer: window[name]({ name, args }) resolves
  //                         { value } or { error } (a function the test exposed to the page)
  const routed = (name, args, answer) => {
    if (answer && typeof answer === "object" && typeof answer.$bridge === "string") {
      return Promise.resolve(window[answer.$bridge]({ name, args })).then((result) =>
        result && "error" in result ? Promise.reject(result.error) : (result?.value ?? null),
      );
    }
    return null;
  };
  // ---- end of the assistance additions

  // The installation answers its refusal or failure text; a success restarts the program first.
  const neverSucceeds = new Set(["dudadu_update_install"]);
  const settleAs = (name, value) => {
    if (neverSucceeds.has(name) && !(value && typeof value === "object" && "$error" in value)) {
      mock.violations.push(`${name} answered success`);
      return Promise.reject(`${name} cannot answer success`);
    }
    return settle(value);
  };
  const respond = (name, answer) => {
    if (answer && typeof answer === "object" && answer.$hold) {
      return new Promise((resolve) => {
        (held[name] = held[name] || []).push(resolve);
      }).then((value) => settleAs(name, value));
    }
    if (answer && typeof answer === "object" && typeof answer.$delay === "number") {
      return new Promise((resolve) => setTimeout(resolve, answer.$delay)).then(() => settleAs(name, answer.value));
    }
    return settleAs(name, answer);
  };

  window.__mock = mock;
  window.__VELMO__ = {
    present: true,
    label: config.label,
    invoke(name, args) {
      mock.calls.push({ name, args: JSON.parse(JSON.stringify(args ?? null)), at: Date.now() });
      if (!granted.includes(name)) {
        mock.refused.push(name);
        return Promise.reject(`Command ${name} not allowed by ACL`);
      }
      const answer = answerFor(name, args);
      return routed(name, args, answer) ?? respond(name, answer);
    },
    listen(event, handler) {
      if (!granted.includes("plugin:event|listen")) return Promise.reject("Command plugin:event|listen not allowed by ACL");
      mock.listens.push(event);
      (listeners[event] = listeners[event] || []).push(handler);
      return Promise.resolve(() => {
        listeners[event] = (listeners[event] || []).filter((entry) => entry !== handler);
      });
    },
  };
}

/** Records content-security-policy violations; installed in every page, native or not. */
export function installViolationLog() {
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (event) => {
    window.__violations.push({ directive: event.violatedDirective, blocked: event.blockedURI, sample: event.sample });
  });
}

// ---------------------------------------------------------------- computer care answers
// A signed-in Mac with two points to look at, a storage inventory of every kind, a
// speed-test history and a backup that is switched on with Documents chosen.

export const CARE_NOW = Date.UTC(2026, 11, 16, 9, 30);

export const CARE_PREFERENCES = {
  version: 1,
  autostart: true,
  assistanceNotifications: true,
  healthNotifications: true,
  updateNotifications: false,
  informationNotifications: true,
  automaticUpdates: false,
  healthSharingEnabled: true,
  notificationsEnabled: true,
  collectionIntervalSeconds: 300,
  backupReminderSnoozedUntilMs: 0,
};

export function careHealth(alerts = CARE_ALERTS) {
  return {
    simulation: null,
    health: {
      schemaVersion: 1,
      deviceName: "Mac de Camille",
      windowsVersion: "macOS 14.5",
      architecture: "x86_64",
      uptimeSeconds: 3_725,
      memoryTotalBytes: 17_179_869_184,
      memoryAvailableBytes: 6_442_450_944,
      collectedAtMs: CARE_NOW,
      volumes: [{ id: "Macintosh HD", kind: "INTERNAL", totalBytes: 499_963_174_912, freeBytes: 53_687_091_200, freePercent: 10 }],
      unavailableVolumes: 1,
      backupConfigured: false,
      system: {
        cpuModel: "Intel(R) Core(TM) i7-9750H",
        logicalProcessors: 12,
        cpuLoadPercent: 23,
        manufacturer: "Apple",
        model: "MacBookPro16,1",
        battery: { chargePercent: 80, charging: false, onAc: true },
        firewallEnabled: false,
        rebootPending: null,
        velmoLatencyMs: 48,
        antivirus: null,
        windowsUpdate: null,
        windowsRelease: null,
        serialNumber: "C02ABC123",
      },
    },
    deviceId: "VR-0123456789ABCDEF0123456789ABCDEF",
    connected: true,
    lastSentAtMs: CARE_NOW,
    nextRetryAtMs: null,
    error: null,
    trayAvailable: true,
    notificationError: null,
    alerts,
  };
}

export const CARE_ALERTS = [
  { id: "al-1", type: "STORAGE_CRITICAL", volumeId: "Macintosh HD", severity: "CRITICAL" },
  { id: "al-2", type: "BACKUP_NOT_CONFIGURED", volumeId: null, severity: "WARNING" },
  { id: "al-3", type: "PROTECTION_WARNING", volumeId: null, severity: "WARNING" },
];

export const STORAGE_INVENTORY = {
  internal: [
    {
      number: 0,
      model: null,
      bus: null,
      media: "SSD",
      external: false,
      sizeBytes: 499_963_174_912,
      partitions: [{ letter: "Macintosh HD", label: null, fileSystem: "APFS", totalBytes: 499_963_174_912, freeBytes: 53_687_091_200 }],
    },
    {
      number: 1,
      model: "Fusion",
      bus: null,
      media: null,
      external: false,
      sizeBytes: 0,
      partitions: [
        { letter: "Données", label: "Archives", fileSystem: "HFS", totalBytes: 1_000_000_000_000, freeBytes: 120_000_000_000 },
        { letter: "Réserve", label: null, fileSystem: null, totalBytes: 1_000_000, freeBytes: 2_000_000 },
      ],
    },
  ],
  external: [
    {
      number: 2,
      model: null,
      bus: "USB",
      media: "HDD",
      external: true,
      sizeBytes: 2_000_000_000_000,
      partitions: [{ letter: "Sauvegardes", label: null, fileSystem: "EXFAT", totalBytes: 2_000_000_000_000, freeBytes: 1_500_000_000_000 }],
    },
  ],
  network: [
    { letter: "NAS", remote: null, available: true, totalBytes: 4_000_000_000_000, freeBytes: 3_000_000_000_000 },
    { letter: "Bureau", remote: "//bureau/partage", available: false, totalBytes: null, freeBytes: null },
  ],
  cloud: [{ provider: "iCloud Drive", letter: null, folder: "/Users/camille/Library/Mobile Documents/com~apple~CloudDocs", mode: "Synchronisé par iCloud" }],
  unknown: [{ letter: "Disque virtuel", label: "VeraCrypt", fileSystem: null, totalBytes: 10_000_000_000, freeBytes: 9_000_000_000 }],
  collectedAtMs: CARE_NOW,
};

export function speedHistory(count = 2) {
  const tests = [
    {
      id: "st-2",
      downloadMbps: 94.6,
      uploadMbps: 38.2,
      pingMs: 14.4,
      jitterMs: null,
      quality: { tone: "ok", label: "Très bonne", advice: "Tout usage est possible." },
      source: "DUDADU_AUTO",
      createdAt: new Date(CARE_NOW - 3_600_000).toISOString(),
    },
    {
      id: "st-1",
      downloadMbps: 8.4,
      uploadMbps: 1.2,
      pingMs: 61,
      jitterMs: 9.5,
      quality: { tone: "danger", label: "Faible", advice: "Rapprochez-vous de la box." },
      source: "KIOSK",
      createdAt: new Date(CARE_NOW - 86_400_000).toISOString(),
    },
  ];
  return { tests: tests.slice(0, count) };
}

const FOLDERS = [
  ["documents", "Documents"],
  ["desktop", "Dudadu"],
  ["pictures", "Images"],
  ["videos", "Vidéos"],
  ["music", "Musique"],
  ["downloads", "Téléchargements"],
];

export function backupState({
  enabled = true,
  selected = ["documents"],
  running = false,
  allowed = true,
  lastSuccessMs = 0,
  lastFailureMs = 0,
  lastMessage = null,
  message = null,
  settingsReset = false,
} = {}) {
  return {
    settings: {
      enabled,
      folders: selected,
      lastAttemptMs: 0,
      lastSuccessMs,
      lastFailureMs,
      lastBytes: 0,
      lastSent: 0,
      lastFailed: 0,
      lastError: null,
      lastMessage,
      deviceKey: "dk",
    },
    running,
    computer: "Mac de Camille",
    folders: FOLDERS.map(([key, label]) => ({ key, label, path: key === "music" ? null : `/Users/camille/${label}`, selected: selected.includes(key) })),
    allowed,
    used: 1_610_612_736,
    quota: 107_374_182_400,
    message,
    settingsReset,
  };
}

/** The answers above on top of `base` (the harness's quiet application), signed in as `auth`. */
export function careAnswers(base, auth) {
  return {
    ...base,
    dudadu_auth_snapshot: auth,
    dudadu_health_snapshot: careHealth(),
    dudadu_preferences: CARE_PREFERENCES,
    dudadu_storage_inventory: STORAGE_INVENTORY,
    dudadu_backup_state: backupState(),
    dudadu_api: { $byResource: { navigation: { version: 1, sections: [], team: null, organization: { id: "org-7" } }, speedtests: speedHistory() } },
  };
}
