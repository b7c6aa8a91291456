#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""velmora.run against velmora-batch on the same experiments: wall time, processor
time and peak resident memory, each in a process of its own, median of N runs.

  PYTHONPATH=build/python /usr/bin/python3 bench/velmora_python_bench.py \\
      --batch build/batch/velmora-batch [--runs 5] [--atlas] [--interrupt]

sweep     the README's grid-5 sweep (42 conditions, 8 replicates of 20,000 games):
          velmora.run with rows, the data frame made, against velmora-batch --csv
atlas     the atlas of docs/atlas.md (570,024 conditions, 11.4 billion games):
          velmora.run(rows=False) and its summary frame, against velmora-batch
          --summary; about a minute each on two cores
interrupt how long Ctrl-C takes to end a run, from the signal to KeyboardInterrupt

The Python figures time the call and the frame it returns inside the process (the
interpreter and pandas take half a second to start, the same for any library); the
program's are its whole process. Before the timed call the child makes one small run,
so that pandas' first-use set-up, paid once a session, is not counted either. Processor time is the figure to compare on a busy
machine.
"""

import argparse
import os
import pathlib
import signal
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

SWEEP = dict(population_grid=5, grid_letters="C,D,TT", memory=["local", "global"], games=20000, replicates=8)
SWEEP_ARGS = ["--population-grid", "5", "--grid-letters", "C,D,TT", "--memory", "local,global",
              "--games", "20000", "--replicates", "8"]
ATLAS = dict(population_grid=1, memory=["local", "global"], evolve=[False, True], games=10000, every=5000,
             window=5000, replicates=2)
ATLAS_ARGS = ["--population-grid", "1", "--memory", "local,global", "--evolve", "off,on", "--games", "10000",
              "--every", "5000", "--window", "5000", "--replicates", "2"]


def processor():
    for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return "unknown processor"


def measured(command, env=None):
    """(wall s, processor s, peak MB) of one process; a Python child may print its
    own "wall processor" figures for the part it times, which replace the process's."""
    start = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
    out = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"failed: {' '.join(command)}")
    cpu = usage.ru_utime + usage.ru_stime
    lines = [line for line in out.splitlines() if line.startswith("timed ")]
    start, frame = 0.0, 0.0
    if lines:
        wall, cpu, start, frame = (float(x) for x in lines[-1].split()[1:5])
    return wall, cpu, usage.ru_maxrss / 1024, start, frame


PYTHON_CHILD = textwrap.dedent(
    """
    import os, sys, time, velmora
    options = {options!r}
    # One small run first: pandas builds some of its machinery on first use, a cost a
    # session pays once, like the import.
    velmora.run(population="C=10,D=10,TT=5", games=200, replicates=2, rows={rows}, progress=False).summary
    import resource
    start_peak_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    wall, cpu = time.monotonic(), time.process_time()
    result = velmora.run(**options, rows={rows}, progress=False)
    frame = result.rows if {rows} else result.summary
    elapsed, used = time.monotonic() - wall, time.process_time() - cpu
    # What the interpreter held before the run (peak so far, its own libraries and the
    # warm-up), and the frame the run hands back.
    print("timed", elapsed, used, start_peak_kb / 1024, frame.memory_usage(deep=True).sum() / 2**20)
    """
)


def python_run(options, rows):
    code = PYTHON_CHILD.format(options=options, rows=rows)
    return [sys.executable, "-c", code]


def median_of(runs, command, env=None):
    figures = [measured(command, env) for _ in range(runs)]
    return tuple(statistics.median(f[i] for f in figures) for i in range(5)), figures


def compare(name, runs, python_command, batch_command):
    (pw, pc, pm, ps, pf), _ = median_of(runs, python_command)
    (bw, bc, bm, _, _), _ = median_of(runs, batch_command)
    print(f"{name}:")
    print(f"  velmora.run     wall {pw:7.2f} s  processor {pc:7.2f} s  peak {pm:7.0f} MB")
    print(f"  velmora-batch   wall {bw:7.2f} s  processor {bc:7.2f} s  peak {bm:7.0f} MB")
    print(f"  ratio           wall {pw / bw:7.2f}    processor {pc / bc:7.2f}")
    print(f"  memory: the interpreter before the run {ps:.0f} MB, the frame {pf:.0f} MB; "
          f"the run's peak beyond both {pm - ps - pf:.0f} MB, against the program's {bm:.0f} MB")


INTERRUPT_CHILD = textwrap.dedent(
    """
    import signal, time, velmora
    signal.signal(signal.SIGINT, signal.default_int_handler)
    print("playing", flush=True)
    try:
        velmora.run(population_grid=5, games=2_000_000, replicates=50, rows=False, progress=False)
    except KeyboardInterrupt:
        print("stopped", time.time(), flush=True)
    """
)


def interrupt_latency(runs):
    delays = []
    for _ in range(runs):
        child = subprocess.Popen([sys.executable, "-c", INTERRUPT_CHILD], stdout=subprocess.PIPE, text=True)
        child.stdout.readline()
        time.sleep(1.0)
        sent = time.time()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline().split()
        child.wait(timeout=60)
        delays.append(float(line[1]) - sent)
    print(f"Ctrl-C to KeyboardInterrupt: median {statistics.median(delays) * 1000:.0f} ms, "
          f"most {max(delays) * 1000:.0f} ms over {runs} runs")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--batch", default="build/batch/velmora-batch")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--atlas", action="store_true")
    parser.add_argument("--interrupt", action="store_true")
    options = parser.parse_args()
    print(f"processor: {processor()}, {os.cpu_count()} logical cores")
    with tempfile.TemporaryDirectory() as scratch:
        csv = os.path.join(scratch, "rows.csv")
        compare("sweep (grid 5, C,D,TT, both memories, 8 x 20,000 games), rows", options.runs,
                python_run(SWEEP, True), [options.batch, *SWEEP_ARGS, "--csv", csv])
        if options.atlas:
            summary = os.path.join(scratch, "summary.csv")
            compare("atlas (570,024 conditions, 2 x 10,000 games), summary only", max(1, options.runs // 2),
                    python_run(ATLAS, False), [options.batch, *ATLAS_ARGS, "--summary", summary])
    if options.interrupt:
        interrupt_latency(options.runs)


if __name__ == "__main__":
    main()
