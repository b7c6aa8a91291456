#include "model/Model.h"
#include "run/RunController.h"
#include "ui/CircleShape.h"
#include "ui/GameLineOverlay.h"
#include "ui/QtWindowPort.h"
#include "ui/TForm1.h"

#include <QAccessible>
#include <QButtonGroup>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <memory>
#include <set>

using namespace velmora;

namespace {

std::unique_ptr<TForm1> ShownForm(std::uint32_t seed = 42)
{
    auto form = std::make_unique<TForm1>(seed);
    form->port().setPumpInterval(0); // every game lets events through: deterministic tests
    form->show();
    if (!QTest::qWaitForWindowExposed(form.get()))
        qWarning("window not exposed");
    return form;
}

void Click(QPushButton* button, int times = 1)
{
    for (int i = 0; i < times; ++i)
        QTest::mouseClick(button, Qt::LeftButton);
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
    void closeDuringNestedRunsEndsTheEventLoopWithZero();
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

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
