// @vitest-environment jsdom
// The surface's timers end with it: a click halo's follow-up send, due 2,550 ms after the
// click, must not fire after the console switched to "Voir" and took the surface away,
// or it would send the marks the technician had just cleared.
import { act, createElement, createRef } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AssistSurface, type Annotation } from "../../src/assistance/technician/AssistSurface";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

function fakeVideo(): HTMLVideoElement {
  const video = document.createElement("video");
  Object.defineProperty(video, "videoWidth", { value: 1600 });
  Object.defineProperty(video, "videoHeight", { value: 900 });
  video.getBoundingClientRect = () => ({ left: 0, top: 0, width: 800, height: 450, right: 800, bottom: 450, x: 0, y: 0, toJSON: () => ({}) });
  return video;
}

describe("the surface's timers", () => {
  it("a halo's follow-up send never fires once the surface is gone", async () => {
    const sent: { t: string; items: { kind: string }[] }[] = [];
    const video = createRef<HTMLVideoElement>() as { current: HTMLVideoElement | null };
    video.current = fakeVideo();
    const mark: Annotation = { id: "mark-1", kind: "ARROW", x: 0.1, y: 0.1, endX: 0.5, endY: 0.5 };
    const host = document.createElement("div");
    document.body.append(host);
    const root = createRoot(host);
    const surface = (annotations: Annotation[]) =>
      createElement(AssistSurface, {
        mode: "show",
        tool: "ARROW",
        controlling: false,
        annotations,
        onAnnotations: () => undefined,
        send: (message: unknown) => sent.push(message as (typeof sent)[number]),
        video,
      });
    await act(async () => root.render(surface([mark])));
    const layer = host.querySelector(".assist-surface")!;
    await act(async () => {
      layer.dispatchEvent(new MouseEvent("pointerdown", { bubbles: true, clientX: 400, clientY: 200, button: 0 }));
    });
    expect(sent.at(-1)?.items.map((item) => item.kind)).toEqual(["ARROW", "HALO"]);

    // "Voir" within the halo's life: the console clears its marks and takes the surface
    // away in the same render.
    await act(async () => vi.advanceTimersByTime(1_000));
    await act(async () => root.render(createElement("div")));
    expect(sent.at(-1)).toEqual({ t: "guide", items: [] });
    const count = sent.length;
    await act(async () => vi.advanceTimersByTime(5_000));
    expect(sent.slice(count)).toEqual([]);
    await act(async () => root.unmount());
    host.remove();
  });
});
