// SPDX-License-Identifier: MIT
// velmora-batch in-process: the parts of tasks and their merge, resuming an interrupted run, and a write that fails.
#include "batch/BatchMain.h"
#include "batch/CommandLine.h"
#include "report/Summary.h"
#include "experiment/CsvFormat.h"
#include "experiment/AtomicFile.h"
#include "experiment/Experiment.h"
#include "tests/common/BatchRun.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace velmora;
using namespace velmora::batch;
using namespace velmora::experiment;
using namespace velmora::report;
using namespace velmora::testing;

// Runs velmora-batch inside the test process through RunBatch and RunBatchIn, and checks its exit
// code, its two output streams and the files it leaves, mostly byte for byte against an
// undisturbed run of the same options. A slot ending in _data supplies the rows for the slot it is
// named after. The usual path is to make a good file with a real run, damage or cut it, run again
// and compare. The first test keeps its files in the shared m_dir and empties it after each row;
// the later ones make a temporary folder of their own, so that they can check its whole listing.
class TestBatchFiles : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this slot once, ahead of the tests; a failure here skips them all.
    void initTestCase();

    void taskPartsMergeIntoTheSingleRun_data();
    void taskPartsMergeIntoTheSingleRun();
    void mergeRefusesPartsThatDoNotFit_data();
    void mergeRefusesPartsThatDoNotFit();
    void mergeRefusesArrowsWithoutTriangleMaps();
    void resumeKeepsCompleteUnitsAndDropsADamagedTail_data();
    void resumeKeepsCompleteUnitsAndDropsADamagedTail();
    void resumeRefusesAnotherRunsWork_data();
    void resumeRefusesAnotherRunsWork();
    void resumeChecksTheHeaderOfAPartialWithoutRows_data();
    void resumeChecksTheHeaderOfAPartialWithoutRows();
    void aPartialFileInUseIsRefused_data();
    void aPartialFileInUseIsRefused();
    void failedWriteExitsWith1AndKeepsTheOldFile_data();
    void failedWriteExitsWith1AndKeepsTheOldFile();
    void fullDiskKeepsTheFinishedReplicatesForResume_data();
    void fullDiskKeepsTheFinishedReplicatesForResume();
    void signalWhileTheReportsAreWrittenStopsTheRun_data();
    void signalWhileTheReportsAreWrittenStopsTheRun();
    void staleTemporariesOfTheOutputsAreRemoved_data();
    void staleTemporariesOfTheOutputsAreRemoved();
    void writersOfOnePathTakeTemporariesOfTheirOwn();
    void signalKeepsThePartialFileAndGivesTheCommandOnOneLine_data();
    void signalKeepsThePartialFileAndGivesTheCommandOnOneLine();

private:
    // Lives as long as the test object, so it is the same folder for all rows of a test. Whoever
    // writes here has to clean up before the next row starts.
    QTemporaryDir m_dir;
    QString path(const QString& name) const { return m_dir.filePath(name); }
};

void TestBatchFiles::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

void TestBatchFiles::taskPartsMergeIntoTheSingleRun_data()
{
    // One command line in a single string, its words separated by '|', because the populations
    // themselves contain commas and semicolons.
    QTest::addColumn<QString>("args");
    // Conditions in the sweep: a semicolon separates two populations, so "C=10,D=15;TT=20,R=5"
    // makes 2. The expected unit counts and the size of the summary are worked out from it.
    QTest::addColumn<int>("conditions");
    QTest::addColumn<QString>("lastColumn"); // of the CSV's header, before the window's
    QTest::addColumn<bool>("flow"); // the run and the merge draw arrows on the chart
    const QString common = "--population|C=10,D=15;TT=20,R=5|--games|700|--every|150|--evolve|--replicates|4|"
                           "--seed|11";
    // Without knobs the header ends in start_TTT; the window's column comes after it when --window
    // is given.
    QTest::newRow("the window's game") << common << 2 << "start_TTT" << false;
    QTest::newRow("arrows on the chart") << common << 2 << "start_TTT" << true;
    // The knobs' columns, and a part reader that takes them back; one value of each, as
    // the atlas page shows them.
    QTest::newRow("knobs") << common + "|--payoffs|7,5,1,2|--noise|0.02|--evolve-from|C,D,TT|--evolve-every|50" << 2
                           << "evolve_every" << false;
}

// Plays the sweep once whole and once as three tasks, merges the tasks' files and expects the four
// outputs and standard output to be identical to the whole run's. After that it merges with other
// windows, with parts that record none, and with a mixture of both.
void TestBatchFiles::taskPartsMergeIntoTheSingleRun()
{
    QFETCH(QString, args);
    QFETCH(int, conditions);
    QFETCH(QString, lastColumn);
    QFETCH(bool, flow);
    // The parts record --window, so that a merge without it summarises as the run did.
    const QStringList common = Args(args + "|--window|250");
    const QStringList arrows = flow ? QStringList { "--flow" } : QStringList {};
    // The reference for all the merges below: rows, chart, summary and page of the unsplit run.
    const Outcome single = RunBatch(common
        + QStringList { "--csv", path("single.csv"), "--svg", path("single.svg"), "--summary",
            path("single-s.csv"), "--html", path("single.html") }
        + arrows);
    QCOMPARE(single.code, 0);
    // Checks both ways that --flow decides about the arrows. Without this, a run and a merge that
    // both forgot them would still compare equal.
    QCOMPARE(ReadAll(path("single.svg")).contains("<g class=\"arrow\""), flow);

    QStringList parts;
    // Three tasks for 8 units, a number that does not divide evenly, so that the shares differ.
    // Task t runs on t + 1 threads, which makes the comparison with the single run also a check
    // that the number of threads leaves no mark on the rows.
    for (int t = 0; t < 3; ++t) {
        parts << path(QString("task-%1.csv").arg(t));
        const Outcome o = RunBatch(common
            + QStringList { "--task-index", QString::number(t), "--task-count", "3", "--threads",
                QString::number(t + 1), "--csv", parts.last() });
        QCOMPARE(o.code, 0);
        // The opening line counts conditions and replicates of the whole sweep, not of the task's
        // share.
        QVERIFY2(QString::fromStdString(o.out).startsWith(
                     QString("%1 conditions, seed 11, 4 replicates each, task %2 of 3").arg(conditions).arg(t)),
            o.out.c_str());
        // 4 units a condition, in shares that differ by at most one.
        QSet<QString> units;
        // Parsed as CSV and not split at commas, since a population such as C=10,D=15 has a comma
        // inside its field.
        const QList<QStringList> rows = ParseCsv(ReadAll(parts.last()));
        // The window is recorded in a column of its own at the very end, so the columns before it
        // keep their places whether or not it is there.
        QCOMPARE(rows.front().mid(rows.front().size() - 2), (QStringList { lastColumn, "window" }));
        QCOMPARE(rows.back().last(), QString("250"));
        // Starts at 1 to skip the header. A unit has a row for each sample, so the set folds them
        // to one key made of the condition and the first column, which tells the replicates of a
        // condition apart.
        for (qsizetype i = 1; i < rows.size(); ++i)
            units.insert(rows[i][ColCondition] + "/" + rows[i][0]);
        // With 2 conditions there are 8 units: 8 / 3 = 2 for each task and 8 % 3 = 2 left over,
        // which go to tasks 0 and 1. The shares are 3, 3 and 2.
        QCOMPARE(units.size(), 4 * conditions / 3 + (t < 4 * conditions % 3 ? 1 : 0));
    }
    // In any order of the parts, with the run's --window or none.
    for (const QStringList& order : { parts, QStringList { parts[2], parts[0], parts[1] } }) {
        // The parts in order are merged without --window and take it from their rows; the shuffled
        // parts are given the same 250 explicitly. Both have to come out alike.
        const QStringList window = order == parts ? QStringList {} : QStringList { "--window", "250" };
        const Outcome merged = RunBatch(QStringList { "merge" } + order
            + QStringList { "--csv", path("merged.csv"), "--svg", path("merged.svg"), "--summary",
                path("merged-s.csv"), "--html", path("merged.html") }
            + window + arrows);
        // Repeating the window the parts already record is no deviation, so merge has nothing to
        // say about it.
        QCOMPARE(merged.err, std::string());
        QCOMPARE(merged.code, 0);
        // Standard output is compared as well: a merge reports the sweep just as the run that
        // played it did.
        QCOMPARE(merged.out, single.out);
        QCOMPARE(ReadAll(path("merged.csv")), ReadAll(path("single.csv")));
        QCOMPARE(ReadAll(path("merged.svg")), ReadAll(path("single.svg")));
        QCOMPARE(ReadAll(path("merged-s.csv")), ReadAll(path("single-s.csv")));
        QCOMPARE(ReadAll(path("merged.html")), ReadAll(path("single.html")));
        // The header and one row for each condition, so 3 rows here: the replicates are summarised
        // together and not listed.
        QCOMPARE(ParseCsv(ReadAll(path("merged-s.csv"))).size(), 1 + conditions);
    }
    // Another window is an analysis choice: allowed, and said in one line.
    const QString summaryOf250 = QString::fromUtf8(ReadAll(path("single-s.csv")));
    // Writes the summary alone, with a window the parts do not record. This is accepted with exit
    // code 0, and the notice goes to standard error, where it does not mix with results.
    const Outcome other = RunBatch(
        QStringList { "merge" } + parts + QStringList { "--summary", path("other-s.csv"), "--window", "400" });
    QCOMPARE(other.code, 0);
    QCOMPARE(QString::fromStdString(other.err),
        QString("velmora-batch: merge: the summary's final window is 400 games (--window), the parts' runs used "
                "250 games\n"));
    const QList<QStringList> otherRows = ParseCsv(ReadAll(path("other-s.csv")));
    // Finds the column by its name, so the check does not depend on where the summary has it.
    QCOMPARE(otherRows[1][otherRows[0].indexOf("window_games")], QString("400"));
    // Parts without the record (a run without --window, or written before parts had
    // it) merge as before: --window chooses the final window of the summary.
    QStringList unrecorded;
    for (int t = 0; t < 2; ++t) {
        // Two tasks this time, played from args without the added --window. Their seed and
        // conditions are those of the parts above, so the games are the same and only the record
        // of the window differs.
        unrecorded << path(QString("plain-%1.csv").arg(t));
        QCOMPARE(RunBatch(Args(args)
                     + QStringList { "--task-index", QString::number(t), "--task-count", "2", "--csv", unrecorded.last() })
                     .code,
            0);
        // No --window means no window column at all, rather than an empty one.
        QCOMPARE(ParseCsv(ReadAll(unrecorded.last())).front().last(), lastColumn);
    }
    // Here --window supplies what the parts do not record, and the notice describes their own
    // choice in words, as there is no number to quote.
    const Outcome plain = RunBatch(
        QStringList { "merge" } + unrecorded + QStringList { "--summary", path("plain-s.csv"), "--window", "250" });
    QCOMPARE(plain.code, 0);
    QCOMPARE(QString::fromStdString(plain.err),
        QString("velmora-batch: merge: the summary's final window is 250 games (--window), the parts' runs used "
                "the last sampling interval\n"));
    // The window affects how games are summarised and not how they are played, so these parts with
    // 250 given at the merge yield the summary of the run that had 250 from the start.
    QCOMPARE(QString::fromUtf8(ReadAll(path("plain-s.csv"))), summaryOf250);
    // The last sampling interval given as its length (700 games sampled every 150: the
    // last 100) is no other window.
    const Outcome same = RunBatch(
        QStringList { "merge" } + unrecorded + QStringList { "--summary", path("same-s.csv"), "--window", "100" });
    // No notice: 700 games sampled every 150 have samples at 0, 150, 300, 450, 600 and 700, so the
    // last interval is 100 games long and equals the window asked for.
    QCOMPARE(same.code, 0);
    QCOMPARE(same.err, std::string());
    // Parts of runs with different windows make no one summary.
    const Outcome mixed = RunBatch(QStringList { "merge", parts[0], unrecorded[1], "--summary", path("mixed-s.csv") });
    QCOMPARE(mixed.code, 2);
    QVERIFY2(QString::fromStdString(mixed.err).contains(": window 0 differs from 250 in "), mixed.err.c_str());
    // m_dir outlives this row and the next one uses the same names. Outputs left here could stand
    // in for files that a later merge failed to write.
    for (const QString& name : QDir(m_dir.path()).entryList(QDir::Files))
        QVERIFY(QFile::remove(path(name)));
}

