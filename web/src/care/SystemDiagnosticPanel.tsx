// What the last health snapshot measured of the computer, item by item, and the security
// screen, which says plainly that the protection is not verified.
import { BatteryCharging, BatteryMedium, Cpu, Factory, Gauge, RefreshCw, RotateCcw, ShieldAlert, ShieldCheck, Wifi, type LucideIcon } from "lucide-react";
import { Heading, Panel, SystemItem } from "../components/shared";
import { useHostSystem, type HostSystem } from "../account/hostSystem";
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

export function SystemDiagnosticPanel({ system, host }: { system: Record<string, unknown>; host?: HostSystem }) {
  const running = useHostSystem();
  const shown = host ?? running;
  return (
    <Panel title="Diagnostic du système" className="sys-panel">
      <p className="sys-intro">{`Mesures lues dans ${shown.name}. Ce qui ne peut pas être vérifié de façon fiable est indiqué comme tel.`}</p>
      <div className="sys-grid">
        {systemItems(system, shown).map((item) => {
          const Icon = ICONS[item.icon];
          return (
            <SystemItem key={item.key} icon={<Icon size={18} aria-hidden="true" />} label={item.label} value={item.value} hint={item.hint} tone={item.tone} />
          );
        })}
      </div>
    </Panel>
  );
}

const SECURITY_TEXTS: Record<HostSystem["family"], (name: string) => { intro: string; advice: string }> = {
  mac: () => ({
    intro: "Mon Velmo ne vérifie pas encore la protection intégrée de macOS. Cet écran ne confirme aucun état de sécurité.",
    advice: "Vous pouvez consulter Réglages Système › Confidentialité et sécurité, ou demander un contrôle à Velmo.",
  }),
  windows: () => ({
    intro: "Mon Velmo n’a pas encore vérifié Microsoft Defender. Cet écran ne confirme aucun état antivirus.",
    advice: "Vous pouvez consulter la sécurité Windows depuis les paramètres de votre ordinateur, ou demander un contrôle à Velmo.",
  }),
  other: (name) => ({
    intro: `Mon Velmo ne vérifie pas encore la protection de ${name}. Cet écran ne confirme aucun état de sécurité.`,
    advice: "Vous pouvez consulter les réglages de sécurité de votre système, ou demander un contrôle à Velmo.",
  }),
};

export function SecurityScreen({ host }: { host?: HostSystem }) {
  const running = useHostSystem();
  const shown = host ?? running;
  const texts = SECURITY_TEXTS[shown.family](shown.name);
  return (
    <>
      <Heading title="La sécurité, en toute clarté." intro={texts.intro} />
      <Panel>
        <div className="dudadu-status-line">
          <span className="dudadu-status">État non vérifié</span>
          <p>{texts.advice}</p>
        </div>
        <div className="health-actions">
          <AppointmentButton />
        </div>
      </Panel>
    </>
  );
}
