/*
 * Computes a window's next bounds from the cursor during a handle drag, keeping the edges opposite
 * the handle fixed; it holds no state, so each call starts from the bounds passed in.
 */
#include "WindowMath.h"

namespace WindowMath {

QRect ResizeStep(int mode, const QRect& bounds, QPointF cursor, int grabOffset, QSize minimum) {
    double x = cursor.x();
    double y = cursor.y();
    if (grabOffset != 0) {
        x -= grabOffset;
        y -= grabOffset;
    }
    int left = bounds.x();
    int top = bounds.y();
    int width = bounds.width();
    int height = bounds.height();
    switch (mode) {
        case kLeft: {
            // With left 100, width 300 and minimum 200, a cursor at 250 gives d = 150, capped to
            // 100: left 200, width 200, right edge still 400.
            int d = static_cast<int>(x - left);
            d = std::min(d, width - minimum.width());  // the right edge stays where it is
            left += d;
            width -= d;
            break;
        }
        case kRight:
            // left + width is the edge just past the last pixel; QRect::right() would be one less.
            width = std::max(minimum.width(), width + static_cast<int>(x - (left + width)));
            break;
        case kTop: {
            int d = static_cast<int>(y - top);
            d = std::min(d, height - minimum.height());
            top += d;
            height -= d;
            break;
        }
        case kCorner: {
            const int dx = static_cast<int>(x - (left + width));
            const int dy = static_cast<int>(y - (top + height));
            width = std::max(minimum.width(), width + dx);
            height = std::max(minimum.height(), height + dy);
            break;
        }
        default:
            break;
    }
    return {left, top, width, height};
}

}  // namespace WindowMath
