// What each window's path shows: the application in "main", the tray menu, and the pet in the overlay.
import { useLayoutEffect, useRef } from "react";
import { MainPage } from "./MainPage";
import { mountPetOverlay } from "./pages/PetOverlay";
import { mountTrayMenu } from "./pages/TrayMenu";

export function Root({ path }: { path: string }) {
  if (path === "/tray-menu") return <PageWithoutFramework mount={mountTrayMenu} />;
  if (path === "/pet-overlay") return <PageWithoutFramework mount={mountPetOverlay} />;
  return <MainPage />;
}

// A page that draws itself into a box (the tray menu, the pet): drawn as the box is made, taken away with it.
function PageWithoutFramework({ mount }: { mount: (box: HTMLElement) => () => void }) {
  const box = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => (box.current ? mount(box.current) : undefined), [mount]);
  return <div ref={box} />;
}
