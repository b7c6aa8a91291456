# SPDX-License-Identifier: MIT
"""Velmora from Python: the iterated prisoner's dilemma of 25 agents on the engine of
velmora-batch and the window.

A population of 25 agents, each with one of six strategies (C Cooperate, D Defect,
A Alternate, R Random, TT tit for tat, TTT tit for two tats), plays single-move games
between random pairs. Mutual cooperation pays 3 and 3, a defector against a
cooperator 5 and 0, mutual defection 1 and 1.

    run(...)          an experiment: replicates of one condition or a sweep, as
                      velmora-batch plays it; a Result with data frames and files
    merge(paths)      the parts of an experiment's tasks, checked and combined
    Simulation(...)   one replicate played game by game, for a lesson
    plot.triangle     a triangle map of a sweep's summary (matplotlib)

The results equal velmora-batch's for the same options, byte for byte in the files
they write.
"""

import io
import numbers
import os
import tempfile

import numpy as np

import pandas as pd

from . import _velmora
from ._frames import Progress, frame, rows_frame
from ._velmora import RefusedError

__version__ = _velmora.version
__all__ = ["run", "merge", "Result", "Simulation", "RefusedError", "LETTERS", "NAMES", "plot"]

#: The strategies' letters, in the order of their codes.
LETTERS = tuple(_velmora.letters)
#: The strategies' names by letter.
NAMES = dict(zip(LETTERS, _velmora.names))


#: velmora-batch's option of each keyword: {"evolve_from": "--evolve-from", ...}.
_OPTIONS = {entry["keyword"]: entry["name"] for entry in _velmora.options() if entry["keyword"]}


def _population_text(population):
    """"C=10,D=10,TT=5" from the text itself or a dict of counts by letter."""
    if isinstance(population, dict):
        return ",".join(f"{letter}={count}" for letter, count in population.items())
    return str(population)


def _list_text(value, item=str):
    """A value, or a list or tuple of them, as the command line's comma list."""
    if isinstance(value, (list, tuple)):
        return ",".join(item(v) for v in value)
    return item(value)


def _evolve_text(value):
    if isinstance(value, bool):
        return "on" if value else "off"
    return str(value)


def _noise_text(value):
    """A noise level as a plain decimal ("0.05", never "5e-02")."""
    if isinstance(value, str):
        return value
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        return repr(value)
    return np.format_float_positional(float(value), trim="-")


def _payoffs_text(value):
    """"5,3,1,0" from the text, or from four whole numbers (T, R, P, S); a list of
    matrices as the command line's ';' list."""
    if isinstance(value, (list, tuple)) and value and all(isinstance(v, (list, tuple, str)) for v in value):
        return ";".join(_payoffs_text(v) for v in value)
    if isinstance(value, (list, tuple)):
        return ",".join(str(v) for v in value)
    return str(value)


def _pool_text(value):
    """"C,D,TT" from the text, or from a list of letters; a list of pools (lists or
    texts with commas) as the command line's ';' list."""
    if isinstance(value, (list, tuple)) and any(isinstance(v, (list, tuple)) or "," in str(v) for v in value):
        return ";".join(_pool_text(v) for v in value)
    if isinstance(value, (list, tuple)):
        return ",".join(str(v) for v in value)
    return str(value)


def _knob_texts(payoffs, noise, evolve_from, evolve_every):
    texts = {}
    for name, value, text in (
        ("--payoffs", payoffs, _payoffs_text),
        ("--noise", noise, lambda v: _list_text(v, _noise_text)),
        ("--evolve-from", evolve_from, _pool_text),
        ("--evolve-every", evolve_every, lambda v: _list_text(v, str)),
    ):
        if value is not None:
            texts[name] = [text(value)]
    return texts


