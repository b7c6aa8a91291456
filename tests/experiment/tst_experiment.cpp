// SPDX-License-Identifier: MIT
// Conditions, units, seeds, the CSV format and the statistics of the experiment library.
#include "experiment/CsvFormat.h"
#include "experiment/Experiment.h"
#include "experiment/PartReader.h"
#include "experiment/Merge.h"
#include "experiment/OrderedAggregates.h"
#include "experiment/SettingRules.h"
#include "experiment/Scheduler.h"
#include "experiment/SettingTexts.h"
#include "experiment/SettingRules.h"
#include "experiment/Simplex.h"
#include "experiment/Statistics.h"
#include "tests/common/CsvColumns.h"

#include <QtTest>

#include <atomic>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <variant>

using namespace velmora;
using namespace velmora::experiment;
using namespace velmora::testing;

namespace {

// The shortest text that reads back to the same double: what every number of the CSV is.
std::string ShortestText(double value)
{
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
}

// The CSV text of the units of `settings`: a part as one task of it writes it.
std::string PartText(const Settings& settings)
{
    const Experiment e = ExperimentOf(settings, "1.0");
    std::string text = CsvHeader();
    UnitCallbacks callbacks;
    callbacks.write = [&](std::string_view piece) {
        text += piece;
        return true;
    };
    callbacks.finished = [](const Unit&, UnitRecord&&) {};
    RunUnits(e, PlanUnits(settings, e.conditions.size()), 1, callbacks);
    return text;
}

// A part's stream that counts how many are open at once.
class CountedStream : public std::istringstream
{
public:
    CountedStream(const std::string& text, std::atomic<int>& open, std::atomic<int>& most)
        : std::istringstream(text)
        , m_open(open)
    {
        const int now = ++m_open;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) { }
    }
    ~CountedStream() override { --m_open; }

private:
    std::atomic<int>& m_open;
};

// Settings of a task of a small experiment: two populations, 200 games, sampled every
// 50, three replicates each, shared out in `count` tasks.
Settings SmallTask(std::int32_t index, std::int32_t count)
{
    Settings s;
    s.populations = { DefaultPopulation, Population { 25, 0, 0, 0, 0, 0 } };
    s.games = { 200 };
    s.every = 50;
    s.replicates = 3;
    s.taskIndex = index;
    s.taskCount = count;
    s.taskIndexGiven = s.taskCountGiven = true;
    return s;
}

} // namespace

Q_DECLARE_METATYPE(velmora::experiment::Settings)

class TestExperiment : public QObject
{
    Q_OBJECT

private slots:
    void replicateSeedIsAFixedMix_data();
    void replicateSeedIsAFixedMix();
    void tasksShareTheUnitsEvenly_data();
    void tasksShareTheUnitsEvenly();
    void plansOfBillionsOfUnitsAreComputed_data();
    void plansOfBillionsOfUnitsAreComputed();
    void csvNumbersAreTheShortestTexts_data();
    void csvNumbersAreTheShortestTexts();
    void noiseTextsArePlainDecimalsThatReadBack_data();
    void noiseTextsArePlainDecimalsThatReadBack();
    void studentQuantile_data();
    void studentQuantile();
    void studentDistribution_data();
    void studentDistribution();
    void welchPValueAgreesWithTheInterval();
    void benjaminiHochbergKeepsTheStepUpDiscoveries_data();
    void benjaminiHochbergKeepsTheStepUpDiscoveries();
    void firstDifferenceNamesTheFirstFieldThatDiffers_data();
    void firstDifferenceNamesTheFirstFieldThatDiffers();
    void conditionFiguresEstimateEachChartValue_data();
    void conditionFiguresEstimateEachChartValue();
    void checkSettingsRefusesInOrder_data();
    void checkSettingsRefusesInOrder();
    void readPartsKeepsTheirOrder();
    void readPartsRefusesTheFirstFault_data();
    void readPartsRefusesTheFirstFault();
    void readPartsHoldsFewOpen();
    void unitThreadsMeetOncePerChunk_data();
    void unitThreadsMeetOncePerChunk();
    void recordsAddedAsUnitsEndKeepTheReplicateOrder_data();
    void recordsAddedAsUnitsEndKeepTheReplicateOrder();
    void allCoresAreTheThreadsWorthStarting_data();
    void allCoresAreTheThreadsWorthStarting();
    void chartValueNamesAStrategyOfTheExperiment();
};

void TestExperiment::replicateSeedIsAFixedMix_data()
{
    // Pinned: changing the mix would silently change every published result.
    QTest::addColumn<uint>("seed");
    QTest::addColumn<QString>("condition");
    QTest::addColumn<int>("replicate");
    QTest::addColumn<uint>("expected");
    const QString defaults = "C=5,D=5,A=3,R=3,TT=5,TTT=4 memory=local evolve=off games=5000";
    QTest::newRow("0, 0") << 0u << defaults << 0 << 3975299426u;
    QTest::newRow("1, 0") << 1u << defaults << 0 << 2461993780u;
    QTest::newRow("1, 1") << 1u << defaults << 1 << 340117538u;
    QTest::newRow("1, 7") << 1u << defaults << 7 << 3658306493u;
    QTest::newRow("largest") << 4294967295u << defaults << 2147483646 << 1764103376u;
    QTest::newRow("other condition") << 1u << "D=25 memory=local evolve=off games=5000" << 0 << 1796444067u;
    QTest::newRow("other memory") << 1u << "D=25 memory=global evolve=off games=5000" << 0 << 2672594788u;
}

void TestExperiment::replicateSeedIsAFixedMix()
{
    QFETCH(uint, seed);
    QFETCH(QString, condition);
    QFETCH(int, replicate);
    QFETCH(uint, expected);
    QCOMPARE(ReplicateSeed(seed, condition.toStdString(), replicate), expected);
    if (condition.startsWith("C=5"))
        QCOMPARE(
            QString::fromStdString(ConditionText(Condition {})), condition); // the default condition's text
}

