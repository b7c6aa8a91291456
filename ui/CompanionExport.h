// SPDX-License-Identifier: MIT
#pragma once

#include <QSize>
#include <QString>
#include <QWidget>

class CompanionHost;
class QChartView;
class QLabel;
class QPainter;
class QPrinter;
class QPushButton;
class RunHistory;

// Save… and Print… for the companion window: the board and the two charts as one PNG
// or SVG picture with the answer below them (both cooperation figures, the verdict and a
// key to the lines), the run's history as a CSV table, and a one-page summary (the
// start's command line, the population, the answer and the charts) for a printer or a
// PDF file. Charts go on paper and into pictures on light backgrounds, and command lines
// in a monospace type without ligatures, so that a command copied out of a PDF runs. The functions that take a path are what the buttons' dialogs call; tests call
// them directly. Files are written whole or not at all (a temporary, then a rename).
class CompanionExport : public QWidget
{
    Q_OBJECT

public:
    // What of the companion window it shows; the widgets outlive it (they share its
    // window). The board is the main window's (the companion's parent), read as a
    // picture of its top-left BoardSize x CellSize pixels, where the model places it.
    struct Parts
    {
        const QLabel* setup = nullptr; // the "This start" line
        const QLabel* cooperation = nullptr; // in recent games
        const QLabel* runCooperation = nullptr; // over the whole run
        const QLabel* verdict = nullptr; // the run's result, once it ended
        QChartView* counts = nullptr;
        QChartView* cooperationChart = nullptr;
    };
    CompanionExport(const CompanionHost& host, const RunHistory& history, const Parts& parts, QWidget* parent);

    // By the file's suffix: .png or .svg the picture, .csv the history. An empty text
    // when written, else why not, in one sentence.
    QString save(const QString& path) const;
    // The one-page summary as a PDF file; empty when written, else why not.
    QString printPdf(const QString& path) const;
    // The summary on `printer`'s first page.
    void print(QPrinter& printer) const;
    // The picture's size in pixels: the board beside the charts at their size on screen.
    QSize pictureSize() const;

    // Asks for a file and saves it (Ctrl+S in the companion window).
    void SaveClick();
    // Asks for a printer (or a PDF file) and prints the summary.
    void PrintClick();

    QPushButton* ButtonSave = nullptr;
    QPushButton* ButtonPrint = nullptr;

private:
    QPixmap board() const;
    void paintPicture(QPainter& painter, const QPixmap& board) const;
    // The answer (figures, verdict, key) in `width` from `top` down, in the painter's
    // units; returns the height it took. Without `painter`, only measures.
    double paintAnswer(QPainter* painter, double top, double width, double fontPixels) const;
    void paintSummary(QPainter& painter) const;
    QString saveImage(const QString& path, bool svg) const;
    QString saveHistory(const QString& path) const;

    const CompanionHost& m_host;
    const RunHistory& m_history;
    Parts m_parts;
};
