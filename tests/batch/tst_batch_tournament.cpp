// SPDX-License-Identifier: MIT
// velmora-batch tournament: the pairs with and without self-play, the same files from
// any number of threads and from merged task splits, --resume from a cut partial
// file, and bad input refused in one line with nothing written.

#include "tests/common/BatchRun.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <csignal>

using namespace velmora::testing;

// Runs the batch program's tournament command end to end and judges it by exit code, message text
// and the files it leaves, not by calling the tournament code directly. Each test works in its own
// temporary directory and hands RunBatch or RunBatchIn a command line. The expected result is
// either a hand-computed table or the bytes of an uninterrupted run with the same options, which
// is what ties threads, merged parts and resumed runs together. Lines and Pairs cut the CSV output
// into comparable pieces.
class TestBatchTournament : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs slots by name: the one ending in _data fills the table first, then the slot
    // without the suffix runs once for each row. Renaming one means renaming the other.
    void selfPlayDecidesThePairs_data();
    void selfPlayDecidesThePairs();
    void threadsAndTaskSplitsWriteTheSameFiles_data();
    void threadsAndTaskSplitsWriteTheSameFiles();
    void resumeGoesOnFromACutPartialFile();
    void aSignalKeepsTheFinishedMatchesForResume();
    void badInputIsRefusedInOneLine_data();
    void badInputIsRefusedInOneLine();
};

