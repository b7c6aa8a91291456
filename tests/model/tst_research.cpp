// SPDX-License-Identifier: MIT
// The research model (model/Research, model/Strategies) and its replicate loop
// (experiment/ResearchReplicate): the window's games where it plays the window's
// model, the memory-one strategies and memory per pair, populations of 2 to 1000, the
// figures per strategy, the strategies' names, and the worked example of the model's
// text (dist/model.man, docs/model.md).
#include "experiment/Experiment.h"
#include "experiment/Replicate.h"
#include "experiment/ResearchReplicate.h"
#include "model/Research.h"
#include "model/Strategies.h"

#include <QtTest>

#include <array>
#include <bit>
#include <limits>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

using namespace velmora;
using namespace velmora::experiment;

Q_DECLARE_METATYPE(velmora::TPayoffs)
Q_DECLARE_METATYPE(velmora::MemoryKind)
Q_DECLARE_METATYPE(std::vector<std::int32_t>)
Q_DECLARE_METATYPE(std::vector<double>)

namespace {

// A condition as velmora-batch's options make it: the population's names (any of
// RuleOf's) numbered in the order first named, then the pool's ("" for all six).
// Returns the refusal, or an empty text.
std::string Build(
    Condition& c, const QString& population, std::int32_t agents, MemoryKind memory, const QString& pool = {})
{
    c = Condition {};
    c.agents = agents;
    c.memory = memory;
    StrategyRoster roster;
    const std::string text = population.toStdString();
    if (const auto error = ParsePopulation(text, c.population, agents, &roster))
        return "population " + text + ": " + *error;
    if (!pool.isEmpty()) {
        const std::string names = pool.toStdString();
        c.evolveFrom = 0;
        for (std::string_view name : SplitOutsideParentheses(names, ',')) {
            const std::optional<int> code = StrategyForLetter(name);
            const std::optional<std::string> canonical = CanonicalStrategyName(name);
            if (!code && !canonical)
                return "pool " + names + ": " + std::string(name);
            c.evolveFrom |= StrategySet { 1 } << (code ? *code : roster.indexOf(*canonical));
        }
    }
    c.extras = roster.shared();
    return {};
}

std::vector<Sample> ResearchSamples(const Condition& c, std::uint32_t seed, std::int32_t every)
{
    std::vector<Sample> samples;
    PlayResearchReplicate(c, seed, every, [&](const Sample& s) { samples.push_back(s); });
    return samples;
}

// The index of the strategy named `name` (canonical) in `c`, or -1.
int IndexOf(const Condition& c, const std::string& name)
{
    for (int k = 0; k < c.strategyCount(); ++k) {
        if (c.strategyName(k) == name)
            return k;
    }
    return -1;
}

// A state of the research model with the strategies `names`, agent i holding
// strategy i (the last name for the agents beyond them).
void StartWith(
    ResearchState& s, std::int32_t agents, MemoryKind memory, const std::vector<std::string>& names)
{
    s.rules.clear();
    for (const std::string& name : names)
        s.rules.push_back(*RuleOf(name, DefaultPayoffs));
    StartResearch(s, agents, memory, 1);
    for (int i = 0; i < agents; ++i)
        GiveResearchStrategy(s, i, std::min(i, static_cast<int>(names.size()) - 1));
}

// The mean of `values` and the half-width of its 99% interval (normal quantile;
// the replicates are independent, each a long run). Wider than 95% so that the
// handful of interval checks here does not fail by chance when the draws change,
// and narrow enough (checked) that a fault in the model shows.
struct Interval
{
    double mean = 0;
    double half = 0;
    bool holds(double x) const { return std::abs(x - mean) <= half; }
};
Interval IntervalOf(const std::vector<double>& values)
{
    const double n = static_cast<double>(values.size());
    const double mean = std::accumulate(values.begin(), values.end(), 0.0) / n;
    double squares = 0;
    for (double v : values)
        squares += (v - mean) * (v - mean);
    return { mean, 2.576 * std::sqrt(squares / (n - 1)) / std::sqrt(n) };
}

double Chance(std::int64_t below)
{
    return static_cast<double>(below) / static_cast<double>(ChanceOne);
}

// How the chain below reads the last game: rightly, each player from its own side and
// with the moves as played; or wrongly, both from the first player's side, or with the
// moves as decided before the noise.
enum class Reading { OwnSide, FirstPlayersSide, DecidedMoves };

// The long-run share of cooperative moves of two agents of one memory-one rule that
// meet only each other, each remembering their last game: the Markov chain over
// (A's last move, B's last move). Each decides from the last game, its own move first,
// then its move is flipped with the noise's chance.
double StationaryCooperation(
    const StrategyRule& rule, std::int32_t noiseBelow, Reading reading = Reading::OwnSide)
{
    const double e = Chance(noiseBelow);
    const bool decided = reading == Reading::DecidedMoves;
    const auto cooperates = [&](int own, int opp) { // the chance of C as the state records it
        const double p = Chance(rule.below[static_cast<std::size_t>(1 + 2 * own + opp)]);
        return decided ? p : p * (1 - e) + (1 - p) * e;
    };
    std::array<double, 4> pi { 0.25, 0.25, 0.25, 0.25 }; // state 2 * A's move + B's
    for (int step = 0; step < 1000000; ++step) {
        std::array<double, 4> next {};
        for (int x = 0; x < 2; ++x) {
            for (int y = 0; y < 2; ++y) {
                const double a = cooperates(x, y);
                const double b = reading == Reading::FirstPlayersSide ? cooperates(x, y) : cooperates(y, x);
                const double w = pi[static_cast<std::size_t>(2 * x + y)];
                next[0] += w * a * b;
                next[1] += w * a * (1 - b);
                next[2] += w * (1 - a) * b;
                next[3] += w * (1 - a) * (1 - b);
            }
        }
        double change = 0;
        for (std::size_t k = 0; k < 4; ++k)
            change += std::abs(next[k] - pi[k]);
        pi = next;
        if (change < 1e-15)
            break;
    }
    const double share = pi[0] + (pi[1] + pi[2]) / 2;
    return decided ? share * (1 - e) + (1 - share) * e : share;
}

// Replicate r's seed as velmora-batch seeds it. Seeds 1, 2, 3 ... would start the
// engine in neighbouring states, whose first few thousand draws are not independent
// enough for an interval over replicates.
std::uint32_t SeedOf(const Condition& c, std::int32_t replicate)
{
    return ReplicateSeed(1, ConditionText(c), replicate);
}

} // namespace

class TestResearch : public QObject
{
    Q_OBJECT

private slots:
    void sameSamplesAsTheWindowsModel_data();
    void sameSamplesAsTheWindowsModel();
    void memoryOneTwinsPlayAsTheirOriginals_data();
    void memoryOneTwinsPlayAsTheirOriginals();

    void pureCooperationAndDefectionEarnRAndP_data();
    void pureCooperationAndDefectionEarnRAndP();
    void twoAgentsAlwaysMeetEachOther();
    void lastRankedIsTheHighestSlotOfTheLowestScore_data();
    void lastRankedIsTheHighestSlotOfTheLowestScore();

