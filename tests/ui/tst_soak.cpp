// SPDX-License-Identifier: MIT
// A randomized soak of the real main window: a seeded stream of user actions, many of
// them delivered inside the event pump of a running game, with the invariants that
// must hold whenever the window is idle checked after every action.
//
// The actions come in streams of StreamLength, seeded 1, 2, 3, ...
// VELMORA_SOAK_ACTIONS  total number of top-level actions over all streams (default 2000)
// VELMORA_SOAK_SEED     play only the stream of this seed (replays a failing stream); with
//                       VELMORA_SOAK_ACTIONS, that many actions of it
// VELMORA_SOAK_PUMP_MS  the window's pump interval in ms (default 0: every game pumps, so a
//                       stream replays exactly; 4, the program's own rate, depends on the
//                       clock and explores the fields written lazily)

#include "model/Model.h"
#include "run/RunController.h"
#include "ui/CircleShape.h"
#include "ui/QtWindowPort.h"
#include "ui/TForm1.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QWindow>
#include <QtTest>

#include <algorithm>
#include <array>
#include <climits>
#include <deque>
#include <memory>
#include <random>

using namespace velmora;

namespace {

constexpr int DefaultActions = 2000;
// The smallest client area the window allows.
constexpr int MinimumWidth = 770;
constexpr int MinimumHeight = 501;
constexpr int StreamLength = 500;
// Far more than an action takes under the sanitizers on a busy machine (about 20 ms).
constexpr qint64 MillisecondsPerActionAtMost = 250;

// Runs are ended by a Stop click once the games of one top-level action (including
// everything nested in it) cost more than its budget: mostly a short one, now and then
// one long enough for a run to reach its games limit. A rendered game repaints the
// whole window and costs more than a plain one.
constexpr int ShortBudget = 60;
constexpr int LongBudget = 1500;
constexpr int RenderedGameCost = 40;

// Nested bursts of actions go at most this many levels deep, apart from the pile-ups.
constexpr int MaxBurstLevel = 5;

// Actions remembered for the failure report.
constexpr std::size_t TrailLength = 40;

// Counts the presses that reach the board's handlers: the window's own surface and the
// tokens, which receive no other presses.
class PressCounter : public QObject
{
public:
    PressCounter(TForm1& form, int& all, int& inRuns)
        : m_form(form)
        , m_all(all)
        , m_inRuns(inRuns)
    { }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) {
            ++m_all;
            m_inRuns += RunInProgress(m_form.state()) ? 1 : 0;
        }
        return false;
    }

private:
    TForm1& m_form;
    int& m_all;
    int& m_inRuns;
};

enum class Target {
    Token,
    GridLine,
    FreeCell,
    Panel,
    Surface,
};

class Soak
{
public:
    explicit Soak(std::uint32_t seed)
        : m_rng(seed)
    { }

    // Plays `actions` top-level actions, each followed by the idle checks. Returns an
    // empty string when every check held, otherwise what failed, with the last actions.
    QString play(int actions);

