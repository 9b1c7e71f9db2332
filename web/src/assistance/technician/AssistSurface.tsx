// The layer over the customer's video: in "show" a live pointer and click halos, in
// "annotate" arrows and frames, in "control" the technician's mouse and keyboard. Every
// position is a fraction of the picture itself, black bands excluded.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import type { PeerGuideItem } from "../messages";
import { TIMING } from "../timing";
import type { AnnotationTool, AssistMode } from "./consoleRules";
import { fittedVideoBox, keyEventToInput, toSharedPoint, wheelDelta, type Box } from "./surfaceRules";

export type Annotation = { id: string; kind: AnnotationTool; x: number; y: number; endX: number; endY: number };

const MAX_HALOS = 5;
const MAX_MARKS = 20;
const MIN_MARK_LENGTH = 0.01;

type Halo = { item: PeerGuideItem; expiresAt: number };
type Point = { x: number; y: number };

export type AssistSurfaceProps = {
  mode: AssistMode;
  tool: AnnotationTool;
  controlling: boolean;
  annotations: Annotation[];
  onAnnotations(next: Annotation[]): void;
  send(message: unknown): void;
  video: RefObject<HTMLVideoElement | null>;
};

function markLength(mark: Annotation): number {
  return Math.hypot(mark.endX - mark.x, mark.endY - mark.y);
}

