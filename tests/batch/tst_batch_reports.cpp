// SPDX-License-Identifier: MIT
// velmora-batch in-process: the summary, charts, triangle maps and atlas page of a run, checked against its rows.
#include "batch/BatchMain.h"
#include "batch/CommandLine.h"
#include "report/Summary.h"
#include "experiment/Experiment.h"
#include "experiment/Statistics.h"
#include "tests/common/BatchRun.h"
#include "tests/common/SvgRead.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QXmlStreamReader>
#include <QtTest>

#include <cmath>
#include <map>
#include <numeric>
#include <set>

using namespace velmora;
using namespace velmora::batch;
using namespace velmora::experiment;
using namespace velmora::report;
using namespace velmora::testing;

namespace {

// Reads one population through the real command-line parser, so the tests take "C=10,D=15" exactly
// as --population does. The text must give exactly one population: one that is refused, or a list
// such as "C=25;A=20,R=5", ends the whole test program through qFatal. No --agents is passed, so
// callers hand it populations from runs that keep the default number of agents.
Population PopulationOf(const QString& text)
{
    const ParseResult r = ParseArguments({ "--population", text.toStdString() });
    if (r.outcome != ParseOutcome::Run || r.options.settings.populations.size() != 1)
        qFatal("bad population in test table: %s", r.error.c_str());
    return r.options.settings.populations.front();
}

// The noise levels a text names: "noise 0.05" (a label), "noise=0.05" (a condition's
// text), "--noise 0.05" (an option): its digits, point and exponent ("1e-06"), without
// the full stop or colon of a sentence.
QStringList NoiseTextsIn(const QString& text)
{
    // The capture begins at a digit and, when longer, must end in a digit or a lower-case letter.
    // From "noise 0.05." it takes "0.05", from "noise=1e-06:" it takes "1e-06", and the optional
    // group lets a lone "0" match. The word boundary also holds after the dashes of "--noise".
    static const QRegularExpression named(QStringLiteral("\\bnoise[ =]([0-9](?:[0-9a-z.+-]*[0-9a-z])?)"));
    QStringList texts;
    for (const QRegularExpressionMatch& m : named.globalMatch(text))
        texts << m.captured(1);
    return texts;
}

// The fields of a CSV file's column `name`, header left out.
QStringList ColumnOf(const QByteArray& file, const QString& name)
{
    const QList<QStringList> table = ParseCsv(file);
    // An empty table and an unknown column both give -1, which stops the loop below before it
    // starts. The caller then gets an empty list, so it has to check for that before it compares
    // every entry.
    const qsizetype at = table.isEmpty() ? -1 : table[0].indexOf(name);
    QStringList fields;
    for (qsizetype i = 1; at >= 0 && i < table.size(); ++i)
        fields << table[i][at];
    return fields;
}

} // namespace

// Tests that run the batch program in this process and compare its outputs with one another: the
// summary with figures recomputed from the rows, the charts and the page with the summary or with
// the options given. Qt Test pairs each slot with the slot of the same name ending in _data and
// runs it once per row. All share one temporary directory and fixed file names, so a test removes
// its outputs once read; otherwise a later row could read a file left by an earlier one.
class TestBatchReports : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void sweepSummaryAndChart();
    void printedListsRankByTheChartValue_data();
    void printedListsRankByTheChartValue();
    void summaryEstimatesFollowFromTheRows_data();
    void summaryEstimatesFollowFromTheRows();
    void triangleMapsPlaceEveryPopulationOfAFace_data();
    void triangleMapsPlaceEveryPopulationOfAFace();
    void researchTrianglesNameTheirStrategies_data();
    void researchTrianglesNameTheirStrategies();
    void oneConditionChartStacksEveryStrategy_data();
    void oneConditionChartStacksEveryStrategy();
    void differenceMapsMarkTheNoise_data();
    void differenceMapsMarkTheNoise();
    void flowArrowsPointAtTheMeanFinalComposition();
    void atlasPageNeedsNothingFromOutside();
    void atlasPageShowsTheCommandThatPlaysIt_data();
    void atlasPageShowsTheCommandThatPlaysIt();
    void noiseLevelsAreWrittenAsTheyAreRead_data();
    void noiseLevelsAreWrittenAsTheyAreRead();
    void chartsAndPageNameTheVersionThatMadeThem();

private:
    // QTemporaryDir deletes the directory and its contents when the test object is destroyed,
    // which also clears files left by a test that failed before its own removal.
    QTemporaryDir m_dir;
    QString path(const QString& name) const { return m_dir.filePath(name); }
};

// Qt Test runs this before the other slots and, if it fails, runs none of them. Without a valid
// directory every path made below would be useless.
void TestBatchReports::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

// Two sweeps on either side of the printing limit. The first has 5 units of 5 agents split between
// C and D, so 6 populations, times 2 memories: 12 conditions, each printed. The second splits the
// same 5 units among three strategies, which gives 21, so its output is cut to lists.
void TestBatchReports::sweepSummaryAndChart()
{
    // 26 conditions: past 20, standard output lists the ten at each end.
    const QString summary = path("sweep-s.csv");
    const QString svg = path("sweep.svg");
    const Outcome o
        = RunBatch(Args("--population-grid|5|--grid-letters|C,D|--memory|local,global|--games|200|"
                        "--replicates|2|--summary|"
            + summary + "|--svg|" + svg));
    QCOMPARE(o.code, 0);
    const QString text = QString::fromStdString(o.out);
    QVERIFY2(text.startsWith("12 conditions, seed 1, 2 replicates each\n"), qPrintable(text));
    // Conditions count from 0 with the memory varying inside each population, so number 11 is the
    // last population, D=25, under the second memory. Its summary row is rows[12], because the
    // header takes row 0.
    QVERIFY(
        text.contains("condition 11: population D=25, 200 games, global memory, evolve off, 2 replicates\n"));
    const QList<QStringList> rows = ParseCsv(ReadAll(summary));
    QCOMPARE(rows.size(), 1 + 12);
    QCOMPARE(rows[0].size(), 7 + 3 * StrategyCount + 2 + 3 * StrategyCount + 3 + 6 + StrategyCount + 3);
    // Looks a column up by its header name. Together with the check of the header's width above,
    // this leaves just a few fields addressed by bare position, and those need the leading columns
    // to stay where they are.
    const auto column = [&](const QString& name) { return rows[0].indexOf(name); };
    // All cooperators cooperate fully; all defectors never.
    QCOMPARE(rows[1][1] + " " + rows[1][column("cooperative_share_mean")] + " "
            + rows[1][column("cooperative_share_sd")],
        QString("C=25 1 0"));
    QCOMPARE(rows[12][1] + " " + rows[12][2] + " " + rows[12][19 + StrategyDefect], QString("D=25 global 2"));

    // The chart: one heat map per memory setting over the count of C (D follows).
    QXmlStreamReader xml(ReadAll(svg));
    // Counts the heat map cells over the whole document, 6 populations in each of 2 panels, and
    // collects the panels in document order, so the comparison below also fixes that local memory
    // is drawn before global.
    int cells = 0;
    QStringList panels;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == u"rect" && xml.attributes().value("class") == u"cell")
            ++cells;
        if (xml.isStartElement() && xml.name() == u"g" && xml.attributes().hasAttribute("data-facet"))
            panels << xml.attributes().value("data-facet").toString();
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    QCOMPARE(cells, 12);
    QCOMPARE(panels,
        (QStringList { "200 games, local memory, evolve off", "200 games, global memory, evolve off" }));

    // Writes over the first run's summary, which has been read by now. With 21 conditions, ten go
    // to each list and the one in the middle to neither.
    const Outcome wide
        = RunBatch(Args("--population-grid|5|--grid-letters|C,D,TT|--games|100|--summary|" + summary));
    QCOMPARE(wide.code, 0);
    const QString listing = QString::fromStdString(wide.out);
    QVERIFY2(listing.contains("The 10 conditions with the highest share of cooperative moves:\n")
            && listing.contains("All 21 conditions: one row each in " + summary + ".\n"),
        qPrintable(listing));
    // A population of cooperators alone has a share of 1 and must stand in the first list. Finding
    // its label exactly once shows that the second list does not repeat it.
    QCOMPARE(listing.count("C=25, 100 games"), 1); // among the highest
    QVERIFY(QFile::remove(summary) && QFile::remove(svg));
}

