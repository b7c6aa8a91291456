// SPDX-License-Identifier: MIT
#include "ui/QtWindowPort.h"

#include "run/RunController.h"
#include "ui/CircleShape.h"
#include "ui/GameLineOverlay.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCoreApplication>
#include <QEvent>
#include <QLineEdit>
#include <QWidget>

#include <algorithm>

using namespace velmora;

namespace {

const QEvent::Type FlushFieldsEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// Clock checks are cheap but not free next to a game of a few dozen nanoseconds:
// look at the clock only every this many pump requests.
constexpr unsigned PumpCheckEvery = 16;

} // namespace

QtWindowPort::QtWindowPort(QWidget& window, const SimState& state)
    : m_window(window)
    , m_state(state)
{
    m_sincePump.start();
    m_paceClock.start();
    m_paceTimer.setSingleShot(true);
    m_paceTimer.setTimerType(Qt::PreciseTimer);
}

void QtWindowPort::attach(const Widgets& widgets)
{
    const bool complete = std::find(widgets.tokens.begin(), widgets.tokens.end(), nullptr) == widgets.tokens.end()
        && std::find(widgets.fields.begin(), widgets.fields.end(), nullptr) == widgets.fields.end()
        && widgets.render && widgets.evolve && widgets.memoryItems && widgets.stopAtItems && widgets.gameLine;
    if (!complete)
        qFatal("QtWindowPort::attach: a control is missing");
    m_widgets = widgets;
}

QColor QtWindowPort::toQColor(TColor color)
{
    return QColor(int(color & 0xFF), int((color >> 8) & 0xFF), int((color >> 16) & 0xFF));
}

void QtWindowPort::setTokenRing(int agent, TColor color)
{
    paintHeldBack();
    m_widgets.tokens[agent]->setPenColor(RingColor(m_cues, color));
    m_widgets.tokens[agent]->setLabel(RingLetter(m_cues, color));
}

void QtWindowPort::setTokenFill(int agent, TColor color)
{
    paintHeldBack();
    m_widgets.tokens[agent]->setBrushColor(toQColor(color));
}

void QtWindowPort::setTokenHint(int agent, const std::string& hint)
{
    paintHeldBack();
    m_widgets.tokens[agent]->setHint(QString::fromStdString(hint));
}

void QtWindowPort::setTokenPosition(int agent, int left, int top)
{
    paintHeldBack();
    m_widgets.tokens[agent]->move(left, top);
}

TokenPos QtWindowPort::tokenPosition(int agent) const
{
    const QPoint p = m_widgets.tokens[agent]->pos();
    return { p.x(), p.y() };
}

static void SetEditText(QLineEdit* edit, const QString& text)
{
    if (edit->text() == text)
        return;
    edit->setText(text);
    // A display field shows its text from the first character, cut at its right edge.
    // QLineEdit puts the cursor after the new text and scrolls to show it, which would
    // show the end of a long number instead (the last digits of a large Total Score).
    edit->setCursorPosition(0);
}

QLineEdit* QtWindowPort::fieldEdit(Field field) const
{
    return m_widgets.fields[static_cast<std::size_t>(field)];
}

void QtWindowPort::showText(Field field, const std::string& text)
{
    paintHeldBack();
    if (field == Field::Iterations)
        m_pendingGames.reset();
    SetEditText(fieldEdit(field), QString::fromStdString(text));
}

void QtWindowPort::showNumber(Field field, std::int64_t value)
{
    paintHeldBack();
    // During a run the game counter changes with every game: remember it and write it
    // with the next pump. Every other field, and the counter outside runs, at once.
    if (field == Field::Iterations && RunInProgress(m_state)) {
        m_pendingGames = value;
        scheduleFlush();
        return;
    }
    if (field == Field::Iterations)
        m_pendingGames.reset();
    SetEditText(fieldEdit(field), QString::number(value));
}

void QtWindowPort::scheduleFlush()
{
    if (m_flushPosted)
        return;
    m_flushPosted = true;
    // Handled when control is back in an event loop or pump: the field is exact
    // whenever no game is being played.
    QCoreApplication::postEvent(this, new QEvent(FlushFieldsEvent));
}

