// SPDX-License-Identifier: MIT
#include "model/Model.h"
#include "tests/common/FakeWindow.h"
#include "tests/common/Population.h"

#include <QtTest>

#include <algorithm>

using namespace velmora;
using velmora::test::FakeWindow;

namespace {

// Board coordinates, column then row. Values outside 0 to 9 are legal here, because a token may
// stand beside the board.
struct Cell
{
    int x, y;
};

// Integer division drops the one-pixel inset of a token within its cell: Left 151 / 50 gives
// column 3. A token right of the board, at Left 501, gives column 10, so callers check OnBoard
// before indexing the map.
Cell CellOf(const FakeWindow& w, int agent)
{
    return { w.tokens[agent].pos.Left / CellSize, w.tokens[agent].pos.Top / CellSize };
}

// Sets the token's pixels and the map entry together, the map only for cells on the board. It does
// not clear the cell the token came from, so call it on a cleared map or the agent may be entered
// twice.
void PutOn(FakeWindow& w, SimState& s, int agent, int x, int y)
{
    w.tokens[agent].pos = { x * CellSize + 1, y * CellSize + 1 };
    if (OnBoard(x, y))
        s.Board[BoardIndex(x, y)] = agent;
}

} // namespace

// Agent placement is held twice: as token pixels in the window and as the cell map s.Board. The
// tests check both, since some operations move tokens without touching the map. Each test builds
// its own state and window, so they can run in any order.
class TestBoard : public QObject
{
    Q_OBJECT

private slots:
    void randomArrangementFillsDistinctCellsAndTheMap();
    void takenCellRedrawsBothCoordinates();
    void tagBlockIsStableAndLeavesTheMap();
    void scoreBlockEqualsTagBlockWhenScoresAreEqual();
    // Qt Test pairs this with placement() by the _data suffix and runs that slot once per row.
    void placement_data();
    void placement();
    void pickSurvivesResetAndArrangements();
    void probeShowsCellsOffTheBoard();
};

void TestBoard::randomArrangementFillsDistinctCellsAndTheMap()
{
    for (std::uint32_t seed : { 1u, 2u, 3u, 99u }) {
        SimState s;
        FakeWindow w;
        test::StartFresh(s, w, seed);
        s.Board.fill(3); // stale map from earlier moves
        // Set to the opposite of what is expected afterwards, so the check below fails unless the
        // arrangement itself hides the line.
        w.lineVisible = true;
        s.GamesPlayed = 77;
        OrderAtRandom(s, w);
        QVERIFY(!w.lineVisible);
        QCOMPARE(w.field(Field::Iterations), std::string("77"));
        // 25 agents on 100 cells leave 75 free. Any 3 left over from the fill above would lower
        // this count.
        QCOMPARE(std::count(s.Board.begin(), s.Board.end(), Unset), 75);
        for (int i = 0; i < AgentCount; ++i) {
            const TokenPos p = w.tokens[i].pos;
            QCOMPARE(p.Left % CellSize, 1);
            QCOMPARE(p.Top % CellSize, 1);
            const Cell c = CellOf(w, i);
            QVERIFY(OnBoard(c.x, c.y));
            QCOMPARE(s.Board[BoardIndex(c.x, c.y)], i);
            QCOMPARE(std::count(s.Board.begin(), s.Board.end(), i), 1);
        }
    }
}

void TestBoard::takenCellRedrawsBothCoordinates()
{
    SimState s;
    FakeWindow w;
    test::StartFresh(s, w);
    // Agent 0 on (3, 4); agent 1 draws (3, 4) again, then (7, 8); agent 2 draws (0, 9).
    s.Random.script({ 3, 4, 3, 4, 7, 8, 0, 9 });
    // Read after the script is set, so the difference covers the arrangement alone.
    const auto before = s.Random.draws();
    OrderAtRandom(s, w);
    // A lower bound, because each taken cell costs a further pair of draws.
    QVERIFY(s.Random.draws() - before >= 50); // at least two draws per token
    QCOMPARE(w.tokens[0].pos.Left, 151);
    QCOMPARE(w.tokens[0].pos.Top, 201);
    // Had only y been redrawn, agent 1 would have taken 7 as its row and stayed in column 3, at
    // Left 151.
    QCOMPARE(w.tokens[1].pos.Left, 351); // x drawn again too
    QCOMPARE(w.tokens[1].pos.Top, 401);
    QCOMPARE(w.tokens[2].pos.Left, 1); // x first
    QCOMPARE(w.tokens[2].pos.Top, 451);
    QCOMPARE(s.Board[BoardIndex(7, 8)], 1);
    QCOMPARE(s.Board[BoardIndex(0, 9)], 2);
}

