// The mode toolbar of the console: the four modes, the annotation tools and the status line.
import { ArrowUpRight, Eraser, Eye, MousePointerClick, PenLine, Pointer, Square } from "lucide-react";
import { type AnnotationTool, type AssistMode } from "./consoleRules";

const MODES: { mode: AssistMode; label: string; icon: React.ReactNode }[] = [
  { mode: "view", label: "Voir", icon: <Eye size={16} aria-hidden="true" /> },
  { mode: "show", label: "Montrer", icon: <Pointer size={16} aria-hidden="true" /> },
  { mode: "annotate", label: "Annoter", icon: <PenLine size={16} aria-hidden="true" /> },
  { mode: "control", label: "Contrôler", icon: <MousePointerClick size={16} aria-hidden="true" /> },
];

type ToolbarProps = {
  mode: AssistMode;
  tool: AnnotationTool;
  annotations: number;
  enabled: Record<AssistMode, boolean>;
  status: { tone: string; text: string };
  askAgain: boolean;
  onMode(mode: AssistMode): void;
  onTool(tool: AnnotationTool): void;
  onClear(): void;
  onAskAgain(): void;
};

export function AssistToolbar(props: ToolbarProps) {
  return (
    <section className="console-toolbar" aria-label="Mode d’assistance">
      <div className="console-modes" role="radiogroup" aria-label="Mode">
        {MODES.map((entry) => (
          <button
            key={entry.mode}
            type="button"
            role="radio"
            aria-checked={props.mode === entry.mode}
            className={props.mode === entry.mode ? "console-mode selected" : "console-mode"}
            disabled={!props.enabled[entry.mode]}
            data-mode={entry.mode}
            onClick={() => props.onMode(entry.mode)}
          >
            {entry.icon}
            {entry.label}
          </button>
        ))}
      </div>
      {props.mode === "annotate" ? (
        <div className="console-tools">
          <button
            type="button"
            className={props.tool === "ARROW" ? "console-tool selected" : "console-tool"}
            aria-pressed={props.tool === "ARROW"}
            onClick={() => props.onTool("ARROW")}
          >
            <ArrowUpRight size={16} aria-hidden="true" />
            Flèche
          </button>
          <button
            type="button"
            className={props.tool === "RECTANGLE" ? "console-tool selected" : "console-tool"}
            aria-pressed={props.tool === "RECTANGLE"}
            onClick={() => props.onTool("RECTANGLE")}
          >
            <Square size={16} aria-hidden="true" />
            Cadre
          </button>
          <button type="button" className="console-tool" disabled={props.annotations === 0} onClick={props.onClear}>
            <Eraser size={16} aria-hidden="true" />
            Tout effacer
          </button>
        </div>
      ) : null}
      <p className={`console-status tone-${props.status.tone}`} role="status">
        {props.status.text}
        {props.askAgain ? (
          <button type="button" className="assist-button small" onClick={props.onAskAgain}>
            Redemander la main
          </button>
        ) : null}
      </p>
    </section>
  );
}
