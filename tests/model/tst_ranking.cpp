// SPDX-License-Identifier: MIT
#include "model/Model.h"
#include "tests/common/FakeWindow.h"
#include "tests/common/Population.h"

#include <QtTest>

using namespace velmora;
using velmora::test::FakeWindow;

// Checks how agents are ranked by score, how their tokens are laid out in that order, and how the
// agent ranked last is given a new strategy. RankByScore fills s.Ranking, OrderByScore places the
// tokens in the window, and Evolve replaces the strategy of the last agent and leaves the tokens
// in score order. The tests set scores directly after filling the population, then script the
// random values just before Evolve, because its first draw picks the strategy and further draws
// may set the opening moves.
Q_DECLARE_METATYPE(std::vector<int>)

class TestRanking : public QObject
{
    Q_OBJECT

private slots:
    void rankingOrderAndEvolvedAgent_data();
    void rankingOrderAndEvolvedAgent();
    void scoreBlockPlacesRankRowByRow();
    void evolveGivesTheLastAgentAFreshStrategy_data();
    void evolveGivesTheLastAgentAFreshStrategy();
    void evolveTouchesNothingElse();
    void evolveDrawsFromItsPool_data();
    void evolveDrawsFromItsPool();
};

void TestRanking::rankingOrderAndEvolvedAgent_data()
{
    QTest::addColumn<std::vector<int>>("scores"); // agents 0.. (the rest get `others`)
    QTest::addColumn<int>("others");
    QTest::addColumn<std::vector<int>>("rankTail"); // last entries of the ranking
    QTest::addColumn<int>("evolved");

    // Higher scores come first and equal scores keep index order, so among agents sharing the
    // lowest score the one with the highest index ends up last and evolves.
    QTest::newRow("all equal: index order, Ynez evolves")
        << std::vector<int> {} << 0 << std::vector<int> { 22, 23, 24 } << 24;
    QTest::newRow("tie keeps index order")
        << std::vector<int> { 7, 3, 7 } << 10 << std::vector<int> { 0, 2, 1 } << 1;
    QTest::newRow("highest index among the lowest")
        << std::vector<int> { 2, 9, 2, 9, 2 } << 9 << std::vector<int> { 0, 2, 4 } << 4;
    // Agent 1 leads with 50 and agent 2 follows with 3. Agents 3 to 24 tie at 2, so 23 and 24
    // stand just before agent 0, which has 1.
    QTest::newRow("best first") << std::vector<int> { 1, 50, 3 } << 2 << std::vector<int> { 23, 24, 0 } << 0;
}

void TestRanking::rankingOrderAndEvolvedAgent()
{
    QFETCH(std::vector<int>, scores);
    QFETCH(int, others);
    QFETCH(std::vector<int>, rankTail);
    QFETCH(int, evolved);

    SimState s;
    FakeWindow w;
    test::StartFresh(s, w);
    test::FillWith(s, w, StrategyDefect);
    for (int i = 0; i < AgentCount; ++i)
        s.Agents[i].Score = i < int(scores.size()) ? scores[i] : others;

    RankByScore(s);
    for (int r = 0; r + 1 < AgentCount; ++r)
        QVERIFY(s.Ranking[r].Score >= s.Ranking[r + 1].Score);
    // Compares only the end of the ranking: with three expected entries, k runs over ranks 22, 23
    // and 24.
    for (std::size_t k = 0; k < rankTail.size(); ++k)
        QCOMPARE(s.Ranking[AgentCount - rankTail.size() + k].Index, rankTail[k]);

    s.Random.script({ 0 }); // Cooperate: red, no further draws
    Evolve(s, w);
    // Exactly one agent may differ from the Defect filling, so a change to a wrong or second agent
    // fails here.
    for (int i = 0; i < AgentCount; ++i)
        QCOMPARE(s.Agents[i].Strategy, std::int32_t(i == evolved ? StrategyCooperate : StrategyDefect));
    QCOMPARE(w.tokens[evolved].ring, clRed);
}

