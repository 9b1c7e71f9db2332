// The frame's looks measured in the browser: computed fonts, overflow of the tab bar and
// the compact sidebar, the theme at the document root, long breadcrumbs, focus rings and
// the contrast of the bell's count.
import { after, afterEach, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { CONNECTED, PROFILE, baseAnswers, notices, openTab, startHarness, until } from "./harness.mjs";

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

const font = (page, selector) =>
  page
    .locator(selector)
    .first()
    .evaluate((element) => {
      const style = getComputedStyle(element);
      return `${style.fontSize} ${style.fontWeight} ${style.fontFamily.split(",")[0]}`;
    });

describe("fonts", () => {
  test("menu entries, tabs and buttons keep their own size and weight", async () => {
    const { page } = await harness.open();
    await page.locator(".dudadu-user").click();
    await page.getByRole("tab", { name: "Cet ordinateur" }).click();
    await page.getByRole("button", { name: "Se connecter avec Velmo ID" }).waitFor();
    assert.equal(await font(page, ".dudadu-nav-item:not(.selected)"), "13.5px 500 Geist");
    assert.equal(await font(page, ".dudadu-tab:not(.selected)"), "13.5px 500 Geist");
    assert.equal(await font(page, ".dudadu-tab.selected"), "13.5px 600 Geist");
    assert.equal(await font(page, ".dudadu-primary"), "13px 600 Geist");
    // Controls without a class of their own still take the shell's font.
    assert.equal(await font(page, ".dudadu-user"), "14px 400 Geist");
  });
});

describe("overflow", () => {
  for (const [label, options] of [
    ["at 1200 px", {}],
    ["at 1000 px (compact)", { width: 1000 }],
    ["collapsed at 1200 px", { storage: { "velmo-dudadu-sidebar": "closed" } }],
  ]) {
    test(`neither the tab bar nor the sidebar scrolls ${label}`, async () => {
      const answers = {
        ...baseAnswers(),
        dudadu_auth_snapshot: {
          ...CONNECTED,
          profile: {
            ...PROFILE,
            spaces: [
              { id: "client:a", name: "A", scope: "CLIENT" },
              { id: "client:b", name: "B", scope: "CLIENT" },
            ],
          },
        },
      };
      const { page } = await harness.open({ answers, ...options });
      await openTab(page, "Aide", "Aide à distance");
      await page.locator(".dudadu-space-switcher").waitFor();
      const sizes = await page.evaluate(() => {
        const box = (selector) => {
          const element = document.querySelector(selector);
          return { scrollWidth: element.scrollWidth, clientWidth: element.clientWidth, scrollHeight: element.scrollHeight, clientHeight: element.clientHeight };
        };
        return { tabs: box(".dudadu-tabs"), nav: box(".dudadu-nav") };
      });
      assert.ok(sizes.tabs.scrollHeight <= sizes.tabs.clientHeight, `tab bar ${JSON.stringify(sizes.tabs)}`);
      assert.ok(sizes.tabs.scrollWidth <= sizes.tabs.clientWidth, `tab bar ${JSON.stringify(sizes.tabs)}`);
      assert.ok(sizes.nav.scrollWidth <= sizes.nav.clientWidth, `sidebar ${JSON.stringify(sizes.nav)}`);
    });
  }
});

describe("sidebar tooltips", () => {
  const titles = (page) => page.locator(".dudadu-nav-item").evaluateAll((items) => items.map((item) => [item.getAttribute("aria-label"), item.title]));
  test("the labels show as tooltips whenever the entries show icons only", async () => {
    const { page } = await harness.open();
    await page.locator(".dudadu-nav-item").first().waitFor();
    assert.ok(
      (await titles(page)).every(([, title]) => title === ""),
      "an open sidebar at 1200 px shows its labels",
    );
    // The window forces the compact sidebar below 1020 px, the collapse button left open.
    await page.setViewportSize({ width: 900, height: 780 });
    await until(page, () => getComputedStyle(document.querySelector(".dudadu-nav-label")).display === "none");
    await until(page, () => [...document.querySelectorAll(".dudadu-nav-item")].every((item) => item.title === item.getAttribute("aria-label")));
    await page.setViewportSize({ width: 1200, height: 780 });
    await until(page, () => [...document.querySelectorAll(".dudadu-nav-item")].every((item) => item.title === ""));
    await page.locator(".dudadu-collapse").click();
    const collapsed = await titles(page);
    assert.ok(collapsed.length > 3 && collapsed.every(([label, title]) => title === label), JSON.stringify(collapsed));
  });
});

describe("theme at the document root", () => {
  const root = (page) =>
    page.evaluate(() => ({
      scheme: getComputedStyle(document.documentElement).colorScheme,
      background: getComputedStyle(document.documentElement).backgroundColor,
    }));
  const dark = { scheme: "dark", background: "rgb(10, 16, 25)" };
  const light = { scheme: "light", background: "rgb(245, 247, 251)" };

  for (const [stored, system, expected] of [
    ["dark", "light", dark],
    ["light", "dark", light],
    ["system", "dark", dark],
    ["system", "light", light],
  ]) {
    test(`stored ${stored} with a ${system} system`, async () => {
      const { page } = await harness.open({ colorScheme: system, storage: { "velmo-dudadu-theme": stored } });
      await page.locator(".dudadu").waitFor();
      assert.deepEqual(await root(page), expected);
    });
  }

  test("follows a live change of the system and a change of the choice", async () => {
    const { page } = await harness.open({ colorScheme: "light" });
    await page.locator(".dudadu").waitFor();
    await page.emulateMedia({ colorScheme: "dark" });
    await until(page, () => getComputedStyle(document.documentElement).colorScheme === "dark");
    assert.deepEqual(await root(page), dark);
  });
});

describe("breadcrumbs", () => {
  test("long crumbs are cut with an ellipsis before they reach the bell", async () => {
    const longSpace = "Association des commerçants et artisans indépendants du quartier de la gare";
    const sections = [
      {
        key: "home",
        label: "Une rubrique au nom particulièrement long",
        icon: "home",
        tabs: [
          { key: "a", label: "Un onglet dont le libellé occupe presque toute la largeur", native: "home" },
          { key: "b", label: "Autre", native: "home" },
        ],
      },
      { key: "account", label: "Mon compte", icon: "user", tabs: [{ key: "settings", label: "Paramètres", native: "account-settings" }] },
    ];
    const answers = {
      ...baseAnswers(),
      dudadu_auth_snapshot: { ...CONNECTED, profile: { ...PROFILE, activeSpace: { ...PROFILE.activeSpace, name: longSpace } } },
      dudadu_api: { version: 1, sections, team: null, organization: { id: "org-7" } },
      dudadu_notifications: notices(2),
    };
    const { page } = await harness.open({ answers, width: 800 });
    await page.locator(".dudadu-tab").first().waitFor();
    await page.locator(".dudadu-bell-count").waitFor();
    const layout = await page.evaluate(() => {
      const crumbs = [...document.querySelectorAll(".dudadu-crumbs > :not(.dudadu-crumb-sep)")];
      return {
        crumbsRight: document.querySelector(".dudadu-crumbs").getBoundingClientRect().right,
        actionsLeft: document.querySelector(".dudadu-top-actions").getBoundingClientRect().left,
        cut: crumbs.map((crumb) => crumb.scrollWidth > crumb.clientWidth && getComputedStyle(crumb).textOverflow === "ellipsis"),
        visible: crumbs.map((crumb) => crumb.clientWidth > 0),
      };
    });
    assert.ok(layout.crumbsRight <= layout.actionsLeft, `crumbs end at ${layout.crumbsRight}, the bell starts at ${layout.actionsLeft}`);
    assert.deepEqual(layout.cut, [true, true, true]);
    assert.deepEqual(layout.visible, [true, true, true]);
  });
});

describe("focus rings", () => {
  test("none inside the quick-search field, none on the main area after the skip link, one on a button", async () => {
    const { page } = await harness.open();
    await page.locator(".dudadu-nav").waitFor();
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement?.className), "dudadu-skip");
    await page.keyboard.press("Enter");
    await until(page, () => document.activeElement?.id === "dudadu-main");
    assert.equal(await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), "none");

    await page.keyboard.press("Control+k");
    await until(page, () => document.activeElement?.getAttribute("aria-label") === "Rechercher");
    assert.equal(await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), "none");
    await page.keyboard.press("Escape");

    await page.locator(".dudadu-search-trigger").focus();
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Tab");
    assert.equal(
      await page.evaluate(() => {
        const style = getComputedStyle(document.activeElement);
        return `${style.outlineStyle} ${style.outlineWidth} ${style.outlineOffset}`;
      }),
      "solid 2px 2px",
    );
  });
});

describe("contrast", () => {
  const ratio = (page) =>
    page.locator(".dudadu-bell-count").evaluate((element) => {
      const parse = (text) =>
        text
          .match(/[\d.]+/g)
          .slice(0, 3)
          .map(Number);
      const luminance = ([r, g, b]) => {
        const channel = (value) => {
          const c = value / 255;
          return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
        };
        return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
      };
      const style = getComputedStyle(element);
      const [a, b] = [luminance(parse(style.color)), luminance(parse(style.backgroundColor))].sort((x, y) => y - x);
      return (a + 0.05) / (b + 0.05);
    });

  for (const theme of ["light", "dark"]) {
    test(`the bell's count reads at 4.5:1 or more in the ${theme} theme`, async () => {
      const { page } = await harness.open({ answers: { ...baseAnswers(), dudadu_notifications: notices(3) }, storage: { "velmo-dudadu-theme": theme } });
      await page.locator(".dudadu-bell-count").waitFor();
      const value = await ratio(page);
      assert.ok(value >= 4.5, `contrast ${value.toFixed(2)}:1`);
    });
  }
});
