// The speed test's phase machine, its rate formats and gauge, and the values its boxes
// show. Pure functions, exported for tests.
import { isNumber } from "./formatRules";

export const SPEED_PHASES = ["idle", "ping", "download", "upload", "done", "error"] as const;
export type SpeedPhase = (typeof SPEED_PHASES)[number];

export const PHASE_LABELS: Record<SpeedPhase, string> = {
  idle: "Prêt",
  ping: "Mesure de la réactivité…",
  download: "Réception…",
  upload: "Envoi…",
  done: "Test terminé",
  error: "Test interrompu",
};

export const QUALITY_TONES: Record<string, string> = { ok: "success", warn: "warning", danger: "danger" };

export function sourceLabel(source: unknown): string {
  if (source === "DUDADU_AUTO") return "Automatique";
  if (source === "DUDADU" || source === "WEB") return "Mon Velmo";
  return "Test";
}

const rateSmall = new Intl.NumberFormat("fr-FR", { maximumFractionDigits: 1 });
const rateLarge = new Intl.NumberFormat("fr-FR", { maximumFractionDigits: 0 });

/** "9,5" below 10, "95" above; a missing value reads "0". */
export function formatRate(value: unknown): string {
  const rate = isNumber(value) ? value : 0;
  return (Math.abs(rate) < 10 ? rateSmall : rateLarge).format(rate);
}

/** Fill of the gauge on a log scale: 10 Mbit/s → 35 %, 100 → 67 %, 1,000 and more → 100 %. */
export function gaugePercent(rate: unknown): number {
  const x = isNumber(rate) && rate > 0 ? rate : 0;
  return Math.min(100, Math.round((Math.log10(1 + x) / Math.log10(1001)) * 100));
}

export type SpeedtestResult = { downloadMbps?: unknown; uploadMbps?: unknown; pingMs?: unknown; jitterMs?: unknown; saved?: unknown };

export type SpeedState = {
  phase: SpeedPhase;
  gauge: number;
  ping: number | null;
  down: number | null;
  up: number | null;
  result: SpeedtestResult | null;
  error: string | null;
  reload: number;
};

export const INITIAL_SPEED: SpeedState = { phase: "idle", gauge: 0, ping: null, down: null, up: null, result: null, error: null, reload: 0 };

export type SpeedAction =
  { kind: "event"; payload: unknown } | { kind: "start" } | { kind: "success"; result: SpeedtestResult } | { kind: "failure"; text: string };

/** A phase word of an event; anything outside the six known phases counts as idle. */
export function eventPhase(word: unknown): SpeedPhase {
  return typeof word === "string" && (SPEED_PHASES as readonly string[]).includes(word) ? (word as SpeedPhase) : "idle";
}

export function isRunning(phase: SpeedPhase): boolean {
  return phase === "ping" || phase === "download" || phase === "upload";
}

const numberOrNull = (value: unknown): number | null => (isNumber(value) ? value : null);

export function speedReducer(state: SpeedState, action: SpeedAction): SpeedState {
  switch (action.kind) {
    case "event": {
      const payload = action.payload && typeof action.payload === "object" ? (action.payload as { phase?: unknown; value?: unknown }) : {};
      const phase = eventPhase(payload.phase);
      const value = isNumber(payload.value) ? payload.value : 0;
      const next: SpeedState = { ...state, phase };
      if (phase === "ping" && value > 0) next.ping = value;
      if (phase === "download") {
        next.gauge = value;
        next.down = value;
      }
      if (phase === "upload") {
        next.gauge = value;
        next.up = value;
      }
      if (phase === "done") next.reload = state.reload + 1;
      return next;
    }
    case "start":
      return { ...state, error: null, result: null, ping: null, down: null, up: null, gauge: 0, phase: "ping" };
    case "success":
      return {
        ...state,
        result: action.result,
        ping: numberOrNull(action.result.pingMs),
        down: numberOrNull(action.result.downloadMbps),
        up: numberOrNull(action.result.uploadMbps),
        phase: "done",
        reload: state.reload + 1,
      };
    case "failure":
      return { ...state, error: action.text, phase: "error" };
  }
}

export type HistoryEntry = {
  id?: unknown;
  downloadMbps?: unknown;
  uploadMbps?: unknown;
  pingMs?: unknown;
  jitterMs?: unknown;
  quality?: { tone?: unknown; label?: unknown; advice?: unknown } | null;
  source?: unknown;
  createdAt?: unknown;
};

export type ShownValues = { down: number | null; up: number | null; ping: number | null; jitter: number | null } | null;

/** The values of the four boxes: the result, else the live values, else the latest test. */
export function shownValues(state: SpeedState, latest: HistoryEntry | null): ShownValues {
  if (state.result) {
    return {
      down: numberOrNull(state.result.downloadMbps),
      up: numberOrNull(state.result.uploadMbps),
      ping: numberOrNull(state.result.pingMs),
      jitter: numberOrNull(state.result.jitterMs),
    };
  }
  if (isRunning(state.phase)) return { down: state.down, up: state.up, ping: state.ping, jitter: null };
  if (latest) {
    return {
      down: numberOrNull(latest.downloadMbps),
      up: numberOrNull(latest.uploadMbps),
      ping: numberOrNull(latest.pingMs),
      jitter: numberOrNull(latest.jitterMs),
    };
  }
  return null;
}

/** The rate the gauge shows: live while running (0 during the latency probe), else the shown down value. */
export function gaugeRate(state: SpeedState, values: ShownValues): number {
  if (isRunning(state.phase)) return state.phase === "ping" ? 0 : state.gauge;
  return values?.down ?? 0;
}