export function AssistSurface(props: AssistSurfaceProps) {
  const { mode, tool, controlling, annotations, onAnnotations, send, video } = props;
  const layer = useRef<HTMLDivElement | null>(null);
  const [box, setBox] = useState<Box | null>(null);
  const [drawing, setDrawingState] = useState<Annotation | null>(null);
  const drawingRef = useRef<Annotation | null>(null);
  const pointer = useRef<Point | null>(null);
  const halos = useRef<Halo[]>([]);
  const counter = useRef(0);
  const lastControl = useRef<Point | null>(null);
  const pressed = useRef(new Set<number>());
  const pendingMove = useRef<Point | null>(null);
  const moveFrame = useRef<number | null>(null);
  const sendTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const haloTimers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const live = useRef({ mode, controlling, annotations, send, tool });
  live.current = { mode, controlling, annotations, send, tool };

  const setDrawing = useCallback((next: Annotation | null) => {
    drawingRef.current = next;
    setDrawingState(next);
  }, []);

  const guideItems = useCallback((): PeerGuideItem[] => {
    const { mode: now, annotations: marks } = live.current;
    if (now !== "show" && now !== "annotate") return [];
    const time = Date.now();
    halos.current = halos.current.filter((halo) => halo.expiresAt > time);
    const items: PeerGuideItem[] = marks.map((mark) => ({ ...mark }));
    if (drawingRef.current) items.push({ ...drawingRef.current });
    for (const halo of halos.current) items.push(halo.item);
    if (pointer.current) items.push({ id: "pointer", kind: "POINTER", x: pointer.current.x, y: pointer.current.y });
    return items;
  }, []);

  const sendNow = useCallback(() => {
    if (sendTimer.current !== null) clearTimeout(sendTimer.current);
    sendTimer.current = null;
    live.current.send({ t: "guide", items: guideItems() });
  }, [guideItems]);

  const scheduleSend = useCallback(() => {
    if (sendTimer.current !== null) return;
    sendTimer.current = setTimeout(sendNow, TIMING.guideSend);
  }, [sendNow]);

  // A change of mode sends at once; the drawings are repeated while there are any.
  useEffect(() => {
    sendNow();
    if (mode !== "show" && mode !== "annotate") return undefined;
    const timer = setInterval(() => {
      if (guideItems().length > 0) sendNow();
    }, TIMING.guideRefresh);
    return () => clearInterval(timer);
  }, [mode, sendNow, guideItems]);

  useEffect(() => {
    scheduleSend();
  }, [annotations, scheduleSend]);

  useEffect(
    () => () => {
      // A halo's follow-up send would otherwise fire after the surface left, with the
      // marks it last knew, which the console may have cleared meanwhile.
      for (const timer of haloTimers.current) clearTimeout(timer);
      haloTimers.current.clear();
      if (sendTimer.current !== null) clearTimeout(sendTimer.current);
      if (moveFrame.current !== null) cancelAnimationFrame(moveFrame.current);
      live.current.send({ t: "guide", items: [] });
    },
    [],
  );

  const measure = useCallback(() => {
    const element = video.current;
    if (!element) return setBox(null);
    const rect = element.getBoundingClientRect();
    const fitted = fittedVideoBox({ left: 0, top: 0, width: rect.width, height: rect.height }, element.videoWidth, element.videoHeight);
    setBox(fitted);
  }, [video]);

  useLayoutEffect(() => {
    measure();
    const element = video.current;
    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(measure) : null;
    if (layer.current) observer?.observe(layer.current);
    element?.addEventListener("resize", measure);
    element?.addEventListener("loadedmetadata", measure);
    return () => {
      observer?.disconnect();
      element?.removeEventListener("resize", measure);
      element?.removeEventListener("loadedmetadata", measure);
    };
  }, [measure, video]);

  const pointFor = useCallback(
    (clientX: number, clientY: number, clamp: boolean): Point | null => {
      const element = video.current;
      if (!element) return null;
      const rect = element.getBoundingClientRect();
      return toSharedPoint(clientX, clientY, rect, element.videoWidth, element.videoHeight, clamp);
    },
    [video],
  );

  const sendInput = useCallback((event: unknown) => live.current.send({ t: "input", e: event }), []);

  const releaseButtons = useCallback(() => {
    const at = lastControl.current;
    for (const button of pressed.current) {
      if (at) sendInput({ type: "button", button, down: false, x: at.x, y: at.y });
    }
    pressed.current.clear();
  }, [sendInput]);

  // Leaving control in any way lets go of every held button.
  useEffect(() => {
    if (mode !== "control" || !controlling) releaseButtons();
  }, [mode, controlling, releaseButtons]);
  useEffect(() => () => releaseButtons(), [releaseButtons]);

  useEffect(() => {
    if (mode === "control" || controlling) layer.current?.focus();
  }, [mode, controlling]);

  useEffect(() => {
    if (mode !== "annotate") setDrawing(null);
    if (mode !== "show") pointer.current = null;
  }, [mode, setDrawing]);

  const flushMove = useCallback(() => {
    moveFrame.current = null;
    const at = pendingMove.current;
    pendingMove.current = null;
    if (at && live.current.mode === "control" && live.current.controlling) sendInput({ type: "move", x: at.x, y: at.y });
  }, [sendInput]);

  const onPointerDown = (event: React.PointerEvent<HTMLDivElement>) => {
    if (mode === "view") return;
    const at = pointFor(event.clientX, event.clientY, false);
    if (!at) return;
    event.currentTarget.setPointerCapture?.(event.pointerId);
    layer.current?.focus();
    event.preventDefault();
    if (mode === "show") {
      counter.current += 1;
      const halo: Halo = { item: { id: `halo-${counter.current}`, kind: "HALO", x: at.x, y: at.y }, expiresAt: Date.now() + TIMING.haloLife };
      halos.current = [...halos.current, halo].slice(-MAX_HALOS);
      sendNow();
      const timer = setTimeout(() => {
        haloTimers.current.delete(timer);
        scheduleSend();
      }, TIMING.haloLife + 50);
      haloTimers.current.add(timer);
      return;
    }
    if (mode === "annotate") {
      counter.current += 1;
      setDrawing({ id: `mark-${counter.current}`, kind: tool, x: at.x, y: at.y, endX: at.x, endY: at.y });
      scheduleSend();
      return;
    }
    if (!controlling || event.button < 0 || event.button > 2) return;
    lastControl.current = at;
    pressed.current.add(event.button);
    sendInput({ type: "move", x: at.x, y: at.y });
    sendInput({ type: "button", button: event.button, down: true, x: at.x, y: at.y });
  };

  const onPointerMove = (event: React.PointerEvent<HTMLDivElement>) => {
    if (mode === "show") {
      pointer.current = pointFor(event.clientX, event.clientY, false);
      scheduleSend();
      return;
    }
    if (mode === "annotate") {
      const mark = drawingRef.current;
      const at = mark ? pointFor(event.clientX, event.clientY, true) : null;
      if (mark && at) {
        setDrawing({ ...mark, endX: at.x, endY: at.y });
        scheduleSend();
      }
      return;
    }
    if (mode !== "control" || !controlling) return;
    const at = pointFor(event.clientX, event.clientY, pressed.current.size > 0);
    if (!at) return;
    lastControl.current = at;
    pendingMove.current = at;
    if (moveFrame.current === null) moveFrame.current = requestAnimationFrame(flushMove);
  };

  const onPointerUp = (event: React.PointerEvent<HTMLDivElement>) => {
    if (mode === "annotate") {
      const mark = drawingRef.current;
      if (!mark) return;
      const at = pointFor(event.clientX, event.clientY, true);
      const done = at ? { ...mark, endX: at.x, endY: at.y } : mark;
      setDrawing(null);
      if (markLength(done) > MIN_MARK_LENGTH) onAnnotations([...live.current.annotations, done].slice(-MAX_MARKS));
      else scheduleSend();
      return;
    }
    if (mode !== "control" || !pressed.current.has(event.button)) return;
    const at = pointFor(event.clientX, event.clientY, true) ?? lastControl.current;
    pressed.current.delete(event.button);
    if (!at) return;
    lastControl.current = at;
    sendInput({ type: "button", button: event.button, down: false, x: at.x, y: at.y });
  };

  const onPointerLeave = () => {
    if (mode === "show" && pointer.current) {
      pointer.current = null;
      scheduleSend();
    }
  };

  // The wheel listener is not passive, so that the page does not scroll under control.
  useEffect(() => {
    const element = layer.current;
    if (!element) return undefined;
    const onWheel = (event: WheelEvent) => {
      if (live.current.mode !== "control") return;
      event.preventDefault();
      const delta = wheelDelta(event.deltaY, event.deltaMode);
      if (delta !== 0 && live.current.controlling) sendInput({ type: "wheel", deltaY: delta });
    };
    element.addEventListener("wheel", onWheel, { passive: false });
    return () => element.removeEventListener("wheel", onWheel);
  }, [sendInput]);

  const onKeyDown = (event: React.KeyboardEvent<HTMLDivElement>) => {
    if (mode === "annotate" && event.key === "Escape" && drawingRef.current) {
      setDrawing(null);
      scheduleSend();
      return;
    }
    if (mode !== "control" || !controlling) return;
    const native = event.nativeEvent;
    const altGraph = typeof native.getModifierState === "function" && native.getModifierState("AltGraph");
    const input = keyEventToInput(event.key, event.code, event.ctrlKey, event.altKey, event.shiftKey, event.metaKey, altGraph);
    if (!input) return;
    event.preventDefault();
    sendInput(input);
  };

  const className = ["assist-surface", `mode-${mode}`, controlling ? "controlling" : ""].filter(Boolean).join(" ");
  const preview = box && (mode === "show" || mode === "annotate") && (annotations.length > 0 || drawing) ? [...annotations, ...(drawing ? [drawing] : [])] : [];
  return (
    <div
      ref={layer}
      className={className}
      tabIndex={mode === "control" ? 0 : -1}
      aria-label={mode === "control" ? "Écran du client : souris et clavier transmis" : "Écran du client"}
      data-mode={mode}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      onPointerCancel={releaseButtons}
      onPointerLeave={onPointerLeave}
      onBlur={releaseButtons}
      onKeyDown={onKeyDown}
      onContextMenu={(event) => {
        if (mode !== "view") event.preventDefault();
      }}
    >
      {box && preview.length > 0 ? (
        <svg className="assist-preview" style={{ left: box.left, top: box.top, width: box.width, height: box.height }} width={box.width} height={box.height}>
          <defs>
            <marker id="assist-preview-arrow" markerWidth="8" markerHeight="8" refX="7" refY="4" orient="auto">
              <path d="M0,0 L8,4 L0,8 Z" fill="#ff8a3d" />
            </marker>
          </defs>
          {preview.map((mark) =>
            mark.kind === "ARROW" ? (
              <line
                key={mark.id}
                x1={mark.x * box.width}
                y1={mark.y * box.height}
                x2={mark.endX * box.width}
                y2={mark.endY * box.height}
                stroke="#ff8a3d"
                strokeWidth="3"
                strokeDasharray="6 4"
                markerEnd="url(#assist-preview-arrow)"
              />
            ) : (
              <rect
                key={mark.id}
                x={Math.min(mark.x, mark.endX) * box.width}
                y={Math.min(mark.y, mark.endY) * box.height}
                width={Math.abs(mark.endX - mark.x) * box.width}
                height={Math.abs(mark.endY - mark.y) * box.height}
                rx="6"
                fill="none"
                stroke="#ff8a3d"
                strokeWidth="3"
                strokeDasharray="6 4"
              />
            ),
          )}
        </svg>
      ) : null}
    </div>
  );
}
