// Follows one native event (such as a run's progress) for as long as a screen is open.
import { useEffect, useRef } from "react";
import { isNative, listen, type Unlisten } from "../bridge";

/** Follows one native event while the component is mounted. */
export function useNativeEvent(name: string, handler: (payload: unknown) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    if (!isNative()) return undefined;
    let stop: Unlisten | null = null;
    let gone = false;
    listen<unknown>(name, (event) => latest.current(event.payload))
      .then((unlisten) => {
        if (gone) unlisten();
        else stop = unlisten;
      })
      .catch(() => undefined);
    return () => {
      gone = true;
      stop?.();
    };
  }, [name]);
}
