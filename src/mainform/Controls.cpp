/*
 * Implements the form's building blocks: painted rectangles and pictures, labels, a focus overlay,
 * and helpers that create and animate them. Left clicks on ClickableWidget, its subclasses and
 * ClickLabel go through the same two helpers, and key presses through IsPressKey. Appearance lives
 * in plain fields: a setter stores a value and calls update(), and the next paintEvent reads it,
 * which is how an animated opacity reaches the screen. FocusRing is driven by the application's
 * focus changes, which lead through Follow to Place; its event filter calls Place again when the
 * focused control moves, resizes, shows or hides.
 */
#include "Controls.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QVariantAnimation>

TagTimer::TagTimer(QObject* parent, int intervalMs, int tag) : QTimer(parent), Tag(tag) {
    // Sets the interval without starting the timer; it first fires one interval after Enable().
    setInterval(intervalMs);
}

namespace {

QColor BlendColor(const QColor& a, const QColor& b, qreal t) {
    // Mixes each channel linearly, alpha included: red 0.2 towards 0.6 at t 0.25 gives 0.3. A t
    // from 0 to 1 keeps the result between the two colours.
    return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t, a.greenF() + (b.greenF() - a.greenF()) * t,
                            a.blueF() + (b.blueF() - a.blueF()) * t,
                            a.alphaF() + (b.alphaF() - a.alphaF()) * t);
}

QLinearGradient MakeGradient(const GradientSpec& gradient, const QRectF& rect) {
    // Maps unit coordinates onto the rectangle: with left 10 and width 200, an x of 0.5 becomes
    // 110.
    QLinearGradient g(
        rect.left() + gradient.start.x() * rect.width(), rect.top() + gradient.start.y() * rect.height(),
        rect.left() + gradient.stop.x() * rect.width(), rect.top() + gradient.stop.y() * rect.height());
    g.setColorAt(gradient.offset0, gradient.color0);
    g.setColorAt(gradient.offset1, gradient.color1);
    return g;
}

// Click handling shared by the clickable controls (see ClickableWidget). Each returns true when
// the event was used.
bool HandleClickPress(QMouseEvent* event, bool reportsClicks) {
    // On false the caller hands the event to its base class, which leaves it to the parent widget.
    if (!reportsClicks || event->button() != Qt::LeftButton) return false;
    event->accept();
    return true;
}

// Takes the signal as a callback because ClickableWidget and ClickLabel each declare their own
// clicked().
bool HandleClickRelease(QWidget* control, QMouseEvent* event, bool reportsClicks,
                        const std::function<void()>& emitClicked) {
    if (!reportsClicks || event->button() != Qt::LeftButton) return false;
    event->accept();
    // A press that moved off the control before the release is no click.
    if (control->rect().contains(event->position().toPoint())) emitClicked();
    return true;
}

}  // namespace

void ClickableWidget::mousePressEvent(QMouseEvent* event) {
    // ReportsClicks() is asked at each event, so connecting or disconnecting a handler takes
    // effect from the next press.
    if (!HandleClickPress(event, ReportsClicks())) QWidget::mousePressEvent(event);
}

void ClickableWidget::mouseReleaseEvent(QMouseEvent* event) {
    if (!HandleClickRelease(this, event, ReportsClicks(), [this] { emit clicked(); }))
        QWidget::mouseReleaseEvent(event);
}

void ClickableWidget::keyPressEvent(QKeyEvent* event) {
    if (!ReportsClicks() || !IsPressKey(event)) return QWidget::keyPressEvent(event);
    event->accept();
    // A held key counts as one click. Its repeats are still accepted above, so they do not travel
    // on to the parent.
    if (!event->isAutoRepeat()) emit clicked();
}

bool IsPressKey(const QKeyEvent* event) {
    const int key = event->key();
    // Shift is not excluded, so Shift+Space presses the control too.
    return (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) &&
           !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier));
}

FocusRing::FocusRing(QWidget* window) : QWidget(window) {
    // The overlay covers the focused control completely; without this it would take the mouse
    // events meant for that control.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    hide();
    // The overlay moves to the parent of the focused control, which stays inside `window`.
    focusWatch_ = connect(qApp, &QApplication::focusChanged, this,
                          [this](QWidget*, QWidget* now) { Follow(radius_.contains(now) ? now : nullptr); });
}

FocusRing::~FocusRing() {
    // Disconnected by hand because members such as radius_ are gone before the base destructors
    // run, and a focus change during those would still reach the lambda.
    disconnect(focusWatch_);
    if (target_ != nullptr) target_->removeEventFilter(this);
}

