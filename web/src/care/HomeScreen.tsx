// "Accueil" › "Aperçu": the greeting, sign-in and help blocks, the summary cards and the
// points to look at that the provider's server sent back for this computer.
import { useState, type ReactNode } from "react";
import { CalendarDays, ChevronRight, FolderOpen, Headphones, LockKeyhole, Monitor, Sparkles } from "lucide-react";
import { Heading, Panel } from "../components/shared";
import { dateTime, dayHeading, firstName, gigabytes } from "../helpers";
import { openPortalLink } from "../navigation/portalLink";
import type { ApplicationState } from "../account/useApplication";
import type { CareState } from "./useCare";
import type { BootstrapProfile, HealthStatus } from "../types";
import { AddComputerCard } from "../account/AddComputerCard";
import {
  HEALTH_ALERT_CATALOGUE,
  SNOOZED_TYPE,
  activeServices,
  alertsOf,
  countedAlerts,
  healthErrorOf,
  documentsOf,
  freeSpace,
  healthOf,
  homeIntro,
  nextAppointment,
  serviceLabel,
  shownAlerts,
  syncLine,
} from "./homeRules";

type OpenPage = (name: string, tab?: string) => void;

/** "Prendre rendez-vous": the portal's appointment page; a failure to open it is ignored. */
export function AppointmentButton() {
  return (
    <button type="button" className="dudadu-text-button" onClick={() => void openPortalLink("/mon-velmo/rendez-vous").catch(() => undefined)}>
      Prendre rendez-vous
    </button>
  );
}

export function HealthPointsPanel(props: {
  snapshot: HealthStatus | null;
  snoozedUntilMs: number;
  onPage: OpenPage;
  onSnooze(): Promise<string | null>;
  now?: number;
}) {
  const [snoozeError, setSnoozeError] = useState<string | null>(null);
  const now = props.now ?? Date.now();
  const shown = shownAlerts(alertsOf(props.snapshot), props.snoozedUntilMs, now);
  if (shown.length === 0) return null;
  const snooze = async () => {
    setSnoozeError(null);
    setSnoozeError(await props.onSnooze());
  };
  return (
    <Panel title="Les points à regarder ensemble" className="health-points">
      <p className="dudadu-muted">{syncLine(props.snapshot?.lastSentAtMs)}</p>
      {shown.map((alert, index) => {
        const type = typeof alert.type === "string" ? alert.type : "";
        const entry = Object.hasOwn(HEALTH_ALERT_CATALOGUE, type) ? HEALTH_ALERT_CATALOGUE[type] : null;
        if (!entry) return null;
        const severity = typeof alert.severity === "string" ? alert.severity.toLowerCase() : "";
        const volume = typeof alert.volumeId === "string" && alert.volumeId ? alert.volumeId : null;
        return (
          <article key={typeof alert.id === "string" ? alert.id : `alert-${index}`} className={`health-alert severity-${severity}`} data-alert={type}>
            <h3>{volume ? `${entry.title} · ${volume}` : entry.title}</h3>
            <details>
              <summary>Comprendre</summary>
              <p>{entry.advice}</p>
            </details>
            <div className="health-actions">
              <button type="button" className="dudadu-secondary" onClick={() => props.onPage(entry.section)}>
                Voir {entry.section.toLowerCase()}
              </button>
              <button type="button" className="dudadu-text-button" onClick={() => props.onPage("Assistance")}>
                Demander de l’aide
              </button>
              <AppointmentButton />
              {type === SNOOZED_TYPE ? (
                <button type="button" className="dudadu-text-button" onClick={() => void snooze()}>
                  Configurer plus tard
                </button>
              ) : null}
            </div>
            {type === SNOOZED_TYPE && snoozeError ? (
              <p className="dudadu-alert tone-danger" role="alert">
                {snoozeError}
              </p>
            ) : null}
          </article>
        );
      })}
    </Panel>
  );
}

function HomeCard(props: { icon: ReactNode; title: string; onOpen(): void; children?: ReactNode; name: string }) {
  return (
    <button type="button" className="home-card" data-card={props.name} onClick={props.onOpen}>
      <span className="home-card-head">
        {props.icon}
        <strong>{props.title}</strong>
        <ChevronRight size={16} aria-hidden="true" className="home-card-go" />
      </span>
      {props.children}
    </button>
  );
}

