// SPDX-License-Identifier: MIT
#include "model/Model.h"
#include "model/NullWindow.h"
#include "tests/common/FakeWindow.h"
#include "tests/common/Population.h"

#include <QtTest>

using namespace velmora;
using velmora::test::FakeWindow;

// Checks the game functions by dictating their randomness: a test resets a SimState and its
// window, creates agents, hands the state's random source a list of values, then calls PlayGame or
// ChooseMove and compares records, scores, histories and the number of draws taken. That draw
// count matters as much as the results, because agent creation, pairing, Random's moves, noise and
// evolution share one stream. Longer runs use a seed instead, either to compare two windows
// playing side by side or to follow a documented game sequence draw by draw. Moves are 0 for
// cooperation and 1 for defection, with Unset for no move.
Q_DECLARE_METATYPE(velmora::TPayoffs)

class TestGame : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs a slot once for each row its _data partner adds. QFETCH finds the columns by
    // name, so the name and type must agree between the two slots.
    void decisionRules_data();
    void decisionRules();
    void randomRuleDrawsExactlyOnce();
    void alternatePlaysOppositeOfItsOwnLastMove();
    void titForTatAnswersAMoveMadeAgainstAThirdAgent();

    void payoffTable_data();
    void payoffTable();
    void payoffDoesNotDependOnWhoIsA();
    void noiseFlipsMovesAfterBothDecisions_data();
    void noiseFlipsMovesAfterBothDecisions();
    void noiseThresholds();
    void gameShiftsEveryHistoryAndTouchesOnlyItsTwoAgents();
    void pairingRedrawsOnlyB();

    void renderedGameDrawsLineHintsAndFills();
    void equalScoresGiveEveryTokenTheLowestColour();
    void unrenderedGameOnlyCounts();

    void agentWithoutStrategyPlaysAFullCountedGame();
    void nullWindowPlaysTheSameGames_data();
    void nullWindowPlaysTheSameGames();
    void playGameReturnsThePairAndTheirMoves_data();
    void playGameReturnsThePairAndTheirMoves();

    void workedExampleOfTheUsersPage_data();
    void workedExampleOfTheUsersPage();
};

// The opponent's own record and its global history can be given contrary values, so that a rule
// reading the wrong one returns the wrong move. Random has no row, since these cases also demand
// that no value is drawn.
void TestGame::decisionRules_data()
{
    QTest::addColumn<int>("strategy");
    QTest::addColumn<bool>("global");
    QTest::addColumn<int>("ownLast");
    QTest::addColumn<int>("oppLast"); // opponent's record
    QTest::addColumn<int>("oppPrev");
    QTest::addColumn<int>("globLast"); // opponent's global entries
    QTest::addColumn<int>("globPrev");
    QTest::addColumn<int>("move");

    QTest::newRow("Cooperate ignores defections") << 0 << false << 0 << 1 << 1 << 1 << 1 << 0;
    QTest::newRow("Defect ignores cooperation") << 1 << true << 1 << 0 << 0 << 0 << 0 << 1;
    QTest::newRow("Alternate after 0") << 2 << false << 0 << 1 << 1 << 1 << 1 << 1;
    QTest::newRow("Alternate after 1, global too") << 2 << true << 1 << 0 << 0 << 0 << 0 << 0;
    QTest::newRow("TFT local copies defection") << 4 << false << 0 << 1 << 0 << 0 << 0 << 1;
    QTest::newRow("TFT local copies cooperation") << 4 << false << 0 << 0 << 1 << 1 << 1 << 0;
    // The record says 1, 1 and the global history 0, 0; the expected 0 can come only from the
    // history.
    QTest::newRow("TFT global reads global entry") << 4 << true << 0 << 1 << 1 << 0 << 0 << 0;
    QTest::newRow("TFT global copies defection") << 4 << true << 0 << 0 << 0 << 1 << 0 << 1;
    QTest::newRow("TFT meets an opponent without moves kindly")
        << 4 << false << 0 << Unset << Unset << 0 << 0 << 0;
    QTest::newRow("TFT meets an Unset global entry kindly") << 4 << true << 0 << 1 << 1 << Unset << 1 << 0;
    QTest::newRow("TF2T local two defections") << 5 << false << 0 << 1 << 1 << 0 << 0 << 1;
    // Needs both of the last two moves to be defections: the record holds 1 then 0, so the answer
    // is 0. The global pair is 1, 1, which would give 1 if it were read under local memory.
    QTest::newRow("TF2T local latest only") << 5 << false << 0 << 1 << 0 << 1 << 1 << 0;
    QTest::newRow("TF2T local earlier only") << 5 << false << 0 << 0 << 1 << 1 << 1 << 0;
    QTest::newRow("TF2T global two defections") << 5 << true << 0 << 0 << 0 << 1 << 1 << 1;
    QTest::newRow("TF2T global one defection") << 5 << true << 0 << 1 << 1 << 1 << 0 << 0;
    QTest::newRow("TF2T Unset") << 5 << false << 0 << Unset << Unset << 1 << 1 << 0;
    // Fresh start: the opponent is a Defect agent that has not played; global entries 0.
    QTest::newRow("fresh global TFT vs unplayed Defect") << 4 << true << 0 << 1 << 1 << 0 << 0 << 0;
    // A Defect agent's record holds 1, 1 before its first game, so under local memory TFT defects
    // at the first meeting, where the global entries of 0 let it cooperate.
    QTest::newRow("fresh local TFT vs unplayed Defect") << 4 << false << 0 << 1 << 1 << 0 << 0 << 1;
    QTest::newRow("fresh global TF2T vs unplayed Defect") << 5 << true << 0 << 1 << 1 << 0 << 0 << 0;
    QTest::newRow("fresh local TF2T vs unplayed Defect") << 5 << false << 0 << 1 << 1 << 0 << 0 << 1;
    QTest::newRow("no strategy makes no move")
        << int(Unset) << false << Unset << 1 << 1 << 1 << 1 << int(Unset);
    // The rules that read the opponent do not depend on their own last move.
    QTest::newRow("TFT after own defection copies defection") << 4 << false << 1 << 1 << 0 << 0 << 0 << 1;
    QTest::newRow("TFT after own defection copies cooperation") << 4 << true << 1 << 1 << 1 << 0 << 1 << 0;
    QTest::newRow("TF2T after own defection, two defections") << 5 << false << 1 << 1 << 1 << 0 << 0 << 1;
    // StrategyCount and the -1 of the next row sit just outside the two ends of the valid codes.
    // Both must come back as Unset rather than fall into one of the rules.
    QTest::newRow("code just past the strategies makes no move")
        << int(StrategyCount) << false << 0 << 1 << 1 << 1 << 1 << int(Unset);
    QTest::newRow("negative code makes no move") << -1 << true << 0 << 1 << 1 << 1 << 1 << int(Unset);
}

