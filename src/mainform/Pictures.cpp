/*
 * Paints icons, lettering, a title card and a cartoon face with QPainter calls, with no image
 * files. Coordinates are mostly fractions of the box passed in, measured from the painter's
 * current origin, so a caller moves the painter to the box before calling. Simple outlines go
 * through one helper that scales fractional points, and both arrows share one routine. Shapes are
 * painted back to front, so the order of calls within a picture matters. The arrows and Lettering
 * restore the painter, while the others leave their last pen, brush or font set, and Logo also
 * leaves the origin moved.
 */
#include "Pictures.h"

#include <QFont>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainterPath>
#include <QRadialGradient>

namespace Pictures {

namespace {

// A path through points given as fractions of the picture's size; closed when `closed`.
QPainterPath FractionPath(const QSizeF& s, std::initializer_list<QPointF> points, bool closed = true) {
    // Width and height scale separately, so a shape stretches with a box that isn't square: {0.5,
    // 0.25} in a 40 by 20 box lands at (20, 5).
    QPainterPath path;
    for (const QPointF& point : points) {
        const QPointF at(s.width() * point.x(), s.height() * point.y());
        // The first point has to start the subpath, since lineTo on an empty path would draw a
        // line from (0, 0).
        if (path.elementCount() == 0) {
            path.moveTo(at);
        } else {
            path.lineTo(at);
        }
    }
    if (closed) path.closeSubpath();
    return path;
}

// A rounded arrow pointing right inside a circle-free box, white with a soft shadow.
QPainterPath ArrowPath(const QSizeF& s) {
    return FractionPath(
        s,
        {{0.12, 0.38}, {0.55, 0.38}, {0.55, 0.16}, {0.90, 0.50}, {0.55, 0.84}, {0.55, 0.62}, {0.12, 0.62}});
}

// Both directions use the same path and differ only in the painter's transform, which is why the
// state is saved first and restored last.
void DrawArrow(QPainter& p, const QSizeF& s, bool pointLeft) {
    p.save();
    if (pointLeft) {
        // Together these map x to width - x, so the tip at 0.90 of the width lands at 0.10.
        // Scaling without the shift would put the arrow left of the box.
        p.translate(s.width(), 0);
        p.scale(-1, 1);
    }
    const QPainterPath path = ArrowPath(s);
    p.translate(0, s.height() * 0.03);
    p.fillPath(path, QColor(0, 0, 0, 60));
    // Undoes the shadow's downward shift, so that the arrow itself covers all but the shadow's
    // lower rim.
    p.translate(0, -s.height() * 0.03);
    QLinearGradient fill(0, 0, 0, s.height());
    fill.setColorAt(0, QColor(255, 255, 255));
    fill.setColorAt(1, QColor(214, 236, 255));
    p.setPen(QPen(QColor(255, 255, 255, 230), qMax(1.0, s.height() * 0.03), Qt::SolidLine, Qt::RoundCap,
                  Qt::RoundJoin));
    p.setBrush(fill);
    p.drawPath(path);
    p.restore();
}

}  // namespace

void ForwardArrow(QPainter& p, const QSizeF& size) {
    DrawArrow(p, size, false);
}

void BackArrow(QPainter& p, const QSizeF& size) {
    DrawArrow(p, size, true);
}

void CloseIcon(QPainter& p, const QSizeF& s) {
    const qreal d = qMin(s.width(), s.height());
    // Centres the largest square in the box and insets it by one unit a side: a 40 by 32 box gives
    // d = 32 and a 30 wide circle starting at x = 5.
    const QRectF circle((s.width() - d) / 2 + 1, (s.height() - d) / 2 + 1, d - 2, d - 2);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(232, 72, 85));
    p.drawEllipse(circle);
    p.setPen(QPen(Qt::white, d * 0.11, Qt::SolidLine, Qt::RoundCap));
    // The inset counts from the corners of the circle's bounding square, not from its edge. With d
    // = 32 it is 10.24, which keeps the round stroke ends well inside the disc.
    const qreal m = d * 0.32;
    p.drawLine(circle.topLeft() + QPointF(m, m), circle.bottomRight() - QPointF(m, m));
    p.drawLine(circle.topRight() + QPointF(-m, m), circle.bottomLeft() + QPointF(m, -m));
}

