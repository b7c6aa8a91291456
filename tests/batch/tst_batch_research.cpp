// SPDX-License-Identifier: MIT
// velmora-batch on the research model: the files of version v1.2, their figures per
// strategy against the rows' own counts, the same files on any number of threads, merge
// of split parts and --resume giving the run's files, and the research model's refusals
// in one line.

#include "tests/common/BatchRun.h"

#include <QTemporaryDir>
#include <map>
#include <QtTest>

using namespace velmora::testing;

// Runs velmora-batch through RunBatch() in temporary directories and checks the CSV rows,
// summaries, charts, exit codes and error text it leaves. A data-driven test pairs a _data slot,
// which lists command lines with their expected results, with a slot of the same name that fetches
// one row at a time. Some tests recompute a file's figures from its own rows; others produce the
// same result by two routes (thread counts, split and merged, cut and resumed, names reordered)
// and require equal output. The refusal tests damage a good file and expect exit code 2 with one
// line of error. No state passes between the tests, since each makes its own directory and files.
class TestBatchResearch : public QObject
{
    Q_OBJECT

private slots:
    // QtTest finds the data by name: the slot called like the test plus _data runs first and fills
    // its table. Renaming one of the two without the other leaves the test's QFETCH calls without
    // data.
    void filesCarryTheFiguresPerStrategy_data();
    void filesCarryTheFiguresPerStrategy();
    void mergeAndResumeWriteTheRunsFiles_data();
    void mergeAndResumeWriteTheRunsFiles();
    void badResearchFieldsAreRefusedInOneLine_data();
    void badResearchFieldsAreRefusedInOneLine();
    void partsOfRunsThatNameTheStrategiesInAnotherOrderDoNotMix();
    void fixationEndsReplicatesAndTheSummaryCountsThem();
    void theOrderOfNamesChangesNoGame();
    void strategyFiguresPlayTheWindowsGames_data();
    void strategyFiguresPlayTheWindowsGames();
};

// The strategies column lists the six built-in names first, then the others in the order the
// command first names them, population before --evolve-from. The expected lists below follow that
// rule, and the per-strategy columns are looked up by these names.
void TestBatchResearch::filesCarryTheFiguresPerStrategy_data()
{
    QTest::addColumn<QString>("options");
    QTest::addColumn<QStringList>("strategies"); // the strategies column, by index
    QTest::addColumn<int>("agents");

    const QStringList six { "C", "D", "A", "R", "TT", "TTT" };
    QTest::newRow("named strategies, memory per pair, noise")
        << "--population|WSLS=10,TT=10,GRIM=5|--memory|pair|--noise|0.05|--games|3000|--every|250"
        << (six + QStringList { "WSLS", "GRIM" }) << 25;
    // The population adds M(0.5;1,0,0.25,0) and STFT, then the pool adds GTFT. M is named twice
    // but gets one place, and C and D add nothing because they are among the six. The agents are
    // 4+3+3 = 10, matching --agents.
    QTest::newRow("memory-one strategies with commas in their names, Evolve from them")
        << "--population|M(0.5;1,0,0.25,0)=4,C=3,STFT=3|--agents|10|--evolve|--evolve-every|7|"
           "--evolve-from|M(0.5;1,0,0.25,0),GTFT,D|--games|2000|--every|300"
        << (six + QStringList { "M(0.5;1,0,0.25,0)", "STFT", "GTFT" }) << 10;
    QTest::newRow("two agents, global memory")
        << "--population|TTT=1,WSLS=1|--agents|2|--memory|global|--games|500|--every|100"
        << (six + QStringList { "WSLS" }) << 2;
    // Of the three grid letters only WSLS is beyond the six, so it is the one name added. The two
    // memories and the grid give several conditions in one file, which exercises the start-of-unit
    // test on the rows.
    QTest::newRow("a grid of 40 agents in three strategies")
        << "--agents|40|--population-grid|20|--grid-letters|TT,WSLS,D|--memory|pair,local|--games|400|--every|200"
        << (six + QStringList { "WSLS" }) << 40;
}

