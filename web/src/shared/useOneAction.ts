// One action at a time: a second click while the first is still in flight does nothing,
// and the buttons stay busy until the first answers. The in-flight mark is a ref, so two
// clicks in the same frame cannot both pass; `busy` is its rendered copy.
import { useCallback, useRef, useState } from "react";
import { useMounted } from "./usePoll";

export type OneAction = {
  busy: boolean;
  /** Runs `work` unless another action is in flight, in which case it answers `refused`. */
  run<T>(work: () => Promise<T>, refused: T): Promise<T>;
};

export function useOneAction(): OneAction {
  const running = useRef(false);
  const [busy, setBusy] = useState(false);
  const mounted = useMounted();
  const run = useCallback(
    async <T>(work: () => Promise<T>, refused: T): Promise<T> => {
      if (running.current) return refused;
      running.current = true;
      setBusy(true);
      try {
        return await work();
      } finally {
        running.current = false;
        if (mounted.current) setBusy(false);
      }
    },
    [mounted],
  );
  return { busy, run };
}