    void memoryOneCooperationIsTheMarkovChains_data();
    void memoryOneCooperationIsTheMarkovChains();
    void noiseSetsCooperationRatesOfCAndD_data();
    void noiseSetsCooperationRatesOfCAndD();
    void figuresAddUpToGamesMovesAndScores_data();
    void figuresAddUpToGamesMovesAndScores();

    void openingsUnderMemoryPerPair_data();
    void openingsUnderMemoryPerPair();
    void evolveMakesTheNewcomerAStrangerToAll();
    void recordsStartUnderLocalAndGlobal_data();
    void recordsStartUnderLocalAndGlobal();
    void memoryOneReadsLocalAndGlobalMemory_data();
    void memoryOneReadsLocalAndGlobalMemory();

    void strategyNames_data();
    void strategyNames();
    void generousForgiveness_data();
    void generousForgiveness();

    void workedExampleOfTheModelsText();

    void fitnessExpIsWithinTwoUlpOfExp_data();
    void fitnessExpIsWithinTwoUlpOfExp();
    void fitnessExpAtItsEdges_data();
    void fitnessExpAtItsEdges();
};

// --- The window's model ---------------------------------------------------------

void TestResearch::sameSamplesAsTheWindowsModel_data()
{
    QTest::addColumn<QString>("population");
    QTest::addColumn<MemoryKind>("memory");
    QTest::addColumn<bool>("evolve");
    QTest::addColumn<TPayoffs>("payoffs");
    QTest::addColumn<double>("noise");
    QTest::addColumn<QString>("pool");
    QTest::addColumn<int>("evolveEvery");
    QTest::addColumn<int>("games");
    QTest::addColumn<int>("every");

    const QString mixed = "C=5,D=5,A=3,R=3,TT=5,TTT=4";
    const auto local = MemoryKind::Local;
    const auto global = MemoryKind::Global;
    QTest::newRow("local") << mixed << local << false << DefaultPayoffs << 0.0 << "" << 100 << 3000 << 100;
    QTest::newRow("global, evolve") << mixed << global << true << DefaultPayoffs << 0.0 << "" << 100 << 3000
                                    << 100;
    // Past ReportInterval, where the loop's stops fall between samples.
    QTest::newRow("local, evolve, noise, long")
        << mixed << local << true << DefaultPayoffs << 0.05 << "" << 100 << 9000 << 700;
    QTest::newRow("global, snowdrift, noise 0.2")
        << "C=10,D=5,TT=10" << global << false << TPayoffs::Of(7, 5, 1, 2) << 0.2 << "" << 100 << 2000 << 250;
    QTest::newRow("local, pool C,D,TT every 10")
        << "TT=25" << local << true << DefaultPayoffs << 0.0 << "C,D,TT" << 10 << 2500 << 100;
    QTest::newRow("global, pool R,TTT every 7, noise 0.5")
        << "A=20,R=5" << global << true << TPayoffs::Of(4, 3, 2, 0) << 0.5 << "R,TTT" << 7 << 1234 << 100;
    QTest::newRow("local, evolve every 1, a last short interval")
        << "C=1,D=24" << local << true << DefaultPayoffs << 0.01 << "" << 1 << 1001 << 333;
}

// With 25 agents of the six under Local or Global memory the research model is the
// window's, draw for draw: every sample's counts, scores and moves are PlayReplicate's.
void TestResearch::sameSamplesAsTheWindowsModel()
{
    QFETCH(QString, population);
    QFETCH(MemoryKind, memory);
    QFETCH(bool, evolve);
    QFETCH(TPayoffs, payoffs);
    QFETCH(double, noise);
    QFETCH(QString, pool);
    QFETCH(int, evolveEvery);
    QFETCH(int, games);
    QFETCH(int, every);

    Condition c;
    const std::string error = Build(c, population, AgentCount, memory, pool);
    QVERIFY2(error.empty(), error.c_str());
    QVERIFY(!c.research());
    c.evolve = evolve;
    c.payoffs = payoffs;
    c.noise = noise;
    c.evolveEvery = evolveEvery;
    c.games = games;

    for (const std::uint32_t seed : { 1u, 6u, 0xdeadbeefu }) {
        std::vector<Sample> window;
        PlayReplicate(c, seed, every, [&](const Sample& s) { window.push_back(s); });
        const std::vector<Sample> research = ResearchSamples(c, seed, every);
        QCOMPARE(research.size(), window.size());
        QCOMPARE(research.back().games, games);
        for (std::size_t k = 0; k < window.size(); ++k) {
            QCOMPARE(research[k].games, window[k].games);
            QCOMPARE(research[k].counts, window[k].counts);
            QCOMPARE(research[k].scoreSums, window[k].scoreSums);
            QCOMPARE(research[k].cooperativeMoves, window[k].cooperativeMoves);
            QCOMPARE(research[k].moves, window[k].moves);
        }
    }
}

// --- Memory-one twins -------------------------------------------------------------

void TestResearch::memoryOneTwinsPlayAsTheirOriginals_data()
{
    QTest::addColumn<QString>("population"); // with the original
    QTest::addColumn<QString>("original");
    QTest::addColumn<QString>("twin");
    QTest::addColumn<int>("agents");
    QTest::addColumn<double>("noise");
    QTest::addColumn<QString>("pool"); // with the original; "" no Evolve

    // The twin takes the original's slots: slots are filled the six first, then the named
    // strategies, then memory-one ones, so the original is the last of the population.
    const QString tt = "TT";
    const QString ttTwin = "M(1;1,0,1,0)";
    const QString c = "C";
    const QString cTwin = "M(1;1,1,1,1)";
    QTest::newRow("TT, 25 agents") << "C=5,D=5,TT=15" << tt << ttTwin << 25 << 0.0 << "";
    QTest::newRow("TT among A and R, noise 0.1, 7 agents")
        << "A=2,R=2,TT=3" << tt << ttTwin << 7 << 0.1 << "";
    QTest::newRow("TT, evolve from C,D,TT") << "C=4,D=6,TT=10" << tt << ttTwin << 20 << 0.02 << "C,D,TT";
    QTest::newRow("C, noise 0.05, 12 agents") << "C=12" << c << cTwin << 12 << 0.05 << "";
    QTest::newRow("C, 60 agents, noise 0.1") << "C=60" << c << cTwin << 60 << 0.1 << "";
    QTest::newRow("TT after C and D, evolve from D,TT")
        << "C=30,D=20,TT=10" << tt << ttTwin << 60 << 0.1 << "D,TT";
}

