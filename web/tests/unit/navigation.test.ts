import { describe, expect, it } from "vitest";
import {
  INITIAL_NAVIGATION,
  applyOpenTarget,
  derive,
  findPortalTab,
  isAccountPage,
  resolveOpenPage,
  resolvePortalLocation,
  resolvePortalPath,
  type NavigationState,
} from "../../src/navigation/resolve";
import { acceptAnswer } from "../../src/navigation/answer";
import { buildGroups, buildModel, firstPage } from "../../src/navigation/groups";
import { cacheOwner, cacheStorageKey, decodeCacheEntry, encodeCacheEntry, navigationKey } from "../../src/navigation/cache";
import { defaultSections } from "../../src/navigation/defaults";
import { isInAppLink, isPortalLink, isWebTabPath } from "../../src/navigation/paths";
import type { Group } from "../../src/navigation/model";
import { fold, searchEntries } from "../../src/navigation/search";
import type { BootstrapProfile } from "../../src/types";

const serverTab = (key: string, label: string, target: Record<string, unknown>) => ({ key, label, ...target });
const answer = (sections: unknown[], extra: Record<string, unknown> = {}) => ({
  version: 1,
  sections,
  team: null,
  organization: { id: "org-1" },
  ...extra,
});
const groupsOf = (value: unknown, profile: BootstrapProfile | null = null) => buildModel(acceptAnswer(value), profile).groups;
const labels = (groups: Group[]) => groups.flatMap((group) => group.items.map((section) => section.label));
const tabKeys = (groups: Group[], label: string) =>
  groups
    .flatMap((group) => group.items)
    .find((section) => section.label === label)
    ?.tabs.map((entry) => entry.key);

describe("accepting a navigation answer", () => {
  it.each([
    ["version 2", { version: 2, sections: [], team: null }],
    ["no team", { version: 1, sections: [] }],
    ["sections not a list", { version: 1, sections: {}, team: null }],
    ["team a text", { version: 1, sections: [], team: "yes" }],
    ["team a list", { version: 1, sections: [], team: [] }],
    ["a list", []],
    ["null", null],
    ["version as text", { version: "1", sections: [], team: null }],
  ])("refuses %s", (_name, value) => {
    expect(acceptAnswer(value)).toBeNull();
  });

  it("accepts version 1 with team null or an object, keeping only what the page reads", () => {
    const accepted = acceptAnswer({
      version: 1,
      sections: [{ key: "a", label: "A", icon: "home", description: "d", tabs: [], secret: "x" }],
      team: { remoteConsole: true, adminUrl: "https://admin.example", token: "t" },
      organization: { id: "o", name: "Org", billing: { iban: "FR76" } },
      extra: "dropped",
    });
    expect(accepted).toEqual({
      version: 1,
      sections: [{ key: "a", label: "A", icon: "home", description: "d", tabs: [] }],
      team: { remoteConsole: true, adminUrl: "https://admin.example" },
      organization: true,
    });
    expect(JSON.stringify(accepted)).not.toMatch(/FR76|token|secret|dropped/);
  });
});

