# SPDX-License-Identifier: MIT
"""velmora.plot.triangle against summaries that velmora-batch writes."""

import math
import os
import subprocess
import sys
from pathlib import Path

import pytest

os.environ.setdefault("MPLBACKEND", "Agg")

import matplotlib  # noqa: E402

matplotlib.use("Agg")
import matplotlib.colors as mcolors  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import pandas as pd  # noqa: E402

from velmora import plot as vplot  # noqa: E402
from conftest import BATCH  # noqa: E402


def _batch_summary(folder, name, *options):
    if not BATCH.is_file():
        pytest.fail(f"velmora-batch not found at {BATCH}: build it or set VELMORA_BATCH")
    out = folder / f"{name}.csv"
    subprocess.run([str(BATCH), *options, "--seed", "7", "--summary", str(out)], check=True,
                   stdout=subprocess.DEVNULL)
    return pd.read_csv(out)


@pytest.fixture(scope="module")
def plot_summary(tmp_path_factory):
    """A C, D, TT grid in steps of 5, under both memories: 21 populations each."""
    folder = tmp_path_factory.mktemp("plot")
    return _batch_summary(folder, "three", "--population-grid", "5", "--grid-letters", "C,D,TT",
                          "--memory", "local,global", "--games", "300", "--replicates", "2")


@pytest.fixture(scope="module")
def plot_full_grid(tmp_path_factory):
    """All six strategies in steps of 5: 252 populations."""
    folder = tmp_path_factory.mktemp("plot")
    return _batch_summary(folder, "six", "--population-grid", "5", "--games", "200")


@pytest.fixture(autouse=True)
def _plot_close_figures():
    yield
    plt.close("all")


def _cells(ax):
    """gid -> patch of every cell, drawn or hatched."""
    return {p.get_gid(): p for p in ax.patches if (p.get_gid() or "").startswith(("cell:", "missing:"))}


def _texts(ax, gid):
    return [t.get_text() for t in ax.texts if t.get_gid() == gid]


def _centroid(patch):
    xy = patch.get_xy()[:3]
    return sum(p[0] for p in xy) / 3, sum(p[1] for p in xy) / 3


def _colour_bar_label(ax):
    others = [a for a in ax.figure.axes if a is not ax]
    assert len(others) == 1
    return others[0].get_ylabel()


def _expected_values(summary, value, **settings):
    rows = summary
    for column, wanted in settings.items():
        rows = rows[rows[column].astype(str) == wanted]
    return dict(zip(rows["population"].astype(str), rows[value]))


def test_one_patch_per_population_of_the_face(plot_summary):
    ax = vplot.triangle(plot_summary, fixed={"memory": "global"})
    cells = _cells(ax)
    assert len(cells) == 21
    assert all(gid.startswith("cell:") for gid in cells)
    assert set(cells) == {"cell:" + p for p in _expected_values(plot_summary, "window_share_mean",
                                                                 memory="global")}


@pytest.mark.parametrize("value, vmin, vmax", [
    ("window_share_mean", 0.0, 1.0),
    ("cooperative_share_mean", 0.0, 1.0),
    ("share_mean_TT", 0.0, 1.0),
    ("cooperative_share_mean", 0.25, 0.75),
])
def test_cell_colour_is_the_colour_scale_at_the_rows_value(plot_summary, value, vmin, vmax):
    ax = vplot.triangle(plot_summary, fixed={"memory": "local", "evolve": "off"}, value=value,
                        vmin=vmin, vmax=vmax)
    expected = _expected_values(plot_summary, value, memory="local")
    assert len(set(expected.values())) > 3, "a face of one colour would prove nothing"
    norm = mcolors.Normalize(vmin, vmax)
    for gid, patch in _cells(ax).items():
        want = matplotlib.colormaps["viridis"](norm(expected[gid.removeprefix("cell:")]))
        assert patch.get_facecolor() == pytest.approx(want), gid


