// The account screens: the sign-in states, the space switcher, the add-this-computer card
// and the remote-assistance screen.
import { after, afterEach, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { ARTEFACTS, CONNECTED, PROFILE, SIGNED_OUT, baseAnswers, callsOf, openTab, startHarness, until } from "./harness.mjs";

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

const withProfile = (extra) => ({ ...CONNECTED, profile: { ...PROFILE, ...extra } });
const openAccount = async (page) => {
  await page.locator(".dudadu-user").click();
  await page.getByRole("tab", { name: "Cet ordinateur" }).click();
  await page.locator("#dudadu-account").waitFor();
};
const buttons = (page) => page.locator("#dudadu-account button").allInnerTexts();

describe("sign-in states", () => {
  const states = [
    {
      name: "signed out",
      snapshot: SIGNED_OUT,
      user: ["Velmo ID", "Se connecter"],
      actions: ["Se connecter avec Velmo ID"],
      loginDisabled: false,
    },
    {
      name: "pending",
      snapshot: { ...SIGNED_OUT, pending: true },
      user: ["Velmo ID", "Se connecter"],
      actions: ["Se connecter avec Velmo ID", "annulez la demande"],
      loginDisabled: true,
    },
    {
      name: "connected",
      snapshot: withProfile({ expiresAt: "2026-03-01T10:00:00Z" }),
      user: ["Camille Durand", "Mon compte et paramètres"],
      actions: ["Se déconnecter de Mon Velmo", "Actualiser"],
      identity: ["Camille Durand", "camille@example.test", "Atelier Durand · OWNER"],
      note: "Session valable jusqu’au 1 mars 2026, 11:00.",
    },
    {
      name: "signed in but not connected",
      snapshot: { ...CONNECTED, connected: false },
      user: ["Velmo ID", "Connexion suspendue"],
      actions: ["Se déconnecter de Mon Velmo", "Actualiser"],
    },
  ];
  for (const { name, snapshot, user, actions, loginDisabled, identity, note } of states) {
    test(name, async () => {
      const { page } = await harness.open({ answers: { ...baseAnswers(), dudadu_auth_snapshot: snapshot } });
      await until(page, (expected) => document.querySelector(".dudadu-user-state")?.textContent === expected, user[1]);
      assert.equal(await page.locator(".dudadu-user strong").innerText(), user[0]);
      await openAccount(page);
      await until(page, (n) => document.querySelectorAll("#dudadu-account button").length === n, actions.length);
      assert.deepEqual(await buttons(page), actions);
      if (loginDisabled !== undefined) {
        assert.equal(await page.getByRole("button", { name: "Se connecter avec Velmo ID" }).isDisabled(), loginDisabled);
      }
      if (identity) {
        assert.deepEqual([await page.locator(".dudadu-account h2").innerText(), ...(await page.locator(".dudadu-account p").allInnerTexts())], identity);
        assert.equal(await page.locator("#dudadu-account .dudadu-panel-note").innerText(), note);
      } else {
        assert.equal(await page.locator(".dudadu-account").count(), 0);
      }
    });
  }

  test("cancelling a pending sign-in signs out and offers the sign-in again", async () => {
    const answers = { ...baseAnswers(), dudadu_auth_snapshot: { ...SIGNED_OUT, pending: true }, dudadu_logout: null };
    const { page } = await harness.open({ answers });
    await openAccount(page);
    const line = page.locator(".dudadu-pending");
    await line.waitFor();
    assert.equal(await line.innerText(), "Terminez la connexion dans la fenêtre Connexion Velmo ou annulez la demande.");
    // The snapshot turns signed out only once the request is cancelled: set earlier, the
    // next poll could take the line, and its button, away before the click.
    await page.getByRole("button", { name: "annulez la demande" }).click();
    await until(page, () => window.__mock.count("dudadu_logout") === 1);
    await page.evaluate((snapshot) => window.__mock.setAnswer("dudadu_auth_snapshot", snapshot), SIGNED_OUT);
    await line.waitFor({ state: "detached" });
    assert.equal((await callsOf(page, "dudadu_logout")).length, 1);
    assert.equal(await page.getByRole("button", { name: "Se connecter avec Velmo ID" }).isDisabled(), false);
  });
});

describe("space switcher", () => {
  const space = (id, name) => ({ id: `client:${id}`, name, scope: "CLIENT" });

  test("is not shown with one client space", async () => {
    const { page } = await harness.open({
      answers: {
        ...baseAnswers(),
        dudadu_auth_snapshot: withProfile({ spaces: [space("org-7", "Atelier Durand"), { id: "personal", name: "Moi", scope: "PERSONAL" }] }),
      },
    });
    await page.getByText("Camille Durand").first().waitFor();
    assert.equal(await page.locator(".dudadu-space-switcher").count(), 0);
    assert.equal(await page.locator(".dudadu-crumb-space").innerText(), "Atelier Durand");
  });

  test("with three client spaces and none active, offers a choice and switches from the home page", async () => {
    const spaces = [space("a", "Atelier Durand"), space("b", "Boulangerie Martin"), space("c", "Cabinet Roux")];
    const snapshot = withProfile({ spaces, activeSpace: { id: "personal", name: "Moi", scope: "PERSONAL" } });
    const answers = { ...baseAnswers(), dudadu_auth_snapshot: snapshot, dudadu_switch_space: { $hold: true } };
    const { page } = await harness.open({ answers });
    const select = page.getByRole("combobox", { name: "Espace Mon Velmo actif" });
    await select.waitFor();
    assert.equal(await page.locator(".dudadu-space-text strong").innerText(), "Choisir un espace");
    assert.deepEqual(await select.locator("option").allInnerTexts(), ["Choisir un espace", "Atelier Durand", "Boulangerie Martin", "Cabinet Roux"]);
    assert.equal(await select.inputValue(), "");

    // A portal page is open when the user switches: the switch goes back to "Accueil".
    await openTab(page, "Aide");
    await page.locator(".dudadu-web").waitFor();
    await select.selectOption("client:b");
    await until(page, () => window.__mock.count("dudadu_switch_space") === 1);
    assert.deepEqual((await callsOf(page, "dudadu_switch_space"))[0].args, { space: "client:b" });
    assert.equal(await page.locator(".dudadu-web").count(), 0);
    assert.equal(await page.locator(".dudadu-nav-item.selected").innerText(), "Accueil");
    assert.equal(await select.isDisabled(), true);

    // The next snapshot shows the new space.
    const switched = withProfile({ spaces, activeSpace: { id: "client:b", name: "Boulangerie Martin", scope: "CLIENT", role: "MEMBER" } });
    await page.evaluate((answer) => {
      window.__mock.setAnswer("dudadu_auth_snapshot", answer);
      window.__mock.release("dudadu_switch_space", answer);
    }, switched);
    await until(page, () => document.querySelector(".dudadu-space-text strong")?.textContent === "Boulangerie Martin");
    assert.deepEqual(await select.locator("option").allInnerTexts(), ["Atelier Durand", "Boulangerie Martin", "Cabinet Roux"]);
    assert.equal(await select.isDisabled(), false);
    // Choosing the current space again does nothing.
    await select.selectOption("client:b");
    await page.waitForTimeout(200);
    assert.equal((await callsOf(page, "dudadu_switch_space")).length, 1);
  });
});

describe("add this computer", () => {
  const equipment = [
    { id: "eq-1", name: "Portable de l’accueil" },
    { id: "eq-2", name: "iMac du bureau" },
  ];
  const openRemote = async (page) => {
    await openTab(page, "Aide", "Aide à distance");
    await page.locator(".dudadu-heading h1", { hasText: "Aide à distance" }).waitFor();
  };

  for (const role of ["OWNER", "ADMIN"]) {
    test(`a member with the role ${role} chooses the equipment and associates`, async () => {
      const snapshot = withProfile({ organization: { ...PROFILE.organization, membershipRole: role }, equipment });
      const answers = { ...baseAnswers(), dudadu_auth_snapshot: snapshot, dudadu_associate: { $hold: true }, dudadu_refresh: snapshot };
      const { page } = await harness.open({ answers });
      await openRemote(page);
      const card = page.locator("#dudadu-add-computer");
      await card.waitFor();
      assert.equal(await card.locator("h2").innerText(), "Ajouter cet ordinateur à Mon Velmo");
      assert.match(
        await card.innerText(),
        /« Mac de Camille » sera ajouté à vos équipements et relié à Mon Velmo\. Cette association ne permet aucun accès à distance sans votre accord\./,
      );
      const select = card.getByRole("combobox");
      assert.deepEqual(await select.locator("option").allInnerTexts(), ["Ce PC : Mac de Camille (nouvel équipement)", ...equipment.map((entry) => entry.name)]);
      assert.equal(await card.getByRole("button").innerText(), "Ajouter ce PC");
      await select.selectOption("eq-2");
      assert.equal(await card.getByRole("button").innerText(), "Autoriser l’association de ce PC");
      await card.getByRole("button").click();
      assert.equal(await card.getByRole("button").innerText(), "Association en cours…");
      assert.equal(await card.getByRole("button").isDisabled(), true);
      await page.evaluate(() => window.__mock.release("dudadu_associate", null));
      await card.waitFor({ state: "detached" });
      assert.deepEqual(
        (await callsOf(page, "dudadu_associate")).map((call) => call.args),
        [{ equipmentId: "eq-2" }],
      );
      await until(page, () => window.__mock.count("dudadu_refresh") === 1);
    });
  }

  test("a member sees who must authorise the computer, and no choice", async () => {
    const snapshot = withProfile({ organization: { ...PROFILE.organization, membershipRole: "MEMBER" }, equipment });
    const { page } = await harness.open({ answers: { ...baseAnswers(), dudadu_auth_snapshot: snapshot } });
    await openRemote(page);
    const card = page.locator("#dudadu-add-computer");
    await card.getByText("Le responsable de votre espace doit autoriser cet ordinateur depuis son compte.").waitFor();
    assert.equal(await card.getByRole("button").count(), 0);
    assert.equal(await card.getByRole("combobox").count(), 0);
  });

  test("a long accented computer name makes an id of at most 100 bytes, and a refusal shows as it comes", async () => {
    const name = "Ordinateur portable de François-Xavier Bénédicte Lefèvre-Dûchâteau à Besançon, près de la Citadelle";
    const answers = {
      ...baseAnswers(),
      dudadu_auth_snapshot: withProfile({}),
      get_device_identity: { deviceId: "VR-1", deviceName: name },
      dudadu_associate: { $error: "Error: Le responsable de cet espace doit autoriser un équipement disponible." },
    };
    const { page } = await harness.open({ answers });
    await openRemote(page);
    await page.getByRole("button", { name: "Ajouter ce PC" }).click();
    await page.getByText("Error: Le responsable de cet espace doit autoriser un équipement disponible.").waitFor();
    const [{ args }] = await callsOf(page, "dudadu_associate");
    assert.ok(Buffer.byteLength(args.equipmentId, "utf8") <= 100, `${Buffer.byteLength(args.equipmentId, "utf8")} bytes`);
    assert.ok(Buffer.byteLength(args.equipmentId, "utf8") >= 97);
    assert.ok(`nouveau-pc:${name}`.startsWith(args.equipmentId));
    assert.equal(await page.getByRole("button", { name: "Ajouter ce PC" }).isDisabled(), false);
    assert.equal(await page.locator("#dudadu-add-computer").count(), 1);
  });

  test("a failed refresh after the association is shown where the card was", async () => {
    const answers = {
      ...baseAnswers(),
      dudadu_auth_snapshot: withProfile({}),
      dudadu_associate: null,
      dudadu_refresh: { $error: "Connexion Velmo indisponible. Erreur réseau : délai dépassé" },
    };
    const { page } = await harness.open({ answers });
    await openRemote(page);
    await page.getByRole("button", { name: "Ajouter ce PC" }).click();
    const card = page.locator("#dudadu-add-computer");
    await card.locator("h2", { hasText: "Cet ordinateur est ajouté à Mon Velmo" }).waitFor();
    assert.equal(await card.getByRole("alert").innerText(), "Connexion Velmo indisponible. Erreur réseau : délai dépassé");
    assert.deepEqual(
      (await callsOf(page, "dudadu_associate")).map((call) => call.args),
      [{ equipmentId: "nouveau-pc:Mac de Camille" }],
    );
  });

  for (const [label, enrollment] of [
    ["an enrolled computer", { deviceId: "VR-1", serverBase: "https://velmo.example", publicKey: "k" }],
    ["an unreadable enrolment", { $error: "Association Velmo locale invalide : format" }],
  ]) {
    test(`no card for ${label}`, async () => {
      const answers = { ...baseAnswers(), dudadu_auth_snapshot: withProfile({}), get_enrollment_state: enrollment };
      const { page } = await harness.open({ answers });
      // The home screen's own add-this-computer card reads the enrolment too.
      await page.locator("[data-screen=home] .home-grid").waitFor();
      const before = await page.evaluate(() => window.__mock.count("get_enrollment_state"));
      await openRemote(page);
      await until(page, (count) => window.__mock.count("get_enrollment_state") > count, before);
      await page.waitForTimeout(200);
      assert.equal(await page.locator("#dudadu-add-computer").count(), 0);
      assert.equal(await page.locator("#dudadu-assistance-view").count(), 1);
    });
  }
});

describe("remote-assistance screen", () => {
  test("without a profile: the sign-in prompt and the assistance section; the request button opens the requests", async () => {
    const { page } = await harness.open();
    await openTab(page, "Aide", "Aide à distance");
    await page.getByText("Connectez-vous avec votre Velmo ID").waitFor();
    assert.equal(await page.getByText("Retrouvez vos services depuis Accueil ou Mon compte.").count(), 1);
    assert.equal(await page.locator(".dudadu-remote.dudadu-light #dudadu-assistance-view").count(), 1);
    assert.equal(await page.locator("#dudadu-add-computer").count(), 0);
    await page.getByRole("button", { name: "Faire une demande d’aide" }).click();
    assert.equal(await page.getByRole("tab", { selected: true }).innerText(), "Mes demandes");
  });
});

describe("screenshots", () => {
  for (const theme of ["light", "dark"]) {
    test(`the account screens in the ${theme} theme`, async () => {
      const snapshot = withProfile({
        expiresAt: "2026-03-01T10:00:00Z",
        spaces: [
          { id: "client:a", name: "Atelier Durand", scope: "CLIENT" },
          { id: "client:b", name: "Boulangerie Martin", scope: "CLIENT" },
        ],
        activeSpace: { id: "client:a", name: "Atelier Durand", scope: "CLIENT", role: "OWNER" },
        equipment: [{ id: "eq-1", name: "Portable de l’accueil" }],
      });
      const { page } = await harness.open({ answers: { ...baseAnswers(), dudadu_auth_snapshot: snapshot }, storage: { "velmo-dudadu-theme": theme } });
      await openAccount(page);
      await page.locator(".dudadu-account").waitFor();
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: join(ARTEFACTS, `account-device-${theme}.png`) });
      await openTab(page, "Aide", "Aide à distance");
      await page.locator("#dudadu-add-computer").waitFor();
      await page.screenshot({ path: join(ARTEFACTS, `remote-${theme}.png`), fullPage: true });
    });
  }
});
