// The server's "navigation" answer: what the page accepts of it, reduced to what it keeps.
import { isObject, MAX_SECTIONS, MAX_TABS, type NavigationAnswer, type RawSection } from "./model";

/**
 * Accepts a navigation answer (version 1, a sections list, team null or an object) and
 * reduces it to what the page reads, so that nothing else is kept in memory or cached.
 */
export function acceptAnswer(value: unknown): NavigationAnswer | null {
  if (!isObject(value)) return null;
  if (value.version !== 1 || !Array.isArray(value.sections)) return null;
  if (!("team" in value)) return null;
  const team = value.team;
  if (team !== null && !isObject(team)) return null;
  return {
    version: 1,
    sections: value.sections.slice(0, MAX_SECTIONS).map(reduceSection),
    team: team === null ? null : { remoteConsole: team.remoteConsole === true, adminUrl: typeof team.adminUrl === "string" ? team.adminUrl : null },
    organization: hasOrganization(value.organization),
  };
}

function reduceSection(raw: unknown): RawSection {
  if (!isObject(raw)) return {};
  return {
    key: raw.key,
    label: raw.label,
    icon: raw.icon,
    description: raw.description,
    tabs: Array.isArray(raw.tabs)
      ? raw.tabs
          .slice(0, MAX_TABS)
          .map((tab) => (isObject(tab) ? { key: tab.key, label: tab.label, native: tab.native, href: tab.href, keywords: tab.keywords } : {}))
      : raw.tabs === undefined
        ? undefined
        : null,
  };
}

/** Whether an answer's `organization` is present and neither null, false, 0 nor empty. */
export function hasOrganization(value: unknown): boolean {
  return value !== undefined && value !== null && value !== false && value !== 0 && value !== "";
}
