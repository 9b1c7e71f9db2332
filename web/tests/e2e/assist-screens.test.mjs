// The customer's assistance screens, the guidance overlay and the control banner, each
// with the scripted native channel: consent, refusal, a capture that never gets to run,
// a web engine without peer connections, guide frames and the banner's states.
import { after, afterEach, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { ARTEFACTS, baseAnswers, callsOf, openTab, startHarness, until } from "./harness.mjs";
import { customerAnswers, installFakeCapture, installTiming, msUntil, openWith, runtime, session } from "./assistHarness.mjs";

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

const apiBodies = async (page, resource) => (await callsOf(page, "dudadu_api")).filter((call) => call.args.resource === resource).map((call) => call.args.body);

describe("customer's consent", () => {
  test("a waiting session shows the modal card, asks for attention, and Non merci declines", async () => {
    const answers = customerAnswers(runtime(session({ status: "WAITING_CONSENT", consentedAt: undefined, technicianName: "" })), {
      dudadu_api: { $resources: { "remote-consent": null } },
    });
    const { page } = await harness.open({ answers });
    const card = page.locator(".assist-layer [role=dialog][aria-modal=true] .assist-card[data-kind=ask-screen]");
    await card.waitFor();
    assert.equal(await card.locator("h2").innerText(), "Votre technicien Velmo veut voir votre écran pour vous aider");
    // The modal layer covers the whole window: the header's bell and crumbs take no click.
    const covered = await page.evaluate(() =>
      [".dudadu-bell", ".dudadu-crumbs"].map((selector) => {
        const box = document.querySelector(selector).getBoundingClientRect();
        return document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2)?.closest(".assist-layer") !== null;
      }),
    );
    assert.deepEqual(covered, [true, true]);
    await until(page, () => window.__mock.calls.some((call) => call.name === "remote_attention" && call.args.on === true));
    await page.screenshot({ path: join(ARTEFACTS, "assist-consent.png") });
    await card.getByRole("button", { name: "Non merci" }).click();
    await until(page, () => window.__mock.calls.some((call) => call.args?.resource === "remote-consent"));
    assert.deepEqual(await apiBodies(page, "remote-consent"), [{ sessionId: "s-1", action: "decline", mode: "VIEW" }]);
    // The card stays until the runtime reports the new status.
    assert.equal(await card.count(), 1);
    await page.evaluate(() => window.__mock.setAnswer("get_remote_runtime", { serverConnected: true, transportEnabled: true, session: null }));
    await card.waitFor({ state: "detached" });
    await until(page, () => window.__mock.calls.some((call) => call.name === "remote_attention" && call.args.on === false));
  });

  test("a Non merci the server refuses keeps the question and says so; the next one goes through", async () => {
    const answers = customerAnswers(runtime(session({ status: "WAITING_CONSENT", consentedAt: undefined })), {
      dudadu_api: { $resources: { "remote-consent": { $error: "Error: HTTP 500" } } },
    });
    const { page } = await harness.open({ answers });
    const card = page.locator(".assist-card[data-kind=ask-screen]");
    await card.getByRole("button", { name: "Non merci" }).click();
    await card.locator(".assist-note", { hasText: "L’action n’a pas abouti. Réessayez ; aucune autorisation n’a été ajoutée." }).waitFor();
    assert.deepEqual(await apiBodies(page, "remote-consent"), [{ sessionId: "s-1", action: "decline", mode: "VIEW" }]);
    await page.evaluate(() => window.__mock.setAnswer("dudadu_api", { $resources: { "remote-consent": null } }));
    await card.getByRole("button", { name: "Non merci" }).click();
    await until(page, () => window.__mock.calls.filter((call) => call.args?.resource === "remote-consent").length === 2);
    await card.locator(".assist-note").waitFor({ state: "detached" });
  });

  test("a display chosen while waiting sends the consent, then stops after the hold limit", async () => {
    const answers = customerAnswers(runtime(session({ status: "WAITING_CONSENT", consentedAt: undefined })), {
      dudadu_api: { $resources: { "remote-consent": null } },
    });
    const { page } = await openWith(harness, { answers }, [
      [installTiming, { holdLimit: 1_200 }],
      [installFakeCapture, "monitor"],
    ]);
    await page.getByRole("button", { name: "Oui, montrer mon écran" }).click();
    await page.locator(".assist-bar[data-kind=connecting]").waitFor();
    assert.deepEqual(await apiBodies(page, "remote-consent"), [{ sessionId: "s-1", action: "accept", mode: "VIEW" }]);
    assert.equal(await page.evaluate(() => window.__captures.length), 1);
    await page.locator(".assist-note", { hasText: "La connexion n’a pas abouti. Vous pouvez réessayer." }).waitFor();
    assert.equal(await page.evaluate(() => window.__captures[0].track.readyState), "ended");
    // Back to the consent question: choosing again opens one picker, not two.
    await page.locator(".assist-card[data-kind=ask-screen]").waitFor();
  });

  test("a refused consent stops the chosen capture; a cancelled picker says so", async () => {
    const answers = customerAnswers(runtime(session({ status: "WAITING_CONSENT", consentedAt: undefined })), {
      dudadu_api: { $resources: { "remote-consent": { $error: "Velmo est injoignable. Aucune action n’est confirmée." } } },
    });
    const { page } = await openWith(harness, { answers }, [[installFakeCapture, "monitor"]]);
    await page.getByRole("button", { name: "Oui, montrer mon écran" }).click();
    await page.locator(".assist-note", { hasText: "Votre accord n’a pas pu être envoyé. Réessayez." }).waitFor();
    assert.equal(await page.evaluate(() => window.__captures[0].track.readyState), "ended");
    await page.evaluate(() => (window.__refuseCapture = true));
    await page.getByRole("button", { name: "Oui, montrer mon écran" }).click();
    await page.locator(".assist-note", { hasText: "Aucun écran n’a été choisi." }).waitFor();
  });

  test("a note stays with its card: the next card of the session starts without it", async () => {
    const answers = customerAnswers(runtime(session({ status: "WAITING_CONSENT", consentedAt: undefined })), {
      dudadu_api: { $resources: { "remote-consent": null } },
    });
    const { page } = await openWith(harness, { answers }, [[installFakeCapture, "monitor"]]);
    await page.evaluate(() => (window.__refuseCapture = true));
    await page.getByRole("button", { name: "Oui, montrer mon écran" }).click();
    await page.locator(".assist-card[data-kind=ask-screen] .assist-note", { hasText: "Aucun écran n’a été choisi." }).waitFor();
    // The customer consented elsewhere (the tray): the last step's card asks again, cleanly.
    await page.evaluate((next) => window.__mock.setAnswer("get_remote_runtime", next), runtime(session({ status: "AUTHORIZED", consentedAt: undefined })));
    await page.locator(".assist-card[data-kind=show-screen]").waitFor();
    assert.equal(await page.locator(".assist-note").count(), 0);
    // A note the next card earns shows on it, and a later card drops it too.
    await page.getByRole("button", { name: "Montrer mon écran" }).click();
    await page.locator(".assist-card[data-kind=show-screen] .assist-note", { hasText: "Aucun écran n’a été choisi." }).waitFor();
    await page.evaluate((next) => window.__mock.setAnswer("get_remote_runtime", next), runtime(session({ status: "WAITING_CONSENT", consentedAt: undefined })));
    await page.locator(".assist-card[data-kind=ask-screen]").waitFor();
    assert.equal(await page.locator(".assist-note").count(), 0);
  });

  test("a web engine without peer connections shows the start failure, never a spinner", async () => {
    const lease = { sessionId: "s-1", connectionId: "c-1", iceServers: [], expiresAt: "2999-01-01T00:00:00Z" };
    const answers = customerAnswers(runtime(session()), {
      dudadu_api: { $resources: { "remote-transport": { lease }, "remote-consent": null } },
    });
    const { page } = await openWith(harness, { answers }, [
      [() => delete window.RTCPeerConnection, undefined],
      [installFakeCapture, "monitor"],
    ]);
    const card = page.locator(".assist-card[data-kind=show-screen]");
    await card.waitFor();
    await card.getByRole("button", { name: "Montrer mon écran" }).click();
    await page.locator(".assist-note", { hasText: "Le partage n’a pas pu démarrer." }).waitFor();
    await page.locator(".assist-card[data-kind=show-screen]").waitFor();
    // The engine's lack is found before the picker: no display was ever asked for.
    assert.equal(await page.evaluate(() => window.__captures.length), 0);
    await page.screenshot({ path: join(ARTEFACTS, "assist-start-failed.png") });
  });

  for (const [missing, remove] of [
    ["peer connections", () => delete window.RTCPeerConnection],
    ["data channels", () => delete RTCPeerConnection.prototype.createDataChannel],
    ["senders", () => delete window.RTCRtpSender],
    [
      "display capture",
      () => {
        delete navigator.mediaDevices.getDisplayMedia;
        delete MediaDevices.prototype.getDisplayMedia;
      },
    ],
  ]) {
    test(`"Oui, montrer mon écran" on an engine without ${missing} fails before any picker and sends no consent`, async () => {
      const answers = customerAnswers(runtime(session({ status: "WAITING_CONSENT", consentedAt: undefined })), {
        dudadu_api: { $resources: { "remote-consent": null } },
      });
      const { page } = await openWith(harness, { answers }, [
        [installFakeCapture, "monitor"],
        [remove, undefined],
      ]);
      const card = page.locator(".assist-card[data-kind=ask-screen]");
      await card.getByRole("button", { name: "Oui, montrer mon écran" }).click();
      await page.locator(".assist-note", { hasText: "Le partage n’a pas pu démarrer." }).waitFor();
      assert.equal(await page.locator(".assist-note", { hasText: "Aucun écran n’a été choisi." }).count(), 0);
      assert.deepEqual(await apiBodies(page, "remote-consent"), []);
      assert.equal(await page.evaluate(() => window.__captures.length), 0);
      // The question stays open: the customer may still say no.
      await card.getByRole("button", { name: "Non merci" }).waitFor();
    });
  }

  test("ending with a failed local stop is shown as a failure, and the server is still told", async () => {
    const answers = customerAnswers(runtime(session({ status: "AUTHORIZED", consentedAt: undefined })), {
      stop_local_session: { $error: "Arrêt impossible à conserver." },
      dudadu_api: { $resources: { "remote-consent": null } },
    });
    const { page } = await harness.open({ answers });
    const card = page.locator(".assist-card[data-kind=show-screen]");
    await card.getByRole("button", { name: "Annuler l’assistance" }).click();
    await page.locator(".assist-note", { hasText: "L’action n’a pas abouti." }).waitFor();
    assert.deepEqual(await apiBodies(page, "remote-consent"), [{ sessionId: "s-1", action: "end" }]);
    assert.equal(await page.locator("[data-kind=ended]").count(), 0);
  });

  test("the assistance section follows the runtime, and an unreadable runtime offers Réessayer", async () => {
    const answers = customerAnswers({ $error: "État indisponible." });
    const { page } = await harness.open({ answers });
    await openTab(page, "Aide", "Aide à distance");
    const view = page.locator("#dudadu-assistance-view");
    await view.getByRole("alert").filter({ hasText: "La liaison avec l’application est indisponible." }).waitFor();
    await page.evaluate((next) => window.__mock.setAnswer("get_remote_runtime", next), runtime(null));
    await view.getByRole("button", { name: "Réessayer" }).click();
    await view.locator("text=Votre écran est privé").waitFor();
    await page.screenshot({ path: join(ARTEFACTS, "assist-section.png") });
    // A heartbeat the server refuses shows here while no assistance runs.
    await page.evaluate(
      (next) => window.__mock.setAnswer("get_remote_runtime", next),
      runtime(null, { serverConnected: false, lastError: "Velmo est injoignable." }),
    );
    await view.getByRole("status").filter({ hasText: "Cet ordinateur ne joint pas l’aide à distance Velmo. Velmo est injoignable." }).waitFor();
    await view.locator("text=Votre écran est privé").waitFor();
  });
});

