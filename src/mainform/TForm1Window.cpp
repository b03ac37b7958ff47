// The borderless window: fade-in and slide-in, dragging by the screen backgrounds, the resize
// handles, maximise and restore, the close buttons, and the relayout that keeps the chat screen
// in step with the window's size.
#include <QCheckBox>
#include <QLinearGradient>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QStackedWidget>
#include <QVariantAnimation>

#include "Pictures.h"
#include "TForm1.h"
#include "worker/WindowMath.h"

QString GreetingText = QStringLiteral("すみません！寝坊しましあ💦\n朝ごはんのおかずください！");
QString GreetingShown;

namespace {
// QColor built from an RGB number ignores the top byte, so the handles are opaque whatever stands
// there.
const QColor kHandleFill(0xFFCDF0EF);
}

// Needs the chat page, Rectangle6 and the close icon's parent to exist already. The handles are
// children of the chat page, so the window can be resized by them only while that page shows. They
// get a size here but no position.
void TForm1::BuildWindowFrame() {
    QWidget* chat = TabItem[kChat];
    Rectangle7 = new GradientRect(chat, GradientSpec::Solid(kHandleFill));
    Rectangle7->resize(9, 257);
    Rectangle7->setCursor(Qt::SizeHorCursor);
    Rectangle8 = new GradientRect(chat, GradientSpec::Solid(kHandleFill));
    Rectangle8->resize(9, 257);
    Rectangle8->setCursor(Qt::SizeHorCursor);
    Rectangle9 = new GradientRect(chat, GradientSpec::Solid(kHandleFill));
    Rectangle9->resize(273, 9);
    Rectangle9->setCursor(Qt::SizeVerCursor);
    Rectangle17 = new GradientRect(chat, GradientSpec::Solid(kHandleFill));
    Rectangle17->resize(18, 20);
    Rectangle17->setCursor(Qt::SizeFDiagCursor);
    for (GradientRect* handle : {Rectangle7, Rectangle8, Rectangle9, Rectangle17}) {
        handle->SetCornerRadius(3);
        handle->installEventFilter(this);
    }
    Image14 = MakeImage(chat, {16, 16, 25, 25}, Pictures::CloseIcon, true);
    ConnectCloseButton(Image14);

    // The screens' backgrounds (and the design-size areas over them) drag the window; the
    // starting screen's does not.
    for (QWidget* area : std::initializer_list<QWidget*>{Rectangle1, Rectangle2, Rectangle4, Rectangle6,
                                                         pageContent_[kSplash], pageContent_[kNotices],
                                                         pageContent_[kDownload]}) {
        // An area that has not been built is skipped, so it simply does not drag the window.
        if (area != nullptr) area->installEventFilter(this);
    }
    connect(Rectangle6, &GradientRect::doubleClicked, this, &TForm1::Rectangle6DblClick);

    connect(&Timer4, &QTimer::timeout, this, &TForm1::Timer4Timer);
    connect(&Timer5, &QTimer::timeout, this, &TForm1::Timer5Timer);
    connect(&Timer7, &QTimer::timeout, this, &TForm1::Timer7Timer);
    connect(&FrameResponsiveTimer, &QTimer::timeout, this, &TForm1::FrameResponsiveTimerTimer);
}

// Every button passed here shares the Image5 handlers, and with them the one Image5Tag that
// remembers whether the pointer is over a close button.
void TForm1::ConnectCloseButton(ImageControl* button) {
    button->SetOpacity(0.6);
    connect(button, &ImageControl::clicked, this, &TForm1::Image5Click);
    connect(button, &ImageControl::hovered, this, [this](bool inside) {
        if (inside) {
            Image5MouseMove();
        } else {
            Image5MouseLeave();
        }
    });
}

// Routes presses on backgrounds and handles; positions are taken in window coordinates.
bool TForm1::WindowEventFilter(QObject* watched, QEvent* event) {
    // The result is false on every path, so the watched widget still handles the event itself;
    // Rectangle6 depends on that for its double click.
    const auto type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease) {
        return false;
    }
    auto* widget = qobject_cast<QWidget*>(watched);
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (widget == nullptr) return false;
    const QPointF inWidget = mouse->position();
    if (type == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton) {
        if (watched == Rectangle7)
            Rectangle7MouseDown(inWidget);
        else if (watched == Rectangle8)
            Rectangle8MouseDown(inWidget);
        else if (watched == Rectangle9)
            Rectangle9MouseDown(inWidget);
        else if (watched == Rectangle17)
            Rectangle17MouseDown(inWidget);
        else
            Rectangle1MouseDown(QPointF(widget->mapTo(this, inWidget.toPoint())));
        return false;
    }
    // A resize takes nothing from move or release events: once a handle is pressed, Timer7Timer
    // polls the pointer and the button instead.
    if (watched == Rectangle7 || watched == Rectangle8 || watched == Rectangle9 || watched == Rectangle17) {
        return false;
    }
    if (type == QEvent::MouseMove) Rectangle1MouseMove(QPointF(widget->mapTo(this, inWidget.toPoint())));
    if (type == QEvent::MouseButtonRelease) Rectangle1MouseUp();
    return false;
}

