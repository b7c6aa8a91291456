// SPDX-License-Identifier: MIT
#pragma once

#include "ui/RunHistory.h"

#include <QTimer>
#include <QWidget>

#include <array>
#include <cstdint>
#include <optional>

class CircleShape;
class QCheckBox;
class QBoxLayout;
class QCategoryAxis;
class QChart;
class QChartView;
class QLabel;
class QLineSeries;
class QListWidget;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QSpinBox;
class QTableWidget;
class QTextBrowser;
class QValueAxis;
class CompanionHost;

// A second window beside the main one that tells the story of the run: how many agents
// hold each strategy and how well they score, how much they cooperate (in recent games
// and over the whole run), both over the games since the last reset, the run's result
// in one sentence once it ends, what the fills and the strategies mean; and two controls
// a lesson needs: Start again and the pace of rendered runs.
//
// It observes and never steers the loop: the run shows it its state every 100 games
// (RunHistory, a few comparisons), and it draws on a timer, which fires when the run
// lets events through, and once the event loop has control after the main window's
// handlers (never inside them, so that a click costs the main window no more time).

class CompanionWindow : public QWidget
{
    Q_OBJECT

public:
    // A window of its own, owned by `parent` (the main window); it shows `host`'s
    // state and registers its history with `host`, which outlives it.
    CompanionWindow(CompanionHost& host, QWidget* parent);
    ~CompanionWindow() override;

    const RunHistory& history() const { return m_history; }

    // Draws what changed since the last draw, now. Otherwise it draws every
    // DrawInterval while shown, and as soon as the event loop has control after a
    // handler of the main window.
    void refresh();
    // Start again with the teacher's choice of seed; during a run it stops the run
    // first and starts again once the outermost run has returned.
    void StartAgainClick();
    // A handler of the main window has returned: the state may have changed. The main
    // window connects its `handled` signal here.
    void hostHandled();

    // Per strategy code: the ring, the number of agents and their mean score.
    std::array<CircleShape*, velmora::StrategyCount> Rings {};
    std::array<QLabel*, velmora::StrategyCount> Counts {};
    std::array<QLabel*, velmora::StrategyCount> MeanScores {};
    std::array<QLabel*, velmora::StrategyCount> LineKeys {}; // each strategy's dash pattern
    QCheckBox* Letters = nullptr; // letters on the tokens
    QLabel* Cooperation = nullptr; // the share of cooperative moves in recent games
    QLabel* RunCooperation = nullptr; // the same over all games since the last reset
    QLabel* Verdict = nullptr; // the result of the run that ended, in one sentence
    QLabel* LatestGame = nullptr; // the latest game, in one sentence
    QListWidget* GameList = nullptr; // the latest games, newest first
    QLabel* FillRamp = nullptr;
    QLabel* FillLowest = nullptr;
    QLabel* FillHighest = nullptr;
    QLabel* FillSpread = nullptr;
    QLabel* Seed = nullptr;
    QCheckBox* KeepSeed = nullptr;
    QPushButton* ButtonStartAgain = nullptr;
    QTableWidget* Runs = nullptr; // this run and the earlier ones, newest first
    QPushButton* ButtonClearEarlier = nullptr;
    QRadioButton* AsFastAsPossible = nullptr;
    QRadioButton* Paced = nullptr;
    QSpinBox* GamesPerSecond = nullptr;
    QChartView* CountsView = nullptr;
    QChartView* CooperationView = nullptr;
    std::array<QLineSeries*, velmora::StrategyCount> CountSeries {};
    QLineSeries* CooperationSeries = nullptr; // the recent games up to each kept point
    QLineSeries* RunCooperationSeries = nullptr; // from the reset to each kept point
    // The previous run's curves, faded: per strategy, and its whole-run share.
    std::array<QLineSeries*, velmora::StrategyCount> PreviousCountSeries {};
    QLineSeries* PreviousCooperationSeries = nullptr;
    QTextBrowser* Explanations = nullptr;

    // The page of panels, which scrolls when the window is smaller than it.
    QScrollArea* Page = nullptr;

    // The window's smallest inner size fits beside the main window on a 1280 x 800 screen
    // (1280 - 789 pixels, less a frame), and below its Control panel on a 1024 x 768 one
    // with a frame and a panel; the preferred one shows every panel without scrolling at
    // scale 1.
    static constexpr QSize SmallestSize { 480, 320 };
    static constexpr QSize PreferredSize { 960, 720 };

    // Type large enough for a projector (--fullscreen), or the desktop's again.
    void setLargeType(bool large);

    // Milliseconds between two draws while the window is shown.
    static constexpr int DrawInterval = 250;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* buildPopulation();
    QWidget* buildCooperation();
    QWidget* buildLatestGame();
    void drawLatestGames();
    void fitGameList(); // a few games' lines high, in the window's type
    QWidget* buildFillLegend();
    QWidget* buildStartAgain();
    QWidget* buildRuns();
    QWidget* buildSpeed();
    void drawRuns();
    // Draws the previous run's curves, or none; returns the games it spans.
    double drawPrevious();
    QWidget* buildCharts();
    void applySpeed();
    void startAgainNow();
    void drawCharts();
    void describeCharts(const RunHistory::Point& last, std::optional<double> recentPercent);
    std::uint64_t stateSignature() const;

    CompanionHost& m_host;
    RunHistory& m_history; // the host's
    QTimer m_drawTimer; // while shown
    QTimer m_drawSoon; // after a handler of the main window
    bool m_startAgainPending = false;
    std::uint64_t m_drawnSignature = 0;
    bool m_drawnOnce = false;
    QBoxLayout* m_pageLayout = nullptr; // the panels, then the charts: side by side or one column
    QCategoryAxis* m_countsGames = nullptr;
    QCategoryAxis* m_cooperationGames = nullptr;
    double m_gamesStep = 0; // the games axes' ticks as drawn: this far apart,
    int m_gamesTicks = 0; // this many past 0
};
