// The page under the production content security policy: it boots and polls for 30 s
// without a single violation, while the policy really is enforced.
import { after, afterEach, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readFileSync, statSync } from "node:fs";
import { brotliCompressSync, constants } from "node:zlib";
import { join } from "node:path";
import { CONNECTED, DIST, baseAnswers, notices, sleep, startHarness } from "./harness.mjs";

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

test("the entry page is the one the native side expects", async (t) => {
  const html = readFileSync(join(DIST, "index.html"), "utf8");
  const paths = [...harness.server.files.keys()];
  const bundle = paths.find((path) => path.endsWith(".js"));
  const sheet = paths.find((path) => path.endsWith(".css"));
  const tags = [...html.matchAll(/<(\w+)([^>]*)>/g)].map((match) => `${match[1]}${match[2].replace(/\s+\/$/, "")}`);
  assert.deepEqual(tags, [
    'html lang="fr"',
    "head",
    'meta charset="UTF-8"',
    'link rel="icon" type="image/png" href="/velmo-logo.png"',
    'meta name="viewport" content="width=device-width, initial-scale=1.0"',
    'meta name="description" content="Mon Velmo, votre ordinateur et vos services Velmo au même endroit."',
    "title",
    `script type="module" crossorigin src="${bundle}"`,
    `link rel="stylesheet" crossorigin href="${sheet}"`,
    "body",
    'div id="root"',
  ]);
  assert.match(html, /^<!doctype html>/i);
  assert.match(bundle, /^\/assets\/[^/]+\.js$/);
  assert.match(sheet, /^\/assets\/[^/]+\.css$/);
  assert.deepEqual(paths.sort(), [
    ...[bundle, sheet].sort(),
    "/fonts/OFL.txt",
    "/fonts/geist-latin.woff2",
    "/index.html",
    "/velmo-dudadu-icon.png",
    "/velmo-logo.png",
  ]);
  // The native side stores every asset Brotli-compressed; keep the bundle small there.
  const compressed = brotliCompressSync(harness.server.files.get(bundle), { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  t.diagnostic(`script bundle: ${harness.server.files.get(bundle).length} bytes, ${compressed} bytes with Brotli`);
  assert.ok(compressed <= 150 * 1024, `the bundle takes ${compressed} bytes with Brotli`);
  const licence = readFileSync(join(DIST, "fonts", "OFL.txt"), "utf8");
  assert.match(licence, /SIL OPEN FONT LICENSE Version 1\.1/);
  for (const image of ["velmo-dudadu-icon.png", "velmo-logo.png"]) {
    const png = readFileSync(join(DIST, image));
    assert.equal(png.readUInt32BE(16), png.readUInt32BE(20), `${image} is square`);
    assert.ok(png.readUInt32BE(16) >= 1254);
  }
});

test("the font is Geist's variable face cut down to Latin", () => {
  const served = join(DIST, "fonts", "geist-latin.woff2");
  const dump = spawnSync("ttx", ["-q", "-t", "cmap", "-t", "fvar", "-t", "name", "-o", "-", served], { encoding: "utf8" });
  assert.equal(dump.status, 0, `ttx (Debian's fonttools) could not read the font: ${dump.stderr}`);
  const codes = new Set([...dump.stdout.matchAll(/<map code="0x([0-9a-f]+)"/g)].map((match) => parseInt(match[1], 16)));
  // French text, its typographic punctuation and the key caps' arrows are all there...
  for (const character of "àâçéèêëîïôûùüÿœæÀÇÉÈŒ’«»…—–·€↑↓\u00a0") {
    assert.ok(codes.has(character.codePointAt(0)), `U+${character.codePointAt(0).toString(16)} is missing`);
  }
  // ...other scripts are not (Cyrillic, Latin Extended-A), and the weight axis stays whole.
  for (const code of [0x410, 0x44f, 0x100, 0x141]) assert.ok(!codes.has(code), `U+${code.toString(16)} should be left out`);
  assert.match(
    dump.stdout,
    /<AxisTag>wght<\/AxisTag>\s*<Flags>0x0<\/Flags>\s*<MinValue>100\.0<\/MinValue>\s*<DefaultValue>400\.0<\/DefaultValue>\s*<MaxValue>900\.0<\/MaxValue>/,
  );
  assert.match(dump.stdout, /<namerecord nameID="1"[^>]*>\s*Geist\s*</);
  const full = join(DIST, "..", "node_modules", "geist", "dist", "fonts", "geist-sans", "Geist-Variable.woff2");
  assert.ok(statSync(served).size < statSync(full).size * 0.7, `${statSync(served).size} bytes against ${statSync(full).size}`);
});

test("boots and polls for 30 s with no policy violation", async () => {
  const answers = { ...baseAnswers(), dudadu_auth_snapshot: CONNECTED, dudadu_notifications: notices(2) };
  answers.dudadu_api = { version: 1, sections: [], team: null, organization: { id: "org-7" } };
  const { page, consoleLines } = await harness.open({ answers, reducedMotion: "no-preference" });
  const fontAnswer = page.waitForResponse((response) => response.url().endsWith("/fonts/geist-latin.woff2"));
  await page.locator(".dudadu-nav-item").first().waitFor();
  await fontAnswer;
  // Walk the frame a little while the polls run: quick search, bell, a portal tab.
  await page.keyboard.press("Control+k");
  await page.keyboard.press("Escape");
  await page.locator(".dudadu-bell").click();
  await page.locator(".dudadu-bell").click();
  await page.locator(".dudadu-nav-item", { hasText: "Aide" }).click();
  await sleep(30_000);

  const state = await page.evaluate(() => ({
    violations: window.__violations,
    snapshots: window.__mock.count("dudadu_auth_snapshot"),
    care: window.__mock.count("dudadu_health_snapshot"),
    fontLoaded: document.fonts.check("14px Geist"),
  }));
  assert.deepEqual(state.violations, []);
  assert.deepEqual(
    consoleLines.filter((line) => /Content Security Policy|Refused to/i.test(line)),
    [],
  );
  assert.deepEqual(
    consoleLines.filter((line) => line.startsWith("pageerror")),
    [],
  );
  assert.ok(state.snapshots >= 28, `only ${state.snapshots} sign-in polls in 30 s`);
  assert.ok(state.care >= 3, `only ${state.care} care polls in 30 s`);
  assert.equal(state.fontLoaded, true);

  // The policy is live: an inline script and a fetch to another host are refused and logged.
  await page.evaluate(() => {
    const script = document.createElement("script");
    script.textContent = "window.__inline = true";
    document.body.append(script);
    fetch("https://velmo.example/api").catch(() => undefined);
  });
  await sleep(300);
  const after = await page.evaluate(() => ({ inline: window.__inline, directives: window.__violations.map((v) => v.directive) }));
  assert.equal(after.inline, undefined);
  assert.ok(after.directives.some((directive) => directive.startsWith("script-src")));
  assert.ok(after.directives.includes("connect-src"));
});