void TestBoard::tagBlockIsStableAndLeavesTheMap()
{
    SimState s;
    FakeWindow w;
    test::StartFresh(s, w);
    OrderAtRandom(s, w);
    const auto board = s.Board;
    OrderByTag(s, w);
    const auto first = w.tokens;
    OrderByTag(s, w);
    for (int k = 0; k < AgentCount; ++k) {
        QCOMPARE(w.tokens[k].pos.Left, first[k].pos.Left);
        QCOMPARE(w.tokens[k].pos.Top, first[k].pos.Top);
        // Rows of five in tag order: agent 7 stands in column 2, row 1, at Left 101 and Top 51.
        QCOMPARE(w.tokens[k].pos.Left, (k % 5) * 50 + 1);
        QCOMPARE(w.tokens[k].pos.Top, (k / 5) * 50 + 1);
    }
    // After a block arrangement the map still describes the random one, so token pixels and map
    // disagree from here on.
    QVERIFY(s.Board == board);
}

void TestBoard::scoreBlockEqualsTagBlockWhenScoresAreEqual()
{
    SimState s;
    FakeWindow w;
    test::StartFresh(s, w);
    OrderAtRandom(s, w);
    OrderByScore(s, w);
    const auto byScore = w.tokens;
    // Scatters the tokens again, so that the tag order has to move them itself and cannot pass on
    // the positions the score order left.
    OrderAtRandom(s, w);
    OrderByTag(s, w);
    for (int k = 0; k < AgentCount; ++k) {
        QCOMPARE(byScore[k].pos.Left, w.tokens[k].pos.Left);
        QCOMPARE(byScore[k].pos.Top, w.tokens[k].pos.Top);
    }
}

// Each row: token 0 on (1, 1), token 1 on (2, 2), token 24 on (3, 3); then presses.
// "t<i>" presses token i, "s<x>,<y>" presses the window's surface at client point (x, y).
void TestBoard::placement_data()
{
    QTest::addColumn<QStringList>("presses");
    QTest::addColumn<int>("agent"); // the token whose cell is checked
    QTest::addColumn<int>("cellX");
    QTest::addColumn<int>("cellY");
    QTest::addColumn<bool>("picked"); // a pick still waits afterwards
    QTest::addColumn<QStringList>("mapAfter"); // "x,y=v" map entries to check (v: agent or 99)

    // 425 / 50 is 8 and 375 / 50 is 7, so the drop lands on cell (8, 7).
    QTest::newRow("pick then drop on a free cell")
        << QStringList { "t0", "s425,375" } << 0 << 8 << 7 << false << QStringList { "1,1=99", "8,7=0" };
    QTest::newRow("surface press with nothing picked")
        << QStringList { "s425,375" } << 0 << 1 << 1 << false << QStringList { "1,1=0", "8,7=99" };
    QTest::newRow("a later pick replaces the first") << QStringList { "t0", "t1", "s425,375" } << 0 << 1 << 1
                                                     << false << QStringList { "8,7=1", "2,2=99", "1,1=0" };
    QTest::newRow("the later pick moves")
        << QStringList { "t0", "t1", "s425,375" } << 1 << 8 << 7 << false << QStringList { "8,7=1" };
    // x = 50 already counts as column 1. The cell left and the cell entered are the same, so the
    // map must be cleared before it is written, or token 0 would vanish from it.
    QTest::newRow("grid line of its own cell")
        << QStringList { "t0", "s50,70" } << 0 << 1 << 1 << false << QStringList { "1,1=0" };
    // Token 0 takes over the entry of token 1, which then has none in the map.
    QTest::newRow("onto an occupied cell's grid line")
        << QStringList { "t0", "s100,120" } << 0 << 2 << 2 << false << QStringList { "2,2=0", "1,1=99" };
    // 510 / 50 is column 10, one past the last: the token moves there, its old cell is freed and
    // no new entry is written.
    QTest::newRow("right of the board")
        << QStringList { "t24", "s510,20" } << 24 << 10 << 0 << false << QStringList { "3,3=99" };
    // The first drop lands in row 12. The second starts off the board, so it has no cell to free
    // and only writes (9, 9).
    QTest::newRow("below the board and back") << QStringList { "t24", "s160,640", "t24", "s460,460" } << 24
                                              << 9 << 9 << false << QStringList { "3,3=99", "9,9=24" };
    QTest::newRow("two picks, no drop yet")
        << QStringList { "t24", "t0" } << 24 << 3 << 3 << true << QStringList { "3,3=24" };
}

