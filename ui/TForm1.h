// SPDX-License-Identifier: MIT
#pragma once

#include "model/SimState.h"
#include "ui/CompanionHost.h"
#include "ui/ControlSettings.h"
#include "ui/QtWindowPort.h"
#include "ui/RunHistory.h"

#include <QWidget>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

class CircleShape;
class CompanionWindow;
class GameLineOverlay;
class QButtonGroup;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPainter;
class QPushButton;

namespace velmora {
class RunObserver;
}

// The main window: the board on the left, the four panels on the right. Widgets paint
// and forward events; the model and the run controller decide.
class TForm1 : public QWidget, public CompanionHost
{
    Q_OBJECT

public:
    // Builds every control, then runs FormCreate. `seed`, when given, replaces the
    // clock as the random seed (tests).
    explicit TForm1(QWidget* parent = nullptr);
    explicit TForm1(std::uint32_t seed, QWidget* parent = nullptr);
    ~TForm1() override;

    velmora::SimState& state() { return m_state; }
    const velmora::SimState& state() const override { return m_state; }
    QtWindowPort& port() { return m_port; }
    GameLineOverlay* gameLine() const { return m_gameLine; }

    // The seed the random source last started from: the one given, or the clock's.
    std::uint32_t seed() const override { return m_seed; }
    // Starts the random source again from `seed`; nothing else changes.
    void restartRandom(std::uint32_t seed);
    // The strategy codes the Create Agents clicks gave the slots since the last reset,
    // slot by slot (what Evolve changed later is not in it).
    const std::vector<std::int32_t>& slotPlan() const override { return m_slotPlan; }
    // The seed the population's draws began from, when the random source had drawn
    // nothing since it started from that seed until the first slot was filled: then
    // `velmora --seed S` with the same slots makes the same population.
    std::optional<std::uint32_t> planSeed() const override { return m_planSeed; }
    // Scores, games and TotalScore back to 0, and the slots filled again as slotPlan()
    // says. Without `newSeed` the random source and the histories of Global memory are
    // put back as they stood when the first slot was filled, so the games that followed
    // are played again exactly; with it, the random source starts from `newSeed` and
    // the histories are all 0, as on a fresh start with --seed.
    void startAgain(std::optional<std::uint32_t> newSeed) override;

    // The Games, Memory, Evolve and Render settings as the Control panel shows them.
    ControlSettings controlSettings() const override;
    // Checks the given items and ticks the boxes as given; nothing else runs (a run reads
    // them when it starts). An item of -1, or one the group lacks, leaves its group as it is.
    void setControlSettings(const ControlSettings& settings);
    // As a click on Stop (for the companion window).
    void stopRun() override { ButtonStopClick(); }
    // The pace of rendered runs (for the companion window).
    void setGamesPerSecond(int gamesPerSecond) override { m_port.setGamesPerSecond(gamesPerSecond); }

    // The second window that tells the story of the run; made on first use.
    CompanionWindow* companion() const { return m_companion; }
    void showCompanion();
    // Sees every run's state every 100 games in place of the run history (one observer
    // at a time; nullptr: the history again).
    void setRunObserver(velmora::RunObserver* observer) { m_runObserver = observer ? observer : &m_history; }
    RunHistory& runHistory() override { return m_history; }
    // Cues beyond colour: the rings (tokens and legend) and their letters drawn again.
    void setCues(const Cues& cues);
    Cues cues() const override { return m_cues; }
    void setLetters(bool on) override;

    // The keys of Run, Step and Stop, anywhere in the program.
    static constexpr Qt::Key RunKey = Qt::Key_F9;
    static constexpr Qt::Key StepKey = Qt::Key_F10;
    static constexpr Qt::Key StopKey = Qt::Key_F8;

    // Controls, named after their kind and role.
    QGroupBox* GroupBox1 = nullptr;
    CircleShape* Shape1 = nullptr;
    CircleShape* Shape2 = nullptr;
    CircleShape* Shape3 = nullptr;
    CircleShape* Shape4 = nullptr;
    CircleShape* Shape5 = nullptr;
    CircleShape* Shape6 = nullptr;
    QPushButton* ButtonCooperate = nullptr;
    QPushButton* ButtonTFT = nullptr;
    QPushButton* ButtonTTT = nullptr;
    QPushButton* ButtonRandom = nullptr;
    QPushButton* ButtonAlternate = nullptr;
    QPushButton* ButtonDefect = nullptr;
    QLabel* Label1 = nullptr;
    QLineEdit* EditNextAgent = nullptr;

