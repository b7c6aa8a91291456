# SPDX-License-Identifier: MIT
"""velmora.tournament: the frames against velmora-batch tournament's files, the
pairs with and without self-play, and bad settings as ValueError."""

import io

import pandas as pd
import pytest

import velmora


def test_frames_are_the_files_velmora_batch_writes(batch, tmp_path):
    options = dict(turns=80, noise=0.05, repetitions=3, seed=9)
    t = velmora.tournament("C,D,TT,WSLS,GTFT,M(0.9;1,0.2,0.8,0.1)", threads=2, **options)
    files = {name: tmp_path / f"{name}.csv" for name in ("csv", "summary", "matrix")}
    files["svg"] = tmp_path / "chart.svg"
    done = batch("tournament", "--strategies", "C,D,TT,WSLS,GTFT,M(0.9;1,0.2,0.8,0.1)", "--turns", "80",
                 "--noise", "0.05", "--repetitions", "3", "--seed", "9", "--threads", "3",
                 *[arg for name, path in files.items() for arg in (f"--{name}", path)])
    pd.testing.assert_frame_equal(t.matches, pd.read_csv(files["csv"], dtype={"strategy_a": str, "strategy_b": str}))
    pd.testing.assert_frame_equal(t.summary, pd.read_csv(files["summary"], dtype={"strategy": str}))
    pd.testing.assert_frame_equal(t.matrix, pd.read_csv(files["matrix"], index_col=0))
    assert t.svg == files["svg"].read_text()
    # The table velmora-batch prints, line for line.
    assert t.table == done.stdout
    assert len(t.matches) == 21 * 3
    assert list(t.summary["rank"]) == sorted(t.summary["rank"])
    written = tmp_path / "again.csv"
    t.to_csv(written)
    assert written.read_bytes() == files["csv"].read_bytes()


@pytest.mark.parametrize("self_play, pairs", [
    (True, [("C", "C"), ("C", "D"), ("C", "TT"), ("D", "D"), ("D", "TT"), ("TT", "TT")]),
    (False, [("C", "D"), ("C", "TT"), ("D", "TT")]),
])
def test_self_play_decides_the_pairs(self_play, pairs):
    t = velmora.tournament(["C", "D", "TT"], turns=10, self_play=self_play)
    assert list(zip(t.matches["strategy_a"], t.matches["strategy_b"])) == pairs
    # D against TT: T once, then P nine times; TT against D: S once, then P.
    d_tt = t.matches[(t.matches["strategy_a"] == "D") & (t.matches["strategy_b"] == "TT")].iloc[0]
    assert (d_tt["score_a"], d_tt["score_b"]) == (14, 9)
    assert pd.isna(t.matrix.loc["D", "D"]) == (not self_play)


def test_matches_ending_by_chance_last_one_over_p_turns_on_average():
    t = velmora.tournament("TT,WSLS", prob_end=0.05, repetitions=3000, noise=0.05)
    turns = t.matches["turns"]
    se = turns.std() / len(turns) ** 0.5
    assert abs(turns.mean() - 20) < 2.6 * se


@pytest.mark.parametrize("settings, message", [
    (dict(strategies="TT"), "at least two strategies"),
    (dict(strategies="TT,XYZ"), "'XYZ' is not a strategy"),
    (dict(strategies="TT,M(1;1,0)"), "M(p0;pCC,pCD,pDC,pDD)"),
    (dict(strategies="C,D", turns=0), "--turns"),
    (dict(strategies="C,D", prob_end=0), "--prob-end"),
    (dict(strategies="C,D", prob_end=1.5), "--prob-end"),
    (dict(strategies="C,D", noise=0.9), "--noise"),
])
def test_bad_settings_raise_value_error(settings, message):
    with pytest.raises(ValueError, match=None) as error:
        velmora.tournament(**settings)
    assert message in str(error.value)