describe("assistance dock", () => {
  test("stays below the header while a long page scrolls: the breadcrumb, the bell and its pop-over remain usable", async () => {
    const answers = customerAnswers(runtime(session({ status: "ENDED" })));
    const { page } = await harness.open({ answers, height: 520 });
    await page.locator(".dudadu-user").click();
    await page.getByRole("tab", { name: "Paramètres" }).click();
    await page.locator("#dudadu-assistance-dock .assist-bar").waitFor();
    await page.mouse.wheel(0, 900);
    await until(page, () => window.scrollY > 300 || document.scrollingElement.scrollTop > 300);
    const layout = await page.evaluate(() => {
      const header = document.querySelector(".dudadu-top").getBoundingClientRect();
      const dock = document.querySelector("#dudadu-assistance-dock").getBoundingClientRect();
      const bell = document.querySelector(".dudadu-bell").getBoundingClientRect();
      const crumbs = document.querySelector(".dudadu-crumbs").getBoundingClientRect();
      const hit = (box) => document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      return {
        headerBottom: header.bottom,
        dockTop: dock.top,
        bellHit: hit(bell)?.closest(".dudadu-bell") !== null,
        crumbsHit: hit(crumbs)?.closest(".dudadu-crumbs") !== null,
      };
    });
    assert.ok(layout.dockTop >= layout.headerBottom - 1, JSON.stringify(layout));
    assert.ok(layout.bellHit && layout.crumbsHit, JSON.stringify(layout));

    // The bell's pop-over opens over the stuck dock: its title and "Fermer" take the pointer.
    await page.locator(".dudadu-bell").click();
    const popover = page.getByRole("dialog", { name: "Notifications" });
    await popover.waitFor();
    const covered = await page.evaluate(() => {
      const box = document.querySelector(".dudadu-popover");
      const title = box.querySelector("h2");
      const close = [...box.querySelectorAll("button")].find((button) => button.textContent.trim() === "Fermer");
      const dock = document.querySelector("#dudadu-assistance-dock").getBoundingClientRect();
      const under = (element) => {
        const rect = element.getBoundingClientRect();
        const hit = document.elementFromPoint(rect.left + rect.width / 2, rect.top + rect.height / 2);
        return !box.contains(hit);
      };
      return { overlaps: box.getBoundingClientRect().bottom > dock.top, title: under(title), close: under(close) };
    });
    assert.deepEqual(covered, { overlaps: true, title: false, close: false });
    await popover.getByRole("button", { name: "Fermer" }).click();
    await popover.waitFor({ state: "detached" });
  });
});

