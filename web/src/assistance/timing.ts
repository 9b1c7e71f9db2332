// The periods of an assistance, in milliseconds. The browser suites shorten them by
// setting `window.__VELMO_ASSIST_TIMING__` before the page script runs; the desktop
// application never sets it, and only finite positive numbers of known keys are taken.
export const TIMING = {
  runtimePoll: 2_000,
  holdCheck: 400,
  holdLimit: 60_000,
  signalPoll: 700,
  senderWatchdog: 500,
  receiverWatchdog: 250,
  rejoin: 3_000,
  bridgeStatus: 400,
  stateMessage: 3_000,
  redeclareAge: 2_000,
  blockedNotice: 4_000,
  contextPoll: 2_500,
  endNotice: 15_000,
  guideSend: 70,
  guideRefresh: 1_500,
  haloLife: 2_500,
  overlayTick: 100,
  bannerPoll: 300,
};

export type TimingKey = keyof typeof TIMING;

declare global {
  interface Window {
    __VELMO_ASSIST_TIMING__?: Partial<Record<TimingKey, unknown>>;
  }
}

/** Applies the overrides that pass the checks; returns the keys taken. */
export function applyTimingOverrides(overrides: unknown): TimingKey[] {
  if (!overrides || typeof overrides !== "object") return [];
  const taken: TimingKey[] = [];
  for (const key of Object.keys(TIMING) as TimingKey[]) {
    const value = (overrides as Record<string, unknown>)[key];
    if (typeof value === "number" && Number.isFinite(value) && value > 0) {
      TIMING[key] = value;
      taken.push(key);
    }
  }
  return taken;
}

if (typeof window !== "undefined") applyTimingOverrides(window.__VELMO_ASSIST_TIMING__);
