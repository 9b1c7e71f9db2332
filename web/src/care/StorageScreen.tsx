// "Mon ordinateur" › "Stockage": the disks of the computer, external disks, network
// drives, online storage and volumes of undetermined type, each with its use. One scan
// when the screen opens and one on each "Actualiser".
import { useCallback, useEffect, useState } from "react";
import { CircleQuestionMark, Cloud, HardDrive, Network, RefreshCw, Usb } from "lucide-react";
import { Heading, Panel } from "../components/shared";
import { cleanError, isNative } from "../bridge";
import { care } from "./careCommands";
import { systemRewrite, useHostSystem } from "../account/hostSystem";
import { diskDetails, formatStorageBytes, numericTime, usage } from "./formatRules";
import { listOf as list } from "./homeRules";
import { textOr } from "../shared/fields";
import { useOneAction } from "../shared/useOneAction";
import { useMounted } from "../shared/usePoll";

type Partition = { letter?: unknown; label?: unknown; fileSystem?: unknown; totalBytes?: unknown; freeBytes?: unknown };
type Disk = { number?: unknown; model?: unknown; bus?: unknown; media?: unknown; external?: unknown; sizeBytes?: unknown; partitions?: unknown };
type NetworkDrive = { letter?: unknown; remote?: unknown; available?: unknown; totalBytes?: unknown; freeBytes?: unknown };
type CloudFolder = { provider?: unknown; letter?: unknown; folder?: unknown; mode?: unknown };
type Inventory = { internal?: unknown; external?: unknown; network?: unknown; cloud?: unknown; unknown?: unknown; collectedAtMs?: unknown };

export const OUTSIDE_STORAGE = "L’inventaire du stockage nécessite l’application Windows.";

const keyOf = (value: unknown, index: number): string => (typeof value === "string" || typeof value === "number" ? `${value}` : `#${index}`);

export function StorageUsageBar({ total, free, label }: { total: unknown; free: unknown; label: string }) {
  const { percent, tone } = usage(total, free);
  return (
    <div className="storage-usage-block" data-tone={tone}>
      <span className="storage-usage-text">
        {formatStorageBytes(free)} libres sur {formatStorageBytes(total)} <strong>{percent} % utilisés</strong>
      </span>
      <div
        className={`storage-usage tone-${tone}`}
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
        aria-label={`${label} : ${percent} % utilisés`}
      >
        <span style={{ width: `${percent}%` }} />
      </div>
    </div>
  );
}

function PartitionRow({ partition }: { partition: Partition }) {
  const letter = textOr(partition.letter, "");
  return (
    <div className="storage-partition">
      <div className="storage-partition-name">
        <strong>{letter}</strong>
        {textOr(partition.label, null) ? <span>{textOr(partition.label, null)}</span> : null}
        {textOr(partition.fileSystem, null) ? <small>{textOr(partition.fileSystem, null)}</small> : null}
      </div>
      <StorageUsageBar total={partition.totalBytes} free={partition.freeBytes} label={`Lecteur ${letter}`} />
    </div>
  );
}

export function StorageDiskCard({ disk }: { disk: Disk }) {
  const host = useHostSystem();
  const external = disk.external === true;
  const partitions = list<Partition>(disk.partitions);
  const Icon = external ? Usb : HardDrive;
  return (
    <article className="storage-disk">
      <div className="storage-disk-head">
        <span className="storage-icon">
          <Icon size={18} aria-hidden="true" />
        </span>
        <div>
          <strong>{textOr(disk.model, null) ?? (external ? "Support externe" : "Disque interne")}</strong>
          <small>{diskDetails(disk) || systemRewrite("Caractéristiques non communiquées par Windows", host)}</small>
        </div>
      </div>
      {partitions.map((partition, index) => (
        <PartitionRow key={keyOf(partition.letter, index)} partition={partition} />
      ))}
      {partitions.length > 1 ? (
        <p className="storage-note">{`${partitions.length} partitions sur ce même disque : elles ne sont comptées qu’une fois.`}</p>
      ) : null}
    </article>
  );
}

function DiskGrid({ disks }: { disks: Disk[] }) {
  return (
    <div className="storage-grid">
      {disks.map((disk, index) => (
        <StorageDiskCard key={keyOf(disk.number, index)} disk={disk} />
      ))}
    </div>
  );
}

