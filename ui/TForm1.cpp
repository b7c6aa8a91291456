// SPDX-License-Identifier: MIT
#include "ui/TForm1.h"

#include "model/Model.h"
#include "run/RunController.h"
#include "ui/CircleShape.h"
#include "ui/ClassicFrameStyle.h"
#include "ui/CompanionWindow.h"
#include "ui/GameLineOverlay.h"
#include "ui/ReplayCommand.h"
#include "ui/WindowPlacement.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QWindow>

#include <exception>
#include <initializer_list>

using namespace velmora;

namespace {

constexpr int WindowLeft = 220;
constexpr int WindowTop = 117;
// Outer size, frame and title bar included.
constexpr int OuterWidth = 789;
constexpr int OuterHeight = 541;
// Client size until the window system reports its frame: a common frame of 8 px at the
// sides and bottom and a 31 px title bar. Either way the client area holds the board and
// the panels, which end at x = 769 and y = 497.
constexpr int FirstClientWidth = OuterWidth - 16;
constexpr int FirstClientHeight = OuterHeight - 39;

const QString AppTitle = QStringLiteral("Velmora 2005");

QPushButton* MakeButton(QWidget* parent, const QString& caption, QRect geometry)
{
    auto* button = new QPushButton(caption, parent);
    button->setGeometry(geometry);
    return button;
}

void SetCaptionColor(QPushButton* button, TColor color)
{
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, QtWindowPort::toQColor(color));
    button->setPalette(palette);
}

QLabel* MakeLabel(QWidget* parent, const QString& caption, QPoint at)
{
    auto* label = new QLabel(caption, parent);
    label->move(at);
    label->adjustSize(); // as wide as its caption
    return label;
}

QLineEdit* MakeEdit(QWidget* parent, QRect geometry, const QString& accessibleName)
{
    auto* edit = new QLineEdit(parent);
    edit->setGeometry(geometry);
    edit->setAccessibleName(accessibleName);
    return edit;
}

CircleShape* MakeLegendCircle(QWidget* parent, QPoint at, TColor ring, const QString& name)
{
    auto* shape = new CircleShape(parent);
    shape->setGeometry(QRect(at, QSize(25, 25)));
    shape->setPenWidth(6);
    shape->setPenColor(QtWindowPort::toQColor(ring));
    shape->setBrushColor(QtWindowPort::toQColor(clGray));
    shape->setAccessibleName(name);
    return shape;
}

// A captioned frame drawn the classic way, its caption breaking the frame's top line.
QGroupBox* MakeFrame(QWidget* parent, const QString& caption, QRect geometry)
{
    auto* box = new QGroupBox(caption, parent);
    auto* style = new ClassicFrameStyle;
    style->setParent(box); // a widget does not own its style
    box->setStyle(style);
    box->setGeometry(geometry);
    return box;
}

QGroupBox* MakePanel(QWidget* parent, const QString& caption, QRect geometry)
{
    QGroupBox* box = MakeFrame(parent, caption, geometry);
    box->setAccessibleName(caption.trimmed());
    // Presses and moves over a panel belong to the panel, never to the board.
    box->setAttribute(Qt::WA_NoMousePropagation);
    // Opaque: the tokens and the game's line beneath a panel stay hidden behind it.
    box->setAutoFillBackground(true);
    return box;
}

// The items of a radio group in columns, filled column by column, each column's items
// spread evenly over the height below the caption.
QButtonGroup* MakeRadioItems(QGroupBox* box, const QStringList& items, int columns)
{
    auto* group = new QButtonGroup(box);
    const int rows = (static_cast<int>(items.size()) + columns - 1) / columns;
    const int textHeight = box->fontMetrics().height();
    const int columnWidth = (box->width() - 10) / columns;
    const int spare = box->height() - textHeight - 5;
    const int rowHeight = spare / rows;
    const int top = textHeight + 1 + (spare % rows) / 2;
    for (int i = 0; i < items.size(); ++i) {
        auto* radio = new QRadioButton(items[i], box);
        radio->setGeometry(
            8 + (i / rows) * columnWidth, top + (i % rows) * rowHeight, columnWidth, rowHeight);
        group->addButton(radio, i);
    }
    return group;
}

} // namespace

TForm1::TForm1(QWidget* parent)
    : QWidget(parent)
    , m_port(*this, m_state)
{
    buildControls();
    m_history.describeRun = [this](const SimState& s) { return DescribeRun(*this, s); };
    FormCreate();
}

