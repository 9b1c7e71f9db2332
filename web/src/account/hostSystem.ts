// The system this computer really runs, for the texts that name one of its facilities.
// The page's user agent says "Mac" in every build that presents the macOS form of the web
// engine, so it cannot tell a Mac from the Linux build: the native version text does. The
// device identity's `osVersion` is the kernel's name and release ("Linux 6.1.0-18-amd64",
// "Darwin 23.4.0"); a kernel other than a Mac's or Windows' is named as itself.
import { useEffect, useSyncExternalStore } from "react";
import { isNative } from "../bridge";
import { IS_MAC } from "../helpers";
import { agent } from "../assistance/assistanceCommands";
import { fallbackSystem, hostSystemFrom, type HostSystem } from "../shared/hostSystem";

export * from "../shared/hostSystem";

/** The waits before each new read of an identity that failed; a reader that comes later tries again too. */
export const IDENTITY_RETRY_MS = [1_000, 5_000, 15_000, 60_000];

// One successful read for the whole page: the identity does not change while the
// application runs.
let current: HostSystem | null = null;
let state: "idle" | "asking" | "known" = "idle";
let failures = 0;
let retry: ReturnType<typeof setTimeout> | null = null;
const listeners = new Set<() => void>();

function publish(next: HostSystem) {
  if (current && next.name === current.name && next.family === current.family) return;
  current = next;
  for (const listener of listeners) listener();
}

function learn() {
  if (state !== "idle" || !isNative()) return;
  state = "asking";
  if (retry) clearTimeout(retry);
  retry = null;
  agent
    .identity()
    .then((identity) => {
      state = "known";
      const osVersion = identity && typeof identity === "object" ? (identity as { osVersion?: unknown }).osVersion : undefined;
      publish(hostSystemFrom(osVersion, IS_MAC));
    })
    .catch(() => {
      state = "idle";
      const wait = IDENTITY_RETRY_MS[failures];
      failures += 1;
      if (wait !== undefined) retry = setTimeout(learn, wait);
    });
}

const subscribe = (listener: () => void) => {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
};
const snapshot = () => current ?? fallbackSystem(isNative(), IS_MAC);

export function useHostSystem(): HostSystem {
  useEffect(learn, []);
  return useSyncExternalStore(subscribe, snapshot, snapshot);
}
