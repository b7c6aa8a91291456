// SPDX-License-Identifier: MIT
// The report library: the printed summary, the chart of one condition, the triangle maps of the whole grid.
#include "experiment/Experiment.h"
#include "experiment/Replicate.h"
#include "experiment/Simplex.h"
#include "experiment/Statistics.h"
#include "report/Chart.h"
#include "report/ChartParts.h"
#include "report/Reports.h"
#include "report/Summary.h"
#include "report/TriangleChart.h"
#include "tests/common/BatchRun.h"
#include "tests/common/SvgRead.h"

#include <QXmlStreamReader>
#include <QtTest>

#include <cmath>

using namespace velmora;
using namespace velmora::experiment;
using namespace velmora::report;
using namespace velmora::testing;

namespace velmora {
using Matrix3 = std::array<std::array<double, 3>, 3>;
}

namespace {

// Two samples make up the run: a start with all 25 agents in the first strategy, and an end after
// 100 games with the counts asked for. The callers pass counts that add up to 25 as well, so 15
// gives a share of 15 / 25 = 0.6.
ReplicateResult ResultWithFinalCounts(std::int32_t index, std::array<std::int32_t, StrategyCount> counts)
{
    ReplicateResult r;
    r.index = index;
    Sample start;
    start.counts = { 25, 0, 0, 0, 0, 0 };
    Sample end;
    end.games = 100;
    std::copy(counts.begin(), counts.end(), end.counts.begin());
    r.samples = { start, end };
    return r;
}

using Light = std::array<double, 3>;

// An sRGB "#rrggbb" in linear light, 0..1, and back to 0..255.
Light Linear(std::string_view hex)
{
    Light c {};
    for (std::size_t i = 0; i < 3; ++i) {
        // The offset 1 + 2 * i skips the "#" and steps over two digits a channel: 1, 3, 5. A
        // channel of 80 hex is 128 / 255 = 0.502 and comes out as about 0.216 in linear light.
        const double v = std::stoi(std::string(hex.substr(1 + 2 * i, 2)), nullptr, 16) / 255.0;
        c[i] = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    }
    return c;
}
Light Encoded(const Light& linear)
{
    Light c {};
    for (std::size_t i = 0; i < 3; ++i) {
        // A simulated colour can leave the range a screen can show: pure green under protanopia
        // gets a red of 1.052583, pure red a blue of -0.003882. Clamping first keeps the distances
        // on the 0..255 scale.
        const double v = std::clamp(linear[i], 0.0, 1.0);
        c[i] = 255 * (v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055);
    }
    return c;
}

} // namespace

// Qt Test keeps Matrix3 in a data column, so the type must be declared to the meta-type system, at
// global scope and before the first use. The alias also keeps the commas of the nested std::array
// out of the macro's argument.
Q_DECLARE_METATYPE(velmora::Matrix3)

namespace {

} // namespace

// Qt Test runs the private slots in the order declared. A slot ending in _data is no test itself:
// it fills the table for the slot of the same name, which then runs once per row. The class has no
// fields, so no test depends on what another left behind.
class TestReport : public QObject
{
    Q_OBJECT

private slots:
    void summaryGivesSharesAndWinners();
    void writersOfNoneOrOneConditionDrawOrRefuseInOneLine_data();
    void writersOfNoneOrOneConditionDrawOrRefuseInOneLine();
    void chartStacksTheSharesUpToTheWhole();
    void fullGridTrianglesStayCompact();
    void chartPaletteStaysDistinctForEveryone_data();
    void chartPaletteStaysDistinctForEveryone();
};

