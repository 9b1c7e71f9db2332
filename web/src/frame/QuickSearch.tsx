// The quick-search dialog over the navigation model: type, move with the arrows, open
// with Enter, close with Escape.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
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

export function QuickSearch({ open, onClose, groups, onPage, onRefresh }: Props) {
  const [query, setQuery] = useState("");
  const [selected, setSelected] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const entries = useMemo(() => searchEntries(groups, query), [groups, query]);

  useEffect(() => {
    if (!open) return undefined;
    setQuery("");
    setSelected(0);
    const frame = window.requestAnimationFrame(() => input.current?.focus());
    return () => window.cancelAnimationFrame(frame);
  }, [open]);

  useEffect(() => {
    setSelected(0);
  }, [query]);

  const current = entries[Math.min(selected, entries.length - 1)];

  useEffect(() => {
    if (!open || !current) return;
    document.getElementById(`palette-${current.id}`)?.scrollIntoView({ block: "nearest" });
  }, [open, current]);

  if (!open) return null;

  const choose = (entry: SearchEntry | undefined) => {
    if (!entry) return;
    onClose();
    if (entry.run.kind === "refresh") onRefresh();
    else onPage(entry.run.name, entry.run.tab);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "ArrowDown") {
      event.preventDefault();
      setSelected((index) => Math.min(index + 1, Math.max(entries.length - 1, 0)));
    } else if (event.key === "ArrowUp") {
      event.preventDefault();
      setSelected((index) => Math.max(index - 1, 0));
    } else if (event.key === "Enter") {
      event.preventDefault();
      choose(current);
    } else if (event.key === "Escape") {
      event.preventDefault();
      onClose();
    }
  };

  return (
    <div
      className="dudadu-palette-layer"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div className="dudadu-palette" role="dialog" aria-modal="true" aria-label="Recherche rapide">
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
            onChange={(event) => setQuery(event.target.value)}
            onKeyDown={onKeyDown}
          />
          <kbd>Échap</kbd>
        </div>
        <div className="dudadu-palette-list" id="dudadu-palette-list" role="listbox" ref={list} aria-label="Résultats">
          {entries.length === 0 ? (
            <p className="dudadu-palette-empty">Aucun résultat pour « {query} ».</p>
          ) : (
            entries.map((entry, index) => {
              const isSelected = entry === current;
              return (
                <div key={entry.id} role="presentation">
                  {index === 0 || entries[index - 1].group !== entry.group ? (
                    <div className="dudadu-palette-group" role="presentation">
                      {entry.group}
                    </div>
                  ) : null}
                  <div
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
