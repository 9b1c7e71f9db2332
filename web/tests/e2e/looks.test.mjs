// The page's looks measured in the browser: panel notes that break only what does not
// fit, the tones of the assistance notes, the technician queue's online computers and its
// counters, the settings grid, its update actions and its list, and the care screens'
// cards and gaps, each against the shell's tokens.
import { after, afterEach, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { ARTEFACTS, CONNECTED, PROFILE, baseAnswers, openTab, startHarness } from "./harness.mjs";
import { TECHNICIAN, customerAnswers, installFakeCapture, openWith, runtime, session } from "./assistHarness.mjs";
import { careAnswers } from "./mockBridge.mjs";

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

const openSettings = async (page) => {
  await page.locator(".dudadu-user").click();
  await page.getByRole("tab", { name: "Paramètres" }).click();
  await page.locator("#dudadu-updates").waitFor();
};

/** The computed value a token's `property` gets on a probe placed inside `locator`. */
const tokenValue = (locator, property, token) =>
  locator.evaluate(
    (element, [property, token]) => {
      const probe = document.createElement("span");
      probe.style.setProperty(property, `var(${token})`);
      element.append(probe);
      const value = getComputedStyle(probe).getPropertyValue(property);
      probe.remove();
      return value;
    },
    [property, token],
  );

const computed = (locator, property, pseudo = null) =>
  locator.evaluate((element, [property, pseudo]) => getComputedStyle(element, pseudo).getPropertyValue(property), [property, pseudo]);

/** The words of an element whose letters lie on more than one line. */
const splitWords = (locator) =>
  locator.evaluate((element) => {
    const split = [];
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (const match of node.data.matchAll(/\S+/g)) {
        const range = document.createRange();
        range.setStart(node, match.index);
        range.setEnd(node, match.index + match[0].length);
        const tops = new Set([...range.getClientRects()].filter((rect) => rect.width > 0).map((rect) => Math.round(rect.top)));
        if (tops.size > 1) split.push(match[0]);
      }
    }
    return split;
  });

/** How many lines the text of an element takes. */
const lineCount = (locator) =>
  locator.evaluate((element) => {
    const range = document.createRange();
    range.selectNodeContents(element);
    return new Set([...range.getClientRects()].filter((rect) => rect.width > 0).map((rect) => Math.round(rect.top))).size;
  });

const box = (locator) => locator.evaluate((element) => element.getBoundingClientRect().toJSON());

describe("panel notes", () => {
  for (const width of [1200, 1100, 700]) {
    test(`at ${width} px a note breaks between words, and inside one only where it does not fit`, async () => {
      const { page } = await harness.open({ width });
      await openSettings(page);
      const note = page.locator("#dudadu-version .dudadu-panel-note");
      assert.ok((await lineCount(note)) > 1, "the note takes several lines");
      assert.deepEqual(await splitWords(note), []);
      // A word longer than the line still breaks rather than leave the panel.
      await note.evaluate((element) => (element.textContent = `Journal ${"0123456789abcdef".repeat(12)} fin`));
      const sizes = await note.evaluate((element) => ({ scroll: element.scrollWidth, client: element.clientWidth }));
      assert.ok(sizes.scroll <= sizes.client, JSON.stringify(sizes));
      assert.deepEqual(await splitWords(note), ["0123456789abcdef".repeat(12)]);
    });
  }
});

describe("assistance notes", () => {
  const ownerAnswers = (policy) => {
    const answers = {
      ...baseAnswers(),
      dudadu_auth_snapshot: {
        ...CONNECTED,
        profile: { ...PROFILE, devices: [{ id: "VR-1", unattendedEnabled: false }], organization: { ...PROFILE.organization, membershipRole: "OWNER" } },
      },
      dudadu_api: { $resources: { "remote-policy": policy } },
    };
    answers.dudadu_health_snapshot = { ...answers.dudadu_health_snapshot, deviceId: "VR-1" };
    return answers;
  };

  for (const [label, policy, token] of [
    ["a recorded preference says so in the success colour", { message: "Préférence enregistrée pour cet appareil." }, "--success"],
    ["a refused one in the fault colour", { $error: "Velmo est injoignable." }, null],
  ]) {
    test(`unattended assistance: ${label}`, async () => {
      const { page } = await harness.open({ answers: ownerAnswers(policy) });
      await openSettings(page);
      const panel = page.locator("#dudadu-unattended");
      await panel.locator("input[type=checkbox]").check();
      await panel.getByRole("button", { name: "Enregistrer ma préférence" }).click();
      const note = panel.locator(".assist-note");
      await note.waitFor();
      assert.equal(await computed(note, "color"), token ? await tokenValue(panel, "color", token) : "rgb(180, 35, 24)");
    });
  }

  test("on the customer's card, a cancelled picker informs and a failed consent alarms", async () => {
    const answers = customerAnswers(runtime(session({ status: "WAITING_CONSENT", consentedAt: undefined })), {
      dudadu_api: { $resources: { "remote-consent": { $error: "Velmo est injoignable. Aucune action n’est confirmée." } } },
    });
    const { page } = await openWith(harness, { answers }, [[installFakeCapture, "monitor"]]);
    await page.getByRole("button", { name: "Oui, montrer mon écran" }).click();
    const failed = page.locator(".assist-note", { hasText: "Votre accord n’a pas pu être envoyé. Réessayez." });
    await failed.waitFor();
    assert.equal(await computed(failed, "color"), "rgb(180, 35, 24)");
    await page.evaluate(() => (window.__refuseCapture = true));
    await page.getByRole("button", { name: "Oui, montrer mon écran" }).click();
    const cancelled = page.locator(".assist-note", { hasText: "Aucun écran n’a été choisi." });
    await cancelled.waitFor();
    assert.equal(await computed(cancelled, "color"), await tokenValue(cancelled.locator(".."), "color", "--brand-text"));
  });
});

