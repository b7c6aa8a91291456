// SPDX-License-Identifier: MIT
// The companion's Save… and Print… on real widgets offscreen, after a real run: the
// picture of the board and the charts as PNG and SVG, the history as CSV, the one-page
// summary as PDF, and files refused.

#include "model/Types.h"
#include "tests/common/ShownForm.h"
#include "ui/CompanionExport.h"
#include "ui/CompanionWindow.h"
#include "ui/StartOptions.h"
#include "ui/TForm1.h"

#include <QBuffer>
#include <QButtonGroup>
#include <QAbstractAxis>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineSeries>
#include <QPrinter>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QXmlStreamReader>
#include <QtTest>

#include <memory>
#include <set>

using namespace velmora;

namespace {

// Sends complete press-and-release clicks through the widget's own event handling, one after
// another, so a repeated click acts like a user tapping the button that many times.
void Click(QPushButton* button, int times = 1)
{
    for (int i = 0; i < times; ++i)
        QTest::mouseClick(button, Qt::LeftButton);
}

// A main window after a run of 2,000 games with Evolve, and its companion drawn.
struct Played
{
    std::unique_ptr<TForm1> form = test::ShownForm(5);
    CompanionWindow* companion = nullptr;
    CompanionExport* saver = nullptr;

    Played()
    {
        // Ctrl+L is a keyboard shortcut, which needs the active window. A failed activation only
        // warns, because the check on the companion below stops the program if the shortcut had no
        // effect.
        form->activateWindow();
        if (!QTest::qWaitForWindowActive(form.get()))
            qWarning("window not active");
        QTest::keyClick(form.get(), Qt::Key_L, Qt::ControlModifier);
        companion = form->companion();
        // Stops with qFatal because a QVERIFY in a constructor would merely return from it, and
        // the test would go on with null pointers.
        if (!companion || !QTest::qWaitForWindowExposed(companion))
            qFatal("Ctrl+L showed no companion");
        Click(form->ButtonTFT, 5);
        Click(form->ButtonDefect, 10);
        Click(form->ButtonCooperate, 10);
        // The options must be set before Run is clicked. Nothing waits after that click, so the
        // code below relies on the run being over when it returns.
        form->CheckBoxEvolve->setChecked(true);
        form->CheckBoxRender->setChecked(false);
        form->StopAtItems->button(1)->setChecked(true); // 2k
        Click(form->ButtonRun);
        // Brings the companion up to date with the finished run before a test saves or compares
        // its charts and history.
        companion->refresh();
        saver = companion->findChild<CompanionExport*>();
        if (!saver)
            qFatal("the companion has no Save… and Print…");
    }

    // Saves (.pdf: prints) into `dir` as `name` and reads the file back; empty, with the
    // message as a warning, when it was refused.
    QByteArray written(const QTemporaryDir& dir, const QString& name) const
    {
        // The suffix alone picks the route, and both routes return an empty string on success. The
        // file is read whole before returning, so the caller's directory may vanish right
        // afterwards.
        const QString path = dir.filePath(name);
        const QString error = name.endsWith(QLatin1String(".pdf")) ? saver->printPdf(path) : saver->save(path);
        QFile file(path);
        if (!error.isEmpty() || !file.open(QIODevice::ReadOnly)) {
            qWarning("%s", qPrintable(error));
            return {};
        }
        return file.readAll();
    }

    // The board beside the charts, at their size on screen; the picture's answer lies
    // below them.
    QSize expectedPicture() const
    {
        const QSize a = companion->CountsView->size();
        const QSize b = companion->CooperationView->size();
        const int board = BoardSize * CellSize;
        return { board + std::max(a.width(), b.width()), std::max(board, a.height() + b.height()) };
    }
};

} // namespace

class TestExport : public QObject
{
    Q_OBJECT

private slots:
    void pngHoldsTheBoardBesideTheCharts();
    void svgHoldsTheChartsTexts();
    void csvIsTheHistorySampleBySample();
    void summaryIsOnePdfPage_data();
    void summaryIsOnePdfPage();
    void handoutOfLesson1CarriesTheAnswer();
    void ctrlSAsksWhereToSave();
    void refusedFilesLeaveNothing_data();
    void refusedFilesLeaveNothing();
};