TForm1::TForm1(std::uint32_t seed, QWidget* parent)
    : QWidget(parent)
    , m_port(*this, m_state)
    , m_seedGiven(true)
    , m_seed(seed)
{
    buildControls();
    m_history.describeRun = [this](const SimState& s) { return DescribeRun(*this, s); };
    FormCreate();
}

TForm1::~TForm1()
{
    // Before this window's members go: the companion window unhooks itself from them.
    // (QWidget's destructor would delete it only after they are gone.)
    delete m_companion;
}

template <typename F> void TForm1::guarded(F&& handler)
{
    try {
        handler();
        m_port.paintHeldBack(); // the window as the handler left it, before anything else
    } catch (const std::exception& error) {
        m_port.paintHeldBack();
        QMessageBox::critical(this, AppTitle, QString::fromLocal8Bit(error.what()));
    } catch (...) {
        m_port.paintHeldBack();
        QMessageBox::critical(this, AppTitle, tr("An unexpected error ended the last action."));
    }
    emit handled();
}

void TForm1::buildControls()
{
    setWindowTitle(QStringLiteral(" Velmora 2006 version 1"));
    move(WindowLeft, WindowTop);
    resize(FirstClientWidth, FirstClientHeight);

    // Where the classic face is missing, a plain sans serif of its width keeps the layout.
    QFont font;
    font.setFamilies({ QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans"),
        QStringLiteral("Arial"), QStringLiteral("Helvetica") });
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(8);
    setFont(font);

    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QtWindowPort::toQColor(clGray));
    setPalette(palette);
    setAutoFillBackground(true);
    setMouseTracking(true);

    buildCreateAgentsPanel();
    buildControlPanel();
    buildArrangePanel();
    buildCursorPanel();
    setTabOrder();
    wireHandlers();
}

void TForm1::buildCreateAgentsPanel()
{
    GroupBox1 = MakePanel(this, QStringLiteral(" Create Agents "), QRect(520, 8, 249, 153));
    Shape1 = MakeLegendCircle(GroupBox1, { 24, 21 }, clRed, tr("Cooperate colour"));
    ButtonCooperate = MakeButton(GroupBox1, QStringLiteral("Coop"), QRect(56, 24, 50, 20));
    // Orange is given in FormCreate; the description leaves this ring black.
    Shape2 = MakeLegendCircle(GroupBox1, { 24, 53 }, clBlack, tr("Tit for tat colour"));
    ButtonTFT = MakeButton(GroupBox1, QStringLiteral("T for T"), QRect(56, 56, 50, 20));
    Shape3 = MakeLegendCircle(GroupBox1, { 24, 85 }, clYellow, tr("Tit for two tats colour"));
    ButtonTTT = MakeButton(GroupBox1, QStringLiteral("T for 2T"), QRect(56, 88, 50, 20));
    Shape4 = MakeLegendCircle(GroupBox1, { 136, 21 }, clLime, tr("Random colour"));
    ButtonRandom = MakeButton(GroupBox1, QStringLiteral("Random"), QRect(168, 24, 50, 20));
    Shape5 = MakeLegendCircle(GroupBox1, { 136, 53 }, clAqua, tr("Alternate colour"));
    ButtonAlternate = MakeButton(GroupBox1, QStringLiteral("Alternate"), QRect(168, 56, 50, 20));
    Shape6 = MakeLegendCircle(GroupBox1, { 136, 85 }, clBlue, tr("Defect colour"));
    ButtonDefect = MakeButton(GroupBox1, QStringLiteral("Defect"), QRect(168, 88, 50, 20));
    Label1 = MakeLabel(GroupBox1, QStringLiteral("Next"), { 74, 122 });
    EditNextAgent = MakeEdit(GroupBox1, QRect(112, 120, 31, 21), QStringLiteral("Next"));
    EditNextAgent->setText(QStringLiteral("0"));
    Label1->setBuddy(EditNextAgent);
}