describe("technician console", () => {
  const { navigation, context } = TECHNICIAN;

  for (const theme of ["light", "dark"]) {
    test(`in the ${theme} theme an online computer shows the good state, an offline one the neutral dot`, async () => {
      const answers = { ...baseAnswers(), dudadu_auth_snapshot: CONNECTED, dudadu_api: { $resources: { navigation, "remote-technician": context() } } };
      const { page } = await harness.open({ answers, storage: { "velmo-dudadu-theme": theme } });
      await openTab(page, "Équipe Velmo", "Aider un client");
      const [online, offline] = [page.locator(".request-device").nth(0), page.locator(".request-device").nth(1)];
      await offline.waitFor();
      const list = page.locator(".request-devices");
      assert.equal(await computed(online, "background-color", "::before"), await tokenValue(list, "background-color", "--success"));
      assert.equal(await computed(online, "box-shadow", "::before"), `${await tokenValue(list, "color", "--success-soft")} 0px 0px 0px 3px`);
      assert.equal(await computed(offline, "background-color", "::before"), await tokenValue(list, "background-color", "--text-3"));
      assert.equal(await computed(online.locator(".request-online"), "color"), await tokenValue(list, "color", "--success"));
      assert.equal(await computed(online.locator(".request-online"), "background-color"), "rgba(0, 0, 0, 0)");

      // Each counter keeps its figure and its label on one line each, all of one height.
      const counters = page.locator(".console-counter");
      assert.equal(await counters.count(), 3);
      const heights = new Set();
      for (let index = 0; index < 3; index += 1) {
        assert.equal(await lineCount(counters.nth(index).locator("span")), 1, `counter ${index}`);
        heights.add(Math.round((await box(counters.nth(index))).height));
      }
      assert.equal(heights.size, 1, [...heights].join(", "));
      await page.screenshot({ path: join(ARTEFACTS, `looks-console-queue-${theme}.png`) });
    });
  }
});

describe("settings", () => {
  test("at 1000 px the stacked version and update panels keep the grid's one gap", async () => {
    const { page } = await harness.open({ width: 1000 });
    await openSettings(page);
    const version = await box(page.locator("#dudadu-version"));
    const updates = await box(page.locator("#dudadu-updates"));
    const next = await box(page.locator("#dudadu-preferences"));
    assert.equal(version.left, updates.left, "one column");
    assert.equal(Math.round(updates.top - version.bottom), 18);
    assert.equal(Math.round(next.top - updates.bottom), 18);
  });

  test("at 1200 px the two panels stand side by side and the next panel keeps its gap", async () => {
    const { page } = await harness.open();
    await openSettings(page);
    const version = await box(page.locator("#dudadu-version"));
    const updates = await box(page.locator("#dudadu-updates"));
    const next = await box(page.locator("#dudadu-preferences"));
    assert.equal(version.top, updates.top);
    assert.equal(Math.round(updates.left - version.right), 18);
    assert.equal(Math.round(next.top - Math.max(version.bottom, updates.bottom)), 18);
  });

  for (const width of [1200, 1000, 700]) {
    test(`at ${width} px every row of the update actions starts at the panel's text`, async () => {
      const { page } = await harness.open({ width });
      await openSettings(page);
      const panel = page.locator("#dudadu-updates");
      const textLeft = (await box(panel.locator(".settings-lines p").first())).left;
      const starts = await panel.locator(".health-actions").evaluate((row) =>
        [...row.children].map((item) => {
          const rect = item.getBoundingClientRect();
          const style = getComputedStyle(item);
          // A bordered button starts at its border, a text button at its text.
          const bordered = style.borderLeftStyle !== "none" && parseFloat(style.borderLeftWidth) > 0 && style.borderLeftColor !== "rgba(0, 0, 0, 0)";
          return { top: Math.round(rect.top), start: rect.left + (bordered ? 0 : parseFloat(style.paddingLeft)) };
        }),
      );
      const leaders = starts.filter((item, index) => index === 0 || item.top > starts[index - 1].top);
      assert.ok(leaders.length >= 1);
      for (const leader of leaders) assert.ok(Math.abs(leader.start - textLeft) < 1, JSON.stringify({ textLeft, starts }));
    });
  }

  for (const theme of ["light", "dark"]) {
    test(`in the ${theme} theme the collection interval list takes the shell's tokens`, async () => {
      const { page } = await harness.open({ storage: { "velmo-dudadu-theme": theme } });
      await openSettings(page);
      const select = page.locator("#dudadu-preferences .health-interval select");
      const panel = page.locator("#dudadu-preferences");
      assert.equal(await computed(select, "border-top-color"), await tokenValue(panel, "color", "--border-strong"));
      assert.equal(await computed(select, "background-color"), await tokenValue(panel, "background-color", "--surface"));
      assert.equal(await computed(select, "color"), await tokenValue(panel, "color", "--text"));
      assert.equal(await computed(select, "border-top-left-radius"), "12px");
      assert.ok(parseFloat(await computed(select, "height")) >= 38);
    });
  }
});

