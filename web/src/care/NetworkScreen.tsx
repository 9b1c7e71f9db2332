// "Mon ordinateur" › "Connexion internet": the native speed test on demand, its progress
// live on the gauge and four values, and the recent tests the server holds.
import { useCallback, useEffect, useReducer, useState, type CSSProperties, type ReactNode } from "react";
import { ArrowDown, ArrowUp, Gauge, Play, RefreshCw, Timer, WavesHorizontal } from "lucide-react";
import { Badge, EmptyState, Heading, Panel } from "../components/shared";
import { cleanError } from "../bridge";
import { dateTime, relativeTime } from "../helpers";
import { speedtest, speedtestHistory } from "./careCommands";
import { useMounted } from "../shared/usePoll";
import {
  INITIAL_SPEED,
  PHASE_LABELS,
  QUALITY_TONES,
  formatRate,
  gaugePercent,
  gaugeRate,
  isRunning,
  shownValues,
  sourceLabel,
  speedReducer,
  type HistoryEntry,
  type SpeedtestResult,
} from "./speedRules";
import { useNativeEvent } from "../shared/useNativeEvent";
import { textOr } from "../shared/fields";

const NONE = "—";
const rounded = (value: number | null): string => (value === null ? NONE : `${Math.round(value)}`);
const qualityTone = (tone: unknown): string | null => (typeof tone === "string" && Object.hasOwn(QUALITY_TONES, tone) ? QUALITY_TONES[tone] : null);

function ValueBox(props: { icon: ReactNode; label: string; value: string; unit: string; active: boolean; name: string }) {
  return (
    <div data-active={props.active ? "" : undefined} data-value={props.name}>
      <span className="net-value-label">
        {props.icon}
        {props.label}
      </span>
      <strong>{props.value}</strong>
      {props.value !== NONE ? <small>{props.unit}</small> : null}
    </div>
  );
}

