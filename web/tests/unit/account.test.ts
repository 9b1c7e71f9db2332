import { describe, expect, it } from "vitest";
import { EQUIPMENT_ID_MAX_BYTES, accountSpaceLine, cutUtf8, equipmentChoices, mayAssociate, newEquipmentId, thisDevice } from "../../src/account/accountRules";
import type { BootstrapProfile } from "../../src/types";

const bytes = (text: string) => new TextEncoder().encode(text).length;

describe("the new-equipment id", () => {
  const cases: [string, string, number][] = [
    ["a short name", "Mac de Camille", bytes("nouveau-pc:Mac de Camille")],
    ["200 ASCII letters", "a".repeat(200), 100],
    ["80 accented letters", "é".repeat(80), 99],
    ["a name of emoji", "💻".repeat(40), 99],
    ["decomposed accents", "e\u0301".repeat(40), 11 + 3 * 29],
  ];
  it.each(cases)("%s fits in 100 bytes of UTF-8, cut between characters", (_label, name, expected) => {
    const id = newEquipmentId(name);
    expect(bytes(id)).toBe(expected);
    expect(bytes(id)).toBeLessThanOrEqual(EQUIPMENT_ID_MAX_BYTES);
    expect(id.startsWith("nouveau-pc:")).toBe(true);
    expect(("nouveau-pc:" + name).startsWith(id)).toBe(true);
    // No lone surrogate at the cut, and no letter left without its combining accent.
    expect(/[\uD800-\uDBFF]$/.test(id)).toBe(false);
    if (name.includes("\u0301")) expect(id.endsWith("\u0301")).toBe(true);
  });

  it("keeps a text that fits and cuts to nothing when the first character does not fit", () => {
    expect(cutUtf8("abc", 3)).toBe("abc");
    expect(cutUtf8("é", 1)).toBe("");
  });
});

const profile = (extra: Partial<BootstrapProfile>): BootstrapProfile => ({ user: { id: "u", name: "Camille" }, ...extra });

describe("the account's facts", () => {
  it.each([
    ["OWNER", true],
    ["ADMIN", true],
    ["MEMBER", false],
    [undefined, false],
  ])("a member whose role is %s may associate: %s", (role, expected) => {
    expect(mayAssociate(profile({ organization: { id: "o", membershipRole: role } }))).toBe(expected);
  });

  it.each([
    [{ activeSpace: { name: "Atelier", role: "OWNER" } }, "Atelier · OWNER"],
    [{ organization: { name: "Atelier Durand" } }, "Atelier Durand"],
    [{ activeSpace: { name: "" }, organization: { name: "Atelier Durand" } }, "Atelier Durand"],
    [{}, "Aucun espace client actif"],
  ])("the space line of %j is %s", (extra, expected) => {
    expect(accountSpaceLine(profile(extra as Partial<BootstrapProfile>))).toBe(expected);
  });

  it("lists only equipment entries with a text id and name, and finds this computer by its id", () => {
    const withLists = profile({
      equipment: [{ id: "e1", name: "Portable" }, { id: 7, name: "x" }, null, { id: "e2" }, { id: "", name: "vide" }],
      devices: [{ id: "VR-1", unattendedEnabled: true }, { id: "VR-2" }],
    });
    expect(equipmentChoices(withLists)).toEqual([{ id: "e1", name: "Portable" }]);
    expect(thisDevice(withLists, "VR-2")).toEqual({ id: "VR-2" });
    expect(thisDevice(withLists, "VR-3")).toBeNull();
    expect(thisDevice(withLists, null)).toBeNull();
    expect(thisDevice(null, "VR-1")).toBeNull();
  });
});
