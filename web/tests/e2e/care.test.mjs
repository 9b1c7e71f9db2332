// The computer-care screens against the scripted bridge: home and its points to look at,
// the overview, storage, the speed test and the backup driven by emitted events, the
// preferences and the notification centre; screenshots of each in both themes.
import { after, afterEach, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { ARTEFACTS, CONNECTED, baseAnswers, callsOf, openTab, startHarness, until } from "./harness.mjs";
import { CARE_PREFERENCES, backupState, careAnswers, speedHistory } from "./mockBridge.mjs";

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});
afterEach(async () => {
  await harness?.closePages();
});

const answers = (extra = {}) => ({ ...careAnswers(baseAnswers(), CONNECTED), ...extra });
const plain = (text) => text.replace(/[\u202f\u00a0]/g, " ");
const emit = (page, event, payload) => page.evaluate(([name, value]) => window.__mock.emit(name, value), [event, payload]);
const setAnswer = (page, name, answer) => page.evaluate(([command, value]) => window.__mock.setAnswer(command, value), [name, answer]);
const count = (page, name) => page.evaluate((command) => window.__mock.count(command), name);

async function openComputerTab(page, tab) {
  await page.locator("[data-section=computer]").click();
  await page.locator(`#dudadu-tab-computer-${tab}`).click();
  await page.locator(`[data-screen=computer-${tab}]`).waitFor();
}