void TestRanking::scoreBlockPlacesRankRowByRow()
{
    SimState s;
    FakeWindow w;
    test::StartFresh(s, w);
    // A negative score must rank below the others. The 23 agents tied at 5 fill the ranks from 1
    // to 23 in index order.
    for (int i = 0; i < AgentCount; ++i)
        s.Agents[i].Score = i == 17 ? 100 : (i == 0 ? -1 : 5); // 17 best, 0 last
    s.Board.fill(Unset);
    // A marker in an otherwise Unset board, so that both clearing the board and writing token
    // places into it would be noticed.
    s.Board[42] = 3;
    const auto board = s.Board;
    w.lineVisible = true;

    OrderByScore(s, w);
    QVERIFY(!w.lineVisible); // the repaint wipes out the game's line
    QCOMPARE(w.field(Field::Iterations), std::to_string(s.GamesPlayed));
    // Rank r goes to column r % 5 and row r / 5, with 50 pixels per cell and an offset of 1. Rank
    // 0 is therefore at 1,1 and rank 24 at 201,201.
    QCOMPARE(w.tokens[17].pos.Left, 1);
    QCOMPARE(w.tokens[17].pos.Top, 1);
    QCOMPARE(w.tokens[1].pos.Left, 51); // rank 1: agent 1, first of the tied ones
    QCOMPARE(w.tokens[0].pos.Left, 4 * 50 + 1);
    QCOMPARE(w.tokens[0].pos.Top, 4 * 50 + 1);
    QVERIFY(s.Board == board); // the occupancy map is not the score block's business

    // With all scores equal the score block is the index block.
    for (auto& a : s.Agents)
        a.Score = 0;
    OrderByScore(s, w);
    // With ties in index order, rank equals index: agent 7 lands in column 2 of row 1, at 101,51.
    for (int k = 0; k < AgentCount; ++k) {
        QCOMPARE(w.tokens[k].pos.Left, (k % 5) * 50 + 1);
        QCOMPARE(w.tokens[k].pos.Top, (k / 5) * 50 + 1);
    }
}

void TestRanking::evolveGivesTheLastAgentAFreshStrategy_data()
{
    QTest::addColumn<int>("strategy");
    QTest::addColumn<int>("draws");
    QTest::addColumn<int>("lastMove");
    QTest::addColumn<int>("prevMove");

    // Draws: the strategy, then (codes 2..5) LastMove = 3 mod 2, PrevMove = 2 mod 2.
    QTest::newRow("Cooperate") << 0 << 1 << 0 << 0;
    QTest::newRow("Defect") << 1 << 1 << 1 << 1;
    QTest::newRow("Alternate") << 2 << 3 << 1 << 0;
    QTest::newRow("Random") << 3 << 3 << 1 << 0;
    QTest::newRow("TitForTat") << 4 << 3 << 1 << 0;
    QTest::newRow("TitForTwoTats, its own strategy again") << 5 << 3 << 1 << 0;
}

void TestRanking::evolveGivesTheLastAgentAFreshStrategy()
{
    QFETCH(int, strategy);
    QFETCH(int, draws);
    QFETCH(int, lastMove);
    QFETCH(int, prevMove);

    SimState s;
    FakeWindow w;
    test::StartFresh(s, w);
    // Filling 25 agents of this strategy takes two values each, so 50 zeros cover all their
    // opening moves.
    s.Random.script(std::vector<std::int32_t>(50, 0));
    test::FillWith(s, w, StrategyTitForTwoTats);
    // Evolve must pick agent 24 for the checks below to hold. That needs no other agent to score
    // lower, since a tie already puts the highest index last.
    s.Agents[24] = { StrategyTitForTwoTats, 0, 0, 1 };
    // Replaces whatever is left of the earlier script. The count starts after this, so values used
    // while filling are not included.
    s.Random.script({ strategy, 3, 2 });
    const auto before = s.Random.draws();
    Evolve(s, w);
    QCOMPARE(int(s.Random.draws() - before), draws);
    QCOMPARE(s.Agents[24].Strategy, strategy);
    QCOMPARE(s.Agents[24].LastMove, lastMove);
    QCOMPARE(s.Agents[24].PrevMove, prevMove);
    QCOMPARE(w.tokens[24].ring, StrategyRingColors[strategy]);
}