def _option_texts(options):
    """The keywords as the texts velmora-batch reads: {"--games": ["5000"], ...}."""
    texts = {}
    population = options.pop("population")
    if population is not None:
        items = population if isinstance(population, (list, tuple)) else [population]
        texts["--population"] = [_population_text(p) for p in items]
    for name, item in (
        ("grid_letters", str),
        ("games", str),
        ("memory", str),
        ("evolve", _evolve_text),
        ("dynamics", str),
        ("selection", _noise_text),
        ("fitness", str),
        ("mutation", _noise_text),
    ):
        value = options.pop(name)
        # An empty list would be the bare --evolve, which means on: no list, no conditions.
        if name == "evolve" and isinstance(value, (list, tuple)) and not value:
            raise ValueError("evolve: an empty list gives no conditions; allowed: False, True or [False, True]")
        if value is not None:
            texts[_OPTIONS[name]] = [_list_text(value, item)]
    texts.update(_knob_texts(*(options.pop(name) for name in ("payoffs", "noise", "evolve_from", "evolve_every"))))
    if options.pop("strategy_figures"):
        texts["--strategy-figures"] = []
    threads = options.pop("threads")
    if threads != 0:
        texts["--threads"] = [str(threads)]
    for name, value in options.items():
        if value is not None:
            texts[_OPTIONS[name]] = [str(value)]
    return texts


def run(
    *,
    agents=None,
    population=None,
    population_grid=None,
    grid_letters=None,
    games=None,
    memory=None,
    evolve=None,
    payoffs=None,
    noise=None,
    evolve_from=None,
    evolve_every=None,
    dynamics=None,
    selection=None,
    fitness=None,
    mutation=None,
    until=None,
    strategy_figures=False,
    seed=None,
    replicates=None,
    replicate_index=None,
    task_index=None,
    task_count=None,
    threads=0,
    every=None,
    window=None,
    rows=True,
    progress=True,
):
    """Plays an experiment as velmora-batch does and returns its Result.

    Settings (a list gives one condition per value; the conditions are all
    combinations, populations outermost, then memory, evolve, games and the knobs):

    agents            the population size, 2 to 1000 [default 25]: with memory
                      "pair" or strategies beyond the six, the research model,
                      whose frames carry its columns per strategy
    population        agents per strategy, adding up to the agents: a text like
                      "C=10,D=10,TT=5" or "WSLS=10,TT=15", a dict like {"C": 10,
                      "D": 10, "TT": 5} or {"M(1;1,0,1,0)": 25} (the research
                      model's WSLS, GTFT, STFT, GRIM and M(p0;pCC,pCD,pDC,pDD) by
                      name), or a list of them [default "C=5,D=5,A=3,R=3,TT=5,TTT=4"]
    population_grid   every composition of the 25 agents in steps of 1, 5 or 25;
                      5 gives 252 populations
    grid_letters      the grid's strategies only: "C,D,TT" or ["C", "D", "TT"]
    games             games per replicate, or a list [default 5000]
    memory            "local", "global", "pair" (the research model's memory per
                      opponent) or a list of them: the memory the decision rules
                      read [default "local"]
    evolve            False, True or [False, True] ("off", "on" too): after every
                      game that brings the count to a multiple of 100, the
                      last-ranked agent takes a random strategy [default False]
    payoffs           T,R,P,S, each a whole number from 0 to 1000: "7,5,1,2",
                      (7, 5, 1, 2), or a list of them [default "5,3,1,0"]
    noise             the chance, from 0 to 0.5, that a move is flipped after its
                      agent chose it, or a list [default 0]
    evolve_from       the strategies a newcomer is drawn from: "C,D,TT",
                      ["C", "D", "TT"], or a list of such pools [default all six]
    evolve_every      games between Evolve steps, or a list [default 100]
    dynamics          what each Evolve step does: "evolve" (the window's rule),
                      "moran" (birth-death) or "imitation" (pairwise comparison),
                      or a list; moran or imitation turns evolve on [default "evolve"]
    selection         the selection intensity w, 0 to 1000, or a list [default 0.1]
    fitness           a Moran reproducer's fitness: "linear" (1 - w + w pi, w times
                      the largest payoff at most 1) or "exp" (exp(w pi)), or a list
                      [default "linear"]
    mutation          the chance, 0 to 1, that an update draws the new strategy from
                      Evolve's pool instead, or a list [default 0]
    until             "limit" or "fixation": end each replicate once one strategy holds
                      every agent (needs mutation 0) [default "limit"]

    Replicates and tasks:

    seed              0 to 4294967295 [default 1]; replicate r of a condition plays
                      with a seed mixed from it, the condition and r
    replicates        replicates per condition, numbered 0 to R-1 [default 1]
    replicate_index   play only this replicate of every condition
    task_index, task_count
                      play only the i-th of n balanced shares of the units
                      (condition, replicate), as a cluster's array job does
    threads           units played in parallel; 0 for one per core, fewer for a short sweep [default 0]

    Output:

    every             sampling interval in games [default 100]
    window            the final window: the cooperative share over the last W games
                      of each replicate, in whole sampling intervals [default: the
                      last interval]
    strategy_figures  the research model's figures per strategy for any sweep
                      (velmora-batch --strategy-figures) [default False]
    rows              keep one row per replicate and sample (Result.rows); False
                      keeps only the summary, for sweeps too large to hold every
                      sample [default True]
    progress          show a progress bar once a run has taken a second [default True]

    Bad options raise ValueError with velmora-batch's message. The games are played
    with the GIL released; Ctrl-C (KeyboardInterrupt) stops them at once.

    >>> result = velmora.run(population="C=10,D=10,TT=5", games=2000, replicates=8)
    >>> result.summary[["share_mean_C", "share_mean_D", "share_mean_TT"]]
    """
    texts = _option_texts(
        dict(
            agents=agents,
            population=population,
            population_grid=population_grid,
            grid_letters=grid_letters,
            games=games,
            memory=memory,
            evolve=evolve,
            payoffs=payoffs,
            noise=noise,
            evolve_from=evolve_from,
            evolve_every=evolve_every,
            dynamics=dynamics,
            selection=selection,
            fitness=fitness,
            mutation=mutation,
            until=until,
            strategy_figures=strategy_figures,
            seed=seed,
            replicates=replicates,
            replicate_index=replicate_index,
            task_index=task_index,
            task_count=task_count,
            threads=threads,
            every=every,
            window=window,
        )
    )
    bar = Progress(bool(progress))
    try:
        held = _velmora.play(texts, bool(rows), bar)
    finally:
        bar.close()
    return Result(held)