void TForm1::buildControlPanel()
{
    GroupBoxControl = MakePanel(this, QStringLiteral(" Control "), QRect(520, 176, 249, 185));
    ButtonRun = MakeButton(GroupBoxControl, QStringLiteral("Run"), QRect(15, 16, 40, 20));
    SetCaptionColor(ButtonRun, clLime);
    ButtonStep = MakeButton(GroupBoxControl, QStringLiteral("Step"), QRect(72, 16, 40, 20));
    SetCaptionColor(ButtonStep, clYellow);
    ButtonStop = MakeButton(GroupBoxControl, QStringLiteral("Stop"), QRect(128, 16, 40, 20));
    SetCaptionColor(ButtonStop, clRed);
    ButtonReset = MakeButton(GroupBoxControl, QStringLiteral("Reset"), QRect(183, 16, 40, 20));
    Label4 = MakeLabel(GroupBoxControl, QStringLiteral("Games"), { 16, 46 });
    EditIterations = MakeEdit(GroupBoxControl, QRect(55, 44, 50, 18), QStringLiteral("Games"));
    QPalette silver = EditIterations->palette();
    silver.setColor(QPalette::Base, QtWindowPort::toQColor(clSilver));
    EditIterations->setPalette(silver);
    // Rewritten with every rendered game: filled with the panel's own colour it is opaque,
    // so that its repaint leaves the panel beneath alone.
    EditIterations->setAutoFillBackground(true);
    Label4->setBuddy(EditIterations);
    Label8 = MakeLabel(GroupBoxControl, QStringLiteral("Total Score"), { 114, 46 });
    EditTotalScore = MakeEdit(GroupBoxControl, QRect(176, 44, 49, 18), QStringLiteral("Total Score"));
    Label8->setBuddy(EditTotalScore);
    CheckBoxEvolve = new QCheckBox(QStringLiteral("Evolve"), GroupBoxControl);
    CheckBoxEvolve->setGeometry(16, 72, 65, 17);
    CheckBoxRender = new QCheckBox(QStringLiteral("Render"), GroupBoxControl);
    CheckBoxRender->setGeometry(16, 91, 57, 17);
    CheckBoxRender->setChecked(true);

    RadioGroupMemory = MakeFrame(GroupBoxControl, QStringLiteral(" Memory "), QRect(16, 112, 65, 57));
    RadioGroupMemory->setAccessibleName(QStringLiteral("Memory"));
    MemoryItems = MakeRadioItems(RadioGroupMemory, { QStringLiteral("Local"), QStringLiteral("Global") }, 1);
    MemoryItems->button(0)->setChecked(true);

    RadioGroupStopAt = MakeFrame(GroupBoxControl, QStringLiteral(" Games "), QRect(86, 74, 149, 97));
    RadioGroupStopAt->setAccessibleName(QStringLiteral("Games limit"));
    StopAtItems = MakeRadioItems(RadioGroupStopAt,
        { QStringLiteral("1k"), QStringLiteral("2k"), QStringLiteral("5k"), QStringLiteral("10k"),
            QStringLiteral("20k"), QStringLiteral("50k"), QStringLiteral("100k"), QStringLiteral("200k"),
            QStringLiteral("500k") },
        3);
    StopAtItems->button(5)->setChecked(true);
}

void TForm1::buildArrangePanel()
{
    GroupBox2 = MakePanel(this, QStringLiteral(" Arrange Agents by "), QRect(520, 370, 249, 46));
    ButtonOrderAtRandom = MakeButton(GroupBox2, QStringLiteral("Rand"), QRect(15, 18, 60, 20));
    SetCaptionColor(ButtonOrderAtRandom, clBlack);
    ButtonOrderByTag = MakeButton(GroupBox2, QStringLiteral("Tag"), QRect(90, 18, 60, 20));
    ButtonOrderByScore = MakeButton(GroupBox2, QStringLiteral("Score"), QRect(164, 18, 60, 20));
}

void TForm1::buildCursorPanel()
{
    GroupBoxCursor = MakePanel(this, QStringLiteral(" Cursor Probe "), QRect(520, 424, 249, 73));
    Label2 = MakeLabel(GroupBoxCursor, QStringLiteral("Cell   X"), { 17, 20 });
    EditX = MakeEdit(GroupBoxCursor, QRect(64, 16, 26, 18), QStringLiteral("Cell X"));
    Label3 = MakeLabel(GroupBoxCursor, QStringLiteral("Y"), { 98, 20 });
    EditY = MakeEdit(GroupBoxCursor, QRect(111, 16, 26, 18), QStringLiteral("Cell Y"));
    Label5 = MakeLabel(GroupBoxCursor, QStringLiteral("Tag"), { 148, 20 });
    EditTag = MakeEdit(GroupBoxCursor, QRect(175, 16, 26, 18), QStringLiteral("Tag"));
    Label6 = MakeLabel(GroupBoxCursor, QStringLiteral("Name"), { 16, 44 });
    EditName = MakeEdit(GroupBoxCursor, QRect(48, 42, 65, 18), QStringLiteral("Name"));
    Label7 = MakeLabel(GroupBoxCursor, QStringLiteral("Score"), { 126, 44 });
    EditScore = MakeEdit(GroupBoxCursor, QRect(160, 42, 42, 18), QStringLiteral("Score"));
    Label2->setBuddy(EditX);
    Label3->setBuddy(EditY);
    Label5->setBuddy(EditTag);
    Label6->setBuddy(EditName);
    Label7->setBuddy(EditScore);
}

