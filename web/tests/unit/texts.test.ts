// The page's own French texts: inside « » the quoted words are held by no-break spaces,
// so a line never breaks between a guillemet and its word.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const SRC = resolve(dirname(fileURLToPath(import.meta.url)), "../../src");

function sources(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.tsx?$/.test(name) ? [path] : [];
  });
}

/** The lines of `text` where a guillemet stands beside a breaking space. */
export function breakingGuillemets(text: string): string[] {
  return text.split("\n").filter((line) => /«[ \t]|[ \t]»/.test(line));
}

describe("guillemets", () => {
  it("finds a breaking space on either side, and passes no-break spaces", () => {
    expect(breakingGuillemets("Ouvrir « Aide »")).toHaveLength(1);
    expect(breakingGuillemets("Ouvrir «\u00a0Aide »")).toHaveLength(1);
    expect(breakingGuillemets("Ouvrir «\u00a0Aide\u00a0»")).toEqual([]);
  });

  it("no text of the page puts a breaking space inside « »", () => {
    const found = sources(SRC).flatMap((path) => breakingGuillemets(readFileSync(path, "utf8")).map((line) => `${relative(SRC, path)}: ${line.trim()}`));
    expect(found).toEqual([]);
  });
});
