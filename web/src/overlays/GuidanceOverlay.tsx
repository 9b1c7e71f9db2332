// The guidance overlay window's root. Drawing the technician's guidance comes later; the
// layer is already transparent and lets every click through.
export function GuidanceOverlay() {
  return <div className="guide-layer" aria-label="Indications du technicien en mode Guide" data-root="guide" />;
}
