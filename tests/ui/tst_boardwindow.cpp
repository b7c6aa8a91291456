#include "model/Model.h"
#include "ui/CircleShape.h"
#include "ui/GameLineOverlay.h"
#include "ui/QtWindowPort.h"
#include "ui/TForm1.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QtTest>

#include <memory>

using namespace velmora;

namespace {

std::unique_ptr<TForm1> ShownForm(std::uint32_t seed = 7)
{
    auto form = std::make_unique<TForm1>(seed);
    form->port().setPumpInterval(0);
    form->show();
    if (!QTest::qWaitForWindowExposed(form.get()))
        qWarning("window not exposed");
    return form;
}

const QColor SkyBlue(166, 202, 240);
const QColor Grey(128, 128, 128);

// What the screen shows once pending paints are done: the window system's copy of the
// window, not a fresh render.
QImage OnScreen(TForm1& form)
{
    QCoreApplication::processEvents();
    return form.screen()->grabWindow(form.winId()).toImage().convertToFormat(QImage::Format_RGB32);
}

} // namespace

class TestBoardWindow : public QObject
{
    Q_OBJECT

private slots:
    void gridIsPaintedUnderTheTokens();
    void pressOnATokenThenOnAGridLineMovesIt();
    void pressesOverPanelsAreNotTheBoards();
    void probeFollowsTheCursor();
    void arrangementsWipeTheGameLine();
    void repaintNowWipesTheLineFromTheScreen();
    void windowSystemRepaintsWipeTheLine_data();
    void windowSystemRepaintsWipeTheLine();
    void panelsLieAboveTokensAndTheLine();
    void partialRepaintsMatchAFullRender_data();
    void partialRepaintsMatchAFullRender();
};

void TestBoardWindow::gridIsPaintedUnderTheTokens()
{
    auto form = ShownForm();
    QTest::mouseClick(form->ButtonOrderByTag, Qt::LeftButton); // columns 5..9 are free now
    const QImage image = form->grab().toImage();
    QCOMPARE(image.pixelColor(300, 10), SkyBlue); // vertical line x = 300
    QCOMPARE(image.pixelColor(325, 10), Grey); // inside a free cell
    QCOMPARE(image.pixelColor(325, 250), SkyBlue); // horizontal line y = 250
    QCOMPARE(image.pixelColor(500, 499), SkyBlue); // the right edge of the board
    QCOMPARE(image.pixelColor(510, 10), Grey); // beyond it, bare surface
    QCOMPARE(image.pixelColor(325, 500), SkyBlue); // the bottom edge
    QCOMPARE(image.pixelColor(50, 10), SkyBlue); // grid line beside token 0
    QCOMPARE(image.pixelColor(25, 25), QColor(Qt::white));
}

void TestBoardWindow::pressOnATokenThenOnAGridLineMovesIt()
{
    auto form = ShownForm();
    QTest::mouseClick(form->ButtonOrderAtRandom, Qt::LeftButton);
    SimState& s = form->state();
    int free = 0;
    while (s.Board[free] != Unset)
        ++free;
    const int fx = free / BoardSize, fy = free % BoardSize;
    CircleShape* token = form->Tokens[12];
    const QPoint from = token->pos() / CellSize;

    QTest::mouseClick(token, Qt::RightButton, {}, QPoint(2, 2)); // a corner outside the circle
    QCOMPARE(token->pos(), from * CellSize + QPoint(1, 1)); // nothing moves on a pick
    // The left grid line of the free cell belongs to the window's own surface.
    QTest::mouseClick(form.get(), Qt::MiddleButton, {}, QPoint(fx * 50, fy * 50 + 20));
    QCOMPARE(token->pos(), QPoint(fx * 50 + 1, fy * 50 + 1));
    QCOMPARE(s.Board[BoardIndex(fx, fy)], 12);
    QCOMPARE(s.Board[BoardIndex(from.x(), from.y())], Unset);
    QVERIFY(!s.TokenPicked);

    // Press and release over the token, then release elsewhere: only a pick.
    QTest::mousePress(token, Qt::LeftButton, {}, QPoint(24, 24));
    QTest::mouseRelease(token, Qt::LeftButton, {}, QPoint(24, 24));
    QCOMPARE(token->pos(), QPoint(fx * 50 + 1, fy * 50 + 1));
    QVERIFY(s.TokenPicked);
}

