// SPDX-License-Identifier: MIT
#include "model/Model.h"
#include "tests/common/ShownForm.h"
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

#include <array>

#include <memory>

using namespace velmora;

namespace {

// The seed this suite's windows place their tokens from, unless a test says otherwise.
constexpr std::uint32_t FormSeed = 7;

std::unique_ptr<TForm1> ShownForm(std::uint32_t seed = FormSeed)
{
    return test::ShownForm(seed);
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
    void displayFieldsShowTheirFirstCharacters_data();
    void displayFieldsShowTheirFirstCharacters();
    void tokensThatRepaintCoverTheLineAfterReset();
    void recolouredTokensCoverTheirGamesLine();
    void aMovedTokenCoversTheLineWhereItWasAndIs();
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
    // Left of the panel the line is on screen: the point of it at x = 500, on the grid
    // line between two columns of cells, where no token's square lies (token 3 took a
    // new fill in that game and so covers the line within its own square).
    const QPoint centre(526, 76);
    const QPoint other = line.p1() == centre ? line.p2() : line.p1();
    const int y = centre.y() + (500 - centre.x()) * (other.y() - centre.y()) / (other.x() - centre.x());
    const QImage screen = form->screen()->grabWindow(form->winId()).toImage();
    bool black = false;
    for (int dy = -2; dy <= 2; ++dy)
        black = black || screen.pixelColor(500, y + dy) == QColor(Qt::black);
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

void TestBoardWindow::displayFieldsShowTheirFirstCharacters_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("text");
    QTest::newRow("Total Score") << QStringLiteral("Total Score") << QStringLiteral("13933299");
    QTest::newRow("Next, full") << QStringLiteral("Next") << QStringLiteral("FULL");
    QTest::newRow("probe Score") << QStringLiteral("Score") << QStringLiteral("2147483647");
    QTest::newRow("Games") << QStringLiteral("Games") << QStringLiteral("123456789012");
}

// A field too narrow for its text shows the text from its first character, cut at the
// right edge: its left part looks as the field does holding the first two characters.
void TestBoardWindow::displayFieldsShowTheirFirstCharacters()
{
    QFETCH(QString, field);
    QFETCH(QString, text);
    auto form = ShownForm();
    QLineEdit* edit = nullptr;
    Field which = Field::TotalScore;
    if (field == QLatin1String("Total Score")) {
        edit = form->EditTotalScore;
    } else if (field == QLatin1String("Next")) {
        edit = form->EditNextAgent;
        which = Field::NextAgent;
    } else if (field == QLatin1String("Score")) {
        edit = form->EditScore;
        which = Field::Score;
    } else {
        edit = form->EditIterations;
        which = Field::Iterations;
    }
    // Too long to show whole: wider than the field less its frame and margins.
    qInfo("%s: %d px of text in a field %d px wide", qPrintable(text),
        edit->fontMetrics().horizontalAdvance(text), edit->width());
    QVERIFY(edit->fontMetrics().horizontalAdvance(text) > edit->width() - 8);
    if (which == Field::NextAgent) {
        for (int i = 0; i < AgentCount; ++i)
            QTest::mouseClick(form->ButtonDefect, Qt::LeftButton);
    } else {
        form->port().showText(which, text.toStdString());
    }
    QCOMPARE(edit->text(), text);
    const QImage shown = edit->grab().toImage();
    form->port().showText(which, text.left(2).toStdString());
    const QImage start = edit->grab().toImage();
    // From the left border to the end of the first character (the text starts 4 px in,
    // after the frame and the margin; the second character would start 4 px after it).
    const int end = 3 + edit->fontMetrics().horizontalAdvance(text.left(1));
    QCOMPARE(shown.copy(0, 0, end, shown.height()), start.copy(0, 0, end, start.height()));
}

// Reset recolours every token: each covers the old line within its square (the line
// between the tokens stays until the next full repaint).
void TestBoardWindow::tokensThatRepaintCoverTheLineAfterReset()
{
    auto form = ShownForm();
    QTest::mouseClick(form->ButtonOrderByTag, Qt::LeftButton);
    for (int i = 0; i < AgentCount; ++i)
        QTest::mouseClick(i % 3 ? form->ButtonTFT : form->ButtonDefect, Qt::LeftButton);
    // Long lines across the 5 x 5 block until one runs over a token between its ends.
    QTest::mouseClick(form->ButtonStep, Qt::LeftButton);
    QVERIFY(form->gameLine()->hasLine());
    QTest::mouseClick(form->ButtonReset, Qt::LeftButton);
    const QImage afterReset = OnScreen(*form);
    QCOMPARE(afterReset, form->grab().toImage().convertToFormat(QImage::Format_RGB32));
    form->port().repaintNow();
    form->port().paintHeldBack();
    const QImage clean = OnScreen(*form);
    QVERIFY2(afterReset != clean, "the line between the tokens is gone too");
    for (CircleShape* token : form->Tokens)
        QCOMPARE(afterReset.copy(token->geometry()), clean.copy(token->geometry()));
}

// A rendered game draws its line, then recolours the tokens by score: those whose colour
// changed cover the line within their squares, the others lie under it.
void TestBoardWindow::recolouredTokensCoverTheirGamesLine()
{
    auto form = ShownForm(3);
    for (int i = 0; i < AgentCount; ++i)
        QTest::mouseClick(i % 2 ? form->ButtonTFT : form->ButtonDefect, Qt::LeftButton);
    int covered = 0, under = 0;
    for (int game = 0; game < 40; ++game) {
        std::array<QColor, AgentCount> fills;
        for (int i = 0; i < AgentCount; ++i)
            fills[i] = form->Tokens[i]->brushColor();
        QTest::mouseClick(form->ButtonStep, Qt::LeftButton);
        const QLine line = form->gameLine()->line();
        const QImage withLine = OnScreen(*form);
        form->port().repaintNow();
        form->port().paintHeldBack();
        const QImage clean = OnScreen(*form);
        for (int i = 0; i < AgentCount; ++i) {
            const QRect square = form->Tokens[i]->geometry();
            const bool crossed = square.contains(line.p1()) || square.contains(line.p2());
            if (!crossed)
                continue; // a token between the ends may be crossed or not
            if (form->Tokens[i]->brushColor() != fills[i]) {
                QCOMPARE(withLine.copy(square), clean.copy(square));
                ++covered;
            } else {
                QVERIFY(withLine.copy(square) != clean.copy(square));
                ++under;
            }
        }
    }
    QVERIFY(covered > 0);
    QVERIFY(under > 0);
}

void TestBoardWindow::aMovedTokenCoversTheLineWhereItWasAndIs()
{
    auto form = ShownForm();
    QTest::mouseClick(form->ButtonOrderByTag, Qt::LeftButton); // rows 5..9 are free
    // A line across token 6 (cell 1, 1) and on to the free rows.
    form->port().drawGameLine(26, 76, 476, 376);
    const QImage clean = [&form] {
        QImage image = OnScreen(*form);
        return image;
    }();
    CircleShape* token = form->Tokens[6];
    const QRect from = token->geometry();
    QTest::mouseClick(token, Qt::LeftButton);
    // Cell (6, 5), where the line runs: x = 326 gives y = 276.
    QTest::mouseClick(form.get(), Qt::LeftButton, {}, QPoint(326, 276));
    const QRect to = token->geometry();
    QCOMPARE(to.topLeft(), QPoint(301, 251));
    const QImage moved = OnScreen(*form);
    form->port().repaintNow();
    form->port().paintHeldBack();
    const QImage noLine = OnScreen(*form);
    QVERIFY(clean.copy(from) != noLine.copy(from)); // the line crossed it before
    QCOMPARE(moved.copy(from), noLine.copy(from));
    QCOMPARE(moved.copy(to), noLine.copy(to));
    QVERIFY(moved != noLine); // elsewhere the line stays
}

QTEST_MAIN(TestBoardWindow)
#include "tst_boardwindow.moc"
