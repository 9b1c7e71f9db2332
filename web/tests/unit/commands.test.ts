// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { account } from "../../src/account/accountCommands";
import { agent } from "../../src/assistance/assistanceCommands";
import { backup, care, speedtest } from "../../src/care/careCommands";
import { journal } from "../../src/settings/settingsCommands";
import { callServer, isNative, listen, windowLabel } from "../../src/bridge";
import { BAD_LINK, SITE_ORIGIN, openPortalLink, registerInAppHandler } from "../../src/navigation/portalLink";

const operations: [string, () => Promise<unknown>, string][] = [
  ["agent.identity", agent.identity, "Ouvrez l’application Mon Velmo pour relier cet ordinateur."],
  ["agent.enrollment", agent.enrollment, "Ouvrez l’application Mon Velmo pour relier cet ordinateur."],
  ["agent.snapshot", agent.snapshot, "Ouvrez l’application Mon Velmo pour relier cet ordinateur."],
  ["agent.stop", agent.stop, "Ouvrez l’application Mon Velmo pour relier cet ordinateur."],
  ["account.buildInfo", account.buildInfo, "Ouvrez l’application Mon Velmo pour utiliser cette fonction."],
  ["speedtest", speedtest, "Ouvrez l’application Mon Velmo pour utiliser cette fonction."],
  ["account.snapshot", account.snapshot, "Ouvrez l’application Mon Velmo pour utiliser cette fonction."],
  ["account.refresh", account.refresh, "Ouvrez l’application Mon Velmo pour utiliser cette fonction."],
  ["account.switchSpace", () => account.switchSpace("personal"), "Ouvrez l’application Mon Velmo pour utiliser cette fonction."],
  ["account.login", account.login, "Ouvrez l’application Mon Velmo pour utiliser cette fonction."],
  ["account.logout", account.logout, "Ouvrez l’application Mon Velmo pour utiliser cette fonction."],
  ["account.computer", account.computer, "Ouvrez l’application Mon Velmo pour utiliser cette fonction."],
  ["account.associate", () => account.associate("e1"), "Ouvrez l’application Mon Velmo pour utiliser cette fonction."],
  ["backup.state", backup.state, "Ouvrez l’application Mon Velmo pour utiliser cette fonction."],
  ["backup.configure", () => backup.configure(true, []), "Ouvrez l’application Mon Velmo pour utiliser cette fonction."],
  ["backup.run", backup.run, "Ouvrez l’application Mon Velmo pour utiliser cette fonction."],
  ["backup.cancel", backup.cancel, "Ouvrez l’application Mon Velmo pour utiliser cette fonction."],
  ["callServer", () => callServer("navigation"), "Ouvrez l’application Mon Velmo pour utiliser cette fonction."],
  ["care.snapshot", care.snapshot, "Ouvrez l’application Mon Velmo."],
  ["care.preferences", care.preferences, "Ouvrez l’application Mon Velmo."],
  ["care.testNotification", care.testNotification, "Ouvrez l’application Mon Velmo."],
  ["care.notifications", care.notifications, "Ouvrez l’application Mon Velmo."],
  ["care.openNotification", () => care.openNotification("n1"), "Ouvrez l’application Mon Velmo."],
  ["care.quit", care.quit, "Ouvrez l’application Mon Velmo."],
  ["journal.diagnostics", journal.diagnostics, "Ouvrez l’application Mon Velmo."],
];

afterEach(() => {
  delete window.__VELMO__;
  vi.restoreAllMocks();
});

describe("outside the application", () => {
  it.each(operations)("%s rejects with its text and calls nothing", async (_name, operation, text) => {
    const invoke = vi.fn();
    // A channel without the presence flag counts as absent.
    window.__VELMO__ = { invoke, listen: vi.fn() } as never;
    await expect(operation()).rejects.toBe(text);
    expect(invoke).not.toHaveBeenCalled();
    expect(isNative()).toBe(false);
    expect(windowLabel()).toBeUndefined();
  });

  it("refuses to listen", async () => {
    await expect(listen("dudadu:navigate", () => undefined)).rejects.toBe("Ouvrez l’application Mon Velmo.");
  });
});

