// SPDX-License-Identifier: MIT
#include "ui/GameLineOverlay.h"

#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <cstdlib>

GameLineOverlay::GameLineOverlay(QWidget* parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
}

QRegion GameLineOverlay::lineRegion() const
{
    // The line's bounding rectangle is most of the board for a long diagonal, and all of
    // it is repainted twice a game (drawn, erased), tokens and grid included. A chain of
    // small rectangles along the line covers the pen at an eighth of that area or less.
    // Each piece spans PieceLength px of the longer axis; its ends are rounded towards
    // p1 by less than a pixel, and the pen (square caps) reaches PenWidth / 2 + 1 px
    // beyond the true line, so PenWidth + 1 px around each piece covers every pixel.
    constexpr int PieceLength = 64;
    constexpr int Margin = PenWidth + 1;
    const QPoint p1 = m_line.p1();
    const QPoint d = m_line.p2() - p1;
    const int pieces = std::max(1, std::max(std::abs(d.x()), std::abs(d.y())) / PieceLength);
    QRegion region;
    QPoint from = p1;
    for (int i = 1; i <= pieces; ++i) {
        const QPoint to(p1.x() + d.x() * i / pieces, p1.y() + d.y() * i / pieces);
        region += QRect(from, to).normalized().adjusted(-Margin, -Margin, Margin, Margin);
        from = to;
    }
    return region;
}

void GameLineOverlay::showLine(const QLine& line)
{
    if (m_visible)
        update(lineRegion());
    m_line = line;
    m_visible = true;
    m_covered = QRegion();
    const QRegion region = lineRegion();
    m_bounds = region.boundingRect();
    update(region);
}

void GameLineOverlay::clearLine()
{
    if (!m_visible)
        return;
    m_visible = false;
    m_covered = QRegion();
    update(lineRegion());
}

void GameLineOverlay::coverArea(const QRect& area)
{
    // Most recoloured tokens of a rendered game lie away from its line: a rectangle
    // test keeps them out of the region.
    if (m_visible && area.intersects(m_bounds))
        m_covered += area;
}

void GameLineOverlay::paintEvent(QPaintEvent* event)
{
    if (!m_visible)
        return;
    QPainter p(this);
    if (!m_covered.isEmpty())
        p.setClipRegion(event->region() - m_covered);
    p.setPen(QPen(Qt::black, PenWidth));
    p.drawLine(m_line);
}