namespace {

// Text ending in a newline would yield an extra empty entry, which is dropped, so "a\nb\n" gives 2
// lines and empty text gives none. A last line without its newline still counts as a line.
QStringList Lines(const QByteArray& text)
{
    QStringList lines = QString::fromUtf8(text).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// The rows' pairs "A-B", in file order, and each pair's row without its match numbers
// (version, id, match and matches are the first four fields).
QStringList Pairs(const QByteArray& csv, QMap<QString, QString>* rowOfPair = nullptr)
{
    QStringList pairs;
    const QStringList lines = Lines(csv);
    // Row 0 is the header. The plain split on commas holds only for strategy names without commas,
    // so a table with an M(...) strategy must not be passed in here.
    for (qsizetype k = 1; k < lines.size(); ++k) {
        const QStringList f = lines[k].split(',');
        const QString pair = f[4] + '-' + f[5];
        // Field 6 tells the repetitions of a pair apart. Taking the pair only at "0" lists it once
        // however many repetitions were played.
        if (f[6] == "0")
            pairs << pair;
        // The key joins pair and repetition, as in "C-D/0", so that repetitions don't overwrite
        // each other. The match numbers are left out of the value because they shift when
        // self-play pairs are added or removed.
        if (rowOfPair)
            (*rowOfPair)[pair + '/' + f[6]] = f.mid(4).join(',');
    }
    return pairs;
}

} // namespace

void TestBatchTournament::selfPlayDecidesThePairs_data()
{
    QTest::addColumn<QString>("selfPlay");
    QTest::addColumn<QStringList>("pairs");
    QTest::addColumn<QString>("matrixRowOfD"); // D's row of the matrix: against C, D, TT
    // D earns 5 a turn against C and 1 against itself. Against TT it earns 5 on the first turn and
    // 1 on the other nine: (5 + 9) / 10 = 1.4.
    QTest::newRow("on: every strategy plays itself too")
        << "on" << QStringList { "C-C", "C-D", "C-TT", "D-D", "D-TT", "TT-TT" } << "D,5,1,1.4";
    // Without self-play the D-D cell stays empty but keeps its comma, so the columns still line up
    // with the header.
    QTest::newRow("off: the pairs of two different strategies")
        << "off" << QStringList { "C-D", "C-TT", "D-TT" } << "D,5,,1.4";
}

void TestBatchTournament::selfPlayDecidesThePairs()
{
    QFETCH(QString, selfPlay);
    QFETCH(QStringList, pairs);
    QFETCH(QString, matrixRowOfD);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString csv = dir.filePath("m.csv");
    const QString matrix = dir.filePath("x.csv");
    const QString summary = dir.filePath("s.csv");
    const Outcome run = RunBatch({ "tournament", "--strategies", "C,D,TT", "--turns", "10", "--repetitions", "2",
        "--self-play", selfPlay, "--csv", csv, "--matrix", matrix, "--summary", summary });
    QVERIFY2(run.code == 0, run.err.c_str());
    QCOMPARE(Pairs(ReadAll(csv)), pairs);
    // One header and two repetitions for each pair: 13 lines with self-play, 7 without.
    QCOMPARE(Lines(ReadAll(csv)).size(), 1 + 2 * pairs.size());
    QCOMPARE(Lines(ReadAll(matrix)).value(2), matrixRowOfD);
    // Each strategy plays 2 repetitions against each opponent, a self-play match on both sides.
    const qsizetype sides = 2 * (selfPlay == "on" ? 4 : 2);
    // With self-play, C has 2 matches against D, 2 against TT and 2 against itself that count
    // twice: 8. Without it, 4 remain.
    for (const QString& line : Lines(ReadAll(summary)).mid(1))
        QCOMPARE(line.split(',').value(6), QString::number(sides));

    // A pair's matches do not depend on the pairs around them: with noise, the pairs
    // both tables share have the same seeds and scores either way.
    QMap<QString, QString> on;
    QMap<QString, QString> off;
    // Both runs write to the same CSV path, so each table must be read into its map before the
    // next run replaces it.
    for (auto [mode, rows] : { std::pair { "on", &on }, std::pair { "off", &off } }) {
        const Outcome noisy = RunBatch({ "tournament", "--strategies", "C,D,TT,GTFT", "--turns", "50", "--noise",
            "0.1", "--repetitions", "3", "--self-play", mode, "--csv", csv });
        QVERIFY2(noisy.code == 0, noisy.err.c_str());
        Pairs(ReadAll(csv), rows);
    }
    // Four strategies form 6 different pairs, with 3 repetitions each. The size check also keeps
    // the loop below from passing on an empty map.
    QCOMPARE(off.size(), 6 * 3);
    for (auto it = off.cbegin(); it != off.cend(); ++it)
        QCOMPARE(on.value(it.key()), it.value());
}

void TestBatchTournament::threadsAndTaskSplitsWriteTheSameFiles_data()
{
    QTest::addColumn<QString>("options");
    // Options are separated by '|' because the strategy lists contain commas and semicolons
    // themselves.
    QTest::newRow("fixed length, noise, memory-one strategies")
        << "--strategies|C,D,A,R,TT,TTT,WSLS,GTFT,STFT,GRIM,M(0.5;0.9,0.1,0.75,0.25)|--turns|120|--noise|0.05|"
           "--repetitions|7|--seed|44";
    QTest::newRow("ending by chance, other payoffs, no self-play")
        << "--strategies|TT,WSLS,R,M(1;1,0.3,1,0.3)|--prob-end|0.02|--payoffs|7,5,1,2|--repetitions|25|"
           "--self-play|off";
}

void TestBatchTournament::threadsAndTaskSplitsWriteTheSameFiles()
{
    QFETCH(QString, options);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const auto files = [&](const QString& tag) {
        return QStringList { "--csv", dir.filePath(tag + ".csv"), "--summary", dir.filePath(tag + "-summary.csv"),
            "--matrix", dir.filePath(tag + "-matrix.csv"), "--svg", dir.filePath(tag + ".svg") };
    };
    // A failing QVERIFY2 returns from this lambda only. The test is still recorded as failed, but
    // the lines after the call go on running. The check for empty content keeps two unreadable or
    // blank files from passing as equal.
    const auto same = [&](const QString& tag, const QString& other) {
        for (const char* end : { ".csv", "-summary.csv", "-matrix.csv", ".svg" }) {
            const QByteArray a = ReadAll(dir.filePath(tag + end));
            QVERIFY2(!a.isEmpty(), qPrintable(tag + end));
            QVERIFY2(a == ReadAll(dir.filePath(other + end)), qPrintable(tag + end + QStringLiteral(" differs from ") + other + end));
        }
    };
    for (const char* threads : { "1", "3" }) {
        const Outcome run = RunBatch(QStringList { "tournament" } + Args(options)
            + QStringList { "--threads", threads } + files(QStringLiteral("threads") + threads));
        QVERIFY2(run.code == 0, run.err.c_str());
    }
    same("threads1", "threads3");

    QStringList parts;
    for (int task = 0; task < 3; ++task) {
        const QString part = dir.filePath(QStringLiteral("part%1.csv").arg(task));
        // A task writes only its CSV part. Summary, matrix and SVG come from the merge, which gets
        // no tournament options and so has to work from the parts alone.
        const Outcome run = RunBatch(QStringList { "tournament" } + Args(options)
            + QStringList { "--task-index", QString::number(task), "--task-count", "3", "--csv", part });
        QVERIFY2(run.code == 0, run.err.c_str());
        parts.prepend(part); // merged in any order
    }
    const Outcome merged = RunBatch(QStringList { "tournament", "merge" } + parts + files("merged"));
    QVERIFY2(merged.code == 0, merged.err.c_str());
    same("merged", "threads1");
    QVERIFY2(merged.out.find("rank") != std::string::npos, merged.out.c_str());

    // Two of the three parts are refused, naming what is missing.
    const Outcome short1 = RunBatch({ "tournament", "merge", parts[0], parts[1] });
    QCOMPARE(short1.code, 2);
    QVERIFY2(short1.err.find("in no part") != std::string::npos, short1.err.c_str());
}

void TestBatchTournament::resumeGoesOnFromACutPartialFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QStringList options { "tournament", "--strategies", "TT,WSLS,GTFT,D", "--turns", "60", "--noise", "0.05",
        "--repetitions", "5", "--threads", "2" };
    const QString whole = dir.filePath("whole.csv");
    QCOMPARE(RunBatch(options + QStringList { "--csv", whole }).code, 0);
    const QByteArray rows = ReadAll(whole);
    const QStringList lines = Lines(rows);
    // Four strategies with self-play, on by default, give 10 pairs. With 5 repetitions that is 50
    // rows and a header.
    QCOMPARE(lines.size(), 1 + 10 * 5);

