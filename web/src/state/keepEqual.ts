// An unchanged poll answer must not re-render the frame: polls hand their answer through
// `keepEqual`, which keeps the previous object whenever the new one has the same content.

/** `previous` when `next` has the same JSON form, else `next`. */
export function keepEqual<T>(previous: T, next: T): T {
  if (Object.is(previous, next)) return previous;
  try {
    return JSON.stringify(previous) === JSON.stringify(next) ? previous : next;
  } catch {
    // A value without a JSON form (a cycle) is simply taken as new.
    return next;
  }
}