    // What the stream went through, printed with its seed.
    struct Counts
    {
        int nested = 0; // actions handled inside a pump
        int deepest = 0; // deepest run nesting seen by an action
        int pumps = 0; // pumps during runs seen by the guard
        int rendered = 0; // of them with Render ticked
        int closes = 0; // close requests
        int deferredCloses = 0; // of them during a run
        int windows = 0;
        int boardPresses = 0; // presses the window's own surface or a token received
        int boardPressesInRuns = 0; // of them during a run
    } counts;

private:
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_rng); }
    bool chance(int percent) { return below(100) < percent; }

    void openWindow();
    bool live() const { return m_failure.isEmpty() && m_form->isVisible(); }
    void fail(const QString& what);
    void trail(int level, const QString& what);

    void act(int level);
    void clickRun(int level);
    void clickPumping(QAbstractButton* button, const char* name, int level);
    void clickLimit(int level);
    void mouseAction(int level);
    void requestClose(int level);
    void pileUp(int level);
    void resizeWindow(int level);
    void pressKey(int level);

    template <typename F> void post(F&& action);
    void postBurst(int level);
    void postAction(int level, int hops);
    void ensureGuard();
    void postGuard();
    void drain();

    QPoint pointOn(Target target);
    QPoint clampIntoWindow(QPoint p) const;

    void checkAlways(const char* where);
    void checkIdle();
    void checkClosed();

    std::mt19937 m_rng;
    std::unique_ptr<TForm1> m_form;
    int m_index = 0; // top-level action being played
    int m_windows = 0;
    int m_pending = 0; // posted actions not yet handled
    bool m_guardAlive = false;
    int m_gameCost = 0;
    int m_gameBudget = ShortBudget;
    bool m_closeRequested = false;
    bool m_resetSeen = false; // a Reset was clicked since the last idle check
    bool m_boardFresh = false; // Rand clicked while idle, nothing moved since
    std::array<std::int32_t, AgentCount> m_lastScores {};
    std::deque<QString> m_trail;
    QString m_failure;
};

void Soak::openWindow()
{
    m_form.reset(); // drops every action still posted to the old window
    m_form = std::make_unique<TForm1>(static_cast<std::uint32_t>(m_rng()));
    m_form->port().setPumpInterval(qEnvironmentVariableIntValue("VELMORA_SOAK_PUMP_MS"));
    m_form->show();
    if (!QTest::qWaitForWindowExposed(m_form.get()))
        fail(QStringLiteral("window not exposed"));
    QObject::connect(
        m_form->ButtonReset, &QPushButton::clicked, m_form.get(), [this] { m_resetSeen = true; });
    auto* presses = new PressCounter(*m_form, counts.boardPresses, counts.boardPressesInRuns);
    presses->setParent(m_form.get());
    m_form->installEventFilter(presses);
    for (CircleShape* token : m_form->Tokens)
        token->installEventFilter(presses);
    m_pending = 0;
    m_guardAlive = false;
    m_closeRequested = false;
    m_resetSeen = false;
    m_boardFresh = true; // the first window stands on a random arrangement
    m_lastScores.fill(0);
    ++m_windows;
    counts.windows = m_windows;
    trail(0, QStringLiteral("new window %1").arg(m_windows));
}

void Soak::fail(const QString& what)
{
    if (m_failure.isEmpty())
        m_failure = what;
}

void Soak::trail(int level, const QString& what)
{
    m_trail.push_back(QStringLiteral("#%1 L%2 %3").arg(m_index).arg(level).arg(what));
    if (m_trail.size() > TrailLength)
        m_trail.pop_front();
}

QString Soak::play(int actions)
{
    openWindow();
    for (m_index = 0; m_index < actions && m_failure.isEmpty(); ++m_index) {
        m_gameCost = 0;
        m_gameBudget = chance(4) ? LongBudget : ShortBudget;
        act(0);
        drain();
        if (!m_failure.isEmpty())
            break;
        if (m_closeRequested || !m_form->isVisible()) {
            checkClosed();
            if (m_failure.isEmpty())
                openWindow();
            continue;
        }
        checkIdle();
    }
    if (m_failure.isEmpty())
        return {};
    QString report = QStringLiteral("action %1 of window %2: %3\nlast actions:")
                         .arg(m_index)
                         .arg(m_windows)
                         .arg(m_failure);
    for (const QString& line : m_trail)
        report += QStringLiteral("\n  ") + line;
    return report;
}

