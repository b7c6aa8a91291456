// SPDX-License-Identifier: MIT
#include "model/Model.h"
#include "run/RunController.h"
#include "tests/common/FakeWindow.h"
#include "tests/common/Population.h"

#include <QtTest>

#include <algorithm>

using namespace velmora;
using velmora::test::FakeWindow;

namespace {

// A full population on a fake window whose scripted clicks fire at game counts.
struct Bench
{
    SimState s;
    FakeWindow w;

    // By default a mix of all six strategies that keeps the scores apart and draws
    // from the random source; an empty list leaves the population empty.
    explicit Bench(int stopAtIndex = 0, std::vector<std::int32_t> codes = { 0, 1, 2, 3, 4, 5 })
    {
        test::StartFresh(s, w, 7);
        for (int i = 0; !codes.empty() && s.NextAgent < AgentCount; ++i)
            CreateAgent(s, w, codes[i % codes.size()]);
        w.stopAt = stopAtIndex;
        w.render = false;
        w.counter = [this] { return s.GamesPlayed; };
    }

    std::int64_t scoreSum() const
    {
        std::int64_t sum = 0;
        for (const TAgent& a : s.Agents)
            sum += a.Score;
        return sum;
    }

    // Runs `action` inside the pump of the game that brings GamesPlayed to `count`.
    void at(int count, std::function<void()> action) { w.at(count, std::move(action)); }
    void run() { ButtonRunClick(s, w); }
    int evolutions() const { return int(std::count(w.log.begin(), w.log.end(), "repaint")); }
};

} // namespace

class TestRun : public QObject
{
    Q_OBJECT

private slots:
    void runStopsAtTheLimitAndPlaysOneClosingGame_data();
    void runStopsAtTheLimitAndPlaysOneClosingGame();
    void runOnAPopulationThatIsNotFullOnlyCloses();
    void everyRunAddsTheCurrentSumOfScores();
    void runTicksRenderForTheClosingGame();
    void evolveFollowsLoopGamesThatReachAMultipleOfItsInterval_data();
    void evolveFollowsLoopGamesThatReachAMultipleOfItsInterval();
    void stopDuringAnEvolvingGameStillEvolves();
    void stepDuringARunEndsItTwoGamesLater();
    void stepAndStopWhileIdle();
    void nestedRunAtALowerLimitEndsBothLevels();
    void resetDuringARunGoesOnFromZero();
    void memoryModeIsReadOnlyByRun();
    void closeDuringNestedRunsWaitsForTheOutermost();
    void closeWhileIdleClosesAtOnce();
    void runClicksNeverNestDeeperThanTheLimit();
    void cooperativeMovesCountEveryGameSinceTheReset_data();
    void cooperativeMovesCountEveryGameSinceTheReset();
};

void TestRun::runStopsAtTheLimitAndPlaysOneClosingGame_data()
{
    QTest::addColumn<int>("stopAtIndex");
    QTest::addColumn<int>("stepsBefore");
    QTest::addColumn<int>("runsBefore");
    QTest::addColumn<int>("gamesAfter");

    QTest::newRow("50k, start item, fresh population") << 5 << 0 << 0 << 50001;
    QTest::newRow("1k fresh") << 0 << 0 << 0 << 1001;
    QTest::newRow("1k again: no loop game") << 0 << 0 << 1 << 1002;
    QTest::newRow("1k a third time") << 0 << 0 << 2 << 1003;
    QTest::newRow("steps count toward the limit") << 0 << 999 << 0 << 1001;
    QTest::newRow("steps beyond the limit") << 0 << 1200 << 0 << 1201;
    QTest::newRow("no item selected keeps the start limit 5000") << -1 << 0 << 0 << 5001;
}