// Runs the same sweep on 1 and on 3 threads, requires equal bytes, and then checks the first file
// row by row. Counts must add up to the agents, and the moves must match the growth of the games
// column since the previous row.
void TestBatchResearch::filesCarryTheFiguresPerStrategy()
{
    QFETCH(QString, options);
    QFETCH(QStringList, strategies);
    QFETCH(int, agents);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());

    // Holds the one-thread file as the reference for the next pass. If it came out empty the next
    // pass would take its place, so the row count check after the loop is what catches a run that
    // writes nothing.
    QByteArray first;
    for (const char* threads : { "1", "3" }) {
        const QString csv = dir.filePath(QStringLiteral("rows-%1.csv").arg(threads));
        const Outcome run = RunBatch(Args(options) + QStringList { "--replicates", "3", "--seed", "17", "--threads",
                                         threads, "--csv", csv, "--summary", dir.filePath("summary.csv") });
        QVERIFY2(run.code == 0, run.err.c_str());
        const QByteArray text = ReadAll(csv);
        if (first.isEmpty())
            first = text;
        else
            QVERIFY2(text == first, "the rows differ between 1 and 3 threads");
    }

    const QList<QStringList> rows = ParseCsv(first);
    QVERIFY(rows.size() > 1);
    const QStringList& header = rows.front();
    // Looks a column up by name so that the test does not depend on positions. It uses qFatal
    // because QVERIFY returns without a value, which a lambda that returns an index cannot do; a
    // missing column therefore ends the whole test program.
    const auto column = [&](const QString& name) {
        const qsizetype at = header.indexOf(name);
        if (at < 0)
            qFatal("no column %s", qPrintable(name));
        return at;
    };
    const qsizetype games = column("games");
    const qsizetype share = column("cooperative_share");
    QStringList previous;
    for (qsizetype r = 1; r < rows.size(); ++r) {
        const QStringList& row = rows[r];
        QCOMPARE(row[column("version")], QStringLiteral("v1.2"));
        QCOMPARE(row[column("agents")].toInt(), agents);
        // The names are joined by single spaces, as a name may hold commas itself. Comparing the
        // whole text checks the order as well as the set.
        QCOMPARE(row[column("strategies")], strategies.join(' '));
        // Counts add up to the agents, over the six and the others.
        int counted = 0;
        for (const QString& s : strategies)
            counted += row[column("count_" + s)].toInt();
        QCOMPARE(counted, agents);
        // The games since the previous row, counted once per agent that played them.
        const bool startOfUnit = previous.isEmpty() || row[0] != previous[0]
            || row[column("condition")] != previous[column("condition")] || row[games].toInt() <= previous[games].toInt();
        // The first row of a unit has nothing before it, so its expected number of games is 0 and
        // its strategies' games must add up to 0 as well. Later rows hold the figures since the
        // row before, not running totals.
        const long long played = startOfUnit ? 0 : row[games].toLongLong() - previous[games].toLongLong();
        long long moves = 0;
        long long cooperative = 0;
        for (const QString& s : strategies) {
            moves += row[column("games_" + s)].toLongLong();
            cooperative += row[column("cooperative_" + s)].toLongLong();
            QVERIFY(row[column("cooperative_" + s)].toLongLong() <= row[column("games_" + s)].toLongLong());
        }
        // Two agents play each game and each is counted under its own strategy, also when both
        // have the same one. With --every 250, the 250 games between two rows must show up as 500
        // moves.
        QCOMPARE(moves, 2 * played);
        // A row without games has no share to recompute: cooperative over moves would be 0/0.
        // QCOMPARE on doubles allows a tiny relative difference, so the last digit of the written
        // number need not match exactly.
        if (played > 0)
            QCOMPARE(row[share].toDouble(), static_cast<double>(cooperative) / static_cast<double>(moves));
        previous = row;
    }
}