export function NetworkScreen({ connected }: { connected: boolean }) {
  const [state, dispatch] = useReducer(speedReducer, INITIAL_SPEED);
  const [history, setHistory] = useState<HistoryEntry[] | null>(null);
  const mounted = useMounted();

  useNativeEvent("dudadu:speedtest", (payload) => dispatch({ kind: "event", payload }));

  // The history: on opening, on a change of `connected` and after each finished test.
  useEffect(() => {
    if (!connected) return undefined;
    let current = true;
    speedtestHistory()
      .then((answer) => {
        const tests = answer && typeof answer === "object" && Array.isArray(answer.tests) ? (answer.tests as HistoryEntry[]) : [];
        if (current) setHistory(tests.filter((entry) => entry && typeof entry === "object"));
      })
      .catch(() => {
        if (current) setHistory([]);
      });
    return () => {
      current = false;
    };
  }, [connected, state.reload]);

  const start = useCallback(async () => {
    dispatch({ kind: "start" });
    try {
      const result = await speedtest();
      if (mounted.current) dispatch({ kind: "success", result: (result && typeof result === "object" ? result : {}) as SpeedtestResult });
    } catch (failure) {
      if (mounted.current) dispatch({ kind: "failure", text: cleanError(failure) });
    }
  }, [mounted]);

  const running = isRunning(state.phase);
  const latest = history && history.length > 0 ? history[0] : null;
  const values = shownValues(state, latest);
  const rate = gaugeRate(state, values);
  const percent = gaugePercent(rate);
  const quality = !state.result && latest?.quality && typeof latest.quality === "object" ? latest.quality : null;
  const caption = state.phase === "idle" && latest ? `Dernier test ${relativeTime(latest.createdAt)}` : PHASE_LABELS[state.phase];
  const hasRun = latest !== null || state.result !== null;

  return (
    <div className="dudadu-stack net-screen">
      <Heading
        eyebrow="MON ORDINATEUR"
        title="Connexion internet"
        intro="Mesurez la vitesse de votre connexion. Mon Velmo la vérifie aussi automatiquement une fois par jour."
      />
      <Panel className="net-hero">
        <div
          className="net-gauge"
          style={{ "--pct": percent } as CSSProperties}
          data-running={running ? "" : undefined}
          data-phase={state.phase}
          data-pct={percent}
        >
          <div className="net-gauge-inner">
            <Gauge size={20} aria-hidden="true" />
            <strong className="net-rate">{state.phase === "ping" ? "…" : formatRate(rate)}</strong>
            <span>Mbit/s</span>
            <span className="net-phase" aria-live="polite">
              {caption}
            </span>
          </div>
        </div>
        <div className="net-side">
          {quality ? (
            <div className="net-advice">
              <Badge tone={qualityTone(quality.tone) ?? "neutral"} dot>
                {`Connexion ${textOr(quality.label, "").toLowerCase()}`}
              </Badge>
              {textOr(quality.advice, "") ? <p>{textOr(quality.advice, "")}</p> : null}
            </div>
          ) : null}
          {state.result ? (
            <p className="dudadu-muted net-saved">
              {state.result.saved === true
                ? "Résultat enregistré dans votre espace : Velmo le voit pour vous conseiller."
                : "Résultat mesuré ; il sera visible dans votre espace à la prochaine connexion."}
            </p>
          ) : null}
          <div className="net-values">
            <ValueBox
              name="down"
              icon={<ArrowDown size={14} aria-hidden="true" />}
              label="Réception"
              value={values?.down != null ? formatRate(values.down) : NONE}
              unit="Mbit/s"
              active={state.phase === "download"}
            />
            <ValueBox
              name="up"
              icon={<ArrowUp size={14} aria-hidden="true" />}
              label="Envoi"
              value={values?.up != null ? formatRate(values.up) : NONE}
              unit="Mbit/s"
              active={state.phase === "upload"}
            />
            <ValueBox
              name="ping"
              icon={<Timer size={14} aria-hidden="true" />}
              label="Latence"
              value={rounded(values?.ping ?? null)}
              unit="ms"
              active={state.phase === "ping"}
            />
            <ValueBox
              name="jitter"
              icon={<WavesHorizontal size={14} aria-hidden="true" />}
              label="Gigue"
              value={rounded(values?.jitter ?? null)}
              unit="ms"
              active={false}
            />
          </div>
          {state.error ? (
            <p className="dudadu-alert tone-danger" role="alert">
              {state.error}
            </p>
          ) : null}
          <button type="button" className="dudadu-primary net-start" disabled={running || !connected} onClick={() => void start()}>
            {running ? <RefreshCw size={16} aria-hidden="true" className="spin" /> : <Play size={16} aria-hidden="true" />}
            {running ? "Test en cours…" : hasRun ? "Relancer le test" : "Lancer le test"}
          </button>
          {!connected ? <p className="dudadu-muted">Connectez-vous avec votre Velmo ID pour tester la connexion.</p> : null}
          <p className="dudadu-muted">
            Environ 20 secondes. Le test mesure la liaison entre cet ordinateur et Velmo ; aucune donnée personnelle n’est envoyée.
          </p>
        </div>
      </Panel>
      <Panel title="Derniers tests" subtitle="Les tests de l’application et du site Mon Velmo." id="dudadu-speed-history">
        {history === null ? (
          <p className="dudadu-muted">Chargement…</p>
        ) : history.length === 0 ? (
          <EmptyState
            icon={<Gauge size={20} aria-hidden="true" />}
            title="Aucun test pour l’instant"
            text="Lancez un premier test : le résultat apparaîtra ici et dans votre espace Mon Velmo."
          />
        ) : (
          <div className="dudadu-rows">
            {history.map((entry, index) => {
              const tone = qualityTone(entry.quality?.tone);
              return (
                <div className="dudadu-row is-static" key={typeof entry.id === "string" || typeof entry.id === "number" ? `${entry.id}` : `test-${index}`}>
                  <span className={tone ? `net-dot tone-${tone}` : "net-dot"} aria-hidden="true" />
                  <div className="dudadu-row-main">
                    <strong>{`${formatRate(entry.downloadMbps)} Mbit/s · ${formatRate(entry.uploadMbps)} Mbit/s · ${rounded(typeof entry.pingMs === "number" ? entry.pingMs : null)} ms`}</strong>
                    <span className="dudadu-row-meta" title={dateTime(entry.createdAt)}>
                      {`${sourceLabel(entry.source)} · ${relativeTime(entry.createdAt)}`}
                    </span>
                  </div>
                  <Badge tone={tone ?? "neutral"}>{textOr(entry.quality?.label, "")}</Badge>
                </div>
              );
            })}
          </div>
        )}
      </Panel>
    </div>
  );
}