void TestRun::runStopsAtTheLimitAndPlaysOneClosingGame()
{
    QFETCH(int, stopAtIndex);
    QFETCH(int, stepsBefore);
    QFETCH(int, runsBefore);
    QFETCH(int, gamesAfter);

    // All Cooperate: every game pays 6 points, so the sum at any moment is known.
    Bench b(stopAtIndex, { StrategyCooperate });
    for (int i = 0; i < stepsBefore; ++i)
        ButtonStepClick(b.s, b.w);
    for (int i = 0; i < runsBefore; ++i)
        b.run();
    const auto totalBefore = b.s.TotalScore;

    b.run();
    QCOMPARE(b.s.GamesPlayed, gamesAfter);
    // The closing steps add the sum of the scores before the closing game.
    QCOMPARE(b.s.TotalScore - totalBefore, std::int64_t { 6 } * (gamesAfter - 1));
    QCOMPARE(b.w.field(Field::TotalScore), std::to_string(b.s.TotalScore));
    QCOMPARE(b.w.field(Field::Iterations), std::to_string(gamesAfter));
    QCOMPARE(b.s.RunDepth, 0);
}

void TestRun::runOnAPopulationThatIsNotFullOnlyCloses()
{
    Bench b(0, {});
    test::CreateAgents(b.s, b.w, { StrategyDefect, StrategyDefect });
    b.s.Agents[0].Score = 7;
    b.s.Agents[1].Score = 5;
    b.w.log.clear();
    b.run();
    QCOMPARE(b.s.GamesPlayed, 1);
    QCOMPARE(b.s.TotalScore, 12);
    QCOMPARE(b.w.field(Field::TotalScore), std::string("12"));
    QVERIFY(b.w.render);
    // No loop and so no loop repaint: the only repaint is the closing game's own.
    QCOMPARE(b.w.log, (std::vector<std::string> { "total 12", "tick", "repaint" }));
}

void TestRun::everyRunAddsTheCurrentSumOfScores()
{
    Bench b(0);
    b.run();
    const std::int64_t first = b.scoreSum(); // includes the closing game
    const std::int64_t firstTotal = b.s.TotalScore;
    QVERIFY(firstTotal < first);
    b.w.stopAt = 1;
    b.run();
    const std::int64_t sumBeforeSecondClose = b.s.TotalScore - firstTotal;
    QVERIFY(sumBeforeSecondClose > first);
    QCOMPARE(b.s.TotalScore, firstTotal + sumBeforeSecondClose);

    // A third Run at the same limit plays no loop game and adds the sum once more.
    const std::int64_t sum = b.scoreSum();
    const std::int64_t total = b.s.TotalScore;
    b.run();
    QCOMPARE(b.s.TotalScore, total + sum);
}

void TestRun::runTicksRenderForTheClosingGame()
{
    Bench b(0);
    b.w.render = false;
    b.run();
    QVERIFY(b.w.render);
    QCOMPARE(b.w.renderTicks, 1);
    QCOMPARE(b.w.lines.size(), std::size_t(1)); // only the closing game was drawn
}

void TestRun::evolveFollowsLoopGamesThatReachAMultipleOfItsInterval_data()
{
    QTest::addColumn<int>("every"); // Evolve's interval
    QTest::addColumn<int>("stepsBefore");
    QTest::addColumn<int>("evolutions");

    QTest::newRow("new population: games 100..1000") << 100 << 0 << 10;
    QTest::newRow("starting at 99: after the first game") << 100 << 99 << 10;
    QTest::newRow("a step reaching 100 brings none") << 100 << 100 << 9;
    QTest::newRow("a step reaching 999") << 100 << 999 << 1;
    QTest::newRow("every 7: games 7..994") << 7 << 0 << 142;
    QTest::newRow("every 1: every game") << 1 << 0 << 1000;
    QTest::newRow("every 300: games 300, 600, 900") << 300 << 0 << 3;
}

void TestRun::evolveFollowsLoopGamesThatReachAMultipleOfItsInterval()
{
    QFETCH(int, every);
    QFETCH(int, stepsBefore);
    QFETCH(int, evolutions);

    Bench b(0);
    b.w.evolve = true;
    b.s.EvolveEvery = every;
    for (int i = 0; i < stepsBefore; ++i)
        ButtonStepClick(b.s, b.w);
    b.w.log.clear();
    b.run();
    // Render is off in the loop: every repaint but the loop's last and the closing
    // game's comes from an evolution.
    QCOMPARE(b.evolutions() - 2, evolutions);
}