namespace {

// `line` with field `index` (0-based) set to `value`, a quoted field kept in its quotes.
QByteArray WithField(const QByteArray& line, int index, const QByteArray& value)
{
    int field = 0;
    qsizetype start = 0;
    bool quoted = false;
    // The loop goes one step past the last character, because the last field has no comma after it
    // and is closed by the end of the line.
    for (qsizetype i = 0; i <= line.size(); ++i) {
        // A doubled quote inside a quoted field flips the flag twice and leaves it as it was, so
        // the commas after it still count as part of the field.
        if (i < line.size() && line[i] == '"') {
            quoted = !quoted;
            continue;
        }
        if (i < line.size() && (line[i] != ',' || quoted))
            continue;
        if (field == index) {
            const bool inQuotes = line[start] == '"';
            return line.left(start) + (inQuotes ? "\"" + value + "\"" : value) + line.mid(i);
        }
        ++field;
        start = i + 1;
    }
    qFatal("no field %d", index);
}

// The refusal rows rely on these numbers: 10+10+5 makes 25 agents, and without --evolve the counts
// stay at their start, so count_WSLS set to 11 must give a sum of 26. No agent plays C, which
// makes its figures 0.
QByteArray ResearchSweep()
{
    return "--population|WSLS=10,TT=10,M(0.5;1,0,0.25,0)=5|--memory|pair|--noise|0.05|--games|400|--every|200";
}

// Moran's process to fixation: units end at the update that fixes them, most before
// their first sample after 0 games or soon after it.
QByteArray FixationSweep()
{
    return "--agents|6|--population|D=1,TT=5|--memory|pair|--dynamics|moran|--evolve-every|30|--until|fixation|"
           "--games|1000000|--every|100|--replicates|3";
}

} // namespace

// A case needs at least two replicates, since the test cuts the file where a line starts with 1 in
// the first column and fails if there is no such line.
void TestBatchResearch::mergeAndResumeWriteTheRunsFiles_data()
{
    QTest::addColumn<QString>("options");
    QTest::newRow("named strategies, memory per pair, noise") << QString(ResearchSweep()) + "|--replicates|4";
    // The semicolon outside the parentheses separates two populations, one of 4+3+3 and one of 10
    // agents, while those inside belong to the strategy's name. Both have to fit --agents 10.
    QTest::newRow("memory-one strategies, Evolve from them, 10 agents")
        << "--population|M(0.5;1,0,0.25,0)=4,C=3,STFT=3;GTFT=10|--agents|10|--evolve|on,off|--evolve-every|7|"
           "--evolve-from|M(0.5;1,0,0.25,0),GTFT,D|--games|600|--every|250|--replicates|3";
    QTest::newRow("a grid of 40 agents, a window") << "--agents|40|--population-grid|20|--grid-letters|TT,WSLS,D|"
                                                      "--memory|pair,local|--games|400|--every|100|--window|200|--replicates|2";
    QTest::newRow("memory per pair alone, no strategy beyond the six")
        << "--population|C=5,TT=20|--memory|pair|--games|300|--every|100|--replicates|3";
    // Units that end before their game limit, at fixation, on a row between samples.
    QTest::newRow("moran to fixation") << "--agents|6|--population|D=1,TT=5|--memory|pair|--dynamics|moran|"
                                          "--evolve-every|30|--until|fixation|--games|1000000|--every|1000|--replicates|20";
    // Conditions that differ only in their dynamics, selection or fitness: Evolve's
    // with the defaults it does not use, imitation without a fitness, a mutation rate.
    QTest::newRow("three dynamics, two selections, a mutation rate, to the limit")
        << "--population|WSLS=10,TT=10,D=5|--memory|pair|--dynamics|evolve,moran,imitation|--selection|0.1,2|"
           "--fitness|exp|--mutation|0.01|--evolve-every|20|--games|400|--every|100|--replicates|2";
    QTest::newRow("imitation and moran to fixation, two fitnesses")
        << "--agents|8|--population|C=2,D=2,TT=4|--dynamics|imitation,moran|--fitness|linear,exp|--selection|0.2|"
           "--evolve-every|10|--until|fixation|--games|20000|--every|500|--replicates|4";
}

