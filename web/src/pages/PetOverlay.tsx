// The "/pet-overlay" window's page. The window loads this module alone (main.tsx), not the application.
export function PetOverlay() {
  return (
    <div id="pet-overlay-placeholder" className="placeholder">
      Pet
    </div>
  );
}
