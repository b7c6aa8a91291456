// SPDX-License-Identifier: MIT
// velmora-batch in-process: its options, messages and exit statuses, and the rows it writes.
#include "batch/BatchMain.h"
#include "batch/CommandLine.h"
#include "experiment/CsvFormat.h"
#include "experiment/Experiment.h"
#include "model/Model.h"
#include "model/NullWindow.h"
#include "tests/common/BatchRun.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <cmath>
#include <numeric>
#include <set>

using namespace velmora;
using namespace velmora::batch;
using namespace velmora::experiment;
using namespace velmora::testing;

namespace {

// Reads a population text with the real command-line parser, so the model test accepts the same
// spelling as the tool. It returns a value, so QCOMPARE, which leaves by a bare return, cannot be
// used here; a bad text in a test table ends the program through qFatal instead.
Population PopulationOf(const QString& text)
{
    const ParseResult r = ParseArguments({ "--population", text.toStdString() });
    // The size must be exactly 1 because the caller gets front(): a text such as C=25;D=25 parses
    // well but gives two populations, and the second would be dropped unnoticed.
    if (r.outcome != ParseOutcome::Run || r.options.settings.populations.size() != 1)
        qFatal("bad population in test table: %s", r.error.c_str());
    return r.options.settings.populations.front();
}

// Order and repeats are kept, so the text shows the parsed list as it is: {false, true} gives
// "off,on", and a bare --evolve gives "on".
QString OnOff(const std::vector<bool>& list, const char* off, const char* on)
{
    QStringList items;
    for (bool b : list)
        items << (b ? on : off);
    return items.join(',');
}

// Turns one parsed setting back into text, so that a table row can state its expectations as
// key=value strings. The keys are this test's own short names, not the option names: "index"
// stands for --replicate-index and "task" for the pair --task-index and --task-count.
QString OptionValue(const RunOptions& run, const QString& key)
{
    const Settings& o = run.settings;
    if (key == "population") {
        QStringList items;
        // Populations are joined by ';' and not by ',', since the text of one population has
        // commas of its own. This is the same separator that --population takes.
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
    {
        QStringList items;
        for (MemoryKind m : o.memories)
            items << QString::fromUtf8(std::string(MemoryName(m)));
        return items.join(',');
    }
    if (key == "evolve")
        return OnOff(o.evolves, "off", "on");
    if (key == "seed")
        return QString::number(o.seed);
    if (key == "replicates")
        return QString::number(o.replicates);
    // An index that was not given must stay distinct from index 0, which is a valid replicate,
    // hence the "-" in place of a number.
    if (key == "index")
        return o.replicateIndex ? QString::number(*o.replicateIndex) : "-";
    // 0 is the value held when --threads is not given. It cannot be typed: the table of bad input
    // expects --threads 0 to be refused.
    if (key == "threads")
        return QString::number(o.threads);
    if (key == "every")
        return QString::number(o.every);
    if (key == "csv")
        return QString::fromStdString(run.csvPath);
    if (key == "svg")
        return QString::fromStdString(run.svgPath);
    if (key == "summary")
        return QString::fromStdString(run.summaryPath);
    if (key == "task")
        return QString("%1/%2").arg(o.taskIndex).arg(o.taskCount);
    // Kinds other than Cooperation are read through the strategy index, so a table row can use
    // this key for coop or for a strategy's letter.
    if (key == "chart")
        return o.chartValue.kind == ChartValue::Kind::Cooperation
            ? "coop"
            : QString::fromLatin1(StrategyLetters[static_cast<std::size_t>(o.chartValue.strategy)].data());
    // A mistyped key in a table gives a text that does not match the expected value, so the row
    // fails and shows the key instead of passing unchecked.
    return "unknown key " + key;
}

// Plays like the window with Render ticked: the hints it writes after a game name the
// two agents that played, so their moves can be read back from the state.
class PairWindow : public NullWindow
{
public:
    // Indexes into SimState::Agents, in the order the hints arrived. Nothing here empties the
    // list, so the caller clears it before each game; otherwise the moves of earlier games would
    // be counted again.
    std::vector<int> hinted;
    void setTokenHint(int agent, const std::string&) override { hinted.push_back(agent); }
};

} // namespace

// Qt Test runs the private slots in the order of their declaration and calls each one once per row
// of the _data slot of the same name. All of them share one temporary folder. Two tests check that
// this folder is empty, so each test that writes into it must remove its files before it ends.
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
    void sweepOptionsGiveConditions_data();
    void sweepOptionsGiveConditions();
    void outputDependsOnlyOnTheOptions_data();
    void outputDependsOnlyOnTheOptions();
    void replicateIndexRunsCombineIntoTheFullRun();
    void seedsDoNotDependOnTheOtherConditions();
    void allCooperatorsCooperateFully();
    void csvMatchesTheModel_data();
    void csvMatchesTheModel();
    void evolveFromKeepsOtherStrategiesOut();
    void knobsGiveTheFiguresTheyMust_data();
    void knobsGiveTheFiguresTheyMust();
    void rowsThatFinishEarlyComeOutInUnitOrder();

private:
    // Removed with its contents when the test object is destroyed. Between tests it must be empty:
    // a file left by one test would make a later check of the folder's entries fail.
    QTemporaryDir m_dir;
    QString path(const QString& name) const { return m_dir.filePath(name); }
};

// Qt Test calls this before the other slots and skips them if it fails, so the tests can use the
// folder without checking it again.
void TestBatch::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

