// SPDX-License-Identifier: MIT
// The companion window on real widgets, offscreen: what it shows against the agent
// table, Start again, the pace of rendered runs, and the bounded history.

#include "model/Model.h"
#include "model/NullWindow.h"
#include "run/RunController.h"
#include "tests/common/BatchRun.h"
#include "tests/common/FakeCompanionHost.h"
#include "tests/common/ShownForm.h"
#include "ui/CircleShape.h"
#include "ui/CompanionWindow.h"
#include "ui/GameTold.h"
#include "ui/QtWindowPort.h"
#include "ui/RunVerdict.h"
#include "ui/StartOptions.h"
#include "ui/StrategyNames.h"
#include "ui/TForm1.h"
#include "ui/WindowPlacement.h"

#include <QButtonGroup>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QLegendMarker>
#include <QLineSeries>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QProcess>
#include <QScrollBar>
#include <QSpinBox>
#include <QHeaderView>
#include <QLayout>
#include <QWheelEvent>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>
#include <QGraphicsSimpleTextItem>
#include <QGraphicsTextItem>
#include <QTextDocument>
#include <QAccessible>
#include <QValueAxis>
#include <QCategoryAxis>

#include <algorithm>
#include <deque>
#include <tuple>
#include <functional>
#include <memory>
#include <set>
#include <vector>

using namespace velmora;

namespace {

// Makes `window` the active window at once, as a click on it would. Qt 6.5 deprecates
// QApplication::setActiveWindow for QWidget::activateWindow, but on the offscreen
// platform that request leaves the main window active, and only the old call makes
// the keyboard's focus move inside `window`.
void MakeActive(QWidget& window)
{
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    QApplication::setActiveWindow(&window);
    QT_WARNING_POP
}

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

// Runs `action` once, in the event pump of the run, as soon as the Games field shows at
// least `games`: a user who clicks on seeing the count. The field changes when a game is
// counted, and the action is posted from there, so the next pump (in a paced run: the
// wait of that very game) delivers it. The count decides, never the clock: the action
// comes at the same game however slow the machine is.
void WhenGamesShown(TForm1& form, int games, std::function<void()> action)
{
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(form.EditIterations, &QLineEdit::textChanged, &form,
        [&form, games, connection, action = std::move(action)](const QString& text) {
            if (text.toInt() < games)
                return;
            QObject::disconnect(*connection);
            QMetaObject::invokeMethod(&form, action, Qt::QueuedConnection);
        });
}

// The passes of the event pump during a run, each noted with the games played by then:
// an event posted to itself again each time it is delivered, once per pass (Qt delivers
// no event in the pass in which it was posted), until the run has returned. A run lets
// events through once per game; a wait lets them through over and over until its time
// is up.
class PumpLog : public QObject
{
public:
    explicit PumpLog(const SimState& state)
        : m_state(state)
    { }
    void start() { post(); }
    const std::vector<int>& games() const { return m_games; }

protected:
    void customEvent(QEvent* event) override
    {
        if (event->type() != QEvent::User || !RunInProgress(m_state))
            return;
        m_games.push_back(m_state.GamesPlayed);
        post();
    }

private:
    void post() { QCoreApplication::postEvent(this, new QEvent(QEvent::User)); }

    const SimState& m_state;
    std::vector<int> m_games;
};

// At most the first 12 numbers, then how many more.
QString Listed(const std::vector<int>& numbers)
{
    QStringList shown;
    for (std::size_t i = 0; i < numbers.size() && i < 12; ++i)
        shown << QString::number(numbers[i]);
    if (numbers.size() > 12)
        shown << QStringLiteral("... and %1 more").arg(numbers.size() - 12);
    return shown.join(QStringLiteral(", "));
}

// The most passes of the event pump that one game count saw.
int MostPassesOfAGame(const std::vector<int>& games)
{
    int most = 0;
    for (std::size_t i = 0; i < games.size();) {
        std::size_t j = i;
        while (j < games.size() && games[j] == games[i])
            ++j;
        most = std::max(most, static_cast<int>(j - i));
        i = j;
    }
    return most;
}

void Click(QPushButton* button, int times = 1)
{
    for (int i = 0; i < times; ++i)
        QTest::mouseClick(button, Qt::LeftButton);
}

// 12 tit for tat, 8 Defect and 5 Cooperate agents played to the game limit of the
// Games item `games` (1: 2k, 6: 100k), Render off.
void RunTwelveTitForTat(TForm1& form, int games)
{
    Click(form.ButtonTFT, 12);
    Click(form.ButtonDefect, 8);
    Click(form.ButtonCooperate, 5);
    form.CheckBoxRender->setChecked(false);
    form.StopAtItems->button(games)->setChecked(true);
    Click(form.ButtonRun);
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

// The texts a chart draws (titles, tick labels, legend entries) with where they stand
// in its view.
std::vector<std::pair<QString, QRect>> ChartTexts(QChartView* view)
{
    std::vector<std::pair<QString, QRect>> texts;
    for (QGraphicsItem* item : view->scene()->items()) {
        if (!item->isVisible())
            continue;
        QString text;
        QRectF box = item->boundingRect();
        if (auto* t = dynamic_cast<QGraphicsTextItem*>(item)) {
            text = t->toPlainText();
            // The text's own box, without the margin its document keeps round it.
            const qreal margin = t->document()->documentMargin();
            box.adjust(margin, margin, -margin, -margin);
        } else if (auto* t = dynamic_cast<QGraphicsSimpleTextItem*>(item)) {
            text = t->text();
        }
        if (!text.isEmpty())
            texts.emplace_back(text, view->mapFromScene(item->mapToScene(box)).boundingRect());
    }
    return texts;
}

// A population of 12 tit for tat, 8 Defect and 5 Cooperate, run to `limit` (an item of
// Games) without rendering.
void RunLessonPopulation(TForm1& form, int limit)
{
    Click(form.ButtonTFT, 12);
    Click(form.ButtonDefect, 8);
    Click(form.ButtonCooperate, 5);
    form.CheckBoxRender->setChecked(false);
    form.StopAtItems->button(limit)->setChecked(true);
    Click(form.ButtonRun);
}

} // namespace

class TestCompanion : public QObject
{
    Q_OBJECT

private slots:
    void countsFollowTheAgentTable();
    void chartLinesDifferBeyondColour();
    void startAgainRestoresTheSlots_data();
    void startAgainRestoresTheSlots();
    void startAgainDuringARunStopsItFirst();
    void pacedRunKeepsItsRate();
    void pacedRunEndsInTheWait_data();
    void pacedRunEndsInTheWait();
    void historyStaysBoundedOverALongRun();
    void replayCommandFollowsTheHostsSettings_data();
    void replayCommandFollowsTheHostsSettings();
    void startAgainAndPaceGoThroughTheHost();
    void wholeRunShareIsTheBatchReplicates_data();
    void wholeRunShareIsTheBatchReplicates();
    void recentShareCountsOnlyMovesSinceTheReset();
    void verdictNamesTheEndState_data();
    void verdictNamesTheEndState();
    void earlierRunsAreKeptAndCleared();
    void thisStartIsTheRunTheChartsShow();
    void windowsArePlacedInsideTheScreen_data();
    void windowsArePlacedInsideTheScreen();
    void bothWindowsStayInView_data();
    void bothWindowsStayInView();
    void panelsNeverOverlapAtTheSmallestSize_data();
    void panelsNeverOverlapAtTheSmallestSize();
    void theLatestGameIsTheModels();
    void companionOpenedAfterARunShowsIt();
    void recentLineIsTheRecentFigure();
    void chartTextsNeverOverlap();
    void wheelOverASpinBoxScrollsThePage();
    void runsTableShowsEveryColumn();
    void fullScreenChartsShowEveryLabel_data();
    void fullScreenChartsShowEveryLabel();
    void screenReaderReadsEveryFigure();
    void focusIsVisibleOnEveryControl();
};

// Without colour, every strategy's line still differs from the others (dash pattern
// or width), and its legend names its letter.
void TestCompanion::chartLinesDifferBeyondColour()
{
    auto form = ShownForm();
    CompanionWindow& companion = OpenCompanion(*form);
    std::set<std::pair<int, double>> looks;
    for (int code = 0; code < StrategyCount; ++code) {
        const QLineSeries* series = companion.CountSeries[static_cast<std::size_t>(code)];
        looks.insert({ int(series->pen().style()), series->pen().widthF() });
        const QString letter = QString::fromLatin1(StrategyLetters[code].data(), qsizetype(StrategyLetters[code].size()));
        QVERIFY2(series->name().endsWith(QStringLiteral("(%1)").arg(letter)), qPrintable(series->name()));
    }
    QCOMPARE(looks.size(), std::size_t { StrategyCount });
}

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
    // 2,004 games: the recent figure runs from the sample at 1,000, the whole run's from 0.
    QVERIFY2(companion.Cooperation->text().contains(QStringLiteral("of the last 1,004 games")),
        qPrintable(companion.Cooperation->text()));
    QVERIFY(companion.Cooperation->text().endsWith(QStringLiteral(" of 2,008)")));
    QVERIFY(companion.RunCooperation->text().contains(QStringLiteral("of all 4,008 moves")));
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
    QVERIFY(form->CheckBoxRender->isChecked()); // the run's end ticked it
    companion.KeepSeed->setChecked(keepSeed);
    Click(companion.ButtonStartAgain);
    // The run started without Render: started again, so it plays.
    QVERIFY(!form->CheckBoxRender->isChecked());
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
    WhenGamesShown(*form, 50, [&] {
        gamesAtClick = form->state().GamesPlayed;
        QTest::mouseClick(companion.ButtonStartAgain, Qt::LeftButton);
    });
    Click(form->ButtonRun);
    QVERIFY(gamesAtClick >= 50);
    // The run ended at the click, played its closing game, and then the slots were filled again.
    QVERIFY(!RunInProgress(form->state()));
    QCOMPARE(form->state().GamesPlayed, 0);
    for (int i = 0; i < AgentCount; ++i)
        QCOMPARE(form->state().Agents[i].Strategy, i < 20 ? StrategyTitForTat : StrategyDefect);
}