// Under memory per pair M(1;1,0,1,0) is tit for tat and M(1;1,1,1,1) Cooperate: from
// the same seed a population with the twin in the original's place plays the same
// games, so its samples are the same strategy for strategy.
void TestResearch::memoryOneTwinsPlayAsTheirOriginals()
{
    QFETCH(QString, population);
    QFETCH(QString, original);
    QFETCH(QString, twin);
    QFETCH(int, agents);
    QFETCH(double, noise);
    QFETCH(QString, pool);

    // The twin in the original's place, in a population ("TT=15") or a pool ("TT").
    const auto swapped = [&](const QString& text) {
        QStringList parts = text.split(',');
        for (QString& part : parts) {
            if (part.section('=', 0, 0) == original)
                part = part.contains('=') ? twin + "=" + part.section('=', 1) : twin;
        }
        return parts.join(',');
    };
    Condition a;
    Condition b;
    std::string error = Build(a, population, agents, MemoryKind::Pair, pool);
    QVERIFY2(error.empty(), error.c_str());
    error = Build(b, swapped(population), agents, MemoryKind::Pair, swapped(pool));
    QVERIFY2(error.empty(), error.c_str());
    for (Condition* c : { &a, &b }) {
        c->noise = noise;
        c->evolve = !pool.isEmpty();
        c->evolveEvery = 25;
        c->games = 4000;
    }
    // Each strategy of `a` and its counterpart in `b`, holding the same slots.
    std::vector<std::pair<int, int>> counterparts;
    for (int k = 0; k < a.strategyCount(); ++k) {
        const std::string name = a.strategyName(k);
        const int other = IndexOf(b, name == original.toStdString() ? twin.toStdString() : name);
        QVERIFY2(other >= 0, name.c_str());
        counterparts.emplace_back(k, other);
    }
    QCOMPARE(b.strategyCount(), a.strategyCount() + 1);

    for (const std::uint32_t seed : { 2u, 77u }) {
        const std::vector<Sample> sa = ResearchSamples(a, seed, 500);
        const std::vector<Sample> sb = ResearchSamples(b, seed, 500);
        QCOMPARE(sb.size(), sa.size());
        std::int64_t evolved = 0; // newcomers change the counts: Evolve did play its part
        for (std::size_t n = 0; n < sa.size(); ++n) {
            QCOMPARE(sb[n].games, sa[n].games);
            QCOMPARE(sb[n].cooperativeMoves, sa[n].cooperativeMoves);
            for (const auto& [ka, kb] : counterparts) {
                QCOMPARE(sb[n].counts[kb], sa[n].counts[ka]);
                QCOMPARE(sb[n].scoreSums[kb], sa[n].scoreSums[ka]);
                QCOMPARE(sb[n].figures[kb], sa[n].figures[ka]);
                evolved += std::abs(sa[n].counts[ka] - sa[0].counts[ka]);
            }
        }
        QCOMPARE(evolved > 0, !pool.isEmpty());
    }
}

// --- Population size ---------------------------------------------------------------

void TestResearch::pureCooperationAndDefectionEarnRAndP_data()
{
    QTest::addColumn<QString>("strategy");
    QTest::addColumn<int>("agents");
    QTest::addColumn<MemoryKind>("memory");
    QTest::addColumn<TPayoffs>("payoffs");

    const TPayoffs other = TPayoffs::Of(9, 7, 2, 1);
    QTest::newRow("C=2, local") << "C" << 2 << MemoryKind::Local << DefaultPayoffs;
    QTest::newRow("D=2, pair") << "D" << 2 << MemoryKind::Pair << DefaultPayoffs;
    QTest::newRow("C=3, pair, 9,7,2,1") << "C" << 3 << MemoryKind::Pair << other;
    QTest::newRow("D=25, global, 9,7,2,1") << "D" << 25 << MemoryKind::Global << other;
    QTest::newRow("C=1000, global") << "C" << 1000 << MemoryKind::Global << DefaultPayoffs;
    QTest::newRow("D=1000, pair") << "D" << 1000 << MemoryKind::Pair << other;
    QTest::newRow("M(1;0,0,0,0)=137, pair, cooperates once a pair")
        << "M(1;0,0,0,0)" << 137 << MemoryKind::Pair << DefaultPayoffs;
}

// C=N earns R a game and D=N P, for any N; points per game from the figures and from
// the scores. The memory-one row opens with C against each newcomer and then defects:
// R for the pairs' first games, P for the rest.
void TestResearch::pureCooperationAndDefectionEarnRAndP()
{
    QFETCH(QString, strategy);
    QFETCH(int, agents);
    QFETCH(MemoryKind, memory);
    QFETCH(TPayoffs, payoffs);

    Condition c;
    const std::string error = Build(c, strategy + "=" + QString::number(agents), agents, memory);
    QVERIFY2(error.empty(), error.c_str());
    c.payoffs = payoffs;
    c.games = 3000;
    const int k = strategy == "C" ? StrategyCooperate : strategy == "D" ? StrategyDefect : StrategyCount;
    const bool cooperates = k == StrategyCooperate;
    const std::vector<Sample> samples = ResearchSamples(c, 5, 1000);
    QCOMPARE(samples.size(), std::size_t { 4 });
    std::int64_t games = 0;
    std::int64_t cooperative = 0;
    for (std::size_t n = 0; n < samples.size(); ++n) {
        const Sample& s = samples[n];
        const StrategyFigures& f = s.figures[static_cast<std::size_t>(k)];
        QCOMPARE(s.counts[static_cast<std::size_t>(k)], agents);
        QCOMPARE(f.games, s.moves);
        QCOMPARE(f.cooperative, s.cooperativeMoves);
        games += f.games / 2;
        cooperative += f.cooperative;
        if (k < StrategyCount) {
            QCOMPARE(f.points, f.games * (cooperates ? payoffs.R() : payoffs.P()));
            QCOMPARE(f.cooperative, cooperates ? f.games : 0);
        } else {
            QCOMPARE(f.points, f.cooperative * payoffs.R() + (f.games - f.cooperative) * payoffs.P());
        }
    }
    QCOMPARE(games, std::int64_t { 3000 });
    const std::int64_t sum = samples.back().scoreSums[static_cast<std::size_t>(k)];
    if (k < StrategyCount) {
        QCOMPARE(sum, 2 * games * (cooperates ? payoffs.R() : payoffs.P()));
    } else {
        // At most one cooperative game per pair, and 3000 games reach many of the pairs.
        QVERIFY(cooperative % 2 == 0 && cooperative / 2 <= std::int64_t { agents } * (agents - 1) / 2);
        QVERIFY(cooperative / 2 > 1000);
        QCOMPARE(sum, cooperative * payoffs.R() + (2 * games - cooperative) * payoffs.P());
    }
}

// With N = 2 every game pairs agents 0 and 1, either way round: A is drawn once, B
// until it differs.
void TestResearch::twoAgentsAlwaysMeetEachOther()
{
    for (const MemoryKind memory : { MemoryKind::Local, MemoryKind::Pair }) {
        ResearchState s;
        StartWith(s, 2, memory, { "TT", "R" });
        std::array<int, 2> firstA {};
        for (int g = 0; g < 400; ++g) {
            const std::uint64_t before = s.random.draws();
            const GameResult r = PlayResearchGame(s);
            QCOMPARE(r.A + r.B, 1);
            ++firstA[static_cast<std::size_t>(r.A)];
            QVERIFY(s.random.draws() - before >= 3); // A, B at least once, R's decision
        }
        QVERIFY(firstA[0] > 150 && firstA[1] > 150);
        QCOMPARE(s.gamesPlayed, 400);
    }
}

void TestResearch::lastRankedIsTheHighestSlotOfTheLowestScore_data()
{
    QTest::addColumn<std::vector<std::int32_t>>("scores");
    QTest::addColumn<int>("last");
    QTest::newRow("two, lower first") << std::vector<std::int32_t> { 1, 2 } << 0;
    QTest::newRow("two, equal") << std::vector<std::int32_t> { 4, 4 } << 1;
    QTest::newRow("ties among the lowest") << std::vector<std::int32_t> { 3, 1, 5, 1, 2 } << 3;
    QTest::newRow("lowest last") << std::vector<std::int32_t> { 9, 9, 9, 0 } << 3;
}