void TestReport::chartPaletteStaysDistinctForEveryone_data()
{
    // Machado, Oliveira and Fernandes' (2009) simulation of each dichromacy at full
    // severity, on linear RGB.
    QTest::addColumn<Matrix3>("simulation");
    // The identity matrix tests the palette as it is. In all four matrices each row adds up to 1
    // within rounding, so white and greys stay as they are; keep that in mind when editing a
    // coefficient.
    QTest::newRow("normal vision") << Matrix3 { { { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } } };
    QTest::newRow("protanopia") << Matrix3 { { { 0.152286, 1.052583, -0.204868 },
        { 0.114503, 0.786281, 0.099216 }, { -0.003882, -0.048116, 1.051998 } } };
    QTest::newRow("deuteranopia") << Matrix3 { { { 0.367322, 0.860646, -0.227968 },
        { 0.280085, 0.672501, 0.047413 }, { -0.011820, 0.042940, 0.968881 } } };
    QTest::newRow("tritanopia") << Matrix3 { { { 1.255528, -0.076749, -0.178779 },
        { -0.078411, 0.930809, 0.147602 }, { 0.004733, 0.691367, 0.303900 } } };
}

void TestReport::chartPaletteStaysDistinctForEveryone()
{
    // Every two strategies stay apart as a reader with the deficiency sees them: at
    // least 25 of 255 apart in sRGB (the window's ring colours fall to 14 under
    // protanopia, lime against yellow), and every colour stands out from the white
    // page, at a contrast of 2 or more (the ring yellow has 1.07).
    QFETCH(Matrix3, simulation);
    std::array<Light, StrategyCount> seen {};
    for (std::size_t k = 0; k < StrategyCount; ++k) {
        const Light c = Linear(StrategyChartColours[k]);
        Light s {};
        for (std::size_t i = 0; i < 3; ++i)
            s[i] = simulation[i][0] * c[0] + simulation[i][1] * c[1] + simulation[i][2] * c[2];
        // Luminance comes from the colour itself, not from the simulated one, so the contrast
        // check gives the same answer in every data row. White has luminance 1, hence 1.05 on top;
        // a contrast of 2 allows a luminance of at most 0.475.
        const double luminance = 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
        QVERIFY2(1.05 / (luminance + 0.05) >= 2, StrategyChartColours[k].data());
        seen[k] = Encoded(s);
    }
    for (std::size_t a = 0; a < StrategyCount; ++a) {
        // Distance is symmetric, so starting at a + 1 takes each pair once and never compares a
        // colour with itself.
        for (std::size_t b = a + 1; b < StrategyCount; ++b) {
            const double distance = std::hypot(seen[a][0] - seen[b][0], seen[a][1] - seen[b][1], seen[a][2] - seen[b][2]);
            QVERIFY2(distance >= 25,
                qPrintable(QStringLiteral("%1 and %2: %3").arg(StrategyLetters[a].data(), StrategyLetters[b].data()).arg(distance)));
        }
    }
}

void TestReport::summaryGivesSharesAndWinners()
{
    Aggregate aggregate;
    aggregate.add(ResultWithFinalCounts(0, { 25, 0, 0, 0, 0, 0 }));
    aggregate.add(ResultWithFinalCounts(1, { 15, 10, 0, 0, 0, 0 }));
    aggregate.add(ResultWithFinalCounts(2, { 10, 10, 5, 0, 0, 0 })); // C and D tie
    const auto summary = Summarize(aggregate);

    // C shares 1, 0.6, 0.4; D shares 0, 0.4, 0.4.
    QCOMPARE(summary[StrategyCooperate].meanShare, 2.0 / 3.0);
    // The spread is that of a sample, divided by n - 1. For C the squared deviations from 2/3 add
    // up to 0.56 / 3, and half of that is 0.28 / 3.
    QVERIFY(qAbs(summary[StrategyCooperate].sdShare - std::sqrt(0.28 / 3.0)) < 1e-12);
    QCOMPARE(summary[StrategyDefect].meanShare, 0.8 / 3.0);
    QVERIFY(qAbs(summary[StrategyDefect].sdShare - std::sqrt(0.16 / 3.0)) < 1e-12);
    QCOMPARE(summary[StrategyAlternate].meanShare, 0.2 / 3.0);
    // A comparison with 0.0 leaves no room for rounding, as the tolerance is relative. A strategy
    // that never had agents must come out as exactly zero.
    QCOMPARE(summary[StrategyRandom].meanShare, 0.0);
    QCOMPARE(summary[StrategyRandom].sdShare, 0.0);

    // A tie counts for every strategy at the top: C leads replicates 0 and 1 and shares replicate
    // 2 with D. The column can therefore add up to more than the number of replicates, here 4 out
    // of 3.
    QCOMPARE(summary[StrategyCooperate].mostNumerous, 3);
    QCOMPARE(summary[StrategyDefect].mostNumerous, 1);
    QCOMPARE(summary[StrategyAlternate].mostNumerous, 0);

    Experiment e;
    e.conditions = { Condition {} };
    e.replicates = 3;
    const QString text = QString::fromStdString(SummaryText(e, { aggregate }));
    // The newlines on both sides pin the whole row, so an extra column would fail, while " +"
    // leaves the padding free. The figures are those checked above, rounded to four places.
    QVERIFY2(
        text.contains(QRegularExpression("\\nC +Cooperate +0\\.6667 +0\\.3055 +3\\n")), qPrintable(text));
    QVERIFY2(text.contains(QRegularExpression("\\nD +Defect +0\\.2667 +0\\.2309 +1\\n")), qPrintable(text));
}

