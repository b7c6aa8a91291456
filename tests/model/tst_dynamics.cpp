// SPDX-License-Identifier: MIT
// The research model's dynamics (MoranStep, ImitationStep) through its replicate loop
// PlayResearchReplicate, against what the processes must give: the fixation
// probability 1/N of one mutant under neutral drift, the closed form of the Moran
// process with frequency-dependent fitness, imitation without selection and under
// strong selection, and mutation rate 1. Many replicates with seeds mixed as
// velmora-batch mixes them; each figure's 99% interval, whose width is bounded too so
// that a fault cannot hide in a wide one.
#include "experiment/Experiment.h"
#include "experiment/ResearchReplicate.h"
#include "model/Research.h"

#include <QtTest>

#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace velmora;
using namespace velmora::experiment;

Q_DECLARE_METATYPE(velmora::Dynamics)
Q_DECLARE_METATYPE(velmora::MemoryKind)
Q_DECLARE_METATYPE(velmora::TPayoffs)

namespace {

constexpr double Z99 = 2.576;
// Far more games than any replicate here needs to fix (checked).
constexpr std::int32_t Limit = 100000000;

// A condition with the dynamics on: `population` as velmora-batch reads it, payoffs
// T,R,P,S, an update every `every` games, linear fitness, no mutation, until fixation.
Condition Dynamic(const std::string& population, std::int32_t agents, Dynamics dynamics, double w,
    const TPayoffs& payoffs, std::int32_t every, MemoryKind memory = MemoryKind::Local)
{
    Condition c;
    StrategyRoster roster;
    c.agents = agents;
    if (const auto error = ParsePopulation(population, c.population, agents, &roster))
        throw std::logic_error("bad population in the test: " + *error);
    c.extras = roster.shared();
    c.memory = memory;
    c.payoffs = payoffs;
    c.games = std::min(Limit, MaxGamesFor(payoffs));
    c.evolve = true;
    c.evolveEvery = every;
    c.dynamics = dynamics;
    c.selection = w;
    c.untilFixation = true;
    return c;
}

// The strategy each replicate fixed (-1 where the game limit ended it first).
std::vector<std::int32_t> Fixations(const Condition& c, int replicates)
{
    std::vector<std::int32_t> fixed;
    for (int r = 0; r < replicates; ++r) {
        std::int32_t last = -1;
        PlayResearchReplicate(c, ReplicateSeed(1, ConditionText(c), r), c.games, [&](const Sample& s) {
            if (s.last)
                last = s.fixed;
        });
        fixed.push_back(last);
    }
    return fixed;
}

// The Wilson interval of a proportion, 99%.
struct Proportion
{
    double low = 0;
    double high = 0;
    bool holds(double p) const { return p >= low && p <= high; }
    double half() const { return (high - low) / 2; }
};
Proportion Wilson(std::int64_t successes, std::int64_t n)
{
    const double x = static_cast<double>(successes);
    const double m = static_cast<double>(n);
    const double z2 = Z99 * Z99;
    const double centre = (x + z2 / 2) / (m + z2);
    const double half = Z99 / (m + z2) * std::sqrt(x * (m - x) / m + z2 / 4);
    return { centre - half, centre + half };
}

// The share of the replicates that fixed `strategy`, with every replicate fixed.
Proportion FixationOf(const Condition& c, int replicates, std::int32_t strategy, QByteArray& what)
{
    const std::vector<std::int32_t> fixed = Fixations(c, replicates);
    std::int64_t hits = 0;
    std::int64_t unfixed = 0;
    for (const std::int32_t k : fixed) {
        hits += k == strategy;
        unfixed += k < 0;
    }
    const Proportion p = Wilson(hits, replicates);
    what = "fixed " + QByteArray::number(hits) + " of " + QByteArray::number(replicates) + ", 99% interval "
        + QByteArray::number(p.low, 'f', 4) + " .. " + QByteArray::number(p.high, 'f', 4)
        + (unfixed ? ", some unfixed" : "");
    return unfixed == 0 ? p : Proportion { 2, 2 };
}

// The fixation probability of one mutant among N residents under the Moran birth-death
// process with fitness f_j (the mutants') and g_j (the residents') when j agents are
// mutants: rho = 1 / (1 + sum_{k=1}^{N-1} prod_{j=1}^{k} g_j / f_j).
double MoranFixation(std::int32_t n, const std::function<double(int)>& f, const std::function<double(int)>& g)
{
    double sum = 0;
    double product = 1;
    for (int k = 1; k < n; ++k) {
        product *= g(k) / f(k);
        sum += product;
    }
    return 1 / (1 + sum);
}

// Pearson's chi-square of observed counts against expected ones.
double ChiSquare(const std::vector<double>& observed, const std::vector<double>& expected)
{
    double chi = 0;
    for (std::size_t k = 0; k < observed.size(); ++k)
        chi += (observed[k] - expected[k]) * (observed[k] - expected[k]) / expected[k];
    return chi;
}

} // namespace

