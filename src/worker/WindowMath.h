#pragma once

// The borderless window's arithmetic, without widgets: one step of a handle resize.

#include <QPointF>
#include <QRect>

#include <algorithm>

namespace WindowMath {

// Resize modes: which handle is being dragged.
enum ResizeMode { kNone = 0, kLeft = 10, kRight = 20, kTop = 30, kCorner = 40 };

// One polling step of a resize: the window's new bounds for the cursor at `cursor` (logical
// pixels) with the grab offset taken off both axes (the corner uses its one horizontal offset
// for both). Distances are truncated toward zero. `minimum` keeps the window from shrinking
// below the size its screens need.
QRect ResizeStep(int mode, const QRect& bounds, QPointF cursor, int grabOffset, QSize minimum = {0, 0});

}  // namespace WindowMath
