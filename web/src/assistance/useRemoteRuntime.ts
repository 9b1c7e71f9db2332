// The agent's runtime as the customer's screens follow it: the device identity and
// enrolment read once, the runtime snapshot every 2 s, and the consent and stop actions,
// one at a time. The dock and the assistance section read the snapshot at once: they
// share one store, which reads it once for both.
import { useCallback, useEffect, useState } from "react";
import { isNative } from "../bridge";
import { agent, assistanceServer } from "./assistanceCommands";
import { PollStore, useMounted, useSharedPoll } from "../shared/usePoll";
import { useOneAction } from "../shared/useOneAction";
import type { RuntimeSnapshot } from "./assistanceRules";
import { TIMING } from "./timing";

export const IDENTITY_FAILED = "Les informations de cet ordinateur ne sont pas accessibles.";
export const RUNTIME_FAILED = "La liaison avec l’application est indisponible.";
export const ACTION_FAILED = "L’action n’a pas abouti. Réessayez ; aucune autorisation n’a été ajoutée.";

// An unreadable runtime counts as no runtime at all. A hidden window reads it only once
// shown again.
const runtimeStore = new PollStore<RuntimeSnapshot | null>(async () => ((await agent.snapshot()) as RuntimeSnapshot | null) ?? null, null, {
  afterFailure: () => null,
  pauseWhileHidden: true,
});

export type RemoteRuntime = {
  identity: unknown;
  enrollment: unknown;
  runtime: RuntimeSnapshot | null;
  loading: boolean;
  error: string | null;
  pending: boolean;
  refresh(): void;
  consent(accepted: boolean): Promise<boolean>;
  /** True when the local stop went through; the server is told in every case. */
  stop(): Promise<boolean>;
};

export function useRemoteRuntime(): RemoteRuntime {
  const native = isNative();
  const [identity, setIdentity] = useState<unknown>(null);
  const [enrollment, setEnrollment] = useState<unknown>(null);
  const [loading, setLoading] = useState(native);
  const [error, setError] = useState<string | null>(null);
  const { busy: pending, run: runOne } = useOneAction();
  const mounted = useMounted();
  const runtime = useSharedPoll(runtimeStore, TIMING.runtimePoll, { enabled: native, onFailure: () => setError(RUNTIME_FAILED) });

  const read = useCallback(async () => {
    if (!(await runtimeStore.refresh()) && mounted.current) setError(RUNTIME_FAILED);
  }, [mounted]);

  useEffect(() => {
    if (!native) return;
    Promise.allSettled([agent.identity(), agent.enrollment()]).then(([id, enrolment]) => {
      if (!mounted.current) return;
      if (id.status === "fulfilled") setIdentity(id.value);
      if (enrolment.status === "fulfilled") setEnrollment(enrolment.value);
      if (id.status === "rejected" || enrolment.status === "rejected") setError(IDENTITY_FAILED);
      setLoading(false);
    });
  }, [native, mounted]);

  const act = useCallback(
    // `work` answers whether every step went through and what the caller is told.
    async (work: () => Promise<{ ok: boolean; result: boolean }>): Promise<boolean> => {
      const outcome = await runOne(async () => {
        let answer: { ok: boolean; result: boolean };
        try {
          answer = await work();
        } catch {
          answer = { ok: false, result: false };
        }
        if (mounted.current) setError(answer.ok ? null : ACTION_FAILED);
        return answer;
      }, null);
      if (!outcome) return false;
      await read();
      return outcome.result;
    },
    [runOne, read, mounted],
  );

  const consent = useCallback(
    (accepted: boolean) =>
      act(async () => {
        const sessionId = runtimeStore.get()?.session?.id;
        if (typeof sessionId !== "string" || !sessionId) return { ok: false, result: false };
        await assistanceServer.consent({ sessionId, action: accepted ? "accept" : "decline", mode: "VIEW" });
        return { ok: true, result: true };
      }),
    [act],
  );

  const stop = useCallback(
    () =>
      act(async () => {
        const sessionId = runtimeStore.get()?.session?.id;
        const local = await agent.stop().then(
          () => true,
          () => false,
        );
        // The server hears of the end even when the local stop failed, so the technician's
        // side never waits on an assistance the customer has left.
        let told = true;
        if (typeof sessionId === "string" && sessionId) {
          told = await assistanceServer.consent({ sessionId, action: "end" }).then(
            () => true,
            () => false,
          );
        }
        return { ok: local && told, result: local };
      }),
    [act],
  );

  const refresh = useCallback(() => void read(), [read]);

  return { identity, enrollment, runtime, loading, error, pending, refresh, consent, stop };
}