    QGroupBox* GroupBoxControl = nullptr;
    QPushButton* ButtonRun = nullptr;
    QPushButton* ButtonStep = nullptr;
    QPushButton* ButtonStop = nullptr;
    QPushButton* ButtonReset = nullptr;
    QLabel* Label4 = nullptr;
    QLineEdit* EditIterations = nullptr;
    QLabel* Label8 = nullptr;
    QLineEdit* EditTotalScore = nullptr;
    QCheckBox* CheckBoxEvolve = nullptr;
    QCheckBox* CheckBoxRender = nullptr;
    QGroupBox* RadioGroupMemory = nullptr;
    QButtonGroup* MemoryItems = nullptr;
    QGroupBox* RadioGroupStopAt = nullptr;
    QButtonGroup* StopAtItems = nullptr;

    QGroupBox* GroupBox2 = nullptr;
    QPushButton* ButtonOrderAtRandom = nullptr;
    QPushButton* ButtonOrderByTag = nullptr;
    QPushButton* ButtonOrderByScore = nullptr;

    QGroupBox* GroupBoxCursor = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* EditX = nullptr;
    QLabel* Label3 = nullptr;
    QLineEdit* EditY = nullptr;
    QLabel* Label5 = nullptr;
    QLineEdit* EditTag = nullptr;
    QLabel* Label6 = nullptr;
    QLineEdit* EditName = nullptr;
    QLabel* Label7 = nullptr;
    QLineEdit* EditScore = nullptr;

    std::array<CircleShape*, velmora::AgentCount> Tokens {};

    // Handlers.
    void FormCreate();
    void FormPaint(QPainter& canvas, const QRegion& area);
    void FormMouseDown(int x, int y);
    void FormMouseMove(int x, int y);
    void ButtonCooperateClick();
    void ButtonDefectClick();
    void ButtonAlternateClick();
    void ButtonRandomClick();
    void ButtonTFTClick();
    void ButtonTTTClick();
    void ButtonRunClick();
    void ButtonStepClick();
    void ButtonStopClick();
    void ButtonResetClick();
    void ButtonOrderAtRandomClick();
    void ButtonOrderByTagClick();
    void ButtonOrderByScoreClick();
    void TokenMouseDown(CircleShape* sender);
    void TokenMouseMove(CircleShape* sender);

    // Fills the next slot with strategy `code`, as its Create Agents button does.
    void createAgent(std::int32_t code);

    // The grid lines of the board, as far as they lie in `area`.
    void DrawGrid(QPainter& canvas, const QRegion& area);
    void ResetTokens();

signals:
    // A handler of the window has returned (a click, a press, a move over the board),
    // nested ones included: the state may have changed.
    void handled();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildControls();
    void buildCreateAgentsPanel();
    void buildControlPanel();
    void buildArrangePanel();
    void buildCursorPanel();
    void setTabOrder();
    void keepOneTabStop(QButtonGroup* items);
    void createTokens();
    // Hands the port the controls it drives, once they are all made.
    void attachPort();
    void wireHandlers();
    // Makes the outer size 789 x 541 at 220, 117, once the window system knows the frame.
    void fitOuterSize();
    // The outer rectangle laid out, 789 x 541 at 220, 117, moved into the screen's
    // available area where it would stick out (a small screen, a large scale).
    QRect laidOutPlace() const;
    // The companion beside this window where both fit, else below or over it, and
    // inside the screen's available area.
    void placeCompanion();
    void showWaitingCompanion();
    // CreateAgent, remembering the slot plan and what Start again needs.
    void createAgentNow(std::int32_t code);
    void eraseGameLine();

    // Runs a handler; an error it raises ends that handler only and is reported.
    template <typename F> void guarded(F&& handler);

    velmora::SimState m_state;
    QtWindowPort m_port;
    GameLineOverlay* m_gameLine = nullptr;
    bool m_seedGiven = false;
    std::uint32_t m_seed = 0;
    bool m_frameFitted = false;
    // The companion was asked for before this window was framed, and is not shown yet.
    bool m_companionWaits = false;
    // How long it waits for that frame at most, in milliseconds.
    static constexpr int CompanionFrameWaitMs = 2000;
    bool m_watchingWindow = false;
    std::uint64_t m_drawsAtSeed = 0; // Random.draws() when it last started from m_seed
    std::vector<std::int32_t> m_slotPlan;
    // As they stood when slot 0 was filled: what Start again puts back.
    std::optional<velmora::RandomSource> m_planRandom;
    std::optional<bool> m_renderAtRunStart; // Render as the last outermost run started
    std::array<std::int32_t, velmora::AgentCount> m_planGlobalLast {};
    std::array<std::int32_t, velmora::AgentCount> m_planGlobalPrev {};
    std::optional<std::uint32_t> m_planSeed;
    CompanionWindow* m_companion = nullptr; // a window of its own, owned by this one
    // Placings left for the companion once the window manager framed it, until it lies
    // inside the screen.
    int m_companionPlacings = 5;
    // The runs since the start, whether or not the companion is open; bounded.
    RunHistory m_history;
    Cues m_cues; // none: the specified looks
    velmora::RunObserver* m_runObserver = &m_history;
};