// A rendered run at 40 games a second, stopped by a click once the Games field shows 20.
// Never faster than the rate: game k waits until k - 1 periods after game 1, so the games
// before the Stop took at least `games - 2` periods; load only makes them slower, so this
// bound holds on any machine. Not grossly slower: a bound ten times the expected time.
void TestCompanion::pacedRunKeepsItsRate()
{
    auto form = ShownForm();
    CompanionWindow& companion = OpenCompanion(*form);
    Click(form->ButtonCooperate, 25);
    companion.GamesPerSecond->setValue(40);
    companion.Paced->setChecked(true);
    QCOMPARE(form->port().gamesPerSecond(), 40);
    form->StopAtItems->button(0)->setChecked(true); // 1k: 25 s at that rate
    int gamesAtStop = -1;
    WhenGamesShown(*form, 20, [&] {
        gamesAtStop = form->state().GamesPlayed;
        QTest::mouseClick(form->ButtonStop, Qt::LeftButton);
    });
    QElapsedTimer clock;
    clock.start();
    Click(form->ButtonRun);
    const double seconds = clock.nsecsElapsed() * 1e-9;
    QVERIFY(gamesAtStop >= 20);
    QCOMPARE(form->state().GamesPlayed, gamesAtStop + 1); // and the closing game
    const int games = gamesAtStop;
    qInfo("%d games in %.3f s: %.1f games/s", games, seconds, games / seconds);
    QVERIFY2(games <= 40 * seconds + 2, "faster than the chosen rate");
    QVERIFY2(seconds < 10 * (games - 1) / 40.0, "ten times slower than the chosen rate");

    // As fast as possible again, with a pace of 10 games a second chosen but not in
    // force. Unpaced, the run lets events through once a game and never waits; a paced
    // wait lets them through over and over, so a game count seen twice by the pump is a
    // wait, whatever the machine's speed.
    companion.GamesPerSecond->setValue(10);
    QCOMPARE(form->port().gamesPerSecond(), 10);
    companion.AsFastAsPossible->setChecked(true);
    QCOMPARE(form->port().gamesPerSecond(), 0);
    Click(form->ButtonReset);
    Click(form->ButtonCooperate, 25);
    PumpLog pumps(form->state());
    pumps.start();
    Click(form->ButtonRun);
    QCOMPARE(form->state().GamesPlayed, 1001);
    const std::vector<int>& passes = pumps.games();
    QVERIFY2(passes.size() > 100, qPrintable(Listed(passes)));
    QVERIFY2(MostPassesOfAGame(passes) <= 3, qPrintable("a wait in an unpaced run: " + Listed(passes)));
    // Closed, the companion no longer paces.
    companion.GamesPerSecond->setValue(2);
    companion.Paced->setChecked(true);
    QCOMPARE(form->port().gamesPerSecond(), 2);
    companion.close();
    QCOMPARE(form->port().gamesPerSecond(), 0);
}

void TestCompanion::pacedRunEndsInTheWait_data()
{
    QTest::addColumn<QString>("action");
    // The games played at each pass of the event pump from the action to the run's end,
    // counted from the game in whose wait the action came: a Stop or a close, the closing
    // game; a Step, its own game, then the closing one.
    QTest::addColumn<std::vector<int>>("pumpsAfter");
    QTest::addColumn<bool>("closes");
    QTest::newRow("Stop") << QStringLiteral("stop") << std::vector<int> { 1 } << false;
    QTest::newRow("Step") << QStringLiteral("step") << std::vector<int> { 1, 2 } << false;
    QTest::newRow("close") << QStringLiteral("close") << std::vector<int> { 1 } << true;
}

// At 1 game a second a game waits a whole second, letting events through. A Stop or Step
// click or a close request in that wait ends the run there: no further game but the
// Step's and the closing one, and no more waiting. Seen by the passes of the event pump,
// not by the clock: from the action on, the run may let events through only once per
// game it still plays. A wait that went on, in the stopped game or in the Step's, would
// let them through again and again.
void TestCompanion::pacedRunEndsInTheWait()
{
    QFETCH(QString, action);
    QFETCH(std::vector<int>, pumpsAfter);
    QFETCH(bool, closes);
    auto form = ShownForm();
    CompanionWindow& companion = OpenCompanion(*form);
    Click(form->ButtonDefect, 25);
    companion.GamesPerSecond->setValue(1);
    companion.Paced->setChecked(true);
    form->StopAtItems->button(0)->setChecked(true); // 1k: far more than the test plays
    PumpLog pumps(form->state());
    int gamesAtAction = -1;
    bool runningAtAction = false;
    WhenGamesShown(*form, 2, [&] {
        gamesAtAction = form->state().GamesPlayed;
        runningAtAction = RunInProgress(form->state());
        pumps.start();
        if (action == QLatin1String("stop"))
            QTest::mouseClick(form->ButtonStop, Qt::LeftButton);
        else if (action == QLatin1String("step"))
            QTest::mouseClick(form->ButtonStep, Qt::LeftButton);
        else
            form->close();
    });
    Click(form->ButtonRun);
    QVERIFY(runningAtAction);
    QCOMPARE(gamesAtAction, 2); // in the wait of the game that put 2 in the field
    QVERIFY(!RunInProgress(form->state()));
    std::vector<int> seen;
    for (int games : pumps.games())
        seen.push_back(games - gamesAtAction);
    QVERIFY2(seen == pumpsAfter,
        qPrintable(QStringLiteral("%1 passes of the pump from the action to the run's end, expected %2; "
                                  "games since the action at each: %3")
                       .arg(seen.size())
                       .arg(pumpsAfter.size())
                       .arg(Listed(seen))));
    QCOMPARE(form->state().GamesPlayed, gamesAtAction + pumpsAfter.back());
    QCoreApplication::processEvents(); // the field is exact once the event loop has control
    QCOMPARE(form->EditIterations->text(), QString::number(form->state().GamesPlayed));
    QCOMPARE(form->isVisible(), !closes);
    QCOMPARE(companion.isVisible(), !closes);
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
    // The axes end at the run's games (its limit and the closing game), ticks every
    // 100,000, written in thousands.
    for (QChartView* view : { companion.CountsView, companion.CooperationView }) {
        auto* axis = qobject_cast<QCategoryAxis*>(view->chart()->axes(Qt::Horizontal).constFirst());
        QVERIFY(axis);
        QCOMPARE(axis->max(), double(form->state().GamesPlayed));
        QCOMPARE(axis->categoriesLabels(),
            QStringList({ QStringLiteral("0"), QStringLiteral("100k"), QStringLiteral("200k"), QStringLiteral("300k"),
                QStringLiteral("400k"), QStringLiteral("500k") }));
        QCOMPARE(axis->endValue(QStringLiteral("200k")), 200000.0);
    }
}

