/*
 * Places windows by pure rectangle arithmetic: CompanionPlace tries the sides of the main window
 * in a fixed order and passes each candidate through KeptInside, which shifts it but never resizes
 * it.
 */
#include "ui/WindowPlacement.h"

#include <algorithm>

QRect KeptInside(QRect wanted, const QRect& area)
{
    // QRect's right() and bottom() are the last pixel inside, hence the + 1.
    wanted.moveLeft(std::max(area.left(), std::min(wanted.left(), area.right() - wanted.width() + 1)));
    // The outer max runs last, so the top edge wins when the window is too tall.
    wanted.moveTop(std::max(area.top(), std::min(wanted.top(), area.bottom() - wanted.height() + 1)));
    return wanted;
}

QRect CompanionPlace(const QRect& main, QSize preferred, QSize smallest, const QRect& area)
{
    // The smallest size is applied last, so it holds even on a smaller area.
    const QSize size = preferred.boundedTo(area.size()).expandedTo(smallest);
    // Both edges are inclusive, so the difference is the free pixel count: 999 - 699 leaves 300
    // columns, 700 to 999.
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