void TestGame::decisionRules()
{
    QFETCH(int, strategy);
    QFETCH(bool, global);
    QFETCH(int, ownLast);
    QFETCH(int, oppLast);
    QFETCH(int, oppPrev);
    QFETCH(int, globLast);
    QFETCH(int, globPrev);
    QFETCH(int, move);

    SimState s;
    s.MemoryGlobal = global;
    // The braces fill Strategy, Score, LastMove and PrevMove in that order. The agent's own two
    // moves are set alike, as the table varies just one value for them.
    s.Agents[3] = { strategy, 0, ownLast, ownLast };
    s.Agents[7] = { StrategyCooperate, 0, oppLast, oppPrev };
    s.GlobalLast[7] = globLast;
    s.GlobalPrev[7] = globPrev;
    s.Random.script({});
    QCOMPARE(ChooseMove(s, 3, 7), move);
    QCOMPARE(s.Random.draws(), 0u); // only the Random rule draws
}

// An odd value defects and an even one cooperates: 5 gives 1 and 8 gives 0. The count is checked
// after each call because a decision that took a second value would shift all later draws of a
// seeded run.
void TestGame::randomRuleDrawsExactlyOnce()
{
    SimState s;
    s.Agents[0].Strategy = StrategyRandom;
    s.Random.script({ 5, 8 });
    QCOMPARE(ChooseMove(s, 0, 1), 1);
    QCOMPARE(s.Random.draws(), 1u);
    QCOMPARE(ChooseMove(s, 0, 1), 0);
    QCOMPARE(s.Random.draws(), 2u);
}

// Agent 0 starts from a last move of 1 and meets Defect, Cooperate, Cooperate and Defect, as A in
// two games and as B in two. Its moves must run 0, 1, 0, 1. A rule that reversed the opponent's
// last move instead would give 0, 1, 1, 0 and fail at the third game.
void TestGame::alternatePlaysOppositeOfItsOwnLastMove()
{
    SimState s;
    FakeWindow w;
    test::StartFresh(s, w);
    // Creating an Alternate agent draws its two starting moves, so the script has to be in place
    // before CreateAgent; 9 is odd and gives 1 both times.
    s.Random.script({ 9, 9 }); // LastMove 1, PrevMove 1
    CreateAgent(s, w, StrategyAlternate);
    test::CreateAgents(s, w, { StrategyDefect, StrategyCooperate });
    const std::vector<std::pair<int, int>> pairs = { { 0, 1 }, { 2, 0 }, { 0, 2 }, { 1, 0 } };
    std::vector<std::int32_t> script;
    for (auto [a, b] : pairs)
        script.insert(script.end(), { a, b });
    // Replaces the creation script with the pairs alone. None of the three strategies here draws
    // for its move and noise is off, so a game takes exactly its two pair values.
    s.Random.script(script);
    std::vector<int> moves;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        PlayGame(s, w);
        moves.push_back(s.Agents[0].LastMove);
    }
    QCOMPARE(moves, (std::vector<int> { 0, 1, 0, 1 }));
}

// Shows that a last move belongs to the agent and not to the pairing. Alternate starts at 1, so it
// plays 0 and then 1 against agent 1, and TitForTat answers that 1 although it was never its
// victim.
void TestGame::titForTatAnswersAMoveMadeAgainstAThirdAgent()
{
    SimState s;
    FakeWindow w;
    test::StartFresh(s, w);
    s.Random.script({ 0, 0, 1, 1 }); // TFT starts on 0, 0; Alternate on 1, 1
    test::CreateAgents(s, w, { StrategyTitForTat, StrategyCooperate, StrategyAlternate });
    std::vector<std::int32_t> script;
    for (auto [a, b] : std::vector<std::pair<int, int>> { { 2, 1 }, { 2, 1 }, { 0, 2 } })
        script.insert(script.end(), { a, b });
    s.Random.script(script);
    PlayGame(s, w); // Alternate cooperates with agent 1
    PlayGame(s, w); // and then defects against it
    QCOMPARE(s.Agents[2].LastMove, 1);
    PlayGame(s, w); // TFT meets the Alternate agent for the first time
    QCOMPARE(s.Agents[0].LastMove, 1);
    // Alternate turns back to 0 in this same game, so TitForTat's defection earns T = 5. Had
    // TitForTat seen that new move instead of the previous one, it would have cooperated and
    // scored 3.
    QCOMPARE(s.Agents[0].Score, 5);
}

