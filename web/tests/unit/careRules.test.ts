import { describe, expect, it } from "vitest";
import {
  INITIAL_SPEED,
  eventPhase,
  formatRate,
  gaugePercent,
  gaugeRate,
  shownValues,
  speedReducer,
  type SpeedAction,
  type SpeedState,
} from "../../src/care/speedRules";
import {
  activeServices,
  countedAlerts,
  freeSpace,
  homeIntro,
  nextAppointment,
  serviceLabel,
  shownAlerts,
  syncLine,
  uptimeParts,
} from "../../src/care/homeRules";
import { backupBadge, backupPercent, failureNewer, progressLine, switchFolders, toggledFolders, type BackupState } from "../../src/care/backupRules";
import { diskDetails, formatBackupBytes, formatStorageBytes, usage } from "../../src/care/formatRules";
import { intervalChoices, withMember } from "../../src/care/preferenceRules";
import { systemItems } from "../../src/care/systemRules";
import type { Preferences } from "../../src/types";

// Intl output uses narrow no-break spaces between thousands; compare on plain spaces.
const plain = (text: string) => text.replace(/[\u202f\u00a0]/g, " ");

describe("size formats", () => {
  it.each([
    [999, "999 o"],
    [0, "0 o"],
    [1_500, "1,5 Ko"],
    [12_345_678, "12 Mo"],
    [2_000_000_000_000, "2 To"],
    [2_500_000_000_000_000, "2 500 To"],
    // Rounding that reaches the next unit steps again.
    [999_500, "1 Mo"],
    [999_499, "999 Ko"],
    [999_960_000_000, "1 To"],
    [Number.NaN, "Non disponible"],
    [null, "Non disponible"],
    [undefined, "Non disponible"],
  ])("storage: %s bytes read %s", (bytes, text) => {
    expect(plain(formatStorageBytes(bytes))).toBe(text);
  });

  it.each([
    [0, "0 Ko"],
    [null, "0 Ko"],
    [-5, "0 Ko"],
    [300, "1 Ko"],
    [1_536, "2 Ko"],
    [1_047_552, "1023 Ko"],
    // 1 023,6 KiB rounds to 1 024 Ko: written in the next unit.
    [1_048_170, "1,0 Mo"],
    [1_572_864, "1,5 Mo"],
    [5_242_880, "5,0 Mo"],
    [1_073_690_000, "1,0 Go"],
    [1_610_612_736, "1,5 Go"],
  ])("backup: %s bytes read %s", (bytes, text) => {
    expect(plain(formatBackupBytes(bytes))).toBe(text);
  });
});

describe("usage bar", () => {
  it.each([
    [1000, 150, 85, "warning"],
    [1000, 156, 84, "ok"],
    [1000, 55, 95, "danger"],
    [1000, 950, 5, "ok"],
    [0, 0, 0, "ok"],
    [100, 500, 0, "ok"],
    [100, 0, 100, "danger"],
  ])("total %d, free %d: %d %% and %s", (total, free, percent, tone) => {
    expect(usage(total, free)).toEqual({ percent, tone });
  });

  it("84.4 % rounds down and stays ok, 94.5 % rounds up to danger", () => {
    expect(usage(1000, 156)).toEqual({ percent: 84, tone: "ok" });
    expect(usage(1000, 55)).toEqual({ percent: 95, tone: "danger" });
  });

  it("the disk details leave out what is missing", () => {
    expect(plain(diskDetails({ media: "SSD", bus: "NVMe", sizeBytes: 500_000_000_000 }))).toBe("SSD · NVMe · 500 Go");
    expect(diskDetails({ media: "HDD", bus: null, sizeBytes: null })).toBe("Disque dur");
    expect(diskDetails({ media: "Fusion", bus: null, sizeBytes: 0 })).toBe("");
  });
});