describe("sections and tabs from the server", () => {
  it("keeps valid tabs and drops invalid ones", () => {
    const groups = groupsOf(
      answer([
        {
          key: "s",
          label: "Section",
          icon: "globe",
          tabs: [
            serverTab("a", "Native", { native: "computer-storage" }),
            serverTab("b", "Team", { native: "team-console" }),
            serverTab("c", "Unknown screen", { native: "nowhere" }),
            serverTab("d", "Web", { href: "/mon-velmo/factures" }),
            serverTab("e", "Query", { href: "/mon-velmo/factures?x=1" }),
            serverTab("f", "Dots", { href: "/mon-velmo/../admin" }),
            serverTab("g", "Outside", { href: "/admin" }),
            serverTab("h", "Empty segment", { href: "/mon-velmo//x" }),
            { key: 1, label: "Bad key", href: "/mon-velmo" },
            { key: "i", href: "/mon-velmo" },
            serverTab("j", "Keywords", { href: "/mon-velmo/x", keywords: "facture" }),
          ],
        },
        { key: "gone", label: "Every tab dropped", tabs: [serverTab("x", "X", { href: "/mon-velmo?q" })] },
        { key: "notabs", label: "No tab list" },
        { label: "No key", tabs: [serverTab("x", "X", { native: "home" })] },
      ]),
    );
    // The built-in account section follows, as the server gave none.
    expect(labels(groups)).toEqual(["Section", "Mon compte"]);
    expect(tabKeys(groups, "Section")).toEqual(["a", "d", "j"]);
    expect(groups[0].items[0].icon).toBe("globe");
    expect(groups[0].items[0].tabs[2].keywords).toBe("facture");
  });

  it("cuts labels and reads at most 20 sections and 12 tabs", () => {
    const manyTabs = Array.from({ length: 15 }, (_, i) => serverTab(`t${i}`, `Tab ${i}`, { native: "home" }));
    const sections = Array.from({ length: 25 }, (_, i) => ({ key: `s${i}`, label: `S${i}`, tabs: manyTabs }));
    sections[0] = { key: "long", label: "L".repeat(50), tabs: [serverTab("t", "T".repeat(70), { native: "home" })] };
    const groups = groupsOf(answer(sections));
    const all = groups.flatMap((group) => group.items).filter((section) => !section.hidden);
    expect(all).toHaveLength(20);
    expect(all[0].label).toBe("L".repeat(40));
    expect(all[0].tabs[0].label).toBe("T".repeat(60));
    expect(all[1].tabs).toHaveLength(12);
  });

  it("counts the 20 sections read, not the 20 kept, and falls back to the default when none is kept", () => {
    const bad = Array.from({ length: 20 }, (_, i) => ({ key: `bad${i}`, label: "Bad", tabs: [] }));
    const groups = groupsOf(answer([...bad, { key: "late", label: "Late", tabs: [serverTab("a", "A", { native: "home" })] }]));
    expect(labels(groups)).not.toContain("Late");
    expect(labels(groups)).toEqual(labels(buildGroups(defaultSections(null), null)));
  });

  it("maps icon names, with sparkles for unknown ones", () => {
    const groups = groupsOf(
      answer([
        { key: "a", label: "A", icon: "building", tabs: [serverTab("t", "T", { native: "home" })] },
        { key: "b", label: "B", icon: "toString", tabs: [serverTab("t", "T", { native: "home" })] },
        { key: "c", label: "C", tabs: [serverTab("t", "T", { native: "home" })] },
      ]),
    );
    expect(groups[0].items.map((section) => section.icon)).toEqual(["building-complex", "sparkles", "sparkles"]);
  });

  it("hides the account section in its own last group, after the team group", () => {
    const groups = groupsOf(
      answer(
        [
          { key: "account", label: "Compte", tabs: [serverTab("t", "T", { native: "account-settings" })] },
          { key: "home", label: "Accueil", tabs: [serverTab("t", "T", { native: "home" })] },
        ],
        { team: { remoteConsole: false, adminUrl: "x" } },
      ),
    );
    expect(groups.map((group) => [group.title, group.items.map((section) => section.key)])).toEqual([
      [null, ["home"]],
      ["Équipe Velmo", ["team"]],
      [null, ["account"]],
    ]);
    expect(groups[2].items[0].hidden).toBe(true);
    // Without remoteConsole the team section has only the admin tab.
    expect(groups[1].items[0].tabs.map((entry) => [entry.key, entry.native])).toEqual([["admin", "team-admin"]]);
  });
});