    // A run stopped after 17 matches and half of the 18th.
    const QString csv = dir.filePath("rows.csv");
    QByteArray cut;
    // Index 0 is the header, so the loop copies it and 17 whole rows. The 20 characters of row 18
    // get no newline, as if the write had broken off in the middle of it.
    for (qsizetype k = 0; k <= 17; ++k)
        cut += lines[k].toUtf8() + '\n';
    cut += lines[18].left(20).toUtf8();
    {
        // The inner block closes the file at its end, so the bytes are on disk before the program
        // is started.
        QFile partial(csv + ".partial");
        QVERIFY(partial.open(QIODevice::WriteOnly));
        partial.write(cut);
    }
    // Without --resume an existing partial file stops the run. The next run still finds 17 matches
    // in it, which shows that the refusal left it untouched.
    const Outcome refused = RunBatch(options + QStringList { "--csv", csv });
    QCOMPARE(refused.code, 2);
    QVERIFY2(refused.err.find("--resume") != std::string::npos, refused.err.c_str());

    const Outcome resumed = RunBatch(options + QStringList { "--csv", csv, "--resume" });
    QVERIFY2(resumed.code == 0, resumed.err.c_str());
    QVERIFY2(resumed.err.find("17 of 50 matches kept") != std::string::npos, resumed.err.c_str());
    // Equality with the uninterrupted run covers the torn row too: it has to be played again, not
    // completed or kept as it was.
    QCOMPARE(ReadAll(csv), rows);
    QVERIFY(!QFile::exists(csv + ".partial"));

    // Another tournament's partial file is not gone on with.
    {
        QFile partial(csv + ".partial");
        QVERIFY(partial.open(QIODevice::WriteOnly));
        partial.write(cut);
    }
    const Outcome other = RunBatch(
        QStringList { "tournament", "--strategies", "TT,WSLS,GTFT,D", "--turns", "61", "--csv", csv, "--resume" });
    QCOMPARE(other.code, 2);
    QVERIFY2(other.err.find("another tournament") != std::string::npos, other.err.c_str());
}

