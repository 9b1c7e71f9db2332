// @vitest-environment jsdom
// A poll whose answer has not changed draws nothing: the frame under a React Profiler
// commits no render while the sign-in (1 s), update (10 s) and care (15 s) polls answer
// the same as before, and commits again as soon as an answer changes. A hidden window
// polls nothing.
import { Profiler, act, createElement } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MainFrame } from "../../src/frame/MainFrame";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const connected = {
  signedIn: true,
  connected: true,
  pending: false,
  error: null,
  profile: {
    user: { id: "user-42", name: "Camille Durand", email: "camille@example.test" },
    organization: { id: "org-7", name: "Atelier Durand", membershipRole: "OWNER" },
    activeSpace: { id: "client:org-7", name: "Atelier Durand", scope: "CLIENT" },
    spaces: [{ id: "client:org-7", name: "Atelier Durand", scope: "CLIENT" }],
  },
};

function steadyAnswers(): Record<string, unknown> {
  return {
    dudadu_auth_snapshot: connected,
    dudadu_build_info: { appVersion: "0.5.3", environment: "production" },
    dudadu_computer_info: { name: "Mac de Camille" },
    dudadu_health_snapshot: { simulation: null, deviceId: "VR-1", trayAvailable: true, alerts: [] },
    dudadu_preferences: { version: 1, autostart: true },
    dudadu_notifications: [{ id: "n1", title: "Bonjour", message: "", section: "Accueil", createdAtMs: 1, read: false }],
    dudadu_update_snapshot: { status: "UP_TO_DATE", version: null, lastCheckAtMs: 1, error: null },
    dudadu_api: { version: 1, sections: [], team: null, organization: { id: "org-7" } },
  };
}

function fakeNative(answers: Record<string, unknown>) {
  const calls: string[] = [];
  window.__VELMO__ = {
    present: true,
    label: "main",
    // Every answer is a fresh copy, as the real channel gives: equal, never the same object.
    invoke: async (name: string) => {
      calls.push(name);
      return structuredClone(answers[name] ?? null);
    },
    listen: async () => () => undefined,
  };
  return calls;
}

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
  delete window.__VELMO__;
});

describe("idle cost", () => {
  it("an unchanged poll does not re-render the frame; a changed one does", async () => {
    const answers = steadyAnswers();
    const calls = fakeNative(answers);
    let commits = 0;
    const container = document.createElement("div");
    document.body.append(container);
    const root = createRoot(container);
    await act(async () => {
      root.render(createElement(Profiler, { id: "frame", onRender: () => (commits += 1) }, createElement(MainFrame)));
      await vi.advanceTimersByTimeAsync(2_000);
    });
    expect(container.querySelector(".dudadu-user strong")?.textContent).toBe("Camille Durand");
    expect(container.querySelector(".dudadu-bell")?.getAttribute("aria-label")).toBe("Notifications (1 non lue)");

    // 31 s of polls with the same answers: every poll runs, nothing is drawn.
    const settled = commits;
    const before = calls.length;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(31_000);
    });
    const polled = calls.slice(before);
    expect(polled.filter((name) => name === "dudadu_auth_snapshot").length).toBeGreaterThanOrEqual(30);
    expect(polled.filter((name) => name === "dudadu_health_snapshot").length).toBe(2);
    expect(polled.filter((name) => name === "dudadu_update_snapshot").length).toBe(3);
    expect(commits - settled).toBe(0);

    // A notice read elsewhere: the next care poll draws it.
    answers.dudadu_notifications = [{ id: "n1", title: "Bonjour", message: "", section: "Accueil", createdAtMs: 1, read: true }];
    await act(async () => {
      await vi.advanceTimersByTimeAsync(15_000);
    });
    expect(commits - settled).toBeGreaterThan(0);
    expect(container.querySelector(".dudadu-bell")?.getAttribute("aria-label")).toBe("Notifications");
    await act(async () => root.unmount());
    container.remove();
  });

  it("started hidden, the frame reads nothing on its own after its first reads, and reads at once when shown", async () => {
    let visibility: DocumentVisibilityState = "hidden";
    const visible = vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
    const calls = fakeNative(steadyAnswers());
    const container = document.createElement("div");
    document.body.append(container);
    const root = createRoot(container);
    await act(async () => {
      root.render(createElement(MainFrame));
      await vi.advanceTimersByTimeAsync(2_000);
    });
    const first = calls.length;
    expect(first).toBeGreaterThan(0);
    // A minute hidden: every poll the window shows (sign-in, runtime, care, update) waits.
    await act(async () => {
      await vi.advanceTimersByTimeAsync(60_000);
    });
    expect(calls.slice(first)).toEqual([]);

    await act(async () => {
      visibility = "visible";
      document.dispatchEvent(new Event("visibilitychange"));
      await vi.advanceTimersByTimeAsync(0);
    });
    const shown = calls.slice(first);
    for (const name of ["dudadu_auth_snapshot", "dudadu_health_snapshot", "dudadu_update_snapshot"]) expect(shown).toContain(name);
    await act(async () => root.unmount());
    container.remove();
    visible.mockRestore();
  });
});
