#include "model/Model.h"
#include "tests/common/FakeWindow.h"
#include "tests/common/Population.h"

#include <QtTest>

#include <limits>

using namespace velmora;
using velmora::test::FakeWindow;

Q_DECLARE_METATYPE(velmora::TColor)

class TestPopulation : public QObject
{
    Q_OBJECT

private slots:
    void scoreColorRamp_data();
    void scoreColorRamp();
    void scoreColorNeverOverflows();

    void twentyFifthAgentShowsFullAndTwentySixthIsIgnored();
    void resetRestoresEmptyPopulationAndKeepsGlobalHistories();
    void resetInTheMiddleOfBuildingStartsAgainAtSlotZero();
    void createAgentKeepsTheSlotsScore();
    void initialMovesAndDrawsPerStrategy_data();
    void initialMovesAndDrawsPerStrategy();
    void randomBelowZeroDrawsNothing();
};

void TestPopulation::scoreColorRamp_data()
{
    QTest::addColumn<int>("range");
    QTest::addColumn<int>("value");
    QTest::addColumn<TColor>("expected");

    QTest::newRow("lowest on a fixed range is black") << 1500 << 0 << Rgb(0, 0, 0);
    QTest::newRow("lowest on the smallest range is black") << 2 << 0 << Rgb(0, 0, 0);
    QTest::newRow("3,1 cyan-green") << 3 << 1 << Rgb(0, 255, 170);
    QTest::newRow("4,1 blue-cyan") << 4 << 1 << Rgb(0, 192, 255);
    QTest::newRow("4,2 green-yellow") << 4 << 2 << Rgb(128, 255, 0);
    QTest::newRow("1500,1000 position 1194") << 1500 << 1000 << Rgb(255, 85, 0);
    QTest::newRow("1500,1500 position 1792 magenta") << 1500 << 1500 << Rgb(255, 0, 255);
    QTest::newRow("position 255 blue") << 1792 << 255 << Rgb(0, 0, 255);
    QTest::newRow("position 256 blue") << 1792 << 256 << Rgb(0, 0, 255);
    QTest::newRow("position 1279 red") << 1792 << 1279 << Rgb(255, 0, 0);
    QTest::newRow("position 1280 red") << 1792 << 1280 << Rgb(255, 0, 0);
    QTest::newRow("position 1791 white") << 1792 << 1791 << Rgb(255, 255, 255);
    QTest::newRow("position 2047 white") << 1792 << 2047 << Rgb(255, 255, 255);
    QTest::newRow("position 2048 magenta again") << 1792 << 2048 << Rgb(255, 0, 255);
    QTest::newRow("spread 3581 just short of white") << 3583 << 3581 << Rgb(255, 254, 255);
    QTest::newRow("spread 3582 white") << 3584 << 3582 << Rgb(255, 255, 255);
    QTest::newRow("TColor byte order") << 1792 << 1100 << TColor { 0x0000B3FF };
}

void TestPopulation::scoreColorRamp()
{
    QFETCH(int, range);
    QFETCH(int, value);
    QFETCH(TColor, expected);
    QCOMPARE(ScoreColor(range, value), expected);
}

void TestPopulation::scoreColorNeverOverflows()
{
    // value * 1792 exceeds 32 bits here; the sanitizer build traps on a signed overflow.
    const TColor c = ScoreColor(2, std::numeric_limits<std::int32_t>::max());
    QCOMPARE(c & 0xFFu, 255u); // red
    QCOMPARE((c >> 16) & 0xFFu, 255u); // blue: last segment
    QCOMPARE(
        ScoreColor(std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max() - 2),
        Rgb(255, 255, 255));
}

void TestPopulation::twentyFifthAgentShowsFullAndTwentySixthIsIgnored()
{
    SimState s;
    FakeWindow w;
    test::StartFresh(s, w);
    for (int i = 0; i < 24; ++i) {
        CreateAgent(s, w, StrategyDefect);
        QCOMPARE(w.field(Field::NextAgent), std::to_string(i + 1));
        QVERIFY(!s.PopulationFull);
    }
    CreateAgent(s, w, StrategyCooperate);
    QCOMPARE(w.field(Field::NextAgent), std::string("FULL"));
    QVERIFY(s.PopulationFull);
    QCOMPARE(s.NextAgent, 25);
    QCOMPARE(s.Agents[24].Strategy, std::int32_t(StrategyCooperate));
    QCOMPARE(w.tokens[24].ring, clRed);

    const auto agentsBefore = s.Agents;
    const auto drawsBefore = s.Random.draws();
    CreateAgent(s, w, StrategyRandom);
    QCOMPARE(w.field(Field::NextAgent), std::string("FULL"));
    QCOMPARE(s.NextAgent, 25);
    QCOMPARE(s.Random.draws(), drawsBefore);
    for (int i = 0; i < AgentCount; ++i)
        QCOMPARE(s.Agents[i].Strategy, agentsBefore[i].Strategy);
}