void TestReport::writersOfNoneOrOneConditionDrawOrRefuseInOneLine_data()
{
    QTest::addColumn<int>("conditions");
    QTest::addColumn<int>("replicates"); // played of each condition
    QTest::addColumn<bool>("replicateIndex"); // --replicate-index alone: the count unknown
    QTest::addColumn<QString>("writer");
    QTest::addColumn<bool>("writes"); // else refuses
    for (const char* writer : { "svg", "summary", "html", "table" }) {
        QTest::addRow("no condition, %s", writer) << 0 << 0 << false << writer << false;
        // Comparing through string_view compares the characters; a plain != on two char pointers
        // would compare addresses.
        const bool one = std::string_view(writer) != "html"; // an atlas needs three strategies
        QTest::addRow("one condition, one replicate, %s", writer) << 1 << 1 << false << writer << one;
        QTest::addRow("one condition, two replicates, %s", writer) << 1 << 2 << false << writer << one;
        QTest::addRow("one condition, its replicate 3 alone, %s", writer) << 1 << 1 << true << writer << one;
        QTest::addRow("one condition, none played, %s", writer) << 1 << 0 << false << writer << one;
    }
}

// What a front end hands the writers for an experiment of no condition or of one: a
// file the readers take, or a refusal of one line before anything is written, never
// a crash (no division by the facets of nothing, or by n - 1 of one replicate).
void TestReport::writersOfNoneOrOneConditionDrawOrRefuseInOneLine()
{
    QFETCH(int, conditions);
    QFETCH(int, replicates);
    QFETCH(bool, replicateIndex);
    QFETCH(QString, writer);
    QFETCH(bool, writes);
    Experiment e;
    e.conditions.assign(std::size_t(conditions), Condition {});
    // An experiment asks for at least one replicate even when none was played; the row "none
    // played" differs only in that its aggregate stays empty.
    e.replicates = std::max(replicates, 1);
    if (replicateIndex) {
        e.replicateIndex = 3;
        e.replicatesKnown = false;
    }
    std::vector<Aggregate> aggregates(std::size_t(conditions), Aggregate(conditions == 1));
    for (Aggregate& a : aggregates) {
        for (int r = 0; r < replicates; ++r)
            a.add(ResultWithFinalCounts(r, { 10, 10, 5, 0, 0, 0 }));
    }
    std::string text;
    // Pieces are appended as they arrive, so whatever a writer sent before throwing is still in
    // the text. That is what lets the refusal branch check that nothing was written.
    const TextSink sink = [&](std::string_view piece) { text += piece; };
    // Being optional, it tells no exception from an exception with an empty message; the latter
    // counts as a refusal and then fails the check for a non-empty line.
    std::optional<std::string> refusal;
    try {
        if (writer == "svg")
            WriteReports(e, aggregates, { sink, {}, {} });
        else if (writer == "summary")
            WriteReports(e, aggregates, { {}, sink, {} });
        else if (writer == "html")
            WriteReports(e, aggregates, { {}, {}, sink });
        else
            text = SummaryTable(e, aggregates, "summary.csv");
    } catch (const std::exception& error) {
        refusal = error.what();
    }
    if (!writes) {
        QVERIFY(refusal);
        QVERIFY2(!refusal->empty() && refusal->find('\n') == std::string::npos, refusal->c_str());
        QCOMPARE(text, std::string());
        return;
    }
    QVERIFY2(!refusal, refusal ? refusal->c_str() : "");
    const QByteArray written = QByteArray::fromStdString(text);
    QVERIFY(!written.isEmpty());
    // This is a plain, case-sensitive search of the whole output, so ordinary words count too:
    // "info" or "dominant" in a report's wording would fail here.
    QVERIFY2(!written.contains("nan") && !written.contains("inf"), written.constData());
    if (writer == "svg") {
        QXmlStreamReader xml(written);
        int elements = 0;
        while (!xml.atEnd()) {
            if (xml.readNext() == QXmlStreamReader::StartElement)
                ++elements;
        }
        // The reader also reports the end when it meets an error, so malformed XML simply stops
        // the loop and has to be asked for afterwards.
        QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
        QVERIFY(elements > 10);
    } else if (writer == "summary") {
        const QList<QStringList> rows = ParseCsv(written);
        // The extra row is the header. Two replicates of one condition still give 2 rows in all;
        // with none played only the header is left, and the next check compares it with itself.
        QCOMPARE(rows.size(), 1 + (replicates > 0 ? conditions : 0)); // a row per condition played
        QCOMPARE(rows.last().size(), rows.first().size());
    }
}

