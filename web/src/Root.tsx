// What each window's path shows: the application in "main", the tray menu, and the pet in the overlay.
import { MainPage } from "./MainPage";
import { PetOverlay } from "./pages/PetOverlay";
import { TrayMenu } from "./pages/TrayMenu";

export function Root({ path }: { path: string }) {
  if (path === "/tray-menu") return <TrayMenu />;
  if (path === "/pet-overlay") return <PetOverlay />;
  return <MainPage />;
}
