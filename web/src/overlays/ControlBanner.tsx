// The control banner window's root; its live state and button come later.
export function ControlBanner() {
  return (
    <div className="banner" role="status" data-root="banner">
      <div className="banner-text">
        <strong>Bandeau de prise en main</strong>
        <span>Cet écran n’est pas encore construit.</span>
      </div>
    </div>
  );
}
