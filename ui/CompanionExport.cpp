// SPDX-License-Identifier: MIT
#include "ui/CompanionExport.h"

#include "experiment/Experiment.h"
#include "model/SimState.h"
#include "model/Types.h"
#include "ui/CompanionHost.h"
#include "ui/RunHistory.h"

#include <QChart>
#include <QChartView>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineSeries>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QPdfWriter>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QSaveFile>
#include <QShortcut>
#include <QSvgGenerator>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <utility>
#include <vector>
#include <optional>

using namespace velmora;

namespace {

// The summary's page is laid out on a sheet this many units wide, whatever the device's
// resolution; fonts are sized in the same units.
constexpr double SheetWidth = 800;
constexpr int BoardPixels = BoardSize * CellSize;

// The code indexes the table unchecked, so it must lie between 0 and StrategyCount - 1.
QString Letter(int code)
{
    return QString::fromLatin1(StrategyLetters[code].data(), qsizetype(StrategyLetters[code].size()));
}

// The shortest text that reads back as `value`.
QByteArray Shortest(double value)
{
    // 32 characters hold the shortest form of any double, which takes at most 24. std::to_chars
    // ignores the locale, so the decimal sign is a point and can't be mistaken for the comma
    // between CSV fields.
    std::array<char, 32> text {};
    const auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), value);
    return QByteArray(text.data(), ec == std::errc() ? qsizetype(end - text.data()) : 0);
}

// Sized in pixels, not points, so that the painter's scale alone decides how large the text comes
// out on a device. Qt refuses a pixel size below 1, hence the lower bound.
QFont Font(double pixels, bool bold = false)
{
    QFont font;
    font.setPixelSize(std::max(1, int(pixels)));
    font.setBold(bold);
    return font;
}

// A chart as it stands on screen, drawn into `target` through its scene: vectors and
// text on an SVG or PDF device, not a screenshot.
void PaintChart(QPainter& painter, QChartView* view, const QRectF& target)
{
    // render() keeps the proportions of the source by default, so a target shaped unlike the view
    // would be filled in part.
    view->scene()->render(&painter, target, view->sceneRect());
}

// The charts as paper and pictures show them, for as long as it lives: light
// backgrounds instead of the board's grey (which covered half a printed page), and
// dark lines where the screen's were white. The screen's look comes back after.
class LightCharts
{
public:
    explicit LightCharts(std::initializer_list<QChartView*> views)
    {
        for (QChartView* view : views) {
            QChart* chart = view->chart();
            m_charts.push_back({ chart, chart->backgroundBrush(), chart->plotAreaBackgroundBrush() });
            chart->setBackgroundBrush(Qt::white);
            chart->setPlotAreaBackgroundBrush(QColor(244, 244, 244));
            for (QAbstractSeries* series : chart->series()) {
                auto* line = qobject_cast<QLineSeries*>(series);
                if (!line || line->pen().color() != QColor(Qt::white))
                    continue;
                m_lines.push_back({ line, line->pen() });
                QPen dark = line->pen();
                dark.setColor(Qt::black);
                line->setPen(dark);
            }
        }
    }
    ~LightCharts()
    {
        for (const auto& [line, pen] : m_lines)
            line->setPen(pen);
        for (const Look& look : m_charts) {
            look.chart->setBackgroundBrush(look.background);
            look.chart->setPlotAreaBackgroundBrush(look.plotArea);
        }
    }
    LightCharts(const LightCharts&) = delete;
    LightCharts& operator=(const LightCharts&) = delete;

private:
    struct Look
    {
        QChart* chart;
        QBrush background;
        QBrush plotArea;
    };
    std::vector<Look> m_charts;
    std::vector<std::pair<QLineSeries*, QPen>> m_lines;
};

// A command line in a monospace type drawn glyph by glyph: no ligature turns the "ff"
// of "off" into one character, so the text copied out of a PDF is the command.
QFont CommandFont(double pixels)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(std::max(1, int(pixels)));
    font.setStyleStrategy(QFont::PreferNoShaping);
    return font;
}

// `command` in lines of at most `width` characters, broken before an option, every
// line but the last ending in a backslash and the next indented: what a shell reads as one
// command when the lines are copied out together.
QStringList CommandLines(const QString& command, int width)
{
    QStringList parts;
    for (const QString& part : command.split(QStringLiteral(" --"))) {
        if (parts.isEmpty())
            parts << part;
        else
            parts << QStringLiteral("--") + part;
    }
    QStringList lines;
    QString line;
    for (const QString& part : parts) {
        const QString indent = lines.isEmpty() ? QString() : QStringLiteral("    ");
        if (!line.isEmpty() && indent.size() + line.size() + 1 + part.size() + 2 > width) {
            lines << indent + line + QStringLiteral(" \\");
            line.clear();
        }
        line = line.isEmpty() ? part : line + QLatin1Char(' ') + part;
    }
    lines << (lines.isEmpty() ? QString() : QStringLiteral("    ")) + line;
    return lines;
}

} // namespace

