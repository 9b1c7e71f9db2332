// The technician's console in Debian's Chromium, for the tests and the bench of an
// assistance whose customer is the real program: the built page with a stand-in bridge
// whose provider resources go to the local provider over HTTPS (the test authority, a
// technician's token), as the program's own proxy sends them. It walks the technician's
// side and reports each state reached as one JSON line on its output:
//   {"step": "video", width, height}      the customer's screen plays in the console
//   {"step": "patch", patch, delay}       a received frame shows the patch (share of its area) and its time code
//   {"step": "drawn"}                     a frame was drawn in "Annoter"; it stays until the file "guided" is there
//   {"step": "asked-control"}             "Contrôler" chosen: the customer is asked
//   {"step": "moved", x, y}               control granted, the pointer sent to (x, y) of the picture
//   {"step": "bench", ...}                the bench's figures (RTC_BENCH_SECONDS set)
//   {"step": "bench-N", ...}              the same measure again, once the file "again-N" is there
//   {"step": "static", decoded}           frames decoded over RTC_STATIC_SECONDS (else as long again), once the file "static" is there
//   {"step": "ended"}                     the console shows no screen any more
//   {"error": "..."}                      a state was not reached; the run ends with status 1
// Environment: RTC_WEB (the web folder), RTC_ORIGIN, RTC_CA, RTC_WORK (a folder where the
// file "guided" lets the console leave "Annoter", "end" asks it to end the assistance,
// "quit" to leave), RTC_SHOTS,
// RTC_LAYOUT (the patch's layout as JSON), RTC_BENCH_SECONDS, RTC_GUIDE (0: no drawing),
// RTC_CONTROL (0: no control asked).
import { readFileSync, existsSync, mkdirSync } from "node:fs";
import { request } from "node:https";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const web = process.env.RTC_WEB;
const work = process.env.RTC_WORK;
const shots = process.env.RTC_SHOTS;
const layout = JSON.parse(process.env.RTC_LAYOUT);
const origin = new URL(process.env.RTC_ORIGIN);
const ca = readFileSync(process.env.RTC_CA);
const here = new URL(".", import.meta.url);
const load = (path) => import(pathToFileURL(join(web, path)).href);
const { chromium } = await import(
  pathToFileURL(join(web, "node_modules/playwright-core/index.mjs")).href
);
const {
  CHROMIUM,
  chromiumArgs,
  DIST,
  SAFARI_MAC_UA,
  CONNECTED,
  STATE_LIMIT,
  baseAnswers,
  openTab,
} = await load("tests/e2e/harness.mjs");
const { GRANTS, installMockBridge } = await load("tests/e2e/mockBridge.mjs");
const { startServer } = await load("tests/e2e/server.mjs");
const { installTiming } = await load("tests/e2e/assistHarness.mjs");
const reader = readFileSync(new URL("frame_reader.js", here), "utf8");

const say = (line) => process.stdout.write(`${JSON.stringify(line)}\n`);

/** One exchange with the provider as the program's proxy makes it. */
function provider(method, path, body, query) {
  return new Promise((resolve, reject) => {
    const search = query ? `?${new URLSearchParams(query)}` : "";
    const payload = body === undefined ? undefined : JSON.stringify(body);
    const call = request(
      {
        host: origin.hostname,
        port: origin.port,
        method,
        path: `/api/desktop/v1/${path}${search}`,
        ca,
        headers: {
          authorization: "Bearer technicien",
          ...(payload ? { "content-type": "application/json" } : {}),
        },
      },
      (answer) => {
        let text = "";
        answer.setEncoding("utf8");
        answer.on("data", (chunk) => (text += chunk));
        answer.on("end", () => {
          const value = text ? JSON.parse(text) : null;
          if (answer.statusCode >= 200 && answer.statusCode < 300)
            resolve(value);
          else reject(value?.error ?? `HTTP ${answer.statusCode}`);
        });
      },
    );
    call.on("error", (error) => reject(String(error)));
    if (payload) call.write(payload);
    call.end();
  });
}

async function resource(name, body) {
  switch (name) {
    case "navigation":
      return {
        version: 1,
        sections: [],
        team: { remoteConsole: true, adminUrl: null },
        organization: { id: "org-7" },
      };
    case "remote-technician":
      return provider("GET", "remote/technician");
    case "remote-technician-end":
      return provider("POST", "remote/technician", body);
    case "remote-transport":
      return provider("POST", "remote/transport", body);
    case "remote-signals": {
      const { role, sessionId, connectionId, after } = body;
      return provider("GET", "remote/transport", undefined, {
        role,
        sessionId,
        connectionId,
        after: String(after),
      });
    }
    default:
      throw "Service Mon Velmo non disponible.";
  }
}