describe("home", () => {
  test("greets the user, counts the alerts and lists the points to look at", async () => {
    const { page } = await harness.open({ answers: answers() });
    await page.locator(".health-alert").first().waitFor();
    assert.equal(await page.locator("h1").innerText(), "Bonjour Camille");
    // The backup reminder is listed but not counted.
    assert.equal(await page.locator(".dudadu-heading p").innerText(), "2 points à regarder sur votre ordinateur.");
    assert.equal(await page.locator(".home-card[data-card=computer] .home-state").innerText(), "À regarder");
    assert.match(plain(await page.locator(".home-card[data-card=computer]").innerText()), /Mac de Camille\s+macOS 14\.5\s+50 Go d’espace libre/);
    assert.deepEqual(await page.locator(".health-alert h3").allInnerTexts(), [
      "Espace disponible faible · Macintosh HD",
      "Sauvegarde Velmo non configurée",
      "Protection à vérifier",
    ]);
    assert.deepEqual(await page.locator(".health-alert").evaluateAll((nodes) => nodes.map((node) => node.className)), [
      "health-alert severity-critical",
      "health-alert severity-warning",
      "health-alert severity-warning",
    ]);
    assert.equal(await page.getByRole("button", { name: "Configurer plus tard" }).count(), 1);
    // "Voir stockage" opens the storage tab.
    await page.getByRole("button", { name: "Voir stockage" }).click();
    await page.locator("[data-screen=computer-storage]").waitFor();
  });

  test("a snapshot that holds an error says it on the home, which no longer says all is well", async () => {
    const error = "Cette version de Mon Velmo est trop ancienne pour ce serveur. Installez la version compatible.";
    const { page } = await harness.open({
      answers: answers({ dudadu_health_snapshot: { ...careAnswers(baseAnswers(), CONNECTED).dudadu_health_snapshot, alerts: [], error } }),
    });
    await page.locator(".home-health-error").waitFor();
    assert.equal(await page.locator(".home-health-error").innerText(), error);
    assert.equal(await page.locator(".home-health-error").getAttribute("role"), "status");
    assert.equal(await page.locator(".dudadu-heading p").innerText(), "Un point à regarder sur votre ordinateur.");
    assert.equal(await page.locator(".home-card[data-card=computer] .home-state").innerText(), "À regarder");
    // The sidebar's badge counts it, and the overview the home leads to says it.
    assert.deepEqual(await page.locator(".dudadu-nav-badge").allInnerTexts(), ["1"]);
    await openTab(page, "Mon ordinateur", "Vue d’ensemble");
    await page.locator("[data-screen=computer-overview] .home-health-error").waitFor();
    assert.equal(await page.locator("[data-screen=computer-overview] .home-health-error").innerText(), error);
  });

  test("signed out: the sign-in block, and the computer card from the computer information", async () => {
    const { page } = await harness.open({ answers: { ...baseAnswers(), dudadu_begin_login: null } });
    await page.locator(".dudadu-connect").waitFor();
    assert.equal(await page.locator(".dudadu-heading p").innerText(), "Tout Velmo, sur votre ordinateur.");
    assert.equal(await page.locator(".home-card[data-card=computer] .home-state").innerText(), "Tout va bien");
    assert.equal(await page.locator(".health-points").count(), 0);
    await page.getByRole("button", { name: "Se connecter", exact: true }).click();
    await until(page, () => window.__mock.count("dudadu_begin_login") === 1);
  });

  test("in an ordinary browser: no native data, sign-in disabled, the native-only texts", async () => {
    const { page } = await harness.open({ native: false });
    await page.locator(".dudadu-connect").waitFor();
    assert.equal(await page.locator(".dudadu-heading p").innerText(), "Tout Velmo, sur votre ordinateur.");
    assert.equal(await page.getByRole("button", { name: "Se connecter", exact: true }).isDisabled(), true);
    assert.match(await page.locator(".home-card[data-card=computer]").innerText(), /Cet ordinateur/);
    await page.locator("[data-section=computer]").click();
    await page.getByText("Informations indisponibles").waitFor();
    await openComputerTab(page, "storage");
    await page.getByText("L’inventaire du stockage nécessite l’application Windows.").waitFor();
    assert.equal(await page.getByRole("button", { name: "Actualiser" }).count(), 0);
    await openComputerTab(page, "backup");
    await page.getByText("Ouvrez l’application Mon Velmo pour utiliser cette fonction.").waitFor();
    assert.equal(await page.getByRole("button", { name: "Sauvegarder maintenant" }).isDisabled(), true);
  });

  test("« Configurer plus tard » sends the preferences with only the snooze changed; the next poll hides that alert", async () => {
    const { page } = await harness.open({ answers: answers({ dudadu_set_preferences: { $hold: true } }) });
    await page.getByRole("button", { name: "Configurer plus tard" }).click();
    await until(page, () => window.__mock.count("dudadu_set_preferences") === 1);
    const [call] = await callsOf(page, "dudadu_set_preferences");
    const sent = call.args.preferences;
    const { backupReminderSnoozedUntilMs, ...rest } = sent;
    const { backupReminderSnoozedUntilMs: _before, ...restBefore } = CARE_PREFERENCES;
    assert.deepEqual(rest, restBefore);
    const week = 604_800_000;
    assert.ok(Math.abs(backupReminderSnoozedUntilMs - (call.at + week)) < 5_000, "snoozed for seven days");
    // The native side saves it; the poll that follows reads it back.
    await setAnswer(page, "dudadu_preferences", sent);
    await page.evaluate((saved) => window.__mock.release("dudadu_set_preferences", saved), sent);
    await until(page, () => !document.querySelector(".health-alert[data-alert=BACKUP_NOT_CONFIGURED]"));
    assert.equal(await page.locator(".health-alert").count(), 2);
  });

  test("a failed snooze is shown beside its button", async () => {
    const refusal = "Connectez-vous avec Velmo ID pour enregistrer ces préférences.";
    const { page } = await harness.open({ answers: answers({ dudadu_set_preferences: { $error: refusal } }) });
    await page.getByRole("button", { name: "Configurer plus tard" }).click();
    const alert = page.locator(".health-alert[data-alert=BACKUP_NOT_CONFIGURED] [role=alert]");
    await alert.waitFor();
    assert.equal(await alert.innerText(), refusal);
    assert.equal(await page.locator(".health-alert[data-alert=BACKUP_NOT_CONFIGURED]").count(), 1);
  });

  test("the overview shows the snapshot and the six items of a Mac", async () => {
    const { page } = await harness.open({ answers: answers() });
    await page.locator("[data-section=computer]").click();
    await page.locator(".sys-grid").waitFor();
    assert.equal(await page.locator(".sys-item").count(), 6);
    assert.equal(await page.locator(".sys-item.sys-warn .sys-label").textContent(), "Coupe-feu macOS");
    const tiles = plain(await page.locator(".dudadu-stats").first().innerText());
    assert.match(tiles, /macOS 14\.5/);
    assert.match(tiles, /16 Go/);
    assert.match(tiles, /1 h\s+2 minutes/);
    await page.getByText("1 volume(s) non accessible(s). Leur état reste non vérifié.").waitFor();
  });

  test("on the Linux build the texts name its own system and facilities, whatever the user agent says", async () => {
    const identity = { ...baseAnswers().get_device_identity, osVersion: "Linux 6.1.0-18-amd64" };
    const { page } = await harness.open({ answers: answers({ get_device_identity: identity }) });
    await page.locator("[data-section=computer]").click();
    await page.locator(".sys-grid").waitFor();
    await page.getByText("Mesures lues dans Linux. Ce qui ne peut pas être vérifié de façon fiable est indiqué comme tel.").waitFor();
    assert.equal(await page.locator(".sys-item.sys-warn .sys-label").textContent(), "Pare-feu du système");
    assert.equal(await page.locator(".dudadu-heading p").innerText(), "Informations Linux collectées localement, avec votre choix de partage dans Paramètres.");
    await page.locator("#dudadu-tab-computer-security").click();
    await page.getByText("Mon Velmo ne vérifie pas encore la protection de Linux. Cet écran ne confirme aucun état de sécurité.").waitFor();
    await page.locator(".dudadu-user").click();
    await page.locator("#dudadu-tab-account-settings").click();
    await page
      .getByText(
        "Votre session Velmo ID est protégée par le trousseau de clés de votre session (Secret Service). Aucun mot de passe n’est enregistré par Mon Velmo.",
      )
      .waitFor();
    await page.getByText("Les mesures concernent Linux, la RAM et les capacités des volumes locaux.", { exact: false }).waitFor();
    const body = await page.locator("body").innerText();
    for (const untrue of ["Trousseau de macOS", "Coupe-feu macOS", "lues dans macOS", "barre des menus"]) assert.ok(!body.includes(untrue), untrue);
  });
});

