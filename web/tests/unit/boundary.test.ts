// @vitest-environment jsdom
import { act, createElement } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it, vi } from "vitest";
import { PageBoundary } from "../../src/components/PageBoundary";
import { ROOT_OPTIONS } from "../../src/boot";
import { keepEqual } from "../../src/shared/keepEqual";
import { measureBounds, sameBounds } from "../../src/portal/bounds";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("the page area's error boundary", () => {
  it("shows the French error card instead of a blank window, and draws the screen again on Réessayer", async () => {
    const quiet = vi.spyOn(console, "error").mockImplementation(() => undefined);
    let broken = true;
    const Screen = () => {
      if (broken) throw new Error("profil illisible");
      return createElement("p", null, "Écran prêt");
    };
    const container = document.createElement("div");
    const root = createRoot(container, ROOT_OPTIONS);
    await act(async () =>
      root.render(createElement("main", null, createElement("nav", null, "Menu"), createElement(PageBoundary, null, createElement(Screen)))),
    );
    expect(container.querySelector("nav")?.textContent).toBe("Menu");
    expect(container.querySelector("[role=alert] strong")?.textContent).toBe("Cet écran n’a pas pu s’afficher.");
    // The console gets the kind of fault, never the screen's data.
    expect(quiet.mock.calls.flat().join(" ")).toContain("écran interrompu (Error)");
    expect(quiet.mock.calls.flat().join(" ")).not.toContain("profil illisible");

    broken = false;
    const retry = [...container.querySelectorAll("button")].find((button) => button.textContent === "Réessayer");
    await act(async () => retry?.click());
    expect(container.querySelector("p")?.textContent).toBe("Écran prêt");
    expect(container.querySelector("[role=alert]")).toBeNull();
    await act(async () => root.unmount());
    quiet.mockRestore();
  });
});

describe("small rules", () => {
  it("measures the placeholder in whole pixels, never below zero", () => {
    expect(measureBounds({ left: 252.4, top: 120.5, width: 915.49, height: -3 })).toEqual({ x: 252, y: 121, width: 915, height: 0 });
    expect(sameBounds({ x: 1, y: 2, width: 3, height: 4 }, { x: 1, y: 2, width: 3, height: 4 })).toBe(true);
    expect(sameBounds({ x: 1, y: 2, width: 3, height: 4 }, { x: 1, y: 2, width: 3, height: 5 })).toBe(false);
    expect(sameBounds(null, { x: 1, y: 2, width: 3, height: 4 })).toBe(false);
  });

  it.each([
    ["inside", { left: 252, top: 120, width: 900, height: 500 }, { x: 252, y: 120, width: 900, height: 500 }],
    ["scrolled under the header", { left: 252, top: -80.4, width: 900, height: 500 }, { x: 252, y: 60, width: 900, height: 360 }],
    ["past the window's bottom", { left: 252, top: 400, width: 900, height: 500 }, { x: 252, y: 400, width: 900, height: 380 }],
    ["wider than the window", { left: 252, top: 120, width: 1400, height: 100 }, { x: 252, y: 120, width: 948, height: 100 }],
    ["scrolled out above", { left: 252, top: -900, width: 900, height: 500 }, { x: 252, y: 60, width: 900, height: 0 }],
    ["below the window", { left: 252, top: 900, width: 900, height: 500 }, { x: 252, y: 780, width: 900, height: 0 }],
  ])("keeps the frame to the content area below the header: %s", (_, rect, bounds) => {
    expect(measureBounds(rect, { left: 0, top: 60, right: 1200, bottom: 780 })).toEqual(bounds);
  });

  it("keeps the previous object for an equal answer and takes a changed one", () => {
    const previous = { status: "READY", version: "0.5.4" };
    expect(keepEqual(previous, { status: "READY", version: "0.5.4" })).toBe(previous);
    const changed = { status: "INSTALLING", version: "0.5.4" };
    expect(keepEqual(previous, changed)).toBe(changed);
  });
});
