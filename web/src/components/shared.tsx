// Presentational pieces shared by the screens.
import type { ReactNode } from "react";
import { avatarHue, initials } from "../helpers";

export function Heading(props: { eyebrow?: ReactNode; title: ReactNode; intro?: ReactNode; actions?: ReactNode }) {
  return (
    <div className="dudadu-heading">
      <div>
        {props.eyebrow ? <div className="dudadu-eyebrow">{props.eyebrow}</div> : null}
        <h1>{props.title}</h1>
        {props.intro ? <p>{props.intro}</p> : null}
      </div>
      {props.actions ? <div className="dudadu-heading-actions">{props.actions}</div> : null}
    </div>
  );
}

export function Panel(props: { title?: ReactNode; subtitle?: ReactNode; actions?: ReactNode; children?: ReactNode; className?: string; id?: string }) {
  const hasHead = Boolean(props.title || props.actions);
  return (
    <section className={props.className ? `dudadu-panel ${props.className}` : "dudadu-panel"} id={props.id}>
      {hasHead ? (
        <div className="dudadu-panel-head">
          <div>
            {props.title ? <h2>{props.title}</h2> : null}
            {props.subtitle ? <p className="dudadu-panel-subtitle">{props.subtitle}</p> : null}
          </div>
          {props.actions ? <div className="dudadu-panel-actions">{props.actions}</div> : null}
        </div>
      ) : null}
      {props.children}
    </section>
  );
}

export function Badge(props: { tone?: string; children?: ReactNode; dot?: boolean }) {
  return (
    <span className={`dudadu-badge tone-${props.tone ?? "neutral"}`}>
      {props.dot ? <span className="dudadu-badge-dot" /> : null}
      {props.children}
    </span>
  );
}

export function Avatar(props: { name: string; size?: "sm" | "md" | "lg" }) {
  return (
    <span className={`dudadu-avatar size-${props.size ?? "md"}`} aria-hidden="true" data-hue={avatarHue(props.name)}>
      {initials(props.name)}
    </span>
  );
}

export function EmptyState(props: { icon?: ReactNode; title: ReactNode; text?: ReactNode; action?: ReactNode }) {
  return (
    <div className="dudadu-empty">
      {props.icon ? <div className="dudadu-empty-icon">{props.icon}</div> : null}
      <strong>{props.title}</strong>
      {props.text ? <p>{props.text}</p> : null}
      {props.action}
    </div>
  );
}

export function SystemItem(props: { icon?: ReactNode; label: ReactNode; value: ReactNode; hint?: ReactNode; tone?: string }) {
  return (
    <div className={`sys-item sys-${props.tone ?? "muted"}`}>
      <div className="sys-icon">{props.icon}</div>
      <div>
        <span className="sys-label">{props.label}</span>
        <strong className="sys-value">{props.value}</strong>
        {props.hint ? <small className="sys-hint">{props.hint}</small> : null}
      </div>
    </div>
  );
}

export function StatTile(props: { title: ReactNode; value: ReactNode; description?: ReactNode }) {
  return (
    <div className="dudadu-stat">
      <span className="dudadu-stat-title">{props.title}</span>
      <strong className="dudadu-stat-value">{props.value}</strong>
      {props.description ? <small className="dudadu-stat-description">{props.description}</small> : null}
    </div>
  );
}
