#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Holds what describes velmora-batch's options to the table they are read by
(experiment/Options.cpp, listed by velmora-options --list): every option of the table
has its paragraph in the manual page and its row in the guide's option table, each
with the table's metavar ("--games N[,N...]"), and neither has an option the table
lacks; merge --help lists the options the table marks for merge; velmora --help lists
those it marks for the window, and no other option of the table.

Usage: option_table.py SOURCE_DIR VELMORA_OPTIONS VELMORA_BATCH VELMORA
Each fault prints one line; the exit status is 1 when there is one."""

import os
import re
import shlex
import subprocess
import sys
import tempfile

src, options_program, batch, window = sys.argv[1:5]
faults = []


def fault(text):
    faults.append(text)
    print(text, file=sys.stderr)


table = {}
for line in subprocess.run([options_program, "--list"], check=True, capture_output=True, text=True).stdout.splitlines():
    name, keyword, metavar, form, merge, in_window = line.split("\t")
    table[name] = {"metavar": metavar, "form": form, "merge": merge == "merge", "window": in_window == "window"}
if len(table) < 20:
    fault(f"velmora-options --list lists {len(table)} options: has its output changed?")


def groff_text(text):
    """The text groff prints of a macro's argument: font escapes dropped, \\- as -."""
    return re.sub(r"\\f[BIRP]", "", text).replace("\\-", "-")


def man_entries(path):
    """The tag line after each .TP of a manual page, as printed: "--games N[,N...]"."""
    lines = open(path, encoding="utf-8").read().splitlines()
    entries = {}
    # The tournament subcommand has options of its own (its --help), not the table's.
    section = ""
    for index in range(len(lines) - 1):
        if lines[index].startswith(".SH "):
            section = lines[index][4:]
        if lines[index] != ".TP" or section == "TOURNAMENTS":
            continue
        line, number = lines[index + 1], index + 2
        macro, _, rest = line.partition(" ")
        if macro not in (".B", ".BI", ".BR", ".IR"):
            continue
        # The arguments alternate fonts and are printed joined.
        tag = groff_text("".join(shlex.split(rest, posix=True)))
        if tag.startswith("--"):
            name, _, metavar = tag.partition(" ")
            entries[name] = (metavar.strip(), number)
    return entries


def guide_entries(path):
    """The options of the first column of the guide's tables, with their metavars; a
    cell may hold two ("--task-index i --task-count n")."""
    entries = {}
    heading = ""
    for number, line in enumerate(open(path, encoding="utf-8"), start=1):
        if line.startswith("## "):
            heading = line[3:].strip()
        # The tournament subcommand's table lists its own options (its --help).
        if not line.startswith("| `--") or heading == "Tournaments":
            continue
        cell = re.split(r"(?<!\\)\|", line)[1].strip().strip("`").replace("\\|", "|")
        for match in re.finditer(r"(--[a-z][a-z-]*)(?: ([^-][^ ]*))?", cell):
            entries[match.group(1)] = (match.group(2) or "", number)
    return entries


def compare(where, entries):
    for name, (metavar, line) in sorted(entries.items()):
        if name not in table:
            fault(f"{where}:{line}: {name} is not in the table of options (experiment/Options.cpp)")
        elif metavar != table[name]["metavar"]:
            fault(f"{where}:{line}: {name} {metavar!r}, where the table's metavar is {table[name]['metavar']!r}")
    for name in table:
        if name not in entries:
            fault(f"{where} lacks {name}, which the table of options has")


compare("dist/velmora-batch.1.in", man_entries(os.path.join(src, "dist", "velmora-batch.1.in")))
compare("docs/batch.md", guide_entries(os.path.join(src, "docs", "batch.md")))


def help_options(*command):
    with tempfile.TemporaryDirectory() as runtime:
        os.chmod(runtime, 0o700)
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=runtime)
        text = subprocess.run([*command, "--help"], capture_output=True, text=True, env=env).stdout
    return set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", text))


merge_help = help_options(batch, "merge") - {"--help"}
merge_table = {name for name, entry in table.items() if entry["merge"]}
for name in sorted(merge_table - merge_help):
    fault(f"velmora-batch merge --help lacks {name}, which the table marks for merge")
for name in sorted((merge_help & set(table)) - merge_table):
    fault(f"velmora-batch merge --help lists {name}, which the table does not mark for merge")

window_help = help_options(window)
for name, entry in sorted(table.items()):
    if entry["window"] and name not in window_help:
        fault(f"velmora --help lacks {name}, which the table marks for the window")
    if not entry["window"] and entry["form"] != "alone" and name in window_help:
        fault(f"velmora --help lists {name}, which the table does not mark for the window")

if faults:
    print(f"option table: {len(faults)} fault(s)", file=sys.stderr)
    sys.exit(1)
print(f"option table: {len(table)} options agree")
