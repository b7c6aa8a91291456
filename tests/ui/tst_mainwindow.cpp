// SPDX-License-Identifier: MIT
#include "model/Model.h"
#include "run/RunController.h"
#include "tests/common/ShownForm.h"
#include "ui/CircleShape.h"
#include "ui/CompanionWindow.h"
#include "ui/GameLineOverlay.h"
#include "ui/QtWindowPort.h"
#include "ui/TForm1.h"

#include <QAccessible>
#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QMetaEnum>
#include <QPushButton>
#include <QShortcut>
#include <QtTest>

#include <memory>
#include <set>

using namespace velmora;

namespace {

// The seed this suite's windows place their tokens from, unless a test says otherwise.
constexpr std::uint32_t FormSeed = 42;

std::unique_ptr<TForm1> ShownForm(std::uint32_t seed = FormSeed)
{
    return test::ShownForm(seed);
}

void Click(QPushButton* button, int times = 1)
{
    for (int i = 0; i < times; ++i)
        QTest::mouseClick(button, Qt::LeftButton);
}

// A control as a person would name it: its caption or its accessible name, and its kind.
QString Describe(const QWidget* w)
{
    if (!w)
        return QStringLiteral("nothing");
    const auto* button = qobject_cast<const QAbstractButton*>(w);
    return (button ? button->text() : w->accessibleName()) + QLatin1Char(' ') + w->metaObject()->className();
}

QColor PixelOf(QWidget* widget, QPoint at)
{
    return widget->grab().toImage().pixelColor(at);
}

} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void firstWindowShowsTheStartState();
    void twentyFiveCreationsFillThePopulation();
    void runWithOneThousandThenReset();
    void tokenPaintsRingBandAndFill();
    void closeDuringARunWaitsForTheRunToEnd();
    void everyControlHasANameAndTheTabOrderFollowsThePanels();
    void tabCycleKeepsEachRadioGroupInPlace_data();
    void tabCycleKeepsEachRadioGroupInPlace();
    void everyControlLiesInsideItsFrame();
    void closeDuringNestedRunsEndsTheEventLoopWithZero();
    void keysRunStepAndStopAsTheirButtons();
};

void TestMainWindow::initTestCase()
{
    QApplication::setApplicationName(QStringLiteral("Velmora 2005"));
}

void TestMainWindow::firstWindowShowsTheStartState()
{
    auto form = ShownForm();
    QCOMPARE(form->windowTitle(), QStringLiteral(" Velmora 2006 version 1"));
    QVERIFY(form->width() >= 770 && form->height() >= 501);
    QCOMPARE(form->minimumSize(), QSize(0, 0)); // the frame can be made smaller at will

    std::set<std::pair<int, int>> cells;
    for (int i = 0; i < AgentCount; ++i) {
        CircleShape* token = form->Tokens[i];
        QCOMPARE(token->tag(), i);
        QCOMPARE(token->size(), QSize(49, 49));
        QCOMPARE(token->penWidth(), 10);
        QCOMPARE(token->penColor(), QColor(Qt::black));
        QCOMPARE(token->brushColor(), QColor(Qt::white));
        QVERIFY(token->isVisible());
        QCOMPARE(token->x() % 50, 1);
        QCOMPARE(token->y() % 50, 1);
        QVERIFY(token->x() < 500 && token->y() < 500);
        cells.insert({ token->x() / 50, token->y() / 50 });
        QCOMPARE(form->state().Board[BoardIndex(token->x() / 50, token->y() / 50)], i);
    }
    QCOMPARE(cells.size(), std::size_t(25));
    QCOMPARE(form->Tokens[0]->hint(), QStringLiteral("0 Andy 0"));
    QCOMPARE(form->Tokens[24]->hint(), QStringLiteral("24 Ynez 0"));
    QCOMPARE(form->EditNextAgent->text(), QStringLiteral("0"));
    QCOMPARE(form->EditIterations->text(), QStringLiteral("0"));
    QCOMPARE(form->EditTotalScore->text(), QStringLiteral("0"));
    QVERIFY(form->CheckBoxRender->isChecked());
    QVERIFY(!form->CheckBoxEvolve->isChecked());
    QCOMPARE(form->MemoryItems->checkedId(), 0);
    QCOMPARE(form->StopAtItems->checkedId(), 5);
    QCOMPARE(form->StopAtItems->checkedButton()->text(), QStringLiteral("50k"));
    QCOMPARE(form->Shape2->penColor(), QColor(255, 153, 0));
    QVERIFY(form->EditX->text().isEmpty());

    // The same seed gives the same first arrangement.
    auto again = ShownForm();
    for (int i = 0; i < AgentCount; ++i)
        QCOMPARE(again->Tokens[i]->pos(), form->Tokens[i]->pos());
}