// The arguments of a row are separated by '|', because the values themselves hold commas,
// semicolons and spaces. A row checks just the keys it lists; a setting it leaves out is not
// compared.
void TestBatch::parsesGoodInput_data()
{
    QTest::addColumn<QString>("args");
    QTest::addColumn<QStringList>("expected"); // key=value

    // No arguments at all: this row pins the defaults. The default counts add up to 25 agents: 5 +
    // 5 + 3 + 3 + 5 + 4.
    QTest::newRow("defaults") << ""
                              << QStringList { "population=C=5,D=5,A=3,R=3,TT=5,TTT=4", "games=5000",
                                     "memory=local", "evolve=off", "seed=1", "replicates=1", "index=-",
                                     "threads=0", "every=100", "csv=", "svg=" };
    // Several values sit on a limit: 4294967295 is the largest 32-bit seed, and index 7 is the
    // last of 8 replicates, since indexes count from 0.
    QTest::newRow("all options, separate values")
        << "--population|TTT=25|--games|500000|--memory|global|--evolve|--seed|4294967295|--replicates|8|"
           "--replicate-index|7|--threads|3|--every|7|--csv|out.csv|--svg|out.svg"
        << QStringList { "population=TTT=25", "games=500000", "memory=global", "evolve=on", "seed=4294967295",
               "replicates=8", "index=7", "threads=3", "every=7", "csv=out.csv", "svg=out.svg" };
    QTest::newRow("values after =") << "--games=42|--memory=local|--seed=0|--every=1000000"
                                    << QStringList { "games=42", "memory=local", "seed=0", "every=1000000" };
    // The bound comes from 32-bit scores under the default payoffs, whose largest is 5: 429496729
    // x 5 = 2147483645 still fits a signed 32-bit integer, while one game more would reach
    // 2147483650 and pass 2147483647.
    QTest::newRow("largest game count") << "--games|429496729" << QStringList { "games=429496729" };
    // The parsed counts are kept by strategy and not in the order typed, so the text comes back in
    // the fixed order D, R, TT, with capitals and without the spaces.
    QTest::newRow("population any order, any case, spaces")
        << "--population|tt=10, d=10 ,R=5" << QStringList { "population=D=10,R=5,TT=10" };
    QTest::newRow("zero counts allowed")
        << "--population|C=0,D=25,TTT=0" << QStringList { "population=D=25" };
    // Without --replicates the index has no upper limit to meet, so 41 is accepted although the
    // replicate count stays 1. With --replicates 4 the table of bad input expects index 4 to be
    // refused.
    QTest::newRow("index without replicates")
        << "--replicate-index|41" << QStringList { "index=41", "replicates=1" };
    // A repeated --games replaces the earlier value, while a repeated --population adds to the
    // list, as the row "lists" shows.
    QTest::newRow("last value wins") << "--games|10|--games|20" << QStringList { "games=20" };
    QTest::newRow("run named") << "run|--games|7" << QStringList { "games=7" };
    // Both ways of giving several populations are mixed here: two in one value, split at ';', and
    // a third from a second --population. They end up in one list in the order given.
    QTest::newRow("lists") << "--population|C=25;D=25|--population|TT=25|--games|10,20|--memory|local,global|"
                              "--evolve|off,on"
                           << QStringList { "population=C=25;D=25;TT=25", "games=10,20",
                                  "memory=local,global", "evolve=off,on" };
    // --evolve may stand without a value. The next word here is an option, so it must not be taken
    // as the value, or --games would be lost and 3 would become a stray argument.
    QTest::newRow("bare evolve, then a value")
        << "--evolve|--games|3" << QStringList { "evolve=on", "games=3" };
    QTest::newRow("evolve off") << "--evolve=off" << QStringList { "evolve=off" };
    // The grid's populations are not in this list; ConditionsOf adds them later. The empty list
    // shows that the default mix is left out as soon as a grid is asked for.
    QTest::newRow("grid alone has no default population")
        << "--population-grid|25" << QStringList { "population=" };
    // Two memories times four replicates make 8 units, so a split into 3 tasks is allowed. The
    // replicate index stays unset, since a task split cannot be combined with one.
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
    // The error text is compared before the outcome, so that a refused row prints the parser's
    // message and not just two differing numbers.
    QCOMPARE(QString::fromStdString(r.error), QString());
    QCOMPARE(int(r.outcome), int(ParseOutcome::Run));
    for (const QString& pair : expected) {
        // The key is what stands before the first '=' alone; a value such as C=5,D=5 has further
        // ones. The whole pair is then compared, so the value keeps them.
        const QString key = pair.section('=', 0, 0);
        QCOMPARE(key + "=" + OptionValue(r.options, key), pair);
    }
}

