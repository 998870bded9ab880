// The "/pet-overlay" page: a drawn pet on a transparent window that mirrors what "main" pushes ("pet:state-push"):
// it works while a turn runs, raises a question mark while the agent waits for an answer, carries a badge when an
// answer came while "main" was hidden, and says the activity line in a bubble. Dragging it moves the window; a
// click shows "main".
// The page stays loaded, hidden or not, from the start: it builds its elements itself and updates them in place.
import { commands, errorText, on } from "../bridge";
import { e2eLine } from "../e2e";
import type { Unlisten } from "../ipc";
import { FailureLine } from "../failureLine";
import { idlePet, petViewOf, type PetView } from "../state/pet";
import { DRAG_THRESHOLD_PX, element, setAttribute, setText, svgElement } from "./dom";
import "./PetOverlay.css";
import { describeFailure, failed, type Failed } from "../state/failureText";

// Draws the pet into box; answers the function that takes it away again with its subscription.
export function mountPetOverlay(box: HTMLElement): () => void {
  let view: PetView = idlePet;
  let error: Failed | null = null;
  let pressedAt: { x: number; y: number } | null = null;
  let gone = false;

  // Nothing of the page paints outside the pet: the window itself is transparent. On a screen that nothing
  // composites, the window is cut to the pet and its bubble (data-window-shape), drawn opaque and square there.
  document.documentElement.classList.add("pet-window");

  const pet = element("div", { class: "pet", id: "pet", "data-mood": view.mood });
  const drawing = new PetDrawing(view.mood);
  const body = element("button", {
    type: "button",
    class: "pet-body",
    id: "pet-body",
    "data-window-shape": "true",
  });
  body.append(drawing.svg);
  pet.append(body);
  // The bubble while there is something to say, and the failure in it.
  let bubble: HTMLParagraphElement | null = null;
  let failureLine: FailureLine | null = null;

  const draw = () => {
    setAttribute(pet, "data-mood", view.mood);
    drawing.show(view.mood);
    const label = view.agent
      ? `${view.agent}: ${view.says ?? moodText[view.mood]}`
      : (view.says ?? moodText[view.mood]);
    setAttribute(body, "title", label + " (click to show Tovik, drag to move)");
    setAttribute(body, "aria-label", label);

    if (!view.says && !error) {
      bubble?.remove();
      bubble = null;
      failureLine = null;
      return;
    }
    if (!bubble) {
      bubble = element("p", { class: "pet-bubble", id: "pet-says" });
      pet.prepend(bubble);
    }
    setAttribute(bubble, "role", error ? "alert" : "status");
    setAttribute(bubble, "data-error", String(error !== null));
    setAttribute(bubble, "data-window-shape", "true");
    const failure = error === null ? null : describeFailure(error);
    if (failure) {
      if (!failureLine) {
        failureLine = new FailureLine(element("span"));
        bubble.replaceChildren(failureLine.box);
      }
      failureLine.show(failure);
    } else {
      // A failure put away takes its unfolded details with it.
      failureLine = null;
      setText(bubble, view.says ?? "");
    }
  };

  const setError = (failure: Failed | null) => {
    if (gone) return;
    error = failure;
    draw();
  };

  const act = (what: string, action: () => Promise<unknown>) => {
    setError(null);
    action().then(
      () => e2eLine("pet", what),
      (e: unknown) => setError(failed(`Could not ${what}`, errorText(e))),
    );
  };

  body.addEventListener("mousedown", (e) => {
    pressedAt = e.button === 0 ? { x: e.screenX, y: e.screenY } : null;
  });
  body.addEventListener("mousemove", (e) => {
    if (!pressedAt) return;
    if ((e.buttons & 1) === 0) {
      pressedAt = null;
      return;
    }
    if (Math.max(Math.abs(e.screenX - pressedAt.x), Math.abs(e.screenY - pressedAt.y)) < DRAG_THRESHOLD_PX) return;
    // The window manager takes the pointer from here on: the page sees no release, so no click follows.
    pressedAt = null;
    act("move the pet", commands.windowStartDragging);
  });
  body.addEventListener("mouseup", (e) => {
    const wasClick = pressedAt !== null && e.button === 0;
    pressedAt = null;
    if (wasClick) act("show Tovik", () => commands.trayMenuAction("show"));
  });
  body.addEventListener("click", (e) => {
    // Enter or Space on the focused pet (a pointer's click was handled at its release).
    if (e.detail === 0) act("show Tovik", () => commands.trayMenuAction("show"));
  });

  draw();
  box.append(pet);

  let stop: Unlisten | null = null;
  on.petStatePush((push) => {
    if (gone) return;
    const next = petViewOf(push);
    e2eLine("pet-state", `${next.mood} ${next.says ?? ""}`.trim());
    view = next;
    draw();
  }).then(
    (unlisten) => {
      if (gone) unlisten();
      else stop = unlisten;
    },
    (e: unknown) => {
      if (!gone) setError(failed("The pet cannot follow the agent", errorText(e)));
    },
  );
  e2eLine("pet-ready", "/pet-overlay");

  return () => {
    gone = true;
    stop?.();
    pet.remove();
    document.documentElement.classList.remove("pet-window");
  };
}