void FocusRing::Watch(QWidget* control, qreal radius) {
    radius_.insert(control, radius);
    // When destroyed is emitted the control is no longer a QWidget, so its pointer serves just as
    // a key and for comparison. Dropping the entry also keeps a later widget at the same address
    // from inheriting the radius.
    connect(control, &QObject::destroyed, this, [this, control] {
        radius_.remove(control);
        if (target_ == control) {
            target_ = nullptr;
            hide();
        }
    });
    // A control that already has the focus will cause no further focus change, so the ring is put
    // on it now.
    if (control->hasFocus()) Follow(control);
}

void FocusRing::Follow(QWidget* focused) {
    // The filter leaves the old target first, so a single control at a time reports its moves to
    // the ring.
    if (target_ != nullptr) target_->removeEventFilter(this);
    target_ = focused;
    if (target_ == nullptr) {
        hide();
        return;
    }
    target_->installEventFilter(this);
    // geometry() is relative to the parent, so the ring must be a sibling of its target for the
    // coordinates to match. setParent() also hides the ring; Place() makes it visible again.
    if (parentWidget() != target_->parentWidget()) setParent(target_->parentWidget());
    Place();
}

void FocusRing::Place() {
    if (target_ == nullptr) return;
    setGeometry(target_->geometry());
    raise();
    setVisible(target_->isVisible());
    // A new target can have the same geometry but another corner radius, so a repaint is requested
    // in any case.
    update();
}

bool FocusRing::eventFilter(QObject* watched, QEvent* event) {
    if (watched == target_) {
        switch (event->type()) {
            case QEvent::Move:
            case QEvent::Resize:
            case QEvent::Show:
            case QEvent::Hide:
                Place();
                break;
            default:
                break;
        }
    }
    // The filter just observes: the target still gets its events.
    return QWidget::eventFilter(watched, event);
}

void FocusRing::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(Qt::NoBrush);
    const qreal radius = radius_.value(target_, 4);
    // A 2 pixel pen is centred on its path, so an inset of 1 covers pixels 0 to 2 from the edge
    // and the white line's inset of 3 covers 2 to 4. The lines touch without overlapping. The
    // inner radius is 2 smaller to stay parallel, and stops at 0.
    p.setPen(QPen(QColor(0xFF102A5C), 2));
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), radius, radius);
    p.setPen(QPen(Qt::white, 2));
    p.drawRoundedRect(QRectF(rect()).adjusted(3, 3, -3, -3), qMax<qreal>(0, radius - 2),
                      qMax<qreal>(0, radius - 2));
}

GradientSpec GradientSpec::Blend(const GradientSpec& to, qreal t) const {
    GradientSpec out;
    out.color0 = BlendColor(color0, to.color0, t);
    out.color1 = BlendColor(color1, to.color1, t);
    out.start = start + (to.start - start) * t;
    out.stop = stop + (to.stop - stop) * t;
    out.offset0 = offset0 + (to.offset0 - offset0) * t;
    out.offset1 = offset1 + (to.offset1 - offset1) * t;
    return out;
}

GradientRect::GradientRect(QWidget* parent, GradientSpec fill) : ClickableWidget(parent), fill_(fill) {}

void GradientRect::SetFill(const GradientSpec& fill) {
    fill_ = fill;
    update();
}

void GradientRect::AnimateFillTo(const GradientSpec& to, int durationMs) {
    // The loop starts from the fill shown now; if an earlier loop is running, that is its current
    // mixture.
    from_ = fill_;
    to_ = to;
    // Two animations would both write fill_, so the previous one goes first; deleting null on the
    // first call does nothing.
    delete fillAnimation_;
    fillAnimation_ = new QVariantAnimation(this);
    fillAnimation_->setStartValue(0.0);
    // One cycle runs 0, 1, 0 over twice the duration: with durationMs 3000 the target gradient is
    // reached at 3000 ms and the start again at 6000 ms.
    fillAnimation_->setKeyValueAt(0.5, 1.0);
    fillAnimation_->setEndValue(0.0);
    fillAnimation_->setDuration(durationMs * 2);
    fillAnimation_->setLoopCount(-1);
    connect(fillAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        // fill_ advances even while the control is hidden, and a value given to SetFill during the
        // loop lasts until the next step.
        fill_ = from_.Blend(to_, v.toReal());
        if (isVisible()) update();
    });
    fillAnimation_->start();
}

void GradientRect::SetStroke(const GradientSpec& stroke, qreal width) {
    stroke_ = stroke;
    strokeWidth_ = width;
    update();
}

