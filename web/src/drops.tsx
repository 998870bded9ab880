// Files dropped on the window go to the screen that is shown: the window's drop (the shell sends the dropped paths)
// is followed once, by the window, and handed to the drop target of the shown screen. A screen without one takes
// nothing, and the window says where files can be dropped.
import { createContext, useContext, useEffect, useEffectEvent } from "react";

export type DropHandler = (paths: string[]) => void;

// Set by the window around each screen: registers the screen's drop target (null: none any more).
export const DropTargetContext = createContext<((handler: DropHandler | null) => void) | null>(null);

// Makes handler the drop target of the screen it is in, for the component's life; the latest handler is called.
export function useDropTarget(handler: DropHandler): void {
  const register = useContext(DropTargetContext);
  const onDrop = useEffectEvent(handler);
  useEffect(() => {
    if (!register) return;
    register((paths) => onDrop(paths));
    return () => register(null);
  }, [register]);
}

export const DROP_ELSEWHERE_NOTE =
  "Nothing was taken: drop files on the Chat screen to attach them, on Images to add pictures, or a release manifest on Agents.";
