import { describe, expect, it } from "vitest";
import { MAC_SYSTEM, WINDOWS_SYSTEM, hostSystemFrom, sessionStoreText, systemRewrite } from "../../src/account/hostSystem";
import { systemItems } from "../../src/care/systemRules";

const LINUX = { name: "Linux", family: "other" } as const;

describe("the running system", () => {
  it.each([
    ["Linux 6.1.0-18-amd64", true, LINUX],
    ["  Linux 6.1.0-18-amd64 ", false, LINUX],
    ["FreeBSD 14.0-RELEASE", true, { name: "FreeBSD", family: "other" }],
    ["Darwin 23.4.0", true, MAC_SYSTEM],
    ["macos", true, MAC_SYSTEM],
    ["Windows_NT 10.0", false, WINDOWS_SYSTEM],
    ["", true, MAC_SYSTEM],
    [undefined, false, WINDOWS_SYSTEM],
    [42, true, MAC_SYSTEM],
    ["<b>x</b> 1", true, MAC_SYSTEM],
  ])("the version text %j with a Mac user agent %s", (osVersion, mac, expected) => {
    expect(hostSystemFrom(osVersion, mac)).toEqual(expected);
  });

  it("names the facility this system really uses", () => {
    expect(sessionStoreText(LINUX)).toBe(
      "Votre session Velmo ID est protégée par le trousseau de clés de votre session (Secret Service). Aucun mot de passe n’est enregistré par Mon Velmo.",
    );
    expect(sessionStoreText(MAC_SYSTEM)).toContain("le Trousseau de macOS");
    expect(sessionStoreText(WINDOWS_SYSTEM)).toContain("protégée par Windows");
    expect(systemRewrite("Informations Windows collectées localement", LINUX)).toBe("Informations Linux collectées localement");
    expect(systemRewrite("Informations Windows collectées localement", MAC_SYSTEM)).toBe("Informations macOS collectées localement");
    expect(systemRewrite("Informations Windows collectées localement", WINDOWS_SYSTEM)).toBe("Informations Windows collectées localement");
    const firewall = (host: Parameters<typeof systemItems>[1]) => systemItems({ firewallEnabled: true }, host).find((item) => item.key === "firewall");
    expect(firewall(LINUX)).toMatchObject({ label: "Pare-feu du système", value: "Activé" });
    expect(firewall(MAC_SYSTEM)).toMatchObject({ label: "Coupe-feu macOS", value: "Activé" });
    expect(firewall(WINDOWS_SYSTEM)).toMatchObject({ label: "Pare-feu Windows", value: "Actif sur tous les réseaux" });
    // A Linux build answers a Mac's measures: six items.
    expect(systemItems({}, LINUX).map((item) => item.key)).toEqual(systemItems({}, true).map((item) => item.key));
  });
});