// Holds the host and the history by reference and copies just the pointers in parts: what they
// point to must live as long as this widget.
CompanionExport::CompanionExport(
    const CompanionHost& host, const RunHistory& history, const Parts& parts, QWidget* parent)
    : QWidget(parent)
    , m_host(host)
    , m_history(history)
    , m_parts(parts)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    ButtonSave = new QPushButton(QStringLiteral("Save…"), this);
    ButtonSave->setToolTip(QStringLiteral("The board and the charts as a PNG or SVG picture, or the run's "
                                          "history as a CSV table (Ctrl+S)"));
    ButtonPrint = new QPushButton(QStringLiteral("Print…"), this);
    ButtonPrint->setToolTip(QStringLiteral("A one-page summary of the run, on a printer or as a PDF file"));
    row->addWidget(ButtonSave);
    row->addWidget(ButtonPrint);
    connect(ButtonSave, &QPushButton::clicked, this, &CompanionExport::SaveClick);
    connect(ButtonPrint, &QPushButton::clicked, this, &CompanionExport::PrintClick);
    // Anywhere in the companion window; at once (a button's own shortcut clicks it after
    // an animation).
    auto* saveKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_S), this);
    connect(saveKey, &QShortcut::activated, this, &CompanionExport::SaveClick);
}

QPixmap CompanionExport::board() const
{
    // The companion's parent is the main window, whose board fills its top-left corner.
    QWidget* main = window()->parentWidget();
    // Without a main window the pixmap is null, which paintPicture() reads as "no board" and moves
    // the charts to the left edge.
    return main ? main->grab(QRect(0, 0, BoardPixels, BoardPixels)) : QPixmap();
}

namespace {

// The picture's answer below the board and the charts: its margin and type size, in pixels.
constexpr double AnswerMargin = 12;
constexpr double AnswerPixels = 15;

} // namespace

QSize CompanionExport::pictureSize() const
{
    const QSize counts = m_parts.counts->size();
    const QSize cooperation = m_parts.cooperationChart->size();
    const int board = window()->parentWidget() ? BoardPixels : 0;
    const int width = board + std::max(counts.width(), cooperation.width());
    const double answer = paintAnswer(nullptr, 0, width - 2 * AnswerMargin, AnswerPixels);
    return { width, std::max(board, counts.height() + cooperation.height()) + int(std::ceil(answer + 2 * AnswerMargin)) };
}

void CompanionExport::paintPicture(QPainter& painter, const QPixmap& board) const
{
    const QSize size = pictureSize();
    painter.fillRect(QRect(QPoint(), size), Qt::white);
    painter.drawPixmap(0, 0, board);
    const double left = board.isNull() ? 0 : BoardPixels;
    const QSize counts = m_parts.counts->size();
    const LightCharts light { m_parts.counts, m_parts.cooperationChart };
    PaintChart(painter, m_parts.counts, QRectF(QPointF(left, 0), counts));
    PaintChart(painter, m_parts.cooperationChart,
        QRectF(QPointF(left, counts.height()), m_parts.cooperationChart->size()));
    const double top = std::max(board.isNull() ? 0 : BoardPixels, counts.height() + m_parts.cooperationChart->height());
    paintAnswer(&painter, top + AnswerMargin, size.width() - 2 * AnswerMargin, AnswerPixels);
}

double CompanionExport::paintAnswer(QPainter* painter, double top, double width, double fontPixels) const
{
    double y = top;
    const QFont font = Font(fontPixels);
    const QFontMetricsF metrics(font, painter ? painter->device() : nullptr);
    const double left = AnswerMargin;
    // The figures and the verdict, each a paragraph.
    for (const QLabel* label : { m_parts.runCooperation, m_parts.cooperation, m_parts.verdict }) {
        if (!label || label->text().isEmpty())
            continue;
        const QRectF box(left, y, width, 1e6);
        const QRectF used = metrics.boundingRect(box, Qt::TextWordWrap, label->text());
        if (painter) {
            painter->setFont(font);
            painter->setPen(Qt::black);
            painter->drawText(box, Qt::TextWordWrap, label->text());
        }
        y += used.height() + fontPixels / 3;
    }
    // A key to each chart's lines: a piece of each line, its pen as drawn, and its name.
    const double sample = 2.5 * fontPixels;
    for (QChartView* view : { m_parts.counts, m_parts.cooperationChart }) {
        QStringList named;
        double x = left;
        const QString title = view->chart()->title() + QLatin1Char(':');
        const auto entry = [&](const QString& text, const QPen* pen) {
            const double needed = (pen ? sample + fontPixels / 3 : 0) + metrics.horizontalAdvance(text);
            if (x > left && x + needed > left + width) {
                x = left + fontPixels;
                y += metrics.lineSpacing();
            }
            if (painter) {
                const double middle = y + metrics.ascent() - metrics.xHeight() / 2;
                if (pen) {
                    QPen drawn = *pen;
                    drawn.setWidthF(std::max(2.0, pen->widthF()));
                    painter->setPen(drawn);
                    painter->drawLine(QPointF(x, middle), QPointF(x + sample, middle));
                }
                painter->setPen(Qt::black);
                painter->setFont(font);
                painter->drawText(QPointF(x + (pen ? sample + fontPixels / 3 : 0), y + metrics.ascent()), text);
            }
            x += needed + fontPixels;
        };
        entry(title, nullptr);
        for (QAbstractSeries* series : view->chart()->series()) {
            auto* line = qobject_cast<QLineSeries*>(series);
            if (!line || line->count() == 0 || named.contains(line->name()))
                continue;
            named << line->name();
            const QPen pen = line->pen();
            entry(line->name(), &pen);
        }
        y += metrics.lineSpacing();
    }
    return y - top;
}

