// The update snapshot, read when a reader comes into the page and then every `periodMs`
// (the settings panel every 5 s, the frame's banner every 10 s). The panel and the banner
// share one store, so one read serves both; failures and unreadable answers keep the last
// snapshot.
import { cleanError, isNative } from "../bridge";
import { updates } from "./settingsCommands";
import type { UpdateSnapshot } from "../types";
import { PollStore, useSharedPoll } from "../shared/usePoll";

export const PANEL_UPDATE_PERIOD_MS = 5_000;
export const BANNER_UPDATE_PERIOD_MS = 10_000;

/** A snapshot answer the page can use: an object whose status is a text. */
export function asUpdateSnapshot(value: unknown): UpdateSnapshot | null {
  if (!value || typeof value !== "object") return null;
  const record = value as Record<string, unknown>;
  if (typeof record.status !== "string") return null;
  return {
    status: record.status,
    version: typeof record.version === "string" ? record.version : null,
    lastCheckAtMs: typeof record.lastCheckAtMs === "number" && Number.isFinite(record.lastCheckAtMs) ? record.lastCheckAtMs : null,
    error: typeof record.error === "string" ? record.error : null,
  };
}

const updateStore = new PollStore<UpdateSnapshot | null>(async () => asUpdateSnapshot(await updates.snapshot()), null, {
  merge: (previous, answer) => answer ?? previous,
  pauseWhileHidden: true,
});

/** Takes a check's answer as the new snapshot, when it is one. */
export function acceptUpdateAnswer(answer: unknown): void {
  updateStore.accept(asUpdateSnapshot(answer));
}

/** Reads the snapshot again at once, after an installation ended without a restart. */
export function followUpdateState(): Promise<boolean> {
  return updateStore.reload();
}

/**
 * Installs the waiting update. A successful installation restarts the application and
 * never answers; any answer means it ended here: the state is read again at once and the
 * failure text, if any, is answered for the caller to show.
 */
export async function installUpdate(): Promise<string | null> {
  let failure: string | null = null;
  try {
    await updates.install();
  } catch (error) {
    failure = cleanError(error);
  }
  void followUpdateState();
  return failure;
}

export function useUpdateSnapshot(periodMs: number): UpdateSnapshot | null {
  return useSharedPoll(updateStore, periodMs, { enabled: isNative() });
}