void TestBoard::placement()
{
    QFETCH(QStringList, presses);
    QFETCH(int, agent);
    QFETCH(int, cellX);
    QFETCH(int, cellY);
    QFETCH(bool, picked);
    QFETCH(QStringList, mapAfter);

    SimState s;
    FakeWindow w;
    test::StartFresh(s, w);
    // Leaves the three tokens placed next as the sole entries in the map.
    ClearBoard(s);
    PutOn(w, s, 0, 1, 1);
    PutOn(w, s, 1, 2, 2);
    PutOn(w, s, 24, 3, 3);
    const auto mapBefore = s.Board;

    for (const QString& press : presses) {
        if (press.startsWith('t')) {
            PickToken(s, press.mid(1).toInt());
        } else {
            const QStringList xy = press.mid(1).split(',');
            PlacePickedToken(s, w, xy[0].toInt(), xy[1].toInt());
        }
    }
    QCOMPARE(w.tokens[agent].pos.Left, cellX * 50 + 1);
    QCOMPARE(w.tokens[agent].pos.Top, cellY * 50 + 1);
    QCOMPARE(s.TokenPicked, picked);
    std::vector<int> checked;
    for (const QString& entry : mapAfter) {
        const QStringList parts = entry.split('=');
        const QStringList xy = parts[0].split(',');
        const int index = BoardIndex(xy[0].toInt(), xy[1].toInt());
        QCOMPARE(s.Board[index], parts[1].toInt());
        checked.push_back(index);
    }
    // No entry outside the ones a move touches changes.
    int changed = 0;
    for (int i = 0; i < BoardCells; ++i)
        changed += s.Board[i] != mapBefore[i] ? 1 : 0;
    // A drop touches at most two entries, the cell left and the cell entered; a pick touches none.
    QVERIFY(changed <= 2 * int(std::count_if(presses.begin(), presses.end(), [](const QString& p) {
        return p.startsWith('s');
    })));
}

void TestBoard::pickSurvivesResetAndArrangements()
{
    SimState s;
    FakeWindow w;
    test::StartFresh(s, w);
    OrderAtRandom(s, w);
    PickToken(s, 6);
    ResetPopulation(s, w);
    // 6 % 5 and 6 / 5 are both 1. The map is not told of this move, so the drop below has to find
    // the cell to free from the token's pixels.
    OrderByTag(s, w); // agent 6 now on (1, 1)
    QVERIFY(s.TokenPicked);
    PlacePickedToken(s, w, 9 * 50 + 10, 9 * 50 + 10);
    QCOMPARE(w.tokens[6].pos.Left, 451);
    QCOMPARE(w.tokens[6].pos.Top, 451);
    QCOMPARE(s.Board[BoardIndex(1, 1)], Unset); // the cell it left, by where it stood
    QCOMPARE(s.Board[BoardIndex(9, 9)], 6);
}

void TestBoard::probeShowsCellsOffTheBoard()
{
    SimState s;
    FakeWindow w;
    // Either side of a grid line: 49 is the last pixel of column 0, 50 the first of row 1.
    ShowCellUnderCursor(w, 49, 50);
    QCOMPARE(w.field(Field::CellX), std::string("0"));
    QCOMPARE(w.field(Field::CellY), std::string("1"));
    // Cells past the board's edge are shown as computed, 600 / 50 = 12, and not clamped to 9.
    ShowCellUnderCursor(w, 600, 520);
    QCOMPARE(w.field(Field::CellX), std::string("12"));
    QCOMPARE(w.field(Field::CellY), std::string("10"));
    s.Agents[3].Score = 17;
    ShowAgentUnderCursor(s, w, 3);
    QCOMPARE(w.field(Field::Tag), std::string("3"));
    QCOMPARE(w.field(Field::Name), std::string("Denise"));
    QCOMPARE(w.field(Field::Score), std::string("17"));
    QCOMPARE(w.field(Field::CellX), std::string("12")); // the cell fields keep their text
}

// Runs the tests without creating an application object; the window is a fake, so none is needed.
QTEST_APPLESS_MAIN(TestBoard)
#include "tst_board.moc"