void TestCompanion::replayCommandFollowsTheHostsSettings_data()
{
    QTest::addColumn<int>("gamesItem");
    QTest::addColumn<int>("memoryItem");
    QTest::addColumn<bool>("evolve");
    QTest::addColumn<QString>("options"); // what follows --population
    QTest::newRow("1k, local") << 0 << 0 << false << QStringLiteral(" --games 1k --memory local");
    QTest::newRow("500k, global, evolve")
        << 8 << 1 << true << QStringLiteral(" --games 500k --memory global --evolve");
    QTest::newRow("no Games item") << -1 << 0 << false << QStringLiteral(" --memory local");
}

// The companion on a host with no window behind it and no run yet: the command line that
// replays the start is made from the host's seed, slot plan and Control settings alone,
// and a change of a setting is drawn on the next refresh.
void TestCompanion::replayCommandFollowsTheHostsSettings()
{
    QFETCH(int, gamesItem);
    QFETCH(int, memoryItem);
    QFETCH(bool, evolve);
    QFETCH(QString, options);
    test::FakeCompanionHost host;
    host.seedNow = 7;
    host.planSeedNow = 7;
    host.plan.assign(10, StrategyTitForTat);
    host.plan.insert(host.plan.end(), 15, StrategyDefect);
    host.settings.gamesItem = gamesItem;
    host.settings.memoryItem = memoryItem;
    host.settings.evolve = evolve;
    QWidget owner;
    CompanionWindow companion(host, &owner);
    companion.show();
    const QString start = QStringLiteral("Seed 7. This start, from the command line:\n"
                                         "velmora --seed 7 --population TT=10,D=15");
    const QString companionOption = QStringLiteral(" --companion");
    QCOMPARE(companion.Seed->text(), start + options + companionOption);

    host.settings.evolve = !evolve;
    companion.refresh();
    const QString evolveOption = QStringLiteral(" --evolve");
    QCOMPARE(companion.Seed->text().endsWith(evolveOption + companionOption), !evolve);
    // Fewer than 25 slots filled: no command line gives them.
    host.plan.pop_back();
    companion.refresh();
    QCOMPARE(companion.Seed->text(), QStringLiteral("Seed 7."));
}

// What the companion asks of its host, in order: its history as the run observer, the
// pace when shown and when the choice changes, a Stop before Start again during a run and
// the Start again itself once the run is over, and the pace and observer let go.
void TestCompanion::startAgainAndPaceGoThroughTheHost()
{
    test::FakeCompanionHost host;
    QWidget owner;
    auto companion = std::make_unique<CompanionWindow>(host, &owner);
    QVERIFY(&host.history == &companion->history());
    companion->show();
    companion->Paced->setChecked(true); // 20 games a second unless changed
    host.simState.RunDepth = 1; // a run in progress
    Click(companion->ButtonStartAgain);
    companion->hostHandled(); // a handler nested in the run: the run goes on
    host.simState.RunDepth = 0;
    companion->hostHandled(); // the outermost run has returned
    companion->KeepSeed->setChecked(false);
    Click(companion->ButtonStartAgain);
    companion->close();
    companion.reset();
    const std::vector<std::string> expected
        = { "pace 0", "pace 20", "stop", "start again kept", "start again new", "pace 0", "pace 0" };
    QCOMPARE(host.log, expected);
}

void TestCompanion::wholeRunShareIsTheBatchReplicates_data()
{
    QTest::addColumn<QString>("condition"); // velmora-batch's options, shared by the window
    QTest::addColumn<int>("games");
    QTest::addColumn<int>("replicate"); // of base seed 2026

    QTest::newRow("lesson 1, evolve, replicate 0")
        << QStringLiteral("--population C=5,D=10,TT=10 --memory local --evolve") << 20000 << 0;
    QTest::newRow("lesson 1, evolve, replicate 3")
        << QStringLiteral("--population C=5,D=10,TT=10 --memory local --evolve") << 10000 << 3;
    QTest::newRow("tit for tat, local: random records echo")
        << QStringLiteral("--population TT=25 --memory local") << 5000 << 1;
    QTest::newRow("all six, global, noise")
        << QStringLiteral("--population C=5,D=5,A=3,R=3,TT=5,TTT=4 --memory global --noise 0.05") << 2000 << 2;
}

// The companion's whole-run share at the run's limit is velmora-batch's cooperative_share
// of the replicate with that seed over the same games (--every G: one row for all of
// them), to the last bit, and the verdict at the run's end gives it in per cent.
void TestCompanion::wholeRunShareIsTheBatchReplicates()
{
    QFETCH(QString, condition);
    QFETCH(int, games);
    QFETCH(int, replicate);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString csv = dir.filePath(QStringLiteral("runs.csv"));
    const QStringList batch = QProcess::splitCommand(condition)
        + QStringList { QStringLiteral("--games"), QString::number(games), QStringLiteral("--every"),
              QString::number(games), QStringLiteral("--replicates"), QString::number(replicate + 1),
              QStringLiteral("--seed"), QStringLiteral("2026"), QStringLiteral("--csv"), csv };
    const testing::Outcome outcome = testing::RunBatch(batch);
    QVERIFY2(outcome.code == 0, outcome.err.c_str());
    const QList<QStringList> rows = testing::ParseCsv(testing::ReadAll(csv));
    const QStringList& header = rows.front();
    const qsizetype replicateColumn = header.indexOf(QStringLiteral("replicate"));
    const qsizetype gamesColumn = header.indexOf(QStringLiteral("games"));
    QString seed;
    QString shareText;
    for (const QStringList& row : rows.mid(1)) {
        if (row[replicateColumn].toInt() == replicate && row[gamesColumn].toInt() == games) {
            seed = row[header.indexOf(QStringLiteral("seed"))];
            shareText = row[header.indexOf(QStringLiteral("cooperative_share"))];
        }
    }
    QVERIFY(!shareText.isEmpty());
    const double share = shareText.toDouble();

    StartOptions options;
    const QStringList arguments = QStringList { QStringLiteral("velmora"), QStringLiteral("--seed"), seed }
        + QProcess::splitCommand(condition)
        + QStringList { QStringLiteral("--games"), QString::number(games), QStringLiteral("--render"),
              QStringLiteral("off"), QStringLiteral("--companion") };
    const std::optional<QString> error = ParseStartOptions(arguments, options);
    QVERIFY2(!error, error ? qPrintable(*error) : "");
    auto form = ShownForm(options.seed.value());
    ApplyStartOptions(*form, options);
    QVERIFY(form->companion());
    Click(form->ButtonRun);
    const RunHistory& history = form->companion()->history();
    QVERIFY(history.runEnd());
    QCOMPARE(history.runEnd()->games, games);
    QCOMPARE(history.runEnd()->runShare().value(), share);
    // The sample at the limit, which the CSV export writes, says the same.
    const auto atLimit = std::find_if(history.points().begin(), history.points().end(),
        [games](const RunHistory::Point& p) { return p.games == games; });
    QVERIFY(atLimit != history.points().end());
    QCOMPARE(atLimit->runShare().value(), share);
    // The closing game counts too: the figure now covers every game since the reset.
    QCOMPARE(form->state().GamesPlayed, games + 1);
    QVERIFY(form->state().CooperativeMoves - atLimit->cooperativeMoves <= 2);

    QCoreApplication::processEvents();
    const QLabel* verdict = form->companion()->Verdict;
    QVERIFY(verdict->isVisibleTo(form->companion()));
    const int percent = WholePercent(atLimit->cooperativeMoves, atLimit->moves());
    QVERIFY2(verdict->text().endsWith(QStringLiteral(" %1% of all moves cooperated.").arg(percent)),
        qPrintable(verdict->text()));
    QVERIFY(verdict->text().startsWith(
        QStringLiteral("After %1 games: ").arg(QLocale(QLocale::English).toString(games))));
}

