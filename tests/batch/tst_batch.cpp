#include "batch/BatchMain.h"
#include "report/Chart.h"
#include "report/ChartParts.h"
#include "batch/CommandLine.h"
#include "experiment/CsvFormat.h"
#include "experiment/Experiment.h"
#include "experiment/PartReader.h"
#include "experiment/Replicate.h"
#include "experiment/Scheduler.h"
#include "report/Summary.h"
#include "report/TriangleChart.h"
#include "model/Model.h"
#include "model/NullWindow.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

#include <cmath>
#include <map>
#include <numeric>
#include <set>
#include <sstream>

using namespace velmora;
using namespace velmora::batch;
using namespace velmora::experiment;
using namespace velmora::report;

namespace {

struct Outcome
{
    int code = 0;
    std::string out;
    std::string err;
};

// Table arguments are separated by '|'; @DIR@ stands for the test's scratch folder.
QStringList Args(const QString& line, const QString& dir = QString())
{
    QString text = line;
    text.replace("@DIR@", dir);
    return text.isEmpty() ? QStringList() : text.split('|');
}

Outcome RunBatch(const QStringList& args, long long writeLimit = -1)
{
    std::vector<std::string> argv;
    for (const QString& a : args)
        argv.push_back(a.toStdString());
    std::ostringstream out;
    std::ostringstream err;
    Environment env;
    env.cores = 2;
    env.writeLimit = writeLimit;
    Outcome o;
    o.code = BatchMain(argv, out, err, env);
    o.out = out.str();
    o.err = err.str();
    return o;
}

QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

// The rows of a part with each unit's digest made anew, as a writer of other rows would
// make it: a part edited this way passes the digest check, so the checks behind it show.
QByteArray Redigested(const QByteArray& text)
{
    QByteArray out;
    RowDigest digest;
    qsizetype start = text.indexOf('\n') + 1;
    out = text.left(start);
    while (start < text.size()) {
        const qsizetype end = text.indexOf('\n', start);
        QByteArray line = text.mid(start, end - start);
        start = end + 1;
        // The digest field stands before the six start_ fields.
        qsizetype after = line.size();
        for (int i = 0; i < StrategyCount; ++i)
            after = line.lastIndexOf(',', after - 1);
        const qsizetype before = line.lastIndexOf(',', after - 1);
        if (after == before + 1) {
            digest.add((line + '\n').toStdString());
        } else {
            line = line.left(before + 1) + line.mid(after);
            digest.add((line + '\n').toStdString());
            const std::array<char, 16> text16 = RowDigest::Text(digest.value());
            line.insert(before + 1, QByteArray(text16.data(), 16));
            digest = RowDigest();
        }
        out += line + '\n';
    }
    return out;
}

// CSV lines split into fields, header first; empty fields are kept, and a quoted
// field (the population) keeps its commas.
QList<QStringList> ParseCsv(const QByteArray& text)
{
    QList<QStringList> rows;
    for (const QString& line : QString::fromUtf8(text).split('\n', Qt::SkipEmptyParts)) {
        QStringList fields;
        QString field;
        bool quoted = false;
        for (QChar c : line) {
            if (c == '"')
                quoted = !quoted;
            else if (c == ',' && !quoted)
                fields.append(std::exchange(field, QString()));
            else
                field += c;
        }
        fields.append(field);
        rows.append(fields);
    }
    return rows;
}

// Column positions in a CSV row.
constexpr int ColGames = 2;
constexpr int ColCount = 3; // + strategy code
constexpr int ColMean = 3 + StrategyCount; // + strategy code
constexpr int ColShare = 3 + 2 * StrategyCount;
// The columns that name the condition and the experiment.
constexpr int ColPopulation = ColShare + 1;
constexpr int ColMemory = ColShare + 2;
constexpr int ColEvolve = ColShare + 3;
constexpr int ColLimit = ColShare + 4;
constexpr int ColBaseSeed = ColShare + 5;
constexpr int ColEvery = ColShare + 6;
constexpr int ColCondition = ColShare + 7;
constexpr int ColVersion = ColShare + 11;
constexpr int ColDigest = ColShare + 12;
constexpr int ColStart = ColShare + 13; // + strategy code

std::array<std::int32_t, StrategyCount> PopulationOf(const QString& text)
{
    const ParseResult r = ParseArguments({ "--population", text.toStdString() });
    if (r.outcome != ParseOutcome::Run || r.options.populations.size() != 1)
        qFatal("bad population in test table: %s", r.error.c_str());
    return r.options.populations.front();
}

QString OnOff(const std::vector<bool>& list, const char* off, const char* on)
{
    QStringList items;
    for (bool b : list)
        items << (b ? on : off);
    return items.join(',');
}

QString OptionValue(const BatchOptions& o, const QString& key)
{
    if (key == "population") {
        QStringList items;
        for (const Population& p : o.populations)
            items << QString::fromStdString(PopulationText(p));
        return items.join(';');
    }
    if (key == "games") {
        QStringList items;
        for (std::int32_t g : o.games)
            items << QString::number(g);
        return items.join(',');
    }
    if (key == "memory")
        return OnOff(o.memories, "local", "global");
    if (key == "evolve")
        return OnOff(o.evolves, "off", "on");
    if (key == "seed")
        return QString::number(o.seed);
    if (key == "replicates")
        return QString::number(o.replicates);
    if (key == "index")
        return o.replicateIndex ? QString::number(*o.replicateIndex) : "-";
    if (key == "threads")
        return QString::number(o.threads);
    if (key == "every")
        return QString::number(o.every);
    if (key == "csv")
        return QString::fromStdString(o.csvPath);
    if (key == "svg")
        return QString::fromStdString(o.svgPath);
    if (key == "summary")
        return QString::fromStdString(o.summaryPath);
    if (key == "task")
        return QString("%1/%2").arg(o.taskIndex).arg(o.taskCount);
    if (key == "chart")
        return o.chartValue.kind == ChartValue::Kind::Cooperation
            ? "coop"
            : QString::fromLatin1(StrategyLetters[static_cast<std::size_t>(o.chartValue.strategy)].data());
    return "unknown key " + key;
}

// Plays like the window with Render ticked: the hints it writes after a game name the
// two agents that played, so their moves can be read back from the state.
class PairWindow : public NullWindow
{
public:
    std::vector<int> hinted;
    void setTokenHint(int agent, const std::string&) override { hinted.push_back(agent); }
};

ReplicateResult ResultWithFinalCounts(std::int32_t index, std::array<std::int32_t, StrategyCount> counts)
{
    ReplicateResult r;
    r.index = index;
    Sample start;
    start.counts = { 25, 0, 0, 0, 0, 0 };
    Sample end;
    end.games = 100;
    end.counts = counts;
    r.samples = { start, end };
    return r;
}

struct Point
{
    double x;
    double y;
};

QList<Point> PolygonPoints(const QString& points)
{
    QList<Point> list;
    for (const QString& pair : points.split(' ', Qt::SkipEmptyParts)) {
        const QStringList xy = pair.split(',');
        list.append({ xy.value(0).toDouble(), xy.value(1).toDouble() });
    }
    return list;
}

} // namespace

class TestBatch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void parsesGoodInput_data();
    void parsesGoodInput();
    void badInputExitsWith2AndNamesTheOption_data();
    void badInputExitsWith2AndNamesTheOption();
    void helpAndVersion_data();
    void helpAndVersion();

    void replicateSeedIsAFixedMix_data();
    void replicateSeedIsAFixedMix();
    void outputDependsOnlyOnTheOptions_data();
    void outputDependsOnlyOnTheOptions();
    void replicateIndexRunsCombineIntoTheFullRun();

    void allCooperatorsCooperateFully();
    void csvMatchesTheModel_data();
    void csvMatchesTheModel();
    void csvNumbersAreTheShortestTexts_data();
    void csvNumbersAreTheShortestTexts();

    void summaryGivesSharesAndWinners();
    void chartStacksTheSharesUpToTheWhole();

    void sweepOptionsGiveConditions_data();
    void sweepOptionsGiveConditions();
    void seedsDoNotDependOnTheOtherConditions();
    void tasksShareTheUnitsEvenly_data();
    void tasksShareTheUnitsEvenly();
    void taskPartsMergeIntoTheSingleRun();
    void mergeRefusesPartsThatDoNotFit_data();
    void mergeRefusesPartsThatDoNotFit();
    void firstDifferenceNamesTheFirstFieldThatDiffers_data();
    void firstDifferenceNamesTheFirstFieldThatDiffers();
    void resumeKeepsCompleteUnitsAndDropsADamagedTail_data();
    void resumeKeepsCompleteUnitsAndDropsADamagedTail();
    void resumeRefusesAnotherRunsWork_data();
    void resumeRefusesAnotherRunsWork();
    void failedWriteExitsWith1AndKeepsTheOldFile_data();
    void failedWriteExitsWith1AndKeepsTheOldFile();
    void rowsThatFinishEarlyComeOutInUnitOrder();
    void sweepSummaryAndChart();
    void summaryEstimatesFollowFromTheRows_data();
    void summaryEstimatesFollowFromTheRows();
    void studentQuantile_data();
    void studentQuantile();
    void triangleMapsPlaceEveryPopulationOfAFace_data();
    void triangleMapsPlaceEveryPopulationOfAFace();
    void differenceMapsMarkTheNoise();
    void fullGridTrianglesStayCompact();
    void atlasPageNeedsNothingFromOutside();

private:
    QTemporaryDir m_dir;
    QString path(const QString& name) const { return m_dir.filePath(name); }
};

void TestBatch::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

