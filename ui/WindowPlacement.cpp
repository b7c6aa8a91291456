// SPDX-License-Identifier: MIT
#include "ui/WindowPlacement.h"

#include <algorithm>
#include <optional>

// Computes window rectangles from its arguments alone, trying placements in a fixed order until
// one has enough room. PlaceWindows starts from CompanionPlace's answer and searches further only
// if that overlaps the main window. KeptInside does the clamping for both, applying the maximum
// last so that the left or top edge wins: a width of 120 in columns 0 to 99 gives -20, then 0.
QRect KeptInside(QRect wanted, const QRect& area)
{
    // QRect's right() and bottom() are the last pixel inside, hence the + 1.
    wanted.moveLeft(std::max(area.left(), std::min(wanted.left(), area.right() - wanted.width() + 1)));
    wanted.moveTop(std::max(area.top(), std::min(wanted.top(), area.bottom() - wanted.height() + 1)));
    return wanted;
}

QRect CompanionPlace(const QRect& main, QSize preferred, QSize smallest, const QRect& area)
{
    // The order matters: expanding last lets `smallest` win even over a smaller area.
    const QSize size = preferred.boundedTo(area.size()).expandedTo(smallest);
    const int right = area.right() - main.right();
    const int left = main.left() - area.left();
    const int below = area.bottom() - main.bottom();
    if (right >= smallest.width())
        return KeptInside(
            QRect(main.right() + 1, main.top(), std::min(size.width(), right), size.height()), area);
    if (left >= smallest.width()) {
        const int width = std::min(size.width(), left);
        return KeptInside(QRect(main.left() - width, main.top(), width, size.height()), area);
    }
    if (below >= smallest.height())
        return KeptInside(
            QRect(main.left(), main.bottom() + 1, size.width(), std::min(size.height(), below)), area);
    return KeptInside(QRect(main.topLeft(), size), area);
}

WindowPlaces PlaceWindows(const QRect& main, bool mainMayMove, QPoint clear, QSize preferred, QSize smallest,
    const QRect& area)
{
    const QSize size = preferred.boundedTo(area.size()).expandedTo(smallest);
    const QRect asToday = CompanionPlace(main, preferred, smallest, area);
    // CompanionPlace doesn't report which side it chose, so overlap is the sign that its place
    // covers the main window.
    if (!asToday.intersects(main))
        return { main, asToday };
    if (mainMayMove) {
        // Side by side, the main window at the left edge: the room at its right.
        const QRect moved(QPoint(area.left(), main.top()), main.size());
        const int right = area.right() - moved.right();
        // `size` can be taller than the area when `smallest` is, hence the height test.
        if (right >= smallest.width() && area.height() >= smallest.height()) {
            return { moved,
                KeptInside(QRect(moved.right() + 1, moved.top(), std::min(size.width(), right), size.height()), area) };
        }
    }
    // Over the main window's part that can be spared, where the companion fits there.
    const auto overTheRest = [&](const QRect& at) -> std::optional<QRect> {
        const QPoint corner = at.topLeft() + clear;
        // The corner's own column is free, hence the + 1: from 1500 to a right() of 1919 leaves
        // 420.
        const int width = std::min(size.width(), area.right() + 1 - corner.x());
        const int height = std::min(size.height(), area.bottom() + 1 - corner.y());
        // A corner left of or above the area would still yield large sizes, so it is tested
        // separately.
        if (!area.contains(corner) || width < smallest.width() || height < smallest.height())
            return std::nullopt;
        return QRect(corner, QSize(width, height));
    };
    if (const auto place = overTheRest(main))
        return { main, *place };
    if (mainMayMove) {
        const QRect corner(area.topLeft(), main.size());
        if (const auto place = overTheRest(corner))
            return { corner, *place };
    }
    // Last resort: this may cover the `clear` part too.
    return { main, asToday };
}