void TestMainWindow::twentyFiveCreationsFillThePopulation()
{
    auto form = ShownForm();
    Click(form->ButtonCooperate, 24);
    QCOMPARE(form->EditNextAgent->text(), QStringLiteral("24"));
    Click(form->ButtonTFT);
    QCOMPARE(form->EditNextAgent->text(), QStringLiteral("FULL"));
    QCOMPARE(form->Tokens[24]->penColor(), QColor(255, 153, 0));
    QCOMPARE(form->Tokens[24]->brushColor(), QColor(Qt::black)); // score 0 on the fixed range
    QCOMPARE(form->Tokens[24]->hint(), QStringLiteral("24 Ynez 0")); // no letter before a game

    Click(form->ButtonDefect);
    QCOMPARE(form->EditNextAgent->text(), QStringLiteral("FULL"));
    QCOMPARE(form->state().Agents[24].Strategy, std::int32_t(StrategyTitForTat));
    for (int i = 0; i < AgentCount; ++i)
        QVERIFY(form->Tokens[i]->penColor() != QColor(Qt::blue));
}

void TestMainWindow::runWithOneThousandThenReset()
{
    auto form = ShownForm();
    Click(form->ButtonCooperate, 25);
    QTest::mouseClick(form->StopAtItems->button(0), Qt::LeftButton); // "1k"
    form->CheckBoxRender->setChecked(false);
    Click(form->ButtonRun);
    QCoreApplication::processEvents();

    // All Cooperate: 6 points a game, 1000 games counted before the closing one.
    QCOMPARE(form->EditIterations->text(), QStringLiteral("1001"));
    QCOMPARE(form->EditTotalScore->text(), QStringLiteral("6000"));
    QVERIFY(form->CheckBoxRender->isChecked());
    QVERIFY(form->gameLine()->hasLine()); // the closing game was drawn
    bool fourFieldHint = false;
    for (CircleShape* token : form->Tokens)
        fourFieldHint = fourFieldHint || token->hint().split(' ').size() == 4;
    QVERIFY(fourFieldHint);

    Click(form->ButtonReset);
    QCoreApplication::processEvents();
    for (int i = 0; i < AgentCount; ++i) {
        QCOMPARE(form->Tokens[i]->brushColor(), QColor(Qt::white));
        QCOMPARE(form->Tokens[i]->penColor(), QColor(Qt::black));
        QCOMPARE(form->Tokens[i]->hint(), QString::fromStdString(ThreeFieldHint(i, 0)));
    }
    QCOMPARE(form->EditNextAgent->text(), QStringLiteral("0"));
    QCOMPARE(form->EditIterations->text(), QStringLiteral("0"));
    QCOMPARE(form->EditTotalScore->text(), QStringLiteral("0"));
    QCOMPARE(form->StopAtItems->checkedId(), 0);
}