describe("speed test", () => {
  it.each([
    [0, 0],
    [10, 35],
    [100, 67],
    [1_000, 100],
    [2_000, 100],
    [-3, 0],
  ])("gauge at %d Mbit/s fills %d %%", (rate, percent) => {
    expect(gaugePercent(rate)).toBe(percent);
  });

  it.each([
    [9.46, "9,5"],
    [95.4, "95"],
    [0, "0"],
    [9.96, "10"],
    [1234.5, "1 235"],
    [null, "0"],
  ])("rate %s reads %s", (rate, text) => {
    expect(plain(formatRate(rate))).toBe(text);
  });

  const run = (actions: SpeedAction[], from: SpeedState = INITIAL_SPEED) => actions.reduce(speedReducer, from);
  const event = (phase: unknown, value?: unknown): SpeedAction => ({ kind: "event", payload: { phase, value } });

  it("events drive the phase, the gauge and the live values; done reloads the history", () => {
    const pinged = run([event("ping", 0)]);
    expect(pinged).toMatchObject({ phase: "ping", ping: null });
    const state = run([event("ping", 0), event("ping", 12.4), event("download", 48.2), event("upload", 9.1)]);
    expect(state).toMatchObject({ phase: "upload", ping: 12.4, down: 48.2, up: 9.1, gauge: 9.1, reload: 0 });
    expect(gaugeRate(state, shownValues(state, null))).toBe(9.1);
    expect(run([event("done", 0)], state).reload).toBe(1);
  });

  it("a missing payload or an unknown phase is taken as idle", () => {
    for (const word of ["PING", "finished", 3, null]) expect(eventPhase(word)).toBe("idle");
    expect(speedReducer({ ...INITIAL_SPEED, phase: "download" }, { kind: "event", payload: null }).phase).toBe("idle");
    expect(run([event("download", 20), event("warming-up", 5)])).toMatchObject({ phase: "idle", gauge: 20 });
  });

  it("a start clears the last test; its answer or failure ends it", () => {
    const before = { ...INITIAL_SPEED, error: "x", result: { downloadMbps: 1 }, ping: 3, down: 4, up: 5, gauge: 4, phase: "error" as const };
    expect(speedReducer(before, { kind: "start" })).toMatchObject({ phase: "ping", error: null, result: null, ping: null, down: null, up: null, gauge: 0 });
    const done = run([{ kind: "start" }, { kind: "success", result: { downloadMbps: 95.4, uploadMbps: 20, pingMs: 12, jitterMs: null, saved: true } }]);
    expect(done).toMatchObject({ phase: "done", down: 95.4, up: 20, ping: 12, reload: 1 });
    expect(shownValues(done, { downloadMbps: 1, jitterMs: 3 })).toEqual({ down: 95.4, up: 20, ping: 12, jitter: null });
    expect(run([{ kind: "start" }, { kind: "failure", text: "Un test de débit est déjà en cours." }])).toMatchObject({
      phase: "error",
      error: "Un test de débit est déjà en cours.",
    });
  });

  it("without a result or a run the latest test is shown; the gauge shows nothing during the latency probe", () => {
    const latest = { downloadMbps: 80, uploadMbps: 10, pingMs: 20, jitterMs: 2 };
    expect(shownValues(INITIAL_SPEED, latest)).toEqual({ down: 80, up: 10, ping: 20, jitter: 2 });
    expect(gaugeRate(INITIAL_SPEED, shownValues(INITIAL_SPEED, latest))).toBe(80);
    expect(shownValues(INITIAL_SPEED, null)).toBeNull();
    const probing = run([event("ping", 0)], { ...INITIAL_SPEED, gauge: 50 });
    expect(gaugeRate(probing, shownValues(probing, latest))).toBe(0);
  });
});

