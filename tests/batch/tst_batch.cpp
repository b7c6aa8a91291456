#include "batch/BatchMain.h"
#include "batch/Options.h"
#include "batch/Report.h"
#include "batch/Runner.h"
#include "model/Model.h"
#include "model/NullWindow.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

#include <sstream>

using namespace velmora;
using namespace velmora::batch;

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

Outcome RunBatch(const QStringList& args)
{
    std::vector<std::string> argv;
    for (const QString& a : args)
        argv.push_back(a.toStdString());
    std::ostringstream out;
    std::ostringstream err;
    Environment env;
    env.cores = 2;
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

// CSV lines split into fields, header first; empty fields are kept.
QList<QStringList> ParseCsv(const QByteArray& text)
{
    QList<QStringList> rows;
    for (const QString& line : QString::fromUtf8(text).split('\n', Qt::SkipEmptyParts))
        rows.append(line.split(','));
    return rows;
}

// Column positions in a CSV row.
constexpr int ColGames = 2;
constexpr int ColCount = 3; // + strategy code
constexpr int ColMean = 3 + StrategyCount; // + strategy code
constexpr int ColShare = 3 + 2 * StrategyCount;

std::array<std::int32_t, StrategyCount> PopulationOf(const QString& text)
{
    BatchOptions o;
    const ParseResult r = ParseArguments({ "--population", text.toStdString() });
    if (r.outcome != ParseOutcome::Run)
        qFatal("bad population in test table: %s", r.error.c_str());
    return r.options.population;
}

QString OptionValue(const BatchOptions& o, const QString& key)
{
    if (key == "population")
        return QString::fromStdString(PopulationText(o.population));
    if (key == "games")
        return QString::number(o.games);
    if (key == "memory")
        return o.globalMemory ? "global" : "local";
    if (key == "evolve")
        return o.evolve ? "on" : "off";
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

    void summaryGivesSharesAndWinners();
    void chartStacksTheSharesUpToTheWhole();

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
    QTest::newRow("flag with value") << "--evolve=yes"
                                     << "--evolve takes no value";
    QTest::newRow("one file for both") << "--csv|x.out|--svg|x.out"
                                       << "--svg: 'x.out' is also the --csv file";
    QTest::newRow("csv in a missing folder")
        << "--csv|@DIR@/missing/out.csv"
        << "--csv: cannot write '@DIR@/missing/out.csv': No such file or directory";
    QTest::newRow("svg onto a folder") << "--svg|@DIR@"
                                       << "--svg: cannot write '@DIR@': is a directory";
    QTest::newRow("good csv, bad svg") << "--csv|@DIR@/fine.csv|--svg|@DIR@/missing/x.svg"
                                       << "--svg: cannot write";
}

void TestBatch::badInputExitsWith2AndNamesTheOption()
{
    QFETCH(QString, args);
    QFETCH(QString, message);
    message.replace("@DIR@", m_dir.path());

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
    QTest::newRow("help wins over bad input") << "--games|0|--help"
                                              << "Usage: velmora-batch";
    QTest::newRow("version") << "--version"
                             << "velmora-batch 1.0\n";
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
    QTest::addColumn<int>("replicate");
    QTest::addColumn<uint>("expected");
    QTest::newRow("0, 0") << 0u << 0 << 2065550767u;
    QTest::newRow("1, 0") << 1u << 0 << 2743206200u;
    QTest::newRow("1, 1") << 1u << 1 << 4250506607u;
    QTest::newRow("1, 7") << 1u << 7 << 3336687647u;
    QTest::newRow("largest") << 4294967295u << 2147483646 << 2042889941u;
}

void TestBatch::replicateSeedIsAFixedMix()
{
    QFETCH(uint, seed);
    QFETCH(int, replicate);
    QFETCH(uint, expected);
    QCOMPARE(ReplicateSeed(seed, replicate), expected);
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
    const QStringList common = Args("--games|1500|--evolve|--every|100|--seed|5");
    const QString full = path("full.csv");
    QCOMPARE(RunBatch(common + QStringList { "--replicates", "3", "--csv", full }).code, 0);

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
        QCOMPARE(row.size(), ColShare + 1);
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
    s.Random.seed(ReplicateSeed(3, replicate));
    ResetPopulation(s, w);
    const auto counts = PopulationOf(population);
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
        QCOMPARE(r[1], QString::number(ReplicateSeed(3, replicate)));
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

    BatchOptions o;
    o.replicates = 3;
    const QString text = QString::fromStdString(SummaryText(aggregate, o));
    QVERIFY2(
        text.contains(QRegularExpression("\\nC +Cooperate +0\\.6667 +0\\.3055 +3\\n")), qPrintable(text));
    QVERIFY2(text.contains(QRegularExpression("\\nD +Defect +0\\.2667 +0\\.2309 +1\\n")), qPrintable(text));
}

void TestBatch::chartStacksTheSharesUpToTheWhole()
{
    BatchOptions o;
    o.population = { 10, 0, 0, 15, 0, 0 };
    o.games = 400;
    o.every = 100;
    o.evolve = true;
    o.replicates = 3;
    Aggregate aggregate;
    for (int r = 0; r < o.replicates; ++r)
        aggregate.add(RunReplicate(o, r));
    const QString svg = QString::fromStdString(SvgChart(aggregate, o));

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

QTEST_APPLESS_MAIN(TestBatch)
#include "tst_batch.moc"
