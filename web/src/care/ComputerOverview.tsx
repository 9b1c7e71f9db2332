// "Mon ordinateur" › "Vue d’ensemble": the last health snapshot the native side collected,
// or, before any, the computer information read once at start.
import { Monitor } from "lucide-react";
import { EmptyState, Heading, Panel, StatTile } from "../components/shared";
import { gigabytes } from "../helpers";
import { systemRewrite, useHostSystem } from "../account/hostSystem";
import type { CareState } from "./useCare";
import type { BootstrapProfile, ComputerInfo } from "../types";
import { AddComputerCard } from "../account/AddComputerCard";
import { healthErrorOf, healthOf, uptimeParts } from "./homeRules";
import { numericTime } from "./formatRules";
import { SystemDiagnosticPanel } from "./SystemDiagnosticPanel";
import { textOr } from "../shared/fields";

const TITLE = "Mieux connaître votre ordinateur.";
const bytes = (value: unknown): string => (typeof value === "number" && Number.isFinite(value) ? gigabytes(value) : "—");

export function ComputerOverview({ computer, care, profile }: { computer: ComputerInfo | null; care: CareState; profile: BootstrapProfile | null }) {
  const health = healthOf(care.state);
  const host = useHostSystem();
  // The home counts a snapshot that could not be sent as a point to look at and leads here.
  const healthError = healthErrorOf(care.state);
  const errorLine = healthError ? (
    <p className="dudadu-alert home-health-error" role="status">
      {healthError}
    </p>
  ) : null;
  if (health) {
    const uptime = uptimeParts(health.uptimeSeconds);
    const unavailable = typeof health.unavailableVolumes === "number" ? health.unavailableVolumes : 0;
    const system = health.system && typeof health.system === "object" ? (health.system as Record<string, unknown>) : null;
    return (
      <>
        {profile ? <AddComputerCard profile={profile} /> : null}
        <Heading title={TITLE} intro={systemRewrite("Informations Windows collectées localement, avec votre choix de partage dans Paramètres.", host)} />
        {errorLine}
        <Panel title={textOr(health.deviceName, "")} className="overview-panel">
          <div className="dudadu-stats">
            <StatTile title="Système" value={textOr(health.windowsVersion, "")} description={textOr(health.architecture, "")} />
            <StatTile title="Mémoire vive" value={bytes(health.memoryTotalBytes)} description={`${bytes(health.memoryAvailableBytes)} disponibles`} />
            <StatTile title="Temps depuis le démarrage" value={`${uptime.hours} h`} description={`${uptime.minutes} minutes`} />
          </div>
          {system ? <SystemDiagnosticPanel system={system} /> : null}
          {unavailable !== 0 ? <p className="dudadu-muted">{`${unavailable} volume(s) non accessible(s). Leur état reste non vérifié.`}</p> : null}
          <p className="dudadu-muted">{`Dernière mesure : ${numericTime(health.collectedAtMs)}`}</p>
        </Panel>
      </>
    );
  }
  return (
    <>
      <Heading title={TITLE} intro="Ces informations restent sur votre ordinateur." />
      {errorLine}
      {computer ? (
        <Panel title={textOr(computer.name, "")} className="overview-panel">
          <div className="dudadu-stats">
            <StatTile title="Système" value={textOr(computer.os, "")} description={textOr(computer.architecture, "")} />
            <StatTile title="Mémoire vive" value={bytes(computer.memoryTotal)} description={`${bytes(computer.memoryAvailable)} disponibles`} />
            <StatTile
              title="Processeurs logiques"
              value={typeof computer.logicalProcessors === "number" ? String(computer.logicalProcessors) : "—"}
              description="Capacité de traitement simultané"
            />
          </div>
        </Panel>
      ) : (
        <Panel>
          <EmptyState
            icon={<Monitor size={20} aria-hidden="true" />}
            title="Informations indisponibles"
            text="Les informations natives de cet ordinateur nécessitent l’application Windows."
          />
        </Panel>
      )}
    </>
  );
}