describe("backup", () => {
  const now = Date.UTC(2026, 11, 16, 12);
  const state = (settings: BackupState["settings"], extra: Partial<BackupState> = {}): BackupState => ({ settings, running: false, ...extra });

  it.each([
    ["no state", null, false, { tone: "neutral", dot: false, text: "Sauvegarde arrêtée" }],
    ["switched off", state({ enabled: false, lastSuccessMs: now }), false, { tone: "neutral", dot: false, text: "Sauvegarde arrêtée" }],
    ["running", state({ enabled: true, lastFailureMs: now }), true, { tone: "info", dot: true, text: "Sauvegarde en cours" }],
    [
      "newer failure",
      state({ enabled: true, lastSuccessMs: now - 10, lastFailureMs: now }),
      false,
      { tone: "danger", dot: true, text: "Dernière sauvegarde à vérifier" },
    ],
    ["failure, never a success", state({ enabled: true, lastFailureMs: now }), false, { tone: "danger", dot: true, text: "Dernière sauvegarde à vérifier" }],
    [
      "same time",
      state({ enabled: true, lastSuccessMs: now - 3 * 3_600_000, lastFailureMs: now - 3 * 3_600_000 }),
      false,
      { tone: "success", dot: true, text: "Sauvegardé il y a 3 h" },
    ],
    ["success", state({ enabled: true, lastSuccessMs: now - 10_000 }), false, { tone: "success", dot: true, text: "Sauvegardé à l’instant" }],
    ["never", state({ enabled: true, lastSuccessMs: 0 }), false, { tone: "warning", dot: false, text: "Pas encore de sauvegarde" }],
  ])("badge: %s", (_name, given, running, badge) => {
    expect(backupBadge(given, running, now)).toEqual(badge);
  });

  it("a failure counts as newer only when it is later than the last success", () => {
    expect(failureNewer({ lastFailureMs: 5, lastSuccessMs: 5 })).toBe(false);
    expect(failureNewer({ lastFailureMs: 0, lastSuccessMs: 0 })).toBe(false);
    expect(failureNewer({ lastFailureMs: 6 })).toBe(true);
  });

  it("progress reads the files and bytes sent; an empty total is an empty bar", () => {
    expect(progressLine({ phase: "send", done: 3, total: 10, bytes: 1_572_864 })).toBe("3 / 10 fichiers · 1,5 Mo envoyés");
    expect(progressLine({ phase: "send", done: 0, total: 7, bytes: 0 })).toBe("0 / 7 fichiers · 0 Ko envoyés");
    expect(progressLine({ phase: "scan" })).toBe("Recherche des fichiers nouveaux ou modifiés…");
    expect(backupPercent({ done: 3, total: 10 })).toBe(30);
    expect(backupPercent({ done: 0, total: 0 })).toBe(0);
  });

  it("the switch stores the chosen folders or the default three; a box adds or removes its own", () => {
    const folders = (selected: string[]) => ({
      folders: ["documents", "desktop", "pictures", "videos", "music", "downloads"].map((key) => ({
        key,
        label: key,
        path: `/h/${key}`,
        selected: selected.includes(key),
      })),
    });
    expect(switchFolders(folders([]))).toEqual(["documents", "desktop", "pictures"]);
    expect(switchFolders(null)).toEqual(["documents", "desktop", "pictures"]);
    expect(switchFolders(folders(["music"]))).toEqual(["music"]);
    expect(toggledFolders(folders(["documents", "music"]), "documents")).toEqual(["music"]);
    expect(toggledFolders(folders(["music"]), "documents")).toEqual(["music", "documents"]);
  });
});