void TestReport::chartStacksTheSharesUpToTheWhole()
{
    Experiment o;
    Condition condition;
    condition.population = { 10, 0, 0, 15, 0, 0 };
    condition.games = 400;
    o.every = 100;
    condition.evolve = true;
    o.conditions = { condition };
    o.replicates = 3;
    Aggregate aggregate;
    // These replicates are really played, with the same condition, seed and sampling step that the
    // chart is given through the experiment.
    for (int r = 0; r < o.replicates; ++r)
        aggregate.add(RunReplicate(condition, o.seed, o.every, r));
    const QString svg = QString::fromStdString(SvgChart(o, { aggregate }));

    QXmlStreamReader xml(svg);
    QList<QPair<QString, QList<Point>>> areas; // strategy letter, points
    QStringList texts;
    QString title;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        // Every polygon in the chart is taken for a strategy's area, so one drawn for another
        // purpose, without a known data-strategy letter, fails the test.
        if (xml.name() == u"polygon") {
            const auto attrs = xml.attributes();
            const QString letter = attrs.value("data-strategy").toString();
            int code = 0;
            // The bound is tested first, so an unknown letter ends the search at StrategyCount
            // without reading past the table.
            while (code < StrategyCount && letter != QLatin1String(StrategyLetters[code].data()))
                ++code;
            QVERIFY2(code < StrategyCount, qPrintable(letter));
            QCOMPARE(attrs.value("fill").toString(), QLatin1String(StrategyChartColours[code].data()));
            areas.append({ letter, PolygonPoints(attrs.value("points").toString()) });
        } else if (xml.name() == u"text") {
            // Reading the text moves the reader to the closing tag, and a child element inside
            // raises an error, which the check after the loop then reports.
            texts.append(xml.readElementText());
        } else if (xml.name() == u"title") {
            title = xml.readElementText();
        }
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    QVERIFY(title.contains(QString::fromStdString(SettingsText(o))));
    // Legend: every strategy, present or not (a whole-text match: letter, space, name).
    for (std::string_view letter : StrategyLetters)
        QVERIFY(
            texts.contains(QRegularExpression(QString::fromLatin1(letter.data(), letter.size()) + " .+")));
    QVERIFY(texts.contains("games played"));

    // Only strategies that ever have agents get an area (C and R start, evolution adds
    // more); each area's lower edge is the one below's upper edge, from the bottom of
    // the plot (y 430) to its top (y 70): the shares add up to the whole population.
    QVERIFY(areas.size() >= 2);
    QCOMPARE(areas.first().first, QString("C"));
    QList<double> edge;
    for (const auto& area : areas) {
        const QList<Point>& pts = area.second;
        QCOMPARE(pts.size() % 2, 0);
        const qsizetype n = pts.size() / 2; // upper edge left to right, then lower right to left
        // Equal lengths for all areas also keep edge[j] in range when the next area is compared
        // with this one.
        QCOMPARE(n, qsizetype(aggregate.sampleGames().size()));
        for (qsizetype j = 0; j < n; ++j) {
            // The lower edge runs backwards, so its points are counted from the end: with n = 5,
            // the point under pts[0] is pts[9] and the one under pts[4] is pts[5].
            const double lower = pts[pts.size() - 1 - j].y;
            QCOMPARE(lower, edge.isEmpty() ? 430.0 : edge[j]);
            // In SVG y grows downwards, so the upper edge has the smaller y; equal values mean a
            // share of zero at that sample.
            QVERIFY(pts[j].y <= lower);
        }
        // The old edge may go only after the whole area has been checked against it; the new one
        // then becomes the floor of the next area.
        edge.clear();
        for (qsizetype j = 0; j < n; ++j)
            edge.append(pts[j].y);
    }
    for (double y : edge)
        QCOMPARE(y, 70.0);
}