// Each grid must have exactly 21 populations, since the test indexes conditions 0 to 20. Five
// units among three strategies give 7 * 6 / 2 = 21, both for 25 agents in steps of 5 and for 40
// agents in steps of 8.
void TestBatchReports::printedListsRankByTheChartValue_data()
{
    QTest::addColumn<QString>("grid"); // 21 populations
    QTest::addColumn<QString>("value"); // --chart-value
    QTest::addColumn<QString>("column"); // of the summary, that the lists rank by
    QTest::addColumn<QString>("heading"); // of the lists
    const QString six = "--population-grid|5|--grid-letters|C,D,TT";
    QTest::newRow("coop") << six << "coop" << "cooperative_share_mean" << "share of cooperative moves";
    QTest::newRow("window") << six << "window" << "window_share_mean"
                            << "share of cooperative moves in the last 100 games";
    QTest::newRow("a strategy") << six << "TT" << "share_mean_TT" << "final share of TT (tit for tat)";
    QTest::newRow("a strategy beyond the six") << "--agents|40|--population-grid|8|--grid-letters|C,D,WSLS"
                                               << "WSLS" << "share_mean_WSLS"
                                               << "final share of WSLS (win-stay lose-shift)";
    // A category has no order: the most numerous strategy's lists rank by the cooperative share.
    QTest::newRow("most") << six << "most" << "cooperative_share_mean" << "share of cooperative moves";
}

// Ranks the conditions again from the summary file and expects the printed lists to show the same
// order and means. The summary holds the full values, so two conditions whose printed means look
// equal are still told apart.
void TestBatchReports::printedListsRankByTheChartValue()
{
    QFETCH(QString, grid);
    QFETCH(QString, value);
    QFETCH(QString, column);
    QFETCH(QString, heading);
    // 21 conditions: past 20, the ten at each end by the chart's value, ties in condition order.
    const QString summaryPath = path("ranked-s.csv");
    const Outcome o = RunBatch(Args(grid + "|--games|400|--every|100|--window|100|--evolve|--replicates|2|--chart-value|"
        + value + "|--summary|" + summaryPath));
    QCOMPARE(o.code, 0);
    const QList<QStringList> rows = ParseCsv(ReadAll(summaryPath));
    QVERIFY(QFile::remove(summaryPath));
    const int at = rows[0].indexOf(column);
    QVERIFY(at > 0);
    // Starts in condition order because the stable sort below keeps that order among equal values.
    // An unstable sort could place ties differently from the program and fail the test for no
    // reason.
    QList<int> order;
    for (int c = 0; c < 21; ++c)
        order << c;
    std::stable_sort(order.begin(), order.end(),
        [&](int a, int b) { return rows[a + 1][at].toDouble() > rows[b + 1][at].toDouble(); });
    // With equal values at both ends, the ranking would be plain condition order, and a program
    // that ranked by the wrong column could still pass.
    QVERIFY2(rows[order.first() + 1][at] != rows[order.last() + 1][at], "the test needs values that differ");
    // The listed conditions, in order, and the mean printed beside each.
    const QStringList lines = QString::fromStdString(o.out).split('\n');
    const qsizetype high = lines.indexOf("The 10 conditions with the highest " + heading + ":");
    const qsizetype low = lines.indexOf("The 10 conditions with the lowest " + heading + ":");
    QVERIFY2(high > 0 && low > high, o.out.c_str());
    // Rows begin three lines below each heading. Of the 21 ranked places the upper list shows 0 to
    // 9 and the lower one 11 to 20, both from high to low; place 10 is in neither. The highest
    // value is thus at order[0] and the lowest at order[20], on the last line of the second list.
    for (int i = 0; i < 10; ++i) {
        for (const auto& [line, condition] : { std::pair { lines[high + 3 + i], order[i] },
                 std::pair { lines[low + 3 + i], order[11 + i] } }) {
            const QStringList fields = line.split(' ', Qt::SkipEmptyParts);
            QCOMPARE(fields[0].toInt(), condition);
            QCOMPARE(fields[1], QString::fromStdString(Fixed(rows[condition + 1][at].toDouble(), 4)));
        }
    }
}

void TestBatchReports::summaryEstimatesFollowFromTheRows_data()
{
    QTest::addColumn<QString>("args");
    QTest::addColumn<int>("window"); // games in the final window

    QTest::newRow("window given") << "--population|C=10,D=10,TT=5|--evolve|--games|2000|--every|250|"
                                     "--replicates|5|--window|750"
                                  << 750;
    // 1050 games do not end on a full sampling interval: the last row covers 50 games, and the
    // window that is used when none is given must shrink to those 50.
    QTest::newRow("the last interval by default") << "--population|TT=25|--games|1050|--replicates|3" << 50;
    QTest::newRow("one replicate: no spread") << "--population|C=25;A=20,R=5|--games|400|--window|200" << 200;
    // The last row's 40 replicates mean 39 degrees of freedom. The numbers of replicates used in
    // this table are tied to the quantiles listed in the test, so a row with another number above
    // one needs its own entry there.
    QTest::newRow("40 replicates, past the quantile table")
        << "--population|TT=20,D=5|--memory|local,global|--games|600|--every|200|--replicates|40|--window|400"
        << 400;
}