void TestResearch::lastRankedIsTheHighestSlotOfTheLowestScore()
{
    QFETCH(std::vector<std::int32_t>, scores);
    QFETCH(int, last);
    ResearchState s;
    StartWith(s, static_cast<std::int32_t>(scores.size()), MemoryKind::Pair, { "D", "WSLS" });
    for (std::size_t i = 0; i < scores.size(); ++i)
        s.agent[i].score = scores[i];
    QCOMPARE(LastRanked(s), last);
    s.pool = { 0, 1 };
    s.random.script({ 0 });
    EvolveResearch(s);
    QCOMPARE(s.random.draws(), std::uint64_t { 1 });
    for (std::size_t i = 0; i < scores.size(); ++i) {
        QCOMPARE(
            s.agent[i].strategy, static_cast<int>(i) == last ? 0 : std::min<int>(static_cast<int>(i), 1));
        QCOMPARE(s.agent[i].score, scores[i]); // the newcomer keeps its score
    }
}

// --- Figures and long-run shares ------------------------------------------------------

void TestResearch::memoryOneCooperationIsTheMarkovChains_data()
{
    QTest::addColumn<QString>("strategy");
    QTest::addColumn<int>("agents");
    QTest::addColumn<double>("noise");
    QTest::addColumn<bool>("sidesDiffer"); // whether it reads CD and DC apart
    QTest::newRow("WSLS, 2 agents, noise 0.01") << "WSLS" << 2 << 0.01 << false;
    QTest::newRow("WSLS, 3 agents, noise 0.1") << "WSLS" << 3 << 0.1 << false;
    // Tit for tat's kin answer the opponent's move alone: either side reads it alike.
    QTest::newRow("GTFT, 2 agents, noise 0.02") << "GTFT" << 2 << 0.02 << false;
    QTest::newRow("GTFT, 4 agents, noise 0.2") << "GTFT" << 4 << 0.2 << false;
    QTest::newRow("M(0.5;0.9,0.2,0.6,0.1), 3 agents, noise 0.05")
        << "M(0.5;0.9,0.2,0.6,0.1)" << 3 << 0.05 << true;
}

// A homogeneous population of a memory-one strategy under memory per pair: every pair
// is the two-player chain over its last game, each player reading it from its own
// side, so the cooperative share tends to the chain's stationary cooperation. The
// first tenth of each replicate is left out as its start.
void TestResearch::memoryOneCooperationIsTheMarkovChains()
{
    QFETCH(QString, strategy);
    QFETCH(int, agents);
    QFETCH(double, noise);
    QFETCH(bool, sidesDiffer);

    Condition c;
    const std::string error = Build(c, strategy + "=" + QString::number(agents), agents, MemoryKind::Pair);
    QVERIFY2(error.empty(), error.c_str());
    c.noise = noise;
    c.games = 20000;
    const StrategyRule rule = *RuleOf(strategy.toStdString(), c.payoffs);
    const double expected = StationaryCooperation(rule, NoiseThreshold(noise));

    std::vector<double> shares;
    for (std::int32_t r = 0; r < 40; ++r) {
        const std::vector<Sample> samples = ResearchSamples(c, SeedOf(c, r), c.games / 10);
        std::int64_t cooperative = 0;
        std::int64_t moves = 0;
        for (std::size_t n = 2; n < samples.size(); ++n) {
            cooperative += samples[n].cooperativeMoves;
            moves += samples[n].moves;
        }
        shares.push_back(static_cast<double>(cooperative) / static_cast<double>(moves));
    }
    const Interval interval = IntervalOf(shares);
    const QByteArray what = QByteArray("chain ") + QByteArray::number(expected, 'f', 5) + ", replicates "
        + QByteArray::number(interval.mean, 'f', 5) + " +- " + QByteArray::number(interval.half, 'f', 5);
    QVERIFY2(interval.holds(expected), what.constData());
    QVERIFY2(interval.half < 0.004, what.constData());
    // The interval tells the chain from its wrong readings.
    QVERIFY2(!interval.holds(StationaryCooperation(rule, NoiseThreshold(noise), Reading::DecidedMoves)),
        what.constData());
    if (sidesDiffer)
        QVERIFY2(
            !interval.holds(StationaryCooperation(rule, NoiseThreshold(noise), Reading::FirstPlayersSide)),
            what.constData());
}

void TestResearch::noiseSetsCooperationRatesOfCAndD_data()
{
    QTest::addColumn<QString>("population");
    QTest::addColumn<int>("agents");
    QTest::addColumn<MemoryKind>("memory");
    QTest::addColumn<double>("noise");
    QTest::newRow("25 agents, local, noise 0.05") << "C=10,D=10,TT=5" << 25 << MemoryKind::Local << 0.05;
    QTest::newRow("9 agents, pair, noise 0.25") << "C=3,D=3,WSLS=3" << 9 << MemoryKind::Pair << 0.25;
}

// C decides C every time and D decides D, so the figures' cooperation rates are the
// noise's: 1 - E and E.
void TestResearch::noiseSetsCooperationRatesOfCAndD()
{
    QFETCH(QString, population);
    QFETCH(int, agents);
    QFETCH(MemoryKind, memory);
    QFETCH(double, noise);

    Condition c;
    const std::string error = Build(c, population, agents, memory);
    QVERIFY2(error.empty(), error.c_str());
    c.noise = noise;
    c.games = 4000;
    std::array<std::vector<double>, 2> rates; // C's, D's
    for (std::int32_t r = 0; r < 20; ++r) {
        std::array<StrategyFigures, 2> total {};
        for (const Sample& s : ResearchSamples(c, SeedOf(c, r), 1000)) {
            for (std::size_t k = 0; k < 2; ++k) {
                total[k].games += s.figures[k].games;
                total[k].cooperative += s.figures[k].cooperative;
            }
        }
        for (std::size_t k = 0; k < 2; ++k)
            rates[k].push_back(
                static_cast<double>(total[k].cooperative) / static_cast<double>(total[k].games));
    }
    for (std::size_t k = 0; k < 2; ++k) {
        const Interval interval = IntervalOf(rates[k]);
        const double expected = k == 0 ? 1 - noise : noise;
        const QByteArray what = QByteArray(k == 0 ? "C: " : "D: ") + QByteArray::number(interval.mean, 'f', 5)
            + " +- " + QByteArray::number(interval.half, 'f', 5);
        QVERIFY2(interval.holds(expected), what.constData());
        QVERIFY2(interval.half < 0.01, what.constData());
    }
}