// The recent figure counts only the moves of games since the reset, never the agents'
// starting records, and shows a dash before the first game; it spans the latest 1,000
// games or a little more (from the latest kept point that far back), and the whole-run
// figure every game since the reset.
void TestCompanion::recentShareCountsOnlyMovesSinceTheReset()
{
    test::FakeCompanionHost host;
    host.plan.assign(AgentCount, StrategyCooperate);
    for (TAgent& a : host.simState.Agents)
        a = TAgent { StrategyCooperate, 0, Cooperate, Cooperate }; // records that cooperate
    QWidget owner;
    CompanionWindow companion(host, &owner);
    companion.show();
    const QString dash = QStringLiteral("\u2014");
    QCOMPARE(companion.Cooperation->text(), QStringLiteral("Cooperation in recent games: ") + dash);
    QCOMPARE(companion.RunCooperation->text(), QStringLiteral("Cooperation over the whole run: ") + dash);
    QVERIFY(!companion.Verdict->isVisibleTo(&companion));

    // A run samples every 100 games; in each, 150 of the 200 moves cooperate, then from
    // game 2,000 on none.
    SimState& s = host.simState;
    for (s.GamesPlayed = 100; s.GamesPlayed <= 2500; s.GamesPlayed += 100) {
        s.CooperativeMoves += s.GamesPlayed <= 2000 ? 150 : 0;
        host.history.sampleRun(s);
    }
    s.GamesPlayed = 2550; // and 50 games more, by Step
    companion.refresh();
    // From the point at 1,500 games: 500 games with 150 in each 100, then 550 without.
    QCOMPARE(companion.Cooperation->text(),
        QStringLiteral("Cooperation in recent games: 36% of the moves of the last 1,050 games (750 of 2,100)"));
    QCOMPARE(companion.RunCooperation->text(),
        QStringLiteral("Cooperation over the whole run: 59% of all 5,100 moves since the last reset "
                       "(3,000 cooperative)"));
    // A reset: both figures start again.
    s.GamesPlayed = 0;
    s.CooperativeMoves = 0;
    companion.refresh();
    QCOMPARE(companion.Cooperation->text(), QStringLiteral("Cooperation in recent games: ") + dash);
    QCOMPARE(companion.history().points().size(), std::size_t { 1 });
}

void TestCompanion::verdictNamesTheEndState_data()
{
    using Counts = QList<int>; // per strategy code: C, D, A, R, TT, TTT
    QTest::addColumn<Counts>("start"); // empty: the run's start is not known
    QTest::addColumn<Counts>("end");
    QTest::addColumn<int>("games");
    QTest::addColumn<qlonglong>("cooperativeMoves");
    QTest::addColumn<QString>("verdict");

    QTest::newRow("one leader, defectors gone")
        << Counts { 5, 10, 0, 0, 10, 0 } << Counts { 13, 0, 0, 0, 12, 0 } << 100000 << 94000LL
        << QStringLiteral("After 100,000 games: Cooperate is the most numerous (13 agents), no defectors are "
                          "left, and 47% of all moves cooperated.");
    QTest::newRow("two tied, two gone")
        << Counts { 5, 10, 0, 5, 5, 0 } << Counts { 0, 9, 7, 0, 9, 0 } << 5000 << 3000LL
        << QStringLiteral("After 5,000 games: Defect and tit for tat are the most numerous (9 agents each), "
                          "no cooperators or random players are left, and 30% of all moves cooperated.");
    QTest::newRow("three tied, start unknown")
        << Counts {} << Counts { 0, 7, 0, 7, 7, 4 } << 1000 << 1000LL
        << QStringLiteral("After 1,000 games: Defect, Random and tit for tat are the most numerous (7 agents "
                          "each), and 50% of all moves cooperated.");
    QTest::newRow("one strategy only")
        << Counts { 0, 10, 0, 0, 15, 0 } << Counts { 0, 0, 0, 0, 25, 0 } << 20000 << 40000LL
        << QStringLiteral("After 20,000 games: all 25 agents play tit for tat, and 100% of all moves "
                          "cooperated.");
    QTest::newRow("nearly all cooperated: never rounded up to 100%")
        << Counts { 0, 0, 0, 0, 25, 0 } << Counts { 0, 0, 0, 0, 24, 1 } << 1000 << 1999LL
        << QStringLiteral("After 1,000 games: tit for tat is the most numerous (24 agents), and 99% of all "
                          "moves cooperated.");
    QTest::newRow("one game, none cooperated")
        << Counts { 0, 25, 0, 0, 0, 0 } << Counts { 0, 25, 0, 0, 0, 0 } << 1 << 0LL
        << QStringLiteral("After 1 game: all 25 agents play Defect, and 0% of all moves cooperated.");
    QTest::newRow("no game: no verdict")
        << Counts { 25, 0, 0, 0, 0, 0 } << Counts { 25, 0, 0, 0, 0, 0 } << 0 << 0LL << QString();
}

void TestCompanion::verdictNamesTheEndState()
{
    using Counts = QList<int>;
    QFETCH(Counts, start);
    QFETCH(Counts, end);
    QFETCH(int, games);
    QFETCH(qlonglong, cooperativeMoves);
    QFETCH(QString, verdict);
    const auto point = [](const Counts& counts, int games, qlonglong cooperative) {
        RunHistory::Point p;
        p.games = games;
        p.cooperativeMoves = cooperative;
        for (int code = 0; code < StrategyCount; ++code)
            p.counts[code] = static_cast<std::uint8_t>(counts[code]);
        return p;
    };
    const std::optional<RunHistory::Point> startPoint
        = start.isEmpty() ? std::nullopt : std::optional<RunHistory::Point>(point(start, 0, 0));
    QCOMPARE(RunVerdict(point(end, games, cooperativeMoves), startPoint), verdict);
}