void TestRun::stopDuringAnEvolvingGameStillEvolves()
{
    Bench b(5);
    b.w.evolve = true;
    b.at(200, [&] { ButtonStopClick(b.s); });
    b.w.log.clear();
    b.run();
    QCOMPARE(b.s.GamesPlayed, 201);
    QCOMPARE(b.evolutions() - 2, 2); // after games 100 and 200
}

void TestRun::stepDuringARunEndsItTwoGamesLater()
{
    Bench b(5);
    b.at(500, [&] { ButtonStepClick(b.s, b.w); });
    b.run();
    QCOMPARE(b.s.GamesPlayed, 502);
}

void TestRun::stepAndStopWhileIdle()
{
    Bench partial(0, {});
    ButtonStepClick(partial.s, partial.w);
    QCOMPARE(partial.s.GamesPlayed, 0); // Step needs a full population
    QVERIFY(!partial.s.StepRequested);
    ButtonStopClick(partial.s);
    QVERIFY(partial.s.StopRequested);

    Bench b(0);
    ButtonStopClick(b.s);
    ButtonStepClick(b.s, b.w);
    QCOMPARE(b.s.GamesPlayed, 1);
    b.run(); // both flags were cleared before the loop
    QCOMPARE(b.s.GamesPlayed, 1001);
}

void TestRun::nestedRunAtALowerLimitEndsBothLevels()
{
    Bench b(5);
    int innerDepth = 0;
    std::int64_t sumAtInner = 0;
    b.at(1500, [&] {
        innerDepth = b.s.RunDepth + 1;
        sumAtInner = b.scoreSum();
        b.w.stopAt = 0; // "1k" selected, then Run clicked
        b.run();
    });
    b.run();
    QCOMPARE(innerDepth, 2);
    // Inner: no loop game, closing game 1501. Outer: loop ends, closing game 1502.
    QCOMPARE(b.s.GamesPlayed, 1502);
    QCOMPARE(b.s.StopAt, 1000);
    QVERIFY(b.s.TotalScore > 2 * sumAtInner);
    QCOMPARE(b.w.renderTicks, 2);
}

void TestRun::resetDuringARunGoesOnFromZero()
{
    Bench b(0);
    b.w.evolve = true;
    bool evolvedAtZero = false;
    b.at(300, [&] {
        ResetPopulation(b.s, b.w); // the Reset button, nested in the game's pump
        b.at(1, [&] {
            // First game after the reset: the evolution at count 0 gave Ynez a strategy.
            evolvedAtZero = b.s.Agents[24].Strategy != Unset && b.s.Agents[23].Strategy == Unset;
        });
        b.at(5, [&] { CreateAgent(b.s, b.w, StrategyDefect); }); // creation works again
    });
    b.run();
    QVERIFY(evolvedAtZero);
    QCOMPARE(b.s.GamesPlayed, 1001);
    QCOMPARE(b.s.Agents[0].Strategy, std::int32_t(StrategyDefect));
    QCOMPARE(b.s.NextAgent, 1);
    QVERIFY(!b.s.PopulationFull);
    QCOMPARE(b.s.RunDepth, 0);
}

void TestRun::memoryModeIsReadOnlyByRun()
{
    Bench b(0);
    b.w.memory = 1;
    ButtonStepClick(b.s, b.w);
    QVERIFY(!b.s.MemoryGlobal); // Step before any Run plays with Local memory
    b.at(1100, [&] {
        QVERIFY(b.s.MemoryGlobal);
        b.w.memory = 0; // selecting Local during the run changes nothing yet
    });
    b.at(1200, [&] { QVERIFY(b.s.MemoryGlobal); });
    b.w.stopAt = 1; // 2k
    b.run();
    QVERIFY(b.s.MemoryGlobal);
    b.run();
    QVERIFY(!b.s.MemoryGlobal);
}