// The second column is part of the expected message, so it may stop before the list of allowed
// values. @DIR@ and @CWD@ stand for the test's folder and the current directory and are filled in
// when the row runs.
void TestBatch::badInputExitsWith2AndNamesTheOption_data()
{
    QTest::addColumn<QString>("args");
    QTest::addColumn<QString>("message"); // part of the one-line message

    QTest::newRow("unknown letter")
        << "--population|C=5,X=20"
        << "--population: unknown strategy 'X'; allowed: C, D, A, R, TT, TTT, WSLS, GTFT, STFT, GRIM or M(p0;pCC,pCD,pDC,pDD)";
    QTest::newRow("unknown strategy name")
        << "--population|WSLX=25" << "--population: unknown strategy 'WSLX'; allowed: C, D, A, R, TT, TTT, WSLS, GTFT, STFT, GRIM or M(p0;pCC,pCD,pDC,pDD)";
    // The message must quote the whole strategy. That holds only if the ';' and the commas inside
    // the parentheses are not taken as separators between populations or counts.
    QTest::newRow("memory-one with four chances")
        << "--population|M(1;1,0,1)=25" << "--population: strategy 'M(1;1,0,1)': a memory-one strategy is M(p0;pCC,pCD,pDC,pDD)";
    QTest::newRow("memory-one chance above 1")
        << "--population|M(1;1,0,1.5,0)=25"
        << "--population: strategy 'M(1;1,0,1.5,0)': each probability must be a plain decimal from 0 to 1";
    QTest::newRow("memory-one chance with a sign")
        << "--population|M(1;1,0,-0.5,0)=25"
        << "--population: strategy 'M(1;1,0,-0.5,0)': each probability must be a plain decimal from 0 to 1";
    // 1e-1 is 0.1 and so within range; it is the form that is refused. The same goes for 1e6 as a
    // game count and 1e-2 as a noise level further down.
    QTest::newRow("memory-one chance in an exponent")
        << "--population|M(1;1,0,1e-1,0)=25"
        << "--population: strategy 'M(1;1,0,1e-1,0)': each probability must be a plain decimal from 0 to 1";
    QTest::newRow("counts short of the agents")
        << "--agents|10|--population|WSLS=5,TT=4" << "--population: the counts add up to 9; they must add up to 10";
    // A game is played by two agents, so 2 is the smallest population that can play.
    QTest::newRow("one agent") << "--agents|1|--population|C=1"
                               << "--agents: '1' is not allowed; allowed: a whole number from 2 to 1000";
    QTest::newRow("1001 agents") << "--agents|1001|--population|C=1001"
                                 << "--agents: '1001' is not allowed; allowed: a whole number from 2 to 1000";
    // The default population adds up to 25, so it cannot serve for 100 agents, and the count has
    // to come with populations of its own.
    QTest::newRow("agents without a population")
        << "--agents|100" << "--agents: needs --population or --population-grid";
    QTest::newRow("a grid step that does not divide the agents")
        << "--agents|10|--population-grid|3" << "--population-grid: '3' is not allowed; allowed: a divisor of 10";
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
    // Letters are read without regard to case, so C and c are one strategy. The counts add up to a
    // valid 25 here, which leaves the repeated letter as the one reason to refuse.
    QTest::newRow("letter twice") << "--population|C=5,c=20"
                                  << "--population: letter C is given twice";
    QTest::newRow("no =") << "--population|C25"
                          << "--population: 'C25' is not LETTER=COUNT";
    QTest::newRow("empty population") << "--population="
                                      << "--population: no counts given";
    // The knobs.
    QTest::newRow("payoffs: three numbers")
        << "--payoffs|5,3,1" << "--payoffs: '5,3,1' is not allowed; allowed: four whole numbers from 0 to 1000";
    QTest::newRow("payoffs: above 1000") << "--payoffs|1001,3,1,0" << "--payoffs: '1001,3,1,0' is not allowed";
    QTest::newRow("payoffs: negative") << "--payoffs|5,3,-1,0" << "--payoffs: '5,3,-1,0' is not allowed";
    // Only the faulty item of the list is quoted, not the whole value, so that a user with a long
    // list can find it.
    QTest::newRow("payoffs: a bad one in a list")
        << "--payoffs|5,3,1,0;7,5,x,2" << "--payoffs: '7,5,x,2' is not allowed";
    QTest::newRow("noise above 0.5")
        << "--noise|0.51" << "--noise: '0.51' is not allowed; allowed: a number from 0 to 0.5";
    QTest::newRow("noise negative") << "--noise|-0.1" << "--noise: '-0.1' is not allowed";
    QTest::newRow("noise with an exponent") << "--noise|1e-2" << "--noise: '1e-2' is not allowed";
    QTest::newRow("noise not a number") << "--noise|nan" << "--noise: 'nan' is not allowed";
    QTest::newRow("empty pool") << "--evolve-from=" << "--evolve-from: '' is not allowed; allowed: strategy letters";
    // The ';' at the end leaves an empty second pool. It is refused and not skipped, because a
    // pool without strategies has nothing to draw from.
    QTest::newRow("empty pool in a list") << "--evolve-from|C,D;" << "--evolve-from: '' is not allowed";
    QTest::newRow("unknown letter in a pool")
        << "--evolve-from|C,X" << "--evolve-from: unknown strategy 'X'; allowed: C, D, A, R, TT, TTT, WSLS, GTFT, STFT, GRIM or M(p0;pCC,pCD,pDC,pDD)";
    QTest::newRow("letter twice in a pool") << "--evolve-from|C,c" << "--evolve-from: letter C is given twice";
    QTest::newRow("an interval of 0")
        << "--evolve-every|0" << "--evolve-every: '0' is not allowed; allowed: a whole number from 1 to 429496729";
    // The game limit depends on the largest payoff: 2147484 x 1000 = 2147484000 is past the signed
    // 32-bit maximum of 2147483647, while 2147483 x 1000 = 2147483000 fits. Under the default
    // payoffs the same count of games is allowed.
    QTest::newRow("games past 32-bit scores under large payoffs")
        << "--payoffs|1000,3,1,0|--games|2147484"
        << "--games: 2147484 is not allowed under --payoffs 1000,3,1,0, whose scores could pass 32 bits; "
           "allowed: a whole number from 1 to 2147483";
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
    // Twenty digits do not fit a 64-bit integer either, so the number must be refused while it is
    // read. If it wrapped round, it could come out as a small, allowed count.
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
                                 << "--memory: 'shared' is not allowed; allowed: local, global or pair";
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
    // Two faults at once fix the order of the checks: the chart value is refused before the window
    // is read. In the sweep over two game limits below, the chart value is fine, and so the window
    // is the one named.
    QTest::newRow("chart value of one condition before an unreadable window")
        << "--chart-value|TT|--window|x"
        << "--chart-value: a chart of one condition shows";
    // The message must repeat the typed 010 and not the number 10 read from it, so that the user
    // finds the same text on the command line.
    QTest::newRow("window off the samples, as typed")
        << "--games|1000|--window|010"
        << "--window: '010' is not allowed; allowed: the last games";
    QTest::newRow("unreadable window of a sweep") << "--games|100,200|--chart-value|TT|--window|x"
                                                  << "--window: 'x' is not allowed; allowed: a whole number";
    // The two paths differ as strings and neither file exists yet, so the clash can be seen
    // neither by comparing the text nor by looking up the files themselves.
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
    // /proc/version exists, yet the message speaks of creating a file in /proc: output goes first
    // to a new file in the target's folder, and Linux lets no file be created there. The row needs
    // a system that has /proc.
    QTest::newRow("existing file that cannot be written")
        << "--csv|/proc/version"
        << "--csv: cannot write '/proc/version': cannot create a file in '/proc': No such file or directory";
    QTest::newRow("csv in a missing folder") << "--csv|@DIR@/missing/out.csv"
                                             << "--csv: cannot write '@DIR@/missing/out.csv': cannot create "
                                                "a file in '@DIR@/missing': No such file or "
                                                "directory";
    // Control characters in a path are shown escaped: the message stays one line.
    QTest::newRow("csv in a missing folder whose name has a newline")
        << "--csv|@DIR@/missing\nfolder/out.csv"
        << "--csv: cannot write '@DIR@/missing\\nfolder/out.csv': cannot create a file in "
           "'@DIR@/missing\\nfolder': No such file or directory";
    // In the C++ literal the escape \x1b ends at the '.', which is not a hexadecimal digit. In the
    // expected text the doubled backslashes stand for the visible characters that the tool prints.
    QTest::newRow("svg whose name has a tab, a carriage return and an escape")
        << "--svg|@DIR@/missing/a\tb\rc\x1b.svg"
        << "--svg: cannot write '@DIR@/missing/a\\tb\\rc\\x1b.svg': cannot create a file in '@DIR@/missing'";
    QTest::newRow("merge of standard input") << "merge|@DIR@/a.csv|-"
                                             << "merge: '-' (standard input) is not read";
    QTest::newRow("merge, missing part whose name has a newline")
        << "merge|@DIR@/no\nne.csv"
        << "merge: cannot read '@DIR@/no\\nne.csv': No such file or directory";
    QTest::newRow("svg onto a folder") << "--svg|@DIR@"
                                       << "--svg: cannot write '@DIR@': is a directory";
    // The CSV path is good and is followed by one that fails. The test then looks into the folder,
    // so neither fine.csv nor a temporary for it may remain once the second path is refused.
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
                                         << "--grid-letters: unknown strategy 'X'";
    QTest::newRow("task index alone") << "--task-index|0"
                                      << "--task-index: needs --task-count too";
    QTest::newRow("task index past the count")
        << "--replicates|5|--task-index|3|--task-count|3"
        << "--task-index: 3 is not allowed; allowed: a whole number from 0 to 2";
    // One condition times two replicates gives 2 units. With three tasks at least one would have
    // nothing to run, so the split is refused.
    QTest::newRow("more tasks than units") << "--replicates|2|--task-index|0|--task-count|3"
                                           << "--task-count: 3 is more than the 2 units";
    QTest::newRow("task split with a replicate index")
        << "--replicates|4|--replicate-index|1|--task-index|0|--task-count|2"
        << "--task-index: cannot be combined with --replicate-index";
    QTest::newRow("bad chart value")
        << "--chart-value|X"
        << "--chart-value: 'X' is not allowed; allowed: coop, window, most or a strategy's name: C, D, A, R, TT, "
           "TTT, WSLS, GTFT, STFT, GRIM or M(p0;pCC,pCD,pDC,pDD)";
    // A strategy beyond the six is charted where the experiment has it: the value adds none.
    QTest::newRow("chart value of a strategy the experiment lacks")
        << "--population-grid|5|--grid-letters|C,D,WSLS|--chart-value|GRIM"
        << "--chart-value: 'GRIM' is not a strategy of the experiment; allowed: the six letters or a strategy "
           "that --population, --grid-letters or --evolve-from names";
    QTest::newRow("window off the samples")
        << "--games|1000|--window|150"
        << "--window: '150' is not allowed; allowed: the last games of whole sampling intervals, at most the "
           "game limit (with --every 100 and 1000 games: 100, 200, ... 1000)";
    // One window has to suit each game limit of the sweep, so the smallest one decides: 2000 would
    // fit the 3000 games but not the 1000.
    QTest::newRow("window past a game limit")
        << "--games|3000,1000|--every|500|--window|2000"
        << "--window: '2000' is not allowed; allowed: the last games of whole sampling intervals, at most "
           "the "
           "game limit (with --every 500 and 1000 games: 500, 1000, ... 1000)";
    // Samples fall on the multiples of 100 and on the last game, 1050. A window counts back from
    // the end and must start on a sample: 50 starts at game 1000 and 150 at 900, but 100 would
    // start at 950, where there is none.
    QTest::newRow("window off the samples of an uneven limit")
        << "--games|1050|--window|100"
        << "--window: '100' is not allowed; allowed: the last games of whole sampling intervals, at most the "
           "game limit (with --every 100 and 1050 games: 50, 150, ... 1050)";
    QTest::newRow("zero window")
        << "--window|0"
        << "--window: '0' is not allowed; allowed: a whole number from 1 to 429496729";
    // The window is checked before the part is opened: the message names --window although the
    // test creates no a.csv.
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
        << "--chart-diff: 'colour' is not allowed; allowed: memory, evolve, games, payoffs, noise or evolve-from";
    QTest::newRow("chart diff of one noise level")
        << "--population-grid|5|--grid-letters|C,D,TT|--noise|0.1|--chart-diff|noise"
        << "--chart-diff noise: the sweep needs two noise levels, like --noise 0,0.05";
    QTest::newRow("flow without triangles")
        << "--population|C=25;D=25|--svg|@DIR@/a.svg|--flow"
        << "--flow: needs triangle maps, a sweep over three or more strategies sharing the agents";
    // The dynamics' knobs.
    QTest::newRow("selection with a sign")
        << "--dynamics|moran|--selection|-0.1"
        << "--selection: '-0.1' is not allowed; allowed: a number from 0 to 1000, or a comma-separated list of them";
    // The weight times the largest payoff may be at most 1 under linear fitness. Here it is 0.3 x
    // 5 = 1.5.
    QTest::newRow("linear fitness that could fall below 0")
        << "--dynamics|moran|--selection|0.3"
        << "--selection: 0.3 is not allowed under --fitness linear with --payoffs 5,3,1,0; allowed: w at most 1 "
           "and w times the largest payoff (5) at most 1, or --fitness exp";
    // The first weight sits exactly on the limit, 0.1 x 10 = 1, and passes; the second gives 0.2 x
    // 10 = 2. The message must therefore name 0.2 and quote the payoffs in force, not the default
    // ones.
    QTest::newRow("linear fitness past 1 under other payoffs, one of a list")
        << "--dynamics|moran|--payoffs|10,6,2,0|--selection|0.1,0.2"
        << "--selection: 0.2 is not allowed under --fitness linear with --payoffs 10,6,2,0";
    QTest::newRow("mutation above 1")
        << "--dynamics|imitation|--mutation|1.5"
        << "--mutation: '1.5' is not allowed; allowed: a number from 0 to 1, or a comma-separated list of them";
    QTest::newRow("mutation below 0")
        << "--dynamics|moran|--mutation|-0.1" << "--mutation: '-0.1' is not allowed; allowed: a number from 0 to 1";
    QTest::newRow("fixation with mutation")
        << "--dynamics|moran|--mutation|0.1|--until|fixation"
        << "--until: fixation is not allowed with --mutation 0.1, under which no strategy stays fixed; allowed: "
           "--mutation 0";
    QTest::newRow("unknown dynamics")
        << "--dynamics|birthdeath"
        << "--dynamics: 'birthdeath' is not allowed; allowed: evolve, moran or imitation, or a comma-separated "
           "list of them";
    QTest::newRow("flow without a chart") << "--population-grid|5|--grid-letters|C,D,TT|--flow"
                                          << "--flow: draws on the chart; allowed: with --svg FILE";
    QTest::newRow("flow on a difference")
        << "--population-grid|5|--grid-letters|C,D,TT|--evolve|off,on|--chart-diff|evolve"
           "|--svg|@DIR@/a.svg|--flow"
        << "--flow: not with --chart-diff";
    QTest::newRow("merge, flow without a chart") << "merge|a.csv|--flow"
                                                 << "--flow: draws on the chart; allowed: with --svg FILE";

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
    // Two clashes at once: each check names the same one as ever.
    QTest::newRow("two pairs spelled alike, by the first option")
        << "--csv|a.out|--svg|b.out|--summary|b.out|--html|a.out"
        << "--html: 'a.out' is also the --csv file";
    // Two clashes exist here: --summary with --svg and --html with --csv. The expected message
    // names the first pair, as --summary is checked against the outputs before it ahead of --html.
    QTest::newRow("two pairs of one file, by the later option")
        << "--population-grid|5|--grid-letters|C,D,TT|--csv|@DIR@/a.out|--svg|@DIR@/b.out|--summary|@DIR@/./"
           "b.out"
           "|--html|@DIR@/./a.out"
        << "--summary: '@DIR@/./b.out' is the same file as --svg '@DIR@/b.out'";
    // Both parts are also outputs. The parts are gone through in the order given, so b.csv is
    // named although a.csv clashes with the earlier option.
    QTest::newRow("merge, the first part that is an output")
        << "merge|b.csv|a.csv|--csv|a.csv|--svg|b.csv"
        << "merge: 'b.csv' is both a part and an output file";
    // Three spellings of one file: the part, the --csv and the --svg. The clash with the part must
    // be reported before the one between the two outputs.
    QTest::newRow("merge, an output that is a part before one that is another output")
        << "merge|@DIR@/./m.csv|--csv|@DIR@/m.csv|--svg|@DIR@/././m.csv"
        << "--csv: '@DIR@/m.csv' is the same file as the part '@DIR@/./m.csv'";
}