void TestBatch::parsesGoodInput_data()
{
    QTest::addColumn<QString>("args");
    QTest::addColumn<QStringList>("expected"); // key=value

    QTest::newRow("defaults") << ""
                              << QStringList { "population=C=5,D=5,A=3,R=3,TT=5,TTT=4", "games=5000",
                                     "memory=local", "evolve=off", "seed=1", "replicates=1", "index=-",
                                     "threads=0", "every=100", "csv=", "svg=" };
    QTest::newRow("all options, separate values")
        << "--population|TTT=25|--games|500000|--memory|global|--evolve|--seed|4294967295|--replicates|8|"
           "--replicate-index|7|--threads|3|--every|7|--csv|out.csv|--svg|out.svg"
        << QStringList { "population=TTT=25", "games=500000", "memory=global", "evolve=on", "seed=4294967295",
               "replicates=8", "index=7", "threads=3", "every=7", "csv=out.csv", "svg=out.svg" };
    QTest::newRow("values after =") << "--games=42|--memory=local|--seed=0|--every=1000000"
                                    << QStringList { "games=42", "memory=local", "seed=0", "every=1000000" };
    QTest::newRow("largest game count") << "--games|429496729" << QStringList { "games=429496729" };
    QTest::newRow("population any order, any case, spaces")
        << "--population|tt=10, d=10 ,R=5" << QStringList { "population=D=10,R=5,TT=10" };
    QTest::newRow("zero counts allowed")
        << "--population|C=0,D=25,TTT=0" << QStringList { "population=D=25" };
    QTest::newRow("index without replicates")
        << "--replicate-index|41" << QStringList { "index=41", "replicates=1" };
    QTest::newRow("last value wins") << "--games|10|--games|20" << QStringList { "games=20" };
    QTest::newRow("run named") << "run|--games|7" << QStringList { "games=7" };
    QTest::newRow("lists") << "--population|C=25;D=25|--population|TT=25|--games|10,20|--memory|local,global|"
                              "--evolve|off,on"
                           << QStringList { "population=C=25;D=25;TT=25", "games=10,20",
                                  "memory=local,global", "evolve=off,on" };
    QTest::newRow("bare evolve, then a value")
        << "--evolve|--games|3" << QStringList { "evolve=on", "games=3" };
    QTest::newRow("evolve off") << "--evolve=off" << QStringList { "evolve=off" };
    QTest::newRow("grid alone has no default population")
        << "--population-grid|25" << QStringList { "population=" };
    QTest::newRow("task split, summary, chart value")
        << "--replicates|4|--memory|local,global|--task-index|2|--task-count|3|--summary|s.csv|--chart-value|"
           "TT"
        << QStringList { "task=2/3", "summary=s.csv", "chart=TT", "index=-" };
}

void TestBatch::parsesGoodInput()
{
    QFETCH(QString, args);
    QFETCH(QStringList, expected);
    std::vector<std::string> argv;
    for (const QString& a : Args(args))
        argv.push_back(a.toStdString());
    const ParseResult r = ParseArguments(argv);
    QCOMPARE(QString::fromStdString(r.error), QString());
    QCOMPARE(int(r.outcome), int(ParseOutcome::Run));
    for (const QString& pair : expected) {
        const QString key = pair.section('=', 0, 0);
        QCOMPARE(key + "=" + OptionValue(r.options, key), pair);
    }
}

void TestBatch::badInputExitsWith2AndNamesTheOption_data()
{
    QTest::addColumn<QString>("args");
    QTest::addColumn<QString>("message"); // part of the one-line message

    QTest::newRow("unknown letter")
        << "--population|C=5,X=20"
        << "--population: unknown letter 'X'; allowed letters: C, D, A, R, TT, TTT";
    QTest::newRow("counts short of 25") << "--population|C=5,D=5"
                                        << "--population: the counts add up to 10; they must add up to 25";
    QTest::newRow("counts over 25") << "--population|C=20,D=20"
                                    << "add up to 40";
    QTest::newRow("negative count")
        << "--population|C=-1,D=25,A=1"
        << "--population: count '-1' for C is not allowed; allowed: a whole number from 0 to 25";
    QTest::newRow("non-numeric count") << "--population|C=five,D=20"
                                       << "count 'five' for C";
    QTest::newRow("count beyond 25") << "--population|C=26"
                                     << "count '26' for C";
    QTest::newRow("letter twice") << "--population|C=5,c=20"
                                  << "--population: letter C is given twice";
    QTest::newRow("no =") << "--population|C25"
                          << "--population: 'C25' is not LETTER=COUNT";
    QTest::newRow("empty population") << "--population="
                                      << "--population: no counts given";
    QTest::newRow("zero games") << "--games|0"
                                << "--games: '0' is not allowed; allowed: a whole number from 1 to 429496729";
    QTest::newRow("negative games") << "--games|-5"
                                    << "--games: '-5' is not allowed";
    QTest::newRow("non-numeric games") << "--games|many"
                                       << "--games: 'many' is not allowed";
    QTest::newRow("games in exponent form") << "--games|1e6"
                                            << "--games: '1e6' is not allowed";
    QTest::newRow("games beyond the model's counters") << "--games|429496730"
                                                       << "--games: '429496730' is not allowed";
    QTest::newRow("games far too many") << "--games|99999999999999999999"
                                        << "--games: '99999999999999999999'";
    QTest::newRow("zero replicates") << "--replicates|0"
                                     << "--replicates: '0' is not allowed";
    QTest::newRow("zero threads") << "--threads|0"
                                  << "--threads: '0' is not allowed; allowed: a whole number from 1 to 1024";
    QTest::newRow("zero interval") << "--every|0"
                                   << "--every: '0' is not allowed";
    QTest::newRow("seed beyond 32 bits")
        << "--seed|4294967296"
        << "--seed: '4294967296' is not allowed; allowed: a whole number from 0 to 4294967295";
    QTest::newRow("memory mode") << "--memory|shared"
                                 << "--memory: 'shared' is not allowed; allowed: local or global";
    QTest::newRow("index past the replicates")
        << "--replicates|4|--replicate-index|4"
        << "--replicate-index: 4 is not allowed; allowed: a whole number from 0 to 3";
    QTest::newRow("negative index") << "--replicate-index|-1"
                                    << "--replicate-index: '-1'";
    QTest::newRow("missing value") << "--games"
                                   << "--games needs a value";
    QTest::newRow("unknown option") << "--game|5"
                                    << "unknown option '--game'";
    QTest::newRow("stray argument") << "500"
                                    << "unexpected argument '500'";
    QTest::newRow("evolve with a bad value") << "--evolve=yes"
                                             << "--evolve: 'yes' is not allowed; allowed: off or on";
    QTest::newRow("one file for both") << "--csv|x.out|--svg|x.out"
                                       << "--svg: 'x.out' is also the --csv file";
    QTest::newRow("help with other words") << "--help|extra"
                                           << "--help takes nothing else, but 'extra' was given too";
    QTest::newRow("version with other words") << "--games|5|--version"
                                              << "--version takes nothing else, but '--games' was given too";
    QTest::newRow("chart value of one condition") << "--chart-value|TT"
                                                  << "--chart-value: a chart of one condition shows";
    QTest::newRow("one file spelled twice")
        << "--csv|@DIR@/x.csv|--summary|@DIR@/./x.csv"
        << "--summary: '@DIR@/./x.csv' is the same file as --csv '@DIR@/x.csv'";
    QTest::newRow("one file, relative and absolute")
        << "--svg|x.svg|--summary|@CWD@/x.svg"
        << "--summary: '@CWD@/x.svg' is the same file as --svg 'x.svg'";
    QTest::newRow("standard output for the chart") << "--svg|-"
                                                   << "--svg: '-' (standard output) is only for --csv";
    QTest::newRow("resume without csv") << "--resume"
                                        << "--resume: needs --csv FILE";
    QTest::newRow("resume of standard output") << "--resume|--csv|-"
                                               << "--resume: needs --csv FILE";
    QTest::newRow("existing file that cannot be written")
        << "--csv|/proc/version"
        << "--csv: cannot write '/proc/version': cannot create a file in '/proc': No such file or directory";
    QTest::newRow("csv in a missing folder") << "--csv|@DIR@/missing/out.csv"
                                             << "--csv: cannot write '@DIR@/missing/out.csv': cannot create "
                                                "a file in '@DIR@/missing': No such file or "
                                                "directory";
    QTest::newRow("svg onto a folder") << "--svg|@DIR@"
                                       << "--svg: cannot write '@DIR@': is a directory";
    QTest::newRow("good csv, bad svg") << "--csv|@DIR@/fine.csv|--svg|@DIR@/missing/x.svg"
                                       << "--svg: cannot write";
    QTest::newRow("bad summary path") << "--csv|@DIR@/fine.csv|--summary|@DIR@/missing/s.csv"
                                      << "--summary: cannot write";
    QTest::newRow("one file for csv and summary") << "--csv|x.out|--summary|x.out"
                                                  << "--summary: 'x.out' is also the --csv file";
    QTest::newRow("bad population in a list") << "--population|C=25;D=24"
                                              << "--population: the counts add up to 24";
    QTest::newRow("bad game count in a list") << "--games|100,0"
                                              << "--games: '0' is not allowed";
    QTest::newRow("bad memory in a list") << "--memory|local,shared"
                                          << "--memory: 'shared' is not allowed";
    QTest::newRow("grid step not dividing 25")
        << "--population-grid|3"
        << "--population-grid: '3' is not allowed; allowed: 1, 5 or 25";
    QTest::newRow("grid letters without grid") << "--grid-letters|C,D"
                                               << "--grid-letters: needs --population-grid STEP";
    QTest::newRow("unknown grid letter") << "--population-grid|5|--grid-letters|C,X"
                                         << "--grid-letters: unknown letter 'X'";
    QTest::newRow("task index alone") << "--task-index|0"
                                      << "--task-index: needs --task-count too";
    QTest::newRow("task index past the count")
        << "--replicates|5|--task-index|3|--task-count|3"
        << "--task-index: 3 is not allowed; allowed: a whole number from 0 to 2";
    QTest::newRow("more tasks than units") << "--replicates|2|--task-index|0|--task-count|3"
                                           << "--task-count: 3 is more than the 2 units";
    QTest::newRow("task split with a replicate index")
        << "--replicates|4|--replicate-index|1|--task-index|0|--task-count|2"
        << "--task-index: cannot be combined with --replicate-index";
    QTest::newRow("bad chart value")
        << "--chart-value|X"
        << "--chart-value: 'X' is not allowed; allowed: coop, window, most, C, D, A, R, TT or TTT";
    QTest::newRow("window off the samples")
        << "--games|1000|--window|150"
        << "--window: '150' is not allowed; allowed: the last games of whole sampling intervals, at most the "
           "game limit (with --every 100 and 1000 games: 100, 200, ... 1000)";
    QTest::newRow("window past a game limit")
        << "--games|3000,1000|--every|500|--window|2000"
        << "--window: '2000' is not allowed; allowed: the last games of whole sampling intervals, at most "
           "the "
           "game limit (with --every 500 and 1000 games: 500, 1000, ... 1000)";
    QTest::newRow("window off the samples of an uneven limit")
        << "--games|1050|--window|100"
        << "--window: '100' is not allowed; allowed: the last games of whole sampling intervals, at most the "
           "game limit (with --every 100 and 1050 games: 50, 150, ... 1050)";
    QTest::newRow("zero window")
        << "--window|0"
        << "--window: '0' is not allowed; allowed: a whole number from 1 to 429496729";
    QTest::newRow("merge, bad window") << "merge|a.csv|--window|x"
                                       << "--window: 'x' is not allowed";
    QTest::newRow("most without triangles") << "--population|C=25;D=25|--chart-value|most"
                                            << "--chart-value: 'most' needs triangle maps, a sweep over "
                                               "three or more strategies sharing the agents";
    QTest::newRow("difference without its two settings")
        << "--population-grid|5|--grid-letters|C,D,TT|--chart-diff|memory"
        << "--chart-diff memory: the sweep needs --memory local,global";
    QTest::newRow("difference of a category")
        << "--population-grid|5|--grid-letters|C,D,TT|--evolve|off,on|--chart-diff|evolve|--chart-value|most"
        << "--chart-diff: 'most' has no difference";
    QTest::newRow("unknown difference")
        << "--chart-diff|colour"
        << "--chart-diff: 'colour' is not allowed; allowed: memory, evolve or games";
    QTest::newRow("atlas of one condition")
        << "--html|@DIR@/a.html"
        << "--html: the atlas needs a sweep over three or more strategies sharing the agents";
    QTest::newRow("atlas onto the summary") << "--summary|x.out|--html|x.out"
                                            << "--html: 'x.out' is also the --summary file";
    QTest::newRow("merge without parts") << "merge|--csv|@DIR@/m.csv"
                                         << "merge: no parts given";
    QTest::newRow("merge, unknown option") << "merge|a.csv|--games|5"
                                           << "unknown option '--games'";
    QTest::newRow("merge, missing part") << "merge|@DIR@/none.csv"
                                         << "merge: cannot read '@DIR@/none.csv': No such file or directory";
    QTest::newRow("merge onto a part") << "merge|a.csv|--csv|a.csv"
                                       << "merge: 'a.csv' is both a part and an output file";
}

