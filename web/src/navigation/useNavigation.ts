// Fetches the server's navigation while connected, keeps the last accepted answer with
// the key it was asked for, caches it per user and organisation, and builds the model.
import { useEffect, useMemo, useRef } from "react";
import { navigationCommands } from "./navigationCommands";
import { useSteadyState } from "../shared/keepEqual";
import type { BootstrapProfile } from "../types";
import {
  acceptAnswer,
  buildModel,
  cacheOwner,
  cacheStorageKey,
  decodeCacheEntry,
  encodeCacheEntry,
  navigationKey,
  type CacheOwner,
  type NavigationAnswer,
  type NavigationModel,
} from "./model";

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

  useEffect(() => {
    if (!enabled || !hasProfile) return undefined;
    let active = true;
    let pending = false;
    const ask = async () => {
      if (pending) return;
      pending = true;
      // The answer belongs to the owner the request was made for: a space switch can
      // render before this loop is cleaned up, and the answer may land in between.
      const owner = cacheOwner(latestProfile.current);
      try {
        const accepted = acceptAnswer(await navigationCommands.navigation());
        if (!active || !accepted) return;
        setKept({ key, answer: accepted });
        writeCache(owner, accepted);
      } catch {
        // A failed request keeps the model as it is.
      } finally {
        pending = false;
      }
    };
    void ask();
    const timer = window.setInterval(() => void ask(), NAVIGATION_PERIOD_MS);
    return () => {
      active = false;
      window.clearInterval(timer);
    };
    // The profile object is renewed by every sign-in poll; only its key restarts the loop.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, enabled, hasProfile]);

  return useMemo(() => {
    let answer: NavigationAnswer | null = null;
    if (kept && kept.key === key) answer = kept.answer;
    else if (hasProfile) answer = readCache(profile);
    return buildModel(answer, profile);
  }, [profile, key, kept, hasProfile]);
}
