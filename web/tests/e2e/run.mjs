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

// Each argument selects the files whose name holds it: ctest runs each file on its own by
// its whole name ("frame.test.mjs"), beside the others.
const wanted = process.argv.slice(2);
const files = readdirSync(here)
  .filter((name) => name.endsWith(".test.mjs"))
  .filter((name) => wanted.length === 0 || wanted.some((part) => name.includes(part)))
  .map((name) => join(here, name));
// Without files node's runner would look for tests of its own across the folder.
if (files.length === 0) {
  console.error(`No browser test file matches ${wanted.join(", ")}.`);
  process.exit(1);
}
const result = spawnSync(process.execPath, ["--test", "--test-concurrency=2", "--test-reporter=spec", ...files], {
  cwd: web,
  stdio: "inherit",
});
process.exit(result.status ?? 1);
