# SPDX-License-Identifier: MIT
"""velmora.run and velmora.merge against velmora-batch: the same data frames as its
files read back, the same files byte for byte, the same refusals; and how a run
behaves as a Python call (threads, the GIL, Ctrl-C, progress)."""

import inspect
import os
import re
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import xml.etree.ElementTree as ElementTree

import pandas as pd
import pytest

import velmora
from conftest import run_batch

# Option sets as keywords and as velmora-batch's arguments.
OPTION_SETS = {
    "one condition": (
        dict(population="C=10,D=10,TT=5", games=300, replicates=2),
        ["--population", "C=10,D=10,TT=5", "--games", "300", "--replicates", "2"],
    ),
    "sweep of every setting": (
        dict(
            population=["C=5,D=20", {"TT": 25}],
            memory=["local", "global"],
            evolve=[False, True],
            games=[200, 400],
            every=50,
            window=100,
            seed=2026,
            replicates=3,
        ),
        ["--population", "C=5,D=20;TT=25", "--memory", "local,global", "--evolve", "off,on",
         "--games", "200,400", "--every", "50", "--window", "100", "--seed", "2026", "--replicates", "3"],
    ),
    "grid": (
        dict(population_grid=5, grid_letters=["C", "D", "TT"], games=300, replicates=2, threads=2),
        ["--population-grid", "5", "--grid-letters", "C,D,TT", "--games", "300", "--replicates", "2",
         "--threads", "2"],
    ),
    "replicate index alone": (
        dict(population={"C": 12, "D": 13}, games=250, every=100, replicate_index=3, evolve=True),
        ["--population", "C=12,D=13", "--games", "250", "--every", "100", "--replicate-index", "3", "--evolve"],
    ),
    "Evolve's pools and intervals, as lists": (
        dict(population="C=10,D=10,TT=5", evolve=True, evolve_from=[["C", "D", "TT"], "R,TTT"],
             evolve_every=[50, 100], games=400, every=100, replicates=2),
        ["--population", "C=10,D=10,TT=5", "--evolve", "--evolve-from", "C,D,TT;R,TTT",
         "--evolve-every", "50,100", "--games", "400", "--every", "100", "--replicates", "2"],
    ),
    "payoffs and noise, as lists": (
        dict(population="C=10,D=10,TT=5", payoffs=[(7, 5, 1, 2), "1000,999,10,1"], noise=[0, 0.05],
             games=300, replicates=2),
        ["--population", "C=10,D=10,TT=5", "--payoffs", "7,5,1,2;1000,999,10,1", "--noise", "0,0.05",
         "--games", "300", "--replicates", "2"],
    ),
    # Below 0.001 the shortest text of a float has an exponent ("1e-06"), which --noise refuses.
    "noise levels below 0.001, as floats": (
        dict(population="C=10,D=10,TT=5", noise=[0.000001, 0.0001, 0.001, 0.5], games=300, replicates=2),
        ["--population", "C=10,D=10,TT=5", "--noise", "0.000001,0.0001,0.001,0.5", "--games", "300",
         "--replicates", "2"],
    ),
    # The research model: strategies beyond the six by name (a memory-one's holds
    # commas), memory per pair, other population sizes; its figures per strategy.
    "research model, named strategies": (
        dict(population="WSLS=10,TT=10,M(0.5;1,0,0.25,0)=5", memory="pair", noise=0.05, games=400, every=100,
             replicates=3),
        ["--population", "WSLS=10,TT=10,M(0.5;1,0,0.25,0)=5", "--memory", "pair", "--noise", "0.05",
         "--games", "400", "--every", "100", "--replicates", "3"],
    ),
    "research model, a dict of 10 agents, Evolve from a memory-one": (
        dict(agents=10, population={"M(1;1,0,1,0)": 4, "C": 6}, evolve=True, evolve_from="M(1;1,0,1,0),GRIM",
             evolve_every=7, games=300, replicates=2),
        ["--agents", "10", "--population", "M(1;1,0,1,0)=4,C=6", "--evolve", "--evolve-from", "M(1;1,0,1,0),GRIM",
         "--evolve-every", "7", "--games", "300", "--replicates", "2"],
    ),
    "research model, a sweep of 40 agents": (
        dict(agents=40, population=["TT=20,WSLS=20", "D=40"], memory=["pair", "local"], games=200, every=50,
             replicates=2),
        ["--agents", "40", "--population", "TT=20,WSLS=20;D=40", "--memory", "pair,local", "--games", "200",
         "--every", "50", "--replicates", "2"],
    ),
    # The dynamics: their columns in the rows and the summary; to fixation, units that
    # end before their game limit, the fixed column and the fixation figures.
    "research model, moran to fixation": (
        dict(agents=6, population="D=1,TT=5", memory="pair", dynamics="moran", evolve_every=30, until="fixation",
             games=1_000_000, every=1000, replicates=20),
        ["--agents", "6", "--population", "D=1,TT=5", "--memory", "pair", "--dynamics", "moran", "--evolve-every",
         "30", "--until", "fixation", "--games", "1000000", "--every", "1000", "--replicates", "20"],
    ),
    "research model, three dynamics and two selections to the limit": (
        dict(population="WSLS=10,TT=10,D=5", memory="pair", dynamics=["evolve", "moran", "imitation"],
             selection=[0.1, 2], fitness="exp", mutation=0.01, evolve_every=20, games=400, every=100, replicates=2),
        ["--population", "WSLS=10,TT=10,D=5", "--memory", "pair", "--dynamics", "evolve,moran,imitation",
         "--selection", "0.1,2", "--fitness", "exp", "--mutation", "0.01", "--evolve-every", "20", "--games", "400",
         "--every", "100", "--replicates", "2"],
    ),
    "task of a split": (
        dict(population="C=5,D=20;TT=25", games=300, replicates=5, task_index=1, task_count=3),
        ["--population", "C=5,D=20;TT=25", "--games", "300", "--replicates", "5",
         "--task-index", "1", "--task-count", "3"],
    ),
}


