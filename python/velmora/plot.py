# SPDX-License-Identifier: MIT
"""Charts of a velmora summary table.

matplotlib is imported inside the functions, so that ``import velmora`` works on a
machine without it; only drawing needs it.
"""

import math
import numbers

# Strategy letters in code order (0..5), and what each stands for.
LETTERS = ("C", "D", "A", "R", "TT", "TTT")
NAMES = {
    "C": "Cooperate",
    "D": "Defect",
    "A": "Alternate",
    "R": "Random",
    "TT": "tit for tat",
    "TTT": "tit for two tats",
}

# Columns that hold results rather than settings: never filters, never what makes
# two rows of one population differ.
_RESULT_PREFIXES = ("share_", "most_numerous_", "cooperative_share_", "window_share_")
# Columns that name a row rather than set it.
_NAMING = ("condition", "population")

_MISSING_FACE = "#dddddd"
_MISSING_HATCH = "#888888"
_SQRT3_2 = math.sqrt(3.0) / 2.0  # height of a triangle of side 1


def value_label(value):
    """The words for a summary column, as the colour bar shows them."""
    if value == "window_share_mean":
        return "cooperative moves, final window"
    if value == "cooperative_share_mean":
        return "cooperative moves, all games"
    if value.startswith("share_mean_") and value[len("share_mean_"):] in LETTERS:
        return "final share of " + value[len("share_mean_"):]
    return value


def _plain(column):
    """`column` without a categorical dtype: its categories' own type."""
    import pandas as pd

    if isinstance(column.dtype, pd.CategoricalDtype):
        return column.astype(column.cat.categories.dtype)
    return column


def _is_number_column(column):
    import pandas as pd

    return pd.api.types.is_numeric_dtype(column) and not pd.api.types.is_bool_dtype(column)


def _shown(values):
    """Distinct values of a column for a message, sorted, numbers as numbers."""
    distinct = sorted({v for v in values if v == v}, key=lambda v: (str(type(v)), v))
    text = ", ".join(_number_text(v) for v in distinct)
    return text if text else "nothing"


def _number_text(v):
    if isinstance(v, float) and v.is_integer():
        return str(int(v))
    return str(v)


def _matching(column, name, wanted):
    """The rows of `column` equal to `wanted`: numerically for a number column, as
    text otherwise (a bool stands for on/off, as evolve is written)."""
    column = _plain(column)
    if _is_number_column(column):
        try:
            number = float(wanted)
        except (TypeError, ValueError):
            raise ValueError(f"fixed {name}={wanted!r}: {name} holds numbers") from None
        return column.astype(float) == number
    if isinstance(wanted, bool):
        wanted = "on" if wanted else "off"
    return column.astype(str) == str(wanted)


def _population_text(counts):
    """The population as the summary writes it: code order, zero counts left out."""
    return ",".join(f"{k}={counts[k]}" for k in LETTERS if counts.get(k, 0) > 0)


def _step_of(counts_by_corner, remaining):
    """The grid's step: the gcd of the differences between the counts present, per
    corner; with a single population, the gcd of its counts and the total."""
    step = 0
    for counts in counts_by_corner:
        low = min(counts)
        for c in counts:
            step = math.gcd(step, c - low)
    if step == 0:
        step = remaining
        for counts in counts_by_corner:
            for c in counts:
                step = math.gcd(step, c)
    return max(step, 1)


def _settings_title(rows, fixed_counts, column_filters):
    """The fixed strategy counts and the settings the rows share, for the title."""
    parts = [", ".join(f"{k}={fixed_counts[k]}" for k in LETTERS if k in fixed_counts)]
    words = []
    for column in ("memory", "evolve", "game_limit"):
        if column not in rows.columns:
            continue
        values = sorted({_number_text(v) for v in _plain(rows[column]) if v == v})
        if not values:
            continue
        shown = "/".join(values)
        if column == "memory":
            words.append(f"{shown} memory")
        elif column == "evolve":
            words.append(f"evolve {shown}")
        else:
            words.append(f"{shown} games")
    for name, wanted in column_filters.items():
        if name not in ("memory", "evolve", "game_limit"):
            words.append(f"{name}={_number_text(wanted)}")
    if words:
        parts.append(", ".join(words))
    return "; ".join(p for p in parts if p)