void TestGame::payoffTable_data()
{
    QTest::addColumn<TPayoffs>("payoffs");
    QTest::addColumn<int>("moveA");
    QTest::addColumn<int>("moveB");
    QTest::addColumn<int>("payA");
    QTest::addColumn<int>("payB");
    QTest::newRow("both cooperate") << DefaultPayoffs << 0 << 0 << 3 << 3;
    QTest::newRow("A cooperates, B defects") << DefaultPayoffs << 0 << 1 << 0 << 5;
    QTest::newRow("A defects, B cooperates") << DefaultPayoffs << 1 << 0 << 5 << 0;
    QTest::newRow("both defect") << DefaultPayoffs << 1 << 1 << 1 << 1;
    // A missing move on either side pays both agents nothing: B's cooperation here earns 0,
    // neither R nor S.
    QTest::newRow("A makes no move") << DefaultPayoffs << int(Unset) << 0 << 0 << 0;
    QTest::newRow("B makes no move") << DefaultPayoffs << 1 << int(Unset) << 0 << 0;
    // T, R, P, S each in its own place, under a snowdrift game and the largest values.
    const TPayoffs snowdrift = TPayoffs::Of(7, 5, 1, 2);
    QTest::newRow("snowdrift, both cooperate") << snowdrift << 0 << 0 << 5 << 5;
    QTest::newRow("snowdrift, A cooperates, B defects") << snowdrift << 0 << 1 << 2 << 7;
    QTest::newRow("snowdrift, A defects, B cooperates") << snowdrift << 1 << 0 << 7 << 2;
    QTest::newRow("snowdrift, both defect") << snowdrift << 1 << 1 << 1 << 1;
    const TPayoffs large = TPayoffs::Of(1000, 999, 10, 1);
    QTest::newRow("large, A cooperates, B defects") << large << 0 << 1 << 1 << 1000;
    QTest::newRow("large, both cooperate") << large << 0 << 0 << 999 << 999;
    QTest::newRow("large, B makes no move") << large << 0 << int(Unset) << 0 << 0;
}

void TestGame::payoffTable()
{
    QFETCH(int, moveA);
    QFETCH(int, moveB);
    QFETCH(int, payA);
    QFETCH(int, payB);
    QFETCH(TPayoffs, payoffs);
    const Payoff p = PayoffFor(payoffs, moveA, moveB);
    QCOMPARE(p.A, payA);
    QCOMPARE(p.B, payB);
}

void TestGame::payoffDoesNotDependOnWhoIsA()
{
    SimState s;
    FakeWindow w;
    test::StartFresh(s, w);
    test::CreateAgents(
        s, w, { StrategyCooperate, StrategyDefect, StrategyDefect, StrategyCooperate, StrategyCooperate });
    // Four pairs, A before B: 0-1, 1-0, 1-2 and 3-4. Agents 0 and 1 meet twice with the roles
    // swapped, so agent 1 must collect 5 both times and agent 0 nothing both times.
    s.Random.script({ 0, 1, 1, 0, 1, 2, 3, 4 });
    PlayGame(s, w); // Cooperate is A
    PlayGame(s, w); // Defect is A
    PlayGame(s, w); // two Defect agents
    PlayGame(s, w); // two Cooperate agents
    QCOMPARE(s.Agents[0].Score, 0);
    QCOMPARE(s.Agents[1].Score, 5 + 5 + 1);
    QCOMPARE(s.Agents[2].Score, 1);
    QCOMPARE(s.Agents[3].Score, 3);
    QCOMPARE(s.Agents[4].Score, 3);
}

void TestGame::noiseFlipsMovesAfterBothDecisions_data()
{
    QTest::addColumn<int>("strategyA");
    QTest::addColumn<int>("strategyB");
    QTest::addColumn<int>("below"); // NoiseBelow
    QTest::addColumn<std::vector<std::int32_t>>("values"); // after the pair
    QTest::addColumn<int>("moveA");
    QTest::addColumn<int>("moveB");
    QTest::addColumn<int>("draws"); // after the pair

    const int below = 1000;
    using V = std::vector<std::int32_t>;
    // With a threshold of 0 the noise step must not draw at all, rather than draw and never flip;
    // otherwise a noiseless run would consume a different sequence of values.
    QTest::newRow("no noise draws nothing") << int(StrategyCooperate) << int(StrategyDefect) << 0 << V {} << 0
                                            << 1 << 0;
    // Tests the boundary: a move flips when its value is strictly below the threshold, so 1000
    // itself and 1001 both leave the moves alone.
    QTest::newRow("neither flipped") << int(StrategyCooperate) << int(StrategyDefect) << below
                                     << V { below, below + 1 } << 0 << 1 << 2;
    // 999 is below 1000 and turns A's cooperation into 1, while 1000 leaves B's defection as it
    // was.
    QTest::newRow("A flipped") << int(StrategyCooperate) << int(StrategyDefect) << below << V { below - 1, below }
                               << 1 << 1 << 2;
    QTest::newRow("B flipped") << int(StrategyCooperate) << int(StrategyDefect) << below << V { below, 0 } << 0
                               << 0 << 2;
    QTest::newRow("both flipped") << int(StrategyDefect) << int(StrategyDefect) << below << V { 0, 0 } << 0 << 0
                                  << 2;
    // Random's own draws come first, A's then B's: 1 (defect) and 2 (cooperate), then
    // the noise values, A's then B's.
    QTest::newRow("two Random agents, B flipped")
        << int(StrategyRandom) << int(StrategyRandom) << below << V { 1, 2, below, 5 } << 1 << 1 << 4;
    // Values 1 and 2 decide the moves 1 and 0, then 5 flips A to 0 and 1000 leaves B at 0. If each
    // move took its noise value straight after its decision, the 2 would flip A to 0, the 5 would
    // make B defect and the result would be 0 and 1, so the row pins the order of the draws.
    QTest::newRow("two Random agents, A flipped")
        << int(StrategyRandom) << int(StrategyRandom) << below << V { 1, 2, 5, below } << 0 << 0 << 4;
}

