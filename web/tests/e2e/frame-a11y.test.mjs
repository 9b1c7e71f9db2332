// The frame by keyboard and for assistive technology: the quick search's focus and keys,
// the notification popover, the tab list's arrow keys; and a forbidden call fails.
import { after, afterEach, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { baseAnswers, notices, openTab, startHarness, until } from "./harness.mjs";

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

const active = (page) => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.className ?? null);
const selectedOption = (page) => page.getByRole("combobox", { name: "Rechercher" }).getAttribute("aria-activedescendant");

describe("quick search", () => {
  test("its keys work wherever the focus is inside it, and the focus cannot leave it", async () => {
    const { page } = await harness.open();
    await page.locator(".dudadu-search-trigger").click();
    await until(page, () => document.activeElement?.getAttribute("aria-label") === "Rechercher");
    // A press on the foot, Tab and Shift+Tab keep the field focused.
    await page.locator(".dudadu-palette-foot").click();
    assert.equal(await active(page), "Rechercher");
    await page.keyboard.press("Tab");
    assert.equal(await active(page), "Rechercher");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await active(page), "Rechercher");
    // Focus dropped to nowhere comes back, and the arrows still move the selection.
    await page.evaluate(() => document.activeElement.blur());
    await until(page, () => document.activeElement?.getAttribute("aria-label") === "Rechercher");
    await page.keyboard.press("ArrowDown");
    assert.equal(await selectedOption(page), "palette-page-computer");
    // Focus sent outside by script is brought back too.
    await page.evaluate(() => document.querySelector(".dudadu-user").focus());
    assert.equal(await active(page), "Rechercher");
    await page.keyboard.press("Enter");
    assert.equal(await page.getByRole("dialog").count(), 0);
    assert.equal(await page.locator(".dudadu-nav-item.selected").innerText(), "Mon ordinateur");
  });

  test("opens empty every time and gives the focus back to where it came from", async () => {
    const { page } = await harness.open();
    await page.locator(".dudadu-search-trigger").click();
    const field = page.getByRole("combobox", { name: "Rechercher" });
    await field.fill("stock");
    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains("dudadu-search-trigger")), true);
    // The old query never shows, not even for one frame.
    const seen = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const values = [];
          const observer = new MutationObserver(() => {
            const input = document.querySelector(".dudadu-palette input");
            if (input) values.push(input.value);
          });
          observer.observe(document.body, { subtree: true, childList: true, attributes: true });
          document.querySelector(".dudadu-search-trigger").click();
          setTimeout(() => {
            observer.disconnect();
            resolve(values);
          }, 300);
        }),
    );
    assert.ok(seen.length > 0);
    assert.deepEqual([...new Set(seen)], [""]);
    await page.keyboard.press("Escape");

    // Opened with Ctrl+K from a sidebar entry, it gives the focus back to that entry.
    await page.locator(".dudadu-nav-item", { hasText: "Aide" }).focus();
    await page.keyboard.press("Control+k");
    await until(page, () => document.activeElement?.getAttribute("aria-label") === "Rechercher");
    await page.keyboard.press("Control+k");
    assert.equal(await active(page), "Aide");
  });

  test("an Escape that comes before the focus reached it still closes it", async () => {
    const { page } = await harness.open();
    const stillOpen = await page.evaluate(async () => {
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "k", ctrlKey: true, bubbles: true }));
      await new Promise((resolve) => setTimeout(resolve, 0));
      const opened = document.querySelector(".dudadu-palette") !== null;
      document.activeElement?.blur();
      document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
      await new Promise((resolve) => setTimeout(resolve, 0));
      return { opened, after: document.querySelector(".dudadu-palette") !== null };
    });
    assert.deepEqual(stillOpen, { opened: true, after: false });
  });

  test("names its groups of entries", async () => {
    const { page } = await harness.open();
    await page.locator(".dudadu-nav-item").first().waitFor();
    await page.keyboard.press("Control+k");
    await page.getByRole("dialog", { name: "Recherche rapide" }).waitFor();
    const sections = page.getByRole("group", { name: "Rubriques" });
    const actions = page.getByRole("group", { name: "Actions" });
    assert.deepEqual(await sections.getByRole("option").locator("strong").allInnerTexts(), [
      "Accueil",
      "Mon ordinateur",
      "Aide",
      "Mon dossier",
      "Mes abonnements",
      "Coffre-fort",
    ]);
    assert.deepEqual(await actions.getByRole("option").locator("strong").allInnerTexts(), ["Actualiser mon compte Velmo", "Mon compte"]);
    assert.equal(await page.getByRole("listbox", { name: "Résultats" }).getByRole("group").count(), 2);
  });
});