void TestExperiment::tasksShareTheUnitsEvenly_data()
{
    QTest::addColumn<int>("conditions");
    QTest::addColumn<int>("replicates");
    QTest::addColumn<int>("tasks");
    QTest::newRow("2 x 4 in 3") << 2 << 4 << 3;
    QTest::newRow("1 x 1 in 1") << 1 << 1 << 1;
    QTest::newRow("252 x 20 in 7") << 252 << 20 << 7;
    QTest::newRow("5 x 3 in 15") << 5 << 3 << 15;
    QTest::newRow("3 x 10 in 10") << 3 << 10 << 10;
}

void TestExperiment::tasksShareTheUnitsEvenly()
{
    QFETCH(int, conditions);
    QFETCH(int, replicates);
    QFETCH(int, tasks);
    Settings o;
    o.replicates = replicates;
    o.taskCount = tasks;
    std::vector<int> seen(std::size_t(conditions * replicates), 0);
    std::size_t smallest = seen.size();
    std::size_t largest = 0;
    for (int t = 0; t < tasks; ++t) {
        o.taskIndex = t;
        const UnitPlan units = PlanUnits(o, std::size_t(conditions));
        smallest = std::min(smallest, units.size());
        largest = std::max(largest, units.size());
        int previous = -1;
        std::vector<std::int64_t> perCondition(std::size_t(conditions), 0);
        std::size_t k = 0;
        for (const Unit u : units) {
            QVERIFY(u.condition < conditions && u.replicate < replicates);
            const int number = u.condition * replicates + u.replicate;
            QVERIFY(number > previous); // in unit order
            previous = number;
            ++seen[std::size_t(number)];
            ++perCondition[std::size_t(u.condition)];
            // What is left after k units starts with unit k, and counts what is left.
            const UnitPlan rest = units.from(k);
            QCOMPARE(rest.size(), units.size() - k);
            QCOMPARE(rest[0], u);
            QCOMPARE(rest.unitsOf(u.condition), units.unitsOf(u.condition) - perCondition[std::size_t(u.condition)] + 1);
            ++k;
        }
        QCOMPARE(k, units.size());
        for (int c = 0; c < conditions; ++c)
            QCOMPARE(units.unitsOf(c), perCondition[std::size_t(c)]);
        QVERIFY(units.from(units.size()).empty());
    }
    QVERIFY(largest - smallest <= 1);
    QVERIFY(std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; }));
}

void TestExperiment::plansOfBillionsOfUnitsAreComputed_data()
{
    QTest::addColumn<int>("conditions");
    QTest::addColumn<int>("replicates");
    QTest::addColumn<int>("replicateIndex"); // -1: none
    QTest::addColumn<int>("taskIndex");
    QTest::addColumn<int>("taskCount"); // 0: no split
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("k");
    QTest::addColumn<int>("condition"); // of unit k
    QTest::addColumn<int>("replicate");
    QTest::addColumn<qint64>("ofCondition"); // the plan's units of that condition

    constexpr int Most = std::numeric_limits<std::int32_t>::max();
    // The whole grid with 100,000 replicates: 14,250,600,000 units.
    QTest::newRow("grid 1 x 100000, the last unit")
        << 142506 << 100000 << -1 << 0 << 0 << qint64(14250600000) << qint64(14250599999) << 142505 << 99999
        << qint64(100000);
    QTest::newRow("grid 1 x 100000 in 2^31 - 1 tasks, the last task")
        << 142506 << 100000 << -1 << Most - 1 << Most << qint64(6) << qint64(5) << 128849 << 1881 << qint64(1);
    QTest::newRow("2^31 - 1 replicates of one condition")
        << 1 << Most << -1 << 0 << 0 << qint64(Most) << qint64(Most - 1) << 0 << Most - 1 << qint64(Most);
    QTest::newRow("replicate index of the grid")
        << 142506 << 1 << Most - 1 << 0 << 0 << qint64(142506) << qint64(142505) << 142505 << Most - 1
        << qint64(1);
    QTest::newRow("task 3 of 7 of 252 x 20") << 252 << 20 << -1 << 3 << 7 << qint64(720) << qint64(719) << 251
                                             << 16 << qint64(3);
}

void TestExperiment::plansOfBillionsOfUnitsAreComputed()
{
    QFETCH(int, conditions);
    QFETCH(int, replicates);
    QFETCH(int, replicateIndex);
    QFETCH(int, taskIndex);
    QFETCH(int, taskCount);
    QFETCH(qint64, size);
    QFETCH(qint64, k);
    QFETCH(int, condition);
    QFETCH(int, replicate);
    QFETCH(qint64, ofCondition);
    Settings o;
    o.replicates = replicates;
    if (replicateIndex >= 0)
        o.replicateIndex = replicateIndex;
    o.taskIndex = taskIndex;
    o.taskCount = taskCount;
    const UnitPlan plan = PlanUnits(o, std::size_t(conditions));
    QCOMPARE(qint64(plan.size()), size);
    QCOMPARE(plan[std::size_t(k)], (Unit { condition, replicate }));
    QCOMPARE(plan.unitsOf(condition), ofCondition);
    QCOMPARE(plan.from(std::size_t(k)).unitsOf(condition), qint64(1));
    QCOMPARE(plan.unitsOf(conditions), qint64(0)); // past the last condition
}

void TestExperiment::csvNumbersAreTheShortestTexts_data()
{
    QTest::addColumn<QList<qint64>>("sums");
    QList<qint64> small;
    for (qint64 sum = 0; sum <= 2000; ++sum)
        small << sum;
    // Round numbers, where the scientific form can be the shorter (1e+05), and their
    // neighbours, up to past the 15 digits that integers are written from.
    QList<qint64> round;
    for (qint64 power = 1; power <= 100'000'000'000'000'000; power *= 10) {
        for (qint64 lead : { 1, 2, 5, 12, 25, 99, 125, 1001 }) {
            if (lead <= std::numeric_limits<qint64>::max() / power) {
                for (qint64 step : { -2, -1, 0, 1, 2 })
                    round << std::max<qint64>(0, lead * power + step);
            }
        }
    }
    QList<qint64> spread;
    std::uint64_t x = 12345;
    for (int i = 0; i < 3000; ++i) {
        x = x * 6364136223846793005u + 1442695040888963407u;
        spread << static_cast<qint64>((x >> 20) % (std::uint64_t { 1 } << (10 + i % 40)));
    }
    QTest::newRow("sums 0 to 2000") << small;
    QTest::newRow("round sums") << round;
    QTest::newRow("sums of 10 to 50 bits") << spread;
}

