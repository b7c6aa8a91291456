#pragma once

#include <QRect>
#include <QSize>

// Where windows go on a screen. Every rectangle is a window's outer one, frame and title
// bar included, in the screen's logical coordinates; `area` is the screen's available
// geometry (without panels).

// `wanted` moved the least distance that puts it inside `area`; a window wider or taller
// than the area keeps its size with its left or top edge at the area's, so that its
// title bar stays reachable.
QRect KeptInside(QRect wanted, const QRect& area);

// The companion window's place for the main window at `main`: to its right, else to its
// left, as wide as the space there allows down to `smallest`; else below it, as tall as
// the space allows down to `smallest`; else over it. `preferred` is cut to the area but
// never below `smallest`, and the result is kept inside the area.
QRect CompanionPlace(const QRect& main, QSize preferred, QSize smallest, const QRect& area);
