// SPDX-License-Identifier: MIT
#include "ui/CompanionWindow.h"

#include "experiment/Experiment.h"
#include "model/Model.h"
#include "run/RunController.h"
#include "ui/Accessible.h"
#include "ui/CircleShape.h"
#include "ui/CompanionExport.h"
#include "ui/CompanionHost.h"
#include "ui/Cues.h"
#include "ui/GameTold.h"
#include "ui/QtWindowPort.h"
#include "ui/ReplayCommand.h"
#include "ui/RunVerdict.h"
#include "ui/SeedsPanel.h"
#include "ui/StrategyNames.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QButtonGroup>
#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QBoxLayout>
#include <QLabel>
#include <QFontMetricsF>
#include <QGraphicsLayout>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <QListWidget>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QRandomGenerator>
#include <QSpinBox>
#include <QTableWidget>
#include <QTextBrowser>
#include <QVBoxLayout>
#include <QValueAxis>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace velmora;

namespace {

// What each strategy does, and each memory mode, in the words of a lesson.
const QString ExplanationsHtml = QStringLiteral(
    "<h3>The strategies</h3>"
    "<p><b>Cooperate</b> (C, red ring, button Coop) always cooperates, whatever the other does. It earns 3 "
    "against anyone who cooperates and nothing against a defector.</p>"
    "<p><b>Defect</b> (D, blue ring) always defects. It earns 5 against a cooperator and 1 against "
    "another defector: it does well among the trusting and badly among its own kind.</p>"
    "<p><b>Alternate</b> (A, aqua ring) changes its move every game: it defects after its own "
    "cooperation and cooperates after its own defection, starting from a random move.</p>"
    "<p><b>Random</b> (R, lime ring) cooperates or defects at random, half and half, whatever happened "
    "before.</p>"
    "<p><b>tit for tat</b> (TT, orange ring, button T for T) does what the agent it meets did in that "
    "agent's latest game, whoever it was played against: it cooperates with a cooperator and hits back at "
    "a defector.</p>"
    "<p><b>tit for two tats</b> (TTT, yellow ring, button T for 2T) defects only when the agent it meets "
    "defected in both of its two latest games; it forgives a single defection.</p>"
    "<h3>Memory</h3>"
    "<p><b>Local</b>: tit for tat and tit for two tats read the latest moves kept in the other agent's own "
    "record. A new agent's record starts with its strategy's first moves (cooperate twice for Cooperate, "
    "defect twice for Defect, two random moves for the others), so tit for tat meets a new defector with a "
    "defection.</p>"
    "<p><b>Global</b>: they read the moves last played in the other agent's slot, which survive Reset and "
    "a change of strategy. On a fresh start every slot reads as having cooperated, so tit for tat "
    "cooperates with a defector until it has seen it defect, and an agent that Evolve gives a new "
    "strategy is judged by what it played under its old one. Memory is read when Run is clicked.</p>"
    "<p>Because the slots' histories survive Reset, a population made after a Reset meets, under Global "
    "memory, the moves of the one before it. Start again with a new seed clears them, as a fresh start "
    "of the program does.</p>"
    "<h3>Evolve</h3>"
    "<p>With Evolve ticked, every 100 games (or as often as --evolve-every says) the agent with the lowest "
    "score takes a strategy drawn at random (from the pool of --evolve-from, if given), keeping its "
    "score.</p>");

QColor ToQ(TColor color)
{
    return QtWindowPort::toQColor(color);
}

// The locale is fixed, so that 12000 reads "12,000" whatever the desktop's language.
QString Number(std::int64_t n)
{
    return QLocale(QLocale::English).toString(static_cast<qlonglong>(n));
}

// The fill ramp of the tokens, lowest score on the left, highest on the right.
QPixmap FillRampPicture(int width, int height)
{
    QPixmap picture(width, height);
    QPainter p(&picture);
    // One vertical line per column. The last column is width - 1, so ScoreColor() is never asked
    // for the position width itself.
    for (int x = 0; x < width; ++x) {
        p.setPen(ToQ(ScoreColor(width, x)));
        p.drawLine(x, 0, x, height - 1);
    }
    return picture;
}

// Each strategy's dash pattern on the counts chart (tit for tat's line is the wider one).
const std::array<Qt::PenStyle, StrategyCount> Dashes
    = { Qt::SolidLine, Qt::DashLine, Qt::DotLine, Qt::DashDotLine, Qt::SolidLine, Qt::DashDotDotLine };

QPen CountPen(QColor colour, int code)
{
    QPen pen(colour, code == StrategyTitForTat ? 4 : 2);
    pen.setStyle(Dashes[static_cast<std::size_t>(code)]);
    return pen;
}

// A piece of a strategy's line on the counts chart: the key to its dash pattern.
QPixmap LineKey(const QPen& pen)
{
    QPixmap picture(36, 12);
    picture.fill(Qt::transparent);
    QPainter p(&picture);
    p.setPen(pen);
    p.drawLine(QPointF(1, 6), QPointF(35, 6));
    return picture;
}

// A chart's smallest width on screen.
constexpr int ChartMinimumWidth = 420;

// The games axis: its labels are texts of their own at round counts of games (see
// drawCharts), so that 20,000 reads "20k" and a projector's large type keeps them whole.
QCategoryAxis* GamesAxis(QChart* chart)
{
    auto* axis = new QCategoryAxis(chart);
    axis->setTitleText(QStringLiteral("games since the last reset"));
    axis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    axis->setStartValue(0);
    axis->setRange(0, RunSampleInterval);
    chart->addAxis(axis, Qt::AlignBottom);
    return axis;
}

// A tick of the games axis: thousands as "20k" once the ticks are whole thousands apart.
QString GamesTick(double games, double step)
{
    if (step >= 1000 && games > 0)
        return QStringLiteral("%1k").arg(qRound64(games / 1000));
    return QString::number(qRound64(games));
}

QChartView* ChartView(QChart* chart, QWidget* parent)
{
    chart->legend()->hide();
    chart->setMargins(QMargins(4, 4, 4, 4));
    chart->setBackgroundBrush(ToQ(clGray));
    chart->setPlotAreaBackgroundBrush(ToQ(clGray));
    chart->setPlotAreaBackgroundVisible(true);
    auto* view = new QChartView(chart, parent);
    view->setRenderHint(QPainter::Antialiasing);
    view->setMinimumSize(ChartMinimumWidth, 220);
    ShowFocusFrame(view);
    return view;
}

// The legend entry of the previous run's lines, and how opaque they are (of 255).
const QString PreviousRun = QStringLiteral("previous run");
constexpr int FadedAlpha = 90;

// The game this window plays, in one sentence, when a knob differs from its default.
QString GameLine(const SimState& s)
{
    if (KnobOptions(s).isEmpty())
        return {};
    const TPayoffs& p = s.Payoffs;
    const std::string_view game = GameName(p);
    return QStringLiteral("The game: %1 (T %2, R %3, P %4, S %5); %6; Evolve draws newcomers from %7, every %8 games.")
        .arg(QLatin1String(game.data(), qsizetype(game.size())))
        .arg(p.T())
        .arg(p.R())
        .arg(p.P())
        .arg(p.S())
        .arg(s.NoiseBelow > 0 ? QStringLiteral("a move is flipped with chance %1").arg(NoiseOptionText(s)) : QStringLiteral("no noise"))
        .arg(PoolIsAllSix(s) ? QStringLiteral("all six strategies") : PoolLetters(s))
        .arg(s.EvolveEvery);
}


QString Letter(std::size_t code)
{
    return QLatin1String(StrategyLetters[code].data(), qsizetype(StrategyLetters[code].size()));
}

// The most numerous strategies of a point by letter, with their count: "TT 12", "D, TT 9".
QString MostNumerous(const RunHistory::Point& p)
{
    // Looks for the highest count first and then collects every strategy that reaches it, so that
    // a tie names them all in the order of their codes.
    const std::uint8_t most = *std::max_element(p.counts.begin(), p.counts.end());
    if (most == 0)
        return QStringLiteral("\u2014");
    QStringList letters;
    for (std::size_t code = 0; code < p.counts.size(); ++code) {
        if (p.counts[code] == most)
            letters << Letter(code);
    }
    return QStringLiteral("%1 %2").arg(letters.join(QStringLiteral(", "))).arg(most);
}

// One row of the table of runs: which, seed, settings, cooperative share, most numerous.
QStringList RunRow(const QString& which, const RunHistory::Point& end, const std::optional<RunHistory::RunFacts>& facts)
{
    // The five texts must follow the order of the column headings set in buildRuns(). Without
    // facts the seed and the settings stay dashes, while share and most numerous come from the
    // point alone.
    const QString dash = QStringLiteral("\u2014");
    QString seed = dash;
    QString settings = dash;
    if (facts) {
        if (facts->seed)
            seed = QString::number(*facts->seed);
        settings = QStringLiteral("%1%2, %3 games")
                       .arg(facts->memoryGlobal ? QStringLiteral("global") : QStringLiteral("local"))
                       .arg(facts->evolve ? QStringLiteral(", evolve") : QString())
                       .arg(Number(facts->gameLimit));
    }
    // Before the first game there are no moves to take a share of.
    const QString share = end.games > 0
        ? QStringLiteral("%1%").arg(WholePercent(end.cooperativeMoves, end.moves()))
        : dash;
    return { which, seed, settings, share, MostNumerous(end) };
}

// The mouse wheel over a spin box that has no focus scrolls the page, as over the rest of
// it, instead of changing the box's value ("Games per second" changed under a reader
// scrolling down the panels). Once the box has the focus (a click, Tab), the wheel is its.
class WheelScrollsThePage : public QObject
{
public:
    WheelScrollsThePage(QScrollArea* page, QObject* parent)
        : QObject(parent)
        , m_page(page)
    {
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* box = qobject_cast<QAbstractSpinBox*>(watched);
        if (event->type() == QEvent::Wheel && box && !box->hasFocus()) {
            QCoreApplication::sendEvent(m_page->verticalScrollBar(), event);
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QScrollArea* m_page;
};

} // namespace

CompanionWindow::CompanionWindow(CompanionHost& host, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , m_host(host)
    , m_history(host.runHistory())
{
    setWindowTitle(QStringLiteral("Velmora companion"));
    setAccessibleName(QStringLiteral("Velmora companion"));

    // The panels lie on a page that scrolls: on a small screen, or at a large scale, the
    // window is smaller than they need, and they keep their size rather than overlap.
    auto* page = new QWidget;
    auto* left = new QVBoxLayout;
    left->addWidget(buildPopulation());
    left->addWidget(buildCooperation());
    left->addWidget(buildLatestGame());
    left->addWidget(buildFillLegend());
    left->addWidget(buildStartAgain());
    left->addWidget(buildRuns());
    left->addWidget(buildSpeed());
    left->addWidget(new SeedsPanel(m_host, this));
    left->addStretch(1);
    auto* right = new QVBoxLayout;
    right->addWidget(buildCharts(), 3);
    Explanations = new QTextBrowser(this);
    Explanations->setAccessibleName(QStringLiteral("What the strategies and memories do"));
    Explanations->setHtml(ExplanationsHtml);
    Explanations->setMinimumHeight(150);
    ShowFocusFrame(Explanations);
    right->addWidget(Explanations, 2);
    // Save… and Print… under the seeds, once the charts they show exist.
    left->insertWidget(left->count() - 1,
        new CompanionExport(
            m_host, m_history, { Seed, Cooperation, RunCooperation, Verdict, CountsView, CooperationView }, this));
    m_pageLayout = new QBoxLayout(QBoxLayout::LeftToRight, page);
    m_pageLayout->addLayout(left);
    m_pageLayout->addLayout(right, 1);
    Page = new QScrollArea(this);
    Page->setWidgetResizable(true);
    Page->setFrameShape(QFrame::NoFrame);
    Page->setWidget(page);
    // The page itself takes no focus: tabbing goes from control to control, and the page
    // scrolls to show the one that has it.
    Page->setFocusPolicy(Qt::NoFocus);
    auto* wheel = new WheelScrollsThePage(Page, this);
    for (QAbstractSpinBox* box : page->findChildren<QAbstractSpinBox*>()) {
        box->setFocusPolicy(Qt::StrongFocus); // a wheel alone gives it no focus
        box->installEventFilter(wheel);
    }
    auto* window = new QVBoxLayout(this);
    window->setContentsMargins(0, 0, 0, 0);
    window->addWidget(Page);
    setMinimumSize(SmallestSize);
    resize(PreferredSize);

    // A run's facts as it starts: what it read, and the command that plays it again.
    m_history.describeRun = [&host = m_host](const SimState& state) { return DescribeRun(host, state); };
    m_history.note(m_host.state());
    m_drawTimer.setInterval(DrawInterval);
    connect(&m_drawTimer, &QTimer::timeout, this, &CompanionWindow::refresh);
    m_drawSoon.setSingleShot(true);
    m_drawSoon.setInterval(0);
    connect(&m_drawSoon, &QTimer::timeout, this, &CompanionWindow::refresh);
}

CompanionWindow::~CompanionWindow()
{
    m_host.setGamesPerSecond(0);
}

QWidget* CompanionWindow::buildPopulation()
{
    auto* box = new QGroupBox(QStringLiteral("The population now"), this);
    auto* grid = new QGridLayout(box);
    grid->addWidget(new QLabel(QStringLiteral("Strategy"), box), 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("Agents"), box), 0, 2, Qt::AlignRight);
    grid->addWidget(new QLabel(QStringLiteral("Mean score"), box), 0, 3, Qt::AlignRight);
    for (int code = 0; code < StrategyCount; ++code) {
        auto* ring = new CircleShape(box);
        ring->setFixedSize(20, 20);
        ring->setPenWidth(5);
        ring->setPenColor(StrategyColor(m_host.cues(), code));
        ring->setBrushColor(ToQ(clGray));
        Rings[code] = ring;
        const QString letter
            = QString::fromLatin1(StrategyLetters[code].data(), qsizetype(StrategyLetters[code].size()));
        auto* name = new QLabel(QStringLiteral("%1 (%2)").arg(StrategyNames[code], letter), box);
        Counts[code] = new QLabel(box);
        MakeFigure(Counts[code], StrategyNames[code] + QStringLiteral(" agents"));
        MeanScores[code] = new QLabel(box);
        MakeFigure(MeanScores[code], StrategyNames[code] + QStringLiteral(" mean score"));
        grid->addWidget(ring, code + 1, 0);
        grid->addWidget(name, code + 1, 1);
        grid->addWidget(Counts[code], code + 1, 2, Qt::AlignRight);
        grid->addWidget(MeanScores[code], code + 1, 3, Qt::AlignRight);
        // Colour is not the only cue: the key to the strategy's dash pattern on the chart.
        auto* line = new QLabel(box);
        line->setPixmap(LineKey(CountPen(StrategyColor(m_host.cues(), code), code)));
        line->setAccessibleName(StrategyNames[code] + QStringLiteral(": its line on the chart of agents"));
        LineKeys[code] = line;
        grid->addWidget(line, code + 1, 4);
    }
    grid->addWidget(new QLabel(QStringLiteral("Line"), box), 0, 4);
    Letters = new QCheckBox(QStringLiteral("Letters on the tokens"), box);
    Letters->setToolTip(QStringLiteral("Each token of the board carries its strategy's letter (--letters)"));
    Letters->setChecked(m_host.cues().letters);
    grid->addWidget(Letters, StrategyCount + 1, 0, 1, 5);
    connect(Letters, &QCheckBox::toggled, this, [this](bool on) { m_host.setLetters(on); });
    return box;
}

QWidget* CompanionWindow::buildCooperation()
{
    auto* box = new QGroupBox(QStringLiteral("Cooperation"), this);
    auto* column = new QVBoxLayout(box);
    const auto figure = [box, column](const QString& name) {
        auto* label = new QLabel(box);
        MakeFigure(label, name);
        label->setWordWrap(true);
        column->addWidget(label);
        return label;
    };
    Cooperation = figure(QStringLiteral("Cooperation in recent games"));
    RunCooperation = figure(QStringLiteral("Cooperation over the whole run"));
    Verdict = figure(QStringLiteral("The run's result"));
    Verdict->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return box;
}

QWidget* CompanionWindow::buildLatestGame()
{
    auto* box = new QGroupBox(QStringLiteral("The latest game"), this);
    auto* column = new QVBoxLayout(box);
    LatestGame = new QLabel(box);
    LatestGame->setWordWrap(true);
    MakeFigure(LatestGame, QStringLiteral("The latest game"));
    SetFigure(LatestGame, QStringLiteral("No game since the last reset."));
    GameList = new QListWidget(box);
    GameList->setAccessibleName(QStringLiteral("The last %1 games, newest first").arg(SimState::KeptGames));
    GameList->setSelectionMode(QAbstractItemView::NoSelection);
    GameList->setWordWrap(true);
    // A few games in view, the rest a scroll away: the left column stays short enough
    // for the window's preferred height.
    fitGameList();
    ShowFocusFrame(GameList);
    column->addWidget(LatestGame);
    column->addWidget(GameList);
    return box;
}

void CompanionWindow::fitGameList()
{
    GameList->setFixedHeight(5 * GameList->fontMetrics().lineSpacing() + 2 * GameList->frameWidth());
}

void CompanionWindow::drawLatestGames()
{
    const SimState& s = m_host.state();
    const std::vector<TGameRecord> games = LatestGames(s);
    const bool noise = s.NoiseBelow > 0;
    SetFigure(LatestGame, games.empty() ? QStringLiteral("No game since the last reset.") : GameTold(games.front(), noise));
    QStringList told;
    for (const TGameRecord& g : games)
        told << GameTold(g, noise);
    QStringList shown;
    for (int i = 0; i < GameList->count(); ++i)
        shown << GameList->item(i)->text();
    if (shown != told) {
        GameList->clear();
        GameList->addItems(told);
    }
}

QWidget* CompanionWindow::buildFillLegend()
{
    auto* box = new QGroupBox(QStringLiteral("What the fills mean"), this);
    auto* grid = new QGridLayout(box);
    FillRamp = new QLabel(box);
    FillRamp->setPixmap(FillRampPicture(256, 16));
    FillRamp->setAccessibleName(QStringLiteral("Fill colours from the lowest to the highest score"));
    grid->addWidget(FillRamp, 0, 0, 1, 2);
    FillLowest = new QLabel(box);
    MakeFigure(FillLowest, QString()); // its text names it
    FillHighest = new QLabel(box);
    MakeFigure(FillHighest, QString());
    grid->addWidget(FillLowest, 1, 0, Qt::AlignLeft);
    grid->addWidget(FillHighest, 1, 1, Qt::AlignRight);
    FillSpread = new QLabel(box);
    MakeFigure(FillSpread, QStringLiteral("The spread of the scores"));
    FillSpread->setWordWrap(true);
    grid->addWidget(FillSpread, 2, 0, 1, 2);
    return box;
}

QWidget* CompanionWindow::buildStartAgain()
{
    auto* box = new QGroupBox(QStringLiteral("Start again"), this);
    auto* grid = new QGridLayout(box);
    Seed = new QLabel(box);
    Seed->setTextInteractionFlags(Qt::TextSelectableByMouse);
    Seed->setWordWrap(true);
    MakeFigure(Seed, QStringLiteral("Seed"));
    KeepSeed = new QCheckBox(QStringLiteral("Keep the seed (the same games again)"), box);
    KeepSeed->setChecked(true);
    ButtonStartAgain = new QPushButton(QStringLiteral("Start again"), box);
    ButtonStartAgain->setToolTip(
        QStringLiteral("The same strategies in the same slots, scores and games back to 0"));
    grid->addWidget(Seed, 0, 0, 1, 2);
    grid->addWidget(KeepSeed, 1, 0);
    grid->addWidget(ButtonStartAgain, 1, 1);
    connect(ButtonStartAgain, &QPushButton::clicked, this, &CompanionWindow::StartAgainClick);
    return box;
}

QWidget* CompanionWindow::buildRuns()
{
    auto* box = new QGroupBox(QStringLiteral("Runs compared"), this);
    auto* column = new QVBoxLayout(box);
    Runs = new QTableWidget(0, 5, box);
    Runs->setAccessibleName(QStringLiteral("This run and the runs before it"));
    // Narrow enough for the panels' column beside the charts (908 pixels of companion on
    // a 1920 x 1080 screen): the last header on two lines, the settings wrapped (below).
    Runs->setHorizontalHeaderLabels({ QStringLiteral("Run"), QStringLiteral("Seed"), QStringLiteral("Settings"),
        QStringLiteral("Cooperative"), QStringLiteral("Most\nnumerous") });
    Runs->verticalHeader()->hide();
    Runs->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    Runs->setWordWrap(true);
    // Tab leaves the table rather than walking its cells; a reader reads them all.
    Runs->setTabKeyNavigation(false);
    ShowFocusFrame(Runs);
    Runs->setEditTriggers(QAbstractItemView::NoEditTriggers);
    Runs->setSelectionMode(QAbstractItemView::NoSelection);
    // Every column as wide as its texts: a narrow companion scrolls the table sideways
    // rather than cutting a seed or a setting short.
    Runs->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    Runs->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Runs->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    ButtonClearEarlier = new QPushButton(QStringLiteral("Clear earlier runs"), box);
    ButtonClearEarlier->setToolTip(QStringLiteral("Takes the earlier runs off the charts and out of this table"));
    column->addWidget(Runs);
    column->addWidget(ButtonClearEarlier, 0, Qt::AlignRight);
    connect(ButtonClearEarlier, &QPushButton::clicked, this, [this] {
        m_history.clearEarlier();
        refresh();
    });
    return box;
}

double CompanionWindow::drawPrevious()
{
    const bool shown = !m_history.earlier().empty();
    std::array<QList<QPointF>, StrategyCount> curves;
    QList<QPointF> cooperation;
    double end = 0;
    if (shown) {
        const RunHistory::EarlierRun& previous = m_history.earlier().front();
        std::vector<RunHistory::Point> points = previous.points;
        if (previous.end && previous.end->games > points.back().games)
            points.push_back(*previous.end);
        for (const RunHistory::Point& p : points) {
            for (int code = 0; code < StrategyCount; ++code)
                curves[code].append(QPointF(p.games, p.counts[code]));
            if (const std::optional<double> share = p.runShare())
                cooperation.append(QPointF(p.games, 100 * *share));
        }
        end = points.back().games;
    }
    for (int code = 0; code < StrategyCount; ++code)
        PreviousCountSeries[code]->replace(curves[code]);
    PreviousCooperationSeries->replace(cooperation);
    CountsView->chart()->legend()->setVisible(shown);
    QLegend* legend = CooperationView->chart()->legend();
    bool changed = false;
    for (QLegendMarker* marker : legend->markers(PreviousCooperationSeries)) {
        changed = changed || marker->isVisible() != shown;
        marker->setVisible(shown);
    }
    // A marker shown or hidden leaves the others where they stood until the legend is
    // laid out again: "previous run" came to lie over "recent games".
    if (changed && legend->layout())
        legend->layout()->invalidate();
    return end;
}

void CompanionWindow::drawRuns()
{
    std::vector<QStringList> rows;
    // This run as its loop ended, or as it stands while it goes on (or before it ended).
    const RunHistory::Point now = RunHistory::pointOf(m_host.state());
    const std::optional<RunHistory::Point>& ended = m_history.runEnd();
    const RunHistory::Point& latest = ended && !RunInProgress(m_host.state()) ? *ended : now;
    if (now.games > 0 || m_history.runFacts())
        rows.push_back(RunRow(QStringLiteral("this run"), latest, m_history.runFacts()));
    int back = 0;
    for (const RunHistory::EarlierRun& run : m_history.earlier()) {
        ++back;
        rows.push_back(RunRow(back == 1 ? QStringLiteral("previous") : QStringLiteral("%1 before").arg(back),
            run.end.value_or(run.points.back()), run.facts));
    }
    // The settings on two lines, "global, evolve," above "500,000 games" at the longest.
    const QFontMetrics metrics(Runs->font());
    const int settingsWidth = std::max(metrics.horizontalAdvance(QStringLiteral("global, evolve,")),
                                  metrics.horizontalAdvance(QStringLiteral("500,000 games")))
        + 3 * metrics.averageCharWidth();
    Runs->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Fixed);
    Runs->horizontalHeader()->resizeSection(2, settingsWidth);
    Runs->setRowCount(int(rows.size()));
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (qsizetype c = 0; c < rows[r].size(); ++c) {
            auto* item = new QTableWidgetItem(rows[r][c]);
            if (c > 0)
                item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            Runs->setItem(int(r), int(c), item);
        }
    }
    ButtonClearEarlier->setEnabled(!m_history.earlier().empty());
}