void TestBoardWindow::pressesOverPanelsAreNotTheBoards()
{
    auto form = ShownForm();
    CircleShape* token = form->Tokens[3];
    const QPoint at = token->pos();
    QTest::mouseClick(token, Qt::LeftButton);
    // A label and the bare frame of a panel: neither reaches the window's handler.
    QTest::mouseClick(form->Label7, Qt::LeftButton);
    QTest::mouseClick(form->GroupBox2, Qt::LeftButton, {}, QPoint(5, 40));
    QCOMPARE(token->pos(), at);
    QVERIFY(form->state().TokenPicked);
    // The gap between the board and the panels is the window's own surface.
    QTest::mouseClick(form.get(), Qt::LeftButton, {}, QPoint(510, 120));
    QCOMPARE(token->pos(), QPoint(501, 101));
}

void TestBoardWindow::probeFollowsTheCursor()
{
    auto form = ShownForm();
    QTest::mouseClick(form->ButtonOrderByTag, Qt::LeftButton);
    form->state().Agents[7].Score = 12;
    QTest::mouseMove(form.get(), QPoint(430, 120));
    QCOMPARE(form->EditX->text(), QStringLiteral("8"));
    QCOMPARE(form->EditY->text(), QStringLiteral("2"));
    QVERIFY(form->EditTag->text().isEmpty());

    // Entering agent 7's token (cell 2, 1) from the right: the cell fields keep the
    // last cell reported by the window's own surface.
    QTest::mouseMove(form.get(), QPoint(150, 70));
    QCOMPARE(form->EditX->text(), QStringLiteral("3"));
    QTest::mouseMove(form.get(), QPoint(140, 70));
    QCOMPARE(form->EditTag->text(), QStringLiteral("7"));
    QCOMPARE(form->EditName->text(), QStringLiteral("Helena"));
    QCOMPARE(form->EditScore->text(), QStringLiteral("12"));
    QCOMPARE(form->EditX->text(), QStringLiteral("3"));
    QCOMPARE(form->EditY->text(), QStringLiteral("1"));

    // Over a panel nothing changes; right of and below the board cells of 10 and more.
    QTest::mouseMove(form.get(), QPoint(600, 60));
    QCOMPARE(form->EditX->text(), QStringLiteral("3"));
    QCOMPARE(form->EditTag->text(), QStringLiteral("7"));
    QTest::mouseMove(form.get(), QPoint(510, 20));
    QCOMPARE(form->EditX->text(), QStringLiteral("10"));
}

void TestBoardWindow::arrangementsWipeTheGameLine()
{
    auto form = ShownForm();
    for (int i = 0; i < AgentCount; ++i)
        QTest::mouseClick(form->ButtonCooperate, Qt::LeftButton);
    QTest::mouseClick(form->ButtonStep, Qt::LeftButton);
    QVERIFY(form->gameLine()->hasLine());

    QCOMPARE(form->EditIterations->text(), QStringLiteral("1"));
    form->EditIterations->setText(QStringLiteral("typed"));
    QTest::mouseClick(form->ButtonOrderByScore, Qt::LeftButton);
    QVERIFY(!form->gameLine()->hasLine());
    QCOMPARE(form->EditIterations->text(), QStringLiteral("1"));
}