// Rebuilds the summary's estimates from the sampled rows with separate arithmetic. It first totals
// the moves of each replicate, then forms one value per replicate, and takes the mean, spread and
// t interval over those values, so a replicate is the unit of the statistics and not a game or a
// row.
void TestBatchReports::summaryEstimatesFollowFromTheRows()
{
    QFETCH(QString, args);
    QFETCH(int, window);

    const QString csvPath = path("rows.csv");
    const QString summaryPath = path("rows-s.csv");
    const Outcome o = RunBatch(Args(args + "|--csv|" + csvPath + "|--summary|" + summaryPath));
    QCOMPARE(o.code, 0);
    const QList<QStringList> rows = ParseCsv(ReadAll(csvPath));
    const QList<QStringList> summary = ParseCsv(ReadAll(summaryPath));
    QVERIFY(QFile::remove(csvPath) && QFile::remove(summaryPath));

    // Per condition, per replicate: final counts, and cooperative moves and moves over
    // all games and over the window, from the shares of the rows.
    struct Replicate
    {
        std::array<int, StrategyCount> counts {};
        double cooperative = 0, moves = 0, windowCooperative = 0, windowMoves = 0;
    };
    std::map<int, std::map<int, Replicate>> conditions;
    // The games reached by the row before, carried from row to row. It needs the rows of one
    // replicate to stand together in rising order of games and to begin with a row at 0 games,
    // which sets it back to 0 before the next replicate.
    int previousGames = 0;
    for (qsizetype i = 1; i < rows.size(); ++i) {
        const QStringList& row = rows[i];
        Replicate& r = conditions[row[ColCondition].toInt()][row[0].toInt()];
        const int games = row[ColGames].toInt();
        for (int k = 0; k < StrategyCount; ++k)
            r.counts[k] = row[ColCount + k].toInt();
        if (games > 0) {
            // Each game has two moves, so an interval of 250 games has 500. The share times the
            // moves is a whole number of cooperative moves up to the rounding of the printed text,
            // and std::round restores it: a share of 0.318 gives 159.
            const double moves = 2.0 * (games - previousGames);
            const double cooperative = std::round(row[ColShare].toDouble() * moves);
            r.cooperative += cooperative;
            r.moves += moves;
            // An interval belongs to the window if it starts at or after the window's first game.
            // With 2000 games and a window of 750 that is game 1250, so the rows at 1500, 1750 and
            // 2000 count, with 1500 moves in all. The window has to begin on a sampled row, since
            // an interval that straddles its start is left out whole.
            if (previousGames >= row[ColLimit].toInt() - window) {
                r.windowCooperative += cooperative;
                r.windowMoves += moves;
            }
        }
        previousGames = games;
    }
    // The 97.5% quantiles of Student's t by degrees of freedom, for 3, 5 and 40 replicates. They
    // are written out rather than taken from the program's own function, so that an error there
    // cannot cancel itself out. The lookup uses at(), which throws for a number of replicates that
    // is not listed.
    const std::map<int, double> t975 { { 2, 4.302652729749464 }, { 4, 2.7764451051977934 },
        { 39, 2.0226909117347285 } };
    const QStringList& head = summary[0];
    const auto near = [](const QString& text, double want) {
        return std::abs(text.toDouble() - want) <= 1e-12 * std::max(1.0, std::abs(want)) && !text.isEmpty();
    };
    QCOMPARE(summary.size(), 1 + static_cast<qsizetype>(conditions.size()));
    for (qsizetype s = 1; s < summary.size(); ++s) {
        const QStringList& line = summary[s];
        // Gives a field of this summary row by column name. An unknown name yields a text that
        // says so, which a failed comparison then prints, instead of an index of -1 into the list.
        const auto field = [&](const QString& name) {
            const qsizetype at = head.indexOf(name);
            return at < 0 ? QString("no column " + name) : line[at];
        };
        const auto& replicates = conditions.at(field("condition").toInt());
        const auto n = static_cast<double>(replicates.size());
        // mean, sd, se, low, high of a list of values, or only the mean for one value.
        const auto check = [&](const QString& prefix, const QString& suffix,
                               const std::vector<double>& values) {
            const double mean = std::accumulate(values.begin(), values.end(), 0.0) / n;
            // The checks in this lambda return from the lambda alone when they fail. The failure
            // is recorded, but the loops around it go on to the next column, so one run can report
            // several wrong columns.
            QVERIFY2(near(field(prefix + "mean" + suffix), mean), qPrintable(prefix + suffix));
            // One replicate has no spread to estimate: the division by n - 1 would be 0 / 0. The
            // standard error and both ends of the interval must then be empty fields, not zeros,
            // which would claim perfect certainty.
            if (values.size() < 2) {
                for (const char* what : { "se", "ci_low", "ci_high" })
                    QCOMPARE(field(prefix + what + suffix), QString());
                return;
            }
            double squares = 0;
            for (double v : values)
                squares += (v - mean) * (v - mean);
            // The sample deviation divides by n - 1, matching the degrees of freedom used for the
            // quantile. For three shares 0.2, 0.4 and 0.6 the squares sum to 0.08, so sd is 0.2,
            // se is about 0.1155 and the interval reaches about 0.497 to either side of 0.4, past
            // 0 at the lower end.
            const double sd = std::sqrt(squares / (n - 1));
            const double se = sd / std::sqrt(n);
            const double t = t975.at(static_cast<int>(values.size()) - 1);
            QVERIFY2(near(field(prefix + "sd" + suffix), sd), qPrintable(prefix + suffix));
            QVERIFY2(near(field(prefix + "se" + suffix), se), qPrintable(prefix + suffix));
            QVERIFY2(near(field(prefix + "ci_low" + suffix), mean - t * se), qPrintable(prefix + suffix));
            QVERIFY2(near(field(prefix + "ci_high" + suffix), mean + t * se), qPrintable(prefix + suffix));
        };
        for (int k = 0; k < StrategyCount; ++k) {
            std::vector<double> shares;
            for (const auto& [index, r] : replicates)
                shares.push_back(r.counts[k] / 25.0);
            check("share_", "_" + QString::fromLatin1(StrategyLetters[k].data()), shares);
        }
        // The ratio is formed inside each replicate first and averaged afterwards. Both lists
        // follow the order of the replicate map, though the estimates do not depend on it.
        std::vector<double> all, last;
        for (const auto& [index, r] : replicates) {
            all.push_back(r.cooperative / r.moves);
            last.push_back(r.windowCooperative / r.windowMoves);
        }
        // cooperative_share_mean and _sd keep their names: "cooperative_share_" + "mean".
        check("cooperative_share_", "", all);
        check("window_share_", "", last);
        QCOMPARE(field("window_games"), QString::number(window));

        const Population start = PopulationOf(field("population"));
        for (int k = 0; k < StrategyCount; ++k)
            QCOMPARE(
                field("start_" + QString::fromLatin1(StrategyLetters[k].data())), QString::number(start[k]));
        // The experiment's identifier is the field just before the version in a row. The first
        // data row is enough, as the run plays a single experiment.
        QCOMPARE(field("experiment"), rows[1][ColVersion - 1]);
        QCOMPARE(field("every"), rows[1][ColEvery]);
        QCOMPARE(field("version"), QString("v1.0"));
    }
}

void TestBatchReports::triangleMapsPlaceEveryPopulationOfAFace_data()
{
    QTest::addColumn<QString>("args");
    QTest::addColumn<QStringList>("faces"); // per facet, in order
    QTest::addColumn<int>("facets");
    QTest::addColumn<int>("cells"); // per face

    QTest::newRow("C, D and TT in steps of 5")
        << "--population-grid|5|--grid-letters|C,D,TT|--games|300|--replicates|3" << QStringList { "C,D,TT" }
        << 1 << 21;
    // Four strategies leave four ways to choose three, and two memories double that to 8
    // triangles. The letters are given out of order on purpose here: the faces must come out in
    // the strategies' own order, first by facet and then by face.
    QTest::newRow("four strategies, two memories")
        << "--population-grid|5|--grid-letters|TT,C,R,D|--memory|local,global|--games|100|--replicates|2"
        << QStringList { "C,D,R", "C,D,TT", "C,R,TT", "D,R,TT" } << 2 << 21;
    // In steps of one agent a side has 26 cells, so a face holds 27 * 26 / 2 = 351.
    QTest::newRow("step 1, final window") << "--population-grid|1|--grid-letters|C,D,TT|--games|100|--every|"
                                             "50|--chart-value|window|--replicates|2"
                                          << QStringList { "C,D,TT" } << 1 << 351;
}

