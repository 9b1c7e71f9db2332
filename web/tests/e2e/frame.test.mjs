// The main frame: theme tokens, compact sidebar, quick search, bell, server navigation
// and its cache, and screenshots of the frame in both themes.
import { after, afterEach, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { ARTEFACTS, CONNECTED, PROFILE, baseAnswers, notices, sleep, startHarness, until } from "./harness.mjs";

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

const token = (page, name) => page.evaluate((property) => getComputedStyle(document.querySelector(".dudadu")).getPropertyValue(property).trim(), name);

describe("theme", () => {
  const cases = [
    { stored: "light", system: "dark", bg: "#f5f7fb", attribute: "light" },
    { stored: "dark", system: "light", bg: "#0a1019", attribute: "dark" },
    { stored: "system", system: "dark", bg: "#0a1019", attribute: null },
    { stored: "system", system: "light", bg: "#f5f7fb", attribute: null },
    { stored: "sepia", system: "dark", bg: "#0a1019", attribute: null },
  ];
  for (const { stored, system, bg, attribute } of cases) {
    test(`stored ${stored} with a ${system} system gives ${bg}`, async () => {
      const { page } = await harness.open({ colorScheme: system, storage: { "velmo-dudadu-theme": stored } });
      await page.waitForSelector(".dudadu");
      assert.equal(await token(page, "--bg"), bg);
      assert.equal(await page.locator(".dudadu").getAttribute("data-theme"), attribute);
      // An unknown stored value is replaced by "system".
      assert.equal(await page.evaluate(() => localStorage.getItem("velmo-dudadu-theme")), attribute ?? "system");
    });
  }

  test("follows the system live when no theme is chosen, and not when one is", async () => {
    const { page } = await harness.open({ colorScheme: "light" });
    await page.waitForSelector(".dudadu");
    assert.equal(await token(page, "--surface"), "#fff");
    await page.emulateMedia({ colorScheme: "dark" });
    assert.equal(await token(page, "--surface"), "#101826");
    assert.equal(await token(page, "--brand"), "#3d82ff");
    const chosen = await harness.open({ colorScheme: "light", storage: { "velmo-dudadu-theme": "light" } });
    await chosen.page.waitForSelector(".dudadu");
    await chosen.page.emulateMedia({ colorScheme: "dark" });
    assert.equal(await token(chosen.page, "--surface"), "#fff");
  });

  test("a light island stays light in the dark theme", async () => {
    const { page } = await harness.open({ storage: { "velmo-dudadu-theme": "dark" } });
    await page.waitForSelector(".dudadu");
    const surface = await page.evaluate(() => {
      const island = document.createElement("div");
      island.className = "dudadu-light";
      document.querySelector(".dudadu-main").append(island);
      return getComputedStyle(island).getPropertyValue("--surface").trim();
    });
    assert.equal(surface, "#fff");
  });
});

describe("motion", () => {
  for (const [preference, animation] of [
    ["reduce", "none"],
    ["no-preference", "dudadu-fade"],
  ]) {
    test(`pages animate with "${animation}" when reduced motion is ${preference}`, async () => {
      const { page } = await harness.open({ reducedMotion: preference });
      await page.locator(".dudadu-page").waitFor();
      assert.equal(await page.locator(".dudadu-page").evaluate((element) => getComputedStyle(element).animationName), animation);
    });
  }
});

describe("sidebar", () => {
  const navWidth = (page) => page.locator(".dudadu-nav").evaluate((element) => element.getBoundingClientRect().width);

  test("is compact at 1000 px even when never collapsed, without the collapse button", async () => {
    const { page } = await harness.open({ width: 1000 });
    await page.waitForSelector(".dudadu-nav");
    assert.equal(await navWidth(page), 68);
    assert.equal(await page.locator(".dudadu-collapse").isVisible(), false);
    assert.equal(await page.locator(".dudadu-nav-label").first().isVisible(), false);
    assert.equal(await page.evaluate(() => localStorage.getItem("velmo-dudadu-sidebar")), "open");
  });

  test("collapses at 1200 px on request and remembers it", async () => {
    const { page } = await harness.open({ storage: { "velmo-dudadu-sidebar": "closed" } });
    await page.waitForSelector(".dudadu-nav");
    assert.equal(await navWidth(page), 68);
    const button = page.locator(".dudadu-collapse");
    assert.equal(await button.getAttribute("aria-label"), "Déplier le menu");
    assert.equal(await page.locator(".dudadu-nav-item").first().getAttribute("title"), "Accueil");
    await button.click();
    assert.equal(await navWidth(page), 252);
    assert.equal(await button.getAttribute("aria-label"), "Replier le menu");
    assert.equal(await page.locator(".dudadu-nav-item").first().getAttribute("title"), null);
    assert.equal(await page.evaluate(() => localStorage.getItem("velmo-dudadu-sidebar")), "open");
  });
});

describe("quick search", () => {
  test("works by keyboard with its ARIA ids", async () => {
    const { page } = await harness.open();
    await page.waitForSelector(".dudadu-nav");
    await page.keyboard.press("Control+k");
    const field = page.getByRole("combobox", { name: "Rechercher" });
    await until(page, () => document.activeElement?.getAttribute("aria-label") === "Rechercher");
    assert.equal(await page.getByRole("dialog", { name: "Recherche rapide" }).count(), 1);
    assert.equal(await field.getAttribute("aria-controls"), "dudadu-palette-list");
    assert.equal(await page.locator("#dudadu-palette-list").getAttribute("role"), "listbox");
    const active = () => field.getAttribute("aria-activedescendant");
    assert.equal(await active(), "palette-page-home");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    assert.equal(await active(), "palette-page-help");
    assert.equal(await page.locator("#palette-page-help").getAttribute("aria-selected"), "true");
    await page.keyboard.press("ArrowUp");
    assert.equal(await active(), "palette-page-computer");
    for (let i = 0; i < 5; i += 1) await page.keyboard.press("ArrowUp");
    assert.equal(await active(), "palette-page-home");
    for (let i = 0; i < 20; i += 1) await page.keyboard.press("ArrowDown");
    assert.equal(await active(), "palette-account");
    assert.deepEqual(await page.locator(".dudadu-palette-group").allInnerTexts(), ["RUBRIQUES", "ACTIONS"]);

    // Typing moves the selection back to the first entry.
    await field.fill("parametres");
    assert.equal(await active(), "palette-tab-account-settings");
    assert.deepEqual(await page.getByRole("option").allInnerTexts(), ["Paramètres\nMon compte"]);
    await page.keyboard.press("Enter");
    assert.equal(await page.getByRole("dialog").count(), 0);
    assert.equal(await page.locator(".dudadu-crumbs").textContent(), "Mon Velmo/Mon compte/Paramètres");

    await page.keyboard.press("Meta+k");
    await field.fill("zzz");
    await page.getByText("Aucun résultat pour « zzz ».").waitFor();
    await page.keyboard.press("Escape");
    assert.equal(await page.getByRole("dialog").count(), 0);

    await page.keyboard.press("Control+k");
    assert.equal(await page.getByRole("dialog").count(), 1);
    assert.equal(await field.inputValue(), "");
    await page.keyboard.press("Control+k");
    assert.equal(await page.getByRole("dialog").count(), 0);
  });

  test("opens with the trigger, chooses by mouse and closes on the dimmed layer", async () => {
    const { page } = await harness.open();
    await page.locator(".dudadu-search-trigger").click();
    await page.getByRole("combobox", { name: "Rechercher" }).fill("stock");
    await page.locator("#palette-tab-computer-storage").click();
    assert.equal(await page.locator(".dudadu-crumbs").textContent(), "Mon Velmo/Mon ordinateur/Stockage");
    await page.locator(".dudadu-search-trigger").click();
    await page.mouse.click(10, 10);
    assert.equal(await page.getByRole("dialog").count(), 0);
  });
});

describe("bell", () => {
  for (const [unread, name, count] of [
    [0, "Notifications", null],
    [1, "Notifications (1 non lue)", "1"],
    [3, "Notifications (3 non lues)", "3"],
  ]) {
    test(`reads "${name}" for ${unread} unread`, async () => {
      const answers = { ...baseAnswers(), dudadu_notifications: notices(unread, 2) };
      const { page } = await harness.open({ answers });
      const bell = page.locator(".dudadu-bell");
      await until(page, (expected) => document.querySelector(".dudadu-bell")?.getAttribute("aria-label") === expected, name);
      assert.equal(await page.locator(".dudadu-bell-count").count(), count === null ? 0 : 1);
      if (count !== null) assert.equal(await page.locator(".dudadu-bell-count").innerText(), count);
      assert.equal(await bell.getAttribute("aria-expanded"), "false");
      await bell.click();
      assert.equal(await bell.getAttribute("aria-expanded"), "true");
      assert.equal(await page.locator(".dudadu-popover").count(), 1);
      await page.keyboard.press("Escape");
      assert.equal(await page.locator(".dudadu-popover").count(), 0);
    });
  }

  test("badges Mon ordinateur with the alert count only", async () => {
    const answers = baseAnswers();
    answers.dudadu_health_snapshot = { ...answers.dudadu_health_snapshot, alerts: [{ id: "a" }, { id: "b" }] };
    const { page } = await harness.open({ answers });
    await page.locator(".dudadu-nav-badge").waitFor();
    assert.deepEqual(await page.locator(".dudadu-nav-badge").allInnerTexts(), ["2"]);
    assert.equal(await page.locator(".dudadu-nav-item", { has: page.locator(".dudadu-nav-badge") }).getAttribute("aria-label"), "Mon ordinateur");
  });
});

const serverNavigation = (sections, extra = {}) => ({ version: 1, sections, team: null, organization: { id: "org-7" }, ...extra });

describe("server navigation", () => {
  test("renders provider texts as text and caches only what the page reads, for its owner", async () => {
    const hostile = '<img src="x" onerror="window.__pwned=1">';
    const answers = {
      ...baseAnswers(),
      dudadu_auth_snapshot: CONNECTED,
      dudadu_api: serverNavigation(
        [
          {
            key: "home",
            label: hostile,
            icon: "home",
            description: "<b>gras</b>",
            tabs: [
              { key: "t", label: "<script>x</script>", native: "home" },
              { key: "w", label: "Web", href: "/mon-velmo" },
            ],
          },
          { key: "account", label: "Mon compte", icon: "user", tabs: [{ key: "settings", label: "Paramètres", native: "account-settings" }] },
        ],
        {
          organization: { id: "org-7", name: "Atelier", secret: "do-not-store" },
          team: { remoteConsole: true, adminUrl: "https://admin.velmo.example", token: "x" },
        },
      ),
    };
    const { page, context } = await harness.open({ answers });
    await page.locator(".dudadu-nav-item", { hasText: "<img" }).waitFor();
    assert.equal(await page.locator(".dudadu-nav img").count(), 1); // the brand icon only
    assert.equal(await page.locator(".dudadu-tab").first().innerText(), "<script>x</script>");
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(await page.locator(".dudadu-nav-title").allInnerTexts(), ["ÉQUIPE VELMO"]);

    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("mon-velmo-navigation:user-42:org-7")));
    assert.deepEqual(stored.owner, { userId: "user-42", organizationId: "org-7" });
    assert.equal(stored.organization, true);
    assert.deepEqual(stored.team, { remoteConsole: true, adminUrl: "https://admin.velmo.example" });
    assert.doesNotMatch(JSON.stringify(stored), /do-not-store|"token"/);
    assert.deepEqual(
      (await page.evaluate(() => window.__mock.calls.filter((call) => call.name === "dudadu_api"))).map((call) => call.args),
      [{ resource: "navigation", body: null }],
    );

    // The cache stands in when the server does not answer, for the same account only.
    const cached = await context.newPage();
    const failing = { ...answers, dudadu_api: { $error: "Velmo est injoignable. Aucune action n’est confirmée." } };
    const { installMockBridge, GRANTS } = await import("./mockBridge.mjs");
    await cached.addInitScript(installMockBridge, { label: "main", answers: failing, grants: GRANTS });
    await cached.goto(`${harness.server.origin}/index.html`);
    await cached.locator(".dudadu-nav-item", { hasText: "<img" }).waitFor();

    const other = await context.newPage();
    const otherUser = { ...failing, dudadu_auth_snapshot: { ...CONNECTED, profile: { ...PROFILE, user: { id: "user-43", name: "Autre" } } } };
    await other.addInitScript(installMockBridge, { label: "main", answers: otherUser, grants: GRANTS });
    await other.goto(`${harness.server.origin}/index.html`);
    await other.getByText("Autre").first().waitFor();
    await sleep(300);
    assert.equal(await other.locator(".dudadu-nav-item", { hasText: "<img" }).count(), 0);
    assert.equal(await other.locator(".dudadu-nav-item").first().innerText(), "Accueil");
  });

  test("a section that disappears sends the user to the first section", async () => {
    const answers = { ...baseAnswers(), dudadu_auth_snapshot: CONNECTED, dudadu_api: serverNavigation([]) };
    const { page } = await harness.open({ answers });
    await page.locator(".dudadu-nav-item", { hasText: "Mon dossier" }).waitFor();
    await page.locator(".dudadu-nav-item", { hasText: "Coffre-fort" }).click();
    assert.equal(await page.locator(".dudadu-nav-item.selected").innerText(), "Coffre-fort");
    // A switch to a space without a client organisation: only the account section is left.
    await page.evaluate(
      ([navigation, snapshot]) => {
        window.__mock.setAnswer("dudadu_api", navigation);
        window.__mock.setAnswer("dudadu_auth_snapshot", snapshot);
      },
      [serverNavigation([], { organization: null }), { ...CONNECTED, profile: { ...PROFILE, organization: null, activeSpace: null } }],
    );
    await until(page, () => document.querySelector(".dudadu-user")?.classList.contains("selected"));
    assert.equal(await page.locator(".dudadu-nav-item").count(), 0);
    assert.equal(await page.locator(".dudadu-crumbs").textContent(), "Mon Velmo/Mon compte/Cet ordinateur");
    await page.getByText("Votre espace client Mon Velmo n’est pas encore disponible pour ce compte.").waitFor();
  });

  test("a suspended connection shows the built-in navigation and the suspension", async () => {
    const answers = { ...baseAnswers(), dudadu_auth_snapshot: { ...CONNECTED, connected: false }, dudadu_api: serverNavigation([]) };
    const { page } = await harness.open({ answers });
    await page.getByText("Connexion suspendue").waitFor();
    await page.getByText("Les services en ligne sont suspendus. Les informations locales restent disponibles.").waitFor();
    assert.equal(await page.locator(".dudadu-user strong").innerText(), "Velmo ID");
    assert.equal(await page.locator(".dudadu-dot.paused").count(), 1);
    await sleep(300);
    assert.equal(await page.evaluate(() => window.__mock.count("dudadu_api")), 0);
  });
});