describe("storage", () => {
  test("every kind of storage in its panel, with tones; a failed refresh keeps the inventory", async () => {
    const { page } = await harness.open({ answers: answers() });
    await openComputerTab(page, "storage");
    await page.locator(".storage-disk").first().waitFor();
    assert.equal(await page.locator("#dudadu-storage-internal .storage-disk").count(), 2);
    assert.equal(await page.locator("#dudadu-storage-external .storage-disk").count(), 1);
    assert.deepEqual(await page.locator("#dudadu-storage-internal .storage-usage").evaluateAll((nodes) => nodes.map((node) => node.className)), [
      "storage-usage tone-warning",
      "storage-usage tone-warning",
      "storage-usage tone-ok",
    ]);
    const first = plain(await page.locator(".storage-usage-text").first().innerText());
    assert.equal(first, "54 Go libres sur 500 Go 89 % utilisés");
    assert.equal(await page.getByRole("progressbar", { name: "Lecteur Macintosh HD : 89 % utilisés" }).count(), 1);
    await page.getByText("Caractéristiques non communiquées par macOS").waitFor();
    await page.getByText("2 partitions sur ce même disque : elles ne sont comptées qu’une fois.").waitFor();
    await page.getByText("Injoignable pour le moment : vérifiez que l’appareil partagé est allumé.").waitFor();
    assert.equal(await page.getByRole("progressbar", { name: "Lecteur réseau NAS : 25 % utilisés" }).count(), 1);
    await page.getByText("Synchronisé par iCloud").waitFor();
    await page.locator("#dudadu-storage-unknown").getByText("VeraCrypt", { exact: false }).waitFor();
    await page.screenshot({ path: join(ARTEFACTS, "care-storage-light.png"), fullPage: true });

    await setAnswer(page, "dudadu_storage_inventory", { $error: "Error: Inventaire du stockage indisponible." });
    await page.getByRole("button", { name: "Actualiser" }).click();
    await page.locator(".storage-screen [role=alert]").waitFor();
    assert.equal(await page.locator(".storage-screen [role=alert]").innerText(), "Inventaire du stockage indisponible.");
    assert.equal(await page.locator(".storage-disk").count(), 3);
  });

  test("an empty inventory still shows online storage, and no empty panel", async () => {
    const empty = { internal: [], external: [], network: [], cloud: [], unknown: [], collectedAtMs: 0 };
    const { page } = await harness.open({ answers: answers({ dudadu_storage_inventory: empty }) });
    await openComputerTab(page, "storage");
    await page.getByText("Aucun disque interne n’a pu être identifié.").waitFor();
    await page.getByText("Aucun service de stockage en ligne détecté (Google Drive, OneDrive, Dropbox, iCloud).").waitFor();
    assert.equal(await page.locator("#dudadu-storage-external, #dudadu-storage-network, #dudadu-storage-unknown").count(), 0);
  });
});