describe("figures and gaps", () => {
  test("the speed figure is 44 px and its hero one column at 820 px; the home grid keeps the panels' gap above the points", async () => {
    const { page } = await harness.open({ answers: { ...careAnswers(baseAnswers(), CONNECTED) }, width: 900, height: 900 });
    const grid = page.locator(".home-grid");
    const points = page.locator(".health-points");
    await points.waitFor();
    assert.equal(Math.round((await box(points)).top - (await box(grid)).bottom), 18);
    await page.locator("[data-section=computer]").click();
    await page.locator("#dudadu-tab-computer-network").click();
    const hero = page.locator(".net-hero");
    await hero.waitFor();
    assert.equal(await computed(page.locator(".net-rate"), "font-size"), "44px");
    const columns = () => hero.evaluate((node) => getComputedStyle(node).gridTemplateColumns.split(" ").length);
    assert.equal(await columns(), 2, "two columns above 820 px");
    await page.setViewportSize({ width: 820, height: 900 });
    assert.equal(await columns(), 1, "one column at 820 px");
  });

  test("the console's figures are 26 px, in the warning tone while requests wait and the good tone while computers are online", async () => {
    const { navigation, context } = TECHNICIAN;
    const answers = { ...baseAnswers(), dudadu_auth_snapshot: CONNECTED, dudadu_api: { $resources: { navigation, "remote-technician": context() } } };
    const { page } = await harness.open({ answers });
    await openTab(page, "Équipe Velmo", "Aider un client");
    const kpis = page.locator(".console-kpis .console-counter");
    await page.locator(".request-device").first().waitFor();
    const figure = (index) => kpis.nth(index).locator("strong");
    assert.equal(await computed(figure(0), "font-size"), "26px");
    assert.equal(await computed(figure(0), "color"), await tokenValue(kpis.nth(0), "color", "--warning"));
    assert.equal(await computed(figure(1), "color"), await tokenValue(kpis.nth(1), "color", "--success"));
    assert.notEqual(await computed(figure(2), "color"), await tokenValue(kpis.nth(2), "color", "--success"));
  });

  test("an assistance dock that holds only a modal card takes no room above the page", async () => {
    const answers = customerAnswers(runtime(session({ status: "WAITING_CONSENT", consentedAt: undefined })));
    const { page } = await harness.open({ answers });
    await page.locator(".assist-card[data-kind=ask-screen]").waitFor();
    const dock = page.locator("#dudadu-assistance-dock");
    assert.equal(await computed(dock, "margin-bottom"), "0px");
    assert.equal((await box(dock)).height, 0);
  });
});

describe("care screens", () => {
  test("a home card is a panel: the panels' radius and small shadow; the screens' stack keeps the grid gap", async () => {
    const { page } = await harness.open();
    const card = page.locator(".home-card[data-card=computer]");
    await card.waitFor();
    const main = page.locator(".dudadu-main");
    assert.equal(await computed(card, "border-top-left-radius"), "16px");
    assert.equal(await computed(card, "box-shadow"), await tokenValue(main, "box-shadow", "--shadow-sm"));
    await openTab(page, "Mon ordinateur", "Stockage");
    const stack = page.locator("[data-screen=computer-storage] .storage-screen");
    await stack.waitFor();
    assert.equal(await computed(stack, "row-gap"), "18px");
  });
});
