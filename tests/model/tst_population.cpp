// SPDX-License-Identifier: MIT
#include "model/Model.h"
#include "tests/common/FakeWindow.h"
#include "tests/common/Population.h"

#include <QtTest>

#include <limits>

using namespace velmora;
using velmora::test::FakeWindow;

// Checks how the model builds, resets and colors a population, and how its random source hands out
// values. The population tests prepare a SimState and a FakeWindow with test::StartFresh, drive
// them through CreateAgent, PlayGame or ResetPopulation, then compare the state with what the
// window was told to show. Random moves are made predictable by scripting s.Random before the call
// under test, and the difference in draws() shows how many values that call used. The last tests
// work on the random source itself, where the order of seed, script and next calls decides the
// expected values.
Q_DECLARE_METATYPE(velmora::TColor)

class TestPopulation : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs a slot with the one of the same name plus _data and runs it once per row, so
    // both names must change together.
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
    void randomSourceValues_data();
    void randomSourceValues();
    void scriptedValuesComeFirstAndTheEngineGoesOnWhereItWas();
    void nextIfTakesTheValueOnlyWhenAsked();
};

void TestPopulation::scoreColorRamp_data()
{
    QTest::addColumn<int>("range");
    QTest::addColumn<int>("value");
    QTest::addColumn<TColor>("expected");

    // The expected colors fit position = value * 1792 / range, rounded down, on a ramp of seven
    // segments of 256 steps: black, blue, cyan, green, yellow, red, magenta, white. For 3,1 the
    // position is 597, which is 85 steps into the cyan to green segment, so blue has fallen to 255
    // - 85 = 170.
    QTest::newRow("lowest on a fixed range is black") << 1500 << 0 << Rgb(0, 0, 0);
    QTest::newRow("lowest on the smallest range is black") << 2 << 0 << Rgb(0, 0, 0);
    QTest::newRow("3,1 cyan-green") << 3 << 1 << Rgb(0, 255, 170);
    QTest::newRow("4,1 blue-cyan") << 4 << 1 << Rgb(0, 192, 255);
    QTest::newRow("4,2 green-yellow") << 4 << 2 << Rgb(128, 255, 0);
    QTest::newRow("1500,1000 position 1194") << 1500 << 1000 << Rgb(255, 85, 0);
    // A value equal to the range lands on 1792, one past the ramp's last position. The color then
    // starts the magenta to white segment again instead of staying white, and the rows for 2047
    // and 2048 show that this repeats every 256 positions.
    QTest::newRow("1500,1500 position 1792 magenta") << 1500 << 1500 << Rgb(255, 0, 255);
    // Neighboring segments share their end color, so positions 255 and 256 are both pure blue, as
    // 1279 and 1280 are both pure red. An error of one in the segment limits shows up in these
    // pairs.
    QTest::newRow("position 255 blue") << 1792 << 255 << Rgb(0, 0, 255);
    QTest::newRow("position 256 blue") << 1792 << 256 << Rgb(0, 0, 255);
    QTest::newRow("position 1279 red") << 1792 << 1279 << Rgb(255, 0, 0);
    QTest::newRow("position 1280 red") << 1792 << 1280 << Rgb(255, 0, 0);
    QTest::newRow("position 1791 white") << 1792 << 1791 << Rgb(255, 255, 255);
    QTest::newRow("position 2047 white") << 1792 << 2047 << Rgb(255, 255, 255);
    QTest::newRow("position 2048 magenta again") << 1792 << 2048 << Rgb(255, 0, 255);
    // Rounding down matters here: 3581 * 1792 / 3583 is just under 1791 and gives position 1790,
    // so green is 254. In the next row 3582 * 1792 / 3584 is exactly 1791, the first full white.
    QTest::newRow("spread 3581 just short of white") << 3583 << 3581 << Rgb(255, 254, 255);
    QTest::newRow("spread 3582 white") << 3584 << 3582 << Rgb(255, 255, 255);
    // Red sits in the lowest byte: position 1100 is 76 steps from yellow to red, so green is 255 -
    // 76 = 179 = 0xB3.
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
    // Only red and blue are compared, since both stay at 255 throughout the magenta to white
    // segment while green depends on the exact position.
    QCOMPARE(c & 0xFFu, 255u); // red
    QCOMPARE((c >> 16) & 0xFFu, 255u); // blue: last segment
    // Here the range is huge as well: the quotient falls just short of 1792 and rounds down to
    // 1791, which is white.
    QCOMPARE(
        ScoreColor(std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max() - 2),
        Rgb(255, 255, 255));
}