void TestExperiment::csvNumbersAreTheShortestTexts()
{
    QFETCH(QList<qint64>, sums);

    Experiment e;
    e.conditions = { Condition {} };
    e.version = "1.0";
    CsvRowWriter writer(e, Unit {});
    const auto fields = [](const std::string& row) {
        std::vector<std::string> list;
        std::size_t start = 0;
        for (std::size_t comma = row.find(',', start); comma != std::string::npos;
             start = comma + 1, comma = row.find(',', start))
            list.push_back(row.substr(start, comma - start));
        return list;
    };
    for (int count = 1; count <= AgentCount; ++count) {
        for (int i = 0; i < sums.size(); i += StrategyCount) {
            Sample sample;
            sample.games = 100;
            for (int k = 0; k < StrategyCount; ++k) {
                sample.counts[k] = count;
                sample.scoreSums[k] = sums[std::min<qsizetype>(i + k, sums.size() - 1)];
            }
            // Shares of a usual and an unusual number of moves, with the same cooperative
            // moves in turn: they meet in the writer's table of share texts.
            const int n = i / StrategyCount;
            sample.moves = n % 2 == 0 ? 200 : 202 + 2 * count;
            sample.cooperativeMoves = (n / 2 + count) % 201;
            std::string row;
            writer.append(row, sample);
            const std::vector<std::string> f = fields(row);
            QVERIFY(f.size() > ColShare);
            for (int k = 0; k < StrategyCount; ++k) {
                const std::string expected = ShortestText(static_cast<double>(sample.scoreSums[k]) / count);
                if (f[ColMean + k] != expected)
                    QFAIL(qPrintable(
                        QString("%1 / %2 written as %3, not %4")
                            .arg(sample.scoreSums[k])
                            .arg(count)
                            .arg(QString::fromStdString(f[ColMean + k]), QString::fromStdString(expected))));
            }
            const std::string share
                = ShortestText(static_cast<double>(sample.cooperativeMoves) / static_cast<double>(sample.moves));
            if (f[ColShare] != share)
                QFAIL(
                    qPrintable(QString("share %1 / %2 written as %3, not %4")
                                   .arg(sample.cooperativeMoves)
                                   .arg(sample.moves)
                                   .arg(QString::fromStdString(f[ColShare]), QString::fromStdString(share))));
        }
    }
}

void TestExperiment::noiseTextsArePlainDecimalsThatReadBack_data()
{
    QTest::addColumn<double>("level");
    QTest::addColumn<QString>("text"); // empty: any plain decimal that reads back
    QTest::newRow("0.000001, shortest as 1e-06") << 0.000001 << "0.000001";
    QTest::newRow("0.0001, shortest as 1e-04") << 0.0001 << "0.0001";
    QTest::newRow("0.001") << 0.001 << "0.001";
    QTest::newRow("0.5") << 0.5 << "0.5";
    QTest::newRow("0") << 0.0 << "0";
    QTest::newRow("17 significant digits") << 0.1 + 0.2 << "0.30000000000000004";
    QTest::newRow("a sum, below 0.001") << 0.0001 + 0.0002 << "0.00030000000000000003";
    QTest::newRow("the least normal double") << std::numeric_limits<double>::min() << "";
    QTest::newRow("the least double") << std::numeric_limits<double>::denorm_min() << "";
}

// Every noise level the readers take is written as a plain decimal that --noise and the
// CSV reader read back to the same double: none takes an exponent.
void TestExperiment::noiseTextsArePlainDecimalsThatReadBack()
{
    QFETCH(double, level);
    QFETCH(QString, text);
    const std::string written = NoiseText(level);
    if (!text.isEmpty())
        QCOMPARE(QString::fromStdString(written), text);
    QVERIFY2(!written.empty() && written.find_first_not_of("0123456789.") == std::string::npos, written.c_str());

    Settings settings;
    QCOMPARE(ReadSettings({ { "--noise", { written } } }, settings), std::nullopt);
    QCOMPARE(settings.noises, std::vector<double> { level });

    Experiment e;
    Condition c;
    c.noise = level;
    e.conditions = { c };
    e.knobs = true;
    e.version = std::string(KnobsVersion);
    e.id = ExperimentId(e);
    CsvRowWriter writer(e, Unit {});
    Sample sample;
    sample.games = 100;
    sample.counts = { 5, 5, 3, 3, 5, 4 };
    std::string row;
    writer.append(row, sample);
    CsvRow read;
    const std::optional<std::string> refused
        = CsvRowReader(true).parse(std::string_view(row).substr(0, row.size() - 1), read);
    QVERIFY2(!refused, refused.value_or(row).c_str());
    QCOMPARE(read.condition.noise, level);
}

void TestExperiment::studentQuantile_data()
{
    QTest::addColumn<qint64>("df");
    QTest::addColumn<double>("quantile");
    QTest::newRow("1") << qint64 { 1 } << 12.706204736174707;
    QTest::newRow("2") << qint64 { 2 } << 4.302652729749464;
    QTest::newRow("9") << qint64 { 9 } << 2.2621571628540993;
    QTest::newRow("30, the table's end") << qint64 { 30 } << 2.0422724563012373;
    QTest::newRow("31, the expansion's start") << qint64 { 31 } << 2.0395134463964077;
    QTest::newRow("100") << qint64 { 100 } << 1.9839715184496334;
    QTest::newRow("1000") << qint64 { 1000 } << 1.9623390808264078;
}

void TestExperiment::studentQuantile()
{
    QFETCH(qint64, df);
    QFETCH(double, quantile);
    // The expansion past the table is good to 3e-8, far below what a reader sees.
    QVERIFY2(
        std::abs(StudentT975(df) - quantile) < 3e-8, qPrintable(QString::number(StudentT975(df), 'g', 17)));
}

