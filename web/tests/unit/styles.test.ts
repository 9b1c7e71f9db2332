// The style sheets beside the components: styles.css puts every folder's sheet into the
// one sheet of the build, and no rule names a class that no component renders.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { dirname, join, relative, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const SRC = resolve(dirname(fileURLToPath(import.meta.url)), "../../src");
const ENTRY = join(SRC, "styles.css");

function files(folder: string, pattern: RegExp): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return files(path, pattern);
    return pattern.test(name) ? [path] : [];
  });
}

/** The class names a sheet's selectors use (declarations and comments left out). */
export function selectorClasses(css: string): Set<string> {
  const classes = new Set<string>();
  const bare = css.replace(/\/\*[\s\S]*?\*\//g, "");
  for (const [, prelude] of bare.matchAll(/([^{};]+)\{/g)) {
    if (prelude.trim().startsWith("@")) continue;
    for (const [, name] of prelude.matchAll(/\.(-?[A-Za-z_][\w-]*)/g)) classes.add(name);
  }
  return classes;
}

/**
 * The classes of `classes` that no source names: neither as a word of its own nor through
 * a computed name (`tone-${…}`) whose fixed start it begins with.
 */
export function unusedClasses(classes: Iterable<string>, sources: string[]): string[] {
  const text = sources.join("\n");
  const computed = [...text.matchAll(/([A-Za-z][\w-]*-)\$\{/g)].map((match) => match[1]);
  const named = (name: string) => new RegExp(`(?<![\\w-])${name.replace(/[-]/g, "\\-")}(?![\\w-])`).test(text);
  return [...classes].filter((name) => !named(name) && !computed.some((start) => name.startsWith(start))).sort();
}

const sheets = files(SRC, /\.css$/);
const imported = [...readFileSync(ENTRY, "utf8").matchAll(/@import\s+"([^"]+)"/g)].map((match) => resolve(SRC, match[1]));

describe("the sheets", () => {
  it("styles.css imports every other sheet once, and only sheets that exist", () => {
    const others = sheets.filter((sheet) => sheet !== ENTRY).map((sheet) => relative(SRC, sheet).split(sep).join("/"));
    const listed = imported.map((sheet) => relative(SRC, sheet).split(sep).join("/"));
    expect([...listed].sort()).toEqual([...others].sort());
    expect(new Set(listed).size).toBe(listed.length);
  });

  it("every class a rule names is rendered by the page", () => {
    const sources = files(SRC, /\.tsx?$/).map((file) => readFileSync(file, "utf8"));
    const classes = new Set(sheets.flatMap((sheet) => [...selectorClasses(readFileSync(sheet, "utf8"))]));
    expect(classes.size).toBeGreaterThan(100);
    expect(unusedClasses(classes, sources)).toEqual([]);
  });
});

describe("the search for unused classes", () => {
  it("reads selectors only, inside and outside media blocks", () => {
    const css = `/* .commented {} */ .a, .b:hover > .c-d { color: red; margin: 0.5px; }
      @media (max-width: 760px) { .e .f { width: 1.5em; } } @keyframes k { from { opacity: 0.2; } }`;
    expect([...selectorClasses(css)].sort()).toEqual(["a", "b", "c-d", "e", "f"]);
  });

  it.each([
    ["a class named in a string", 'className="home-card home-card-head"', "home-card-head", []],
    ["a class that only starts another one's name", 'className="home-card-head"', "home-card", ["home-card"]],
    ["a computed class", "className={`tone-${tone}`}", "tone-live", []],
    ["a class nothing renders", 'className="dudadu-panel"', "dudadu-toast", ["dudadu-toast"]],
  ])("%s", (_label, source, name, unused) => {
    expect(unusedClasses([name], [source])).toEqual(unused);
  });
});
