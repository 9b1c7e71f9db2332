// Page-wide count of open overlays (popover, quick search, modal cards). The portal tab
// reads it to hide the native child view, which is drawn above the page.
import { useEffect, useSyncExternalStore } from "react";

let openCount = 0;
const subscribers = new Set<() => void>();

function notify() {
  for (const subscriber of subscribers) subscriber();
}

function subscribe(subscriber: () => void) {
  subscribers.add(subscriber);
  return () => {
    subscribers.delete(subscriber);
  };
}

export function overlayCount(): number {
  return openCount;
}

/** Hook: counts one overlay while `open` is true and the calling component is mounted. */
export function useDeclareOverlay(open: boolean): void {
  useEffect(() => {
    if (!open) return undefined;
    openCount += 1;
    notify();
    return () => {
      openCount -= 1;
      notify();
    };
  }, [open]);
}

/** Hook: true while any overlay of the page is open; re-renders on every change. */
export function useAnyOverlayOpen(): boolean {
  return useSyncExternalStore(
    subscribe,
    () => openCount > 0,
    () => false,
  );
}