void TestResearch::figuresAddUpToGamesMovesAndScores_data()
{
    QTest::addColumn<QString>("population");
    QTest::addColumn<int>("agents");
    QTest::addColumn<MemoryKind>("memory");
    QTest::addColumn<QString>("pool");
    QTest::addColumn<double>("noise");
    QTest::newRow("the six, local, evolve")
        << "C=5,D=5,A=3,R=3,TT=5,TTT=4" << 25 << MemoryKind::Local << "C,D,TT" << 0.0;
    QTest::newRow("named, pair, evolve into a strategy not yet played")
        << "WSLS=10,GTFT=10,STFT=5,GRIM=5" << 30 << MemoryKind::Pair << "WSLS,M(0.5;0.9,0.1,0.8,0.2),D"
        << 0.05;
    QTest::newRow("named, pair, no Evolve") << "WSLS=4,GTFT=3,D=2,R=1" << 10 << MemoryKind::Pair << "" << 0.1;
    QTest::newRow("memory-one, global, 3 agents")
        << "M(0.5;0.5,0.5,0.5,0.5)=2,R=1" << 3 << MemoryKind::Global << "" << 0.1;
}

// The figures count each move made once, for the strategy its agent held at the game:
// the games of all strategies add up to twice the games, their cooperative moves to the
// sample's, their points to the growth of the sum of all scores. The first sample has
// none, and strategies beyond the condition's have none.
void TestResearch::figuresAddUpToGamesMovesAndScores()
{
    QFETCH(QString, population);
    QFETCH(int, agents);
    QFETCH(MemoryKind, memory);
    QFETCH(QString, pool);
    QFETCH(double, noise);

    Condition c;
    const std::string error = Build(c, population, agents, memory, pool);
    QVERIFY2(error.empty(), error.c_str());
    c.noise = noise;
    c.evolve = !pool.isEmpty();
    c.evolveEvery = 30;
    c.games = 5000;
    const std::vector<Sample> samples = ResearchSamples(c, 3, 400);
    QCOMPARE(samples.size(), std::size_t { 14 });
    QCOMPARE(samples[0].figures, (std::array<StrategyFigures, MaxStrategies> {}));
    const auto scores = [](const Sample& s) {
        return std::accumulate(s.scoreSums.begin(), s.scoreSums.end(), std::int64_t { 0 });
    };
    std::vector<bool> played(MaxStrategies, false);
    for (std::size_t n = 1; n < samples.size(); ++n) {
        const Sample& s = samples[n];
        StrategyFigures sum;
        for (std::size_t k = 0; k < MaxStrategies; ++k) {
            const StrategyFigures& f = s.figures[k];
            QVERIFY(f.cooperative >= 0 && f.cooperative <= f.games);
            if (static_cast<int>(k) >= c.strategyCount())
                QCOMPARE(f, StrategyFigures {});
            played[k] = played[k] || f.games > 0;
            sum.games += f.games;
            sum.cooperative += f.cooperative;
            sum.points += f.points;
        }
        QCOMPARE(sum.games, 2 * std::int64_t { s.games - samples[n - 1].games });
        QCOMPARE(sum.games, s.moves);
        QCOMPARE(sum.cooperative, s.cooperativeMoves);
        QCOMPARE(sum.points, scores(s) - scores(samples[n - 1]));
        // Without Evolve each agent keeps its strategy: each strategy's points are the
        // growth of its own agents' scores.
        for (std::size_t k = 0; k < MaxStrategies && !c.evolve; ++k)
            QCOMPARE(s.figures[k].points, s.scoreSums[k] - samples[n - 1].scoreSums[k]);
    }
    // Every strategy held at some sample has played, a newcomer's too.
    for (int k = 0; k < c.strategyCount(); ++k) {
        for (const Sample& s : samples) {
            if (s.counts[static_cast<std::size_t>(k)] > 0)
                QVERIFY2(played[static_cast<std::size_t>(k)], c.strategyName(k).c_str());
        }
    }
}

// --- Memory per pair ----------------------------------------------------------------

void TestResearch::openingsUnderMemoryPerPair_data()
{
    QTest::addColumn<QString>("strategy");
    QTest::addColumn<std::vector<std::int32_t>>("draws1"); // its values for game 1
    QTest::addColumn<int>("move1");
    QTest::addColumn<std::vector<std::int32_t>>("draws2");
    QTest::addColumn<int>("move2");

    const std::vector<std::int32_t> none;
    for (const char* name : { "C", "TT", "TTT", "A", "WSLS", "GTFT", "GRIM", "M(1;0,0,0,0)" })
        QTest::newRow(name) << name << none << Cooperate << none << Cooperate;
    // A chance that rounds to 0 or 2^31 draws nothing either.
    QTest::newRow("M(0.9999999999;0,0,0,0)")
        << "M(0.9999999999;0,0,0,0)" << none << Cooperate << none << Cooperate;
    for (const char* name : { "D", "STFT", "M(0;1,1,1,1)", "M(0.0000000001;1,1,1,1)" })
        QTest::newRow(name) << name << none << Defect << none << Defect;
    // Random: r mod 2; M(p0;...) cooperates when r < round(p0 2^31) = 2^29 for 0.25.
    QTest::newRow("R") << "R" << std::vector<std::int32_t> { 6 } << Cooperate
                       << std::vector<std::int32_t> { 7 } << Defect;
    QTest::newRow("M(0.25;1,0,1,0) below, at the threshold")
        << "M(0.25;1,0,1,0)" << std::vector<std::int32_t> { 536870911 } << Cooperate
        << std::vector<std::int32_t> { 536870912 } << Defect;
}

// Against a stranger a strategy opens: game 1 meets a defector, game 2 a cooperator it
// has not met, whom it meets with its opening again rather than answering game 1.
void TestResearch::openingsUnderMemoryPerPair()
{
    QFETCH(QString, strategy);
    QFETCH(std::vector<std::int32_t>, draws1);
    QFETCH(int, move1);
    QFETCH(std::vector<std::int32_t>, draws2);
    QFETCH(int, move2);

    ResearchState s;
    StartWith(s, 3, MemoryKind::Pair, { strategy.toStdString(), "D", "C" });
    QCOMPARE(s.random.draws(), std::uint64_t { 0 });
    std::vector<std::int32_t> script { 0, 1 }; // game 1: A = 0, B = 1 (r mod 3)
    script.insert(script.end(), draws1.begin(), draws1.end());
    script.insert(script.end(), { 3, 2 }); // game 2: A = 0, B = 2
    script.insert(script.end(), draws2.begin(), draws2.end());
    s.random.script(script);

    const GameResult first = PlayResearchGame(s);
    QCOMPARE(first.A, 0);
    QCOMPARE(first.B, 1);
    QCOMPARE(first.MoveA, move1);
    QCOMPARE(first.MoveB, Defect);
    const GameResult second = PlayResearchGame(s);
    QCOMPARE(second.B, 2);
    QCOMPARE(second.MoveA, move2);
    QCOMPARE(second.MoveB, Cooperate);
    QCOMPARE(s.random.scriptLeft(), std::size_t { 0 });
    QCOMPARE(s.random.draws(), std::uint64_t { script.size() });
    // What agent 0 keeps of agent 1: they met, its own move, agent 1's D, before it C.
    const std::uint8_t view = s.pairs[1];
    QCOMPARE(view,
        static_cast<std::uint8_t>(
            pairview::Met | pairview::OppLastD | (move1 == Defect ? pairview::OwnLastD : 0)));
    QCOMPARE(s.pairs[1 * 3 + 0],
        static_cast<std::uint8_t>(
            pairview::Met | pairview::OwnLastD | (move1 == Defect ? pairview::OppLastD : 0)));
    QCOMPARE(s.pairs[1 * 3 + 2], std::uint8_t { 0 }); // 1 and 2 have not met
}