void TestPopulation::twentyFifthAgentShowsFullAndTwentySixthIsIgnored()
{
    SimState s;
    FakeWindow w;
    test::StartFresh(s, w);
    // The field shows the number of the next free slot, so it reads 1 after the first agent and 24
    // after the twenty-fourth. The population counts as full only once slot 24 is taken.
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

    // This is a copy, so it keeps the strategies as they were before the extra call.
    // StrategyRandom is used for that call because creating such an agent takes two random values,
    // which makes a creation that went ahead visible in the draw count too.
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
    // Set by hand so that the later check for zero does not depend on what the fifty games
    // happened to add up to.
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
    // Proves that the games really wrote the histories. Without it, the two comparisons above
    // would also hold if the arrays had stayed at their initial zeros.
    QCOMPARE(s.GlobalLast[0] + s.GlobalLast[1] + s.GlobalLast[2], 3); // all Defect played 1

    // A fresh state starts with cooperation in every global entry.
    SimState fresh;
    // Moves are 0 for cooperation and 1 for defection, so a sum of 0 means that both entries are
    // 0.
    for (int i = 0; i < AgentCount; ++i)
        QCOMPARE(fresh.GlobalLast[i] + fresh.GlobalPrev[i], 0);
}

void TestPopulation::resetInTheMiddleOfBuildingStartsAgainAtSlotZero()
{
    SimState s;
    FakeWindow w;
    test::StartFresh(s, w);
    // Three slots are filled so that slot 1 holds a strategy before the reset; finding it Unset
    // afterwards shows that the reset cleared it and that the new agent went to slot 0.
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
    // Position 1194 lies 170 steps into the yellow to red segment, so green is 255 - 170 = 85. The
    // token is colored from the score already in the slot, while its hint is left alone.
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
    // Cooperate and Defect have fixed opening moves and draw nothing, so the scripted values stay
    // unused. The other four strategies each take two.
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
    // The two values differ in parity, so taking them in the wrong order would swap LastMove and
    // PrevMove and fail the test.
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
    // A limit of 0 must return before any modulo is taken, and it must leave the scripted 7 in
    // place for the next call.
    QCOMPARE(RandomBelow(s, 0), 0);
    QCOMPARE(s.Random.draws(), 0u);
    QCOMPARE(RandomBelow(s, 5), 2); // 7 mod 5
    QCOMPARE(s.Random.draws(), 1u);
}

// The engine's values, worked out from its definition (state x of a seed s starts at s;
// each step x := 6364136223846793005 x + 1442695040888963407 mod 2^64; the value is
// the top 31 bits, x div 2^33) with integer arithmetic outside the program.
void TestPopulation::randomSourceValues_data()
{
    QTest::addColumn<uint>("seed");
    QTest::addColumn<int>("skip"); // values drawn and not looked at
    QTest::addColumn<QList<int>>("values");

    // The first value can be followed by hand: from state 0 the multiplication gives 0, the new
    // state is 1442695040888963407, and dividing that by 2^33 gives 167951807.
    QTest::newRow("seed 0") << 0u << 0 << QList<int> { 167951807, 218396424, 1299921937, 861605236 };
    QTest::newRow("seed 1") << 1u << 0 << QList<int> { 908834774, 1093944153, 1392341196, 822192870 };
    QTest::newRow("seed 12345") << 12345u << 0 << QList<int> { 235318264, 569910583, 1901863042, 1794732421 };
    QTest::newRow("largest seed") << 4294967295u << 0
                                  << QList<int> { 69501759, 1503429036, 1091279824, 2129514251 };
    // Values 510 .. 513: across the refill of the first block of values.
    QTest::newRow("seed 1, values 510 to 513")
        << 1u << 510 << QList<int> { 391626561, 1795668422, 360774837, 976040510 };
}

