# SPDX-License-Identifier: MIT
"""examples/dask/atlas.py on real Dask clusters: a local cluster of worker processes
it starts itself, and a dask-scheduler with a dask-worker started here. The merged
files are those of one velmora-batch process and of velmora.run, byte for byte;
bad input gets one line and exit status 2."""

import os
import pathlib
import socket
import subprocess
import sys
import time

import pandas as pd
import pytest

import velmora
from conftest import SOURCE, run_batch

SCRIPT = SOURCE / "examples" / "dask" / "atlas.py"
MODULE_HOME = pathlib.Path(velmora.__file__).resolve().parents[1]
# Seconds to wait for a daemon or the script: a safety net, never a measure of speed.
WAIT = 120

# A small atlas: C, D and TT in steps of 5 (21 populations), both memories, Evolve off
# and on, 2 replicates: 168 units, in 5 tasks of 33 or 34.
SWEEP = ["--population-grid", "5", "--grid-letters", "C,D,TT", "--memory", "local,global", "--evolve", "off,on",
         "--games", "2000", "--every", "1000", "--window", "1000", "--replicates", "2", "--seed", "7"]
SWEEP_KEYWORDS = dict(population_grid=5, grid_letters="C,D,TT", memory=["local", "global"], evolve=[False, True],
                      games=2000, every=1000, window=1000, replicates=2, seed=7)
FILES = ["atlas.csv", "atlas-summary.csv", "atlas.svg", "atlas.html"]


def environment(tmp_path):
    """The script's and the daemons' environment: this module, and a Dask
    configuration folder of their own (empty) instead of the user's."""
    config = tmp_path / "dask-config"
    config.mkdir(exist_ok=True)
    path = os.pathsep.join(p for p in (str(MODULE_HOME), os.environ.get("PYTHONPATH")) if p)
    return dict(os.environ, PYTHONPATH=path, DASK_CONFIG=str(config), MPLBACKEND="Agg")


def run_script(args, cwd, env):
    return subprocess.run([sys.executable, SCRIPT, *args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=WAIT * 3)


def one_process(tmp_path):
    """The same experiment from velmora-batch in one process, its files in
    batch/out/ and the table it prints."""
    out = tmp_path / "batch" / "out"
    out.mkdir(parents=True)
    done = run_batch(*SWEEP, "--chart-value", "window", "--csv", "out/atlas.csv", "--summary",
                     "out/atlas-summary.csv", "--svg", "out/atlas.svg", "--html", "out/atlas.html",
                     cwd=tmp_path / "batch")
    return out, done.stdout


def check_parts(parts, tasks):
    """Task i wrote the units whose number is i modulo the task count, and the parts
    hold every unit once."""
    assert sorted(p.name for p in parts.iterdir()) == sorted(f"part-{i}.csv" for i in range(tasks))
    seen = []
    for i in range(tasks):
        rows = pd.read_csv(parts / f"part-{i}.csv")
        units = set(rows["condition"] * rows["replicates"] + rows["replicate"])
        assert units and all(unit % tasks == i for unit in units), i
        seen += units
    assert sorted(seen) == list(range(168))


def check_same_files(out, expected):
    for name in FILES:
        assert (out / name).read_bytes() == (expected / name).read_bytes(), name


def played_by(stderr, tasks):
    """The workers that played the tasks, from the script's line about them."""
    lines = stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"atlas.py: {tasks} tasks on "), stderr
    shares = lines[0].split(": ", 2)[2].split(", ")
    played = {share.split(" played ")[0]: int(share.split(" played ")[1]) for share in shares}
    assert sum(played.values()) == tasks, stderr
    return played


def test_a_local_cluster_merges_into_one_processs_files(tmp_path):
    env = environment(tmp_path)
    done = run_script(["--workers", "2", "--tasks", "5", "--out", "out", *SWEEP], tmp_path, env)
    assert done.returncode == 0, done.stderr
    assert 1 <= len(played_by(done.stderr, 5)) <= 2

    expected, printed = one_process(tmp_path)
    check_same_files(tmp_path / "out", expected)
    assert done.stdout == printed
    check_parts(tmp_path / "out" / "parts", 5)

    # velmora.run of the whole experiment writes them too.
    whole = velmora.run(**SWEEP_KEYWORDS, progress=False)
    whole.to_csv(tmp_path / "run.csv")
    whole.to_summary(tmp_path / "run-summary.csv")
    assert (tmp_path / "run.csv").read_bytes() == (tmp_path / "out" / "atlas.csv").read_bytes()
    assert (tmp_path / "run-summary.csv").read_bytes() == (tmp_path / "out" / "atlas-summary.csv").read_bytes()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(ready, what, daemons):
    """Polls ready() until true; fails when a daemon has ended or after WAIT seconds."""
    deadline = time.monotonic() + WAIT
    while not ready():
        for name, (process, log) in daemons.items():
            if process.poll() is not None:
                pytest.fail(f"{name} ended with {process.returncode} while waiting for {what}: {tail(log)}")
        if time.monotonic() > deadline:
            pytest.fail(f"no {what} after {WAIT} s: " + " | ".join(tail(log) for _, log in daemons.values()))
        time.sleep(0.1)


