#include "WindowPlatform.h"

#include <QCursor>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QUrl>
#include <QWidget>

#ifdef _WIN32
#include "platform/Win32Native.h"
#else
#include <QSoundEffect>
#endif

namespace Platform {

void SetWindowAlpha(QWidget* window, int alpha) {
    // Qt makes the window layered (Windows) or sets the compositor's opacity (X11, Wayland).
    window->setWindowOpacity(qBound(0, alpha, 255) / 255.0);
}

CursorReading ReadCursor(QWidget* window) {
#ifdef _WIN32
    long x = 0;
    long y = 0;
    Native::CursorPosition(x, y);
    const unsigned dpi = Native::WindowDpi(reinterpret_cast<HWND>(window->winId()));
    return {QPointF(x, y), static_cast<double>(dpi)};
#else
    Q_UNUSED(window);
    return {QPointF(QCursor::pos()), 96.0};  // Qt reports logical pixels
#endif
}

QPointF LogicalCursor(const CursorReading& reading) {
    const double scale = reading.dpi / 96.0;
    return {reading.position.x() / scale, reading.position.y() / scale};
}

bool LeftButtonDown() {
#ifdef _WIN32
    return Native::PrimaryButtonDown();
#else
    return (QGuiApplication::mouseButtons() & Qt::LeftButton) != 0;
#endif
}

namespace {

#ifdef _WIN32
class WinSoundPlayer : public SoundPlayer {
public:
    bool Play(const QString& path) override {
        // An asynchronous play answers before it reads the file, so a missing one is found here.
        if (!QFileInfo(path).isFile()) return false;
        return Native::PlaySoundFile(
            QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()).toStdWString());
    }
};
#else
class QtSoundPlayer : public SoundPlayer {
public:
    bool Play(const QString& path) override {
        if (!QFileInfo(path).isFile()) return false;
        const QUrl url = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath());
        if (effect_.source() != url) effect_.setSource(url);
        if (effect_.status() == QSoundEffect::Error) return false;
        effect_.stop();  // a new play starts the sample from its beginning
        effect_.play();
        return true;
    }

private:
    QSoundEffect effect_;
};
#endif

}  // namespace

std::unique_ptr<SoundPlayer> MakeSoundPlayer() {
#ifdef _WIN32
    return std::make_unique<WinSoundPlayer>();
#else
    return std::make_unique<QtSoundPlayer>();
#endif
}

}  // namespace Platform
