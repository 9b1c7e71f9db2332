import { describe, expect, it } from "vitest";
import {
  avatarHue,
  cutText,
  dateTime,
  dayHeading,
  firstName,
  gigabytes,
  initials,
  isMacUserAgent,
  parseDate,
  relativeTime,
  shortDate,
} from "../../src/helpers";
import { cleanError, errorText } from "../../src/bridge";
import { windowKind } from "../../src/boot";
import { MAC_SYSTEM, WINDOWS_SYSTEM, systemRewrite } from "../../src/shared/hostSystem";

// Intl output uses narrow no-break spaces in places; compare on plain spaces.
const plain = (text: string) => text.replace(/[\u202f\u00a0]/g, " ");

describe("gigabytes", () => {
  it.each([
    [1_610_612_736, "1,5 Go"],
    [0, "0 Go"],
    [1_073_741_824, "1 Go"],
    [1_073_741_824 * 1.26, "1,3 Go"],
    [1_073_741_824 * 1536, "1 536 Go"],
  ])("%d bytes read %s", (bytes, text) => {
    expect(plain(gigabytes(bytes))).toBe(text);
  });
});

describe("dates", () => {
  const date = new Date(2026, 2, 9, 8, 5);

  it("parses texts and numbers only", () => {
    expect(parseDate("2026-03-09T08:05:00")?.getTime()).toBe(date.getTime());
    expect(parseDate(date.getTime())?.getTime()).toBe(date.getTime());
    for (const value of [null, undefined, {}, [], true, "not a date", Number.NaN]) expect(parseDate(value)).toBeNull();
  });

  it("formats in French", () => {
    expect(dayHeading(date)).toBe("Lundi 9 mars");
    expect(shortDate(date.getTime())).toBe("9 mars 2026");
    expect(plain(dateTime(date.getTime()))).toMatch(/^9 mars 2026(,| à) 08:05$/);
    expect(shortDate("nonsense")).toBe("");
    expect(dateTime(null)).toBe("");
  });

  const now = new Date(2026, 2, 9, 12, 0).getTime();
  it.each([
    [29_000, "à l’instant"],
    [90_000, "il y a 2 min"],
    [59 * 60_000, "il y a 59 min"],
    [60 * 60_000, "il y a 1 h"],
    [23 * 3_600_000, "il y a 23 h"],
    [24 * 3_600_000, "il y a 1 j"],
    [30 * 86_400_000, "il y a 30 j"],
  ])("relative time %d ms ago is %s", (ago, text) => {
    expect(relativeTime(now - ago, now)).toBe(text);
  });

  it("falls back to the short date after a month, and to nothing for no date", () => {
    expect(relativeTime(now - 45 * 86_400_000, now)).toBe(shortDate(now - 45 * 86_400_000));
    expect(relativeTime("?", now)).toBe("");
  });
});

describe("names", () => {
  it.each([
    ["", "V"],
    ["   ", "V"],
    ["camille", "C"],
    ["jean de la fontaine", "JF"],
    ["  Élodie   Martin ", "ÉM"],
    ["𝒜lice Bob", "𝒜B"],
  ])("initials of %j are %s", (name, text) => {
    expect(initials(name)).toBe(text);
  });

  it.each([
    ["  Camille Durand ", "Camille"],
    ["Solo", "Solo"],
    ["   ", "   "],
  ])("first name of %j is %j", (name, text) => {
    expect(firstName(name)).toBe(text);
  });

  it("hashes names into six avatar hues", () => {
    // hash("ab") = 97 × 31 + 98 = 3105; 3105 mod 6 = 3.
    expect(avatarHue("ab")).toBe(3);
    expect(avatarHue("")).toBe(0);
    // A long name wraps around 32 bits instead of losing precision.
    const long = "Marie-Christine de Saint-Exupéry-Montmorency";
    let hash = 0n;
    for (const character of long) hash = (hash * 31n + BigInt(character.charCodeAt(0))) % 2n ** 32n;
    expect(avatarHue(long)).toBe(Number(hash % 6n));
  });
});

describe("Mac rewrite", () => {
  it("recognises Mac user agents", () => {
    expect(isMacUserAgent("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15")).toBe(true);
    expect(isMacUserAgent("Mozilla/5.0 (X11; Linux x86_64)")).toBe(false);
  });

  it("rewrites every Windows on a Mac only", () => {
    expect(systemRewrite("Démarrage Windows indisponible. Windows !", MAC_SYSTEM)).toBe("Démarrage macOS indisponible. macOS !");
    expect(systemRewrite("Démarrage Windows indisponible.", WINDOWS_SYSTEM)).toBe("Démarrage Windows indisponible.");
  });
});

describe("text cuts", () => {
  it.each([
    ["short", 40, "short"],
    ["x".repeat(50), 40, "x".repeat(40)],
    // The 40th code unit is the first half of an emoji: the emoji goes whole.
    ["x".repeat(39) + "😀tail", 40, "x".repeat(39)],
    ["x".repeat(38) + "😀tail", 40, "x".repeat(38) + "😀"],
  ])("cutText(%j, %d)", (text, limit, expected) => {
    expect(cutText(text, limit)).toBe(expected);
  });
});

describe("error texts", () => {
  it("takes a message or the value and drops a leading Error:", () => {
    expect(errorText("Connexion annulée.")).toBe("Connexion annulée.");
    expect(errorText(new Error("boom"))).toBe("boom");
    expect(cleanError("Error:   Connexion annulée.")).toBe("Connexion annulée.");
    expect(cleanError(new Error("x"))).toBe("x");
  });
});

describe("window kind", () => {
  it.each([
    ["guidance-overlay", "?overlay=banner", "guide"],
    ["assist-banner", "", "banner"],
    ["main", "?overlay=banner", "banner"],
    [undefined, "?overlay=guide", "guide"],
    ["main", "", null],
    [undefined, "?overlay=other", "other"],
  ])("label %s with %j gives %s", (label, search, kind) => {
    expect(windowKind(label, search)).toBe(kind);
  });
});