void TestExperiment::studentDistribution_data()
{
    QTest::addColumn<double>("t");
    QTest::addColumn<double>("df");
    QTest::addColumn<double>("cdf");
    // One degree of freedom is Cauchy's distribution, 1/2 + atan(t) / pi; two have
    // 1/2 + t / (2 sqrt(2 + t^2)); the rest are published values.
    QTest::newRow("1, t 1") << 1.0 << 1.0 << 0.75;
    QTest::newRow("1, the 97.5% quantile") << 12.706204736174707 << 1.0 << 0.975;
    QTest::newRow("2, t -30, far tail") << -30.0 << 2.0 << 0.5 - 30 / (2 * std::sqrt(902.0));
    QTest::newRow("5, t 2") << 2.0 << 5.0 << 0.9490302605850709;
    QTest::newRow("3, t -1.5") << -1.5 << 3.0 << 0.11529193262241141;
    QTest::newRow("10, the 97.5% quantile") << 2.228138851986274 << 10.0 << 0.975;
    QTest::newRow("14, t -4") << -4.0 << 14.0 << 0.0006580245969349144;
    QTest::newRow("2.5, t 0.5, half degrees") << 0.5 << 2.5 << 0.6711510400651426;
    QTest::newRow("7, t 0, the median") << 0.0 << 7.0 << 0.5;
    QTest::newRow("100000, near the normal") << 1.959963984540054 << 100000.0 << 0.9749986135191069;
}

void TestExperiment::studentDistribution()
{
    QFETCH(double, t);
    QFETCH(double, df);
    QFETCH(double, cdf);
    const double got = StudentTCdf(t, df);
    // Relative to the smaller tail, which is what a p-value reads: to 1e-9 of it (the
    // log-gamma of 50,000 costs digits of the normalising constant), far below the
    // 5% a test draws its line at.
    const double tail = std::min(cdf, 1 - cdf);
    QVERIFY2(std::abs(got - cdf) <= 1e-9 * tail + 1e-15,
        qPrintable(QString::number(got, 'g', 17)));
}

void TestExperiment::welchPValueAgreesWithTheInterval()
{
    // The p-value and the interval use the same t and the same whole degrees of
    // freedom, so p < 0.05 exactly where the interval excludes 0, on both sides of it.
    int beyond = 0;
    int within = 0;
    for (std::int64_t na : { 2, 3, 8, 40 }) {
        for (std::int64_t nb : { 2, 5, 40 }) {
            for (double sdb : { 0.01, 0.05, 0.2 }) {
                for (double delta = -0.3; delta <= 0.3; delta += 0.0125) {
                    const Estimate a = EstimateOf(0.4, 0.05, na);
                    const Estimate b = EstimateOf(0.4 + delta, sdb, nb);
                    const Difference d = DifferenceOf(a, na, b, nb);
                    QVERIFY(d.tested);
                    QVERIFY2((d.p < 0.05) == !d.noise,
                        qPrintable(QStringLiteral("n %1, %2, sd %3, difference %4: p %5, interval %6 to %7")
                                .arg(na)
                                .arg(nb)
                                .arg(sdb)
                                .arg(delta)
                                .arg(d.p)
                                .arg(d.low)
                                .arg(d.high)));
                    (d.noise ? within : beyond) += 1;
                }
            }
        }
    }
    QVERIFY(beyond > 100 && within > 100);
    // Without a spread there is nothing to test: p 1, and not counted among the tests.
    const Difference untold = DifferenceOf(EstimateOf(0.4, 0, 1), 1, EstimateOf(0.9, 0.1, 4), 4);
    QCOMPARE(untold.p, 1.0);
    QVERIFY(!untold.tested);
    // Replicates that all agree: a difference is certain, an equality is not one.
    QCOMPARE(DifferenceOf(EstimateOf(0.4, 0, 3), 3, EstimateOf(0.5, 0, 3), 3).p, 0.0);
    QCOMPARE(DifferenceOf(EstimateOf(0.4, 0, 3), 3, EstimateOf(0.4, 0, 3), 3).p, 1.0);
}

void TestExperiment::benjaminiHochbergKeepsTheStepUpDiscoveries_data()
{
    QTest::addColumn<QList<double>>("p");
    QTest::addColumn<QList<bool>>("discovery");
    // Benjamini and Hochberg's own example (1995): of 15 p-values at q 0.05 the four
    // smallest are discoveries, where Bonferroni (0.05 / 15) keeps three.
    QTest::newRow("the 1995 example, shuffled")
        << QList<double> { 0.0298, 0.0001, 0.6528, 0.0095, 0.0344, 0.3240, 0.0004, 0.0459, 1.0, 0.0201, 0.4262,
               0.0019, 0.5719, 0.0278, 0.7590 }
        << QList<bool> { false, true, false, true, false, false, true, false, false, false, false, true, false,
               false, false };
    // Step-up: the largest rank under its line keeps every smaller one, even those above
    // their own (0.04 > 1 x 0.05 / 3).
    QTest::newRow("step-up") << QList<double> { 0.049, 0.04, 0.045 } << QList<bool> { true, true, true };
    QTest::newRow("none under its line") << QList<double> { 0.02, 0.04, 0.06 } << QList<bool> { false, false, false };
    // Ties are kept or dropped together: 0.03 <= 2 x 0.05 / 3 at rank 2 keeps rank 3's twin.
    QTest::newRow("ties") << QList<double> { 0.9, 0.03, 0.03 } << QList<bool> { false, true, true };
    QTest::newRow("one test is a plain 5% test") << QList<double> { 0.05 } << QList<bool> { true };
    QTest::newRow("no tests") << QList<double> {} << QList<bool> {};
}

void TestExperiment::benjaminiHochbergKeepsTheStepUpDiscoveries()
{
    QFETCH(QList<double>, p);
    QFETCH(QList<bool>, discovery);
    const std::vector<bool> got = BenjaminiHochberg(std::vector<double>(p.begin(), p.end()), 0.05);
    QCOMPARE(QList<bool>(got.begin(), got.end()), discovery);
}