// Evolve's newcomer and every other agent meet as strangers, even when it takes the
// strategy it had; the pairs without it keep what they saw.
void TestResearch::evolveMakesTheNewcomerAStrangerToAll()
{
    ResearchState s;
    StartWith(s, 3, MemoryKind::Pair, { "TT", "D", "TTT" });
    s.random.script({ 0, 1, 2, 0, 1, 0 }); // games (0, 1), (2, 0), (1, 0)
    PlayResearchGame(s);
    PlayResearchGame(s);
    const GameResult answered = PlayResearchGame(s);
    QCOMPARE(answered.MoveB, Defect); // tit for tat answers agent 1's D
    const std::uint8_t zeroSeesTwo = s.pairs[0 * 3 + 2];
    const std::uint8_t twoSeesZero = s.pairs[2 * 3 + 0];
    QVERIFY((zeroSeesTwo & pairview::Met) != 0);

    s.agent[0].score = 10;
    s.agent[2].score = 10;
    s.agent[1].score = 9; // last ranked
    s.pool = { 1 };
    s.random.script({ 0, 0, 1 }); // Evolve's draw, then game (0, 1)
    EvolveResearch(s);
    QCOMPARE(s.agent[1].strategy, 1);
    QCOMPARE(s.agent[1].score, 9);
    for (int j = 0; j < 3; ++j) {
        QCOMPARE(s.pairs[static_cast<std::size_t>(1 * 3 + j)], std::uint8_t { 0 });
        QCOMPARE(s.pairs[static_cast<std::size_t>(j * 3 + 1)], std::uint8_t { 0 });
    }
    QCOMPARE(s.pairs[0 * 3 + 2], zeroSeesTwo);
    QCOMPARE(s.pairs[2 * 3 + 0], twoSeesZero);
    const GameResult again = PlayResearchGame(s);
    QCOMPARE(again.A, 0);
    QCOMPARE(again.B, 1);
    QCOMPARE(again.MoveA, Cooperate); // opens against the newcomer
    QCOMPARE(s.random.draws(), std::uint64_t { 9 });
}

void TestResearch::recordsStartUnderLocalAndGlobal_data()
{
    QTest::addColumn<QString>("strategy");
    QTest::addColumn<MemoryKind>("memory");
    QTest::addColumn<std::vector<std::int32_t>>("script");
    QTest::addColumn<int>("last");
    QTest::addColumn<int>("prev");

    const std::vector<std::int32_t> none;
    QTest::newRow("WSLS: C, C") << "WSLS" << MemoryKind::Local << none << Cooperate << Cooperate;
    QTest::newRow("STFT: D, D") << "STFT" << MemoryKind::Global << none << Defect << Defect;
    QTest::newRow("GRIM: C, C") << "GRIM" << MemoryKind::Global << none << Cooperate << Cooperate;
    QTest::newRow("TT: two draws mod 2, LastMove first")
        << "TT" << MemoryKind::Local << std::vector<std::int32_t> { 3, 4 } << Defect << Cooperate;
    QTest::newRow("M(0.5;...): two chances, LastMove first")
        << "M(0.5;1,0,1,0)" << MemoryKind::Local << std::vector<std::int32_t> { 1073741823, 1073741824 }
        << Cooperate << Defect;
    QTest::newRow("M(0.5;...), global") << "M(0.5;1,0,1,0)" << MemoryKind::Global
                                        << std::vector<std::int32_t> { 2000000000, 5 } << Defect << Cooperate;
}

// Under Local and Global memory an agent's record starts with its opening as both
// moves: drawn twice, LastMove first, where the opening is drawn.
void TestResearch::recordsStartUnderLocalAndGlobal()
{
    QFETCH(QString, strategy);
    QFETCH(MemoryKind, memory);
    QFETCH(std::vector<std::int32_t>, script);
    QFETCH(int, last);
    QFETCH(int, prev);

    ResearchState s;
    s.rules = { *RuleOf(strategy.toStdString(), DefaultPayoffs) };
    StartResearch(s, 2, memory, 1);
    s.random.script(script);
    GiveResearchStrategy(s, 0, 0);
    QCOMPARE(s.agent[0].last, last);
    QCOMPARE(s.agent[0].prev, prev);
    QCOMPARE(s.random.draws(), std::uint64_t { script.size() });
    QCOMPARE(s.globalLast, (std::vector<std::int32_t> { Cooperate, Cooperate })); // slots are untouched
}

void TestResearch::memoryOneReadsLocalAndGlobalMemory_data()
{
    QTest::addColumn<QString>("strategy");
    QTest::addColumn<MemoryKind>("memory");
    QTest::addColumn<int>("ownLast"); // in its record
    QTest::addColumn<int>("oppRecord"); // the opponent's record's LastMove
    QTest::addColumn<int>("oppSlot"); // the opponent's slot's GlobalLast
    QTest::addColumn<int>("move");

    const int c = Cooperate;
    const int d = Defect;
    QTest::newRow("GRIM, local: the opponent's record") << "GRIM" << MemoryKind::Local << c << d << c << d;
    QTest::newRow("GRIM, global: the opponent's slot") << "GRIM" << MemoryKind::Global << c << d << c << c;
    QTest::newRow("GRIM, global: the slot's D") << "GRIM" << MemoryKind::Global << c << c << d << d;
    QTest::newRow("GRIM: its own D") << "GRIM" << MemoryKind::Global << d << c << c << d;
    QTest::newRow("WSLS, local: DD, shifts") << "WSLS" << MemoryKind::Local << d << d << c << c;
    QTest::newRow("WSLS, global: DC, stays") << "WSLS" << MemoryKind::Global << d << d << c << d;
    QTest::newRow("STFT, local: answers C") << "STFT" << MemoryKind::Local << d << c << d << c;
}

// Under Local and Global memory a memory-one strategy reads its own LastMove (its
// record, in both) and the opponent's latest move against anybody (its record under
// Local, its slot's history under Global), as the window's tit for tat does.
void TestResearch::memoryOneReadsLocalAndGlobalMemory()
{
    QFETCH(QString, strategy);
    QFETCH(MemoryKind, memory);
    QFETCH(int, ownLast);
    QFETCH(int, oppRecord);
    QFETCH(int, oppSlot);
    QFETCH(int, move);

    ResearchState s;
    StartWith(s, 2, memory, { strategy.toStdString(), "C" });
    s.agent[0].last = ownLast;
    s.globalLast[0] = ownLast == Cooperate ? Defect : Cooperate; // its own slot plays no part
    s.agent[1].last = oppRecord;
    s.globalLast[1] = oppSlot;
    QCOMPARE(ResearchMove(s, 0, 1), move);
    QCOMPARE(s.random.draws(), std::uint64_t { 0 });
}

// --- Strategies by name ----------------------------------------------------------------

