#include "ui/GameLineOverlay.h"

#include <QPaintEvent>
#include <QPainter>

GameLineOverlay::GameLineOverlay(QWidget* parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
}

QRect GameLineOverlay::lineRect() const
{
    return QRect(m_line.p1(), m_line.p2()).normalized().adjusted(-PenWidth, -PenWidth, PenWidth, PenWidth);
}

void GameLineOverlay::showLine(const QLine& line)
{
    if (m_visible)
        update(lineRect());
    m_line = line;
    m_visible = true;
    repaint(lineRect());
}

void GameLineOverlay::clearLine()
{
    if (!m_visible)
        return;
    m_visible = false;
    update(lineRect());
}

void GameLineOverlay::paintEvent(QPaintEvent*)
{
    if (!m_visible)
        return;
    QPainter p(this);
    p.setPen(QPen(Qt::black, PenWidth));
    p.drawLine(m_line);
}