void TestExperiment::conditionFiguresEstimateEachChartValue_data()
{
    QTest::addColumn<int>("replicates");
    QTest::addColumn<int>("kind"); // a ChartValue::Kind
    QTest::addColumn<int>("strategy");
    QTest::addColumn<double>("mean");
    QTest::addColumn<double>("sd");

    // The replicates of conditionFiguresEstimateEachChartValue(): cooperative shares
    // 0.75, 0.25, 1 over all games and 0.5, 0, 1 over the final window (the second
    // interval); final C shares 1, 0.6, 0.4 and D shares 0, 0.4, 0.4.
    using K = ChartValue::Kind;
    QTest::newRow("cooperation") << 3 << int(K::Cooperation) << 0 << 2.0 / 3.0 << std::sqrt(0.875 / 6.0);
    QTest::newRow("window") << 3 << int(K::Window) << 0 << 0.5 << 0.5;
    QTest::newRow("share C") << 3 << int(K::Strategy) << int(StrategyCooperate) << 2.0 / 3.0
                             << std::sqrt(0.28 / 3.0);
    QTest::newRow("share D") << 3 << int(K::Strategy) << int(StrategyDefect) << 0.8 / 3.0
                             << std::sqrt(0.16 / 3.0);
    QTest::newRow("share R, never held") << 3 << int(K::Strategy) << int(StrategyRandom) << 0.0 << 0.0;
    QTest::newRow("one replicate, no interval") << 1 << int(K::Cooperation) << 0 << 0.75 << 0.0;
    QTest::newRow("one replicate, window") << 1 << int(K::Window) << 0 << 0.5 << 0.0;
    QTest::newRow("most numerous, a category") << 3 << int(K::MostNumerous) << 0 << 0.0 << 0.0;
    QTest::newRow("not played") << 0 << int(K::Cooperation) << 0 << 0.0 << 0.0;
}

// FiguresOf() is what the summary, the charts and the atlas page all show: each chart
// value picks its own figure, with the spread over the replicates that have it and
// Student's interval only from two replicates on.
void TestExperiment::conditionFiguresEstimateEachChartValue()
{
    QFETCH(int, replicates);
    QFETCH(int, kind);
    QFETCH(int, strategy);
    QFETCH(double, mean);
    QFETCH(double, sd);

    // Three samples 50 games apart (100 moves each); the final window is the second interval.
    struct Replicate
    {
        std::int64_t firstCooperative;
        std::int64_t secondCooperative;
        Population final;
    };
    const std::array<Replicate, 3> plays { { { 100, 50, { 25, 0, 0, 0, 0, 0 } },
        { 50, 0, { 15, 10, 0, 0, 0, 0 } }, { 100, 100, { 10, 10, 5, 0, 0, 0 } } } };
    Aggregate aggregate;
    for (int r = 0; r < replicates; ++r) {
        UnitRecord record(3, false, WindowStart(100, 50, 0));
        Sample sample;
        sample.counts = { 25, 0, 0, 0, 0, 0 };
        record.add(sample);
        sample.games = 50;
        sample.moves = 100;
        sample.cooperativeMoves = plays[r].firstCooperative;
        record.add(sample);
        sample.games = 100;
        sample.cooperativeMoves = plays[r].secondCooperative;
        sample.counts = plays[r].final;
        record.add(sample);
        aggregate.add(record);
    }

    const ConditionFigures figures = FiguresOf(aggregate);
    QCOMPARE(figures.replicates, replicates);
    const ChartValue value { static_cast<ChartValue::Kind>(kind), strategy };
    const std::optional<Estimate> estimate = figures.of(value);
    QCOMPARE(ChartEstimate(aggregate, value).has_value(), estimate.has_value());
    if (replicates == 0 || value.kind == ChartValue::Kind::MostNumerous) {
        QVERIFY(!estimate);
        QCOMPARE(figures.mostNumerous, replicates == 0 ? -1 : int(StrategyCooperate));
        QCOMPARE(MostNumerous(aggregate), figures.mostNumerous);
        return;
    }
    QVERIFY(estimate);
    QVERIFY2(std::abs(estimate->mean - mean) < 1e-12, qPrintable(QString::number(estimate->mean, 'g', 17)));
    QVERIFY2(std::abs(estimate->sd - sd) < 1e-12, qPrintable(QString::number(estimate->sd, 'g', 17)));
    QCOMPARE(estimate->known, replicates > 1);
    if (replicates > 1) {
        const double se = sd / std::sqrt(3.0);
        QVERIFY(std::abs(estimate->se - se) < 1e-12);
        // Student's t for 2 degrees of freedom.
        QVERIFY(std::abs(estimate->high - (mean + 4.302652729749464 * se)) < 1e-12);
        QVERIFY(std::abs(estimate->low - (mean - 4.302652729749464 * se)) < 1e-12);
    }
    QCOMPARE(figures.windowGames, 50);
}

// The part reader and merge refuse rows and parts of different experiments with this
// text: each field must be compared, and the first that differs named in its order.
void TestExperiment::firstDifferenceNamesTheFirstFieldThatDiffers_data()
{
    QTest::addColumn<int>("field"); // which field of `here` to change: -1 none
    QTest::addColumn<bool>("alsoExperiment"); // change the experiment id too
    QTest::addColumn<QString>("expected"); // empty: no difference

    QTest::newRow("all agree") << -1 << false << "";
    QTest::newRow("version") << 0 << false << "version 1.1 differs from 1.0";
    QTest::newRow("base seed") << 1 << false << "base seed 6 differs from 5";
    QTest::newRow("sampling interval") << 2 << false << "sampling interval 7 differs from 100";
    QTest::newRow("number of conditions") << 3 << false << "number of conditions 2 differs from 3";
    QTest::newRow("replicates missing here") << 4 << false << "number of replicates (none) differs from 4";
    QTest::newRow("experiment") << -1 << true << "experiment 00000000000000ff differs from 0123456789abcdef";
    QTest::newRow("version before experiment") << 0 << true << "version 1.1 differs from 1.0";
    QTest::newRow("replicates before experiment")
        << 4 << true << "number of replicates (none) differs from 4";
}

void TestExperiment::firstDifferenceNamesTheFirstFieldThatDiffers()
{
    QFETCH(int, field);
    QFETCH(bool, alsoExperiment);
    QFETCH(QString, expected);

    const experiment::ExperimentFields there { "1.0", 5, 100, 3, 4, "0123456789abcdef" };
    experiment::ExperimentFields here = there;
    switch (field) {
    case 0:
        here.version = "1.1";
        break;
    case 1:
        here.baseSeed = 6;
        break;
    case 2:
        here.every = 7;
        break;
    case 3:
        here.conditions = 2;
        break;
    case 4:
        here.replicates.reset();
        break;
    default:
        break;
    }
    if (alsoExperiment)
        here.experiment = "00000000000000ff";
    const std::optional<std::string> difference = experiment::FirstDifference(here, there);
    QCOMPARE(QString::fromStdString(difference.value_or("")), expected);
    QCOMPARE(difference.has_value(), !expected.isEmpty());
}