QWidget* CompanionWindow::buildSpeed()
{
    auto* box = new QGroupBox(QStringLiteral("Speed of rendered runs"), this);
    auto* grid = new QGridLayout(box);
    AsFastAsPossible = new QRadioButton(QStringLiteral("As fast as possible"), box);
    // Checked before the signals are connected, so building the panel sends no speed to the host.
    AsFastAsPossible->setChecked(true);
    Paced = new QRadioButton(QStringLiteral("Games per second:"), box);
    GamesPerSecond = new QSpinBox(box);
    GamesPerSecond->setRange(1, 1000);
    GamesPerSecond->setValue(20);
    GamesPerSecond->setAccessibleName(QStringLiteral("Games per second"));
    grid->addWidget(AsFastAsPossible, 0, 0, 1, 2);
    grid->addWidget(Paced, 1, 0);
    grid->addWidget(GamesPerSecond, 1, 1);
    // The two radio buttons exclude each other because they share a parent, so a click on either
    // one that changes the choice toggles Paced. One connection therefore covers both directions.
    connect(Paced, &QRadioButton::toggled, this, &CompanionWindow::applySpeed);
    connect(GamesPerSecond, &QSpinBox::valueChanged, this, &CompanionWindow::applySpeed);
    return box;
}

QWidget* CompanionWindow::buildCharts()
{
    auto* holder = new QWidget(this);
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);

    auto* counts = new QChart;
    counts->setTitle(QStringLiteral("Agents per strategy"));
    m_countsGames = GamesAxis(counts);
    auto* agents = new QValueAxis(counts);
    agents->setRange(0, AgentCount);
    agents->setTickCount(6);
    agents->setLabelFormat(QStringLiteral("%.0f"));
    agents->setTitleText(QStringLiteral("agents"));
    counts->addAxis(agents, Qt::AlignLeft);
    // Each strategy's line: its ring colour and a dash pattern of its own.
    const auto countLine = [&](int code, const QString& name, QColor colour, int width) {
        auto* series = new QLineSeries(counts);
        series->setName(name);
        QPen pen = CountPen(colour, code);
        pen.setWidth(width);
        series->setPen(pen);
        counts->addSeries(series);
        series->attachAxis(m_countsGames);
        series->attachAxis(agents);
        return series;
    };
    // The previous run's lines first, behind this run's: its colours faded, one legend
    // entry for all six.
    for (int code = 0; code < StrategyCount; ++code) {
        QColor faded = StrategyColor(m_host.cues(), code);
        faded.setAlpha(FadedAlpha);
        PreviousCountSeries[code] = countLine(code, PreviousRun, faded, 2);
    }
    // Colour is not the only cue: each strategy's line has a dash pattern of its own,
    // and the legend names its letter (four of the ring colours look alike to red-green
    // colour-blind readers).
    for (int code = 0; code < StrategyCount; ++code) {
        CountSeries[code] = countLine(code,
            QStringLiteral("%1 (%2)").arg(StrategyNames[code], Letter(std::size_t(code))),
            StrategyColor(m_host.cues(), code), code == StrategyTitForTat ? 4 : 2);
    }
    InstallChartAccessibility();
    CountsView = ChartView(counts, holder);
    CountsView->setAccessibleName(QStringLiteral("Agents per strategy over the games"));
    // Its legend names only the previous run, while there is one; the table at the left
    // names the strategies.
    counts->legend()->setAlignment(Qt::AlignBottom);
    for (QLegendMarker* marker : counts->legend()->markers())
        marker->setVisible(marker->series() == PreviousCountSeries[0]);

    auto* cooperation = new QChart;
    cooperation->setTitle(QStringLiteral("Cooperative moves, %"));
    m_cooperationGames = GamesAxis(cooperation);
    auto* share = new QValueAxis(cooperation);
    share->setRange(0, 100);
    share->setTickCount(5);
    share->setLabelFormat(QStringLiteral("%.0f%%"));
    cooperation->addAxis(share, Qt::AlignLeft);
    // Between two kept points, and from the reset: solid and dashed, not only by colour.
    CooperationSeries = new QLineSeries(cooperation);
    CooperationSeries->setName(QStringLiteral("recent games"));
    CooperationSeries->setPen(QPen(Qt::white, 2));
    RunCooperationSeries = new QLineSeries(cooperation);
    RunCooperationSeries->setName(QStringLiteral("whole run"));
    RunCooperationSeries->setPen(QPen(Qt::black, 2, Qt::DashLine));
    PreviousCooperationSeries = new QLineSeries(cooperation);
    PreviousCooperationSeries->setName(PreviousRun);
    PreviousCooperationSeries->setPen(QPen(QColor(0, 0, 0, FadedAlpha), 2, Qt::DashLine));
    for (QLineSeries* series : { PreviousCooperationSeries, CooperationSeries, RunCooperationSeries }) {
        cooperation->addSeries(series);
        series->attachAxis(m_cooperationGames);
        series->attachAxis(share);
    }
    CooperationView = ChartView(cooperation, holder);
    cooperation->legend()->show();
    cooperation->legend()->setAlignment(Qt::AlignBottom);
    CooperationView->setAccessibleName(QStringLiteral("Cooperation over the games"));
    CooperationView->setMinimumHeight(160);

    column->addWidget(CountsView, 3);
    column->addWidget(CooperationView, 2);
    return holder;
}