void TestBoardWindow::repaintNowWipesTheLineFromTheScreen()
{
    auto form = ShownForm();
    QTest::mouseClick(form->ButtonOrderByTag, Qt::LeftButton); // rows 5..9 are free
    auto onScreen = [&form](QPoint at) { return OnScreen(*form).pixelColor(at); };
    form->port().drawGameLine(326, 376, 476, 376);
    QCOMPARE(onScreen({ 410, 376 }), QColor(Qt::black));
    form->port().repaintNow();
    QCOMPARE(onScreen({ 410, 376 }), Grey);
    QCOMPARE(onScreen({ 410, 350 }), SkyBlue);
}

void TestBoardWindow::windowSystemRepaintsWipeTheLine_data()
{
    QTest::addColumn<QString>("repaint");
    QTest::newRow("hide and show") << QStringLiteral("hide and show");
    QTest::newRow("resize") << QStringLiteral("resize");
    QTest::newRow("resize smaller than the panels") << QStringLiteral("shrink");
}

// Nothing keeps the line: a repaint the window system asks for erases it, as the
// program's own repaint does.
void TestBoardWindow::windowSystemRepaintsWipeTheLine()
{
    QFETCH(QString, repaint);
    auto form = ShownForm();
    QTest::mouseClick(form->ButtonOrderByTag, Qt::LeftButton); // rows 5..9 are free
    auto onScreen = [&form](QPoint at) { return OnScreen(*form).pixelColor(at); };
    form->port().drawGameLine(326, 376, 476, 376);
    QCOMPARE(onScreen({ 410, 376 }), QColor(Qt::black));
    if (repaint == QLatin1String("hide and show")) {
        form->hide();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    } else if (repaint == QLatin1String("resize")) {
        form->resize(form->width() + 30, form->height() + 20);
    } else {
        form->resize(450, 400); // no minimum size: the panels and the board are cut off
        QCOMPARE(form->size(), QSize(450, 400));
    }
    QVERIFY(!form->gameLine()->hasLine());
    QCOMPARE(onScreen({ 410, 376 }), Grey);
    QCOMPARE(onScreen({ 410, 350 }), SkyBlue);
    // A later paint of that area does not bring it back.
    form->update();
    QCOMPARE(onScreen({ 410, 376 }), Grey);
}

// The tokens and the line belong to the window's own surface; the panels lie above both.
void TestBoardWindow::panelsLieAboveTokensAndTheLine()
{
    auto form = ShownForm();
    SimState& s = form->state();
    for (int i = 0; i < AgentCount; ++i)
        QTest::mouseClick(form->ButtonDefect, Qt::LeftButton);
    QCOMPARE(form->EditNextAgent->text(), QStringLiteral("FULL"));
    // Token 3 to cell (10, 1): its right part lies under " Create Agents ".
    CircleShape* token = form->Tokens[3];
    QTest::mouseClick(token, Qt::LeftButton);
    QTest::mouseClick(form.get(), Qt::LeftButton, {}, QPoint(510, 60));
    QCOMPARE(token->pos(), QPoint(501, 51));
    QVERIFY(!s.TokenPicked);

    const QPoint overToken(530, 70); // inside the panel, no control of the panel there
    QVERIFY(token->geometry().contains(overToken));
    QCOMPARE(form->childAt(overToken), form->GroupBox1);
    // A press there, routed by the window system, picks nothing.
    QTest::mouseClick(form->windowHandle(), Qt::LeftButton, {}, overToken);
    QVERIFY(!s.TokenPicked);
    QTest::mouseMove(form->windowHandle(), overToken);
    QVERIFY(form->EditTag->text().isEmpty());
    // Beside the panel the token takes the press.
    QTest::mouseClick(form->windowHandle(), Qt::LeftButton, {}, QPoint(510, 70));
    QVERIFY(s.TokenPicked);
    QCOMPARE(s.PickedAgent, 3);
    QTest::mouseClick(
        form->windowHandle(), Qt::LeftButton, {}, QPoint(510, 50)); // above the token, its own cell: no move
    QVERIFY(!s.TokenPicked);
    QCOMPARE(token->pos(), QPoint(501, 51));

    // Rendered games until one is token 3's: the panel's pixels stay as they were.
    const QRect panel = form->GroupBox1->geometry();
    auto panelOnScreen = [&form, panel] { return OnScreen(*form).copy(panel); };
    const QImage before = panelOnScreen();
    int games = 0;
    while (token->hint().split(QLatin1Char(' ')).size() < 4 && games < 200) {
        QTest::mouseClick(form->ButtonStep, Qt::LeftButton);
        ++games;
        QCOMPARE(panelOnScreen(), before);
    }
    QVERIFY(token->hint().split(QLatin1Char(' ')).size() == 4);
    QVERIFY(form->gameLine()->hasLine());
    const QLine line = form->gameLine()->line();
    QVERIFY(line.p1() == QPoint(526, 76) || line.p2() == QPoint(526, 76));
    // Left of the panel the line is on screen: the point of it at x = 515.
    const QPoint centre(526, 76);
    const QPoint other = line.p1() == centre ? line.p2() : line.p1();
    const int y = centre.y() + (515 - centre.x()) * (other.y() - centre.y()) / (other.x() - centre.x());
    const QImage screen = form->screen()->grabWindow(form->winId()).toImage();
    bool black = false;
    for (int dy = -2; dy <= 2; ++dy)
        black = black || screen.pixelColor(515, y + dy) == QColor(Qt::black);
    QVERIFY(black);
}