// One random user action. Level 0 is a click while idle; higher levels run inside the
// event pump of a game or of a reset.
void Soak::act(int level)
{
    if (!live())
        return;
    if (level > 0) {
        ++counts.nested;
        counts.deepest = qMax(counts.deepest, m_form->state().RunDepth);
        m_boardFresh = false;
        checkAlways("before a nested action");
        if (!m_failure.isEmpty())
            return;
    }
    TForm1& f = *m_form;
    // A close that has to wait for the runs is the rarer and harder case: give it more room.
    if (level > 0 && RunInProgress(f.state()) && chance(1))
        return requestClose(level);
    const int roll = below(1000);
    if (roll < 60) {
        // A user filling the population: creation clicks up to "FULL" (and a few beyond).
        trail(level, QStringLiteral("fill the population from %1").arg(f.state().NextAgent));
        const std::array<QPushButton*, 6> buttons = { f.ButtonCooperate, f.ButtonDefect, f.ButtonAlternate,
            f.ButtonRandom, f.ButtonTFT, f.ButtonTTT };
        const int clicks = AgentCount - f.state().NextAgent + below(3);
        for (int i = 0; i < clicks; ++i)
            QTest::mouseClick(buttons[below(6)], Qt::LeftButton);
    } else if (roll < 180) {
        static const std::array<const char*, 6> names
            = { "Coop", "Defect", "Alternate", "Random", "T for T", "T for 2T" };
        const std::array<QPushButton*, 6> buttons = { f.ButtonCooperate, f.ButtonDefect, f.ButtonAlternate,
            f.ButtonRandom, f.ButtonTFT, f.ButtonTTT };
        const int i = below(6);
        trail(level, QStringLiteral("click %1").arg(QLatin1String(names[i])));
        QTest::mouseClick(buttons[i], Qt::LeftButton);
    } else if (roll < 300) {
        clickRun(level);
    } else if (roll < 360) {
        clickPumping(f.ButtonStep, "Step", level);
    } else if (roll < 400) {
        trail(level, QStringLiteral("click Stop"));
        QTest::mouseClick(f.ButtonStop, Qt::LeftButton);
    } else if (roll < 450) {
        clickPumping(f.ButtonReset, "Reset", level);
    } else if (roll < 510) {
        const int i = below(3);
        QPushButton* button = i == 0 ? f.ButtonOrderAtRandom
            : i == 1                 ? f.ButtonOrderByTag
                                     : f.ButtonOrderByScore;
        trail(level, QStringLiteral("click %1").arg(button->text()));
        QTest::mouseClick(button, Qt::LeftButton);
        m_boardFresh = level == 0 && i == 0;
    } else if (roll < 545) {
        QCheckBox* box = chance(50) ? f.CheckBoxEvolve : f.CheckBoxRender;
        trail(level, QStringLiteral("click %1").arg(box->text()));
        QTest::mouseClick(box, Qt::LeftButton);
    } else if (roll < 585) {
        if (chance(40)) {
            const int i = below(2);
            trail(level, QStringLiteral("click Memory item %1").arg(i));
            QTest::mouseClick(f.MemoryItems->button(i), Qt::LeftButton);
        } else {
            clickLimit(level);
        }
    } else if (roll < 975) {
        mouseAction(level);
    } else if (roll < 987) {
        pressKey(level);
    } else if (roll < 993) {
        resizeWindow(level);
    } else if (roll < 996) {
        pileUp(level);
    } else {
        requestClose(level);
    }
}

// Games limit: "1k" and "2k" mostly, so that runs stay short; any item now and then.
void Soak::clickLimit(int level)
{
    const int i = chance(85) ? below(2) : below(9);
    trail(level, QStringLiteral("click Games item %1").arg(i));
    QTest::mouseClick(m_form->StopAtItems->button(i), Qt::LeftButton);
}

void Soak::clickRun(int level)
{
    TForm1& f = *m_form;
    m_boardFresh = false; // evolutions lay the tokens out by score
    // Unrendered runs are cheap; Render is ticked again by every run's closing steps.
    if (f.CheckBoxRender->isChecked() && chance(85)) {
        trail(level, QStringLiteral("untick Render"));
        QTest::mouseClick(f.CheckBoxRender, Qt::LeftButton);
    }
    if (chance(30))
        clickLimit(level);
    if (level < MaxBurstLevel && chance(70))
        postBurst(level + 1);
    ensureGuard();
    trail(level,
        QStringLiteral("click Run (depth %1, games %2)").arg(f.state().RunDepth).arg(f.state().GamesPlayed));
    QTest::mouseClick(f.ButtonRun, Qt::LeftButton);
    trail(level, QStringLiteral("Run returned (depth %1)").arg(f.state().RunDepth));
}