void TForm1::setTabOrder()
{
    // Panels in their order, and within each panel its controls by tab number. A radio
    // group is one stop: of its items only the checked one takes the focus by Tab, so
    // its items follow each other here and the stop stays in place whichever is checked.
    std::vector<QWidget*> order = {
        ButtonCooperate,
        ButtonDefect,
        ButtonRandom,
        ButtonTFT,
        ButtonTTT,
        EditNextAgent,
        ButtonAlternate,
        EditIterations,
        ButtonRun,
        ButtonStep,
        ButtonStop,
        ButtonReset,
    };
    for (QAbstractButton* item : StopAtItems->buttons())
        order.push_back(item);
    order.insert(order.end(), { EditTotalScore, CheckBoxRender, CheckBoxEvolve });
    for (QAbstractButton* item : MemoryItems->buttons())
        order.push_back(item);
    order.insert(order.end(),
        { ButtonOrderAtRandom, ButtonOrderByTag, ButtonOrderByScore, EditTag, EditName, EditX, EditY,
            EditScore });
    for (std::size_t i = 1; i < order.size(); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);
    keepOneTabStop(StopAtItems);
    keepOneTabStop(MemoryItems);
}

void TForm1::keepOneTabStop(QButtonGroup* items)
{
    // Qt gives the Tab stop to the item that takes the focus, as a click or an arrow key
    // does; an item checked without the focus takes the stop here as well.
    const auto stopOn = [items](QAbstractButton* checked) {
        for (QAbstractButton* item : items->buttons()) {
            const Qt::FocusPolicy policy = item->focusPolicy();
            item->setFocusPolicy(item == checked ? Qt::FocusPolicy(policy | Qt::TabFocus)
                                                 : Qt::FocusPolicy(policy & ~Qt::TabFocus));
        }
    };
    stopOn(items->checkedButton() ? items->checkedButton() : items->buttons().value(0));
    connect(items, &QButtonGroup::buttonToggled, this, [stopOn](QAbstractButton* item, bool checked) {
        if (checked)
            stopOn(item);
    });
}

void TForm1::wireHandlers()
{
    connect(ButtonCooperate, &QPushButton::clicked, this, &TForm1::ButtonCooperateClick);
    connect(ButtonDefect, &QPushButton::clicked, this, &TForm1::ButtonDefectClick);
    connect(ButtonAlternate, &QPushButton::clicked, this, &TForm1::ButtonAlternateClick);
    connect(ButtonRandom, &QPushButton::clicked, this, &TForm1::ButtonRandomClick);
    connect(ButtonTFT, &QPushButton::clicked, this, &TForm1::ButtonTFTClick);
    connect(ButtonTTT, &QPushButton::clicked, this, &TForm1::ButtonTTTClick);
    connect(ButtonRun, &QPushButton::clicked, this, &TForm1::ButtonRunClick);
    connect(ButtonStep, &QPushButton::clicked, this, &TForm1::ButtonStepClick);
    connect(ButtonStop, &QPushButton::clicked, this, &TForm1::ButtonStopClick);
    connect(ButtonReset, &QPushButton::clicked, this, &TForm1::ButtonResetClick);
    connect(ButtonOrderAtRandom, &QPushButton::clicked, this, &TForm1::ButtonOrderAtRandomClick);
    connect(ButtonOrderByTag, &QPushButton::clicked, this, &TForm1::ButtonOrderByTagClick);
    connect(ButtonOrderByScore, &QPushButton::clicked, this, &TForm1::ButtonOrderByScoreClick);
    auto* companionKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_L), this);
    connect(companionKey, &QShortcut::activated, this, &TForm1::showCompanion);
    // Run, Step and Stop from the keyboard, also while the companion window has the
    // focus (full-screen on a projector). Keys, not widgets: the layout and the Tab
    // order stay as they are. F8 to F10 are none of Qt's standard keys.
    const auto key = [this](Qt::Key k, void (TForm1::*handler)()) {
        auto* shortcut = new QShortcut(QKeySequence(k), this);
        shortcut->setContext(Qt::ApplicationShortcut);
        connect(shortcut, &QShortcut::activated, this, handler);
    };
    key(RunKey, &TForm1::ButtonRunClick);
    key(StepKey, &TForm1::ButtonStepClick);
    key(StopKey, &TForm1::ButtonStopClick);
}