class TestDynamics : public QObject
{
    Q_OBJECT

private slots:
    void neutralDriftFixesOneMutantWithChanceOneInN_data();
    void neutralDriftFixesOneMutantWithChanceOneInN();
    void moranMatchesTheClosedForm_data();
    void moranMatchesTheClosedForm();
    void imitationWithoutSelectionIsNeutral();
    void imitationUnderStrongSelectionNeverAdoptsADominatedStrategy();
    void mutationOneDrawsEveryUpdateFromThePool_data();
    void mutationOneDrawsEveryUpdateFromThePool();
};

void TestDynamics::neutralDriftFixesOneMutantWithChanceOneInN_data()
{
    QTest::addColumn<Dynamics>("dynamics");
    QTest::addColumn<int>("agents");
    QTest::addColumn<int>("replicates");
    QTest::newRow("Moran, 5 agents") << Dynamics::Moran << 5 << 3000;
    QTest::newRow("Moran, 20 agents") << Dynamics::Moran << 20 << 6000;
    QTest::newRow("imitation, 5 agents") << Dynamics::Imitation << 5 << 3000;
    QTest::newRow("imitation, 20 agents") << Dynamics::Imitation << 20 << 6000;
}

// All four payoffs 2: every agent's pi is 2 once it has played, so under selection
// w 0.5 every fitness is equal (Moran) and every adoption a coin (imitation). 10 N
// games an update leave an agent without a game since its update with chance about
// e^-20, whose pi 0 would select against it.
void TestDynamics::neutralDriftFixesOneMutantWithChanceOneInN()
{
    QFETCH(Dynamics, dynamics);
    QFETCH(int, agents);
    QFETCH(int, replicates);
    const Condition c = Dynamic(
        "D=1,C=" + std::to_string(agents - 1), agents, dynamics, 0.5, TPayoffs::Of(2, 2, 2, 2), 10 * agents);
    QByteArray what;
    const Proportion p = FixationOf(c, replicates, StrategyDefect, what);
    QVERIFY2(p.holds(1.0 / agents), what.constData());
    QVERIFY2(p.half() < 0.2 / agents, what.constData());
}

void TestDynamics::moranMatchesTheClosedForm_data()
{
    QTest::addColumn<QString>("population");
    QTest::addColumn<int>("mutant"); // strategy index
    QTest::addColumn<MemoryKind>("memory");
    QTest::addColumn<TPayoffs>("payoffs");
    QTest::addColumn<double>("w");
    QTest::addColumn<bool>("selectionShows"); // the interval leaves out neutral 1/N
    const TPayoffs dilemma = TPayoffs::Of(5, 3, 1, 0);
    const TPayoffs stag = TPayoffs::Of(1, 3, 1, 1);
    QTest::newRow("D among C, w 0.02")
        << "D=1,C=9" << int(StrategyDefect) << MemoryKind::Local << dilemma << 0.02 << false;
    QTest::newRow("D among C, w 0.05")
        << "D=1,C=9" << int(StrategyDefect) << MemoryKind::Local << dilemma << 0.05 << true;
    QTest::newRow("TT among D, w 0.1")
        << "TT=1,D=9" << int(StrategyTitForTat) << MemoryKind::Pair << stag << 0.1 << false;
    QTest::newRow("TT among D, w 0.3")
        << "TT=1,D=9" << int(StrategyTitForTat) << MemoryKind::Pair << stag << 0.3 << true;
}