void TForm1::showEvent(QShowEvent* event) {
    // Only the first show centres the window; a later one leaves it where the user put it. With a
    // free area of 1920 x 1040 at the origin, whose centre is (959, 519), an 800 x 600 window goes
    // to (559, 219).
    if (!placed_) {
        placed_ = true;
        if (const QScreen* screen = this->screen()) {
            const QRect area = screen->availableGeometry();
            move(area.center() - QPoint(width() / 2, height() / 2));
        }
        FormPaint();
    }
    QWidget::showEvent(event);
}

void TForm1::FormPaint() {
    // Invisible until the fade-in has begun.
    if (Timer4.Tag == 0) {  // the fade-in has not begun
        WindowAlpha = 0;
        Platform::SetWindowAlpha(this, 0);
    }
}

void TForm1::paintEvent(QPaintEvent*) {
    // The form's own fill, seen only where no screen covers it.
    QPainter p(this);
    // The gradient runs upwards, from purple at the bottom edge to white at the top.
    QLinearGradient fill(0, height(), 0, 0);
    fill.setColorAt(0, QColor(0xFF53178A));
    fill.setColorAt(1, Qt::white);
    p.fillRect(rect(), fill);
}

void TForm1::resizeEvent(QResizeEvent* event) {
    FitScreensToWindow();
    FrameResponsiveTimer.Enable();  // relayout until the size holds still again
    QWidget::resizeEvent(event);
}

void TForm1::FitScreensToWindow() {
    // Both the resize event and the layout timer call this, so a repeated call at an unchanged
    // size must cost next to nothing.
    if (Rectangle3->size() == size() && Rectangle6->size() == size()) return;
    Rectangle3->setGeometry(rect());
    TabControl1->setGeometry(rect());
    for (GradientRect* background :
         {Rectangle1, Rectangle2, Rectangle4, Rectangle5, Rectangle6, Rectangle15}) {
        if (background != nullptr) background->setGeometry(rect());
    }
    for (QWidget* content : pageContent_) {
        if (content != nullptr) {
            // The content keeps its design size and is centred: a window 200 pixels wider than the
            // design leaves 100 on each side, and a narrower one gives a negative offset that
            // crops both sides alike.
            content->move((width() - kDesignWidth) / 2, (height() - kDesignHeight) / 2);
        }
    }
}

// Timer4.Tag is the fade's counter as well as the alpha. The tick after it reaches or passes
// kFullAlpha stops the timer and sets exactly kFullAlpha.
void TForm1::Timer4Timer() {
    if (Timer4.Tag < kFullAlpha) {
        Timer4.Tag += kFadeInStep;
        WindowAlpha = Timer4.Tag;
    } else {
        Timer4.Disable();
        WindowAlpha = kFullAlpha;
    }
    Platform::SetWindowAlpha(this, WindowAlpha);
}

// Slides the window down one pixel a tick. Counting from a Tag of 0, the tick that finds 9 is the
// last, which makes ten pixels in all.
void TForm1::Timer5Timer() {
    move(x(), y() + 1);
    const int before = Timer5.Tag;
    Timer5.Tag = before + 1;
    if (before >= 9) Timer5.Disable();
}

void TForm1::Rectangle1MouseDown(QPointF at) {
    Dragging = true;
    DragStartX = static_cast<int>(at.x());
    DragStartY = static_cast<int>(at.y());
}

// The position is relative to the window, which follows the pointer, so the difference from the
// grab point is the step still to go. Grabbed at x 100 and now at 107, a window at 300 moves to
// 307, which puts the pointer back over 100.
void TForm1::Rectangle1MouseMove(QPointF at) {
    if (!Dragging) return;
    move(static_cast<int>(x() + at.x() - DragStartX), y());
    move(x(), static_cast<int>(y() + at.y() - DragStartY));
}

void TForm1::Rectangle1MouseUp() {
    Dragging = false;
}

// Only endless animations (loop count -1) are touched. One that was stopped stays stopped, because
// only a paused one is resumed and only a running one is paused.
void TForm1::PauseHiddenAnimations(int shownScreen) {
    for (int screen = 0; screen < kScreenCount; ++screen) {
        for (QVariantAnimation* animation : TabItem[screen]->findChildren<QVariantAnimation*>()) {
            if (animation->loopCount() != -1) continue;  // one-shot fades run to their end
            if (screen == shownScreen) {
                if (animation->state() == QAbstractAnimation::Paused) animation->resume();
            } else if (animation->state() == QAbstractAnimation::Running) {
                animation->pause();
            }
        }
    }
}