void TestBatch::badInputExitsWith2AndNamesTheOption()
{
    QFETCH(QString, args);
    QFETCH(QString, message);
    message.replace("@DIR@", m_dir.path());
    message.replace("@CWD@", QDir::currentPath());
    args.replace("@CWD@", QDir::currentPath());

    const Outcome o = RunBatch(Args(args, m_dir.path()));
    QCOMPARE(o.code, 2);
    QCOMPARE(o.out, std::string());
    const QString err = QString::fromStdString(o.err);
    QVERIFY2(
        err.startsWith("velmora-batch: ") && err.endsWith('\n') && err.count('\n') == 1, qPrintable(err));
    QVERIFY2(err.contains(message), qPrintable(err));
    // Nothing is left behind, not even the temporary of a file that could be opened.
    QCOMPARE(QDir(m_dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

void TestBatch::helpAndVersion_data()
{
    QTest::addColumn<QString>("args");
    QTest::addColumn<QString>("shows");
    QTest::newRow("help") << "--help"
                          << "--replicate-index r";
    QTest::newRow("version") << "--version"
                             << "velmora-batch 1.0\n";
    QTest::newRow("merge help") << "merge|--help"
                                << "Usage: velmora-batch merge PART...";
    QTest::newRow("help lists merge") << "--help"
                                      << "merge                  check and combine";
}

void TestBatch::helpAndVersion()
{
    QFETCH(QString, args);
    QFETCH(QString, shows);
    const Outcome o = RunBatch(Args(args));
    QCOMPARE(o.code, 0);
    QCOMPARE(o.err, std::string());
    QVERIFY(QString::fromStdString(o.out).contains(shows));
}

void TestBatch::replicateSeedIsAFixedMix_data()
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

void TestBatch::replicateSeedIsAFixedMix()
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

void TestBatch::outputDependsOnlyOnTheOptions_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("same");

    QTest::newRow("same options twice") << "--threads|2"
                                        << "--threads|2" << true;
    QTest::newRow("1 thread against 4") << "--threads|1"
                                        << "--threads|4" << true;
    QTest::newRow("default threads against 3") << ""
                                               << "--threads|3" << true;
    QTest::newRow("another seed") << "--seed|9"
                                  << "--seed|10" << false;
}

void TestBatch::outputDependsOnlyOnTheOptions()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, same);

    const QStringList common
        = Args("--population|C=4,D=5,A=3,R=3,TT=5,TTT=5|--games|2500|--evolve|--every|50|"
               "--memory|global|--replicates|6|--seed|9");
    QByteArray csv[2];
    QByteArray svg[2];
    std::string summary[2];
    const QString extra[2] = { first, second };
    for (int i = 0; i < 2; ++i) {
        const QString csvPath = path(QString("run%1.csv").arg(i));
        const QString svgPath = path(QString("run%1.svg").arg(i));
        const Outcome o
            = RunBatch(common + Args(extra[i]) + QStringList { "--csv", csvPath, "--svg", svgPath });
        QCOMPARE(o.code, 0);
        QCOMPARE(o.err, std::string());
        csv[i] = ReadAll(csvPath);
        svg[i] = ReadAll(svgPath);
        summary[i] = o.out;
        QVERIFY(QFile::remove(csvPath) && QFile::remove(svgPath));
    }
    QCOMPARE(ParseCsv(csv[0]).size(), 1 + 6 * 51); // header, then 51 samples per replicate
    QCOMPARE(csv[0] == csv[1], same);
    QCOMPARE(svg[0] == svg[1], same);
    QCOMPARE(summary[0] == summary[1], same);
    QCOMPARE(QDir(m_dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

void TestBatch::replicateIndexRunsCombineIntoTheFullRun()
{
    // The parts say how many replicates there are (the row's replicates column).
    const QStringList common = Args("--games|1500|--evolve|--every|100|--seed|5|--replicates|3");
    const QString full = path("full.csv");
    QCOMPARE(RunBatch(common + QStringList { "--csv", full }).code, 0);

    // What the README tells array-job users to do: the header once, then every part's rows.
    QByteArray combined;
    for (int r = 0; r < 3; ++r) {
        const QString part = path(QString("part-%1.csv").arg(r));
        QCOMPARE(
            RunBatch(common + QStringList { "--replicate-index", QString::number(r), "--csv", part }).code,
            0);
        const QByteArray text = ReadAll(part);
        const qsizetype headerEnd = text.indexOf('\n') + 1;
        combined += r == 0 ? text : text.mid(headerEnd);
        QVERIFY(QFile::remove(part));
    }
    QCOMPARE(combined, ReadAll(full));
    QVERIFY(QFile::remove(full));
}

void TestBatch::allCooperatorsCooperateFully()
{
    const QString csvPath = path("cooperators.csv");
    const Outcome o
        = RunBatch({ "--population", "C=25", "--games", "1000", "--every", "100", "--csv", csvPath });
    QCOMPARE(o.code, 0);
    const QList<QStringList> rows = ParseCsv(ReadAll(csvPath));
    QVERIFY(QFile::remove(csvPath));
    QCOMPARE(rows.size(), 1 + 11);
    QCOMPARE(rows[0].join(','), QString::fromStdString(CsvHeader()).trimmed());
    for (int i = 1; i < rows.size(); ++i) {
        const QStringList& row = rows[i];
        QCOMPARE(row.size(), CsvColumns);
        QCOMPARE(row[ColPopulation], QString("C=25"));
        QCOMPARE(row[ColMemory] + row[ColEvolve] + row[ColLimit], QString("localoff1000"));
        QCOMPARE(row[ColBaseSeed] + "," + row[ColEvery] + "," + row[ColVersion], QString("1,100,v1.0"));
        const int games = row[ColGames].toInt();
        QCOMPARE(games, (i - 1) * 100);
        QCOMPARE(row[ColCount + StrategyCooperate], QString("25"));
        // Every game pays 3 to each of its two agents.
        QCOMPARE(row[ColMean + StrategyCooperate].toDouble(), 6.0 * games / AgentCount);
        for (int k = 1; k < StrategyCount; ++k) {
            QCOMPARE(row[ColCount + k], QString("0"));
            QCOMPARE(row[ColMean + k], QString()); // no agents, no mean
        }
        QCOMPARE(row[ColShare], i == 1 ? QString() : QString("1"));
    }
}

void TestBatch::csvMatchesTheModel_data()
{
    QTest::addColumn<QString>("population");
    QTest::addColumn<bool>("global");
    QTest::addColumn<bool>("evolve");
    QTest::addColumn<int>("games");
    QTest::addColumn<int>("every");
    QTest::addColumn<int>("replicate");

    QTest::newRow("mixed, local, evolve")
        << "C=5,D=5,A=3,R=3,TT=5,TTT=4" << false << true << 2500 << 100 << 0;
    QTest::newRow("mixed, global, evolve, odd interval")
        << "C=2,D=6,A=4,R=4,TT=4,TTT=5" << true << true << 1000 << 37 << 3;
    QTest::newRow("no evolve, global") << "D=10,R=5,TT=10" << true << false << 777 << 50 << 1;
    QTest::newRow("every game sampled") << "R=20,TTT=5" << false << true << 300 << 1 << 2;
}

void TestBatch::csvMatchesTheModel()
{
    QFETCH(QString, population);
    QFETCH(bool, global);
    QFETCH(bool, evolve);
    QFETCH(int, games);
    QFETCH(int, every);
    QFETCH(int, replicate);

    const QString csvPath = path("model.csv");
    QStringList args { "--population", population, "--games", QString::number(games), "--every",
        QString::number(every), "--memory", global ? "global" : "local", "--seed", "3", "--replicate-index",
        QString::number(replicate), "--csv", csvPath };
    if (evolve)
        args << "--evolve";
    QCOMPARE(RunBatch(args).code, 0);
    const QList<QStringList> rows = ParseCsv(ReadAll(csvPath));
    QVERIFY(QFile::remove(csvPath));

    // The same games played directly on the model, the way the window starts and runs.
    SimState s;
    PairWindow w;
    w.render = true;
    const auto counts = PopulationOf(population);
    const std::string conditionText = ConditionText({ counts, games, global, evolve });
    s.Random.seed(ReplicateSeed(3, conditionText, replicate));
    ResetPopulation(s, w);
    for (int code = 0; code < StrategyCount; ++code) {
        for (int k = 0; k < counts[code]; ++k)
            CreateAgent(s, w, code);
    }
    s.MemoryGlobal = global;

    std::int64_t cooperative = 0;
    std::int64_t moves = 0;
    int row = 1;
    const auto checkRow = [&] {
        QVERIFY(row < rows.size());
        const QStringList& r = rows[row++];
        QCOMPARE(r[0], QString::number(replicate));
        QCOMPARE(r[1], QString::number(ReplicateSeed(3, conditionText, replicate)));
        QCOMPARE(r[ColGames].toInt(), s.GamesPlayed);
        for (int k = 0; k < StrategyCount; ++k) {
            std::int64_t sum = 0;
            int n = 0;
            for (const TAgent& a : s.Agents) {
                if (a.Strategy == k) {
                    sum += a.Score;
                    ++n;
                }
            }
            QCOMPARE(r[ColCount + k].toInt(), n);
            if (n > 0)
                QCOMPARE(r[ColMean + k].toDouble(), double(sum) / n);
            else
                QCOMPARE(r[ColMean + k], QString());
        }
        if (moves > 0)
            QCOMPARE(r[ColShare].toDouble(), double(cooperative) / double(moves));
        else
            QCOMPARE(r[ColShare], QString());
        cooperative = 0;
        moves = 0;
    };

    checkRow();
    if (QTest::currentTestFailed())
        return;
    while (s.GamesPlayed < games) {
        w.hinted.clear();
        PlayGame(s, w);
        QCOMPARE(w.hinted.size(), std::size_t(2));
        for (int agent : w.hinted)
            cooperative += s.Agents[agent].LastMove == Cooperate ? 1 : 0;
        moves += 2;
        if (evolve && s.GamesPlayed % 100 == 0)
            Evolve(s, w);
        if (s.GamesPlayed % every == 0 || s.GamesPlayed == games) {
            checkRow();
            if (QTest::currentTestFailed())
                return; // one mismatch is enough; the lambda's QCOMPARE only left the lambda
        }
    }
    QCOMPARE(row, rows.size());
}

void TestBatch::csvNumbersAreTheShortestTexts_data()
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

// The row writer writes the means and shares itself; each must be the text
// std::to_chars writes for the double (Shortest), for every count of agents.
void TestBatch::csvNumbersAreTheShortestTexts()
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
                const std::string expected = Shortest(static_cast<double>(sample.scoreSums[k]) / count);
                if (f[ColMean + k] != expected)
                    QFAIL(qPrintable(
                        QString("%1 / %2 written as %3, not %4")
                            .arg(sample.scoreSums[k])
                            .arg(count)
                            .arg(QString::fromStdString(f[ColMean + k]), QString::fromStdString(expected))));
            }
            const std::string share
                = Shortest(static_cast<double>(sample.cooperativeMoves) / static_cast<double>(sample.moves));
            if (f[ColShare] != share)
                QFAIL(
                    qPrintable(QString("share %1 / %2 written as %3, not %4")
                                   .arg(sample.cooperativeMoves)
                                   .arg(sample.moves)
                                   .arg(QString::fromStdString(f[ColShare]), QString::fromStdString(share))));
        }
    }
}