void CompanionWindow::setLargeType(bool large)
{
    // Type 1.6 times the desktop's, for a projector at the back of a room.
    const double scale = large ? 1.6 : 1.0;
    QFont font = QApplication::font(this);
    font.setPointSizeF(font.pointSizeF() * scale);
    setFont(font);
    fitGameList();
    for (QChartView* view : { CountsView, CooperationView }) {
        QChart* chart = view->chart();
        QFont title = QApplication::font();
        title.setPointSizeF(title.pointSizeF() * scale * 1.2);
        title.setBold(true);
        chart->setTitleFont(title);
        chart->legend()->setFont(font);
        for (QAbstractAxis* axis : chart->axes()) {
            axis->setLabelsFont(font);
            axis->setTitleFont(font);
        }
    }
}

void CompanionWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Hiding the window set the host's pace to 0, so the pace chosen here has to be sent again.
    applySpeed();
    // Makes the next refresh() draw even if the signature is the same as before the window was
    // hidden.
    m_drawnOnce = false;
    refresh();
    m_drawTimer.start();
}

void CompanionWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Too narrow for the panels and the charts side by side (beside the main window on a
    // small screen): the charts go below the panels, so that a reader scrolls down to
    // them rather than sideways past the figures.
    const QLayoutItem* panels = m_pageLayout->itemAt(0);
    const int sideBySide = panels->minimumSize().width() + ChartMinimumWidth + 3 * m_pageLayout->spacing();
    const bool oneColumn = width() < sideBySide;
    m_pageLayout->setDirection(oneColumn ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    // Below the panels the charts get no share of a tall column: heights of their own
    // that keep every axis label and the legend.
    CountsView->setMinimumHeight(oneColumn ? 320 : 220);
    CooperationView->setMinimumHeight(oneColumn ? 300 : 160);
    // The axes' ticks depend on the charts' widths: drawn again at the next draw.
    m_drawnOnce = false;
}

void CompanionWindow::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    m_drawTimer.stop();
    // The pace belongs to this window: closed, rendered runs are as fast as ever.
    m_host.setGamesPerSecond(0);
}