// Joins each drawn cell to its summary row by the condition number it carries, then checks that
// its population lies on the face, that its position fits the lattice and that its tooltip gives
// that row's numbers.
void TestBatchReports::triangleMapsPlaceEveryPopulationOfAFace()
{
    QFETCH(QString, args);
    QFETCH(QStringList, faces);
    QFETCH(int, facets);
    QFETCH(int, cells);

    const QString svgPath = path("tri.svg");
    const QString summaryPath = path("tri-s.csv");
    const Outcome o = RunBatch(Args(args + "|--svg|" + svgPath + "|--summary|" + summaryPath));
    QCOMPARE(o.code, 0);
    QString error;
    const QByteArray svgBytes = ReadAll(svgPath);
    const QString svg = QString::fromUtf8(svgBytes);
    const QList<TriangleFace> read = ReadTriangles(svgBytes, error);
    const QList<QStringList> summary = ParseCsv(ReadAll(summaryPath));
    QVERIFY(QFile::remove(svgPath) && QFile::remove(summaryPath));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(read.size(), faces.size() * facets);
    const bool window = args.contains("window");
    const int meanColumn = summary[0].indexOf(window ? "window_share_mean" : "cooperative_share_mean");
    const int lowColumn = summary[0].indexOf(window ? "window_share_ci_low" : "cooperative_share_ci_low");
    // The upper end of the interval is read below as the column after the lower end, so this has
    // to hold before those values mean anything.
    QCOMPARE(summary[0][lowColumn + 1], QString(window ? "window_share_ci_high" : "cooperative_share_ci_high"));
    int clipped = 0;
    for (qsizetype f = 0; f < read.size(); ++f) {
        const TriangleFace& face = read[f];
        QCOMPARE(face.name, faces[f % faces.size()]);
        QCOMPARE(face.cells.size(), cells);
        QCOMPARE(face.declared, cells);
        // The strategy index of each corner, in the order of the face's name: first the bottom
        // left, then the bottom right, then the top. A plain split on commas is enough because the
        // names in this table have none within them.
        std::array<int, 3> corner {};
        const QStringList letters = face.name.split(',');
        for (int i = 0; i < 3; ++i)
            corner[i] = *StrategyForLetter(letters[i].toStdString());
        const int w = face.cells.first().width;
        const int h = face.cells.first().height;
        // Each cell's position is taken back to where the lattice would start, and the set must
        // end up with a single point. For C=10,D=10,TT=5 in steps of 5 the cell is 2 along and 1
        // up, so the start is 2.5 widths to its left and one height below. A single misplaced cell
        // adds a second point.
        std::set<std::pair<int, int>> origins;
        std::set<int> seen;
        for (const TriangleCell& cell : face.cells) {
            const QStringList& row = summary[cell.condition + 1];
            QCOMPARE(row[0].toInt(), cell.condition);
            QVERIFY(face.facet.startsWith(row[4] + " games") && face.facet.endsWith("evolve " + row[3]));
            QVERIFY(face.facet.contains(row[2] + " memory"));
            const Population p = PopulationOf(row[1]);
            int onFace = 0;
            // A strategy that is not a corner must have no agents, and the three corners must add
            // up to all 25. A population with a fourth strategy therefore cannot be drawn on a
            // face it does not lie on.
            for (int k = 0; k < StrategyCount; ++k) {
                const bool corner3 = k == corner[0] || k == corner[1] || k == corner[2];
                QVERIFY2(corner3 || p[k] == 0, qPrintable(row[1]));
                onFace += corner3 ? p[k] : 0;
            }
            QCOMPARE(onFace, 25);
            const int step = cells == 21 ? 5 : 1;
            const int col = p[corner[1]] / step;
            const int up = p[corner[2]] / step;
            origins.insert({ cell.x - col * w - up * w / 2, cell.y + up * h });
            // Collects the condition numbers so that a cell drawn twice in place of another is
            // noticed: the number of cells would still be right, but the set would be smaller.
            seen.insert(cell.condition);
            QVERIFY2(cell.tip.startsWith(row[1] + ", "), qPrintable(cell.tip));
            // The summary keeps the t interval whole; the chart clips it to a share's 0 to 1.
            const double low = row[lowColumn].toDouble();
            const double high = row[lowColumn + 1].toDouble();
            clipped += low < 0 || high > 1 ? 1 : 0;
            QVERIFY2(cell.tip.contains(": " + QString::fromStdString(Fixed(row[meanColumn].toDouble(), 4))
                         + " (95% interval " + QString::fromStdString(Fixed(std::max(low, 0.0), 4)) + " to "
                         + QString::fromStdString(Fixed(std::min(high, 1.0), 4)) + ")"),
                qPrintable(cell.tip));
        }
        QCOMPARE(origins.size(), std::size_t { 1 }); // one lattice for the whole face
        QCOMPARE(seen.size(), static_cast<std::size_t>(cells));
    }
    // Clipping is tested in the tooltips only if some interval really leaves the range. Without
    // such a cell, a chart that never clipped would pass as well.
    QVERIFY2(clipped > 0, "the test needs intervals that reach past 0 or 1");
    QVERIFY(svg.contains("is clipped to the 0 to 1 a share can take."));
}

// The triangle maps of the research model's grids: a face per three strategies named as
// the populations name them (a memory-one's ';', ',' and parentheses kept, the SVG well
// formed), every cell's tooltip the summary's population and the value shown, a
// strategy beyond the six charted by its share, the most numerous by its name.
void TestBatchReports::researchTrianglesNameTheirStrategies_data()
{
    QTest::addColumn<QString>("args");
    QTest::addColumn<QString>("face");
    QTest::addColumn<QString>("column"); // of the summary, that the cells show; empty: the most numerous
    QTest::addColumn<QString>("title");

    // Two units of 20 agents among three strategies give 4 * 3 / 2 = 6 cells, which keeps these
    // runs small. The letters are typed with TT first, while the expected face begins with D, so
    // the order of the command line must not leak into the chart.
    const QString wsls = "--agents|40|--population-grid|20|--grid-letters|TT,WSLS,D|--memory|pair|--games|300|--replicates|2";
    const QString m = "--agents|40|--population-grid|20|--grid-letters|TT,M(0.5;1,0,1,0),D|--memory|pair|--games|300|"
                      "--replicates|2";
    QTest::newRow("WSLS, cooperation") << wsls << "D,TT,WSLS" << "cooperative_share_mean"
                                       << "Share of cooperative moves over all games";
    QTest::newRow("WSLS, its share") << wsls + "|--chart-value|WSLS" << "D,TT,WSLS" << "share_mean_WSLS"
                                     << "Final share of WSLS (win-stay lose-shift)";
    QTest::newRow("memory-one, its share") << m + "|--chart-value|M(0.5;1,0,1,0)" << "D,TT,M(0.5;1,0,1,0)"
                                           << "share_mean_M(0.5;1,0,1,0)" << "Final share of M(0.5;1,0,1,0)";
    QTest::newRow("memory-one, most numerous") << m + "|--chart-value|most" << "D,TT,M(0.5;1,0,1,0)" << ""
                                               << "Strategy most often most numerous at the end";
}

