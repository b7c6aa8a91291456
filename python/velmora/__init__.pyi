# SPDX-License-Identifier: MIT
from os import PathLike
from typing import Iterable, Literal, Mapping, Sequence, Union

import pandas as pd

from . import plot as plot

__version__: str
LETTERS: tuple[str, ...]
NAMES: dict[str, str]

Letter = Literal["C", "D", "A", "R", "TT", "TTT"]
Population = Union[str, Mapping[str, int]]
Path = Union[str, PathLike[str]]
Evolve = Union[bool, Literal["off", "on"]]
Memory = Literal["local", "global"]
# T, R, P, S: "5,3,1,0" or (5, 3, 1, 0).
Payoffs = Union[str, tuple[int, int, int, int]]
# Evolve's pool: "C,D,TT" or ["C", "D", "TT"].
Pool = Union[str, Sequence[Letter]]
ChartValue = Literal["coop", "window", "most", "C", "D", "A", "R", "TT", "TTT"]
ChartDiff = Literal["memory", "evolve", "games", "payoffs", "noise", "evolve-from"]

class RefusedError(ValueError): ...

class Result:
    @property
    def experiment(self) -> str: ...
    @property
    def rows(self) -> pd.DataFrame: ...
    @property
    def summary(self) -> pd.DataFrame: ...
    def to_csv(self, path: Path) -> None: ...
    def to_summary(self, path: Path) -> None: ...
    def to_svg(
        self,
        path: Path,
        chart_value: ChartValue | None = None,
        chart_diff: ChartDiff | None = None,
        flow: bool = False,
    ) -> None: ...
    def to_html(
        self, path: Path, chart_value: ChartValue | None = None, chart_diff: ChartDiff | None = None
    ) -> None: ...
    def table(self, chart_value: ChartValue | None = None, chart_diff: ChartDiff | None = None) -> str: ...

def run(
    *,
    agents: int | None = None,
    population: Population | Sequence[Population] | None = None,
    population_grid: int | None = None,
    grid_letters: str | Sequence[Letter] | None = None,
    games: int | Sequence[int] | None = None,
    memory: Memory | Literal["local,global"] | Sequence[Memory] | None = None,
    evolve: Evolve | Sequence[Evolve] | None = None,
    payoffs: Payoffs | Sequence[Payoffs] | None = None,
    noise: float | str | Sequence[float] | None = None,
    evolve_from: Pool | Sequence[Pool] | None = None,
    evolve_every: int | Sequence[int] | None = None,
    dynamics: Literal["evolve", "moran", "imitation"] | Sequence[str] | None = None,
    selection: float | Sequence[float] | None = None,
    fitness: Literal["linear", "exp"] | Sequence[str] | None = None,
    mutation: float | Sequence[float] | None = None,
    until: Literal["limit", "fixation"] | None = None,
    strategy_figures: bool = False,
    seed: int | None = None,
    replicates: int | None = None,
    replicate_index: int | None = None,
    task_index: int | None = None,
    task_count: int | None = None,
    threads: int = 0,
    every: int | None = None,
    window: int | None = None,
    rows: bool = True,
    progress: bool = True,
) -> Result: ...
def merge(paths: Path | Iterable[Path], window: int | None = None, *, rows: bool = True, threads: int = 0) -> Result: ...

def tournament(
    strategies: str | Sequence[str],
    *,
    turns: int | None = None,
    prob_end: float | None = None,
    repetitions: int = 1,
    noise: float = 0,
    payoffs: str | Sequence[int] | None = None,
    self_play: bool = True,
    seed: int = 1,
    threads: int | None = None,
) -> Tournament: ...

class Tournament:
    id: str
    table: str
    svg: str
    matches: pd.DataFrame
    summary: pd.DataFrame
    matrix: pd.DataFrame
    def to_csv(self, path: Path) -> None: ...
    def to_summary(self, path: Path) -> None: ...
    def to_matrix(self, path: Path) -> None: ...
    def to_svg(self, path: Path) -> None: ...

class Simulation:
    def __init__(
        self,
        population: Population,
        seed: int,
        memory: Memory = "local",
        evolve: bool = False,
        payoffs: Payoffs | None = None,
        noise: float | str | None = None,
        evolve_from: Pool | None = None,
        evolve_every: int | None = None,
    ) -> None: ...
    def play(self, games: int = 1) -> Simulation: ...
    def step(self) -> Simulation: ...
    @property
    def games(self) -> int: ...
    def counts(self) -> pd.Series: ...
    @property
    def agents(self) -> pd.DataFrame: ...
    @property
    def total_score(self) -> int: ...
    @property
    def cooperative_share(self) -> float: ...