void TestBatchFiles::mergeRefusesPartsThatDoNotFit_data()
{
    // Names the damage that the test does to the second part or to the merge's options. A trailing
    // " newline-name" additionally renames that part.
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("message"); // a regular expression; @P@ is the second part's path

    // The two tasks share out the replicates, so without the second part replicate 1 of condition
    // 0 is the first unit that cannot be found.
    QTest::newRow("missing unit") << "missing"
                                  << "^merge: no part holds replicate 1 of condition 0 \\(population "
                                     "C=5,D=20, .*\\): a part is missing$";
    // The same path is given twice, hence one path in both places of the message.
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
    // A control character in the part's name is shown escaped: the message stays one line.
    QTest::newRow("truncated last line, a newline in the name") << "cut newline-name"
                                                                << "^@P@:9: the last line is cut short";
    QTest::newRow("junk bytes") << "junk"
                                << "^@P@:10: 1 fields where the header has 34";
    // The upper bound is the population's size: C=5 and D=20 are 25 agents.
    QTest::newRow("junk in a count") << "junk-count"
                                     << "^@P@:3: count_C 'x' is not a count from 0 to 25";
    // A sample covers 100 games with two moves each, 200 moves. 0.301 of them would be 60.2 moves,
    // which no count of moves can give.
    QTest::newRow("edited share") << "share"
                                  << "^@P@:3: cooperative_share '0.301' is no share of the 200 moves";
    QTest::newRow("edited starting count")
        << "start"
        << "^@P@:7: start_TT '24' is not the population's count of TT \\(25\\)";
    // The parts are untouched here; the option is what does not fit. 150 games would end in the
    // middle of a sampling interval of 100.
    QTest::newRow("window off the samples")
        << "window"
        << "^merge: --window: '150' is not allowed; allowed: the last games of whole sampling intervals, at "
           "most the game limit \\(with --every 100 and 300 games: 100, 200, ... 300\\)$";
    // Edits that keep every row well-formed: only the unit's digest tells.
    const QString digest
        = "^@P@:5: the rows of replicate 1 of condition 0 \\(lines 2 to 5\\) do not match their "
          "digest [0-9a-f]{16}: rows changed, added, dropped or reordered$";
    // This share is a possible one, so the check of single values that catches 0.301 lets it
    // through.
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
    // The seed of a replicate follows from the base seed, so a changed one can be named without
    // the digest, even if all rows of the unit agree on it.
    QTest::newRow("edited seed") << "edited-seed"
                                 << "^@P@:2: seed 12345 is not the seed of replicate 1 of condition 0";
    QTest::newRow("empty file") << "empty"
                                << "^@P@: the file is empty$";
    // Parts that are no CSV text as velmora-batch writes it, named for what they are.
    QTest::newRow("a directory") << "directory"
                                 << "^@P@: is a directory$";
    QTest::newRow("CRLF line endings")
        << "crlf"
        << "^@P@:1: has CRLF line endings \\(Windows\\); velmora-batch writes LF$";
    QTest::newRow("gzip-compressed") << "gzip"
                                     << "^@P@: is gzip-compressed; unpack it first$";
    // Three bytes and no line end, so the compression has to be recognised from the opening bytes
    // alone.
    QTest::newRow("gzip-compressed, its first bytes only") << "gzip-magic"
                                                          << "^@P@: is gzip-compressed; unpack it first$";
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

// Makes two good parts, damages the second as the row says, and merges. Whatever the damage, the
// merge has to end with exit code 2, one line on standard error, nothing on standard output and no
// new file in the folder.
void TestBatchFiles::mergeRefusesPartsThatDoNotFit()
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
        // Both parts are played with valid commands; for "seed" and "conditions" the second
        // command is simply another one, and its file needs no edit later.
        QString args = common + (t == 1 && fault == "seed" ? "6" : "5");
        // Exchanges the second population and keeps the number of conditions, so the parts look
        // alike in shape and differ in their experiment.
        if (t == 1 && fault == "conditions")
            args.replace("TT=25", "D=25");
        QCOMPARE(
            RunBatch(Args(args + "|--task-index|" + QString::number(t) + "|--csv|" + parts.last())).code, 0);
    }
    // The suffix is taken off, so that the chain of faults below sees plain "cut", and the path in
    // parts follows the rename. This comes before secondPath is taken.
    if (fault.endsWith(" newline-name")) {
        fault.chop(QString(" newline-name").size());
        const QString renamed = dir.filePath("part\n1.csv");
        QVERIFY(QFile::rename(parts[1], renamed));
        parts[1] = renamed;
    }
    // The second part holds replicate 1 of both conditions: lines 2-5 and 6-9.
    const QString secondPath = parts[1];
    QByteArray second = ReadAll(secondPath);
    // The header and two units of 4 rows each, at 0, 100, 200 and 300 games. The line numbers in
    // all the edits below rest on this.
    QCOMPARE(second.count('\n'), 9);
    const QByteArray header = second.left(second.indexOf('\n') + 1);
    // Offset of a line counted from 1 as in the messages: lineStart(1) is 0, and each further line
    // moves past one more line end. It reads the current text of second, so an offset taken before
    // an edit is not valid after it. The line has to exist, because a search that finds nothing
    // starts again at 0.
    const auto lineStart = [&](int line) {
        qsizetype at = 0;
        for (int i = 1; i < line; ++i)
            at = second.indexOf('\n', at) + 1;
        return at;
    };
    // Exchanges one field and leaves the rest of the text alone. It splits at every comma, quoted
    // or not, so a column number is right only if no field before it has a comma inside. That is
    // why the starting count is edited in the unit of TT=25.
    const auto replaceInLine = [&](int line, int column, const QByteArray& value) {
        const qsizetype start = lineStart(line);
        QList<QByteArray> fields = second.mid(start, second.indexOf('\n', start) - start).split(',');
        fields[column] = value;
        second = second.left(start) + fields.join(',') + second.mid(second.indexOf('\n', start));
    };
    // Edits the text in memory; faults without a branch here are made elsewhere and leave it as it
    // was. The two version edits also pass through Redigested, and the message expected for them
    // is about the version and not about a digest.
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
        // Rounding share * 200 gives back the whole number of moves. One move is then added below
        // one half and taken away otherwise, which keeps the result between 0 and 1: 0.3 is 60
        // moves and becomes 61 / 200 = 0.305, while 0.7 becomes 139 / 200 = 0.695.
        const double share = fields[ColShare].toDouble();
        replaceInLine(3, ColShare,
            QByteArray::fromStdString(Shortest((std::round(share * 200) + (share < 0.5 ? 1 : -1)) / 200)));
    } else if (fault == "counts-swapped")
        replaceInLine(2, ColCount, "20"), replaceInLine(2, ColCount + 1, "5"); // means 0 either way
    else if (fault == "mean") {
        const QList<QByteArray> fields
            = second.mid(lineStart(3), second.indexOf('\n', lineStart(3)) - lineStart(3)).split(',');
        // Written by Shortest like the share above, so the field looks like a number velmora-batch
        // could have written and its form gives nothing away.
        replaceInLine(3, ColMean, QByteArray::fromStdString(Shortest(fields[ColMean].toDouble() + 1)));
    } else if (fault == "row-dropped")
        second = second.left(lineStart(3)) + second.mid(lineStart(4));
    else if (fault == "rows-swapped")
        second = second.left(lineStart(3)) + second.mid(lineStart(4), lineStart(5) - lineStart(4))
            + second.mid(lineStart(3), lineStart(4) - lineStart(3)) + second.mid(lineStart(5));
    else if (fault == "edited-seed") {
        // All four rows of the first unit get the same wrong seed; changing a single one would
        // make the rows disagree with each other, which is another fault.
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
    else if (fault == "crlf")
        second.replace("\n", "\r\n");
    else if (fault == "gzip" || fault == "gzip-magic") {
        // A real gzip packs the part: it reads standard input, writes to standard output with -c,
        // and with -n stores neither a name nor a time.
        QProcess gzip;
        gzip.start("gzip", { "-n", "-c" });
        QVERIFY(gzip.waitForStarted(60000));
        gzip.write(second);
        // gzip ends when its input ends. With the channel left open, the wait below would run into
        // its timeout.
        gzip.closeWriteChannel();
        QVERIFY(gzip.waitForFinished(60000));
        QCOMPARE(gzip.exitCode(), 0);
        second = gzip.readAllStandardOutput();
        // Makes sure that the text really is gzip's format, recognised by its first two bytes,
        // before merge is asked to recognise it.
        QVERIFY(second.startsWith("\x1f\x8b"));
        if (fault == "gzip-magic")
            second.truncate(3); // no line end: the reader's first line is all of it
    }
    if (fault == "directory") {
        // The directory takes the very path of the part, so the arguments of the merge stay the
        // same as for the other faults.
        QVERIFY(QFile::remove(secondPath));
        QVERIFY(QDir().mkdir(secondPath));
    } else {
        // The file is closed at the end of this block, which puts the bytes in place before merge
        // reads them.
        QFile f(secondPath);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(second), second.size());
    }

    // Taken after the damage is done and before the merge, so any difference afterwards is the
    // merge's doing.
    const QStringList before = QDir(dir.path()).entryList(QDir::Files);
    // Asks for three outputs at once, so the listing at the end shows that a refusal comes before
    // any of them is made.
    const Outcome o = RunBatch(QStringList { "merge" } + parts
        + QStringList { "--csv", dir.filePath("m.csv"), "--svg", dir.filePath("m.svg"), "--summary",
            dir.filePath("m-s.csv") }
        + (fault == "window" ? QStringList { "--window", "150" } : QStringList())
        + (fault == "diff" ? QStringList { "--chart-diff", "memory", "--html", dir.filePath("m.html") }
                           : QStringList()));
    QCOMPARE(o.code, 2);
    QCOMPARE(o.out, std::string());
    QString err = QString::fromStdString(o.err);
    // One line even for the part with a newline in its name; an unescaped name would make it two.
    QVERIFY2(
        err.startsWith("velmora-batch: ") && err.endsWith('\n') && err.count('\n') == 1, qPrintable(err));
    // Takes off "velmora-batch: ", which is 15 characters, and the final line end, so that ^ and $
    // in the patterns stand for the ends of the message proper.
    err = err.mid(15).chopped(1);
    // The line end in the name is first turned into a backslash and an n, as the message shows it.
    // Only then is the path escaped for the pattern, where its dots and the backslash would
    // otherwise have a meaning.
    message.replace("@P@", QRegularExpression::escape(QString(secondPath).replace("\n", "\\n")));
    QVERIFY2(err.contains(QRegularExpression(message)), qPrintable(err + "\n  does not match\n" + message));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), before); // nothing written, no temporary left
}

