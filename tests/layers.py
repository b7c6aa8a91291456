#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The layers' direction, read from the includes of every source file.

Each folder may include its own headers and those of the layers below it, and the
system headers its library links (no Qt below ui/, no CLI11 or zlib in experiment/);
and the units of one folder (a header with its source) include each other without
a circle. The build's
target_link_libraries give the same direction; this check also catches a header-only
include that no link would notice.

Usage: layers.py PROJECT_ROOT
"""
import pathlib
import re
import sys

# What each folder may include from the project, itself included.
ALLOWED = {
    "model": {"model"},
    "run": {"model", "run"},
    "experiment": {"model", "experiment"},
    "lesson": {"model", "lesson"},
    "report": {"model", "experiment", "report"},
    "batch": {"model", "experiment", "report", "batch"},
    "ui": {"model", "run", "experiment", "lesson", "ui"},
    "app": {"model", "run", "experiment", "lesson", "ui", "app"},
    "web": {"model", "experiment", "lesson", "web"},
    "python": {"model", "experiment", "report", "python"},
}
# System headers a folder must not include: toolkits of the layers above it.
FORBIDDEN = {
    "model": re.compile(r"^(Q|CLI/|zlib|pybind11/)"),
    "run": re.compile(r"^(Q|CLI/|zlib|pybind11/)"),
    "experiment": re.compile(r"^(Q|CLI/|zlib|pybind11/)"),
    "lesson": re.compile(r"^(Q|CLI/|zlib|pybind11/)"),
    "web": re.compile(r"^(Q|CLI/|zlib|pybind11/)"),
    "report": re.compile(r"^(Q|CLI/|pybind11/)"),
    "batch": re.compile(r"^(Q|pybind11/)"),
    "python": re.compile(r"^(Q|CLI/)"),
}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def main():
    root = pathlib.Path(sys.argv[1])
    faults = []
    edges = {}
    for folder in ALLOWED:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".h", ".cpp", ".inc"):
                continue
            name = path.relative_to(root).as_posix()
            # A header and its source are one unit: a circle runs through either.
            unit = name.rsplit(".", 1)[0]
            edges.setdefault(unit, [])
            for kind, header in INCLUDE.findall(path.read_text(encoding="utf-8")):
                if kind == "<":
                    bad = FORBIDDEN.get(folder)
                    if bad and bad.match(header):
                        faults.append(f"{name}: includes <{header}>, which {folder}/ must not use")
                    continue
                top = header.split("/")[0]
                if top in ALLOWED and top not in ALLOWED[folder]:
                    faults.append(f"{name}: includes \"{header}\", a layer above {folder}/")
                if top == folder and header.rsplit(".", 1)[0] != unit:
                    edges[unit].append(header.rsplit(".", 1)[0])

    # Circles among the files of one folder: a depth-first search over its includes.
    state = {}

    def visit(node, trail):
        state[node] = "open"
        for nxt in edges.get(node, []):
            if state.get(nxt) == "open":
                circle = trail[trail.index(nxt):] + [nxt] if nxt in trail else [node, nxt]
                faults.append("include circle: " + " -> ".join(circle))
            elif nxt not in state:
                visit(nxt, trail + [nxt])
        state[node] = "done"

    for node in sorted(edges):
        if node not in state:
            visit(node, [node])

    for fault in faults:
        print("FAIL:", fault)
    if faults:
        return 1
    print(f"PASS: {len(edges)} units in {len(ALLOWED)} layers, every include downwards, no circle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
