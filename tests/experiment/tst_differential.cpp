// SPDX-License-Identifier: MIT
// The sweep engine and the research engine against the models' own loops in whole
// experiments that mix what users mix in one sweep (the research model's with its
// population sizes, strategies, memory per pair and dynamics among the window's): a
// fixed set of trials, the units once reported wrong, and a few thousand units drawn
// from a seed that the test prints (VELMORA_DIFFERENTIAL_SEED replays them;
// differential_soak runs the same check for as long as one asks).
#include "tests/experiment/Differential.h"

#include "experiment/CsvFormat.h"
#include "experiment/Scheduler.h"

#include <QtTest>

#include <random>

using namespace velmora;
using namespace velmora::experiment;
using namespace velmora::experiment::differential;

namespace {

// The failure's text: the trial's seed, its command and the difference.
QString Failure(std::uint64_t seed, const Trial& trial, const Outcome& outcome)
{
    return QString("trial seed %1: %2: %3")
        .arg(seed)
        .arg(QString::fromStdString(CommandOf(trial)))
        .arg(QString::fromStdString(outcome.difference.value_or("")));
}

std::uint64_t RunSeed()
{
    const QByteArray given = qgetenv("VELMORA_DIFFERENTIAL_SEED");
    if (!given.isEmpty())
        return given.toULongLong();
    std::random_device device;
    return (std::uint64_t { device() } << 32) | device();
}

// The rows of the one unit (condition, replicate) of a run of `settings`.
std::string UnitRows(const Settings& settings, const Unit& wanted)
{
    const Experiment experiment = ExperimentOf(settings, "0.0-differential");
    const UnitPlan units = PlanUnits(settings, experiment.conditions.size());
    UnitCallbacks callbacks;
    std::string all;
    callbacks.write = [&](std::string_view text) {
        all += text;
        return true;
    };
    if (!RunUnits(experiment, units, settings.threads, callbacks))
        return "(the run did not complete)";
    std::size_t at = 0;
    for (const Unit& unit : units) {
        std::size_t end = at;
        const Condition& c = experiment.conditions[static_cast<std::size_t>(unit.condition)];
        for (std::int64_t k = SampleCount(c.games, experiment.every); k > 0; --k)
            end = all.find('\n', end) + 1;
        if (unit == wanted)
            return all.substr(at, end - at);
        at = end;
    }
    return "(no such unit)";
}

// The numbers of a row: everything before the population's column, and the digest
// field aside, what a part of one replicate shares with the whole sweep's row.
std::string Figures(const std::string& rows)
{
    std::string figures;
    std::size_t at = 0;
    while (at < rows.size()) {
        const std::size_t end = rows.find('\n', at);
        figures += rows.substr(at, rows.find(",\"", at) - at) + '\n';
        at = end + 1;
    }
    return figures;
}

} // namespace

class TestDifferential : public QObject
{
    Q_OBJECT

private slots:
    void fixedTrials_data();
    void fixedTrials();
    void reportedUnits_data();
    void reportedUnits();
    void drawnTrials();
};

void TestDifferential::fixedTrials_data()
{
    QTest::addColumn<quint64>("seed");
    for (quint64 seed = 1; seed <= 40; ++seed)
        QTest::newRow(qPrintable(QString("trial seed %1").arg(seed))) << seed;
}

void TestDifferential::fixedTrials()
{
    QFETCH(quint64, seed);
    const Trial trial = DrawTrial(seed);
    const Outcome outcome = Check(trial);
    QVERIFY2(!outcome.difference, qPrintable(Failure(seed, trial, outcome)));
    QVERIFY(outcome.units > 0);
}