// Step and Reset both let pending events through, so actions posted before them run
// nested inside their pump.
void Soak::clickPumping(QAbstractButton* button, const char* name, int level)
{
    if (level < MaxBurstLevel && chance(40))
        postBurst(level + 1);
    trail(level, QStringLiteral("click %1").arg(QLatin1String(name)));
    QTest::mouseClick(button, Qt::LeftButton);
}

void Soak::requestClose(int level)
{
    m_closeRequested = true;
    ++counts.closes;
    counts.deferredCloses += RunInProgress(m_form->state()) ? 1 : 0;
    if (chance(50)) {
        trail(level, QStringLiteral("close the window (window system)"));
        m_form->windowHandle()->close();
    } else {
        trail(level, QStringLiteral("close the window (widget)"));
        m_form->close();
    }
}

// Many clicks pending at once, each handled in the pump of the click before it: Runs
// past the run depth limit, or a pile of Steps, Resets and Stops that nest as deep as
// the pile is high.
void Soak::pileUp(int level)
{
    TForm1& f = *m_form;
    m_boardFresh = false;
    if (f.CheckBoxRender->isChecked())
        QTest::mouseClick(f.CheckBoxRender, Qt::LeftButton);
    const bool runs = chance(30);
    const int clicks = runs ? MaxRunDepth + 4 + below(8) : 10 + below(60);
    trail(level, QStringLiteral("pile-up: %1 %2 clicks pending").arg(clicks).arg(runs ? "Run" : "mixed"));
    for (int i = 0; i < clicks; ++i) {
        const int pick = runs ? 0 : below(10);
        QAbstractButton* button = pick < 1 ? f.ButtonRun
            : pick < 6                     ? f.ButtonStep
            : pick < 8                     ? f.ButtonReset
                                           : f.ButtonStop;
        post([this, button] {
            if (!live())
                return;
            m_boardFresh = false;
            if (m_form->state().RunDepth > MaxRunDepth)
                fail(QStringLiteral("run depth %1 beyond the limit").arg(m_form->state().RunDepth));
            ensureGuard();
            QTest::mouseClick(button, Qt::LeftButton);
        });
    }
    ensureGuard();
    QTest::mouseClick(runs ? static_cast<QAbstractButton*>(f.ButtonRun) : f.ButtonStep, Qt::LeftButton);
}

// The window frame dragged to another size, at least the smallest the window allows.
void Soak::resizeWindow(int level)
{
    const QSize size(MinimumWidth + below(400), MinimumHeight + below(300));
    trail(level, QStringLiteral("resize to %1 x %2").arg(size.width()).arg(size.height()));
    m_form->resize(size);
}

// A key on the control that has the focus: Space clicks a button or ticks a box, the
// arrows move along a radio group, Tab moves on. No typing into the display fields:
// what a user types there is theirs to see until the program writes the field again.
void Soak::pressKey(int level)
{
    ensureGuard();
    m_boardFresh = false;
    const QWidget* focus = QApplication::focusWidget();
    static const std::array<Qt::Key, 4> keys = { Qt::Key_Space, Qt::Key_Tab, Qt::Key_Down, Qt::Key_Up };
    // A context menu opened by a right press on a field takes the keys: close it, so that
    // no key picks an entry such as Cut or Paste that edits the field.
    const Qt::Key key = QApplication::activePopupWidget() ? Qt::Key_Escape
        : qobject_cast<const QLineEdit*>(focus)           ? Qt::Key_Tab
                                                          : keys[below(4)];
    trail(level,
        QStringLiteral("key %1 on %2")
            .arg(QKeySequence(key).toString())
            .arg(focus ? focus->accessibleName() + QLatin1Char(' ')
                        + QLatin1String(focus->metaObject()->className())
                       : QStringLiteral("nothing")));
    QTest::keyClick(m_form->windowHandle(), key);
}

