// Quick-search entries: sections, their tabs and two actions, matched on folded text
// (accents removed, lower case).
import type { Group, IconId } from "./model";

export type SearchIcon = IconId | "refresh-cw";

export type SearchEntry = {
  id: string;
  group: "Rubriques" | "Actions";
  label: string;
  hint: string;
  icon: SearchIcon;
  run: { kind: "page"; name: string; tab?: string } | { kind: "refresh" };
};

/** The account screens are found by their built-in names, whatever the server calls their tabs. */
const NATIVE_NAMES: Partial<Record<string, string>> = { "account-device": "Cet ordinateur", "account-settings": "Paramètres" };

export function fold(text: string): string {
  return text
    .normalize("NFD")
    .replace(/[\u0300-\u036f]/g, "")
    .toLowerCase();
}

function matches(text: unknown, folded: string): boolean {
  if (folded === "") return true;
  return typeof text === "string" && fold(text).includes(folded);
}

export function searchEntries(groups: Group[], query: string): SearchEntry[] {
  const folded = fold(query.trim());
  const entries: SearchEntry[] = [];
  const seen = new Set<string>();
  // Server keys may repeat; element ids must not.
  const uniqueId = (id: string) => {
    let candidate = id;
    for (let n = 2; seen.has(candidate); n += 1) candidate = `${id}-${n}`;
    seen.add(candidate);
    return candidate;
  };

  for (const group of groups) {
    for (const section of group.items) {
      const sectionMatches = matches(section.label, folded) || (folded !== "" && matches(section.description, folded));
      if (!section.hidden && sectionMatches) {
        entries.push({
          id: uniqueId(`page-${section.key}`),
          group: "Rubriques",
          label: section.label,
          hint: typeof section.description === "string" ? section.description : "",
          icon: section.icon,
          run: { kind: "page", name: section.label },
        });
      }
      if (folded === "") continue;
      for (const tab of section.tabs) {
        if (tab.label === section.label) continue;
        const nativeName = tab.native === undefined ? undefined : NATIVE_NAMES[tab.native];
        if (!matches(tab.label, folded) && !matches(tab.keywords, folded) && !matches(nativeName, folded)) continue;
        entries.push({
          id: uniqueId(`tab-${section.key}-${tab.key}`),
          group: "Rubriques",
          label: tab.label,
          hint: section.label,
          icon: section.icon,
          run: { kind: "page", name: section.label, tab: tab.key },
        });
      }
    }
  }

  if (matches("Actualiser mon compte Velmo", folded)) {
    entries.push({ id: uniqueId("refresh"), group: "Actions", label: "Actualiser mon compte Velmo", hint: "", icon: "refresh-cw", run: { kind: "refresh" } });
  }
  if (matches("Mon compte", folded)) {
    entries.push({
      id: uniqueId("account"),
      group: "Actions",
      label: "Mon compte",
      hint: "Profil, cet ordinateur et paramètres",
      icon: "user-round",
      run: { kind: "page", name: "Mon compte" },
    });
  }
  return entries;
}
