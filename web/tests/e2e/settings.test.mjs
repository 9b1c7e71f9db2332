// The settings screen: theme, version and journal, the update panel and the update-ready
// banner, the privacy panel.
import { after, afterEach, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { ARTEFACTS, CONNECTED, PROFILE, baseAnswers, callsOf, openTab, startHarness, until } from "./harness.mjs";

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

const snapshot = (status, extra = {}) => ({ status, version: null, lastCheckAtMs: null, error: null, ...extra });
const openSettings = async (page) => {
  await page.locator(".dudadu-user").click();
  await page.getByRole("tab", { name: "Paramètres" }).click();
  await page.locator("#dudadu-updates").waitFor();
};
// Leaving the tab and coming back reads the snapshot again at once.
const reopenSettings = async (page) => {
  await page.getByRole("tab", { name: "Cet ordinateur" }).click();
  await page.getByRole("tab", { name: "Paramètres" }).click();
  await page.locator("#dudadu-updates").waitFor();
};
const checkButton = (page) => page.getByRole("button", { name: "Vérifier les mises à jour" });
const installButton = (page) => page.getByRole("button", { name: "Installer et redémarrer Mon Velmo" });

describe("update panel", () => {
  test("the status line and the buttons of every status", async () => {
    const table = JSON.parse(readFileSync(new URL("../update-statuses.json", import.meta.url), "utf8"));
    assert.equal(table.length, 9);
    const { page } = await harness.open();
    await openSettings(page);
    for (const [status, text, checkEnabled, installShown] of table) {
      await page.evaluate((answer) => window.__mock.setAnswer("dudadu_update_snapshot", answer), snapshot(status));
      await reopenSettings(page);
      await until(page, (expected) => document.querySelector(".settings-update-status")?.textContent === expected, text);
      assert.equal(await checkButton(page).isEnabled(), checkEnabled, `check button for "${status}"`);
      assert.equal(await installButton(page).count(), installShown ? 1 : 0, `install button for "${status}"`);
    }
  });

  test("shows the last check, the version and the snapshot's error; a check answers a new snapshot", async () => {
    const answers = {
      ...baseAnswers(),
      dudadu_update_snapshot: snapshot("OFFLINE", {
        lastCheckAtMs: Date.UTC(2026, 1, 2, 8, 30),
        version: "0.5.4",
        error: "Le canal de mise à jour est momentanément indisponible.",
      }),
      dudadu_update_check: { $hold: true },
    };
    const { page } = await harness.open({ answers });
    await openSettings(page);
    await page.getByText("Dernière vérification : 2 févr. 2026, 09:30").waitFor();
    assert.equal(await page.getByText("Version disponible : 0.5.4").count(), 1);
    assert.equal(await page.locator(".settings-message").innerText(), "Le canal de mise à jour est momentanément indisponible.");
    assert.equal(await page.locator("#dudadu-updates .settings-lines p").first().innerText(), "Version 0.5.3 · Production");

    await checkButton(page).click();
    assert.equal(await checkButton(page).isDisabled(), true);
    // As in the program, the state the check answers is also what the next reads find: a
    // read that lands meanwhile (the panel reads every 5 s) brings no older error back.
    const upToDate = snapshot("UP_TO_DATE", { lastCheckAtMs: Date.UTC(2026, 1, 2, 9, 0) });
    await page.evaluate((answer) => {
      window.__mock.setAnswer("dudadu_update_snapshot", answer);
      window.__mock.release("dudadu_update_check", answer);
    }, upToDate);
    await until(page, () => document.querySelector(".settings-update-status")?.textContent === "Votre application est à jour");
    assert.equal(await checkButton(page).isEnabled(), true);
    await page.locator(".settings-message").waitFor({ state: "detached" });

    await page.evaluate(() => window.__mock.setAnswer("dudadu_update_check", { $error: "Error: Une vérification est déjà en cours." }));
    await checkButton(page).click();
    await until(page, () => document.querySelector(".settings-message")?.textContent === "Une vérification est déjà en cours.");
  });

  test("installing from the panel: a refusal shows its text and frees the button; a start keeps it busy", async () => {
    const answers = {
      ...baseAnswers(),
      dudadu_update_snapshot: snapshot("READY", { version: "0.5.4" }),
      dudadu_update_install: { $error: "Error: Terminez votre assistance avant d’installer cette mise à jour." },
    };
    const { page } = await harness.open({ answers });
    await openSettings(page);
    await installButton(page).click();
    await until(page, () => document.querySelector(".settings-message")?.textContent === "Terminez votre assistance avant d’installer cette mise à jour.");
    assert.equal(await installButton(page).isEnabled(), true);
    await page.evaluate(() => window.__mock.setAnswer("dudadu_update_install", { $hold: true }));
    await installButton(page).click();
    await page.waitForTimeout(200);
    assert.equal(await installButton(page).isDisabled(), true);
    assert.equal(await checkButton(page).isDisabled(), true);
    assert.equal((await callsOf(page, "dudadu_update_install")).length, 2);
  });

  // The native installation answers once it has ended without a restart; the panel reads
  // the state again at once, well before its 5 s poll.
  const NEXT_START = "La mise à jour est installée ; elle prendra effet au prochain démarrage de Mon Velmo.";
  const outcomes = [
    {
      name: "a failed installation",
      answer: "Installation non confirmée.",
      after: snapshot("ERROR", { version: "0.5.4", error: "L’installation n’a pas abouti. Relancez la vérification." }),
      line: "Mise à jour non confirmée",
    },
    {
      name: "an installation whose restart failed",
      answer: NEXT_START,
      after: snapshot("UP_TO_DATE", { version: "0.5.4", error: NEXT_START }),
      line: "Votre application est à jour",
    },
  ];
  for (const { name, answer, after, line } of outcomes) {
    test(`installing from the panel: after ${name} the panel follows the update state`, async () => {
      const answers = { ...baseAnswers(), dudadu_update_snapshot: snapshot("READY", { version: "0.5.4" }), dudadu_update_install: { $hold: true } };
      const { page } = await harness.open({ answers });
      await openSettings(page);
      await installButton(page).click();
      // The panel's next read (every 5 s) finds the installation under way.
      await page.evaluate((installing) => window.__mock.setAnswer("dudadu_update_snapshot", installing), snapshot("INSTALLING", { version: "0.5.4" }));
      await until(page, () => document.querySelector(".settings-update-status")?.textContent === "Installation en cours…");
      assert.equal(await checkButton(page).isDisabled(), true);

      await page.evaluate((state) => window.__mock.setAnswer("dudadu_update_snapshot", state), after);
      await page.evaluate((text) => window.__mock.release("dudadu_update_install", { $error: text }), answer);
      await until(page, (expected) => document.querySelector(".settings-update-status")?.textContent === expected, line);
      // The installation's answer and the channel's failure both show (once when the same).
      assert.deepEqual(await page.locator(".settings-message").allInnerTexts(), [...new Set([answer, after.error])]);
      assert.equal(await checkButton(page).isEnabled(), true);
      assert.equal(await installButton(page).count(), 0);
      assert.equal(await page.locator(".dudadu-update-ready").count(), 0);
      assert.deepEqual(await page.evaluate(() => window.__mock.violations), []);
    });
  }

  test("the site and help links", async () => {
    const answers = {
      ...baseAnswers(),
      dudadu_auth_snapshot: CONNECTED,
      dudadu_api: { version: 1, sections: [], team: null, organization: { id: "org-7" } },
      dudadu_open_portal: { $error: "Mon Velmo n’a pas pu être ouvert." },
      dudadu_update_snapshot: snapshot("OFFLINE", { error: "Le canal de mise à jour est momentanément indisponible." }),
    };
    const { page } = await harness.open({ answers });
    await openSettings(page);
    await page.getByRole("button", { name: "Site Velmo" }).click();
    await page.getByText("Le site n’a pas pu être ouvert.").waitFor();
    // The link's failure sits beside the channel's, not in its place.
    assert.deepEqual(await page.locator(".settings-message").allInnerTexts(), [
      "Le site n’a pas pu être ouvert.",
      "Le canal de mise à jour est momentanément indisponible.",
    ]);
    assert.deepEqual(
      (await callsOf(page, "dudadu_open_portal")).map((call) => call.args),
      [{ path: "/" }],
    );
    // While connected, help opens inside the application, in "Aide".
    // ("Mon compte" first opened its portal tab "Mon profil".)
    const opened = (await callsOf(page, "dudadu_web_open")).length;
    await page.getByRole("button", { name: "Demander de l’aide" }).click();
    await until(page, (n) => window.__mock.count("dudadu_web_open") === n + 1, opened);
    assert.equal((await callsOf(page, "dudadu_web_open")).at(-1).args.path, "/mon-velmo/assistance");
    assert.equal((await callsOf(page, "dudadu_open_portal")).length, 1);
    assert.equal(await page.locator(".dudadu-nav-item.selected").innerText(), "Aide");
  });
});

describe("update-ready banner", () => {
  const bannerText = (page) => page.locator(".dudadu-update-ready .dudadu-update-text").innerText();

  test("shows on every page while a signed update is ready, and while it installs", async () => {
    const answers = { ...baseAnswers(), dudadu_update_snapshot: snapshot("READY", { version: "0.5.4" }) };
    const { page } = await harness.open({ answers });
    const ready =
      "Nouvelle version de Mon Velmo (0.5.4) prête. Elle s’installe toute seule dès que vous ne vous servez plus de l’ordinateur, puis Mon Velmo se rouvre. Rien à faire.";
    await page.locator(".dudadu-update-ready").waitFor();
    for (const [section, tab] of [["Accueil"], ["Aide", "Mes demandes"], ["Mon ordinateur", "Stockage"]]) {
      await openTab(page, section, tab);
      assert.equal(await bannerText(page), ready, `banner on ${section}`);
      assert.equal(await page.locator(".dudadu-alerts > :first-child").getAttribute("class"), "dudadu-alert tone-info dudadu-update-ready");
    }
    await openSettings(page);
    assert.equal(await page.locator(".dudadu-update-ready").count(), 1);

    const installing = await harness.open({ answers: { ...baseAnswers(), dudadu_update_snapshot: snapshot("INSTALLING", { version: "0.5.4" }) } });
    await installing.page.locator(".dudadu-update-ready").waitFor();
    assert.match(await bannerText(installing.page), /^Mise à jour de Mon Velmo en cours… Elle s’installe toute seule/);
    const button = installing.page.locator(".dudadu-update-ready button");
    assert.equal(await button.innerText(), "Installation…");
    assert.equal(await button.isDisabled(), true);

    const noVersion = await harness.open({ answers: { ...baseAnswers(), dudadu_update_snapshot: snapshot("READY") } });
    await noVersion.page.locator(".dudadu-update-ready").waitFor();
    assert.match(await bannerText(noVersion.page), /^Nouvelle version de Mon Velmo prête\. /);
  });

  test("a failed installation shows its text and frees the button; once the status turns to ERROR it stays said until Fermer", async () => {
    const answers = {
      ...baseAnswers(),
      dudadu_update_snapshot: snapshot("READY", { version: "0.5.4" }),
      dudadu_update_install: { $error: "Error: Installation non confirmée." },
    };
    const { page } = await harness.open({ answers });
    const button = page.locator(".dudadu-update-ready button");
    await button.click();
    await until(page, () => document.querySelector(".dudadu-update-text")?.textContent?.endsWith("Rien à faire.Installation non confirmée."));
    assert.equal(await page.locator(".dudadu-update-text br").count(), 1);
    assert.equal(await button.innerText(), "Installer tout de suite");
    assert.equal(await button.isEnabled(), true);
    await page.evaluate(
      (answer) => window.__mock.setAnswer("dudadu_update_snapshot", answer),
      snapshot("ERROR", { version: "0.5.4", error: "L’installation n’a pas abouti. Relancez la vérification." }),
    );
    // The banner reads the snapshot every 10 s; the failure outlives the offer.
    await until(page, () => document.querySelector(".dudadu-update-text strong")?.textContent === "La mise à jour n’a pas pu s’installer.");
    assert.equal(await bannerText(page), "La mise à jour n’a pas pu s’installer.\nInstallation non confirmée.");
    await page.locator(".dudadu-update-ready").getByRole("button", { name: "Fermer" }).click();
    await page.locator(".dudadu-update-ready").waitFor({ state: "detached" });
  });

  test("a failure answered after the state already left READY still shows on the banner", async () => {
    const answers = { ...baseAnswers(), dudadu_update_snapshot: snapshot("READY", { version: "0.5.4" }), dudadu_update_install: { $hold: true } };
    const { page } = await harness.open({ answers });
    await page.locator(".dudadu-update-ready button").click();
    // The program moves the state on as soon as the installation starts, before it answers.
    await page.evaluate(
      (state) => window.__mock.setAnswer("dudadu_update_snapshot", state),
      snapshot("ERROR", { version: "0.5.4", error: "L’installation n’a pas abouti. Relancez la vérification." }),
    );
    await page.evaluate(() => window.__mock.release("dudadu_update_install", { $error: "Error: Signature refusée." }));
    await until(page, () => document.querySelector(".dudadu-update-text")?.textContent === "La mise à jour n’a pas pu s’installer.Signature refusée.");
    await page.screenshot({ path: join(ARTEFACTS, "settings-banner-install-failed.png") });
  });

  test("a refusal after the banner read the installation under way frees its button at once", async () => {
    const answers = { ...baseAnswers(), dudadu_update_snapshot: snapshot("READY", { version: "0.5.4" }), dudadu_update_install: { $hold: true } };
    const { page } = await harness.open({ answers });
    const button = page.locator(".dudadu-update-ready button");
    await button.click();
    // A read during the installation: the banner says it is under way.
    await page.evaluate((installing) => window.__mock.setAnswer("dudadu_update_snapshot", installing), snapshot("INSTALLING", { version: "0.5.4" }));
    await openSettings(page);
    await until(page, () => document.querySelector(".dudadu-update-text strong")?.textContent === "Mise à jour de Mon Velmo en cours…");
    assert.equal(await button.innerText(), "Installation…");

    await page.evaluate((ready) => window.__mock.setAnswer("dudadu_update_snapshot", ready), snapshot("READY", { version: "0.5.4" }));
    await page.evaluate(() => window.__mock.release("dudadu_update_install", { $error: "Terminez votre assistance avant d’installer cette mise à jour." }));
    await until(page, () => document.querySelector(".dudadu-update-ready button")?.textContent === "Installer tout de suite");
    assert.equal(await button.isEnabled(), true);
    assert.match(
      await bannerText(page),
      /^Nouvelle version de Mon Velmo \(0\.5\.4\) prête\. .*Rien à faire\.\nTerminez votre assistance avant d’installer cette mise à jour\.$/s,
    );
  });

  test("never shows outside the application", async () => {
    const { page } = await harness.open({ native: false });
    await openSettings(page);
    await page.getByText("Les mises à jour nécessitent l’application Windows.").waitFor();
    assert.equal(await page.locator(".dudadu-update-ready").count(), 0);
    assert.equal(await page.getByText("Les informations de version nécessitent le composant natif.").count(), 1);
    assert.equal(await page.locator("#dudadu-updates .settings-lines p").first().innerText(), "Version — · Aperçu / Développement");
    assert.equal(await checkButton(page).isDisabled(), true);
    assert.equal(await page.getByRole("button", { name: "Copier les informations de diagnostic" }).isDisabled(), true);
    assert.equal(await installButton(page).count(), 0);
  });
});

describe("version and diagnostics", () => {
  const records = Array.from({ length: 40 }, (_, index) => ({
    atMs: Date.UTC(2026, 1, 2, 8, 0, index),
    event: index % 2 ? "HEALTH_HTTP" : "UPDATE_CHECK",
    outcome: index % 2 ? "SENT" : "UP_TO_DATE",
    ...(index % 2 ? { status: 200 } : {}),
  }));

  test("40 journal records show as the newest 25, newest first", async () => {
    const { page } = await harness.open({ answers: { ...baseAnswers(), dudadu_diagnostics: records } });
    await openSettings(page);
    assert.deepEqual(await page.locator("#dudadu-version .settings-lines p").allInnerTexts(), [
      "Version interne · 0.5.3",
      "Environnement : production · Santé v1 · API v1",
      "Serveur : https://velmo.example",
    ]);
    await page.getByRole("button", { name: "Afficher les derniers événements" }).click();
    const lines = await page.locator(".pilot-diagnostics li").allInnerTexts();
    assert.equal(lines.length, 25);
    assert.equal(lines[0], "09:00:39 · HEALTH_HTTP · SENT · HTTP 200");
    assert.equal(lines[1], "09:00:38 · UPDATE_CHECK · UP_TO_DATE");
    assert.equal(lines[24], "09:00:15 · HEALTH_HTTP · SENT · HTTP 200");
    await page.evaluate(() => window.__mock.setAnswer("dudadu_diagnostics", { $error: "Diagnostic indisponible." }));
    await page.getByRole("button", { name: "Afficher les derniers événements" }).click();
    await page.locator("#dudadu-version").getByText("Diagnostic indisponible.").waitFor();
  });

  test("copies the diagnostic information as indented JSON", async () => {
    const { page, context } = await harness.open({ answers: { ...baseAnswers(), dudadu_diagnostics: records.slice(0, 3) } });
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: harness.server.origin });
    await openSettings(page);
    await page.getByRole("button", { name: "Copier les informations de diagnostic" }).click();
    await page.getByText("Informations de diagnostic copiées.").waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    const expected = { application: "Mon Velmo", ...baseAnswers().dudadu_build_info, events: records.slice(0, 3) };
    assert.equal(copied, JSON.stringify(expected, null, 2));

    // A journal answer that is not a list copies nothing and says so.
    await page.evaluate(() => window.__mock.setAnswer("dudadu_diagnostics", { events: [] }));
    await page.getByRole("button", { name: "Copier les informations de diagnostic" }).click();
    await page.getByText("Le diagnostic n’a pas pu être copié.").waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), copied);

    await page.getByRole("tab", { name: "Cet ordinateur" }).click();
    await openSettings(page);
    await page.evaluate(() => window.__mock.setAnswer("dudadu_diagnostics", { $error: "Diagnostic indisponible." }));
    await page.getByRole("button", { name: "Copier les informations de diagnostic" }).click();
    await page.getByText("Le diagnostic n’a pas pu être copié.").waitFor();
  });
});