async function until(what, check, limit) {
  const deadline = Date.now() + limit;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline)
      throw new Error(`${what} not reached within ${limit} ms`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

const server = await startServer(DIST);
// Loopback candidates allowed and not hidden behind mDNS names.
const browser = await chromium.launch({
  executablePath: CHROMIUM,
  headless: true,
  args: chromiumArgs({
    disable: ["WebRtcHideLocalIpsWithMdns"],
    extra: ["--allow-loopback-in-peer-connection"],
  }),
});
let status = 0;
const lines = [];
try {
  const context = await browser.newContext({
    viewport: { width: 1280, height: 860 },
    locale: "fr-FR",
    userAgent: SAFARI_MAC_UA,
  });
  await context.route("**/*", (route) =>
    route.request().url().startsWith(server.origin)
      ? route.continue()
      : route.abort("blockedbyclient"),
  );
  const page = await context.newPage();
  // Every wait is for a state; the browser suites' limit only ends one that never comes.
  page.setDefaultTimeout(STATE_LIMIT);
  page.on("console", (message) =>
    lines.push(`${message.type()}: ${message.text()}`),
  );
  page.on("pageerror", (failure) =>
    lines.push(`pageerror: ${failure.message}`),
  );
  await page.exposeFunction("__assist", async ({ name, args }) => {
    try {
      if (name === "dudadu_api")
        return { value: await resource(args.resource, args.body) };
      return { error: `unexpected ${name}` };
    } catch (error) {
      return { error: String(error) };
    }
  });
  await page.addInitScript(installMockBridge, {
    label: "main",
    answers: {
      ...baseAnswers(),
      dudadu_auth_snapshot: CONNECTED,
      dudadu_api: { $bridge: "__assist" },
    },
    grants: GRANTS,
  });
  await page.addInitScript(installTiming, {
    signalPoll: 200,
    contextPoll: 1_000,
  });
  await page.addInitScript(reader);
  // The console's peer connections, for their received-frame counts.
  await page.addInitScript(() => {
    window.__peers = [];
    const Original = window.RTCPeerConnection;
    window.RTCPeerConnection = class extends Original {
      constructor(...args) {
        super(...args);
        window.__peers.push(this);
      }
    };
  });
  await page.goto(`${server.origin}/index.html`);
  await openTab(page, "Équipe Velmo", "Aider un client");

  const video = "video.viewer-video";
  const playing = await until(
    "the customer's video",
    () =>
      page.evaluate((css) => {
        const element = document.querySelector(css);
        return element &&
          !element.paused &&
          element.readyState >= 2 &&
          element.videoWidth > 0
          ? { width: element.videoWidth, height: element.videoHeight }
          : null;
      }, video),
    90_000,
  );
  say({ step: "video", ...playing });
  // A frame of the video that shows the patch, or null.
  const patchFrame = () =>
    page.evaluate(
      ([css, wanted]) => {
        const frame = window.__rtcFrames.read(
          document.querySelector(css),
          wanted,
        );
        return frame && frame.patch > 0.5 ? frame : null;
      },
      [video, layout],
    );
  const seen = await until("a frame with the patch", patchFrame, 20_000);
  say({ step: "patch", patch: seen.patch, delay: seen.delay });
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: join(shots, "rtc-console-video.png") });

  const seconds = Number(process.env.RTC_BENCH_SECONDS || 0);
  if (seconds > 0) {
    const decoded = () =>
      page.evaluate(() =>
        window.__peers
          .at(-1)
          .getStats()
          .then(
            (stats) =>
              [...stats.values()].find(
                (entry) =>
                  entry.type === "inbound-rtp" && entry.kind === "video",
              )?.framesDecoded ?? 0,
          ),
      );
    const links = () => page.evaluate(() => window.__peers.length);
    // A link made again during a measure (the customer's program or this page lost the
    // first one) restarts the video and its counters: such a measure says nothing of one
    // link's delays. It is taken again, up to three times in all, on the new link once
    // its video shows the patch, and the step says how many links it met.
    const measure = async (span) => {
      for (let attempt = 1; ; attempt++) {
        const linksBefore = await links();
        const framesBefore = await decoded();
        await page.evaluate(
          ([css, wanted]) =>
            window.__rtcFrames.start(document.querySelector(css), wanted),
          [video, layout],
        );
        await new Promise((resolve) => setTimeout(resolve, span * 1000));
        const figures = await page.evaluate(() => window.__rtcFrames.stop());
        const framesAfter = await decoded();
        const remade = (await links()) !== linksBefore;
        if (!remade || attempt === 3)
          return {
            ...figures,
            decoded: framesAfter - framesBefore,
            attempts: attempt,
            remade,
          };
        await until(
          "a frame with the patch on the new link",
          patchFrame,
          STATE_LIMIT,
        );
      }
    };
    say({ step: "bench", seconds, ...(await measure(seconds)) });
    // The bench may ask for the measure again (the files "again-2", "again-3"), each said
    // as "bench-2", "bench-3"; then for a static screen: it stops the patch's clock and
    // asks through the file "static".
    for (let again = 2; ; again++) {
      const asked = await until(
        "the static screen or another measure",
        () =>
          (existsSync(join(work, "static")) && "static") ||
          (existsSync(join(work, `again-${again}`)) && "again"),
        60_000,
      );
      if (asked === "static") break;
      say({ step: `bench-${again}`, seconds, ...(await measure(seconds)) });
    }
    const still = Number(process.env.RTC_STATIC_SECONDS || 0) || seconds;
    const { decoded: stillDecoded, attempts, remade } = await measure(still);
    say({
      step: "static",
      seconds: still,
      decoded: stillDecoded,
      attempts,
      remade,
    });
  } else if (process.env.RTC_GUIDE !== "0") {
    await page.getByRole("radio", { name: "Annoter" }).click();
    await page.getByRole("button", { name: "Cadre" }).click();
    const surface = page.locator(".assist-surface.mode-annotate");
    const box = await surface.boundingBox();
    await page.mouse.move(box.x + box.width * 0.3, box.y + box.height * 0.3);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.7, box.y + box.height * 0.7, {
      steps: 5,
    });
    await page.mouse.up();
    say({ step: "drawn" });
    // Leaving "Annoter" takes the drawing off the customer's screen: the console keeps it
    // there until the test has looked, however long a loaded machine makes that.
    if (process.env.RTC_CONTROL !== "0")
      await until(
        "the drawing seen",
        () =>
          existsSync(join(work, "guided")) || existsSync(join(work, "quit")),
        120_000,
      );
  }
  if (seconds === 0 && process.env.RTC_CONTROL !== "0") {
    await page.getByRole("radio", { name: "Contrôler" }).click();
    say({ step: "asked-control" });
    await page
      .locator(".console-status", { hasText: "Vous avez la main." })
      .waitFor();
    await page.locator(".assist-surface.mode-control.controlling").waitFor();
    // The picture as shown: the video scales it into its box keeping its shape, so the
    // point aimed at is a share of the picture, not of the box around it.
    const shown = await page.evaluate(() => {
      const video = document.querySelector("video");
      const box = video.getBoundingClientRect();
      const scale = Math.min(
        box.width / video.videoWidth,
        box.height / video.videoHeight,
      );
      const width = video.videoWidth * scale,
        height = video.videoHeight * scale;
      return {
        x: box.x + (box.width - width) / 2,
        y: box.y + (box.height - height) / 2,
        width,
        height,
      };
    });
    const target = { x: 0.25, y: 0.75 };
    const aimX = shown.x + shown.width * target.x,
      aimY = shown.y + shown.height * target.y;
    await page.mouse.move(aimX, aimY, { steps: 3 });
    say({ step: "moved", ...target });
    // A technician's hand goes on moving: input the customer's side took for the user's own
    // (their click on "Oui" among it) pauses control a few seconds, and the moves after the
    // pause land. Small steps around the point until the test asks for the end.
    const stopped = () =>
      existsSync(join(work, "end")) || existsSync(join(work, "quit"));
    for (let step = 0; step < 100 && !stopped(); ++step) {
      await new Promise((resolve) => setTimeout(resolve, 300));
      await page.mouse.move(aimX + (step % 2 === 0 ? 1 : 0), aimY);
    }
  }

  // The customer's end shows as a console without a screen; the test asks for the
  // technician's own end, or lets the console go, through a file.
  const idle = () =>
    page.evaluate(() => document.querySelector(".viewer-idle") !== null);
  await until(
    "the end",
    async () =>
      existsSync(join(work, "end")) ||
      existsSync(join(work, "quit")) ||
      (await idle()),
    120_000,
  );
  if (existsSync(join(work, "end"))) {
    await page
      .getByRole("button", { name: "Terminer l’assistance" })
      .first()
      .click();
    await page.getByRole("button", { name: "Oui, terminer" }).click();
  }
  if (!existsSync(join(work, "quit"))) {
    await page.locator(".viewer-idle").waitFor();
    say({ step: "ended" });
  }
} catch (error) {
  // What the console showed and what its link received, for the failure's message.
  const state = await browser
    .contexts()[0]
    ?.pages()[0]
    ?.evaluate(async () => {
      const video = document.querySelector("video.viewer-video");
      const peer = window.__peers?.at(-1);
      const stats = peer
        ? [...(await peer.getStats()).values()].filter((entry) =>
            ["inbound-rtp", "candidate-pair", "transport"].includes(entry.type),
          )
        : [];
      return {
        status: document.querySelector(".console-status")?.textContent ?? null,
        viewer:
          document
            .querySelector(".console-viewer, .viewer")
            ?.textContent?.slice(0, 200) ?? null,
        video: video
          ? {
              paused: video.paused,
              readyState: video.readyState,
              width: video.videoWidth,
              height: video.videoHeight,
              error: video.error?.message ?? null,
            }
          : null,
        peers: window.__peers?.length ?? 0,
        connection: peer?.connectionState ?? null,
        ice: peer?.iceConnectionState ?? null,
        stats: stats.map(
          ({
            type,
            state,
            framesReceived,
            framesDecoded,
            bytesReceived,
            codecId,
            packetsLost,
            keyFramesDecoded,
          }) => ({
            type,
            state,
            framesReceived,
            framesDecoded,
            bytesReceived,
            codecId,
            packetsLost,
            keyFramesDecoded,
          }),
        ),
      };
    })
    .catch((failure) => String(failure));
  say({ error: String(error?.stack ?? error), state, lines: lines.slice(-30) });
  status = 1;
} finally {
  await browser.close().catch(() => undefined);
  await server.close();
}
process.exit(status);