// CheckSettings is what every front end refuses with: the rule across settings that
// fails first, in the order the program has always reported them, with its message.
void TestExperiment::checkSettingsRefusesInOrder_data()
{
    QTest::addColumn<Settings>("settings");
    QTest::addColumn<QString>("refusal"); // the start of the message; empty: accepted

    const Settings plain;
    Settings twoGames = plain;
    twoGames.games = { 1000, 2000 };
    Settings grid = plain;
    grid.gridStep = 5;
    grid.gridLetters = { StrategyCooperate, StrategyDefect, StrategyTitForTat };
    grid.populations.clear();

    QTest::newRow("defaults") << plain << "";
    Settings s = plain;
    s.chartValueGiven = true;
    QTest::newRow("chart value of one condition") << s << "--chart-value: a chart of one condition shows";
    s.window = 150;
    QTest::newRow("chart value before the window") << s << "--chart-value: a chart of one condition shows";
    s = twoGames;
    s.chartValueGiven = true;
    QTest::newRow("chart value of a sweep") << s << "";
    s.window = 150;
    QTest::newRow("window off the samples") << s << "--window: '150' is not allowed; allowed: ";
    s.window = 200;
    QTest::newRow("window on the samples") << s << "";
    s = twoGames;
    s.chartValue.kind = ChartValue::Kind::MostNumerous;
    QTest::newRow("most without triangles") << s << "--chart-value: 'most' needs triangle maps";
    s = grid;
    s.chartValue.kind = ChartValue::Kind::MostNumerous;
    QTest::newRow("most of a grid") << s << "";
    s.chartDiff = ChartDiff::Memory;
    QTest::newRow("difference of most") << s << "--chart-diff: 'most' has no difference";
    s = plain;
    s.atlas = true;
    QTest::newRow("atlas of one condition") << s << "--html: the atlas needs a sweep";
    s = grid;
    s.atlas = true;
    QTest::newRow("atlas of a grid") << s << "";
    s = plain;
    s.replicates = 4;
    s.replicateIndex = 4;
    QTest::newRow("index past the replicates, count not given") << s << "";
    s.replicatesGiven = true;
    QTest::newRow("index past the given replicates")
        << s << "--replicate-index: 4 is not allowed; allowed: a whole number from 0 to 3 (--replicates 4)";
    s.atlas = true;
    QTest::newRow("atlas before the index") << s << "--html: the atlas needs a sweep";
    s = plain;
    s.taskIndexGiven = true;
    QTest::newRow("task index alone") << s << "--task-index: needs --task-count too";
    s = plain;
    s.taskCount = 2;
    s.taskCountGiven = true;
    QTest::newRow("task count alone") << s << "--task-count: needs --task-index too";
    s = SmallTask(0, 2);
    s.replicateIndex = 0;
    QTest::newRow("task and index") << s << "--task-index: cannot be combined with --replicate-index";
    QTest::newRow("task past the count")
        << SmallTask(2, 2)
        << "--task-index: 2 is not allowed; allowed: a whole number from 0 to 1 "
           "(--task-count 2)";
    QTest::newRow("as many tasks as units") << SmallTask(5, 6) << "";
    QTest::newRow("more tasks than units")
        << SmallTask(0, 7)
        << "--task-count: 7 is more than the 6 units (conditions times replicates); allowed: a whole number "
           "from 1 to 6";
}

void TestExperiment::checkSettingsRefusesInOrder()
{
    QFETCH(Settings, settings);
    QFETCH(QString, refusal);
    const std::optional<std::string> got = CheckSettings(settings, ConditionsOf(settings));
    if (refusal.isEmpty()) {
        QVERIFY2(!got, got ? got->c_str() : "");
        return;
    }
    QVERIFY(got.has_value());
    QVERIFY2(QString::fromStdString(*got).startsWith(refusal), got->c_str());
}

// The parts come back in the order they were named, whichever thread read them.
void TestExperiment::readPartsKeepsTheirOrder()
{
    std::map<std::string, std::string> texts;
    std::vector<std::string> names;
    for (std::int32_t t = 2; t >= 0; --t) {
        names.push_back("task" + std::to_string(t) + ".csv");
        texts[names.back()] = PartText(SmallTask(t, 3));
    }
    const PartOpener open = [&](const std::string& name, Refusal&) -> std::unique_ptr<std::istream> {
        return std::make_unique<std::istringstream>(texts.at(name));
    };
    auto read = ReadParts(names, open, 0, 3);
    QVERIFY(std::holds_alternative<std::vector<Part>>(read));
    const auto& parts = std::get<std::vector<Part>>(read);
    QCOMPARE(parts.size(), names.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        QCOMPARE(parts[i].name, names[i]);
        // Task t of 3 holds units t and t + 3 of the six.
        const auto t = static_cast<std::int32_t>(2 - i);
        QCOMPARE(parts[i].units.size(), std::size_t { 2 });
        QCOMPARE(parts[i].units[0].unit, (Unit { t / 3, t % 3 }));
        QCOMPARE(parts[i].units[1].unit, (Unit { (t + 3) / 3, (t + 3) % 3 }));
    }
}

// Read on as many threads as parts, the refusal is still the first part's in the order
// given that fails, however it fails.
void TestExperiment::readPartsRefusesTheFirstFault_data()
{
    QTest::addColumn<QString>("names"); // good: a part; closed: cannot be opened; bad: not a part
    QTest::addColumn<QString>("refusal");

    QTest::newRow("all good") << "good0|good1|good2"
                              << "";
    QTest::newRow("closed first") << "good0|closed|bad"
                                  << "closed cannot be opened";
    QTest::newRow("bad first") << "good0|bad|closed"
                               << "bad:";
    QTest::newRow("last fails") << "good0|good1|good2|bad"
                                << "bad:";
}

