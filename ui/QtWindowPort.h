// SPDX-License-Identifier: MIT
#pragma once

#include "model/SimState.h"
#include "model/WindowPort.h"
#include "ui/Cues.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <array>
#include <cstddef>
#include <optional>

class CircleShape;
class GameLineOverlay;
class QButtonGroup;
class QCheckBox;
class QLineEdit;
class QWidget;

// The window operations of the model and the run controller, on the Qt main window.
//
// Two costs dominate a fast run and are kept off the per-game path:
// - the Games field: during a run the count is remembered and written when events
//   are let through or control returns to the event loop, not per game;
// - the event pump: pending events are handled at most every `pumpInterval` of
//   wall time (a few milliseconds), always nested inside the call, in their order.
// A rendered game repaints once: the repaint that wipes out the previous game's line
// is held back until the next change to the window, and the game's line, drawn next,
// joins it. Nothing can look at the window in between: every other change, a pump,
// and the return from a handler of the window paint what is held back first.
class QtWindowPort : public QObject, public velmora::WindowPort
{
    Q_OBJECT

public:
    static constexpr std::size_t FieldCount = std::size_t(velmora::Field::Score) + 1;

    // The controls of the main window the port writes and reads; the window owns them
    // and hands them over once it has made them.
    struct Widgets
    {
        std::array<CircleShape*, velmora::AgentCount> tokens {}; // by agent index
        std::array<QLineEdit*, FieldCount> fields {}; // by velmora::Field
        QCheckBox* render = nullptr;
        QCheckBox* evolve = nullptr;
        QButtonGroup* memoryItems = nullptr;
        QButtonGroup* stopAtItems = nullptr;
        GameLineOverlay* gameLine = nullptr;
    };

    // The port of `window`, whose state is `state`; both outlive the port. No operation
    // of WindowPort may be called before attach().
    QtWindowPort(QWidget& window, const velmora::SimState& state);
    // The controls to drive from now on; every one of them must be given.
    void attach(const Widgets& widgets);

    void setTokenRing(int agent, velmora::TColor color) override;
    void setTokenFill(int agent, velmora::TColor color) override;
    void setTokenHint(int agent, const std::string& hint) override;
    void setTokenPosition(int agent, int left, int top) override;
    velmora::TokenPos tokenPosition(int agent) const override;

    void showText(velmora::Field field, const std::string& text) override;
    void showNumber(velmora::Field field, std::int64_t value) override;

    bool renderChecked() const override;
    void tickRender() override;
    bool evolveChecked() const override;
    int memoryIndex() const override;
    int stopAtIndex() const override;

    void repaintNow() override;
    void drawGameLine(int x1, int y1, int x2, int y2) override;
    void letEventsThrough() override;
    void closeWindow() override;

    // Longest time between two real pumps during a run; 0 pumps at every call.
    void setPumpInterval(int milliseconds) { m_pumpIntervalMs = milliseconds; }
    // Rendered games of a run at most this many per second; 0 (the default) plays
    // them as fast as the window paints. Games with Render off are never paced.
    void setGamesPerSecond(int gamesPerSecond);
    int gamesPerSecond() const { return m_gamesPerSecond; }
    // Writes a remembered game count into the Games field now.
    void flushFields();
    // Paints, synchronously, what a repaint held back has left to paint.
    void paintHeldBack();

    static QColor toQColor(velmora::TColor color);
    // The cues the rings are drawn with from now on (the rings drawn already stay).
    void setCues(const Cues& cues) { m_cues = cues; }

protected:
    bool event(QEvent* event) override;

private:
    QLineEdit* fieldEdit(velmora::Field field) const;
    void scheduleFlush();
    // A paced run's game has just been counted and not yet waited for.
    bool paceDue() const;
    // Lets events through until the game's time is up, or a Stop, Step or close.
    // False when no event was let through (the game came too late to wait).
    bool pace();

    QWidget& m_window;
    const velmora::SimState& m_state;
    Widgets m_widgets;
    Cues m_cues;
    std::optional<std::int64_t> m_pendingGames; // Games field text not yet written
    bool m_flushPosted = false;
    QElapsedTimer m_sincePump;
    int m_pumpIntervalMs = 4;
    unsigned m_pumpRequests = 0;
    bool m_repaintHeldBack = false;

    int m_gamesPerSecond = 0;
    std::int32_t m_pacedGames = -1; // GamesPlayed when a game was last paced
    bool m_paceStarted = false;
    qint64 m_nextGameDue = 0; // ns on m_paceClock
    QElapsedTimer m_paceClock;
    QTimer m_paceTimer; // wakes the paced wait
};