void TestBatchTournament::aSignalKeepsTheFinishedMatchesForResume()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // 3,000 matches of 1,000 turns on one thread: blocks of 2,000 matches, so a signal
    // that is there from the start stops the run after its first block.
    const QStringList options { "tournament", "--strategies", "TT,R", "--turns", "1000", "--repetitions", "1000",
        "--threads", "1" };
    const QString whole = dir.filePath("whole.csv");
    QCOMPARE(RunBatch(options + QStringList { "--csv", whole }).code, 0);
    const QString csv = dir.filePath("rows.csv");
    // The run gets a pointer to this variable, so it has to outlive the RunBatchIn call.
    std::atomic<int> signal { SIGTERM };
    const Outcome stopped = RunBatchIn(options + QStringList { "--csv", csv, "--summary", dir.filePath("s.csv") },
        [&](Environment& env) { env.interrupted = &signal; });
    QCOMPARE(stopped.code, 128 + SIGTERM);
    QVERIFY2(stopped.err.find("2000 of 3000 matches are kept") != std::string::npos, stopped.err.c_str());
    QVERIFY(!QFile::exists(csv));
    QVERIFY(!QFile::exists(dir.filePath("s.csv")));
    // Only the first block is there, as whole rows under the header. The CSV and the summary do
    // not appear under their final names.
    QCOMPARE(Lines(ReadAll(csv + ".partial")).size(), 1 + 2000);

    const Outcome resumed = RunBatch(options + QStringList { "--csv", csv, "--resume" });
    QVERIFY2(resumed.code == 0, resumed.err.c_str());
    QCOMPARE(ReadAll(csv), ReadAll(whole));
}

void TestBatchTournament::badInputIsRefusedInOneLine_data()
{
    QTest::addColumn<QString>("options");
    // Only a fragment of the message is matched, so its wording may change around the option or
    // phrase given here.
    QTest::addColumn<QString>("names"); // what the message names
    QTest::newRow("one strategy") << "--strategies|TT" << "at least two strategies";
    QTest::newRow("no strategies") << "--turns|10" << "--strategies";
    // The two spellings differ only in case, so names have to be compared without regard to it.
    QTest::newRow("a strategy twice") << "--strategies|TT,tt" << "named twice";
    QTest::newRow("no turns") << "--strategies|C,D|--turns|0" << "--turns";
    QTest::newRow("negative turns") << "--strategies|C,D|--turns|-5" << "--turns";
    QTest::newRow("p = 0") << "--strategies|C,D|--prob-end|0" << "--prob-end";
    QTest::newRow("p above 1") << "--strategies|C,D|--prob-end|1.5" << "--prob-end";
    QTest::newRow("negative p") << "--strategies|C,D|--prob-end|-0.1" << "--prob-end";
    QTest::newRow("p with turns") << "--strategies|C,D|--prob-end|0.1|--turns|5" << "not both";
    QTest::newRow("unknown name") << "--strategies|C,XYZ" << "'XYZ' is not a strategy";
    QTest::newRow("memory-one with four chances") << "--strategies|C,M(1;1,0,1)" << "M(p0;pCC,pCD,pDC,pDD)";
    QTest::newRow("memory-one above 1") << "--strategies|C,M(1;1,0,1,2)" << "plain decimal from 0 to 1";
    QTest::newRow("memory-one unclosed") << "--strategies|C,M(1;1,0,1,0" << "not a strategy";
    QTest::newRow("noise above 0.5") << "--strategies|C,D|--noise|0.7" << "--noise";
    QTest::newRow("task index alone") << "--strategies|C,D|--task-index|1" << "--task-count";
    QTest::newRow("unknown option") << "--strategies|C,D|--games|5" << "'--games'";
}

void TestBatchTournament::badInputIsRefusedInOneLine()
{
    QFETCH(QString, options);
    QFETCH(QString, names);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const Outcome run = RunBatch(QStringList { "tournament" } + Args(options)
        + QStringList { "--csv", dir.filePath("m.csv"), "--summary", dir.filePath("s.csv") });
    QCOMPARE(run.code, 2);
    QVERIFY2(run.err.find(names.toStdString()) != std::string::npos, run.err.c_str());
    // One newline means one line of message, with no usage text after it.
    QCOMPARE(std::count(run.err.begin(), run.err.end(), '\n'), 1);
    QVERIFY(run.out.empty());
    // Hidden files are listed too, so a leftover temporary or partial file fails the test as much
    // as a finished one.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

// The guiless main creates a QCoreApplication, so the test needs no display. Because the Q_OBJECT
// class is defined in a .cpp file, its moc output has to be included after it.
QTEST_GUILESS_MAIN(TestBatchTournament)
#include "tst_batch_tournament.moc"
