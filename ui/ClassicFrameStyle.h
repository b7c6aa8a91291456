// SPDX-License-Identifier: MIT
#pragma once

#include <QProxyStyle>

// Group boxes and radio groups as classic captioned frames: an etched frame whose top
// line runs through the middle of the caption, the caption (spaces included) breaking
// the line a few pixels from the left edge. The contents start just below the caption
// and end just inside the frame, so controls laid out for such frames lie inside them.
// Everything but group boxes is drawn by the base style.
class ClassicFrameStyle : public QProxyStyle
{
    Q_OBJECT

public:
    ClassicFrameStyle();

    // Left edge of the caption, in the frame's coordinates.
    static constexpr int CaptionLeft = 8;

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
        const QWidget* widget = nullptr) const override;
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl subControl,
        const QWidget* widget = nullptr) const override;
};