void TForm1::createTokens()
{
    for (int i = 0; i < AgentCount; ++i) {
        auto* token = new CircleShape(this);
        Tokens[i] = token;
        token->setMouseTracking(true);
        token->show();
        connect(token, &CircleShape::mousePressed, this, &TForm1::TokenMouseDown);
        connect(token, &CircleShape::mouseMoved, this, &TForm1::TokenMouseMove);
        token->resize(TokenSize, TokenSize);
        token->setTag(i);
        token->setHint(QString::fromStdString(ThreeFieldHint(i, m_state.Agents[i].Score)));
        token->setPenWidth(10);
        token->setAccessibleName(
            tr("Agent %1").arg(QString::fromUtf8(AgentNames[i].data(), AgentNames[i].size())));
    }
    // The tokens and the game's line belong to the window's own surface: the line lies
    // over the tokens, and the panels lie over both.
    m_gameLine = new GameLineOverlay(this);
    m_gameLine->setGeometry(rect());
    m_gameLine->show();
    m_gameLine->raise();
    for (CircleShape* token : Tokens)
        connect(token, &CircleShape::repaintsArea, m_gameLine, &GameLineOverlay::coverArea);
    for (QGroupBox* panel : { GroupBox1, GroupBoxControl, GroupBox2, GroupBoxCursor })
        panel->raise();
}

void TForm1::attachPort()
{
    QtWindowPort::Widgets widgets;
    widgets.tokens = Tokens;
    const auto field = [&widgets](Field f) -> QLineEdit*& { return widgets.fields[std::size_t(f)]; };
    field(Field::NextAgent) = EditNextAgent;
    field(Field::TotalScore) = EditTotalScore;
    field(Field::Iterations) = EditIterations;
    field(Field::CellX) = EditX;
    field(Field::CellY) = EditY;
    field(Field::Tag) = EditTag;
    field(Field::Name) = EditName;
    field(Field::Score) = EditScore;
    widgets.render = CheckBoxRender;
    widgets.evolve = CheckBoxEvolve;
    widgets.memoryItems = MemoryItems;
    widgets.stopAtItems = StopAtItems;
    widgets.gameLine = m_gameLine;
    m_port.attach(widgets);
}

ControlSettings TForm1::controlSettings() const
{
    ControlSettings settings;
    settings.gamesItem = StopAtItems->checkedId();
    settings.memoryItem = MemoryItems->checkedId();
    settings.evolve = CheckBoxEvolve->isChecked();
    settings.render = CheckBoxRender->isChecked();
    return settings;
}

void TForm1::setControlSettings(const ControlSettings& settings)
{
    if (QAbstractButton* item = StopAtItems->button(settings.gamesItem))
        item->setChecked(true);
    if (QAbstractButton* item = MemoryItems->button(settings.memoryItem))
        item->setChecked(true);
    CheckBoxEvolve->setChecked(settings.evolve);
    CheckBoxRender->setChecked(settings.render);
}

void TForm1::FormCreate()
{
    guarded([this] {
        restartRandom(m_seedGiven ? m_seed : ClockSeed());
        Shape2->setPenColor(QtWindowPort::toQColor(clOrange));
        createTokens();
        attachPort();
        ResetPopulation(m_state, m_port);
        ClearBoard(m_state);
        OrderAtRandom(m_state, m_port);
    });
}

void TForm1::restartRandom(std::uint32_t seed)
{
    m_seed = seed;
    m_state.Random.seed(seed);
    m_drawsAtSeed = m_state.Random.draws();
}