void TestBatchReports::researchTrianglesNameTheirStrategies()
{
    QFETCH(QString, args);
    QFETCH(QString, face);
    QFETCH(QString, column);
    QFETCH(QString, title);
    const QString svgPath = path("research-tri.svg");
    const QString summaryPath = path("research-tri-s.csv");
    const Outcome o = RunBatch(Args(args + "|--svg|" + svgPath + "|--summary|" + summaryPath));
    QVERIFY2(o.code == 0, o.err.c_str());
    const QByteArray svg = ReadAll(svgPath);
    const QList<QStringList> summary = ParseCsv(ReadAll(summaryPath));
    QVERIFY(QFile::remove(svgPath) && QFile::remove(summaryPath));
    QString error;
    const QList<TriangleFace> faces = ReadTriangles(svg, error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(faces.size(), 1);
    QCOMPARE(faces[0].name, face);
    QCOMPARE(faces[0].cells.size(), 6); // 40 agents in steps of 20 among three
    // The corners and the edges' names, as text of the document.
    const QStringList names = face.split(QRegularExpression(",(?![^(]*\\))"));
    // The split above skips a comma if a closing parenthesis follows it with no opening one
    // between. In "D,TT,M(0.5;1,0,1,0)" the first two commas meet "(" first and split, while those
    // inside the memory-one stay, which leaves three names instead of six.
    QCOMPARE(names.size(), 3);
    QStringList texts;
    QXmlStreamReader xml(svg);
    while (!xml.atEnd()) {
        // Reading the element's text moves the reader to its end tag, so the loop goes on after
        // it. The texts arrive with XML escapes resolved and in document order, and the check on
        // the title relies on its being the first.
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == u"text")
            texts << xml.readElementText();
    }
    QCOMPARE(texts.first(), title + (column.isEmpty() ? "" : ", mean over the replicates"));
    for (const QString& name : names)
        QVERIFY2(texts.contains(name), qPrintable(name));
    QVERIFY(texts.contains("agents " + names[1] + " (bottom), " + names[2] + " (left); " + names[0] + " the rest"));
    // An empty column stands for the map of the most numerous strategy, which has no mean to
    // compare. The index stays -1 and sends each cell down the second branch of the loop.
    const int at = column.isEmpty() ? -1 : summary[0].indexOf(column);
    QVERIFY(column.isEmpty() || at > 0);
    std::set<QString> most;
    for (const TriangleCell& cell : faces[0].cells) {
        const QStringList& row = summary[cell.condition + 1];
        QVERIFY2(cell.tip.startsWith(row[1] + ", 300 games, pair memory, evolve off: "), qPrintable(cell.tip));
        if (at > 0) {
            QVERIFY2(cell.tip.contains(": " + QString::fromStdString(Fixed(row[at].toDouble(), 4))), qPrintable(cell.tip));
            continue;
        }
        // The most numerous: a strategy of the face by name, with its count of the replicates.
        const QString shown = cell.tip.section(": ", 1).section(" most numerous in ", 0, 0);
        // The name is what stands between the tooltip's first ": " and " most numerous in ". It
        // then picks the summary column that counts its wins, so a wrong name fails here before
        // that column is looked up.
        QVERIFY2(names.contains(shown), qPrintable(cell.tip));
        QVERIFY2(cell.tip.endsWith(" most numerous in " + summary[cell.condition + 1][summary[0].indexOf("most_numerous_" + shown)]
                     + " of 2 replicates"),
            qPrintable(cell.tip));
        most.insert(shown);
    }
    if (column.isEmpty()) {
        QVERIFY2(most.count("M(0.5;1,0,1,0)") == 1, "the test needs a cell where the memory-one strategy is most numerous");
        // Its cells and its key hatched, beside its name.
        QVERIFY(svg.contains("<pattern id=\"strategy-6\""));
        QVERIFY(svg.contains("fill=\"url(#strategy-6)\""));
        QVERIFY(texts.contains("M(0.5;1,0,1,0)"));
    }
}

// The chart of one condition stacks every strategy's share, those beyond the six too,
// up to the whole population, whatever its size; the legend names each.
void TestBatchReports::oneConditionChartStacksEveryStrategy_data()
{
    QTest::addColumn<QString>("args");
    QTest::addColumn<QStringList>("areas"); // bottom up
    QTest::addColumn<QString>("legend"); // one of its lines
    QTest::addColumn<int>("agents");
    QTest::newRow("WSLS and TT") << "--population|WSLS=10,TT=15" << QStringList { "TT", "WSLS" }
                                 << "WSLS (win-stay lose-shift)" << 25;
    QTest::newRow("40 agents, a memory-one") << "--agents|40|--population|D=10,M(1;1,0,1,0)=30|--memory|pair"
                                             << QStringList { "D", "M(1;1,0,1,0)" } << "M(1;1,0,1,0)" << 40;
    QTest::newRow("two beyond the six") << "--agents|30|--population|TT=10,WSLS=10,GRIM=10"
                                        << QStringList { "TT", "WSLS", "GRIM" } << "GRIM (grim trigger)" << 30;
}

// Checks the stack of areas from the SVG itself: which strategies are drawn, in which order from
// the bottom up, and that together they fill the plot.
void TestBatchReports::oneConditionChartStacksEveryStrategy()
{
    QFETCH(QString, args);
    QFETCH(QStringList, areas);
    QFETCH(QString, legend);
    QFETCH(int, agents);
    const QString svgPath = path("one.svg");
    const Outcome o = RunBatch(Args(args + "|--games|200|--every|50|--replicates|2|--svg|" + svgPath));
    QVERIFY2(o.code == 0, o.err.c_str());
    const QByteArray svg = ReadAll(svgPath);
    QVERIFY(QFile::remove(svgPath));
    QStringList drawn;
    QStringList texts;
    QList<Point> top;
    QXmlStreamReader xml(svg);
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == u"polygon" && xml.attributes().value("class") == u"area") {
            drawn << xml.attributes().value("data-strategy").toString();
            // Overwritten by each area in turn. As the areas are drawn from the bottom up, what
            // remains after the loop is the outline of the topmost one.
            top = PolygonPoints(xml.attributes().value("points").toString());
        } else if (xml.name() == u"text") {
            texts << xml.readElementText();
        }
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    QCOMPARE(drawn, areas);
    QVERIFY2(texts.contains(legend), qPrintable(texts.join(" | ")));
    QVERIFY(texts.contains("share of the " + QString::number(agents) + " agents"));
    // The top area's upper edge, its first half of points, runs along the plot's top (y 70).
    QVERIFY(top.size() >= 4);
    // If the shares of one strategy were left out, or divided by the wrong number of agents, the
    // stack would not add up to 1 and this edge would leave y 70. The second half of the points is
    // the lower edge, which may lie anywhere.
    for (qsizetype i = 0; i < top.size() / 2; ++i)
        QCOMPARE(top[i].y, 70.0);
}

// Each row varies one setting over two values, so every population has a pair of conditions. The
// rows marked false are not required to show cells of both kinds, but their cells go through the
// same checks.
void TestBatchReports::differenceMapsMarkTheNoise_data()
{
    QTest::addColumn<QString>("setting"); // its options, with --chart-diff
    QTest::addColumn<QString>("column"); // of the summary
    QTest::addColumn<QString>("first"); // the value the difference subtracts
    QTest::addColumn<bool>("bothKinds"); // the map has cells within the noise and beyond it
    // Some cells beyond their own interval are discoveries after false discovery rate
    // control and some are not.

    QTest::newRow("memory") << "--memory|local,global|--chart-diff|memory" << "memory" << "local" << true;
    QTest::newRow("noise") << "--memory|global|--noise|0,0.2|--chart-diff|noise" << "noise" << "0" << true;
    // Payoffs and pools in the order given, whatever their values.
    QTest::newRow("payoffs") << "--payoffs|7,5,1,2;5,3,1,0|--chart-diff|payoffs" << "payoffs" << "7,5,1,2" << false;
    QTest::newRow("evolve-from")
        << "--evolve|--evolve-every|10|--evolve-from|C,D,TT;C,D,A,R,TT,TTT|--chart-diff|evolve-from" << "evolve_from"
        << "C,D,TT" << false;
}