void TestRun::closeDuringNestedRunsWaitsForTheOutermost()
{
    Bench b(8);
    bool mayCloseNow = true;
    b.at(10, [&] { b.run(); });
    b.at(20, [&] { b.run(); });
    b.at(30, [&] {
        QCOMPARE(b.s.RunDepth, 3);
        mayCloseNow = RequestClose(b.s);
        b.w.stopAt = 0; // a Run clicked while closing is ignored
        b.run();
    });
    b.run();
    QVERIFY(!mayCloseNow);
    QCOMPARE(b.w.closes, 1);
    QCOMPARE(b.w.log.back(), std::string("close")); // after every closing step
    QCOMPARE(b.w.renderTicks, 3); // three levels, three closing games
    QCOMPARE(b.s.GamesPlayed, 33);
    QCOMPARE(b.s.StopAt, 500000);
    QCOMPARE(b.s.RunDepth, 0);
    QVERIFY(!RunInProgress(b.s));
}

void TestRun::closeWhileIdleClosesAtOnce()
{
    Bench b(0);
    QVERIFY(RequestClose(b.s));
    QVERIFY(!b.s.CloseRequested);
    b.run();
    QCOMPARE(b.w.closes, 0);
}

void TestRun::runClicksNeverNestDeeperThanTheLimit()
{
    Bench b(0);
    int clicksLeft = 10000;
    int deepest = 0;
    // All queued clicks are pending at once: each pump hands the next one to its
    // handler, which nests a run whose own pump takes the following clicks.
    b.w.everyPump = [&] {
        deepest = std::max(deepest, b.s.RunDepth);
        while (clicksLeft > 0) {
            --clicksLeft;
            b.run();
        }
    };
    b.run();
    QCOMPARE(clicksLeft, 0);
    QCOMPARE(deepest, MaxRunDepth);
    QCOMPARE(b.s.RunDepth, 0);
    // Every accepted level played its closing game.
    QVERIFY(b.w.renderTicks >= MaxRunDepth);
}


namespace {

// Where each run's loop ended, as the observer is told.
class LoopEnds : public RunObserver
{
public:
    void sampleRun(const SimState&) override { }
    void runEnded(const SimState& s) override { ends.emplace_back(s.GamesPlayed, s.CooperativeMoves); }
    std::vector<std::pair<std::int32_t, std::int64_t>> ends;
};

} // namespace

void TestRun::cooperativeMovesCountEveryGameSinceTheReset_data()
{
    QTest::addColumn<int>("code"); // the whole population's strategy
    QTest::addColumn<int>("resetAt"); // a Reset nested in the run at this game; -1: none
    QTest::addColumn<int>("perGame"); // cooperative moves a game of the full population makes

    QTest::newRow("all cooperate") << int { StrategyCooperate } << -1 << 2;
    QTest::newRow("all defect") << int { StrategyDefect } << -1 << 0;
    // After the reset nobody holds a strategy: no move cooperates, and the count
    // starts again from 0 with the games.
    QTest::newRow("all cooperate, reset during the run") << int { StrategyCooperate } << 300 << 0;
}

// The whole run's share is CooperativeMoves over 2 x GamesPlayed: the count takes in
// Step's games, the loop's and the closing game, and goes back to 0 with the games,
// also for a Reset in the pump of a game, which must not carry that game's moves over.
// The observer hears of the loop's end before the closing game.
void TestRun::cooperativeMovesCountEveryGameSinceTheReset()
{
    QFETCH(int, code);
    QFETCH(int, resetAt);
    QFETCH(int, perGame);

    Bench b(0, { code });
    for (int i = 0; i < 3; ++i)
        ButtonStepClick(b.s, b.w);
    if (resetAt >= 0)
        b.at(resetAt, [&] { ResetPopulation(b.s, b.w); });
    LoopEnds observer;
    ButtonRunClick(b.s, b.w, &observer);
    QCOMPARE(b.s.GamesPlayed, 1001);
    QCOMPARE(b.s.CooperativeMoves, std::int64_t { perGame } * b.s.GamesPlayed);
    QCOMPARE(observer.ends.size(), std::size_t { 1 });
    QCOMPARE(observer.ends[0].first, 1000);
    QCOMPARE(observer.ends[0].second, std::int64_t { perGame } * 1000);
    ResetPopulation(b.s, b.w);
    QCOMPARE(b.s.CooperativeMoves, std::int64_t { 0 });
}

QTEST_APPLESS_MAIN(TestRun)
#include "tst_run.moc"