void SendIcon(QPainter& p, const QSizeF& s) {
    // A paper plane pointing right.
    const qreal w = s.width(), h = s.height();
    // The fourth point lies to the right of the two tail corners and cuts a notch into the back
    // edge. The fold line below starts at that same point, so the two must change together.
    const QPainterPath plane = FractionPath(s, {{0.12, 0.20}, {0.90, 0.50}, {0.12, 0.80}, {0.24, 0.52}});
    p.setPen(QPen(Qt::white, qMax(1.0, w * 0.05), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(QColor(255, 255, 255, 235));
    p.drawPath(plane);
    p.setPen(QPen(QColor(126, 143, 205), qMax(1.0, w * 0.04), Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(w * 0.24, h * 0.52), QPointF(w * 0.62, h * 0.50));
}

void StopIcon(QPainter& p, const QSizeF& s) {
    // Taken from the shorter side to stay square: a 100 by 40 box gives 18.4, placed at (40.8,
    // 10.8).
    const qreal side = std::min(s.width(), s.height()) * 0.46;
    const QRectF square(s.width() / 2 - side / 2, s.height() / 2 - side / 2, side, side);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 235));
    p.drawRoundedRect(square, side * 0.22, side * 0.22);
}

void WasteBin(QPainter& p, const QSizeF& s) {
    const qreal w = s.width(), h = s.height();
    const QColor ink(255, 255, 255, 235);
    const qreal pen = qMax(1.2, w * 0.07);
    p.setPen(QPen(ink, pen, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // The body is an open path, and a brush would fill it as though it were closed.
    p.setBrush(Qt::NoBrush);
    // Lid with handle.
    p.drawLine(QPointF(w * 0.16, h * 0.24), QPointF(w * 0.84, h * 0.24));
    // The handle's lower edge, at 0.12 + 0.12 of the height, falls on the lid line.
    p.drawRoundedRect(QRectF(w * 0.38, h * 0.12, w * 0.24, h * 0.12), pen, pen);
    // Body, narrowing to the bottom, with three ribs.
    p.drawPath(FractionPath(s, {{0.24, 0.32}, {0.30, 0.88}, {0.70, 0.88}, {0.76, 0.32}}, false));
    for (qreal x : {0.40, 0.50, 0.60}) p.drawLine(QPointF(w * x, h * 0.42), QPointF(w * x, h * 0.78));
}

void MenuIcon(QPainter& p, const QSizeF& s) {
    const qreal w = s.width(), h = s.height();
    // Below a height of 10 the stroke stops shrinking at 1.2. At 24 it is 2.88 and the bars are
    // 5.28 apart, which leaves gaps of 2.4.
    const qreal pen = qMax(1.2, h * 0.12);
    p.setPen(QPen(QColor(255, 255, 255, 240), pen, Qt::SolidLine, Qt::RoundCap));
    const qreal left = w * 0.18, right = w * 0.82;
    for (qreal y : {0.28, 0.5, 0.72}) p.drawLine(QPointF(left, h * y), QPointF(right, h * y));
}

void DocumentIcon(QPainter& p, const QSizeF& s) {
    const qreal w = s.width(), h = s.height();
    const qreal pen = qMax(1.2, w * 0.06);
    const QRectF page(w * 0.22, h * 0.10, w * 0.56, h * 0.80);
    // Used both across and down, so the cut corner runs at 45 degrees whatever the box's
    // proportions.
    const qreal fold = w * 0.16;
    QPainterPath path;
    path.moveTo(page.left(), page.top());
    path.lineTo(page.right() - fold, page.top());
    path.lineTo(page.right(), page.top() + fold);
    path.lineTo(page.right(), page.bottom());
    path.lineTo(page.left(), page.bottom());
    path.closeSubpath();
    p.setPen(QPen(QColor(255, 255, 255, 240), pen, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(QColor(255, 255, 255, 50));
    p.drawPath(path);
    p.drawLine(QPointF(page.right() - fold, page.top()), QPointF(page.right() - fold, page.top() + fold));
    p.drawLine(QPointF(page.right() - fold, page.top() + fold), QPointF(page.right(), page.top() + fold));
    for (qreal y : {0.42, 0.58, 0.74}) {
        p.drawLine(QPointF(page.left() + w * 0.1, h * y), QPointF(page.right() - w * 0.1, h * y));
    }
}

void Lettering(QPainter& p, const QSizeF& s, const QString& text) {
    QFont font(QStringLiteral("Noto Sans CJK JP"));
    font.setWeight(QFont::Black);
    font.setPixelSize(qMax(6, qRound(s.height() * 0.62)));
    QPainterPath path;
    // Position 0 is the baseline, so most of the text has negative y. Placement therefore relies
    // on the measured bounds, not on the origin.
    path.addText(0, 0, font, text);
    QRectF bounds = path.boundingRect();
    // Only ever shrinks: in a box 200 wide, text 376 wide gets 188 / 376 = 0.5, while short text
    // keeps 1.
    const qreal scale = qMin(1.0, (s.width() * 0.94) / bounds.width());
    p.save();
    // The transforms take effect in reverse: the text's centre moves to the origin, is scaled
    // there, then moves to the middle of the box.
    p.translate(s.width() / 2, s.height() / 2);
    p.scale(scale, scale);
    p.translate(-bounds.center());
    // Dividing by the scale cancels the painter's scaling, so the outline stays 0.12 of the
    // height. The fill comes afterwards and covers the inner half of the stroke.
    p.setPen(
        QPen(QColor(40, 40, 90, 160), s.height() * 0.12 / scale, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
    QLinearGradient fill(bounds.topLeft(), bounds.bottomLeft());
    fill.setColorAt(0, QColor(255, 255, 255));
    fill.setColorAt(1, QColor(255, 236, 160));
    p.fillPath(path, fill);
    p.restore();
}

void Logo(QPainter& p, const QSizeF& s) {
    QFont font(QStringLiteral("Noto Sans CJK JP"));
    font.setPixelSize(qRound(s.height() * 0.62));
    font.setWeight(QFont::Black);
    p.setFont(font);
    QLinearGradient g(0, 0, s.width(), 0);
    g.setColorAt(0, QColor(255, 214, 102));
    g.setColorAt(1, QColor(255, 120, 170));
    QPainterPath text;
    text.addText(0, 0, font, QStringLiteral("pelune.ai"));
    const QRectF bounds = text.boundingRect();
    // Subtracting the bounds' left and top turns a centred rectangle into a baseline position:
    // height 50 with bounds 24 high and top -23 gives y = 13 + 23 = 36.
    p.translate((s.width() - bounds.width()) / 2 - bounds.left(),
                (s.height() - bounds.height()) / 2 - bounds.top());
    p.fillPath(text.translated(1.5, 2), QColor(0, 0, 0, 90));
    p.fillPath(text, g);
}

void TitlePicture(QPainter& p, const QSizeF& s) {
    // A speech bubble with the product name and a tagline.
    const QRectF bubble(s.width() * 0.04, s.height() * 0.08, s.width() * 0.92, s.height() * 0.70);
    QPainterPath path;
    path.addRoundedRect(bubble, s.height() * 0.12, s.height() * 0.12);
    QPainterPath tail;
    // The tail starts 2 units inside the bubble so that the shapes overlap. They are merged
    // because both fills are translucent and separate ones would show a darker or denser overlap.
    tail.moveTo(bubble.left() + bubble.width() * 0.70, bubble.bottom() - 2);
    tail.lineTo(bubble.left() + bubble.width() * 0.84, bubble.bottom() + s.height() * 0.16);
    tail.lineTo(bubble.left() + bubble.width() * 0.82, bubble.bottom() - 2);
    path = path.united(tail);
    p.fillPath(path.translated(4, 6), QColor(0, 0, 0, 70));
    QLinearGradient fill(bubble.topLeft(), bubble.bottomRight());
    fill.setColorAt(0, QColor(255, 255, 255, 245));
    fill.setColorAt(1, QColor(226, 240, 255, 245));
    p.fillPath(path, fill);

    QFont title(QStringLiteral("Noto Sans CJK JP"));
    title.setPixelSize(qRound(s.height() * 0.21));
    title.setWeight(QFont::Black);
    p.setFont(title);
    QLinearGradient ink(bubble.topLeft(), bubble.topRight());
    ink.setColorAt(0, QColor(54, 92, 200));
    ink.setColorAt(1, QColor(200, 60, 160));
    p.setPen(QPen(QBrush(ink), 1));
    // The title's band ends 58 % down the bubble, exactly where the tagline's begins; moving one
    // limit means moving the other.
    p.drawText(bubble.adjusted(0, bubble.height() * 0.10, 0, -bubble.height() * 0.42), Qt::AlignCenter,
               QStringLiteral("pelune.ai"));
    QFont tag(QStringLiteral("Noto Sans CJK JP"));
    tag.setWeight(QFont::Medium);
    const QString tagline = QStringLiteral("あなたのパソコンで動く、ちいさなAIとおしゃべり");
    // The largest size up to 7.5 % of the height at which the tagline fits the bubble.
    int pixels = qMax(6, qRound(s.height() * 0.075));
    // Size 6 is the floor and isn't measured, so in a very small picture the tagline may be wider
    // than the limit.
    for (; pixels > 6; --pixels) {
        tag.setPixelSize(pixels);
        if (QFontMetricsF(tag).horizontalAdvance(tagline) <= bubble.width() * 0.88) break;
    }
    // Needed when the loop ends without a break, as the font was then last set to 7 or not at all.
    tag.setPixelSize(pixels);
    p.setFont(tag);
    p.setPen(QColor(70, 80, 110));
    p.drawText(bubble.adjusted(0, bubble.height() * 0.58, 0, -bubble.height() * 0.10), Qt::AlignCenter,
               tagline);
}

void Character(QPainter& p, const QSizeF& s, bool mouthOpen) {
    const qreal w = s.width(), h = s.height();
    // Features are sized by the shorter side around one centre, so the face keeps its proportions:
    // 200 by 100 gives u = 100 and a centre at (100, 52).
    const qreal u = qMin(w, h);
    const QPointF c(w / 2, h * 0.52);
    // Hair behind the face.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(92, 64, 140));
    p.drawEllipse(QRectF(c.x() - u * 0.44, c.y() - u * 0.46, u * 0.88, u * 0.90));
    // Face.
    QRadialGradient skin(c - QPointF(u * 0.1, u * 0.12), u * 0.5);
    skin.setColorAt(0, QColor(255, 240, 228));
    skin.setColorAt(1, QColor(250, 214, 196));
    p.setBrush(skin);
    p.drawEllipse(QRectF(c.x() - u * 0.36, c.y() - u * 0.33, u * 0.72, u * 0.74));
    // Fringe.
    p.setBrush(QColor(110, 78, 165));
    QPainterPath fringe;
    fringe.moveTo(c.x() - u * 0.40, c.y() - u * 0.05);
    // This curve arches over the top to about 0.40 u above the centre, covering the face's upper
    // edge at 0.33 u but leaving a rim of the back hair. The next two return leftwards and meet in
    // a point that parts the fringe.
    fringe.cubicTo(c.x() - u * 0.38, c.y() - u * 0.52, c.x() + u * 0.38, c.y() - u * 0.52, c.x() + u * 0.40,
                   c.y() - u * 0.05);
    fringe.cubicTo(c.x() + u * 0.22, c.y() - u * 0.22, c.x() + u * 0.02, c.y() - u * 0.16, c.x() - u * 0.05,
                   c.y() - u * 0.26);
    fringe.cubicTo(c.x() - u * 0.14, c.y() - u * 0.14, c.x() - u * 0.30, c.y() - u * 0.16, c.x() - u * 0.40,
                   c.y() - u * 0.05);
    p.drawPath(fringe);
    // Eyes.
    for (int side : {-1, 1}) {
        const QPointF eye(c.x() + side * u * 0.15, c.y() + u * 0.04);
        p.setBrush(QColor(60, 40, 90));
        p.drawEllipse(eye, u * 0.055, u * 0.075);
        p.setBrush(Qt::white);
        // The offset isn't multiplied by `side`, so both highlights sit at the upper left,
        // matching the face's light.
        p.drawEllipse(eye + QPointF(-u * 0.018, -u * 0.03), u * 0.018, u * 0.022);
        // Cheeks.
        p.setBrush(QColor(255, 150, 160, 110));
        p.drawEllipse(QPointF(c.x() + side * u * 0.23, c.y() + u * 0.16), u * 0.06, u * 0.035);
    }
    // Mouth.
    const QPointF mouth(c.x(), c.y() + u * 0.22);
    if (mouthOpen) {
        p.setBrush(QColor(190, 60, 80));
        p.drawEllipse(mouth, u * 0.06, u * 0.05);
        p.setBrush(QColor(255, 140, 150));
        p.drawEllipse(mouth + QPointF(0, u * 0.022), u * 0.035, u * 0.02);
    } else {
        p.setPen(QPen(QColor(150, 60, 80), u * 0.018, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        // Angles are in sixteenths of a degree, counterclockwise from three o'clock: 200 to 340
        // degrees is the bottom of the ellipse, a smile.
        p.drawArc(QRectF(mouth.x() - u * 0.05, mouth.y() - u * 0.04, u * 0.10, u * 0.06), 200 * 16, 140 * 16);
    }
}

}  // namespace Pictures
