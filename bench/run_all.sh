#!/usr/bin/env bash
# Builds the benchmarks in a release folder, runs each against its floor and writes one table of the figures.
#
#   bash bench/run_all.sh [build folder]    (default: build-bench)
#
# The table goes to standard output and to <build folder>/bench-results.md. The programs that need a display run
# under xvfb-run with a session bus of their own, as the end-to-end tests do.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-bench}
case $build in /*) ;; *) build=$root/$build ;; esac

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVIK_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j3 --target tovik_app bench_assets bench_acp bench_package bench_bare_webview \
  bench_app_all_shown bench_update_download bench_apply_download bench_import_folder bench_media_cache bench_voice \
  bench_bridge bench_app_probe bench_json_text

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

echo "== assets" >&2
"$build/bench/bench_assets" --benchmark_format=json --benchmark_out="$out/assets.json" \
  --benchmark_out_format=json --benchmark_min_time=0.2 >/dev/null
echo "== acp" >&2
"$build/bench/bench_acp" --benchmark_out="$out/acp.json" --benchmark_out_format=json >/dev/null
echo "== update download" >&2
"$build/bench/bench_update_download" --benchmark_out="$out/update.json" --benchmark_out_format=json >/dev/null
echo "== agent package download" >&2
"$build/bench/bench_apply_download" --benchmark_out="$out/apply.json" --benchmark_out_format=json >/dev/null
echo "== media cache" >&2
"$build/bench/bench_media_cache" --benchmark_out="$out/media.json" --benchmark_out_format=json >/dev/null
echo "== package" >&2
"$build/bench/bench_package" --benchmark_out="$out/package.json" --benchmark_out_format=json >/dev/null
echo "== import folder" >&2
"$build/bench/bench_import_folder" --benchmark_out="$out/import.json" --benchmark_out_format=json >/dev/null
echo "== JSON writer" >&2
"$build/bench/bench_json_text" --benchmark_out="$out/json_text.json" --benchmark_out_format=json >/dev/null
echo "== voice" >&2
"$build/bench/bench_voice" --benchmark_out="$out/voice.json" --benchmark_out_format=json >/dev/null
echo "== start and memory" >&2
dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" \
  python3 "$root/bench/start_memory.py" "$build" --json "$out/start.json" >&2
echo "== bridge" >&2
dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" \
  "$build/bench/bench_bridge" --benchmark_out="$out/bridge.json" --benchmark_out_format=json >/dev/null 2>&1
# The bridge's whole benchmark 20 times over: how many runs crashed (0 expected; before 423a0f4, whose answers were
# made in a JavaScript context of their own, every full run ended in a trap, and none with a short minimum time).
echo "== bridge, 20 runs" >&2
dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" bash -c '
  crashed=0
  for _ in $(seq 20); do
    "$1" >/dev/null 2>&1 || crashed=$((crashed + 1))
  done
  echo "$crashed" >"$2"' bridge-runs "$build/bench/bench_bridge" "$out/bridge_crashes.txt"
echo "== answers in the web view" >&2
dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" \
  python3 "$root/bench/answer_view.py" "$build" --json "$out/answer.json" >&2

python3 - "$out" "$build/bench-results.md" <<'EOF'
import json
import os
import sys

out, target = sys.argv[1], sys.argv[2]
lines = ["| Benchmark | Ours | Floor | Ratio | Goal |", "|---|---|---|---|---|"]

assets = json.load(open(os.path.join(out, "assets.json")))["benchmarks"]
for b in assets:
    name = b["name"].removeprefix("BM_ServeAsset")
    lines.append(f"| asset {name} ({int(b['bytes'])} B) | {b['ours_us']:.1f} us | {b['floor_us']:.1f} us "
                 f"| {b['ratio']:.3f} | <= 1.05 |")

# The chat client's benchmarks report their own counters; each is listed as it is.
for b in json.load(open(os.path.join(out, "acp.json")))["benchmarks"]:
    skip = {"name", "run_name", "run_type", "repetitions", "repetition_index", "threads", "iterations",
            "real_time", "cpu_time", "time_unit", "family_index", "per_family_instance_index", "aggregate_name",
            "error_occurred", "error_message"}
    counters = ", ".join(f"{k} {v:.4g}" for k, v in b.items() if k not in skip and isinstance(v, (int, float)))
    lines.append(f"| acp {b['name']} | {counters} | | | |")

# The update download: its time against curl -o (and curl -o with minisign -V), and its extra memory.
for b in json.load(open(os.path.join(out, "update.json")))["benchmarks"]:
    lines.append(f"| update download 256 MB | {b['ours_s']:.2f} s | {b['floor_s']:.2f} s (curl -o) | {b['ratio']:.2f} | |")
    lines.append(f"| update download 256 MB, floor with minisign -V | {b['ours_s']:.2f} s | {b['floor_verified_s']:.2f} s "
                 f"| {b['ratio_verified']:.2f} | |")
    lines.append(f"| update download 256 MB, extra memory ({int(b['events'])} events) | "
                 f"{b['extra_memory_MiB']:.1f} MiB | | | < 32 MiB |")
# The agent package download of the release apply: its time against curl -o, its extra memory and its events.
for b in json.load(open(os.path.join(out, "apply.json")))["benchmarks"]:
    lines.append(f"| agent package download 200 MB | {b['ours_s']:.2f} s ({b['ours_MBps']:.0f} MB/s) "
                 f"| {b['floor_s']:.2f} s ({b['floor_MBps']:.0f} MB/s, curl -o) | {b['ratio']:.2f} | |")
    lines.append(f"| agent package download 200 MB, extra memory ({int(b['events'])} events) | "
                 f"{b['extra_memory_MiB']:.1f} MiB | | | < 16 MiB |")
# The media cache: a 512 MiB item against curl -o, its extra memory, and a hit.
for b in json.load(open(os.path.join(out, "media.json")))["benchmarks"]:
    if b["name"].startswith("BM_MediaCacheDownload"):
        lines.append(f"| media cache download 512 MiB | {b['ours_s']:.2f} s ({b['ours_MBps']:.0f} MB/s) "
                     f"| {b['floor_s']:.2f} s ({b['floor_MBps']:.0f} MB/s, curl -o) | {b['ratio']:.2f} | |")
        lines.append(f"| media cache download 512 MiB, extra memory | {b['extra_memory_MiB']:.1f} MiB | | | < 16 MiB |")
    else:
        lines.append(f"| media cache hit ({int(b['requests'])} requests) | {b['real_time']:.1f} us | | | |")
goals = {"BM_Sha512": "<= 1.11", "BM_Unpack": "<= 1.25"}
for b in json.load(open(os.path.join(out, "package.json")))["benchmarks"]:
    name = b["name"].split("/")[0]
    lines.append(f"| package {name.removeprefix('BM_')} | {b['ours_ms']:.0f} ms | {b['floor_ms']:.0f} ms "
                 f"| {b['ratio']:.3f} | {goals.get(name, '')} |")

# The largest import folder (200 files, 80 MiB): the command as dispatched and the reader alone, against reading
# and encoding the same files plainly; times and extra memory.
imports = {b["name"].split("/")[0]: b for b in json.load(open(os.path.join(out, "import.json")))["benchmarks"]}
floor = imports["BM_ReadAndEncodeFloor"]
for name, label in (("BM_ImportFolderCommand", "dispatched"), ("BM_ImportFolderReader", "reader alone")):
    b = imports[name]
    lines.append(f"| import folder 80 MiB, {label} | {b['real_time']:.0f} ms, +{b['extra_memory_MiB']:.0f} MiB "
                 f"| {floor['real_time']:.0f} ms, +{floor['extra_memory_MiB']:.0f} MiB "
                 f"| {b['real_time'] / floor['real_time']:.2f} | |")
# Dictation over wss on loopback: start and finish are times; the audio rate is read against 50 times real time.
for b in json.load(open(os.path.join(out, "voice.json")))["benchmarks"]:
    name = b["name"].removeprefix("BM_Voice")
    if "realtime_factor" in b:
        lines.append(f"| voice {name} | {b['bytes_per_second'] / 1e6:.2f} MB/s | | {b['realtime_factor']:.0f} x real time "
                     f"| >= 50 x (1.6 MB/s) |")
    else:
        lines.append(f"| voice {name} | {b['real_time']:.1f} {b['time_unit']} | | | |")

# The compact JSON writer: the most memory it held while writing, over its text, beside the library's own dump.
for b in json.load(open(os.path.join(out, "json_text.json")))["benchmarks"]:
    name = b["name"].split("/")[0].removeprefix("BM_")
    lines.append(f"| JSON writer {name}, peak over text | {b['peak_over_text']:.2f} | {b['floor_peak_over_text']:.2f} "
                 f"| {b['peak_over_text'] / b['floor_peak_over_text']:.2f} | <= 1.2 (ours) |")
for r in json.load(open(os.path.join(out, "start.json"))):
    lines.append(f"| {r['name']} | {r['ours']:.1f} {r['unit']} | {r['floor']:.1f} {r['unit']} | {r['ratio']:.2f} "
                 f"| {'<= %.2f' % r['goal'] if r['goal'] else ''} |")

# The bridge's round trip against a bare script-message handler in a plain web view of the same drawing mode.
for b in json.load(open(os.path.join(out, "bridge.json")))["benchmarks"]:
    name = b["name"].removeprefix("BM_BridgeRoundTrip/").removesuffix("/manual_time")
    lines.append(f"| bridge {name} | {b['ours_ms']:.2f} ms | {b['floor_ms']:.2f} ms | {b['ratio']:.2f} | |")
crashed = int(open(os.path.join(out, "bridge_crashes.txt")).read())
lines.append(f"| bridge, runs crashed of 20 | {crashed} | | | 0 |")
# Long answers in the web view: each row names its own goal (a time, a share of the floor or of the text size).
for r in json.load(open(os.path.join(out, "answer.json"))):
    met = "" if not r["goal"] else (" (met)" if r["met"] else " (missed)")
    lines.append(f"| {r['name']} | {r['ours']:.1f} {r['unit']} | {r['floor']:.1f} {r['unit']} | {r['ratio']:.2f} "
                 f"| {r['goal']}{met} |")

table = "\n".join(lines) + "\n"
with open(target, "w") as f:
    f.write(table)
sys.stdout.write(table)
EOF