describe("home", () => {
  const now = Date.UTC(2026, 11, 16, 10);
  const iso = (ms: number) => new Date(ms).toISOString();

  it.each([
    [false, 0, "Tout Velmo, sur votre ordinateur."],
    [false, 3, "Tout Velmo, sur votre ordinateur."],
    [true, 0, "Tout va bien sur votre ordinateur."],
    [true, 1, "Un point à regarder sur votre ordinateur."],
    [true, 2, "2 points à regarder sur votre ordinateur."],
  ])("intro with profile %s and %d alerts", (profile, count, text) => {
    expect(homeIntro(profile, count)).toBe(text);
  });

  it("the backup reminder never counts, and shows only once its snooze has passed", () => {
    const alerts = [
      { id: "a", type: "BACKUP_NOT_CONFIGURED", severity: "WARNING" },
      { id: "b", type: "STORAGE_WARNING", severity: "WARNING" },
      { id: "c", type: "SOMETHING_NEW", severity: "CRITICAL" },
    ];
    expect(countedAlerts(alerts).map((alert) => alert.id)).toEqual(["b", "c"]);
    expect(shownAlerts(alerts, 0, now).map((alert) => alert.id)).toEqual(["a", "b", "c"]);
    expect(shownAlerts(alerts, now + 1, now).map((alert) => alert.id)).toEqual(["b", "c"]);
    expect(shownAlerts(alerts, now, now).map((alert) => alert.id)).toEqual(["b", "c"]);
  });

  it("appointments: 59 minutes ago is next, 61 minutes ago, cancelled, declined and unreadable ones are skipped", () => {
    const profile = (appointments: unknown[]) => ({ appointments });
    const at59 = { startAt: iso(now - 59 * 60_000), status: "CONFIRMED", title: "Réglage" };
    const at61 = { startAt: iso(now - 61 * 60_000), status: "CONFIRMED", title: "Trop tôt" };
    const later = { startAt: iso(now + 86_400_000), status: "CONFIRMED", title: "Demain" };
    expect(nextAppointment(profile([later, at59, at61]), now)?.title).toBe("Réglage");
    expect(nextAppointment(profile([at61, later]), now)?.title).toBe("Demain");
    expect(
      nextAppointment(
        profile([
          { ...at59, status: "CANCELLED" },
          { ...at59, status: "DECLINED" },
          { startAt: "pas une date", status: "CONFIRMED" },
          { startAt: 12, status: "CONFIRMED" },
        ]),
        now,
      ),
    ).toBeNull();
    expect(nextAppointment(null, now)).toBeNull();
  });

  it("services need an ACTIVE status and an entitlement; labels", () => {
    const profile = {
      entitlements: ["academy", "backup"],
      services: [
        { id: "1", status: "ACTIVE", module: "academy" },
        { id: "2", status: "PAUSED", module: "backup" },
        { id: "3", status: "ACTIVE", module: "art" },
        { id: "4", status: "ACTIVE", module: "backup" },
      ],
    };
    expect(activeServices(profile).map((service) => service.id)).toEqual(["1", "4"]);
    expect([serviceLabel("academy"), serviceLabel("art"), serviceLabel("backup"), serviceLabel("")]).toEqual(["Velmo Academy", "Velmo Art", "Backup", ""]);
  });

  it("free space sums the snapshot's volumes, else reads the computer information", () => {
    expect(freeSpace({ volumes: [{ freeBytes: 5 }, { freeBytes: 7 }, { freeBytes: null }] }, { diskAvailable: 100 })).toBe(12);
    expect(freeSpace({ volumes: [] }, { diskAvailable: 100 })).toBe(0);
    expect(freeSpace(null, { diskAvailable: 100 })).toBe(100);
    expect(freeSpace(null, null)).toBeNull();
  });

  it("uptime and synchronisation lines", () => {
    expect(uptimeParts(3_725)).toEqual({ hours: 1, minutes: 2 });
    for (const value of [0, null, undefined]) expect(syncLine(value)).toMatch(/^Dernière synchronisation : à vérifier\. Les recommandations/);
    expect(syncLine(new Date(2026, 11, 16, 9, 5, 7).getTime())).toMatch(/^Dernière synchronisation : 16\/12\/2026 09:05:07\. /);
  });
});