QString CompanionExport::save(const QString& path) const
{
    // Lower case first, so that a name ending in .PNG works as well.
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("png") || suffix == QLatin1String("svg"))
        return saveImage(path, suffix == QLatin1String("svg"));
    if (suffix == QLatin1String("csv"))
        return saveHistory(path);
    return QStringLiteral("%1: the name must end in .png, .svg or .csv.").arg(path);
}

QString CompanionExport::saveImage(const QString& path, bool svg) const
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QStringLiteral("%1: %2.").arg(path, file.errorString());
    const QPixmap picture = board();
    const QSize size = pictureSize();
    if (svg) {
        QSvgGenerator generator;
        generator.setOutputDevice(&file);
        generator.setSize(size);
        generator.setViewBox(QRect(QPoint(), size));
        generator.setTitle(QStringLiteral("Velmora: the board and the charts"));
        // Declared after the generator, the painter is destroyed before it, and both are gone when
        // the block ends. The SVG is complete only then, so commit() has to come after the block.
        QPainter painter(&generator);
        paintPicture(painter, picture);
    } else {
        QImage image(size, QImage::Format_ARGB32);
        {
            // The inner block ends the painter before the image is encoded.
            QPainter painter(&image);
            paintPicture(painter, picture);
        }
        // After cancelWriting(), commit() returns false, so a failed encoding takes the same way
        // out as a failed write and leaves an existing file as it was.
        if (!image.save(&file, "PNG"))
            file.cancelWriting();
    }
    if (!file.commit())
        return QStringLiteral("%1: %2.").arg(path, file.errorString());
    return {};
}

QString CompanionExport::saveHistory(const QString& path) const
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QStringLiteral("%1: %2.").arg(path, file.errorString());
    // One row per kept point: the games since the last reset, the agents per strategy,
    // their mean score (empty without agents), the share of cooperative moves over the
    // recent games (about RecentGames of them, as the companion shows it), and over all
    // games since the last reset, velmora-batch's cooperative_share over the same games
    // (both empty before the first game).
    QByteArray text = "games";
    // Gives the count columns for all codes and then the mean score columns for all codes. The
    // loops over a point's counts below must keep this order.
    for (const char* column : { ",count_", ",mean_score_" })
        for (int code = 0; code < StrategyCount; ++code)
            text += column + Letter(code).toLatin1();
    text += ",recent_cooperative_share,cooperative_share\n";
    for (const RunHistory::Point& p : m_history.points()) {
        text += QByteArray::number(p.games);
        for (const std::uint8_t count : p.counts)
            text += ',' + QByteArray::number(count);
        // The comma is written even for a strategy without agents, so that an empty field keeps
        // its column.
        for (std::size_t code = 0; code < p.counts.size(); ++code) {
            text += ',';
            if (p.counts[code] > 0)
                text += Shortest(double(p.scoreSums[code]) / p.counts[code]);
        }
        text += ',';
        if (const RunHistory::Stretch recent = m_history.recent(p); recent.games > 0)
            text += Shortest(double(recent.cooperativeMoves) / double(recent.moves()));
        text += ',';
        if (const std::optional<double> share = p.runShare())
            text += Shortest(*share);
        text += '\n';
    }
    // The result isn't looked at here: QSaveFile remembers a write error and commit() reports it.
    file.write(text);
    if (!file.commit())
        return QStringLiteral("%1: %2.").arg(path, file.errorString());
    return {};
}