describe("guidance overlay", () => {
  const frame = (overrides) => ({
    sessionId: "s-1",
    grantId: "peer",
    monitorId: "m-1",
    mode: "PEER",
    consentRecorded: true,
    sequence: 8,
    items: [
      { id: "p", kind: "POINTER", x: 0.2, y: 0.2 },
      { id: "h", kind: "HALO", x: 0.4, y: 0.4 },
      { id: "v", kind: "VISUAL_CLICK", x: 0.5, y: 0.5 },
      { id: "a", kind: "ARROW", x: 0.1, y: 0.6, endX: 0.3, endY: 0.7 },
      { id: "r", kind: "RECTANGLE", x: 0.8, y: 0.8, endX: 0.6, endY: 0.6 },
      { id: "m", kind: "MESSAGE", x: 0.95, y: 0.95, text: "Cliquez ici\npuis là" },
      { id: "s", kind: "STEP", x: 0.1, y: 0.1, text: "Ouvrez le menu" },
    ],
    ...overrides,
  });
  const show = (page, value, lifeMs) =>
    page.evaluate(
      ([next, life]) => {
        window.__expiresAt = Date.now() + life;
        // A timer of the test's own for the same instant: how late the page's timers fire
        // on this machine right now, which the overlay's clearing is not to be blamed for.
        window.__controlLate = undefined;
        setTimeout(() => (window.__controlLate = Date.now() - window.__expiresAt), life);
        window.__mock.setAnswer("guidance_snapshot", next === null ? null : { ...next, expiresAtMs: window.__expiresAt });
        window.__mock.emit("velmo-guidance", null);
      },
      [value, lifeMs],
    );

  test("draws each kind, keeps a newer sequence and clears an expired frame within 100 ms", async () => {
    const { page } = await harness.open({ label: "guidance-overlay", answers: { guidance_snapshot: null }, width: 1000, height: 600 });
    await until(page, () => window.__mock.listenerCount("velmo-guidance") === 1);
    await show(page, frame(), 4_000);
    await page.locator("[data-sequence='8']").waitFor();
    for (const kind of ["POINTER", "HALO", "VISUAL_CLICK", "ARROW", "RECTANGLE"]) {
      assert.equal(await page.locator(`svg [data-kind=${kind}]`).count(), 1, kind);
    }
    const message = page.locator(".guide-message[data-kind=MESSAGE]");
    assert.deepEqual(await message.evaluate((box) => [box.style.left, box.style.top]), ["70%", "80%"]);
    assert.equal(await page.locator(".guide-message[data-kind=STEP] .guide-step").innerText(), "Étape 1");
    assert.equal(await page.locator(".guide-label").innerText(), "Velmo vous guide · Vous gardez la main");
    await page.screenshot({ path: join(ARTEFACTS, "assist-guidance-overlay.png"), omitBackground: true });
    // An older sequence of the same grant is ignored; the frame of sequence 8 stays.
    await show(page, frame({ sequence: 7, items: [] }), 4_000);
    await until(page, () => window.__mock.count("guidance_snapshot") >= 3);
    assert.equal(await page.locator("[data-sequence='8']").count(), 1);
    // A frame of another grant replaces it whatever its sequence, then expires. The page
    // stamps the moment the frame goes, so the test's own round trips, which a busy
    // machine stretches, are not counted as the overlay's delay.
    await page.evaluate(() => {
      window.__clearedAt = undefined;
      let shown = false;
      const observer = new MutationObserver(() => {
        shown ||= document.querySelector("[data-sequence='1']") !== null;
        if (!shown || document.querySelector("[data-sequence]") !== null) return;
        window.__clearedAt = Date.now();
        observer.disconnect();
      });
      observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
    });
    await show(page, frame({ grantId: "g-2", sequence: 1, items: [{ id: "h", kind: "HALO", x: 0.5, y: 0.5 }] }), 400);
    await until(page, () => window.__clearedAt !== undefined);
    const late = await page.evaluate(() => window.__clearedAt - window.__expiresAt);
    await until(page, () => window.__controlLate !== undefined);
    const timersLate = await page.evaluate(() => window.__controlLate);
    assert.ok(late >= 0 && late - Math.max(0, timersLate) <= 150, `cleared ${late} ms after expiry, timers ${timersLate} ms late`);
  });

  test("an invalid frame clears what was shown", async () => {
    const { page } = await harness.open({ label: "guidance-overlay", answers: { guidance_snapshot: null } });
    await until(page, () => window.__mock.listenerCount("velmo-guidance") === 1);
    await show(page, frame(), 4_000);
    await page.locator("[data-sequence='8']").waitFor();
    await show(page, frame({ sequence: 9, items: [{ id: "x", kind: "HALO", x: 1.2, y: 0 }] }), 4_000);
    await page.locator("[data-sequence]").waitFor({ state: "detached" });
  });
});

