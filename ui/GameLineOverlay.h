// SPDX-License-Identifier: MIT
#pragma once

#include <QLine>
#include <QRegion>
#include <QWidget>

// The line of the latest game, drawn over the board and the tokens. It spans the whole
// client area, stacked above the tokens and below the panels (which hide it), takes no
// mouse events and paints nothing but the line. The window forgets the line whenever it
// is repainted as a whole or the window system asks for a paint, and within the square
// of a token that repaints after the line was drawn: the line is drawn on the window's
// surface once, and whatever paints over a part of it later wipes that part out.
class GameLineOverlay : public QWidget
{
    Q_OBJECT

public:
    explicit GameLineOverlay(QWidget* parent);

    bool hasLine() const { return m_visible; }
    QLine line() const { return m_line; }

    // Shows the line from the next paint on (the window port paints at once).
    void showLine(const QLine& line);
    // Forgets the line; the area it covered is repainted with the next paint.
    void clearLine();
    // A control repaints `area` (in this widget's coordinates) over the line: the line
    // stays hidden there until the next line is shown. The control's own update
    // repaints the area.
    void coverArea(const QRect& area);

    static constexpr int PenWidth = 2;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The pixels the line may cover, in this widget's coordinates.
    QRegion lineRegion() const;

    QLine m_line;
    bool m_visible = false;
    QRect m_bounds; // of lineRegion(), while the line is shown
    QRegion m_covered;
};