def merge(paths, window=None, *, rows=True, threads=0):
    """Checks that the CSV parts written by the tasks of one experiment belong
    together, as velmora-batch merge does, and returns the experiment's Result.

    paths             the parts: CSV files written by velmora-batch or Result.to_csv
    window            the final window in games [default: the one the parts record
                      (their runs' --window), else the last sampling interval];
                      another one than the parts' is allowed, said on stderr
    rows              keep the rows (Result.rows, Result.to_csv) [default True]
    threads           threads that read and check the parts, a large part split
                      among them, as velmora-batch merge --threads [default 0: one
                      per core]

    A part that does not belong (another experiment, a unit twice or missing, rows
    changed) raises RefusedError, a ValueError, with merge's message, which names
    the file and line.
    """
    if isinstance(paths, (str, bytes)) or hasattr(paths, "__fspath__"):
        paths = [paths]
    names = [str(p) if hasattr(p, "__fspath__") else p for p in paths]
    texts = {} if window is None else {"--window": [str(window)]}
    if threads:
        texts["--threads"] = [str(threads)]
    return Result(_velmora.merge_parts(names, texts, bool(rows)))


def tournament(
    strategies,
    *,
    turns=None,
    prob_end=None,
    repetitions=1,
    noise=0,
    payoffs=None,
    self_play=True,
    seed=1,
    threads=None,
):
    """A round-robin tournament, as velmora-batch tournament plays it: every strategy
    plays every other, and itself unless self_play is False, in matches of two players
    under memory per pair, and the strategies are ranked by mean score per turn.

    strategies        names ("C,D,TT,WSLS" or a list: "GTFT", "M(1;1,0,1,0)"), two or more
    turns             turns of each match [default 200]
    prob_end          instead of turns: each turn after the first ends the match with
                      this chance, 0 < p <= 1
    repetitions       matches of each pair [default 1]
    noise, payoffs    as for run()
    seed              the base seed; each match's seed follows from it, the pair, the
                      repetition and the match settings
    threads           threads [default: one per core]; the results do not depend on it

    Returns a Tournament: its frames matches, summary and matrix, the printed table
    and the SVG chart. Bad settings raise ValueError with velmora-batch's message.
    """
    options = [("--strategies", _list_text(strategies))]
    if turns is not None:
        options.append(("--turns", str(turns)))
    if prob_end is not None:
        options.append(("--prob-end", _noise_text(prob_end)))
    options.append(("--repetitions", str(repetitions)))
    options.append(("--noise", _noise_text(noise)))
    if payoffs is not None:
        options.append(("--payoffs", _payoffs_text(payoffs)))
    options.append(("--self-play", _evolve_text(self_play)))
    options.append(("--seed", str(seed)))
    if threads is not None:
        options.append(("--threads", str(threads)))
    return Tournament(_velmora.tournament(options))