// A hidden window leaves the host's pace alone; a choice made meanwhile takes effect in
// showEvent(). When Paced isn't checked, a change of the number still sends 0.
void CompanionWindow::applySpeed()
{
    if (isVisible())
        m_host.setGamesPerSecond(Paced->isChecked() ? GamesPerSecond->value() : 0);
}

void CompanionWindow::hostHandled()
{
    const SimState& s = m_host.state();
    // Noted whether or not the window is visible, so the curves have no gap for the time it was
    // hidden.
    m_history.note(s);
    if (RunInProgress(s))
        return; // the timer draws while the run lets events through
    // Comes after the check for a running run, so a waiting restart is carried out by the first
    // call that finds no run in progress. Nothing is drawn for the old state then.
    if (m_startAgainPending) {
        startAgainNow();
        return;
    }
    // Drawn once control is back in the event loop, not inside the handler: the time
    // of a Run click, of all clicks, stays the main window's own.
    if (isVisible())
        m_drawSoon.start();
}

void CompanionWindow::StartAgainClick()
{
    // During a run the click arrives while the run's loop lets events through, and a restart here
    // would change the state under that loop. So the wish is remembered and the run is asked to
    // stop. The flag is set first, so that it is already there if stopRun() leads straight to
    // hostHandled().
    if (RunInProgress(m_host.state())) {
        m_startAgainPending = true;
        m_host.stopRun();
        return;
    }
    startAgainNow();
}

