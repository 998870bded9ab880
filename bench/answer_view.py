"""Long answers in the real web view: the application against a plain web view doing the same work, in one run.

    answer_view.py <build folder> [--runs N] [--long-runs N] [--cases a,b,c,a100,input,input_b,scroll,pageup,find]
                   [--load N] [--pin CPUS] [--json FILE]

Needs a display and a session bus; bench/run_all.sh runs it under xvfb-run and dbus-run-session. Both programs talk
to the stand-in chat adapter bench/answer_adapter (its prompts "bench a", "bench b", ... choose the answer) and load
the probe bench/probe.js into their page, which measures from inside and prints "BENCH ..." lines:
- ours: bench_app_probe, the application as it is with the probe in its main page, driven as a user would (through
  the X server: Alt+A starts the agent, Alt+N opens a session, the prompt is typed and sent with Enter);
- the floor: bench_bare_webview --stream, which starts the same adapter, and appends each update's text to a <pre>
  in its page with one evaluated script (same drawing mode as the application's views).
Every run starts each program in folders of its own (tests/e2e/tovik_e2e.sandbox_env) with a core folder of its
own; the programs are run alternately, the floor first in even runs. Each figure is the median of the runs.

Streaming cases (a: one update of 10 MB of prose; a<N>, for example a100: one update of N MiB of the same prose;
b: 1 MiB in 16,384 updates of 64 bytes; c: 10,000 short updates of Markdown), each --runs times:
- longest main-thread stall: the longest gap between frames in the page from the prompt sent (Enter's keydown; the
  floor: as it sends the prompt) to the answer fully painted (its end marker in the document, then a frame, then a
  task after it);
- fully painted after the last byte: that moment less the adapter's wall-clock time of its last byte written
  (its last_byte.json);
- frames with new content while streaming (frames before which the document changed);
- fully painted after the last byte per MiB of the answer, for a and a<N>, and a<N>'s against a's (the work per MiB
  of a long answer should not grow with it);
- (a<N>, ours) runs whose end was not on screen once painted: the page's last "E2E log-end" line (the turn's end
  line and the answer's Copy inside the log's view) before the session is closed;
- memory: the PSS of the program's web processes (its WebKitWebProcess descendants, /proc/<pid>/smaps_rollup),
  after painted less before the prompt, and 10 s after the session is closed less before the prompt (ours: the
  agent stopped with the page's "Stop agent", which closes its sessions, then started again and another session
  opened, so that the closed one is no longer shown; the floor: its page cleared); the same for the program's own
  process. The same growths of the web processes' anonymous memory (smaps_rollup's "Anonymous"): the engine's heaps,
  which PSS holds too, without the share of the engine's libraries that PSS gives each process and that moves with
  how many other processes on the machine map them (by 5-20 MiB between two looks on a shared machine).
Input (--long-runs times): letters typed into the message box every 150 ms while (a) streams ("input") or (b)
streams ("input_b"); the worst, among the keys the view received before the answer was painted, of the page's
latency from a key's time stamp to a task after the next frame, and of the same from the driver's press (its clock).
Load: with --load N, N CPU-bound processes run for the whole benchmark; with --pin CPUS, both programs (and their
web processes) and those processes are pinned to the same CPUs (taskset), so that they compete for them.
PageUp (ours alone: the floor's page has no headings): "bench s" (400 sections of Markdown, 1.4 MB), then the log is
clicked, End, and PageUp pressed 25 times; after each press the probe tells the section at the top of the view and
how far into it the view's top edge is. A press that does not show text above the one before is counted.
Find (ours alone, --long-runs times): after (a), the log is clicked, Home, then Ctrl+F and the answer's end marker
typed into the chat's search; once the view has settled after the last letter, the probe tells whether the marked hit
lies inside the log's view. A run whose hit is not in view is counted.
Scrolling (--long-runs times): 50 turns (the 25th "bench m", 10 MB of Markdown; the others "bench t <n>", a few
paragraphs), then the log is clicked, Home, and PageDown pressed --steps times or until the log's end: per step
the time from the keydown to a task after the first frame showing the new position (median, max), and the longest
frame gap of the step.

Output: a table on standard error; with --json, the rows {"name", "ours", "floor", "unit", "ratio", "goal", "met"}."""
import argparse
import json
import os
import queue
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import tovik_e2e  # noqa: E402