// Each Start again keeps the run before it: its curves stay on both charts, faded, with
// a legend entry, and the table lists this run and up to four before it, newest first.
// Clear earlier runs takes them off.
void TestCompanion::earlierRunsAreKeptAndCleared()
{
    auto form = ShownForm();
    CompanionWindow& companion = OpenCompanion(*form);
    Click(form->ButtonTFT, 10);
    Click(form->ButtonDefect, 15);
    form->CheckBoxRender->setChecked(false);
    form->StopAtItems->button(0)->setChecked(true); // 1k
    companion.KeepSeed->setChecked(false);
    Click(form->ButtonRun);
    QCoreApplication::processEvents();
    QCOMPARE(companion.Runs->rowCount(), 1);
    QCOMPARE(companion.Runs->item(0, 0)->text(), QStringLiteral("this run"));
    QCOMPARE(companion.PreviousCountSeries[StrategyTitForTat]->count(), 0);
    QVERIFY(!companion.CountsView->chart()->legend()->isVisible());
    QVERIFY(!companion.ButtonClearEarlier->isEnabled());
    const QString firstSeed = companion.Runs->item(0, 1)->text();
    const QString firstShare = companion.Runs->item(0, 3)->text();

    for (int run = 2; run <= 6; ++run) {
        Click(companion.ButtonStartAgain);
        Click(form->ButtonRun);
        QCoreApplication::processEvents();
        QCOMPARE(companion.history().earlier().size(), std::size_t(std::min(run - 1, 4)));
        QCOMPARE(companion.Runs->rowCount(), std::min(run, 5));
        if (run == 2) {
            QCOMPARE(companion.Runs->item(1, 0)->text(), QStringLiteral("previous"));
            QCOMPARE(companion.Runs->item(1, 1)->text(), firstSeed);
            QCOMPARE(companion.Runs->item(1, 2)->text(), QStringLiteral("local, 1,000 games"));
            QCOMPARE(companion.Runs->item(1, 3)->text(), firstShare);
            QVERIFY(companion.Runs->item(0, 1)->text() != firstSeed); // a new seed
        }
    }
    // The previous run's curve: its samples and where its loop ended, on both charts.
    const RunHistory::EarlierRun& previous = companion.history().earlier().front();
    QCOMPARE(previous.end->games, 1000);
    QCOMPARE(companion.PreviousCountSeries[StrategyTitForTat]->count(), qsizetype(previous.points.size()));
    QCOMPARE(companion.PreviousCooperationSeries->count(), qsizetype(previous.points.size()) - 1);
    QCOMPARE(companion.PreviousCooperationSeries->at(companion.PreviousCooperationSeries->count() - 1).y(),
        100 * previous.end->runShare().value());
    QVERIFY(companion.CountsView->chart()->legend()->isVisible());
    const QList<QLegendMarker*> markers
        = companion.CooperationView->chart()->legend()->markers(companion.PreviousCooperationSeries);
    QVERIFY(!markers.isEmpty() && markers.front()->isVisible());
    QCOMPARE(markers.front()->label(), QStringLiteral("previous run"));
    QVERIFY(companion.PreviousCooperationSeries->pen().color().alpha() < 255);

    Click(companion.ButtonClearEarlier);
    QCOMPARE(companion.history().earlier().size(), std::size_t { 0 });
    QCOMPARE(companion.Runs->rowCount(), 1);
    QCOMPARE(companion.PreviousCountSeries[StrategyTitForTat]->count(), 0);
    QCOMPARE(companion.PreviousCooperationSeries->count(), 0);
    QVERIFY(!companion.CountsView->chart()->legend()->isVisible());
    QVERIFY(!markers.front()->isVisible());
}

// The title and the "This start" line name the run the charts show, with what it read
// when it started: controls changed during the run, or after it, change neither. Before
// any run, and after Start again, they follow the controls.
void TestCompanion::thisStartIsTheRunTheChartsShow()
{
    StartOptions options;
    QVERIFY(!ParseStartOptions({ QStringLiteral("velmora"), QStringLiteral("--seed"), QStringLiteral("7"),
                                   QStringLiteral("--population"), QStringLiteral("TT=10,D=15"),
                                   QStringLiteral("--games"), QStringLiteral("1k"), QStringLiteral("--render"),
                                   QStringLiteral("off"), QStringLiteral("--companion") },
        options));
    auto form = ShownForm(7);
    ApplyStartOptions(*form, options);
    CompanionWindow& companion = *form->companion();
    const QString run
        = QStringLiteral("velmora --seed 7 --population TT=10,D=15 --games 1k --memory local --render off --companion");
    QVERIFY2(companion.Seed->text().endsWith(run), qPrintable(companion.Seed->text()));
    WhenGamesShown(*form, 500, [&form] {
        form->MemoryItems->button(1)->setChecked(true);
        form->StopAtItems->button(2)->setChecked(true); // 5k, read by the next Run
    });
    Click(form->ButtonRun);
    QCOMPARE(form->state().GamesPlayed, 1001);
    QCoreApplication::processEvents();
    QVERIFY2(companion.Seed->text().endsWith(run), qPrintable(companion.Seed->text()));
    QCOMPARE(companion.windowTitle(), QStringLiteral("Velmora companion: seed 7, local memory"));
    form->CheckBoxEvolve->setChecked(true); // after the run
    companion.refresh();
    QVERIFY(companion.Seed->text().endsWith(run));

    // Start again with the seed kept: no run yet, so the controls' start.
    Click(companion.ButtonStartAgain);
    QCoreApplication::processEvents();
    const QString next
        = QStringLiteral(
            "velmora --seed 7 --population TT=10,D=15 --games 5k --memory global --evolve --render off --companion");
    QVERIFY2(companion.Seed->text().endsWith(next), qPrintable(companion.Seed->text()));
    QCOMPARE(companion.windowTitle(), QStringLiteral("Velmora companion: seed 7, global memory"));
}

void TestCompanion::windowsArePlacedInsideTheScreen_data()
{
    QTest::addColumn<QRect>("area"); // the screen's available geometry, logical pixels
    QTest::addColumn<QRect>("main"); // where the main window is laid out
    QTest::addColumn<QRect>("mainPlace");
    QTest::addColumn<QRect>("companionPlace");

    const QRect laidOut(220, 117, 789, 541);
    // The companion's outer sizes as a frame of 0 + 0 and 25 + 0 makes them.
    QTest::newRow("1920x1080: beside, as wide as the space")
        << QRect(0, 0, 1920, 1080) << laidOut << laidOut << QRect(1009, 117, 911, 745);
    QTest::newRow("2560x1440: beside, at its preferred size")
        << QRect(0, 0, 2560, 1440) << laidOut << laidOut << QRect(1009, 117, 960, 745);
    QTest::newRow("main window on the right: beside it on the left")
        << QRect(0, 0, 1600, 1200) << QRect(800, 117, 789, 541) << QRect(800, 117, 789, 541)
        << QRect(0, 117, 800, 745);
    QTest::newRow("a tall screen: below")
        << QRect(0, 0, 1024, 1400) << laidOut << laidOut << QRect(64, 658, 960, 742);
    QTest::newRow("1280x800: over the main window, moved up into the screen")
        << QRect(0, 0, 1280, 800) << laidOut << laidOut << QRect(220, 55, 960, 745);
    QTest::newRow("1920x1080 at scale 1.5: over, cut to the screen's height")
        << QRect(0, 0, 1280, 720) << laidOut << laidOut << QRect(220, 0, 960, 720);
    QTest::newRow("1280x800 at scale 1.5: the main window moved in, its top kept on the screen")
        << QRect(0, 0, 853, 533) << laidOut << QRect(64, 0, 789, 541) << QRect(0, 0, 853, 533);
    QTest::newRow("a panel above: below its edge")
        << QRect(0, 30, 1280, 770) << QRect(220, 0, 789, 541) << QRect(220, 30, 789, 541)
        << QRect(220, 30, 960, 745);
    QTest::newRow("a screen smaller than the companion's smallest: its corner")
        << QRect(0, 0, 400, 300) << laidOut << QRect(0, 0, 789, 541) << QRect(0, 0, 480, 345);
}

// Both windows lie inside the available area where their sizes allow, the companion
// beside the main window where there is room for its smallest size, else below or over
// it; never smaller than its smallest size (its page scrolls instead).
void TestCompanion::windowsArePlacedInsideTheScreen()
{
    QFETCH(QRect, area);
    QFETCH(QRect, main);
    QFETCH(QRect, mainPlace);
    QFETCH(QRect, companionPlace);
    const QSize frame(0, 25);
    QCOMPARE(KeptInside(main, area), mainPlace);
    const QRect companion = CompanionPlace(
        mainPlace, CompanionWindow::PreferredSize + frame, CompanionWindow::SmallestSize + frame, area);
    QCOMPARE(companion, companionPlace);
    if (companion.width() <= area.width() && companion.height() <= area.height())
        QVERIFY(area.contains(companion));
}

