// SPDX-License-Identifier: MIT
#pragma once

#include <QPoint>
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

// Both windows' places when the companion opens beside the main window at `main`.
struct WindowPlaces
{
    QRect main;
    QRect companion;
};

// As CompanionPlace where the companion fits beside or below the main window where it
// stands. Otherwise, when `mainMayMove`, the main window moves to the area's left edge
// (its top kept) if that leaves room for the companion at its right, down to its smallest
// width. Otherwise the companion goes over the main window's part right of and below
// `clear` (a point in the main window's outer rectangle, its top-left corner at 0, 0:
// what lies above or left of it stays uncovered), with the main window where it stands
// or, when `mainMayMove`, in the area's top-left corner, where the companion fits there
// down to its smallest size. Where none of that fits, over the main window as
// CompanionPlace puts it.
WindowPlaces PlaceWindows(const QRect& main, bool mainMayMove, QPoint clear, QSize preferred, QSize smallest,
    const QRect& area);