void TestBatch::summaryGivesSharesAndWinners()
{
    Aggregate aggregate;
    aggregate.add(ResultWithFinalCounts(0, { 25, 0, 0, 0, 0, 0 }));
    aggregate.add(ResultWithFinalCounts(1, { 15, 10, 0, 0, 0, 0 }));
    aggregate.add(ResultWithFinalCounts(2, { 10, 10, 5, 0, 0, 0 })); // C and D tie
    const auto summary = Summarize(aggregate);

    // C shares 1, 0.6, 0.4; D shares 0, 0.4, 0.4.
    QCOMPARE(summary[StrategyCooperate].meanShare, 2.0 / 3.0);
    QVERIFY(qAbs(summary[StrategyCooperate].sdShare - std::sqrt(0.28 / 3.0)) < 1e-12);
    QCOMPARE(summary[StrategyDefect].meanShare, 0.8 / 3.0);
    QVERIFY(qAbs(summary[StrategyDefect].sdShare - std::sqrt(0.16 / 3.0)) < 1e-12);
    QCOMPARE(summary[StrategyAlternate].meanShare, 0.2 / 3.0);
    QCOMPARE(summary[StrategyRandom].meanShare, 0.0);
    QCOMPARE(summary[StrategyRandom].sdShare, 0.0);

    QCOMPARE(summary[StrategyCooperate].mostNumerous, 3);
    QCOMPARE(summary[StrategyDefect].mostNumerous, 1);
    QCOMPARE(summary[StrategyAlternate].mostNumerous, 0);

    Experiment e;
    e.conditions = { Condition {} };
    e.replicates = 3;
    const QString text = QString::fromStdString(SummaryText(e, { aggregate }));
    QVERIFY2(
        text.contains(QRegularExpression("\\nC +Cooperate +0\\.6667 +0\\.3055 +3\\n")), qPrintable(text));
    QVERIFY2(text.contains(QRegularExpression("\\nD +Defect +0\\.2667 +0\\.2309 +1\\n")), qPrintable(text));
}

void TestBatch::chartStacksTheSharesUpToTheWhole()
{
    Experiment o;
    Condition condition;
    condition.population = { 10, 0, 0, 15, 0, 0 };
    condition.games = 400;
    o.every = 100;
    condition.evolve = true;
    o.conditions = { condition };
    o.replicates = 3;
    Aggregate aggregate;
    for (int r = 0; r < o.replicates; ++r)
        aggregate.add(RunReplicate(condition, o.seed, o.every, r));
    const QString svg = QString::fromStdString(SvgChart(o, { aggregate }));

    QXmlStreamReader xml(svg);
    QList<QPair<QString, QList<Point>>> areas; // strategy letter, points
    QStringList texts;
    QString title;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        if (xml.name() == u"polygon") {
            const auto attrs = xml.attributes();
            const QString letter = attrs.value("data-strategy").toString();
            int code = 0;
            while (code < StrategyCount && letter != QLatin1String(StrategyLetters[code].data()))
                ++code;
            QVERIFY2(code < StrategyCount, qPrintable(letter));
            const TColor c = StrategyRingColors[code];
            QCOMPARE(attrs.value("fill").toString(),
                QString::asprintf("#%02x%02x%02x", c & 0xFFu, (c >> 8) & 0xFFu, (c >> 16) & 0xFFu));
            areas.append({ letter, PolygonPoints(attrs.value("points").toString()) });
        } else if (xml.name() == u"text") {
            texts.append(xml.readElementText());
        } else if (xml.name() == u"title") {
            title = xml.readElementText();
        }
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    QVERIFY(title.contains(QString::fromStdString(SettingsText(o))));
    // Legend: every strategy, present or not (a whole-text match: letter, space, name).
    for (std::string_view letter : StrategyLetters)
        QVERIFY(
            texts.contains(QRegularExpression(QString::fromLatin1(letter.data(), letter.size()) + " .+")));
    QVERIFY(texts.contains("games played"));

    // Only strategies that ever have agents get an area (C and R start, evolution adds
    // more); each area's lower edge is the one below's upper edge, from the bottom of
    // the plot (y 430) to its top (y 70): the shares add up to the whole population.
    QVERIFY(areas.size() >= 2);
    QCOMPARE(areas.first().first, QString("C"));
    QList<double> edge;
    for (const auto& area : areas) {
        const QList<Point>& pts = area.second;
        QCOMPARE(pts.size() % 2, 0);
        const qsizetype n = pts.size() / 2; // upper edge left to right, then lower right to left
        QCOMPARE(n, qsizetype(aggregate.sampleGames().size()));
        for (qsizetype j = 0; j < n; ++j) {
            const double lower = pts[pts.size() - 1 - j].y;
            QCOMPARE(lower, edge.isEmpty() ? 430.0 : edge[j]);
            QVERIFY(pts[j].y <= lower);
        }
        edge.clear();
        for (qsizetype j = 0; j < n; ++j)
            edge.append(pts[j].y);
    }
    for (double y : edge)
        QCOMPARE(y, 70.0);
}

void TestBatch::sweepOptionsGiveConditions_data()
{
    QTest::addColumn<QString>("args");
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("first"); // the first conditions' texts, in order
    QTest::addColumn<QString>("last");

    QTest::newRow("default")
        << "" << 1 << QStringList { "C=5,D=5,A=3,R=3,TT=5,TTT=4 memory=local evolve=off games=5000" }
        << "C=5,D=5,A=3,R=3,TT=5,TTT=4 memory=local evolve=off games=5000";
    QTest::newRow("populations by ';' times memories")
        << "--population|C=25;D=25|--memory|local,global" << 4
        << QStringList { "C=25 memory=local evolve=off games=5000",
               "C=25 memory=global evolve=off games=5000", "D=25 memory=local evolve=off games=5000" }
        << "D=25 memory=global evolve=off games=5000";
    QTest::newRow("repeated population, evolve and games lists, games innermost")
        << "--population|C=25|--population|d=25|--evolve|off,on|--games|10,20" << 8
        << QStringList { "C=25 memory=local evolve=off games=10", "C=25 memory=local evolve=off games=20",
               "C=25 memory=local evolve=on games=10" }
        << "D=25 memory=local evolve=on games=20";
    QTest::newRow("duplicates dropped")
        << "--population|C=25;c=25,D=0|--games|10,10|--evolve|on,on" << 1
        << QStringList { "C=25 memory=local evolve=on games=10" } << "C=25 memory=local evolve=on games=10";
    QTest::newRow("grid of pure populations") << "--population-grid|25" << 6
                                              << QStringList { "C=25 memory=local evolve=off games=5000",
                                                     "D=25 memory=local evolve=off games=5000" }
                                              << "TTT=25 memory=local evolve=off games=5000";
    QTest::newRow("grid in steps of 5")
        << "--population-grid|5" << 252
        << QStringList { "C=25 memory=local evolve=off games=5000",
               "C=20,D=5 memory=local evolve=off games=5000", "C=20,A=5 memory=local evolve=off games=5000" }
        << "TTT=25 memory=local evolve=off games=5000";
    QTest::newRow("grid on three letters")
        << "--population-grid|5|--grid-letters|tt,C,D" << 21
        << QStringList { "C=25 memory=local evolve=off games=5000",
               "C=20,D=5 memory=local evolve=off games=5000", "C=20,TT=5 memory=local evolve=off games=5000" }
        << "TT=25 memory=local evolve=off games=5000";
    QTest::newRow("grid in steps of 1")
        << "--population-grid|1" << 142506 << QStringList { "C=25 memory=local evolve=off games=5000" }
        << "TTT=25 memory=local evolve=off games=5000";
    QTest::newRow("populations then the grid, both evolve settings")
        << "--population|C=5,D=20|--population-grid|25|--evolve|on,off" << 14
        << QStringList { "C=5,D=20 memory=local evolve=on games=5000",
               "C=5,D=20 memory=local evolve=off games=5000", "C=25 memory=local evolve=on games=5000" }
        << "TTT=25 memory=local evolve=off games=5000";
}