void TestCompanion::bothWindowsStayInView_data()
{
    QTest::addColumn<QRect>("area");
    QTest::addColumn<QRect>("main"); // where the main window stands
    QTest::addColumn<bool>("mayMove"); // it stands where it was laid out
    QTest::addColumn<QRect>("mainPlace");
    QTest::addColumn<QRect>("companionPlace");

    const QRect laidOut(220, 117, 789, 541);
    QTest::newRow("1920x1080: beside, the main window where it was laid out")
        << QRect(0, 0, 1920, 1080) << laidOut << true << laidOut << QRect(1009, 117, 911, 745);
    QTest::newRow("1280x800: the main window at the left edge, the companion at its right")
        << QRect(0, 0, 1280, 800) << laidOut << true << QRect(0, 117, 789, 541) << QRect(789, 55, 491, 745);
    QTest::newRow("1366x768: the main window at the left edge, the companion at its right")
        << QRect(0, 0, 1366, 768) << laidOut << true << QRect(0, 117, 789, 541) << QRect(789, 23, 577, 745);
    QTest::newRow("1024x768: the main window in the corner, the companion below its Control panel")
        << QRect(0, 0, 1024, 768) << laidOut << true << QRect(0, 0, 789, 541) << QRect(501, 386, 523, 382);
    QTest::newRow("moved by the user: it stays, the companion goes over it")
        << QRect(0, 0, 1280, 800) << QRect(300, 200, 789, 541) << false << QRect(300, 200, 789, 541)
        << QRect(300, 55, 960, 745);
    QTest::newRow("1280x800 at scale 1.25: no room anywhere, over it as before")
        << QRect(0, 0, 1024, 640) << QRect(220, 99, 789, 541) << true << QRect(220, 99, 789, 541)
        << QRect(64, 0, 960, 640);
}

// With the companion, a class sees both windows where the screen allows: side by side
// where the main window can make room by moving to the left edge; else the board and the
// Control panel uncovered, the companion over the panels below them; only where nothing
// fits over the main window as before.
void TestCompanion::bothWindowsStayInView()
{
    QFETCH(QRect, area);
    QFETCH(QRect, main);
    QFETCH(bool, mayMove);
    QFETCH(QRect, mainPlace);
    QFETCH(QRect, companionPlace);
    const QSize frame(0, 25);
    // Right of the board and below the Control panel, in a frame 25 pixels high at the top.
    const QPoint clear(501, 25 + 361);
    const WindowPlaces places = PlaceWindows(
        main, mayMove, clear, CompanionWindow::PreferredSize + frame, CompanionWindow::SmallestSize + frame, area);
    QCOMPARE(places.main, mainPlace);
    QCOMPARE(places.companion, companionPlace);
    QVERIFY(area.contains(places.main) || places.main.topLeft() == area.topLeft() || !mayMove);
    QVERIFY(area.contains(places.companion));
}

void TestCompanion::panelsNeverOverlapAtTheSmallestSize_data()
{
    QTest::addColumn<bool>("largeType");
    QTest::newRow("desktop type") << false;
    QTest::newRow("large type, for a projector") << true;
}

// At its smallest size the companion's panels keep the room they need and scroll: no
// two widgets of a panel overlap, none sticks out of its panel, and a wrapped text is
// as tall as its lines need (the recent figure once drew over the table).
void TestCompanion::panelsNeverOverlapAtTheSmallestSize()
{
    QFETCH(bool, largeType);
    test::FakeCompanionHost host;
    host.simState.GamesPlayed = 123456;
    host.simState.CooperativeMoves = 100000;
    QWidget owner;
    CompanionWindow companion(host, &owner);
    companion.setLargeType(largeType);
    companion.resize(CompanionWindow::SmallestSize);
    companion.show();
    QVERIFY(QTest::qWaitForWindowExposed(&companion));
    QCOMPARE(companion.size(), CompanionWindow::SmallestSize);
    QWidget* page = companion.Page->widget();
    QVERIFY(page->width() >= page->minimumSizeHint().width());
    QVERIFY(page->height() >= page->minimumSizeHint().height());
    QVERIFY(companion.Page->verticalScrollBar()->maximum() > 0);
    const QList<QGroupBox*> panels = page->findChildren<QGroupBox*>();
    QVERIFY(panels.size() >= 5);
    for (QGroupBox* panel : panels) {
        QList<QWidget*> shown;
        for (QWidget* child : panel->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (child->isVisibleTo(panel))
                shown << child;
        }
        for (qsizetype i = 0; i < shown.size(); ++i) {
            const QString name = panel->title() + QStringLiteral(": ") + shown[i]->accessibleName();
            QVERIFY2(panel->rect().contains(shown[i]->geometry()), qPrintable(name));
            auto* label = qobject_cast<QLabel*>(shown[i]);
            if (label && label->wordWrap())
                QVERIFY2(label->height() >= label->heightForWidth(label->width()), qPrintable(name));
            for (qsizetype j = i + 1; j < shown.size(); ++j)
                QVERIFY2(!shown[i]->geometry().intersects(shown[j]->geometry()), qPrintable(name));
        }
    }
}

// Step by Step with noise, the companion tells each game as the model plays it: the pair,
// their strategies, the moves their rules chose (the same game without noise draws the
// same pair and the same choices, as the flips come last), the moves played and the
// payoffs; the list holds the latest ten, newest first.
void TestCompanion::theLatestGameIsTheModels()
{
    auto form = ShownForm();
    CompanionWindow& companion = OpenCompanion(*form);
    companion.refresh();
    QCOMPARE(companion.LatestGame->text(), QStringLiteral("No game since the last reset."));
    QCOMPARE(companion.GameList->count(), 0);
    form->state().NoiseBelow = NoiseThreshold(0.3);
    form->state().Noise = 0.3;
    for (QPushButton* button :
        { form->ButtonTFT, form->ButtonDefect, form->ButtonCooperate, form->ButtonRandom, form->ButtonTTT })
        Click(button, 5);
    std::deque<QString> told; // newest first
    int flips = 0;
    int cooperations = 0;
    for (int step = 0; step < 14; ++step) {
        const SimState before = form->state();
        NullWindow quiet;
        SimState chosen = before;
        chosen.NoiseBelow = 0;
        const GameResult c = PlayGame(chosen, quiet);
        SimState played = before;
        const GameResult p = PlayGame(played, quiet);
        QCOMPARE(std::pair(c.A, c.B), std::pair(p.A, p.B));
        TGameRecord want;
        want.Game = before.GamesPlayed + 1;
        want.A = p.A;
        want.B = p.B;
        want.StrategyA = before.Agents[p.A].Strategy;
        want.StrategyB = before.Agents[p.B].Strategy;
        want.ChosenA = c.MoveA;
        want.ChosenB = c.MoveB;
        want.MoveA = p.MoveA;
        want.MoveB = p.MoveB;
        want.PayA = played.Agents[p.A].Score - before.Agents[p.A].Score;
        want.PayB = played.Agents[p.B].Score - before.Agents[p.B].Score;
        flips += int { want.ChosenA != want.MoveA } + int { want.ChosenB != want.MoveB };
        cooperations += int { want.MoveA == Cooperate } + int { want.MoveB == Cooperate };

        Click(form->ButtonStep);
        companion.refresh();
        QCOMPARE(form->state().GamesPlayed, want.Game);
        QCOMPARE(form->state().Agents[p.A].Score, played.Agents[p.A].Score);
        const TGameRecord got = LatestGames(form->state()).front();
        QCOMPARE(std::tuple(got.Game, got.A, got.B, got.StrategyA, got.StrategyB),
            std::tuple(want.Game, want.A, want.B, want.StrategyA, want.StrategyB));
        QCOMPARE(std::tuple(got.ChosenA, got.ChosenB, got.MoveA, got.MoveB, got.PayA, got.PayB),
            std::tuple(want.ChosenA, want.ChosenB, want.MoveA, want.MoveB, want.PayA, want.PayB));
        const QString sentence = GameTold(want, true);
        QCOMPARE(companion.LatestGame->text(), sentence);
        told.push_front(sentence);
        if (told.size() > std::size_t { SimState::KeptGames })
            told.pop_back();
        QCOMPARE(companion.GameList->count(), int(told.size()));
        for (int i = 0; i < companion.GameList->count(); ++i)
            QCOMPARE(companion.GameList->item(i)->text(), told[std::size_t(i)]);
    }
    QVERIFY(flips > 0); // the sequence shows noise at work
    QVERIFY(cooperations > 0);
    // The sentence names what a class needs: both names, strategies, moves and payoffs.
    TGameRecord g;
    g.Game = 7;
    g.A = 17;
    g.B = 12;
    g.StrategyA = StrategyTitForTat;
    g.StrategyB = StrategyDefect;
    g.ChosenA = g.MoveA = Cooperate;
    g.ChosenB = g.MoveB = Defect;
    g.PayA = 0;
    g.PayB = 5;
    QCOMPARE(GameTold(g, false), QStringLiteral("Game 7: Rhonda (tit for tat) cooperated (C), Max (Defect) defected (D): 0 and 5."));
    g.ChosenB = Cooperate;
    QCOMPARE(GameTold(g, true),
        QStringLiteral("Game 7: Rhonda (tit for tat) cooperated (C) as chosen, Max (Defect) chose to cooperate, flipped by "
                       "noise: defected (D): 0 and 5."));
    // A reset clears the list.
    Click(form->ButtonReset);
    companion.refresh();
    QCOMPARE(companion.GameList->count(), 0);
    QCOMPARE(companion.LatestGame->text(), QStringLiteral("No game since the last reset."));
}