void GradientRect::SetCornerRadius(qreal radius) {
    radius_ = radius;
    update();
}

void GradientRect::SetOpacity(qreal opacity) {
    opacity_ = opacity;
    update();
}

void GradientRect::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(opacity_);
    // The pen straddles its path, so half the stroke width is taken off each side: a stroke of 4
    // insets the shape by 2 and stays inside the widget.
    const qreal inset = strokeWidth_ / 2;
    const QRectF r = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    p.setBrush(MakeGradient(fill_, r));
    if (strokeWidth_ > 0) {
        p.setPen(QPen(QBrush(MakeGradient(stroke_, r)), strokeWidth_));
    } else {
        p.setPen(Qt::NoPen);
    }
    if (radius_ > 0) {
        p.drawRoundedRect(r, radius_, radius_);
    } else {
        p.drawRect(r);
    }
}

void GradientRect::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) emit doubleClicked();
    // The base handler calls mousePressEvent, so the second press is treated like the first. With
    // clicked() connected, a double click emits clicked, doubleClicked, then clicked again.
    QWidget::mouseDoubleClickEvent(event);
}

ImageControl::ImageControl(QWidget* parent) : ClickableWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void ImageControl::SetPainter(Painter painter) {
    painter_ = std::move(painter);
    // Clearing the cached picture forces the next paint to call the new painter even though the
    // size is unchanged.
    painted_ = QPixmap();
    update();
}

void ImageControl::SetPixmap(const QPixmap& pixmap) {
    painter_ = nullptr;  // a picture from a file replaces a drawn one
    painted_ = QPixmap();
    pixmap_ = pixmap;
    update();
}

void ImageControl::SetOpacity(qreal opacity) {
    opacity_ = opacity;
    update();
}

void ImageControl::paintEvent(QPaintEvent*) {
    // A fully transparent picture skips drawing but stays a visible widget, so it can still be
    // hovered and clicked.
    if (opacity_ <= 0) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setOpacity(opacity_);
    if (painter_) {
        // Pictures are static: draw once per size and pixel ratio, then blit.
        const qreal ratio = devicePixelRatioF();
        if (painted_.isNull() || painted_.deviceIndependentSize() != QSizeF(size()) ||
            painted_.devicePixelRatio() != ratio) {
            // The cache is sized in device pixels: a 40 by 40 control at ratio 1.5 gets 60 by 60.
            // Setting the ratio before the painter opens lets painter_ keep drawing in the
            // control's own 40 by 40 units.
            painted_ = QPixmap((QSizeF(size()) * ratio).toSize());
            painted_.setDevicePixelRatio(ratio);
            painted_.fill(Qt::transparent);
            QPainter picture(&painted_);
            picture.setRenderHint(QPainter::Antialiasing);
            picture.setRenderHint(QPainter::TextAntialiasing);
            painter_(picture, QSizeF(size()));
        }
        p.drawPixmap(0, 0, painted_);
    } else if (!pixmap_.isNull()) {
        // Fit the picture into the control, keeping its aspect ratio, centred.
        const QSizeF picture = pixmap_.deviceIndependentSize();
        // A 200 by 100 picture in a 50 by 50 control becomes 50 by 25, placed at (0, 12.5).
        const QSizeF fitted = picture.scaled(QSizeF(size()), Qt::KeepAspectRatio);
        const QPointF at((width() - fitted.width()) / 2, (height() - fitted.height()) / 2);
        // The target rectangle is in logical units, while the source rectangle is in the pixmap's
        // own pixels.
        p.drawPixmap(QRectF(at, fitted), pixmap_, QRectF(QPointF(0, 0), pixmap_.size()));
    }
}

void ImageControl::enterEvent(QEnterEvent* event) {
    emit hovered(true);
    QWidget::enterEvent(event);
}

void ImageControl::leaveEvent(QEvent* event) {
    emit hovered(false);
    QWidget::leaveEvent(event);
}

void FadeLabel::SetOpacity(qreal opacity) {
    opacity_ = opacity;
    update();
}

void FadeLabel::paintEvent(QPaintEvent*) {
    if (opacity_ <= 0) return;
    QPainter p(this);
    p.setOpacity(opacity_);
    p.setFont(font());
    p.setPen(palette().color(QPalette::WindowText));
    // Draws the string directly instead of through QLabel, so markup would appear literally and
    // the label's word wrap setting has no effect.
    p.drawText(contentsRect(), static_cast<int>(alignment()), text());
}

void ClickLabel::mousePressEvent(QMouseEvent* event) {
    // Passing true means a ClickLabel keeps left clicks whether or not anything is connected,
    // unlike ClickableWidget.
    if (!HandleClickPress(event, true)) QLabel::mousePressEvent(event);
}