// Runs the tool in-process and checks the whole contract for a refusal: exit status 2, nothing on
// standard output, one line on standard error with the expected text in it, and an untouched
// folder.
void TestBatch::badInputExitsWith2AndNamesTheOption()
{
    QFETCH(QString, args);
    QFETCH(QString, message);
    // The arguments get their @DIR@ from Args, which is handed the folder below. The expected
    // message does not pass through Args, so it is filled in here. @CWD@ is replaced by hand in
    // both.
    message.replace("@DIR@", m_dir.path());
    message.replace("@CWD@", QDir::currentPath());
    args.replace("@CWD@", QDir::currentPath());

    const Outcome o = RunBatch(Args(args, m_dir.path()));
    QCOMPARE(o.code, 2);
    QCOMPARE(o.out, std::string());
    const QString err = QString::fromStdString(o.err);
    // Exactly one newline, at the end: a path with a raw newline in it would make the count 2, so
    // this line is what enforces the escaping of control characters.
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

// Help and version are results and not errors, so they go to standard output with status 0, and
// standard error must stay empty.
void TestBatch::helpAndVersion()
{
    QFETCH(QString, args);
    QFETCH(QString, shows);
    const Outcome o = RunBatch(Args(args));
    QCOMPARE(o.code, 0);
    QCOMPARE(o.err, std::string());
    QVERIFY(QString::fromStdString(o.out).contains(shows));
}

// Each row gives the number of conditions, the texts of the first few and the text of the last.
// Together they pin the nesting order of the sweep without listing each condition.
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
    // Two populations, two evolve settings and two game counts make 8. The games change fastest:
    // the second condition differs from the first just in games=20, and evolve turns on at the
    // third.
    QTest::newRow("repeated population, evolve and games lists, games innermost")
        << "--population|C=25|--population|d=25|--evolve|off,on|--games|10,20" << 8
        << QStringList { "C=25 memory=local evolve=off games=10", "C=25 memory=local evolve=off games=20",
               "C=25 memory=local evolve=on games=10" }
        << "D=25 memory=local evolve=on games=20";
    // Duplicates are found after parsing and not by their spelling: c=25,D=0 is the same
    // population as C=25, and repeated games and evolve values fold in the same way, which leaves
    // one condition.
    QTest::newRow("duplicates dropped")
        << "--population|C=25;c=25,D=0|--games|10,10|--evolve|on,on" << 1
        << QStringList { "C=25 memory=local evolve=on games=10" } << "C=25 memory=local evolve=on games=10";
    QTest::newRow("grid of pure populations") << "--population-grid|25" << 6
                                              << QStringList { "C=25 memory=local evolve=off games=5000",
                                                     "D=25 memory=local evolve=off games=5000" }
                                              << "TTT=25 memory=local evolve=off games=5000";
    // Five blocks of 5 agents spread over six strategies: the number of ways is 10 choose 5 = 252.
    QTest::newRow("grid in steps of 5")
        << "--population-grid|5" << 252
        << QStringList { "C=25 memory=local evolve=off games=5000",
               "C=20,D=5 memory=local evolve=off games=5000", "C=20,A=5 memory=local evolve=off games=5000" }
        << "TTT=25 memory=local evolve=off games=5000";
    // Five blocks over three strategies give 7 choose 2 = 21. The letters are typed as tt,C,D, but
    // the grid runs in the fixed order C, D, TT, so the typed order does not change which
    // condition comes first.
    QTest::newRow("grid on three letters")
        << "--population-grid|5|--grid-letters|tt,C,D" << 21
        << QStringList { "C=25 memory=local evolve=off games=5000",
               "C=20,D=5 memory=local evolve=off games=5000", "C=20,TT=5 memory=local evolve=off games=5000" }
        << "TT=25 memory=local evolve=off games=5000";
    // 25 single agents over six strategies: 30 choose 5 = 142506. The test body goes through them
    // all, so this row also checks that the full grid has no duplicates.
    QTest::newRow("grid in steps of 1")
        << "--population-grid|1" << 142506 << QStringList { "C=25 memory=local evolve=off games=5000" }
        << "TTT=25 memory=local evolve=off games=5000";
    // Noise, pool and interval give 2 x 2 x 2 = 8 conditions, with the interval changing fastest
    // and the noise slowest. The pool of all six letters is the default one, so the third text
    // does not name it, just as it leaves out an interval of 100.
    QTest::newRow("the knobs innermost, named only when set")
        << "--population|C=25|--noise|0,0.05|--evolve-from|C,D,TT;C,D,A,R,TT,TTT|--evolve-every|100,7" << 8
        << QStringList { "C=25 memory=local evolve=off games=5000 evolve-from=C,D,TT",
               "C=25 memory=local evolve=off games=5000 evolve-from=C,D,TT evolve-every=7",
               "C=25 memory=local evolve=off games=5000" }
        << "C=25 memory=local evolve=off games=5000 noise=0.05 evolve-every=7";
    QTest::newRow("payoffs by ';', the default one as the window's game")
        << "--population|D=25|--payoffs|7,5,1,2;5,3,1,0" << 2
        << QStringList { "D=25 memory=local evolve=off games=5000 payoffs=7,5,1,2" }
        << "D=25 memory=local evolve=off games=5000";
    // The named population comes before the six of the grid, so there are (1 + 6) x 2 = 14
    // conditions. The evolve values keep the typed order, on before off.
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
    const std::vector<Condition> conditions = ConditionsOf(r.options.settings);
    QCOMPARE(int(conditions.size()), count);
    for (int i = 0; i < first.size(); ++i)
        QCOMPARE(QString::fromStdString(ConditionText(conditions[std::size_t(i)])), first[i]);
    QCOMPARE(QString::fromStdString(ConditionText(conditions.back())), last);
    std::set<std::string> distinct;
    // The counts of each condition must fill the population exactly. The texts must differ from
    // each other because a replicate's seed is derived from the condition's text: two conditions
    // with one text would play the same games.
    for (const Condition& c : conditions) {
        QCOMPARE(std::accumulate(c.population.begin(), c.population.end(), 0), AgentCount);
        distinct.insert(ConditionText(c));
    }
    QCOMPARE(int(distinct.size()), count);
}

