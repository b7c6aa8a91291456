#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The cooperation atlas played as tasks on a Dask cluster, then merged.

Each task plays one share of the experiment's units with
velmora.run(task_index=i, task_count=n) and writes it to OUT/parts/part-i.csv; the
parts are then checked and combined by velmora.merge into OUT/atlas.csv,
OUT/atlas-summary.csv, OUT/atlas.svg and OUT/atlas.html, byte for byte the files
velmora-batch writes for the same options in one process (the chart and the page
show the final window's share of cooperative moves, as --chart-value window). The
merged summary table is printed on standard output.

On this machine, a cluster of two worker processes that ends with the script:

    examples/dask/atlas.py --workers 2 --out atlas-dask

On a running cluster (dask-scheduler, and dask-worker on each node):

    examples/dask/atlas.py --scheduler tcp://head:8786 --tasks 100 --out /shared/atlas \\
        --population-grid 1 --games 100000 --every 50000 --window 50000 --replicates 8

The workers write the parts themselves, so OUT must be a folder that they and this
script share, and `import velmora` must work on every worker, in the same version
(a part of another version is refused by the merge). The merge holds every row in
memory to write atlas.csv; --summary-only merges without them (no atlas.csv; the
parts keep the rows), for an atlas whose rows would not fit.

The defaults are a small atlas that plays in seconds: the atlas of docs/atlas.md with
the grid in steps of 5 agents (252 populations) instead of 1. Bad input gets one line
on standard error and exit status 2.
"""

import argparse
import collections
import logging
import os
import pathlib
import re
import sys
import tempfile
import uuid

import velmora

PROGRAM = "atlas.py"


def play_part(index, count, sweep, parts):
    """One task, on a worker: the index-th of count shares of the experiment, written
    whole to parts/part-<index>.csv (never half a file: to_csv renames a finished
    temporary, so a task run twice after a lost worker leaves one good part).
    Returns the part's path and the worker that played it."""
    import distributed

    result = velmora.run(**sweep, task_index=index, task_count=count, threads=1, progress=False)
    path = os.path.join(parts, f"part-{index}.csv")
    result.to_csv(path)
    return path, distributed.get_worker().address


class Refused(Exception):
    """Bad input: one line, exit status 2."""


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise Refused(message)


def positive(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text!r} is not allowed; allowed: 1 or more")
    return value


def whole(text):
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None


def words(text):
    return [word.strip() for word in text.split(",")]


def numbers(text):
    return [whole(word) for word in words(text)]


def parse(argv):
    parser = Parser(
        prog=PROGRAM,
        description="Plays the cooperation atlas as tasks on a Dask cluster and merges them.",
        epilog="The sweep's options are velmora-batch's (docs/batch.md); the defaults make a "
        "small atlas: the grid in steps of 5, both memories, Evolve off and on, 2 replicates "
        "of 10,000 games.",
    )
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="a running Dask scheduler, like tcp://head:8786")
    where.add_argument("--workers", metavar="N", type=positive,
                       help="start a local cluster of N worker processes, one thread each "
                       "(default 2 when no --scheduler)")
    parser.add_argument("--tasks", metavar="N", type=positive, default=8,
                        help="shares of the experiment, one task each (default 8)")
    parser.add_argument("--out", metavar="DIR", default="atlas-dask",
                        help="where parts/ and the merged files go (default atlas-dask)")
    parser.add_argument("--summary-only", action="store_true",
                        help="merge without holding the rows: no atlas.csv (the parts keep the rows)")
    parser.add_argument("--timeout", metavar="SECONDS", type=positive, default=60,
                        help="how long to wait for the scheduler and a first worker (default 60)")
    sweep = parser.add_argument_group("the sweep, as velmora-batch's options")
    sweep.add_argument("--population-grid", metavar="STEP", type=whole, default=5,
                       help="every composition of the 25 agents in steps of 1, 5 or 25 (default 5)")
    sweep.add_argument("--grid-letters", metavar="LIST", type=words,
                       help="the grid's strategies, like C,D,TT (default all six)")
    sweep.add_argument("--memory", metavar="LIST", type=words, default=["local", "global"],
                       help="local, global or local,global (default local,global)")
    sweep.add_argument("--evolve", metavar="LIST", type=words, default=["off", "on"],
                       help="off, on or off,on (default off,on)")
    sweep.add_argument("--games", metavar="N[,N...]", type=numbers, default=[10000],
                       help="games per replicate (default 10000)")
    sweep.add_argument("--replicates", metavar="R", type=whole, default=2,
                       help="replicates per condition (default 2)")
    sweep.add_argument("--seed", metavar="S", type=whole, default=1, help="the base seed (default 1)")
    sweep.add_argument("--every", metavar="K", type=whole, default=5000,
                       help="sampling interval in games (default 5000)")
    sweep.add_argument("--window", metavar="W", type=whole, default=5000,
                       help="the final window in games (default 5000)")
    args = parser.parse_args(argv)
    if args.scheduler is None and args.workers is None:
        args.workers = 2
    # The one refusal velmora.run cannot make, as it does not know that a page is
    # wanted: its letters are checked by velmora on the workers.
    if args.grid_letters is not None and len(set(args.grid_letters)) < 3:
        raise Refused(f"--grid-letters: {','.join(args.grid_letters)} is not allowed; allowed: three or more "
                      "strategies, which the atlas page needs (like C,D,TT)")
    return args


