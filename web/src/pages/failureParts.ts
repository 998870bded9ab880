// A failure's sentence, whole, and on demand the native side's text below it, as the application's failure lines
// show them (FailureParts in components/ErrorLine.tsx: the same elements and classes), for the pages drawn without
// the UI framework. "Details" is offered only when there is such a text; another failure starts folded.
import { element, setAttribute, setText } from "./dom";

export class FailureParts {
  private readonly sentence = element("span", { class: "failure-sentence" });
  private toggle: HTMLButtonElement | null = null;
  private details: HTMLSpanElement | null = null;
  // The failure shown, and the one whose details are open.
  private failure = "";
  private openFor: string | null = null;
  private detailsText: string | undefined;

  // Appends the parts to box; show() fills them.
  constructor(box: HTMLElement) {
    box.append(this.sentence);
  }

  show(sentence: string, details: string | undefined): void {
    setText(this.sentence, sentence);
    this.failure = sentence + "\n" + (details ?? "");
    this.detailsText = details;
    this.draw();
  }

  private draw(): void {
    const open = this.openFor === this.failure && this.detailsText !== undefined;
    if (this.detailsText === undefined) {
      this.toggle?.remove();
      this.toggle = null;
    } else if (!this.toggle) {
      this.toggle = element("button", { type: "button", class: "link failure-toggle" }, "Details");
      this.toggle.addEventListener("click", () => {
        const wasOpen = this.openFor === this.failure && this.detailsText !== undefined;
        this.openFor = wasOpen ? null : this.failure;
        this.draw();
      });
      this.sentence.after(this.toggle);
    }
    if (this.toggle) setAttribute(this.toggle, "aria-expanded", String(open));
    if (!open) {
      this.details?.remove();
      this.details = null;
      return;
    }
    if (!this.details) {
      this.details = element("span", { class: "failure-details" });
      (this.toggle ?? this.sentence).after(this.details);
    }
    setText(this.details, this.detailsText ?? "");
  }
}