def _write_text(path, text):
    """Writes `text` to `path` whole or not at all: through a temporary file beside it."""
    path = os.fspath(path)
    folder = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(prefix=os.path.basename(path) + ".tmp.", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="") as f:
            f.write(text)
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.remove(temporary)
        raise


class Tournament:
    """The results of velmora.tournament().

    matches   one row per match, as velmora-batch tournament --csv writes them
    summary   one row per strategy, best first (--summary)
    matrix    the mean score per turn of the row's strategy against the column's (--matrix)
    table     the ranked table velmora-batch prints
    svg       the chart: the ranking beside the payoff heat map (--svg)
    """

    def __init__(self, texts):
        self._texts = texts
        self.id = texts["id"]
        self.table = texts["table"]
        self.svg = texts["svg"]
        self.matches = pd.read_csv(io.StringIO(texts["matches"]), dtype={"strategy_a": str, "strategy_b": str})
        self.summary = pd.read_csv(io.StringIO(texts["summary"]), dtype={"strategy": str})
        self.matrix = pd.read_csv(io.StringIO(texts["matrix"]), index_col=0)

    def to_csv(self, path):
        _write_text(path, self._texts["matches"])

    def to_summary(self, path):
        _write_text(path, self._texts["summary"])

    def to_matrix(self, path):
        _write_text(path, self._texts["matrix"])

    def to_svg(self, path):
        _write_text(path, self.svg)

    def __repr__(self):
        return f"<velmora.Tournament {self.id}: {len(self.summary)} strategies, {len(self.matches)} matches>"


def _chart_texts(chart_value, chart_diff):
    texts = {}
    if chart_value is not None:
        texts["--chart-value"] = [str(chart_value)]
    if chart_diff is not None:
        texts["--chart-diff"] = [str(chart_diff)]
    return texts


class Result:
    """The results of run() or merge().

    rows              one row per replicate and sample, the columns of
                      velmora-batch's CSV (text columns as categoricals)
    summary           one row per condition, the columns of its summary file

    Both hold whole numbers as int64 and other numbers as float64, as
    pandas.read_csv reads the files.
    experiment        the experiment's id, which every row and part carries

    to_csv, to_summary, to_svg and to_html write the files velmora-batch writes for
    the same experiment, byte for byte. str(result) is the table velmora-batch prints
    (table() with chart options).
    """

    def __init__(self, held):
        self._held = held
        self._rows = None
        self._summary = None

    @property
    def experiment(self):
        return self._held.experiment

    @property
    def rows(self):
        """One row per replicate and sample; ValueError when run with rows=False."""
        if self._rows is None:
            self._rows = rows_frame(self._held.row_parts())
        return self._rows

    @property
    def summary(self):
        """One row per condition played."""
        if self._summary is None:
            self._summary = frame(self._held.summary_columns())
        return self._summary

    def to_csv(self, path):
        """Writes the rows as velmora-batch --csv does."""
        self._held.write_csv(os.fspath(path))

    def to_summary(self, path):
        """Writes the summary as velmora-batch --summary does."""
        self._held.write_summary(os.fspath(path))

    def to_svg(self, path, chart_value=None, chart_diff=None, flow=False):
        """Writes the chart as velmora-batch --svg does.

        chart_value       what a sweep's chart shows: "coop" (the cooperative share
                          over all games), "window" (over the final window), a
                          strategy letter (its final share) or "most" (the strategy
                          most often most numerous) [default "coop"]
        chart_diff        "memory", "evolve" or "games": triangle maps of the
                          difference between the setting's two values
        flow              True: arrows on the triangle maps from a sample of the
                          cells toward the mean final composition of each map's
                          three strategies, as --flow; not with chart_diff
        """
        texts = _chart_texts(chart_value, chart_diff)
        self._held.write_svg(os.fspath(path), texts, bool(flow))

    def to_html(self, path, chart_value=None, chart_diff=None):
        """Writes the atlas page as velmora-batch --html does; the experiment must be
        a sweep over three or more strategies. chart_value and chart_diff as for to_svg;
        the page opens on chart_value, and shows the velmora-batch command of the run."""
        texts = _chart_texts(chart_value, chart_diff)
        self._held.write_html(os.fspath(path), texts)

    def table(self, chart_value=None, chart_diff=None):
        """The table velmora-batch prints, as with --chart-value and --chart-diff: past
        20 conditions the ten highest and ten lowest by the chart's value, and with
        chart_diff the cells of the difference maps beyond the noise. str(result) is
        table()."""
        return self._held.table(_chart_texts(chart_value, chart_diff))

    def __str__(self):
        return self.table()

    def __repr__(self):
        kept = "rows kept" if self._held.rows_kept else "summary only"
        return (
            f"<velmora.Result experiment {self.experiment}: {self._held.condition_count} conditions, "
            f"{self._held.unit_count} replicates played, {kept}>"
        )


