# SPDX-License-Identifier: MIT
"""velmora.Simulation: a batch replicate replayed game by game."""

import pytest

import velmora

CASES = [
    ("C=5,D=10,TT=10", "local", True, 1000),
    ({"TT": 25}, "global", False, 500),
    ("C=5,D=5,A=3,R=3,TT=5,TTT=4", "local", True, 2345),
    ("A=10,R=10,TTT=5", "global", True, 700),
]


@pytest.mark.parametrize("population, memory, evolve, games", CASES)
def test_a_replicate_replays_its_batch_rows(population, memory, evolve, games):
    result = velmora.run(population=population, memory=memory, evolve=evolve, games=games, every=100,
                         replicates=3, seed=11, progress=False)
    rows = result.rows
    for replicate, played in rows.groupby("replicate"):
        seed = int(played["seed"].iloc[0])
        sim = velmora.Simulation(population, seed, memory=memory, evolve=evolve)
        for row in played.itertuples():
            # Uneven steps: a few single games first, then whole stretches.
            while sim.games < min(row.games, 3):
                sim.step()
            sim.play(row.games - sim.games)
            assert sim.games == row.games
            counts = sim.counts()
            agents = sim.agents
            for letter in velmora.LETTERS:
                assert counts[letter] == getattr(row, f"count_{letter}")
                if counts[letter]:
                    scores = agents.loc[agents["strategy"] == letter, "score"].sum()
                    assert scores / counts[letter] == getattr(row, f"mean_score_{letter}")
        whole = velmora.run(population=population, memory=memory, evolve=evolve, games=games, every=100,
                            replicate_index=replicate, seed=11, progress=False)
        assert sim.cooperative_share == whole.summary["cooperative_share_mean"].iloc[0]
        assert sim.total_score == int(agents["score"].sum())


def test_a_lesson_steps_one_game_at_a_time():
    sim = velmora.Simulation("C=10,D=10,TT=5", 7, evolve=True)
    assert sim.games == 0 and sim.total_score == 0
    assert sim.cooperative_share != sim.cooperative_share  # NaN before any move
    assert list(sim.counts()) == [10, 10, 0, 0, 5, 0]
    agents = sim.agents
    assert list(agents.columns) == ["name", "strategy", "score", "last_move", "previous_move"]
    assert len(agents) == 25 and list(agents["strategy"][:3]) == ["C", "C", "C"]
    before = sim.agents["score"].copy()
    sim.step()
    after = sim.agents["score"]
    # One game: two agents moved and scored between them what the payoffs allow.
    assert sim.games == 1 and (after != before).sum() <= 2
    assert (after - before).sum() in (0, 2, 5, 6)
    assert set(sim.agents["last_move"].dropna()) <= {"C", "D"}
    sim.play(99)  # game 100: the Evolve step follows it
    assert sim.games == 100 and sum(sim.counts()) == 25


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: velmora.Simulation("C=10", 1), "population: "),
        (lambda: velmora.Simulation({"C": 20, "Q": 5}, 1), "population: "),
        (lambda: velmora.Simulation("C=25", 1, memory="both"), "memory: 'both' is not allowed"),
        (lambda: velmora.Simulation("C=25", -1), "seed: -1 is not allowed"),
        (lambda: velmora.Simulation("C=25", 2**32), "seed: 4294967296 is not allowed"),
        (lambda: velmora.Simulation("C=25", 1, evolve="yes"), "evolve: 'yes' is not allowed"),
        (lambda: velmora.Simulation("C=25", 1).play(-1), "games: -1 is not allowed"),
        (lambda: velmora.Simulation("C=25", 1).play(2.5), "games: 2.5 is not allowed"),
        (lambda: velmora.Simulation("C=25", 1).play(velmora._velmora.max_games + 1), "games: 429496730 is not allowed"),
    ],
)
def test_bad_lessons_are_refused(make, message):
    with pytest.raises(ValueError, match="^" + message.replace("(", r"\(")):
        make()