void TestMainWindow::tokenPaintsRingBandAndFill()
{
    auto form = ShownForm();
    Click(form->ButtonDefect);
    CircleShape* token = form->Tokens[0];
    token->setBrushColor(QColor(255, 85, 0));
    QCOMPARE(PixelOf(token, { 24, 2 }), QColor(Qt::blue)); // top of the ring band
    QCOMPARE(PixelOf(token, { 2, 24 }), QColor(Qt::blue)); // left of the ring band
    QCOMPARE(PixelOf(token, { 24, 24 }), QColor(255, 85, 0));
    QCOMPARE(PixelOf(token, { 24, 14 }), QColor(255, 85, 0)); // just inside the ring

    // The legend circle: ring 6 px wide, grey fill.
    QCOMPARE(PixelOf(form->Shape1, { 12, 1 }), QColor(Qt::red));
    QCOMPARE(PixelOf(form->Shape1, { 12, 12 }), QColor(128, 128, 128));

    // On the window, the corner of a token shows the grey surface beneath.
    const QImage window = form->grab().toImage();
    QCOMPARE(window.pixelColor(token->pos() + QPoint(2, 2)), QColor(128, 128, 128));
    QCOMPARE(window.pixelColor(token->pos() + QPoint(24, 24)), QColor(255, 85, 0));
}

void TestMainWindow::closeDuringARunWaitsForTheRunToEnd()
{
    auto form = ShownForm();
    Click(form->ButtonDefect, 25);
    form->CheckBoxRender->setChecked(false);
    // Handled by the pump of the first game.
    QMetaObject::invokeMethod(form.get(), &QWidget::close, Qt::QueuedConnection);
    Click(form->ButtonRun);
    QVERIFY(!form->isVisible());
    QVERIFY(!RunInProgress(form->state()));
    // One loop game, then the closing steps with their closing game.
    QCOMPARE(form->state().GamesPlayed, 2);
    QCOMPARE(form->EditTotalScore->text(), QStringLiteral("2"));
}

void TestMainWindow::everyControlHasANameAndTheTabOrderFollowsThePanels()
{
    auto form = ShownForm();
    for (QWidget* w : form->findChildren<QWidget*>()) {
        if (w == form->gameLine())
            continue;
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(w);
        QVERIFY(accessible);
        QVERIFY2(!accessible->text(QAccessible::Name).trimmed().isEmpty(),
            qPrintable(w->metaObject()->className()));
    }
    QCOMPARE(QAccessible::queryAccessibleInterface(form->EditIterations)->text(QAccessible::Name),
        QStringLiteral("Games"));
    QCOMPARE(QAccessible::queryAccessibleInterface(form->EditX)->text(QAccessible::Name),
        QStringLiteral("Cell X"));
    QCOMPARE(QAccessible::queryAccessibleInterface(form->Tokens[5])->text(QAccessible::Description),
        QStringLiteral("5 Fiona 0"));

    // Tab moves through each panel's controls by their tab numbers, panel after panel.
    std::vector<QWidget*> chain;
    QWidget* w = form->ButtonCooperate;
    do {
        if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(form.get()))
            chain.push_back(w);
        w = w->nextInFocusChain();
    } while (w != form->ButtonCooperate && chain.size() < 40);
    const std::vector<QWidget*> expected = {
        form->ButtonCooperate,
        form->ButtonDefect,
        form->ButtonRandom,
        form->ButtonTFT,
        form->ButtonTTT,
        form->EditNextAgent,
        form->ButtonAlternate,
        form->EditIterations,
        form->ButtonRun,
        form->ButtonStep,
        form->ButtonStop,
        form->ButtonReset,
    };
    QVERIFY(chain.size() >= expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        QCOMPARE(chain[i], expected[i]);
    const auto at
        = [&chain](QWidget* target) { return std::find(chain.begin(), chain.end(), target) - chain.begin(); };
    QVERIFY(at(form->EditTotalScore) < at(form->CheckBoxRender));
    QVERIFY(at(form->CheckBoxEvolve) < at(form->ButtonOrderAtRandom));
    QVERIFY(at(form->ButtonOrderByScore) < at(form->EditTag));
    QVERIFY(at(form->EditTag) < at(form->EditX));
}

