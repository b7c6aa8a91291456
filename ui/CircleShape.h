// SPDX-License-Identifier: MIT
#pragma once

#include <QColor>
#include <QPixmap>
#include <QWidget>

// A circle control: a ring of a given colour and width around a filled disc, square
// and drawn like the classic shape control: for a control w pixels wide and a ring
// p pixels wide, the circle runs from (p div 2, p div 2) across w - p pixels, outlined
// with a pen p pixels wide centred on it. Serves as the legend circles and as the
// agent tokens, which also carry a tag and a hint and report mouse events.
class CircleShape : public QWidget
{
    Q_OBJECT

public:
    explicit CircleShape(QWidget* parent = nullptr);

    QColor penColor() const { return m_pen; }
    void setPenColor(const QColor& color);
    int penWidth() const { return m_penWidth; }
    void setPenWidth(int width);
    QColor brushColor() const { return m_brush; }
    void setBrushColor(const QColor& color);

    int tag() const { return m_tag; }
    void setTag(int tag) { m_tag = tag; }

    // A text drawn in the middle of the disc, in black or white, whichever stands out
    // on the fill; none by default.
    QString label() const { return m_label; }
    void setLabel(const QString& label);

    // The pop-up text shown while the cursor rests on the control.
    QString hint() const { return toolTip(); }
    void setHint(const QString& hint);

signals:
    void mousePressed(CircleShape* sender);
    void mouseMoved(CircleShape* sender);
    // The control repaints `area` of its parent's surface because its looks or its
    // place changed: its square, and after a move or resize also the square it left.
    void repaintsArea(const QRect& area);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    const QPixmap& picture();
    void looksChanged();

    QColor m_pen = Qt::black;
    QColor m_brush = Qt::white;
    int m_penWidth = 1;
    int m_tag = 0;
    QString m_label;
    QPixmap m_picture; // the drawn circle, remade only when a look changes
    bool m_pictureValid = false;
};
