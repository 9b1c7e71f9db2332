// The shell: the root each window shows, the page outside the application, the account
// actions, the polls and the error strip.
import { after, afterEach, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { CONNECTED, SIGNED_OUT, baseAnswers, sleep, startHarness, until } from "./harness.mjs";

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

const mockCount = (page, name) => page.evaluate((command) => window.__mock.count(command), name);
const alertTexts = (page) => page.locator(".dudadu-alerts > *").allInnerTexts();

describe("outside the application", () => {
  test("calls nothing native and says where the features live", async () => {
    const { page } = await harness.open({ native: false, fakeChannel: true });
    await page.waitForSelector(".dudadu-nav");
    await page.getByText("Aperçu web. La connexion et les informations de cet ordinateur nécessitent l’application Mon Velmo.").waitFor();
    // The built-in navigation still shows, and the frame stays usable.
    assert.deepEqual(await page.locator(".dudadu-nav-item").allInnerTexts(), [
      "Accueil",
      "Mon ordinateur",
      "Aide",
      "Mon dossier",
      "Mes abonnements",
      "Coffre-fort",
    ]);
    // An account action rejects with the desktop wrapper's own text.
    await page.keyboard.press("Control+k");
    await page.getByRole("combobox", { name: "Rechercher" }).fill("actualiser");
    await page.keyboard.press("Enter");
    await page.getByText("Ouvrez l’application Mon Velmo pour utiliser cette fonction.").waitFor();
    await page.locator(".dudadu-user").click();
    await page.getByRole("tab", { name: "Cet ordinateur" }).click();
    assert.equal(await page.getByRole("button", { name: "Se connecter avec Velmo ID" }).isDisabled(), true);
    await sleep(1_500);
    assert.deepEqual(await page.evaluate(() => window.__outsideCalls), []);
    assert.equal(await page.locator("footer").textContent(), "Mon Velmo Votre ordinateur. Votre compte. Votre choix.");
  });
});

describe("window roots", () => {
  const cases = [
    { label: "guidance-overlay", query: "", root: ".guide-layer", overlay: true },
    { label: "guidance-overlay", query: "?overlay=banner", root: ".guide-layer", overlay: true },
    { label: "assist-banner", query: "?overlay=guide", root: ".banner", overlay: true },
    { label: "main", query: "?overlay=banner", root: ".banner", overlay: true },
    { label: "main", query: "?overlay=other", root: ".dudadu", overlay: false },
    { label: "main", query: "", root: ".dudadu", overlay: false },
  ];
  for (const { label, query, root, overlay } of cases) {
    test(`label ${label} with "${query}" shows ${root}`, async () => {
      const { page } = await harness.open({ label, query });
      await page.waitForSelector(root, { state: "attached" });
      const state = await page.evaluate(() => ({
        attribute: document.documentElement.getAttribute("data-velmo-overlay"),
        body: getComputedStyle(document.body).backgroundColor,
        overflow: getComputedStyle(document.body).overflow,
        refused: window.__mock.refused,
      }));
      assert.equal(state.attribute, overlay ? "true" : null);
      if (overlay) {
        assert.equal(state.body, "rgba(0, 0, 0, 0)");
        assert.equal(state.overflow, "hidden");
      }
      // No window calls a command its capability does not grant.
      assert.deepEqual(state.refused, []);
    });
  }
});

describe("account actions", () => {
  test("a double sign-in click makes one call", async () => {
    const answers = { ...baseAnswers(), dudadu_begin_login: { $hold: true } };
    const { page } = await harness.open({ answers });
    await page.locator(".dudadu-user").click();
    await page.getByRole("tab", { name: "Cet ordinateur" }).click();
    const button = page.getByRole("button", { name: "Se connecter avec Velmo ID" });
    // Two clicks in one task: the second lands before React can disable the button.
    await button.evaluate((element) => {
      element.click();
      element.click();
    });
    await button.click({ force: true }).catch(() => undefined);
    assert.equal(await mockCount(page, "dudadu_begin_login"), 1);
    await page.evaluate(() => window.__mock.release("dudadu_begin_login", null));
    await until(page, () => !document.querySelector(".health-actions button")?.disabled);
    assert.equal(await mockCount(page, "dudadu_begin_login"), 1);
  });

  test("polls never overlap, and a poll outdated by sign-out is dropped", async () => {
    const answers = { ...baseAnswers(), dudadu_auth_snapshot: CONNECTED, dudadu_logout: null };
    const { page } = await harness.open({ answers });
    await page.getByText("Camille Durand").first().waitFor();
    await page.evaluate(() => window.__mock.setAnswer("dudadu_auth_snapshot", { $hold: true }));
    const pendingAt = await mockCount(page, "dudadu_auth_snapshot");
    await sleep(1_300);
    const heldCount = await mockCount(page, "dudadu_auth_snapshot");
    await sleep(2_000);
    // One poll is pending; the ticks meanwhile started none.
    assert.ok(heldCount - pendingAt <= 1, `${heldCount - pendingAt} polls started while one was pending`);
    assert.equal(await mockCount(page, "dudadu_auth_snapshot"), heldCount);

    await page.evaluate((answer) => window.__mock.setAnswer("dudadu_auth_snapshot", answer), SIGNED_OUT);
    await page.locator(".dudadu-user").click();
    await page.getByRole("tab", { name: "Cet ordinateur" }).click();
    await page.getByRole("button", { name: "Se déconnecter de Mon Velmo" }).click();
    await page.getByRole("button", { name: "Se connecter avec Velmo ID" }).waitFor();
    // The poll begun before the sign-out now answers "signed in": it must be ignored.
    await page.evaluate((answer) => window.__mock.release("dudadu_auth_snapshot", answer), CONNECTED);
    await sleep(400);
    assert.equal(await page.locator(".dudadu-user strong").innerText(), "Velmo ID");
    assert.equal(await page.getByRole("button", { name: "Se connecter avec Velmo ID" }).count(), 1);
  });

  test("a poll's failure text goes with the next successful poll", async () => {
    const answers = { ...baseAnswers(), dudadu_auth_snapshot: { $error: "boom" } };
    const { page } = await harness.open({ answers });
    await page.getByText("L’application native est indisponible.").waitFor();
    await page.evaluate((answer) => window.__mock.setAnswer("dudadu_auth_snapshot", answer), SIGNED_OUT);
    await page.getByText("L’application native est indisponible.").waitFor({ state: "detached" });
  });

  test("a failed action shows the native text until the next action", async () => {
    const answers = { ...baseAnswers(), dudadu_begin_login: { $error: "Une connexion est déjà en cours dans Connexion Velmo." } };
    const { page } = await harness.open({ answers });
    await page.locator(".dudadu-user").click();
    await page.getByRole("tab", { name: "Cet ordinateur" }).click();
    await page.getByRole("button", { name: "Se connecter avec Velmo ID" }).click();
    await page.getByText("Une connexion est déjà en cours dans Connexion Velmo.").waitFor();
    await sleep(1_300);
    assert.ok((await alertTexts(page)).includes("Une connexion est déjà en cours dans Connexion Velmo."));
  });

  test("the frame reads the computer and build information once, and the footer shows the version", async () => {
    const { page } = await harness.open();
    await until(page, () => document.querySelector("footer")?.textContent?.includes("0.5.3"));
    assert.equal(await page.locator("footer").textContent(), "Mon Velmo 0.5.3 Votre ordinateur. Votre compte. Votre choix.");
    await sleep(1_200);
    assert.equal(await mockCount(page, "dudadu_computer_info"), 1);
    assert.equal(await mockCount(page, "dudadu_build_info"), 1);
    assert.ok((await mockCount(page, "dudadu_auth_snapshot")) >= 2);
  });

  test("a navigate event opens its section", async () => {
    const { page } = await harness.open();
    await until(page, () => window.__mock.listenerCount("dudadu:navigate") === 1);
    await page.evaluate(() => window.__mock.emit("dudadu:navigate", "Sauvegardes"));
    await until(page, () => document.querySelector(".dudadu-crumbs")?.textContent === "Mon Velmo/Mon ordinateur/Sauvegarde");
    assert.equal(await page.locator(".dudadu-nav-item.selected").innerText(), "Mon ordinateur");
  });
});
