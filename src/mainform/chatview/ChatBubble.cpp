#include "ChatBubble.h"

#include "EmojiText.h"

#include <QAbstractTextDocumentLayout>
#include <QMimeData>
#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <QWheelEvent>

BubbleMemo::BubbleMemo(QWidget* parent, int fontPixelSize, QColor color, EmojiText::Cache& emoji)
    : QTextEdit(parent), fontPixelSize_(fontPixelSize) {
    setFrameShape(QFrame::NoFrame);
    setAcceptRichText(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setAttribute(Qt::WA_TranslucentBackground);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QTextEdit { background: transparent; }"));
    QFont f = font();
    f.setPixelSize(fontPixelSize);
    setFont(f);
    document()->setDefaultFont(f);
    document()->setDocumentMargin(0);
    setViewportMargins(8, 8, 8, 8);
    QPalette p = palette();
    p.setColor(QPalette::Text, color);
    p.setColor(QPalette::Base, Qt::transparent);
    setPalette(p);
    // The buffer keeps no undo history: the text is replaced or extended on every layout pass,
    // and a long reply would otherwise pile up one undo step per piece.
    document()->setUndoRedoEnabled(false);
    EmojiText::Install(document(), emoji);
    // Text typed into the bubble makes the remembered text, line count and picture stale.
    connect(document(), &QTextDocument::contentsChanged, this, [this] {
        textKnown_ = false;
        countedWidth_ = -1;
        ++textVersion_;
    });
}

const QString& BubbleMemo::Text() {
    if (!textKnown_) {
        text_ = EmojiText::PlainText(document(), 0, document()->characterCount() - 1);
        textKnown_ = true;
    }
    return text_;
}

namespace {

// How many leading UTF-16 units two texts share, never ending inside a surrogate pair.
qsizetype SharedPrefix(const QString& a, const QString& b) {
    const qsizetype n = qMin(a.size(), b.size());
    qsizetype shared = 0;
    while (shared < n && a[shared] == b[shared]) ++shared;
    if (shared > 0 && a[shared - 1].isHighSurrogate()) --shared;
    return shared;
}

}  // namespace

void BubbleMemo::SetText(const QString& text) {
    // Text typed into the bubble holds emoji as characters, not as the objects SetText makes,
    // so its positions are not known from its text: it is replaced as a whole.
    const bool typedInto = !textKnown_;
    const QString& current = Text();
    // The document's positions follow the text (an emoji sequence taking one) unless it holds
    // a CR, which the document turns into a paragraph break (and a CR LF into a single one).
    qsizetype shared =
        typedInto || current.contains(u'\r') || text.contains(u'\r') ? 0 : SharedPrefix(current, text);
    // The last shared cluster may go on in the new text (a flag's second half, a joined
    // sequence), so it is inserted again with what follows.
    int sharedPositions = 0;
    if (shared > 0) {
        const EmojiText::ClusterPoint point = EmojiText::ClusterHolding(current, shared - 1);
        shared = point.start;
        sharedPositions = point.position;
    }
    if (sharedPositions >= document()->characterCount()) shared = 0;
    QTextCursor cursor(document());
    // One edit block: the document is laid out once, when the block ends.
    cursor.beginEditBlock();
    if (shared > 0) {
        // Only what follows the shared part is replaced (for a growing reply: the final line
        // feed and the new piece), so only the paragraphs from there on are laid out again.
        // New paragraphs take the block format of the one they split from.
        cursor.setPosition(sharedPositions);
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        EmojiText::Insert(cursor, QStringView(text).sliced(shared), QTextCharFormat());
    } else {
        cursor.select(QTextCursor::Document);
        cursor.removeSelectedText();
        // One fixed step per line: the bubble's height is its line count times this step.
        QTextBlockFormat format;
        format.setLineHeight(fontPixelSize_ * 1.1, QTextBlockFormat::FixedHeight);
        cursor.setBlockFormat(format);
        EmojiText::Insert(cursor, text, QTextCharFormat());
    }
    cursor.endEditBlock();
    text_ = text;
    textKnown_ = true;
    countedWidth_ = -1;
    picture_ = QPixmap();
}

void BubbleMemo::PlaceCaretAtEnd() {
    QTextCursor cursor = textCursor();
    // A selection the user is making stays.
    if (cursor.hasSelection()) return;
    // The caret goes before a final line feed: the line after it is not part of the bubble, and
    // a caret there would scroll the text out of view.
    int end = document()->characterCount() - 1;
    if (Text().endsWith(u'\n')) --end;
    if (cursor.position() == end) return;
    cursor.setPosition(end);
    setTextCursor(cursor);
}

QMimeData* BubbleMemo::createMimeDataFromSelection() const {
    const QTextCursor cursor = textCursor();
    auto* data = new QMimeData;
    data->setText(EmojiText::PlainText(document(), cursor.selectionStart(), cursor.selectionEnd()));
    return data;
}

int BubbleMemo::LineCount() {
    if (document()->isEmpty()) return 0;
    // The widget's own width is current even while the page is hidden; the viewport's is not.
    const int textWidth = qMax(1, width() - 16);
    if (textWidth == countedWidth_) return countedLines_;
    // Setting the width lays the whole document out again, even at the same width: only a new
    // width is set.
    if (document()->textWidth() != textWidth) document()->setTextWidth(textWidth);
    document()->documentLayout()->documentSize();  // finishes any layout still pending
    int lines = 0;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        // The line feed that ends a message opens no line of its own.
        if (!block.next().isValid() && block.length() <= 1 && block != document()->begin()) break;
        const QTextLayout* layout = block.layout();
        lines += (layout != nullptr && layout->lineCount() > 0) ? layout->lineCount() : 1;
    }
    countedWidth_ = textWidth;
    countedLines_ = lines;
    return lines;
}

bool BubbleMemo::CanUsePicture() {
    // A caret, a selection or scrolled text is drawn by the memo itself.
    return !hasFocus() && !textCursor().hasSelection() && verticalScrollBar()->value() == 0 &&
           horizontalScrollBar()->value() == 0;
}

void BubbleMemo::MakePicture(const PictureKey& key) {
    picture_ = QPixmap(key.size * key.pixelRatio);
    picture_.setDevicePixelRatio(key.pixelRatio);
    picture_.fill(Qt::transparent);
    QPainter painter(&picture_);
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette = palette();
    context.clip = QRectF(QPointF(0, 0), key.size);
    painter.setClipRect(context.clip);
    document()->documentLayout()->draw(&painter, context);
    pictureKey_ = key;
}

void BubbleMemo::paintEvent(QPaintEvent* event) {
    paintedFromPicture_ = false;
    if (!CanUsePicture()) {
        lastPainted_ = {};
        QTextEdit::paintEvent(event);
        return;
    }
    const PictureKey key{textVersion_, viewport()->size(), viewport()->devicePixelRatioF()};
    // A text seen for the first time is drawn directly: a growing reply changes on every tick,
    // and a picture of it would be thrown away at once.
    if (picture_.isNull() || pictureKey_ != key) {
        if (lastPainted_ != key) {
            lastPainted_ = key;
            picture_ = QPixmap();
            QTextEdit::paintEvent(event);
            return;
        }
        MakePicture(key);
    }
    QPainter painter(viewport());
    painter.drawPixmap(0, 0, picture_);
    paintedFromPicture_ = true;
}

// The wheel scrolls the whole chat view, not the text inside one bubble.
void BubbleMemo::wheelEvent(QWheelEvent* event) {
    event->ignore();
}