void TestResearch::strategyNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("canonical"); // empty: refused
    QTest::addColumn<int>("legacy");
    QTest::addColumn<std::vector<double>>("chances"); // p0, pCC, pCD, pDC, pDD

    const std::vector<double> none;
    QTest::newRow("c") << "c"
                       << "C" << 0 << none;
    QTest::newRow("d") << "d"
                       << "D" << 1 << none;
    QTest::newRow("a") << "a"
                       << "A" << 2 << none;
    QTest::newRow("r") << "r"
                       << "R" << 3 << none;
    QTest::newRow("tt") << "tt"
                        << "TT" << 4 << none;
    QTest::newRow("tTt") << "tTt"
                         << "TTT" << 5 << none;
    QTest::newRow("wsls") << "wsls"
                          << "WSLS" << -1 << std::vector<double> { 1, 1, 0, 0, 1 };
    QTest::newRow("Gtft") << "Gtft"
                          << "GTFT" << -1 << std::vector<double> { 1, 1, 1.0 / 3, 1, 1.0 / 3 };
    QTest::newRow("stft") << "stft"
                          << "STFT" << -1 << std::vector<double> { 0, 1, 0, 1, 0 };
    QTest::newRow("GRIM") << "GRIM"
                          << "GRIM" << -1 << std::vector<double> { 1, 1, 0, 0, 0 };
    QTest::newRow("M(1.0;1,0,1,0)") << "M(1.0;1,0,1,0)"
                                    << "M(1;1,0,1,0)" << -1 << std::vector<double> { 1, 1, 0, 1, 0 };
    QTest::newRow("m, trailing zeros, bare points")
        << "m(0.50;1.,.25,0.0,0)"
        << "M(0.5;1,0.25,0,0)" << -1 << std::vector<double> { 0.5, 1, 0.25, 0, 0 };
    QTest::newRow("small chances stay plain decimals")
        << "M(0.1;0.2,0.3,0.4,0.0000001)"
        << "M(0.1;0.2,0.3,0.4,0.0000001)" << -1 << std::vector<double> { 0.1, 0.2, 0.3, 0.4, 0.0000001 };
    for (const char* refused : { "M(1;1,0,1)", "M(1;1,0,1,0,1)", "M(1,1,0,1,0)", "M(1;1;0,1,0)",
             "M(1.5;1,0,1,0)", "M(1;1,0,1,1.0001)", "M(-0;1,0,1,0)", "M(+1;1,0,1,0)", "M(1e0;1,0,1,0)",
             "M(1;1,0,1,1E-1)", "M(1; 1,0,1,0)", "M(1;1,0,1,0 )", " WSLS", "M(1;1,0,1,0", "M(;1,0,1,0)",
             "M(1;1,0,,0)", "M(0..5;1,0,1,0)", "M(.;1,0,1,0)", "M(inf;1,0,1,0)", "M(0x1;1,0,1,0)",
             "M[1;1,0,1,0]", "TFT", "CC", "" })
        QTest::newRow(refused[0] ? refused : "empty") << refused << "" << -1 << none;
}

// The names populations, pools and grid letters take: the six's letters and the named
// strategies in any case, memory-one strategies of five plain decimals from 0 to 1,
// spelt canonically with the shortest decimals; RuleOf reads what it names.
void TestResearch::strategyNames()
{
    QFETCH(QString, name);
    QFETCH(QString, canonical);
    QFETCH(int, legacy);
    QFETCH(std::vector<double>, chances);

    const std::string text = name.toStdString();
    std::string why;
    const std::optional<std::string> spelt = CanonicalStrategyName(text, &why);
    std::string ruleWhy;
    const std::optional<StrategyRule> rule = RuleOf(text, DefaultPayoffs, &ruleWhy);
    if (canonical.isEmpty()) {
        QVERIFY(!spelt);
        QVERIFY(!rule);
        QVERIFY(!why.empty());
        QCOMPARE(ruleWhy, why);
        return;
    }
    QVERIFY2(spelt, why.c_str());
    QCOMPARE(QString::fromStdString(*spelt), canonical);
    QVERIFY(rule);
    QCOMPARE(rule->legacy, legacy);
    QCOMPARE(rule->memoryOne(), legacy < 0);
    // The canonical name reads back as the same rule.
    const std::optional<StrategyRule> again = RuleOf(*spelt, DefaultPayoffs);
    QVERIFY(again);
    QCOMPARE(again->legacy, rule->legacy);
    QCOMPARE(again->below, rule->below);
    if (legacy >= 0)
        return;
    for (std::size_t k = 0; k < 5; ++k) {
        QCOMPARE(rule->p[k], chances[k]);
        QCOMPARE(rule->below[k], std::llround(chances[k] * 2147483648.0));
    }
}

void TestResearch::generousForgiveness_data()
{
    QTest::addColumn<TPayoffs>("payoffs");
    QTest::addColumn<double>("g");
    // g = min(1 - (T - R) / (R - S), (R - P) / (T - P)), by hand.
    QTest::newRow("5,3,1,0: min(1 - 2/3, 2/4)") << TPayoffs::Of(5, 3, 1, 0) << 1.0 / 3;
    QTest::newRow("8,6,4,0: min(1 - 2/6, 2/4)") << TPayoffs::Of(8, 6, 4, 0) << 0.5;
    QTest::newRow("5,4,1,0: min(1 - 1/4, 3/4)") << TPayoffs::Of(5, 4, 1, 0) << 0.75;
    QTest::newRow("9,3,1,0: 1 - 6/3 < 0, clamped") << TPayoffs::Of(9, 3, 1, 0) << 0.0;
    QTest::newRow("3,3,3,3: both terms left out") << TPayoffs::Of(3, 3, 3, 3) << 0.0;
}

// Generous tit for tat forgives a defection with chance g, which the payoffs decide.
void TestResearch::generousForgiveness()
{
    QFETCH(TPayoffs, payoffs);
    QFETCH(double, g);

    QVERIFY(std::abs(GenerousForgiveness(payoffs) - g) < 1e-15);
    const std::optional<StrategyRule> rule = RuleOf("GTFT", payoffs);
    QVERIFY(rule);
    const std::int64_t forgive = std::llround(g * 2147483648.0);
    QCOMPARE(
        rule->below, (std::array<std::int64_t, 5> { ChanceOne, ChanceOne, forgive, ChanceOne, forgive }));
    if (payoffs == DefaultPayoffs)
        QCOMPARE(forgive, std::int64_t { 715827883 }); // 2^31 / 3 = 715827882.67
}

// --- The model's text ----------------------------------------------------------------------

namespace {

struct ExampleGame
{
    int a, b, moveA, moveB, scoreA, scoreB;
};

} // namespace