// Opened after a run (Ctrl+L), the companion shows that run as if it had watched it: its
// history on the charts, its verdict, its seed and its settings.
void TestCompanion::companionOpenedAfterARunShowsIt()
{
    auto form = ShownForm();
    form->restartRandom(FormSeed); // the population's draws begin at the seed
    RunLessonPopulation(*form, 1); // 2k
    CompanionWindow& companion = OpenCompanion(*form);
    companion.refresh();
    QVERIFY(companion.Verdict->isVisible());
    QVERIFY2(companion.Verdict->text().startsWith(QStringLiteral("After 2,000 games:")), qPrintable(companion.Verdict->text()));
    QCOMPARE(companion.history().points().size(), std::size_t { 21 }); // 0, 100, ..., 2,000
    QCOMPARE(companion.CountSeries[StrategyTitForTat]->count(), 22); // and the closing game
    QCOMPARE(companion.Runs->item(0, 0)->text(), QStringLiteral("this run"));
    QCOMPARE(companion.Runs->item(0, 1)->text(), QString::number(FormSeed));
    QCOMPARE(companion.Runs->item(0, 2)->text(), QStringLiteral("local, 2,000 games"));
    QVERIFY(companion.Seed->text().contains(QStringLiteral("--seed %1 ").arg(FormSeed)));
}

// The recent-games line ends at the figure the text gives, over about the latest 1,000
// games: the single closing game of a run makes no jump at its end.
void TestCompanion::recentLineIsTheRecentFigure()
{
    auto form = ShownForm();
    CompanionWindow& companion = OpenCompanion(*form);
    RunLessonPopulation(*form, 1); // 2k, and the closing game
    companion.refresh();
    const RunHistory::Stretch recent = companion.history().recent(RunHistory::pointOf(form->state()));
    QVERIFY(recent.games >= RunHistory::RecentGames);
    const QPointF last = companion.CooperationSeries->at(companion.CooperationSeries->count() - 1);
    QCOMPARE(last.x(), 2001.0);
    QCOMPARE(last.y(), 100.0 * double(recent.cooperativeMoves) / double(recent.moves()));
    QVERIFY(companion.Cooperation->text().contains(
        QStringLiteral("%1% of the moves of the last %2 games").arg(WholePercent(recent.cooperativeMoves, recent.moves())).arg(QLocale(QLocale::English).toString(recent.games))));
    QCOMPARE(companion.CooperationSeries->name(), QStringLiteral("recent games"));
}

// After Start again the previous run's lines join the charts, and their legend entry
// joins the legend: no two texts of a chart overlap, in desktop type and in large type.
void TestCompanion::chartTextsNeverOverlap()
{
    auto form = ShownForm();
    CompanionWindow& companion = OpenCompanion(*form);
    RunLessonPopulation(*form, 1);
    companion.refresh();
    Click(companion.ButtonStartAgain);
    Click(form->ButtonRun);
    for (bool large : { false, true }) {
        companion.setLargeType(large);
        companion.refresh();
        QCoreApplication::processEvents();
        for (QChartView* view : { companion.CountsView, companion.CooperationView }) {
            const auto texts = ChartTexts(view);
            QVERIFY(std::any_of(texts.begin(), texts.end(), [](const auto& t) { return t.first == QStringLiteral("previous run"); }));
            // Where each text belongs: the legend, the axis below the plot, or the one left
            // of it (whose lowest label meets the lowest of the axis below at the corner).
            const QRect plot = view->mapFromScene(view->chart()->plotArea()).boundingRect();
            QStringList names;
            for (QAbstractSeries* series : view->chart()->series())
                names << series->name();
            const auto kind = [&](const std::pair<QString, QRect>& t) {
                if (names.contains(t.first))
                    return 'l';
                if (t.second.right() <= plot.left())
                    return 'y';
                return t.second.center().y() > plot.bottom() ? 'x' : 't';
            };
            for (std::size_t i = 0; i < texts.size(); ++i) {
                for (std::size_t j = i + 1; j < texts.size(); ++j) {
                    const std::set<char> kinds { kind(texts[i]), kind(texts[j]) };
                    if (kinds == std::set<char> { 'x', 'y' })
                        continue;
                    QVERIFY2(!texts[i].second.intersects(texts[j].second),
                        qPrintable(QStringLiteral("%1 over %2 (large type %3)").arg(texts[i].first, texts[j].first).arg(large)));
                }
            }
        }
    }
}