void TestMainWindow::tabCycleKeepsEachRadioGroupInPlace_data()
{
    QTest::addColumn<int>("gamesItem");
    QTest::addColumn<int>("memoryItem");
    QTest::addColumn<bool>("byMouse");
    QTest::newRow("start values") << 5 << 0 << false;
    QTest::newRow("1k, Global") << 0 << 1 << true;
    QTest::newRow("500k, Local") << 8 << 0 << true;
    QTest::newRow("10k, Global") << 3 << 1 << true;
    QTest::newRow("5k, Global, set without focus") << 2 << 1 << false;
}

// The whole cycle by Tab presses, from Coop back to Coop, after the user's choices;
// then the arrow keys move within a radio group and Tab goes on from its place.
void TestMainWindow::tabCycleKeepsEachRadioGroupInPlace()
{
    QFETCH(int, gamesItem);
    QFETCH(int, memoryItem);
    QFETCH(bool, byMouse);
    auto form = ShownForm();
    form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    QAbstractButton* games = form->StopAtItems->button(gamesItem);
    QAbstractButton* memory = form->MemoryItems->button(memoryItem);
    if (byMouse) {
        QTest::mouseClick(games, Qt::LeftButton);
        QTest::mouseClick(memory, Qt::LeftButton);
    } else {
        games->setChecked(true);
        memory->setChecked(true);
    }
    QVERIFY(games->isChecked() && memory->isChecked());

    const std::vector<QWidget*> cycle = {
        form->ButtonCooperate,
        form->ButtonDefect,
        form->ButtonRandom,
        form->ButtonTFT,
        form->ButtonTTT,
        form->EditNextAgent,
        form->ButtonAlternate,
        form->EditIterations,
        form->ButtonRun,
        form->ButtonStep,
        form->ButtonStop,
        form->ButtonReset,
        games,
        form->EditTotalScore,
        form->CheckBoxRender,
        form->CheckBoxEvolve,
        memory,
        form->ButtonOrderAtRandom,
        form->ButtonOrderByTag,
        form->ButtonOrderByScore,
        form->EditTag,
        form->EditName,
        form->EditX,
        form->EditY,
        form->EditScore,
        form->ButtonCooperate,
    };
    form->ButtonCooperate->setFocus(Qt::TabFocusReason);
    QCOMPARE(QApplication::focusWidget(), form->ButtonCooperate);
    for (std::size_t i = 1; i < cycle.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QVERIFY2(QApplication::focusWidget() == cycle[i],
            qPrintable(QStringLiteral("stop %1: %2 instead of %3")
                           .arg(i)
                           .arg(Describe(QApplication::focusWidget()), Describe(cycle[i]))));
    }
    // Backwards, the groups keep their places too.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), form->EditScore);

    // Within the Games group the arrow keys move the check along the column.
    games->setFocus(Qt::TabFocusReason);
    const bool up = gamesItem % 3 != 0;
    QTest::keyClick(games, up ? Qt::Key_Up : Qt::Key_Down);
    QAbstractButton* moved = form->StopAtItems->button(gamesItem + (up ? -1 : 1));
    QVERIFY(moved->isChecked());
    QCOMPARE(QApplication::focusWidget(), moved);
    QTest::keyClick(moved, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), form->EditTotalScore);
    QTest::keyClick(form->EditTotalScore, Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), moved);

    // And within the Memory group.
    memory->setFocus(Qt::TabFocusReason);
    QTest::keyClick(memory, memoryItem == 0 ? Qt::Key_Down : Qt::Key_Up);
    QAbstractButton* other = form->MemoryItems->button(1 - memoryItem);
    QVERIFY(other->isChecked());
    QTest::keyClick(other, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), form->ButtonOrderAtRandom);
}

