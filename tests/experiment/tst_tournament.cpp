// SPDX-License-Identifier: MIT
// The tournament's match kernel: exact scores of deterministic matches worked out by
// hand, the kernel draw for draw against a plain loop over the research model's own
// ResearchMove, and the mean length of matches that end by chance.

#include "experiment/Tournament.h"
#include "model/Research.h"
#include "model/Rules.h"

#include <QtTest>

#include <random>

using namespace velmora;
using namespace velmora::experiment;

class TestTournament : public QObject
{
    Q_OBJECT

private slots:
    void deterministicMatchesScoreAsWorkedOut_data();
    void deterministicMatchesScoreAsWorkedOut();
    void kernelPlaysTheResearchModelsMoves();
    void matchesEndingByChanceLastOneOverPTurns_data();
    void matchesEndingByChanceLastOneOverPTurns();
};

namespace {

StrategyRule Rule(const char* name)
{
    const std::optional<StrategyRule> rule = RuleOf(name, DefaultPayoffs);
    return rule.value_or(StrategyRule {});
}

// One match as the research model plays a game between two agents under memory per
// pair, turn after turn with the pair fixed: A's move, B's, A's flip draw, B's, and
// before each turn after the first the end draw.
MatchOutcome ReferenceMatch(const StrategyRule& a, const StrategyRule& b, std::int32_t noiseBelow, std::int64_t turns,
    std::int64_t endBelow, std::uint32_t seed)
{
    ResearchState s;
    s.rules = { a, b };
    StartResearch(s, 2, MemoryKind::Pair, seed);
    GiveResearchStrategy(s, 0, 0);
    GiveResearchStrategy(s, 1, 1);
    s.noiseBelow = noiseBelow;
    MatchOutcome o;
    for (std::int64_t t = 0; endBelow > 0 || t < turns; ++t) {
        if (endBelow > 0 && t > 0 && (endBelow >= ChanceOne || std::int64_t { s.random.next() } < endBelow))
            break;
        std::int32_t moveA = ResearchMove(s, 0, 1);
        std::int32_t moveB = ResearchMove(s, 1, 0);
        if (noiseBelow > 0) {
            moveA = rules::Flip(moveA, s.random.next(), noiseBelow);
            moveB = rules::Flip(moveB, s.random.next(), noiseBelow);
        }
        std::int32_t payA = 0;
        std::int32_t payB = 0;
        rules::Pay(s.payoffs, moveA, moveB, payA, payB);
        const auto remember = [&](std::size_t self, std::size_t opp, std::int32_t own, std::int32_t theirs) {
            std::uint8_t& view = s.pairs[self * 2 + opp];
            const bool prevD = (view & (pairview::Met | pairview::OppLastD)) == (pairview::Met | pairview::OppLastD);
            view = static_cast<std::uint8_t>(pairview::Met | (theirs == Defect ? pairview::OppLastD : 0)
                | (prevD ? pairview::OppPrevD : 0) | (own == Defect ? pairview::OwnLastD : 0));
        };
        remember(0, 1, moveA, moveB);
        remember(1, 0, moveB, moveA);
        ++o.turns;
        o.scoreA += payA;
        o.scoreB += payB;
        o.cooperationA += moveA == Cooperate;
        o.cooperationB += moveB == Cooperate;
    }
    return o;
}

QString Text(const MatchOutcome& o)
{
    return QStringLiteral("turns %1, scores %2/%3, cooperation %4/%5")
        .arg(o.turns)
        .arg(o.scoreA)
        .arg(o.scoreB)
        .arg(o.cooperationA)
        .arg(o.cooperationB);
}

} // namespace

void TestTournament::deterministicMatchesScoreAsWorkedOut_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<qlonglong>("scoreA");
    QTest::addColumn<qlonglong>("scoreB");
    QTest::addColumn<qlonglong>("cooperationA");
    QTest::addColumn<qlonglong>("cooperationB");
    // Ten turns at T,R,P,S = 5,3,1,0.
    // C always cooperates, D always defects: S ten times against T.
    QTest::newRow("C against D") << "C" << "D" << 0LL << 50LL << 10LL << 0LL;
    // TT opens with C (S / T), then answers D with D: P nine times.
    QTest::newRow("TT against D") << "TT" << "D" << 9LL << 14LL << 1LL << 0LL;
    QTest::newRow("TT against TT") << "TT" << "TT" << 30LL << 30LL << 10LL << 10LL;
    // WSLS opens with C, gets S and shifts to D, gets P and shifts to C: C, D, C, D, ...
    // S and P five times each against T and P.
    QTest::newRow("WSLS against D") << "WSLS" << "D" << 5LL << 30LL << 5LL << 0LL;
    // A opens with C and alternates: C, D, C, D, ... GRIM cooperates on turns 1 and 2,
    // remembers A's D of turn 2 and defects from turn 3 on. Turn 1 R/R, turn 2 S/T,
    // then T/S on the four odd turns and P/P on the four even ones.
    QTest::newRow("GRIM against A") << "GRIM" << "A" << 27LL << 12LL << 2LL << 5LL;
    // STFT opens with D, TT with C; each copies the other: D/C, C/D, ... five T and
    // five S each.
    QTest::newRow("STFT against TT") << "STFT" << "TT" << 25LL << 25LL << 5LL << 5LL;
}

