// An unchanged poll answer must not re-render the frame: polls hand their answer through
// `keepEqual`, which keeps the previous object whenever the new one has the same content,
// and `useSteadyState` does not even ask React to update then (a same-value update can
// still make React run the component once before it bails out).
import { useCallback, useRef, useState } from "react";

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

/** A state whose setter ignores values equal to the current one. */
export function useSteadyState<T>(initial: T | (() => T)): [T, (next: T) => void] {
  const [value, setValue] = useState<T>(initial);
  const current = useRef(value);
  const set = useCallback((next: T) => {
    const kept = keepEqual(current.current, next);
    if (kept === current.current) return;
    current.current = kept;
    setValue(kept);
  }, []);
  return [value, set];
}
