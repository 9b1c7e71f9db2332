// What the last health snapshot measured of the computer, item by item, and the security
// screen, which says plainly that the protection is not verified.
import { BatteryCharging, BatteryMedium, Cpu, Factory, Gauge, RefreshCw, RotateCcw, ShieldAlert, ShieldCheck, Wifi, type LucideIcon } from "lucide-react";
import { Heading, Panel, SystemItem } from "../components/shared";
import { IS_MAC } from "../helpers";
import { systemItems, type SysIcon } from "./systemRules";
import { AppointmentButton } from "./HomeScreen";

const ICONS: Record<SysIcon, LucideIcon> = {
  cpu: Cpu,
  gauge: Gauge,
  factory: Factory,
  "battery-charging": BatteryCharging,
  "battery-medium": BatteryMedium,
  "shield-alert": ShieldAlert,
  "shield-check": ShieldCheck,
  "refresh-cw": RefreshCw,
  "rotate-ccw": RotateCcw,
  wifi: Wifi,
};

export function SystemDiagnosticPanel({ system, mac = IS_MAC }: { system: Record<string, unknown>; mac?: boolean }) {
  return (
    <Panel title="Diagnostic du système" className="sys-panel">
      <p className="sys-intro">
        {mac
          ? "Mesures lues dans macOS. Ce qui ne peut pas être vérifié de façon fiable est indiqué comme tel."
          : "Mesures lues dans Windows. Ce qui ne peut pas être vérifié de façon fiable est indiqué comme tel."}
      </p>
      <div className="sys-grid">
        {systemItems(system, mac).map((item) => {
          const Icon = ICONS[item.icon];
          return (
            <SystemItem key={item.key} icon={<Icon size={18} aria-hidden="true" />} label={item.label} value={item.value} hint={item.hint} tone={item.tone} />
          );
        })}
      </div>
    </Panel>
  );
}

export function SecurityScreen({ mac = IS_MAC }: { mac?: boolean }) {
  return (
    <>
      <Heading
        title="La sécurité, en toute clarté."
        intro={
          mac
            ? "Mon Velmo ne vérifie pas encore la protection intégrée de macOS. Cet écran ne confirme aucun état de sécurité."
            : "Mon Velmo n’a pas encore vérifié Microsoft Defender. Cet écran ne confirme aucun état antivirus."
        }
      />
      <Panel>
        <div className="dudadu-status-line">
          <span className="dudadu-status">État non vérifié</span>
          <p>
            {mac
              ? "Vous pouvez consulter Réglages Système › Confidentialité et sécurité, ou demander un contrôle à Velmo."
              : "Vous pouvez consulter la sécurité Windows depuis les paramètres de votre ordinateur, ou demander un contrôle à Velmo."}
          </p>
        </div>
        <div className="health-actions">
          <AppointmentButton />
        </div>
      </Panel>
    </>
  );
}