void TestGame::noiseFlipsMovesAfterBothDecisions()
{
    QFETCH(int, strategyA);
    QFETCH(int, strategyB);
    QFETCH(int, below);
    QFETCH(std::vector<std::int32_t>, values);
    QFETCH(int, moveA);
    QFETCH(int, moveB);
    QFETCH(int, draws);

    SimState s;
    FakeWindow w;
    test::StartFresh(s, w);
    test::FillWith(s, w, StrategyCooperate);
    GiveStrategy(s, w, 3, strategyA);
    GiveStrategy(s, w, 7, strategyB);
    s.NoiseBelow = below;
    std::vector<std::int32_t> script { 3, 7 };
    script.insert(script.end(), values.begin(), values.end());
    script.push_back(11); // the next game's, untouched
    s.Random.script(script);
    const std::uint64_t before = s.Random.draws();
    const GameResult r = PlayGame(s, w);

    // The 2 stands for the pair, which needs no redraw because 3 and 7 differ. The rest are the
    // values taken by Random's decisions and by noise.
    QCOMPARE(int(s.Random.draws() - before), 2 + draws);
    QCOMPARE(r.MoveA, moveA);
    QCOMPARE(r.MoveB, moveB);
    // The flipped move is what is recorded in both memories, and what is paid.
    QCOMPARE(s.Agents[3].LastMove, moveA);
    QCOMPARE(s.GlobalLast[3], moveA);
    QCOMPARE(s.Agents[7].LastMove, moveB);
    QCOMPARE(s.GlobalLast[7], moveB);
    // The pay is worked out from the moves after noise: two Defect agents both flipped earn 3
    // each, not 1. Comparing it with the whole score works because both agents start the game at
    // 0.
    const Payoff pay = PayoffFor(DefaultPayoffs, moveA, moveB);
    QCOMPARE(s.Agents[3].Score, pay.A);
    QCOMPARE(s.Agents[7].Score, pay.B);
}

// A level is scaled by 2^31, the number of values a 31-bit draw can take, and rounded to the
// nearest integer. 0.05 therefore rounds down from .4 and 0.2 rounds up from .6; cutting off the
// fraction would give 429496729 for the latter.
void TestGame::noiseThresholds()
{
    QCOMPARE(NoiseThreshold(0), 0);
    QCOMPARE(NoiseThreshold(0.5), 1 << 30);
    QCOMPARE(NoiseThreshold(0.05), 107374182); // 0.05 * 2^31 = 107374182.4
    QCOMPARE(NoiseThreshold(0.2), 429496730); // 429496729.6
    // The smallest positive level still flips some values.
    QVERIFY(NoiseThreshold(1e-9) >= 1);
}

void TestGame::gameShiftsEveryHistoryAndTouchesOnlyItsTwoAgents()
{
    SimState s;
    FakeWindow w;
    test::StartFresh(s, w);
    test::FillWith(s, w, StrategyDefect);
    // The records are set against the strategies: Cooperate remembers 1, 1 and Defect 0, 0. The
    // new move thus differs from the old one, and a shift that overwrote LastMove before saving it
    // would show in PrevMove.
    s.Agents[3] = { StrategyCooperate, 10, 1, 1 };
    s.Agents[7] = { StrategyDefect, 20, 0, 0 };
    for (int i = 0; i < AgentCount; ++i) {
        // Last and previous entries are opposite for every agent, so a missing shift is visible:
        // agent 3 goes from 1, 0 to 0, 1 and agent 7 from 1, 0 to 1, 1.
        s.GlobalLast[i] = i % 2;
        s.GlobalPrev[i] = 1 - i % 2;
    }
    const SimState before = s;
    s.Random.script({ 3, 7 });
    PlayGame(s, w);

    QCOMPARE(s.Agents[3].LastMove, 0);
    QCOMPARE(s.Agents[3].PrevMove, 1);
    QCOMPARE(s.Agents[7].LastMove, 1);
    QCOMPARE(s.Agents[7].PrevMove, 0);
    QCOMPARE(s.GlobalLast[3], 0);
    QCOMPARE(s.GlobalPrev[3], before.GlobalLast[3]);
    QCOMPARE(s.GlobalLast[7], 1);
    QCOMPARE(s.GlobalPrev[7], before.GlobalLast[7]);
    QCOMPARE(s.Agents[3].Score, 10);
    QCOMPARE(s.Agents[7].Score, 25);
    QCOMPARE(s.GamesPlayed, before.GamesPlayed + 1);
    QCOMPARE(w.field(Field::Iterations), std::string("1"));
    for (int i = 0; i < AgentCount; ++i) {
        if (i == 3 || i == 7)
            continue;
        QCOMPARE(s.Agents[i].Score, before.Agents[i].Score);
        QCOMPARE(s.Agents[i].LastMove, before.Agents[i].LastMove);
        QCOMPARE(s.Agents[i].PrevMove, before.Agents[i].PrevMove);
        QCOMPARE(s.GlobalLast[i], before.GlobalLast[i]);
        QCOMPARE(s.GlobalPrev[i], before.GlobalPrev[i]);
    }
}

