#pragma once

// Colour emoji in the chat bubbles as pictures. Qt lays an emoji of the colour font out by
// loading its glyph again (a PNG to decode) every time the paragraph around it is laid out or
// drawn, which a reply that grows by a piece every 20 ms does dozens of times a second. Here
// each emoji sequence (faces, flags, joined sequences, keycaps) becomes one inline object in the
// document: it is measured and drawn into a picture once per sequence, font size and pixel ratio,
// and from then on only that picture is drawn. The object keeps the sequence, so the text read
// back from the document is the text that was put in.

#include <QHash>
#include <QImage>
#include <QObject>
#include <QString>
#include <QStringView>
#include <QTextCharFormat>
#include <QTextObjectInterface>

class QTextCursor;
class QTextDocument;

namespace EmojiText {

// Measures and draws the emoji objects of every document it is installed in, keeping each
// sequence's size and picture per font and pixel ratio (and colour). The chat view owns one for
// all its bubbles; it must outlive no document, as a document forgets a handler that goes away.
class Cache : public QObject, public QTextObjectInterface {
    Q_OBJECT
    Q_INTERFACES(QTextObjectInterface)

public:
    explicit Cache(QObject* parent = nullptr) : QObject(parent) {}
    QSizeF intrinsicSize(QTextDocument* document, int position, const QTextFormat& format) override;
    void drawObject(QPainter* painter, const QRectF& rect, QTextDocument* document, int position,
                    const QTextFormat& format) override;
    // Pictures made so far (for tests and benchmarks).
    qsizetype PictureCount() const { return pictures_.size(); }

private:
    // A drawn sequence with the room left around its line box: a colour glyph may reach a little
    // beyond the font's ascent and descent, as it does when Qt draws it in the text.
    struct Picture {
        QImage image;
        qreal margin = 0;
    };
    static Picture Render(const QString& sequence, const QFont& font, const QColor& color, qreal ratio);

    QHash<QString, QSizeF> sizes_;
    QHash<QString, Picture> pictures_;
};

// Whether a grapheme cluster is shown with the colour emoji font: it holds a pictograph of
// the supplementary planes, a regional indicator, an emoji-presentation selector or a keycap,
// or a character that is shown as emoji by default.
bool IsEmojiCluster(QStringView cluster);

// Makes the document measure and draw its emoji objects through `cache`; call once per
// document.
void Install(QTextDocument* document, Cache& cache);

// Inserts `text` at the cursor in the character format `format`, every emoji cluster as one
// object.
void Insert(QTextCursor& cursor, QStringView text, const QTextCharFormat& format);

// Where text inserted with Insert can be continued: the start of the grapheme cluster of `text`
// that holds the unit at `index`, and the document position of that start (an emoji cluster
// takes one position). One pass over the text up to that cluster.
struct ClusterPoint {
    qsizetype start = 0;  // in UTF-16 units of `text`
    int position = 0;     // in the document
};
ClusterPoint ClusterHolding(QStringView text, qsizetype index);

// The document's text from `from` to `to` (positions), every emoji object as its sequence and
// every paragraph break as a line feed.
QString PlainText(const QTextDocument* document, int from, int to);

}  // namespace EmojiText