describe("the account section stays reachable", () => {
  const server = answer([{ key: "help", label: "Aide", tabs: [serverTab("requests", "Mes demandes", { href: "/mon-velmo/assistance" })] }]);
  const opened = (groups: Group[], name: string) => {
    const target = resolveOpenPage(groups, {}, name);
    return target?.kind === "section" ? [target.section.key, target.tab.key] : null;
  };

  it("adds the built-in account section, hidden and last, when the server sends none", () => {
    const groups = groupsOf(server);
    expect(groups.map((group) => group.items.map((section) => [section.key, section.hidden]))).toEqual([[["help", false]], [["account", true]]]);
    expect(tabKeys(groups, "Mon compte")).toEqual(["profile", "device", "settings"]);
    // The user button, the tray's "Paramètres" and the quick search's "Mon compte".
    expect(opened(groups, "Mon compte")).toEqual(["account", "profile"]);
    expect(opened(groups, "Paramètres")).toEqual(["account", "settings"]);
    expect(searchEntries(groups, "mon compte").map((entry) => entry.run)).toContainEqual({ kind: "page", name: "Mon compte" });
  });

  it("keeps the server's own account section, whatever its label, and reaches it as Mon compte", () => {
    const groups = groupsOf(
      answer([...server.sections, { key: "account", label: "Compte", tabs: [serverTab("settings", "Réglages", { native: "account-settings" })] }]),
    );
    expect(labels(groups)).toEqual(["Aide", "Compte"]);
    expect(opened(groups, "Mon compte")).toEqual(["account", "settings"]);
    expect(opened(groups, "Paramètres")).toEqual(["account", "settings"]);
  });
});

describe("settings and sign-out stay reachable whatever account section the server sends", () => {
  const help = { key: "help", label: "Aide", tabs: [serverTab("requests", "Mes demandes", { href: "/mon-velmo/assistance" })] };
  const opened = (groups: Group[], name: string) => {
    const target = resolveOpenPage(groups, {}, name);
    return target?.kind === "section" ? [target.section.key, target.tab.native ?? target.tab.web] : null;
  };
  it.each([
    ["only a web profile tab", [serverTab("profile", "Profil", { href: "/mon-velmo/compte" })]],
    [
      "web tabs under the native tabs' keys",
      [serverTab("settings", "Réglages", { href: "/mon-velmo/reglages" }), serverTab("device", "Appareil", { href: "/mon-velmo/appareil" })],
    ],
    ["only the device tab", [serverTab("mine", "Ce Mac", { native: "account-device" })]],
  ])("an account section with %s gains the missing native tabs", (_name, tabs) => {
    const groups = groupsOf(answer([help, { key: "account", label: "Espace client", tabs }]));
    const account = groups.flatMap((group) => group.items).find((section) => section.key === "account");
    const natives = account?.tabs.map((entry) => entry.native).filter(Boolean);
    expect(natives?.sort()).toEqual(["account-device", "account-settings"]);
    // Keys stay unique, so each tab can be chosen.
    expect(new Set(account?.tabs.map((entry) => entry.key)).size).toBe(account?.tabs.length);
    // The tray's "Paramètres" lands on the settings screen, not on a portal page.
    expect(opened(groups, "Paramètres")).toEqual(["account", "account-settings"]);
    // Quick search finds both native screens.
    for (const [query, screen] of [
      ["param", "account-settings"],
      ["ordinateur", "account-device"],
    ]) {
      const runs = searchEntries(groups, query).map((entry) => entry.run);
      const reached = runs.map((run) => (run.kind === "page" ? resolveOpenPage(groups, {}, run.name, run.tab) : undefined));
      expect(reached.some((target) => target?.kind === "section" && target.tab.native === screen)).toBe(true);
    }
  });

  it("marks the user button by the account section's key, not its label", () => {
    const groups = groupsOf(
      answer([
        { key: "other", label: "Mon compte", tabs: [serverTab("x", "X", { href: "/mon-velmo/x" })] },
        { key: "account", label: "Espace client", tabs: [serverTab("p", "P", { href: "/mon-velmo/compte" })] },
      ]),
    );
    expect(isAccountPage(groups, "Espace client")).toBe(true);
    expect(isAccountPage(groups, "Mon compte")).toBe(false);
  });
});

