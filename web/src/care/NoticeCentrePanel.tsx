// The notification centre: the application's notices, newest first, with their read
// state. Opening one marks it read and leads to its section. Titles and messages come
// from the provider and are shown as plain text. An opening that fails says so here, in the
// list the user clicked.
import { useState } from "react";
import type { Notice } from "../types";
import { useMounted } from "../shared/usePoll";
import { numericDay } from "./formatRules";

type Props = {
  notices: Notice[];
  /** Resolves with the failure text, or null once the notice was opened. */
  onOpen(id: string): Promise<string | null>;
  /** Called once a notice was opened (the pop-over then closes). */
  onOpened?(): void;
  onClose(): void;
};

export function NoticeCentrePanel({ notices, onOpen, onOpened, onClose }: Props) {
  const [failure, setFailure] = useState<string | null>(null);
  const mounted = useMounted();
  const open = (id: string) => {
    setFailure(null);
    void onOpen(id).then((text) => {
      if (!mounted.current) return;
      if (text) setFailure(text);
      else onOpened?.();
    });
  };
  return (
    <section className="dudadu-panel health-notices" aria-label="Centre de notifications">
      <div className="health-summary">
        <h2>Notifications Velmo</h2>
        <button type="button" className="dudadu-text-button" onClick={onClose}>
          Fermer
        </button>
      </div>
      {failure ? (
        <p className="dudadu-alert tone-danger" role="alert">
          {failure}
        </p>
      ) : null}
      {notices.length > 0 ? (
        <div className="health-notice-list">
          {notices.map((notice, index) => {
            const title = typeof notice.title === "string" ? notice.title : "";
            const message = typeof notice.message === "string" ? notice.message : "";
            const unread = notice.read === false;
            return (
              <button
                type="button"
                className="dudadu-list-row"
                key={typeof notice.id === "string" ? notice.id : `notice-${index}`}
                data-notice={typeof notice.id === "string" ? notice.id : undefined}
                onClick={() => {
                  if (typeof notice.id === "string") open(notice.id);
                }}
              >
                <span className={unread ? "health-notice-text unread" : "health-notice-text"}>
                  {unread ? <strong>{title}</strong> : <span>{title}</span>}
                  {message ? <small>{message}</small> : null}
                </span>
                <span className="health-notice-date">{`${numericDay(notice.createdAtMs)} →`}</span>
              </button>
            );
          })}
        </div>
      ) : (
        <p className="dudadu-muted">Aucune notification pour le moment.</p>
      )}
    </section>
  );
}