// Split parts of a research sweep merge into the files of one run, byte for byte, and an
// interrupted run goes on from any cut of its rows to the same files.
void TestBatchResearch::mergeAndResumeWriteTheRunsFiles()
{
    QFETCH(QString, options);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QStringList args = Args(options) + QStringList { "--seed", "5", "--threads", "2" };
    // Gives the three output options for one stem, so the direct run and the merge write side by
    // side under different names and can be compared file by file.
    const auto outputs = [&](const QString& stem) {
        return QStringList { "--csv", dir.filePath(stem + ".csv"), "--summary", dir.filePath(stem + "-summary.csv"),
            "--svg", dir.filePath(stem + ".svg") };
    };
    const Outcome run = RunBatch(args + outputs("run"));
    QVERIFY2(run.code == 0, run.err.c_str());
    const QByteArray rows = ReadAll(dir.filePath("run.csv"));
    // Shows that the sweep was written with the research model's columns. Without this a case that
    // fell back to other columns could pass while testing nothing of this model.
    QVERIFY(rows.contains(",agents,strategies,"));

    constexpr int Tasks = 3;
    QStringList parts;
    for (int t = 0; t < Tasks; ++t) {
        const QString part = dir.filePath(QStringLiteral("part-%1.csv").arg(t));
        const Outcome task = RunBatch(args
            + QStringList { "--task-index", QString::number(t), "--task-count", QString::number(Tasks), "--csv", part });
        QVERIFY2(task.code == 0, task.err.c_str());
        // The merge then gets part 2, part 1, part 0, so equal files prove that it restores the
        // order from the rows and not from its arguments.
        parts.prepend(part); // in another order than the tasks'
    }
    // The merge gets the parts and output names but none of the sweep's options, so whatever the
    // summary and the chart need has to come from the parts themselves.
    const Outcome merge = RunBatch(QStringList { "merge" } + parts + outputs("merged"));
    QVERIFY2(merge.code == 0, merge.err.c_str());
    for (const char* file : { ".csv", "-summary.csv", ".svg" })
        QVERIFY2(ReadAll(dir.filePath(QString("merged") + file)) == ReadAll(dir.filePath(QString("run") + file)), file);

    // Cut inside the header, inside the first row, after the first unit and near the end.
    const qsizetype header = rows.indexOf('\n') + 1;
    // Start of the first line whose first column is 1, that is, the end of the first unit. If none
    // is found, -1 + 1 gives 0 and the next check fails instead of cutting at a meaningless place.
    const qsizetype firstUnit = rows.indexOf("\n1,") + 1;
    QVERIFY(firstUnit > header);
    // The cuts cover a header that is not whole, a first row that is not whole, a clean end of a
    // unit and a last row that lacks its end. Whatever is kept or played again, the result must
    // equal the uninterrupted run.
    for (const qsizetype cut : { header / 2, header + 10, firstUnit, rows.size() - 3 }) {
        const QString csv = dir.filePath("resumed.csv");
        // The previous cut left a finished resumed.csv behind. Removing it makes each pass start
        // from the .partial file alone, the state of an interrupted run.
        QFile::remove(csv);
        QFile partial(csv + ".partial");
        QVERIFY(partial.open(QIODevice::WriteOnly));
        partial.write(rows.left(cut));
        partial.close();
        const Outcome resumed
            = RunBatch(args + QStringList { "--resume", "--csv", csv, "--summary", dir.filePath("resumed-summary.csv") });
        QVERIFY2(resumed.code == 0, resumed.err.c_str());
        QVERIFY2(ReadAll(csv) == rows, qPrintable(QStringLiteral("cut at byte %1").arg(cut)));
        QVERIFY(ReadAll(dir.filePath("resumed-summary.csv")) == ReadAll(dir.filePath("run-summary.csv")));
    }
}

namespace {

// Which row of a part a bad field goes into.
enum class Where {
    Second, // the second data row
    LastOfUnit, // the last row of the first unit
    CopyAfterLast, // a copy of that row after it, 30 games on (the field is left as it is)
};

} // namespace

// addColumn and QFETCH carry the enum through Qt's meta-type system, which this macro registers it
// with. The macro specializes a Qt template, so it has to stand outside the unnamed namespace and
// before the first use.
Q_DECLARE_METATYPE(Where)