def test_cells_stand_where_their_counts_put_them(plot_summary):
    corners = ("TT", "C", "D")
    ax = vplot.triangle(plot_summary, corners=corners, fixed={"memory": "global"})
    cells = _cells(ax)
    # Bottom left, bottom right, top: the populations of one strategy each.
    pure = [_centroid(cells[f"cell:{k}=25"]) for k in corners]
    assert pure[0][1] == pytest.approx(pure[1][1]) and pure[0][0] < pure[1][0]
    assert pure[2][1] > pure[0][1] and pure[2][0] == pytest.approx((pure[0][0] + pure[1][0]) / 2)
    for gid, patch in cells.items():
        counts = dict(part.split("=") for part in gid.removeprefix("cell:").split(","))
        weights = [int(counts.get(k, 0)) / 25 for k in corners]
        at = tuple(sum(w * p[i] for w, p in zip(weights, pure)) for i in range(2))
        assert _centroid(patch) == pytest.approx(at), gid


def test_ticks_count_every_edge_and_corners_are_named(plot_summary):
    ax = vplot.triangle(plot_summary, corners=("C", "D", "TT"), fixed={"memory": "global"})
    for letter, name in (("C", "Cooperate"), ("D", "Defect"), ("TT", "tit for tat")):
        assert sorted(_texts(ax, f"tick:{letter}"), key=int) == [str(v) for v in range(0, 30, 5)]
        (corner,) = _texts(ax, f"corner:{letter}")
        assert letter in corner and name in corner
    assert ax.get_aspect() == 1.0
    assert not ax.axison


def test_each_edge_counts_up_towards_its_corner(plot_summary):
    ax = vplot.triangle(plot_summary, corners=("TT", "D", "C"), fixed={"memory": "local"})
    cells = _cells(ax)
    for letter in ("TT", "D", "C"):
        corner = _centroid(cells[f"cell:{letter}=25"])
        ticks = {t.get_text(): t.get_position() for t in ax.texts if t.get_gid() == f"tick:{letter}"}
        distance = {k: math.dist(ticks[k], corner) for k in ticks}
        assert sorted(distance, key=distance.get) == [str(v) for v in range(25, -5, -5)], letter


@pytest.mark.parametrize("value, label", [
    ("window_share_mean", "cooperative moves, final window"),
    ("cooperative_share_mean", "cooperative moves, all games"),
    ("share_mean_TT", "final share of TT"),
    ("share_mean_TTT", "final share of TTT"),
    ("window_share_sd", "window_share_sd"),
])
def test_colour_bar_names_the_value(plot_summary, value, label):
    ax = vplot.triangle(plot_summary, fixed={"memory": "global"}, value=value)
    assert _colour_bar_label(ax) == label


def test_title_names_the_fixed_settings(plot_summary):
    title = vplot.triangle(plot_summary, fixed={"memory": "global", "game_limit": 300}).get_title()
    for part in ("A=0", "R=0", "TTT=0", "global memory", "evolve off", "300 games"):
        assert part in title


def test_draws_into_the_axes_given_and_colour_bar_is_optional(plot_summary):
    fig, ax = plt.subplots()
    assert vplot.triangle(plot_summary, fixed={"memory": "local"}, ax=ax, colorbar=False) is ax
    assert fig.axes == [ax]
    assert len(_cells(ax)) == 21


def test_categorical_columns_draw_as_plain_text(plot_summary):
    categorical = plot_summary.copy()
    for column in ("population", "memory", "evolve", "experiment", "version"):
        categorical[column] = categorical[column].astype("category")
    plain = _cells(vplot.triangle(plot_summary, fixed={"memory": "global"}))
    cat = _cells(vplot.triangle(categorical, fixed={"memory": "global"}))
    assert {g: p.get_facecolor() for g, p in cat.items()} == {g: p.get_facecolor() for g, p in plain.items()}


def test_missing_populations_are_hatched_grey(plot_summary):
    local = plot_summary[plot_summary["memory"] == "local"].copy()
    gone = "C=10,D=15"
    blank = "D=5,TT=20"
    local = local[local["population"] != gone]
    local.loc[local["population"] == blank, "window_share_mean"] = math.nan
    ax = vplot.triangle(local)
    cells = _cells(ax)
    assert len(cells) == 21
    missing = {g for g in cells if g.startswith("missing:")}
    assert missing == {"missing:" + gone, "missing:" + blank}
    for gid in missing:
        assert cells[gid].get_hatch()
        assert cells[gid].get_facecolor() == pytest.approx(mcolors.to_rgba("#dddddd"))
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["no data"]