void TestBoardWindow::partialRepaintsMatchAFullRender_data()
{
    QTest::addColumn<QLine>("line");
    // From centre to centre of cells, as the lines of games run.
    QTest::newRow("long diagonal") << QLine(26, 26, 476, 476);
    QTest::newRow("rising diagonal") << QLine(476, 26, 26, 476);
    QTest::newRow("shallow, right to left") << QLine(476, 276, 26, 226);
    QTest::newRow("steep") << QLine(226, 476, 276, 26);
    QTest::newRow("odd slope") << QLine(76, 426, 426, 326);
    QTest::newRow("horizontal") << QLine(26, 276, 476, 276);
    QTest::newRow("vertical") << QLine(326, 476, 326, 26);
    QTest::newRow("neighbours") << QLine(226, 226, 276, 276);
    QTest::newRow("under a panel") << QLine(76, 426, 526, 76);
}

// A rendered game repaints only the areas that changed: the cells its line crosses, the
// tokens with new colours, pieces of the grid. What the screen shows must be what a
// full repaint gives, pixel for pixel, with the line drawn and once it is erased.
void TestBoardWindow::partialRepaintsMatchAFullRender()
{
    QFETCH(QLine, line);
    auto form = ShownForm();
    for (int i = 0; i < AgentCount; ++i)
        QTest::mouseClick(i % 2 ? form->ButtonTFT : form->ButtonDefect, Qt::LeftButton);
    auto fullRender = [&form] { return form->grab().toImage().convertToFormat(QImage::Format_RGB32); };
    const QImage before = OnScreen(*form);
    QCOMPARE(before, fullRender());

    form->port().drawGameLine(line.x1(), line.y1(), line.x2(), line.y2());
    const QImage drawn = OnScreen(*form);
    QVERIFY(drawn != before);
    QCOMPARE(drawn, fullRender());
    form->port().repaintNow();
    QCOMPARE(OnScreen(*form), before);

    // Rendered games: lines, new colours, hints, the Games field; each game's paint is
    // done before the next, with no event let through in between.
    auto onScreenNow = [&form] {
        return form->screen()->grabWindow(form->winId()).toImage().convertToFormat(QImage::Format_RGB32);
    };
    for (int game = 0; game < 20; ++game) {
        form->ButtonStepClick();
        QCOMPARE(onScreenNow(), fullRender());
    }
    form->ButtonOrderByScoreClick();
    QVERIFY(!form->gameLine()->hasLine());
    QCOMPARE(OnScreen(*form), fullRender());
}

QTEST_MAIN(TestBoardWindow)
#include "tst_boardwindow.moc"
