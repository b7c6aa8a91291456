// SPDX-License-Identifier: MIT
#include "ui/ClassicFrameStyle.h"

#include <QPainter>
#include <QStyleOptionGroupBox>

// Works out where a group box's frame, caption and contents lie, and paints the box from those
// same rectangles, so layout and drawing agree. Drawing asks subControlRect for the frame and
// caption, etches the frame around the caption, then writes the text into the gap. Other controls
// go to QProxyStyle.
ClassicFrameStyle::ClassicFrameStyle() = default;

QRect ClassicFrameStyle::subControlRect(ComplexControl control, const QStyleOptionComplex* option,
    SubControl subControl, const QWidget* widget) const
{
    const auto* box = qstyleoption_cast<const QStyleOptionGroupBox*>(option);
    if (control != CC_GroupBox || !box)
        return QProxyStyle::subControlRect(control, option, subControl, widget);
    const QRect r = box->rect;
    const int textHeight = box->fontMetrics.height();
    switch (subControl) {
    // What comes off the top also comes off the height, so the bottom edge stays put: 17 px text
    // in a 100 px box gives top 8, height 92.
    case SC_GroupBoxFrame:
        // The top line at half the caption's height; the etched lines are 2 px together.
        return QRect(r.left(), r.top() + textHeight / 2, r.width(), r.height() - textHeight / 2);
    case SC_GroupBoxLabel:
        // An empty rectangle here leaves the top line unbroken and skips the text when drawing.
        if (box->text.isEmpty())
            return {};
        return QRect(
            r.left() + CaptionLeft, r.top(), box->fontMetrics.horizontalAdvance(box->text), textHeight);
    case SC_GroupBoxContents:
        return r.adjusted(2, textHeight, -2, -2);
    case SC_GroupBoxCheckBox:
        return {};
    default:
        return QProxyStyle::subControlRect(control, option, subControl, widget);
    }
}

void ClassicFrameStyle::drawComplexControl(
    ComplexControl control, const QStyleOptionComplex* option, QPainter* painter, const QWidget* widget) const
{
    const auto* box = qstyleoption_cast<const QStyleOptionGroupBox*>(option);
    if (control != CC_GroupBox || !box) {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        return;
    }
    const QRect frame = subControlRect(control, option, SC_GroupBoxFrame, widget);
    const QRect caption = subControlRect(control, option, SC_GroupBoxLabel, widget);
    const QColor surface = box->palette.color(QPalette::Window);

    painter->save();
    // The caption breaks the top line.
    QRegion around(box->rect);
    around -= caption;
    painter->setClipRegion(around);
    // Etched: a shadow line with a light line one pixel right of and below it.
    const QRect outer = frame.adjusted(0, 0, -2, -2);
    // drawRect paints one pixel beyond the rectangle's size, hence the 2 px trim: for a 100 px
    // frame the dark line spans columns 0 to 98, the light one 1 to 99.
    painter->setPen(surface.darker(160));
    painter->drawRect(outer);
    painter->setPen(surface.lighter(175));
    painter->drawRect(outer.translated(1, 1));
    // Lifts the clip, which would otherwise hide the caption text drawn next.
    painter->restore();

    if (!caption.isEmpty()) {
        drawItemText(painter, caption, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, box->palette,
            box->state & State_Enabled, box->text, QPalette::WindowText);
    }
}