describe("speed test", () => {
  test("events drive the gauge and the values; done reloads the history", async () => {
    const { page } = await harness.open({ answers: answers() });
    await openComputerTab(page, "network");
    await page.locator("#dudadu-speed-history .dudadu-row").first().waitFor();
    const loads = () => page.evaluate(() => window.__mock.calls.filter((call) => call.name === "dudadu_api" && call.args.resource === "speedtests").length);
    const before = await loads();
    assert.equal(await page.locator(".net-advice .dudadu-badge").innerText(), "Connexion très bonne");
    assert.deepEqual(
      await page
        .locator(".dudadu-row-meta")
        .allInnerTexts()
        .then((texts) => texts.map((text) => text.split(" · ")[0])),
      ["Automatique", "Test"],
    );
    assert.equal(await page.locator("[data-value=jitter] strong").innerText(), "—");

    await emit(page, "dudadu:speedtest", { phase: "ping", value: 0 });
    await until(page, () => document.querySelector(".net-gauge")?.hasAttribute("data-running"));
    assert.equal(await page.locator(".net-rate").innerText(), "…");
    assert.equal(await page.locator(".net-start").isDisabled(), true);
    await emit(page, "dudadu:speedtest", { phase: "ping", value: 12.4 });
    await emit(page, "dudadu:speedtest", { phase: "download", value: 100 });
    await until(page, () => document.querySelector(".net-gauge")?.getAttribute("data-pct") === "67");
    assert.equal(await page.locator(".net-rate").innerText(), "100");
    assert.equal(await page.locator("[data-value=ping] strong").innerText(), "12");
    assert.equal(await page.locator("[data-value=down]").getAttribute("data-active"), "");
    assert.equal(await page.locator(".net-phase").innerText(), "Réception…");
    await emit(page, "dudadu:speedtest", { phase: "upload", value: 9.46 });
    await until(page, () => document.querySelector("[data-value=up] strong")?.textContent === "9,5");
    await page.screenshot({ path: join(ARTEFACTS, "care-speedtest-running-light.png"), fullPage: true });

    await setAnswer(page, "dudadu_api", {
      $byResource: { navigation: { version: 1, sections: [], team: null, organization: { id: "org-7" } }, speedtests: speedHistory(1) },
    });
    await emit(page, "dudadu:speedtest", { phase: "done", value: 0 });
    await until(page, () => document.querySelector(".net-phase")?.textContent === "Test terminé");
    await until(page, (count) => document.querySelectorAll("#dudadu-speed-history .dudadu-row").length === count, 1);
    assert.equal(await loads(), before + 1);
    // An unknown phase is taken as idle.
    await emit(page, "dudadu:speedtest", { phase: "warming", value: 3 });
    await until(
      page,
      () => !document.querySelector(".net-gauge")?.hasAttribute("data-running") && document.querySelector(".net-start")?.textContent === "Relancer le test",
    );
  });

  test("a manual test: its answer shows the result and reloads the history; a refusal shows its text", async () => {
    const { page } = await harness.open({ answers: answers({ dudadu_speedtest: { $hold: true } }) });
    await openComputerTab(page, "network");
    await page.locator("#dudadu-speed-history .dudadu-row").first().waitFor();
    await page.getByRole("button", { name: "Relancer le test" }).click();
    await page.getByRole("button", { name: "Test en cours…" }).waitFor();
    await page.evaluate(() => window.__mock.release("dudadu_speedtest", { downloadMbps: 312.4, uploadMbps: 41, pingMs: 9.6, jitterMs: 1.4, saved: true }));
    await page.getByText("Résultat enregistré dans votre espace : Velmo le voit pour vous conseiller.").waitFor();
    assert.equal(await page.locator("[data-value=down] strong").innerText(), "312");
    assert.equal(await page.locator("[data-value=jitter] strong").innerText(), "1");
    assert.equal(await page.locator(".net-advice").count(), 0, "a fresh result hides the quality");

    await setAnswer(page, "dudadu_speedtest", { $error: "Error: Un test de débit est déjà en cours." });
    await page.getByRole("button", { name: "Relancer le test" }).click();
    await page.locator(".net-side [role=alert]").waitFor();
    assert.equal(await page.locator(".net-side [role=alert]").innerText(), "Un test de débit est déjà en cours.");
    assert.equal(await page.locator(".net-phase").innerText(), "Test interrompu");
  });

  test("signed out: nothing is asked and the start stays disabled", async () => {
    const { page } = await harness.open({ answers: { ...answers(), dudadu_auth_snapshot: { ...CONNECTED, connected: false } } });
    await openComputerTab(page, "network");
    await page.getByText("Connectez-vous avec votre Velmo ID pour tester la connexion.").waitFor();
    assert.equal(await page.getByRole("button", { name: "Lancer le test" }).isDisabled(), true);
    assert.equal(await page.locator("#dudadu-speed-history").getByText("Chargement…").count(), 1);
  });
});