void Soak::mouseAction(int level)
{
    QWindow* window = m_form->windowHandle();
    static const std::array<Target, 5> targets
        = { Target::Token, Target::GridLine, Target::FreeCell, Target::Panel, Target::Surface };
    static const std::array<const char*, 5> targetNames
        = { "token", "grid line", "free cell", "panel", "surface" };
    static const std::array<Qt::MouseButton, 5> buttons
        = { Qt::LeftButton, Qt::RightButton, Qt::MiddleButton, Qt::BackButton, Qt::ForwardButton };
    static const std::array<Qt::KeyboardModifiers, 4> modifiers
        = { Qt::NoModifier, Qt::ShiftModifier, Qt::ControlModifier, Qt::AltModifier };
    const int t = below(5);
    const QPoint at = pointOn(targets[t]);
    const int b = chance(45) ? 0 : 1 + below(4);
    const Qt::KeyboardModifiers mods = chance(80) ? Qt::NoModifier : modifiers[below(4)];
    const QString where
        = QStringLiteral("%1 (%2, %3)").arg(QLatin1String(targetNames[t])).arg(at.x()).arg(at.y());
    // A press over a panel may land on Run or a Games item: keep any run it starts short.
    ensureGuard();
    const int kind = below(10);
    if (kind < 4) {
        trail(level, QStringLiteral("move to %1").arg(where));
        QTest::mouseMove(window, at);
    } else if (kind < 8) {
        m_boardFresh = false;
        trail(level, QStringLiteral("press button %1 on %2").arg(b).arg(where));
        QTest::mouseClick(window, buttons[b], mods, at);
    } else if (kind < 9) {
        m_boardFresh = false;
        const QPoint to = pointOn(targets[below(5)]);
        trail(level,
            QStringLiteral("press button %1 on %2, release at (%3, %4)")
                .arg(b)
                .arg(where)
                .arg(to.x())
                .arg(to.y()));
        QTest::mousePress(window, buttons[b], mods, at);
        QTest::mouseMove(window, to);
        QTest::mouseRelease(window, buttons[b], mods, to);
    } else {
        m_boardFresh = false;
        trail(level, QStringLiteral("double press button %1 on %2").arg(b).arg(where));
        QTest::mouseDClick(window, buttons[b], mods, at);
    }
}

QPoint Soak::clampIntoWindow(QPoint p) const
{
    return { qBound(0, p.x(), m_form->width() - 1), qBound(0, p.y(), m_form->height() - 1) };
}

QPoint Soak::pointOn(Target target)
{
    TForm1& f = *m_form;
    const std::array<QGroupBox*, 4> panels
        = { f.GroupBox1, f.GroupBoxControl, f.GroupBox2, f.GroupBoxCursor };
    switch (target) {
    case Target::Token: {
        const CircleShape* token = f.Tokens[below(AgentCount)];
        return clampIntoWindow(token->pos() + QPoint(below(TokenSize), below(TokenSize)));
    }
    case Target::GridLine: {
        const int line = below(BoardSize + 1) * CellSize;
        const int along = below(BoardSize * CellSize + 1);
        return clampIntoWindow(chance(50) ? QPoint(line, along) : QPoint(along, line));
    }
    case Target::FreeCell: {
        for (int attempt = 0; attempt < 50; ++attempt) {
            const QPoint cell(below(BoardSize), below(BoardSize));
            bool taken = false;
            for (const CircleShape* token : f.Tokens)
                taken = taken || token->pos() / CellSize == cell;
            if (!taken)
                return cell * CellSize + QPoint(1 + below(TokenSize), 1 + below(TokenSize));
        }
        return { 0, 0 };
    }
    case Target::Panel: {
        const QRect r = panels[below(4)]->geometry();
        return r.topLeft() + QPoint(below(r.width()), below(r.height()));
    }
    case Target::Surface:
        // Right of and below the board, and the gaps around the panels.
        for (;;) {
            const QPoint p(below(f.width()), below(f.height()));
            if (p.x() < BoardSize * CellSize && p.y() < BoardSize * CellSize)
                continue;
            bool onPanel = false;
            for (const QGroupBox* panel : panels)
                onPanel = onPanel || panel->geometry().contains(p);
            if (!onPanel)
                return p;
        }
    }
    return {};
}