void CompanionWindow::startAgainNow()
{
    // Cleared before the host is called; otherwise the hostHandled() that follows the restart
    // would start again once more.
    m_startAgainPending = false;
    // Comes before the restart, so that the fresh start is noted afterwards and not wiped.
    m_history.clear();
    // The box is read when the restart happens, not at the click, so a change made while a run is
    // stopping still counts.
    if (KeepSeed->isChecked())
        m_host.startAgain(std::nullopt);
    else
        m_host.startAgain(QRandomGenerator::global()->generate());
    // The handler's end notes the fresh start and draws.
}

std::uint64_t CompanionWindow::stateSignature() const
{
    // FNV-1a over what the window shows; a draw is skipped when nothing changed, which
    // keeps mouse moves over the board (each a handler of the main window) cheap.
    const SimState& s = m_host.state();
    std::uint64_t h = 1469598103934665603ULL;
    // Each value changes h before the next one comes in, so the same numbers in another order give
    // another signature. A value that refresh() shows but that isn't mixed in stays as last drawn
    // until something else changes.
    const auto mix = [&h](std::uint64_t v) {
        h ^= v;
        h *= 1099511628211ULL;
    };
    for (const TAgent& a : s.Agents) {
        mix(static_cast<std::uint32_t>(a.Strategy));
        mix(static_cast<std::uint32_t>(a.Score));
        // Packs two moves into one number: last 1 and previous 0 give 256, last 0 and previous 1
        // give 1. They stay apart as long as a move's value is below 256.
        mix(static_cast<std::uint32_t>(a.LastMove) << 8 | static_cast<std::uint32_t>(a.PrevMove));
    }
    mix(static_cast<std::uint32_t>(s.GamesPlayed));
    mix(static_cast<std::uint64_t>(s.CooperativeMoves));
    mix(static_cast<std::uint64_t>(s.RunDepth));
    mix(m_history.version());
    mix(m_host.seed());
    // Bit 32 says whether there is a seed at all. No seed gives 0 and seed 0 gives 4294967296, so
    // the two differ.
    mix(m_host.planSeed().value_or(0) ^ (std::uint64_t { m_host.planSeed().has_value() } << 32));
    mix(m_host.slotPlan().size());
    const ControlSettings settings = m_host.controlSettings();
    mix(static_cast<std::uint32_t>(settings.gamesItem));
    mix(static_cast<std::uint32_t>(settings.memoryItem));
    mix(settings.evolve);
    return h;
}