// The last row expects different output. Without it, a tool that ignored its options, or a
// comparison that could not fail, would pass the other rows too.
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
    QTest::newRow("2 threads against 7") << "--threads|2"
                                         << "--threads|7" << true;
    QTest::newRow("another seed") << "--seed|9"
                                  << "--seed|10" << false;
}

void TestBatch::outputDependsOnlyOnTheOptions()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, same);

    // The extra options of a row come after these, and the last --seed wins. So --seed 10 in the
    // last row replaces the 9, while --seed 9 leaves it as it is.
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
        // Both files are removed inside the loop, because the last check expects the shared folder
        // to hold nothing, not even a temporary of the tool.
        QVERIFY(QFile::remove(csvPath) && QFile::remove(svgPath));
    }
    // 2500 games sampled every 50 give 50 samples and one more at game 0, so 51 for each of the 6
    // replicates.
    QCOMPARE(ParseCsv(csv[0]).size(), 1 + 6 * 51); // header, then 51 samples per replicate
    // Comparing the equality with the expected flag serves both kinds of row: for another seed the
    // rows, the chart and the summary must each differ, not just one of them.
    QCOMPARE(csv[0] == csv[1], same);
    QCOMPARE(svg[0] == svg[1], same);
    QCOMPARE(summary[0] == summary[1], same);
    QCOMPARE(QDir(m_dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

// Runs each replicate by itself and joins the files by hand. The result must equal the full run
// byte for byte, which holds only if a replicate's rows do not depend on which other replicates
// the same process ran.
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
        // The position just after the first newline, where the rows start. The header is kept from
        // part 0 alone; a second one in the middle would break the comparison with the full file.
        const qsizetype headerEnd = text.indexOf('\n') + 1;
        combined += r == 0 ? text : text.mid(headerEnd);
        QVERIFY(QFile::remove(part));
    }
    QCOMPARE(combined, ReadAll(full));
    QVERIFY(QFile::remove(full));
}