ADAPTER = os.path.join(HERE, "answer_adapter", "acp_adapter")
PROBE = os.path.join(HERE, "probe.js")
# What the memory figures wait after painted (the page settles) and after the session is closed.
SETTLE_SECONDS = 1.0
AFTER_CLOSE_SECONDS = 10.0
TYPE_EVERY_SECONDS = 0.15
TYPED_KEY = "x"  # typed while an answer streams; no prompt holds it
TEXT_BYTES = {"a": 10_000_000, "b": 1 << 20, "c": 320_431}
MiB = 1024 * 1024


def pss_kib(pid, field="Pss"):
    """The PSS of one process (or another field of its smaps_rollup), in KiB; None when it names none."""
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return None


def own_pss_kib(pid):
    """The PSS of the program's own process, in KiB."""
    pss = pss_kib(pid)
    if pss is None:
        raise SystemExit(f"no PSS for {pid}")
    return pss


IDLE_SECONDS = 0.0  # --idle: how long the web processes' CPU is counted while idle, after the closed look


def web_cpu_seconds(pid):
    """The CPU time (user and system) the program's web processes have taken so far, in seconds."""
    ticks = 0
    for p in tovik_e2e.web_processes(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:  # gone meanwhile
            continue
        ticks += int(fields[11]) + int(fields[12])  # utime, stime
    return ticks / os.sysconf("SC_CLK_TCK")


SMAPS_DIR = None  # --smaps: where each look at the web processes leaves a copy of their smaps


def save_smaps(program, stage):
    """A copy of each web process's /proc/<pid>/smaps, named after the program, the run and the stage, for reading
    which mappings grew (the engine's heaps, the script heap, compiled code)."""
    if not SMAPS_DIR:
        return
    os.makedirs(SMAPS_DIR, exist_ok=True)
    for p in tovik_e2e.web_processes(program.proc.pid):
        try:
            with open(f"/proc/{p}/smaps") as f:
                text = f.read()
        except OSError:  # gone meanwhile
            continue
        name = f"{program.label}-{os.path.basename(program.root)}-{p}-{stage}.smaps"
        with open(os.path.join(SMAPS_DIR, name), "w") as f:
            f.write(text)


def web_pss_kib(pid, field="Pss"):
    """The PSS of the program's web processes (WebKitWebProcess among its descendants), in KiB; with field
    "Anonymous", their anonymous memory (the engine's heaps: PSS also moves with how many other processes on the
    machine share the engine's libraries)."""
    total, count = 0, 0
    for p in tovik_e2e.web_processes(pid):
        try:
            pss = pss_kib(p, field)
        except OSError:  # gone meanwhile
            continue
        if pss is not None:
            total += pss
            count += 1
    if count == 0:
        raise SystemExit(f"no web process below {pid}")
    return total


class Program:
    """One program in folders of its own, with a core folder holding the stand-in adapter. Its output is kept line
    by line; a wait looks at the lines from a mark taken before the action it waits on, so that no line is missed
    whatever order they come in. The page's "BENCH <kind> <JSON>" lines are parsed."""

    label = ""

    pin = None  # the CPUs every program runs on (taskset), when given

    def __init__(self, argv, timeout, extra_env=None, stdin=False):
        self.root = tempfile.mkdtemp(prefix="tovik-answer-")
        self.core = os.path.join(self.root, "core")
        os.makedirs(self.core)
        shutil.copytree(ADAPTER, os.path.join(self.core, "acp_adapter"))
        env = tovik_e2e.sandbox_env(self.root)
        env["TOVIK_BENCH_PROBE_JS"] = PROBE
        env.update({k: v.replace("{core}", self.core) for k, v in (extra_env or {}).items()})
        self.timeout = timeout
        self.output = []
        self._more = threading.Condition()
        self._focused = None
        self._ended = False
        argv = [a.replace("{core}", self.core) for a in argv]
        if Program.pin:
            argv = ["taskset", "-c", Program.pin] + argv
        self.proc = subprocess.Popen(argv, env=env, cwd=self.root,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace",
                                     stdin=subprocess.PIPE if stdin else subprocess.DEVNULL)
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            with self._more:
                at = line.find("E2E ")
                if at >= 0:
                    kind, _, element = line[at + 4:].partition(" ")
                    if kind == "focus":
                        self._focused = element
                    elif kind == "blur" and element == self._focused:
                        self._focused = None
                self.output.append(line)
                self._more.notify_all()
        with self._more:
            self._ended = True
            self._more.notify_all()

    def mark(self):
        with self._more:
            return len(self.output)

    def wait_for(self, needle, since=0):
        """(index, line) of the first line from index since on that holds needle; fails on exit or after the
        timeout."""
        deadline = time.monotonic() + self.timeout
        at = since
        with self._more:
            while True:
                while at < len(self.output):
                    if needle in self.output[at]:
                        return at, self.output[at]
                    at += 1
                if self._ended:
                    raise SystemExit(f"{self.label}: ended before {needle!r}; last lines:\n" + self.tail())
                left = deadline - time.monotonic()
                if left <= 0:
                    raise SystemExit(f"{self.label}: no line with {needle!r} within {self.timeout:.0f} s; last "
                                     "lines:\n" + self.tail())
                self._more.wait(left)

    def tail(self):
        return "\n".join(line[:300] for line in self.output[-30:])

    def bench(self, kind, since=0, accept=lambda r: True):
        """The first "BENCH <kind>" record from index since on that the accept function takes."""
        while True:
            at, line = self.wait_for(f"BENCH {kind} ", since)
            record = json.loads(line.split(f"BENCH {kind} ", 1)[1])
            if accept(record):
                return record
            since = at + 1

    def wait_for_focus(self, element):
        with self._more:
            self._more.wait_for(lambda: self._focused == element or self._ended, self.timeout)
            if self._focused != element:
                raise SystemExit(f"{self.label}: {element} never took the keyboard")

    def window(self):
        return tovik_e2e.x_window_ids_of(self.proc.pid)["main"]

    def last_byte(self, tag):
        """The adapter's record of its last byte for the answer tagged tag (written just before the prompt's
        result)."""
        path = os.path.join(self.core, "last_byte.json")
        deadline = time.monotonic() + self.timeout
        while time.monotonic() < deadline:
            try:
                with open(path) as f:
                    record = json.load(f)
                if record["id"] == tag:
                    return record
            except (OSError, ValueError, KeyError):
                pass
            time.sleep(0.02)
        raise SystemExit(f"{self.label}: the adapter never wrote its last byte of {tag!r}")

    def pss(self):
        return web_pss_kib(self.proc.pid)

    def anon(self):
        return web_pss_kib(self.proc.pid, "Anonymous")

    def own_pss(self):
        return own_pss_kib(self.proc.pid)

    def stop(self):
        tovik_e2e.end_program(self.proc, self.root)
        if SMAPS_DIR:  # the program's output beside its smaps (with JSC_logGC=1, its script heaps' collections)
            with open(os.path.join(SMAPS_DIR, f"{self.label}-{os.path.basename(self.root)}.log"), "w") as f:
                f.write("\n".join(self.output) + "\n")


class Ours(Program):
    label = "ours"

    def __init__(self, build, timeout):
        binary = os.path.join(build, "bench", "bench_app_probe")
        super().__init__([binary], timeout, extra_env={"VANTOR_CORE_DIR": "{core}"})
        self.stop_at = None

    def open(self):
        self.wait_for("BENCH ready ")
        self.wait_for("E2E agent idle")
        tovik_e2e.click(self.window(), 640, 740)  # the page takes the keyboard
        since = self.mark()
        tovik_e2e.keys("alt+a")
        at, _ = self.wait_for("E2E agent ready", since)
        # Where the page's "Stop agent" is, as it says once the agent is ready.
        _, line = self.wait_for("E2E at acp-stop ", at)
        x, y = line.split("E2E at acp-stop ", 1)[1].split()[:2]
        self.stop_at = (int(x), int(y))
        since = self.mark()
        tovik_e2e.keys("alt+n")
        self.wait_for("E2E session ", since)
        self.wait_for_focus("message-input")

    def prompt(self, text):
        self.wait_for_focus("message-input")
        tovik_e2e.type_text(text)
        tovik_e2e.keys("Return")

    def turn_end(self, since):
        self.wait_for("E2E turn-end ", since)

    def close_session(self):
        """Stops the agent, which closes its sessions, then starts it again and opens another session, so that the
        closed session's log is no longer shown."""
        since = self.mark()
        tovik_e2e.click(self.window(), *self.stop_at)
        self.wait_for("E2E agent idle", since)
        since = self.mark()
        tovik_e2e.keys("alt+a")
        self.wait_for("E2E agent ready", since)
        since = self.mark()
        tovik_e2e.keys("alt+n")
        self.wait_for("E2E session ", since)


class Floor(Program):
    label = "floor"

    def __init__(self, build, timeout):
        binary = os.path.join(build, "bench", "bench_bare_webview")
        super().__init__([binary, "--stream", "{core}"], timeout, stdin=True)

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def open(self):
        self.wait_for("BENCH ready ")
        self.wait_for("bare session ")
        _, line = self.wait_for("bare at message-input ")
        x, y = (int(v) for v in line.split("bare at message-input ", 1)[1].split()[:2])
        tovik_e2e.click(self.window(), x, y)  # the page takes the keyboard

    def prompt(self, text):
        self.command("prompt " + text)

    def turn_end(self, since):
        self.wait_for("bare turn-end ", since)

    def close_session(self):
        since = self.mark()
        self.command("clear")
        self.wait_for("bare cleared", since)


def tag_of(prompt):
    return "".join(prompt.split()[1:])


def answer(program, prompt, typing=False):
    """Sends the prompt and waits until its answer is painted and its turn has ended; answers the probe's window
    record with "after_last_byte" (ms), the answer's "bytes" and, when typing, the driver's key presses
    ("pressed", wall-clock ms)."""
    tag = tag_of(prompt)
    pressed = []
    done = threading.Event()

    def type_while_streaming():
        while not done.is_set() and len(pressed) < 400:
            pressed.append(time.time() * 1000)
            tovik_e2e.xdotool("key", TYPED_KEY)
            done.wait(TYPE_EVERY_SECONDS)

    since = program.mark()
    program.prompt(prompt)
    typist = None
    if typing:
        typist = threading.Thread(target=type_while_streaming, daemon=True)
        typist.start()
    try:
        window = program.bench("window", since, lambda r: r["id"] == tag)
    finally:
        done.set()
        if typist:
            typist.join()
    program.turn_end(since)
    last = program.last_byte(tag)
    window["after_last_byte"] = window["end"] - last["t"] * 1000
    window["bytes"] = last["bytes"]
    window["pressed"] = pressed
    return window


def sized(case):
    """N for a case "a<N>" (N MiB of prose in one update), else None."""
    return int(case[1:]) if case[:1] == "a" and case[1:].isdigit() else None


def streaming_run(program, case):
    program.open()
    time.sleep(SETTLE_SECONDS)
    before, own_before, anon_before = program.pss(), program.own_pss(), program.anon()
    save_smaps(program, "0-before")
    since = program.mark()
    mib = sized(case)
    window = answer(program, f"bench A {mib}" if mib else f"bench {case}")
    end_shown = None
    if isinstance(program, Ours):
        program.wait_for("E2E log-end ", since)
    time.sleep(SETTLE_SECONDS)
    if isinstance(program, Ours):
        ends = [line for line in program.output[since:] if "E2E log-end " in line]
        end_shown = ends[-1].endswith("E2E log-end shown")
    shown, own_shown, anon_shown = program.pss(), program.own_pss(), program.anon()
    save_smaps(program, "1-shown")
    program.close_session()
    time.sleep(AFTER_CLOSE_SECONDS)
    closed, own_closed, anon_closed = program.pss(), program.own_pss(), program.anon()
    save_smaps(program, "2-closed")
    idle_cpu = None
    if IDLE_SECONDS:
        start = web_cpu_seconds(program.proc.pid)
        time.sleep(IDLE_SECONDS)
        idle_cpu = (web_cpu_seconds(program.proc.pid) - start) * 1000
    return {"max_gap": window["maxGap"], "after_last_byte": window["after_last_byte"], "content": window["content"],
            "frames": window["frames"], "before_kib": before, "shown_kib": shown - before, "closed_kib": closed - before,
            "own_shown_kib": own_shown - own_before, "own_closed_kib": own_closed - own_before,
            "anon_before_kib": anon_before, "anon_shown_kib": anon_shown - anon_before,
            "anon_closed_kib": anon_closed - anon_before, "idle_cpu_ms": idle_cpu,
            "gaps": window["gaps"], "bytes": window["bytes"], "end_shown": end_shown}


def input_run(program, case="a"):
    program.open()
    since = program.mark()
    window = answer(program, f"bench {case}", typing=True)
    # Keys pressed during a stall reach the page after it, one at a time: every key pressed is waited for, and
    # those the view received before the answer was painted count.
    inputs = []
    while len(inputs) < len(window["pressed"]):
        since, line = program.wait_for("BENCH input ", since)
        record = json.loads(line.split("BENCH input ", 1)[1])
        if record["key"] == TYPED_KEY:  # not the prompt's own letters
            inputs.append(record)
        since += 1
    # The keys arrive in the order pressed: the i-th is the driver's i-th press, whose time on the driver's clock
    # gives the latency from the press, the native side's share included (the page's figure starts when the view
    # received the key).
    for record, pressed in zip(inputs, window["pressed"]):
        record["from_press"] = record["at"] + record["latency"] - pressed
    streaming = [i for i in inputs if i["at"] <= window["end"]]
    if not streaming:
        raise SystemExit(f"{program.label}: no key reached the page while the answer streamed")
    return {"worst": max(i["latency"] for i in streaming), "worst_from_press": max(i["from_press"] for i in streaming),
            "inputs": len(streaming), "pressed": len(inputs), "max_gap": window["maxGap"],
            "latencies": [round(i["latency"]) for i in streaming]}


def click_log(program):
    """Clicks the log at the point the probe gave with the last answer painted, so that its keys go to the log."""
    log = next((json.loads(line.split("BENCH painted ", 1)[1]).get("log") for line in reversed(program.output)
                if "BENCH painted " in line), None)
    if not log:
        raise SystemExit(f"{program.label}: the page has no #chat-log")
    tovik_e2e.click(program.window(), *log)


def scroll_run(program, turns, long_at, steps):
    program.open()
    windows = {}
    for i in range(1, turns + 1):
        prompt = "bench m" if i == long_at else f"bench t {i}"
        windows[prompt] = answer(program, prompt)
    click_log(program)
    since = program.mark()
    tovik_e2e.keys("Home")
    home = program.bench("step", since)
    if home["top"] != 0:
        raise SystemExit(f"{program.label}: Home left the log at {home['top']} (scrolled: {home['targets']})")
    results = []
    for _ in range(steps):
        since = program.mark()
        tovik_e2e.keys("Next")
        step = program.bench("step", since)
        if not step["moved"]:
            break
        results.append(step)
        if step["top"] + step["client"] >= step["height"] - 1:
            break
    if not results:
        raise SystemExit(f"{program.label}: PageDown did not scroll the log")
    latencies = [s["latency"] for s in results]
    gaps = [s["maxGap"] for s in results]
    long_window = windows.get("bench m") or windows[f"bench t {turns}"]
    return {"steps": len(results), "latency_median": statistics.median(latencies), "latency_max": max(latencies),
            "gap_median": statistics.median(gaps), "gap_max": max(gaps),
            "long_max_gap": long_window["maxGap"], "long_after_last_byte": long_window["after_last_byte"]}


def pageup_run(program, presses):
    program.open()
    answer(program, "bench s")
    click_log(program)
    since = program.mark()
    tovik_e2e.keys("End")
    last = program.bench("step", since)
    places = [last.get("place")]
    backwards = []
    for press in range(presses):
        since = program.mark()
        tovik_e2e.keys("Prior")
        step = program.bench("step", since)
        place = step.get("place")
        before = places[-1]
        # Above the one before: an earlier section, or the same one nearer its heading.
        if place is None or before is None or tuple(place) >= tuple(before):
            backwards.append({"press": press + 1, "before": before, "after": place, "top": step["top"]})
        places.append(place)
        if step["top"] == 0:
            break
    return {"presses": len(places) - 1, "backwards": len(backwards), "places": places, "details": backwards}


def find_run(program):
    """Ctrl+F for the end marker of the 10 MB answer (a), from the top of the log: whether the search's hit is in
    view once the view has settled."""
    program.open()
    answer(program, "bench a")
    click_log(program)
    # Home until the log's view is at its top (a step that ends before the view has moved says where it still is).
    for _ in range(10):
        since = program.mark()
        tovik_e2e.keys("Home")
        top = program.bench("step", since)
        if top.get("top") == 0:
            break
    else:
        raise SystemExit(f"{program.label}: Home never brought the log to its top: {top}")
    tovik_e2e.keys("ctrl+f")
    program.wait_for_focus("find-input")
    word = "END-OF-ANSWER-a"
    since = program.mark()
    tovik_e2e.type_text(word)
    # One step a letter typed: the last one's is the step of the whole word.
    for _ in word:
        since, line = program.wait_for("BENCH step ", since)
        since += 1
    last = json.loads(line.split("BENCH step ", 1)[1])
    return {"from_top": top.get("top"), "hit_in_view": last.get("hit") is True, "latency": last.get("latency"),
            "top": last.get("top"), "height": last.get("height")}


def alternate(build, timeout, runs, measure, label):
    """measure(program) for each program, runs times, alternately (the floor first in even runs): {side: [...]}."""
    figures = {"ours": [], "floor": []}
    for run in range(runs):
        order = (Floor, Ours) if run % 2 == 0 else (Ours, Floor)
        for cls in order:
            program = cls(build, timeout)
            try:
                started = time.monotonic()
                figures[program.label].append(measure(program))
                print(f"  {label} run {run + 1} {program.label}: {json.dumps(figures[program.label][-1])[:400]} "
                      f"({time.monotonic() - started:.0f} s)", file=sys.stderr, flush=True)
            finally:
                program.stop()
    return figures


def median_of(figures, key):
    return {side: statistics.median(r[key] for r in rows) for side, rows in figures.items()}


def tree_state(build):
    """The commit the build folder's sources are at, and whether src/ or web/src/ differ from it."""
    root = None
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_HOME_DIRECTORY:"):
                    root = line.split("=", 1)[1].strip()
        head = subprocess.run(["git", "-C", root, "log", "-1", "--format=%h %s"], capture_output=True, text=True,
                              check=True).stdout.strip()
        status = subprocess.run(["git", "-C", root, "status", "--short", "--", "src", "web/src"],
                                capture_output=True, text=True).stdout
    except (OSError, TypeError, subprocess.CalledProcessError):
        return "unknown"
    changed = [line for line in status.splitlines() if line.strip()]
    return f"{root} at {head[:72]}" + (f" (+{len(changed)} files changed in src/, web/src/)" if changed else "")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=3, help="runs of each streaming case")
    parser.add_argument("--long-runs", type=int, default=1, help="runs of the input and scrolling cases")
    parser.add_argument("--cases", default="a,b,c,input,input_b,scroll,pageup,find")
    parser.add_argument("--turns", type=int, default=50)
    parser.add_argument("--long-at", type=int, default=25, help="which turn is the 10 MB Markdown answer")
    parser.add_argument("--steps", type=int, default=150, help="most PageDown steps")
    parser.add_argument("--timeout", type=float, default=300, help="seconds to wait for any one line")
    parser.add_argument("--presses", type=int, default=25, help="PageUp presses of the pageup case")
    parser.add_argument("--load", type=int, default=0, help="CPU-bound processes to run beside the programs")
    parser.add_argument("--pin", help="CPUs (taskset -c) for the programs and the CPU-bound processes")
    parser.add_argument("--json")
    parser.add_argument("--smaps", help="a folder for copies of the web processes' smaps at each memory look")
    parser.add_argument("--idle", type=float, default=0,
                        help="seconds to count the web processes' CPU while idle after the closed look")
    args = parser.parse_args()
    Program.pin = args.pin
    global SMAPS_DIR, IDLE_SECONDS
    SMAPS_DIR = args.smaps and os.path.abspath(args.smaps)
    IDLE_SECONDS = args.idle
    burners = []
    for _ in range(args.load):
        burn = [sys.executable, "-c", "while True: pass"]
        burners.append(subprocess.Popen((["taskset", "-c", args.pin] if args.pin else []) + burn))
    try:
        return measure_all(args, burners)
    finally:
        for b in burners:
            b.kill()
            b.wait()