void TForm1::startAgain(std::optional<std::uint32_t> newSeed)
{
    guarded([this, newSeed] {
        const std::vector<std::int32_t> plan = m_slotPlan;
        ResetPopulation(m_state, m_port);
        ResetTokens();
        // Last, so that nothing the reset let through draws in between.
        if (newSeed) {
            restartRandom(*newSeed);
            m_state.GlobalLast.fill(0);
            m_state.GlobalPrev.fill(0);
        } else if (m_planRandom) {
            m_state.Random = *m_planRandom;
            m_state.GlobalLast = m_planGlobalLast;
            m_state.GlobalPrev = m_planGlobalPrev;
        }
        m_slotPlan.clear();
        for (std::int32_t code : plan)
            createAgentNow(code);
        // A run ends with Render ticked; the run started again plays as the last one
        // started (a run with Render off stays off, rather than replaying animated).
        if (m_renderAtRunStart)
            CheckBoxRender->setChecked(*m_renderAtRunStart);
    });
}

void TForm1::showCompanion()
{
    if (!m_companion) {
        m_companion = new CompanionWindow(*this, this);
        connect(this, &TForm1::handled, m_companion, &CompanionWindow::hostHandled);
        m_companion->winId(); // its window, to watch for its frame
        m_companion->windowHandle()->installEventFilter(this);
        // Opened with this window, before the window manager has framed it: the
        // companion waits for that frame (or, where nothing frames windows, a moment),
        // since a place asked for without it may be applied after the right one.
        if (!m_frameFitted && isVisible() && QGuiApplication::platformName() == QLatin1String("xcb")) {
            m_companionWaits = true;
            QTimer::singleShot(CompanionFrameWaitMs, this, &TForm1::showWaitingCompanion);
            return;
        }
        placeCompanion();
    }
    if (m_companionWaits)
        return;
    m_companion->show();
    m_companion->raise();
    m_companion->activateWindow();
}

void TForm1::setCues(const Cues& cues)
{
    m_cues = cues;
    m_port.setCues(cues);
    const std::array<std::pair<CircleShape*, std::int32_t>, StrategyCount> legend = { { { Shape1, StrategyCooperate },
        { Shape2, StrategyTitForTat }, { Shape3, StrategyTitForTwoTats }, { Shape4, StrategyRandom },
        { Shape5, StrategyAlternate }, { Shape6, StrategyDefect } } };
    for (const auto& [shape, code] : legend)
        shape->setPenColor(StrategyColor(cues, code));
    // Each token as the model coloured its ring: by its agent's strategy, or black.
    for (int i = 0; i < AgentCount; ++i) {
        const std::int32_t code = m_state.Agents[i].Strategy;
        const TColor ring = Tokens[i]->penColor() == Qt::black || code < 0 || code >= StrategyCount
            ? clBlack
            : StrategyRingColors[static_cast<std::size_t>(code)];
        Tokens[i]->setPenColor(RingColor(cues, ring));
        Tokens[i]->setLabel(RingLetter(cues, ring));
    }
}

void TForm1::setLetters(bool on)
{
    Cues cues = m_cues;
    cues.letters = on;
    setCues(cues);
}

void TForm1::createAgent(std::int32_t code)
{
    guarded([this, code] { createAgentNow(code); });
}

void TForm1::createAgentNow(std::int32_t code)
{
    const std::int32_t slot = m_state.NextAgent;
    if (slot == 0) {
        m_planRandom = m_state.Random;
        m_planGlobalLast = m_state.GlobalLast;
        m_planGlobalPrev = m_state.GlobalPrev;
        m_planSeed.reset();
        if (m_state.Random.draws() == m_drawsAtSeed)
            m_planSeed = m_seed;
    }
    CreateAgent(m_state, m_port, code);
    if (m_state.NextAgent > slot)
        m_slotPlan.push_back(code);
}

void TForm1::ResetTokens()
{
    for (CircleShape* token : Tokens) {
        token->setPenColor(Qt::black);
        token->setBrushColor(Qt::white);
        token->resize(TokenSize, TokenSize);
        token->setPenWidth(10);
    }
}