describe("system items", () => {
  const full = {
    cpuModel: "Intel Core i7",
    logicalProcessors: 8,
    cpuLoadPercent: 90,
    manufacturer: "Apple",
    model: null,
    battery: { chargePercent: 14, charging: false, onAc: false },
    firewallEnabled: true,
    rebootPending: false,
    velmoLatencyMs: 1_500,
    antivirus: "GOOD",
    windowsUpdate: "SNOOZE",
    windowsRelease: "23H2",
    serialNumber: "C02XYZ",
  };

  it("a Mac shows six items, other systems nine, whatever the record holds", () => {
    expect(systemItems(full, true).map((item) => item.key)).toEqual(["cpu", "load", "model", "battery", "firewall", "link"]);
    expect(systemItems(full, false).map((item) => item.key)).toEqual(["cpu", "load", "model", "battery", "antivirus", "updates", "firewall", "reboot", "link"]);
  });

  it("values, hints and tones at their thresholds", () => {
    const byKey = (info: Record<string, unknown>, mac = false) => Object.fromEntries(systemItems({ ...full, ...info }, mac).map((item) => [item.key, item]));
    const items = byKey({});
    expect(items.cpu).toMatchObject({ value: "Intel Core i7", hint: "8 processeurs logiques", tone: "muted" });
    expect(items.load).toMatchObject({ value: "90 %", hint: "Très sollicité au moment de la mesure", tone: "warn" });
    expect(byKey({ cpuLoadPercent: 89 }).load).toMatchObject({ hint: "Au moment de la mesure", tone: "ok" });
    expect(byKey({ cpuLoadPercent: null }).load).toEqual({ key: "load", icon: "gauge", label: "Charge du processeur", value: "Non vérifié", tone: "muted" });
    expect(items.model).toMatchObject({ value: "Apple", hint: "N° de série C02XYZ" });
    expect(byKey({ manufacturer: "", model: null }).model.value).toBe("Non vérifié");
    expect(items.battery).toMatchObject({ value: "14 %", hint: "Sur batterie", tone: "warn", icon: "battery-medium" });
    expect(byKey({ battery: { chargePercent: 14, charging: false, onAc: true } }).battery).toMatchObject({ hint: "Branché sur secteur", tone: "ok" });
    expect(byKey({ battery: { chargePercent: 14, charging: true, onAc: true } }).battery).toMatchObject({
      hint: "En charge",
      tone: "ok",
      icon: "battery-charging",
    });
    expect(byKey({ battery: null }).battery).toMatchObject({ value: "Aucune batterie détectée", tone: "muted" });
    expect(items.antivirus).toMatchObject({ value: "Actif et à jour", tone: "ok", icon: "shield-check" });
    expect(byKey({ antivirus: "POOR" }).antivirus).toMatchObject({
      value: "Désactivé ou expiré",
      tone: "warn",
      icon: "shield-alert",
      hint: "Velmo est prévenu et peut vous aider",
    });
    expect(byKey({ antivirus: "toString" }).antivirus).toMatchObject({ value: "Non vérifié", tone: "muted" });
    expect(items.updates).toMatchObject({ value: "Suspendues", tone: "warn", hint: "Windows version 23H2" });
    expect(items.firewall).toMatchObject({ label: "Pare-feu Windows", value: "Actif sur tous les réseaux", tone: "ok" });
    expect(byKey({ firewallEnabled: false }, true).firewall).toMatchObject({ label: "Coupe-feu macOS", value: "Désactivé", tone: "warn" });
    expect(byKey({ firewallEnabled: null }).firewall).toMatchObject({ value: "Non vérifié", tone: "muted" });
    expect(byKey({ rebootPending: true }).reboot).toMatchObject({ value: "Redémarrage demandé par Windows", tone: "warn" });
    expect(items.link).toMatchObject({ value: "1500 ms", hint: "Dernier échange réussi", tone: "ok" });
    expect(byKey({ velmoLatencyMs: 1_501 }).link).toMatchObject({ hint: "Connexion lente", tone: "warn" });
    expect(byKey({ velmoLatencyMs: null }).link).toMatchObject({ value: "Pas encore mesurée", hint: "Mesurée lors du prochain envoi", tone: "muted" });
  });
});

describe("preferences", () => {
  const preferences: Preferences = {
    version: 1,
    autostart: true,
    assistanceNotifications: true,
    healthNotifications: true,
    updateNotifications: true,
    informationNotifications: true,
    automaticUpdates: false,
    healthSharingEnabled: true,
    notificationsEnabled: true,
    collectionIntervalSeconds: 300,
    backupReminderSnoozedUntilMs: 42,
  };

  it("a change copies the whole record with that member alone changed", () => {
    expect(withMember(preferences, "collectionIntervalSeconds", 3600)).toEqual({ ...preferences, collectionIntervalSeconds: 3600 });
    expect(withMember(preferences, "notificationsEnabled", false)).toEqual({ ...preferences, notificationsEnabled: false });
    expect(preferences.notificationsEnabled).toBe(true);
  });

  it("an interval outside the four choices is offered as itself", () => {
    expect(intervalChoices(300).map((choice) => choice.seconds)).toEqual([60, 300, 900, 3600]);
    expect(intervalChoices(120)).toContainEqual({ seconds: 120, label: "Toutes les 2 minutes" });
    expect(intervalChoices(90).map((choice) => choice.seconds)).toEqual([60, 90, 300, 900, 3600]);
    expect(intervalChoices(90)).toContainEqual({ seconds: 90, label: "Toutes les 90 secondes" });
  });
});
