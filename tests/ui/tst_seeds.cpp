// SPDX-License-Identifier: MIT
// "Play 8 seeds" in the companion window, on real widgets offscreen: its figures against
// the summary of the real velmora-batch for the command it shows, Cancel, and refusals.

#include "experiment/Experiment.h"
#include "tests/common/FakeCompanionHost.h"
#include "ui/CompanionWindow.h"
#include "ui/SeedsPanel.h"
#include "ui/SeedsWorker.h"

#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <utility>

using namespace velmora;

namespace {

// Deadlines for events that come in seconds; a loaded machine never comes near them.
constexpr int Deadline = 300'000;

// A host whose board holds `population` in strategy-code order.
std::unique_ptr<test::FakeCompanionHost> Host(const experiment::Population& population, int gamesItem,
    bool global, bool evolve)
{
    auto host = std::make_unique<test::FakeCompanionHost>();
    std::size_t slot = 0;
    for (int code = 0; code < StrategyCount; ++code)
        for (int k = 0; k < population[static_cast<std::size_t>(code)]; ++k)
            host->simState.Agents[slot++].Strategy = code;
    for (; slot < host->simState.Agents.size(); ++slot)
        host->simState.Agents[slot].Strategy = Unset;
    host->settings.gamesItem = gamesItem;
    host->settings.memoryItem = global ? 1 : 0;
    host->settings.evolve = evolve;
    host->seedNow = 404;
    host->planSeedNow = 2026;
    return host;
}

// The fields of a one-condition summary file by column name (quoted fields hold commas).
QHash<QString, QString> SummaryRow(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const auto fields = [](const QString& line) {
        QStringList out;
        QString field;
        bool quoted = false;
        for (const QChar c : line) {
            if (c == QLatin1Char('"'))
                quoted = !quoted;
            else if (c == QLatin1Char(',') && !quoted)
                out << std::exchange(field, {});
            else
                field += c;
        }
        return out << field;
    };
    const QStringList header = fields(QString::fromUtf8(file.readLine()).trimmed());
    const QStringList row = fields(QString::fromUtf8(file.readLine()).trimmed());
    QHash<QString, QString> byName;
    for (qsizetype i = 0; i < header.size() && i < row.size(); ++i)
        byName.insert(header[i], row[i]);
    return byName;
}

} // namespace

class TestSeeds : public QObject
{
    Q_OBJECT

private slots:
    void figuresAreVelmoraBatchSummary_data();
    void figuresAreVelmoraBatchSummary();
    void cancelEndsTheRunAndItsThread_data();
    void cancelEndsTheRunAndItsThread();
    void incompleteSetupIsRefused_data();
    void incompleteSetupIsRefused();
};

void TestSeeds::figuresAreVelmoraBatchSummary_data()
{
    QTest::addColumn<QString>("population");
    QTest::addColumn<int>("gamesItem");
    QTest::addColumn<bool>("global");
    QTest::addColumn<bool>("evolve");
    QTest::addColumn<int>("seeds");
    QTest::addColumn<bool>("knobs");
    // Lesson 1's and 2's setups, and the knobs of a snowdrift game with noise.
    QTest::newRow("TT=25, 5k, global, 2 seeds") << "TT=25" << 2 << true << false << 2 << false;
    QTest::newRow("C=5,D=10,TT=10, 100k, local, evolve, 8 seeds")
        << "C=5,D=10,TT=10" << 6 << false << true << 8 << false;
    QTest::newRow("default population, 10k, local, evolve, knobs, 13 seeds")
        << "C=5,D=5,A=3,R=3,TT=5,TTT=4" << 3 << false << true << 13 << true;
}

// The panel plays through the experiment library and must give exactly what
// velmora-batch gives for the command it shows: the same seeds, most-numerous counts
// and the cooperative share's mean and 95% interval.
void TestSeeds::figuresAreVelmoraBatchSummary()
{
    QFETCH(QString, population);
    QFETCH(int, gamesItem);
    QFETCH(bool, global);
    QFETCH(bool, evolve);
    QFETCH(int, seeds);
    QFETCH(bool, knobs);
    experiment::Population counts {};
    QVERIFY(!experiment::ParsePopulation(population.toStdString(), counts));
    const auto host = Host(counts, gamesItem, global, evolve);
    if (knobs) {
        host->simState.Payoffs = TPayoffs::Of(7, 5, 1, 2);
        host->simState.Noise = 0.05;
        host->simState.NoiseBelow = NoiseThreshold(0.05);
        host->simState.EvolvePool = { 0, 1, 4, 0, 0, 0 };
        host->simState.EvolvePoolSize = 3;
        host->simState.EvolveEvery = 50;
    }
    CompanionWindow companion(*host, nullptr);
    auto* panel = companion.findChild<SeedsPanel*>();
    QVERIFY(panel);
    panel->SeedCount->setValue(seeds);
    QCOMPARE(panel->ButtonPlay->text(), QStringLiteral("Play %1 seeds").arg(seeds));
    QSignalSpy finished(&panel->worker(), &SeedsWorker::finished);
    QTest::mouseClick(panel->ButtonPlay, Qt::LeftButton);
    QVERIFY(panel->worker().running());
    QVERIFY(!panel->ButtonPlay->isEnabled());
    QVERIFY(finished.wait(Deadline));
    QVERIFY(!panel->worker().running());
    QVERIFY(panel->ButtonPlay->isEnabled());

    QStringList command = QProcess::splitCommand(panel->Command->text());
    QCOMPARE(command.value(0), QStringLiteral("velmora-batch"));
    QVERIFY2(command.contains(QStringLiteral("2026")), qPrintable(panel->Command->text())); // the plan's seed
    QCOMPARE(command.contains(QStringLiteral("--payoffs")), knobs);
    QTemporaryDir dir;
    const QString summary = dir.filePath(QStringLiteral("summary.csv"));
    command << QStringLiteral("--threads") << QStringLiteral("2") << QStringLiteral("--summary") << summary;
    QProcess batch;
    batch.start(QStringLiteral(VELMORA_BATCH), command.mid(1));
    QVERIFY(batch.waitForFinished(Deadline));
    QCOMPARE(batch.exitCode(), 0);
    const QHash<QString, QString> row = SummaryRow(summary);
    QCOMPARE(row.value(QStringLiteral("replicates")).toInt(), seeds);

    const experiment::ConditionFigures& f = panel->worker().figures();
    QCOMPARE(f.replicates, seeds);
    for (int code = 0; code < StrategyCount; ++code) {
        const QString letter = QString::fromLatin1(StrategyLetters[code].data(), qsizetype(StrategyLetters[code].size()));
        const QString most = row.value(QStringLiteral("most_numerous_") + letter);
        QVERIFY2(!most.isEmpty(), qPrintable(letter));
        QCOMPARE(panel->MostNumerous[code]->text(), QStringLiteral("%1 of %2").arg(most).arg(seeds));
    }
    // The file writes the shortest text that reads back as the double: equal, not near.
    QCOMPARE(f.cooperation.mean, row.value(QStringLiteral("cooperative_share_mean")).toDouble());
    QCOMPARE(f.cooperation.low, row.value(QStringLiteral("cooperative_share_ci_low")).toDouble());
    QCOMPARE(f.cooperation.high, row.value(QStringLiteral("cooperative_share_ci_high")).toDouble());
    const QString shown = panel->Cooperation->text();
    for (const char* column : { "cooperative_share_mean", "cooperative_share_ci_low", "cooperative_share_ci_high" })
        QVERIFY2(shown.contains(QString::number(row.value(QLatin1String(column)).toDouble(), 'f', 4)),
            qPrintable(shown));
}