void TestBatchResearch::badResearchFieldsAreRefusedInOneLine_data()
{
    QTest::addColumn<QString>("column"); // of the second row, or "header"
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("sweep"); // the part's options
    QTest::addColumn<Where>("where");

    const QString research = ResearchSweep();

    // Each row changes one field of a good file and names a piece of the expected message. One
    // wrong field can only be found by comparing it with others: here the counts still add up to
    // 25 while agents says 24.
    QTest::newRow("agents") << "agents" << QByteArray("24") << "the counts add up to 25, not 24"
        << research << Where::Second;
    QTest::newRow("agents out of range") << "agents" << QByteArray("1001") << "agents '1001' is not a population size"
        << research << Where::Second;
    QTest::newRow("strategies in another order")
        << "strategies" << QByteArray("C D A R TT TTT M(0.5;1,0,0.25,0) WSLS") << "is not the header's strategies"
        << research << Where::Second;
    QTest::newRow("an extra's count") << "count_WSLS" << QByteArray("11") << "the counts add up to 26, not 25"
        << research << Where::Second;
    QTest::newRow("an extra's mean score")
        << "mean_score_M(0.5;1,0,0.25,0)" << QByteArray("1e") << "mean_score_M(0.5;1,0,0.25,0) '1e' is not a mean score"
        << research << Where::Second;
    QTest::newRow("an extra's start") << "start_WSLS" << QByteArray("9")
                                      << "start_WSLS '9' is not the population's count of WSLS (10)"
        << research << Where::Second;
    QTest::newRow("more cooperative moves than games")
        << "cooperative_TT" << QByteArray("100000") << "cooperative_TT '100000' is not a number of cooperative moves"
        << research << Where::Second;
    // The message is cut off before its number, as the sum depends on the sweep's games. C has no
    // agents, so its 0 becomes 1 and the total is off by one.
    QTest::newRow("games that are not the moves") << "games_C" << QByteArray("1")
                                                  << "the strategies' games add up to"
        << research << Where::Second;
    QTest::newRow("points past the largest payoff") << "points_WSLS" << QByteArray("99999999999")
                                                    << "points_WSLS '99999999999' is not points from 0"
        << research << Where::Second;
    // The value is still 0, the right figure for C; only its spelling is wrong. The reader has to
    // refuse numbers that the writer would not have written that way.
    QTest::newRow("a figure with a leading zero") << "games_C" << QByteArray("00") << "games_C '00' is not a number of games"
        << research << Where::Second;
    QTest::newRow("a memory") << "memory" << QByteArray("pairs") << "memory 'pairs' is not local, global or pair"
        << research << Where::Second;
    // This is the very order ResearchSweep() gives on the command line. The population column has
    // an order of its own, independent of the command's, so the same counts in the typed order are
    // refused.
    QTest::newRow("a population in another order")
        << "population" << QByteArray("WSLS=10,TT=10,M(0.5;1,0,0.25,0)=5") << "a population of the header's strategies"
        << research << Where::Second;
    QTest::newRow("a strategy the header does not name")
        << "population" << QByteArray("TT=10,GRIM=5,WSLS=10") << "a population of the header's strategies"
        << research << Where::Second;
    QTest::newRow("a header in another order") << "header" << QByteArray()
                                               << "not the header row velmora-batch writes for the research model"
        << research << Where::Second;

    // The dynamics' columns and the fixed column.
    const QString fixation = FixationSweep();
    QTest::newRow("a bad dynamics value") << "dynamics" << QByteArray("moran2")
                                          << "dynamics 'moran2' is not evolve, moran or imitation" << fixation << Where::Second;
    QTest::newRow("a selection not as written") << "selection" << QByteArray("0.10")
                                                << "selection '0.10' is not a selection intensity" << fixation << Where::Second;
    QTest::newRow("a mutation rate above 1") << "mutation" << QByteArray("1.5")
                                             << "mutation '1.5' is not a mutation rate from 0 to 1" << fixation << Where::Second;
    QTest::newRow("a fixed name the header lacks")
        << "fixed" << QByteArray("GRIM") << "fixed 'GRIM' is not empty or a strategy the header names (C D A R TT TTT)"
        << fixation << Where::LastOfUnit;
    QTest::newRow("a fixed strategy that does not hold every agent")
        << "fixed" << QByteArray("C") << "fixed 'C' is not a strategy that holds every agent (C holds 0 of 6)" << fixation
        << Where::LastOfUnit;
    // The expected text starts at the comma because the name before it is D or TT, depending on
    // which one took over in replicate 0.
    QTest::newRow("no fixed strategy where one holds every agent")
        << "fixed" << QByteArray() << ", which holds every agent (fixation ends the replicate)" << fixation
        << Where::LastOfUnit;
    // The value is not used here. The copy's games are counted up from the last row by 30, one
    // --evolve-every step, so a unit that ended at 270 would get a further row at 300.
    QTest::newRow("a fixed row that is not the last")
        << "games" << QByteArray() << "a row after the last row of replicate 0 of condition 0 (fixation ended it at"
        << fixation << Where::CopyAfterLast;
}