// One mutant among 9 residents, 200 games an update (each agent about 40), fitness
// 1 - w + w pi with pi the expected payoff per game: an agent's opponent is uniform
// among the other 9, so with j mutants a mutant meets a mutant with chance (j-1)/9 and
// a resident one with chance j/9.
//
// D among C: C and D play their move whatever they remember, so the memory does not
// matter; f_j = ((N-j) T + (j-1) P) / (N-1), g_j = ((N-j-1) R + j S) / (N-1).
//
// TT among D: under memory per pair with T = P = S = 1 and R = 3 every game pays what
// the two strategies say, whatever its history: two TT cooperate from their first game
// on (R each), and any game with a D pays 1 to both (TT's opening C against D pays
// S = 1, its later D pays P = 1, D's payoff is T or P = 1). So f_j = ((j-1) R + (N-j))
// / (N-1) and g_j = 1 exactly. Under Local or Global memory TT answers its opponent's
// latest move against anybody, mostly a D against a D, and under the dilemma's payoffs
// memory per pair would add the first meeting of each pair to pi; neither gives pi a
// simple expectation.
//
// An agent's pi spans the games since its own last update, over the earlier mixes of
// the population as well, which makes D among C fix slightly less often than the
// closed form says (about 0.002 at w 0.02 and 0.001 at 0.05, measured over 80,000
// replicates: 0.1168 and 0.1463 against 0.1187 and 0.1472; 0.004 at w 0.1). The
// intensities are the ones at which that stays far inside the interval.
void TestDynamics::moranMatchesTheClosedForm()
{
    QFETCH(QString, population);
    QFETCH(int, mutant);
    QFETCH(MemoryKind, memory);
    QFETCH(TPayoffs, payoffs);
    QFETCH(double, w);
    QFETCH(bool, selectionShows);
    constexpr std::int32_t N = 10;
    const Condition c = Dynamic(population.toStdString(), N, Dynamics::Moran, w, payoffs, 200, memory);
    const double t = payoffs.T(), r = payoffs.R(), p = payoffs.P(), s = payoffs.S();
    const auto fitness = [w](double pi) { return 1 - w + w * pi; };
    std::function<double(int)> f;
    std::function<double(int)> g;
    if (mutant == StrategyDefect) {
        f = [&](int j) { return fitness(((N - j) * t + (j - 1) * p) / (N - 1)); };
        g = [&](int j) { return fitness(((N - j - 1) * r + j * s) / (N - 1)); };
    } else {
        f = [&](int j) { return fitness(((j - 1) * r + (N - j) * p) / (N - 1)); };
        g = [&](int) { return fitness(p); };
    }
    const double rho = MoranFixation(N, f, g);
    QByteArray what;
    const Proportion interval = FixationOf(c, 6000, mutant, what);
    what += ", closed form " + QByteArray::number(rho, 'f', 4);
    qInfo("%s", what.constData());
    QVERIFY2(interval.holds(rho), what.constData());
    QVERIFY2(interval.half() < 0.015, what.constData());
    if (selectionShows)
        QVERIFY2(!interval.holds(1.0 / N), what.constData());
}

// Without selection (w 0) every adoption is a coin whatever the payoffs: one D among 9
// C under the dilemma fixes with chance 1/10.
void TestDynamics::imitationWithoutSelectionIsNeutral()
{
    const Condition c = Dynamic("D=1,C=9", 10, Dynamics::Imitation, 0, TPayoffs::Of(5, 3, 1, 0), 100);
    QByteArray what;
    const Proportion p = FixationOf(c, 4000, StrategyDefect, what);
    QVERIFY2(p.holds(0.1), what.constData());
    QVERIFY2(p.half() < 0.015, what.constData());
}

// One C among 11 D under the dilemma: the C meets only D and earns S = 0 a game, each
// D at least P = 1, so at w 1000 a D's chance of taking the model's C is
// 1 / (1 + e^1000), which rounds to 0: C never spreads, D fixes every time. 240 games
// an update leave no agent without a game since its update (pi 0 would tie with C's).
void TestDynamics::imitationUnderStrongSelectionNeverAdoptsADominatedStrategy()
{
    Condition c = Dynamic("C=1,D=11", 12, Dynamics::Imitation, 1000, TPayoffs::Of(5, 3, 1, 0), 240);
    int mostC = 0;
    int fixedD = 0;
    constexpr int Replicates = 300;
    for (int r = 0; r < Replicates; ++r) {
        PlayResearchReplicate(c, ReplicateSeed(1, ConditionText(c), r), c.evolveEvery, [&](const Sample& s) {
            mostC = std::max(mostC, s.counts[StrategyCooperate]);
            fixedD += s.last && s.fixed == StrategyDefect;
        });
    }
    QCOMPARE(mostC, 1);
    QCOMPARE(fixedD, Replicates);
}

