/*
 * Puts emoji into a QTextDocument as inline objects, so that each is measured and painted as one
 * picture instead of as text. Insert splits text into grapheme clusters and stores each emoji as
 * one object replacement character whose format carries the original sequence. When the document
 * is laid out and painted, Qt calls the Cache registered by Install, which reads that sequence
 * back and keeps sizes and rendered pictures for reuse. Because an emoji of several UTF-16 units
 * takes one document position, ClusterHolding converts text indexes to positions and PlainText
 * restores the sequences.
 */
#include "EmojiText.h"

#include <QAbstractTextDocumentLayout>
#include <QFontMetricsF>
#include <QHash>
#include <QImage>
#include <QPaintDevice>
#include <QPainter>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextObjectInterface>

#include <cmath>

namespace EmojiText {

namespace {

// Insert, Install and PlainText must agree on this type: objects get it, the handler is registered
// under it, and text is restored by it.
constexpr int kObjectType = QTextFormat::UserObject + 1;
constexpr int kSequenceProperty = QTextFormat::UserProperty + 1;
// Pictures kept before the cache starts again: far more than the emoji in use at any time.
constexpr qsizetype kMaxPictures = 4096;

// Characters of the Basic Multilingual Plane that are shown as emoji by default (Unicode's
// Emoji_Presentation property); the rest of that plane is text unless a selector follows.
bool IsBmpEmojiPresentation(char32_t c) {
    // Both ends of each pair are included; a single character is written as a pair of equal
    // values.
    static constexpr char32_t kRanges[][2] = {
        {0x231A, 0x231B}, {0x23E9, 0x23EC}, {0x23F0, 0x23F0}, {0x23F3, 0x23F3}, {0x25FD, 0x25FE},
        {0x2614, 0x2615}, {0x2648, 0x2653}, {0x267F, 0x267F}, {0x2693, 0x2693}, {0x26A1, 0x26A1},
        {0x26AA, 0x26AB}, {0x26BD, 0x26BE}, {0x26C4, 0x26C5}, {0x26CE, 0x26CE}, {0x26D4, 0x26D4},
        {0x26EA, 0x26EA}, {0x26F2, 0x26F3}, {0x26F5, 0x26F5}, {0x26FA, 0x26FA}, {0x26FD, 0x26FD},
        {0x2705, 0x2705}, {0x270A, 0x270B}, {0x2728, 0x2728}, {0x274C, 0x274C}, {0x274E, 0x274E},
        {0x2753, 0x2755}, {0x2757, 0x2757}, {0x2795, 0x2797}, {0x27B0, 0x27B0}, {0x27BF, 0x27BF},
        {0x2B1B, 0x2B1C}, {0x2B50, 0x2B50}, {0x2B55, 0x2B55},
    };
    for (const auto& r : kRanges) {
        if (c >= r[0] && c <= r[1]) return true;
    }
    return false;
}

QFont ObjectFont(const QTextDocument* document, const QTextFormat& format) {
    // Font attributes the format leaves unset come from the document's default font, so measuring
    // and drawing use the same font.
    return format.toCharFormat().font().resolve(document->defaultFont());
}

// Calls `take(start, end)` for every grapheme cluster of `text`, in order, until it returns false.
template <typename Take>
void ForEachCluster(QStringView text, Take take) {
    if (text.isEmpty()) return;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.data(), text.size());
    qsizetype start = 0;
    // The finder returns -1 after the last boundary, which ends the loop.
    for (qsizetype end = finder.toNextBoundary(); end > 0; end = finder.toNextBoundary()) {
        if (!take(start, end)) return;
        start = end;
    }
}

}  // namespace

QSizeF Cache::intrinsicSize(QTextDocument* document, int, const QTextFormat& format) {
    const QFont font = ObjectFont(document, format);
    const QString sequence = format.property(kSequenceProperty).toString();
    const QString key = sequence + u'\x1f' + font.key();
    const auto known = sizes_.constFind(key);
    if (known != sizes_.cend()) return *known;
    // Measured once: the advance the font gives the sequence, and the line's own height.
    const QFontMetricsF metrics(font);
    // With baseline alignment, a height of ascent plus descent puts the object's baseline on that
    // of the text around it.
    const QSizeF size(metrics.horizontalAdvance(sequence), metrics.ascent() + metrics.descent());
    if (sizes_.size() >= kMaxPictures) sizes_.clear();
    sizes_.insert(key, size);
    return size;
}

void Cache::drawObject(QPainter* painter, const QRectF& rect, QTextDocument* document, int,
                       const QTextFormat& format) {
    const QFont font = ObjectFont(document, format);
    const QString sequence = format.property(kSequenceProperty).toString();
    const qreal ratio = painter->device() != nullptr ? painter->device()->devicePixelRatioF() : 1.0;
    const QColor color = painter->pen().color();
    // The picture depends on all four values: a changed pen colour or a screen with another pixel
    // ratio needs its own rendering.
    const QString key = sequence + u'\x1f' + font.key() + u'\x1f' + QString::number(ratio) + u'\x1f' +
                        QString::number(color.rgba());
    auto known = pictures_.find(key);
    if (known == pictures_.end()) {
        // Clearing comes before the insert because it invalidates iterators; `known` must point at
        // the new entry.
        if (pictures_.size() >= kMaxPictures) pictures_.clear();
        known = pictures_.insert(key, Render(sequence, font, color, ratio));
    }
    // Shifting by the margin puts the glyph's origin at the object's rectangle, while ink outside
    // its advance box still shows.
    painter->drawImage(QPointF(rect.x() - known->margin, rect.y() - known->margin), known->image);
}

