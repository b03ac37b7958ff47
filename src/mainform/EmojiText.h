#pragma once

// Colour emoji in the chat bubbles as pictures. Qt lays an emoji of the colour font out by
// loading its glyph again (a PNG to decode) every time the paragraph around it is laid out or
// drawn, which a reply that grows by a piece every 20 ms does dozens of times a second. Here
// each emoji sequence (faces, flags, joined sequences, keycaps) becomes one inline object in the
// document: it is measured and drawn into a picture once per sequence, font size and pixel ratio,
// and from then on only that picture is drawn. The object keeps the sequence, so the text read
// back from the document is the text that was put in.

#include <QString>
#include <QStringView>
#include <QTextCharFormat>

class QTextCursor;
class QTextDocument;

namespace EmojiText {

// Whether a grapheme cluster is shown with the colour emoji font: it holds a pictograph of
// the supplementary planes, a regional indicator, an emoji-presentation selector or a keycap,
// or a character that is shown as emoji by default.
bool IsEmojiCluster(QStringView cluster);

// Makes the document draw emoji objects; call once per document.
void Install(QTextDocument* document);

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