def read(path):
    return pathlib.Path(path).read_bytes()


@pytest.mark.parametrize("name", OPTION_SETS)
def test_frames_and_files_equal_the_programs(name, tmp_path):
    options, args = OPTION_SETS[name]
    grid = "population_grid" in options
    files = ["--csv", "cli.csv", "--summary", "cli-summary.csv", "--svg", "cli.svg"]
    if grid:
        files += ["--html", "cli.html"]
    run_batch(*args, *files, cwd=tmp_path)
    result = velmora.run(**options, progress=False)

    # The frames are the files as pandas reads them, in its types too: every whole
    # number an int64. The text columns are categoricals, compared as their texts
    # (object, missing as NaN); a column of fractions is named float64 to read_csv,
    # which would take one that holds only whole numbers (all shares 0) for int64.
    for frame, file in ((result.rows, "cli.csv"), (result.summary, "cli-summary.csv")):
        texts = [name for name, kind in frame.dtypes.items() if isinstance(kind, pd.CategoricalDtype)]
        fractions = {name: "float64" for name, kind in frame.dtypes.items() if kind == "float64"}
        from_file = pd.read_csv(tmp_path / file, dtype=fractions)
        assert texts == [name for name, kind in from_file.dtypes.items() if kind == object]
        assert set(frame.dtypes.astype(str)) <= {"int64", "float64", "category"}
        pd.testing.assert_frame_equal(frame.astype({name: object for name in texts}), from_file, check_dtype=True)
    assert result.experiment == result.rows["experiment"].iloc[0]

    result.to_csv(tmp_path / "py.csv")
    result.to_summary(tmp_path / "py-summary.csv")
    result.to_svg(tmp_path / "py.svg")
    assert read(tmp_path / "py.csv") == read(tmp_path / "cli.csv")
    assert read(tmp_path / "py-summary.csv") == read(tmp_path / "cli-summary.csv")
    assert read(tmp_path / "py.svg") == read(tmp_path / "cli.svg")
    if grid:
        result.to_html(tmp_path / "py.html")
        assert read(tmp_path / "py.html") == read(tmp_path / "cli.html")
    # The printed table, less the pointer to a summary file the program was given.
    printed = run_batch(*args, cwd=tmp_path).stdout
    assert str(result) == printed