Cache::Picture Cache::Render(const QString& sequence, const QFont& font, const QColor& color, qreal ratio) {
    const QFontMetricsF metrics(font);
    // The margin leaves room for ink beyond the metrics. With ascent 15, descent 5 and advance 20
    // it is 10, so the logical size is 40 by 40; at ratio 1.5 the image is 61 by 61 pixels, the
    // extra one covering rounding.
    const qreal margin = std::ceil(metrics.height() / 2);
    const QSizeF logical(metrics.horizontalAdvance(sequence) + 2 * margin,
                         metrics.ascent() + metrics.descent() + 2 * margin);
    QImage image((logical * ratio).toSize() + QSize(1, 1), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(font);
    p.setPen(color);
    p.drawText(QPointF(margin, margin + metrics.ascent()), sequence);
    p.end();
    return {image, margin};
}

bool IsEmojiCluster(QStringView cluster) {
    // Called for every cluster of a growing reply on every tick: the code points are read in
    // place, and text below U+2000 is passed over at once.
    for (qsizetype i = 0; i < cluster.size(); ++i) {
        char32_t c = cluster[i].unicode();
        // An unpaired surrogate keeps its own value, which matches none of the tests below.
        if (cluster[i].isHighSurrogate() && i + 1 < cluster.size() && cluster[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(cluster[i], cluster[i + 1]);
            ++i;
        }
        if (c < 0x2000) continue;
        if (c >= 0x1F000 && c <= 0x1FAFF) return true;  // pictographs, regional indicators
        if (c == 0xFE0F || c == 0x20E3) return true;    // emoji presentation, keycap
        if (IsBmpEmojiPresentation(c)) return true;
    }
    return false;
}

void Install(QTextDocument* document, Cache& cache) {
    // The registration belongs to the document's current layout object; a layout set later needs
    // its own.
    document->documentLayout()->registerHandler(kObjectType, &cache);
}

void Insert(QTextCursor& cursor, QStringView text, const QTextCharFormat& format) {
    // Plain text is collected from here and inserted as one run when an emoji or the end is
    // reached. For "ab😀c" (five UTF-16 units) that gives "ab", one object, then "c": four document
    // positions.
    qsizetype runStart = 0;
    ForEachCluster(text, [&](qsizetype start, qsizetype end) {
        const QStringView cluster = text.sliced(start, end - start);
        if (!IsEmojiCluster(cluster)) return true;
        if (start > runStart) cursor.insertText(text.sliced(runStart, start - runStart).toString(), format);
        // Starting from the caller's format keeps its font and colour for the object.
        QTextCharFormat object = format;
        object.setObjectType(kObjectType);
        object.setProperty(kSequenceProperty, cluster.toString());
        object.setVerticalAlignment(QTextCharFormat::AlignBaseline);
        cursor.insertText(QString(QChar::ObjectReplacementCharacter), object);
        runStart = end;
        return true;
    });
    if (runStart < text.size()) cursor.insertText(text.sliced(runStart).toString(), format);
}

ClusterPoint ClusterHolding(QStringView text, qsizetype index) {
    ClusterPoint point;
    ForEachCluster(text, [&](qsizetype start, qsizetype end) {
        point.start = start;
        // In "ab😀c", index 3 is inside the emoji and gives start 2, position 2. An index at or
        // past the end stops nowhere: start stays at the last cluster, position is the full
        // document length, here 4.
        if (index < end) return false;
        point.position += IsEmojiCluster(text.sliced(start, end - start)) ? 1 : static_cast<int>(end - start);
        return true;
    });
    return point;
}

QString PlainText(const QTextDocument* document, int from, int to) {
    QString out;
    for (QTextBlock block = document->findBlock(from); block.isValid() && block.position() < to;
         block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const int start = qMax(from, fragment.position());
            const int end = qMin(to, fragment.position() + fragment.length());
            if (start >= end) continue;
            const QString text = fragment.text().mid(start - fragment.position(), end - start);
            if (fragment.charFormat().objectType() == kObjectType) {
                const QString sequence = fragment.charFormat().property(kSequenceProperty).toString();
                // Equal neighbouring emoji share one format and so one fragment, hence a sequence
                // for each character.
                for (const QChar c : text)
                    out += c == QChar::ObjectReplacementCharacter ? sequence : QString(c);
            } else {
                out += text;
            }
        }
        // The paragraph break after the block.
        const int breakAt = block.position() + block.length() - 1;
        // A block's length counts its break: "ab" at position 0 has length 3 and its break at 2,
        // so a range ending at 2 leaves the line feed out. The last block adds none.
        if (breakAt >= from && breakAt < to && block.next().isValid()) out += u'\n';
    }
    // As the document's own plain text: separators as line feeds, no-break spaces as spaces.
    for (QChar& c : out) {
        if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator) c = u'\n';
        if (c == QChar::Nbsp) c = u' ';
    }
    return out;
}

}  // namespace EmojiText