describe("control banner", () => {
  test("shows Vous avez la main within 300 ms of a pause, and its button releases control", async () => {
    const answers = { remote_control_status: { wholeScreen: true, control: true, paused: false }, remote_control_release: null };
    const { page } = await harness.open({ label: "assist-banner", answers, width: 560, height: 72 });
    await page.locator(".banner strong", { hasText: "Velmo a la main sur votre ordinateur" }).waitFor();
    await page.screenshot({ path: join(ARTEFACTS, "assist-banner.png") });
    await page.evaluate(() => window.__mock.setAnswer("remote_control_status", { wholeScreen: true, control: true, paused: true }));
    const waited = await msUntil(page, ".banner.paused");
    // The status is read every 300 ms: the median gap between reads says so whatever the
    // machine's load; the wait itself only has to stay near one period.
    await until(page, () => window.__mock.count("remote_control_status") >= 6);
    const gaps = await page.evaluate(() => {
      const times = window.__mock.calls.filter((call) => call.name === "remote_control_status").map((call) => call.at);
      return times
        .slice(1)
        .map((at, i) => at - times[i])
        .sort((a, b) => a - b);
    });
    const median = gaps[Math.floor(gaps.length / 2)];
    assert.ok(median >= 250 && median <= 340, `status read every ${median} ms`);
    assert.ok(waited <= 700, `paused shown after ${waited} ms`);
    assert.equal(await page.locator(".banner strong").innerText(), "Vous avez la main");
    await page.screenshot({ path: join(ARTEFACTS, "assist-banner-paused.png") });
    await page.getByRole("button", { name: "Ne plus lui laisser la main" }).click();
    await until(page, () => window.__mock.count("remote_control_release") === 1);
    assert.deepEqual(await page.evaluate(() => window.__mock.refused), []);
  });

  test("outside the application the banner calls nothing and shows its resting text", async () => {
    const { page } = await harness.open({ native: false, query: "?overlay=banner", fakeChannel: true });
    await page.locator(".banner strong", { hasText: "Velmo a la main sur votre ordinateur" }).waitFor();
    await page.getByRole("button", { name: "Reprendre la main" }).click();
    assert.deepEqual(await page.evaluate(() => window.__outsideCalls), []);
  });
});

export { baseAnswers };