// The wheel over "Games per second" scrolls the panels unless the box has the focus:
// a reader scrolling down changes no pace.
void TestCompanion::wheelOverASpinBoxScrollsThePage()
{
    test::FakeCompanionHost host;
    QWidget owner;
    CompanionWindow companion(host, &owner);
    companion.resize(CompanionWindow::SmallestSize);
    companion.show();
    QVERIFY(QTest::qWaitForWindowExposed(&companion));
    QScrollBar* scroll = companion.Page->verticalScrollBar();
    QVERIFY(scroll->maximum() > 0);
    scroll->setValue(scroll->maximum() / 2);
    const int before = scroll->value();
    const auto wheel = [](QWidget* over, int notches) {
        const QPointF at = QPointF(over->rect().center());
        QWheelEvent event(at, over->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton, Qt::NoModifier,
            Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(over, &event);
    };
    for (QAbstractSpinBox* box : companion.findChildren<QAbstractSpinBox*>()) {
        QVERIFY(!box->hasFocus());
        const QString value = box->text();
        wheel(box, -1);
        QCOMPARE(box->text(), value);
    }
    QVERIFY(scroll->value() > before); // scrolled down instead
    // With the focus, the wheel is the box's.
    MakeActive(companion);
    companion.GamesPerSecond->setFocus(Qt::TabFocusReason);
    QVERIFY(companion.GamesPerSecond->hasFocus());
    wheel(companion.GamesPerSecond, 1);
    QCOMPARE(companion.GamesPerSecond->value(), 21);
}

// Beside the main window on a 1920 x 1080 screen, 908 pixels inside its frame, the
// panels' column gets the width it asks for beside the charts, the table of runs at its
// longest settings included: every column shows, "Most numerous" too, without scrolling.
void TestCompanion::runsTableShowsEveryColumn()
{
    auto form = ShownForm();
    form->restartRandom(FormSeed);
    CompanionWindow& companion = OpenCompanion(*form);
    form->CheckBoxEvolve->setChecked(true);
    RunLessonPopulation(*form, 6); // 100k: the longest settings
    companion.refresh();
    Click(companion.ButtonStartAgain);
    Click(form->ButtonRun);
    companion.refresh();
    QCOMPARE(companion.Runs->rowCount(), 2);
    QCOMPARE(companion.Runs->item(0, 2)->text(), QStringLiteral("local, evolve, 100,000 games"));

    QLayout* page = companion.Page->widget()->layout();
    QLayoutItem* panels = page->itemAt(0);
    const QMargins margins = page->contentsMargins();
    const int scrollBar = companion.Page->verticalScrollBar()->sizeHint().width();
    QCOMPARE_LE(panels->sizeHint().width() + page->spacing() + companion.CountsView->minimumWidth() + margins.left()
            + margins.right() + scrollBar,
        908);
    // The table as wide as its columns, within the column the panels ask for.
    QHeaderView* header = companion.Runs->horizontalHeader();
    const int table = header->length() + 2 * companion.Runs->frameWidth();
    QCOMPARE_LE(table, panels->sizeHint().width() - 2 * companion.Runs->parentWidget()->layout()->contentsMargins().left());
}

void TestCompanion::fullScreenChartsShowEveryLabel_data()
{
    QTest::addColumn<QSize>("screen");
    QTest::newRow("1024x768") << QSize(1024, 768);
    QTest::newRow("1280x800") << QSize(1280, 800);
    QTest::newRow("1920x1080") << QSize(1920, 1080);
}

// With the projector's large type over a screen, after 100,000 games, every text the
// charts draw (titles, axis titles, tick labels, legends) is whole: none is elided.
void TestCompanion::fullScreenChartsShowEveryLabel()
{
    QFETCH(QSize, screen);
    auto form = ShownForm();
    CompanionWindow& companion = OpenCompanion(*form);
    RunTwelveTitForTat(*form, 6); // 100k
    companion.setLargeType(true);
    companion.resize(screen);
    companion.refresh();
    QCoreApplication::processEvents();
    for (QChartView* view : { companion.CountsView, companion.CooperationView }) {
        QStringList texts;
        for (QGraphicsItem* item : view->scene()->items()) {
            if (!item->isVisible())
                continue;
            QString text;
            if (auto* t = dynamic_cast<QGraphicsTextItem*>(item))
                text = t->toPlainText();
            else if (auto* t = dynamic_cast<QGraphicsSimpleTextItem*>(item))
                text = t->text();
            else
                continue;
            texts << text;
            QVERIFY2(!text.contains(QChar(0x2026)) && !text.contains(QLatin1String("...")),
                qPrintable(view->chart()->title() + QStringLiteral(": ") + text));
            // Whole on screen too: not cut at the chart's edge.
            const QRect shown = view->mapFromScene(item->sceneBoundingRect()).boundingRect();
            QVERIFY2(view->viewport()->rect().contains(shown),
                qPrintable(view->chart()->title() + QStringLiteral(": ") + text + QStringLiteral(" cut")));
        }
        // The games axis reads in thousands: 20k, not 20000 in a crowd of digits.
        QVERIFY2(texts.contains(QStringLiteral("100k")), qPrintable(texts.join(QLatin1Char('|'))));
        QVERIFY(texts.contains(view->chart()->title()));
    }
}

// A screen reader reads a widget's accessible name and description, not what a label
// paints: every label the companion shows carries its text in its name (a count beside
// its strategy's name), and each chart is a chart whose description states what it shows.
void TestCompanion::screenReaderReadsEveryFigure()
{
    auto form = ShownForm();
    CompanionWindow& companion = OpenCompanion(*form);
    RunTwelveTitForTat(*form, 1); // 2k
    companion.refresh();
    QVERIFY(companion.Verdict->isVisible());

    const auto nameOf = [](QWidget* w) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
        return a ? a->text(QAccessible::Name) : QString();
    };
    int figures = 0;
    for (QLabel* label : companion.findChildren<QLabel*>()) {
        if (!label->isVisibleTo(&companion) || label->text().isEmpty())
            continue;
        const QString said = label->text().replace(QLatin1Char('\n'), QLatin1Char(' '));
        QVERIFY2(nameOf(label).contains(said), qPrintable(nameOf(label) + QStringLiteral(" lacks ") + said));
        ++figures;
    }
    QVERIFY(figures > 30);
    QCOMPARE(nameOf(companion.Counts[StrategyTitForTat]),
        QStringLiteral("tit for tat agents: ") + companion.Counts[StrategyTitForTat]->text());
    QVERIFY(nameOf(companion.Verdict).contains(QStringLiteral("After 2,000 games")));

    std::array<int, StrategyCount> counts {};
    for (const TAgent& a : form->state().Agents)
        ++counts[std::size_t(a.Strategy)];
    for (QChartView* chart : { companion.CountsView, companion.CooperationView }) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(chart);
        QVERIFY(a);
        QCOMPARE(a->role(), QAccessible::Chart);
        QVERIFY(!a->text(QAccessible::Name).isEmpty());
        QVERIFY(a->text(QAccessible::Description).contains(QStringLiteral("after 2,001 games")));
    }
    const QString countsText = QAccessible::queryAccessibleInterface(companion.CountsView)->text(QAccessible::Description);
    for (int code = 0; code < StrategyCount; ++code) {
        const QString part = QStringLiteral("%1 %2").arg(StrategyNames[code]).arg(counts[std::size_t(code)]);
        QVERIFY2(countsText.contains(part), qPrintable(countsText + QStringLiteral(" lacks ") + part));
    }
    const QString share = QStringLiteral("%1%").arg(WholePercent(form->state().CooperativeMoves, 2 * std::int64_t { form->state().GamesPlayed }));
    QVERIFY(QAccessible::queryAccessibleInterface(companion.CooperationView)->text(QAccessible::Description).contains(share));
}

// Tabbing to any control of the companion changes how it looks: a keyboard user sees
// where the focus is. The Tab key goes round every control; each is drawn while it has
// the focus and again once the next one has it.
void TestCompanion::focusIsVisibleOnEveryControl()
{
    auto form = ShownForm();
    CompanionWindow& companion = OpenCompanion(*form);
    Click(form->ButtonTFT, 25);
    companion.refresh();
    MakeActive(companion);
    companion.KeepSeed->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(companion.KeepSeed, Qt::Key_Tab); // a focus the keyboard moved
    QWidget* first = QApplication::focusWidget();
    QCOMPARE(first, companion.ButtonStartAgain);
    const auto nameOf = [](QWidget* w) {
        return QString::fromLatin1(w->metaObject()->className()) + QLatin1Char(' ')
            + (w->accessibleName().isEmpty() ? w->property("text").toString() : w->accessibleName());
    };
    QWidget* previous = first;
    QImage previousWith = first->grab().toImage();
    QStringList unseen;
    std::set<QWidget*> visited;
    for (int presses = 0; presses < 100; ++presses) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* now = QApplication::focusWidget();
        QVERIFY(now && now->window() == &companion);
        if (previous->grab().toImage() == previousWith)
            unseen << nameOf(previous);
        visited.insert(previous);
        if (now == first)
            break;
        previous = now;
        previousWith = now->grab().toImage();
    }
    QCOMPARE(QApplication::focusWidget(), first); // round the window, back to the start
    // Every control that takes the focus by Tab was reached.
    for (QWidget* w : companion.findChildren<QWidget*>()) {
        if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(&companion) && w->isEnabled() && !w->focusProxy())
            QVERIFY2(visited.count(w), qPrintable(nameOf(w)));
    }
    QVERIFY(visited.size() >= 10);
    QVERIFY2(unseen.isEmpty(), qPrintable(unseen.join(QStringLiteral(", "))));
}

QTEST_MAIN(TestCompanion)
#include "tst_companion.moc"
