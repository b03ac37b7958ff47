#pragma once

// The window and input services the borderless main window needs from the platform: window
// alpha, the global cursor and the left mouse button, and a voice sample player. Win32 calls
// on Windows, Qt elsewhere.

#include <QPointF>
#include <QRect>
#include <QString>

#include <memory>

class QWidget;

namespace Platform {

// Sets the whole window's opacity, 0 to 255.
void SetWindowAlpha(QWidget* window, int alpha);

// The global cursor position as the platform reports it, with the DPI it is measured in: 96
// when the position is already in logical pixels.
struct CursorReading {
    QPointF position;
    double dpi = 96;
};
CursorReading ReadCursor(QWidget* window);

// The cursor position in logical pixels: divided by dpi / 96.
QPointF LogicalCursor(const CursorReading& reading);

// Whether the left (primary) mouse button is down right now.
bool LeftButtonDown();

// Plays short sound files asynchronously; a new play cuts off the one still playing. Returns
// false when the file cannot be played (missing or broken); the caller decides what to say.
class SoundPlayer {
public:
    virtual ~SoundPlayer() = default;
    virtual bool Play(const QString& path) = 0;
};
std::unique_ptr<SoundPlayer> MakeSoundPlayer();

}  // namespace Platform
