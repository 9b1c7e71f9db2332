/// <reference types="node" />
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import {
  bannerHeadline,
  bannerShown,
  diagnosticLines,
  diagnosticRecords,
  diagnosticReport,
  updateButtons,
  updateStatusText,
  versionLine,
} from "../../src/settings/updateRules";
import { asUpdateSnapshot } from "../../src/settings/useUpdateSnapshot";
import type { UpdateSnapshot } from "../../src/types";

const snapshot = (status: string, version: string | null = null): UpdateSnapshot => ({ status, version, lastCheckAtMs: null, error: null });

describe("the update panel", () => {
  // status, status line, check enabled, install shown; the browser suite reads the same table.
  const table: [string, string, boolean, boolean][] = [
    ...JSON.parse(readFileSync(new URL("../update-statuses.json", import.meta.url), "utf8")),
    ["SOMETHING_NEW", "Prêt à vérifier", true, false],
  ];
  it.each(table)("status %j reads %j; check enabled %s, install shown %s", (status, text, check, install) => {
    expect(updateStatusText(snapshot(status))).toBe(text);
    const buttons = updateButtons(snapshot(status), false, true);
    expect(buttons.checkEnabled).toBe(check);
    expect(buttons.installShown).toBe(install);
    expect(buttons.installEnabled).toBe(install);
  });

  it("disables both buttons while busy and the check outside the application", () => {
    expect(updateButtons(snapshot("READY"), true, true)).toEqual({ checkEnabled: false, installShown: true, installEnabled: false });
    expect(updateButtons(null, false, false).checkEnabled).toBe(false);
    expect(updateStatusText(null)).toBe("Les mises à jour nécessitent l’application Windows.");
  });

  it.each([
    [{ appVersion: "0.5.3", environment: "production" }, "Version 0.5.3 · Production"],
    [{ appVersion: "0.5.3", environment: "staging" }, "Version 0.5.3 · Aperçu / Développement"],
    [null, "Version — · Aperçu / Développement"],
  ])("the version line of %j is %s", (info, line) => {
    expect(versionLine(info)).toBe(line);
  });

  it("takes only snapshots whose status is a text", () => {
    expect(asUpdateSnapshot({ status: "READY", version: "0.5.4", lastCheckAtMs: 5, error: null })).toEqual({
      status: "READY",
      version: "0.5.4",
      lastCheckAtMs: 5,
      error: null,
    });
    expect(asUpdateSnapshot({ status: 3 })).toBeNull();
    expect(asUpdateSnapshot(null)).toBeNull();
    expect(asUpdateSnapshot({ status: "OFFLINE", version: 4, lastCheckAtMs: "x", error: 1 })).toEqual(snapshot("OFFLINE"));
  });
});

describe("the update-ready banner", () => {
  it.each([
    ["READY", "0.5.4", true, "Nouvelle version de Mon Velmo (0.5.4) prête."],
    ["READY", null, true, "Nouvelle version de Mon Velmo prête."],
    ["INSTALLING", "0.5.4", true, "Mise à jour de Mon Velmo en cours…"],
  ])("shows for %s (version %s)", (status, version, shown, headline) => {
    expect(bannerShown(snapshot(status, version))).toBe(shown);
    expect(bannerHeadline(snapshot(status, version))).toBe(headline);
  });

  it.each(["", "CHECKING", "DOWNLOADING", "UP_TO_DATE", "WAITING_ASSISTANCE", "OFFLINE", "ERROR"])("hides for %j", (status) => {
    expect(bannerShown(snapshot(status, "0.5.4"))).toBe(false);
  });
});

describe("the journal", () => {
  const at = Date.UTC(2026, 1, 2, 9, 0, 0);
  const records = Array.from({ length: 40 }, (_, index) => ({
    atMs: at + index * 60_000,
    event: `EVENT_${index}`,
    outcome: "SUCCESS",
    ...(index % 2 === 0 ? { status: 200 + index } : {}),
  }));

  it("shows the newest 25 of 40 records, newest first, with their HTTP status", () => {
    const lines = diagnosticLines(records);
    expect(lines).toHaveLength(25);
    expect(lines[0]).toMatch(/^\d\d:\d\d:00 · EVENT_39 · SUCCESS$/);
    expect(lines[1]).toMatch(/ · EVENT_38 · SUCCESS · HTTP 238$/);
    expect(lines[24]).toMatch(/ · EVENT_15 · SUCCESS$/);
  });

  it("keeps only well-formed records and refuses an answer that is not a list", () => {
    expect(diagnosticRecords([records[0], { atMs: "x", event: "A", outcome: "B" }, null, { atMs: 1, event: "A" }])).toEqual([records[0]]);
    expect(diagnosticRecords({ records })).toBeNull();
  });

  it("copies the application, every build field in order, then the records, indented by two blanks", () => {
    const info = { appVersion: "0.5.3", environment: "production", label: "Version interne", serverOrigin: "https://velmo.example" };
    const text = diagnosticReport(info, records.slice(0, 2));
    expect(Object.keys(JSON.parse(text))).toEqual(["application", "appVersion", "environment", "label", "serverOrigin", "events"]);
    expect(JSON.parse(text).events).toEqual(records.slice(0, 2));
    expect(text.split("\n")[1]).toBe('  "application": "Mon Velmo",');
    expect(JSON.parse(diagnosticReport(null, []))).toEqual({ application: "Mon Velmo", events: [] });
  });
});
