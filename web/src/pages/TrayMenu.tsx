// The "/tray-menu" window's page. The window loads this module alone (main.tsx), not the application.
export function TrayMenu() {
  return (
    <div id="tray-menu-placeholder" className="placeholder">
      Tray menu
    </div>
  );
}