// The parts decide whether the chart has triangle maps: merge checks --flow once it has
// read them, and leaves no chart behind.
void TestBatchFiles::mergeRefusesArrowsWithoutTriangleMaps()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString part = dir.filePath("part.csv");
    // Each of the two populations consists of one strategy, so the sweep has no triangle to draw.
    // The part itself is a good one.
    QCOMPARE(RunBatch({ "--population", "C=25;D=25", "--games", "100", "--csv", part }).code, 0);
    const Outcome o = RunBatch({ "merge", part, "--svg", dir.filePath("m.svg"), "--flow" });
    QCOMPARE(o.code, 2);
    QCOMPARE(QString::fromStdString(o.err),
        QString("velmora-batch: merge: --flow: needs triangle maps, a sweep over three or more strategies "
                "sharing the agents (like --population-grid 5 --grid-letters C,D,TT)\n"));
    // The part is the only file, so neither the chart nor a temporary for it was left.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList { "part.csv" });
}

void TestBatchFiles::resumeKeepsCompleteUnitsAndDropsADamagedTail_data()
{
    // Names the place where the reference run's rows are cut, or what is put after them. A
    // trailing " knobs" plays with more options, whose rows have more columns.
    QTest::addColumn<QString>("cut");
    // The sweep is 2 conditions with 4 replicates each, hence 8. A unit counts as kept only with
    // all of its rows.
    QTest::addColumn<int>("kept"); // units kept, of 8
    QTest::addColumn<bool>("damaged"); // the resume says it dropped something

    QTest::newRow("empty file") << "empty" << 0 << false;
    QTest::newRow("inside the header") << "header-part" << 0 << false;
    QTest::newRow("header only") << "header" << 0 << false;
    // No unit is complete here either, but unlike in the three rows above, the start of a row is
    // thrown away, and the resume says so.
    QTest::newRow("inside the first row") << "first-row" << 0 << true;
    QTest::newRow("after two units") << "units-2" << 2 << false;
    QTest::newRow("inside a row of the fourth unit") << "mid-row" << 3 << true;
    QTest::newRow("at a line end inside the fourth unit") << "mid-unit" << 3 << true;
    // The last row lacks just its line end. That is enough for its unit to be played again: 7
    // kept, although all of its digits are there.
    QTest::newRow("one byte short") << "byte-short" << 7 << true;
    QTest::newRow("junk after three units") << "junk" << 3 << true;
    QTest::newRow("zeros after three units, as after a power cut") << "zeros" << 3 << true;
    // Nothing remains to be played, and the resume has to write the reports from the kept rows
    // alone.
    QTest::newRow("every unit") << "all" << 8 << false;
    // Rows with the knobs' columns, whose header is longer.
    QTest::newRow("knobs: inside the header") << "header-part knobs" << 0 << false;
    QTest::newRow("knobs: inside a row of the fourth unit") << "mid-row knobs" << 3 << true;
    QTest::newRow("knobs: every unit") << "all knobs" << 8 << false;
}