describe("team screens, portal header and alerts", () => {
  test("Velmo Admin opens /admin in the browser and shows the admin address", async () => {
    const team = { remoteConsole: false, adminUrl: "https://admin.velmo.example" };
    const answers = { ...baseAnswers(), dudadu_auth_snapshot: CONNECTED, dudadu_api: serverNavigation([], { team }), dudadu_open_portal: null };
    const { page } = await harness.open({ answers });
    await page.locator(".dudadu-nav-item[data-section=team]").click();
    await page.getByRole("heading", { name: "Velmo Admin" }).waitFor();
    assert.equal(await page.locator(".dudadu-eyebrow, .dudadu-heading [class*=eyebrow]").first().innerText(), "ÉQUIPE VELMO");
    assert.equal(await page.locator(".dudadu-panel-note").innerText(), "https://admin.velmo.example");
    await page.getByRole("button", { name: "Ouvrir Velmo Admin" }).click();
    await until(page, () => window.__mock.count("dudadu_open_portal") === 1);
    assert.deepEqual((await page.evaluate(() => window.__mock.calls.find((call) => call.name === "dudadu_open_portal"))).args, { path: "/admin" });
    // A refused opening shows nothing and leaves the screen as it is.
    await page.evaluate(() => window.__mock.setAnswer("dudadu_open_portal", { $error: "Lien Velmo incorrect." }));
    await page.getByRole("button", { name: "Ouvrir Velmo Admin" }).click();
    await until(page, () => window.__mock.count("dudadu_open_portal") === 2);
    assert.equal(await page.locator(".dudadu-main [role=alert]").count(), 0);
  });

  test("the header's back, forward and reload act on the portal view, and show only with it", async () => {
    const { page } = await harness.open({ answers: { ...baseAnswers(), dudadu_web_open: null, dudadu_web_action: null } });
    assert.equal(await page.locator(".dudadu-web-nav").count(), 0);
    await page.locator(".dudadu-nav-item", { hasText: "Aide" }).click();
    const group = page.getByRole("group", { name: "Navigation dans la page" });
    await group.waitFor();
    for (const [name, action] of [
      ["Page précédente", "back"],
      ["Page suivante", "forward"],
      ["Actualiser la page", "reload"],
    ]) {
      const before = await page.evaluate(() => window.__mock.calls.filter((call) => call.name === "dudadu_web_action").length);
      await group.getByRole("button", { name }).click();
      await until(page, (n) => window.__mock.calls.filter((call) => call.name === "dudadu_web_action").length > n, before);
      const actions = await page.evaluate(() => window.__mock.calls.filter((call) => call.name === "dudadu_web_action").map((call) => call.args.action));
      assert.ok(actions.includes(action), `${name}: ${JSON.stringify(actions)}`);
      assert.equal(actions.filter((sent) => ["back", "forward", "reload"].includes(sent)).at(-1), action);
    }
    assert.equal(await group.getByRole("button", { name: "Actualiser la page" }).getAttribute("title"), "Actualiser");
    await page.locator(".dudadu-nav-item", { hasText: "Accueil" }).click();
    await page.locator("[data-screen=home]").waitFor();
    assert.equal(await page.locator(".dudadu-web-nav").count(), 0);
  });

  test("a test scenario of the health snapshot shows its alert", async () => {
    const health = { ...baseAnswers().dudadu_health_snapshot, simulation: "DISK_LOW" };
    const { page } = await harness.open({ answers: { ...baseAnswers(), dudadu_health_snapshot: health } });
    const alert = page.locator(".dudadu-alerts .dudadu-alert", { hasText: "Scénario de recette actif" });
    await alert.waitFor();
    assert.equal(
      await alert.innerText(),
      "Scénario de recette actif : DISK_LOW. Les mesures concernées sont simulées et expirent après 15 minutes au maximum.",
    );
    assert.equal(await alert.getAttribute("role"), "status");
  });

  test("a server navigation without an account section keeps the settings reachable", async () => {
    const answers = {
      ...baseAnswers(),
      dudadu_auth_snapshot: CONNECTED,
      dudadu_api: serverNavigation([{ key: "help", label: "Aide", tabs: [{ key: "requests", label: "Mes demandes", href: "/mon-velmo/assistance" }] }]),
    };
    const { page } = await harness.open({ answers });
    await page.locator(".dudadu-nav-item[data-section=help]").waitFor();
    assert.deepEqual(await page.locator(".dudadu-nav-item").evaluateAll((items) => items.map((item) => item.dataset.section)), ["help"]);
    await page.locator(".dudadu-user").click();
    await page.getByRole("tab", { name: "Paramètres" }).click();
    await page.locator("[data-screen=account-settings] #dudadu-updates").waitFor();
    assert.equal(await page.locator(".dudadu-crumbs").textContent(), "Atelier Durand/Mon compte/Paramètres");
  });
});

describe("screenshots", () => {
  for (const theme of ["light", "dark"]) {
    test(`the frame in the ${theme} theme at 1200 px`, async () => {
      const answers = {
        ...baseAnswers(),
        dudadu_auth_snapshot: CONNECTED,
        dudadu_notifications: notices(3, 1),
        dudadu_api: serverNavigation([], { team: { remoteConsole: true, adminUrl: "https://admin.velmo.example" } }),
      };
      answers.dudadu_health_snapshot = { ...answers.dudadu_health_snapshot, alerts: [{ id: "a" }] };
      const { page } = await harness.open({ answers, storage: { "velmo-dudadu-theme": theme } });
      await page.locator(".dudadu-nav-title").waitFor();
      await page.locator(".dudadu-nav-item", { hasText: "Mon ordinateur" }).click();
      await page.locator(".dudadu-bell-count").waitFor();
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: join(ARTEFACTS, `frame-${theme}-1200.png`) });
      assert.equal(await page.locator(".dudadu-crumbs").textContent(), "Atelier Durand/Mon ordinateur/Vue d’ensemble");
    });
  }
});