@pytest.mark.parametrize(
    "chart_value, chart_diff",
    [("window", None), ("TT", None), ("most", None), ("coop", "memory"), ("window", "memory")],
)
def test_charts_of_a_sweep_equal_the_programs(chart_value, chart_diff, tmp_path):
    options = dict(population_grid=5, grid_letters="C,D,TT", memory=["local", "global"], games=200,
                   replicates=2)
    args = ["--population-grid", "5", "--grid-letters", "C,D,TT", "--memory", "local,global", "--games", "200",
            "--replicates", "2", "--chart-value", chart_value, "--svg", "cli.svg", "--html", "cli.html"]
    if chart_diff:
        args += ["--chart-diff", chart_diff]
    printed = run_batch(*args, cwd=tmp_path).stdout
    result = velmora.run(**options, rows=False, progress=False)
    result.to_svg(tmp_path / "py.svg", chart_value=chart_value, chart_diff=chart_diff)
    assert read(tmp_path / "py.svg") == read(tmp_path / "cli.svg")
    # The page opens on the chart value: both front ends hand it the same one.
    result.to_html(tmp_path / "py.html", chart_value=chart_value, chart_diff=chart_diff)
    assert read(tmp_path / "py.html") == read(tmp_path / "cli.html")
    # The table ranks by the chart's value and counts the differences as the program's.
    assert result.table(chart_value=chart_value, chart_diff=chart_diff) == printed


def test_flow_arrows_equal_the_programs(tmp_path):
    # Evolve on: the corners' shares move, so the arrows are more than dots.
    args = ["--population-grid", "5", "--grid-letters", "C,D,TT", "--evolve", "on", "--games", "300",
            "--replicates", "2", "--svg", "cli.svg", "--flow"]
    run_batch(*args, cwd=tmp_path)
    result = velmora.run(population_grid=5, grid_letters="C,D,TT", evolve=True, games=300, replicates=2,
                         rows=False, progress=False)
    result.to_svg(tmp_path / "py.svg", flow=True)
    assert read(tmp_path / "py.svg") == read(tmp_path / "cli.svg")
    assert read(tmp_path / "py.svg").count(b'<g class="arrow"') == 21
    assert b"<polygon" in read(tmp_path / "py.svg")


def test_summary_only_keeps_no_rows(tmp_path):
    result = velmora.run(population_grid=5, grid_letters="C,D,TT", games=200, rows=False, progress=False)
    assert len(result.summary) == 21
    with pytest.raises(ValueError, match="rows=True"):
        result.rows
    with pytest.raises(ValueError, match="rows=True"):
        result.to_csv(tmp_path / "rows.csv")
    assert not (tmp_path / "rows.csv").exists()
    assert list(tmp_path.iterdir()) == []


def test_parts_merge_to_the_whole_run(tmp_path):
    options = dict(population="C=5,D=20;TT=25;C=10,D=5,TT=10", games=300, replicates=4, memory="local,global")
    parts = []
    for i in range(3):
        part = velmora.run(**options, task_index=i, task_count=3, progress=False)
        parts.append(tmp_path / f"part{i}.csv")
        part.to_csv(parts[-1])
    merged = velmora.merge(list(reversed(parts)))
    whole = velmora.run(**options, progress=False)
    pd.testing.assert_frame_equal(merged.rows, whole.rows)
    pd.testing.assert_frame_equal(merged.summary, whole.summary)
    merged.to_csv(tmp_path / "merged.csv")
    whole.to_csv(tmp_path / "whole.csv")
    assert read(tmp_path / "merged.csv") == read(tmp_path / "whole.csv")
    # The program's merge of the same parts, with a final window.
    run_batch("merge", *parts, "--window", "200", "--summary", "cli-summary.csv", cwd=tmp_path)
    velmora.merge(parts, window=200, rows=False).to_summary(tmp_path / "py-summary.csv")
    assert read(tmp_path / "py-summary.csv") == read(tmp_path / "cli-summary.csv")


