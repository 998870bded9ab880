// Settings, "Pet" (Alt+P switches it on and off): shows or hides the floating pet, and lets clicks pass through it
// to whatever lies beneath. The pet window keeps both itself; this section shows what it last asked for.
import { useState } from "react";
import { commands } from "../bridge";
import { e2eLine } from "../e2e";
import { useCommand } from "../hooks";
import { ErrorLine } from "./ErrorLine";
import { petShownEvent } from "./PetPush";

export function PetSettings() {
  const [shown, setShown] = useState(false);
  const [clickThrough, setClickThrough] = useState(false);
  const { busy, error, setError, run } = useCommand();

  const change = (what: string, command: () => Promise<unknown>, done: () => void) =>
    run(`Could not ${what}`, async () => {
      await command();
      done();
    });

  const show = (on: boolean) =>
    change(on ? "show the pet" : "hide the pet", on ? commands.petOpen : commands.petClose, () => {
      setShown(on);
      e2eLine("pet-setting", on ? "shown" : "hidden");
      // The pet gets what the agent is doing now, not only at the next change.
      if (on) window.dispatchEvent(new Event(petShownEvent));
    });

  const passThrough = (on: boolean) =>
    change(
      on ? "let clicks pass through the pet" : "make the pet take clicks again",
      () => commands.petSetClickThrough(on),
      () => {
        setClickThrough(on);
        e2eLine("pet-setting", on ? "click-through" : "takes-clicks");
      },
    );

  return (
    <section className="panel pet-settings" aria-label="Pet">
      <h2>Pet</h2>
      <label>
        <input
          type="checkbox"
          id="pet-show"
          accessKey="p"
          title="Show the pet (Alt+P)"
          checked={shown}
          disabled={busy}
          onChange={(e) => void show(e.target.checked)}
        />{" "}
        Show the pet
      </label>
      <label>
        <input
          type="checkbox"
          id="pet-click-through"
          checked={clickThrough}
          disabled={busy}
          onChange={(e) => void passThrough(e.target.checked)}
        />{" "}
        Let clicks pass through the pet
      </label>
      {clickThrough && (
        <p className="note" id="pet-click-through-note">
          The pet ignores the mouse: switch this off to drag it or click it again.
        </p>
      )}
      <ErrorLine id="pet-error" failure={error} onDismiss={() => setError(null)} />
    </section>
  );
}