describe("which sections are used", () => {
  it("uses the default for an empty sections list with an organisation", () => {
    const groups = groupsOf(answer([]));
    expect(labels(groups)).toEqual(["Accueil", "Mon ordinateur", "Aide", "Mon dossier", "Mes abonnements", "Coffre-fort", "Mon compte"]);
  });

  it("shows only the account's native tabs without an organisation, plus the team group", () => {
    const value = answer([{ key: "x", label: "X", tabs: [serverTab("t", "T", { native: "home" })] }], {
      organization: 0,
      team: { remoteConsole: true, adminUrl: "u" },
    });
    const groups = groupsOf(value);
    expect(labels(groups)).toEqual(["Équipe Velmo", "Mon compte"]);
    expect(tabKeys(groups, "Mon compte")).toEqual(["device", "settings"]);
    expect(tabKeys(groups, "Équipe Velmo")).toEqual(["console", "admin"]);
    expect(firstPage(groups)).toBe("Équipe Velmo");
  });

  it.each([undefined, null, false, 0, ""])("treats organization %j as missing", (organization) => {
    expect(labels(groupsOf(answer([], { organization })))).toEqual(["Mon compte"]);
  });

  it("marks the model as from the server only with an answer", () => {
    expect(buildModel(null, null).fromServer).toBe(false);
    expect(buildModel(acceptAnswer(answer([])), null).fromServer).toBe(true);
  });
});

describe("the built-in default", () => {
  const defaults = (profile: BootstrapProfile | null) => buildGroups(defaultSections(profile), null);

  it("without a profile shows every usage tab and none of the conditional sections", () => {
    const groups = defaults(null);
    expect(labels(groups)).toEqual(["Accueil", "Mon ordinateur", "Aide", "Mon dossier", "Mes abonnements", "Coffre-fort", "Mon compte"]);
    expect(tabKeys(groups, "Mon dossier")).toEqual(["interventions", "reports", "invoices", "documents", "equipment"]);
    expect(tabKeys(groups, "Mon ordinateur")).toEqual(["overview", "storage", "network", "backup", "security", "tools"]);
    expect(tabKeys(groups, "Mes abonnements")).toEqual(["services", "billing", "activation"]);
    expect(firstPage(groups)).toBe("Accueil");
  });

  it.each([
    [
      "usage.invoices 0 drops Factures",
      { usage: { interventions: 1, reports: 1, invoices: 0, documents: 1 } },
      ["interventions", "reports", "documents", "equipment"],
    ],
    ["no usage keeps every tab", {}, ["interventions", "reports", "invoices", "documents", "equipment"]],
    ["zero usage keeps only Équipements", { usage: {} }, ["equipment"]],
    ["documents listed keep Documents", { usage: {}, documents: [{ id: "d" }] }, ["documents", "equipment"]],
  ])("%s", (_name, profile, keys) => {
    expect(tabKeys(defaults(profile as BootstrapProfile), "Mon dossier")).toEqual(keys);
  });

  it("adds the conditional sections and tabs when the profile allows them", () => {
    const groups = defaults({
      usage: { sites: 2 },
      equipment: [{ id: "a" }, { id: "b" }],
      shortcuts: { academy: false, art: true },
      entitlements: ["academy"],
    });
    expect(labels(groups)).toEqual([
      "Accueil",
      "Mon ordinateur",
      "Aide",
      "Mon dossier",
      "Mes abonnements",
      "Formations",
      "Coffre-fort",
      "Mon site",
      "Art",
      "Mon compte",
    ]);
    expect(tabKeys(groups, "Mon ordinateur")).toContain("devices");
    expect(tabKeys(groups, "Mes abonnements")).toEqual(["services", "billing", "site", "activation"]);
  });

  it("shows Formations for the academy shortcut alone, and never the art section for a non-true flag", () => {
    expect(labels(defaults({ shortcuts: { academy: true, art: "yes" } }))).toContain("Formations");
    expect(labels(defaults({ shortcuts: { academy: true, art: "yes" } }))).not.toContain("Art");
    expect(tabKeys(defaults({ equipment: [{ id: "a" }] }), "Mon ordinateur")).not.toContain("devices");
  });
});

