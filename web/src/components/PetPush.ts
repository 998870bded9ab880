// "main" tells the pet what the chat is doing: a snapshot of the chat after each change, pushed with
// pet_overlay_push_state to every window, at most ten times a second. An answer that finishes while this window is
// hidden (in the tray) leaves the pet with news until the window is shown again.
import { useEffect, useMemo, useRef, useState } from "react";
import { commands, errorText, type AcpStatus } from "../bridge";
import { answersFinished, petStateOf, PetStatePusher, realClock, type Clock } from "../state/pet";
import type { ChatState } from "../state/chat";

// Raised on the page's window when the pet overlay has just been shown, so that it gets the current snapshot again.
export const petShownEvent = "tovik-pet-shown";

function hidden(): boolean {
  return document.visibilityState === "hidden";
}

export function usePetStatePush(chat: ChatState, agent: AcpStatus | null, clock: Clock = realClock): void {
  const [unread, setUnread] = useState(false);
  const [before, setBefore] = useState(chat);
  if (before !== chat) {
    // An answer that finished while nobody could see it, noticed as the chat changes.
    setBefore(chat);
    if (!unread && hidden() && answersFinished(before, chat) > 0) setUnread(true);
  }

  useEffect(() => {
    const seen = () => {
      if (!hidden()) setUnread(false);
    };
    document.addEventListener("visibilitychange", seen);
    return () => document.removeEventListener("visibilitychange", seen);
  }, []);

  const agentName = agent?.kind === "ready" ? agent.agentName : null;
  const state = useMemo(() => petStateOf(chat, unread, agentName), [chat, unread, agentName]);
  const latest = useRef(state);
  const pusher = useRef<PetStatePusher | null>(null);

  useEffect(() => {
    let reported: string | null = null;
    const p = new PetStatePusher((s) => {
      commands.petPushState(s).then(
        () => (reported = null),
        (e: unknown) => {
          // Fails only when the native side is going away; said once, not at every change.
          const text = errorText(e);
          if (text !== reported) console.warn("Could not tell the pet what the agent is doing: " + text);
          reported = text;
        },
      );
    }, clock);
    pusher.current = p;
    p.offer(latest.current);
    const again = () => p.offer(latest.current, { force: true });
    window.addEventListener(petShownEvent, again);
    return () => {
      window.removeEventListener(petShownEvent, again);
      p.stop();
      pusher.current = null;
    };
  }, [clock]);

  useEffect(() => {
    latest.current = state;
    pusher.current?.offer(state);
  }, [state]);
}