def sweep_of(args):
    """velmora.run's keywords for the sweep, the same in every task."""
    return dict(
        population_grid=args.population_grid,
        grid_letters=args.grid_letters,
        memory=args.memory,
        evolve=args.evolve,
        games=args.games,
        replicates=args.replicates,
        seed=args.seed,
        every=args.every,
        window=args.window,
    )


def connect(args, scratch):
    """A client of the cluster: the scheduler given, waited for with a first worker,
    or a local cluster with its working files under scratch."""
    import dask
    import distributed

    if args.scheduler is not None:
        try:
            client = distributed.Client(args.scheduler, timeout=args.timeout)
        except (OSError, ValueError, TypeError) as error:
            raise Refused(f"--scheduler {args.scheduler}: cannot connect: {error}") from None
        try:
            client.wait_for_workers(1, timeout=args.timeout)
        except (TimeoutError, distributed.TimeoutError):
            client.close()
            raise Refused(f"--scheduler {args.scheduler}: no worker joined within {args.timeout} s") from None
        return client, None
    dask.config.set({"temporary-directory": scratch})
    # The workers' logs stay quiet below errors: a task refused for bad options
    # would otherwise log its failure once per task, before the one line that says it.
    # The dashboard on a free port: newer versions read None as the default port, 8787,
    # and warn on stderr when another cluster holds it.
    cluster = distributed.LocalCluster(
        n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=":0",
        local_directory=scratch, silence_logs=logging.CRITICAL)
    return distributed.Client(cluster), cluster


def play(args, client, parts):
    """Submits the tasks and waits for them; the parts' paths in task order."""
    sweep = sweep_of(args)
    # Keys of their own, so that two runs on one scheduler never share a result.
    run = uuid.uuid4().hex[:12]
    futures = [
        client.submit(play_part, i, args.tasks, sweep, str(parts), key=f"velmora-part-{i}-{run}", pure=False)
        for i in range(args.tasks)
    ]
    try:
        played = client.gather(futures)
    except ValueError as error:
        # Bad options fail every task alike: they all end before the client closes, or
        # the scheduler logs each result it can no longer send (newer versions do).
        import distributed

        distributed.wait(futures)
        # The options as velmora.run read them on a worker; velmora names
        # --task-count where this script says --tasks.
        message = str(error)
        if message.startswith("--task-count: "):
            message = "--tasks: " + message[len("--task-count: "):]
        raise Refused(message) from None
    workers = collections.Counter(worker for _, worker in played)
    shares = ", ".join(f"{address} played {n}" for address, n in sorted(workers.items()))
    print(f"{PROGRAM}: {args.tasks} tasks on {len(workers)} worker{'s' if len(workers) > 1 else ''}: {shares}",
          file=sys.stderr)
    return [path for path, _ in played]


def merge(args, paths, out):
    merged = velmora.merge(paths, window=args.window, rows=not args.summary_only)
    if not args.summary_only:
        merged.to_csv(out / "atlas.csv")
    merged.to_summary(out / "atlas-summary.csv")
    merged.to_svg(out / "atlas.svg", chart_value="window")
    merged.to_html(out / "atlas.html", chart_value="window")
    # The table velmora-batch merge prints; past 20 conditions it ends by pointing to
    # the summary file, which here is ours.
    summary = os.path.join(args.out, "atlas-summary.csv")
    table = re.sub(r"^(All \d+ conditions:) write them with --summary FILE\.$",
                   lambda m: f"{m.group(1)} one row each in {summary}.", merged.table(chart_value="window"),
                   flags=re.M)
    print(table, end="")


def main(argv=None):
    try:
        args = parse(argv)
        # Absolute, as the workers' working folders are their own.
        out = pathlib.Path(args.out).resolve()
        parts = out / "parts"
        try:
            parts.mkdir(parents=True, exist_ok=True)
        except OSError as error:
            raise Refused(f"--out {args.out}: {error.strerror}") from None
        with tempfile.TemporaryDirectory(prefix="velmora-dask-") as scratch:
            client, cluster = connect(args, scratch)
            try:
                paths = play(args, client, parts)
            finally:
                client.close()
                if cluster is not None:
                    cluster.close()
        merge(args, paths, out)
    except Refused as refused:
        print(f"{PROGRAM}: {refused}", file=sys.stderr)
        return 2
    except ValueError as error:
        # Parts the merge refuses (velmora.RefusedError, whose message names the part
        # or says "merge:"), or a page the merged results cannot make.
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return 2
    except OSError as error:
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
