"""Start-up and memory of the application against the bare GTK + WebKitGTK program (bench_bare_webview), in one run.
Both draw the same way: on the CPU, without compositing (the application's views and the bare program's are made
with WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER).

    start_memory.py <build folder> [--runs N] [--settle SECONDS] [--json FILE]

Needs a display and a session bus; bench/run_all.sh runs it under xvfb-run and dbus-run-session. Every run starts
the program in folders of its own (as the end-to-end tests do) and measures:
- start: from the process start to the first page command answered (the page's console line for it);
- first painted frame: from the process start to the first frame of the first window drawn after its page loaded
  (the application's log line "lead window painted", the bare program's "bare painted");
- PSS as started: the proportional set size of the program and all its child processes (WebKit's web and network
  processes) from /proc/<pid>/smaps_rollup, once every page the program loads at start has answered its first
  command and a settling second (--settle) has passed;
- private memory as started, and with three windows shown: the pages only the program and its child processes hold;
  it does not fall, as PSS does, when other programs on the machine map the same libraries;
- PSS with three windows shown: the application with all three windows shown at creation (bench_app_all_shown)
  against the bare program showing three.
The programs are run alternately; each figure is the median of the runs, and the ratio is ours over the floor's."""
import argparse
import json
import os
import queue
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import tovik_e2e  # noqa: E402

SETTLE_SECONDS = 1.0
TIMEOUT_SECONDS = 120


def memory_kib(pid):
    """(PSS, private memory) in KiB of the program and all its child processes. Private memory (the pages no other
    process maps) does not move with what else runs on the machine: a library's PSS falls as other programs map it."""
    pss = private = 0
    for p in tovik_e2e.descendants(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1])
                    elif line.startswith(("Private_Clean:", "Private_Dirty:")):
                        private += int(line.split()[1])
        except OSError:
            pass
    return pss, private


class Run:
    """One program in folders of its own; its standard output read line by line."""

    def __init__(self, argv):
        self.root = tempfile.mkdtemp(prefix="tovik-bench-")
        env = tovik_e2e.sandbox_env(self.root)
        self.lines = queue.Queue()
        self.started = time.monotonic()
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, text=True, errors="replace")
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put((time.monotonic(), line))
        self.lines.put((time.monotonic(), None))

    def wait_for(self, needle, suffixes, painted=None):
        """Seconds from the start to each line holding needle and one of the suffixes, in any order: {suffix: s};
        with painted, also to the first line holding it, under the key "painted"."""
        deadline = self.started + TIMEOUT_SECONDS
        seen = {}
        wanted = len(suffixes) + (1 if painted else 0)
        while len(seen) < wanted:
            try:
                at, line = self.lines.get(timeout=max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                line = ""
                at = time.monotonic()
            if line is None or at > deadline:
                raise SystemExit(f"{self.proc.args[0]}: no line with {needle!r} for each of {suffixes!r}"
                                 + (f" and {painted!r}" if painted else ""))
            if painted and painted in line and "painted" not in seen:
                seen["painted"] = at - self.started
            for suffix in suffixes:
                if needle in line and suffix in line and suffix not in seen:
                    seen[suffix] = at - self.started
        return seen

    def stop(self):
        tovik_e2e.end_program(self.proc, self.root)


APP_LINE = "app_platform: "
BARE_LINE = "bare answered: "
# The first frame of the first window drawn after its page loaded, as each program says it.
APP_PAINTED = "lead window painted"
BARE_PAINTED = "bare painted"


def measure(argv, line, first, also=(), painted=None, settle=SETTLE_SECONDS):
    """(seconds to the first command answered in page `first`, (PSS, private memory) in KiB once it and every page
    in `also` answered and `settle` seconds passed, seconds to the first line holding `painted` or None)."""
    run = Run(argv)
    try:
        seen = run.wait_for(line, (first, *also), painted)
        time.sleep(settle)
        return seen[first], memory_kib(run.proc.pid), seen.get("painted")
    finally:
        run.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--json")
    parser.add_argument("--settle", type=float, default=SETTLE_SECONDS,
                        help="seconds from every page answered to the memory look")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        raise SystemExit("start_memory.py needs a display: run it under xvfb-run (bench/run_all.sh does)")
    app = os.path.join(args.build, "Tovik")
    app_all = os.path.join(args.build, "bench", "bench_app_all_shown")
    bare = os.path.join(args.build, "bench", "bench_bare_webview")

    # One run of each first, unmeasured: the page cache holds the programs and libraries afterwards.
    measure([bare], BARE_LINE, "(/0)")
    measure([app], APP_LINE, "(/index.html)")

    figures = {k: [] for k in ("app_start", "bare_start", "app_paint", "bare_paint", "app_pss", "bare_pss",
                               "app3_pss", "bare3_pss", "app_priv", "bare_priv", "app3_priv", "bare3_priv")}
    settle = args.settle
    for _ in range(args.runs):
        s, m, p = measure([bare], BARE_LINE, "(/0)", painted=BARE_PAINTED, settle=settle)
        figures["bare_start"].append(s)
        figures["bare_paint"].append(p)
        figures["bare_pss"].append(m[0])
        figures["bare_priv"].append(m[1])
        s, m, p = measure([app], APP_LINE, "(/index.html)", ("(/tray-menu)", "(/pet-overlay)"), APP_PAINTED,
                          settle=settle)
        figures["app_start"].append(s)
        figures["app_paint"].append(p)
        figures["app_pss"].append(m[0])
        figures["app_priv"].append(m[1])
        _, m, _ = measure([bare, "3"], BARE_LINE, "(/0)", ("(/1)", "(/2)"), settle=settle)
        figures["bare3_pss"].append(m[0])
        figures["bare3_priv"].append(m[1])
        _, m, _ = measure([app_all], APP_LINE, "(/index.html)", ("(/tray-menu)", "(/pet-overlay)"),
                          settle=settle)
        figures["app3_pss"].append(m[0])
        figures["app3_priv"].append(m[1])

    med = {k: statistics.median(v) for k, v in figures.items()}
    rows = [
        ("start to first command", med["app_start"] * 1000, med["bare_start"] * 1000, "ms", 1.10),
        ("start to the first painted frame", med["app_paint"] * 1000, med["bare_paint"] * 1000, "ms", None),
        ("PSS as started", med["app_pss"] / 1024, med["bare_pss"] / 1024, "MiB", 1.15),
        ("PSS, three windows shown", med["app3_pss"] / 1024, med["bare3_pss"] / 1024, "MiB", 1.00),
        ("private memory as started", med["app_priv"] / 1024, med["bare_priv"] / 1024, "MiB", None),
        ("private memory, three windows shown", med["app3_priv"] / 1024, med["bare3_priv"] / 1024, "MiB", None),
    ]
    result = []
    for name, ours, floor, unit, goal in rows:
        ratio = ours / floor if floor else 0.0
        aim = f" (goal <= {goal:.2f})" if goal else ""
        print(f"{name}: ours {ours:.1f} {unit}, floor {floor:.1f} {unit}, ratio {ratio:.2f}{aim}")
        result.append({"name": name, "ours": ours, "floor": floor, "unit": unit, "ratio": ratio, "goal": goal})
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