void CompanionWindow::refresh()
{
    m_history.note(m_host.state());
    const std::uint64_t signature = stateSignature();
    if (m_drawnOnce && signature == m_drawnSignature)
        return;
    m_drawnOnce = true;
    m_drawnSignature = signature;

    const SimState& s = m_host.state();
    std::array<int, StrategyCount> counts {};
    std::array<std::int64_t, StrategyCount> sums {};
    std::int32_t lowest = std::numeric_limits<std::int32_t>::max();
    std::int32_t highest = 0;
    for (const TAgent& a : s.Agents) {
        lowest = std::min(lowest, a.Score);
        highest = std::max(highest, a.Score);
        if (a.Strategy < 0 || a.Strategy >= StrategyCount)
            continue;
        ++counts[static_cast<std::size_t>(a.Strategy)];
        sums[static_cast<std::size_t>(a.Strategy)] += a.Score;
    }
    for (int code = 0; code < StrategyCount; ++code) {
        SetFigure(Counts[code], QString::number(counts[code]));
        SetFigure(MeanScores[code], counts[code] == 0
                ? QStringLiteral("-")
                : QLocale(QLocale::English).toString(double(sums[code]) / counts[code], 'f', 1));
    }
    const RunHistory::Point now = RunHistory::pointOf(s);
    const RunHistory::Stretch recent = m_history.recent(now);
    SetFigure(Cooperation, recent.games <= 0
            ? QStringLiteral("Cooperation in recent games: \u2014")
            : QStringLiteral("Cooperation in recent games: %1% of the moves of the last %2 game%3 (%4 of %5)")
                  .arg(WholePercent(recent.cooperativeMoves, recent.moves()))
                  .arg(Number(recent.games))
                  .arg(recent.games == 1 ? QString() : QStringLiteral("s"))
                  .arg(Number(recent.cooperativeMoves))
                  .arg(Number(recent.moves())));
    SetFigure(RunCooperation, now.games <= 0
            ? QStringLiteral("Cooperation over the whole run: \u2014")
            : QStringLiteral("Cooperation over the whole run: %1% of all %2 moves since the last reset (%3 cooperative)")
                  .arg(WholePercent(now.cooperativeMoves, now.moves()))
                  .arg(Number(now.moves()))
                  .arg(Number(now.cooperativeMoves)));
    // The verdict speaks of the run that ended, once no run is going on.
    const std::optional<RunHistory::Point>& end = m_history.runEnd();
    const std::vector<RunHistory::Point>& kept = m_history.points();
    const std::optional<RunHistory::Point> start = !kept.empty() && kept.front().games == 0
        ? std::optional<RunHistory::Point>(kept.front())
        : std::nullopt;
    const QString verdict = end && !RunInProgress(s) ? RunVerdict(*end, start) : QString();
    SetFigure(Verdict, verdict);
    Verdict->setVisible(!verdict.isEmpty());
    SetFigure(FillLowest, QStringLiteral("black: the lowest score, %1").arg(Number(lowest)));
    SetFigure(FillHighest, QStringLiteral("white: the highest, %1").arg(Number(highest)));
    if (highest == lowest) {
        SetFigure(FillSpread, QStringLiteral("All scores are equal: every token is filled black."));
    } else {
        SetFigure(FillSpread,
            QStringLiteral("The fills stretch the scores between the lowest and the highest over the whole "
                           "ramp: the highest is %1% above the lowest, however different the colours look.")
                .arg(lowest > 0 ? QString::number(100.0 * (highest - lowest) / lowest, 'f', 1)
                                : QStringLiteral("far more than 100")));
    }
    // The start of the run the charts show, once one was started since the last reset;
    // before, the start the controls would make.
    const std::optional<RunHistory::RunFacts>& facts = m_history.runFacts();
    QString replay;
    if (facts)
        replay = QString::fromStdString(facts->command);
    else if (replay = ReplayCommand(m_host); !replay.isEmpty())
        replay += CompanionOption;
    const std::optional<std::uint32_t> seed = facts ? facts->seed : m_host.planSeed();
    if (!replay.isEmpty())
        SetFigure(Seed, QStringLiteral("Seed %1. This start, from the command line:\n%2").arg(*seed).arg(replay));
    else if (seed)
        SetFigure(Seed, QStringLiteral("Seed %1.").arg(*seed));
    else
        SetFigure(Seed, QStringLiteral("No seed: the population was made after other draws. Start again with a "
                                     "new seed to get one."));
    // Two companions of two starts tell themselves apart in the task switcher: the seed
    // of the start, and the memory of its run: the one the run read (Memory is read at
    // Run), or before any run the one it will read.
    const bool global = facts ? facts->memoryGlobal
        : m_host.state().GamesPlayed > 0 ? m_host.state().MemoryGlobal
                                         : m_host.controlSettings().memoryItem == 1;
    const QString memory = global ? QStringLiteral("global") : QStringLiteral("local");
    setWindowTitle(seed ? QStringLiteral("Velmora companion: seed %1, %2 memory").arg(*seed).arg(memory)
                        : QStringLiteral("Velmora companion"));
    drawRuns();
    drawLatestGames();
    if (const QString game = GameLine(m_host.state()); !game.isEmpty())
        SetFigure(Seed, Seed->text() + QLatin1Char('\n') + game);
    drawCharts();
}