// Repeats for each cell the comparison of two means that the chart makes: the difference, its 95%
// interval with unequal variances, and whether that interval holds 0. The verdict must match the
// cell's tooltip, and the totals must match the chart's line and the printed one.
void TestBatchReports::differenceMapsMarkTheNoise()
{
    QFETCH(QString, setting);
    QFETCH(QString, column);
    QFETCH(QString, first);
    QFETCH(bool, bothKinds);
    const QString svgPath = path("diff.svg");
    const QString summaryPath = path("diff-s.csv");
    const Outcome o = RunBatch(Args("--population-grid|5|--grid-letters|C,D,TT|--games|400|--replicates|4|" + setting
        + "|--svg|" + svgPath + "|--summary|" + summaryPath));
    QCOMPARE(o.code, 0);
    QString error;
    const QByteArray svgBytes = ReadAll(svgPath);
    const QString svg = QString::fromUtf8(svgBytes);
    const QList<TriangleFace> read = ReadTriangles(svgBytes, error);
    const QList<QStringList> summary = ParseCsv(ReadAll(summaryPath));
    QVERIFY(QFile::remove(svgPath) && QFile::remove(summaryPath));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(read.size(), 1);
    QCOMPARE(read[0].cells.size(), 21);
    const auto col = [&](const char* name) { return summary[0].indexOf(name); };
    int noisy = 0;
    int unkeptCells = 0;
    for (const TriangleCell& cell : read[0].cells) {
        const QStringList& local = summary[cell.condition + 1];
        QCOMPARE(local[col(qPrintable(column))], first);
        // The cell carries the number of the first condition of its pair, found at that number
        // plus 1 in the summary, and the partner is the next row. The names come from the memory
        // setting but stand for the first and second value of whichever setting the row varies.
        const QStringList& global = summary[cell.condition + 2]; // the setting varies inside population
        QCOMPARE(global[1], local[1]);
        const double d = global[col("cooperative_share_mean")].toDouble()
            - local[col("cooperative_share_mean")].toDouble();
        // The square of a standard error is the variance of that mean, and the variances of two
        // independent means add up to that of their difference.
        const double va = std::pow(local[col("cooperative_share_se")].toDouble(), 2);
        const double vb = std::pow(global[col("cooperative_share_se")].toDouble(), 2);
        // Covers the case where neither mean has any spread, as in a population whose replicates
        // all end alike. There is no interval to form and the degrees of freedom would be 0 / 0,
        // so only an exact difference of 0 counts as noise.
        bool noise = d == 0;
        if (va + vb > 0) {
            // The Welch-Satterthwaite degrees of freedom, with 3 for the 4 replicates less one.
            // Equal variances give 6, and a variance of 0 on one side gives 3. The cast cuts a
            // fraction off, so 5.9 uses the quantile for 5 and the interval is slightly wider.
            // Changing --replicates above means changing both threes.
            const double df = (va + vb) * (va + vb) / (va * va / 3 + vb * vb / 3);
            const double half = StudentT975(static_cast<std::int64_t>(df)) * std::sqrt(va + vb);
            // An end that falls exactly on 0 still counts as within the noise.
            noise = d - half <= 0 && d + half >= 0;
        }
        noisy += noise ? 1 : 0;
        QVERIFY2(cell.tip.contains(QString::fromStdString(Fixed(d, 4))), qPrintable(cell.tip));
        QCOMPARE(cell.tip.endsWith(", within the noise"), noise);
        // This mark means that the cell passed its own test but not the one corrected for looking
        // at 21 cells at once. It presupposes passing the first, so it may not appear together
        // with the noise mark.
        const bool unkept = cell.tip.endsWith(", beyond its own interval but not after false discovery rate control");
        QVERIFY2(!(noise && unkept), qPrintable(cell.tip));
        unkeptCells += unkept ? 1 : 0;
    }
    if (bothKinds)
        QVERIFY2(noisy > 0 && noisy < 21, "the test needs cells of both kinds");
    // The map's count line and the printed line agree with its cells: all beyond their
    // own interval, and of them those that are not marked as lost to FDR control.
    const int beyond = 21 - noisy;
    // With 8 cells within the noise and 3 marked as lost, for example, 13 lie beyond their own
    // interval and 10 of them remain after the control. The chart's caption, its marker circles
    // and the printed line must all agree with these counts.
    const int discoveries = beyond - unkeptCells;
    QVERIFY2(svg.contains(QStringLiteral("\">%1 of 21 beyond their own 95% interval, %2 after FDR control</text>")
                              .arg(beyond)
                              .arg(discoveries)),
        "the map's counts");
    QCOMPARE(svg.count(QStringLiteral("<circle class=\"unkept\"")), unkeptCells);
    QVERIFY2(QString::fromStdString(o.out)
                 .contains(QStringLiteral(": %1 of 21 by their own interval, %2 after FDR control\n")
                         .arg(beyond)
                         .arg(discoveries)),
        o.out.c_str());
    if (column == "memory")
        QVERIFY2(unkeptCells > 0 && discoveries > 0, "the test needs cells kept and lost after FDR control");
}

// Evolve brings in strategies from outside the face, so the three corners' shares move
// and hold less than all of the agents at the end. Each sampled cell's arrow starts at
// the cell's centre and ends at the corners' mean final shares from the summary,
// renormalised to what the three hold; its opacity is that hold.
void TestBatchReports::flowArrowsPointAtTheMeanFinalComposition()
{
    const QString svgPath = path("flow.svg");
    const QString summaryPath = path("flow-s.csv");
    const Outcome o
        = RunBatch(Args("--population-grid|5|--grid-letters|C,D,TT|--evolve|on|--games|400|--replicates|"
                        "2|--flow|--svg|"
            + svgPath + "|--summary|" + summaryPath));
    QCOMPARE(o.code, 0);
    QString error;
    const QByteArray svgBytes = ReadAll(svgPath);
    const QList<TriangleFace> faces = ReadTriangles(svgBytes, error);
    const QList<QStringList> summary = ParseCsv(ReadAll(summaryPath));
    QVERIFY(QFile::remove(svgPath) && QFile::remove(summaryPath));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(faces.size(), 1);
    // Arrows name the condition they belong to, so the cells are kept by that number and the
    // comparison does not depend on the order in which either is drawn.
    std::map<int, TriangleCell> cells;
    for (const TriangleCell& cell : faces[0].cells)
        cells[cell.condition] = cell;
    const int w = faces[0].cells.first().width;
    const int h = faces[0].cells.first().height;
    // Steps along one side of the triangle, 25 agents in fives. A share of 1 therefore spans 5
    // cell widths along the bottom and 5 cell heights upwards.
    const int n = 5;
    const auto share = [&](const QStringList& row, const char* letter) {
        return row[summary[0].indexOf(QString("share_mean_") + letter)].toDouble();
    };

    // One arrow as drawn. Where the move is too short for a shaft and head there is only a dot:
    // its centre is stored as the start, and the tip keeps its default value and must not be read.
    struct Arrow
    {
        int condition = 0;
        double opacity = 0;
        Point from;
        Point tip;
        bool dot = false;
    };
    QList<Arrow> arrows;
    QXmlStreamReader xml(svgBytes);
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        const auto a = xml.attributes();
        // A group of class arrow opens a new entry, and the line, circle and polygon elements
        // after it fill in the latest one. Shapes before the first group are ignored, but one that
        // followed the last group would overwrite that arrow, so this reading needs the arrows to
        // be the last such shapes in the document.
        if (xml.name() == u"g" && a.value("class") == u"arrow")
            arrows.append(
                { a.value("data-condition").toInt(), a.value("opacity").toDouble(), {}, {}, false });
        else if (xml.name() == u"line" && !arrows.isEmpty())
            arrows.last().from = { a.value("x1").toDouble(), a.value("y1").toDouble() };
        else if (xml.name() == u"circle" && !arrows.isEmpty()) {
            arrows.last().from = { a.value("cx").toDouble(), a.value("cy").toDouble() };
            arrows.last().dot = true;
        } else if (xml.name() == u"polygon" && !arrows.isEmpty()) {
            // The head's first point is its tip.
            arrows.last().tip = PolygonPoints(a.value("points").toString()).first();
        }
    }
    // Steps of 5 put 6 cells on a side: every cell is sampled.
    QCOMPARE(arrows.size(), 21);
    int faint = 0;
    int pointing = 0;
    for (const Arrow& arrow : arrows) {
        QVERIFY(cells.count(arrow.condition) == 1);
        const TriangleCell& cell = cells[arrow.condition];
        const QStringList& row = summary[arrow.condition + 1];
        const Population p = PopulationOf(row[1]);
        QCOMPARE(arrow.from.x, cell.x + w / 2.0);
        QCOMPARE(arrow.from.y, cell.y + h / 2.0);
        const double held = share(row, "C") + share(row, "D") + share(row, "TT");
        // The opacity has a floor of 0.15, so an arrow stays visible even where the corners have
        // lost nearly all their agents. The tolerance leaves room for an opacity written with
        // three decimals.
        QVERIFY2(std::abs(arrow.opacity - std::max(0.15, held)) < 0.0006, qPrintable(row[1]));
        faint += held < 0.95 ? 1 : 0;
        // Where the three's final shares put the cell, from its start (the D count
        // along the bottom, TT up the left edge).
        const double db = share(row, "D") / held - p[StrategyForLetter("D").value()] / 25.0;
        const double dc = share(row, "TT") / held - p[StrategyForLetter("TT").value()] / 25.0;
        // Turns the change in shares into pixels. A step towards the top corner also moves half a
        // cell right, hence the second term, and y grows downwards, hence the minus below. From
        // C=10,D=10,TT=5 to final shares of 0.4, 0.2 and 0.3, the three hold 0.9, the changes are
        // about -0.178 for D and 0.133 for TT, and the arrow goes about 0.56 widths left and 0.67
        // heights up.
        const double dx = n * w * db + n * w * dc / 2;
        const double dy = -n * h * dc;
        // A dot is accepted just where the expected move is about a pixel or less, so a cell that
        // really moved cannot hide behind one.
        if (arrow.dot) {
            QVERIFY2(std::hypot(dx, dy) < 1.1, qPrintable(row[1]));
            continue;
        }
        QVERIFY2(std::abs(arrow.tip.x - arrow.from.x - dx) < 0.15
                && std::abs(arrow.tip.y - arrow.from.y - dy) < 0.15,
            qPrintable(row[1] + QString(": tip %1,%2").arg(arrow.tip.x).arg(arrow.tip.y)));
        pointing += std::hypot(dx, dy) > 10 ? 1 : 0;
    }
    QVERIFY2(faint > 0 && pointing > 0, "the test needs arrows that move far and corners that lost agents");
}