describe("the cache", () => {
  const profile = (user: string, organization?: string): BootstrapProfile => ({
    user: { id: user },
    ...(organization ? { organization: { id: organization } } : {}),
  });

  it("keys entries by user and organisation", () => {
    expect(navigationKey(profile("u1", "o1"))).toBe("u1:o1");
    expect(navigationKey(profile("u1"))).toBe("u1:none");
    expect(navigationKey(null)).toBe(":none");
    expect(cacheStorageKey(cacheOwner(profile("u1", "o1"))!)).toBe("mon-velmo-navigation:u1:o1");
    expect(cacheOwner(null)).toBeNull();
    expect(cacheOwner({ user: {} })).toBeNull();
  });

  it("reads an entry back only for its own user and organisation", () => {
    const accepted = acceptAnswer(answer([]))!;
    const owner = cacheOwner(profile("a:b"))!;
    const text = encodeCacheEntry(accepted, owner);
    expect(decodeCacheEntry(text, owner)).toEqual(accepted);
    // "a" in organisation "b:none" shares the storage key but is another account.
    const other = cacheOwner(profile("a", "b:none"))!;
    expect(cacheStorageKey(other)).toBe(cacheStorageKey(owner));
    expect(decodeCacheEntry(text, other)).toBeNull();
  });

  it.each([
    ["missing", null],
    ["unparsable", "{"],
    ["without owner", JSON.stringify(answer([]))],
    ["refused", JSON.stringify({ version: 2, sections: [], team: null, owner: { userId: "u", organizationId: "none" } })],
  ])("counts a %s entry as none", (_name, text) => {
    expect(decodeCacheEntry(text, { userId: "u", organizationId: "none" })).toBeNull();
  });
});

describe("path rules", () => {
  it.each([
    ["/mon-velmo", true],
    ["/mon-velmo/factures/2026", true],
    ["/mon-velmo/", false],
    ["/mon-velmo/a.b", false],
    ["/mon-velmo?x", false],
    ["/mon-velmo#x", false],
    ["/admin", false],
    ["/mon-velmo/" + "a".repeat(189), true],
    ["/mon-velmo/" + "a".repeat(190), false],
  ])("web tab %s: %s", (path, ok) => {
    expect(isWebTabPath(path)).toBe(ok);
  });

  it.each([
    ["/", true],
    ["/admin", true],
    ["/pro/clients", true],
    ["/mon-velmo/rendez-vous", true],
    ["/mon-velmo//x", false],
    ["/elsewhere", false],
    ["https://evil.example", false],
    ["/mon-velmo/" + "a".repeat(239), true],
    ["/mon-velmo/" + "a".repeat(240), false],
  ])("portal link %s: %s", (path, ok) => {
    expect(isPortalLink(path)).toBe(ok);
  });

  it.each([
    ["/mon-velmo", true],
    ["/mon-velmo/rendez-vous?jour=2026-03-09", true],
    ["/mon-velmo/a/../b", false],
    ["/admin", false],
    ["/pro", false],
  ])("in-app link %s: %s", (path, ok) => {
    expect(isInAppLink(path)).toBe(ok);
  });
});