@pytest.mark.parametrize("kwargs, message", [
    ({}, r"memory takes global, local"),
    ({"corners": ("C", "C", "D")}, r"distinct"),
    ({"corners": ("C", "D")}, r"three strategy letters"),
    ({"corners": ("C", "D", "X")}, r"'X' is no strategy letter"),
    ({"fixed": {"memory": "global", "colour": "red"}}, r"'colour' is neither"),
    ({"fixed": {"memory": "global", "TT": 5}}, r"TT is a corner"),
    ({"fixed": {"memory": "global", "A": 5}}, r"no rows left with A=5"),
    ({"fixed": {"memory": "both"}}, r"no rows left with memory=both \(memory takes global, local"),
    ({"fixed": {"memory": "global", "game_limit": 5000}}, r"no rows left with game_limit=5000"),
    ({"fixed": {"memory": "global", "A": -1}}, r"count of A is a whole number of agents, not -1"),
    ({"fixed": {"memory": "global", "R": 2.5}}, r"count of R is a whole number"),
    ({"fixed": {"memory": "global", "R": math.nan}}, r"count of R is a whole number"),
    ({"fixed": {"memory": "global"}, "value": "share_mean_X"}, r"no column 'share_mean_X'"),
    ({"fixed": {"memory": "global"}, "value": "population"}, r"does not hold numbers"),
])
def test_refusals(plot_summary, kwargs, message):
    with pytest.raises(ValueError, match=message):
        vplot.triangle(plot_summary, **kwargs)
    assert not plt.get_fignums(), "a refusal draws nothing"


@pytest.mark.parametrize("changes, message", [
    ({}, r"several rows per population with the same settings"),
    ({"evolve": "on"}, r"several rows per population; fix what varies in fixed=: evolve takes off, on$"),
    ({"evolve": "on", "game_limit": 900},
     r"fixed=: evolve takes off, on; game_limit takes 300, 900$"),
])
def test_several_rows_per_population_are_refused_naming_what_varies(plot_summary, changes, message):
    other = plot_summary.assign(**changes)
    with pytest.raises(ValueError, match=message):
        vplot.triangle(pd.concat([plot_summary, other]), fixed={"memory": "global"})


@pytest.mark.parametrize("corners, fixed, cells, ticks", [
    (("C", "D", "TT"), {}, 21, [str(v) for v in range(0, 30, 5)]),
    (("A", "R", "TTT"), {"C": 5, "D": 5}, 10, ["0", "5", "10", "15"]),
    (("TTT", "D", "A"), {"C": 10, "R": 5, "TT": 5}, 3, ["0", "5"]),
])
def test_face_of_the_six_strategy_grid(plot_full_grid, corners, fixed, cells, ticks):
    ax = vplot.triangle(plot_full_grid, corners=corners, fixed=fixed, value="share_mean_TTT")
    drawn = _cells(ax)
    assert len(drawn) == cells
    expected = _expected_values(plot_full_grid, "share_mean_TTT")
    for gid, patch in drawn.items():
        assert gid.startswith("cell:")
        population = gid.removeprefix("cell:")
        for letter, count in fixed.items():
            assert f"{letter}={count}" in population.split(",")
        want = matplotlib.colormaps["viridis"](expected[population])
        assert patch.get_facecolor() == pytest.approx(want), gid
    for letter in corners:
        assert sorted(_texts(ax, f"tick:{letter}"), key=int) == ticks
    title = ax.get_title()
    assert all(f"{k}={v}" in title for k, v in fixed.items())


def test_step_is_read_off_the_counts(tmp_path):
    fine = _batch_summary(tmp_path, "fine", "--population-grid", "1", "--grid-letters", "C,D,TT",
                          "--games", "20")
    ax = vplot.triangle(fine, value="cooperative_share_mean")
    assert len(_cells(ax)) == 26 * 27 // 2
    # Every agent has a cell, but the ticks stay every 5 agents.
    assert sorted(_texts(ax, "tick:D"), key=int) == [str(v) for v in range(0, 30, 5)]


def test_importing_the_module_leaves_matplotlib_unloaded():
    folder = Path(vplot.__file__).resolve().parents[1]
    code = "import sys, velmora.plot; print('matplotlib' in sys.modules)"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(folder), os.environ.get("PYTHONPATH", "")]))
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True, env=env)
    assert out.stdout.strip() == "False"
