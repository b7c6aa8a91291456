// The companion window on real widgets, offscreen: what it shows against the agent
// table, Start again, the pace of rendered runs, and the bounded history.

#include "model/Model.h"
#include "run/RunController.h"
#include "tests/common/ShownForm.h"
#include "ui/CircleShape.h"
#include "ui/CompanionWindow.h"
#include "ui/QtWindowPort.h"
#include "ui/TForm1.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QLineSeries>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QtTest>

#include <memory>

using namespace velmora;

namespace {

// The seed this suite's windows place their tokens from, unless a test says otherwise.
constexpr std::uint32_t FormSeed = 11;

std::unique_ptr<TForm1> ShownForm(std::uint32_t seed = FormSeed)
{
    return test::ShownForm(seed);
}

CompanionWindow& OpenCompanion(TForm1& form)
{
    form.activateWindow();
    if (!QTest::qWaitForWindowActive(&form))
        qWarning("window not active");
    QTest::keyClick(&form, Qt::Key_L, Qt::ControlModifier);
    if (!form.companion())
        qFatal("Ctrl+L opened no companion");
    return *form.companion();
}

void Click(QPushButton* button, int times = 1)
{
    for (int i = 0; i < times; ++i)
        QTest::mouseClick(button, Qt::LeftButton);
}

// What the companion must show for the agent table: per strategy the count and the
// mean score with one decimal.
void CheckTable(TForm1& form, const char* when)
{
    QCoreApplication::processEvents(); // the companion draws once the handler has returned
    const SimState& s = form.state();
    std::array<int, StrategyCount> counts {};
    std::array<std::int64_t, StrategyCount> sums {};
    for (const TAgent& a : s.Agents) {
        if (a.Strategy == Unset)
            continue;
        ++counts[a.Strategy];
        sums[a.Strategy] += a.Score;
    }
    const CompanionWindow& c = *form.companion();
    for (int code = 0; code < StrategyCount; ++code) {
        QVERIFY2(c.Counts[code]->text() == QString::number(counts[code]), when);
        const QString mean = counts[code] == 0
            ? QStringLiteral("-")
            : QLocale(QLocale::English).toString(double(sums[code]) / counts[code], 'f', 1);
        QVERIFY2(c.MeanScores[code]->text() == mean,
            qPrintable(QStringLiteral("%1: %2 shows %3, not %4")
                           .arg(QLatin1String(when))
                           .arg(code)
                           .arg(c.MeanScores[code]->text(), mean)));
    }
}

} // namespace

class TestCompanion : public QObject
{
    Q_OBJECT

private slots:
    void countsFollowTheAgentTable();
    void startAgainRestoresTheSlots_data();
    void startAgainRestoresTheSlots();
    void startAgainDuringARunStopsItFirst();
    void pacedRunKeepsItsRate();
    void pacedRunAnswersStopAtOnce();
    void historyStaysBoundedOverALongRun();
};

void TestCompanion::countsFollowTheAgentTable()
{
    auto form = ShownForm();
    CompanionWindow& companion = OpenCompanion(*form);
    QVERIFY(companion.isVisible());
    CheckTable(*form, "at the start");
    Click(form->ButtonTFT, 5);
    CheckTable(*form, "after 5 tit for tat");
    Click(form->ButtonDefect, 10);
    Click(form->ButtonCooperate, 10);
    CheckTable(*form, "full");
    form->CheckBoxEvolve->setChecked(true);
    form->CheckBoxRender->setChecked(false);
    form->StopAtItems->button(1)->setChecked(true); // 2k: 20 Evolve steps
    Click(form->ButtonRun);
    CheckTable(*form, "after a run with Evolve");
    Click(form->ButtonStep, 3);
    CheckTable(*form, "after Steps");
    QVERIFY(companion.Cooperation->text().contains(QStringLiteral("of 50)")));
    // The fill legend names the lowest and highest scores the fills stretch between.
    std::int32_t lowest = form->state().Agents[0].Score, highest = lowest;
    for (const TAgent& a : form->state().Agents) {
        lowest = std::min(lowest, a.Score);
        highest = std::max(highest, a.Score);
    }
    QVERIFY(companion.FillLowest->text().endsWith(QLocale(QLocale::English).toString(lowest)));
    QVERIFY(companion.FillHighest->text().endsWith(QLocale(QLocale::English).toString(highest)));
    Click(form->ButtonReset);
    CheckTable(*form, "after Reset");
    QCOMPARE(companion.history().points().size(), std::size_t { 1 });
    QCOMPARE(companion.CountSeries[StrategyDefect]->count(), 1);
}

