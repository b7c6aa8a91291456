# SPDX-License-Identifier: MIT
"""Reads the companion window through AT-SPI, as a screen reader does, once Lesson 1's
run has ended, and checks that its figures are there with their values.

Run by accessibility_x11.sh with DBUS_SESSION_BUS_ADDRESS set to a bus of its own.
Prints the companion's labels and charts as a reader gets them; exits 1 on a failed
check, naming it.
"""
import sys
import time

import pyatspi

APP = "Velmora 2005"
DEADLINE_SECONDS = 60


def walk(node):
    yield node
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from walk(child)


def companion():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == APP:
            for window in (app.getChildAtIndex(i) for i in range(app.childCount)):
                if window is not None and window.name.startswith("Velmora companion"):
                    return window
    return None


def read(window):
    """The (role, name, description) of every label and chart of the window."""
    found = []
    for node in walk(window):
        role = node.getRoleName()
        if role in ("label", "chart"):
            found.append((role, node.name, node.description))
    return found


def checks(texts):
    """The failed checks of what was read, by name."""
    names = [name for _, name, _ in texts]
    charts = {name: description for role, name, description in texts if role == "chart"}
    wanted = [
        ("the verdict names tit for tat with 12 agents",
         any(n.startswith("The run's result:") and "tit for tat is the most numerous (12 agents)" in n for n in names)),
        ("the whole-run line reads 47%",
         any(n.startswith("Cooperation over the whole run: 47%") for n in names)),
        ("each count is read with its strategy", "tit for tat agents: 12" in names and "Defect agents: 0" in names),
        ("the latest game is told", any(n.startswith("The latest game: Game 100,001:") for n in names)),
        ("two charts", len(charts) == 2),
        ("the counts chart names the counts",
         any("tit for tat 12, Alternate 8, Random 3, tit for two tats 2" in d for d in charts.values())),
        ("the cooperation chart names the whole-run share",
         any("47% of all moves of the run" in d for d in charts.values())),
    ]
    return [what for what, ok in wanted if not ok]


def main():
    # A reader learns of changed names by events, which arrive a while after the run
    # has ended: read again until every check holds, or the deadline has passed.
    deadline = time.monotonic() + DEADLINE_SECONDS
    while True:
        try:
            window = companion()
            texts = read(window) if window is not None else []
        except Exception as error:  # an object went away while it was read (a list redrawn)
            texts = [("error", str(error), "")]
        failed = checks(texts)
        if not failed or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    for role, name, description in texts:
        print(f"[{role}] {name}" + (f" -- {description}" if description else ""))
    for what in failed:
        print(f"FAIL: {what}", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