// Plays a reference run, puts a cut copy of its rows where an interrupted run would leave them,
// and resumes. The rows, summary and chart have to equal those of the reference, wherever the cut
// was.
void TestBatchFiles::resumeKeepsCompleteUnitsAndDropsADamagedTail()
{
    QFETCH(QString, cut);
    QFETCH(int, kept);
    QFETCH(bool, damaged);

    const bool knobs = cut.endsWith(" knobs");
    // With the suffix removed, the comparisons below work for both kinds of rows.
    cut.remove(" knobs");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString options = QString("--population|C=5,D=20;TT=25|--games|400|--every|50|--replicates|4|--evolve|--seed|9")
        + (knobs ? "|--evolve-from|C,D,TT|--evolve-every|30" : "");
    // The same three outputs under another base name, so the reference and the resumed run can
    // share a folder and differ in nothing else.
    const auto files = [&](const QString& name) {
        return "|--csv|" + dir.filePath(name + ".csv") + "|--summary|" + dir.filePath(name + "-s.csv")
            + "|--svg|" + dir.filePath(name + ".svg");
    };
    const Outcome ref = RunBatch(Args(options + files("ref")));
    QCOMPARE(ref.code, 0);
    const QByteArray rows = ReadAll(dir.filePath("ref.csv"));
    // Length of the header with its line end, and so the offset of the first row.
    const qsizetype header = rows.indexOf('\n') + 1;
    // The end of unit k (1-based): each unit has 9 rows (0, 50, ..., 400 games).
    const auto unitEnd = [&](int k) {
        // Passes 9 line ends for each unit. unitEnd(0) would be the header's end, and unitEnd(8)
        // is the end of the file.
        qsizetype at = header;
        for (int i = 0; i < 9 * k; ++i)
            at = rows.indexOf('\n', at) + 1;
        return at;
    };
    QByteArray partial;
    // The cuts at 250 bytes past unitEnd(3) lie in the fourth unit. "mid-row" stops right there,
    // while "mid-unit" goes on to the end of that line, so its rows are all whole but the unit
    // lacks its later samples.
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
        // The name is that of the --csv file with .partial added, which is where --resume looks.
        // The block closes the file before the run opens it.
        QFile f(dir.filePath("run.csv.partial"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(partial), partial.size());
    }

    const Outcome run = RunBatch(Args(options + files("run") + "|--resume"));
    QCOMPARE(run.code, 0);
    const QString err = QString::fromStdString(run.err);
    // For an empty file and a torn header no line about kept replicates is asked for; these two
    // rows check only that the run succeeds and its outputs are right.
    if (cut != "empty" && cut != "header-part") {
        QVERIFY2(err.contains(QString("resuming from '%1': %2 of 8 replicates kept, %3 to play")
                                  .arg(dir.filePath("run.csv.partial"))
                                  .arg(kept)
                                  .arg(8 - kept)),
            qPrintable(err));
        // Checked in both directions: a cut between units loses nothing, and then the resume must
        // not claim that it dropped something.
        QCOMPARE(err.contains("dropped what followed them"), damaged);
    }
    // Kept units and newly played ones form one file that cannot be told from the reference, down
    // to the order of the rows.
    QCOMPARE(ReadAll(dir.filePath("run.csv")), rows);
    QCOMPARE(ReadAll(dir.filePath("run-s.csv")), ReadAll(dir.filePath("ref-s.csv")));
    QCOMPARE(ReadAll(dir.filePath("run.svg")), ReadAll(dir.filePath("ref.svg")));
    // The two runs were given different names for the summary, so the name is made the same before
    // the texts are compared.
    QCOMPARE(
        QString::fromStdString(run.out).replace("run-s.csv", "ref-s.csv"), QString::fromStdString(ref.out));
    // Once the run is complete its rows are in run.csv, and a partial file left behind would stand
    // in the way of the next run.
    QVERIFY(!QFile::exists(dir.filePath("run.csv.partial")));
}

void TestBatchFiles::resumeRefusesAnotherRunsWork_data()
{
    // Empty stands for a file that no run wrote.
    QTest::addColumn<QString>("writer"); // the options that wrote the partial file
    QTest::addColumn<QString>("resumer");
    QTest::addColumn<QString>("message");

    // Ends in "3|", the value of --replicates and a separator, which one row below takes off with
    // chopped(2) to put "4|" there instead.
    const QString sweep = "--population|C=5,D=20;TT=25|--games|300|--every|100|--replicates|3|";
    // The seed is part of what identifies an experiment, so another seed shows as two different
    // ids.
    QTest::newRow("another seed") << sweep + "--seed|1" << sweep + "--seed|2|--resume"
                                  << "belongs to experiment [0-9a-f]{16}, this command is [0-9a-f]{16}";
    QTest::newRow("other conditions") << sweep + "--seed|1" << sweep + "--seed|1|--evolve|--resume"
                                      << "belongs to experiment";
    QTest::newRow("more replicates") << sweep + "--seed|1" << sweep.chopped(2) + "4|--seed|1|--resume"
                                     << "has 3 replicates, this command 4";
    // The rows record the window, so the file would mix two.
    QTest::newRow("another window") << sweep + "--seed|1|--window|200" << sweep + "--seed|1|--window|100|--resume"
                                    << "was written with --window 200, this command has 100";
    // Both commands belong to the same experiment, so the id cannot tell them apart. What does is
    // the first unit: task 0 of 2 begins with replicate 0 of condition 0 and task 1 with replicate
    // 1.
    QTest::newRow("another task") << sweep + "--task-index|0|--task-count|2"
                                  << sweep + "--task-index|1|--task-count|2|--resume"
                                  << "holds replicate 0 of condition 0 at line 2 where this command plays "
                                     "replicate 1 of condition 0 \\(another --task-index";
    // The very same command is refused too: without --resume an unfinished run's rows are not
    // overwritten.
    QTest::newRow("without --resume")
        << sweep + "--seed|1" << sweep + "--seed|1"
        << "holds the replicates of an unfinished run; to go on with it, run the same "
           "command with --resume";
    QTest::newRow("not a file of velmora-batch") << "" << sweep + "--resume"
                                                 << "not the header row velmora-batch writes";
}

// Leaves a partial file written under one set of options and runs another command on it. The
// refusal must come with exit code 2 and one line, and must not change a byte of the file, since
// it may be the only copy of someone's finished replicates.
void TestBatchFiles::resumeRefusesAnotherRunsWork()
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
        // The rows are made under another name by a run that finishes, and then copied in part to
        // the partial file's name.
        QByteArray rows = ReadAll(dir.filePath("w.csv"));
        qsizetype at = rows.indexOf('\n') + 1;
        // 12 rows are three units of 4 samples, at 0, 100, 200 and 300 games.
        for (int i = 0; i < 12; ++i)
            at = rows.indexOf('\n', at) + 1;
        QFile f(partial);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Adds 30 bytes of the next row. For the writer with --task-count 2 nothing follows: its
        // share of the 6 units is 3, so left() simply returns the whole text.
        f.write(rows.left(at + 30));
        // Leaves the partial file alone in the folder, which the listing at the end relies on.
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
    // Neither rows nor chart, and no temporary of either.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList { "x.csv.partial" });
}

void TestBatchFiles::resumeChecksTheHeaderOfAPartialWithoutRows_data()
{
    QTest::addColumn<QString>("writer"); // the kind of run that wrote the header
    QTest::addColumn<QString>("resumer"); // the kind of run that resumes

    // The knobs and the window each add columns of their own, so these are four different headers.
    const QStringList kinds { "plain", "knobs", "window", "knobs and window" };
    for (const QString& writer : kinds) {
        // 16 pairs, of which the 4 with equal kinds are resumed and the 12 others refused.
        for (const QString& resumer : kinds)
            QTest::newRow(qPrintable(writer + " header, " + resumer + " command")) << writer << resumer;
    }
}

// With no row in the file there is no experiment id, seed or window value to compare. The header's
// columns are the only evidence of which run wrote it, and a header that does not fit must not get
// rows of another shape under it.
void TestBatchFiles::resumeChecksTheHeaderOfAPartialWithoutRows()
{
    QFETCH(QString, writer);
    QFETCH(QString, resumer);

    // Turns a kind into a command. "knobs and window" contains both words and therefore gets both
    // options; "plain" gets neither.
    const auto options = [](const QString& kind) {
        QString o = "--population|C=5,D=20;TT=25|--games|200|--every|50|--replicates|2|--seed|5";
        if (kind.contains("knobs"))
            o += "|--noise|0.01";
        if (kind.contains("window"))
            o += "|--window|100";
        return o;
    };
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The header of the writer's run alone, as a run stopped before its first row leaves it.
    const QString whole = dir.filePath("whole.csv");
    QCOMPARE(RunBatch(Args(options(writer) + "|--csv|" + whole)).code, 0);
    const QByteArray rows = ReadAll(whole);
    const QByteArray header = rows.left(rows.indexOf('\n') + 1);
    // The complete file has served for its header and, in rows, as the reference; it must not show
    // up in the listing below.
    QVERIFY(QFile::remove(whole));
    const QString partial = dir.filePath("x.csv.partial");
    {
        QFile f(partial);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(header), header.size());
    }

    const Outcome o = RunBatch(Args(options(resumer) + "|--csv|" + dir.filePath("x.csv") + "|--resume"));
    const QString err = QString::fromStdString(o.err);
    // Equal kinds mean the same command, so the resumed run has to end with the rows of the
    // complete one, under a header that is there once.
    if (writer == resumer) {
        QVERIFY2(o.code == 0, qPrintable(err));
        QCOMPARE(ReadAll(dir.filePath("x.csv")), rows);
        QVERIFY(!QFile::exists(partial));
        return;
    }
    QCOMPARE(o.code, 2);
    // Only the start and the end of the message are fixed. The middle, which tells the two headers
    // apart, depends on the pair of kinds.
    QVERIFY2(err.startsWith("velmora-batch: --resume: '" + partial + "' has the header of a run ")
            && err.endsWith("; '" + partial + "' is left as it is\n") && err.count('\n') == 1,
        qPrintable(err));
    QCOMPARE(ReadAll(partial), header);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList { "x.csv.partial" });
}