def test_parts_record_the_window_they_were_run_with(tmp_path, capfd):
    options = dict(population="C=5,D=20;TT=25", games=300, every=50, window=100, replicates=3)
    parts = []
    for i in range(2):
        parts.append(tmp_path / f"part{i}.csv")
        velmora.run(**options, task_index=i, task_count=2, progress=False).to_csv(parts[-1])
    whole = velmora.run(**options, progress=False)
    merged = velmora.merge(parts)
    assert (merged.rows["window"] == 100).all()
    pd.testing.assert_frame_equal(merged.summary, whole.summary)
    assert capfd.readouterr().err == ""
    # Another window is allowed, and said as the program says it.
    other = velmora.merge(parts, window=200, rows=False)
    assert (other.summary["window_games"] == 200).all()
    said = capfd.readouterr().err
    done = run_batch("merge", *parts, "--window", "200", cwd=tmp_path)
    assert said == done.stderr.replace("velmora-batch: ", "", 1)


def cli_message(args, cwd):
    """The program's refusal without its name: what ValueError must say."""
    done = run_batch(*args, cwd=cwd, check=False)
    assert done.returncode == 2, done.stderr
    line = done.stderr.strip()
    assert line.startswith("velmora-batch: ") and "\n" not in line
    return line[len("velmora-batch: "):]


@pytest.mark.parametrize(
    "options, args",
    [
        (dict(games=0), ["--games", "0"]),
        (dict(games=[100, "lots"]), ["--games", "100,lots"]),
        (dict(memory="both"), ["--memory", "both"]),
        (dict(evolve="maybe"), ["--evolve", "maybe"]),
        (dict(population="C=10"), ["--population", "C=10"]),
        (dict(population=[]), ["--population", ""]),
        (dict(population=[], population_grid=5), ["--population", "", "--population-grid", "5"]),
        (dict(population={"C": 20, "X": 5}), ["--population", "C=20,X=5"]),
        (dict(population_grid=4), ["--population-grid", "4"]),
        (dict(grid_letters="C,D"), ["--grid-letters", "C,D"]),
        (dict(seed=-1), ["--seed", "-1"]),
        (dict(threads=5000), ["--threads", "5000"]),
        (dict(games=1000, window=150), ["--games", "1000", "--window", "150"]),
        (dict(replicates=2, replicate_index=2), ["--replicates", "2", "--replicate-index", "2"]),
        (dict(task_index=1), ["--task-index", "1"]),
        (dict(task_index=3, task_count=3), ["--task-index", "3", "--task-count", "3"]),
        (dict(every=2.5), ["--every", "2.5"]),
    ],
)
def test_bad_options_raise_the_programs_message(options, args, tmp_path):
    with pytest.raises(ValueError) as refused:
        velmora.run(**options, progress=False)
    assert str(refused.value) == cli_message(args, tmp_path)


@pytest.mark.parametrize(
    "options",
    [
        dict(population_grid=1, games=100_000_000, every=1),
        # 14,250,600,000 units: counted per condition, never listed.
        dict(population_grid=1, replicates=100_000),
    ],
)
def test_rows_that_cannot_fit_in_memory_are_refused_before_playing(options):
    with pytest.raises(ValueError, match=r"^rows: keeping the [0-9,]+ rows .* allowed: rows=False"):
        velmora.run(**options, progress=False)


def test_an_empty_list_of_evolve_settings_gives_no_conditions():
    with pytest.raises(ValueError, match=r"^evolve: an empty list gives no conditions; allowed: "):
        velmora.run(evolve=[], progress=False)


