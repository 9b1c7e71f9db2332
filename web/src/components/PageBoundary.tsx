// Keeps a failing screen from blanking the window: the page area shows a French error
// card instead, and "Réessayer" draws the screen afresh.
import { Component, Fragment, type ReactNode } from "react";
import { RefreshCw, TriangleAlert } from "lucide-react";

type State = { failed: boolean; attempt: number };

export class PageBoundary extends Component<{ children?: ReactNode }, State> {
  state: State = { failed: false, attempt: 0 };

  static getDerivedStateFromError(): Partial<State> {
    return { failed: true };
  }

  private retry = () => this.setState((state) => ({ failed: false, attempt: state.attempt + 1 }));

  render() {
    if (!this.state.failed) return <Fragment key={this.state.attempt}>{this.props.children}</Fragment>;
    return (
      <section className="dudadu-panel dudadu-page-error" role="alert">
        <div className="dudadu-empty">
          <div className="dudadu-empty-icon">
            <TriangleAlert size={20} aria-hidden="true" />
          </div>
          <strong>Cet écran n’a pas pu s’afficher.</strong>
          <p>Une erreur inattendue l’a interrompu. Rien n’a été modifié ; réessayez ou choisissez une autre rubrique.</p>
          <button type="button" className="dudadu-secondary" onClick={this.retry}>
            <RefreshCw size={15} aria-hidden="true" />
            Réessayer
          </button>
        </div>
      </section>
    );
  }
}