void TestRanking::evolveTouchesNothingElse()
{
    SimState s;
    FakeWindow w;
    test::StartFresh(s, w);
    test::FillWith(s, w, StrategyCooperate);
    for (int i = 0; i < AgentCount; ++i)
        s.Agents[i].Score = 100 + i;
    // The other scores run from 100 to 124, so agent 6 is last without any tie and its place does
    // not depend on index order.
    s.Agents[6].Score = 1; // ranked last
    s.GlobalLast[6] = 1;
    s.GamesPlayed = 300;
    // The fill and hint are values set by hand; finding them unchanged shows that Evolve does not
    // repaint them when the strategy changes.
    w.tokens[6].fill = 0x123456;
    w.tokens[6].hint = "6 George C 1";
    const SimState before = s;

    // Defect needs no random opening moves, so this single value is all that Evolve draws.
    s.Random.script({ 1 });
    Evolve(s, w);
    QCOMPARE(s.Agents[6].Strategy, std::int32_t(StrategyDefect));
    QCOMPARE(s.Agents[6].Score, 1);
    QCOMPARE(s.GlobalLast[6], 1);
    QCOMPARE(s.GlobalPrev[6], before.GlobalPrev[6]);
    QCOMPARE(w.tokens[6].fill, TColor { 0x123456 });
    QCOMPARE(w.tokens[6].hint, std::string("6 George C 1"));
    QCOMPARE(s.NextAgent, 25);
    QVERIFY(s.PopulationFull);
    QCOMPARE(s.GamesPlayed, 300);
    QCOMPARE(w.tokens[6].pos.Left, 4 * 50 + 1); // in the score block, last place
    QCOMPARE(w.tokens[6].pos.Top, 4 * 50 + 1);

    // Still last at the next evolution: changed again.
    s.Random.script({ 0 });
    Evolve(s, w);
    QCOMPARE(s.Agents[6].Strategy, std::int32_t(StrategyCooperate));
}

void TestRanking::evolveDrawsFromItsPool_data()
{
    QTest::addColumn<std::vector<std::int32_t>>("pool");
    QTest::addColumn<int>("value"); // the drawn value
    QTest::addColumn<int>("strategy");
    QTest::addColumn<int>("draws");
    // The value modulo the pool's size picks a place in the pool, in code order.
    const std::vector<std::int32_t> cdtt { StrategyCooperate, StrategyDefect, StrategyTitForTat };
    QTest::newRow("C,D,TT: 0 is C") << cdtt << 0 << int(StrategyCooperate) << 1;
    // 4 mod 3 = 1 picks the second entry, Defect; in the next row 5 mod 3 = 2 picks the third.
    QTest::newRow("C,D,TT: 4 is D") << cdtt << 4 << int(StrategyDefect) << 1;
    QTest::newRow("C,D,TT: 5 is TT, with its two draws") << cdtt << 5 << int(StrategyTitForTat) << 3;
    // With a single entry every value gives place 0, yet the value is still drawn, which makes
    // three draws with the two moves.
    QTest::newRow("TTT alone") << std::vector<std::int32_t> { StrategyTitForTwoTats } << 123457
                               << int(StrategyTitForTwoTats) << 3;
    QTest::newRow("all six: the value mod 6") << std::vector<std::int32_t> { 0, 1, 2, 3, 4, 5 } << 11
                                              << int(StrategyTitForTwoTats) << 3;
}

void TestRanking::evolveDrawsFromItsPool()
{
    QFETCH(std::vector<std::int32_t>, pool);
    QFETCH(int, value);
    QFETCH(int, strategy);
    QFETCH(int, draws);

    SimState s;
    FakeWindow w;
    test::StartFresh(s, w);
    // Alternate is not the expected result of any row, so an agent left unchanged cannot pass. All
    // scores are equal, which makes agent 24 the one to evolve.
    test::FillWith(s, w, StrategyAlternate);
    // Only the first entries are overwritten and later ones keep their old contents, so
    // EvolvePoolSize must be set along with them to limit the choice.
    std::copy(pool.begin(), pool.end(), s.EvolvePool.begin());
    s.EvolvePoolSize = static_cast<std::int32_t>(pool.size());
    // The 1 and 0 are for the opening moves and stay undrawn when Cooperate or Defect is picked.
    s.Random.script({ value, 1, 0 });
    const auto before = s.Random.draws();
    Evolve(s, w);
    QCOMPARE(int(s.Random.draws() - before), draws);
    QCOMPARE(s.Agents[24].Strategy, strategy);
}

QTEST_APPLESS_MAIN(TestRanking)
#include "tst_ranking.moc"
