// The "/pet-overlay" page: a drawn pet on a transparent window that mirrors what "main" pushes ("pet:state-push"):
// it works while a turn runs, raises a question mark while the agent waits for an answer, carries a badge when an
// answer came while "main" was hidden, and says the activity line in a bubble. Dragging it moves the window; a
// click shows "main".
import { useEffect, useState, type MouseEvent } from "react";
import { commands, errorText, on } from "../bridge";
import { FailureParts } from "../components/ErrorLine";
import { DRAG_THRESHOLD_PX } from "../components/TitleBar";
import { e2eLine } from "../e2e";
import { useNativeEvent } from "../hooks";
import { describeFailure } from "../state/failureText";
import { idlePet, petViewOf, type PetView } from "../state/pet";
import "./PetOverlay.css";

export function PetOverlay() {
  const [view, setView] = useState<PetView>(idlePet);
  const [error, setError] = useState<string | null>(null);
  const [pressedAt, setPressedAt] = useState<{ x: number; y: number } | null>(null);

  // Nothing of the page paints outside the pet: the window itself is transparent. On a screen that nothing
  // composites, the window is cut to the pet and its bubble (data-window-shape), drawn opaque and square there.
  useEffect(() => {
    document.documentElement.classList.add("pet-window");
    return () => document.documentElement.classList.remove("pet-window");
  }, []);

  useNativeEvent(
    on.petStatePush,
    (push) => {
      const next = petViewOf(push);
      e2eLine("pet-state", `${next.mood} ${next.says ?? ""}`.trim());
      setView(next);
    },
    (e) => setError("The pet cannot follow the agent: " + e),
  );
  useEffect(() => e2eLine("pet-ready", "/pet-overlay"), []);

  function act(what: string, action: () => Promise<unknown>) {
    setError(null);
    action().then(
      () => e2eLine("pet", what),
      (e: unknown) => setError(`Could not ${what}: ${errorText(e)}`),
    );
  }

  function onMouseDown(e: MouseEvent) {
    setPressedAt(e.button === 0 ? { x: e.screenX, y: e.screenY } : null);
  }

  function onMouseMove(e: MouseEvent) {
    if (!pressedAt) return;
    if ((e.buttons & 1) === 0) {
      setPressedAt(null);
      return;
    }
    if (Math.max(Math.abs(e.screenX - pressedAt.x), Math.abs(e.screenY - pressedAt.y)) < DRAG_THRESHOLD_PX) return;
    // The window manager takes the pointer from here on: the page sees no release, so no click follows.
    setPressedAt(null);
    act("move the pet", commands.windowStartDragging);
  }

  function onMouseUp(e: MouseEvent) {
    const wasClick = pressedAt !== null && e.button === 0;
    setPressedAt(null);
    if (wasClick) act("show Tovik", () => commands.trayMenuAction("show"));
  }

  const failure = error === null ? null : describeFailure(error);
  const label = view.agent ? `${view.agent}: ${view.says ?? moodText[view.mood]}` : (view.says ?? moodText[view.mood]);
  return (
    <div className="pet" id="pet" data-mood={view.mood}>
      {(view.says || error) && (
        <p
          className="pet-bubble"
          id="pet-says"
          role={error ? "alert" : "status"}
          data-error={error !== null}
          data-window-shape
        >
          {failure ? <FailureParts sentence={failure.sentence} details={failure.details ?? undefined} /> : view.says}
        </p>
      )}
      <button
        type="button"
        className="pet-body"
        id="pet-body"
        data-window-shape
        title={label + " (click to show Tovik, drag to move)"}
        aria-label={label}
        onMouseDown={onMouseDown}
        onMouseMove={onMouseMove}
        onMouseUp={onMouseUp}
        onClick={(e) => {
          // Enter or Space on the focused pet (a pointer's click was handled at its release).
          if (e.detail === 0) act("show Tovik", () => commands.trayMenuAction("show"));
        }}
      >
        <PetDrawing mood={view.mood} />
      </button>
    </div>
  );
}

const moodText: Record<PetView["mood"], string> = {
  idle: "Resting",
  busy: "Working",
  awaiting: "Waiting for your answer",
  unread: "A new answer",
};

function PetDrawing({ mood }: { mood: PetView["mood"] }) {
  return (
    <svg viewBox="0 0 160 160" width="160" height="160" aria-hidden="true">
      <ellipse className="pet-shadow" cx="80" cy="146" rx="44" ry="8" />
      <g className="pet-figure">
        <path className="pet-ear" d="M42 50 L34 16 L66 38 Z" />
        <path className="pet-ear" d="M118 50 L126 16 L94 38 Z" />
        <ellipse className="pet-skin" cx="80" cy="88" rx="58" ry="54" />
        <ellipse className="pet-belly" cx="80" cy="104" rx="34" ry="28" />
        {mood === "idle" ? (
          <g className="pet-eyes">
            <path d="M52 80 q8 6 16 0" />
            <path d="M92 80 q8 6 16 0" />
          </g>
        ) : (
          <g className="pet-eyes">
            <circle cx="60" cy="78" r="7" />
            <circle cx="100" cy="78" r="7" />
          </g>
        )}
        <path className="pet-mouth" d={mood === "awaiting" ? "M72 100 h16" : "M70 98 q10 8 20 0"} />
      </g>
      {mood === "busy" && (
        <g className="pet-work">
          <circle cx="62" cy="14" r="5" />
          <circle cx="80" cy="14" r="5" />
          <circle cx="98" cy="14" r="5" />
        </g>
      )}
      {mood === "awaiting" && (
        <text className="pet-question" x="128" y="36">
          ?
        </text>
      )}
      {mood === "unread" && <circle className="pet-badge" cx="132" cy="40" r="12" />}
    </svg>
  );
}
