// A failure's parts as every page shows them (the main window's React panels, the tray menu and the pet, which are
// drawn without the UI framework): its sentence, whole; what the user can do about it; and, when the sentence was
// worded from a native text, that text in a <details> of its own, which keeps its own open state while the same
// failure is shown again and starts closed for another one.
import "./failureLine.css";

// What a failure line shows: the sentence and the native text behind "Details" (null: the sentence is all of it).
// detailsLabel: the word for "Details" in the page's language.
export interface FailureShown {
  sentence: string;
  details: string | null;
  detailsLabel?: string;
}

function part<K extends keyof HTMLElementTagNameMap>(tag: K, className: string): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  el.className = className;
  return el;
}

function setText(el: Element, text: string): void {
  if (el.textContent !== text) el.textContent = text;
}

export class FailureLine {
  readonly sentence = part("span", "failure-sentence");
  // The page's own controls for the failure (a button that opens the log folder, a retry), after the sentence.
  readonly actions = part("span", "failure-actions");
  private readonly more = part("details", "failure-more");
  private readonly toggle = part("summary", "link failure-toggle");
  private readonly native = part("span", "failure-details");
  // The failure shown: another one starts with its details closed.
  private shown: string | null = null;

  // Fills box (its own element, which the parts are laid out in as if they were the line's own children).
  // onToggle: told whether the details are open each time they open or close (a page sized to its content).
  constructor(
    readonly box: HTMLElement,
    onToggle?: (open: boolean) => void,
  ) {
    box.classList.add("failure-parts");
    this.more.append(this.toggle);
    // The native text is in the page only while unfolded: put in as the summary is pressed (before the engine
    // opens the details) and kept to the details' own state as it changes.
    this.toggle.addEventListener("click", () => this.unfold(!this.more.open));
    this.more.addEventListener("toggle", () => {
      this.unfold(this.more.open);
      onToggle?.(this.more.open);
    });
    box.replaceChildren(this.sentence, this.actions);
  }

  private unfold(open: boolean): void {
    if (open && this.native.parentNode !== this.more) this.more.append(this.native);
    else if (!open) this.native.remove();
  }

  show({ sentence, details, detailsLabel = "Details" }: FailureShown): void {
    setText(this.sentence, sentence);
    const failure = sentence + "\n" + (details ?? "");
    if (failure !== this.shown) {
      this.shown = failure;
      this.more.open = false;
      this.unfold(false);
    }
    if (details === null) {
      this.more.remove();
      return;
    }
    setText(this.toggle, detailsLabel);
    setText(this.native, details);
    if (this.more.parentNode !== this.box) this.box.append(this.more);
  }
}
