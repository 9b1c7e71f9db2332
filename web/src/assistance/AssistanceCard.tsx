// One card of the customer's assistance: a modal card for the questions, a bar inside the
// dock for everything else.
import type { ReactNode } from "react";
import { CircleCheck, Hand, LoaderCircle, Maximize, MonitorUp, MonitorX, MousePointerClick, ShieldCheck, Undo2 } from "lucide-react";
import type { AssistanceKind } from "./assistanceRules";
import { TEXTS } from "./transport";

export type CardActions = {
  show(): void;
  refuse(): void;
  cancel(): void;
  end(): void;
  acceptControl(): void;
  refuseControl(): void;
  release(): void;
  wholeScreen(): void;
};

// The notes that inform (a cancelled choice, a technician taking over); every other note
// reports a failure.
const INFORMATION_NOTES = new Set<string>([TEXTS.noDisplay, TEXTS.handover]);

type ActionKey = keyof CardActions;
type ButtonSpec = { label: string; action: ActionKey; icon?: ReactNode; tone?: "primary" | "danger" };
type CardSpec = {
  icon: ReactNode;
  tone: "ask" | "control" | "paused" | "sharing" | "wait" | "ready";
  urgent?: boolean;
  title: (t: string) => string;
  text: (t: string, declined: boolean) => string;
  primary?: ButtonSpec;
  second?: ButtonSpec;
  hint?: string;
};

const size = 20;
const spinner = <LoaderCircle size={size} className="assist-spin" aria-hidden="true" />;
const endButton = (tone?: "danger"): ButtonSpec => ({ label: "Terminer l’assistance", action: "end", icon: <MonitorX size={16} aria-hidden="true" />, tone });

export const CARDS: Record<AssistanceKind, CardSpec> = {
  "ask-screen": {
    icon: <Hand size={size} aria-hidden="true" />,
    tone: "ask",
    urgent: true,
    title: (t) => `${t} veut voir votre écran pour vous aider`,
    text: () => "Il pourra voir votre écran et vous montrer où cliquer. Il ne touchera à rien sans vous le demander.",
    primary: { label: "Oui, montrer mon écran", action: "show", icon: <MonitorUp size={16} aria-hidden="true" />, tone: "primary" },
    second: { label: "Non merci", action: "refuse" },
    hint: "Ensuite, une fenêtre s’ouvre : cliquez sur l’image de votre écran, puis sur « Partager ».",
  },
  "show-screen": {
    icon: <MonitorUp size={size} aria-hidden="true" />,
    tone: "ask",
    urgent: true,
    title: (t) => `Dernière étape : montrez votre écran à ${t}`,
    text: () => "Cliquez sur le bouton, puis sur l’image de votre écran dans la fenêtre qui s’ouvre.",
    primary: { label: "Montrer mon écran", action: "show", icon: <MonitorUp size={16} aria-hidden="true" />, tone: "primary" },
    second: { label: "Annuler l’assistance", action: "end" },
  },
  choosing: {
    icon: spinner,
    tone: "wait",
    title: () => "Choisissez votre écran",
    text: () => "Dans la fenêtre qui vient de s’ouvrir, cliquez sur l’image de votre écran, puis sur le bouton « Partager ».",
  },
  connecting: {
    icon: spinner,
    tone: "wait",
    title: (t) => `Connexion avec ${t}…`,
    text: () => "Cela prend quelques secondes. Vous n’avez rien à faire.",
    second: { label: "Annuler", action: "cancel" },
  },
  reconnecting: {
    icon: spinner,
    tone: "wait",
    title: () => "La connexion est lente, on réessaie…",
    text: () => "Vous n’avez rien à faire : cela revient tout seul.",
    second: endButton(),
  },
  "ask-control": {
    icon: <MousePointerClick size={size} aria-hidden="true" />,
    tone: "ask",
    urgent: true,
    title: (t) => `${t} voudrait utiliser votre souris pour vous aider`,
    text: () => "Il pourra cliquer et écrire à votre place. Pour reprendre la main, il vous suffira de bouger votre souris.",
    primary: { label: "Oui, je lui laisse la main", action: "acceptControl", icon: <Hand size={16} aria-hidden="true" />, tone: "primary" },
    second: { label: "Non merci", action: "refuseControl" },
  },
  "control-on": {
    icon: <MousePointerClick size={size} aria-hidden="true" />,
    tone: "control",
    title: (t) => `${t} utilise votre souris`,
    text: () => "Vous pouvez regarder ce qu’il fait. Pour reprendre la main, bougez simplement votre souris.",
    primary: { label: "Reprendre la main", action: "release", icon: <Undo2 size={16} aria-hidden="true" />, tone: "danger" },
    second: endButton(),
  },
  "control-paused": {
    icon: <Hand size={size} aria-hidden="true" />,
    tone: "paused",
    title: () => "Vous avez la main",
    text: (t) => `${t} attend. Lâchez la souris quand vous avez fini, il continuera.`,
    primary: { label: "Ne plus lui laisser la main", action: "release", icon: <Undo2 size={16} aria-hidden="true" />, tone: "danger" },
    second: endButton(),
  },
  sharing: {
    icon: <ShieldCheck size={size} aria-hidden="true" />,
    tone: "sharing",
    title: (t) => `${t} voit votre écran`,
    text: (_t, declined) =>
      declined
        ? "D’accord, il n’utilisera pas votre souris. Il continue de vous montrer où cliquer."
        : "Il peut vous montrer où cliquer. Il ne touche à rien sans votre accord.",
    primary: endButton("danger"),
  },
  "sharing-view-only": {
    icon: <ShieldCheck size={size} aria-hidden="true" />,
    tone: "sharing",
    title: (t) => `${t} voit votre écran`,
    text: () => "Il peut seulement regarder. Vous pouvez terminer quand vous voulez.",
    primary: endButton("danger"),
  },
  "sharing-window": {
    icon: <ShieldCheck size={size} aria-hidden="true" />,
    tone: "sharing",
    title: (t) => `${t} voit une seule fenêtre`,
    text: () => "Pour qu’il puisse vous montrer où cliquer, montrez-lui tout votre écran.",
    primary: { label: "Montrer tout mon écran", action: "wholeScreen", icon: <Maximize size={16} aria-hidden="true" />, tone: "primary" },
    second: endButton(),
    hint: "Dans la fenêtre qui s’ouvre, cliquez sur l’image de votre écran, puis sur « Partager ».",
  },
  ready: {
    icon: <MonitorUp size={size} aria-hidden="true" />,
    tone: "ready",
    title: (t) => `${t} est prêt à vous aider`,
    text: () => "Votre écran n’est pas montré pour l’instant.",
    primary: { label: "Montrer mon écran", action: "show", icon: <MonitorUp size={16} aria-hidden="true" />, tone: "primary" },
    second: { label: "Terminer l’assistance", action: "end" },
  },
  ended: {
    icon: <CircleCheck size={size} aria-hidden="true" />,
    tone: "sharing",
    title: () => "L’assistance est terminée",
    text: () => "Votre écran n’est plus montré et plus personne n’a la main. Merci d’avoir fait appel à Velmo.",
  },
};

