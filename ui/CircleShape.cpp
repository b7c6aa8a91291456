// SPDX-License-Identifier: MIT
#include "ui/CircleShape.h"

#include <QMouseEvent>
#include <QMoveEvent>
#include <QPainter>
#include <QPixmapCache>
#include <QResizeEvent>

// Draws a coloured disc with a ring and an optional centred label, and signals mouse presses and
// moves on it. The look setters end in looksChanged(), which drops the current picture; the next
// paint gets one from picture(), out of the shared pixmap cache or newly drawn. Changes of look,
// size or place also emit repaintsArea with rectangles in the parent's coordinates.
CircleShape::CircleShape(QWidget* parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_NoMousePropagation);
    // The corners outside the circle show the parent's surface.
    setAttribute(Qt::WA_TranslucentBackground);
}

void CircleShape::setPenColor(const QColor& color)
{
    if (color == m_pen)
        return;
    m_pen = color;
    looksChanged();
}

void CircleShape::setPenWidth(int width)
{
    if (width == m_penWidth)
        return;
    m_penWidth = width;
    looksChanged();
}

void CircleShape::setBrushColor(const QColor& color)
{
    if (color == m_brush)
        return;
    m_brush = color;
    looksChanged();
}

// The setters return early on an equal value, so neither a repaint nor a signal comes from setting
// the same look twice.
void CircleShape::looksChanged()
{
    m_pictureValid = false;
    update();
    emit repaintsArea(geometry());
}

void CircleShape::setLabel(const QString& label)
{
    if (label == m_label)
        return;
    m_label = label;
    looksChanged();
}

void CircleShape::setHint(const QString& hint)
{
    // The tooltip itself stores the hint, and the picture does not depend on it.
    if (hint == toolTip())
        return;
    setToolTip(hint);
    setAccessibleDescription(hint);
}

const QPixmap& CircleShape::picture()
{
    if (m_pictureValid)
        return m_picture;
    // Scores move the fills through a limited ramp of colours: pictures are shared
    // between all circles of the same looks.
    const qreal dpr = devicePixelRatioF();
    // The key must hold every input of the drawing below, or circles that differ would share one
    // picture.
    const QString key = QStringLiteral("velmora-circle:%1:%2:%3:%4x%5@%6:%7")
                            .arg(m_pen.rgba())
                            .arg(m_brush.rgba())
                            .arg(m_penWidth)
                            .arg(width())
                            .arg(height())
                            .arg(dpr)
                            .arg(m_label);
    if (QPixmapCache::find(key, &m_picture)) {
        m_pictureValid = true;
        return m_picture;
    }
    m_picture = QPixmap(size() * dpr);
    m_picture.setDevicePixelRatio(dpr);
    m_picture.fill(Qt::transparent);
    QPainter p(&m_picture);
    p.setRenderHint(QPainter::Antialiasing);
    // The circle takes the shorter side and sits at the top left. With w = 40 and pw = 3 the
    // ellipse starts at 1 and spans 37.
    const int w = qMin(width(), height());
    const int pw = qMax(1, m_penWidth);
    QPen pen(m_pen, pw);
    p.setPen(pen);
    p.setBrush(m_brush);
    // A circle from (pw div 2) spanning w - pw pixels: with the pen centred on it, the
    // ring fills the outer band of the control.
    p.drawEllipse(QRectF(pw / 2, pw / 2, w - pw, w - pw));
    if (!m_label.isEmpty()) {
        QFont font = p.font();
        // Two fifths of the width inside the ring, at least 6 pixels: w = 40 and pw = 3 give 34 *
        // 2 / 5 = 13.
        font.setPixelSize(qMax(6, (w - 2 * pw) * 2 / 5));
        font.setBold(true);
        p.setFont(font);
        // Black text on light fills, white on dark ones.
        p.setPen(m_brush.lightness() > 140 ? Qt::black : Qt::white);
        p.drawText(QRectF(0, 0, w, w), Qt::AlignCenter, m_label);
    }
    // Painting must end before the pixmap is shared through the cache.
    p.end();
    QPixmapCache::insert(key, m_picture);
    m_pictureValid = true;
    return m_picture;
}

void CircleShape::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.drawPixmap(0, 0, picture());
}

void CircleShape::resizeEvent(QResizeEvent* event)
{
    m_pictureValid = false;
    QWidget::resizeEvent(event);
    // The old size matters when the circle shrinks: the strip it leaves lies outside the new
    // geometry.
    emit repaintsArea(QRect(pos(), event->oldSize()));
    emit repaintsArea(geometry());
}

void CircleShape::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    emit repaintsArea(QRect(event->oldPos(), size()));
    emit repaintsArea(geometry());
}

void CircleShape::mousePressEvent(QMouseEvent* event)
{
    event->accept();
    emit mousePressed(this);
}

void CircleShape::mouseMoveEvent(QMouseEvent* event)
{
    event->accept();
    emit mouseMoved(this);
}