// Writes a good file, damages one place in it and merges it. A refusal means exit code 2, exactly
// one line of error with the expected piece in it, and no merged file.
void TestBatchResearch::badResearchFieldsAreRefusedInOneLine()
{
    QFETCH(QString, column);
    QFETCH(QByteArray, value);
    QFETCH(QString, message);
    QFETCH(QString, sweep);
    QFETCH(Where, where);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString part = dir.filePath("part.csv");
    QCOMPARE(RunBatch(Args(sweep) + QStringList { "--csv", part }).code, 0);
    // A newline at the end of the file leaves an empty last element, which the join below turns
    // back into that newline, so nothing but the chosen field changes.
    QList<QByteArray> lines = ReadAll(part).split('\n');
    const QStringList header = ParseCsv(lines[0]).front();
    // The first unit's last row: the first that carries a digest.
    qsizetype last = 1;
    while (ParseCsv(lines[last]).front()[header.indexOf("digest")].isEmpty())
        ++last;
    // The positions are both taken from the header before the swap. They stay right for the second
    // replacement because swapping names does not change the number of fields.
    if (column == "header") {
        // Two research columns swapped: every name is there, not in the writer's order.
        lines[0] = WithField(WithField(lines[0], static_cast<int>(header.indexOf("games_C")), "cooperative_C"),
            static_cast<int>(header.indexOf("cooperative_C")), "games_C");
    } else if (where == Where::CopyAfterLast) {
        const int games = static_cast<int>(header.indexOf(column));
        const QByteArray later = QByteArray::number(ParseCsv(lines[last]).front()[games].toInt() + 30);
        lines.insert(last + 1, WithField(lines[last], games, later));
    } else {
        // Without this check an unknown name would give index -1, and WithField() would end the
        // whole program through qFatal instead of failing this one case.
        QVERIFY2(header.contains(column), qPrintable(column));
        const qsizetype row = where == Where::Second ? 2 : last;
        lines[row] = WithField(lines[row], static_cast<int>(header.indexOf(column)), value);
    }
    QFile out(part);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(lines.join('\n'));
    out.close();
    const Outcome merge = RunBatch({ "merge", part, "--csv", dir.filePath("merged.csv") });
    QCOMPARE(merge.code, 2);
    QVERIFY2(QString::fromStdString(merge.err).contains(message), merge.err.c_str());
    QCOMPARE(QString::fromStdString(merge.err).count('\n'), 1);
    QVERIFY(!QFile::exists(dir.filePath("merged.csv")));
}

