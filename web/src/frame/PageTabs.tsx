// The section's tab bar: a tab list whose arrow, Home and End keys move to and open the
// neighbouring tab; only the selected tab takes part in the Tab order.
import { memo, useRef, type KeyboardEvent } from "react";
import type { Section, Tab } from "../navigation/model";

type Props = { section: Section; current: Tab | undefined; onPage(name: string, tab?: string): void };

export const PageTabs = memo(function PageTabs({ section, current, onPage }: Props) {
  const buttons = useRef<(HTMLButtonElement | null)[]>([]);
  const tabs = section.tabs;

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const from = Math.max(0, tabs.indexOf(current as Tab));
    const moves: Record<string, number> = { ArrowRight: from + 1, ArrowLeft: from - 1, Home: 0, End: tabs.length - 1 };
    if (!Object.hasOwn(moves, event.key)) return;
    event.preventDefault();
    const to = (moves[event.key] + tabs.length) % tabs.length;
    onPage(section.label, tabs[to].key);
    buttons.current[to]?.focus();
  };

  return (
    <div className="dudadu-tabs dudadu-page-tabs" role="tablist" aria-label={section.label} onKeyDown={onKeyDown}>
      {tabs.map((entry, index) => {
        const selected = entry === current;
        return (
          <button
            type="button"
            role="tab"
            key={`${entry.key}-${index}`}
            ref={(element) => {
              buttons.current[index] = element;
            }}
            id={`dudadu-tab-${section.key}-${entry.key}`}
            aria-selected={selected}
            tabIndex={selected ? 0 : -1}
            className={selected ? "dudadu-tab selected" : "dudadu-tab"}
            onClick={() => onPage(section.label, entry.key)}
          >
            {entry.label}
          </button>
        );
      })}
    </div>
  );
});
