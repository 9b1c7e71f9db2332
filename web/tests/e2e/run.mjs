// npm run test:e2e: builds web/dist when it is missing or older than the sources, then
// runs the browser suites with node's test runner.
import { spawnSync } from "node:child_process";
import { existsSync, readdirSync, statSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, "..", "..");
const npm = process.platform === "win32" ? "npm.cmd" : "npm";

function newestMtime(path) {
  if (!existsSync(path)) return 0;
  const stat = statSync(path);
  if (!stat.isDirectory()) return stat.mtimeMs;
  return readdirSync(path).reduce((newest, name) => Math.max(newest, newestMtime(join(path, name))), stat.mtimeMs);
}

const built = join(web, "dist", "index.html");
const sources = ["src", "scripts", "index.html", "package.json", "package-lock.json", "vite.config.ts", "tsconfig.json"];
const sourceTime = Math.max(...sources.map((name) => newestMtime(join(web, name))));
if (!existsSync(built) || statSync(built).mtimeMs < sourceTime) {
  const build = spawnSync(npm, ["run", "build"], { cwd: web, stdio: "inherit" });
  if (build.status !== 0) process.exit(build.status ?? 1);
}

const files = readdirSync(here)
  .filter((name) => name.endsWith(".test.mjs"))
  .filter((name) => process.argv.length <= 2 || process.argv.slice(2).some((wanted) => name.includes(wanted)))
  .map((name) => join(here, name));
const result = spawnSync(process.execPath, ["--test", "--test-concurrency=2", "--test-reporter=spec", ...files], {
  cwd: web,
  stdio: "inherit",
});
process.exit(result.status ?? 1);
