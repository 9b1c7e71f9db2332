// The navigation cache: one entry per user and organisation, which only its owner reads back.
import type { BootstrapProfile } from "../types";
import { isObject, type NavigationAnswer } from "./model";
import { acceptAnswer } from "./answer";

export const CACHE_PREFIX = "mon-velmo-navigation:";

export type CacheOwner = { userId: string; organizationId: string };

/** Who a profile's navigation belongs to; null when the profile names no user. */
export function cacheOwner(profile: BootstrapProfile | null | undefined): CacheOwner | null {
  const userId = profile?.user?.id;
  if (typeof userId !== "string" || userId === "") return null;
  const organizationId = profile?.organization?.id;
  return { userId, organizationId: typeof organizationId === "string" && organizationId !== "" ? organizationId : "none" };
}

/** The key a navigation answer is kept under: user id, ":" and organisation id or "none". */
export function navigationKey(profile: BootstrapProfile | null | undefined): string {
  const userId = profile?.user?.id;
  const organizationId = profile?.organization?.id;
  const user = typeof userId === "string" ? userId : "";
  const organization = typeof organizationId === "string" && organizationId !== "" ? organizationId : "none";
  return `${user}:${organization}`;
}

export function cacheStorageKey(owner: CacheOwner): string {
  return `${CACHE_PREFIX}${owner.userId}:${owner.organizationId}`;
}

/** The cached text: the reduced answer together with its owner. */
export function encodeCacheEntry(answer: NavigationAnswer, owner: CacheOwner): string {
  return JSON.stringify({ ...answer, owner });
}

/**
 * Reads a cached entry back. The owner stored inside must be the one asked for, so two
 * accounts whose ids happen to form the same storage key never see each other's entry.
 */
export function decodeCacheEntry(text: string | null, owner: CacheOwner): NavigationAnswer | null {
  if (text === null) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObject(parsed) || !isObject(parsed.owner)) return null;
  if (parsed.owner.userId !== owner.userId || parsed.owner.organizationId !== owner.organizationId) return null;
  return acceptAnswer(parsed);
}
