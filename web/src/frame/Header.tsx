// The header: the breadcrumb, the portal page's buttons and the notification bell with
// its popover. Memoised like the sidebar.
import { memo, useEffect, useRef } from "react";
import { ArrowLeft, ArrowRight, Bell, RotateCw } from "lucide-react";
import { isNative } from "../bridge";
import { portalView } from "../portal/portalCommands";
import { bellLabel } from "./frameRules";
import type { Notice } from "../types";
import { NoticeCentre } from "./screens";

type Props = {
  spaceName: string;
  pageName: string;
  tabLabel: string | null;
  portalShown: boolean;
  unread: number;
  notices: Notice[];
  onOpenNotice(id: string): Promise<string | null>;
  popoverOpen: boolean;
  onPopover(open: boolean): void;
};

const POPOVER_ID = "dudadu-notifications-popover";

function webAction(action: string) {
  if (isNative()) void portalView.action(action).catch(() => undefined);
}

export const Header = memo(function Header({ spaceName, pageName, tabLabel, portalShown, unread, notices, onOpenNotice, popoverOpen, onPopover }: Props) {
  const anchor = useRef<HTMLDivElement>(null);
  const bell = useRef<HTMLButtonElement>(null);

  // A press anywhere outside the bell and its popover closes the popover.
  useEffect(() => {
    if (!popoverOpen) return undefined;
    let pressedOutside = false;
    // Both nodes stay rendered while the header is.
    const anchorNode = anchor.current;
    const bellNode = bell.current;
    const onPress = (event: PointerEvent) => {
      if (anchorNode && event.target instanceof Node && !anchorNode.contains(event.target)) {
        pressedOutside = true;
        onPopover(false);
      }
    };
    document.addEventListener("pointerdown", onPress);
    return () => {
      document.removeEventListener("pointerdown", onPress);
      // Closed by the keyboard or from inside: the focus, lost with the popover, goes back to the bell.
      if (!pressedOutside && (document.activeElement === document.body || anchorNode?.contains(document.activeElement))) bellNode?.focus();
    };
  }, [popoverOpen, onPopover]);

  return (
    <header className="dudadu-top">
      <div className="dudadu-crumbs">
        <span className="dudadu-crumb-space" title={spaceName}>
          {spaceName}
        </span>
        <span aria-hidden="true" className="dudadu-crumb-sep">
          /
        </span>
        {tabLabel !== null ? (
          <>
            <span className="dudadu-crumb-page" title={pageName}>
              {pageName}
            </span>
            <span aria-hidden="true" className="dudadu-crumb-sep">
              /
            </span>
            <strong title={tabLabel}>{tabLabel}</strong>
          </>
        ) : (
          <strong title={pageName}>{pageName}</strong>
        )}
      </div>
      <div className="dudadu-top-actions">
        {portalShown ? (
          <div className="dudadu-web-nav" role="group" aria-label="Navigation dans la page">
            <button type="button" className="dudadu-icon-button" aria-label="Page précédente" title="Page précédente" onClick={() => webAction("back")}>
              <ArrowLeft size={17} aria-hidden="true" />
            </button>
            <button type="button" className="dudadu-icon-button" aria-label="Page suivante" title="Page suivante" onClick={() => webAction("forward")}>
              <ArrowRight size={17} aria-hidden="true" />
            </button>
            <button type="button" className="dudadu-icon-button" aria-label="Actualiser la page" title="Actualiser" onClick={() => webAction("reload")}>
              <RotateCw size={16} aria-hidden="true" />
            </button>
          </div>
        ) : null}
        <div className="dudadu-popover-anchor" ref={anchor}>
          <button
            type="button"
            ref={bell}
            className={popoverOpen ? "dudadu-icon-button dudadu-bell active" : "dudadu-icon-button dudadu-bell"}
            aria-label={bellLabel(unread)}
            aria-expanded={popoverOpen}
            aria-haspopup="dialog"
            aria-controls={popoverOpen ? POPOVER_ID : undefined}
            onClick={() => onPopover(!popoverOpen)}
          >
            <Bell size={18} aria-hidden="true" />
            {unread > 0 ? <span className="dudadu-bell-count">{unread}</span> : null}
          </button>
          {popoverOpen ? (
            <div className="dudadu-popover" id={POPOVER_ID} role="dialog" aria-label="Notifications">
              <NoticeCentre notices={notices} onOpen={onOpenNotice} onOpened={() => onPopover(false)} onClose={() => onPopover(false)} />
            </div>
          ) : null}
        </div>
      </div>
    </header>
  );
});