void TestCompanion::startAgainRestoresTheSlots_data()
{
    QTest::addColumn<bool>("keepSeed");
    QTest::addColumn<bool>("global");
    QTest::newRow("seed kept, local") << true << false;
    QTest::newRow("seed kept, global") << true << true;
    QTest::newRow("new seed") << false << false;
}

// The slots get the strategies the clicks gave them, not those Evolve gave them later;
// with the seed kept the run after Start again is the first one again, in Global
// memory too (whose histories survive a Reset).
void TestCompanion::startAgainRestoresTheSlots()
{
    QFETCH(bool, keepSeed);
    QFETCH(bool, global);
    auto form = ShownForm(5);
    CompanionWindow& companion = OpenCompanion(*form);
    const std::vector<std::int32_t> plan = { StrategyTitForTat, StrategyDefect, StrategyDefect,
        StrategyRandom, StrategyCooperate, StrategyAlternate, StrategyTitForTwoTats };
    QPushButton* buttons[] = { form->ButtonCooperate, form->ButtonDefect, form->ButtonAlternate,
        form->ButtonRandom, form->ButtonTFT, form->ButtonTTT };
    for (int i = 0; i < AgentCount; ++i)
        Click(buttons[plan[i % plan.size()]]);
    form->CheckBoxEvolve->setChecked(true);
    form->CheckBoxRender->setChecked(false);
    form->MemoryItems->button(global ? 1 : 0)->setChecked(true);
    form->StopAtItems->button(2)->setChecked(true); // 5k
    Click(form->ButtonRun);
    const std::array<TAgent, AgentCount> firstRun = form->state().Agents;
    bool evolved = false;
    for (int i = 0; i < AgentCount; ++i)
        evolved = evolved || firstRun[i].Strategy != plan[i % plan.size()];
    QVERIFY(evolved);

    const std::uint32_t seedBefore = form->seed();
    companion.KeepSeed->setChecked(keepSeed);
    Click(companion.ButtonStartAgain);
    const SimState& s = form->state();
    for (int i = 0; i < AgentCount; ++i) {
        QCOMPARE(s.Agents[i].Strategy, plan[i % plan.size()]);
        QCOMPARE(s.Agents[i].Score, 0);
        QCOMPARE(
            form->Tokens[i]->penColor(), QtWindowPort::toQColor(StrategyRingColors[s.Agents[i].Strategy]));
    }
    QCOMPARE(s.GamesPlayed, 0);
    QCOMPARE(s.TotalScore, 0);
    QCOMPARE(form->EditNextAgent->text(), QStringLiteral("FULL"));
    QCOMPARE(form->EditIterations->text(), QStringLiteral("0"));
    QCOMPARE(form->seed() == seedBefore, keepSeed);
    QCoreApplication::processEvents(); // the companion draws
    // The clicks came after the tokens' places were drawn: no seed replays the first
    // start. A new seed does (the slots alternate: no command line gives them).
    if (keepSeed) {
        QVERIFY(!form->planSeed());
        QVERIFY(companion.Seed->text().startsWith(QStringLiteral("No seed")));
    } else {
        QCOMPARE(form->planSeed(), std::optional<std::uint32_t>(form->seed()));
        QCOMPARE(companion.Seed->text(), QStringLiteral("Seed %1.").arg(form->seed()));
    }
    QCOMPARE(companion.history().points().size(), std::size_t { 1 });
    CheckTable(*form, "after Start again");

    Click(form->ButtonRun);
    bool same = true;
    for (int i = 0; i < AgentCount; ++i)
        same = same && s.Agents[i].Strategy == firstRun[i].Strategy && s.Agents[i].Score == firstRun[i].Score;
    QCOMPARE(same, keepSeed);
}