void TestExperiment::readPartsRefusesTheFirstFault()
{
    QFETCH(QString, names);
    QFETCH(QString, refusal);
    const std::string good = PartText(SmallTask(0, 1));
    std::vector<std::string> list;
    for (const QString& name : names.split('|'))
        list.push_back(name.toStdString());
    const PartOpener open = [&](const std::string& name, Refusal& r) -> std::unique_ptr<std::istream> {
        if (name == "closed") {
            r.message = "closed cannot be opened";
            return nullptr;
        }
        return std::make_unique<std::istringstream>(name == "bad" ? std::string("not,a,part\n") : good);
    };
    for (int round = 0; round < 20; ++round) { // threads finish in any order
        auto read = ReadParts(list, open, 0, list.size());
        if (refusal.isEmpty()) {
            QVERIFY(std::holds_alternative<std::vector<Part>>(read));
            continue;
        }
        QVERIFY(std::holds_alternative<Refusal>(read));
        const std::string& message = std::get<Refusal>(read).message;
        QVERIFY2(QString::fromStdString(message).startsWith(refusal), message.c_str());
    }
}

// A merge of thousands of parts must not run out of file handles: each part is opened
// when a thread takes it and closed once read.
void TestExperiment::readPartsHoldsFewOpen()
{
    const std::string good = PartText(SmallTask(0, 1));
    std::atomic<int> open { 0 };
    std::atomic<int> most { 0 };
    const PartOpener opener = [&](const std::string&, Refusal&) -> std::unique_ptr<std::istream> {
        return std::make_unique<CountedStream>(good, open, most);
    };
    const std::vector<std::string> names(24, "part.csv");
    auto read = ReadParts(names, opener, 0, 3);
    QVERIFY(std::holds_alternative<std::vector<Part>>(read));
    QCOMPARE(open.load(), 0);
    QVERIFY2(most.load() >= 1 && most.load() <= 3, std::to_string(most.load()).c_str());
}

void TestExperiment::unitThreadsMeetOncePerChunk_data()
{
    QTest::addColumn<bool>("rows");
    QTest::newRow("rows written") << true;
    QTest::newRow("records only") << false;
}

// Many small units on 4 threads: the threads take work and hand over their rows and
// records by runs of units, so the scheduler's own counts of lock hand-offs, waits and
// wakes stay far below one per unit (a scheduler that meets per unit takes two locks
// and signals at least once for each). The output stays the one of a single thread.
void TestExperiment::unitThreadsMeetOncePerChunk()
{
    QFETCH(bool, rows);
    Settings s;
    s.populations = { DefaultPopulation, Population { 25, 0, 0, 0, 0, 0 }, Population { 5, 5, 5, 5, 5, 0 } };
    s.games = { 20, 3, 60 };
    s.every = 10;
    s.replicates = 1000; // 9,000 units
    const Experiment e = ExperimentOf(s, "1.0");
    const UnitPlan units = PlanUnits(s, e.conditions.size());
    std::string text[2];
    std::vector<std::int64_t> order[2];
    SchedulerCounts counts[2];
    for (int i = 0; i < 2; ++i) {
        UnitCallbacks callbacks;
        if (rows) {
            callbacks.write = [&text, i](std::string_view piece) {
                text[i] += piece;
                return true;
            };
        }
        callbacks.finished = [&order, i](const Unit& u, UnitRecord&& r) {
            order[i].push_back(std::int64_t { u.condition } * 1000 + u.replicate);
            order[i].push_back(r.cooperativeMoves());
        };
        QVERIFY(RunUnits(e, units, i == 0 ? 1 : 4, callbacks, &counts[i]));
    }
    QCOMPARE(text[1], text[0]);
    QCOMPARE(order[1], order[0]);
    QCOMPARE(std::size_t(counts[1].units), units.size());
    const auto per1000 = [&](std::int64_t n) { return double(n) * 1000.0 / double(units.size()); };
    const std::string said = "per 1,000 units: " + std::to_string(per1000(counts[1].chunks)) + " chunks, "
        + std::to_string(per1000(counts[1].handOffs)) + " hand-offs, "
        + std::to_string(per1000(counts[1].waits)) + " waits, " + std::to_string(per1000(counts[1].wakes))
        + " wakes";
    qInfo("%s", said.c_str());
    QVERIFY2(per1000(counts[1].handOffs) <= 60, said.c_str());
    QVERIFY2(per1000(counts[1].waits + counts[1].wakes) <= 10, said.c_str());
    QVERIFY2(counts[1].chunks >= 4 && counts[1].chunks * 10 <= counts[1].units, said.c_str());
}

namespace {

// Every figure an aggregate keeps, doubles bit for bit: two aggregates that would give
// different reports in any digit differ here.
std::string AggregateDigest(const Aggregate& a)
{
    std::string text;
    const auto number = [&](double x) {
        char buffer[32];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, x).ptr;
        text.append(buffer, end);
        text += ' ';
    };
    text += std::to_string(a.replicates()) + ' ' + std::to_string(a.shareCount()) + ' ';
    number(a.shareMean());
    number(a.shareSquares());
    number(a.windowShare().mean);
    number(a.windowShare().squares);
    for (std::size_t k = 0; k < MaxStrategies; ++k) {
        text += std::to_string(a.finalSums()[k]) + ' ' + std::to_string(a.finalSquareSums()[k]) + ' '
            + std::to_string(a.mostNumerous()[k]) + ' ';
        number(a.payoffPerGame()[k].mean);
        number(a.payoffPerGame()[k].squares);
        number(a.cooperationRate()[k].mean);
    }
    return text;
}

} // namespace

void TestExperiment::recordsAddedAsUnitsEndKeepTheReplicateOrder_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<bool>("research");
    QTest::newRow("4 threads") << 4 << false;
    QTest::newRow("7 threads, the research model") << 7 << true;
}