// The worked example of the research model in the model's text (dist/model.man,
// docs/model.md): three agents under memory per pair, noise 0.1, scripted draws. If the
// model changes what it plays, the page must change with it.
void TestResearch::workedExampleOfTheModelsText()
{
    Condition c;
    const std::string error = Build(c, "WSLS=1,GTFT=1,M(0.5;1,0,1,0)=1", 3, MemoryKind::Pair);
    QVERIFY2(error.empty(), error.c_str());
    c.noise = 0.1;
    ResearchState s;
    StartResearchReplicate(s, c, 1);
    QCOMPARE(s.random.draws(), std::uint64_t { 0 });
    QCOMPARE(s.noiseBelow, 214748365); // round(0.1 x 2^31)
    QCOMPARE(s.rules[7].below[2], std::int64_t { 715827883 }); // GTFT's g = 1/3
    QCOMPARE(s.rules[8].below[0], std::int64_t { 1073741824 }); // p0 = 0.5
    for (int i = 0; i < 3; ++i)
        QCOMPARE(s.agent[static_cast<std::size_t>(i)].strategy, 6 + i);

    s.random.script({
        0, 5, 1500000000, 900000000, 1000000000, // game 1
        1, 4, 3, 2000000000, 100000000, // game 2: B drawn again; WSLS's move flips
        2, 0, 300000000, 400000000, // game 3
        0, 1, 700000000, 500000000, 600000000, // game 4: GTFT forgives
        4, 3, 800000000, 1500000000, 1600000000, // game 5: GTFT does not
        2, // Evolve: agent 1 takes the pool's third strategy
        1, 0, 100, 1700000000, 1800000000, // game 6: strangers again
    });
    const std::vector<ExampleGame> games { { 0, 2, 0, 1, 0, 5 }, { 1, 0, 0, 1, 0, 5 }, { 2, 0, 0, 1, 5, 10 },
        { 0, 1, 1, 0, 15, 0 }, { 1, 0, 1, 1, 1, 16 } };
    const std::vector<std::uint64_t> draws { 5, 10, 14, 19, 24 };
    for (std::size_t g = 0; g < games.size(); ++g) {
        const ExampleGame& want = games[g];
        const GameResult r = PlayResearchGame(s);
        QCOMPARE(r.A, want.a);
        QCOMPARE(r.B, want.b);
        QCOMPARE(r.MoveA, want.moveA);
        QCOMPARE(r.MoveB, want.moveB);
        QCOMPARE(s.agent[static_cast<std::size_t>(r.A)].score, want.scoreA);
        QCOMPARE(s.agent[static_cast<std::size_t>(r.B)].score, want.scoreB);
        QCOMPARE(s.random.draws(), draws[g]);
    }
    // What each keeps of the others after game 5: WSLS of GTFT, own D and its D, before it C.
    QCOMPARE(s.pairs[0 * 3 + 1], std::uint8_t { pairview::Met | pairview::OwnLastD | pairview::OppLastD });
    QCOMPARE(s.pairs[1 * 3 + 0],
        std::uint8_t { pairview::Met | pairview::OwnLastD | pairview::OppLastD | pairview::OppPrevD });
    QCOMPARE(s.pairs[2 * 3 + 0], std::uint8_t { pairview::Met | pairview::OppLastD });
    QCOMPARE(s.figures[6], (StrategyFigures { 5, 1, 16 }));
    QCOMPARE(s.figures[7], (StrategyFigures { 3, 2, 1 }));
    QCOMPARE(s.figures[8], (StrategyFigures { 2, 1, 5 }));

    QCOMPARE(s.pool, (std::vector<std::int32_t> { 0, 1, 2, 3, 4, 5 }));
    s.pool = { 6, 7, 8 };
    QCOMPARE(LastRanked(s), 1);
    EvolveResearch(s);
    QCOMPARE(s.agent[1].strategy, 8);
    QCOMPARE(s.agent[1].score, 1);
    const GameResult r = PlayResearchGame(s);
    QCOMPARE(r.A, 1);
    QCOMPARE(r.B, 0);
    QCOMPARE(r.MoveA, Cooperate); // its opening: 100 < 2^30
    QCOMPARE(r.MoveB, Cooperate); // WSLS opens against the newcomer
    QCOMPARE(s.agent[1].score, 4);
    QCOMPARE(s.agent[0].score, 19);
    QCOMPARE(s.random.draws(), std::uint64_t { 30 });
    QCOMPARE(s.random.scriptLeft(), std::size_t { 0 });
}

// --- The Moran step's exp ---------------------------------------------------------

namespace {

// The doubles between a and b, both finite and of one sign.
std::uint64_t UlpsApart(double a, double b)
{
    const auto x = std::bit_cast<std::uint64_t>(a);
    const auto y = std::bit_cast<std::uint64_t>(b);
    return x > y ? x - y : y - x;
}

} // namespace

void TestResearch::fitnessExpIsWithinTwoUlpOfExp_data()
{
    QTest::addColumn<double>("from");
    QTest::addColumn<double>("to");
    QTest::newRow("the payoffs per game of small w") << 0.0 << 5.0;
    QTest::newRow("around 0, both signs") << -1.0 << 1.0;
    QTest::newRow("either side of each half ln2, where k steps") << -3.5 << 3.5;
    QTest::newRow("large, to the edge of overflow") << 5.0 << 709.78;
    QTest::newRow("negative, to the edge of subnormals") << -708.0 << -5.0;
}

// Against the C library's exp at many points spread over each range, and at the
// payoffs per game pi = points / games of short runs, for a few w, as the Moran step
// takes them.
void TestResearch::fitnessExpIsWithinTwoUlpOfExp()
{
    QFETCH(double, from);
    QFETCH(double, to);
    constexpr int Points = 200000;
    std::uint64_t worst = 0;
    double worstAt = from;
    for (int i = 0; i <= Points; ++i) {
        const double x = from + (to - from) * i / Points;
        const std::uint64_t apart = UlpsApart(FitnessExp(x), std::exp(x));
        if (apart > worst) {
            worst = apart;
            worstAt = x;
        }
    }
    for (const double w : { 0.01, 0.1, 1.0, 7.0 }) {
        for (std::int32_t games = 1; games <= 60; ++games) {
            for (std::int64_t points = 0; points <= 5 * games; ++points) {
                const double x = w * (static_cast<double>(points) / games);
                if (x < from || x > to)
                    continue;
                const std::uint64_t apart = UlpsApart(FitnessExp(x), std::exp(x));
                if (apart > worst) {
                    worst = apart;
                    worstAt = x;
                }
            }
        }
    }
    QVERIFY2(worst <= 2, qPrintable(QString("%1 ulp at %2").arg(worst).arg(worstAt, 0, 'g', 17)));
}

void TestResearch::fitnessExpAtItsEdges_data()
{
    QTest::addColumn<double>("x");
    QTest::addColumn<double>("expected");
    const double inf = std::numeric_limits<double>::infinity();
    QTest::newRow("0 gives exactly 1") << 0.0 << 1.0;
    QTest::newRow("ln 2 gives 2") << std::log(2.0) << 2.0;
    QTest::newRow("the largest below overflow") << 709.78 << std::exp(709.78);
    QTest::newRow("just past overflow: +inf") << 709.79 << inf;
    QTest::newRow("past the bound it takes x at: +inf") << 751.0 << inf;
    QTest::newRow("w 1000 times the largest payoff: +inf") << 1e6 << inf;
    QTest::newRow("deep below: 0") << -1e6 << 0.0;
    QTest::newRow("past the smallest subnormal: 0") << -746.0 << 0.0;
}

// Where the range reduction and the two powers of two meet their edges: the Moran
// step's overflow to +inf (every w pi above about 709.78) and underflow to 0.
void TestResearch::fitnessExpAtItsEdges()
{
    QFETCH(double, x);
    QFETCH(double, expected);
    const double got = FitnessExp(x);
    if (std::isfinite(expected) && expected != 0)
        QVERIFY2(UlpsApart(got, expected) <= 2, qPrintable(QString::number(got, 'g', 17)));
    else
        QCOMPARE(got, expected);
}

QTEST_APPLESS_MAIN(TestResearch)
#include "tst_research.moc"
