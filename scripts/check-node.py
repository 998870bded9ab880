#!/usr/bin/env python3
"""Checks that the machine's Node runs the page's build tool: the Node range of Vite's "engines" entry in
web/package-lock.json against `node --version`. Exits 1 with a plain message when Node is missing or too old.

Usage: check-node.py <package-lock.json> [<node version>]   (the version is asked of `node` when not given)"""
import json
import re
import shutil
import subprocess
import sys

TOOL = "vite"
ADVICE = ("Debian 12's own nodejs package is older than that. Install a newer Node (for example Node 22 from "
          "the NodeSource Debian repository, or with nvm), make sure `node --version` shows it, and run "
          "scripts/install-deps.sh again.")


def version(text):
    m = re.fullmatch(r"v?(\d+)\.(\d+)\.(\d+)", text.strip())
    if not m:
        raise ValueError(f"not a version: {text!r}")
    return tuple(int(p) for p in m.groups())


def satisfies(v, comparator):
    """One comparator of an npm range, as engines entries use them: ^X.Y.Z, >=X.Y.Z, >X.Y.Z, X.Y.Z."""
    m = re.fullmatch(r"(\^|>=|>|=)?\s*v?(\d+\.\d+\.\d+)", comparator.strip())
    if not m:
        raise ValueError(f"a Node range this check does not read: {comparator!r}")
    op, bound = m.group(1) or "=", version(m.group(2))
    if op == "^":
        return v >= bound and v[0] == bound[0]
    if op == ">=":
        return v >= bound
    if op == ">":
        return v > bound
    return v == bound


def in_range(v, node_range):
    """An npm range of alternatives joined by "||", each one or more comparators joined by spaces."""
    for alternative in node_range.split("||"):
        parts = re.findall(r"(?:\^|>=|>|=)?\s*v?\d+\.\d+\.\d+", alternative)
        if not parts or "".join(p.replace(" ", "") for p in parts) != alternative.replace(" ", ""):
            raise ValueError(f"a Node range this check does not read: {alternative.strip()!r}")
        if all(satisfies(v, p) for p in parts):
            return True
    return False


def main(argv):
    with open(argv[1]) as f:
        lock = json.load(f)
    entry = lock.get("packages", {}).get(f"node_modules/{TOOL}", {})
    node_range = entry.get("engines", {}).get("node")
    if not node_range:
        return 0  # the tool names no range: nothing to check
    wanted = f"{TOOL} {entry.get('version', '?')} needs Node {node_range}"
    if len(argv) > 2:
        found = argv[2]
    else:
        node = shutil.which("node")
        if not node:
            print(f"Node is not installed: the page is built with the machine's Node and npm, and {wanted}. {ADVICE}",
                  file=sys.stderr)
            return 1
        found = subprocess.run([node, "--version"], capture_output=True, text=True).stdout.strip()
    try:
        ok = in_range(version(found), node_range)
    except ValueError as e:
        print(f"Cannot check the Node version ({found}) against {wanted}: {e}", file=sys.stderr)
        return 1
    if not ok:
        print(f"Node {found} is too old for the page's build: {wanted}. {ADVICE}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