void TestCompanion::startAgainDuringARunStopsItFirst()
{
    auto form = ShownForm();
    CompanionWindow& companion = OpenCompanion(*form);
    Click(form->ButtonTFT, 20);
    Click(form->ButtonDefect, 5);
    form->StopAtItems->button(8)->setChecked(true); // 500k, rendered: far longer than the test
    int gamesAtClick = -1;
    QTimer::singleShot(200, &companion, [&] {
        gamesAtClick = form->state().GamesPlayed;
        QTest::mouseClick(companion.ButtonStartAgain, Qt::LeftButton);
    });
    Click(form->ButtonRun);
    QVERIFY(gamesAtClick > 0);
    // The run ended at the click, played its closing game, and then the slots were filled again.
    QVERIFY(!RunInProgress(form->state()));
    QCOMPARE(form->state().GamesPlayed, 0);
    for (int i = 0; i < AgentCount; ++i)
        QCOMPARE(form->state().Agents[i].Strategy, i < 20 ? StrategyTitForTat : StrategyDefect);
}

// A rendered run at 40 games a second: never faster, and not much slower even on a
// loaded machine (a rendered game takes well under a millisecond here).
void TestCompanion::pacedRunKeepsItsRate()
{
    auto form = ShownForm();
    CompanionWindow& companion = OpenCompanion(*form);
    Click(form->ButtonCooperate, 25);
    companion.GamesPerSecond->setValue(40);
    companion.Paced->setChecked(true);
    QCOMPARE(form->port().gamesPerSecond(), 40);
    form->StopAtItems->button(0)->setChecked(true); // 1k: 25 s at that rate
    QElapsedTimer clock;
    QTimer::singleShot(1500, form.get(), [&] { QTest::mouseClick(form->ButtonStop, Qt::LeftButton); });
    clock.start();
    Click(form->ButtonRun);
    const double seconds = clock.nsecsElapsed() * 1e-9;
    const int games = form->state().GamesPlayed - 1; // without the closing game
    qInfo("%d games in %.3f s: %.1f games/s", games, seconds, games / seconds);
    QVERIFY(seconds >= 1.4 && seconds < 3);
    QVERIFY2(games <= 40 * seconds + 2, "faster than the chosen rate");
    QVERIFY2(games >= 40 * seconds * 0.6, "far slower than the chosen rate");

    // As fast as possible again: the next 1k games take well under 25 s.
    companion.AsFastAsPossible->setChecked(true);
    QCOMPARE(form->port().gamesPerSecond(), 0);
    Click(form->ButtonReset);
    Click(form->ButtonCooperate, 25);
    clock.restart();
    Click(form->ButtonRun);
    QCOMPARE(form->state().GamesPlayed, 1001);
    QVERIFY(clock.elapsed() < 20000);
    // Closed, the companion no longer paces.
    companion.GamesPerSecond->setValue(2);
    companion.Paced->setChecked(true);
    QCOMPARE(form->port().gamesPerSecond(), 2);
    companion.close();
    QCOMPARE(form->port().gamesPerSecond(), 0);
}