// What each chart shows now, in words: its text alternative for a screen reader.
void CompanionWindow::describeCharts(const RunHistory::Point& last, std::optional<double> recentPercent)
{
    const auto countsOf = [](const RunHistory::Point& p) {
        std::array<int, StrategyCount> order {};
        for (int code = 0; code < StrategyCount; ++code)
            order[std::size_t(code)] = code;
        std::stable_sort(order.begin(), order.end(),
            [&p](int a, int b) { return p.counts[std::size_t(a)] > p.counts[std::size_t(b)]; });
        QStringList parts;
        for (int code : order)
            parts << QStringLiteral("%1 %2").arg(StrategyNames[code]).arg(p.counts[std::size_t(code)]);
        return parts.join(QStringLiteral(", "));
    };
    const QString games = QStringLiteral("after %1 game%2").arg(Number(last.games)).arg(last.games == 1 ? "" : "s");
    QString counts = QStringLiteral("Agents per strategy %1: %2.").arg(games, countsOf(last));
    QString cooperation = last.games > 0
        ? QStringLiteral("Cooperative moves %1: %2% of all moves of the run").arg(games).arg(WholePercent(last.cooperativeMoves, last.moves()))
        : QStringLiteral("Cooperative moves: no game played yet");
    if (recentPercent)
        cooperation += QStringLiteral(", %1% of the moves of the recent games").arg(qRound(*recentPercent));
    cooperation += QLatin1Char('.');
    if (!m_history.earlier().empty()) {
        const RunHistory::EarlierRun& previous = m_history.earlier().front();
        const RunHistory::Point& end = previous.end.value_or(previous.points.back());
        counts += QStringLiteral(" Faded, the previous run after %1 games: %2.").arg(Number(end.games), countsOf(end));
        if (end.games > 0)
            cooperation += QStringLiteral(" Faded, the previous run: %1% of all its moves.").arg(WholePercent(end.cooperativeMoves, end.moves()));
    }
    CountsView->setAccessibleDescription(counts);
    CooperationView->setAccessibleDescription(cooperation);
}