void TestExport::pngHoldsTheBoardBesideTheCharts()
{
    Played played;
    QImage image;
    QVERIFY(image.loadFromData(played.written(QTemporaryDir(), QStringLiteral("run.png")), "PNG"));
    QCOMPARE(image.size(), played.saver->pictureSize());
    QCOMPARE(image.width(), played.expectedPicture().width());
    QCOMPARE_GT(image.height(), played.expectedPicture().height() + 60); // the answer below
    // Its top-left corner is the main window's board, pixel for pixel, tokens and all.
    const int board = BoardSize * CellSize;
    const QImage shown = played.form->grab(QRect(0, 0, board, board)).toImage().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(image.copy(0, 0, board, board).convertToFormat(QImage::Format_RGB32), shown);
    // Right of it, the charts, one above the other: inside each plot area a light
    // background (the screen's grey stays on the screen).
    int top = 0;
    for (QChartView* view : { played.companion->CountsView, played.companion->CooperationView }) {
        const QPointF inside = view->chart()->plotArea().topLeft() + QPointF(4, 4);
        const QColor background = image.pixelColor(board + int(inside.x()), top + int(inside.y()));
        QCOMPARE_GT(background.lightness(), 230);
        QCOMPARE_LT(view->chart()->plotAreaBackgroundBrush().color().lightness(), 200);
        QCOMPARE(view->grab().toImage().pixelColor(inside.toPoint()), view->chart()->plotAreaBackgroundBrush().color());
        top += view->height();
    }
    // Below them, the answer: dark text on white.
    int dark = 0;
    for (int y = played.expectedPicture().height(); y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            dark += int { image.pixelColor(x, y).lightness() < 100 };
    QCOMPARE_GT(dark, 500);
}

void TestExport::svgHoldsTheChartsTexts()
{
    Played played;
    const QByteArray svg = played.written(QTemporaryDir(), QStringLiteral("run.svg"));
    QVERIFY(!svg.isEmpty());
    QXmlStreamReader xml(svg);
    std::set<QString> texts;
    int images = 0;
    QString viewBox;
    while (!xml.atEnd()) {
        if (!xml.readNext() || !xml.isStartElement())
            continue;
        if (xml.name() == QLatin1String("svg"))
            viewBox = xml.attributes().value(QLatin1String("viewBox")).toString();
        else if (xml.name() == QLatin1String("image"))
            ++images;
        else if (xml.name() == QLatin1String("text"))
            texts.insert(xml.readElementText(QXmlStreamReader::IncludeChildElements).simplified());
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    const QSize size = played.saver->pictureSize();
    QCOMPARE(size.width(), played.expectedPicture().width());
    QCOMPARE(viewBox, QStringLiteral("0 0 %1 %2").arg(size.width()).arg(size.height()));
    QCOMPARE(images, 1); // the board
    // Each chart's title and axis titles, as the charts have them, and a tick label.
    QStringList expected { QStringLiteral("100%") };
    for (QChartView* view : { played.companion->CountsView, played.companion->CooperationView }) {
        expected << view->chart()->title();
        for (QAbstractAxis* axis : view->chart()->axes())
            if (!axis->titleText().isEmpty())
                expected << axis->titleText();
    }
    // The answer below: the whole run's share, the verdict, and the key's names.
    expected << played.companion->RunCooperation->text() << played.companion->Verdict->text()
             << played.companion->CountSeries[StrategyTitForTat]->name() << played.companion->RunCooperationSeries->name();
    QCOMPARE_GE(expected.size(), 9);
    for (const QString& text : expected)
        QVERIFY2(texts.count(text), qPrintable(text));
}

void TestExport::csvIsTheHistorySampleBySample()
{
    Played played;
    const std::vector<RunHistory::Point>& points = played.companion->history().points();
    QCOMPARE_GE(points.size(), std::size_t { 20 }); // a sample every 100 games
    // The buffer reads straight from this array, so the array must outlive it and stay unchanged.
    QByteArray csv = played.written(QTemporaryDir(), QStringLiteral("history.csv"));
    QBuffer file(&csv);
    QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
    QCOMPARE(file.readLine(),
        QByteArray("games,count_C,count_D,count_A,count_R,count_TT,count_TTT,mean_score_C,mean_score_D,"
                   "mean_score_A,mean_score_R,mean_score_TT,mean_score_TTT,recent_cooperative_share,"
                   "cooperative_share\n"));
    int emptyStrategies = 0;
    for (const RunHistory::Point& p : points) {
        // Splitting keeps empty fields, so a missing mean does not shift later columns. If the
        // file runs out of lines, the result is a single empty field and the size check fails.
        const QList<QByteArray> fields = file.readLine().trimmed().split(',');
        // Games, the two shares, and a count and a mean for each strategy: with the header's six
        // strategies, 3 + 2 * 6 = 15.
        QCOMPARE(fields.size(), 3 + 2 * StrategyCount);
        QCOMPARE(fields[0].toInt(), p.games);
        for (std::size_t code = 0; code < std::size_t { StrategyCount }; ++code) {
            const int count = p.counts[code];
            QCOMPARE(fields[1 + code].toInt(), count);
            // Means follow all the counts. With six strategies, code 1 has its count in field 2
            // and its mean in field 8.
            const QByteArray& mean = fields[1 + StrategyCount + code];
            // A strategy with no tokens has no mean, so its field must be empty rather than 0, and
            // the division below is never by zero.
            if (count == 0) {
                QCOMPARE(mean, QByteArray());
                ++emptyStrategies;
            } else {
                // Comparing doubles with QCOMPARE allows only a tiny relative difference, so the
                // file must carry nearly full precision. A sum of 37 over 4 tokens must read back
                // as 9.25.
                QCOMPARE(mean.toDouble(), double(p.scoreSums[code]) / count);
            }
        }
        // The recent share as the companion computes it, then the whole run's; none
        // before the first game.
        const RunHistory::Stretch recent = played.companion->history().recent(p);
        const QByteArray& recentField = fields[fields.size() - 2];
        QCOMPARE(recentField.isEmpty(), recent.games == 0);
        if (recent.games > 0)
            QCOMPARE(recentField.toDouble(), double(recent.cooperativeMoves) / double(recent.moves()));
        if (p.games > RunHistory::RecentGames)
            QCOMPARE_LT(recent.games, p.games); // a stretch, not the whole run
        // The whole run's share, none before the first game.
        const std::optional<double> share = p.runShare();
        QCOMPARE(fields.last().isEmpty(), !share.has_value());
        if (share)
            QCOMPARE(fields.last().toDouble(), *share);
    }
    // Together with the loop, this proves one line per sample and nothing after the last.
    QVERIFY(file.atEnd());
    QCOMPARE_GT(emptyStrategies, 0); // the run's start has no Alternate, no Random
    QCOMPARE_GT(points.back().scoreSums[StrategyDefect], 0);
}

void TestExport::summaryIsOnePdfPage_data()
{
    QTest::addColumn<bool>("printer");
    QTest::newRow("PDF file") << false;
    QTest::newRow("printer printing to a PDF file") << true;
}

// One page, whatever the history, with the start's line, the figures and the charts,
// read back by poppler's tools.
void TestExport::summaryIsOnePdfPage()
{
    QFETCH(bool, printer);
    Played played;
    // Named, unlike in the tests above, because the external tools open the file later and the
    // directory must still exist.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("summary.pdf"));
    if (printer) {
        // The printer goes out of scope with this block, before the tools read its file.
        QPrinter device(QPrinter::HighResolution);
        device.setOutputFormat(QPrinter::PdfFormat);
        device.setOutputFileName(path);
        played.saver->print(device);
    } else {
        QCOMPARE(played.saver->printPdf(path), QString());
    }
    // A tool that cannot start, takes over a minute or exits with an error yields an empty string,
    // which then fails the checks below.
    const auto run = [](const QString& program, const QStringList& arguments) {
        QProcess process;
        process.start(program, arguments);
        if (!process.waitForFinished(60'000) || process.exitCode() != 0)
            return QString();
        return QString::fromUtf8(process.readAllStandardOutput());
    };
    const QString info = run(QStringLiteral("pdfinfo"), { path });
    // Multiline mode ties the pattern to one whole line of the output, so a count of 2 or 10 does
    // not match.
    QVERIFY2(info.contains(QRegularExpression(QStringLiteral("^Pages: +1$"), QRegularExpression::MultilineOption)),
        qPrintable(info));
    // The final dash sends the text to standard output. Collapsing whitespace lets an expected
    // line match even where the page wraps or pads it.
    const QString text = run(QStringLiteral("pdftotext"), { QStringLiteral("-layout"), path, QStringLiteral("-") })
                             .simplified();
    QStringList expected { QStringLiteral("Velmora: the run so far, 2,001 games"),
        played.companion->Seed->text().simplified(), played.companion->Cooperation->text().simplified(),
        played.companion->CountsView->chart()->title(), played.companion->CooperationView->chart()->title() };
    for (const QString& line : expected)
        QVERIFY2(text.contains(line), qPrintable(line + QStringLiteral("\n not in:\n") + text));
}

namespace {

// The window as `velmora ARGUMENTS` opens it.
std::unique_ptr<TForm1> Started(const QStringList& arguments)
{
    StartOptions options;
    if (const std::optional<QString> error = ParseStartOptions(QStringList { QStringLiteral("velmora") } + arguments, options))
        qFatal("%s", qPrintable(*error));
    auto form = test::ShownForm(options.seed.value_or(1));
    ApplyStartOptions(*form, options);
    return form;
}

QString Run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(60'000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QString();
    return QString::fromUtf8(process.readAllStandardOutput());
}

} // namespace

// Lesson 1's hand-out: the printed page carries the answer (the whole run's share and
// the verdict) and a key, and its command, copied out of the PDF as a reader's tool
// copies it, is plain ASCII that starts the same run: played, the same games.
// With VELMORA_SCREENSHOTS=FOLDER, the page goes there as handout.png, for the guide.
void TestExport::handoutOfLesson1CarriesTheAnswer()
{
    const QStringList lesson = QStringLiteral(
        "--seed 711228423 --population C=5,D=10,TT=10 --games 100k --evolve --render off --companion")
                                   .split(QLatin1Char(' '));
    auto form = Started(lesson);
    CompanionWindow* companion = form->companion();
    QVERIFY(companion && QTest::qWaitForWindowExposed(companion));
    Click(form->ButtonRun);
    companion->refresh();
    QVERIFY(companion->Verdict->text().contains(QStringLiteral("tit for tat is the most numerous (12 agents)")));
    QVERIFY(companion->RunCooperation->text().startsWith(QStringLiteral("Cooperation over the whole run: 47%")));

    QTemporaryDir dir;
    const QString pdf = dir.filePath(QStringLiteral("lesson1.pdf"));
    QCOMPARE(companion->findChild<CompanionExport*>()->printPdf(pdf), QString());
    const QString text = Run(QStringLiteral("pdftotext"), { pdf, QStringLiteral("-") });
    QVERIFY(!text.isEmpty());
    for (const QLabel* figure : { companion->RunCooperation, companion->Verdict, companion->Cooperation })
        QVERIFY2(text.simplified().contains(figure->text().simplified()), qPrintable(figure->text() + QStringLiteral("\n not in:\n") + text));
    for (const QString& key : { QStringLiteral("tit for tat (TT)"), QStringLiteral("Defect (D)"), QStringLiteral("whole run") })
        QVERIFY2(text.contains(key), qPrintable(key));

    // The command as copied: its lines joined where one ends in a backslash.
    const QStringList lines = text.split(QLatin1Char('\n'));
    qsizetype at = 0;
    while (at < lines.size() && !lines[at].startsWith(QLatin1String("velmora --seed")))
        ++at;
    QVERIFY2(at < lines.size(), qPrintable(text));
    QString command = lines[at];
    while (command.endsWith(QLatin1Char('\\')) && ++at < lines.size())
        command = command.chopped(1) + lines[at];
    for (const QChar c : command)
        QVERIFY2(c.unicode() >= 0x20 && c.unicode() < 0x7f, qPrintable(QStringLiteral("not ASCII: ") + command));
    QStringList copied = command.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // The command the companion shows, word for word.
    const QString shown = companion->Seed->text().split(QLatin1Char('\n')).filter(QStringLiteral("velmora --seed")).value(0);
    QCOMPARE(copied.join(QLatin1Char(' ')), shown);
    QCOMPARE(copied.takeFirst(), QStringLiteral("velmora"));
    QVERIFY(copied.contains(QStringLiteral("off"))); // "--render off", whose "ff" a ligature once ate
    auto again = Started(copied);
    Click(again->ButtonRun);
    QCOMPARE(again->state().GamesPlayed, form->state().GamesPlayed);
    QCOMPARE(again->state().CooperativeMoves, form->state().CooperativeMoves);
    for (int i = 0; i < AgentCount; ++i) {
        QCOMPARE(again->state().Agents[i].Strategy, form->state().Agents[i].Strategy);
        QCOMPARE(again->state().Agents[i].Score, form->state().Agents[i].Score);
    }

    if (const QString shots = qEnvironmentVariable("VELMORA_SCREENSHOTS"); !shots.isEmpty()) {
        QProcess::execute(QStringLiteral("pdftoppm"),
            { QStringLiteral("-png"), QStringLiteral("-r"), QStringLiteral("80"), QStringLiteral("-singlefile"), pdf,
                QDir(shots).filePath(QStringLiteral("handout")) });
    }
}

// Ctrl+S in the companion window opens the save dialog (answered here by Cancel).
void TestExport::ctrlSAsksWhereToSave()
{
    Played played;
    played.companion->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(played.companion));
    QString asked;
    // Queued before the key press because a modal dialog holds up keyClick until it closes. The
    // timer fires inside the dialog's event loop, notes the title and rejects it; if no file
    // dialog is up, asked stays empty and the comparison fails.
    QTimer::singleShot(0, played.companion, [&asked] {
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            asked = dialog->windowTitle();
            dialog->reject();
        }
    });
    QTest::keyClick(played.companion, Qt::Key_S, Qt::ControlModifier);
    QCOMPARE(asked, QStringLiteral("Save the board, the charts or the history"));
}

void TestExport::refusedFilesLeaveNothing_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("message");
    // Each message is a fragment to be found in the error. The folder rows stop after the colon,
    // leaving the reason that follows unchecked.
    QTest::newRow("unknown suffix") << "run.txt" << "the name must end in .png, .svg or .csv.";
    QTest::newRow("no such folder, png") << "missing/run.png" << "missing/run.png: ";
    QTest::newRow("no such folder, csv") << "missing/run.csv" << "missing/run.csv: ";
    QTest::newRow("no such folder, pdf") << "missing/run.pdf" << "missing/run.pdf: ";
}

void TestExport::refusedFilesLeaveNothing()
{
    QFETCH(QString, name);
    QFETCH(QString, message);
    Played played;
    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    const QString error
        = name.endsWith(QLatin1String(".pdf")) ? played.saver->printPdf(path) : played.saver->save(path);
    QVERIFY2(error.contains(message), qPrintable(error));
    QCOMPARE(error.count(QLatin1Char('\n')), 0);
    // Neither a partly written file nor a newly created "missing" folder may remain.
    QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

// The moc include below must stay, since a Q_OBJECT class defined in a .cpp file needs its
// generated code compiled into that same file.
QTEST_MAIN(TestExport)
#include "tst_export.moc"