// At 4 games a second a game waits 250 ms; a Stop click in that wait ends the run
// there: no further game but the closing one, and no wait for the game's time.
void TestCompanion::pacedRunAnswersStopAtOnce()
{
    auto form = ShownForm();
    CompanionWindow& companion = OpenCompanion(*form);
    Click(form->ButtonDefect, 25);
    companion.GamesPerSecond->setValue(4);
    companion.Paced->setChecked(true);
    int gamesAtStop = -1;
    QElapsedTimer sinceStop;
    QTimer::singleShot(900, form.get(), [&] {
        gamesAtStop = form->state().GamesPlayed;
        sinceStop.start();
        QTest::mouseClick(form->ButtonStop, Qt::LeftButton);
    });
    Click(form->ButtonRun);
    const qint64 ms = sinceStop.elapsed();
    QVERIFY(gamesAtStop >= 2);
    QCOMPARE(form->state().GamesPlayed, gamesAtStop + 1);
    QVERIFY2(ms < 150, qPrintable(QStringLiteral("%1 ms from Stop to the run's end").arg(ms)));

    // Step in the wait: one game, and the run ends.
    int gamesAtStep = -1;
    QTimer::singleShot(700, form.get(), [&] {
        gamesAtStep = form->state().GamesPlayed;
        sinceStop.restart();
        QTest::mouseClick(form->ButtonStep, Qt::LeftButton);
    });
    form->StopAtItems->button(0)->setChecked(true);
    Click(form->ButtonReset);
    Click(form->ButtonDefect, 25);
    Click(form->ButtonRun);
    QCOMPARE(form->state().GamesPlayed, gamesAtStep + 2); // the Step's game and the closing one
    QVERIFY(sinceStop.elapsed() < 150);

    // Closing the window in the wait: the run ends, then the window closes.
    int gamesAtClose = -1;
    QTimer::singleShot(700, form.get(), [&] {
        gamesAtClose = form->state().GamesPlayed;
        sinceStop.restart();
        form->close();
    });
    Click(form->ButtonReset);
    Click(form->ButtonDefect, 25);
    Click(form->ButtonRun);
    QCOMPARE(form->state().GamesPlayed, gamesAtClose + 1);
    QVERIFY(sinceStop.elapsed() < 150);
    QVERIFY(!form->isVisible());
    QVERIFY(!companion.isVisible());
}

// 500,000 games sampled every 100: 5,000 samples, of which the history keeps at most
// its capacity, spread over the whole run.
void TestCompanion::historyStaysBoundedOverALongRun()
{
    auto form = ShownForm();
    form->port().setPumpInterval(4); // the program's own: a pump per game would take long
    CompanionWindow& companion = OpenCompanion(*form);
    Click(form->ButtonTFT, 10);
    Click(form->ButtonDefect, 10);
    Click(form->ButtonCooperate, 5);
    form->CheckBoxEvolve->setChecked(true);
    form->CheckBoxRender->setChecked(false);
    form->StopAtItems->button(8)->setChecked(true);
    Click(form->ButtonRun);
    const std::vector<RunHistory::Point>& points = companion.history().points();
    QVERIFY(points.size() <= RunHistory::Capacity);
    QVERIFY(points.size() >= RunHistory::Capacity / 2);
    QCOMPARE(points.front().games, 0);
    QVERIFY(points.back().games >= 500000 - companion.history().spacing());
    for (std::size_t i = 1; i < points.size(); ++i) {
        QVERIFY(points[i].games > points[i - 1].games);
        QCOMPARE(points[i].games % RunSampleInterval, 0);
        int agents = 0;
        for (std::uint8_t n : points[i].counts)
            agents += n;
        QCOMPARE(agents, AgentCount);
    }
    // The chart shows the kept points and the state now.
    QCoreApplication::processEvents();
    QCOMPARE(companion.CountSeries[StrategyTitForTat]->count(), qsizetype(points.size()) + 1);
    QCOMPARE(companion.CountSeries[StrategyTitForTat]->at(qsizetype(points.size())).x(),
        double(form->state().GamesPlayed));
}

QTEST_MAIN(TestCompanion)
#include "tst_companion.moc"