void TestSeeds::cancelEndsTheRunAndItsThread_data()
{
    QTest::addColumn<bool>("afterProgress");
    QTest::newRow("at once") << false;
    QTest::newRow("once games are reported") << true;
}

// 100 seeds of 500,000 games, the most the panel offers: Cancel ends the run with
// `cancelled`, never `finished`, and the worker's thread has been joined by then.
void TestSeeds::cancelEndsTheRunAndItsThread()
{
    QFETCH(bool, afterProgress);
    const auto host = Host({ 4, 4, 4, 5, 4, 4 }, 8, false, true);
    host->simState.Noise = 0.05;
    host->simState.NoiseBelow = NoiseThreshold(0.05);
    CompanionWindow companion(*host, nullptr);
    auto* panel = companion.findChild<SeedsPanel*>();
    QVERIFY(panel);
    panel->SeedCount->setValue(100);
    SeedsWorker& worker = panel->worker();
    QSignalSpy progressed(&worker, &SeedsWorker::progressed);
    QSignalSpy cancelled(&worker, &SeedsWorker::cancelled);
    QSignalSpy finished(&worker, &SeedsWorker::finished);
    QTest::mouseClick(panel->ButtonPlay, Qt::LeftButton);
    QVERIFY(worker.running());
    QVERIFY(panel->ButtonCancel->isEnabled());
    if (afterProgress) {
        // The first report with games played: the units are under way.
        while (progressed.isEmpty() || progressed.last().at(0).toLongLong() == 0)
            QVERIFY(progressed.wait(Deadline));
        QCOMPARE_LT(progressed.last().at(0).toLongLong(), progressed.last().at(1).toLongLong());
    }
    QTest::mouseClick(panel->ButtonCancel, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!cancelled.isEmpty() || !finished.isEmpty(), Deadline);
    // Once games are reported the worker may, on a loaded machine, play its last
    // unit before the click reaches it; the case "at once" cannot be overtaken so.
    if (afterProgress && cancelled.isEmpty())
        QSKIP("the run ended before Cancel reached the worker");
    QCOMPARE(cancelled.count(), 1);
    QCOMPARE(finished.count(), 0);
    QVERIFY(!worker.running());
    QCOMPARE(panel->Status->text(), QStringLiteral("Cancelled."));
    QVERIFY(panel->ButtonPlay->isEnabled());
    QVERIFY(!panel->ButtonCancel->isEnabled());
    QCOMPARE(panel->MostNumerous[0]->text(), QStringLiteral("-"));
}

void TestSeeds::incompleteSetupIsRefused_data()
{
    QTest::addColumn<int>("agents");
    QTest::addColumn<int>("gamesItem");
    QTest::addColumn<QString>("status");
    QTest::newRow("24 agents") << 24 << 1 << "Fill all 25 slots with the Create Agents buttons first.";
    QTest::newRow("no agents") << 0 << 1 << "Fill all 25 slots with the Create Agents buttons first.";
    QTest::newRow("no game limit") << 25 << -1 << "Tick a number of games in the Games panel first.";
}

void TestSeeds::incompleteSetupIsRefused()
{
    QFETCH(int, agents);
    QFETCH(int, gamesItem);
    QFETCH(QString, status);
    const auto host = Host({ agents, 0, 0, 0, 0, 0 }, gamesItem, false, false);
    CompanionWindow companion(*host, nullptr);
    auto* panel = companion.findChild<SeedsPanel*>();
    QVERIFY(panel);
    QTest::mouseClick(panel->ButtonPlay, Qt::LeftButton);
    QVERIFY(!panel->worker().running());
    QCOMPARE(panel->Status->text(), status);
    QVERIFY(panel->Command->text().isEmpty());
    QVERIFY(panel->ButtonPlay->isEnabled());
}

QTEST_MAIN(TestSeeds)
#include "tst_seeds.moc"
