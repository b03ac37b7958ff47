#pragma once

// Small controls the form is built from: a timer with a state tag, a gradient rectangle, a
// picture, and a clickable label. Opacity and position are properties so animations can
// drive them.

#include <QColor>
#include <QHash>
#include <QLabel>
#include <QMetaMethod>
#include <QPixmap>
#include <QPointF>
#include <QTimer>
#include <QWidget>

#include <functional>

class QVariantAnimation;

// A timer whose Tag carries the state of the sequence it drives. Enable() leaves a running
// timer alone (it does not restart the interval); Disable() stops it.
class TagTimer : public QTimer {
    Q_OBJECT

public:
    explicit TagTimer(QObject* parent = nullptr, int intervalMs = 1000, int tag = 0);
    void Enable() {
        if (!isActive()) start();
    }
    void Disable() { stop(); }
    bool Enabled() const { return isActive(); }
    int Tag = 0;
};

// A linear gradient: colours at offsets, with start and stop points in unit coordinates of the
// painted rectangle.
struct GradientSpec {
    QColor color0;
    QColor color1;
    QPointF start{0.5, 0};
    QPointF stop{0.5, 1};
    qreal offset0 = 0;
    qreal offset1 = 1;

    static GradientSpec Solid(QColor c) { return {c, c}; }
    GradientSpec Blend(const GradientSpec& to, qreal t) const;
};

// A widget with a click: a left press and release on it. While something handles its clicks
// (ReportsClicks), it keeps the left button's press and release to itself: passed on, the
// release would also reach a clickable control underneath (an icon on a button) and run a
// second handler, and the press would start dragging the window. A widget whose clicks nobody
// handles passes both on.
class ClickableWidget : public QWidget {
    Q_OBJECT

public:
    explicit ClickableWidget(QWidget* parent = nullptr) : QWidget(parent) {}
    bool ReportsClicks() const {
        return isSignalConnected(QMetaMethod::fromSignal(&ClickableWidget::clicked));
    }

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    // Enter, Return or Space press a control that has the keyboard focus, as a click does.
    void keyPressEvent(QKeyEvent* event) override;
};

// A rectangle filled with a linear gradient, with rounded corners, an optional stroke and an
// opacity. It can loop between two gradients (auto-reversing) like an animated background.
class GradientRect : public ClickableWidget {
    Q_OBJECT
    Q_PROPERTY(qreal opacity READ Opacity WRITE SetOpacity)

public:
    explicit GradientRect(QWidget* parent = nullptr, GradientSpec fill = {});

    void SetFill(const GradientSpec& fill);
    const GradientSpec& Fill() const { return fill_; }
    // Loops the fill from its current gradient to `to` and back, `durationMs` each way.
    void AnimateFillTo(const GradientSpec& to, int durationMs);
    void SetStroke(const GradientSpec& stroke, qreal width);
    void SetCornerRadius(qreal radius);
    qreal Opacity() const { return opacity_; }
    void SetOpacity(qreal opacity);

signals:
    void doubleClicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    GradientSpec fill_;
    GradientSpec from_;
    GradientSpec to_;
    QVariantAnimation* fillAnimation_ = nullptr;
    GradientSpec stroke_;
    qreal strokeWidth_ = 0;
    qreal radius_ = 0;
    qreal opacity_ = 1;
};

// A picture scaled to the control's size, with opacity and a click. The picture is drawn by a
// painter function at the device's pixel ratio, so it stays crisp on HiDPI screens; or it
// comes from a pixmap.
class ImageControl : public ClickableWidget {
    Q_OBJECT
    Q_PROPERTY(qreal opacity READ Opacity WRITE SetOpacity)
    Q_PROPERTY(qreal posX READ PosX WRITE SetPosX)
    Q_PROPERTY(qreal posY READ PosY WRITE SetPosY)

public:
    using Painter = std::function<void(QPainter&, const QSizeF&)>;

    explicit ImageControl(QWidget* parent = nullptr);
    void SetPainter(Painter painter);
    void SetPixmap(const QPixmap& pixmap);
    qreal Opacity() const { return opacity_; }
    void SetOpacity(qreal opacity);
    qreal PosX() const { return x(); }
    void SetPosX(qreal x) { move(qRound(x), y()); }
    qreal PosY() const { return y(); }
    void SetPosY(qreal y) { move(x(), qRound(y)); }
    void SetHandCursor() { setCursor(Qt::PointingHandCursor); }
    int Tag = 0;

signals:
    void hovered(bool inside);

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    Painter painter_;
    QPixmap pixmap_;
    QPixmap painted_;  // the painter's picture at the current size and pixel ratio
    qreal opacity_ = 1;
};

// A label whose text fades: it paints its text at its own opacity, so it needs no graphics
// effect (which cannot be nested inside the screens' fade).
class FadeLabel : public QLabel {
    Q_OBJECT
    Q_PROPERTY(qreal opacity READ Opacity WRITE SetOpacity)

public:
    using QLabel::QLabel;
    qreal Opacity() const { return opacity_; }
    void SetOpacity(qreal opacity);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal opacity_ = 1;
};

// A label that reports clicks; with the keyboard focus, Enter, Return or Space click it too.
class ClickLabel : public QLabel {
    Q_OBJECT

public:
    using QLabel::QLabel;

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

// Whether a key presses a focused control: Enter, Return or Space without Ctrl or Alt.
bool IsPressKey(const QKeyEvent* event);

// The ring that shows which control has the keyboard focus: a dark and a white line just inside
// the control's edge (visible on light and dark backgrounds alike), drawn by an overlay that
// follows the focus among the watched controls. One overlay serves every control, whatever it
// is (an icon, a text box, a list), and takes no clicks.
class FocusRing : public QWidget {
    Q_OBJECT

public:
    explicit FocusRing(QWidget* window);
    ~FocusRing() override;
    // Draws the ring on `control` while it has the focus, with rounded corners of `radius`.
    void Watch(QWidget* control, qreal radius);
    // The control the ring is drawn on; none while the focus is elsewhere.
    QWidget* Target() const { return target_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Follow(QWidget* focused);
    void Place();

    QHash<QWidget*, qreal> radius_;
    QWidget* target_ = nullptr;
    QMetaObject::Connection focusWatch_;
};

// Fades a widget and everything on it from `from` to `to` opacity over `durationMs`, linearly,
// starting at once. Returns the opacity effect that carries the fade.
class QGraphicsOpacityEffect;
QGraphicsOpacityEffect* FadeWidget(QWidget* widget, qreal from, qreal to, int durationMs);

// A label with a fixed pixel font size and colour at a design position.
QLabel* MakeLabel(QWidget* parent, const QString& text, QRect geometry, int pixelSize, QColor color,
                  Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter);

// A picture control at its design position, drawn by `painter`.
ImageControl* MakeImage(QWidget* parent, QRect geometry, ImageControl::Painter painter, bool hand = false);

// A gradient background filling a page of the given size.
GradientRect* MakeBackground(QWidget* page, const GradientSpec& fill, QSize size);

// A label at its design position that is at least as wide as its text, so large Japanese text
// is never cut off; it grows to the right, to both sides or to the left as it is aligned.
QLabel* MakeTextLabel(QWidget* parent, const QString& text, QRect geometry, int pixelSize, QColor color,
                      Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter);

// A float animation of `property` on `target` that starts at once: linear, optionally looping
// forever and auto-reversing (forward then back, `durationMs` each way). Owned by `owner`.
QVariantAnimation* StartFloatAnimation(QObject* owner, QObject* target, const QByteArray& property,
                                       qreal from, qreal to, int durationMs, bool loop, bool autoReverse);