void TestPopulation::resetRestoresEmptyPopulationAndKeepsGlobalHistories()
{
    SimState s;
    FakeWindow w;
    test::StartFresh(s, w);
    test::FillWith(s, w, StrategyDefect);
    for (int i = 0; i < 50; ++i)
        PlayGame(s, w);
    s.TotalScore = 1234;
    const auto globalLast = s.GlobalLast;
    const auto globalPrev = s.GlobalPrev;
    const int pumps = w.pumps;

    ResetPopulation(s, w);

    QCOMPARE(w.pumps, pumps + 1); // ends by letting events through
    for (int i = 0; i < AgentCount; ++i) {
        QCOMPARE(s.Agents[i].Strategy, Unset);
        QCOMPARE(s.Agents[i].LastMove, Unset);
        QCOMPARE(s.Agents[i].PrevMove, Unset);
        QCOMPARE(s.Agents[i].Score, 0);
        QCOMPARE(w.tokens[i].ring, clBlack);
    }
    QCOMPARE(w.tokens[24].hint, std::string("24 Ynez 0"));
    QCOMPARE(w.tokens[0].hint, std::string("0 Andy 0"));
    QCOMPARE(w.field(Field::NextAgent), std::string("0"));
    QCOMPARE(w.field(Field::TotalScore), std::string("0"));
    QCOMPARE(w.field(Field::Iterations), std::string("0"));
    QCOMPARE(s.NextAgent, 0);
    QCOMPARE(s.GamesPlayed, 0);
    QCOMPARE(s.TotalScore, 0);
    QVERIFY(!s.PopulationFull);
    QVERIFY(s.GlobalLast == globalLast); // only games write the global histories
    QVERIFY(s.GlobalPrev == globalPrev);
    QCOMPARE(s.GlobalLast[0] + s.GlobalLast[1] + s.GlobalLast[2], 3); // all Defect played 1

    // A fresh state starts with cooperation in every global entry.
    SimState fresh;
    for (int i = 0; i < AgentCount; ++i)
        QCOMPARE(fresh.GlobalLast[i] + fresh.GlobalPrev[i], 0);
}

void TestPopulation::resetInTheMiddleOfBuildingStartsAgainAtSlotZero()
{
    SimState s;
    FakeWindow w;
    test::StartFresh(s, w);
    test::CreateAgents(s, w, { StrategyDefect, StrategyDefect, StrategyDefect });
    ResetPopulation(s, w);
    CreateAgent(s, w, StrategyCooperate);
    QCOMPARE(s.Agents[0].Strategy, std::int32_t(StrategyCooperate));
    QCOMPARE(s.Agents[1].Strategy, Unset);
    QCOMPARE(w.field(Field::NextAgent), std::string("1"));
}

void TestPopulation::createAgentKeepsTheSlotsScore()
{
    SimState s;
    FakeWindow w;
    test::StartFresh(s, w);
    s.Agents[0].Score = 1000; // left by games on an incomplete population
    w.tokens[0].hint = "untouched";
    CreateAgent(s, w, StrategyTitForTat);
    QCOMPARE(s.Agents[0].Score, 1000);
    QCOMPARE(w.tokens[0].fill, Rgb(255, 85, 0)); // ScoreColor(1500, 1000)
    QCOMPARE(w.tokens[0].ring, clOrange);
    QCOMPARE(w.tokens[0].hint, std::string("untouched"));

    CreateAgent(s, w, StrategyTitForTat);
    QCOMPARE(w.tokens[1].fill, clBlack); // score 0 after a reset
}

void TestPopulation::initialMovesAndDrawsPerStrategy_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("draws");
    QTest::addColumn<int>("lastMove");
    QTest::addColumn<int>("prevMove");
    QTest::addColumn<TColor>("ring");

    // Scripted draws 3 then 4: LastMove = 3 mod 2 = 1 is drawn first, PrevMove = 0.
    QTest::newRow("Cooperate") << int(StrategyCooperate) << 0 << 0 << 0 << clRed;
    QTest::newRow("Defect") << int(StrategyDefect) << 0 << 1 << 1 << clBlue;
    QTest::newRow("Alternate") << int(StrategyAlternate) << 2 << 1 << 0 << clAqua;
    QTest::newRow("Random") << int(StrategyRandom) << 2 << 1 << 0 << clLime;
    QTest::newRow("TitForTat") << int(StrategyTitForTat) << 2 << 1 << 0 << clOrange;
    QTest::newRow("TitForTwoTats") << int(StrategyTitForTwoTats) << 2 << 1 << 0 << clYellow;
}

void TestPopulation::initialMovesAndDrawsPerStrategy()
{
    QFETCH(int, code);
    QFETCH(int, draws);
    QFETCH(int, lastMove);
    QFETCH(int, prevMove);
    QFETCH(TColor, ring);

    SimState s;
    FakeWindow w;
    test::StartFresh(s, w);
    s.Random.script({ 3, 4 });
    const auto before = s.Random.draws();
    CreateAgent(s, w, code);
    QCOMPARE(int(s.Random.draws() - before), draws);
    QCOMPARE(s.Agents[0].LastMove, lastMove);
    QCOMPARE(s.Agents[0].PrevMove, prevMove);
    QCOMPARE(w.tokens[0].ring, ring);
}

void TestPopulation::randomBelowZeroDrawsNothing()
{
    SimState s;
    s.Random.script({ 7 });
    QCOMPARE(RandomBelow(s, 0), 0);
    QCOMPARE(s.Random.draws(), 0u);
    QCOMPARE(RandomBelow(s, 5), 2); // 7 mod 5
    QCOMPARE(s.Random.draws(), 1u);
}

QTEST_APPLESS_MAIN(TestPopulation)
#include "tst_population.moc"