def tail(log):
    return f"{log.name}: " + " / ".join(log.read_text(errors="replace").splitlines()[-8:])


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def stop(process):
    """SIGTERM, then SIGKILL if it has not ended 10 s later; reaped either way."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


# The test's own Client, on Debian's tornado.
@pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")
def test_a_running_scheduler_and_worker_play_the_tasks(tmp_path):
    import distributed

    env = environment(tmp_path)
    port = free_port()
    address = f"tcp://127.0.0.1:{port}"
    daemons = {}
    try:
        for name, command in (
            ("dask-scheduler", ["distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", str(port),
                                "--no-dashboard"]),
            # No nanny: the worker is this one process, stopped by its pid.
            ("dask-worker", ["distributed.cli.dask_worker", address, "--nthreads", "1", "--no-nanny",
                             "--no-dashboard", "--local-directory", str(tmp_path / "worker")]),
        ):
            home = tmp_path / name
            home.mkdir()
            log = home / "log.txt"
            with open(log, "w") as output:
                daemons[name] = (subprocess.Popen([sys.executable, "-m", *command], cwd=home, env=env,
                                                  stdout=output, stderr=subprocess.STDOUT,
                                                  stdin=subprocess.DEVNULL), log)
            if name == "dask-scheduler":
                wait_until(lambda: accepts(port), "scheduler listening", daemons)
        with distributed.Client(address, timeout=WAIT) as client:
            wait_until(lambda: len(client.scheduler_info()["workers"]) == 1, "worker joined", daemons)
            (worker,) = client.scheduler_info()["workers"]

        done = run_script(["--scheduler", address, "--tasks", "5", "--out", "out", "--summary-only", *SWEEP],
                          tmp_path, env)
        assert done.returncode == 0, done.stderr
        assert played_by(done.stderr, 5) == {worker: 5}
        for name, (process, log) in daemons.items():
            assert process.poll() is None, f"{name} ended: {tail(log)}"
    finally:
        for process, _ in reversed(list(daemons.values())):
            stop(process)

    # Merged without the rows: all but the CSV, which the parts hold.
    whole = velmora.run(**SWEEP_KEYWORDS, rows=False, progress=False)
    whole.to_summary(tmp_path / "run-summary.csv")
    whole.to_svg(tmp_path / "run.svg", chart_value="window")
    whole.to_html(tmp_path / "run.html", chart_value="window")
    out = tmp_path / "out"
    assert sorted(p.name for p in out.iterdir()) == ["atlas-summary.csv", "atlas.html", "atlas.svg", "parts"]
    for ours, theirs in (("atlas-summary.csv", "run-summary.csv"), ("atlas.svg", "run.svg"), ("atlas.html", "run.html")):
        assert (out / ours).read_bytes() == (tmp_path / theirs).read_bytes(), ours
    # The script prints the table as velmora-batch does with --chart-value window.
    assert done.stdout == whole.table(chart_value="window").replace(
        "write them with --summary FILE.", "one row each in out/atlas-summary.csv.")
    check_parts(out / "parts", 5)


@pytest.mark.parametrize(
    "args, message",
    [
        (["--workers", "0"], "argument --workers: '0' is not allowed; allowed: 1 or more"),
        (["--tasks", "many"], "argument --tasks: 'many' is not a whole number"),
        (["--workers", "2", "--scheduler", "tcp://127.0.0.1:1"], "argument --scheduler: not allowed with argument --workers"),
        (["--grid-letters", "C,D"], "--grid-letters: C,D is not allowed; allowed: three or more strategies"),
        (["--out", "a-file/out"], "--out a-file/out: Not a directory"),
        (["--colour", "red"], "unrecognized arguments: --colour red"),
        (["--scheduler", "nonsense://host"], "--scheduler nonsense://host: cannot connect: unknown address scheme"),
        # Refused by velmora.run on the workers, in velmora-batch's words.
        (["--workers", "1", "--games", "0"], "--games: '0' is not allowed; allowed: a whole number from 1"),
        (["--workers", "1", "--population-grid", "25", "--tasks", "50"],
         "--tasks: 50 is more than the 48 units (conditions times replicates)"),
    ],
)
def test_bad_input_gets_one_line_and_status_2(args, message, tmp_path):
    (tmp_path / "a-file").write_text("not a folder\n")
    done = run_script(args, tmp_path, environment(tmp_path))
    assert done.returncode == 2, done.stderr
    assert done.stderr.startswith("atlas.py: " + message) and done.stderr.count("\n") == 1, done.stderr
    assert done.stdout == ""
    assert not (tmp_path / "atlas-dask" / "atlas.csv").exists()