_MOVES = {0: "C", 1: "D"}


class Simulation:
    """One replicate played game by game, as the window plays a Run.

    The window's model only: 25 agents of the six strategies, local or global
    memory; velmora.run plays the research model.

    Simulation(population, seed, memory="local", evolve=False, payoffs=None,
               noise=None, evolve_from=None, evolve_every=None)

    population        "C=10,D=10,TT=5" or {"C": 10, "D": 10, "TT": 5}: the agents,
                      filled into the slots in strategy order as velmora-batch does
    seed              the random seed, 0 to 4294967295; a batch replicate's seed
                      (the rows' seed column) plays that replicate's games
    memory            "local" or "global"
    evolve            True: after every game that brings the count to a multiple of
                      100, the last-ranked agent takes a random strategy
    payoffs, noise, evolve_from, evolve_every
                      the knobs, one value each, as velmora.run takes them

    After play(G) the counts and scores are those of the replicate's row at G
    games, and of the window after a Run of G games with the same start-up options.
    """

    def __init__(
        self, population, seed, memory="local", evolve=False, payoffs=None, noise=None, evolve_from=None, evolve_every=None
    ):
        if isinstance(seed, bool) or not isinstance(seed, numbers.Integral) or not 0 <= seed <= 2**32 - 1:
            raise ValueError(f"seed: {seed!r} is not allowed; allowed: a whole number from 0 to 4294967295")
        if not isinstance(evolve, bool):
            raise ValueError(f"evolve: {evolve!r} is not allowed; allowed: True or False")
        knobs = _knob_texts(payoffs, noise, evolve_from, evolve_every)
        self._lesson = _velmora.Lesson(_population_text(population), int(seed), str(memory), evolve, knobs)
        self._population = _population_text(population)

    def play(self, games=1):
        """Plays `games` more games (each followed by the Evolve step when it is due)."""
        if isinstance(games, bool) or not isinstance(games, numbers.Integral):
            raise ValueError(f"games: {games!r} is not allowed; allowed: a whole number")
        self._lesson.play(int(games))
        return self

    def step(self):
        """Plays one game."""
        return self.play(1)

    @property
    def games(self):
        """Games played so far."""
        return self._lesson.games

    def counts(self):
        """Agents per strategy, a Series indexed by letter."""
        strategy = self._lesson.agents()[0]
        counts = [int((strategy == code).sum()) for code in range(len(LETTERS))]
        return pd.Series(counts, index=pd.Index(LETTERS, name="strategy"), name="agents")

    @property
    def agents(self):
        """The 25 agents by slot: name, strategy letter, score, last move and the move
        before it ("C" cooperate, "D" defect, None before any)."""
        strategy, score, last, previous = self._lesson.agents()
        letters = [LETTERS[code] if 0 <= code < len(LETTERS) else None for code in strategy]
        return pd.DataFrame(
            {
                "slot": range(len(letters)),
                "name": _velmora.agent_names,
                "strategy": pd.Categorical(letters, categories=LETTERS),
                "score": score,
                "last_move": [_MOVES.get(int(m)) for m in last],
                "previous_move": [_MOVES.get(int(m)) for m in previous],
            }
        ).set_index("slot")

    @property
    def total_score(self):
        """The sum of all agents' scores: the window's Total Score after a Run of these games."""
        return int(self._lesson.agents()[1].sum())

    @property
    def cooperative_share(self):
        """The share of cooperative moves over all games so far (NaN before the first)."""
        moves = self._lesson.moves
        return self._lesson.cooperative_moves / moves if moves else float("nan")

    def __repr__(self):
        counts = ",".join(f"{letter}={n}" for letter, n in self.counts().items() if n)
        return f"<velmora.Simulation of {self._population}: {self.games} games, now {counts}>"


from . import plot  # noqa: E402  (after the names plot's functions use)