void TestBatch::seedsDoNotDependOnTheOtherConditions()
{
    // The same two conditions, in another order, among others, with another thread count.
    const QString common = "--games|300|--every|100|--evolve|--replicates|3|--seed|4|--csv|";
    const QString a = path("order-a.csv");
    const QString b = path("order-b.csv");
    QCOMPARE(RunBatch(Args("--population|C=10,D=15;TT=20,R=5|--threads|1|" + common + a)).code, 0);
    QCOMPARE(RunBatch(Args("--population|TT=20,R=5;A=25;C=10,D=15|--threads|3|" + common + b)).code, 0);
    // Identifies a sample by population, replicate and game count. The position in the file cannot
    // serve, because the two runs list their conditions in different orders.
    const auto key
        = [](const QStringList& row) { return row[ColPopulation] + " " + row[0] + " " + row[ColGames]; };
    QMap<QString, QStringList> rowsOfA;
    const QList<QStringList> rowsA = ParseCsv(ReadAll(a));
    for (qsizetype i = 1; i < rowsA.size(); ++i)
        rowsOfA.insert(key(rowsA[i]), rowsA[i].mid(0, ColCondition));
    // Two conditions, three replicates and four samples each, at games 0, 100, 200 and 300: 24
    // rows. A smaller map would mean that two rows share a key and one has replaced the other.
    QCOMPARE(rowsOfA.size(), 2 * 3 * 4);
    int matched = 0;
    const QList<QStringList> rowsB = ParseCsv(ReadAll(b));
    for (qsizetype i = 1; i < rowsB.size(); ++i) {
        const auto it = rowsOfA.constFind(key(rowsB[i]));
        // Rows of the A=25 population, which just the second run has, find no partner and are
        // passed over. The count after the loop makes sure that this skipping does not hide a
        // missing row of the other two.
        if (it == rowsOfA.constEnd())
            continue;
        QCOMPARE(rowsB[i].mid(0, ColCondition), *it); // seeds, samples, condition columns
        ++matched;
    }
    QCOMPARE(matched, rowsOfA.size());
    QVERIFY(QFile::remove(a) && QFile::remove(b));
}