// Searches the page's text for anything that would make a browser load something. The page has to
// work as a single file, with its style, script and data inside it.
void TestBatchReports::atlasPageNeedsNothingFromOutside()
{
    const QString html = path("atlas.html");
    const Outcome o = RunBatch(Args("--population-grid|5|--grid-letters|C,D,TT|--games|100|--html|" + html));
    QCOMPARE(o.code, 0);
    QString page = QString::fromUtf8(ReadAll(html));
    QVERIFY(QFile::remove(html));
    QVERIFY(page.startsWith("<!DOCTYPE html>"));
    for (const char* inside :
        { "<style>", "<script>", "<script id=\"atlas-data\" type=\"application/json\">{" })
        QVERIFY2(page.contains(inside), inside);
    // The places in the page's template where the parts are put in. One that is still there means
    // that a part was never filled in.
    for (const char* marker : { "/*ATLAS-STYLE*/", "/*ATLAS-SCRIPT*/", "/*ATLAS-DATA*/", "/*ATLAS-BYTES*/" })
        QVERIFY2(!page.contains(marker), marker);
    // The SVG namespace is an identifier that a browser never fetches, yet it contains "http:". It
    // is taken out first so that the search below can forbid that text everywhere else.
    page.replace("'http://www.w3.org/2000/svg'", "");
    for (const char* outside :
        { "http:", "https:", "//cdn", "<link", "@import", "url(", " src=", "fetch(", "XMLHttpRequest" })
        QVERIFY2(!page.contains(outside), outside);
    QVERIFY(page.contains("\"populations\":21,\"conditions\":21"));
}

// The page names the velmora-batch command of its experiment, made from the experiment
// rather than the command line: a grid however it was given, a list of populations
// that is no grid as the list, only the knobs that are set, the chart value.
void TestBatchReports::atlasPageShowsTheCommandThatPlaysIt_data()
{
    QTest::addColumn<QString>("args");
    QTest::addColumn<QString>("command");
    // The letters come out in the strategies' own order. Settings that were not given but always
    // apply, such as the memory and --every, are written out, so the command does not depend on
    // defaults.
    QTest::newRow("grid")
        << "--population-grid|5|--grid-letters|TT,C,D|--games|100,200|--evolve|--replicates|2|--seed|9"
        << "velmora-batch --population-grid 5 --grid-letters C,D,TT --memory local --evolve on --games 100,200 "
           "--every 100 --replicates 2 --seed 9";
    // Three pure populations in this order are exactly what a grid in steps of 25 makes, so the
    // list turns into a grid. The memories keep the order in which they were given, because it
    // decides how the conditions are numbered.
    QTest::newRow("the grid as a list")
        << "--population|C=25;D=25;TT=25|--games|100|--memory|global,local|--window|100|--chart-value|most"
        << "velmora-batch --population-grid 25 --grid-letters C,D,TT --memory global,local --evolve off --games 100 "
           "--every 100 --window 100 --replicates 1 --seed 1 --chart-value most";
    // The same populations in an order that no grid makes. Naming a grid here would renumber the
    // conditions, so the list stays, in quotes because a shell would end the command at the first
    // semicolon.
    QTest::newRow("a list in another order")
        << "--population|D=25;C=25;TT=25|--games|100|--chart-value|TT"
        << "velmora-batch --population \"D=25;C=25;TT=25\" --memory local --evolve off --games 100 --every 100 "
           "--replicates 1 --seed 1 --chart-value TT";
    QTest::newRow("knobs")
        << "--population-grid|25|--grid-letters|C,D,TT|--games|100|--payoffs|5,3,1,0;7,5,1,2|--noise|0.1"
        << "velmora-batch --population-grid 25 --grid-letters C,D,TT --memory local --evolve off --games 100 "
           "--payoffs \"5,3,1,0;7,5,1,2\" --noise 0.1 --every 100 --replicates 1 --seed 1";
    // The research model's grid: its strategies by name, a memory-one's quoted for the shell.
    QTest::newRow("research grid")
        << "--agents|40|--population-grid|20|--grid-letters|TT,M(1;1,0,1,0),D|--memory|pair|--games|100|"
           "--chart-value|M(1;1,0,1,0)"
        << "velmora-batch --population-grid 20 --grid-letters \"D,TT,M(1;1,0,1,0)\" --agents 40 --memory pair "
           "--evolve off --games 100 --every 100 --replicates 1 --seed 1 --chart-value \"M(1;1,0,1,0)\"";
}

void TestBatchReports::atlasPageShowsTheCommandThatPlaysIt()
{
    QFETCH(QString, args);
    QFETCH(QString, command);
    const QString html = path("command.html");
    QCOMPARE(RunBatch(Args(args + "|--html|" + html)).code, 0);
    const QString page = QString::fromUtf8(ReadAll(html));
    QVERIFY(QFile::remove(html));
    // The page keeps the command inside a JSON string, where each quotation mark has a backslash
    // before it. The closing quote and comma in the search make it match the whole command, so an
    // extra option at the end would fail.
    QString json = command;
    json.replace("\"", "\\\"");
    QVERIFY2(page.contains("\"command\":\"" + json + "\","), qPrintable(command));
}