void TestBatch::sweepOptionsGiveConditions()
{
    QFETCH(QString, args);
    QFETCH(int, count);
    QFETCH(QStringList, first);
    QFETCH(QString, last);
    std::vector<std::string> argv;
    for (const QString& a : Args(args))
        argv.push_back(a.toStdString());
    const ParseResult r = ParseArguments(argv);
    QCOMPARE(QString::fromStdString(r.error), QString());
    const std::vector<Condition> conditions = ConditionsOf(r.options);
    QCOMPARE(int(conditions.size()), count);
    for (int i = 0; i < first.size(); ++i)
        QCOMPARE(QString::fromStdString(ConditionText(conditions[std::size_t(i)])), first[i]);
    QCOMPARE(QString::fromStdString(ConditionText(conditions.back())), last);
    std::set<std::string> distinct;
    for (const Condition& c : conditions) {
        QCOMPARE(std::accumulate(c.population.begin(), c.population.end(), 0), AgentCount);
        distinct.insert(ConditionText(c));
    }
    QCOMPARE(int(distinct.size()), count);
}

void TestBatch::seedsDoNotDependOnTheOtherConditions()
{
    // The same two conditions, in another order, among others, with another thread count.
    const QString common = "--games|300|--every|100|--evolve|--replicates|3|--seed|4|--csv|";
    const QString a = path("order-a.csv");
    const QString b = path("order-b.csv");
    QCOMPARE(RunBatch(Args("--population|C=10,D=15;TT=20,R=5|--threads|1|" + common + a)).code, 0);
    QCOMPARE(RunBatch(Args("--population|TT=20,R=5;A=25;C=10,D=15|--threads|3|" + common + b)).code, 0);
    const auto key
        = [](const QStringList& row) { return row[ColPopulation] + " " + row[0] + " " + row[ColGames]; };
    QMap<QString, QStringList> rowsOfA;
    const QList<QStringList> rowsA = ParseCsv(ReadAll(a));
    for (qsizetype i = 1; i < rowsA.size(); ++i)
        rowsOfA.insert(key(rowsA[i]), rowsA[i].mid(0, ColCondition));
    QCOMPARE(rowsOfA.size(), 2 * 3 * 4);
    int matched = 0;
    const QList<QStringList> rowsB = ParseCsv(ReadAll(b));
    for (qsizetype i = 1; i < rowsB.size(); ++i) {
        const auto it = rowsOfA.constFind(key(rowsB[i]));
        if (it == rowsOfA.constEnd())
            continue;
        QCOMPARE(rowsB[i].mid(0, ColCondition), *it); // seeds, samples, condition columns
        ++matched;
    }
    QCOMPARE(matched, rowsOfA.size());
    QVERIFY(QFile::remove(a) && QFile::remove(b));
}

void TestBatch::tasksShareTheUnitsEvenly_data()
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

void TestBatch::tasksShareTheUnitsEvenly()
{
    QFETCH(int, conditions);
    QFETCH(int, replicates);
    QFETCH(int, tasks);
    BatchOptions o;
    o.replicates = replicates;
    o.taskCount = tasks;
    std::vector<int> seen(std::size_t(conditions * replicates), 0);
    std::size_t smallest = seen.size();
    std::size_t largest = 0;
    for (int t = 0; t < tasks; ++t) {
        o.taskIndex = t;
        const std::vector<Unit> units = UnitsOf(o, std::size_t(conditions));
        QCOMPARE(units, UnitsOf(o, std::size_t(conditions))); // deterministic
        smallest = std::min(smallest, units.size());
        largest = std::max(largest, units.size());
        int previous = -1;
        for (const Unit& u : units) {
            QVERIFY(u.condition < conditions && u.replicate < replicates);
            const int number = u.condition * replicates + u.replicate;
            QVERIFY(number > previous); // in unit order
            previous = number;
            ++seen[std::size_t(number)];
        }
    }
    QVERIFY(largest - smallest <= 1);
    QVERIFY(std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; }));
}

void TestBatch::taskPartsMergeIntoTheSingleRun()
{
    const QStringList common
        = Args("--population|C=10,D=15;TT=20,R=5|--games|700|--every|150|--evolve|--replicates|4|--seed|11|"
               "--window|250");
    const Outcome single = RunBatch(common
        + QStringList { "--csv", path("single.csv"), "--svg", path("single.svg"), "--summary",
            path("single-s.csv"), "--html", path("single.html") });
    QCOMPARE(single.code, 0);

    QStringList parts;
    for (int t = 0; t < 3; ++t) {
        parts << path(QString("task-%1.csv").arg(t));
        const Outcome o = RunBatch(common
            + QStringList { "--task-index", QString::number(t), "--task-count", "3", "--threads",
                QString::number(t + 1), "--csv", parts.last() });
        QCOMPARE(o.code, 0);
        QVERIFY2(QString::fromStdString(o.out).startsWith(
                     QString("2 conditions, seed 11, 4 replicates each, task %1 of 3").arg(t)),
            o.out.c_str());
        // 8 units in shares of 3, 3 and 2.
        QSet<QString> units;
        const QList<QStringList> rows = ParseCsv(ReadAll(parts.last()));
        for (qsizetype i = 1; i < rows.size(); ++i)
            units.insert(rows[i][ColCondition] + "/" + rows[i][0]);
        QCOMPARE(units.size(), t < 2 ? 3 : 2);
    }
    // In any order of the parts.
    for (const QStringList& order : { parts, QStringList { parts[2], parts[0], parts[1] } }) {
        const Outcome merged = RunBatch(QStringList { "merge" } + order
            + QStringList { "--csv", path("merged.csv"), "--svg", path("merged.svg"), "--summary",
                path("merged-s.csv"), "--window", "250", "--html", path("merged.html") });
        QCOMPARE(merged.err, std::string());
        QCOMPARE(merged.code, 0);
        QCOMPARE(merged.out, single.out);
        QCOMPARE(ReadAll(path("merged.csv")), ReadAll(path("single.csv")));
        QCOMPARE(ReadAll(path("merged.svg")), ReadAll(path("single.svg")));
        QCOMPARE(ReadAll(path("merged-s.csv")), ReadAll(path("single-s.csv")));
        QCOMPARE(ReadAll(path("merged.html")), ReadAll(path("single.html")));
        QCOMPARE(ParseCsv(ReadAll(path("merged-s.csv"))).size(), 1 + 2);
    }
    for (const QString& name : QDir(m_dir.path()).entryList(QDir::Files))
        QVERIFY(QFile::remove(path(name)));
}

void TestBatch::mergeRefusesPartsThatDoNotFit_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("message"); // a regular expression; @P@ is the second part's path

    QTest::newRow("missing unit") << "missing"
                                  << "^merge: no part holds replicate 1 of condition 0 \\(population "
                                     "C=5,D=20, .*\\): a part is missing$";
    QTest::newRow("repeated unit") << "repeated"
                                   << "^@P@:2: replicate 1 of condition 0 is also in @P@ at line 2";
    QTest::newRow("mixed seeds") << "seed"
                                 << "^@P@:2: base seed 6 differs from 5 in .*part-0.csv";
    QTest::newRow("mixed versions") << "version"
                                    << "^@P@:2: version 1.1 differs from 1.0 in .*part-0.csv";
    QTest::newRow("other conditions") << "conditions"
                                      << "^@P@:2: experiment [0-9a-f]{16} differs";
    QTest::newRow("truncated last line") << "cut"
                                         << "^@P@:9: the last line is cut short";
    QTest::newRow("truncated at a line end")
        << "cut-at-line"
        << "^@P@:3: replicate 1 of condition 0 stops at 100 games, short of its limit 300";
    QTest::newRow("junk bytes") << "junk"
                                << "^@P@:10: 1 fields where the header has 34";
    QTest::newRow("junk in a count") << "junk-count"
                                     << "^@P@:3: count_C 'x' is not a count from 0 to 25";
    QTest::newRow("edited share") << "share"
                                  << "^@P@:3: cooperative_share '0.301' is no share of the 200 moves";
    QTest::newRow("edited starting count")
        << "start"
        << "^@P@:7: start_TT '24' is not the population's count of TT \\(25\\)";
    QTest::newRow("window off the samples")
        << "window"
        << "^merge: --window: '150' is not allowed; allowed: the last games of whole sampling intervals, at "
           "most the game limit \\(with --every 100 and 300 games: 100, 200, ... 300\\)$";
    // Edits that keep every row well-formed: only the unit's digest tells.
    const QString digest
        = "^@P@:5: the rows of replicate 1 of condition 0 \\(lines 2 to 5\\) do not match their "
          "digest [0-9a-f]{16}: rows changed, added, dropped or reordered$";
    QTest::newRow("share, another share of its moves") << "share-valid" << digest;
    QTest::newRow("counts swapped, same sum") << "counts-swapped" << digest;
    QTest::newRow("mean score") << "mean" << digest;
    QTest::newRow("row dropped")
        << "row-dropped"
        << "^@P@:3: games 200 where the next sample of replicate 1 of condition 0 is at 100";
    QTest::newRow("rows swapped")
        << "rows-swapped"
        << "^@P@:3: games 200 where the next sample of replicate 1 of condition 0 is at 100";
    QTest::newRow("difference without its two settings")
        << "diff"
        << "^merge: --chart-diff memory: the sweep needs --memory local,global$";
    QTest::newRow("edited seed") << "edited-seed"
                                 << "^@P@:2: seed 12345 is not the seed of replicate 1 of condition 0";
    QTest::newRow("empty file") << "empty"
                                << "^@P@: the file is empty$";
    QTest::newRow("header only") << "header"
                                 << "^@P@:1: a header and no rows$";
    QTest::newRow("other header") << "other-header"
                                  << "^@P@:1: not the header row velmora-batch writes$";
    QTest::newRow("rows of another version")
        << "mixed-rows"
        << "^@P@:6: version 1.1 differs from 1.0 on line 2: rows of different experiments$";
    QTest::newRow("unit twice in a part")
        << "unit-twice"
        << "^@P@:10: replicate 1 of condition 0 is also on line 2 of this part$";
}