def test_research_parts_merge_to_the_whole_run(tmp_path):
    # velmora-batch's split parts of a research sweep, read by velmora.merge: the run's
    # frames and files.
    args = ["--agents", "30", "--population", "WSLS=10,M(0.5;1,0,0.25,0)=20;GRIM=30", "--memory", "pair,global",
            "--games", "300", "--every", "100", "--replicates", "3"]
    parts = []
    for i in range(3):
        parts.append(tmp_path / f"part{i}.csv")
        run_batch(*args, "--task-index", i, "--task-count", 3, "--csv", parts[-1], cwd=tmp_path)
    run_batch(*args, "--csv", "cli.csv", "--summary", "cli-summary.csv", cwd=tmp_path)
    merged = velmora.merge(list(reversed(parts)))
    whole = velmora.run(agents=30, population=["WSLS=10,M(0.5;1,0,0.25,0)=20", {"GRIM": 30}],
                        memory=["pair", "global"], games=300, every=100, replicates=3, progress=False)
    pd.testing.assert_frame_equal(merged.rows, whole.rows)
    pd.testing.assert_frame_equal(merged.summary, whole.summary)
    assert {"count_WSLS", "games_GRIM", "points_M(0.5;1,0,0.25,0)", "agents"} <= set(merged.rows.columns)
    assert "payoff_per_game_mean_WSLS" in merged.summary.columns
    merged.to_csv(tmp_path / "merged.csv")
    merged.to_summary(tmp_path / "merged-summary.csv")
    assert read(tmp_path / "merged.csv") == read(tmp_path / "cli.csv")
    assert read(tmp_path / "merged-summary.csv") == read(tmp_path / "cli-summary.csv")


def test_fixation_parts_merge_to_the_whole_run(tmp_path):
    # Units that fixation ends at any Evolve step, each part read back with its fixed
    # column: the run's frames and files.
    args = ["--agents", "8", "--population", "C=2,D=2,TT=4", "--dynamics", "imitation,moran", "--fitness",
            "linear,exp", "--selection", "0.2", "--evolve-every", "10", "--until", "fixation", "--games", "20000",
            "--every", "500", "--replicates", "4"]
    parts = []
    for i in range(3):
        parts.append(tmp_path / f"part{i}.csv")
        run_batch(*args, "--task-index", i, "--task-count", 3, "--csv", parts[-1], cwd=tmp_path)
    run_batch(*args, "--csv", "cli.csv", "--summary", "cli-summary.csv", cwd=tmp_path)
    merged = velmora.merge(list(reversed(parts)))
    whole = velmora.run(agents=8, population="C=2,D=2,TT=4", dynamics=["imitation", "moran"], fitness=["linear", "exp"],
                        selection=0.2, evolve_every=10, until="fixation", games=20000, every=500, replicates=4,
                        progress=False)
    pd.testing.assert_frame_equal(merged.rows, whole.rows)
    pd.testing.assert_frame_equal(merged.summary, whole.summary)
    last = merged.rows.groupby(["condition", "replicate"]).tail(1)
    assert last["fixed"].notna().all() and merged.rows["fixed"].notna().sum() == len(last)
    assert (last["games"] < 20000).all()
    assert list(merged.summary["dynamics"]) == ["imitation", "moran", "moran"]
    assert list(merged.summary["fitness"]) == ["linear", "linear", "exp"]
    merged.to_csv(tmp_path / "merged.csv")
    merged.to_summary(tmp_path / "merged-summary.csv")
    assert read(tmp_path / "merged.csv") == read(tmp_path / "cli.csv")
    assert read(tmp_path / "merged-summary.csv") == read(tmp_path / "cli-summary.csv")