void QtWindowPort::flushFields()
{
    if (m_pendingGames) {
        SetEditText(fieldEdit(Field::Iterations), QString::number(*m_pendingGames));
        m_pendingGames.reset();
    }
}

bool QtWindowPort::event(QEvent* event)
{
    if (event->type() == FlushFieldsEvent) {
        m_flushPosted = false;
        flushFields();
        return true;
    }
    return QObject::event(event);
}

bool QtWindowPort::renderChecked() const
{
    return m_widgets.render->isChecked();
}

void QtWindowPort::tickRender()
{
    paintHeldBack();
    m_widgets.render->setChecked(true);
}

bool QtWindowPort::evolveChecked() const
{
    return m_widgets.evolve->isChecked();
}

int QtWindowPort::memoryIndex() const
{
    return m_widgets.memoryItems->checkedId();
}

int QtWindowPort::stopAtIndex() const
{
    return m_widgets.stopAtItems->checkedId();
}

void QtWindowPort::repaintNow()
{
    flushFields();
    m_widgets.gameLine->clearLine();
    // Everything else on screen is up to date, so painting what changed since the
    // last paint (the old line, tokens with new colours, fields with new text) gives
    // the same picture as painting the whole window, at a fraction of the cost. Held
    // back until the next change: in a rendered game that is its line, one paint for both.
    m_repaintHeldBack = true;
    // A rendered game is slow next to the clock: look at it on the next request, so
    // a click never waits for many rendered games.
    m_pumpRequests = PumpCheckEvery - 1;
}

void QtWindowPort::paintHeldBack()
{
    if (!m_repaintHeldBack)
        return;
    m_repaintHeldBack = false;
    QEvent paintPending(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(&m_window, &paintPending);
}

void QtWindowPort::drawGameLine(int x1, int y1, int x2, int y2)
{
    m_widgets.gameLine->showLine(QLine(x1, y1, x2, y2));
    m_repaintHeldBack = true;
    paintHeldBack();
}

void QtWindowPort::setGamesPerSecond(int gamesPerSecond)
{
    m_gamesPerSecond = std::max(0, gamesPerSecond);
    m_paceStarted = false;
}

bool QtWindowPort::paceDue() const
{
    const SimState& s = m_state;
    return m_gamesPerSecond > 0 && s.GamesPlayed != m_pacedGames && RunInProgress(s) && renderChecked();
}

bool QtWindowPort::pace()
{
    const SimState& s = m_state;
    m_pacedGames = s.GamesPlayed;
    const qint64 period = 1000000000LL / m_gamesPerSecond; // ns
    const qint64 now = m_paceClock.nsecsElapsed();
    // The game just played is due one period after the previous one; a game that came
    // late starts the schedule afresh rather than hurrying to catch up.
    const qint64 due = m_paceStarted && m_nextGameDue > now ? m_nextGameDue : now;
    m_paceStarted = true;
    m_nextGameDue = due + period;
    flushFields();
    // Wait for the due time with events let through, as a long game would: Stop, Step
    // and a close request end the wait (and the run) at once, a nested Run plays its
    // games inside it. The timer wakes the wait when the time is up.
    bool pumped = false;
    for (;;) {
        if (s.StopRequested || s.StepRequested || s.CloseRequested || m_gamesPerSecond == 0)
            break;
        const qint64 left = due - m_paceClock.nsecsElapsed();
        if (left <= 0)
            break;
        m_paceTimer.start(static_cast<int>((left + 999999) / 1000000));
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        pumped = true;
    }
    m_paceTimer.stop();
    if (pumped)
        m_sincePump.restart();
    return pumped;
}

void QtWindowPort::letEventsThrough()
{
    paintHeldBack();
    // A game that came too late to wait for lets events through as an unpaced one does.
    if (m_gamesPerSecond > 0 && paceDue() && pace())
        return;
    if (m_pumpIntervalMs > 0) {
        static_assert((PumpCheckEvery & (PumpCheckEvery - 1)) == 0, "a power of two");
        if ((++m_pumpRequests & (PumpCheckEvery - 1)) != 0 || m_sincePump.elapsed() < m_pumpIntervalMs)
            return;
    }
    flushFields();
    QCoreApplication::processEvents();
    m_sincePump.restart();
}

void QtWindowPort::closeWindow()
{
    paintHeldBack();
    m_window.close();
}
