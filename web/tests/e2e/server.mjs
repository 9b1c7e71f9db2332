// Serves web/dist on 127.0.0.1 (an ephemeral port) the way the native side serves the
// embedded assets: exact path lookup, the entry page for every unknown path, and the
// production content security policy plus the bundle's hash on HTML answers.
import { createServer } from "node:http";
import { createHash } from "node:crypto";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { extname, join, relative } from "node:path";

export const PRODUCTION_POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: asset: http://asset.localhost; media-src 'self' blob:; connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'; frame-src 'none'; form-action 'none'";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
  ".txt": "text/plain; charset=utf-8",
};

function walk(dir, root = dir, files = new Map()) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) walk(path, root, files);
    else files.set(`/${relative(root, path).split("\\").join("/")}`, readFileSync(path));
  }
  return files;
}

/** The policy an HTML answer carries: the production one with the bundle's digest in script-src. */
export function policyWithHash(policy, bundle) {
  const hash = `'sha256-${createHash("sha256").update(bundle).digest("base64")}'`;
  return policy.replace("script-src 'self'", `script-src 'self' ${hash}`);
}

export async function startServer(distDir) {
  const files = walk(distDir);
  const bundles = [...files.keys()].filter((path) => path.startsWith("/assets/") && path.endsWith(".js"));
  if (bundles.length !== 1) throw new Error(`expected one script bundle, found ${bundles.length}`);
  const policy = policyWithHash(PRODUCTION_POLICY, files.get(bundles[0]));
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? "/", "http://127.0.0.1").pathname);
    const found = files.has(path) ? path : "/index.html";
    const type = TYPES[extname(found)] ?? "application/octet-stream";
    const headers = { "content-type": type, "cache-control": "no-store" };
    if (type.startsWith("text/html")) headers["content-security-policy"] = policy;
    response.writeHead(200, headers);
    response.end(files.get(found));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    policy,
    files,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
