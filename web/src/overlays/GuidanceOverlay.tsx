// The guidance overlay window's root: the technician's current guide frame drawn over
// the shared screen. Every click goes through to the desktop below.
import { useEffect, useRef, useState } from "react";
import { isNative, listen, type Unlisten } from "../bridge";
import { remote } from "../assistance/assistanceCommands";
import { TIMING } from "../assistance/timing";
import { messageCorner, nextGuideFrame, type GuideFrame, type GuideItem } from "./guideRules";

const BLUE = "#2680ff";
const pct = (value: number) => `${value * 100}%`;

function GuideShape({ item }: { item: GuideItem }) {
  const endX = item.endX ?? item.x;
  const endY = item.endY ?? item.y;
  switch (item.kind) {
    case "POINTER":
      return (
        <svg x={pct(item.x)} y={pct(item.y)} width="40" height="48" overflow="visible" data-kind="POINTER">
          <circle cx="0" cy="0" r="25" fill={BLUE} opacity="0.16" />
          <path d="M0 0 L4 25 L11 18 L18 29 L24 25 L17 14 L27 12 Z" fill="#237aff" stroke="#fff" strokeWidth="2.5" />
        </svg>
      );
    case "HALO":
    case "VISUAL_CLICK":
      return (
        <circle
          cx={pct(item.x)}
          cy={pct(item.y)}
          r={item.kind === "HALO" ? 32 : 19}
          fill={BLUE}
          fillOpacity="0.13"
          stroke={BLUE}
          strokeWidth="3"
          data-kind={item.kind}
        />
      );
    case "ARROW":
      return (
        <line
          x1={pct(item.x)}
          y1={pct(item.y)}
          x2={pct(endX)}
          y2={pct(endY)}
          stroke={BLUE}
          strokeWidth="4"
          markerEnd="url(#velmo-guide-arrow)"
          data-kind="ARROW"
        />
      );
    case "RECTANGLE":
      return (
        <rect
          x={pct(Math.min(item.x, endX))}
          y={pct(Math.min(item.y, endY))}
          width={pct(Math.abs(endX - item.x))}
          height={pct(Math.abs(endY - item.y))}
          rx="8"
          fill={BLUE}
          fillOpacity="0.08"
          stroke={BLUE}
          strokeWidth="3"
          data-kind="RECTANGLE"
        />
      );
    default:
      return null;
  }
}

export function GuideLayer({ frame }: { frame: GuideFrame }) {
  const boxes = frame.items.filter((item) => item.kind === "MESSAGE" || item.kind === "STEP");
  return (
    <div className="guide-layer" aria-label="Indications du technicien en mode Guide" data-root="guide" data-sequence={frame.sequence}>
      <svg className="guide-drawing" width="100%" height="100%">
        <defs>
          <marker id="velmo-guide-arrow" markerWidth="8" markerHeight="8" refX="7" refY="4" orient="auto">
            <path d="M0,0 L8,4 L0,8 Z" fill="#2380ff" />
          </marker>
        </defs>
        {frame.items.map((item) => (
          <GuideShape key={item.id} item={item} />
        ))}
      </svg>
      {boxes.map((item) => {
        const corner = messageCorner(item);
        return (
          <div key={item.id} className="guide-message" data-kind={item.kind} style={{ left: `${corner.left}%`, top: `${corner.top}%` }}>
            {item.kind === "STEP" ? <span className="guide-step">Étape {item.step ?? 1}</span> : null}
            {item.text ?? ""}
          </div>
        );
      })}
      <div className="guide-label">Velmo vous guide · Vous gardez la main</div>
    </div>
  );
}

export function GuidanceOverlay() {
  const [frame, setFrameState] = useState<GuideFrame | null>(null);
  const last = useRef<GuideFrame | null>(null);

  useEffect(() => {
    if (!isNative()) return undefined;
    let alive = true;
    let unlisten: Unlisten | null = null;
    const setFrame = (next: GuideFrame | null) => {
      last.current = next;
      setFrameState(next);
    };
    // One read at a time, so that a late answer never replaces a newer one; an event that
    // comes during a read asks for one more read after it.
    let reading = false;
    let again = false;
    const read = () => {
      if (reading) {
        again = true;
        return;
      }
      reading = true;
      remote
        .guidanceSnapshot()
        .catch(() => null)
        .then((answer) => {
          reading = false;
          if (!alive) return;
          setFrame(nextGuideFrame(last.current, answer, Date.now()));
          if (again) {
            again = false;
            read();
          }
        });
    };
    read();
    listen("velmo-guidance", read)
      .then((stop) => {
        if (alive) unlisten = stop;
        else stop();
      })
      .catch(() => {
        if (alive) setFrame(null);
      });
    const timer = setInterval(() => {
      if (last.current && Date.now() >= last.current.expiresAtMs) setFrame(null);
    }, TIMING.overlayTick);
    return () => {
      alive = false;
      clearInterval(timer);
      unlisten?.();
    };
  }, []);

  if (!frame) return <div className="guide-layer" aria-label="Indications du technicien en mode Guide" data-root="guide" />;
  return <GuideLayer frame={frame} />;
}