void TForm1::DrawGrid(QPainter& canvas, const QRegion& area)
{
    canvas.setPen(QPen(QtWindowPort::toQColor(clSkyBlue), 1));
    const int end = BoardSize * CellSize; // lines end just before pixel 500
    // Only the pieces of the lines inside the area: a rendered game repaints small
    // scattered areas (a token, the cells a line crosses), and a whole line drawn
    // against such a clip costs as much as a line drawn in full. Pieces of a 1 px line
    // along an axis give the same pixels as the whole line.
    for (const QRect& exposed : area) {
        // A pixel more on each side: at a fractional scale (1.25) the area's logical
        // rectangles are rounded from the device's, and a line on their edge, whose device
        // pixels the paint erased, would be left out. The painter's clip keeps every
        // pixel outside the area as it was, so at scale 1 the pixels are the same.
        const QRect r = exposed.adjusted(-1, -1, 1, 1);
        const int top = qMax(r.top(), 0);
        const int bottom = qMin(r.bottom(), end - 1);
        const int left = qMax(r.left(), 0);
        const int right = qMin(r.right(), end - 1);
        for (int i = (left + CellSize - 1) / CellSize; i <= BoardSize && i * CellSize <= r.right(); ++i) {
            if (top <= bottom)
                canvas.drawLine(i * CellSize, top, i * CellSize, bottom);
        }
        for (int j = (top + CellSize - 1) / CellSize; j <= BoardSize && j * CellSize <= r.bottom(); ++j) {
            if (left <= right)
                canvas.drawLine(left, j * CellSize, right, j * CellSize);
        }
    }
}

void TForm1::FormPaint(QPainter& canvas, const QRegion& area)
{
    DrawGrid(canvas, area);
}

void TForm1::paintEvent(QPaintEvent* event)
{
    QPainter canvas(this);
    FormPaint(canvas, event->region());
}

void TForm1::mousePressEvent(QMouseEvent* event)
{
    const QPoint at = event->position().toPoint();
    FormMouseDown(at.x(), at.y());
}

void TForm1::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint at = event->position().toPoint();
    FormMouseMove(at.x(), at.y());
}

void TForm1::closeEvent(QCloseEvent* event)
{
    // During a run the close waits until the outermost run has returned.
    if (!RequestClose(m_state)) {
        event->ignore();
        return;
    }
    event->accept();
    if (m_companion)
        m_companion->close();
}

bool TForm1::eventFilter(QObject* watched, QEvent* event)
{
    if (m_companion && watched == m_companion->windowHandle() && m_companionPlacings > 0
        && (event->type() == QEvent::Expose || event->type() == QEvent::Move || event->type() == QEvent::Resize)
        && !m_companion->windowHandle()->frameMargins().isNull() && screen()) {
        // Placed before the window manager framed it (and the window manager may still
        // apply the first request after a later one), the companion may stand where its
        // frame sticks out of the screen: placed again with the frame it now has, until
        // it lies inside, a few times at most.
        if (screen()->availableGeometry().contains(m_companion->frameGeometry())) {
            m_companionPlacings = 0;
        } else {
            --m_companionPlacings;
            placeCompanion();
        }
    }
    if (watched == windowHandle()) {
        switch (event->type()) {
        case QEvent::Expose:
            // The window system asks for the window to be painted (shown, uncovered,
            // restored): the line, which nothing keeps, is gone from that paint on.
            eraseGameLine();
            [[fallthrough]];
        case QEvent::Move:
        case QEvent::Resize:
            fitOuterSize();
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TForm1::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!m_watchingWindow && windowHandle()) {
        m_watchingWindow = true;
        windowHandle()->installEventFilter(this);
    }
    eraseGameLine();
    fitOuterSize();
}

void TForm1::fitOuterSize()
{
    if (m_frameFitted || !isVisible() || !windowHandle())
        return;
    // A window manager reports the frame only some time after the window is first shown.
    const QMargins frame = windowHandle()->frameMargins();
    if (frame.isNull())
        return;
    m_frameFitted = true;
    resize(OuterWidth - frame.left() - frame.right(), OuterHeight - frame.top() - frame.bottom());
    move(laidOutPlace().topLeft()); // the frame's top-left corner
    // A companion opened with the window goes beside where this one now stands.
    if (m_companionWaits)
        showWaitingCompanion();
    else
        placeCompanion();
}

QRect TForm1::laidOutPlace() const
{
    const QRect laidOut(WindowLeft, WindowTop, OuterWidth, OuterHeight);
    const QScreen* on = screen();
    return on ? KeptInside(laidOut, on->availableGeometry()) : laidOut;
}

void TForm1::showWaitingCompanion()
{
    if (!m_companionWaits)
        return;
    m_companionWaits = false;
    placeCompanion();
    showCompanion();
}

void TForm1::placeCompanion()
{
    const QScreen* on = screen();
    if (!m_companion || !on || m_companion->isFullScreen())
        return;
    // The companion's frame is the main window's until the window manager has framed it.
    QMargins frame = m_companion->windowHandle() ? m_companion->windowHandle()->frameMargins() : QMargins();
    const bool framed = !frame.isNull();
    if (!framed && windowHandle())
        frame = windowHandle()->frameMargins();
    const QSize frameSize(frame.left() + frame.right(), frame.top() + frame.bottom());
    const QRect laidOut = laidOutPlace();
    const QRect main = m_frameFitted ? frameGeometry() : laidOut;
    // A pixel off the right and bottom edges: at a fractional scale, rounding logical
    // pixels to the screen's can add one.
    const QRect area = on->availableGeometry().adjusted(0, 0, -1, -1);
    // Where the companion may go over this window: right of the board and below the
    // Control panel, which a class has to see.
    const QMargins mainFrame = windowHandle() ? windowHandle()->frameMargins() : QMargins();
    const QPoint clear(mainFrame.left() + BoardSize * CellSize + 1, mainFrame.top() + GroupBoxControl->geometry().bottom() + 1);
    // This window makes room only from where it was laid out: once the user has moved
    // it, it stays where they put it.
    const WindowPlaces places = PlaceWindows(main, main == laidOut, clear, CompanionWindow::PreferredSize + frameSize,
        m_companion->minimumSize() + frameSize, area);
    if (places.main != main && m_frameFitted)
        move(places.main.topLeft());
    m_companion->resize(places.companion.size() - frameSize);
    // Before its own frame is known, a window's position is its client area's: the
    // window manager then puts the frame a border and a title bar above and left of it.
    m_companion->move(places.companion.topLeft() + (framed ? QPoint() : QPoint(frame.left(), frame.top())));
}

void TForm1::eraseGameLine()
{
    if (m_gameLine)
        m_gameLine->clearLine();
}

void TForm1::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (m_gameLine)
        m_gameLine->setGeometry(rect());
    // A resize repaints the whole window.
    eraseGameLine();
}