void TestBatch::mergeRefusesPartsThatDoNotFit()
{
    QFETCH(QString, fault);
    QFETCH(QString, message);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString common
        = "--population|C=5,D=20;TT=25|--games|300|--every|100|--replicates|2|--task-count|2|--seed|";
    QStringList parts;
    for (int t = 0; t < 2; ++t) {
        parts << dir.filePath(QString("part-%1.csv").arg(t));
        QString args = common + (t == 1 && fault == "seed" ? "6" : "5");
        if (t == 1 && fault == "conditions")
            args.replace("TT=25", "D=25");
        QCOMPARE(
            RunBatch(Args(args + "|--task-index|" + QString::number(t) + "|--csv|" + parts.last())).code, 0);
    }
    // The second part holds replicate 1 of both conditions: lines 2-5 and 6-9.
    const QString secondPath = parts[1];
    QByteArray second = ReadAll(secondPath);
    QCOMPARE(second.count('\n'), 9);
    const QByteArray header = second.left(second.indexOf('\n') + 1);
    const auto lineStart = [&](int line) {
        qsizetype at = 0;
        for (int i = 1; i < line; ++i)
            at = second.indexOf('\n', at) + 1;
        return at;
    };
    const auto replaceInLine = [&](int line, int column, const QByteArray& value) {
        const qsizetype start = lineStart(line);
        QList<QByteArray> fields = second.mid(start, second.indexOf('\n', start) - start).split(',');
        fields[column] = value;
        second = second.left(start) + fields.join(',') + second.mid(second.indexOf('\n', start));
    };
    if (fault == "missing")
        parts.removeLast();
    else if (fault == "repeated")
        parts << parts[1];
    else if (fault == "version")
        second = Redigested(second.replace(",v1.0,", ",v1.1,"));
    else if (fault == "cut")
        second.chop(10);
    else if (fault == "cut-at-line")
        second = second.left(lineStart(4)) + second.mid(lineStart(6)); // samples at 200 and 300 games gone
    else if (fault == "junk")
        second += QByteArray("\x00\xff\xfe junk\n", 9);
    else if (fault == "junk-count")
        replaceInLine(3, ColCount, "x");
    else if (fault == "share")
        replaceInLine(3, ColShare, "0.301");
    else if (fault == "start")
        replaceInLine(7, ColStart + StrategyTitForTat, "24"); // TT=25: no comma in it
    else if (fault == "share-valid") {
        // Another whole number of cooperative moves among the 200 since the row above.
        const QList<QByteArray> fields
            = second.mid(lineStart(3), second.indexOf('\n', lineStart(3)) - lineStart(3)).split(',');
        const double share = fields[ColShare].toDouble();
        replaceInLine(3, ColShare,
            QByteArray::fromStdString(Shortest((std::round(share * 200) + (share < 0.5 ? 1 : -1)) / 200)));
    } else if (fault == "counts-swapped")
        replaceInLine(2, ColCount, "20"), replaceInLine(2, ColCount + 1, "5"); // means 0 either way
    else if (fault == "mean") {
        const QList<QByteArray> fields
            = second.mid(lineStart(3), second.indexOf('\n', lineStart(3)) - lineStart(3)).split(',');
        replaceInLine(3, ColMean, QByteArray::fromStdString(Shortest(fields[ColMean].toDouble() + 1)));
    } else if (fault == "row-dropped")
        second = second.left(lineStart(3)) + second.mid(lineStart(4));
    else if (fault == "rows-swapped")
        second = second.left(lineStart(3)) + second.mid(lineStart(4), lineStart(5) - lineStart(4))
            + second.mid(lineStart(3), lineStart(4) - lineStart(3)) + second.mid(lineStart(5));
    else if (fault == "edited-seed") {
        for (int line = 2; line <= 5; ++line)
            replaceInLine(line, 1, "12345");
    } else if (fault == "empty")
        second.clear();
    else if (fault == "header")
        second = header;
    else if (fault == "other-header")
        second.replace("cooperative_share", "cooperation");
    else if (fault == "mixed-rows") // the second unit of the part only
        second = Redigested(second.left(lineStart(6)) + second.mid(lineStart(6)).replace(",v1.0,", ",v1.1,"));
    else if (fault == "unit-twice") // the first unit again, after the second
        second += second.mid(lineStart(2), lineStart(6) - lineStart(2));
    {
        QFile f(secondPath);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(second), second.size());
    }

    const QStringList before = QDir(dir.path()).entryList(QDir::Files);
    const Outcome o = RunBatch(QStringList { "merge" } + parts
        + QStringList { "--csv", dir.filePath("m.csv"), "--svg", dir.filePath("m.svg"), "--summary",
            dir.filePath("m-s.csv") }
        + (fault == "window" ? QStringList { "--window", "150" } : QStringList())
        + (fault == "diff" ? QStringList { "--chart-diff", "memory", "--html", dir.filePath("m.html") }
                           : QStringList()));
    QCOMPARE(o.code, 2);
    QCOMPARE(o.out, std::string());
    QString err = QString::fromStdString(o.err);
    QVERIFY2(
        err.startsWith("velmora-batch: ") && err.endsWith('\n') && err.count('\n') == 1, qPrintable(err));
    err = err.mid(15).chopped(1);
    message.replace("@P@", QRegularExpression::escape(secondPath));
    QVERIFY2(err.contains(QRegularExpression(message)), qPrintable(err + "\n  does not match\n" + message));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), before); // nothing written, no temporary left
}

// What a run killed at any byte leaves in its partial file: a cut header, whole units, a
// cut row, half a unit, junk or zeros after whole units. --resume keeps the whole units,
// drops the rest, plays the others, and ends with the files of a run never interrupted.
// The part reader and merge refuse rows and parts of different experiments with this
// text: each field must be compared, and the first that differs named in its order.
void TestBatch::firstDifferenceNamesTheFirstFieldThatDiffers_data()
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

void TestBatch::firstDifferenceNamesTheFirstFieldThatDiffers()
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

void TestBatch::resumeKeepsCompleteUnitsAndDropsADamagedTail_data()
{
    QTest::addColumn<QString>("cut");
    QTest::addColumn<int>("kept"); // units kept, of 8
    QTest::addColumn<bool>("damaged"); // the resume says it dropped something

    QTest::newRow("empty file") << "empty" << 0 << false;
    QTest::newRow("inside the header") << "header-part" << 0 << false;
    QTest::newRow("header only") << "header" << 0 << false;
    QTest::newRow("inside the first row") << "first-row" << 0 << true;
    QTest::newRow("after two units") << "units-2" << 2 << false;
    QTest::newRow("inside a row of the fourth unit") << "mid-row" << 3 << true;
    QTest::newRow("at a line end inside the fourth unit") << "mid-unit" << 3 << true;
    QTest::newRow("one byte short") << "byte-short" << 7 << true;
    QTest::newRow("junk after three units") << "junk" << 3 << true;
    QTest::newRow("zeros after three units, as after a power cut") << "zeros" << 3 << true;
    QTest::newRow("every unit") << "all" << 8 << false;
}

