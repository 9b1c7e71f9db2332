// The technician console with the scripted channel: access, the request list and its
// consent requests, the session bar and the end of an assistance, the end notice.
import { after, afterEach, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { ARTEFACTS, CONNECTED, baseAnswers, callsOf, openTab, startHarness } from "./harness.mjs";
import { TECHNICIAN, capability } from "./assistHarness.mjs";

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

const { navigation, authorization, context } = TECHNICIAN;

async function openConsole(resources) {
  const answers = { ...baseAnswers(), dudadu_auth_snapshot: CONNECTED, dudadu_api: { $resources: { navigation, ...resources } } };
  const { page } = await harness.open({ answers });
  await openTab(page, "Équipe Velmo", "Aider un client");
  return page;
}

const technicianBodies = async (page) =>
  (await callsOf(page, "dudadu_api")).filter((call) => call.args.resource === "remote-technician-end").map((call) => call.args.body);

describe("technician console", () => {
  test("an expired authorisation sees no request", async () => {
    const page = await openConsole({ "remote-technician": context({ authorization: { ...authorization, expiresAt: "2020-01-01T00:00:00Z" } }) });
    await page.locator(".console-denied", { hasText: "Connectez-vous avec un compte technicien Velmo pour voir les demandes." }).waitFor();
    assert.equal(await page.locator(".request-queue").count(), 0);
  });

  test("the request list: summary, tag, online computer only, and a consent request", async () => {
    const page = await openConsole({ "remote-technician": context(), "remote-technician-end": null });
    const item = page.locator(".request-item");
    await item.waitFor();
    assert.equal(await item.locator(".request-summary").innerText(), "L’imprimante ne répond plus");
    assert.equal(await item.locator(".request-tag").innerText(), "Accepte l’aide à distance");
    assert.equal(await item.getByRole("button", { name: /Demander l’accord/ }).count(), 1);
    assert.equal(await page.locator(".console-counter").first().locator("strong").innerText(), "1");
    await page.screenshot({ path: join(ARTEFACTS, "assist-console-queue.png") });
    await item.getByRole("button", { name: "Demander l’accord · Mac de Camille" }).click();
    await page.locator(".request-result", { hasText: "Demande envoyée : le client doit accepter dans Mon Velmo (5 minutes)." }).waitFor();
    assert.deepEqual(await technicianBodies(page), [{ action: "request", deviceId: "d-1", requestId: "r-1" }]);
  });

  test("without the start right an online computer shows the note", async () => {
    const page = await openConsole({ "remote-technician": context({ canStart: false }) });
    await page.locator(".request-right", { hasText: "droit « démarrer » requis" }).waitFor();
  });

  test("an end the server does not confirm keeps the commands off; the end notice follows the session", async () => {
    const session = {
      id: "s-1",
      status: "ACTIVE",
      consentedAt: "2026-12-16T10:00:00Z",
      capabilities: [capability("SCREEN_VIEW")],
      clientName: "camille",
      deviceName: "Mac de Camille",
      startedAt: new Date(Date.now() - 3_725_000).toISOString(),
    };
    const page = await openConsole({
      "remote-technician": context({ session }),
      "remote-technician-end": { $error: "Velmo est injoignable. Aucune action n’est confirmée." },
      "remote-transport": { $error: "Velmo est injoignable. Aucune action n’est confirmée." },
    });
    const bar = page.locator(".session-bar");
    await bar.waitFor();
    assert.match(await bar.locator(".session-elapsed").innerText(), /^01:0[2-4]:\d\d$/);
    await page.locator(".viewer-placeholder", { hasText: "Le flux distant a été interrompu" }).waitFor();
    await bar.getByRole("button", { name: "Terminer l’assistance" }).click();
    const dialog = page.getByRole("dialog", { name: "Terminer l’assistance ?" });
    await dialog.getByRole("button", { name: "Oui, terminer" }).click();
    await page.getByRole("alert").filter({ hasText: "La fin d’assistance n’a pas été confirmée par Velmo. Les commandes restent désactivées." }).waitFor();
    assert.deepEqual(await technicianBodies(page), [{ action: "end", sessionId: "s-1" }]);
    await dialog.getByRole("button", { name: "Continuer l’assistance" }).click();
    await page.evaluate((next) => window.__mock.setAnswer("dudadu_api", next), {
      $resources: { navigation, "remote-technician": context({ session: null }) },
    });
    await page.locator(".console-notice", { hasText: "L’assistance avec camille est terminée." }).waitFor();
  });
});
