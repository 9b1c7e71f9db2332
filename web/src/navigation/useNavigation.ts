// Fetches the server's navigation while connected, keeps the last accepted answer with
// the key it was asked for, caches it per user and organisation, and builds the model.
import { useMemo, useRef } from "react";
import { navigationCommands } from "./navigationCommands";
import { useSteadyState } from "../shared/keepEqual";
import { usePoll } from "../shared/usePoll";
import type { BootstrapProfile } from "../types";
import { acceptAnswer } from "./answer";
import { buildModel } from "./groups";
import { type CacheOwner, cacheOwner, cacheStorageKey, decodeCacheEntry, encodeCacheEntry, navigationKey } from "./cache";
import type { NavigationAnswer, NavigationModel } from "./model";

export const NAVIGATION_PERIOD_MS = 600_000;

function readCache(profile: BootstrapProfile | null | undefined): NavigationAnswer | null {
  const owner = cacheOwner(profile);
  if (!owner) return null;
  try {
    return decodeCacheEntry(window.localStorage.getItem(cacheStorageKey(owner)), owner);
  } catch {
    return null;
  }
}

function writeCache(owner: CacheOwner | null, answer: NavigationAnswer) {
  if (!owner) return;
  try {
    window.localStorage.setItem(cacheStorageKey(owner), encodeCacheEntry(answer, owner));
  } catch {
    // A full or unavailable storage only costs the cache.
  }
}

export function useNavigation(profile: BootstrapProfile | null | undefined, enabled: boolean): NavigationModel {
  const key = navigationKey(profile);
  const hasProfile = profile !== null && profile !== undefined;
  const [kept, setKept] = useSteadyState<{ key: string; answer: NavigationAnswer } | null>(null);
  const latestProfile = useRef(profile);
  latestProfile.current = profile;

  // The profile object is renewed by every sign-in poll; only its key restarts the loop.
  usePoll({
    // The key goes with the request, so an answer is kept under the key it was asked for.
    // So does its owner: a space switch can render before the poll restarts, and an
    // answer landing in between belongs to the owner it was asked for.
    read: async () => {
      const owner = cacheOwner(latestProfile.current);
      return { key, owner, answer: await navigationCommands.navigation() };
    },
    periodMs: NAVIGATION_PERIOD_MS,
    enabled: enabled && hasProfile,
    restartKey: key,
    onAnswer: ({ key: asked, owner, answer }) => {
      const accepted = acceptAnswer(answer);
      // A refused answer, like a failed request, keeps the model as it is.
      if (!accepted) return;
      setKept({ key: asked, answer: accepted });
      writeCache(owner, accepted);
    },
  });

  return useMemo(() => {
    let answer: NavigationAnswer | null = null;
    if (kept && kept.key === key) answer = kept.answer;
    else if (hasProfile) answer = readCache(profile);
    return buildModel(answer, profile);
  }, [profile, key, kept, hasProfile]);
}