def _select(summary, corners, fixed, value):
    """Check the arguments and pick the face's rows.

    Returns (rows, fixed_counts, column_filters, remaining): the rows of the face, the
    count of every strategy that is not a corner, the other filters as given, and the
    agents the three corners share.
    """
    import pandas as pd

    if not hasattr(summary, "columns"):
        raise ValueError("summary must be a pandas DataFrame of the summary table")
    corners = tuple(corners)
    if len(corners) != 3:
        raise ValueError(f"corners: three strategy letters, not {len(corners)}")
    for letter in corners:
        if letter not in LETTERS:
            raise ValueError(f"corners: {letter!r} is no strategy letter (one of {', '.join(LETTERS)})")
    if len(set(corners)) != 3:
        raise ValueError(f"corners: three distinct strategies, not {', '.join(corners)}")
    if value not in summary.columns:
        raise ValueError(f"value: the summary has no column {value!r}")
    if not _is_number_column(_plain(summary[value])):
        raise ValueError(f"value: column {value!r} does not hold numbers")

    fixed = dict(fixed or {})
    fixed_counts = {k: 0 for k in LETTERS if k not in corners}
    column_filters = {}
    for key, wanted in fixed.items():
        if key in corners:
            raise ValueError(f"fixed: {key} is a corner, its count varies over the triangle")
        if key in LETTERS:
            whole = isinstance(wanted, numbers.Real) and not isinstance(wanted, bool) \
                and math.isfinite(wanted) and wanted >= 0 and wanted == int(wanted)
            if not whole:
                raise ValueError(f"fixed: the count of {key} is a whole number of agents, not {wanted!r}")
            fixed_counts[key] = int(wanted)
        elif key in summary.columns and key not in _NAMING and not key.startswith("start_") \
                and not key.startswith(_RESULT_PREFIXES):
            column_filters[key] = wanted
        else:
            raise ValueError(
                f"fixed: {key!r} is neither a strategy letter ({', '.join(LETTERS)}) "
                "nor a setting column of the summary")
    for letter in LETTERS:
        if f"start_{letter}" not in summary.columns:
            raise ValueError(f"summary: no column start_{letter} (the starting count of {letter})")

    rows = summary
    if len(rows) == 0:
        raise ValueError("summary: no rows")
    # Filter by filter, so that an empty result names the filter that emptied it and
    # what the rows still left offered.
    before = ""
    for key in LETTERS:
        if key not in fixed_counts:
            continue
        column = pd.to_numeric(_plain(rows[f"start_{key}"]))
        keep = column == fixed_counts[key]
        if not keep.any():
            raise ValueError(
                f"no rows left with {key}={fixed_counts[key]} ({key} starts at {_shown(column.tolist())}"
                f"{before})")
        rows = rows[keep]
        before = (before + ", " if before else " where ") + f"{key}={fixed_counts[key]}"
    for key, wanted in column_filters.items():
        keep = _matching(rows[key], key, wanted)
        if not keep.any():
            raise ValueError(
                f"no rows left with {key}={_number_text(wanted)} ({key} takes "
                f"{_shown(_plain(rows[key]).tolist())}{before})")
        rows = rows[keep]
        before = (before + ", " if before else " where ") + f"{key}={_number_text(wanted)}"

    sums = {int(s) for s in sum(pd.to_numeric(_plain(rows[f"start_{k}"])) for k in corners)}
    if len(sums) != 1:
        raise ValueError(
            f"the rows left give the corners different numbers of agents ({_shown(sorted(sums))})")
    remaining = sums.pop()
    if remaining <= 0:
        raise ValueError("the fixed counts leave no agents for the three corners")
    return rows, fixed_counts, column_filters, remaining


def _check_one_per_cell(rows, keys):
    """Refuse a face with several rows for one population: name what tells them apart."""
    if not rows.duplicated(subset=keys, keep=False).any():
        return
    groups = rows.groupby(keys, sort=False, observed=True)
    varying = []
    for column in rows.columns:
        if column in keys or column in _NAMING or column.startswith("start_") \
                or column.startswith(_RESULT_PREFIXES):
            continue
        if (groups[column].nunique(dropna=False) > 1).any():
            varying.append(f"{column} takes {_shown(_plain(rows[column]).tolist())}")
    if varying:
        raise ValueError(
            "several rows per population; fix what varies in fixed=: " + "; ".join(varying))
    raise ValueError("several rows per population with the same settings (a summary read twice?)")


