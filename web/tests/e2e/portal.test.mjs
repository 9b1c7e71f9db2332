// The portal tab: the native child view laid over the placeholder, its frame, its
// visibility under overlays, the portal's reports, and the failure texts.
import { after, afterEach, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { ARTEFACTS, baseAnswers, callsOf, openTab, startHarness, until } from "./harness.mjs";
import { customerAnswers, runtime, session } from "./assistHarness.mjs";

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

const placeholderRect = (page) =>
  page.locator(".dudadu-web").evaluate((element) => {
    const rect = element.getBoundingClientRect();
    return { x: Math.round(rect.left), y: Math.round(rect.top), width: Math.round(rect.width), height: Math.round(rect.height) };
  });
const lastCall = async (page, name) => (await callsOf(page, name)).at(-1);
const count = (page, name) => page.evaluate((command) => window.__mock.count(command), name);
const callAfter = (page, name, since) =>
  until(page, ([command, at]) => window.__mock.calls.some((call) => call.name === command && call.at >= at), [name, since]);
const pageNow = (page) => page.evaluate(() => Date.now());
const state = (page) =>
  page
    .locator(".dudadu-web-state")
    .innerText()
    .catch(() => null);

async function openPortal(answers = baseAnswers(), options = {}) {
  const opened = await harness.open({ answers, ...options });
  await openTab(opened.page, "Aide");
  await opened.page.locator(".dudadu-web").waitFor();
  return opened;
}

describe("frame of the view", () => {
  test("opens on the placeholder's rounded rectangle and follows a viewport change within 250 ms", async () => {
    const { page } = await openPortal();
    await until(page, () => window.__mock.count("dudadu_web_open") === 1);
    const opening = await lastCall(page, "dudadu_web_open");
    assert.equal(opening.args.path, "/mon-velmo/assistance");
    assert.deepEqual(opening.args.bounds, await placeholderRect(page));
    assert.equal(await page.locator(".dudadu-web").getAttribute("aria-label"), "Mes demandes");
    assert.equal(await page.locator(".dudadu-web").getAttribute("aria-busy"), "true");
    assert.equal(await state(page), "Ouverture de « Mes demandes »…");

    for (const size of [
      { width: 1000, height: 700 },
      { width: 1400, height: 900 },
    ]) {
      await page.evaluate(() => {
        window.__resizedAt = null;
        window.addEventListener("resize", () => (window.__resizedAt ??= Date.now()), { once: true });
      });
      await page.setViewportSize(size);
      const rect = await placeholderRect(page);
      await until(
        page,
        (expected) => {
          const sent = window.__mock.calls.filter((call) => call.name === "dudadu_web_bounds").at(-1);
          return sent && JSON.stringify(sent.args.bounds) === JSON.stringify(expected);
        },
        rect,
      );
      const sent = (await callsOf(page, "dudadu_web_bounds")).find((call) => JSON.stringify(call.args.bounds) === JSON.stringify(rect));
      const resizedAt = await page.evaluate(() => window.__resizedAt);
      assert.ok(sent.at - resizedAt <= 250, `the new frame went ${sent.at - resizedAt} ms after the resize`);
    }

    // Collapsing the sidebar moves the view too.
    await page.evaluate(() => {
      window.__clickedAt = null;
      document.querySelector(".dudadu-collapse").addEventListener("click", () => (window.__clickedAt = Date.now()), { capture: true, once: true });
    });
    await page.locator(".dudadu-collapse").click();
    const collapsed = await placeholderRect(page);
    await until(
      page,
      (expected) => window.__mock.calls.some((call) => call.name === "dudadu_web_bounds" && JSON.stringify(call.args.bounds) === JSON.stringify(expected)),
      collapsed,
    );
    const moved = (await callsOf(page, "dudadu_web_bounds")).find((call) => JSON.stringify(call.args.bounds) === JSON.stringify(collapsed));
    const clickedAt = await page.evaluate(() => window.__clickedAt);
    assert.ok(moved.at - clickedAt <= 250, `the collapsed frame went ${moved.at - clickedAt} ms after the click`);

    // Coming back to the window sends the frame again even though nothing moved.
    const before = await count(page, "dudadu_web_bounds");
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await until(page, (n) => window.__mock.count("dudadu_web_bounds") > n, before);
    assert.deepEqual((await lastCall(page, "dudadu_web_bounds")).args.bounds, collapsed);
    // Nothing moves: no more frames.
    const quiet = await count(page, "dudadu_web_bounds");
    await page.waitForTimeout(700);
    assert.equal(await count(page, "dudadu_web_bounds"), quiet);
  });

  test("keeps below an assistance dock stuck under the header", async () => {
    const answers = customerAnswers(runtime(session({ status: "ENDED" })));
    const { page } = await openPortal(answers, { height: 420 });
    await page.locator("#dudadu-assistance-dock .assist-bar").waitFor();
    await until(page, () => window.__mock.count("dudadu_web_open") === 1);
    await page.mouse.move(600, 300);
    await page.mouse.wheel(0, 400);
    await until(page, () => {
      const dock = document.querySelector("#dudadu-assistance-dock").getBoundingClientRect();
      return document.querySelector(".dudadu-web").getBoundingClientRect().top < dock.top;
    });
    const expected = await page.evaluate(() => {
      const rect = document.querySelector(".dudadu-web").getBoundingClientRect();
      const top = document.querySelector("#dudadu-assistance-dock").getBoundingClientRect().bottom;
      const bottom = Math.min(rect.bottom, document.documentElement.clientHeight);
      return { x: Math.round(rect.left), y: Math.round(top), width: Math.round(rect.width), height: Math.max(0, Math.round(bottom - top)) };
    });
    await until(
      page,
      (wanted) => JSON.stringify(window.__mock.calls.filter((call) => call.name === "dudadu_web_bounds").at(-1)?.args.bounds) === JSON.stringify(wanted),
      expected,
    );
  });

  test("keeps to the content area below the header when the page scrolls", async () => {
    const { page } = await openPortal(baseAnswers(), { height: 360 });
    await until(page, () => window.__mock.count("dudadu_web_open") === 1);
    await page.mouse.move(600, 300);
    await page.mouse.wheel(0, 200);
    await until(page, () => document.scrollingElement.scrollTop > 40);
    const expected = await page.evaluate(() => {
      const rect = document.querySelector(".dudadu-web").getBoundingClientRect();
      const top = document.querySelector(".dudadu-top").getBoundingClientRect().bottom;
      const bottom = Math.min(rect.bottom, document.documentElement.clientHeight);
      return { x: Math.round(rect.left), y: Math.round(top), width: Math.round(rect.width), height: Math.round(bottom - top), scrolledTop: rect.top };
    });
    assert.ok(expected.scrolledTop < expected.y, `the placeholder went under the header: ${JSON.stringify(expected)}`);
    delete expected.scrolledTop;
    await until(
      page,
      (wanted) => JSON.stringify(window.__mock.calls.filter((call) => call.name === "dudadu_web_bounds").at(-1)?.args.bounds) === JSON.stringify(wanted),
      expected,
    );
    assert.ok(
      (await callsOf(page, "dudadu_web_bounds")).every((call) => call.args.bounds.y >= 0),
      "no frame above the window",
    );
  });

  test("hides under the quick search and the bell, and shows again with its frame", async () => {
    const { page } = await openPortal();
    await until(page, () => window.__mock.count("dudadu_web_show") >= 1);
    for (const [open, close] of [
      [() => page.keyboard.press("Control+k"), () => page.keyboard.press("Escape")],
      [() => page.locator(".dudadu-bell").click(), () => page.mouse.click(600, 500)],
    ]) {
      const openedAt = await pageNow(page);
      await open();
      await callAfter(page, "dudadu_web_hide", openedAt);
      const closedAt = await pageNow(page);
      await close();
      await callAfter(page, "dudadu_web_show", closedAt);
      await callAfter(page, "dudadu_web_bounds", closedAt);
      assert.deepEqual((await lastCall(page, "dudadu_web_bounds")).args.bounds, await placeholderRect(page));
    }
    // Leaving for a native tab hides the view.
    const leftAt = await pageNow(page);
    await page.getByRole("tab", { name: "Aide à distance" }).click();
    await callAfter(page, "dudadu_web_hide", leftAt);
    assert.equal(await page.locator(".dudadu-web").count(), 0);
  });
});

describe("reports of the portal", () => {
  test("a location makes the tab ready, follows it in the tabs and passes the theme", async () => {
    const { page } = await openPortal(baseAnswers(), { colorScheme: "light" });
    await until(page, () => window.__mock.listenerCount("dudadu:web-location") === 1);
    await page.evaluate(() => window.__mock.emit("dudadu:web-location", { path: "/mon-velmo/rendez-vous", title: "Rendez-vous" }));
    await page.locator(".dudadu-web-state").waitFor({ state: "detached" });
    assert.equal(await page.locator(".dudadu-web").getAttribute("aria-busy"), "false");
    assert.equal(await page.getByRole("tab", { selected: true }).innerText(), "Rendez-vous");
    assert.equal(await count(page, "dudadu_web_open"), 1);
    assert.equal((await lastCall(page, "dudadu_web_action")).args.action, "theme-light");
    // "system" follows a live change of the system's appearance.
    const changedAt = await pageNow(page);
    await page.emulateMedia({ colorScheme: "dark" });
    await until(
      page,
      (at) => window.__mock.calls.some((call) => call.name === "dudadu_web_action" && call.at >= at && call.args.action === "theme-dark"),
      changedAt,
    );
  });

  test("choosing the same tab again opens afresh", async () => {
    const { page } = await openPortal();
    await page.evaluate(() => window.__mock.emit("dudadu:web-location", { path: "/mon-velmo/assistance" }));
    await page.locator(".dudadu-web-state").waitFor({ state: "detached" });
    await page.getByRole("tab", { name: "Mes demandes" }).click();
    await until(page, () => window.__mock.count("dudadu_web_open") === 2);
    assert.equal(await state(page), "Ouverture de « Mes demandes »…");
  });

  test("a portal sign-out whose reconnection fails shows the expiry text; a later location makes it ready", async () => {
    const answers = { ...baseAnswers(), dudadu_web_reconnect: { $error: "Connectez-vous avec Velmo ID." } };
    const { page } = await openPortal(answers);
    await page.evaluate(() => window.__mock.emit("dudadu:web-location", { path: "/mon-velmo/assistance" }));
    await page.locator(".dudadu-web-state").waitFor({ state: "detached" });
    const signedOutAt = await pageNow(page);
    await page.evaluate(() => window.__mock.emit("dudadu:web-signed-out", null));
    await page.getByText("Votre connexion Velmo a expiré. Reconnectez-vous depuis « Mon compte ».").waitFor();
    assert.equal(await count(page, "dudadu_web_reconnect"), 1);
    await callAfter(page, "dudadu_web_hide", signedOutAt);
    await page.evaluate(() => window.__mock.emit("dudadu:web-location", { path: "/mon-velmo/assistance" }));
    await page.locator(".dudadu-web-state").waitFor({ state: "detached" });
  });

  test("a successful reconnection leaves the tab as it is", async () => {
    const { page } = await openPortal();
    await page.evaluate(() => window.__mock.emit("dudadu:web-location", { path: "/mon-velmo/assistance" }));
    await page.evaluate(() => window.__mock.emit("dudadu:web-signed-out", null));
    await until(page, () => window.__mock.count("dudadu_web_reconnect") === 1);
    await page.waitForTimeout(200);
    assert.equal(await page.locator(".dudadu-web-state").count(), 0);
  });
});

describe("failed openings", () => {
  const cases = [
    ["Error: Page Velmo incorrecte.", "Page Velmo incorrecte."],
    ["Velmo est injoignable. Aucune action n’est confirmée.", "Velmo est injoignable. Aucune action n’est confirmée."],
    ["Error:   ", "La page n’a pas pu s’ouvrir."],
  ];
  for (const [answer, shown] of cases) {
    test(`"${answer}" shows "${shown}" and stays hidden until "Réessayer"`, async () => {
      const answers = { ...baseAnswers(), dudadu_web_open: { $error: answer } };
      const { page } = await harness.open({ answers });
      await openTab(page, "Accueil", "Tableau de bord");
      await page.getByText("« Tableau de bord » n’a pas pu s’ouvrir.").waitFor();
      assert.equal(await page.locator(".dudadu-web-state p").innerText(), `« Tableau de bord » n’a pas pu s’ouvrir.\n${shown}`);
      await until(page, () => window.__mock.count("dudadu_web_hide") > 0);
      // An overlay that opens and closes does not bring the view back.
      const shows = await count(page, "dudadu_web_show");
      await page.keyboard.press("Control+k");
      await page.keyboard.press("Escape");
      await page.waitForTimeout(300);
      assert.equal(await count(page, "dudadu_web_show"), shows);

      await page.evaluate(() => window.__mock.setAnswer("dudadu_web_open", null));
      const opens = await count(page, "dudadu_web_open");
      await page.getByRole("button", { name: "Réessayer" }).click();
      await until(page, (before) => window.__mock.count("dudadu_web_open") > before, opens);
      // The answer lands a moment after the call: wait for the state it leads to.
      await until(page, () => document.querySelector(".dudadu-web-state")?.innerText === "Ouverture de « Tableau de bord »…");
      assert.equal(await state(page), "Ouverture de « Tableau de bord »…");
      assert.equal((await lastCall(page, "dudadu_web_open")).args.path, "/mon-velmo");
    });
  }

  test("outside the application the tab says where portal pages show and calls nothing", async () => {
    const { page } = await harness.open({ native: false, fakeChannel: true });
    await openTab(page, "Aide");
    await page.getByText("Les pages Velmo s’affichent dans l’application Windows.").waitFor();
    await page.waitForTimeout(600);
    assert.deepEqual(await page.evaluate(() => window.__outsideCalls), []);
  });
});

describe("screenshots", () => {
  test("the portal tab while it opens and after a failure", async () => {
    const { page } = await openPortal();
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: join(ARTEFACTS, "portal-loading.png") });
    await page.evaluate(() => window.__mock.setAnswer("dudadu_web_reconnect", { $error: "Connectez-vous avec Velmo ID." }));
    await page.evaluate(() => window.__mock.emit("dudadu:web-signed-out", null));
    await page.getByText("Votre connexion Velmo a expiré", { exact: false }).waitFor();
    await page.screenshot({ path: join(ARTEFACTS, "portal-expired.png") });
  });
});