void TestDynamics::mutationOneDrawsEveryUpdateFromThePool_data()
{
    QTest::addColumn<Dynamics>("dynamics");
    QTest::newRow("Moran") << Dynamics::Moran;
    QTest::newRow("imitation") << Dynamics::Imitation;
}

// At mutation rate 1 every update gives the agent it replaces (Moran) or the focal
// agent (imitation) a strategy drawn uniformly from the pool, whatever the payoffs. 10
// agents of C, the pool A, D and TT, 400 updates: C is gone (each agent missed by
// every update with chance 0.9^400), and each agent's strategy is uniform over the
// pool and independent of the others', so over the replicates the pool's counts are
// equal and the count of D in a replicate is binomial (10, 1/3).
void TestDynamics::mutationOneDrawsEveryUpdateFromThePool()
{
    QFETCH(Dynamics, dynamics);
    constexpr std::int32_t N = 10;
    Condition c = Dynamic("C=10", N, dynamics, 0.1, TPayoffs::Of(5, 3, 1, 0), 10);
    c.untilFixation = false;
    c.mutation = 1;
    c.games = 400 * c.evolveEvery;
    c.evolveFrom = (StrategySet { 1 } << StrategyAlternate) | (StrategySet { 1 } << StrategyDefect)
        | (StrategySet { 1 } << StrategyTitForTat);
    constexpr int Replicates = 3000;
    std::array<double, 3> pooled {}; // A, D, TT
    std::vector<double> countsOfD(N + 1, 0);
    std::int64_t leftC = 0;
    for (int r = 0; r < Replicates; ++r) {
        PlayResearchReplicate(c, ReplicateSeed(1, ConditionText(c), r), c.games, [&](const Sample& s) {
            if (!s.last)
                return;
            leftC += s.counts[StrategyCooperate];
            pooled[0] += s.counts[StrategyAlternate];
            pooled[1] += s.counts[StrategyDefect];
            pooled[2] += s.counts[StrategyTitForTat];
            countsOfD[static_cast<std::size_t>(s.counts[StrategyDefect])] += 1;
        });
    }
    QCOMPARE(leftC, std::int64_t { 0 });
    const double each = double(Replicates) * N / 3;
    const double pooledChi = ChiSquare({ pooled.begin(), pooled.end() }, { each, each, each });
    // 2 degrees of freedom: 9.21 at 99%.
    QVERIFY2(pooledChi < 9.21, qPrintable(QStringLiteral("pooled chi-square %1").arg(pooledChi)));

    // The binomial's cells, those expecting fewer than 5 merged into their neighbour
    // (0 with 1, 7 and up together).
    std::vector<double> expected;
    std::vector<double> observed;
    double choose = 1;
    for (int k = 0; k <= N; ++k) {
        if (k > 0)
            choose = choose * (N - k + 1) / k;
        const double e = Replicates * choose * std::pow(1.0 / 3, k) * std::pow(2.0 / 3, N - k);
        const std::size_t cell = std::min<std::size_t>(static_cast<std::size_t>(std::max(k, 1)), 7);
        if (expected.size() <= cell) {
            expected.resize(cell + 1, 0);
            observed.resize(cell + 1, 0);
        }
        expected[cell] += e;
        observed[cell] += countsOfD[static_cast<std::size_t>(k)];
    }
    expected.erase(expected.begin()); // cell 0 is empty: 0 went to 1
    observed.erase(observed.begin());
    const double binomialChi = ChiSquare(observed, expected);
    // 7 cells, 6 degrees of freedom: 16.81 at 99%.
    QVERIFY2(binomialChi < 16.81, qPrintable(QStringLiteral("binomial chi-square %1").arg(binomialChi)));
}

QTEST_GUILESS_MAIN(TestDynamics)
#include "tst_dynamics.moc"