// Queues `action` on the window. It runs in the next pump, at whatever depth that pump
// is. Qt's dispatcher delivers already-pending posted events in a nested pump only after
// a wake-up, as each new window-system event gives; the action wakes it the same way,
// so that the actions still queued behind it reach the pumps nested inside it.
template <typename F> void Soak::post(F&& action)
{
    ++m_pending;
    QMetaObject::invokeMethod(
        m_form.get(),
        [this, action = std::forward<F>(action)] {
            --m_pending;
            QCoreApplication::eventDispatcher()->wakeUp();
            action();
        },
        Qt::QueuedConnection);
}

// 1 to 5 actions that the next pump handles, some of them only after a number of
// further pumps (games) have passed.
void Soak::postBurst(int level)
{
    const int count = 1 + below(5);
    for (int i = 0; i < count; ++i)
        postAction(level, chance(50) ? 0 : 1 + below(chance(90) ? ShortBudget : LongBudget));
}

void Soak::postAction(int level, int hops)
{
    post([this, level, hops] {
        // While a run goes on, wait `hops` more pumps; once idle, act at once.
        if (hops > 0 && live() && m_form->state().RunDepth > 0) {
            postAction(level, hops - 1);
            return;
        }
        act(level);
    });
}

// A posted watcher that rides along every pump while a run is in progress and clicks
// Stop once the games of this top-level action have used up their budget.
void Soak::ensureGuard()
{
    if (m_guardAlive)
        return;
    m_guardAlive = true;
    postGuard();
}

void Soak::postGuard()
{
    post([this] {
        if (!live() || m_form->state().RunDepth == 0) {
            m_guardAlive = false;
            return;
        }
        const bool rendered = m_form->CheckBoxRender->isChecked();
        ++counts.pumps;
        counts.rendered += rendered ? 1 : 0;
        counts.deepest = qMax(counts.deepest, m_form->state().RunDepth);
        m_gameCost += rendered ? RenderedGameCost : 1;
        if (rendered && chance(50)) {
            trail(-1, QStringLiteral("untick Render during the run"));
            QTest::mouseClick(m_form->CheckBoxRender, Qt::LeftButton);
        }
        if (m_gameCost > m_gameBudget) {
            trail(-1, QStringLiteral("budget used up: click Stop"));
            QTest::mouseClick(m_form->ButtonStop, Qt::LeftButton);
        }
        postGuard();
    });
}

