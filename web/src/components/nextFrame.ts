// Runs the function at the next animation frame, or after a while (fallbackMs) when the window draws no frames
// (hidden in the tray); answers a function that calls it off.
export function nextFrame(run: () => void, fallbackMs = 250): () => void {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    run();
  };
  const frame = typeof requestAnimationFrame === "function" ? requestAnimationFrame(once) : null;
  const timer = setTimeout(once, fallbackMs);
  return () => {
    done = true;
    if (frame !== null) cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
}