describe("inside the application", () => {
  const install = () => {
    const invoke = vi.fn(async (_name: string, _args: Record<string, unknown>) => "answer");
    window.__VELMO__ = { present: true, label: "main", invoke, listen: vi.fn() };
    return invoke;
  };

  it("forwards commands with their arguments", async () => {
    const invoke = install();
    await callServer("navigation");
    await callServer("speedtest-save", { x: 1 });
    await account.switchSpace("client:abc");
    await backup.configure(true, ["documents"]);
    await care.setPreferences({ version: 1 } as never);
    await agent.snapshot();
    expect(invoke.mock.calls).toEqual([
      ["dudadu_api", { resource: "navigation", body: null }],
      ["dudadu_api", { resource: "speedtest-save", body: { x: 1 } }],
      ["dudadu_switch_space", { space: "client:abc" }],
      ["dudadu_backup_configure", { enabled: true, folders: ["documents"] }],
      ["dudadu_set_preferences", { preferences: { version: 1 } }],
      ["get_remote_runtime", {}],
    ]);
    expect(windowLabel()).toBe("main");
  });

  it("reads the device identity once for the whole page, and again after a failed read", async () => {
    let fail = true;
    const invoke = vi.fn(async (name: string) => {
      if (name !== "get_device_identity") return null;
      if (fail) throw "Identité indisponible.";
      return { deviceId: "d-1" };
    });
    window.__VELMO__ = { present: true, label: "main", invoke, listen: vi.fn() };
    await expect(agent.identity()).rejects.toBe("Identité indisponible.");
    fail = false;
    const answers = await Promise.all([agent.identity(), agent.identity()]);
    expect(await agent.identity()).toBe(answers[0]);
    expect(answers).toEqual([{ deviceId: "d-1" }, { deviceId: "d-1" }]);
    expect(invoke.mock.calls.filter(([name]) => name === "get_device_identity")).toHaveLength(2);
  });

  it("passes a command's error text through", async () => {
    window.__VELMO__ = { present: true, invoke: () => Promise.reject("Santé indisponible."), listen: vi.fn() };
    await expect(care.snapshot()).rejects.toBe("Santé indisponible.");
  });
});

describe("portal links", () => {
  it("refuses bad links before anything else", async () => {
    const invoke = install();
    await expect(openPortalLink("/mon-velmo//x")).rejects.toBe(BAD_LINK);
    await expect(openPortalLink("/" + "a".repeat(250))).rejects.toBe(BAD_LINK);
    expect(invoke).not.toHaveBeenCalled();
  });

  it("lets the in-app handler take portal paths, and sends the rest to the system browser", async () => {
    const invoke = install();
    const handler = vi.fn((path: string) => path.startsWith("/mon-velmo/rendez-vous"));
    const unregister = registerInAppHandler(handler);
    await openPortalLink("/mon-velmo/rendez-vous");
    await openPortalLink("/admin");
    await openPortalLink("/mon-velmo/ailleurs");
    await openPortalLink();
    expect(handler.mock.calls.map((call) => call[0])).toEqual(["/mon-velmo/rendez-vous", "/mon-velmo/ailleurs", "/mon-velmo"]);
    expect(invoke.mock.calls).toEqual([
      ["dudadu_open_portal", { path: "/admin" }],
      ["dudadu_open_portal", { path: "/mon-velmo/ailleurs" }],
      ["dudadu_open_portal", { path: "/mon-velmo" }],
    ]);
    unregister();
  });

  it("opens a new tab without opener outside the application", async () => {
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    await openPortalLink("/pro");
    expect(open).toHaveBeenCalledWith(`${SITE_ORIGIN}/pro`, "_blank", "noopener,noreferrer");
  });

  function install() {
    const invoke = vi.fn(async () => null);
    window.__VELMO__ = { present: true, label: "main", invoke, listen: vi.fn() };
    return invoke;
  }
});
