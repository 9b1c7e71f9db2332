// Two pages, one assistance: the customer's main window shares a canvas "screen" with
// the technician's console over a real WebRTC link. The signalling resources of both
// pages go to a small relay in this test. The browser runs in a network namespace of its
// own that holds only loopback, without ICE servers, so no candidate or connection can
// reach another address.
import { after, afterEach, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { ARTEFACTS, CHROMIUM, CONNECTED, DIST, SAFARI_MAC_UA, STATE_LIMIT, baseAnswers, chromiumArgs, openTab, until } from "./harness.mjs";
import { GRANTS, installMockBridge, installViolationLog } from "./mockBridge.mjs";
import { startServer } from "./server.mjs";
import { capability, customerAnswers, installChannelWatch, installFakeCapture, installTiming, runtime, session } from "./assistHarness.mjs";

const IN_NAMESPACE = process.env.VELMO_ASSIST_NETNS === "1";
const self = fileURLToPath(import.meta.url);

// Chromium gathers no host candidate without a default route through an interface that
// is not loopback, so the namespace also holds a veth pair whose two ends both stay in
// it: everything not addressed to the namespace itself goes into that pair and is lost.
const LINK_ADDRESS = "10.233.0.1";
const NAMESPACE_SETUP = [
  "ip link set lo up",
  "ip link add velmo0 type veth peer name velmo1",
  `ip addr add ${LINK_ADDRESS}/24 dev velmo0`,
  "ip link set velmo1 up",
  "ip link set velmo0 up",
  "ip route add default dev velmo0",
].join(" && ");

/** The inner run is a test run of its own, not a child of this one. */
function childEnvironment() {
  const env = { ...process.env, VELMO_ASSIST_NETNS: "1" };
  delete env.NODE_TEST_CONTEXT;
  return env;
}

if (!IN_NAMESPACE) {
  test("the two-page assistance runs in a loopback-only network namespace", (t) => {
    const probe = spawnSync("unshare", ["-rn", "sh", "-c", NAMESPACE_SETUP], { encoding: "utf8" });
    if (probe.status !== 0) {
      t.skip(`no network namespace could be made here (unshare -rn: ${(probe.stderr || probe.error?.message || "").trim()}); the two-page test needs one`);
      return;
    }
    const run = spawnSync("unshare", ["-rn", "sh", "-c", `${NAMESPACE_SETUP} && exec "$0" --test --test-reporter=spec "$1"`, process.execPath, self], {
      env: childEnvironment(),
      stdio: "inherit",
      timeout: 280_000,
    });
    assert.equal(run.status, 0, "the two-page run failed (its report is above)");
  });
}

// Loopback candidates allowed and not hidden behind mDNS names.
const LINK_ARGS = chromiumArgs({ disable: ["WebRtcHideLocalIpsWithMdns"], extra: ["--allow-loopback-in-peer-connection"] });

const TIMING = { signalPoll: 200, holdCheck: 200, runtimePoll: 1_000, contextPoll: 1_000, bridgeStatus: 200 };
const SESSION_ID = "s-1";

/** The provider's relay as far as the pages need it: leases, signals and their polls. */
class Relay {
  constructor() {
    this.connections = [];
    this.current = null;
    this.sequence = 0;
    this.log = [];
    this.failPolls = { AGENT: 0, TECHNICIAN: 0 };
    this.agentLeaseMs = 600_000;
    this.addresses = new Set();
  }

  connection() {
    if (!this.current || this.current.ended) {
      this.current = { id: `c-${this.connections.length + 1}`, signals: [], ended: false };
      this.connections.push(this.current);
    }
    return this.current;
  }

  byId(id) {
    return this.connections.find((entry) => entry.id === id);
  }

  push(connection, signal) {
    this.sequence += 1;
    const stored = { ...signal, sequence: this.sequence, sessionId: SESSION_ID, connectionId: connection.id };
    connection.signals.push(stored);
    if (signal.kind === "END" || signal.kind === "HANDOVER") connection.ended = true;
    if (signal.kind === "ICE") this.addresses.add(String(signal.candidate?.candidate ?? "").split(" ")[4]);
    this.log.push({ type: "signal", kind: signal.kind, from: signal.from, connectionId: connection.id, at: Date.now() });
  }

  /** A signal from the server itself, for one role. */
  inject(kind, to, connection = this.current) {
    this.push(connection, { kind, from: "SERVER", to });
  }

  answer(resource, body) {
    if (resource === "remote-transport" && body.action === "lease") {
      const connection = this.connection();
      const expiresAt = new Date(Date.now() + (body.role === "AGENT" ? this.agentLeaseMs : 600_000)).toISOString();
      this.log.push({ type: "lease", role: body.role, connectionId: connection.id, expiresAt, at: Date.now() });
      return { lease: { sessionId: body.sessionId, connectionId: connection.id, iceServers: [], expiresAt } };
    }
    if (resource === "remote-transport" && body.action === "signal") {
      const connection = this.byId(body.connectionId);
      if (!connection) throw "Cette action n’a pas abouti.";
      const { action, role, sessionId, connectionId, ...signal } = body;
      this.push(connection, { ...signal, from: role });
      return null;
    }
    if (resource === "remote-signals") {
      if (this.failPolls[body.role] > 0) {
        this.failPolls[body.role] -= 1;
        throw "Velmo est injoignable. Aucune action n’est confirmée.";
      }
      const connection = this.byId(body.connectionId);
      const signals = (connection?.signals ?? []).filter(
        (signal) => signal.sequence > body.after && signal.from !== body.role && (!signal.to || signal.to === body.role),
      );
      return { signals: signals.map(({ from, to, ...signal }) => signal) };
    }
    return undefined;
  }

  leases(role) {
    return this.log.filter((entry) => entry.type === "lease" && entry.role === role);
  }

  signals(kind, from) {
    return this.log.filter((entry) => entry.type === "signal" && entry.kind === kind && entry.from === from);
  }
}

const SESSION = session({ id: SESSION_ID, capabilities: [capability("SCREEN_VIEW"), capability("POINTER_GUIDANCE"), capability("MOUSE_CONTROL")] });

// What the technician's context says the session allows; a test withdraws guidance for a while.
let contextCapabilities = SESSION.capabilities;

function technicianContext() {
  return {
    source: "REAL",
    connected: true,
    authorization: { source: "SERVER", userId: "tech-1", expiresAt: "2999-01-01T00:00:00Z", permissions: ["remote.view"] },
    session: {
      id: SESSION_ID,
      status: "ACTIVE",
      consentedAt: SESSION.consentedAt,
      capabilities: contextCapabilities,
      clientName: "camille",
      deviceName: "Mac de Camille",
      startedAt: new Date(Date.now() - 65_000).toISOString(),
    },
    queue: [],
    canStart: true,
    error: null,
  };
}

function twoPages() {
  let server;
  let browser;
  const relay = new Relay();
  const agent = { control: false, wholeScreen: true, inputs: [], guides: [] };

  before(async () => {
    if (!existsSync(join(DIST, "index.html"))) throw new Error("web/dist is missing: run npm run build first.");
    mkdirSync(ARTEFACTS, { recursive: true });
    server = await startServer(DIST);
    browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: LINK_ARGS });
  });
  after(async () => {
    await browser?.close().catch(() => undefined);
    await server?.close();
  });

  async function openPage(answers, scripts) {
    const context = await browser.newContext({
      viewport: { width: 1200, height: 780 },
      locale: "fr-FR",
      timezoneId: "Europe/Paris",
      userAgent: SAFARI_MAC_UA,
      reducedMotion: "reduce",
      serviceWorkers: "block",
    });
    await context.route("**/*", (route) => (route.request().url().startsWith(server.origin) ? route.continue() : route.abort("blockedbyclient")));
    const page = await context.newPage();
    page.setDefaultTimeout(STATE_LIMIT);
    page.__lines = [];
    page.on("console", (message) => page.__lines.push(`${message.type()}: ${message.text()}`));
    page.on("pageerror", (error) => page.__lines.push(`pageerror: ${error.message}`));
    await page.exposeFunction("__assist", async ({ name, args }) => {
      try {
        if (name === "dudadu_api") {
          if (args.resource === "navigation") {
            return { value: { version: 1, sections: [], team: { remoteConsole: true, adminUrl: null }, organization: { id: "org-7" } } };
          }
          if (args.resource === "remote-technician") return { value: technicianContext() };
          if (args.resource === "remote-consent") return { value: null };
          const value = relay.answer(args.resource, args.body);
          return value === undefined ? { error: "Service Mon Velmo non disponible." } : { value };
        }
        if (name === "remote_control_consent") {
          agent.control = args.granted === true;
          return { value: null };
        }
        if (name === "remote_control_status") return { value: { wholeScreen: agent.wholeScreen, control: agent.control, paused: false } };
        if (name === "remote_input") {
          agent.inputs.push(args.event);
          return { value: null };
        }
        if (name === "remote_guide") {
          agent.guides.push(args.items);
          return { value: null };
        }
        return { error: `unexpected ${name}` };
      } catch (error) {
        return { error: String(error) };
      }
    });
    await page.addInitScript(installViolationLog);
    await page.addInitScript(installMockBridge, { label: "main", answers, grants: GRANTS });
    await page.addInitScript(installTiming, TIMING);
    await page.addInitScript(installChannelWatch);
    for (const [script, arg] of scripts) await page.addInitScript(script, arg);
    await page.goto(`${server.origin}/index.html`);
    return page;
  }

  const routed = { $bridge: "__assist" };
  const channelOpen = (page) => until(page, () => window.__channels.some((channel) => channel.label === "velmo-assist" && channel.readyState === "open"));
  const videoPlaying = (page) =>
    until(
      page,
      () => {
        const video = document.querySelector("video.viewer-video");
        return video && !video.paused && video.readyState >= 2 && video.videoWidth === 640 && document.querySelector(".viewer-live");
      },
      undefined,
      20_000,
    );

  describe("customer and technician", () => {
    let customer;
    let technician;
    // What the relay saw and what the pages said, when a step fails.
    afterEach((t) => {
      if (!t.passed && process.env.VELMO_ASSIST_TRACE) {
        console.log(JSON.stringify(relay.log.map(({ type, kind, role, from, connectionId }) => [type, kind ?? role, from ?? "", connectionId])));
        console.log(customer?.__lines.join("\n"), technician?.__lines.join("\n"));
      }
    });

    test("the technician's video plays and the channel is open on both pages", async () => {
      customer = await openPage(
        customerAnswers(runtime(SESSION), {
          dudadu_api: routed,
          remote_control_consent: routed,
          remote_control_status: routed,
          remote_input: routed,
          remote_guide: routed,
        }),
        [[installFakeCapture, "monitor"]],
      );
      technician = await openPage({ ...baseAnswers(), dudadu_auth_snapshot: CONNECTED, dudadu_api: routed }, []);
      await openTab(technician, "Équipe Velmo", "Aider un client");
      await customer.locator(".assist-card[data-kind=show-screen]").getByRole("button", { name: "Montrer mon écran" }).click();
      await videoPlaying(technician);
      await channelOpen(technician);
      await channelOpen(customer);
      await customer.locator(".assist-bar[data-kind=sharing]").waitFor();
      await technician.locator(".console-status", { hasText: "Vous regardez l’écran du client." }).waitFor();
      assert.deepEqual([...relay.addresses], [LINK_ADDRESS], "a candidate names an address outside the namespace");
      await technician.screenshot({ path: join(ARTEFACTS, "assist-console-live.png") });
      await customer.screenshot({ path: join(ARTEFACTS, "assist-customer-sharing.png") });
    });

    test("a click in show mode becomes a halo through remote_guide", async () => {
      await technician.getByRole("radio", { name: "Montrer" }).click();
      await technician.locator(".assist-surface.mode-show").click({ position: { x: 300, y: 200 } });
      const deadline = Date.now() + 5_000;
      while (!agent.guides.some((items) => items.some((item) => item.kind === "HALO")) && Date.now() < deadline) await technician.waitForTimeout(50);
      const halo = agent.guides.flat().find((item) => item.kind === "HALO");
      assert.ok(halo, "no halo reached remote_guide");
      assert.ok(halo.x >= 0 && halo.x <= 1 && halo.y >= 0 && halo.y <= 1);
    });

    test("in control mode, once accepted, remote_input receives moves and buttons in 0..1", async () => {
      await technician.getByRole("radio", { name: "Contrôler" }).click();
      const ask = customer.locator(".assist-card[data-kind=ask-control]");
      await ask.getByRole("button", { name: "Oui, je lui laisse la main" }).click();
      await customer.locator(".assist-bar[data-kind=control-on]").waitFor();
      await technician.locator(".console-status", { hasText: "Vous avez la main." }).waitFor();
      const surface = technician.locator(".assist-surface.mode-control.controlling");
      const box = await surface.boundingBox();
      await technician.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await technician.mouse.down();
      await technician.mouse.move(box.x + box.width / 2 + 40, box.y + box.height / 2 + 20);
      await technician.mouse.up();
      const deadline = Date.now() + 5_000;
      while (agent.inputs.filter((event) => event.type === "button").length < 2 && Date.now() < deadline) await technician.waitForTimeout(50);
      const buttons = agent.inputs.filter((event) => event.type === "button");
      assert.deepEqual(
        buttons.map((event) => [event.button, event.down]),
        [
          [0, true],
          [0, false],
        ],
      );
      assert.ok(agent.inputs.some((event) => event.type === "move"));
      for (const event of agent.inputs.filter((entry) => "x" in entry)) assert.ok(event.x >= 0 && event.x <= 1 && event.y >= 0 && event.y <= 1);
      await technician.getByRole("radio", { name: "Voir" }).click();
      await customer.locator(".assist-bar[data-kind=sharing]").waitFor();
    });

    test("annotate mode draws arrows and frames through remote_guide; Tout effacer and Voir clear them", async () => {
      const marks = (items) => items.filter((item) => item.kind === "ARROW" || item.kind === "RECTANGLE").map((item) => item.kind);
      const lastGuide = () => agent.guides.at(-1) ?? [];
      // A drag's mark is sent while it is drawn, then once more when it ends: a mark counts
      // once it has its length (a drawing's first send has none).
      const drawn = (item) => item.kind !== "ARROW" || (item.endX > item.x && item.endY > item.y);
      const settle = async (wanted) => {
        const deadline = Date.now() + STATE_LIMIT;
        const done = () => JSON.stringify(marks(lastGuide())) === JSON.stringify(wanted) && lastGuide().every(drawn);
        while (!done() && Date.now() < deadline) await technician.waitForTimeout(50);
        assert.deepEqual(marks(lastGuide()), wanted);
      };
      await technician.getByRole("radio", { name: "Annoter" }).click();
      await technician.locator(".console-status", { hasText: "Tracez sur l’image : le client voit vos flèches et vos cadres." }).waitFor();
      const surface = technician.locator(".assist-surface.mode-annotate");
      const box = await surface.boundingBox();
      const drag = async (from, to) => {
        await technician.mouse.move(box.x + box.width * from, box.y + box.height * from);
        await technician.mouse.down();
        await technician.mouse.move(box.x + box.width * to, box.y + box.height * to, { steps: 4 });
        await technician.mouse.up();
      };
      await drag(0.2, 0.4);
      await settle(["ARROW"]);
      const arrow = lastGuide().find((item) => item.kind === "ARROW");
      assert.ok(arrow.endX > arrow.x && arrow.endY > arrow.y, JSON.stringify(arrow));
      await technician.getByRole("button", { name: "Cadre" }).click();
      await drag(0.5, 0.7);
      await settle(["ARROW", "RECTANGLE"]);
      await technician.getByRole("button", { name: "Tout effacer" }).click();
      await settle([]);
      // Marks survive a switch to "Montrer", and go with "Voir".
      await drag(0.3, 0.5);
      await settle(["RECTANGLE"]);
      await technician.getByRole("radio", { name: "Montrer" }).click();
      await technician.waitForTimeout(300);
      assert.deepEqual(marks(lastGuide()), ["RECTANGLE"]);
      await technician.getByRole("radio", { name: "Voir" }).click();
      await settle([]);
      assert.equal(await technician.locator(".assist-surface").count(), 0);
    });

    test("guidance withdrawn from the session brings Montrer and Annoter back to Voir until it returns", async () => {
      await technician.getByRole("radio", { name: "Annoter" }).click();
      await technician.locator(".assist-surface.mode-annotate").waitFor();
      contextCapabilities = SESSION.capabilities.filter((entry) => entry.key !== "POINTER_GUIDANCE");
      try {
        await technician.locator(".assist-surface").waitFor({ state: "detached" });
        assert.equal(await technician.getByRole("radio", { name: "Voir" }).getAttribute("aria-checked"), "true");
        assert.equal(await technician.getByRole("radio", { name: "Montrer" }).isDisabled(), true);
        assert.equal(await technician.getByRole("radio", { name: "Annoter" }).isDisabled(), true);
        assert.equal(await technician.getByRole("radio", { name: "Contrôler" }).isDisabled(), false);
      } finally {
        contextCapabilities = SESSION.capabilities;
      }
      await until(technician, () => document.querySelector(".console-modes [data-mode=show]")?.disabled === false);
    });

    test("two RESTART requests in a row give one new connection and its one offer, and the link stays up", async () => {
      const offers = relay.signals("OFFER", "AGENT").length;
      relay.inject("RESTART", "AGENT");
      relay.inject("RESTART", "AGENT");
      const deadline = Date.now() + 5_000;
      while (relay.signals("ANSWER", "TECHNICIAN").length < offers + 1 && Date.now() < deadline) await technician.waitForTimeout(50);
      await technician.waitForTimeout(1_000);
      assert.equal(relay.signals("OFFER", "AGENT").length, offers + 1);
      assert.equal(relay.signals("ANSWER", "TECHNICIAN").length, offers + 1);
      await videoPlaying(technician);
      await customer.locator(".assist-bar[data-kind=sharing]").waitFor();
    });

    test("a track end publishes END; the receiver stops and rejoins after 3 s", async () => {
      const before = relay.leases("TECHNICIAN").length;
      await customer.evaluate(() => {
        const { track } = window.__captures[0];
        track.stop();
        track.dispatchEvent(new Event("ended"));
      });
      await until(technician, () => document.querySelector(".viewer-idle") !== null);
      const end = relay.signals("END", "AGENT").at(-1);
      assert.ok(end, "no END from the customer");
      while (relay.leases("TECHNICIAN").length === before) await technician.waitForTimeout(50);
      const rejoin = relay.leases("TECHNICIAN").at(-1);
      const waited = rejoin.at - end.at;
      assert.ok(waited >= 2_900 && waited < 5_000, `rejoined after ${waited} ms`);
      await customer.locator(".assist-bar[data-kind=ready]").waitFor();
    });

    test("HANDOVER takes a new lease on the same capture, without a second prompt", async () => {
      await customer.locator(".assist-bar[data-kind=ready]").getByRole("button", { name: "Montrer mon écran" }).click();
      await videoPlaying(technician);
      const captures = await customer.evaluate(() => window.__captures.length);
      const leases = relay.leases("AGENT").length;
      const rejoins = relay.leases("TECHNICIAN").length;
      relay.agentLeaseMs = 9_000;
      relay.inject("END", "TECHNICIAN");
      relay.inject("HANDOVER", "AGENT", relay.byId(relay.leases("AGENT").at(-1).connectionId));
      await customer.locator(".assist-note", { hasText: "Un autre technicien Velmo reprend votre assistance." }).waitFor();
      while (relay.leases("AGENT").length === leases) await customer.waitForTimeout(50);
      assert.equal(await customer.evaluate(() => window.__captures.length), captures);
      // The technician's console follows on the new connection once it has rejoined.
      while (relay.leases("TECHNICIAN").length === rejoins) await technician.waitForTimeout(50);
      assert.equal(relay.leases("TECHNICIAN").at(-1).connectionId, relay.leases("AGENT").at(-1).connectionId);
      await videoPlaying(technician);
    });

    test("the console falls back to Voir from control when the customer shares a window, offers only what still works, and Montrer tout mon écran brings it back", async () => {
      await technician.getByRole("radio", { name: "Contrôler" }).click();
      await technician.locator(".assist-surface.mode-control").waitFor();
      await customer.locator(".assist-card[data-kind=ask-control]").waitFor();
      // The customer now shows a single window: no guidance, no control.
      await customer.evaluate(() => window.__mock.setAnswer("remote_share_state", ""));
      agent.wholeScreen = false;
      try {
        await technician.locator(".assist-surface").waitFor({ state: "detached" });
        assert.equal(await technician.getByRole("radio", { name: "Voir" }).getAttribute("aria-checked"), "true");
        for (const name of ["Montrer", "Annoter", "Contrôler"]) assert.equal(await technician.getByRole("radio", { name }).isDisabled(), true, name);
        // "Montrer tout mon écran" asks for a display again and the console gets its tools back.
        const whole = customer.getByRole("button", { name: "Montrer tout mon écran" });
        await whole.waitFor();
        const captures = await customer.evaluate(() => window.__captures.length);
        await customer.evaluate(() => window.__mock.setAnswer("remote_share_state", "monitor-1"));
        agent.wholeScreen = true;
        await whole.click();
        await until(customer, (n) => window.__captures.length === n + 1, captures);
        await until(
          technician,
          () => [...document.querySelectorAll("[role=radio]")].some((radio) => radio.textContent.includes("Montrer") && !radio.disabled),
          undefined,
          10_000,
        );
      } finally {
        await customer.evaluate(() => window.__mock.setAnswer("remote_share_state", "monitor-1"));
        agent.wholeScreen = true;
      }
    });

    test("a refused control offers Redemander la main, which asks the customer again", async () => {
      await technician.getByRole("radio", { name: "Contrôler" }).click();
      const ask = customer.locator(".assist-card[data-kind=ask-control]");
      await ask.getByRole("button", { name: "Non merci" }).click();
      await technician.locator(".console-status", { hasText: "Le client a refusé la prise en main." }).waitFor();
      await technician.getByRole("button", { name: "Redemander la main" }).click();
      await ask.getByRole("button", { name: "Oui, je lui laisse la main" }).click();
      await technician.locator(".console-status", { hasText: "Vous avez la main." }).waitFor();
      assert.equal(await technician.getByRole("button", { name: "Redemander la main" }).count(), 0);
      await technician.getByRole("radio", { name: "Voir" }).click();
      await customer.locator(".assist-bar[data-kind=sharing]").waitFor();
    });

    test("an expired lease ends the share within 500 ms", async () => {
      const lease = relay.leases("AGENT").at(-1);
      const expiry = Date.parse(lease.expiresAt);
      while (!relay.signals("END", "AGENT").some((entry) => entry.connectionId === lease.connectionId) && Date.now() < expiry + 5_000) {
        await customer.waitForTimeout(25);
      }
      const end = relay.signals("END", "AGENT").find((entry) => entry.connectionId === lease.connectionId);
      assert.ok(end, "no END after the lease expired");
      assert.ok(end.at >= expiry - 50 && end.at - expiry <= 650, `ended ${end.at - expiry} ms after the expiry`);
    });

    test("four failed polls stop the share with the unreachable text", async () => {
      relay.agentLeaseMs = 600_000;
      relay.failPolls.AGENT = 1_000;
      await customer.locator(".assist-bar[data-kind=ready]").getByRole("button", { name: "Montrer mon écran" }).click();
      await customer.locator(".assist-note", { hasText: "Velmo est injoignable : le partage est arrêté." }).waitFor();
      assert.deepEqual(await customer.evaluate(() => window.__violations), []);
      assert.deepEqual(await technician.evaluate(() => window.__mock.refused), []);
    });
  });
}

if (IN_NAMESPACE) twoPages();
