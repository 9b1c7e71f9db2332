/// <reference types="node" />
// The mock bridge of the browser suites grants each window what tests/capabilities.json
// lists. This reads the application's own capability table from its C++ configuration and
// checks that the copy grants exactly the same, so a call the product refuses fails in the
// browser suites too.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";

const source = readFileSync(new URL("../../../src/core/app_config.cpp", import.meta.url), "utf8");
const copy: Record<string, string[]> = JSON.parse(readFileSync(new URL("../capabilities.json", import.meta.url), "utf8"));

const strings = (text: string) => [...text.matchAll(/"([^"]*)"/g)].map((match) => match[1]);

function body(signature: string): string {
  const start = source.indexOf(signature);
  if (start < 0) throw new Error(`${signature} is not in app_config.cpp`);
  const end = source.indexOf("\n}\n", start);
  return source.slice(start, end);
}

type Permission = { allow: string[]; deny: string[] };

function permissions(): Map<string, Permission> {
  const table = new Map<string, Permission>();
  for (const signature of ["std::vector<Permission> program_permissions()", "std::vector<Permission> framework_permissions()"]) {
    for (const match of body(signature).matchAll(/\{"([^"]+)",\s*\{([^{}]*)\},\s*\{([^{}]*)\}\}/g)) {
      table.set(match[1], { allow: strings(match[2]), deny: strings(match[3]) });
    }
  }
  // Every declared command has a single-command allow and deny permission.
  const declared = strings(body("const std::vector<std::string>& declared_commands()"));
  expect(declared.length).toBeGreaterThan(20);
  for (const command of declared) {
    const name = command.replaceAll("_", "-");
    table.set(`allow-${name}`, { allow: [command], deny: [] });
    table.set(`deny-${name}`, { allow: [], deny: [command] });
  }
  return table;
}

function grantsByWindow(): Record<string, string[]> {
  const table = permissions();
  const capabilities = body("std::vector<Capability> capabilities()");
  const refs = strings(/config\.security\.capability_refs = \{([^}]*)\}/.exec(source)?.[1] ?? "");
  const result: Record<string, string[]> = {};
  for (const [, variable] of capabilities.matchAll(/Capability (\w+);/g)) {
    const identifier = new RegExp(`${variable}\\.identifier = "([^"]+)"`).exec(capabilities)?.[1];
    const windows = strings(new RegExp(`${variable}\\.windows = \\{([^}]*)\\}`).exec(capabilities)?.[1] ?? "");
    const grants = new RegExp(`${variable}\\.permissions = \\{([\\s\\S]*?)\\};`).exec(capabilities)?.[1] ?? "";
    if (!identifier || !refs.includes(identifier)) continue;
    const names = [...grants.matchAll(/grant\("([^"]+)"\)|PermissionGrant\{"([^"]+)"/g)].map((match) => match[1] ?? match[2]);
    const allowed = new Set<string>();
    const denied = new Set<string>();
    for (const name of names) {
      const permission = table.get(name);
      if (!permission) throw new Error(`the capability ${identifier} grants the unknown permission ${name}`);
      permission.allow.forEach((command) => allowed.add(command));
      permission.deny.forEach((command) => denied.add(command));
    }
    for (const window of windows) {
      const list = (result[window] ??= []);
      for (const command of allowed) if (!denied.has(command) && !list.includes(command)) list.push(command);
    }
  }
  return result;
}

describe("the mock bridge's capability table", () => {
  const real = grantsByWindow();

  it("covers the same windows as the application's configuration", () => {
    expect(Object.keys(copy).sort()).toEqual(Object.keys(real).sort());
    expect(Object.keys(real).sort()).toEqual(["assist-banner", "guidance-overlay", "main"]);
  });

  it.each(Object.keys(copy))("grants the window %s exactly what the application grants it", (window) => {
    expect([...copy[window]].sort()).toEqual([...(real[window] ?? [])].sort());
  });

  it("refuses the main window the commands its page must never call", () => {
    for (const command of [
      "enroll_device",
      "set_capture_paused",
      "set_development_role",
      "dudadu_pilot_action",
      "capture_test_frame",
      "probe_h264_encoder",
      "guidance_snapshot",
    ]) {
      expect(real.main).not.toContain(command);
    }
    expect(real["assist-banner"]).not.toContain("plugin:event|listen");
  });
});