void TestGame::pairingRedrawsOnlyB()
{
    SimState s;
    FakeWindow w;
    test::StartFresh(s, w);
    test::FillWith(s, w, StrategyCooperate);
    for (int i = 0; i < AgentCount; ++i)
        w.tokens[i].pos = { i * 10, i * 20 };
    // The first 5 picks A. The second 5 and the 30 both land on A again and are thrown away, and 9
    // becomes B. A stays fixed meanwhile, which is why the game takes four values; redrawing the
    // whole pair would end with 30 and 9 as a new pair.
    s.Random.script({ 5, 5, 30, 9 }); // 30 mod 25 = 5 again, then 9
    const auto draws = s.Random.draws();
    PlayGame(s, w);
    QCOMPARE(int(s.Random.draws() - draws), 4);
    QCOMPARE(w.lines.size(), std::size_t(1));
    const auto& line = w.lines.back();
    // The line joins the points 25 right of and below each token's position: from 75, 125 for
    // agent 5 to 115, 205 for agent 9. The x and y steps differ so that swapped coordinates would
    // not pass.
    QCOMPARE(line.x1, 5 * 10 + 25);
    QCOMPARE(line.y1, 5 * 20 + 25);
    QCOMPARE(line.x2, 9 * 10 + 25);
    QCOMPARE(line.y2, 9 * 20 + 25);
    QCOMPARE(s.Agents[5].Score, 3);
    QCOMPARE(s.Agents[9].Score, 3);
}

void TestGame::renderedGameDrawsLineHintsAndFills()
{
    SimState s;
    FakeWindow w;
    test::StartFresh(s, w);
    s.Random.script({ 0, 0 }); // the TitForTat agent's initial moves
    test::CreateAgents(s, w, { StrategyCooperate, StrategyCooperate, StrategyCooperate, StrategyTitForTat });
    test::FillWith(s, w, StrategyCooperate);
    // Scores are arranged so that the game itself sets the extremes: agent 3 goes from 12 to 15
    // and becomes the highest, while agent 4 climbs from 0 to 3 and leaves the agents on 1 as the
    // lowest.
    s.Agents[3].Score = 12;
    for (int i = 0; i < AgentCount; ++i)
        s.Agents[i].Score += (i == 3 || i == 4) ? 0 : 1; // others one point ahead
    s.Agents[4].Score = 0;
    s.Random.script({ 3, 4 });
    const int repaints = w.repaints;
    PlayGame(s, w);
    QCOMPARE(w.repaints, repaints + 1);
    QVERIFY(w.lineVisible);
    QCOMPARE(w.tokens[3].hint, std::string("3 Denise TT 15"));
    QCOMPARE(w.tokens[4].hint, std::string("4 Ed C 3"));
    // Scores now 15 (agent 3), 1 (most), 3 (agent 4): smallest 1, range 16.
    QCOMPARE(w.tokens[0].fill, ScoreColor(16, 0));
    QCOMPARE(w.tokens[0].fill, clBlack);
    // ScoreColor gets the span and the distance above the lowest score. The span is highest minus
    // lowest plus 2, here 15 - 1 + 2 = 16, and the distances are 15 - 1 = 14 and 3 - 1 = 2.
    QCOMPARE(w.tokens[3].fill, ScoreColor(16, 14));
    QCOMPARE(w.tokens[4].fill, ScoreColor(16, 2));

    // Scores 0 and 1 only: the agents with 1 are cyan-green, the others black.
    for (auto& a : s.Agents)
        a = { StrategyDefect, 0, 1, 1 };
    s.Random.script({ 20, 21 });
    PlayGame(s, w); // mutual defection: 20 and 21 reach 1
    QCOMPARE(w.tokens[0].fill, clBlack);
    // The same reckoning gives a span of 1 - 0 + 2 = 3 and a distance of 1 for the two agents that
    // scored.
    QCOMPARE(w.tokens[20].fill, Rgb(0, 255, 170));
    QCOMPARE(w.tokens[21].fill, Rgb(0, 255, 170));
    QCOMPARE(w.tokens[24].fill, clBlack);
}

void TestGame::equalScoresGiveEveryTokenTheLowestColour()
{
    SimState s;
    FakeWindow w;
    test::StartFresh(s, w);
    test::FillWith(s, w, StrategyDefect);
    for (auto& a : s.Agents)
        a.Score = 41;
    s.Agents[0].Score = 40;
    s.Agents[1].Score = 40;
    s.Random.script({ 0, 1 }); // both gain 1: all 41
    PlayGame(s, w);
    // With all scores at 41 the span is 0 + 2 = 2, not 0, and every distance is 0. The colours
    // must come from the scores after the payoff, since before it two agents stood at 40.
    for (int i = 0; i < AgentCount; ++i)
        QCOMPARE(w.tokens[i].fill, ScoreColor(2, 0));
}

void TestGame::unrenderedGameOnlyCounts()
{
    SimState s;
    FakeWindow w;
    test::StartFresh(s, w);
    test::FillWith(s, w, StrategyDefect);
    w.render = false;
    const auto tokens = w.tokens;
    const int repaints = w.repaints;
    // Every game pays two Defect agents a point, so the scores move away from what the tokens
    // show. Hints and fills must nevertheless stay as they were, while the iteration field keeps
    // counting.
    for (int i = 0; i < 30; ++i)
        PlayGame(s, w);
    QCOMPARE(w.field(Field::Iterations), std::string("30"));
    QCOMPARE(w.repaints, repaints);
    QVERIFY(w.lines.empty());
    for (int i = 0; i < AgentCount; ++i) {
        QCOMPARE(w.tokens[i].hint, tokens[i].hint);
        QCOMPARE(w.tokens[i].fill, tokens[i].fill);
    }
}