// With cooperators alone and no noise, each figure can be worked out by hand, so the rows are
// checked against arithmetic and not against the model.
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
        // Sampling starts before the first game, so row 1 holds game 0 and row 11 holds game 1000.
        // At game 100 the mean score is 6 x 100 / 25 = 24.
        QCOMPARE(games, (i - 1) * 100);
        QCOMPARE(row[ColCount + StrategyCooperate], QString("25"));
        // Every game pays 3 to each of its two agents.
        QCOMPARE(row[ColMean + StrategyCooperate].toDouble(), 6.0 * games / AgentCount);
        // Starts at 1 to pass over the cooperators, whose code is 0. A strategy without agents has
        // the count 0 but an empty mean, since 0 would look like a real score.
        for (int k = 1; k < StrategyCount; ++k) {
            QCOMPARE(row[ColCount + k], QString("0"));
            QCOMPARE(row[ColMean + k], QString()); // no agents, no mean
        }
        // The share covers the moves since the previous sample. Before the first game there are
        // none, so the field is empty; after that each move cooperates.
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
    // 37 does not divide 1000: the last regular sample is at 27 x 37 = 999, and a further one is
    // due at game 1000, where the run ends.
    QTest::newRow("mixed, global, evolve, odd interval")
        << "C=2,D=6,A=4,R=4,TT=4,TTT=5" << true << true << 1000 << 37 << 3;
    QTest::newRow("no evolve, global") << "D=10,R=5,TT=10" << true << false << 777 << 50 << 1;
    // With a sample after each game, a share covers just two moves, so it can only be 0, 0.5 or 1.
    QTest::newRow("every game sampled") << "R=20,TTT=5" << false << true << 300 << 1 << 2;
}