void TestBatchFiles::aPartialFileInUseIsRefused_data()
{
    // With 0 the partial file is wholly empty, without even a header, as it is right after another
    // run has created it.
    QTest::addColumn<int>("units"); // complete units in the partial file
    QTest::addColumn<bool>("resume");

    QTest::newRow("a second run, the partial file just made") << 0 << false;
    QTest::newRow("a second --resume") << 2 << true;
}

// The test holds the lock a run takes, as another run writing the file would; in one
// process the holder's id cannot be told (the tag is a POSIX lock, never one's own
// conflict), so the message names none. tests/batch/one_writer.sh has two processes.
void TestBatchFiles::aPartialFileInUseIsRefused()
{
    QFETCH(int, units);
    QFETCH(bool, resume);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // 2 populations with 2 replicates are 4 units, so 2 complete ones leave work for the resumed
    // run.
    const QString settings = "--population|C=5,D=20;TT=25|--games|300|--every|100|--replicates|2|--seed|2";
    const QString options = settings + "|--csv|" + dir.filePath("x.csv") + "|--summary|"
        + dir.filePath("x-s.csv") + (resume ? "|--resume" : "");
    QCOMPARE(
        RunBatch(Args(settings + "|--csv|" + dir.filePath("w.csv") + "|--summary|" + dir.filePath("w-s.csv")))
            .code,
        0);
    const QByteArray rows = ReadAll(dir.filePath("w.csv"));
    // For 2 units the end lies after the header and 8 rows, 4 for each unit; for 0 it stays at the
    // start of the text.
    qsizetype end = units == 0 ? 0 : rows.indexOf('\n') + 1;
    for (int i = 0; i < 4 * units; ++i)
        end = rows.indexOf('\n', end) + 1;
    const QString partial = dir.filePath("x.csv.partial");
    {
        QFile f(partial);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(rows.left(end)), end);
    }
    // Taken with the partial file in place and compared after the refused run, which must add
    // nothing.
    const QStringList before = QDir(dir.path()).entryList(QDir::Files);
    {
        // Opened for writing as well, because a write lock needs a descriptor that can write.
        // O_CLOEXEC keeps it, and the lock with it, from any program started meanwhile.
        const int fd = ::open(QFile::encodeName(partial).constData(), O_RDWR | O_CLOEXEC);
        QVERIFY(fd >= 0);
        // Zeroed first: l_start then is 0, and l_pid has to be 0 for this kind of lock. With l_len
        // 1 the lock covers the first byte, which may be locked even while the file is empty.
        struct flock hold = {};
        hold.l_type = F_WRLCK;
        hold.l_whence = SEEK_SET;
        hold.l_len = 1;
        // An F_OFD_SETLK lock belongs to the open file and not to the process, so it conflicts
        // with another open of the same file in this very process. The result is kept in a
        // variable and checked after the close, as a failing check returns at once and would leave
        // the descriptor open.
        const bool held = ::fcntl(fd, F_OFD_SETLK, &hold) == 0;
        // Runs while fd is open; closing it is what lets the lock go.
        const Outcome o = RunBatch(Args(options));
        ::close(fd);
        QVERIFY(held);
        QCOMPARE(o.code, 2);
        QCOMPARE(o.out, std::string());
        // The same message for both rows: a file in use is reported ahead of the question whether
        // --resume was given.
        QCOMPARE(QString::fromStdString(o.err),
            "velmora-batch: --csv: '" + partial
                + "' is being written by another process; wait for it to end, or stop it and go on with "
                  "--resume\n");
        // The run that is refused must not have cut or extended the file, for its rows belong to
        // the other writer.
        QCOMPARE(ReadAll(partial), rows.left(end));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), before);
    }
    // The lock let go, the same command goes on (or, a new run, is told of the file).
    const Outcome after = RunBatch(Args(options));
    // The refused attempt did no lasting harm: the same resume now completes, with the rows and
    // the summary of the undisturbed run.
    if (resume) {
        QCOMPARE(after.code, 0);
        QCOMPARE(ReadAll(dir.filePath("x.csv")), rows);
        QCOMPARE(ReadAll(dir.filePath("x-s.csv")), ReadAll(dir.filePath("w-s.csv")));
    } else {
        // A new run still may not take the file, now for the other reason, that it may hold
        // unfinished work.
        QCOMPARE(after.code, 2);
        QVERIFY2(after.err.find("holds the replicates of an unfinished run") != std::string::npos,
            after.err.c_str());
    }
}

void TestBatchFiles::failedWriteExitsWith1AndKeepsTheOldFile_data()
{
    QTest::addColumn<QString>("args");
    // The option, not the path, as the message names the option whose file could not be written.
    QTest::addColumn<QString>("file"); // the one that fails
    QTest::addColumn<int>("limit"); // bytes that can be written; -1: as many as the file takes
    // A run's rows: "K of N" replicates kept in "<file>.partial", or in "rows.csv.partial"
    // where the rows go to @ROWS@; else nothing is kept.
    QTest::addColumn<QString>("kept");

    // 10 bytes do not hold the header, so no replicate can be kept; the message still gives the
    // count and the command.
    QTest::newRow("csv, at the header") << "--games|500|--csv|@F@"
                                        << "--csv" << 10 << "0 of 1";
    // A sample after every game makes each replicate so long that 100000 bytes end within the
    // first one, hence 0 of 3.
    QTest::newRow("csv, after some rows") << "--games|20000|--every|1|--replicates|3|--csv|@F@"
                                          << "--csv" << 100000 << "0 of 3";
    // Without --csv no rows are stored, so there is nothing to go on with and the message ends
    // after the reason.
    QTest::newRow("chart") << "--games|500|--svg|@F@"
                           << "--svg" << 1000 << "";
    QTest::newRow("summary file") << "--games|500|--summary|@F@"
                                  << "--summary" << 100 << "";
    // The chart or the page fails once every replicate is in the rows' partial file, which
    // stays for --resume to write the reports from.
    QTest::newRow("chart, the rows in a file") << "--games|500|--replicates|2|--csv|@ROWS@|--svg|@F@"
                                               << "--svg" << 3000 << "2 of 2";
    // A grid in steps of 25 puts all 25 agents on one of the three strategies, which gives 3
    // conditions and so 3 replicates.
    QTest::newRow("atlas page, the rows in a file")
        << "--population-grid|25|--grid-letters|C,D,TT|--games|100|--csv|@ROWS@|--html|@F@"
        << "--html" << 10000 << "3 of 3";
    QTest::newRow("merge, csv") << "merge|@PART@|--csv|@F@"
                                << "--csv" << 1000 << "";
    QTest::newRow("merge, chart") << "merge|@PART@|--svg|@F@"
                                  << "--svg" << 1000 << "";
    // A real full device, written in place as a stream: the system's reason, not the hook's.
    QTest::newRow("chart to /dev/full") << "--games|500|--svg|/dev/full"
                                        << "--svg" << -1 << "";
    QTest::newRow("summary file to /dev/full") << "--games|500|--summary|/dev/full"
                                               << "--summary" << -1 << "";
    QTest::newRow("merge, csv to /dev/full") << "merge|@PART@|--csv|/dev/full"
                                             << "--csv" << -1 << "";
}