describe("notification popover", () => {
  test("is a named dialog that closes on an outside press and when the quick search opens", async () => {
    const { page } = await harness.open({ answers: { ...baseAnswers(), dudadu_notifications: notices(2) } });
    const bell = page.getByRole("button", { name: "Notifications (2 non lues)" });
    await bell.click();
    const popover = page.getByRole("dialog", { name: "Notifications" });
    await popover.waitFor();
    assert.equal(await bell.getAttribute("aria-controls"), await popover.getAttribute("id"));
    assert.equal(await bell.getAttribute("aria-haspopup"), "dialog");
    // A press inside keeps it open; one outside closes it.
    await popover.locator("h2").click();
    assert.equal(await popover.count(), 1);
    await page.locator(".dudadu-main").click({ position: { x: 20, y: 300 } });
    await popover.waitFor({ state: "detached" });

    await bell.click();
    await popover.waitFor();
    await page.keyboard.press("Control+k");
    await page.getByRole("dialog", { name: "Recherche rapide" }).waitFor();
    assert.equal(await page.getByRole("dialog", { name: "Notifications" }).count(), 0);
    await page.keyboard.press("Escape");

    // Escape closes it and the focus goes back to the bell.
    await bell.click();
    await popover.getByRole("button", { name: "Fermer" }).focus();
    await page.keyboard.press("Escape");
    await popover.waitFor({ state: "detached" });
    assert.equal(await active(page), "Notifications (2 non lues)");
  });
});

describe("tab list", () => {
  test("the arrow, Home and End keys move to and open the neighbouring tabs", async () => {
    const { page } = await harness.open();
    await openTab(page, "Mon ordinateur");
    const tabs = page.getByRole("tablist", { name: "Mon ordinateur" });
    await tabs.getByRole("tab", { selected: true }).focus();
    const focused = () => page.evaluate(() => document.activeElement?.textContent);
    const selected = () => tabs.getByRole("tab", { selected: true }).innerText();
    assert.deepEqual(await tabs.getByRole("tab").evaluateAll((all) => all.map((tab) => tab.tabIndex)), [0, -1, -1, -1, -1, -1]);
    for (const [key, name] of [
      ["ArrowRight", "Stockage"],
      ["ArrowRight", "Connexion internet"],
      ["ArrowLeft", "Stockage"],
      ["End", "Outils"],
      ["ArrowRight", "Vue d’ensemble"],
      ["ArrowLeft", "Outils"],
      ["Home", "Vue d’ensemble"],
    ]) {
      await page.keyboard.press(key);
      assert.equal(await focused(), name, `focus after ${key}`);
      assert.equal(await selected(), name, `selection after ${key}`);
    }
    assert.equal(await page.locator(".dudadu-crumbs").textContent(), "Mon Velmo/Mon ordinateur/Vue d’ensemble");
  });
});

describe("capabilities", () => {
  test("a command the main window may not call fails as it does in the application", async () => {
    const { page } = await harness.open();
    await page.locator(".dudadu-nav").waitFor();
    const refusals = await page.evaluate(async () => {
      const texts = [];
      for (const name of ["enroll_device", "dudadu_pilot_action", "guidance_snapshot"]) {
        texts.push(
          await window.__VELMO__.invoke(name, {}).then(
            () => "accepted",
            (text) => text,
          ),
        );
      }
      return texts;
    });
    assert.deepEqual(refusals, [
      "Command enroll_device not allowed by ACL",
      "Command dudadu_pilot_action not allowed by ACL",
      "Command guidance_snapshot not allowed by ACL",
    ]);
  });
});