describe("backup", () => {
  test("switching the daily backup on with nothing chosen sends the default three folders", async () => {
    const off = backupState({ enabled: false, selected: [] });
    const { page } = await harness.open({
      answers: answers({ dudadu_backup_state: off, dudadu_backup_configure: backupState({ selected: ["documents", "desktop", "pictures"] }) }),
    });
    await openComputerTab(page, "backup");
    await page.locator(".backup-folders label").first().waitFor();
    assert.equal(await page.locator(".backup-hero .dudadu-badge").innerText(), "Sauvegarde arrêtée");
    assert.equal(await page.locator(".backup-folders input").first().isDisabled(), true);
    await page.locator(".backup-switch input").check();
    await until(page, () => window.__mock.count("dudadu_backup_configure") === 1);
    assert.deepEqual((await callsOf(page, "dudadu_backup_configure"))[0].args, { enabled: true, folders: ["documents", "desktop", "pictures"] });
    await page.getByText("Pas encore de sauvegarde").waitFor();
    // A folder that does not exist here cannot be ticked.
    const music = page.locator(".backup-folders label[data-folder=music]");
    assert.equal(await music.getAttribute("class"), "disabled");
    assert.equal(await music.locator("input").isDisabled(), true);
    await music.getByText("Dossier introuvable sur cet ordinateur").waitFor();
    assert.equal(plain(await page.locator(".backup-quota").innerText()), "1,5 Go utilisés sur 100,0 Go");
  });

  test("a chosen folder that another chosen folder already holds says so on its row", async () => {
    const state = backupState({ selected: ["documents", "downloads"], includedIn: { downloads: "Documents" } });
    const { page } = await harness.open({ answers: answers({ dudadu_backup_state: state }) });
    await openComputerTab(page, "backup");
    await page.locator(".backup-folders label[data-folder=downloads]").getByText("Déjà sauvegardé avec « Documents »").waitFor();
    assert.equal(await page.locator(".backup-folders label[data-folder=documents] small").innerText(), "/Users/camille/Documents");
  });

  test("a run shows its progress from events, « Arrêter » calls cancel, and its end reloads the state", async () => {
    const { page } = await harness.open({ answers: answers({ dudadu_backup_run: { $hold: true }, dudadu_backup_cancel: null }) });
    await openComputerTab(page, "backup");
    await page.getByRole("button", { name: "Sauvegarder maintenant" }).click();
    await page.getByText("Recherche des fichiers nouveaux ou modifiés…").waitFor();
    await emit(page, "dudadu:backup", { phase: "send", done: 3, total: 10, bytes: 1_572_864, current: "documents/Factures/mars.pdf" });
    await page.getByText("3 / 10 fichiers · 1,5 Mo envoyés").waitFor();
    assert.equal(await page.locator(".backup-bar > span").evaluate((node) => node.style.width), "30%");
    assert.equal(await page.locator(".backup-current").innerText(), "documents/Factures/mars.pdf");
    assert.equal(await page.locator(".backup-hero .dudadu-badge").innerText(), "Sauvegarde en cours");
    await page.screenshot({ path: join(ARTEFACTS, "care-backup-running-light.png"), fullPage: true });

    await page.getByRole("button", { name: "Arrêter" }).click();
    await until(page, () => window.__mock.count("dudadu_backup_cancel") === 1);
    const loads = await count(page, "dudadu_backup_state");
    const stopped = "Sauvegarde interrompue.";
    await setAnswer(page, "dudadu_backup_state", backupState({ lastFailureMs: Date.now(), lastMessage: stopped }));
    await emit(page, "dudadu:backup", { phase: "error", done: 0, total: 0, bytes: 0, current: stopped });
    await page.evaluate((text) => window.__mock.setAnswer("dudadu_backup_run", { $error: text }), stopped);
    await page.evaluate(() => window.__mock.release("dudadu_backup_run", { $error: "Sauvegarde interrompue." }));
    await until(page, (before) => window.__mock.count("dudadu_backup_state") > before, loads);
    await page.locator(".backup-last.tone-danger").waitFor();
    assert.equal(await page.locator(".backup-hero .dudadu-badge").innerText(), "Dernière sauvegarde à vérifier");
    assert.equal(await page.getByRole("button", { name: "Sauvegarder maintenant" }).count(), 1);
  });

  test("settings that were reset after a damaged file are said so until the user chooses again", async () => {
    const reset = backupState({ enabled: false, selected: [], settingsReset: true });
    const { page } = await harness.open({
      answers: answers({ dudadu_backup_state: reset, dudadu_backup_configure: backupState({ selected: ["documents", "desktop", "pictures"] }) }),
    });
    await openComputerTab(page, "backup");
    await page.locator(".backup-reset").waitFor();
    assert.match(await page.locator(".backup-reset").innerText(), /remis à zéro/);
    await page.screenshot({ path: join(ARTEFACTS, "care-backup-reset-light.png"), fullPage: true });
    await page.locator(".backup-switch input").check();
    await until(page, () => window.__mock.count("dudadu_backup_configure") === 1);
    await page.locator(".backup-reset").waitFor({ state: "detached" });
  });

  test("without the service: the offer; a failed entitlement keeps the ordinary screen with its message", async () => {
    const { page } = await harness.open({ answers: answers({ dudadu_backup_state: backupState({ allowed: false }) }) });
    await openComputerTab(page, "backup");
    await page.getByText("Service non souscrit").waitFor();
    assert.equal(await page.locator(".backup-points li").count(), 4);

    await setAnswer(page, "dudadu_backup_state", backupState({ allowed: null, message: "Connectez-vous avec Velmo ID." }));
    await page.locator("#dudadu-tab-computer-security").click();
    await page.locator("#dudadu-tab-computer-backup").click();
    await page.locator(".backup-hero [role=alert]").waitFor();
    assert.equal(await page.locator(".backup-hero [role=alert]").innerText(), "Connectez-vous avec Velmo ID.");
  });
});