// Lets one output of a run or a merge run out of room. Expected are exit code 1, the system's
// reason, and the old file under the output's name unchanged; where rows were kept, the command in
// the message is then carried out with room again.
void TestBatchFiles::failedWriteExitsWith1AndKeepsTheOldFile()
{
    QFETCH(QString, args);
    QFETCH(QString, file);
    QFETCH(int, limit);
    QFETCH(QString, kept);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString part = dir.filePath("part.csv");
    // Used by the merge rows but made for all of them, so part.csv is in each expected listing.
    QCOMPARE(RunBatch(Args("--games|3000|--every|10|--replicates|2|--csv|" + part)).code, 0);
    const QString out = dir.filePath("out");
    {
        // An earlier result under the output's name. The new text goes to another file first, so a
        // failure on the way must leave this one whole.
        QFile f(out);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("what was there before\n");
    }
    // Has to be read before the next line replaces the placeholder.
    const bool rows = args.contains("@ROWS@");
    args.replace("@F@", out).replace("@PART@", part).replace("@ROWS@", dir.filePath("rows.csv"));
    const Outcome o = RunBatch(Args(args), limit);
    // 1 is for a failure while working; the refusals in the other tests end with 2.
    QCOMPARE(o.code, 1);
    QCOMPARE(o.out, std::string());
    const QString written = args.contains("/dev/full") ? "/dev/full" : out;
    const QString partial = rows ? "rows.csv.partial" : "out.partial";
    // Names the path the user gave, not the temporary or partial file that was really being
    // written.
    QString message = "velmora-batch: " + file + ": writing '" + written + "' failed: No space left on device";
    if (!kept.isEmpty())
        message += "; " + kept + " replicates are kept in '" + dir.filePath(partial)
            + "'; free some space, then go on with them:\n  velmora-batch " + Args(args).join(' ')
            + " --resume";
    QCOMPARE(QString::fromStdString(o.err), message + "\n");
    QCOMPARE(ReadAll(out), QByteArray("what was there before\n"));
    // Listed in the order of the folder listing, by name: out.partial comes between out and
    // part.csv, rows.csv.partial after both. Hence the positions 1 and 2.
    QStringList files { "out", "part.csv" };
    if (!kept.isEmpty())
        files.insert(rows ? 2 : 1, partial);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), files);
    if (kept.isEmpty())
        return;
    // With room again, the command given goes on and ends complete.
    const Outcome resumed = RunBatch(Args(args) + QStringList { "--resume" });
    QCOMPARE(resumed.code, 0);
    QVERIFY2(
        resumed.err.find(kept.toStdString() + " replicates kept") != std::string::npos, resumed.err.c_str());
    QVERIFY(!QFile::exists(dir.filePath(partial)));
    // The old text is replaced now that the output could be completed.
    QVERIFY(ReadAll(out) != QByteArray("what was there before\n"));
}

void TestBatchFiles::fullDiskKeepsTheFinishedReplicatesForResume_data()
{
    // The hook works for any user and fails at an exact byte; the tmpfs needs the right to mount,
    // and brings in the system's buffers and pages.
    QTest::addColumn<bool>("tmpfs"); // a real file system that fills, else the write-limit hook
    // The room there is, as a share of the whole CSV file: the hook's limit, or the file
    // system's size in whole pages.
    QTest::addColumn<double>("room");

    QTest::newRow("hook, in the header") << false << 0.0001;
    // With 6 units of about equal length, 0.45 of the file is 2.7 units and ends in the third;
    // 0.95 is 5.7 and ends in the sixth.
    QTest::newRow("hook, in the third replicate") << false << 0.45;
    QTest::newRow("hook, in the last replicate") << false << 0.95;
    QTest::newRow("tmpfs, in the third replicate") << true << 0.45;
    QTest::newRow("tmpfs, in the last replicate") << true << 0.95;
    // Most likely in the rows stdio still holds once every replicate is played.
    QTest::newRow("tmpfs, in the last page") << true << 0.9999;
}

// Fills the disk in the middle of a sweep, then checks that the partial file ends exactly after
// the last replicate counted as kept, and that a resume with more room yields the file of an
// uninterrupted run.
void TestBatchFiles::fullDiskKeepsTheFinishedReplicatesForResume()
{
    QFETCH(bool, tmpfs);
    QFETCH(double, room);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // 2 conditions with 3 replicates are 6 units, and 3000 games sampled every 10 give 301 rows
    // each, the one at 0 games included.
    const QString options = "--population|C=5,D=20;TT=25|--games|3000|--every|10|--replicates|3|--seed|3";
    const Outcome ref = RunBatch(Args(options + "|--csv|" + dir.filePath("ref.csv") + "|--summary|"
        + dir.filePath("ref-s.csv")));
    QCOMPARE(ref.code, 0);
    const QByteArray rows = ReadAll(dir.filePath("ref.csv"));
    // Where each unit's rows end (the header first): 301 rows a unit.
    QList<qsizetype> ends { rows.indexOf('\n') + 1 };
    // Steps from line end to line end with n counting rows from 1, and notes the offset after rows
    // 301, 602 and so on. After the last line end the search returns -1, at becomes 0, and the
    // loop stops.
    for (qsizetype at = ends.front(), n = 1; (at = rows.indexOf('\n', at) + 1) > 0; ++n) {
        if (n % 301 == 0)
            ends << at;
    }
    // The header's end and 6 units' ends, so ends[k] is the length of a file with k whole
    // replicates.
    QCOMPARE(ends.size(), 7);
    qsizetype bytes = static_cast<qsizetype>(static_cast<double>(rows.size()) * room);
    // A tmpfs gives out whole pages, so the size is rounded down: 10000 bytes become 8192. At
    // least one page is kept, as a tmpfs mounted with size 0 has no limit at all.
    if (tmpfs)
        bytes = std::max<qsizetype>(bytes / 4096 * 4096, 4096);
    // Replicates that fit whole; the hook lets through every piece of rows before the one
    // that does not fit, and a piece holds the rows of one replicate.
    const auto fit = std::upper_bound(ends.begin() + 1, ends.end(), bytes) - ends.begin() - 1;
    // The search finds the first unit end beyond bytes: between ends[2] and ends[3] it stops at
    // index 3, and one less gives 2 units that fit. Fewer than 6 must fit, or the run would not
    // fail at all.
    QVERIFY(fit < 6);

    const QString folder = dir.filePath("disk");
    QVERIFY(QDir().mkdir(folder));
    // Unmounts when the test is left by any way, including a failed check that returns early. It
    // is declared after dir and so destroyed before it, which lets dir delete an ordinary empty
    // folder instead of a mount point.
    struct Unmount
    {
        QByteArray path;
        ~Unmount()
        {
            // With MNT_DETACH the mount leaves the folder at once, even if something still has a
            // file open on it. An empty path means that nothing was mounted.
            if (!path.isEmpty())
                ::umount2(path.constData(), MNT_DETACH);
        }
    } unmount;
    if (tmpfs) {
        // The mount option is in bytes, the same number that the hook would get as its limit.
        const QByteArray size = "size=" + QByteArray::number(bytes);
        if (::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0, size.constData()) != 0)
            QSKIP(qPrintable(QString("cannot mount a tmpfs to fill (%1): needs root or CAP_SYS_ADMIN")
                                 .arg(std::strerror(errno))));
        // Set only after the mount has succeeded, so the destructor does not try to unmount a
        // plain folder.
        unmount.path = QFile::encodeName(folder);
    }
    const QString csv = folder + "/run.csv";
    // The summary lies outside the small disk, so the rows are the one output that can run out of
    // room.
    const QStringList args = Args(options + "|--csv|" + csv + "|--summary|" + dir.filePath("run-s.csv"));
    // On the tmpfs the hook is switched off with -1, and the error has to come from the file
    // system itself.
    const Outcome full = RunBatch(args, tmpfs ? -1 : bytes);
    QCOMPARE(full.code, 1);
    QCOMPARE(full.out, std::string());
    // The number of kept replicates is captured, not fixed, because on the tmpfs it depends on
    // what had left the buffer. The population appears in quotes, since its semicolon would end
    // the command in a shell.
    const QRegularExpression said("^velmora-batch: --csv: writing '" + QRegularExpression::escape(csv)
        + "' failed: No space left on device; ([0-6]) of 6 replicates are kept in '"
        + QRegularExpression::escape(csv) + ".partial'; free some space, then go on with them:\n  "
        + QRegularExpression::escape("velmora-batch --population 'C=5,D=20;TT=25' --games 3000 --every 10 "
                                     "--replicates 3 --seed 3 --csv "
            + csv + " --summary " + dir.filePath("run-s.csv") + " --resume")
        + "\n$");
    const QRegularExpressionMatch match = said.match(QString::fromStdString(full.err));
    QVERIFY2(match.hasMatch(), full.err.c_str());
    const int kept = match.captured(1).toInt();
    // The partial file holds the header and exactly the replicates it says, as the
    // uninterrupted run wrote them: nothing cut, nothing after them.
    QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList { "run.csv.partial" });
    const QByteArray partial = ReadAll(csv + ".partial");
    // ends[0] is the header alone, the right length for 0 kept. If not even the header fitted, the
    // partial file may also be empty.
    QCOMPARE(partial, kept == 0 && partial.isEmpty() ? QByteArray() : rows.left(ends[kept]));
    // On a real disk stdio's buffer may not have reached it: fewer, never more.
    if (tmpfs)
        QVERIFY2(kept <= fit, qPrintable(QString("%1 kept, %2 fit").arg(kept).arg(fit)));
    else
        QCOMPARE(kept, static_cast<int>(fit));
    // The reports come after the rows, so a run that fails in its rows must not leave a summary of
    // part of the sweep.
    QVERIFY(!QFile::exists(dir.filePath("run-s.csv")));

    // Room again: the resume plays the rest and ends as the run never stopped.
    if (tmpfs) {
        // A remount with a larger size keeps the files, so the partial file is still there for the
        // resume.
        QCOMPARE(::mount("tmpfs", unmount.path.constData(), "tmpfs", MS_REMOUNT, "size=4m"), 0);
    }
    const Outcome resumed = RunBatch(args + QStringList { "--resume" });
    QCOMPARE(resumed.code, 0);
    // An empty partial file holds nothing to resume from, so no line about kept replicates is
    // asked for.
    if (!partial.isEmpty())
        QVERIFY2(resumed.err.find(QString("%1 of 6 replicates kept, %2 to play").arg(kept).arg(6 - kept).toStdString())
                != std::string::npos,
            resumed.err.c_str());
    QCOMPARE(ReadAll(csv), rows);
    QCOMPARE(ReadAll(dir.filePath("run-s.csv")), ReadAll(dir.filePath("ref-s.csv")));
    QVERIFY(!QFile::exists(csv + ".partial"));
}