void ClickLabel::mouseReleaseEvent(QMouseEvent* event) {
    if (!HandleClickRelease(this, event, true, [this] { emit clicked(); })) QLabel::mouseReleaseEvent(event);
}

void ClickLabel::keyPressEvent(QKeyEvent* event) {
    if (!IsPressKey(event)) return QLabel::keyPressEvent(event);
    event->accept();
    if (!event->isAutoRepeat()) emit clicked();
}

QGraphicsOpacityEffect* FadeWidget(QWidget* widget, qreal from, qreal to, int durationMs) {
    // An opacity effect left by an earlier fade is reused. With none, or one of another kind, a
    // new one is installed; the widget owns it and deletes the one it replaces.
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
    if (effect == nullptr) {
        effect = new QGraphicsOpacityEffect(widget);
        widget->setGraphicsEffect(effect);
    }
    // Set before enabling, so the widget does not appear at the opacity where an earlier fade
    // ended.
    effect->setOpacity(from);
    effect->setEnabled(true);
    auto* fade = new QPropertyAnimation(effect, "opacity", widget);
    fade->setStartValue(from);
    fade->setEndValue(to);
    fade->setDuration(durationMs);
    // A widget at full opacity draws without its effect: Qt cannot render an effect inside
    // another one (the screens' fade), so an idle effect must not stay in the way.
    if (to >= 1.0)
        QObject::connect(fade, &QAbstractAnimation::finished, effect,
                         [effect] { effect->setEnabled(false); });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
    return effect;
}

QLabel* MakeLabel(QWidget* parent, const QString& text, QRect geometry, int pixelSize, QColor color,
                  Qt::Alignment alignment) {
    auto* label = new QLabel(text, parent);
    label->setGeometry(geometry);
    // Starts from the label's current font, so the families chosen for the application stay and
    // just the size changes.
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    label->setAlignment(alignment);
    return label;
}

QVariantAnimation* StartFloatAnimation(QObject* owner, QObject* target, const QByteArray& property,
                                       qreal from, qreal to, int durationMs, bool loop, bool autoReverse) {
    auto* animation = new QPropertyAnimation(target, property, owner);
    animation->setStartValue(from);
    // Reversing doubles the duration: with durationMs 500, `to` is reached at 500 ms and `from`
    // again at 1000 ms.
    if (autoReverse) {
        animation->setKeyValueAt(0.5, to);
        animation->setEndValue(from);
        animation->setDuration(durationMs * 2);
    } else {
        animation->setEndValue(to);
        animation->setDuration(durationMs);
    }
    animation->setLoopCount(loop ? -1 : 1);
    // An animation that does not loop deletes itself when it ends, so the returned pointer must
    // not be used after that. A looping one stays until it or its owner is deleted.
    animation->start(loop ? QAbstractAnimation::KeepWhenStopped : QAbstractAnimation::DeleteWhenStopped);
    return animation;
}

ImageControl* MakeImage(QWidget* parent, QRect geometry, ImageControl::Painter painter, bool hand) {
    auto* image = new ImageControl(parent);
    image->setGeometry(geometry);
    image->SetPainter(std::move(painter));
    if (hand) image->SetHandCursor();
    return image;
}

GradientRect* MakeBackground(QWidget* page, const GradientSpec& fill, QSize size) {
    auto* rect = new GradientRect(page, fill);
    // The size is fixed here and does not follow the page. Qt stacks later siblings above earlier
    // ones, so create the background before the page's other controls.
    rect->setGeometry(QRect(QPoint(0, 0), size));
    return rect;
}

QLabel* MakeTextLabel(QWidget* parent, const QString& text, QRect geometry, int pixelSize, QColor color,
                      Qt::Alignment alignment) {
    QLabel* label = MakeLabel(parent, text, geometry, pixelSize, color, alignment);
    // Measured after MakeLabel has set the final font, as a single line, with 4 pixels to spare.
    const int needed = label->fontMetrics().horizontalAdvance(text) + 4;
    if (needed > geometry.width()) {
        const int grow = needed - geometry.width();
        int left = geometry.x();
        // For x 100, width 80 and a needed width of 120, the label grows by 40: its left edge
        // stays at 100 when left-aligned, moves to 80 when centred and to 60 when right-aligned.
        if (alignment & Qt::AlignHCenter) left -= grow / 2;
        if (alignment & Qt::AlignRight) left -= grow;
        label->setGeometry(left, geometry.y(), needed, geometry.height());
    }
    return label;
}