const moodText: Record<PetView["mood"], string> = {
  idle: "Resting",
  busy: "Working",
  awaiting: "Waiting for your answer",
  unread: "A new answer",
};

// The pet itself: the figure stays, and what a mood adds or changes (the eyes, the mouth, the working dots, the
// question mark, the badge) follows the mood.
class PetDrawing {
  readonly svg = svgElement("svg", { viewBox: "0 0 160 160", width: "160", height: "160", "aria-hidden": "true" });
  private readonly eyes = svgElement("g", { class: "pet-eyes" });
  private readonly mouth = svgElement("path", { class: "pet-mouth" });
  private readonly figure = svgElement(
    "g",
    { class: "pet-figure" },
    svgElement("path", { class: "pet-ear", d: "M42 50 L34 16 L66 38 Z" }),
    svgElement("path", { class: "pet-ear", d: "M118 50 L126 16 L94 38 Z" }),
    svgElement("ellipse", { class: "pet-skin", cx: "80", cy: "88", rx: "58", ry: "54" }),
    svgElement("ellipse", { class: "pet-belly", cx: "80", cy: "104", rx: "34", ry: "28" }),
    this.eyes,
    this.mouth,
  );
  // What the mood adds after the figure.
  private extra: SVGElement | null = null;
  private mood: PetView["mood"] | null = null;

  constructor(mood: PetView["mood"]) {
    this.svg.append(
      svgElement("ellipse", { class: "pet-shadow", cx: "80", cy: "146", rx: "44", ry: "8" }),
      this.figure,
    );
    this.show(mood);
  }

  show(mood: PetView["mood"]): void {
    if (mood === this.mood) return;
    const wasIdle = this.mood === "idle";
    if (this.mood === null || wasIdle !== (mood === "idle"))
      this.eyes.replaceChildren(
        ...(mood === "idle"
          ? [svgElement("path", { d: "M52 80 q8 6 16 0" }), svgElement("path", { d: "M92 80 q8 6 16 0" })]
          : [
              svgElement("circle", { cx: "60", cy: "78", r: "7" }),
              svgElement("circle", { cx: "100", cy: "78", r: "7" }),
            ]),
      );
    this.mouth.setAttribute("d", mood === "awaiting" ? "M72 100 h16" : "M70 98 q10 8 20 0");
    this.extra?.remove();
    this.extra = null;
    if (mood === "busy")
      this.extra = svgElement(
        "g",
        { class: "pet-work" },
        svgElement("circle", { cx: "62", cy: "14", r: "5" }),
        svgElement("circle", { cx: "80", cy: "14", r: "5" }),
        svgElement("circle", { cx: "98", cy: "14", r: "5" }),
      );
    else if (mood === "awaiting") {
      this.extra = svgElement("text", { class: "pet-question", x: "128", y: "36" });
      this.extra.textContent = "?";
    } else if (mood === "unread")
      this.extra = svgElement("circle", { class: "pet-badge", cx: "132", cy: "40", r: "12" });
    if (this.extra) this.svg.append(this.extra);
    this.mood = mood;
  }
}
