// @vitest-environment jsdom
import { act, createElement, useState } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it } from "vitest";
import { overlayCount, useAnyOverlayOpen, useDeclareOverlay } from "../../src/shared/overlay";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("overlay counter", () => {
  it("counts declared overlays while open and mounted, and notifies readers", async () => {
    const seen: boolean[] = [];
    let setFirst: (open: boolean) => void = () => undefined;
    let setSecond: (open: boolean) => void = () => undefined;
    const Declarer = ({ bind }: { bind: (set: (open: boolean) => void) => void }) => {
      const [open, setOpen] = useState(false);
      bind(setOpen);
      useDeclareOverlay(open);
      return null;
    };
    const Reader = () => {
      seen.push(useAnyOverlayOpen());
      return null;
    };
    const container = document.createElement("div");
    const root = createRoot(container);
    const render = (withSecond: boolean) =>
      act(() =>
        root.render(
          createElement("div", null, [
            createElement(Declarer, { key: "a", bind: (set) => (setFirst = set) }),
            withSecond ? createElement(Declarer, { key: "b", bind: (set) => (setSecond = set) }) : null,
            createElement(Reader, { key: "r" }),
          ]),
        ),
      );
    await render(true);
    expect(overlayCount()).toBe(0);
    await act(() => setFirst(true));
    await act(() => setSecond(true));
    expect(overlayCount()).toBe(2);
    await act(() => setFirst(false));
    expect(overlayCount()).toBe(1);
    expect(seen.at(-1)).toBe(true);
    // Unmounting an open declarer lowers the count too.
    await render(false);
    expect(overlayCount()).toBe(0);
    expect(seen.at(-1)).toBe(false);
    await act(() => root.unmount());
  });
});
