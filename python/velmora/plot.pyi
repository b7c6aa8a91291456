# SPDX-License-Identifier: MIT
from typing import Any, Mapping, Sequence

import pandas as pd
from matplotlib.axes import Axes

LETTERS: tuple[str, ...]
NAMES: dict[str, str]

def value_label(value: str) -> str: ...
def triangle(
    summary: pd.DataFrame,
    corners: Sequence[str] = ("C", "D", "TT"),
    fixed: Mapping[str, Any] | None = None,
    value: str = "window_share_mean",
    ax: Axes | None = None,
    vmin: float | None = 0.0,
    vmax: float | None = 1.0,
    cmap: Any = "viridis",
    colorbar: bool = True,
) -> Axes: ...
