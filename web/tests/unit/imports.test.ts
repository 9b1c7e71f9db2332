// Imports between the page's folders run one way: a folder may use another only when
// that one, directly or through others, never uses it back.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { dirname, join, relative, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const SRC = resolve(dirname(fileURLToPath(import.meta.url)), "../../src");
const IMPORT = /(?:^|\n)\s*(?:import|export)\s[^;]*?from\s+"(\.[^"]+)"|(?:^|\n)\s*import\s+"(\.[^"]+)"/g;

function sources(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.tsx?$/.test(name) ? [path] : [];
  });
}

/** A file's part of the page: its top folder, or the file itself at the top. */
function partOf(path: string): string {
  const [first, ...rest] = relative(SRC, path).split(sep);
  return rest.length > 0 ? first : first.replace(/\.tsx?$/, "");
}

/** Which parts each part imports. */
export function partGraph(files: string[]): Map<string, Set<string>> {
  const graph = new Map<string, Set<string>>();
  for (const file of files) {
    const from = partOf(file);
    const edges = graph.get(from) ?? new Set<string>();
    graph.set(from, edges);
    for (const match of readFileSync(file, "utf8").matchAll(IMPORT)) {
      const to = partOf(resolve(dirname(file), match[1] ?? match[2]));
      if (to !== from) edges.add(to);
    }
  }
  return graph;
}

/** Each cycle as the parts it goes through, the first one repeated at its end. */
export function cycles(graph: Map<string, Set<string>>): string[][] {
  const found: string[][] = [];
  const done = new Set<string>();
  const walk = (part: string, path: string[]) => {
    const at = path.indexOf(part);
    if (at >= 0) {
      found.push([...path.slice(at), part]);
      return;
    }
    if (done.has(part)) return;
    for (const next of graph.get(part) ?? []) walk(next, [...path, part]);
    done.add(part);
  };
  for (const part of [...graph.keys()].sort()) walk(part, []);
  return found;
}

describe("imports between the page's folders", () => {
  it("form no cycle", () => {
    expect(cycles(partGraph(sources(SRC))).map((cycle) => cycle.join(" → "))).toEqual([]);
  });

  it("finds a cycle through several folders", () => {
    const graph = new Map([
      ["frame", new Set(["settings", "bridge"])],
      ["settings", new Set(["account"])],
      ["account", new Set(["frame"])],
      ["bridge", new Set<string>()],
    ]);
    expect(cycles(graph)).toEqual([["account", "frame", "settings", "account"]]);
  });

  it("reads every part of the page", () => {
    const parts = [...partGraph(sources(SRC)).keys()];
    expect(parts).toEqual(expect.arrayContaining(["account", "assistance", "care", "frame", "settings", "shared", "bridge"]));
  });
});