void TestTournament::deterministicMatchesScoreAsWorkedOut()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(qlonglong, scoreA);
    QFETCH(qlonglong, scoreB);
    QFETCH(qlonglong, cooperationA);
    QFETCH(qlonglong, cooperationB);
    // Without noise nothing is drawn, so every seed plays the same match.
    for (std::uint32_t seed : { 1u, 99u }) {
        const MatchOutcome o = PlayMatch(Rule(a.toLatin1().constData()), Rule(b.toLatin1().constData()),
            DefaultPayoffs, 0, 10, 0, seed);
        QCOMPARE(o.turns, 10);
        QCOMPARE(o.scoreA, scoreA);
        QCOMPARE(o.scoreB, scoreB);
        QCOMPARE(o.cooperationA, cooperationA);
        QCOMPARE(o.cooperationB, cooperationB);
    }
}

void TestTournament::kernelPlaysTheResearchModelsMoves()
{
    // Random strategies, memory-one ones with fractional chances among them, random
    // noise and lengths, fixed or by chance; the seed of each trial is printed on failure.
    const std::vector<std::string> named { "C", "D", "A", "R", "TT", "TTT", "WSLS", "GTFT", "STFT", "GRIM" };
    std::mt19937 pick(20270105);
    const auto chance = [&] {
        const int kind = static_cast<int>(pick() % 4);
        return kind == 0 ? 0.0 : kind == 1 ? 1.0 : static_cast<double>(pick() % 1000) / 1000.0;
    };
    const auto strategy = [&]() -> std::pair<std::string, StrategyRule> {
        if (pick() % 3 == 0) {
            std::array<double, 5> p {};
            std::string name = "M(";
            for (std::size_t k = 0; k < 5; ++k) {
                p[k] = chance();
                name += std::to_string(p[k]) + (k == 0 ? ";" : k < 4 ? "," : ")");
            }
            const std::optional<StrategyRule> rule = RuleOf(name, DefaultPayoffs);
            return { name, rule.value_or(StrategyRule {}) };
        }
        const std::string& name = named[pick() % named.size()];
        return { name, Rule(name.c_str()) };
    };
    for (int trial = 0; trial < 400; ++trial) {
        const auto [nameA, a] = strategy();
        const auto [nameB, b] = strategy();
        const double noises[] = { 0, 0.05, 0.2, 0.5 };
        const std::int32_t noiseBelow = NoiseThreshold(noises[pick() % 4]);
        const std::int64_t turns = 1 + static_cast<std::int64_t>(pick() % 300);
        const bool byChance = pick() % 3 == 0;
        const std::int64_t endBelow = byChance ? ChanceBelow(pick() % 5 == 0 ? 1.0 : 0.02 + (pick() % 100) / 500.0) : 0;
        const std::uint32_t seed = static_cast<std::uint32_t>(pick());
        const MatchOutcome kernel = PlayMatch(a, b, DefaultPayoffs, noiseBelow, turns, endBelow, seed);
        const MatchOutcome reference = ReferenceMatch(a, b, noiseBelow, turns, endBelow, seed);
        QVERIFY2(kernel == reference,
            qPrintable(QStringLiteral("%1 against %2, noise below %3, %4, seed %5: kernel %6, reference %7")
                           .arg(QString::fromStdString(nameA), QString::fromStdString(nameB))
                           .arg(noiseBelow)
                           .arg(byChance ? QStringLiteral("end below %1").arg(endBelow)
                                         : QStringLiteral("%1 turns").arg(turns))
                           .arg(seed)
                           .arg(Text(kernel), Text(reference))));
    }
}

void TestTournament::matchesEndingByChanceLastOneOverPTurns_data()
{
    QTest::addColumn<QString>("p");
    QTest::newRow("p = 1: one turn") << "1";
    QTest::newRow("p = 0.5") << "0.5";
    QTest::newRow("p = 0.1") << "0.1";
    QTest::newRow("p = 0.01") << "0.01";
}

void TestTournament::matchesEndingByChanceLastOneOverPTurns()
{
    QFETCH(QString, p);
    TournamentSettings s;
    QCOMPARE(SetTournamentOption(s, "--strategies", "TT,R"), std::nullopt);
    QCOMPARE(SetTournamentOption(s, "--prob-end", p.toStdString()), std::nullopt);
    QCOMPARE(SetTournamentOption(s, "--repetitions", "4000"), std::nullopt);
    QCOMPARE(SetTournamentOption(s, "--noise", "0.05"), std::nullopt);
    QCOMPARE(FinishTournamentSettings(s), std::nullopt);
    const TournamentPlan plan = PlanTournament(s);
    double mean = 0;
    double m2 = 0;
    std::int64_t n = 0;
    std::int64_t shortest = std::numeric_limits<std::int64_t>::max();
    QVERIFY(PlayTournament(s, plan, 0, 2, [&](const std::vector<MatchResult>& block) {
        for (const MatchResult& r : block) {
            ++n;
            const double delta = static_cast<double>(r.turns) - mean;
            mean += delta / static_cast<double>(n);
            m2 += delta * (static_cast<double>(r.turns) - mean);
            shortest = std::min(shortest, r.turns);
        }
        return true;
    }));
    QCOMPARE(n, 3 * 4000);
    QCOMPARE(shortest, 1);
    const double expected = 1 / p.toDouble();
    if (p == "1") {
        QCOMPARE(mean, 1.0);
        return;
    }
    const Estimate e = EstimateOf(mean, std::sqrt(m2 / static_cast<double>(n - 1)), n);
    QVERIFY2(e.low <= expected && expected <= e.high,
        qPrintable(QStringLiteral("mean length %1 (%2 .. %3), expected %4").arg(mean).arg(e.low).arg(e.high).arg(expected)));
}

QTEST_GUILESS_MAIN(TestTournament)
#include "tst_tournament.moc"