// The offset is the pointer's distance from the window's left edge, kept so that the edge does not
// jump to the pointer. A handle at x 4 pressed 3 pixels in gives 7.
void TForm1::Rectangle7MouseDown(QPointF at) {
    ResizeMode = WindowMath::kLeft;
    ResizeGrabOffset = static_cast<int>(Rectangle7->x() + at.x());
    Timer7.Enable();
}

void TForm1::Rectangle8MouseDown(QPointF at) {
    ResizeMode = WindowMath::kRight;
    // Measured from the right edge, hence negative: at width 1000, a handle at x 988 pressed 5
    // pixels in gives -(1000 - 993) = -7.
    ResizeGrabOffset = static_cast<int>(-(Rectangle6->width() - (Rectangle8->x() + at.x())));
    Timer7.Enable();
}

void TForm1::Rectangle9MouseDown(QPointF at) {
    ResizeMode = WindowMath::kTop;
    ResizeGrabOffset = static_cast<int>(Rectangle9->y() + at.y());
    Timer7.Enable();
}

void TForm1::Rectangle17MouseDown(QPointF at) {
    ResizeMode = WindowMath::kCorner;
    // For the corner, only the horizontal distance from the right edge is recorded.
    ResizeGrabOffset = static_cast<int>(-(Rectangle6->width() - (Rectangle17->x() + at.x())));
    Timer7.Enable();
}

// One step of a handle resize. Polling keeps it going when the pointer has left the small handle.
// CursorSource and ButtonSource, when set, replace the platform's readings.
void TForm1::Timer7Timer() {
    if (ResizeMode == WindowMath::kNone) return;
    const QPointF cursor =
        Platform::LogicalCursor(CursorSource ? CursorSource() : Platform::ReadCursor(this));
    const bool pressed = ButtonSource ? ButtonSource() : Platform::LeftButtonDown();
    if (pressed) {
        // The new geometry is worked out from the current one at each tick, and a changed size
        // leads through resizeEvent to the relayout timer.
        setGeometry(WindowMath::ResizeStep(ResizeMode, geometry(), cursor, ResizeGrabOffset, minimumSize()));
    } else {
        AddLog(QStringLiteral("Mouse"), QStringLiteral("Mouse Left Release"));
        ResizeMode = WindowMath::kNone;
        Timer7.Disable();
    }
}

void TForm1::FrameResponsiveTimerTimer() {
    FitScreensToWindow();  // a hidden window gets its resize events late
    // The size is read after the fit above, so the comparison below uses the window's current
    // size. After a resize from 800 to 900 wide, the first tick sees a change and relays the
    // bubbles; the next finds 900 again and stops the timer.
    const int w = Rectangle6->width();
    const int h = Rectangle6->height();
    LayoutChatScreen();
    const bool changed = w != LastFrameWidth || h != LastFrameHeight;
    if (changed && BubblePoolsReady()) Chat->Relayout(true);
    LastFrameWidth = w;
    LastFrameHeight = h;
    // A window whose size holds still needs no relayout: the timer rests until the next resize
    // (so an idle window does not wake 50 times a second for nothing).
    if (!changed) FrameResponsiveTimer.Disable();
}

void TForm1::Rectangle6DblClick() {
    // Ends any drag, so that pointer movement after the double click does not shift the window.
    Dragging = false;
    // The toggle goes by FormTag, not by the window's actual state. Only the maximised bit is
    // changed; the other state flags are kept.
    if (FormTag == kMaximisedByDoubleClick) {
        FormTag = kRestored;
        setWindowState(windowState() & ~Qt::WindowMaximized);
    } else {
        FormTag = kMaximisedByDoubleClick;
        setWindowState(windowState() | Qt::WindowMaximized);
    }
}

void TForm1::Image5Click() {
    // Goes through closeEvent, which stops the server and lets a running turn finish before the
    // window goes.
    close();
}

void TForm1::Image5MouseMove() {
    // The tag makes the line start once per visit, however many hover reports arrive while the
    // pointer stays over the button.
    if (Image5Tag == kPointerAway) RestartGreeting(QStringLiteral("閉じるんですか。。。"));
    Image5Tag = kPointerOver;
}

void TForm1::Image5MouseLeave() {
    // The parting line needs an earlier entry, so a leave without one changes nothing on screen.
    if (Image5Tag == kPointerOver) RestartGreeting(QStringLiteral("閉じられるかとおもったぜ"));
    Image5Tag = kPointerAway;
}