// Every control lies inside the contents of its frame (panel or radio group), below the
// caption and inside the frame's lines, and the caption breaks the frame's top line.
void TestMainWindow::everyControlLiesInsideItsFrame()
{
    auto form = ShownForm();
    const QList<QGroupBox*> frames = form->findChildren<QGroupBox*>();
    QCOMPARE(frames.size(), 6);
    int controls = 0;
    for (QGroupBox* frame : frames) {
        const QRect contents = frame->contentsRect();
        // Below the caption, inside the etched lines.
        QVERIFY(contents.top() >= frame->fontMetrics().height());
        QVERIFY(contents.left() >= 2 && contents.right() <= frame->width() - 3);
        QVERIFY(contents.bottom() <= frame->height() - 3);
        for (QWidget* control : frame->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            ++controls;
            QVERIFY2(contents.contains(control->geometry()),
                qPrintable(
                    QStringLiteral("%1 %2 (%3, %4, %5 x %6) outside %7 (%8, %9, %10 x %11)")
                        .arg(QLatin1String(control->metaObject()->className()), control->accessibleName())
                        .arg(control->x())
                        .arg(control->y())
                        .arg(control->width())
                        .arg(control->height())
                        .arg(frame->title())
                        .arg(contents.x())
                        .arg(contents.y())
                        .arg(contents.width())
                        .arg(contents.height())));
        }
    }
    QCOMPARE(controls, 14 + 12 + 3 + 10 + 2 + 9);

    // The items of a radio group fill its height below the caption in even rows.
    for (QButtonGroup* items : { form->StopAtItems, form->MemoryItems }) {
        const QRect contents = items->button(0)->parentWidget()->contentsRect();
        const int rows = items == form->StopAtItems ? 3 : 2;
        const int step = items->button(1)->y() - items->button(0)->y();
        QVERIFY(step >= items->button(0)->sizeHint().height());
        for (int i = 0; i < items->buttons().size(); ++i) {
            QAbstractButton* item = items->button(i);
            QCOMPARE(item->y(), items->button(0)->y() + (i % rows) * step);
            QCOMPARE(item->x(), items->button(0)->x() + (i / rows) * item->width());
            QCOMPARE(item->height(), step);
        }
        QVERIFY(items->button(0)->y() - contents.top() <= 2);
        QVERIFY(contents.bottom() - items->button(rows - 1)->geometry().bottom() <= rows + 2);
    }

    // The caption, with its spaces, breaks the top line; left of it the line runs.
    const QImage panel = form->GroupBoxControl->grab().toImage();
    const int lineY = form->GroupBoxControl->fontMetrics().height() / 2;
    QVERIFY(panel.pixelColor(4, lineY) != QColor(128, 128, 128));
    QCOMPARE(panel.pixelColor(9, lineY), QColor(128, 128, 128));
    const int captionEnd
        = 8 + form->GroupBoxControl->fontMetrics().horizontalAdvance(QStringLiteral(" Control "));
    QCOMPARE(panel.pixelColor(captionEnd - 2, lineY), QColor(128, 128, 128));
    QVERIFY(panel.pixelColor(captionEnd + 3, lineY) != QColor(128, 128, 128));
}

// Sees the application's quit request go by.
class QuitWatcher : public QObject
{
public:
    bool seen = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == qApp && event->type() == QEvent::Quit)
            seen = true;
        return false;
    }
};