// Back in the test's own hands: let every action still posted run (at idle, where a
// delayed one acts at once), then one more pass for the fields written lazily.
void Soak::drain()
{
    for (long spins = 0; m_pending > 0 && m_failure.isEmpty(); ++spins) {
        if (spins > 1000000) {
            fail(QStringLiteral("%1 posted actions were never handled").arg(m_pending));
            return;
        }
        QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
}

// What holds at every moment, also between two games of a run.
void Soak::checkAlways(const char* where)
{
    const SimState& s = m_form->state();
    const auto at
        = [where](const QString& what) { return what + QStringLiteral(" (%1)").arg(QLatin1String(where)); };
    if (s.NextAgent < 0 || s.NextAgent > AgentCount)
        return fail(at(QStringLiteral("NextAgent %1 out of range").arg(s.NextAgent)));
    if (s.PopulationFull != (s.NextAgent == AgentCount))
        return fail(
            at(QStringLiteral("PopulationFull %1 with NextAgent %2").arg(s.PopulationFull).arg(s.NextAgent)));
    if (s.RunDepth < 0 || s.RunDepth > MaxRunDepth)
        return fail(at(QStringLiteral("run depth %1").arg(s.RunDepth)));
    // These fields are written together with their counters, between two pumps.
    const QString next = s.NextAgent == AgentCount ? QStringLiteral("FULL") : QString::number(s.NextAgent);
    if (m_form->EditNextAgent->text() != next)
        return fail(at(QStringLiteral("Next shows \"%1\", NextAgent is %2")
                           .arg(m_form->EditNextAgent->text())
                           .arg(s.NextAgent)));
    if (m_form->EditTotalScore->text() != QString::number(s.TotalScore))
        return fail(at(QStringLiteral("Total Score shows \"%1\", TotalScore is %2")
                           .arg(m_form->EditTotalScore->text())
                           .arg(s.TotalScore)));
    for (int i = 0; i < AgentCount; ++i) {
        const TAgent& a = s.Agents[i];
        if (a.Strategy != Unset && (a.Strategy < 0 || a.Strategy >= StrategyCount))
            return fail(at(QStringLiteral("agent %1 has strategy %2").arg(i).arg(a.Strategy)));
        if (a.Score < 0)
            return fail(at(QStringLiteral("agent %1 has score %2").arg(i).arg(a.Score)));
        const CircleShape* token = m_form->Tokens[i];
        if (token->isHidden() || token->size() != QSize(TokenSize, TokenSize))
            return fail(at(QStringLiteral("token %1 hidden %2 or sized %3 x %4")
                               .arg(i)
                               .arg(token->isHidden())
                               .arg(token->width())
                               .arg(token->height())));
    }
}

void Soak::checkIdle()
{
    checkAlways("idle");
    if (!m_failure.isEmpty())
        return;
    TForm1& f = *m_form;
    const SimState& s = f.state();
    if (s.RunDepth != 0)
        return fail(QStringLiteral("run depth %1 while idle").arg(s.RunDepth));
    if (s.CloseRequested)
        return fail(QStringLiteral("a close is pending while idle"));

    // Written lazily during runs: exact once idle and the pending events are handled.
    if (f.EditIterations->text() != QString::number(s.GamesPlayed))
        return fail(QStringLiteral("Games shows \"%1\", GamesPlayed is %2")
                        .arg(f.EditIterations->text())
                        .arg(s.GamesPlayed));

    if (!m_resetSeen) {
        for (int i = 0; i < AgentCount; ++i) {
            if (s.Agents[i].Score < m_lastScores[i])
                return fail(QStringLiteral("agent %1's score fell from %2 to %3 without a reset")
                                .arg(i)
                                .arg(m_lastScores[i])
                                .arg(s.Agents[i].Score));
        }
    }
    m_resetSeen = false;
    for (int i = 0; i < AgentCount; ++i)
        m_lastScores[i] = s.Agents[i].Score;

    if (m_boardFresh) {
        int free = 0;
        std::array<int, AgentCount> seen {};
        for (int cell = 0; cell < BoardCells; ++cell) {
            const std::int32_t entry = s.Board[cell];
            if (entry == Unset) {
                ++free;
                continue;
            }
            if (entry < 0 || entry >= AgentCount)
                return fail(QStringLiteral("Board cell %1 holds %2").arg(cell).arg(entry));
            ++seen[entry];
            const QPoint stands = f.Tokens[entry]->pos();
            if (stands != QPoint(cell / BoardSize * CellSize + 1, cell % BoardSize * CellSize + 1))
                return fail(QStringLiteral("Board cell %1 names agent %2, whose token stands at (%3, %4)")
                                .arg(cell)
                                .arg(entry)
                                .arg(stands.x())
                                .arg(stands.y()));
        }
        if (free != BoardCells - AgentCount)
            return fail(QStringLiteral("Board has %1 free cells after Rand").arg(free));
        for (int i = 0; i < AgentCount; ++i) {
            if (seen[i] != 1)
                return fail(QStringLiteral("Board names agent %1 %2 times after Rand").arg(i).arg(seen[i]));
        }
    }
}

void Soak::checkClosed()
{
    const SimState& s = m_form->state();
    if (m_form->isVisible() || m_form->windowHandle()->isVisible())
        return fail(QStringLiteral("the window is still open after a close request, all runs returned"));
    if (s.RunDepth != 0)
        return fail(QStringLiteral("run depth %1 after the window closed").arg(s.RunDepth));
    if (s.CloseRequested)
        return fail(QStringLiteral("a close is still pending after the window closed"));
    checkAlways("closed");
}

struct Stream
{
    std::uint32_t seed = 0;
    int actions = 0;
};

std::vector<Stream> Plan()
{
    bool ok = false;
    const int total = qEnvironmentVariableIntValue("VELMORA_SOAK_ACTIONS", &ok);
    const bool totalGiven = ok && total > 0;
    const std::uint32_t seed = qEnvironmentVariable("VELMORA_SOAK_SEED").toUInt(&ok);
    if (ok)
        return { { seed, totalGiven ? total : StreamLength } };
    std::vector<Stream> streams;
    for (int left = totalGiven ? total : DefaultActions; left > 0; left -= StreamLength)
        streams.push_back({ static_cast<std::uint32_t>(streams.size() + 1), qMin(left, StreamLength) });
    return streams;
}

} // namespace

