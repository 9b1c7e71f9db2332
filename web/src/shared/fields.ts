// Checks of values that come from outside the page (the native channel, the provider, a
// peer): each answer is read member by member, never trusted as a whole.

export type Fields = Record<string, unknown>;

/** A plain record: not null, not an array. */
export function isObject(value: unknown): value is Fields {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** A finite number from 0 to 1, as the positions on a shared screen are. */
export function isFraction(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value) && value >= 0 && value <= 1;
}

/** The value when it is a text with something besides spaces in it, else the fallback. */
export function textOr<T>(value: unknown, fallback: T): string | T {
  return typeof value === "string" && value.trim() !== "" ? value : fallback;
}

/** Stops every track of a stream, so that the capture ends at once. */
export function stopTracks(stream: MediaStream | null): void {
  for (const track of stream?.getTracks() ?? []) track.stop();
}