// An empty slot can be drawn like any other. Its Unset goes into its record and the global
// history, so code that reads a past move must be ready for a value that is neither 0 nor 1.
void TestGame::agentWithoutStrategyPlaysAFullCountedGame()
{
    SimState s;
    FakeWindow w;
    test::StartFresh(s, w);
    test::CreateAgents(s, w, { StrategyDefect, StrategyTitForTat });
    s.Agents[0].Score = 4;
    s.Random.script({ 0, 2 }); // agent 2 has no strategy
    PlayGame(s, w);
    QCOMPARE(s.GamesPlayed, 1);
    QCOMPARE(w.field(Field::Iterations), std::string("1"));
    QCOMPARE(w.pumps, 2); // the reset's pump and the game's
    QCOMPARE(s.Agents[0].Score, 4); // no payoff for a non-move
    QCOMPARE(s.Agents[2].Score, 0);
    QCOMPARE(s.Agents[2].LastMove, Unset);
    QCOMPARE(s.GlobalLast[2], Unset);
    QCOMPARE(w.tokens[0].hint, std::string("0 Andy D 4"));
    QCOMPARE(w.tokens[2].hint, std::string("2 Charles 0")); // no letter to show
    // Highest 4 and lowest 0 give a span of 6 and a distance of 4.
    QCOMPARE(w.tokens[0].fill, ScoreColor(6, 4)); // recoloured all the same

    // The Unset left in the global history is met kindly by TitForTat later on.
    s.MemoryGlobal = true;
    QCOMPARE(ChooseMove(s, 1, 2), 0);
}

namespace {

// Counts the hints a rendered game writes: an override of a member NullWindow leaves
// virtual must still be called on the NullWindow path.
class HintCountingWindow : public NullWindow
{
public:
    int hints = 0;
    void setTokenHint(int, const std::string&) override { ++hints; }
};

} // namespace

void TestGame::nullWindowPlaysTheSameGames_data()
{
    QTest::addColumn<bool>("global");
    QTest::addColumn<bool>("render");
    QTest::newRow("local memory") << false << false;
    QTest::newRow("global memory") << true << false;
    QTest::newRow("rendered") << false << true;
}

// PlayGame has a NullWindow overload for loops without a screen; it must play exactly
// the games the WindowPort version plays.
void TestGame::nullWindowPlaysTheSameGames()
{
    QFETCH(bool, global);
    QFETCH(bool, render);

    SimState viaPort;
    FakeWindow port;
    port.render = render;
    SimState direct;
    // The variable keeps its derived type so that PlayGame(direct, null) resolves to the
    // NullWindow overload, the nearer base class. Through a WindowPort reference both sides would
    // run the same version and the comparison would prove nothing.
    HintCountingWindow null;
    null.render = render;
    const std::int32_t mix[] = { StrategyCooperate, StrategyDefect, StrategyAlternate, StrategyRandom,
        StrategyTitForTat, StrategyTitForTwoTats };
    // Both states need the same seed and then the same calls in the same order, because creation,
    // games and evolution all take from the stream. A single extra draw on one side would send the
    // two runs apart.
    for (SimState* s : { &viaPort, &direct }) {
        s->Random.seed(77);
        s->MemoryGlobal = global;
    }
    test::StartFresh(viaPort, port, 77);
    ResetPopulation(direct, null);
    for (int i = 0; i < AgentCount; ++i) {
        CreateAgent(viaPort, port, mix[i % 6]);
        CreateAgent(direct, null, mix[i % 6]);
    }
    for (int game = 1; game <= 3000; ++game) {
        PlayGame(viaPort, port);
        PlayGame(direct, null);
        if (game % 100 == 0) {
            Evolve(viaPort, port);
            Evolve(direct, null);
        }
    }
    QCOMPARE(direct.GamesPlayed, viaPort.GamesPlayed);
    // Equal draw counts also catch a path that takes a surplus value at the very end, where it
    // could no longer change a result.
    QCOMPARE(direct.Random.draws(), viaPort.Random.draws());
    for (int i = 0; i < AgentCount; ++i) {
        QCOMPARE(direct.Agents[i].Strategy, viaPort.Agents[i].Strategy);
        QCOMPARE(direct.Agents[i].Score, viaPort.Agents[i].Score);
        QCOMPARE(direct.Agents[i].LastMove, viaPort.Agents[i].LastMove);
        QCOMPARE(direct.Agents[i].PrevMove, viaPort.Agents[i].PrevMove);
        QCOMPARE(direct.GlobalLast[i], viaPort.GlobalLast[i]);
        QCOMPARE(direct.GlobalPrev[i], viaPort.GlobalPrev[i]);
    }
    // Rendered, that is two hints a game for 3000 games plus 25, or 6025; unrendered, just the 25.
    // A count without the 6000 would mean that the NullWindow path skips the virtual call.
    QCOMPARE(null.hints, render ? 2 * 3000 + AgentCount : AgentCount); // the reset's hints too
}

void TestGame::playGameReturnsThePairAndTheirMoves_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<bool>("global");
    QTest::addColumn<bool>("viaPort");
    QTest::newRow("seed 1, local") << 1u << false << false;
    QTest::newRow("seed 77, global") << 77u << true << false;
    QTest::newRow("seed 4242, local, through WindowPort") << 4242u << false << true;
    QTest::newRow("seed 9, global, through WindowPort") << 9u << true << true;
}