void TForm1::FormMouseDown(int x, int y)
{
    guarded([&] { PlacePickedToken(m_state, m_port, x, y); });
}

void TForm1::FormMouseMove(int x, int y)
{
    guarded([&] { ShowCellUnderCursor(m_port, x, y); });
}

void TForm1::TokenMouseDown(CircleShape* sender)
{
    guarded([&] { PickToken(m_state, sender->tag()); });
}

void TForm1::TokenMouseMove(CircleShape* sender)
{
    guarded([&] { ShowAgentUnderCursor(m_state, m_port, sender->tag()); });
}

void TForm1::ButtonCooperateClick()
{
    createAgent(StrategyCooperate);
}

void TForm1::ButtonDefectClick()
{
    createAgent(StrategyDefect);
}

void TForm1::ButtonAlternateClick()
{
    createAgent(StrategyAlternate);
}

void TForm1::ButtonRandomClick()
{
    createAgent(StrategyRandom);
}

void TForm1::ButtonTFTClick()
{
    createAgent(StrategyTitForTat);
}

void TForm1::ButtonTTTClick()
{
    createAgent(StrategyTitForTwoTats);
}

void TForm1::ButtonRunClick()
{
    // Render as the run starts, before its end ticks it: what Start again restores.
    if (m_state.RunDepth == 0)
        m_renderAtRunStart = CheckBoxRender->isChecked();
    guarded([this] { velmora::ButtonRunClick(m_state, m_port, m_runObserver); });
}

void TForm1::ButtonStepClick()
{
    guarded([this] { velmora::ButtonStepClick(m_state, m_port); });
}

void TForm1::ButtonStopClick()
{
    guarded([this] { velmora::ButtonStopClick(m_state); });
}

void TForm1::ButtonResetClick()
{
    guarded([this] {
        ResetPopulation(m_state, m_port);
        ResetTokens();
        m_slotPlan.clear();
    });
}

void TForm1::ButtonOrderAtRandomClick()
{
    guarded([this] { OrderAtRandom(m_state, m_port); });
}

void TForm1::ButtonOrderByTagClick()
{
    guarded([this] { OrderByTag(m_state, m_port); });
}

void TForm1::ButtonOrderByScoreClick()
{
    guarded([this] { OrderByScore(m_state, m_port); });
}