// Each unit's record is added on the thread that played it, where the units of one
// condition end in any order (two lanes play its replicates at once when it spans two
// chunks). Welford's sums depend on the order: the aggregates must be those of adding
// every record in unit order on one thread, bit for bit. First a fixed order that
// holds back all but one record of each condition (counted), then the real threads.
void TestExperiment::recordsAddedAsUnitsEndKeepTheReplicateOrder()
{
    QFETCH(int, threads);
    QFETCH(bool, research);
    Settings s;
    s.populations = { DefaultPopulation, Population { 5, 5, 5, 5, 5, 0 } };
    s.games = { 40, 7 };
    s.every = 5;
    s.noises = { 0.1 }; // spread the cooperative shares, so that their order shows in the sums
    s.replicates = 600; // 2,400 units, several chunks to each condition
    s.strategyFigures = research; // the research model, with its figures per strategy
    const Experiment e = ExperimentOf(s, "1.0");
    QCOMPARE(e.research, research);
    const UnitPlan units = PlanUnits(s, e.conditions.size());
    const Aggregate empty(false);

    std::vector<UnitRecord> records;
    std::vector<Aggregate> serial(e.conditions.size(), empty);
    UnitCallbacks one;
    one.finished = [&](const Unit& u, UnitRecord&& r) {
        serial[static_cast<std::size_t>(u.condition)].add(r);
        records.push_back(std::move(r));
    };
    QVERIFY(RunUnits(e, units, 1, one));
    QCOMPARE(records.size(), units.size());
    const auto slotOf = [](std::int32_t c) { return static_cast<std::size_t>(c); };

    // Last unit first: every record but each condition's first waits for it.
    std::vector<Aggregate> reversed(e.conditions.size(), empty);
    {
        OrderedAggregates ordered(reversed, slotOf, units);
        for (std::size_t k = units.size(); k-- > 0;)
            ordered.add(k, UnitRecord(records[k]));
        QCOMPARE(ordered.heldBack(), std::int64_t(units.size() - e.conditions.size()));
        QCOMPARE(ordered.waiting(), std::size_t(0));
    }
    std::vector<Aggregate> threaded(e.conditions.size(), empty);
    OrderedAggregates ordered(threaded, slotOf, units);
    UnitCallbacks many;
    std::size_t finished = 0;
    many.records = [&](std::size_t first, std::vector<UnitRecord>&& r) { ordered.add(first, std::move(r)); };
    many.finished = [&](const Unit&, UnitRecord&& r) {
        QCOMPARE(r.samples(), std::int64_t(0)); // the record went to `record`
        ++finished;
    };
    QVERIFY(RunUnits(e, units, threads, many));
    QCOMPARE(finished, units.size());
    QCOMPARE(ordered.waiting(), std::size_t(0));
    qInfo("%lld of %zu records held back on %d threads", static_cast<long long>(ordered.heldBack()),
        units.size(), threads);
    for (std::size_t c = 0; c < e.conditions.size(); ++c) {
        QCOMPARE(AggregateDigest(reversed[c]), AggregateDigest(serial[c]));
        QCOMPARE(AggregateDigest(threaded[c]), AggregateDigest(serial[c]));
    }
}

void TestExperiment::allCoresAreTheThreadsWorthStarting_data()
{
    QTest::addColumn<int>("gridStep");
    QTest::addColumn<int>("games");
    QTest::addColumn<int>("replicates");
    QTest::addColumn<int>("cores");
    QTest::addColumn<int>("threads");

    // About one thread for each 2^21 games, rows and starts of work.
    QTest::newRow("one short replicate") << 0 << 1000 << 1 << 64 << 1;
    QTest::newRow("the README's grid-5 sweep") << 5 << 20000 << 8 << 64 << 4;
    QTest::newRow("ten times its games") << 5 << 200000 << 8 << 64 << 47;
    QTest::newRow("ten times its games, 15 cores") << 5 << 200000 << 8 << 15 << 15;
    QTest::newRow("one core") << 5 << 200000 << 8 << 1 << 1;
}

// The default thread count of a run: one per core, but not more than the work pays for.
void TestExperiment::allCoresAreTheThreadsWorthStarting()
{
    QFETCH(int, gridStep);
    QFETCH(int, games);
    QFETCH(int, replicates);
    QFETCH(int, cores);
    QFETCH(int, threads);
    Settings s;
    if (gridStep > 0) {
        s.gridStep = gridStep;
        s.gridLetters = { StrategyCooperate, StrategyDefect, StrategyTitForTat };
        s.memories = { MemoryKind::Local, MemoryKind::Global };
    }
    s.games = { games };
    s.replicates = replicates;
    const Experiment e = ExperimentOf(s, "1.0");
    QCOMPARE(ThreadsWorthStarting(e, PlanUnits(s, e.conditions.size()), cores), threads);
}

// --chart-value by a strategy's name: a run takes the index its populations gave it; a
// merge reads the name first and finds it among the parts' strategies.
void TestExperiment::chartValueNamesAStrategyOfTheExperiment()
{
    Settings run;
    QCOMPARE(ReadSettings({ { "--agents", { "40" } }, { "--population", { "GRIM=20,M(1;1,0,1,0)=20" } },
                              { "--chart-value", { "m(1;1.0,0,1,0)" } } },
                 run),
        std::nullopt);
    QCOMPARE(run.chartValue, ChartValue::Share(7));
    const std::vector<Condition> conditions = ConditionsOf(run);

    ChartValue value;
    ChartDiff diff = ChartDiff::None;
    std::string strategy;
    QCOMPARE(ReadChartOptions({ { "--chart-value", { "M(1;1,0,1,0)" } } }, value, diff, &strategy), std::nullopt);
    QCOMPARE(strategy, std::string("M(1;1,0,1,0)"));
    QCOMPARE(ResolveChartStrategy(conditions, strategy, value), std::nullopt);
    QCOMPARE(value, ChartValue::Share(7));
    QCOMPARE(ResolveChartStrategy(conditions, "STFT", value),
        std::optional<std::string>("--chart-value: 'STFT' is not a strategy of the experiment"));
    // The six, and no strategy at all, are known before the parts are read.
    QCOMPARE(ReadChartOptions({ { "--chart-value", { "TT" } } }, value, diff, &strategy), std::nullopt);
    QVERIFY(strategy.empty());
    QCOMPARE(ResolveChartStrategy(conditions, strategy, value), std::nullopt);
    QCOMPARE(value, ChartValue::Share(4));
    // Without the parts to look in, a name beyond the six is refused.
    QVERIFY(ReadChartOptions({ { "--chart-value", { "GRIM" } } }, value, diff).has_value());
}

QTEST_APPLESS_MAIN(TestExperiment)
#include "tst_experiment.moc"