def measure_all(args, burners):
    args.build = os.path.abspath(args.build)  # the programs run in folders of their own
    if not os.environ.get("DISPLAY"):
        raise SystemExit("answer_view.py needs a display: run it under xvfb-run (bench/run_all.sh does)")
    cases = args.cases.split(",")
    print(f"answer_view: {args.build}, sources {tree_state(args.build)}"
          + (f", {len(burners)} CPU-bound processes beside" if burners else "")
          + (f", pinned to CPUs {args.pin}" if args.pin else ""), file=sys.stderr, flush=True)

    rows = []

    def row(name, figures, unit, goal, met):
        ours, floor = figures["ours"], figures["floor"]
        ratio = ours / floor if floor else 0.0
        rows.append({"name": name, "ours": ours, "floor": floor, "unit": unit, "ratio": ratio, "goal": goal,
                     "met": bool(met(ours, floor))})

    per_mib = {}
    for case in ["a", "b", "c"] + [c for c in cases if sized(c)]:
        if case not in cases:
            continue
        figures = alternate(args.build, args.timeout, args.runs, lambda p, c=case: streaming_run(p, c), f"({case})")
        text_mib = figures["ours"][0]["bytes"] / MiB
        row(f"({case}) longest main-thread stall while streaming", median_of(figures, "max_gap"), "ms", "<= 100 ms",
            lambda o, f: o <= 100)
        if case == "a":
            row("(a) fully painted after the last byte", median_of(figures, "after_last_byte"), "ms", "<= 2000 ms",
                lambda o, f: o <= 2000)
        if case == "a" or sized(case):
            per_mib[case] = {k: v / text_mib for k, v in median_of(figures, "after_last_byte").items()}
            row(f"({case}) fully painted after the last byte, per MiB ({text_mib:.1f} MiB)", per_mib[case], "ms",
                "", lambda o, f: True)
        if sized(case):
            row(f"({case}) fully painted after the last byte", median_of(figures, "after_last_byte"), "ms", "",
                lambda o, f: True)
            row(f"({case}) runs whose end was not on screen once painted (of {args.runs})",
                {"ours": sum(not r["end_shown"] for r in figures["ours"]), "floor": 0}, "runs", "0",
                lambda o, f: o == 0)
            if "a" in per_mib:
                row(f"({case}) per MiB against (a) per MiB", {side: per_mib[case][side] / per_mib["a"][side]
                                                              for side in ("ours", "floor")},
                    "x", "<= 1.2", lambda o, f: o <= 1.2)
        elif case != "a":
            row(f"({case}) fully painted after the last byte", median_of(figures, "after_last_byte"), "ms",
                "<= 1.5 x floor", lambda o, f: o <= 1.5 * f)
        row(f"({case}) frames with new content while streaming", median_of(figures, "content"), "frames",
            ">= 0.8 x floor", lambda o, f: o >= 0.8 * f)
        shown = {k: v / 1024 for k, v in median_of(figures, "shown_kib").items()}
        closed = {k: v / 1024 for k, v in median_of(figures, "closed_kib").items()}
        row(f"({case}) web process memory growth while shown ({text_mib:.2f} MiB of text)", shown, "MiB",
            f"<= {3 * text_mib:.1f} MiB (3 x the text)", lambda o, f: o <= 3 * text_mib)
        # Given back: within a tenth of the web process's size before the answer (ours).
        before_mib = median_of(figures, "before_kib")["ours"] / 1024
        row(f"({case}) web process memory growth 10 s after the session closed (ours {before_mib:.0f} MiB before)",
            closed, "MiB", f"<= {0.1 * before_mib:.1f} MiB (10 % of the size before)",
            lambda o, f: o <= 0.1 * before_mib)
        # The same in the web processes' anonymous memory, which other processes on the machine do not move.
        anon_shown = {k: v / 1024 for k, v in median_of(figures, "anon_shown_kib").items()}
        anon_closed = {k: v / 1024 for k, v in median_of(figures, "anon_closed_kib").items()}
        anon_before = median_of(figures, "anon_before_kib")["ours"] / 1024
        row(f"({case}) web process anonymous memory growth while shown", anon_shown, "MiB",
            f"<= {3 * text_mib:.1f} MiB (3 x the text)", lambda o, f: o <= 3 * text_mib)
        row(f"({case}) web process anonymous memory growth 10 s after the session closed (ours {anon_before:.0f} MiB "
            "before)", anon_closed, "MiB", f"<= {0.1 * anon_before:.1f} MiB (10 % of the size before)",
            lambda o, f: o <= 0.1 * anon_before)
        if IDLE_SECONDS:
            row(f"({case}) web process CPU in {IDLE_SECONDS:.0f} s idle after the closed look",
                median_of(figures, "idle_cpu_ms"), "ms", "", lambda o, f: True)
        # The program's own process: what it took to pass the answer on, and what it still holds once the session
        # is closed (the floor's is the bare program's, which passes the same text on).
        own_shown = {k: v / 1024 for k, v in median_of(figures, "own_shown_kib").items()}
        own_closed = {k: v / 1024 for k, v in median_of(figures, "own_closed_kib").items()}
        row(f"({case}) the program's own memory growth once painted", own_shown, "MiB", "", lambda o, f: True)
        row(f"({case}) the program's own memory growth 10 s after the session closed", own_closed, "MiB",
            f"<= {0.1 * text_mib:.2f} MiB (10 % of the text)", lambda o, f: o <= 0.1 * text_mib)
    for name, case in (("input", "a"), ("input_b", "b")):
        if name not in cases:
            continue
        figures = alternate(args.build, args.timeout, args.long_runs, lambda p, c=case: input_run(p, c), f"({name})")
        row(f"({case}) worst input latency, typing while it streams (key's time stamp to a task after the next frame)",
            median_of(figures, "worst"), "ms", "<= 100 ms", lambda o, f: o <= 100)
        row(f"({case}) the same from the key pressed (driver's clock, xdotool's start included)",
            median_of(figures, "worst_from_press"), "ms", "", lambda o, f: True)
    if "pageup" in cases:
        runs = []
        for run in range(args.long_runs):
            program = Ours(args.build, args.timeout)
            try:
                runs.append(pageup_run(program, args.presses))
                print(f"  (pageup) run {run + 1} ours: {json.dumps(runs[-1])[:600]}", file=sys.stderr, flush=True)
            finally:
                program.stop()
        row(f"(s) PageUp through 1.4 MB of 400 sections: presses not showing text above the one before (of "
            f"{runs[0]['presses']})", {"ours": max(r["backwards"] for r in runs), "floor": 0}, "presses", "0",
            lambda o, f: o == 0)
    if "find" in cases:
        runs = []
        for run in range(args.long_runs):
            program = Ours(args.build, args.timeout)
            try:
                runs.append(find_run(program))
                print(f"  (find) run {run + 1} ours: {json.dumps(runs[-1])}", file=sys.stderr, flush=True)
            finally:
                program.stop()
        row("(a) Ctrl+F from the log's top for the word at the end of 10 MB: runs whose hit was not in view",
            {"ours": sum(not r["hit_in_view"] for r in runs), "floor": 0}, "runs", "0", lambda o, f: o == 0)
    if "scroll" in cases:
        figures = alternate(args.build, args.timeout, args.long_runs,
                            lambda p: scroll_run(p, args.turns, args.long_at, args.steps), "(scroll)")
        steps = median_of(figures, "steps")
        # A step's latency holds the wait for the next frame (up to one frame) besides any work: the floor, which
        # only moves plain text, reads about one frame. The page's own work per step is what it takes beyond that.
        row(f"scroll step, keydown to the frame shown, median of {steps['ours']:.0f} steps",
            median_of(figures, "latency_median"), "ms", "<= floor + 16 ms (one frame of work)",
            lambda o, f: o <= f + 16)
        row("scroll step, keydown to the frame shown, max", median_of(figures, "latency_max"), "ms",
            "<= floor + 16 ms (one frame of work)", lambda o, f: o <= f + 16)
        row("scroll step, longest frame gap, median", median_of(figures, "gap_median"), "ms", "", lambda o, f: True)
        row("scroll step, longest frame gap, max", median_of(figures, "gap_max"), "ms", "", lambda o, f: True)
        row("(m) 10 MB Markdown answer: longest stall while streaming", median_of(figures, "long_max_gap"), "ms",
            "<= 100 ms", lambda o, f: o <= 100)
        row("(m) 10 MB Markdown answer: fully painted after the last byte",
            median_of(figures, "long_after_last_byte"), "ms", "", lambda o, f: True)

    for r in rows:
        mark = "" if not r["goal"] else (" ok" if r["met"] else " MISSED")
        print(f"{r['name']}: ours {r['ours']:.1f} {r['unit']}, floor {r['floor']:.1f} {r['unit']}, "
              f"ratio {r['ratio']:.2f}" + (f" (goal {r['goal']}{mark})" if r["goal"] else ""), file=sys.stderr)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
