// A page loaded again after its web process ended shows the long operation the page before it had started (an
// agent's install or update, the application's update download): the native side keeps each one's last progress and,
// once it ends, its outcome (operations_under_way). The page reads them once; one still running is asked after again
// until it has ended.
import { useEffect, useEffectEvent } from "react";
import { commands, errorText, type OperationUnderWay } from "./bridge";
import { useFirstReads } from "./firstReads";
import { pageEndReason } from "./pageEnded";

// How often a running operation is asked after; a test shortens it.
export const operationCheckMs = { value: 500 };

// show gets the operation found (the oldest running one of kind, else the newest ended one) and then, for one that
// was running, the same operation once it has ended; failed gets a read's failure text. Nothing is asked after an
// ordinary load.
export function useOperationShownAgain(
  kind: OperationUnderWay["kind"],
  show: (op: OperationUnderWay) => void,
  failed: (text: string) => void,
): void {
  const onShow = useEffectEvent(show);
  const onFailed = useEffectEvent(failed);
  // A screen being made is shown once the operations have been read.
  const firstRead = useFirstReads();
  useEffect(() => {
    if (pageEndReason() === null) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const read = async () => (await commands.operationsUnderWay()).filter((o) => o.kind === kind);
    const follow = async (id: number) => {
      try {
        const op = (await read()).find((o) => o.id === id);
        if (!live) return;
        if (op && op.outcome === null) timer = setTimeout(() => void follow(id), operationCheckMs.value);
        else if (op) onShow(op);
      } catch (e) {
        if (live) onFailed(errorText(e));
      }
    };
    const reading = read();
    firstRead(reading);
    void (async () => {
      try {
        const list = await reading;
        if (!live) return;
        const op = list.find((o) => o.outcome === null) ?? list[list.length - 1];
        if (!op) return;
        onShow(op);
        if (op.outcome === null) timer = setTimeout(() => void follow(op.id), operationCheckMs.value);
      } catch (e) {
        if (live) onFailed(errorText(e));
      }
    })();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [kind, firstRead]);
}