function CardButton({ spec, secondary, busy, actions }: { spec: ButtonSpec; secondary: boolean; busy: boolean; actions: CardActions }) {
  const tone = secondary ? "secondary" : (spec.tone ?? "secondary");
  return (
    <button type="button" className={`assist-button ${tone}`} disabled={busy} onClick={() => actions[spec.action]()} data-action={spec.action}>
      {spec.icon}
      {spec.label}
    </button>
  );
}

export function AssistanceCard(props: {
  kind: AssistanceKind;
  tech: string;
  note: string | null;
  busy: boolean;
  declined: boolean;
  variant: "card" | "bar";
  actions: CardActions;
}) {
  const spec = CARDS[props.kind];
  const { tech, busy, actions } = props;
  const buttons =
    spec.primary || spec.second ? (
      <div className="assist-actions">
        {spec.primary ? <CardButton spec={spec.primary} secondary={false} busy={busy} actions={actions} /> : null}
        {spec.second ? <CardButton spec={spec.second} secondary busy={busy} actions={actions} /> : null}
      </div>
    ) : null;
  const note = props.note ? (
    <p className={INFORMATION_NOTES.has(props.note) ? "assist-note tone-info" : "assist-note tone-danger"} role="status">
      {props.note}
    </p>
  ) : null;
  const live = spec.urgent ? "assertive" : "polite";
  if (props.variant === "bar") {
    return (
      <div className={`assist-bar tone-${spec.tone}`} data-kind={props.kind} aria-live={live}>
        <span className="assist-icon">{spec.icon}</span>
        <div className="assist-bar-text">
          <strong>{spec.title(tech)}</strong>
          <span>{spec.text(tech, props.declined)}</span>
        </div>
        {buttons}
        {note}
      </div>
    );
  }
  return (
    <div className={`assist-card tone-${spec.tone}`} data-kind={props.kind} aria-live={live}>
      <span className="assist-icon">{spec.icon}</span>
      <h2>{spec.title(tech)}</h2>
      <p>{spec.text(tech, props.declined)}</p>
      {buttons}
      {spec.hint ? <p className="assist-hint">{spec.hint}</p> : null}
      {note}
    </div>
  );
}