void TestBatch::resumeKeepsCompleteUnitsAndDropsADamagedTail()
{
    QFETCH(QString, cut);
    QFETCH(int, kept);
    QFETCH(bool, damaged);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString options
        = "--population|C=5,D=20;TT=25|--games|400|--every|50|--replicates|4|--evolve|--seed|9";
    const auto files = [&](const QString& name) {
        return "|--csv|" + dir.filePath(name + ".csv") + "|--summary|" + dir.filePath(name + "-s.csv")
            + "|--svg|" + dir.filePath(name + ".svg");
    };
    const Outcome ref = RunBatch(Args(options + files("ref")));
    QCOMPARE(ref.code, 0);
    const QByteArray rows = ReadAll(dir.filePath("ref.csv"));
    const qsizetype header = rows.indexOf('\n') + 1;
    // The end of unit k (1-based): each unit has 9 rows (0, 50, ..., 400 games).
    const auto unitEnd = [&](int k) {
        qsizetype at = header;
        for (int i = 0; i < 9 * k; ++i)
            at = rows.indexOf('\n', at) + 1;
        return at;
    };
    QByteArray partial;
    if (cut == "header-part")
        partial = rows.left(header / 2);
    else if (cut == "header")
        partial = rows.left(header);
    else if (cut == "first-row")
        partial = rows.left(header + 20);
    else if (cut == "units-2")
        partial = rows.left(unitEnd(2));
    else if (cut == "mid-row")
        partial = rows.left(unitEnd(3) + 250);
    else if (cut == "mid-unit")
        partial = rows.left(rows.indexOf('\n', unitEnd(3) + 250) + 1);
    else if (cut == "byte-short")
        partial = rows.chopped(1);
    else if (cut == "junk")
        partial = rows.left(unitEnd(3)) + "0,1,2,junk\n";
    else if (cut == "zeros")
        partial = rows.left(unitEnd(3)) + QByteArray(5000, '\0');
    else if (cut == "all")
        partial = rows;
    {
        QFile f(dir.filePath("run.csv.partial"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(partial), partial.size());
    }

    const Outcome run = RunBatch(Args(options + files("run") + "|--resume"));
    QCOMPARE(run.code, 0);
    const QString err = QString::fromStdString(run.err);
    if (cut != "empty" && cut != "header-part") {
        QVERIFY2(err.contains(QString("resuming from '%1': %2 of 8 replicates kept, %3 to play")
                                  .arg(dir.filePath("run.csv.partial"))
                                  .arg(kept)
                                  .arg(8 - kept)),
            qPrintable(err));
        QCOMPARE(err.contains("dropped what followed them"), damaged);
    }
    QCOMPARE(ReadAll(dir.filePath("run.csv")), rows);
    QCOMPARE(ReadAll(dir.filePath("run-s.csv")), ReadAll(dir.filePath("ref-s.csv")));
    QCOMPARE(ReadAll(dir.filePath("run.svg")), ReadAll(dir.filePath("ref.svg")));
    QCOMPARE(
        QString::fromStdString(run.out).replace("run-s.csv", "ref-s.csv"), QString::fromStdString(ref.out));
    QVERIFY(!QFile::exists(dir.filePath("run.csv.partial")));
}

// Kept work belongs to one command: a resume with other settings, of another task, or
// without --resume is refused with exit 2, and the partial file stays as it was.
void TestBatch::resumeRefusesAnotherRunsWork_data()
{
    QTest::addColumn<QString>("writer"); // the options that wrote the partial file
    QTest::addColumn<QString>("resumer");
    QTest::addColumn<QString>("message");

    const QString sweep = "--population|C=5,D=20;TT=25|--games|300|--every|100|--replicates|3|";
    QTest::newRow("another seed") << sweep + "--seed|1" << sweep + "--seed|2|--resume"
                                  << "belongs to experiment [0-9a-f]{16}, this command is [0-9a-f]{16}";
    QTest::newRow("other conditions") << sweep + "--seed|1" << sweep + "--seed|1|--evolve|--resume"
                                      << "belongs to experiment";
    QTest::newRow("more replicates") << sweep + "--seed|1" << sweep.chopped(2) + "4|--seed|1|--resume"
                                     << "has 3 replicates, this command 4";
    QTest::newRow("another task") << sweep + "--task-index|0|--task-count|2"
                                  << sweep + "--task-index|1|--task-count|2|--resume"
                                  << "holds replicate 0 of condition 0 at line 2 where this command plays "
                                     "replicate 1 of condition 0 \\(another --task-index";
    QTest::newRow("without --resume")
        << sweep + "--seed|1" << sweep + "--seed|1"
        << "holds the replicates of an unfinished run; to go on with it, run the same "
           "command with --resume";
    QTest::newRow("not a file of velmora-batch") << "" << sweep + "--resume"
                                                 << "not the header row velmora-batch writes";
}

void TestBatch::resumeRefusesAnotherRunsWork()
{
    QFETCH(QString, writer);
    QFETCH(QString, resumer);
    QFETCH(QString, message);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString partial = dir.filePath("x.csv.partial");
    if (writer.isEmpty()) {
        QFile f(partial);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("name,score\nAda,3\n");
    } else {
        // Three complete units and a cut row, as a run killed on the way leaves them.
        QVERIFY(RunBatch(Args(writer + "|--csv|" + dir.filePath("w.csv"))).code == 0);
        QByteArray rows = ReadAll(dir.filePath("w.csv"));
        qsizetype at = rows.indexOf('\n') + 1;
        for (int i = 0; i < 12; ++i)
            at = rows.indexOf('\n', at) + 1;
        QFile f(partial);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(rows.left(at + 30));
        QVERIFY(QFile::remove(dir.filePath("w.csv")));
    }
    const QByteArray before = ReadAll(partial);

    const Outcome o
        = RunBatch(Args(resumer + "|--csv|" + dir.filePath("x.csv") + "|--svg|" + dir.filePath("x.svg")));
    QCOMPARE(o.code, 2);
    const QString err = QString::fromStdString(o.err);
    QVERIFY2(err.startsWith("velmora-batch: ") && err.count('\n') == 1, qPrintable(err));
    QVERIFY2(err.contains(QRegularExpression(message)), qPrintable(err));
    QCOMPARE(ReadAll(partial), before);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList { "x.csv.partial" });
}

void TestBatch::failedWriteExitsWith1AndKeepsTheOldFile_data()
{
    QTest::addColumn<QString>("args");
    QTest::addColumn<QString>("file"); // the one that fails
    QTest::addColumn<int>("limit"); // bytes that can be written

    QTest::newRow("csv, at the header") << "--games|500|--csv|@F@"
                                        << "--csv" << 10;
    QTest::newRow("csv, after some rows") << "--games|20000|--every|1|--replicates|3|--csv|@F@"
                                          << "--csv" << 100000;
    QTest::newRow("chart") << "--games|500|--svg|@F@"
                           << "--svg" << 1000;
    QTest::newRow("summary file") << "--games|500|--summary|@F@"
                                  << "--summary" << 100;
    QTest::newRow("merge, csv") << "merge|@PART@|--csv|@F@"
                                << "--csv" << 1000;
    QTest::newRow("merge, chart") << "merge|@PART@|--svg|@F@"
                                  << "--svg" << 1000;
}

void TestBatch::failedWriteExitsWith1AndKeepsTheOldFile()
{
    QFETCH(QString, args);
    QFETCH(QString, file);
    QFETCH(int, limit);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString part = dir.filePath("part.csv");
    QCOMPARE(RunBatch(Args("--games|3000|--every|10|--replicates|2|--csv|" + part)).code, 0);
    const QString out = dir.filePath("out");
    {
        QFile f(out);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("what was there before\n");
    }
    args.replace("@F@", out).replace("@PART@", part);
    const Outcome o = RunBatch(Args(args), limit);
    QCOMPARE(o.code, 1);
    QCOMPARE(o.out, std::string());
    QCOMPARE(QString::fromStdString(o.err),
        "velmora-batch: " + file + ": writing '" + out + "' failed: No space left on device\n");
    QCOMPARE(ReadAll(out), QByteArray("what was there before\n"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), (QStringList { "out", "part.csv" }));
}

void TestBatch::rowsThatFinishEarlyComeOutInUnitOrder()
{
    // Short units finish while long ones run; the long ones that run ahead hold more
    // than a megabyte of rows each (kept in a temporary file).
    const QStringList common = Args("--population|C=25;R=25|--games|20000,1000|--every|1|--replicates|3");
    QByteArray csv[2];
    for (int i = 0; i < 2; ++i) {
        const QString file = path(QString("early-%1.csv").arg(i));
        QCOMPARE(RunBatch(common + QStringList { "--threads", i == 0 ? "1" : "4", "--csv", file }).code, 0);
        csv[i] = ReadAll(file);
        QVERIFY(QFile::remove(file));
    }
    QCOMPARE(csv[0].count('\n'), 1 + 2 * 3 * 20001 + 2 * 3 * 1001);
    QVERIFY(csv[0] == csv[1]);
}

void TestBatch::sweepSummaryAndChart()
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
    QVERIFY(
        text.contains("condition 11: population D=25, 200 games, global memory, evolve off, 2 replicates\n"));
    const QList<QStringList> rows = ParseCsv(ReadAll(summary));
    QCOMPARE(rows.size(), 1 + 12);
    QCOMPARE(rows[0].size(), 7 + 3 * StrategyCount + 2 + 3 * StrategyCount + 3 + 6 + StrategyCount + 3);
    const auto column = [&](const QString& name) { return rows[0].indexOf(name); };
    // All cooperators cooperate fully; all defectors never.
    QCOMPARE(rows[1][1] + " " + rows[1][column("cooperative_share_mean")] + " "
            + rows[1][column("cooperative_share_sd")],
        QString("C=25 1 0"));
    QCOMPARE(rows[12][1] + " " + rows[12][2] + " " + rows[12][19 + StrategyDefect], QString("D=25 global 2"));

    // The chart: one heat map per memory setting over the count of C (D follows).
    QXmlStreamReader xml(ReadAll(svg));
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

    const Outcome wide
        = RunBatch(Args("--population-grid|5|--grid-letters|C,D,TT|--games|100|--summary|" + summary));
    QCOMPARE(wide.code, 0);
    const QString listing = QString::fromStdString(wide.out);
    QVERIFY2(listing.contains("The 10 conditions with the highest share of cooperative moves:\n")
            && listing.contains("All 21 conditions: one row each in " + summary + ".\n"),
        qPrintable(listing));
    QCOMPARE(listing.count("C=25, 100 games"), 1); // among the highest
    QVERIFY(QFile::remove(summary) && QFile::remove(svg));
}

void TestBatch::summaryEstimatesFollowFromTheRows_data()
{
    QTest::addColumn<QString>("args");
    QTest::addColumn<int>("window"); // games in the final window

    QTest::newRow("window given") << "--population|C=10,D=10,TT=5|--evolve|--games|2000|--every|250|"
                                     "--replicates|5|--window|750"
                                  << 750;
    QTest::newRow("the last interval by default") << "--population|TT=25|--games|1050|--replicates|3" << 50;
    QTest::newRow("one replicate: no spread") << "--population|C=25;A=20,R=5|--games|400|--window|200" << 200;
    QTest::newRow("40 replicates, past the quantile table")
        << "--population|TT=20,D=5|--memory|local,global|--games|600|--every|200|--replicates|40|--window|400"
        << 400;
}

// The summary's estimates, recomputed from the CSV rows alone: the final shares, the
// cooperative share over all games and over the last W games, each with its
// standard error and Student's t interval, and the columns that join the two files.
void TestBatch::summaryEstimatesFollowFromTheRows()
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
    int previousGames = 0;
    for (qsizetype i = 1; i < rows.size(); ++i) {
        const QStringList& row = rows[i];
        Replicate& r = conditions[row[ColCondition].toInt()][row[0].toInt()];
        const int games = row[ColGames].toInt();
        for (int k = 0; k < StrategyCount; ++k)
            r.counts[k] = row[ColCount + k].toInt();
        if (games > 0) {
            const double moves = 2.0 * (games - previousGames);
            const double cooperative = std::round(row[ColShare].toDouble() * moves);
            r.cooperative += cooperative;
            r.moves += moves;
            if (previousGames >= row[ColLimit].toInt() - window) {
                r.windowCooperative += cooperative;
                r.windowMoves += moves;
            }
        }
        previousGames = games;
    }
    const std::map<int, double> t975 { { 2, 4.302652729749464 }, { 4, 2.7764451051977934 },
        { 39, 2.0226909117347285 } };
    const QStringList& head = summary[0];
    const auto near = [](const QString& text, double want) {
        return std::abs(text.toDouble() - want) <= 1e-12 * std::max(1.0, std::abs(want)) && !text.isEmpty();
    };
    QCOMPARE(summary.size(), 1 + static_cast<qsizetype>(conditions.size()));
    for (qsizetype s = 1; s < summary.size(); ++s) {
        const QStringList& line = summary[s];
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
            QVERIFY2(near(field(prefix + "mean" + suffix), mean), qPrintable(prefix + suffix));
            if (values.size() < 2) {
                for (const char* what : { "se", "ci_low", "ci_high" })
                    QCOMPARE(field(prefix + what + suffix), QString());
                return;
            }
            double squares = 0;
            for (double v : values)
                squares += (v - mean) * (v - mean);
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
        QCOMPARE(field("experiment"), rows[1][ColVersion - 1]);
        QCOMPARE(field("every"), rows[1][ColEvery]);
        QCOMPARE(field("version"), QString("v1.0"));
    }
}

