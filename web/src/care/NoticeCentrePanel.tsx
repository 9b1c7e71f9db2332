// The notification centre: the application's notices, newest first, with their read
// state. Opening one marks it read and leads to its section. Titles and messages come
// from the provider and are shown as plain text.
import type { Notice } from "../types";
import { numericDay } from "./formatRules";

type Props = { notices: Notice[]; onOpen(id: string): void; onClose(): void };

export function NoticeCentrePanel({ notices, onOpen, onClose }: Props) {
  return (
    <section className="dudadu-panel health-notices" aria-label="Centre de notifications">
      <div className="health-summary">
        <h2>Notifications Velmo</h2>
        <button type="button" className="dudadu-text-button" onClick={onClose}>
          Fermer
        </button>
      </div>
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
                  if (typeof notice.id === "string") onOpen(notice.id);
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