void TestPopulation::randomSourceValues()
{
    QFETCH(uint, seed);
    QFETCH(int, skip);
    QFETCH(QList<int>, values);

    SimState s;
    s.Random.seed(12345); // a seed starts over, whatever was drawn before
    s.Random.next();
    s.Random.seed(seed);
    for (int i = 0; i < skip; ++i)
        s.Random.next();
    QList<int> drawn;
    for (qsizetype i = 0; i < values.size(); ++i)
        drawn.append(s.Random.next());
    QCOMPARE(drawn, values);
    // Seeding does not set the counter back, so the one value drawn under seed 12345 still counts.
    // For the row that skips 510 values the total is 1 + 510 + 4 = 515.
    QCOMPARE(s.Random.draws(), std::uint64_t(1 + skip + values.size())); // counted across seeds

    // RandomSource seeded at construction gives the same values.
    RandomSource direct(seed);
    for (int i = 0; i < skip; ++i)
        direct.next();
    QCOMPARE(direct.next(), values.front());
}

void TestPopulation::scriptedValuesComeFirstAndTheEngineGoesOnWhereItWas()
{
    // Seed 5's values 3, 4 and 603, worked out like those above.
    constexpr int Value3 = 664543405;
    constexpr int Value4 = 950767375;
    constexpr int Value603 = 1289305101;

    RandomSource r(5);
    for (int i = 0; i < 3; ++i)
        r.next();
    r.script({ 7, 8, 9 });
    QCOMPARE(r.scriptLeft(), std::size_t(3));
    QCOMPARE(r.next(), 7);
    QCOMPARE(r.scriptLeft(), std::size_t(2));
    r.script({ 1, 2 }); // replaces the 8 and 9 not drawn yet
    QCOMPARE(r.next(), 1);
    QCOMPARE(r.next(), 2);
    QCOMPARE(r.scriptLeft(), std::size_t(0));
    QCOMPARE(r.next(), Value3); // no engine value was lost or used up by the scripts
    QCOMPARE(r.next(), Value4);
    // Draws values 5 to 602, which takes the engine past its first block, so the check on value
    // 603 also covers a refill after scripts have been used.
    for (int i = 5; i < 603; ++i)
        r.next();
    QCOMPARE(r.next(), Value603);
    QCOMPARE(r.draws(), std::uint64_t(3 + 3 + 601)); // engine values 0 .. 2 and 3 .. 603, 3 scripted

    // The 4 is drawn at once and the 6 stays pending, which separates the script's position from
    // the engine's when the seed is set again.
    r.script({ 4, 6 });
    r.next();
    r.seed(5); // restarts the engine; the scripted 6 is still due first
    QCOMPARE(r.scriptLeft(), std::size_t(1));
    QCOMPARE(r.next(), 6);
    for (int i = 0; i < 3; ++i)
        r.next();
    QCOMPARE(r.next(), Value3);
    // An empty script leaves nothing pending and does not move the engine, so value 4 follows
    // value 3 directly.
    r.script({});
    QCOMPARE(r.scriptLeft(), std::size_t(0));
    QCOMPARE(r.next(), Value4);
}

void TestPopulation::nextIfTakesTheValueOnlyWhenAsked()
{
    RandomSource r(5);
    r.script({ 11, 12 });
    // Called with false, nextIf returns the coming value without using it up or counting it, so
    // the same 11 comes back on the next call.
    QCOMPARE(r.nextIf(false), 11);
    QCOMPARE(r.draws(), 0u);
    QCOMPARE(r.nextIf(true), 11);
    QCOMPARE(r.nextIf(true), 12);
    QCOMPARE(r.draws(), 2u);
    // Past the script and across a refill: a value not taken is the next one drawn.
    for (int i = 0; i < 1100; ++i) {
        // Each round uses up exactly one value. When i is a multiple of 3, nextIf peeks a second
        // time and next() takes the value; otherwise nextIf(true) takes it. Either way it must
        // equal the value peeked at first.
        const std::int32_t peeked = r.nextIf(false);
        QCOMPARE(r.nextIf(i % 3 != 0), peeked);
        if (i % 3 == 0)
            QCOMPARE(r.next(), peeked);
    }
    // The peeks add nothing: 2 scripted values and one for each of the 1100 rounds.
    QCOMPARE(r.draws(), 2u + 1100u);
}

// Runs the slots without creating an application object, so tests added here cannot rely on a
// running event loop.
QTEST_APPLESS_MAIN(TestPopulation)
#include "tst_population.moc"