// What PlayGame returns is the game it played: the two agents whose histories moved
// and scores rose, and the moves now in their LastMove.
void TestGame::playGameReturnsThePairAndTheirMoves()
{
    QFETCH(quint32, seed);
    QFETCH(bool, global);
    QFETCH(bool, viaPort);

    SimState s;
    FakeWindow port;
    NullWindow null;
    // Serves the calls that accept any window. The cast gives both branches of the conditional a
    // common type, as FakeWindow and NullWindow are different classes.
    WindowPort& w = viaPort ? static_cast<WindowPort&>(port) : null;
    s.Random.seed(seed);
    ResetPopulation(s, w);
    s.MemoryGlobal = global;
    const std::int32_t mix[] = { StrategyCooperate, StrategyDefect, StrategyAlternate, StrategyRandom,
        StrategyTitForTat, StrategyTitForTwoTats };
    for (int i = 0; i < AgentCount; ++i)
        CreateAgent(s, w, mix[i % 6]);
    int cooperative = 0;
    for (int game = 1; game <= 500; ++game) {
        const SimState before = s;
        // Passes the concrete objects and not w: the overload is chosen from the static type, so w
        // would select the WindowPort version in all rows.
        const GameResult r = viaPort ? PlayGame(s, port) : PlayGame(s, null);
        QVERIFY(r.A >= 0 && r.A < AgentCount && r.B >= 0 && r.B < AgentCount && r.A != r.B);
        QCOMPARE(r.MoveA, s.Agents[r.A].LastMove);
        QCOMPARE(r.MoveB, s.Agents[r.B].LastMove);
        QCOMPARE(r.MoveA, s.GlobalLast[r.A]);
        QCOMPARE(r.MoveB, s.GlobalLast[r.B]);
        for (int i = 0; i < AgentCount; ++i) {
            if (i == r.A || i == r.B) {
                QCOMPARE(s.Agents[i].PrevMove, before.Agents[i].LastMove);
            } else {
                QCOMPARE(s.Agents[i].Score, before.Agents[i].Score);
                QCOMPARE(s.Agents[i].LastMove, before.Agents[i].LastMove);
                QCOMPARE(s.Agents[i].PrevMove, before.Agents[i].PrevMove);
            }
        }
        const Payoff pay = PayoffFor(s.Payoffs, r.MoveA, r.MoveB);
        QCOMPARE(s.Agents[r.A].Score - before.Agents[r.A].Score, pay.A);
        QCOMPARE(s.Agents[r.B].Score - before.Agents[r.B].Score, pay.B);
        cooperative += int { r.MoveA == Cooperate } + int { r.MoveB == Cooperate };
        // Evolve runs after the comparisons, and the next snapshot is taken after it. Its
        // replacement of an agent is thus never mistaken for something the game did.
        if (game % 100 == 0)
            Evolve(s, w);
    }
    // Both moves occur: a table that always returned one of them would not pass.
    QVERIFY(cooperative > 0 && cooperative < 1000);
}

// Expands to a main that creates no application object. The slots defined further down still run,
// since the test finds them through the class's meta-object.
QTEST_APPLESS_MAIN(TestGame)
namespace {

// The draws as the user's page defines them: x(k+1) = a x(k) + c mod 2^64 from x(0) =
// the seed, draw k = x(k) div 2^33. Written out here rather than taken from
// RandomSource, so that the page's formula is what is checked.
std::vector<std::int32_t> DocumentedDraws(std::uint64_t seed, int count)
{
    std::vector<std::int32_t> draws;
    std::uint64_t x = seed;
    for (int k = 0; k < count; ++k) {
        // Unsigned arithmetic wraps at 2^64, which is the modulus of the formula. The state
        // advances before the value is taken, so the first draw comes from x(1) and not from the
        // seed itself.
        x = 6364136223846793005u * x + 1442695040888963407u;
        // Shifting by 33 leaves the upper 31 bits, so the value fits a signed 32-bit integer and
        // is never negative.
        draws.push_back(static_cast<std::int32_t>(x >> 33));
    }
    return draws;
}

// One expected game: the pair in drawing order, their moves after noise, and their total scores
// after the game rather than its payoffs. Slot 18, for instance, shows 6 in the fifth game: 5 from
// the fourth and 1 from this one.
struct ExampleGame
{
    int a, b, moveA, moveB, scoreA, scoreB;
};

} // namespace

Q_DECLARE_METATYPE(std::vector<ExampleGame>)

void TestGame::workedExampleOfTheUsersPage_data()
{
    QTest::addColumn<bool>("global");
    QTest::addColumn<double>("noise");
    QTest::addColumn<std::vector<ExampleGame>>("games");
    // Counts from the seed, so it includes the 10 values that the five TitForTat agents took when
    // created. Without noise that makes 10 + 5 * 2 + 1 redraw = 21.
    QTest::addColumn<int>("draws"); // after the games
    // Game 3 is where the memories part: slot 11 has not played, so its history
    // holds cooperation, while its record holds Defect's initial 1.
    QTest::newRow("local memory") << false << 0.0
                                  << std::vector<ExampleGame> { { 0, 4, 0, 0, 3, 3 }, { 10, 1, 1, 0, 5, 0 },
                                         { 20, 11, 1, 1, 1, 1 }, { 6, 18, 0, 1, 0, 5 },
                                         { 21, 18, 1, 1, 1, 6 } }
                                  << 21; // game 3 drew B twice
    // Slot 20 now reads the 0 in slot 11's history, cooperates and earns 0 against 5. In the fifth
    // game slot 21 still defects, because slot 18's defection in the fourth has reached the
    // history by then.
    QTest::newRow("global memory") << true << 0.0
                                   << std::vector<ExampleGame> { { 0, 4, 0, 0, 3, 3 }, { 10, 1, 1, 0, 5, 0 },
                                          { 20, 11, 0, 1, 0, 5 }, { 6, 18, 0, 1, 0, 5 },
                                          { 21, 18, 1, 1, 1, 6 } }
                                   << 21;
    // Noise 0.5: draws 13 and 14 flip both cooperations of game 1; game 2 draws its
    // pair from 15 to 17, and 18 and 19 flip nothing.
    QTest::newRow("local memory, noise 0.5")
        << false << 0.5 << std::vector<ExampleGame> { { 0, 4, 1, 1, 1, 1 }, { 20, 11, 1, 1, 1, 1 } } << 19;
}