describe("preferences and notices", () => {
  const openSettings = async (page) => {
    await page.locator(".dudadu-user").click();
    await page.locator("#dudadu-tab-account-settings").click();
    await page.locator("#dudadu-preferences .health-preferences").waitFor();
  };

  test("unticking a preference sends the whole record with that member alone changed; a refusal springs back", async () => {
    const saved = { ...CARE_PREFERENCES, healthNotifications: false };
    const { page } = await harness.open({ answers: answers({ dudadu_set_preferences: { $hold: true } }) });
    await openSettings(page);
    assert.equal(await page.locator(".dudadu-checkbox").count(), 7);
    assert.equal(await page.locator(".dudadu-checkbox").first().innerText(), "Ouvrir Mon Velmo à l’ouverture de session");
    // The box is held by the saved record: it changes once the answer comes back.
    await page.locator("[data-preference=healthNotifications] input").click();
    await until(page, () => window.__mock.count("dudadu_set_preferences") === 1);
    assert.deepEqual((await callsOf(page, "dudadu_set_preferences"))[0].args, { preferences: saved });
    assert.equal(await page.locator("[data-preference=autostart] input").isDisabled(), true, "busy while saving");
    // The native side saves it; the refresh that follows reads it back.
    await setAnswer(page, "dudadu_preferences", saved);
    await setAnswer(page, "dudadu_set_preferences", saved);
    await page.evaluate((record) => window.__mock.release("dudadu_set_preferences", record), saved);
    await until(page, () => document.querySelector("[data-preference=healthNotifications] input")?.checked === false);

    await page.locator("#dudadu-preferences select").selectOption("3600");
    await until(page, () => window.__mock.count("dudadu_set_preferences") === 2);
    // The answered record (still 300 s) is what shows; the sent one has only the interval changed.
    assert.deepEqual((await callsOf(page, "dudadu_set_preferences"))[1].args.preferences, { ...saved, collectionIntervalSeconds: 3600 });

    await setAnswer(page, "dudadu_set_preferences", { $error: "Préférences invalides." });
    await page.locator("[data-preference=autostart] input").click();
    await page.locator("#dudadu-preferences [role=alert]").waitFor();
    assert.equal(await page.locator("#dudadu-preferences [role=alert]").innerText(), "Préférences invalides.");
    assert.equal(await page.locator("[data-preference=autostart] input").isChecked(), true);
  });

  test("a stored interval outside the four choices is shown as itself", async () => {
    const odd = { ...CARE_PREFERENCES, collectionIntervalSeconds: 120 };
    const { page } = await harness.open({ answers: answers({ dudadu_preferences: odd }) });
    await openSettings(page);
    const select = page.locator("#dudadu-preferences select");
    assert.equal(await select.inputValue(), "120");
    assert.equal(await select.locator("option:checked").innerText(), "Toutes les 2 minutes");
  });

  test("opening a notice and then dudadu:navigate « Stockage » opens the storage screen; texts stay text", async () => {
    const notices = [
      {
        id: "n2",
        title: '<img src=x onerror="window.__owned=1">Espace faible',
        message: "<b>Libérez</b> de la place",
        backendId: "b2",
        ownerUserId: "user-42",
        readSynced: false,
        section: "Stockage",
        createdAtMs: Date.UTC(2026, 11, 15, 10),
        read: false,
      },
      {
        id: "n1",
        title: "Bienvenue",
        message: "",
        backendId: null,
        ownerUserId: null,
        readSynced: false,
        section: "Accueil",
        createdAtMs: Date.UTC(2026, 11, 1, 10),
        read: true,
      },
    ];
    const { page } = await harness.open({ answers: answers({ dudadu_notifications: notices, dudadu_notification_open: null }) });
    await page.getByRole("button", { name: "Notifications (1 non lue)" }).click();
    const panel = page.locator("#dudadu-notifications-popover .health-notices");
    await panel.waitFor();
    assert.equal(await panel.getAttribute("aria-label"), "Centre de notifications");
    const first = panel.locator(".dudadu-list-row").first();
    assert.equal(await first.locator(".unread strong").innerText(), '<img src=x onerror="window.__owned=1">Espace faible');
    assert.equal(await first.locator("small").innerText(), "<b>Libérez</b> de la place");
    assert.equal(await panel.locator("img, b").count(), 0);
    assert.equal(await panel.locator(".dudadu-list-row").nth(1).locator("small").count(), 0, "an empty message shows the title alone");
    assert.match(await first.innerText(), /15\/12\/2026 →/);

    await setAnswer(
      page,
      "dudadu_notifications",
      notices.map((notice) => ({ ...notice, read: true })),
    );
    await first.click();
    await until(page, () => window.__mock.count("dudadu_notification_open") === 1);
    assert.deepEqual((await callsOf(page, "dudadu_notification_open"))[0].args, { id: "n2" });
    await page.locator("#dudadu-notifications-popover").waitFor({ state: "detached" });
    await emit(page, "dudadu:navigate", "Stockage");
    await page.locator("[data-screen=computer-storage]").waitFor();
    await page.getByRole("button", { name: "Notifications", exact: true }).waitFor();
    assert.equal(await page.evaluate(() => window.__owned), undefined);
  });

  test("a notice that cannot be opened says so where it was clicked, not in the preferences", async () => {
    const notices = [{ id: "n1", title: "Espace faible", message: "", section: "Stockage", createdAtMs: Date.UTC(2026, 11, 15, 10), read: false }];
    const failure = "Cette notification n’a pas pu être ouverte.";
    const { page } = await harness.open({ answers: answers({ dudadu_notifications: notices, dudadu_notification_open: { $error: failure } }) });
    await page.locator(".dudadu-bell").click();
    const popover = page.locator("#dudadu-notifications-popover");
    await popover.locator(".dudadu-list-row[data-notice=n1]").click();
    await popover.locator("[role=alert]", { hasText: failure }).waitFor();
    // The same list on its own page says it too; the preferences panel never does.
    await emit(page, "dudadu:navigate", "Notifications");
    const list = page.locator("[data-screen=notifications]");
    await list.locator(".dudadu-list-row[data-notice=n1]").click();
    await list.locator("[role=alert]", { hasText: failure }).waitFor();
    await page.locator(".dudadu-user").click();
    await page.locator("#dudadu-tab-account-settings").click();
    await page.locator("#dudadu-preferences").waitFor();
    assert.equal(await page.locator("#dudadu-preferences", { hasText: failure }).count(), 0);
    // Once the opening goes through, the pop-over closes.
    await setAnswer(page, "dudadu_notification_open", null);
    await page.locator(".dudadu-bell").click();
    assert.equal(await popover.locator("[role=alert]").count(), 0);
    await popover.locator(".dudadu-list-row[data-notice=n1]").click();
    await popover.waitFor({ state: "detached" });
  });

  test("the page « Notifications » closes back to the home", async () => {
    const { page } = await harness.open({ answers: answers() });
    await page.locator(".home-grid").waitFor();
    await emit(page, "dudadu:navigate", "Notifications");
    await page.locator("[data-screen=notifications] .health-notices").waitFor();
    await page.getByText("Aucune notification pour le moment.").waitFor();
    await page.locator("[data-screen=notifications]").getByRole("button", { name: "Fermer" }).click();
    await page.locator("[data-screen=home]").waitFor();
  });
});