void TestDifferential::reportedUnits_data()
{
    QTest::addColumn<QString>("populations"); // ';' between populations
    QTest::addColumn<int>("gridStep");
    QTest::addColumn<int>("condition");
    QTest::addColumn<int>("replicate");
    QTest::addColumn<int>("threads");

    // Noise-0 conditions under Global memory in sweeps that also hold noise 0.05: the
    // lanes without noise shared batches with noisy ones, and a game after a redraw
    // that made a new block lost its points.
    for (const int threads : { 1, 2, 3, 4, 7 }) {
        QTest::newRow(qPrintable(QString("C=15,D=5,TTT=5 replicate 4, %1 threads").arg(threads)))
            << "C=15,D=5,TTT=5" << 0 << 0 << 4 << threads;
        QTest::newRow(qPrintable(QString("grid 5 C,D,TT: D=15,TT=10 replicate 1, %1 threads").arg(threads)))
            << "" << 5 << -1 << 1 << threads;
    }
}

// Each wrongly reported unit equals the model's rows, and its figures equal those of
// the part that plays only its replicate.
void TestDifferential::reportedUnits()
{
    QFETCH(QString, populations);
    QFETCH(int, gridStep);
    QFETCH(int, condition);
    QFETCH(int, replicate);
    QFETCH(int, threads);

    Settings s;
    s.populations.clear();
    for (const QString& text : populations.split(';', Qt::SkipEmptyParts)) {
        Population p {};
        QVERIFY(!ParsePopulation(text.toStdString(), p));
        s.populations.push_back(p);
    }
    s.gridStep = gridStep;
    if (gridStep > 0)
        s.gridLetters = { StrategyCooperate, StrategyDefect, StrategyTitForTat };
    s.memories = { MemoryKind::Global };
    s.noises = { 0, 0.05 };
    s.games = { 5000 };
    s.replicates = 5;
    s.replicatesGiven = true;
    s.seed = gridStep > 0 ? 2 : 11;
    s.threads = threads;
    const Experiment experiment = ExperimentOf(s, "0.0-differential");
    if (condition < 0) {
        // D=15,TT=10 at noise 0: conditions come population by population, noise innermost.
        const Population wanted { 0, 15, 0, 0, 10, 0 };
        for (std::size_t c = 0; c < experiment.conditions.size(); ++c) {
            if (experiment.conditions[c].population == wanted && experiment.conditions[c].noise == 0)
                condition = static_cast<int>(c);
        }
        QVERIFY(condition >= 0);
    }
    const Unit unit { condition, replicate };
    const std::string played = UnitRows(s, unit);
    QCOMPARE(played, ModelRows(experiment, unit));

    Settings part = s;
    part.replicateIndex = replicate;
    QCOMPARE(Figures(UnitRows(part, unit)), Figures(played));
}

// A few thousand units from a seed of their own each run: the seed is printed first,
// and a failure names the trial's seed and its command.
void TestDifferential::drawnTrials()
{
    const std::uint64_t runSeed = RunSeed();
    qInfo("differential run seed %llu (VELMORA_DIFFERENTIAL_SEED=%llu replays it)",
        static_cast<unsigned long long>(runSeed), static_cast<unsigned long long>(runSeed));
    const std::int64_t wanted = qEnvironmentVariableIsSet("VELMORA_DIFFERENTIAL_UNITS")
        ? qEnvironmentVariableIntValue("VELMORA_DIFFERENTIAL_UNITS")
        : 3000;
    std::int64_t units = 0;
    std::int64_t games = 0;
    int trials = 0;
    int research = 0;
    std::mt19937_64 seeds(runSeed);
    while (units < wanted) {
        const std::uint64_t seed = seeds();
        const Trial trial = DrawTrial(seed, 1'000'000);
        const Outcome outcome = Check(trial);
        QVERIFY2(!outcome.difference, qPrintable(Failure(seed, trial, outcome)));
        units += outcome.units;
        games += outcome.games;
        ++trials;
        research += !trial.options.empty();
    }
    qInfo("%d trials (%d of the research model), %lld units, %lld games compared", trials, research,
        static_cast<long long>(units), static_cast<long long>(games));
    // Both kinds are drawn, in about 40% and 60% of the trials.
    QVERIFY(trials < 10 || (research > 0 && research < trials));
}

QTEST_GUILESS_MAIN(TestDifferential)
#include "tst_differential.moc"