void TestBatch::studentQuantile_data()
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

void TestBatch::studentQuantile()
{
    QFETCH(qint64, df);
    QFETCH(double, quantile);
    // The expansion past the table is good to 3e-8, far below what a reader sees.
    QVERIFY2(
        std::abs(StudentT975(df) - quantile) < 3e-8, qPrintable(QString::number(StudentT975(df), 'g', 17)));
}

namespace {

// The cells of a triangle chart: per face, each cell's condition, place and tooltip.
struct TriangleCell
{
    int condition = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    QString tip;
};
struct TriangleFace
{
    QString facet;
    QString name; // "C,D,TT"
    int declared = 0; // data-cells
    QList<TriangleCell> cells;
    int pathCells = 0; // cells drawn as subpaths (compact charts)
};

QList<TriangleFace> ReadTriangles(const QByteArray& svg, QString& error)
{
    QList<TriangleFace> faces;
    QXmlStreamReader xml(svg);
    QString facet;
    bool inCell = false;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            const auto a = xml.attributes();
            if (xml.name() == u"g" && a.value("class") == u"facet")
                facet = a.value("data-facet").toString();
            if (xml.name() == u"g" && a.value("class") == u"face")
                faces.append(
                    { facet, a.value("data-face").toString(), a.value("data-cells").toInt(), {}, 0 });
            if (xml.name() == u"rect" && a.value("class") == u"cell" && !faces.isEmpty()) {
                faces.last().cells.append({ a.value("data-condition").toInt(), a.value("x").toInt(),
                    a.value("y").toInt(), a.value("width").toInt(), a.value("height").toInt(), QString() });
                inCell = true;
            }
            if (xml.name() == u"path" && a.value("class") == u"cells" && !faces.isEmpty())
                faces.last().pathCells += static_cast<int>(a.value("d").count(u'z'));
            if (xml.name() == u"title" && inCell)
                faces.last().cells.last().tip = xml.readElementText();
        }
        if (xml.isEndElement() && xml.name() == u"rect")
            inCell = false;
    }
    if (xml.hasError())
        error = xml.errorString();
    return faces;
}

} // namespace

void TestBatch::triangleMapsPlaceEveryPopulationOfAFace_data()
{
    QTest::addColumn<QString>("args");
    QTest::addColumn<QStringList>("faces"); // per facet, in order
    QTest::addColumn<int>("facets");
    QTest::addColumn<int>("cells"); // per face

    QTest::newRow("C, D and TT in steps of 5")
        << "--population-grid|5|--grid-letters|C,D,TT|--games|300|--replicates|3" << QStringList { "C,D,TT" }
        << 1 << 21;
    QTest::newRow("four strategies, two memories")
        << "--population-grid|5|--grid-letters|TT,C,R,D|--memory|local,global|--games|100|--replicates|2"
        << QStringList { "C,D,R", "C,D,TT", "C,R,TT", "D,R,TT" } << 2 << 21;
    QTest::newRow("step 1, final window") << "--population-grid|1|--grid-letters|C,D,TT|--games|100|--every|"
                                             "50|--chart-value|window|--replicates|2"
                                          << QStringList { "C,D,TT" } << 1 << 351;
}

// Every population of three strategies lands on its face, at the place its counts
// give (the second strategy along the bottom, the third up the left side), with the
// summary's value and interval in its tooltip.
void TestBatch::triangleMapsPlaceEveryPopulationOfAFace()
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
    const QList<TriangleFace> read = ReadTriangles(ReadAll(svgPath), error);
    const QList<QStringList> summary = ParseCsv(ReadAll(summaryPath));
    QVERIFY(QFile::remove(svgPath) && QFile::remove(summaryPath));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(read.size(), faces.size() * facets);
    const bool window = args.contains("window");
    const int meanColumn = summary[0].indexOf(window ? "window_share_mean" : "cooperative_share_mean");
    const int lowColumn = summary[0].indexOf(window ? "window_share_ci_low" : "cooperative_share_ci_low");
    for (qsizetype f = 0; f < read.size(); ++f) {
        const TriangleFace& face = read[f];
        QCOMPARE(face.name, faces[f % faces.size()]);
        QCOMPARE(face.cells.size(), cells);
        QCOMPARE(face.declared, cells);
        std::array<int, 3> corner {};
        const QStringList letters = face.name.split(',');
        for (int i = 0; i < 3; ++i)
            corner[i] = *StrategyForLetter(letters[i].toStdString());
        const int w = face.cells.first().width;
        const int h = face.cells.first().height;
        std::set<std::pair<int, int>> origins;
        std::set<int> seen;
        for (const TriangleCell& cell : face.cells) {
            const QStringList& row = summary[cell.condition + 1];
            QCOMPARE(row[0].toInt(), cell.condition);
            QVERIFY(face.facet.startsWith(row[4] + " games") && face.facet.endsWith("evolve " + row[3]));
            QVERIFY(face.facet.contains(row[2] + " memory"));
            const Population p = PopulationOf(row[1]);
            int onFace = 0;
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
            seen.insert(cell.condition);
            QVERIFY2(cell.tip.startsWith(row[1] + ", "), qPrintable(cell.tip));
            QVERIFY2(cell.tip.contains(": " + QString::fromStdString(Fixed(row[meanColumn].toDouble(), 4))
                         + " (95% interval " + QString::fromStdString(Fixed(row[lowColumn].toDouble(), 4))
                         + " to "),
                qPrintable(cell.tip));
        }
        QCOMPARE(origins.size(), std::size_t { 1 }); // one lattice for the whole face
        QCOMPARE(seen.size(), static_cast<std::size_t>(cells));
    }
}

// A difference chart: global minus local, a cell marked as noise exactly when the
// Welch interval of the two means, from the summary's own figures, holds 0.
void TestBatch::differenceMapsMarkTheNoise()
{
    const QString svgPath = path("diff.svg");
    const QString summaryPath = path("diff-s.csv");
    const Outcome o
        = RunBatch(Args("--population-grid|5|--grid-letters|C,D,TT|--memory|local,global|--games|400|"
                        "--replicates|4|--chart-diff|memory|--svg|"
            + svgPath + "|--summary|" + summaryPath));
    QCOMPARE(o.code, 0);
    QString error;
    const QList<TriangleFace> read = ReadTriangles(ReadAll(svgPath), error);
    const QList<QStringList> summary = ParseCsv(ReadAll(summaryPath));
    QVERIFY(QFile::remove(svgPath) && QFile::remove(summaryPath));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(read.size(), 1);
    QCOMPARE(read[0].cells.size(), 21);
    const auto col = [&](const char* name) { return summary[0].indexOf(name); };
    int noisy = 0;
    for (const TriangleCell& cell : read[0].cells) {
        const QStringList& local = summary[cell.condition + 1];
        QCOMPARE(local[2], QString("local"));
        const QStringList& global = summary[cell.condition + 2]; // memory varies inside population
        QCOMPARE(global[1], local[1]);
        const double d = global[col("cooperative_share_mean")].toDouble()
            - local[col("cooperative_share_mean")].toDouble();
        const double va = std::pow(local[col("cooperative_share_se")].toDouble(), 2);
        const double vb = std::pow(global[col("cooperative_share_se")].toDouble(), 2);
        bool noise = d == 0;
        if (va + vb > 0) {
            const double df = (va + vb) * (va + vb) / (va * va / 3 + vb * vb / 3);
            const double half = StudentT975(static_cast<std::int64_t>(df)) * std::sqrt(va + vb);
            noise = d - half <= 0 && d + half >= 0;
        }
        noisy += noise ? 1 : 0;
        QVERIFY2(cell.tip.contains(QString::fromStdString(Fixed(d, 4))), qPrintable(cell.tip));
        QCOMPARE(cell.tip.endsWith(", within the noise"), noise);
    }
    QVERIFY2(noisy > 0 && noisy < 21, "the test needs cells of both kinds");
}

// Past FullCells the cells of one colour are one path: the 2 x 3276 populations of
// four strategies at step 1 stay small, and every face still holds all 351.
void TestBatch::fullGridTrianglesStayCompact()
{
    BatchOptions options;
    options.gridStep = 1;
    options.gridLetters = { StrategyCooperate, StrategyDefect, StrategyTitForTat, StrategyTitForTwoTats };
    options.populations.clear();
    options.memories = { false, true };
    const Experiment e = ExperimentOf(options, "1.0");
    QCOMPARE(e.conditions.size(), std::size_t { 2 * 3276 });
    std::vector<Aggregate> aggregates(e.conditions.size(), Aggregate(false));
    for (std::size_t c = 0; c < e.conditions.size(); ++c) {
        ReplicateResult r;
        Sample start;
        start.counts = e.conditions[c].population;
        Sample end = start;
        end.games = 10;
        end.moves = 20;
        end.cooperativeMoves = static_cast<std::int64_t>(c % 21);
        r.samples = { start, end };
        aggregates[c].add(r);
    }
    const std::string svg = TriangleChart(e, aggregates, *SimplexOf(e.conditions), std::string());
    QString error;
    const QList<TriangleFace> faces = ReadTriangles(QByteArray::fromStdString(svg), error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(faces.size(), 2 * 4);
    for (const TriangleFace& face : faces) {
        QVERIFY(face.cells.isEmpty());
        QCOMPARE(face.pathCells, 351);
        QCOMPARE(face.declared, 351);
    }
    QVERIFY2(svg.size() < 150 * 1000, qPrintable(QString::number(svg.size())));
}

// The page is one file: its style, script and data inside, nothing to fetch. The only
// address in it is the SVG namespace, which names and loads nothing.
void TestBatch::atlasPageNeedsNothingFromOutside()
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
    for (const char* marker : { "/*ATLAS-STYLE*/", "/*ATLAS-SCRIPT*/", "/*ATLAS-DATA*/", "/*ATLAS-BYTES*/" })
        QVERIFY2(!page.contains(marker), marker);
    page.replace("'http://www.w3.org/2000/svg'", "");
    for (const char* outside :
        { "http:", "https:", "//cdn", "<link", "@import", "url(", " src=", "fetch(", "XMLHttpRequest" })
        QVERIFY2(!page.contains(outside), outside);
    QVERIFY(page.contains("\"populations\":21,\"conditions\":21"));
}

QTEST_APPLESS_MAIN(TestBatch)
#include "tst_batch.moc"