@pytest.mark.parametrize("writer", ["to_csv", "to_summary", "to_svg", "to_html"])
@pytest.mark.parametrize(
    "options",
    [dict(replicates=1), dict(replicates=2), dict(replicate_index=3), dict(replicates=2, task_index=1, task_count=2)],
    ids=["one replicate", "two replicates", "replicate 3 alone", "task 1 of 2"],
)
def test_writers_of_one_condition_write_what_readers_take_or_refuse_in_one_line(writer, options, tmp_path):
    result = velmora.run(population="C=10,D=10,TT=5", games=200, every=100, **options, progress=False)
    path = tmp_path / "out"
    try:
        getattr(result, writer)(path)
    except ValueError as refused:
        assert writer == "to_html" and "\n" not in str(refused) and str(refused)
        assert not path.exists()
        return
    assert writer != "to_html"
    text = path.read_text()
    assert "nan" not in text and "inf" not in text
    if writer == "to_csv" and ("task_count" in options or "replicate_index" in options):
        assert len(pd.read_csv(path)) == len(result.rows)  # a share of the units: merge wants the rest
    elif writer == "to_csv":
        pd.testing.assert_frame_equal(velmora.merge(path).rows, result.rows)
    elif writer == "to_summary":
        assert len(pd.read_csv(path)) == 1
    else:
        assert ElementTree.parse(path).getroot().tag == "{http://www.w3.org/2000/svg}svg"


def test_unknown_keywords_are_type_errors():
    with pytest.raises(TypeError):
        velmora.run(csv="rows.csv")


@pytest.mark.parametrize(
    "population, chart_value, chart_diff, flow",
    [
        ("C=25", "window", None, False),
        ("C=5,D=20;TT=25", "window", "memory", False),
        ("C=5,D=20;TT=25", "purple", None, False),
        ("C=5,D=20;TT=25", None, "colour", False),
        ("C=25;D=25", None, None, True),
        ("C=5,D=20;TT=25", None, "games", True),
    ],
)
def test_bad_chart_options_raise_the_programs_message(population, chart_value, chart_diff, flow, tmp_path):
    games = "100,200" if chart_diff == "games" else "100"
    result = velmora.run(population=population, games=[int(g) for g in games.split(",")], progress=False)
    args = ["--population", population, "--games", games, "--svg", "c.svg"]
    args += ["--chart-value", chart_value] if chart_value else []
    args += ["--chart-diff", chart_diff] if chart_diff else []
    args += ["--flow"] if flow else []
    with pytest.raises(ValueError) as refused:
        result.to_svg(tmp_path / "py.svg", chart_value=chart_value, chart_diff=chart_diff, flow=flow)
    assert str(refused.value) == cli_message(args, tmp_path)
    assert not (tmp_path / "py.svg").exists()


def test_a_page_needs_a_sweep_of_three_strategies(tmp_path):
    result = velmora.run(population="C=25;D=25", games=100, progress=False)
    with pytest.raises(ValueError) as refused:
        result.to_html(tmp_path / "page.html")
    args = ["--population", "C=25;D=25", "--games", "100", "--html", "c.html"]
    assert str(refused.value) == cli_message(args, tmp_path)


def test_refused_parts_raise_merges_message(tmp_path):
    result = velmora.run(games=300, replicates=2, progress=False)
    result.to_csv(tmp_path / "part.csv")
    text = (tmp_path / "part.csv").read_text().replace(",300,", ",301,", 1)
    (tmp_path / "changed.csv").write_text(text)
    for parts in (["part.csv", "part.csv"], ["changed.csv"], ["missing.csv"]):
        with pytest.raises(velmora.RefusedError) as refused:
            velmora.merge([tmp_path / p for p in parts])
        assert isinstance(refused.value, ValueError)
        expected = cli_message(["merge", *[tmp_path / p for p in parts]], tmp_path)
        assert str(refused.value) == expected


def test_a_file_that_cannot_be_written_leaves_nothing(tmp_path):
    result = velmora.run(games=100, progress=False)
    with pytest.raises(OSError):
        result.to_csv(tmp_path / "no-such-folder" / "rows.csv")
    (tmp_path / "rows.csv").write_text("kept\n")
    result.to_csv(tmp_path / "rows.csv")
    assert (tmp_path / "rows.csv").read_text().startswith("replicate,seed,games")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["rows.csv"]