def triangle(summary, corners=("C", "D", "TT"), fixed=None, value="window_share_mean", ax=None,
             vmin=0.0, vmax=1.0, cmap="viridis", colorbar=True):
    """Draw one face of a population grid as a triangle map.

    Every population of the face (the 25 agents shared among three strategies, the
    others' counts fixed) is a small triangle at its place in a large one, coloured by
    one summary column. Corners: ``corners[0]`` bottom left, ``corners[1]`` bottom
    right, ``corners[2]`` at the top; a corner's cell is the population of that
    strategy alone.

    Each edge is counted in agents of the corner it runs towards: the bottom edge in
    ``corners[1]`` (rising to the right), the right edge in ``corners[2]`` (rising to
    the top), the left edge in ``corners[0]`` (rising to the bottom). On an edge the
    third strategy has no agents, so its tick reads exactly.

    Parameters
    ----------
    summary : pandas.DataFrame
        The summary table, as ``velmora.run(...).summary`` gives it or as
        ``pandas.read_csv`` reads velmora-batch's ``--summary`` file. Text columns may
        be plain or categorical. Used: ``start_<L>`` for every letter, the ``value``
        column and the columns named in ``fixed``.
    corners : three strategy letters, default ``("C", "D", "TT")``
        Distinct, from C, D, A, R, TT, TTT (Cooperate, Defect, Alternate, Random, tit
        for tat, tit for two tats).
    fixed : dict, optional
        What the face holds still. A strategy letter maps to its number of agents,
        e.g. ``{"A": 5}``; every strategy that is neither a corner nor named has 0. A
        column name maps to the value its rows must have, e.g. ``{"memory": "global",
        "evolve": "off", "game_limit": 20000}``; numbers compare as numbers, anything
        else as text (``True``/``False`` stand for ``"on"``/``"off"``). After these
        filters each population must have exactly one row.
    value : str, default ``"window_share_mean"``
        The numeric column that colours the cells, e.g. ``"cooperative_share_mean"``
        or ``"share_mean_TT"``.
    ax : matplotlib.axes.Axes, optional
        Where to draw; by default a new figure.
    vmin, vmax : float or None, default 0.0 and 1.0
        The values at the two ends of the colour scale; values beyond take the end
        colours. None: the smallest or largest value drawn.
    cmap : str or matplotlib.colors.Colormap, default ``"viridis"``
        The colour scale, dark for low values, yellow for high ones with viridis.
    colorbar : bool, default True
        Add a colour bar labelled with the value in words ("cooperative moves, final
        window" for window_share_mean, "cooperative moves, all games" for
        cooperative_share_mean, "final share of TT" for share_mean_TT, the column name
        otherwise).

    Populations of the face without a row, or whose value is missing, are light grey
    and hatched (and a legend says "no data"), so that colour is not the only cue.
    The step between populations is read off the counts present (the gcd of their
    differences); the title names the fixed counts and the settings of the rows.

    Returns
    -------
    matplotlib.axes.Axes
        The axes drawn on: equal aspect, frame off. Each cell is a Polygon patch
        whose gid is ``"cell:<population>"`` (``"missing:<population>"`` for a hatched
        one), the population written as the summary does, e.g. ``"C=5,D=10,TT=10"``;
        tick labels have gid ``"tick:<letter>"``, corner labels ``"corner:<letter>"``.

    Raises
    ------
    ValueError
        For corners that are not three distinct strategy letters, an unknown letter
        or column in ``fixed``, a ``value`` that is no numeric column, filters that
        leave no rows, or several rows for one population (naming the columns that
        still vary and the values they take).
    """
    import pandas as pd

    rows, fixed_counts, column_filters, remaining = _select(summary, corners, fixed, value)
    corners = tuple(corners)
    keys = [f"start_{k}" for k in corners]
    _check_one_per_cell(rows, keys)

    import matplotlib
    import matplotlib.colors as mcolors
    from matplotlib.patches import Patch, Polygon

    counts = {k: [int(c) for c in pd.to_numeric(_plain(rows[f"start_{k}"]))] for k in corners}
    step = _step_of([counts[k] for k in corners], remaining)
    # Every corner's counts are offset + step * i; the offsets are what the grid leaves
    # when the agents do not divide by the step.
    offsets = [counts[k][0] % step for k in corners]
    n = (remaining - sum(offsets)) // step  # steps along an edge
    values = dict(zip(zip(*(counts[k] for k in corners)), pd.to_numeric(_plain(rows[value])).tolist()))

    if ax is None:
        import matplotlib.pyplot as plt

        _, ax = plt.subplots(figsize=(6.4, 5.4), layout="constrained")
    colours = matplotlib.colormaps[cmap] if isinstance(cmap, str) else cmap
    present = [v for v in values.values() if v == v]
    low = vmin if vmin is not None else (min(present) if present else 0.0)
    high = vmax if vmax is not None else (max(present) if present else 1.0)
    norm = mcolors.Normalize(vmin=low, vmax=high)

    h = _SQRT3_2

    def centre(i, j):
        # i steps of corners[1], j of corners[2]; corners[0] has the rest.
        return i + j / 2.0, j * h

    missing = 0
    for j in range(n + 1):
        for i in range(n + 1 - j):
            cell = (offsets[0] + step * (n - i - j), offsets[1] + step * i, offsets[2] + step * j)
            x, y = centre(i, j)
            # A triangle of side 1 around the lattice point: neighbours touch at corners.
            corners_xy = [(x - 0.5, y - h / 3), (x + 0.5, y - h / 3), (x, y + 2 * h / 3)]
            population = dict(fixed_counts)
            population.update(zip(corners, cell))
            text = _population_text(population)
            v = values.get(cell, float("nan"))
            if v == v:
                patch = Polygon(corners_xy, closed=True, facecolor=colours(norm(v)), edgecolor="none",
                                linewidth=0, gid="cell:" + text)
            else:
                missing += 1
                patch = Polygon(corners_xy, closed=True, facecolor=_MISSING_FACE, edgecolor=_MISSING_HATCH,
                                hatch="////", linewidth=0, gid="missing:" + text)
            ax.add_patch(patch)

    _draw_frame(ax, corners, offsets, step, n)

    if missing:
        ax.legend(handles=[Patch(facecolor=_MISSING_FACE, edgecolor=_MISSING_HATCH, hatch="////",
                                 label="no data")], loc="upper left", frameon=False)
    ax.set_title(_settings_title(rows, fixed_counts, column_filters))
    ax.set_aspect("equal")
    ax.set_axis_off()
    if colorbar:
        from matplotlib.cm import ScalarMappable

        mappable = ScalarMappable(norm=norm, cmap=colours)
        ax.figure.colorbar(mappable, ax=ax, shrink=0.75, label=value_label(value))
    return ax