export function StorageScreen() {
  const host = useHostSystem();
  const [inventory, setInventory] = useState<Inventory | null>(null);
  const [error, setError] = useState<string | null>(null);
  const mounted = useMounted();
  const { busy, run } = useOneAction();

  const load = useCallback(async () => {
    if (!isNative()) {
      setError(OUTSIDE_STORAGE);
      return;
    }
    await run(async () => {
      setError(null);
      try {
        const answer = await care.storageInventory<Inventory>();
        if (mounted.current) setInventory(answer && typeof answer === "object" ? answer : {});
      } catch (failure) {
        if (mounted.current) setError(cleanError(failure));
      }
    }, undefined);
  }, [mounted, run]);

  useEffect(() => {
    void load();
  }, [load]);

  const native = isNative();
  const external = list<Disk>(inventory?.external);
  const network = list<NetworkDrive>(inventory?.network);
  const cloud = list<CloudFolder>(inventory?.cloud);
  const unknown = list<Partition>(inventory?.unknown);
  const internal = list<Disk>(inventory?.internal);

  return (
    <div className={busy ? "dudadu-stack storage-screen is-loading" : "dudadu-stack storage-screen"}>
      <Heading
        title="Votre stockage, en clair."
        intro="Les disques de cet ordinateur, vos supports externes, les lecteurs réseau et le stockage en ligne, chacun à sa place. Velmo ne consulte ni le nom ni le contenu de vos fichiers."
        actions={
          native ? (
            <button type="button" className="dudadu-secondary" id="dudadu-storage-refresh" disabled={busy} onClick={() => void load()}>
              <RefreshCw size={16} aria-hidden="true" className={busy ? "spin" : undefined} />
              {busy ? "Analyse…" : "Actualiser"}
            </button>
          ) : null
        }
      />
      {error ? (
        <p className="dudadu-alert tone-danger" role="alert">
          {error}
        </p>
      ) : null}
      {native && !inventory && !error ? (
        <Panel>
          <p role="status">Analyse du stockage…</p>
        </Panel>
      ) : null}
      {inventory ? (
        <>
          <Panel title="Disques de cet ordinateur" subtitle="SSD et disques durs installés dans l’ordinateur." id="dudadu-storage-internal">
            {internal.length > 0 ? <DiskGrid disks={internal} /> : <p className="dudadu-muted">Aucun disque interne n’a pu être identifié.</p>}
          </Panel>
          {external.length > 0 ? (
            <Panel
              title="Disques et clés externes"
              subtitle="Branchés en USB ou par lecteur de carte. Ils disparaissent d’ici quand vous les débranchez."
              id="dudadu-storage-external"
            >
              <DiskGrid disks={external} />
            </Panel>
          ) : null}
          {network.length > 0 ? (
            <Panel title="Lecteurs réseau" subtitle="Dossiers partagés d’un autre ordinateur ou d’un NAS." id="dudadu-storage-network">
              <div className="storage-list">
                {network.map((drive, index) => {
                  const letter = textOr(drive.letter, "");
                  const measured = drive.available === true && typeof drive.totalBytes === "number" && typeof drive.freeBytes === "number";
                  return (
                    <div className="storage-row" key={keyOf(drive.letter, index)}>
                      <span className="storage-icon">
                        <Network size={18} aria-hidden="true" />
                      </span>
                      <div>
                        <div>
                          <strong>{letter}</strong> {textOr(drive.remote, "Partage réseau")}
                        </div>
                        {measured ? (
                          <StorageUsageBar total={drive.totalBytes} free={drive.freeBytes} label={`Lecteur réseau ${letter}`} />
                        ) : (
                          <p className="storage-note">Injoignable pour le moment : vérifiez que l’appareil partagé est allumé.</p>
                        )}
                      </div>
                    </div>
                  );
                })}
              </div>
            </Panel>
          ) : null}
          <Panel
            title="Stockage en ligne"
            subtitle="Services cloud installés sur cet ordinateur. Leur espace dépend de votre abonnement en ligne, pas de vos disques."
            id="dudadu-storage-cloud"
          >
            {cloud.length > 0 ? (
              <div className="storage-list">
                {cloud.map((folder, index) => (
                  <div className="storage-row" key={`${keyOf(folder.provider, index)}|${keyOf(folder.folder, index)}`}>
                    <span className="storage-icon cloud">
                      <Cloud size={18} aria-hidden="true" />
                    </span>
                    <div>
                      <div>
                        <strong>{textOr(folder.provider, "")}</strong>
                        {textOr(folder.letter, null) ? ` · lecteur ${textOr(folder.letter, null)}` : null}
                      </div>
                      {textOr(folder.mode, null) ? <div>{textOr(folder.mode, null)}</div> : null}
                      {textOr(folder.folder, null) ? <div className="storage-path">{textOr(folder.folder, null)}</div> : null}
                    </div>
                  </div>
                ))}
              </div>
            ) : (
              <p className="dudadu-muted">Aucun service de stockage en ligne détecté (Google Drive, OneDrive, Dropbox, iCloud).</p>
            )}
          </Panel>
          {unknown.length > 0 ? (
            <Panel
              title="Type de stockage indéterminé"
              subtitle={systemRewrite("Windows ne permet pas de savoir avec certitude de quoi il s’agit (lecteur virtuel, logiciel de chiffrement…).", host)}
              id="dudadu-storage-unknown"
            >
              <div className="storage-list">
                {unknown.map((partition, index) => {
                  const letter = textOr(partition.letter, "");
                  return (
                    <div className="storage-row" key={keyOf(partition.letter, index)}>
                      <span className="storage-icon">
                        <CircleQuestionMark size={18} aria-hidden="true" />
                      </span>
                      <div>
                        <div>
                          <strong>{letter}</strong>
                          {textOr(partition.label, null) ? ` · ${textOr(partition.label, null)}` : null}
                        </div>
                        <StorageUsageBar total={partition.totalBytes} free={partition.freeBytes} label={`Lecteur ${letter}`} />
                      </div>
                    </div>
                  );
                })}
              </div>
            </Panel>
          ) : null}
          <p className="storage-footnote">
            {`Analyse du ${numericTime(inventory.collectedAtMs)}. `}
            {systemRewrite(
              "L’état de santé des disques (SMART) n’est pas affiché : Windows ne le communique pas de façon fiable sans droits administrateur.",
              host,
            )}
          </p>
        </>
      ) : null}
    </div>
  );
}