void TestBatchFiles::signalWhileTheReportsAreWrittenStopsTheRun_data()
{
    // The options for the outputs; the row with the grid also brings its own number of replicates.
    QTest::addColumn<QString>("files"); // the outputs; @DIR@ is the folder
    QTest::addColumn<QString>("when"); // the signal comes as this file's temporary is made again, after play
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("kept"); // the rows are kept in run.csv.partial

    const QString all = "--csv|@DIR@/run.csv|--svg|@DIR@/run.svg|--summary|@DIR@/run-s.csv";
    QTest::newRow("SIGINT as the chart is written") << all << "run.svg" << SIGINT << true;
    QTest::newRow("SIGTERM as the summary file is written") << all << "run-s.csv" << SIGTERM << true;
    QTest::newRow("SIGHUP as the summary file is written") << all << "run-s.csv" << SIGHUP << true;
    QTest::newRow("the atlas page of a sweep")
        << "--population-grid|5|--grid-letters|C,D,TT|--replicates|1|--csv|@DIR@/run.csv|--html|@DIR@/run.html"
        << "run.html" << SIGINT << true;
    // With "-" the rows have gone to standard output and there is no partial file, so a resume has
    // nothing to start from.
    QTest::newRow("rows to standard output: nothing kept")
        << "--csv|-|--svg|@DIR@/run.svg" << "run.svg" << SIGTERM << false;
}

// Delivers a signal after all games are played, while a report is being written, by setting the
// flag the run watches. The run has to stop with no report in place and keep the rows, from which
// a resume then writes everything without playing.
void TestBatchFiles::signalWhileTheReportsAreWrittenStopsTheRun()
{
    QFETCH(QString, files);
    QFETCH(QString, when);
    QFETCH(int, signal);
    QFETCH(bool, kept);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString common = "--population|C=5,D=20;TT=25|--games|300|--every|100|--seed|4|";
    const QStringList args = Args(common + (files.contains("grid") ? files : "--replicates|3|" + files), dir.path());
    // The reports' files are opened once before play, to check them, and again to be
    // written: the second time is after play.
    std::atomic<int> interrupted { 0 };
    // Counts how often a temporary was made for the file named in when.
    int made = 0;
    QStringList temporaries;
    // The hook is called with the path of each temporary as it is made. It records them all for
    // the check at the end, and at the second one for the chosen file sets the flag to the
    // signal's number.
    const Outcome o = RunBatchIn(args, [&](Environment& env) {
        env.interrupted = &interrupted;
        env.tempCreated = [&](const std::string& path) {
            temporaries << QString::fromStdString(path);
            if (QFileInfo(QString::fromStdString(path)).fileName().startsWith(when + ".tmp.") && ++made == 2)
                interrupted = signal;
        };
    });
    // Guards the test itself: with fewer than two the signal was never set, and with more the run
    // went on after it.
    QCOMPARE(made, 2);
    // The shell's convention for an end by signal: 130 for SIGINT, 143 for SIGTERM, 129 for
    // SIGHUP.
    QCOMPARE(o.code, 128 + signal);
    const QString signalName = signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
    const QString err = QString::fromStdString(o.err);
    // A grid in steps of 5 shares 5 steps among three strategies, which can be done in 21 ways,
    // with one replicate each. The other sweeps have 2 conditions with 3 replicates.
    const QString units = files.contains("grid") ? "21" : "6";
    if (kept) {
        // All units count as kept, as play was over. Of the words in the command only the
        // population needs quotes.
        QCOMPARE(err,
            "velmora-batch: interrupted by " + signalName + " while writing the reports: " + units + " of " + units
                + " replicates are kept in '" + dir.filePath("run.csv.partial") + "'; to go on with them, run:\n  velmora-batch "
                + QString(args.join(' ')).replace("C=5,D=20;TT=25", "'C=5,D=20;TT=25'") + " --resume\n");
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList { "run.csv.partial" });
    } else {
        // Compares the end of the text only, so anything said earlier in the run does not matter
        // here.
        QVERIFY2(err.endsWith("velmora-batch: interrupted by " + signalName
                     + " while writing the reports: nothing is kept (--csv FILE keeps the finished replicates for "
                       "--resume)\n"),
            qPrintable(err));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList());
    }
    // Every temporary is gone, and none of the reports is there.
    for (const QString& t : temporaries)
        QVERIFY2(!QFile::exists(t), qPrintable(t));
    if (!kept)
        return;

    // Every replicate is in the partial file: the resume plays none and writes the files
    // of a run never stopped.
    QStringList refArgs = args;
    // Gives the reference its own names in the same folder: /run.csv becomes /ref.csv and
    // /run-s.csv becomes /ref-s.csv. The options that decide the games stay the same.
    for (QString& a : refArgs)
        a.replace("/run", "/ref");
    QCOMPARE(RunBatch(refArgs).code, 0);
    const Outcome resumed = RunBatch(args + QStringList { "--resume" });
    QCOMPARE(resumed.code, 0);
    // Shows that the rows were taken from the partial file; equal outputs alone would not, as
    // replaying gives the same ones.
    QVERIFY2(resumed.err.find(", 0 to play") != std::string::npos, resumed.err.c_str());
    // Goes through the outputs of all the data rows and compares those that this one asked for.
    for (const QString name : { "run.csv", "run.svg", "run-s.csv", "run.html" }) {
        if (files.contains(name))
            QCOMPARE(ReadAll(dir.filePath(name)), ReadAll(QString(dir.filePath(name)).replace("/run", "/ref")));
    }
}

void TestBatchFiles::staleTemporariesOfTheOutputsAreRemoved_data()
{
    QTest::addColumn<QString>("args"); // @DIR@ is the folder
    // Files there before the run; @DEAD@ is the pid of a process that has ended, 1 is
    // init's, which is alive.
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("removed"); // in the order the message names them

    // The outputs in the order rows, chart, summary, which is the order the message follows.
    const QString run = "--games|100|--csv|@DIR@/r.csv|--svg|@DIR@/r.svg|--summary|@DIR@/s.csv";
    const QString merge = "merge|@DIR@/part.csv|--csv|@DIR@/m.csv|--svg|@DIR@/r.svg";
    QTest::newRow("nothing stale") << run << QStringList() << QStringList();
    QTest::newRow("a killed run's chart") << run << QStringList { "r.svg.tmp.@DEAD@" }
                                          << QStringList { "r.svg.tmp.@DEAD@" };
    // The files are listed here against that order, so the expected text cannot come from the
    // order in which they were made.
    QTest::newRow("the chart and the summary, in the outputs' order")
        << run << QStringList { "s.csv.tmp.@DEAD@", "r.svg.tmp.@DEAD@" }
        << QStringList { "r.svg.tmp.@DEAD@", "s.csv.tmp.@DEAD@" };
    QTest::newRow("a killed merge's rows, under a run's --csv")
        << run << QStringList { "r.csv.tmp.@DEAD@" } << QStringList { "r.csv.tmp.@DEAD@" };
    QTest::newRow("a merge's rows") << merge << QStringList { "m.csv.tmp.@DEAD@" }
                                    << QStringList { "m.csv.tmp.@DEAD@" };
    // Two leftovers of one output are named in the order of their names, capitals before small
    // letters. The suffix is the six characters after the pid.
    QTest::newRow("named with a suffix, as now")
        << run << QStringList { "r.svg.tmp.@DEAD@.a1B2c3", "r.svg.tmp.@DEAD@.Zz9yY8" }
        << QStringList { "r.svg.tmp.@DEAD@.Zz9yY8", "r.svg.tmp.@DEAD@.a1B2c3" };
    // What is not a stale temporary of this run's outputs stays.
    QTest::newRow("a live process's temporary") << run << QStringList { "r.svg.tmp.1", "r.svg.tmp.1.a1B2c3" }
                                                << QStringList();
    QTest::newRow("another file's temporary") << run << QStringList { "other.svg.tmp.@DEAD@" } << QStringList();
    // Close misses at the pid: a letter after the number, nothing, a leading zero, and nothing
    // before a suffix.
    QTest::newRow("not a pid") << run
                               << QStringList { "r.svg.tmp.@DEAD@x", "r.svg.tmp.", "r.svg.tmp.0@DEAD@",
                                      "r.svg.tmp..a1B2c3" }
                               << QStringList();
    // Close misses at the suffix: empty, five characters, a hyphen among the six, and a further
    // ending after a good one. All have a dead process's pid, so only the form of the name can
    // keep them.
    QTest::newRow("not a suffix") << run
                                  << QStringList { "r.svg.tmp.@DEAD@.", "r.svg.tmp.@DEAD@.a1B2c", "r.svg.tmp.@DEAD@.a1-2c3",
                                         "r.svg.tmp.@DEAD@.a1B2c3.x" }
                                  << QStringList();
    // A partial file may hold finished replicates, so it is not cleaned up like a temporary.
    QTest::newRow("a .partial beside the chart") << run << QStringList { "r.svg.partial" } << QStringList();
}