void CompanionWindow::drawCharts()
{
    const SimState& s = m_host.state();
    std::vector<RunHistory::Point> points = m_history.points();
    // The state now ends the curve.
    if (points.empty() || points.back().games < s.GamesPlayed)
        points.push_back(RunHistory::pointOf(s));
    std::array<QList<QPointF>, StrategyCount> curves;
    QList<QPointF> cooperation;
    QList<QPointF> runCooperation;
    for (auto& curve : curves)
        curve.reserve(qsizetype(points.size()));
    cooperation.reserve(qsizetype(points.size()));
    runCooperation.reserve(qsizetype(points.size()));
    for (std::size_t i = 0; i < points.size(); ++i) {
        const RunHistory::Point& p = points[i];
        for (int code = 0; code < StrategyCount; ++code)
            curves[code].append(QPointF(p.games, p.counts[code]));
        if (const std::optional<double> share = p.runShare())
            runCooperation.append(QPointF(p.games, 100 * *share));
        // The recent games up to this point, as the text gives them for the state now
        // and the CSV for each point: about the latest RecentGames, so that the single
        // closing game of a run makes no jump at the curve's end.
        if (const RunHistory::Stretch recent = m_history.recent(p); i > 0 && recent.games > 0)
            cooperation.append(QPointF(p.games, 100.0 * double(recent.cooperativeMoves) / double(recent.moves())));
    }
    for (int code = 0; code < StrategyCount; ++code)
        CountSeries[code]->replace(curves[code]);
    CooperationSeries->replace(cooperation);
    RunCooperationSeries->replace(runCooperation);
    const double previousEnd = drawPrevious();
    describeCharts(points.back(), cooperation.isEmpty() ? std::nullopt : std::optional(cooperation.back().y()));
    // The axis ends at the games played (at a run's end, its limit and closing game),
    // not at the next round number past them; its ticks stand at round counts of games
    // (1, 2 or 5 times a power of ten apart), at most six of them.
    const double end = std::max<double>({ double(RunSampleInterval), double(points.back().games), previousEnd });
    // Fewer of them where the axis is too narrow for six labels with room between
    // them (large type in a narrow chart): thinned, never elided.
    const double room = std::min(CountsView->chart()->plotArea().width(), CooperationView->chart()->plotArea().width());
    const double widest = QFontMetricsF(m_countsGames->labelsFont()).horizontalAdvance(GamesTick(end, end >= 10000 ? 1000 : 1));
    const int most = room > 0 ? std::clamp(int(room / (2 * widest)), 2, 6) : 6;
    // Room right of the plot area for half the last label, which stands at the axis's end.
    for (QChartView* view : { CountsView, CooperationView }) {
        const QMargins margins(4, 4, 4 + int(std::ceil(widest / 2)), 4);
        if (view->chart()->margins() != margins)
            view->chart()->setMargins(margins);
    }
    double step = 1;
    for (int k = 0; end / step > most; ++k)
        step *= k % 3 == 1 ? 2.5 : 2; // 1, 2, 5, 10, 20, 50, ...
    const int ticks = int(end / step);
    for (QCategoryAxis* axis : { m_countsGames, m_cooperationGames }) {
        if (step != m_gamesStep || ticks != m_gamesTicks) {
            for (const QString& label : axis->categoriesLabels())
                axis->remove(label);
            for (int k = 0; k <= ticks; ++k)
                axis->append(GamesTick(k * step, step), k * step);
        }
        axis->setRange(0, end);
    }
    m_gamesStep = step;
    m_gamesTicks = ticks;
}