// The worked examples of the model's text (dist/model.man, docs/model.md), written for someone who
// reimplements the model: seed 6, C=10,D=10,TT=5, Evolve on. If the model changes
// what it plays, the page must change with it.
void TestGame::workedExampleOfTheUsersPage()
{
    QFETCH(bool, global);
    QFETCH(double, noise);
    QFETCH(std::vector<ExampleGame>, games);
    QFETCH(int, draws);

    const std::vector<std::int32_t> firstDraws { 318282311, 1176715502, 1854437493, 625131039, 1835148284,
        426854315, 1992994566, 1315588836, 1340864914, 2056757079, 661599575, 834468754, 985483210, 892848526,
        1924791895, 1097392820, 2106889261, 1201185381, 1441613043, 358977421, 1670156443 };
    // Checks the formula against written-out values, and the loop below checks RandomSource
    // against the same ones. A mismatch therefore tells whether the formula or the source has
    // changed.
    QCOMPARE(DocumentedDraws(6, 21), firstDraws);
    RandomSource source(6);
    for (std::int32_t draw : firstDraws)
        QCOMPARE(source.next(), draw);

    SimState s;
    NullWindow w;
    s.Random.seed(6);
    ResetPopulation(s, w);
    for (const auto& [code, count] : { std::pair { StrategyCooperate, 10 }, std::pair { StrategyDefect, 10 },
             std::pair { StrategyTitForTat, 5 } }) {
        for (int k = 0; k < count; ++k)
            CreateAgent(s, w, code);
    }
    s.MemoryGlobal = global;
    // Noise 0.5 gives the threshold 2^30 = 1073741824. Draws 13 and 14 (985483210 and 892848526)
    // lie below it and flip; draws 18 and 19 (1201185381 and 1441613043) lie above it.
    s.NoiseBelow = NoiseThreshold(noise);
    // The parity of the first ten draws, last move before previous move: 318282311 is odd and
    // 1176715502 even, so slot 20 starts with 1, 0. The TitForTat agents hold slots 20 to 24
    // because they are created last.
    const int initial[5][2] = { { 1, 0 }, { 1, 1 }, { 0, 1 }, { 0, 0 }, { 0, 1 } };
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(s.Agents[20 + i].LastMove, initial[i][0]);
        QCOMPARE(s.Agents[20 + i].PrevMove, initial[i][1]);
    }
    // Neither the reset nor the twenty Cooperate and Defect agents may draw, or the first game
    // would not begin at draw 11.
    QCOMPARE(s.Random.draws(), std::uint64_t { 10 });

    for (std::size_t g = 0; g < games.size(); ++g) {
        const ExampleGame& want = games[g];
        // Slots are draws mod 25: draws 11 and 12, 661599575 and 834468754, give 0 and 4. In the
        // noiseless third game draws 15 and 16 both give 20, so draw 17 supplies B = 11.
        const GameResult r = PlayGame(s, w);
        QCOMPARE(r.A, want.a);
        QCOMPARE(r.B, want.b);
        QCOMPARE(r.MoveA, want.moveA);
        QCOMPARE(r.MoveB, want.moveB);
        QCOMPARE(s.Agents[r.A].Score, want.scoreA);
        QCOMPARE(s.Agents[r.B].Score, want.scoreB);
    }
    QCOMPARE(s.Random.draws(), static_cast<std::uint64_t>(draws));
    if (global || noise > 0)
        return; // the page follows Local memory without noise to game 100

    while (s.GamesPlayed < 100)
        PlayGame(s, w);
    RankByScore(s);
    // The ranking runs from the highest score down. Slots 2 and 4 tie at 3, and the order within
    // the tie matters, since the last place decides which agent Evolve replaces.
    QCOMPARE(s.Ranking[23].Index, 2);
    QCOMPARE(s.Ranking[23].Score, 3);
    QCOMPARE(s.Ranking[24].Index, 4);
    QCOMPARE(s.Ranking[24].Score, 3);
    const std::uint64_t before = s.Random.draws();
    // The vector counts from 0, so next[before] is the first value not yet drawn. Computing the
    // three values ahead of Evolve ties its outcome to the formula.
    const std::vector<std::int32_t> next = DocumentedDraws(6, static_cast<int>(before) + 3);
    QCOMPARE(next[before], 1257937053);
    QCOMPARE(next[before + 1], 109649104);
    QCOMPARE(next[before + 2], 1421924585);
    Evolve(s, w);
    QCOMPARE(s.Agents[4].Strategy, std::int32_t { StrategyRandom });
    // The second and third values set the new agent's starting moves by parity: 109649104 is even
    // and gives 0, 1421924585 is odd and gives 1.
    QCOMPARE(s.Agents[4].LastMove, 0);
    QCOMPARE(s.Agents[4].PrevMove, 1);
    // The replaced slot keeps its score of 3; only its strategy and moves are new.
    QCOMPARE(s.Agents[4].Score, 3);
    QCOMPARE(s.Random.draws(), before + 3);
}

#include "tst_game.moc"