export function HomeScreen(props: { app: ApplicationState; care: CareState; profile: BootstrapProfile | null; onPage: OpenPage }) {
  const { app, care, profile, onPage } = props;
  const now = Date.now();
  const snapshot = care.state;
  const health = healthOf(snapshot);
  // A snapshot that could not be sent (for example a version the server no longer takes)
  // is a point to look at too: the home must not say that all is well beside it.
  const healthError = healthErrorOf(snapshot);
  const counted = countedAlerts(alertsOf(snapshot)).length + (healthError ? 1 : 0);
  const services = activeServices(profile);
  const appointment = nextAppointment(profile, now);
  const documents = documentsOf(profile);
  const free = freeSpace(health, app.computer);
  const userName = typeof profile?.user?.name === "string" ? profile.user.name : "";
  const deviceName = typeof health?.deviceName === "string" && health.deviceName ? health.deviceName : app.computer?.name || "Cet ordinateur";
  const system = typeof health?.windowsVersion === "string" && health.windowsVersion ? health.windowsVersion : app.computer?.os || null;
  const pending = app.auth.pending;

  return (
    <>
      <Heading
        eyebrow={dayHeading().toUpperCase()}
        title={profile ? `Bonjour ${firstName(userName)}` : "Bienvenue dans Mon Velmo"}
        intro={homeIntro(profile !== null, counted)}
      />
      {healthError ? (
        <p className="dudadu-alert home-health-error" role="status">
          {healthError}
        </p>
      ) : null}
      {!app.auth.signedIn ? (
        <section className="dudadu-connect">
          <span className="dudadu-connect-icon">
            <LockKeyhole size={20} aria-hidden="true" />
          </span>
          <div>
            <h2>Connectez-vous avec votre compte Velmo</h2>
            <p>Votre adresse e-mail habituelle suffit. La connexion s’ouvre dans une fenêtre sécurisée de Mon Velmo.</p>
          </div>
          <div className="dudadu-connect-actions">
            <button type="button" className="dudadu-primary" disabled={!app.native || app.busy || pending} onClick={() => void app.login()}>
              {pending ? "Connexion en cours…" : "Se connecter"}
              <ChevronRight size={16} aria-hidden="true" />
            </button>
            {pending ? (
              <button type="button" className="dudadu-text-button" onClick={() => void app.logout()}>
                Annuler
              </button>
            ) : null}
          </div>
        </section>
      ) : null}
      {profile ? (
        <section className="home-help">
          <span className="home-help-icon">
            <Headphones size={20} aria-hidden="true" />
          </span>
          <div>
            <h2>Besoin d’aide ?</h2>
            <p>Un technicien Velmo vous répond, à distance ou chez vous.</p>
          </div>
          <div className="home-help-actions">
            <button type="button" className="dudadu-primary" onClick={() => onPage("Aide", "requests")}>
              Demander de l’aide
            </button>
            <button type="button" className="dudadu-secondary" onClick={() => onPage("Aide", "appointments")}>
              <CalendarDays size={16} aria-hidden="true" />
              Prendre rendez-vous
            </button>
          </div>
        </section>
      ) : null}
      {profile ? <AddComputerCard profile={profile} /> : null}
      <div className="home-grid">
        <HomeCard name="computer" icon={<Monitor size={18} aria-hidden="true" />} title="Votre ordinateur" onOpen={() => onPage("Mon ordinateur", "overview")}>
          <span className={counted > 0 ? "home-state tone-warning" : "home-state tone-success"}>{counted > 0 ? "À regarder" : "Tout va bien"}</span>
          <span className="home-facts">
            <span>{deviceName}</span>
            {system ? <span>{system}</span> : null}
            {free !== null ? <span>{`${gigabytes(free)} d’espace libre`}</span> : null}
          </span>
        </HomeCard>
        {appointment ? (
          <HomeCard
            name="appointment"
            icon={<CalendarDays size={18} aria-hidden="true" />}
            title="Votre prochain rendez-vous"
            onOpen={() => onPage("Aide", "appointments")}
          >
            <span className="home-big">{dateTime(appointment.start)}</span>
            {typeof appointment.title === "string" ? <span>{appointment.title}</span> : null}
          </HomeCard>
        ) : null}
        {documents.length > 0 ? (
          <HomeCard
            name="documents"
            icon={<FolderOpen size={18} aria-hidden="true" />}
            title="Vos derniers documents"
            onOpen={() => onPage("Mon dossier", "documents")}
          >
            <span className="home-list">
              {documents.slice(0, 3).map((document, index) => (
                <span key={typeof document.id === "string" ? document.id : `doc-${index}`}>{typeof document.name === "string" ? document.name : ""}</span>
              ))}
            </span>
          </HomeCard>
        ) : null}
        {services.length > 0 ? (
          <HomeCard name="services" icon={<Sparkles size={18} aria-hidden="true" />} title="Vos services" onOpen={() => onPage("Mes services")}>
            <span className="home-chips">
              {services.map((service, index) => (
                <span className="home-chip" key={typeof service.id === "string" ? service.id : `service-${index}`}>
                  {serviceLabel(service.module)}
                </span>
              ))}
            </span>
          </HomeCard>
        ) : null}
      </div>
      <HealthPointsPanel
        snapshot={snapshot}
        snoozedUntilMs={typeof care.preferences?.backupReminderSnoozedUntilMs === "number" ? care.preferences.backupReminderSnoozedUntilMs : 0}
        onPage={onPage}
        onSnooze={care.snooze}
        now={now}
      />
    </>
  );
}
