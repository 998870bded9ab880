// Measures a page from inside and tells what it measured in console lines "BENCH <kind> <JSON>" (both programs
// print their page's console messages to standard output, where bench/answer_view.py reads them). It is loaded
// before the page's own scripts: into the application's main page by bench_app_probe, and into the floor's page by
// bench_bare_webview --stream, so that both are measured the same way. Plain script, no dependencies.
//
// Frames: a requestAnimationFrame loop notes when each frame starts (performance.now() in the callback). The gap
// between two frames is how long the main thread kept the page from drawing.
//
// Answer windows: from a prompt sent (Enter in the message box "#message-input" while it holds "bench ...", at the
// keydown's time stamp; or window.__benchProbe.begin(name), which the floor calls as it sends its prompt) to the
// answer fully painted. "BENCH window" then tells the longest frame gap, the frames drawn, the frames that showed
// new content (the document changed since the frame before, as a MutationObserver saw it), and the keydown and
// wheel events shown in the window: [time stamp as wall-clock ms, latency] each (latency: from the time stamp to a
// task after the next frame), and the worst latency. Every such event, in a window or not, is also told on its own
// once shown ("BENCH input"), so that a driver can take the keys it pressed during a window that the page took in
// only after it (WebKit stamps a key when the view receives it, and hands the page one key at a time).
//
// Fully painted: an answer ends with "END-OF-ANSWER-<id>.". Once the marker is in the document (looked for in the
// text that mutation records add: an added or changed text node's last characters, and an added element's last few
// texts, never the whole document), the next frame starts and a task after it runs: the frame has been painted.
// "BENCH painted" tells the id and that moment as wall-clock milliseconds (performance.timeOrigin + now). Each id
// is told once.
//
// Scroll steps: a PageDown (or PageUp, Home, End) keydown outside an answer window starts a step. "BENCH step" tells the time from the
// keydown to a task after the first frame in which the log ("#chat-log", else the document) shows a new scroll
// position, and the longest frame gap from the keydown until the position has stayed the same for 6 frames (or
// 30 frames without any change); with the log's scroll position and sizes, and the place in a text of "Section <k>"
// headings at the top of the view.
(() => {
  "use strict";
  if (window.__benchProbe) return;

  // The application's program here prints the end-to-end lines the driver waits for ("E2E turn-end", ...), but no
  // digest of each answer: only the tests read those, and a user's program never works them out (the page takes a
  // 10 MB answer's digest in slices as the answer is shown, and would be measured doing so).
  window.__TOVIK_E2E_DIGESTS__ = false;

  const now = () => performance.now();
  const wall = (t) => Math.round((performance.timeOrigin + t) * 10) / 10;
  const ms = (t) => Math.round(t * 10) / 10;
  const say = (kind, obj) => console.log("BENCH " + kind + " " + JSON.stringify(obj));

  // Tasks run after the current frame: a message to ourselves is the first task the loop takes after rendering.
  const channel = new MessageChannel();
  let afterFrame = [];
  channel.port1.onmessage = () => {
    const run = afterFrame;
    afterFrame = [];
    for (const f of run) f();
  };
  const afterFrameTask = (f) => {
    afterFrame.push(f);
    if (afterFrame.length === 1) channel.port2.postMessage(0);
  };

  // An event's time stamp on the performance.now() clock; the handler's own time when the stamp is not on it.
  function stamp(e) {
    const t = now();
    const ts = e.timeStamp;
    return ts > t - 60000 && ts <= t + 1 ? ts : t;
  }

  let mutated = false;
  let win = null; // the answer window under way
  let step = null; // the scroll step under way
  let pendingInputs = []; // [time stamp, window]
  let pendingPaint = []; // marker ids found since the last frame
  const seen = new Set();

  function onFrame() {
    requestAnimationFrame(onFrame);
    const t = now();
    if (win) {
      const gap = t - win.last;
      if (gap > win.maxGap) win.maxGap = gap;
      if (gap >= 50 && win.gaps.length < 32) win.gaps.push([ms(t - win.start), ms(gap)]);
      win.last = t;
      win.frames++;
      if (mutated) win.content++;
    }
    mutated = false;
    if (step) stepFrame(t);
    if (pendingInputs.length) {
      const inputs = pendingInputs;
      pendingInputs = [];
      afterFrameTask(() => inputsShown(inputs));
    }
    if (pendingPaint.length) {
      const ids = pendingPaint;
      pendingPaint = [];
      afterFrameTask(() => painted(ids));
    }
  }
  requestAnimationFrame(onFrame);

  function begin(name, t0) {
    if (win) say("window-dropped", { name: win.name });
    win = { name, start: t0, last: t0, maxGap: 0, frames: 0, content: 0, latencies: [], gaps: [] };
    mutated = false;
  }

  function inputsShown(inputs) {
    const t = now();
    for (const [ts, w, key] of inputs) {
      if (w) w.latencies.push([wall(ts), ms(t - ts)]);
      say("input", { key, at: wall(ts), latency: ms(t - ts) });
    }
  }

  // A point inside the log, near its left edge, for a driver to click before it scrolls the log with keys.
  function logPoint() {
    const el = document.getElementById("chat-log");
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return [Math.round(r.left + 4), Math.round(r.top + r.height / 2)];
  }

  function painted(ids) {
    const t = now();
    const log = logPoint();
    for (const id of ids) say("painted", { id, at: wall(t), log });
    if (!win) return;
    const w = win;
    win = null;
    const gap = t - w.last;
    if (gap > w.maxGap) w.maxGap = gap;
    say("window", {
      name: w.name,
      id: ids[ids.length - 1],
      start: wall(w.start),
      end: wall(t),
      ms: ms(t - w.start),
      maxGap: ms(w.maxGap),
      frames: w.frames,
      content: w.content,
      inputs: w.latencies.length,
      inputWorst: w.latencies.length ? Math.max(...w.latencies.map((l) => l[1])) : null,
      latencies: w.latencies,
      gaps: w.gaps,
    });
  }

  // The marker in a text: only its last characters are read (the marker ends an answer).
  const MARK = /END-OF-ANSWER-([A-Za-z0-9]+)\./g;
  function look(text) {
    if (text.length > 256) text = text.slice(-256);
    MARK.lastIndex = 0;
    for (let m = MARK.exec(text); m; m = MARK.exec(text)) {
      if (seen.has(m[1])) continue;
      seen.add(m[1]);
      pendingPaint.push(m[1]);
    }
  }
  const NOT_BLANK = /\S/;
  // The last few texts of an added element, visiting a bounded number of nodes from its end.
  function lookInto(node) {
    let budget = 256;
    let found = 0;
    const walk = (n) => {
      for (let c = n.lastChild; c && found < 4 && budget-- > 0; c = c.previousSibling) {
        if (c.nodeType === Node.TEXT_NODE) {
          if (NOT_BLANK.test(c.data)) {
            found++;
            look(c.data);
          }
        } else if (c.nodeType === Node.ELEMENT_NODE) walk(c);
      }
    };
    walk(node);
  }
  new MutationObserver((records) => {
    mutated = true;
    for (const r of records) {
      if (r.type === "characterData") look(r.target.data);
      else
        for (const n of r.addedNodes) {
          if (n.nodeType === Node.TEXT_NODE) look(n.data);
          else if (n.nodeType === Node.ELEMENT_NODE) lookInto(n);
        }
    }
  }).observe(document, { childList: true, subtree: true, characterData: true });

  const STEP_KEYS = new Set(["PageDown", "PageUp", "Home", "End"]);
  function scroller() {
    return document.getElementById("chat-log") || document.scrollingElement || document.documentElement;
  }

  function startStep(ts) {
    if (step) endStep();
    const el = scroller();
    step = { start: ts, last: ts, maxGap: 0, frames: 0, quiet: 0, moved: false, el, top: el.scrollTop, targets: {} };
  }

  function stepFrame(t) {
    const s = step;
    const gap = t - s.last;
    if (gap > s.maxGap) s.maxGap = gap;
    s.last = t;
    s.frames++;
    const top = s.el.scrollTop;
    if (top !== s.top) {
      if (!s.moved) afterFrameTask(() => (s.shownAt = now()));
      s.moved = true;
      s.top = top;
      s.quiet = 0;
    } else s.quiet++;
    if ((s.moved && s.quiet >= 6) || (!s.moved && s.frames >= 30)) endStep();
  }

  // Where the top of the scrolling element's view is in a text of "Section <k>" headings: the last such heading at or
  // above the view's top edge (k) and how far below it the edge is (px); null without one.
  function placeAtTop(el) {
    const top = el === document.scrollingElement ? 0 : el.getBoundingClientRect().top;
    let place = null;
    for (const h of el.querySelectorAll("h1, h2")) {
      const r = h.getBoundingClientRect();
      if (r.top > top + 1) break;
      const m = /Section (\d+)/.exec(h.textContent || "");
      if (m) place = [Number(m[1]), Math.round(top - r.top)];
    }
    return place;
  }

  // Whether the chat search's marked hit lies inside the scrolling element's view; null while there is none.
  function hitInView(el) {
    const mark = document.querySelector("mark.find-hit");
    if (!mark) return null;
    const view = el === document.scrollingElement ? { top: 0, bottom: innerHeight } : el.getBoundingClientRect();
    const r = mark.getBoundingClientRect();
    return r.height > 0 && r.top >= view.top && r.bottom <= view.bottom;
  }

  function endStep() {
    const s = step;
    step = null;
    const report = () =>
      say("step", {
        place: placeAtTop(s.el),
        hit: hitInView(s.el),
        latency: s.shownAt === undefined ? null : ms(s.shownAt - s.start),
        maxGap: ms(s.maxGap),
        frames: s.frames,
        moved: s.moved,
        top: Math.round(s.el.scrollTop),
        height: s.el.scrollHeight,
        client: s.el.clientHeight,
        targets: Object.keys(s.targets),
      });
    // The step's first shown frame may still have its task to run.
    if (s.moved && s.shownAt === undefined) afterFrameTask(report);
    else report();
  }

  addEventListener(
    "keydown",
    (e) => {
      const ts = stamp(e);
      const target = e.target;
      if (
        e.key === "Enter" &&
        !e.shiftKey &&
        target &&
        target.id === "message-input" &&
        /^bench /.test(target.value || "")
      ) {
        begin(target.value.trim(), ts);
        return;
      }
      if (STEP_KEYS.has(e.key) && !win) {
        startStep(ts);
        return;
      }
      pendingInputs.push([ts, win, e.key]);
    },
    true,
  );
  // Each change of the chat search's query is a step: the view goes to its first hit.
  addEventListener(
    "input",
    (e) => {
      if (e.target && e.target.id === "find-input" && !win) startStep(now());
    },
    true,
  );
  addEventListener("wheel", (e) => pendingInputs.push([stamp(e), win, "wheel"]), { capture: true, passive: true });
  addEventListener(
    "scroll",
    (e) => {
      if (!step) return;
      const t = e.target;
      const name = t === document ? "document" : t.id || t.className || t.nodeName;
      step.targets[name] = true;
    },
    { capture: true, passive: true },
  );

  Object.defineProperty(window, "__benchProbe", {
    value: Object.freeze({ begin: (name) => begin(String(name), now()) }),
    enumerable: false,
  });
  say("ready", { path: location.pathname, timeOrigin: performance.timeOrigin });
})();
