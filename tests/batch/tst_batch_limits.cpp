// SPDX-License-Identifier: MIT
// velmora-batch through its real binary at the limits of memory: parts whose rows claim
// more conditions or replicates than they hold, a sweep of billions of units, and runs
// under an address-space limit. Each child's peak resident memory comes from wait4.
#include "tests/common/BatchRun.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace velmora::testing;

namespace {

// How a child ended: its exit status (or the signal that ended it), what it said on
// standard error, and its peak resident memory.
struct Child
{
    bool exited = false;
    int code = -1; // the exit status, when exited
    int signal = 0; // the signal that ended it, when not
    QString err;
    long peakKilobytes = 0;
};

// Runs velmora-batch with `args` in `dir`, standard output to /dev/null, under an
// address-space limit of `addressSpace` bytes (0: none). Waits at most 10 minutes,
// then kills it: a run that never ends fails the test rather than hanging it.
Child RunChild(const QStringList& args, const QString& dir, rlim_t addressSpace = 0)
{
    std::vector<std::string> words { VELMORA_BATCH };
    for (const QString& a : args)
        words.push_back(a.toStdString());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const std::string where = dir.toStdString();
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::dup2(pipe[1], STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        if (::chdir(where.c_str()) != 0)
            ::_exit(126);
        if (addressSpace > 0) {
            const rlimit limit { addressSpace, addressSpace };
            ::setrlimit(RLIMIT_AS, &limit);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipe[1]);
    Child child;
    QByteArray said;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    bool killed = false;
    while (true) {
        pollfd p { pipe[0], POLLIN, 0 };
        const int ready = ::poll(&p, 1, 1000);
        if (ready > 0) {
            char buffer[4096];
            const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            said.append(buffer, static_cast<qsizetype>(n));
        }
        if (!killed && std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
    }
    ::close(pipe[0]);
    int status = 0;
    rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    child.exited = WIFEXITED(status);
    child.code = child.exited ? WEXITSTATUS(status) : -1;
    child.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    child.err = QString::fromUtf8(said);
    child.peakKilobytes = usage.ru_maxrss; // kilobytes on Linux
    return child;
}

bool OneLine(const QString& err)
{
    return err.startsWith("velmora-batch: ") && err.endsWith('\n') && err.count('\n') == 1;
}

// The three lines of a one-unit run, its rows made to claim `value` in `field`
// (conditions or replicates) and their digest made anew, so that the reader finds a
// well-formed part and only the claim is out of all proportion to it.
QByteArray ClaimingPart(const QString& dir, const QString& field, const QString& value)
{
    const QString part = dir + "/one.csv";
    RunBatch(Args("--games|10|--every|10|--csv|" + part));
    QByteArray text = ReadAll(part);
    QFile::remove(part);
    // game_limit, base_seed, every, condition, conditions, replicates.
    const QByteArray before = ",10,1,10,0,1,1,";
    const QByteArray after = field == "conditions" ? ",10,1,10,0," + value.toUtf8() + ",1,"
                                                   : ",10,1,10,0,1," + value.toUtf8() + ",";
    if (text.count(before) != 2)
        return {};
    text.replace(before, after);
    return Redigested(text);
}

bool Write(const QString& path, const QByteArray& text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
}

} // namespace

class TestBatchLimits : public QObject
{
    Q_OBJECT

private slots:
    void partsThatClaimMoreThanTheyHoldAreRefusedInLittleMemory_data();
    void partsThatClaimMoreThanTheyHoldAreRefusedInLittleMemory();
    void aSweepPlansInMemoryFlatInItsUnits();
    void anAllocationThatFailsEndsInOneLine_data();
    void anAllocationThatFailsEndsInOneLine();

private:
    QTemporaryDir m_dir;
};

void TestBatchLimits::partsThatClaimMoreThanTheyHoldAreRefusedInLittleMemory_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("message");
    QTest::newRow("2^31 - 1 conditions")
        << "conditions" << "2147483647" << "merge: no part holds condition 1 of 2147483647: a part is missing";
    QTest::newRow("10^8 conditions") << "conditions" << "100000000"
                                     << "merge: no part holds condition 1 of 100000000: a part is missing";
    QTest::newRow("2^31 - 1 replicates")
        << "replicates" << "2147483647"
        << "merge: no part holds replicate 1 of condition 0 (population C=5,D=5,A=3,R=3,TT=5,TTT=4, 10 games, "
           "local memory, evolve off): a part is missing";
}

void TestBatchLimits::partsThatClaimMoreThanTheyHoldAreRefusedInLittleMemory()
{
    QFETCH(QString, field);
    QFETCH(QString, value);
    QFETCH(QString, message);
    const QByteArray part = ClaimingPart(m_dir.path(), field, value);
    QCOMPARE(part.count('\n'), 3);
    QVERIFY(Write(m_dir.path() + "/claim.csv", part));
    const Child merge = RunChild({ "merge", "claim.csv", "--csv", "merged.csv", "--summary", "s.csv" }, m_dir.path());
    QVERIFY2(merge.exited && merge.code == 2, qPrintable(merge.err));
    QVERIFY2(OneLine(merge.err), qPrintable(merge.err));
    QCOMPARE(merge.err, "velmora-batch: " + message + "\n");
    // A table as long as the claim, 16 bytes a unit, took gigabytes; the sanitizers'
    // own memory stays well below this.
    QVERIFY2(merge.peakKilobytes < 50 * 1024, qPrintable(QString::number(merge.peakKilobytes) + " kB"));
    QCOMPARE(QDir(m_dir.path()).entryList({ "merged*", "s.csv*" }, QDir::Files), QStringList());
    QFile::remove(m_dir.path() + "/claim.csv");
}

// The whole grid with 1, 1,000 and 100,000 replicates (142,506 to 14,250,600,000
// units), planned and then refused by --resume, whose partial file is another
// experiment's: everything up to the first game, and nothing grows with the units.
void TestBatchLimits::aSweepPlansInMemoryFlatInItsUnits()
{
    const QString dir = m_dir.path();
    RunBatch(Args("--games|10|--every|10|--csv|" + dir + "/other.csv"));
    long peaks[3] = {};
    const char* replicates[3] = { "1", "1000", "100000" };
    for (int i = 0; i < 3; ++i) {
        QVERIFY(QFile::copy(dir + "/other.csv", dir + "/sweep.csv.partial"));
        const Child run = RunChild({ "--population-grid", "1", "--games", "10", "--every", "10", "--replicates",
                                       replicates[i], "--csv", "sweep.csv", "--resume" },
            dir);
        QVERIFY2(run.exited && run.code == 2, qPrintable(run.err));
        QVERIFY2(OneLine(run.err) && run.err.contains("--resume: 'sweep.csv.partial' belongs to experiment"),
            qPrintable(run.err));
        peaks[i] = run.peakKilobytes;
        QVERIFY(QFile::remove(dir + "/sweep.csv.partial"));
    }
    // A list of the units took 8 bytes each: 1.1 GB for 1,000 replicates.
    for (int i = 1; i < 3; ++i)
        QVERIFY2(peaks[i] < peaks[0] + 8 * 1024,
            qPrintable(QString("%1 kB with %2 replicates, %3 kB with 1").arg(peaks[i]).arg(replicates[i]).arg(peaks[0])));
    QFile::remove(dir + "/other.csv");
}

void TestBatchLimits::anAllocationThatFailsEndsInOneLine_data()
{
    QTest::addColumn<QString>("args");
    QTest::addColumn<int>("megabytes"); // of address space
    QTest::addColumn<bool>("mustFail"); // too little for it in any case
    const QString grid = "--population-grid|1|--games|10|--every|10|--csv|x.csv|--summary|x-summary.csv|--svg|x.svg";
    // The grid's 142,506 conditions alone take more than these.
    QTest::newRow("grid, 12 MB") << grid + "|--threads|1" << 12 << true;
    QTest::newRow("grid, 16 MB, 2 threads") << grid + "|--threads|2" << 16 << true;
    // Around what a run needs: it either runs or says it is out of memory, whichever
    // allocation fails (conditions, records, threads, rows held back). Limits at which
    // glibc's allocator fails and retries for many seconds are left out.
    for (int mb : { 24, 32, 40, 48, 56 })
        QTest::addRow("grid, %d MB, 4 threads", mb) << grid + "|--threads|4" << mb << false;
    const QString rows = "--games|1000000|--every|1|--replicates|4|--threads|4|--csv|x.csv|--svg|x.svg";
    for (int mb : { 40, 48, 64 })
        QTest::addRow("rows held back, %d MB", mb) << rows << mb << false;
    // Below about 8 MB the program cannot start at all: its static initialisers (the
    // command-line library's) find no room, and the C++ runtime, with no memory left for
    // the exception, ends the process before main. Debian 13's libraries need a little
    // more than Debian 12's, so the least limit tried is 10 MB.
    for (int mb : { 10, 12, 14, 16, 20, 24 })
        QTest::addRow("merge, %d MB", mb) << "merge|p0.csv|p1.csv|--csv|m.csv|--svg|m.svg" << mb << false;
}

void TestBatchLimits::anAllocationThatFailsEndsInOneLine()
{
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("AddressSanitizer maps terabytes of shadow memory: no address-space limit leaves it room");
#endif
    QFETCH(QString, args);
    QFETCH(int, megabytes);
    QFETCH(bool, mustFail);
    const QString dir = m_dir.path();
    // What an earlier row left, also when it failed: a partial file would be refused.
    for (const QString& name : QDir(dir).entryList({ "x*", "m.*" }, QDir::Files))
        QFile::remove(dir + "/" + name);
    if (!QFile::exists(dir + "/p1.csv")) {
        for (int t = 0; t < 2; ++t)
            RunBatch(Args(QString("--population-grid|5|--games|10|--every|10|--replicates|2|--task-index|%1|"
                                  "--task-count|2|--csv|%2/p%1.csv")
                              .arg(t)
                              .arg(dir)));
    }
    const Child child = RunChild(Args(args), dir, rlim_t(megabytes) << 20);
    if (child.exited && child.code == 127 && child.err.contains("error while loading shared libraries"))
        QSKIP("the program's libraries alone need more address space here");
    QVERIFY2(child.exited, qPrintable(QString("ended by signal %1: %2").arg(child.signal).arg(child.err)));
    if (mustFail || child.code != 0) {
        QVERIFY2(child.code == 1 && OneLine(child.err), qPrintable(child.err));
        QVERIFY2(child.err.contains("out of memory") || child.err.contains("Resource temporarily unavailable"),
            qPrintable(child.err));
    }
    // No temporary of an output is left behind; the partial file is kept for --resume.
    const QStringList left = QDir(dir).entryList({ "*.tmp*" }, QDir::Files);
    QVERIFY2(left.isEmpty(), qPrintable(left.join(' ')));
}

QTEST_GUILESS_MAIN(TestBatchLimits)
#include "tst_batch_limits.moc"