// Each replicate ends at the update after which one strategy holds every agent: its last
// row names it and holds nothing else, and the summary's probabilities count those rows.
void TestBatchResearch::fixationEndsReplicatesAndTheSummaryCountsThem()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString csv = dir.filePath("rows.csv");
    const QString summary = dir.filePath("summary.csv");
    const int replicates = 60;
    const Outcome run = RunBatch({ "--agents", "6", "--population", "D=1,TT=5", "--memory", "pair", "--dynamics",
        "moran", "--selection", "0.2", "--evolve-every", "30", "--until", "fixation", "--games", "100000000",
        "--every", "1000", "--replicates", QString::number(replicates), "--csv", csv, "--summary", summary });
    QVERIFY2(run.code == 0, run.err.c_str());
    QVERIFY(QString::fromStdString(run.out).contains("games to fixation"));
    const QList<QStringList> rows = ParseCsv(ReadAll(csv));
    const QStringList& header = rows.front();
    const qsizetype fixed = header.indexOf("fixed");
    const qsizetype digest = header.indexOf("digest");
    const qsizetype games = header.indexOf("games");
    // The fixed column closes the header, after the columns per strategy.
    QCOMPARE(fixed, header.size() - 1);
    std::map<QString, int> fixedIn;
    for (qsizetype r = 1; r < rows.size(); ++r) {
        // The first column alone tells the units apart here, since the options describe a single
        // condition. The size check comes first because the last row has no next one to look at.
        const bool lastOfUnit = r + 1 == rows.size() || rows[r + 1][0] != rows[r][0];
        QCOMPARE(!rows[r][digest].isEmpty(), lastOfUnit);
        QCOMPARE(!rows[r][fixed].isEmpty(), lastOfUnit);
        if (lastOfUnit) {
            const QString strategy = rows[r][fixed];
            // The strategy named as fixed must hold all 6 agents in the same row, so the name and
            // the counts have to tell the same story.
            QCOMPARE(rows[r][header.indexOf("count_" + strategy)].toInt(), 6);
            // Fixation comes at an update, every 30 games; the rows between are every 1000.
            QCOMPARE(rows[r][games].toInt() % 30, 0);
            ++fixedIn[strategy];
        }
    }
    const QList<QStringList> figures = ParseCsv(ReadAll(summary));
    const QStringList& columns = figures.front();
    const QStringList& row = figures[1];
    // All 60 replicates have to end by fixation. A single one stopped by the limit of 100000000
    // games would lower this number and raise reached_limit_share above 0.
    QCOMPARE(row[columns.indexOf("fixed_replicates")].toInt(), replicates);
    QCOMPARE(row[columns.indexOf("reached_limit_share")].toDouble(), 0.0);
    for (const QString& strategy : { QStringLiteral("D"), QStringLiteral("TT") }) {
        const double share = row[columns.indexOf("fixation_probability_" + strategy)].toDouble();
        // A strategy that never took over has no entry in the map, and operator[] then gives 0. If
        // D took over in 9 of the 60 replicates, its probability would have to be 0.15.
        QCOMPARE(share, fixedIn[strategy] / double(replicates));
        QVERIFY(row[columns.indexOf("fixation_ci_low_" + strategy)].toDouble() <= share);
        QVERIFY(row[columns.indexOf("fixation_ci_high_" + strategy)].toDouble() >= share);
    }
}

// A condition's games follow from its text and seed alone: the same population and pool
// named in another order (other strategy indexes, other columns) plays the same games.
void TestBatchResearch::theOrderOfNamesChangesNoGame()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    std::vector<QList<QStringList>> summaries;
    for (const char* population : { "M(0.5;1,0,0.25,0)=5,TT=10,WSLS=10", "WSLS=10,TT=10,M(0.5;1,0,0.25,0)=5" }) {
        const QString summary = dir.filePath(QStringLiteral("summary-%1.csv").arg(summaries.size()));
        const Outcome run = RunBatch({ "--population", population, "--memory", "pair", "--noise", "0.05", "--evolve",
            "--evolve-from", population[0] == 'M' ? "GRIM,M(0.5;1,0,0.25,0),WSLS" : "WSLS,GRIM,M(0.5;1,0,0.25,0)",
            "--games", "3000", "--replicates", "5", "--summary", summary });
        QVERIFY2(run.code == 0, run.err.c_str());
        summaries.push_back(ParseCsv(ReadAll(summary)));
    }
    // Finds the column in the header of the same summary, because the two files hold the same
    // names at different positions. The values are compared as text, so even the last digit has to
    // agree.
    const auto value = [&](std::size_t k, const QString& column) {
        return summaries[k][1][summaries[k][0].indexOf(column)];
    };
    QVERIFY(summaries[0][0] != summaries[1][0]); // the extras stand in other columns
    for (const QString& column : { QStringLiteral("population"), QStringLiteral("cooperative_share_mean"),
             QStringLiteral("share_mean_WSLS"), QStringLiteral("share_mean_GRIM"),
             QStringLiteral("payoff_per_game_mean_TT"), QStringLiteral("payoff_per_game_mean_M(0.5;1,0,0.25,0)"),
             QStringLiteral("cooperation_rate_mean_WSLS"), QStringLiteral("evolve_from") })
        QCOMPARE(value(1, column), value(0, column));
}