// Puts files with telling names beside the outputs, runs, and expects exactly the leftovers of
// ended processes to be gone and named in one line; the run itself has to succeed either way.
void TestBatchFiles::staleTemporariesOfTheOutputsAreRemoved()
{
    QFETCH(QString, args);
    QFETCH(QStringList, before);
    QFETCH(QStringList, removed);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QCOMPARE(RunBatch(Args("--games|100|--replicates|2|--csv|" + dir.filePath("part.csv"))).code, 0);
    // A process that has ended and been waited for: its pid is free.
    QProcess gone;
    // Any program that ends at once would do; what is needed is a real pid that no longer belongs
    // to a process.
    gone.start("true");
    QVERIFY(gone.waitForStarted(60000));
    // Read while the process is still known to QProcess, which reports 0 after the end has been
    // noticed.
    const QString dead = QString::number(gone.processId());
    QVERIFY(gone.waitForFinished(60000));
    // The same pid goes into the files to make and into those expected in the message.
    for (QStringList* names : { &before, &removed }) {
        for (QString& name : *names)
            name.replace("@DEAD@", dead);
    }
    for (const QString& name : before) {
        QFile f(dir.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("half a file\n");
    }

    const Outcome o = RunBatch(Args(args, dir.path()));
    QCOMPARE(o.code, 0);
    QStringList quoted;
    for (const QString& name : removed)
        quoted << "'" + dir.filePath(name) + "'";
    // Nothing to remove means silence. The wording differs for one file and for several: "1
    // temporary file left by a run", "2 temporary files left by runs".
    QCOMPARE(QString::fromStdString(o.err),
        removed.isEmpty() ? QString()
                          : QString("velmora-batch: removed %1 that ended without tidying up: %2\n")
                                .arg(removed.size() == 1
                                        ? QString("1 temporary file left by a run")
                                        : QString("%1 temporary files left by runs").arg(removed.size()))
                                .arg(quoted.join(", ")));
    // Each file exists exactly if it is not among the removed ones, so a file deleted without
    // being named fails here too.
    for (const QString& name : before)
        QCOMPARE(QFile::exists(dir.filePath(name)), !removed.contains(name));
    QVERIFY(QFile::exists(dir.filePath(args.startsWith("merge") ? "m.csv" : "r.csv")));
}

// Two writers of one path at once (two threads of a Python program, or two outputs
// of one process): each has a temporary of its own, so the second's open cannot cut
// the first's file, and whichever commits last leaves its whole text.
void TestBatchFiles::writersOfOnePathTakeTemporariesOfTheirOwn()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string path = dir.filePath("out.csv").toStdString();
    AtomicFile first;
    AtomicFile second;
    std::string error;
    // Both are open at the same time before either is written, which is the overlap that matters.
    QVERIFY2(first.open(path, error), error.c_str());
    QVERIFY2(second.open(path, error), error.c_str());
    QVERIFY(first.tempPath() != second.tempPath());
    // The name carries the pid, by which a later run can tell whether the writer is still alive,
    // and after a dot the part that differs between two writers of one process.
    for (const std::string& temp : { first.tempPath(), second.tempPath() })
        QVERIFY2(QFileInfo(QString::fromStdString(temp)).fileName().startsWith(
                     "out.csv.tmp." + QString::number(::getpid()) + "."),
            temp.c_str());
    // Different letters and lengths, so a mixture or a cut of the two texts could not pass for
    // either.
    QVERIFY(first.write(std::string(100000, 'a')));
    QVERIFY(second.write(std::string(50000, 'b')));
    // Committed in the reverse order of opening: the first writer comes last, and its whole text
    // has to replace the second's.
    QVERIFY2(second.commit(error), error.c_str());
    QVERIFY2(first.commit(error), error.c_str());
    QCOMPARE(ReadAll(dir.filePath("out.csv")), QByteArray(100000, 'a'));
    // A commit turns the temporary into the output, so none is left beside it.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList { "out.csv" });
}

void TestBatchFiles::signalKeepsThePartialFileAndGivesTheCommandOnOneLine_data()
{
    QTest::addColumn<QString>("name"); // of the --csv file, in a folder of its own
    QTest::addColumn<int>("signal");
    // Messages escape control characters but do not quote for a shell, so this differs from the
    // word in the command.
    QTest::addColumn<QString>("shown"); // the name as the messages show it
    QTest::addColumn<QString>("word"); // the --csv path as the command shows it; @D@ is the folder

    QTest::newRow("SIGINT, a plain name") << "x.csv" << SIGINT << "x.csv"
                                          << "@D@/x.csv";
    // A space needs quotes in the command, while the message shows the name as it is.
    QTest::newRow("SIGTERM, a space in the name") << "x y.csv" << SIGTERM << "x y.csv"
                                                  << "'@D@/x y.csv'";
    QTest::newRow("SIGHUP, a newline in the name") << "x\ny.csv" << SIGHUP << "x\\ny.csv"
                                                   << "$'@D@/x\\ny.csv'";
    // Inside $'...' both the quote and the backslash have to be escaped. In the message the tab
    // becomes \t, and the backslash of the name stays single.
    QTest::newRow("a tab, a quote and a backslash") << "it's\t\\.csv" << SIGINT << "it's\\t\\.csv"
                                                    << "$'@D@/it\\'s\\t\\\\.csv'";
    QTest::newRow("an escape character") << "x\x1b.csv" << SIGINT << "x\\x1b.csv"
                                         << "$'@D@/x\\x1b.csv'";
}

// Starts a run whose interrupt flag is already set and checks the advice it prints: it must stay
// on one line for any file name, and a shell must read it back as the original arguments with
// --resume added.
void TestBatchFiles::signalKeepsThePartialFileAndGivesTheCommandOnOneLine()
{
    QFETCH(QString, name);
    QFETCH(int, signal);
    QFETCH(QString, shown);
    QFETCH(QString, word);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QStringList args = Args("--games|100|--replicates|2|--csv|" + dir.filePath(name));
    // The signal came before anything was played: the run keeps the header and stops.
    std::atomic<int> interrupted { signal };
    // Only the flag is put in place; no signal is really sent, which would end the test program
    // itself.
    const Outcome o = RunBatchIn(args, [&](Environment& env) { env.interrupted = &interrupted; });
    QCOMPARE(o.code, 128 + signal);
    QCOMPARE(o.out, std::string());
    const QString signalName = signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
    const QString command
        = "velmora-batch --games 100 --replicates 2 --csv " + QString(word).replace("@D@", dir.path()) + " --resume";
    // The path is shown twice in different forms: escaped for reading in the message, and quoted
    // for a shell in the command.
    QCOMPARE(QString::fromStdString(o.err),
        "velmora-batch: interrupted by " + signalName + ": 0 of 2 replicates are kept in '" + dir.path() + "/"
            + shown + ".partial'; to go on with them, run:\n  " + command + "\n");
    // On disk the file has the real name, control characters included; the escapes are a matter of
    // display.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList { name + ".partial" });

    // The command is the one given, word for word, when a shell reads it back.
    QProcess shell;
    // printf repeats its format for each argument and ends each with a zero byte, the one byte
    // that no argument can contain; a line end would not do, as names here have one. The program's
    // name is cut off so that only its arguments are printed. bash is used because it understands
    // $'...'.
    shell.start("bash", { "-c", "printf '%s\\0' " + command.mid(QString("velmora-batch ").size()) });
    QVERIFY(shell.waitForFinished(60000));
    QCOMPARE(shell.exitCode(), 0);
    QList<QByteArray> words = shell.readAllStandardOutput().split('\0');
    // The output ends with a zero byte, so the split gives one empty piece after the last word,
    // which is checked and removed.
    QCOMPARE(words.takeLast(), QByteArray());
    QStringList given;
    for (const QByteArray& w : words)
        given << QString::fromUtf8(w);
    // args has the raw words as they were given to the run, so this fails if quoting changed,
    // split or joined any of them.
    QCOMPARE(given, args + QStringList { "--resume" });
}

// Makes a main() without an application object. The tests wait for their processes with
// waitForStarted and waitForFinished, which need no event loop.
QTEST_APPLESS_MAIN(TestBatchFiles)
#include "tst_batch_files.moc"
