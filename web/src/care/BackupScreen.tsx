// "Mon ordinateur" › "Sauvegarde": the backup's state, a run's progress from the native
// `dudadu:backup` events, and the choice of folders.
import { useCallback, useEffect, useRef, useState } from "react";
import { CloudUpload, FolderOpen, HardDriveUpload, RefreshCw, Square } from "lucide-react";
import { Badge, Heading, Panel } from "../components/shared";
import { cleanError } from "../bridge";
import { openPortalLink } from "../navigation/portalLink";
import { backup } from "./careCommands";
import { useMounted } from "../shared/usePoll";
import {
  backupBadge,
  backupPercent,
  backupRunning,
  failureNewer,
  folderNote,
  foldersOf,
  progressLine,
  selectedKeys,
  switchFolders,
  toggledFolders,
  type BackupProgress,
  type BackupState,
} from "./backupRules";
import { formatBackupBytes } from "./formatRules";
import { AppointmentButton } from "./HomeScreen";
import { useNativeEvent } from "../shared/useNativeEvent";

const SCAN: BackupProgress = { phase: "scan", done: 0, total: 0, bytes: 0, current: "" };
const open = (path: string) => void openPortalLink(path).catch(() => undefined);
const asState = (value: unknown): BackupState => (value && typeof value === "object" ? (value as BackupState) : {});

function NotSubscribed() {
  return (
    <Panel className="backup-offer">
      <div className="dudadu-status-line">
        <span className="dudadu-status">Service non souscrit</span>
        <p>
          Avec la sauvegarde Velmo, Mon Velmo copie chaque jour les dossiers que vous choisissez (Documents, Dudadu, Images…) dans « Mes fichiers ». En cas de
          panne, de vol ou de virus, vous retrouvez tout.
        </p>
      </div>
      <ul className="backup-points">
        <li>Copie automatique une fois par jour, sans rien faire</li>
        <li>Hébergé en France, gardé dans deux villes</li>
        <li>Fichiers supprimés ou modifiés récupérables 30 jours</li>
        <li>Vos fichiers visibles depuis n’importe quel appareil</li>
      </ul>
      <div className="health-actions">
        <button type="button" className="dudadu-primary" onClick={() => open("/mon-velmo/services")}>
          Voir le service
        </button>
        <AppointmentButton />
      </div>
    </Panel>
  );
}