void TestBatchReports::noiseLevelsAreWrittenAsTheyAreRead_data()
{
    QTest::addColumn<QString>("level"); // as given, and as every output must name it
    // Below 0.001 the shortest text of a double has an exponent ("1e-06", "1e-04").
    for (const char* level : { "0.000001", "0.0001", "0.001", "0.5" })
        QTest::newRow(level) << QString(level);
}

// Every output that names a noise level (the rows, the summary file and table, the chart,
// the page's options and command) writes it as --noise reads it, and that text plays the
// same rows again: given to --noise, as the page's command, as a cell's replay line, and
// read back by merge.
void TestBatchReports::noiseLevelsAreWrittenAsTheyAreRead()
{
    QFETCH(QString, level);
    // The replays below reuse these options unchanged, as the comparison is of whole files and any
    // other setting would change the rows.
    const QString common = "--population-grid|5|--grid-letters|C,D,TT|--games|100|--every|50|--replicates|2";
    const QString csv = path("noise.csv");
    const QString summary = path("noise-summary.csv");
    const QString svg = path("noise.svg");
    const QString html = path("noise.html");
    const Outcome o = RunBatch(
        Args(common + "|--noise|" + level + "|--csv|" + csv + "|--summary|" + summary + "|--svg|" + svg + "|--html|" + html));
    QCOMPARE(o.code, 0);
    const QByteArray rows = ReadAll(csv);
    const QString page = QString::fromUtf8(ReadAll(html));
    const QStringList rowTexts = ColumnOf(rows, "noise");
    const QList<std::pair<const char*, QStringList>> named = {
        { "rows", rowTexts },
        { "summary file", ColumnOf(ReadAll(summary), "noise") },
        { "printed table", NoiseTextsIn(QString::fromStdString(o.out)) },
        { "chart", NoiseTextsIn(QString::fromUtf8(ReadAll(svg))) },
        { "page", NoiseTextsIn(page) },
    };
    for (const auto& [where, texts] : named) {
        // Without this an output that named no noise level at all would pass, since the loop below
        // would have nothing to compare. The comparison is of text, not of numbers: "1e-04" equals
        // 0.0001 as a number but must fail.
        QVERIFY2(!texts.isEmpty(), where);
        for (const QString& text : texts)
            QVERIFY2(text == level, qPrintable(QString("%1: noise %2").arg(where, text)));
    }
    QVERIFY(QFile::remove(summary) && QFile::remove(svg) && QFile::remove(html));

    const QString again = path("again.csv");
    // Runs a command again and compares its rows byte for byte with the first run's, the
    // identifying columns included. The output is removed each time, so that a replay that wrote
    // nothing cannot pass on the file of the one before.
    const auto sameRows = [&](const QStringList& args) {
        const Outcome replay = RunBatch(args + QStringList { "--csv", again });
        const QByteArray replayed = ReadAll(again);
        QFile::remove(again);
        return replay.code == 0 && replayed == rows;
    };
    QVERIFY(sameRows(Args(common + "|--noise|" + rowTexts.front())));
    QVERIFY(sameRows(QStringList { "merge", csv }));
    // Takes the JSON string up to its first quotation mark without a backslash, stepping over
    // escaped characters in pairs. The program's name stays outside the capture, because RunBatch
    // is given the arguments alone.
    static const QRegularExpression madeBy(QStringLiteral("\"command\":\"velmora-batch ((?:[^\"\\\\]|\\\\.)*)\""));
    const QRegularExpressionMatch command = madeBy.match(page);
    QVERIFY(command.hasMatch());
    QVERIFY(sameRows(QProcess::splitCommand(command.captured(1).replace("\\\"", "\""))));

    // A cell's replay line, as the page makes it from the setting's options: the one
    // population plays the rows (seeds and samples) that the sweep gave it.
    QVERIFY(page.contains("\"knobOptions\":\" --noise " + level + "\""));
    const QString population = "C=10,TT=15";
    const Outcome cell = RunBatch(Args("--population|" + population + "|--games|100|--memory|local|--evolve|off|--noise|"
        + level + "|--seed|1|--replicates|2|--every|50|--csv|" + again));
    QCOMPARE(cell.code, 0);
    // The sweep's rows for this one population, cut before the population column, so the fields
    // from there on are not compared between the two runs. The header drops out by itself, as its
    // field there is not the population's text; the replay's header is skipped by mid(1).
    QList<QStringList> expected;
    for (const QStringList& row : ParseCsv(rows))
        if (row[ColPopulation] == population)
            expected << row.mid(0, ColPopulation);
    QList<QStringList> replayed;
    for (const QStringList& row : ParseCsv(ReadAll(again)).mid(1))
        replayed << row.mid(0, ColPopulation);
    // Two replicates with samples at 0, 50 and 100 games. The fixed count also rules out a match
    // between two empty lists.
    QCOMPARE(replayed.size(), 2 * 3);
    QCOMPARE(replayed, expected);
    QVERIFY(QFile::remove(again) && QFile::remove(csv));
}

// The charts (a condition's, a sweep's panels, triangle maps) and the atlas page name
// in their metadata the version --version prints, a merge's too; the rows and the
// summary keep to their format's version column alone.
void TestBatchReports::chartsAndPageNameTheVersionThatMadeThem()
{
    const Outcome version = RunBatch({ "--version" });
    QCOMPARE(version.code, 0);
    QVERIFY(QString::fromStdString(version.out).startsWith("velmora-batch "));
    // Skips the 14 characters of "velmora-batch " and trims the line's end, leaving the version
    // alone.
    const QString madeBy = "Velmora " + QString::fromStdString(version.out).mid(14).trimmed();
    const QString desc = "<desc>Made by " + madeBy + "</desc>";
    const QString svg = path("made.svg");
    const QString part = path("made-part.csv");
    const QString summary = path("made-summary.csv");
    // One run for each kind of chart. The last also writes the rows that the merge below reads, so
    // that file must survive the loop, while the chart is removed after each turn.
    for (const QString& args : { QString("--population|C=10,D=15|--games|100"),
             QString("--population|C=10,D=15;TT=25|--games|100|--memory|local,global"),
             QString("--population-grid|5|--grid-letters|C,D,TT|--games|100|--csv|" + part) }) {
        QCOMPARE(RunBatch(Args(args + "|--svg|" + svg)).code, 0);
        const QString chart = QString::fromUtf8(ReadAll(svg));
        // Once, after the title, in every document (a nested one has its own).
        QCOMPARE(chart.count(desc), chart.count("<svg "));
        QVERIFY2(chart.indexOf(desc) > chart.indexOf("</title>"), qPrintable(args));
        QVERIFY(QFile::remove(svg));
    }
    const QString html = path("made.html");
    QCOMPARE(RunBatch({ "merge", part, "--svg", svg, "--html", html, "--summary", summary }).code, 0);
    QVERIFY(QString::fromUtf8(ReadAll(svg)).contains(desc));
    QVERIFY(QString::fromUtf8(ReadAll(html)).contains(",\"madeBy\":\"" + madeBy + "\","));
    // The program's version may not enter the rows or the summary. Files of rows are compared byte
    // for byte elsewhere, and there the text would make equal results differ.
    QVERIFY(!ReadAll(part).contains(madeBy.toUtf8()) && !ReadAll(summary).contains(madeBy.toUtf8()));
    for (const QString& file : { svg, html, part, summary })
        QVERIFY(QFile::remove(file));
}

// Makes a main that runs the tests without creating an application object, so nothing tested here
// may need one. The include after it brings in the code moc generates, which a Q_OBJECT class
// declared in a source file needs in order to link.
QTEST_APPLESS_MAIN(TestBatchReports)
#include "tst_batch_reports.moc"
