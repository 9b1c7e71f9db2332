// The quick-search dialog over the navigation model: type, move with the arrows, open
// with Enter, close with Escape. It exists only while open, so every opening starts
// empty; its keys work wherever the focus is inside it, the focus stays inside while it
// is open and goes back to where it came from when it closes.
import { useEffect, useId, useMemo, useRef, useState, type FocusEvent, type KeyboardEvent, type MouseEvent } from "react";
import { CornerDownLeft, Search } from "lucide-react";
import { NavIcon } from "../navigation/icons";
import { searchEntries, type SearchEntry } from "../navigation/search";
import type { Group } from "../navigation/model";

type Props = {
  open: boolean;
  onClose(): void;
  groups: Group[];
  onPage(name: string, tab?: string): void;
  onRefresh(): void;
};

export function QuickSearch(props: Props) {
  return props.open ? <QuickSearchDialog {...props} /> : null;
}

/** Consecutive entries of the same group, each run shown under its title. */
function runsOf(entries: SearchEntry[]): { group: SearchEntry["group"]; entries: { entry: SearchEntry; index: number }[] }[] {
  const runs: ReturnType<typeof runsOf> = [];
  entries.forEach((entry, index) => {
    const last = runs.at(-1);
    if (last && last.group === entry.group) last.entries.push({ entry, index });
    else runs.push({ group: entry.group, entries: [{ entry, index }] });
  });
  return runs;
}

function QuickSearchDialog({ onClose, groups, onPage, onRefresh }: Props) {
  const [query, setQuery] = useState("");
  const [selected, setSelected] = useState(0);
  const dialog = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLInputElement>(null);
  const entries = useMemo(() => searchEntries(groups, query), [groups, query]);
  const current = entries[Math.min(selected, entries.length - 1)];
  const idPrefix = useId();

  // Focus: into the field at once (and again on the next frame, after whatever the opening
  // key did), kept inside while open, handed back on close.
  useEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    input.current?.focus();
    const frame = window.requestAnimationFrame(() => input.current?.focus());
    const keepInside = (event: globalThis.FocusEvent) => {
      if (dialog.current && event.target instanceof Node && !dialog.current.contains(event.target)) input.current?.focus();
    };
    document.addEventListener("focusin", keepInside);
    return () => {
      window.cancelAnimationFrame(frame);
      document.removeEventListener("focusin", keepInside);
      const back = opener && opener !== document.body && opener.isConnected ? opener : document.querySelector<HTMLElement>(".dudadu-search-trigger");
      back?.focus();
    };
  }, []);

  // Escape closes it even while the focus has not reached it yet.
  useEffect(() => {
    const closeOnEscape = (event: globalThis.KeyboardEvent) => {
      if (event.key !== "Escape" || (event.target instanceof Node && dialog.current?.contains(event.target))) return;
      event.preventDefault();
      onClose();
    };
    document.addEventListener("keydown", closeOnEscape);
    return () => document.removeEventListener("keydown", closeOnEscape);
  }, [onClose]);

  useEffect(() => {
    if (current) document.getElementById(`palette-${current.id}`)?.scrollIntoView({ block: "nearest" });
  }, [current]);

  const choose = (entry: SearchEntry | undefined) => {
    if (!entry) return;
    onClose();
    if (entry.run.kind === "refresh") onRefresh();
    else onPage(entry.run.name, entry.run.tab);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    switch (event.key) {
      case "ArrowDown":
        event.preventDefault();
        setSelected((index) => Math.min(index + 1, Math.max(entries.length - 1, 0)));
        break;
      case "ArrowUp":
        event.preventDefault();
        setSelected((index) => Math.max(index - 1, 0));
        break;
      case "Enter":
        event.preventDefault();
        choose(current);
        break;
      case "Escape":
        event.preventDefault();
        onClose();
        break;
      case "Tab":
        // The field is the dialog's only control: Tab stays on it.
        event.preventDefault();
        input.current?.focus();
        break;
    }
  };

  // Focus dropped to nowhere (a blur, the window losing focus) comes back to the field, so
  // the dialog's keys keep working.
  const onBlur = (event: FocusEvent<HTMLDivElement>) => {
    const next = event.relatedTarget;
    if (next instanceof Node && dialog.current?.contains(next)) return;
    window.requestAnimationFrame(() => {
      if (dialog.current?.isConnected && !dialog.current.contains(document.activeElement)) input.current?.focus();
    });
  };

  // A press inside the dialog but outside the field leaves the focus in the field.
  const keepFieldFocus = (event: MouseEvent<HTMLDivElement>) => {
    if (event.target !== input.current) event.preventDefault();
  };

  return (
    <div
      className="dudadu-palette-layer"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div
        ref={dialog}
        className="dudadu-palette"
        role="dialog"
        aria-modal="true"
        aria-label="Recherche rapide"
        tabIndex={-1}
        onKeyDown={onKeyDown}
        onMouseDown={keepFieldFocus}
        onBlur={onBlur}
      >
        <div className="dudadu-palette-field">
          <Search size={18} aria-hidden="true" />
          <input
            ref={input}
            type="text"
            value={query}
            placeholder="Rechercher une rubrique ou une action…"
            aria-label="Rechercher"
            role="combobox"
            aria-expanded="true"
            aria-autocomplete="list"
            aria-controls="dudadu-palette-list"
            aria-activedescendant={current ? `palette-${current.id}` : undefined}
            onChange={(event) => {
              setQuery(event.target.value);
              setSelected(0);
            }}
          />
          <kbd>Échap</kbd>
        </div>
        <div className="dudadu-palette-list" id="dudadu-palette-list" role="listbox" aria-label="Résultats">
          {entries.length === 0 ? (
            <p className="dudadu-palette-empty">Aucun résultat pour « {query} ».</p>
          ) : (
            runsOf(entries).map((run, runIndex) => {
              const titleId = `${idPrefix}-group-${runIndex}`;
              return (
                <div key={`${run.group}-${runIndex}`} role="group" aria-labelledby={titleId}>
                  <div className="dudadu-palette-group" id={titleId} role="presentation">
                    {run.group}
                  </div>
                  {run.entries.map(({ entry, index }) => {
                    const isSelected = entry === current;
                    return (
                      <div
                        key={entry.id}
                        id={`palette-${entry.id}`}
                        role="option"
                        aria-selected={isSelected}
                        data-active={isSelected ? "" : undefined}
                        className={isSelected ? "dudadu-palette-item selected" : "dudadu-palette-item"}
                        onMouseMove={() => setSelected(index)}
                        onClick={() => choose(entry)}
                      >
                        <span className="dudadu-palette-icon">
                          <NavIcon icon={entry.icon} size={16} />
                        </span>
                        <span className="dudadu-palette-text">
                          <strong>{entry.label}</strong>
                          {entry.hint ? <small>{entry.hint}</small> : null}
                        </span>
                        {isSelected ? <CornerDownLeft size={14} aria-hidden="true" className="dudadu-palette-enter" /> : null}
                      </div>
                    );
                  })}
                </div>
              );
            })
          )}
        </div>
        <div className="dudadu-palette-foot">
          <span>
            <kbd>↑</kbd>
            <kbd>↓</kbd> naviguer
          </span>
          <span>
            <kbd>Entrée</kbd> ouvrir
          </span>
        </div>
      </div>
    </div>
  );
}