QString CompanionExport::printPdf(const QString& path) const
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QStringLiteral("%1: %2.").arg(path, file.errorString());
    {
        // Writer and painter live in a block of their own, because the PDF's closing part is
        // written when they end, and that must happen before commit().
        QPdfWriter writer(&file);
        writer.setPageSize(QPageSize(QPageSize::A4));
        writer.setResolution(300);
        writer.setTitle(QStringLiteral("Velmora: the run so far"));
        QPainter painter(&writer);
        paintSummary(painter);
    }
    if (!file.commit())
        return QStringLiteral("%1: %2.").arg(path, file.errorString());
    return {};
}

// The painter starts the print job when it is made and ends it when it goes out of scope.
void CompanionExport::print(QPrinter& printer) const
{
    QPainter painter(&printer);
    paintSummary(painter);
}

void CompanionExport::paintSummary(QPainter& painter) const
{
    // One page, never a second: what does not fit is scaled down (the charts) or cut.
    const QRect page = painter.viewport();
    const double scale = page.width() / SheetWidth;
    painter.scale(scale, scale);
    const double height = page.height() / scale;
    double y = 0;
    const auto paragraph = [&painter, &y](const QString& text, const QFont& font) {
        painter.setFont(font);
        QRectF used;
        painter.drawText(QRectF(0, y, SheetWidth, 1e6), Qt::TextWordWrap, text, &used);
        y += used.height() + 8;
    };
    const QLocale english(QLocale::English);
    const SimState& s = m_host.state();
    paragraph(QStringLiteral("Velmora: the run so far, %1 games").arg(english.toString(s.GamesPlayed)), Font(24, true));
    // The start's line; a command in it on lines of its own that copy out as one command.
    for (const QString& line : m_parts.setup->text().split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("velmora ")))
            paragraph(CommandLines(line, 96).join(QLatin1Char('\n')), CommandFont(12));
        else
            paragraph(line, Font(13));
    }
    std::array<int, StrategyCount> counts {};
    std::array<std::int64_t, StrategyCount> sums {};
    for (const TAgent& a : s.Agents) {
        if (a.Strategy < 0 || a.Strategy >= StrategyCount)
            continue;
        ++counts[static_cast<std::size_t>(a.Strategy)];
        sums[static_cast<std::size_t>(a.Strategy)] += a.Score;
    }
    QStringList population;
    for (int code = 0; code < StrategyCount; ++code)
        population << QStringLiteral("%1 %2: %3 agents, mean score %4")
                          .arg(Letter(code),
                              QLatin1String(experiment::StrategyNames[static_cast<std::size_t>(code)].data(),
                                  qsizetype(experiment::StrategyNames[static_cast<std::size_t>(code)].size())))
                          .arg(counts[code])
                          .arg(counts[code] == 0 ? QStringLiteral("-")
                                                 : english.toString(double(sums[code]) / counts[code], 'f', 1));
    paragraph(population.join(QLatin1Char('\n')), Font(13));
    // The answer: both cooperation figures, the verdict, and the key to the charts below
    // them; the charts share what is left of the page, in their proportions on screen.
    const double answer = paintAnswer(nullptr, 0, SheetWidth - 2 * AnswerMargin, 13);
    const QSizeF a = m_parts.counts->size();
    const QSizeF b = m_parts.cooperationChart->size();
    const double fit = std::min(SheetWidth / std::max(a.width(), b.width()),
        std::max(0.0, height - y - answer - 16) / (a.height() + b.height()));
    const LightCharts light { m_parts.counts, m_parts.cooperationChart };
    PaintChart(painter, m_parts.counts, QRectF(0, y, a.width() * fit, a.height() * fit));
    PaintChart(painter, m_parts.cooperationChart, QRectF(0, y + a.height() * fit, b.width() * fit, b.height() * fit));
    paintAnswer(&painter, y + (a.height() + b.height()) * fit + 8, SheetWidth - 2 * AnswerMargin, 13);
}

void CompanionExport::SaveClick()
{
    QString filter;
    QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save the board, the charts or the history"),
        QStringLiteral("velmora.png"),
        QStringLiteral("PNG picture (*.png);;SVG picture (*.svg);;CSV table of the history (*.csv)"), &filter);
    if (path.isEmpty())
        return;
    // A name typed without a suffix gets that of the chosen filter: in "PNG picture (*.png)" the
    // four characters from the point on are ".png". This counts on suffixes of three letters.
    if (QFileInfo(path).suffix().isEmpty())
        path += filter.mid(filter.indexOf(QLatin1String("*.")) + 1, 4);
    if (const QString error = save(path); !error.isEmpty())
        QMessageBox::warning(this, QStringLiteral("Not saved"), error);
}

void CompanionExport::PrintClick()
{
    // The dialog puts the user's choices into this object, so the same one has to go to print().
    QPrinter printer(QPrinter::HighResolution);
    QPrintDialog dialog(&printer, this);
    dialog.setWindowTitle(QStringLiteral("Print a summary of the run"));
    if (dialog.exec() == QDialog::Accepted)
        print(printer);
}