class TestSoak : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void randomUserActions_data();
    void randomUserActions();
};

void TestSoak::initTestCase()
{
    QApplication::setApplicationName(QStringLiteral("Velmora 2005"));
    // QtTest stops a test function after 5 minutes, all its data rows together, which a
    // long soak outlasts. Allow a generous time per action instead; the limit only
    // catches a hang. One given in the environment is kept.
    if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT")) {
        qint64 actions = 0;
        for (const Stream& stream : Plan())
            actions += stream.actions;
        const qint64 ms = std::clamp<qint64>(actions * MillisecondsPerActionAtMost, 5 * 60 * 1000, INT_MAX);
        qputenv("QTEST_FUNCTION_TIMEOUT", QByteArray::number(ms));
    }
}

void TestSoak::randomUserActions_data()
{
    QTest::addColumn<std::uint32_t>("seed");
    QTest::addColumn<int>("actions");
    for (const Stream& stream : Plan())
        QTest::addRow("seed %u", stream.seed) << stream.seed << stream.actions;
}

void TestSoak::randomUserActions()
{
    QFETCH(std::uint32_t, seed);
    QFETCH(int, actions);
    // Printed first, so that a crash or a sanitizer report names the stream too.
    qInfo("soak stream: VELMORA_SOAK_SEED=%u VELMORA_SOAK_ACTIONS=%d", seed, actions);
    Soak soak(seed);
    const QString failure = soak.play(actions);
    const auto& c = soak.counts;
    qInfo("%d windows, %d nested actions, run depth up to %d, %d pumps in runs (%d rendered), "
          "%d close requests (%d during a run), %d presses on the board (%d during a run)",
        c.windows, c.nested, c.deepest, c.pumps, c.rendered, c.closes, c.deferredCloses, c.boardPresses,
        c.boardPressesInRuns);
    if (!failure.isEmpty())
        QFAIL(qPrintable(QStringLiteral("replay with VELMORA_SOAK_SEED=%1 VELMORA_SOAK_ACTIONS=%2\n%3")
                             .arg(seed)
                             .arg(actions)
                             .arg(failure)));
}

QTEST_MAIN(TestSoak)
#include "tst_soak.moc"