def _draw_frame(ax, corners, offsets, step, n):
    """The outline, count ticks on every edge, the edges' captions and the corners'
    names, in the lattice's units (a cell's side is 1), scaled to the triangle so that
    they read alike at any step."""
    h = _SQRT3_2
    size = n + 1  # the outline's side
    left, right, top = (-0.5, -h / 3), (n + 0.5, -h / 3), (n / 2.0, n * h + 2 * h / 3)
    ax.plot([left[0], right[0], top[0], left[0]], [left[1], right[1], top[1], left[1]],
            color="#555555", linewidth=0.8, solid_joinstyle="miter")

    tick = 0.025 * size
    gap = 0.035 * size
    # Outward normals of the bottom, right and left edges.
    down, rightward, leftward = (0.0, -1.0), (h, 0.5), (-h, 0.5)
    every = max(1, 5 // step)  # steps between labelled ticks: every 5 agents at most
    a, b, c = corners
    for k in range(0, n + 1, every):
        # Bottom edge: b = k steps, c = 0.
        _tick(ax, (k, -h / 3), down, tick, gap, offsets[1] + step * k, b, "center", "top")
        # Right edge: c = k steps, a = 0.
        _tick(ax, (n - k / 2.0 + h * (h / 3), k * h + 0.5 * (h / 3)), rightward, tick, gap,
              offsets[2] + step * k, c, "left", "center")
        # Left edge: a = k steps, b = 0, so c = n - k steps.
        j = n - k
        _tick(ax, (j / 2.0 - h * (h / 3), j * h + 0.5 * (h / 3)), leftward, tick, gap,
              offsets[0] + step * k, a, "right", "center")

    away = 0.11 * size
    ax.text(n / 2.0, -h / 3 - away, f"agents {b} \u2192", ha="center", va="top", fontsize=9)
    mx, my = (right[0] + top[0]) / 2, (right[1] + top[1]) / 2
    ax.text(mx + h * away, my + 0.5 * away, f"\u2190 agents {c}", ha="center", va="center", fontsize=9,
            rotation=-60, rotation_mode="anchor")
    mx, my = (left[0] + top[0]) / 2, (left[1] + top[1]) / 2
    ax.text(mx - h * away, my + 0.5 * away, f"\u2190 agents {a}", ha="center", va="center", fontsize=9,
            rotation=60, rotation_mode="anchor")

    out = 0.06 * size
    ax.text(left[0] - h * out, left[1] - 0.5 * out, f"{a}\n{NAMES[a]}", ha="right", va="top",
            fontweight="bold", fontsize=10, gid=f"corner:{a}")
    ax.text(right[0] + h * out, right[1] - 0.5 * out, f"{b}\n{NAMES[b]}", ha="left", va="top",
            fontweight="bold", fontsize=10, gid=f"corner:{b}")
    ax.text(top[0], top[1] + out, f"{c}\n{NAMES[c]}", ha="center", va="bottom", fontweight="bold",
            fontsize=10, gid=f"corner:{c}", multialignment="center")

    margin = 0.25 * size
    ax.set_xlim(left[0] - margin, right[0] + margin)
    ax.set_ylim(left[1] - margin, top[1] + margin)


def _tick(ax, at, normal, length, gap, count, letter, ha, va):
    """A tick mark out of the edge at `at` and the count it marks."""
    x, y = at
    nx, ny = normal
    ax.plot([x, x + nx * length], [y, y + ny * length], color="#555555", linewidth=0.8)
    ax.text(x + nx * (length + gap * 0.4), y + ny * (length + gap * 0.4), str(count), ha=ha, va=va,
            fontsize=8, color="#444444", gid=f"tick:{letter}")