describe("appearance and privacy", () => {
  test("one theme is checked; Sombre applies at once and survives a restart", async () => {
    const { page } = await harness.open({ colorScheme: "light" });
    await openSettings(page);
    const group = page.getByRole("radiogroup", { name: "Thème de l’interface" });
    assert.deepEqual(await group.getByRole("radio").allInnerTexts(), ["Automatique", "Clair", "Sombre"]);
    assert.deepEqual(await group.getByRole("radio", { checked: true }).allInnerTexts(), ["Automatique"]);
    await group.getByRole("radio", { name: "Sombre" }).click();
    assert.deepEqual(await group.getByRole("radio", { checked: true }).allInnerTexts(), ["Sombre"]);
    assert.equal(await page.locator(".dudadu").getAttribute("data-theme"), "dark");
    assert.equal(await page.locator("#dudadu-appearance .selected").innerText(), "Sombre");
    await page.reload();
    await page.locator(".dudadu").waitFor();
    assert.equal(await page.locator(".dudadu").getAttribute("data-theme"), "dark");
    assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme), "dark");
  });

  const device = (unattendedEnabled) => ({ id: "VR-1", ...(unattendedEnabled === undefined ? {} : { unattendedEnabled }) });
  const cases = [
    { name: "this computer unknown to the account", devices: [{ id: "VR-9" }], panel: false, sentence: true, role: "OWNER" },
    { name: "this computer listed without unattended access", devices: [device(false)], panel: true, sentence: true, role: "MEMBER" },
    { name: "this computer listed with unattended access", devices: [device(true)], panel: true, sentence: false, role: "OWNER" },
  ];
  for (const { name, devices, panel, sentence, role } of cases) {
    test(`privacy panel with ${name}`, async () => {
      const answers = {
        ...baseAnswers(),
        dudadu_auth_snapshot: { ...CONNECTED, profile: { ...PROFILE, devices, organization: { ...PROFILE.organization, membershipRole: role } } },
      };
      answers.dudadu_health_snapshot = {
        ...answers.dudadu_health_snapshot,
        deviceId: "VR-1",
        trayAvailable: false,
        notificationError: "Notifications de macOS refusées.",
      };
      const { page } = await harness.open({ answers });
      await openSettings(page);
      const privacy = page.locator("#dudadu-privacy");
      await privacy.getByText("La zone de notification est indisponible. Fermer cette fenêtre quittera Mon Velmo.").waitFor();
      assert.equal(await page.locator("#dudadu-unattended").count(), panel ? 1 : 0);
      assert.equal(await privacy.getByText("L’accès sans surveillance reste désactivé.").count(), sentence ? 1 : 0);
      assert.equal(
        await privacy.locator("p").first().innerText(),
        "Votre session Velmo ID est protégée par le Trousseau de macOS. Aucun mot de passe n’est enregistré par Mon Velmo.",
      );
      assert.equal(await privacy.getByText("Notifications de macOS refusées.").count(), 1);
      // Without a status-bar host nothing stays after the window closes: the preferences say nothing of it.
      assert.equal(await page.locator("#dudadu-preferences").getByText("conserve la supervision", { exact: false }).count(), 0);
      if (panel) {
        const note = await page.locator("#dudadu-unattended .dudadu-panel-note").innerText();
        assert.equal(note.startsWith("Seul le responsable"), role !== "OWNER");
      }
      await privacy.getByRole("button", { name: "Actualiser Mon Velmo" }).click();
      await until(page, () => window.__mock.count("dudadu_refresh") === 1);
    });
  }

  test("the notification-area notice needs trayAvailable to be exactly false", async () => {
    const answers = baseAnswers();
    answers.dudadu_health_snapshot = { ...answers.dudadu_health_snapshot, trayAvailable: undefined };
    const { page } = await harness.open({ answers });
    await openSettings(page);
    await page.waitForTimeout(300);
    assert.equal(await page.getByText("La zone de notification est indisponible.", { exact: false }).count(), 0);
    assert.equal(await page.locator("#dudadu-preferences").getByText("conserve la supervision", { exact: false }).count(), 1);
  });
});

describe("screenshots", () => {
  for (const theme of ["light", "dark"]) {
    test(`the settings screen in the ${theme} theme`, async () => {
      const answers = {
        ...baseAnswers(),
        dudadu_auth_snapshot: CONNECTED,
        dudadu_api: { version: 1, sections: [], team: null, organization: { id: "org-7" } },
        dudadu_update_snapshot: snapshot("READY", { version: "0.5.4", lastCheckAtMs: Date.UTC(2026, 1, 2, 8, 30) }),
        dudadu_diagnostics: Array.from({ length: 6 }, (_, index) => ({
          atMs: Date.UTC(2026, 1, 2, 8, index),
          event: "HEALTH_HTTP",
          outcome: "SENT",
          status: 200,
        })),
      };
      const { page } = await harness.open({ answers, storage: { "velmo-dudadu-theme": theme } });
      await openSettings(page);
      await page.getByRole("button", { name: "Afficher les derniers événements" }).click();
      await page.locator(".pilot-diagnostics").waitFor();
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: join(ARTEFACTS, `settings-${theme}.png`), fullPage: true });
    });
  }
});
