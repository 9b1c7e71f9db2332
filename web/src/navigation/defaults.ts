// The built-in navigation, used while the server's answer is missing, in server form.
import type { BootstrapProfile } from "../types";
import { isObject, type RawSection, type RawTab } from "./model";

const tab = (key: string, label: string, target: string): RawTab => (target.startsWith("/") ? { key, label, href: target } : { key, label, native: target });

const count = (value: unknown): number => (Array.isArray(value) ? value.length : 0);

/** The built-in sections for a profile (none when signed out), in server form. */
export function defaultSections(profile: BootstrapProfile | null | undefined): RawSection[] {
  const usage = isObject(profile?.usage) ? (profile?.usage as Record<string, unknown>) : null;
  const allows = (counter: string) => usage === null || (typeof usage[counter] === "number" && (usage[counter] as number) > 0);
  const sitesAbove = usage !== null && typeof usage.sites === "number" && usage.sites > 0;
  const shortcuts = isObject(profile?.shortcuts) ? (profile?.shortcuts as Record<string, unknown>) : {};
  const entitlements = Array.isArray(profile?.entitlements) ? profile?.entitlements : [];
  const academy = shortcuts.academy === true || (entitlements as unknown[]).includes("academy");

  const sections: (RawSection | false)[] = [
    {
      key: "home",
      label: "Accueil",
      icon: "home",
      description: "Votre ordinateur, vos rendez-vous et vos nouvelles",
      tabs: [
        tab("home", "Aperçu", "home"),
        tab("dashboard", "Tableau de bord", "/mon-velmo"),
        tab("news", "Vos nouvelles", "/mon-velmo/notifications"),
        tab("assistant", "Assistant d’aide", "/mon-velmo/assistant"),
      ],
    },
    {
      key: "computer",
      label: "Mon ordinateur",
      icon: "monitor",
      description: "État, stockage, connexion, sauvegarde, sécurité",
      tabs: [
        tab("overview", "Vue d’ensemble", "computer-overview"),
        tab("storage", "Stockage", "computer-storage"),
        tab("network", "Connexion internet", "computer-network"),
        tab("backup", "Sauvegarde", "computer-backup"),
        tab("security", "Sécurité", "computer-security"),
        count(profile?.equipment) > 1 && tab("devices", "Mes autres appareils", "/mon-velmo/equipements"),
        tab("tools", "Outils", "/mon-velmo/outils"),
      ].filter(Boolean) as RawTab[],
    },
    {
      key: "help",
      label: "Aide",
      icon: "headphones",
      description: "Demandes, aide à distance, rendez-vous, commandes et tarifs",
      tabs: [
        tab("requests", "Mes demandes", "/mon-velmo/assistance"),
        tab("remote", "Aide à distance", "remote"),
        tab("appointments", "Rendez-vous", "/mon-velmo/rendez-vous"),
        tab("prestations", "Prestations", "/mon-velmo/prestations"),
        tab("orders", "Mes commandes", "/mon-velmo/commandes"),
        tab("prices", "Tarifs", "/mon-velmo/tarifs"),
      ],
    },
    {
      key: "dossier",
      label: "Mon dossier",
      icon: "folder",
      description: "Interventions, comptes rendus, factures, documents, équipements",
      tabs: [
        allows("interventions") && tab("interventions", "Interventions", "/mon-velmo/interventions"),
        allows("reports") && tab("reports", "Comptes rendus", "/mon-velmo/comptes-rendus"),
        allows("invoices") && tab("invoices", "Factures", "/mon-velmo/factures"),
        (allows("documents") || count(profile?.documents) > 0) && tab("documents", "Documents", "/mon-velmo/documents"),
        tab("equipment", "Équipements", "/mon-velmo/equipements"),
      ].filter(Boolean) as RawTab[],
    },
    {
      key: "subscriptions",
      label: "Mes abonnements",
      icon: "sparkles",
      description: "Vos services, formules, paiement et résiliation",
      tabs: [
        tab("services", "Mes services", "/mon-velmo/services"),
        tab("billing", "Abonnements et paiement", "/mon-velmo/abonnements"),
        sitesAbove && tab("site", "Abonnement du site", "/mon-velmo/abonnements/site"),
        tab("activation", "Activer un service", "/mon-velmo/services/activation"),
      ].filter(Boolean) as RawTab[],
    },
    academy && {
      key: "academy",
      label: "Formations",
      icon: "graduation",
      description: "Velmo Academy : vos formations et leur progression",
      tabs: [tab("academy", "Mes formations", "/mon-velmo/academy")],
    },
    {
      key: "vault",
      label: "Coffre-fort",
      icon: "lock",
      description: "Vos mots de passe et documents importants, chiffrés",
      tabs: [tab("vault", "Coffre-fort", "/mon-velmo/coffre-fort")],
    },
    sitesAbove && {
      key: "site",
      label: "Mon site",
      icon: "globe",
      description: "Votre site internet",
      tabs: [tab("sites", "Mes sites internet", "/mon-velmo/sites")],
    },
    shortcuts.art === true && {
      key: "art",
      label: "Art",
      icon: "palette",
      description: "Vos œuvres, collections et partages",
      tabs: [
        tab("works", "Mes œuvres", "/mon-velmo/art"),
        tab("collections", "Collections", "/mon-velmo/art/collections"),
        tab("shares", "Partages", "/mon-velmo/art/partages"),
      ],
    },
    accountSection(),
  ];
  return sections.filter(Boolean) as RawSection[];
}

export const ACCOUNT_KEY = "account";
/** The account section's label, which the user button opens. */
export const ACCOUNT_PAGE = "Mon compte";

export function accountSection(): RawSection {
  return {
    key: ACCOUNT_KEY,
    label: ACCOUNT_PAGE,
    icon: "user",
    description: "Profil, sécurité, cet ordinateur et paramètres",
    tabs: [
      tab("profile", "Mon profil", "/mon-velmo/compte"),
      tab("device", "Cet ordinateur", "account-device"),
      tab("settings", "Paramètres", "account-settings"),
    ],
  };
}

export function accountNativeOnly(): RawSection {
  const account = accountSection();
  return { ...account, tabs: (account.tabs as RawTab[]).filter((entry) => entry.native !== undefined) };
}