// Plays the same replicate a second time straight on the model and compares it with the tool's CSV
// row by row. Both sides must consume the random numbers in the same order: one draw more or less
// on either side would shift all the later games.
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
    // The hints are the only way this test learns who played, and the model writes them with
    // Render ticked. Without this line the check for two hinted agents would fail at the first
    // game.
    w.render = true;
    const auto counts = PopulationOf(population);
    // This text must be the one the tool builds for the same condition, since the seed is derived
    // from it. A different wording would give other games and not just another label.
    const std::string conditionText = ConditionText({ counts, games, global ? MemoryKind::Global : MemoryKind::Local, evolve });
    s.Random.seed(ReplicateSeed(3, conditionText, replicate));
    ResetPopulation(s, w);
    // Agents are created strategy by strategy in code order and not in the order of the table's
    // text, so the start does not depend on how the population was typed.
    for (int code = 0; code < StrategyCount; ++code) {
        for (int k = 0; k < counts[code]; ++k)
            CreateAgent(s, w, code);
    }
    // Set by hand because no Run click takes place here; ButtonRunClick would read it from the
    // window.
    s.MemoryGlobal = global;

    std::int64_t cooperative = 0;
    std::int64_t moves = 0;
    int row = 1;
    // Checks the next CSV row against the present state and moves on by one row. It also clears
    // the move counters, so the call order matters: once before the first game and then after each
    // sampled game, following its Evolve step.
    const auto checkRow = [&] {
        // Tested before the access, so that a file with too few rows gives a test failure and not
        // a read past the end of the list.
        QVERIFY(row < rows.size());
        const QStringList& r = rows[row++];
        QCOMPARE(r[0], QString::number(replicate));
        QCOMPARE(r[1], QString::number(ReplicateSeed(3, conditionText, replicate)));
        QCOMPARE(r[ColGames].toInt(), s.GamesPlayed);
        for (int k = 0; k < StrategyCount; ++k) {
            std::int64_t sum = 0;
            int n = 0;
            for (const TAgent& a : s.Agents) {
                // Agents are counted afresh by their present strategy at each sample, because
                // Evolve changes the mix; the starting counts hold only until the first step.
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
        // The next row's share starts from zero here. Without the reset, the counters would give
        // the share since the start of the run and not since the last sample.
        cooperative = 0;
        moves = 0;
    };

    // The state before any game is a row too: no moves yet, so its share must be empty. A failure
    // inside the lambda does not end this function, hence the check that follows.
    checkRow();
    if (QTest::currentTestFailed())
        return;
    while (s.GamesPlayed < games) {
        w.hinted.clear();
        PlayGame(s, w);
        QCOMPARE(w.hinted.size(), std::size_t(2));
        // The moves are read before the Evolve step below, which may change the agents that have
        // just played.
        for (int agent : w.hinted)
            cooperative += s.Agents[agent].LastMove == Cooperate ? 1 : 0;
        moves += 2;
        // Same order as in the run loop: the game, then Evolve at each multiple of 100, then the
        // sample. A row at game 100 therefore shows the population after the step.
        if (evolve && s.GamesPlayed % 100 == 0)
            Evolve(s, w);
        // The last game is sampled even when it is off the interval. With 777 games and an
        // interval of 50, the samples end with 750 and 777.
        if (s.GamesPlayed % every == 0 || s.GamesPlayed == games) {
            checkRow();
            if (QTest::currentTestFailed())
                return; // one mismatch is enough; the lambda's QCOMPARE only left the lambda
        }
    }
    // The row counter must have reached the end of the file; a surplus row at the end would not be
    // seen otherwise.
    QCOMPARE(row, rows.size());
}

void TestBatch::rowsThatFinishEarlyComeOutInUnitOrder()
{
    // Short units finish while long ones run; the long ones that run ahead hold more
    // than a megabyte of rows each (kept in a temporary file).
    const QStringList common = Args("--population|C=25;R=25|--games|20000,1000|--every|1|--replicates|3");
    // One thread finishes the units in order and gives the reference. The other counts let short
    // units finish while long ones are still running, so their rows have to wait for their turn.
    const QStringList threads { "1", "3", "4", "7" };
    QByteArray csv[4];
    for (int i = 0; i < 4; ++i) {
        const QString file = path(QString("early-%1.csv").arg(i));
        QCOMPARE(RunBatch(common + QStringList { "--threads", threads[i], "--csv", file }).code, 0);
        csv[i] = ReadAll(file);
        QVERIFY(QFile::remove(file));
    }
    // Two populations and three replicates give 6 long and 6 short units. With each game sampled,
    // and game 0 as well, that is 6 x 20001 + 6 x 1001 rows and the header: 126013 lines.
    QCOMPARE(csv[0].count('\n'), 1 + 2 * 3 * 20001 + 2 * 3 * 1001);
    for (int i = 1; i < 4; ++i)
        QVERIFY2(csv[i] == csv[0], qPrintable(threads[i] + " threads"));
}

void TestBatch::evolveFromKeepsOtherStrategiesOut()
{
    // Today's pool brings Alternate, Random and tit for two tats into a C, D, TT
    // population; a pool of C, D and TT never does, whatever the interval.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString csv = dir.filePath("rows.csv");
    // Runs the tool with the given addition to its options and returns how many agents outside C,
    // D and TT appear, summed over all samples, with the number of rows. It returns a value, so a
    // failed run stops the program through qFatal.
    const auto countsOutside = [&](const QString& pool) {
        const Outcome o = RunBatch(Args("--population|C=10,D=10,TT=5|--evolve|--games|3000|--every|100|"
                                        "--replicates|4|--evolve-every|10|--csv|"
            + csv + pool));
        if (o.code != 0)
            qFatal("velmora-batch failed: %s", o.err.c_str());
        const QList<QStringList> rows = ParseCsv(ReadAll(csv));
        int outside = 0;
        for (qsizetype i = 1; i < rows.size(); ++i) {
            // The first three columns are replicate, seed and games, so the count of strategy
            // `code` stands in column 3 + code.
            for (const int code : { int(StrategyAlternate), int(StrategyRandom), int(StrategyTitForTwoTats) })
                outside += rows[i][3 + code].toInt();
        }
        return std::pair { outside, rows.size() - 1 };
    };
    // The control run: with the default pool, outsiders must appear. If they did not, the 0
    // expected of the restricted pool would prove nothing.
    const auto [all, allRows] = countsOutside("");
    QVERIFY(all > 0);
    const auto [pool, poolRows] = countsOutside("|--evolve-from|C,D,TT");
    // Guards the zero that follows: an empty or shortened file would also hold no outsiders. Both
    // runs should have 4 x 31 = 124 rows.
    QCOMPARE(poolRows, allRows);
    QCOMPARE(pool, 0);
}

void TestBatch::knobsGiveTheFiguresTheyMust_data()
{
    QTest::addColumn<QString>("args");
    QTest::addColumn<QString>("column");
    QTest::addColumn<double>("expected");
    // Exact: the column of every replicate's last row. Else: the summary's mean over
    // the replicates, within 4 of its standard errors.
    QTest::addColumn<bool>("exact");

    // Without noise every game of C=25 pays R to both agents, of D=25 P to both: the
    // mean score after G games is 2 x points x G / 25, the same in every replicate.
    const QString pure = "--games|2500|--replicates|3|--population|";
    // r and p repeat the second and third number of the payoff text: what each agent gets when
    // both cooperate and when both defect. For the first game the expected means are 2 x 3 x 2500
    // / 25 = 600 and 2 x 1 x 2500 / 25 = 200.
    for (const auto& [name, payoffs, r, p] : { std::tuple { "window's game", "5,3,1,0", 3, 1 },
             std::tuple { "snowdrift", "7,5,1,2", 5, 1 }, std::tuple { "stag hunt", "4,5,2,0", 5, 2 },
             std::tuple { "large", "1000,999,10,1", 999, 10 } }) {
        QTest::newRow(qPrintable(QString("C=25 earns R, %1").arg(name)))
            << pure + "C=25|--payoffs|" + payoffs << "mean_score_C" << 2.0 * r * 2500 / 25 << true;
        QTest::newRow(qPrintable(QString("D=25 earns P, %1").arg(name)))
            << pure + "D=25|--payoffs|" + payoffs << "mean_score_D" << 2.0 * p * 2500 / 25 << true;
    }
    // With noise E, Cooperate's moves cooperate with chance 1 - E and Defect's with E.
    const QString noisy = "--games|5000|--replicates|20|--population|";
    // Noise 0 is left out on purpose of these rows: the share would be the same in each replicate,
    // its standard error 0, and the check asks for one above 0. At 0.5 both strategies are
    // expected to cooperate half of the time.
    for (const double e : { 0.01, 0.2, 0.5 }) {
        QTest::newRow(qPrintable(QString("C=25 under noise %1").arg(e)))
            << noisy + "C=25|--noise|" + QString::number(e) << "cooperative_share_mean" << 1 - e << false;
        QTest::newRow(qPrintable(QString("D=25 under noise %1").arg(e)))
            << noisy + "D=25|--noise|" + QString::number(e) << "cooperative_share_mean" << e << false;
    }
}

void TestBatch::knobsGiveTheFiguresTheyMust()
{
    QFETCH(QString, args);
    QFETCH(QString, column);
    QFETCH(double, expected);
    QFETCH(bool, exact);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString summary = dir.filePath("summary.csv");
    const QString csv = dir.filePath("rows.csv");
    const Outcome o = RunBatch(Args(args + "|--summary|" + summary + "|--csv|" + csv));
    QCOMPARE(o.code, 0);
    const QList<QStringList> rows = ParseCsv(ReadAll(summary));
    QCOMPARE(rows.size(), 2);
    // A column that is not there gives NaN. Comparisons with NaN are false, so a renamed column
    // makes the checks below fail instead of passing with a 0.
    const auto field = [&](const QString& name) {
        const qsizetype at = rows[0].indexOf(name);
        return at < 0 ? qQNaN() : rows[1][at].toDouble();
    };
    if (exact) {
        const QList<QStringList> samples = ParseCsv(ReadAll(csv));
        const qsizetype at = samples[0].indexOf(column);
        QVERIFY(at >= 0);
        int last = 0;
        for (qsizetype i = 1; i < samples.size(); ++i) {
            // Column 2 is the game count, so this picks the last sample of each replicate. The
            // counter checked afterwards makes sure that all three were found; with none, the loop
            // would compare nothing and pass.
            if (samples[i][2] == "2500") {
                QCOMPARE(samples[i][at].toDouble(), expected);
                ++last;
            }
        }
        QCOMPARE(last, 3);
    } else {
        const double se = field("cooperative_share_se");
        // An error of 0 would leave no tolerance at all, and a missing column gives NaN, which
        // fails here too.
        QVERIFY(se > 0);
        // A mean over random replicates is not exact, so it may lie up to 4 standard errors off.
        // No seed is given, so the default seed 1 applies and the result is the same at each run:
        // the test does not fail by chance from one run to the next.
        QVERIFY2(std::abs(field(column) - expected) <= 4 * se,
            qPrintable(QString("%1 = %2, expected %3 +- 4 x %4").arg(column).arg(field(column)).arg(expected).arg(se)));
    }
}

// Makes a main without an application object, which these tests do not need. The class with
// Q_OBJECT is declared in this source file, so its moc output has to be included here, after the
// class.
QTEST_APPLESS_MAIN(TestBatch)
#include "tst_batch.moc"
