// Starts the static server and Debian's Chromium for one test file, and opens pages of
// the built interface with a scripted native bridge (or none, as in an ordinary browser).
import { existsSync, mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";
import { chromium } from "playwright-core";
import { startServer } from "./server.mjs";
import { GRANTS, installMockBridge, installViolationLog } from "./mockBridge.mjs";

const web = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
/** The limit of a wait for a state in the browser suites (a click, a load, a text). */
export const STATE_LIMIT = 60_000;

export const DIST = join(web, "dist");
export const ARTEFACTS = join(web, "test-results");
export const CHROMIUM = "/usr/bin/chromium";

export const SAFARI_MAC_UA = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Safari/605.1.15";

// Chromium keeps only the last --disable-features it is given, and Playwright gives its own
// list before ours: ours repeats Playwright's (playwright-core 1.66, locked) and adds the
// browser's own pages that headless Chromium still builds for every window, each in a
// renderer of its own, and the spare renderer it starts ahead of the next page. None of
// them is ever shown here, and they took more processor time than the pages under test.
const PLAYWRIGHT_DISABLED_FEATURES = [
  "AvoidUnnecessaryBeforeUnloadCheckSync",
  "DestroyProfileOnBrowserClose",
  "HttpsUpgrades",
  "HttpsFirstBalancedModeAutoEnable",
  "LensOverlay",
  "MediaRouter",
  "PaintHolding",
  "SuppressFullscreenFromUnfocusedView",
  "ThirdPartyStoragePartitioning",
  "AvoidCorsURLLoaderRestartOnRedirect",
  "TcpPortRandomizationWin",
  "OptimizationHints",
  "NetworkTimeServiceQuerying",
  "AimEnabled",
  "PreconnectToSearch",
  "msForceBrowserSignIn",
  "msEdgeUpdateLaunchServicesPreferredVersion",
];
const playwrightVersion = createRequire(import.meta.url)("playwright-core/package.json").version;
const UNSHOWN_FEATURES = ["WebUIOmniboxPopup", "WebUIOmniboxAimPopup", "SpareRendererForSitePerProcess"];

/** Chromium's arguments for these suites; `disable` adds features to turn off. */
export function chromiumArgs({ disable = [], extra = [] } = {}) {
  const features = [...PLAYWRIGHT_DISABLED_FEATURES, ...UNSHOWN_FEATURES, ...disable];
  return [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    `--disable-features=${features.join(",")}`,
    ...extra,
  ];
}

const CHROMIUM_ARGS = chromiumArgs();

export const SIGNED_OUT = { signedIn: false, connected: false, pending: false, error: null, profile: null };

export const PROFILE = {
  user: { id: "user-42", name: "Camille Durand", email: "camille@example.test" },
  organization: { id: "org-7", name: "Atelier Durand", membershipRole: "OWNER" },
  activeSpace: { id: "client:org-7", name: "Atelier Durand", scope: "CLIENT", role: "OWNER" },
  spaces: [{ id: "client:org-7", name: "Atelier Durand", scope: "CLIENT" }],
  equipment: [],
  usage: { interventions: 3, reports: 1, invoices: 2, documents: 4, sites: 0 },
};

export const CONNECTED = { signedIn: true, connected: true, pending: false, error: null, profile: PROFILE };

/** Answers of a quiet, signed-out desktop application. */
export function baseAnswers() {
  return {
    dudadu_auth_snapshot: SIGNED_OUT,
    dudadu_computer_info: {
      name: "Mac de Camille",
      os: "macOS",
      architecture: "x86_64",
      logicalProcessors: 8,
      memoryTotal: 17_179_869_184,
      memoryAvailable: 6_442_450_944,
      diskTotal: 499_963_174_912,
      diskAvailable: 201_863_462_912,
      disk: "Macintosh HD",
    },
    dudadu_build_info: {
      appVersion: "0.5.3",
      environment: "production",
      label: "Version interne",
      serverOrigin: "https://velmo.example",
      healthProtocol: 1,
      apiVersion: 1,
      simulatorAvailable: false,
    },
    dudadu_health_snapshot: {
      simulation: null,
      health: null,
      deviceId: null,
      connected: false,
      lastSentAtMs: null,
      nextRetryAtMs: null,
      error: null,
      trayAvailable: true,
      notificationError: null,
      alerts: [],
    },
    dudadu_preferences: {
      version: 1,
      autostart: true,
      assistanceNotifications: true,
      healthNotifications: true,
      updateNotifications: true,
      informationNotifications: true,
      automaticUpdates: true,
      healthSharingEnabled: true,
      notificationsEnabled: true,
      collectionIntervalSeconds: 300,
      backupReminderSnoozedUntilMs: 0,
    },
    dudadu_notifications: [],
    dudadu_api: { $error: "Connectez-vous avec Velmo ID." },
    dudadu_update_snapshot: { status: "", version: null, lastCheckAtMs: null, error: null },
    // What the native installation answers with nothing ready to install.
    dudadu_update_install: { $error: "Aucune mise à jour signée prête." },
    get_device_identity: { deviceId: "VR-0123456789ABCDEF0123456789ABCDEF", deviceName: "Mac de Camille", os: "macos" },
    get_enrollment_state: null,
  };
}

/** The calls of one command made so far, with their arguments and page times. */
export function callsOf(page, name) {
  return page.evaluate((command) => window.__mock.calls.filter((call) => call.name === command), name);
}

/** Opens a section, then one of its tabs by name. */
export async function openTab(page, section, tab) {
  await page.locator(".dudadu-nav-item", { hasText: section }).click();
  if (tab) await page.getByRole("tab", { name: tab, exact: true }).click();
}

export function notices(unread, read = 0) {
  const make = (index, isRead) => ({
    id: `n${index}`,
    title: `Notice ${index}`,
    message: "",
    backendId: null,
    ownerUserId: null,
    readSynced: false,
    section: "Accueil",
    createdAtMs: 1_770_000_000_000 + index,
    read: isRead,
  });
  return [...Array.from({ length: unread }, (_, i) => make(i, false)), ...Array.from({ length: read }, (_, i) => make(unread + i, true))];
}

export async function startHarness() {
  if (!playwrightVersion.startsWith("1.66.")) {
    throw new Error(
      `playwright-core ${playwrightVersion}: compare its own --disable-features list with PLAYWRIGHT_DISABLED_FEATURES in harness.mjs, then the version here.`,
    );
  }
  if (!existsSync(join(DIST, "index.html"))) throw new Error("web/dist is missing: run npm run build first.");
  if (!existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing: install the Debian package chromium (scripts/setup).`);
  mkdirSync(ARTEFACTS, { recursive: true });
  const server = await startServer(DIST);
  // Playwright gives each launch a fresh temporary --user-data-dir of its own.
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  const contexts = new Set();

  /**
   * Opens the interface. `native` false gives an ordinary browser (optionally with a
   * `channel` object that is present but not flagged); `label` and `answers` script the
   * bridge; `storage` seeds local storage before the page script runs.
   */
  async function open(options = {}) {
    const {
      native = true,
      label = "main",
      answers = baseAnswers(),
      query = "",
      path = "/index.html",
      width = 1200,
      height = 780,
      colorScheme = "light",
      reducedMotion = "reduce",
      storage = null,
      fakeChannel = false,
    } = options;
    const context = await browser.newContext({
      viewport: { width, height },
      locale: "fr-FR",
      timezoneId: "Europe/Paris",
      userAgent: SAFARI_MAC_UA,
      colorScheme,
      reducedMotion,
      serviceWorkers: "block",
    });
    contexts.add(context);
    // Nothing leaves the loopback server.
    await context.route("**/*", (route) => (route.request().url().startsWith(server.origin) ? route.continue() : route.abort("blockedbyclient")));
    const page = await context.newPage();
    // Every wait is for a state; its limit only ends a wait that will never be met, so it
    // stays far above what a busy machine takes to click, load or paint.
    page.setDefaultTimeout(STATE_LIMIT);
    const consoleLines = [];
    page.on("console", (message) => consoleLines.push(`${message.type()}: ${message.text()}`));
    page.on("pageerror", (error) => consoleLines.push(`pageerror: ${error.message}`));
    await page.addInitScript(installViolationLog);
    if (storage) {
      await page.addInitScript((entries) => {
        if (sessionStorage.getItem("__seeded")) return;
        sessionStorage.setItem("__seeded", "1");
        for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
      }, storage);
    }
    if (native) await page.addInitScript(installMockBridge, { label, answers, grants: GRANTS });
    else if (fakeChannel) {
      await page.addInitScript(() => {
        window.__outsideCalls = [];
        window.__VELMO__ = {
          present: false,
          invoke: (name) => {
            window.__outsideCalls.push(name);
            return Promise.resolve(null);
          },
          listen: (name) => {
            window.__outsideCalls.push(`listen:${name}`);
            return Promise.resolve(() => undefined);
          },
        };
      });
    }
    await page.goto(`${server.origin}${path}${query}`);
    return { context, page, consoleLines };
  }

  /**
   * Closes the pages a test opened, once it is over: a page left open goes on polling and
   * painting through every later test of its file.
   */
  async function closePages() {
    for (const context of contexts) await context.close().catch(() => undefined);
    contexts.clear();
  }

  async function close() {
    await closePages();
    await browser.close().catch(() => undefined);
    await server.close();
  }

  return { server, browser, open, closePages, close };
}

/** Waits until fn() is truthy in the page, or fails after the timeout. */
export async function until(page, fn, arg, timeout = STATE_LIMIT) {
  await page.waitForFunction(fn, arg, { timeout, polling: 50 });
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