def test_threads_give_the_same_results():
    options = dict(population_grid=5, grid_letters="C,D,TT", games=500, replicates=3, progress=False)
    one = velmora.run(**options, threads=1)
    four = velmora.run(**options, threads=4)
    pd.testing.assert_frame_equal(one.rows, four.rows)
    pd.testing.assert_frame_equal(one.summary, four.summary)


def test_the_gil_is_released_while_playing():
    """Another Python thread runs all the while a run plays: with the GIL held it
    could not run at all until the run returned."""
    done = threading.Event()
    ticks = 0

    def play():
        velmora.run(population="C=5,D=10,TT=10", games=4_000_000, replicates=2, threads=1, progress=False)
        done.set()

    player = threading.Thread(target=play)
    player.start()
    while not done.is_set():
        ticks += 1
    player.join()
    assert ticks > 10_000


CHILD = textwrap.dedent(
    """
    import os, signal, velmora
    # Python leaves SIGINT ignored when it started so (a background job); a terminal's
    # Python takes it as KeyboardInterrupt, as here.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    threads = lambda: len(os.listdir("/proc/self/task"))
    before = threads()
    print("playing", flush=True)
    try:
        velmora.run(population_grid=5, games=2_000_000, replicates=50, threads=2, rows=False, progress=False)
        print("finished", flush=True)
    except KeyboardInterrupt:
        # the run's threads have all ended: none left playing
        print("interrupted", threads() - before, flush=True)
    """
)


def test_ctrl_c_stops_a_run_with_nothing_left_running():
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=dict(os.environ),
    )
    try:
        assert child.stdout.readline().strip() == "playing"
        # Let the run start its threads; SIGINT then lands inside it (the run as
        # started would take hours).
        threading.Event().wait(1.0)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert out.split() == ["interrupted", "0"], err


@pytest.mark.parametrize("progress, tqdm", [(True, True), (False, True), (True, False)])
def test_progress_bar_only_when_asked(progress, tqdm):
    """A bar when asked for; without tqdm (only recommended by the package) a run
    goes on without one."""
    code = textwrap.dedent(
        f"""
        import sys
        if not {tqdm}:
            sys.modules["tqdm"] = None  # as if it were not installed
        import velmora, velmora._frames
        velmora._frames.Progress.DELAY = 0  # a bar at once rather than after a second
        r = velmora.run(population_grid=5, grid_letters="C,D,TT", games=20000, replicates=4, progress={progress})
        print(len(r.rows))
        """
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [str(21 * 4 * 201)]
    assert ("replicates" in done.stderr) == (progress and tqdm), done.stderr


def test_help_reads_like_the_manual():
    # As help() shows it: Python 3.13 strips the docstring's indentation when compiling,
    # older versions keep it, and cleandoc gives the same text from both.
    text = inspect.cleandoc(velmora.run.__doc__)
    for keyword in ("population", "population_grid", "grid_letters", "games", "memory", "evolve", "seed",
                    "replicates", "replicate_index", "task_index", "task_count", "threads", "every", "window",
                    "rows", "progress"):
        assert re.search(rf"\n({keyword}|\w+, {keyword}|{keyword},)[ \n]", text), keyword


def test_type_stubs_name_what_the_module_takes():
    """The stub's signatures are the functions' own: a keyword added to one and not
    the other would leave type checkers refusing good calls or passing bad ones."""
    import ast
    import inspect

    stub = ast.parse((pathlib.Path(velmora.__file__).parent / "__init__.pyi").read_text())
    top = {node.name: node for node in stub.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    simulation = {node.name: node for node in top["Simulation"].body if isinstance(node, ast.FunctionDef)}

    def names(node, skip=0):
        return [a.arg for a in node.args.args + node.args.kwonlyargs][skip:]

    assert names(top["run"]) == list(inspect.signature(velmora.run).parameters)
    assert names(top["merge"]) == list(inspect.signature(velmora.merge).parameters)
    assert names(simulation["__init__"], skip=1) == list(inspect.signature(velmora.Simulation).parameters)