void TestMainWindow::closeDuringNestedRunsEndsTheEventLoopWithZero()
{
    auto form = ShownForm();
    Click(form->ButtonDefect, 25);
    QTest::mouseClick(form->StopAtItems->button(0), Qt::LeftButton); // "1k"
    form->CheckBoxRender->setChecked(false);
    QSignalSpy lastClosed(qApp, &QGuiApplication::lastWindowClosed);
    QuitWatcher quit;
    qApp->installEventFilter(&quit);
    QObject scope; // drops whatever is still queued here when the test ends
    int depthAtClose = 0;
    bool visibleAfterRuns = true;
    QMetaObject::invokeMethod(
        &scope,
        [&] {
            // Handled in the pumps of the games: a second Run, and inside it the close
            // the window system sends.
            QMetaObject::invokeMethod(
                &scope,
                [&] {
                    // A pump nested in a queued call sees the calls queued behind it only
                    // after a wake-up, as a new window-system event would give.
                    QCoreApplication::eventDispatcher()->wakeUp();
                    Click(form->ButtonRun);
                },
                Qt::QueuedConnection);
            QMetaObject::invokeMethod(
                &scope,
                [&] {
                    depthAtClose = form->state().RunDepth;
                    form->windowHandle()->close();
                },
                Qt::QueuedConnection);
            Click(form->ButtonRun);
            visibleAfterRuns = form->isVisible();
            // Handled after the quit request, if the close made one; ends the loop
            // with a failure code otherwise, instead of leaving it waiting.
            QMetaObject::invokeMethod(
                &scope,
                [&] {
                    if (!quit.seen || form->isVisible())
                        QCoreApplication::exit(1);
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);

    QCOMPARE(QApplication::exec(), 0);
    qApp->removeEventFilter(&quit);
    QCOMPARE(depthAtClose, 2);
    QVERIFY(!visibleAfterRuns);
    QCOMPARE(lastClosed.count(), 1);
    QCOMPARE(form->state().RunDepth, 0);
    QVERIFY(!form->state().CloseRequested);
}

// F9, F10 and F8 do what Run, Step and Stop do, from the main window and from the
// companion window, and during a run too; they are keys, no widgets, and none of them
// (nor Ctrl+L) is one of Qt's standard keys on this platform.
void TestMainWindow::keysRunStepAndStopAsTheirButtons()
{
    auto form = ShownForm();
    const qsizetype widgets = form->findChildren<QWidget*>().size();
    std::set<QKeySequence> keys;
    for (const QShortcut* shortcut : form->findChildren<QShortcut*>())
        keys.insert(shortcut->key());
    const std::set<QKeySequence> expected { QKeySequence(TForm1::RunKey), QKeySequence(TForm1::StepKey),
        QKeySequence(TForm1::StopKey), QKeySequence(Qt::CTRL | Qt::Key_L) };
    QCOMPARE(keys, expected);
    const QMetaEnum standard = QMetaEnum::fromType<QKeySequence::StandardKey>();
    for (int i = 0; i < standard.keyCount(); ++i) {
        const auto which = static_cast<QKeySequence::StandardKey>(standard.value(i));
        for (const QKeySequence& binding : QKeySequence::keyBindings(which))
            QVERIFY2(!keys.count(binding), standard.key(i));
    }

    form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    Click(form->ButtonTFT, AgentCount);
    form->CheckBoxRender->setChecked(false);
    form->StopAtItems->button(0)->setChecked(true); // 1k
    QTest::keyClick(form.get(), TForm1::StepKey);
    QCOMPARE(form->state().GamesPlayed, 1);
    // Stop pressed in the pump of game 500: the run ends there and plays its closing game.
    const QMetaObject::Connection atFiveHundred
        = connect(form->EditIterations, &QLineEdit::textChanged, form.get(), [&form](const QString& text) {
              if (text == QStringLiteral("500"))
                  QMetaObject::invokeMethod(
                      form.get(), [&form] { QTest::keyClick(form.get(), TForm1::StopKey); }, Qt::QueuedConnection);
          });
    QTest::keyClick(form.get(), TForm1::RunKey);
    disconnect(atFiveHundred);
    QCOMPARE(form->state().GamesPlayed, 501);
    QCOMPARE(form->state().RunDepth, 0);

    // From the companion window, full-screen on a projector, the same keys work.
    QTest::keyClick(form.get(), Qt::Key_L, Qt::ControlModifier);
    CompanionWindow* companion = form->companion();
    QVERIFY(companion);
    companion->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(companion));
    QTest::keyClick(companion, TForm1::StepKey);
    QCOMPARE(form->state().GamesPlayed, 502);
    QTest::keyClick(companion, TForm1::RunKey);
    QCOMPARE(form->state().GamesPlayed, 1001);
    // The keys added no widget to the main window (the companion is a window of its own).
    qsizetype own = 0;
    for (QWidget* w : form->findChildren<QWidget*>()) {
        if (w != companion && !companion->isAncestorOf(w))
            ++own;
    }
    QCOMPARE(own, widgets);
}

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