export function BackupScreen({ connected }: { connected: boolean }) {
  const [state, setState] = useState<BackupState | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [progress, setProgress] = useState<BackupProgress | null>(null);
  const [busy, setBusy] = useState(false);
  const mounted = useMounted();
  const loading = useRef(0);

  const load = useCallback(async () => {
    // Only the latest of overlapping loads writes its answer.
    const ticket = ++loading.current;
    try {
      const answer = asState(await backup.state());
      if (!mounted.current || ticket !== loading.current) return;
      setState(answer);
      setError(typeof answer.message === "string" && answer.message ? answer.message : null);
    } catch (failure) {
      if (mounted.current && ticket === loading.current) setError(cleanError(failure));
    }
  }, [mounted]);

  useEffect(() => {
    void load();
  }, [connected, load]);

  useNativeEvent("dudadu:backup", (payload) => {
    const next = payload && typeof payload === "object" ? (payload as BackupProgress) : null;
    setProgress(next);
    if (next?.phase === "done" || next?.phase === "error") void load();
  });

  const configure = async (enabled: boolean, folders: string[]) => {
    setBusy(true);
    setError(null);
    try {
      const answer = asState(await backup.configure(enabled, folders));
      if (mounted.current) setState(answer);
    } catch (failure) {
      if (mounted.current) setError(cleanError(failure));
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const run = async () => {
    setError(null);
    setProgress(SCAN);
    try {
      const answer = asState(await backup.run());
      if (mounted.current) setState(answer);
    } catch (failure) {
      if (mounted.current) setError(cleanError(failure));
    } finally {
      if (mounted.current) setProgress(null);
    }
  };

  const computer = typeof state?.computer === "string" && state.computer ? state.computer : "cet ordinateur";
  const heading = (intro: string) => <Heading eyebrow="MON ORDINATEUR" title="Sauvegarde" intro={intro} />;

  if (state?.allowed === false) {
    return (
      <div className="dudadu-stack backup-screen" data-backup="not-subscribed">
        {heading("Vos documents et vos photos copiés chaque jour, en France, dans votre espace Mon Velmo.")}
        <NotSubscribed />
      </div>
    );
  }

  const settings = state?.settings ?? null;
  const enabled = settings?.enabled === true;
  const running = backupRunning(state, progress);
  const badge = backupBadge(state, running);
  const selected = selectedKeys(state);
  const newer = failureNewer(settings);
  const lastMessage = typeof settings?.lastMessage === "string" && settings.lastMessage ? settings.lastMessage : null;
  const percent = progress ? (progress.phase === "scan" ? 4 : backupPercent(progress)) : 0;
  const current = typeof progress?.current === "string" ? progress.current : "";

  return (
    <div className="dudadu-stack backup-screen" data-backup={running ? "running" : enabled ? "enabled" : "off"}>
      {heading(`Les dossiers choisis de « ${computer} » sont copiés chaque jour dans Mes fichiers › Sauvegardes.`)}
      <Panel className="backup-hero">
        <div className="backup-head">
          <span className="backup-icon">
            <CloudUpload size={22} aria-hidden="true" />
          </span>
          <div>
            <Badge tone={badge.tone} dot={badge.dot}>
              {badge.text}
            </Badge>
            {state && state.quota !== null && state.quota !== undefined ? (
              <p className="dudadu-muted backup-quota">{`${formatBackupBytes(state.used ?? 0)} utilisés sur ${formatBackupBytes(state.quota)}`}</p>
            ) : null}
          </div>
        </div>
        {running && progress ? (
          <div className="backup-progress" aria-live="polite">
            <div className="backup-bar">
              <span style={{ width: `${percent}%` }} />
            </div>
            <p className="backup-line">{progressLine(progress)}</p>
            {current ? <small className="dudadu-muted backup-current">{current}</small> : null}
          </div>
        ) : null}
        {state?.settingsReset === true ? (
          <p className="dudadu-alert tone-warning backup-reset">
            Les réglages de sauvegarde étaient illisibles : ils ont été remis à zéro et la sauvegarde automatique est arrêtée. Choisissez à nouveau vos
            dossiers.
          </p>
        ) : null}
        {!running && lastMessage ? (
          <p className={newer ? "dudadu-alert tone-danger backup-last" : "dudadu-alert tone-warning backup-last"}>{lastMessage}</p>
        ) : null}
        {error ? (
          <p className="dudadu-alert tone-danger" role="alert">
            {error}
          </p>
        ) : null}
        <div className="health-actions">
          {running ? (
            <button type="button" className="dudadu-secondary" onClick={() => void backup.cancel().catch(() => undefined)}>
              <Square size={16} aria-hidden="true" />
              Arrêter
            </button>
          ) : (
            <button type="button" className="dudadu-primary" disabled={!connected || !enabled || selected.length === 0} onClick={() => void run()}>
              <HardDriveUpload size={16} aria-hidden="true" />
              Sauvegarder maintenant
            </button>
          )}
          <button type="button" className="dudadu-secondary" onClick={() => open("/mon-velmo/fichiers")}>
            <FolderOpen size={16} aria-hidden="true" />
            Voir mes sauvegardes
          </button>
          <button type="button" className="dudadu-text-button" onClick={() => void load()}>
            <RefreshCw size={16} aria-hidden="true" />
            Actualiser
          </button>
        </div>
      </Panel>
      <Panel
        title="Dossiers à sauvegarder"
        subtitle="Les fichiers temporaires, les raccourcis et les fichiers de plus de 5 Go sont ignorés."
        id="dudadu-backup-folders"
      >
        <label className="backup-switch">
          <input type="checkbox" checked={enabled} disabled={busy || !state} onChange={(event) => void configure(event.target.checked, switchFolders(state))} />
          {" Sauvegarde automatique chaque jour"}
        </label>
        <div className="backup-folders">
          {foldersOf(state).map((folder, index) => {
            const key = typeof folder.key === "string" ? folder.key : "";
            const path = typeof folder.path === "string" && folder.path ? folder.path : null;
            return (
              <label key={key || `folder-${index}`} className={path ? undefined : "disabled"} data-folder={key}>
                <input
                  type="checkbox"
                  checked={folder.selected === true}
                  disabled={busy || !path || !enabled}
                  onChange={() => void configure(enabled, toggledFolders(state, key))}
                />
                <span>
                  <strong>{typeof folder.label === "string" ? folder.label : key}</strong>
                  <small>{folderNote(folder)}</small>
                </span>
              </label>
            );
          })}
        </div>
        <p className="dudadu-muted">
          La sauvegarde se fait en arrière-plan, sur secteur, jamais pendant une aide à distance. Seuls les fichiers nouveaux ou modifiés sont envoyés.
        </p>
      </Panel>
    </div>
  );
}