describe("resolving pages", () => {
  const defaults = buildGroups(defaultSections(null), null);
  const withTeam = (remoteConsole: boolean) => buildModel(acceptAnswer(answer([], { team: { remoteConsole, adminUrl: "" } })), null).groups;
  const open = (groups: Group[], state: NavigationState, name: string, tab?: string) => {
    const target = resolveOpenPage(groups, state.remembered, name, tab);
    return target ? applyOpenTarget(state, target) : state;
  };
  const where = (groups: Group[], state: NavigationState) => {
    const derived = derive(state, groups);
    return [state.page, derived.tab?.key ?? null];
  };

  it.each([
    ["Sauvegardes", "Mon ordinateur", "backup"],
    ["Stockage", "Mon ordinateur", "storage"],
    ["Paramètres", "Mon compte", "settings"],
    ["Assistance", "Aide", "requests"],
    ["Assistance#remote", "Aide", "remote"],
    ["Mon ordinateur#network", "Mon ordinateur", "network"],
    ["computer", "Mon ordinateur", "overview"],
    ["Nulle part", "Accueil", "home"],
    ["Art", "Accueil", "home"],
  ])("%s opens %s on %s", (name, page, tab) => {
    expect(where(defaults, open(defaults, INITIAL_NAVIGATION, name))).toEqual([page, tab]);
  });

  it("sends Assistance#remote to the technician console only with remoteConsole", () => {
    expect(where(withTeam(true), open(withTeam(true), INITIAL_NAVIGATION, "Assistance#remote"))).toEqual(["Équipe Velmo", "console"]);
    const noConsole = buildModel(
      acceptAnswer(
        answer([{ key: "help", label: "Aide", tabs: [serverTab("remote", "À distance", { native: "remote" }), serverTab("x", "X", { native: "home" })] }], {
          team: { remoteConsole: false, adminUrl: "" },
        }),
      ),
      null,
    ).groups;
    expect(where(noConsole, open(noConsole, INITIAL_NAVIGATION, "Assistance#remote"))).toEqual(["Aide", "remote"]);
  });

  it("lets an explicit tab win over the one after #", () => {
    expect(where(defaults, open(defaults, INITIAL_NAVIGATION, "Mon ordinateur#network", "backup"))).toEqual(["Mon ordinateur", "backup"]);
  });

  it("opens the notifications page and clears the portal request", () => {
    const onPortal = open(defaults, INITIAL_NAVIGATION, "Accueil", "dashboard");
    expect(onPortal.portal).toEqual({ path: "/mon-velmo", sequence: 1 });
    const state = open(defaults, onPortal, "Notifications");
    expect(state.page).toBe("Notifications");
    expect(state.portal).toBeNull();
    expect(derive(state, defaults).screen).toBeNull();
  });

  it("remembers tabs, except on the home section", () => {
    let state = open(defaults, INITIAL_NAVIGATION, "Accueil", "dashboard");
    state = open(defaults, state, "Mon ordinateur", "backup");
    state = open(defaults, state, "Accueil");
    expect(where(defaults, state)).toEqual(["Accueil", "home"]);
    state = open(defaults, state, "Mon ordinateur");
    expect(where(defaults, state)).toEqual(["Mon ordinateur", "backup"]);
  });

  it("numbers each portal request, even for the same path", () => {
    let state = open(defaults, INITIAL_NAVIGATION, "Aide");
    expect(state.portal).toEqual({ path: "/mon-velmo/assistance", sequence: 1 });
    state = open(defaults, state, "Aide");
    expect(state.portal).toEqual({ path: "/mon-velmo/assistance", sequence: 2 });
    expect(derive(state, defaults).portalShown).toBe(true);
    state = open(defaults, state, "Aide", "remote");
    expect(state.portal).toBeNull();
    expect(derive(state, defaults).screen).toBe("remote");
  });

  it("does nothing without any section", () => {
    expect(resolveOpenPage([], {}, "Accueil")).toBeUndefined();
  });
});