describe("screen tour and screenshots", () => {
  const tour = JSON.parse(readFileSync(new URL("../../../tests/e2e/webkit/screens-care.json", import.meta.url), "utf8"));

  test("every entry of the WebKit screen tour reaches its screen from the home", async () => {
    const { page } = await harness.open({ answers: answers() });
    for (const entry of tour) {
      // Back to the home screen, with no popover open, as the tour starts each entry.
      await page.keyboard.press("Escape");
      await page.locator("[data-section=home]").click();
      await page.locator("[data-screen=home]").waitFor();
      for (const step of entry.steps) {
        if (step.click) await page.locator(step.click).first().click();
        else if (step.wait) await page.locator(step.wait).first().waitFor();
        else if (step.script) await page.waitForFunction(`(() => { ${step.script} })()`);
        else throw new Error(`unexpected step in ${entry.name}`);
      }
      await page.locator(entry.ready).first().waitFor();
    }
  });

  for (const theme of ["light", "dark"]) {
    test(`screens in the ${theme} theme`, async () => {
      const { page } = await harness.open({ answers: answers({ dudadu_backup_run: { $hold: true } }), colorScheme: theme });
      await page.locator(".health-alert").first().waitFor();
      await page.screenshot({ path: join(ARTEFACTS, `care-home-alerts-${theme}.png`), fullPage: true });
      await page.locator("[data-section=computer]").click();
      await page.locator(".sys-grid").waitFor();
      await page.screenshot({ path: join(ARTEFACTS, `care-overview-${theme}.png`), fullPage: true });
      await openComputerTab(page, "storage");
      await page.locator(".storage-disk").first().waitFor();
      await page.screenshot({ path: join(ARTEFACTS, `care-storage-${theme}.png`), fullPage: true });
      await openComputerTab(page, "network");
      await page.locator("#dudadu-speed-history .dudadu-row").first().waitFor();
      await emit(page, "dudadu:speedtest", { phase: "download", value: 57.3 });
      await until(page, () => document.querySelector(".net-rate")?.textContent === "57");
      await page.screenshot({ path: join(ARTEFACTS, `care-speedtest-running-${theme}.png`), fullPage: true });
      await openComputerTab(page, "backup");
      await page.getByRole("button", { name: "Sauvegarder maintenant" }).click();
      await emit(page, "dudadu:backup", { phase: "send", done: 3, total: 10, bytes: 1_572_864, current: "documents/Factures/mars.pdf" });
      await page.getByText("3 / 10 fichiers · 1,5 Mo envoyés").waitFor();
      await page.screenshot({ path: join(ARTEFACTS, `care-backup-running-${theme}.png`), fullPage: true });
      await openComputerTab(page, "security");
      await page.screenshot({ path: join(ARTEFACTS, `care-security-${theme}.png`) });
      await page.locator(".dudadu-user").click();
      await page.locator("#dudadu-tab-account-settings").click();
      await page.locator("#dudadu-preferences .health-preferences").scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(ARTEFACTS, `care-preferences-${theme}.png`) });
      await page.locator(".dudadu-bell").click();
      await page.locator("#dudadu-notifications-popover").waitFor();
      await page.screenshot({ path: join(ARTEFACTS, `care-notices-${theme}.png`) });
    });
  }

  test("at 760 px every care grid is one column", async () => {
    const { page } = await harness.open({ answers: answers(), width: 760, height: 900 });
    await page.locator(".home-grid").waitFor();
    const columns = (selector) =>
      page
        .locator(selector)
        .first()
        .evaluate((node) => getComputedStyle(node).gridTemplateColumns.split(" ").length);
    assert.equal(await columns(".home-grid"), 1);
    await openComputerTab(page, "storage");
    await page.locator(".storage-grid").first().waitFor();
    assert.equal(await columns(".storage-grid"), 1);
    await openComputerTab(page, "network");
    assert.equal(await columns(".net-values"), 1);
    await page.screenshot({ path: join(ARTEFACTS, "care-network-narrow.png"), fullPage: true });
  });
});