// The cases keep to the six strategies and leave out memory per pair, because the run without
// --strategy-figures must come out in the window's own columns to be worth comparing.
void TestBatchResearch::strategyFiguresPlayTheWindowsGames_data()
{
    QTest::addColumn<QString>("options");
    QTest::newRow("the default sweep") << "--games|3000|--every|100";
    QTest::newRow("global memory, Evolve, noise, a pool")
        << "--population|C=3,D=7,R=5,TTT=10|--memory|global|--evolve|--noise|0.1|--evolve-from|D,TTT|--evolve-every|"
           "33|--games|5000|--every|250";
    QTest::newRow("a grid under other payoffs") << "--population-grid|25|--payoffs|10,3,1,0|--games|2000|--every|500";
}

// The research model plays the window's conditions draw for draw: with
// --strategy-figures every count, mean score and share of the rows is the window's.
void TestBatchResearch::strategyFiguresPlayTheWindowsGames()
{
    QFETCH(QString, options);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString window = dir.filePath("window.csv");
    const QString research = dir.filePath("research.csv");
    // Neither run gets --seed, so the comparison also rests on both starting from the same
    // default.
    const QStringList common = Args(options) + QStringList { "--replicates", "4", "--threads", "2" };
    QCOMPARE(RunBatch(common + QStringList { "--csv", window }).code, 0);
    QCOMPARE(RunBatch(common + QStringList { "--strategy-figures", "--csv", research }).code, 0);
    const QList<QStringList> a = ParseCsv(ReadAll(window));
    const QList<QStringList> b = ParseCsv(ReadAll(research));
    QCOMPARE(a.size(), b.size());
    // Proves that the option added the figures per strategy. Otherwise the loop could compare two
    // files from the same model and pass.
    QCOMPARE(b.front().indexOf("games_TT") > 0, true);
    // Every column up to the share, and the population, as the window's rows have them.
    const qsizetype population = a.front().indexOf("population");
    for (qsizetype r = 1; r < a.size(); ++r) {
        // One index, taken from the window's header, cuts both rows. Any column that the research
        // model adds must therefore come after population, or the two prefixes would not line up.
        QCOMPARE(b[r].mid(0, population + 1), a[r].mid(0, population + 1));
        QCOMPARE(b[r][b.front().indexOf("version")], QStringLiteral("v1.2"));
    }
}

// Runs task 0 with WSLS named before GRIM and task 1 with GRIM before WSLS. The conditions are the
// same but the columns are not, so both the merge and --resume must refuse instead of adding
// figures of one strategy to the other.
void TestBatchResearch::partsOfRunsThatNameTheStrategiesInAnotherOrderDoNotMix()
{
    // The same experiment (its conditions name strategies by name), the columns in another order.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString common = "--memory|pair|--games|200|--every|100|--replicates|2|--task-count|2|--task-index|";
    const QString first = dir.filePath("first.csv");
    const QString second = dir.filePath("second.csv");
    QCOMPARE(RunBatch(Args("--population|WSLS=10,GRIM=15|" + common + "0") + QStringList { "--csv", first }).code, 0);
    QCOMPARE(RunBatch(Args("--population|GRIM=15,WSLS=10|" + common + "1") + QStringList { "--csv", second }).code, 0);
    const Outcome merge = RunBatch({ "merge", first, second, "--csv", dir.filePath("merged.csv") });
    QCOMPARE(merge.code, 2);
    QVERIFY2(QString::fromStdString(merge.err).contains("second.csv:1: the header differs from the one of"), merge.err.c_str());
    QCOMPARE(QString::fromStdString(merge.err).count('\n'), 1);

    // --resume of the one in the other order keeps nothing of it.
    QVERIFY(QFile::rename(first, second + ".partial"));
    const Outcome resumed = RunBatch(Args("--population|GRIM=15,WSLS=10|" + common + "0") + QStringList { "--resume", "--csv", second });
    QCOMPARE(resumed.code, 2);
    QVERIFY2(QString::fromStdString(resumed.err).contains("names the strategies beyond the six as WSLS GRIM in its header, "
                                                           "this command as GRIM WSLS"),
        resumed.err.c_str());
    QCOMPARE(QString::fromStdString(resumed.err).count('\n'), 1);
}

// Builds a main() without a GUI application, so the tests need no display. The class is declared
// in this source file, which is why its generated moc code is included right after.
QTEST_GUILESS_MAIN(TestBatchResearch)
#include "tst_batch_research.moc"