void TestReport::fullGridTrianglesStayCompact()
{
    Settings options;
    options.gridStep = 1;
    options.gridLetters = { StrategyCooperate, StrategyDefect, StrategyTitForTat, StrategyTitForTwoTats };
    options.populations.clear();
    options.memories = { MemoryKind::Local, MemoryKind::Global };
    const Experiment e = ExperimentOf(options, "1.0");
    // 25 agents split among four strategies in steps of 1 give 28 * 27 * 26 / 6 = 3276
    // populations, each played with both kinds of memory.
    QCOMPARE(e.conditions.size(), std::size_t { 2 * 3276 });
    std::vector<Aggregate> aggregates(e.conditions.size(), Aggregate(false));
    for (std::size_t c = 0; c < e.conditions.size(); ++c) {
        ReplicateResult r;
        Sample start;
        start.counts = e.conditions[c].population;
        Sample end = start;
        end.games = 10;
        end.moves = 20;
        // No games are played for the grid; the remainder runs from 0 to 20 and starts again at
        // condition 21, so it never exceeds the 20 moves and the cells cover rates from 0 to 1.
        end.cooperativeMoves = static_cast<std::int64_t>(c % 21);
        r.samples = { start, end };
        aggregates[c].add(r);
    }
    const std::string svg = TriangleChart(e, aggregates, *SimplexOf(e.conditions), SvgDrawing {});
    QString error;
    const QList<TriangleFace> faces = ReadTriangles(QByteArray::fromStdString(svg), error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Four strategies give a tetrahedron of four faces, drawn once for each of the two memories.
    QCOMPARE(faces.size(), 2 * 4);
    for (const TriangleFace& face : faces) {
        QVERIFY(face.cells.isEmpty());
        // A face leaves out one strategy, so it holds the splits of 25 among three: 27 * 26 / 2 =
        // 351. All of them must be found in paths, with no cell drawn as an element of its own.
        QCOMPARE(face.pathCells, 351);
        QCOMPARE(face.declared, 351);
    }
    // Eight faces of 351 cells are 2808 cells, which leaves about 53 bytes for each, frame and
    // labels included.
    QVERIFY2(svg.size() < 150 * 1000, qPrintable(QString::number(svg.size())));
}

// No application object is created, so the tests must keep to what works without one. The moc
// include has to follow the class, because Q_OBJECT stands in this source file and not in a
// header.
QTEST_APPLESS_MAIN(TestReport)
#include "tst_report.moc"
