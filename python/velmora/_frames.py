# SPDX-License-Identifier: MIT
"""Data frames from the columns the compiled part makes, and the progress bar."""

import sys
import time

import numpy as np
import pandas as pd


def frame(columns):
    """A DataFrame from (name, array) and (name, codes, categories) tuples, in order.

    The text columns come as codes into their distinct values (-1: missing), so a
    column of 142,506 conditions' populations costs one code per row."""
    data = {}
    for column in columns:
        if len(column) == 2:
            name, values = column
            data[name] = values
        else:
            name, codes, categories = column
            data[name] = pd.Categorical.from_codes(codes, categories=categories)
    return pd.DataFrame(data, copy=False)


def _codes_type(categories):
    # The type pandas keeps a categorical's codes in, so that from_codes takes them
    # without a copy.
    return np.int8 if len(categories) < 2**7 else np.int16 if len(categories) < 2**15 else np.int32


def rows_frame(parts):
    """The rows' DataFrame from what the compiled part holds of them (its row_parts):
    the engine's columns (its fractions without a copy, its whole numbers widened),
    the condition's by a look-up of each row's condition, the experiment's the same on
    every row, the digest on each unit's last row; in the CSV's column order.

    Every whole number is an int64, as pandas.read_csv reads the file: the engine
    keeps counts in one byte and seeds in four, and a frame in those types would wrap
    around in plain arithmetic (a count of 25 times 10 as -6)."""
    n = parts["rows"]
    views, by_condition, constants = parts["views"], parts["by_condition"], parts["constants"]
    # The look-up's index once, in the type take() wants, rather than once per column.
    condition = views["condition"].astype(np.intp)
    data = {}
    for name in parts["header"]:
        if name in views:
            values = views[name]
            data[name] = values.astype(np.int64) if values.dtype.kind in "iu" else values
        elif name in by_condition:
            table = by_condition[name]
            if isinstance(table, tuple):
                codes, categories = table
                codes = np.asarray(codes).astype(_codes_type(categories), copy=False)
                data[name] = pd.Categorical.from_codes(np.take(codes, condition), categories=categories)
            else:
                data[name] = np.take(table, condition)  # int64 or float64 as it comes
        elif name in parts["categorical"]:
            codes, categories = parts["categorical"][name]
            data[name] = pd.Categorical.from_codes(codes, categories=categories)
        elif name == "digest":
            last_rows, codes, texts = parts["digest"]
            column = np.full(n, -1, dtype=_codes_type(texts))
            column[last_rows] = codes
            data[name] = pd.Categorical.from_codes(column, categories=texts)
        else:
            value = constants[name]
            if value is None:
                data[name] = np.full(n, np.nan)
            elif isinstance(value, str):
                data[name] = pd.Categorical.from_codes(np.zeros(n, dtype=np.int8), categories=[value])
            else:
                data[name] = np.full(n, value, dtype=np.int64)
    return pd.DataFrame(data, copy=False)


def _bar_class():
    """tqdm's widget in a notebook that can show one, else its text bar; None without
    tqdm, which the package recommends rather than needs."""
    try:
        shell = sys.modules["IPython"].get_ipython()
        if shell is not None and "IPKernelApp" in shell.config:
            from tqdm.notebook import IProgress, tqdm as notebook_tqdm

            if IProgress is not None:
                return notebook_tqdm
    except (KeyError, AttributeError, ImportError):
        pass
    try:
        from tqdm.std import tqdm as text_tqdm
    except ImportError:
        return None
    return text_tqdm


class Progress:
    """The progress callback of a run: shows a bar once the run has taken a second,
    counting games, with the replicates done beside it."""

    DELAY = 1.0

    def __init__(self, enabled):
        self._enabled = enabled
        self._start = time.monotonic()
        self._bar = None

    def __call__(self, games_done, games_total, units_done, units_total):
        if not self._enabled:
            return
        if self._bar is None:
            if time.monotonic() - self._start < self.DELAY:
                return
            bar_class = _bar_class()
            if bar_class is None:
                self._enabled = False
                return
            options = {"file": sys.stderr} if bar_class.__module__ == "tqdm.std" else {}
            self._bar = bar_class(
                total=games_total, unit=" games", unit_scale=True, desc="velmora", leave=False, **options
            )
        self._bar.n = games_done
        self._bar.set_postfix_str(f"{units_done}/{units_total} replicates", refresh=False)
        self._bar.refresh()

    def close(self):
        if self._bar is not None:
            self._bar.close()
            self._bar = None