describe("portal paths", () => {
  const art = buildGroups(defaultSections({ shortcuts: { art: true } }), null);
  const defaults = buildGroups(defaultSections(null), null);

  it("takes the longest matching web path", () => {
    expect(findPortalTab(art, "/mon-velmo/art/collections/42?tri=nom", "Accueil")?.tab.key).toBe("collections");
    expect(findPortalTab(art, "/mon-velmo/art", "Accueil")?.tab.key).toBe("works");
    expect(findPortalTab(art, "/mon-velmo/artisans", "Accueil")?.tab.key).toBe("dashboard");
    expect(findPortalTab(art, "/ailleurs", "Accueil")).toBeUndefined();
  });

  it("prefers, between equal matches, the section of the current page", () => {
    // "/mon-velmo/equipements" is a tab of "Mon dossier" and, with two devices, of "Mon ordinateur".
    const groups = buildGroups(defaultSections({ equipment: [{ id: "a" }, { id: "b" }] }), null);
    expect(findPortalTab(groups, "/mon-velmo/equipements", "Accueil")?.section.key).toBe("computer");
    expect(findPortalTab(groups, "/mon-velmo/equipements", "Mon dossier")?.section.key).toBe("dossier");
  });

  it("opens links inside the application only while connected", () => {
    expect(resolvePortalPath(INITIAL_NAVIGATION, defaults, "/mon-velmo/rendez-vous", false)).toBeNull();
    const state = resolvePortalPath(INITIAL_NAVIGATION, defaults, "/mon-velmo/rendez-vous?jour=1", true)!;
    expect(state.page).toBe("Aide");
    expect(state.remembered.Aide).toBe("appointments");
    expect(state.portal).toEqual({ path: "/mon-velmo/rendez-vous?jour=1", sequence: 1 });
    expect(resolvePortalPath(INITIAL_NAVIGATION, defaults, "/mon-velmo/a.b", true)).toBeNull();
  });

  it("shows an uncovered path on Tableau de bord, or on Page Velmo without a /mon-velmo tab", () => {
    const home = resolvePortalPath(INITIAL_NAVIGATION, defaults, "/mon-velmo/inconnu", true)!;
    expect([home.page, derive(home, defaults).tab?.key]).toEqual(["Accueil", "dashboard"]);
    const narrow = groupsFromServer([{ key: "f", label: "Factures", tabs: [serverTab("f", "F", { href: "/mon-velmo/factures" })] }]);
    const page = resolvePortalPath(INITIAL_NAVIGATION, narrow, "/mon-velmo/inconnu", true)!;
    expect(page.page).toBe("Page Velmo");
    expect(derive(page, narrow).portalShown).toBe(true);
  });

  it("follows reported locations without touching the portal request", () => {
    const start = applyOpenTarget(INITIAL_NAVIGATION, resolveOpenPage(art, {}, "Art")!);
    const moved = resolvePortalLocation(start, art, "/mon-velmo/art/partages");
    expect([moved.page, moved.remembered.Art, moved.portal]).toEqual(["Art", "shares", start.portal]);
    expect(resolvePortalLocation(start, art, "/ailleurs")).toBe(start);
  });
});

function groupsFromServer(sections: unknown[]): Group[] {
  return buildModel(acceptAnswer(answer(sections)), null).groups;
}

describe("quick search", () => {
  const defaults = buildGroups(defaultSections(null), null);
  const ids = (query: string, groups = defaults) => searchEntries(groups, query).map((entry) => entry.id);

  it("folds accents and case", () => {
    expect(fold("Paramètres ÉTÉ")).toBe("parametres ete");
  });

  it("lists every visible section and both actions for an empty query, and no tab", () => {
    expect(ids("")).toEqual(["page-home", "page-computer", "page-help", "page-dossier", "page-subscriptions", "page-vault", "refresh", "account"]);
  });

  it("finds the hidden account tab without the accent, and no action", () => {
    const entries = searchEntries(defaults, "  parametres ");
    expect(entries.map((entry) => [entry.id, entry.hint, entry.group])).toEqual([["tab-account-settings", "Mon compte", "Rubriques"]]);
  });

  it("lists a section's matching tabs right after it, skipping a tab named like its section", () => {
    expect(ids("coffre")).toEqual(["page-vault"]);
    // "stock" is in the description of Mon ordinateur and in its tab Stockage.
    expect(ids("stock")).toEqual(["page-computer", "tab-computer-storage"]);
    expect(ids("tableau")).toEqual(["tab-home-dashboard"]);
    // Accueil matches by its description ("Votre ordinateur, …").
    expect(ids("ordinateur")).toEqual(["page-home", "page-computer", "tab-account-device"]);
    expect(ids("sauvegarde, securite")).toEqual(["page-computer"]);
  });

  it("matches keywords and keeps element ids unique", () => {
    const groups = groupsFromServer([
      { key: "s", label: "Services", tabs: [serverTab("t", "Factures", { href: "/mon-velmo/f", keywords: "paiement" })] },
      { key: "s", label: "Doublon", tabs: [serverTab("t", "Factures bis", { href: "/mon-velmo/g" })] },
    ]);
    expect(ids("paiement", groups)).toEqual(["tab-s-t"]);
    expect(ids("factures", groups)).toEqual(["tab-s-t", "tab-s-t-2"]);
  });
});
