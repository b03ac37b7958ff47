#include "ChatBubble.h"

#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <QWheelEvent>

BubbleMemo::BubbleMemo(QWidget* parent, int fontPixelSize, QColor color)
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
    // Text typed into the bubble makes the remembered text and line count stale.
    connect(document(), &QTextDocument::contentsChanged, this, [this] {
        textKnown_ = false;
        countedWidth_ = -1;
    });
}

const QString& BubbleMemo::Text() {
    if (!textKnown_) {
        text_ = toPlainText();
        textKnown_ = true;
    }
    return text_;
}

void BubbleMemo::SetText(const QString& text) {
    setPlainText(text);
    // One fixed step per line: the bubble's height is its line count times this step.
    QTextBlockFormat format;
    format.setLineHeight(fontPixelSize_ * 1.1, QTextBlockFormat::FixedHeight);
    QTextCursor cursor(document());
    cursor.select(QTextCursor::Document);
    cursor.mergeBlockFormat(format);
    text_ = text;
    textKnown_ = true;
    countedWidth_ = -1;
}

int BubbleMemo::LineCount() {
    if (document()->isEmpty()) return 0;
    // The widget's own width is current even while the page is hidden; the viewport's is not.
    const int textWidth = qMax(1, width() - 16);
    if (textWidth == countedWidth_) return countedLines_;
    document()->setTextWidth(textWidth);
    document()->documentLayout();  // make sure the layout exists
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

// The wheel scrolls the whole chat view, not the text inside one bubble.
void BubbleMemo::wheelEvent(QWheelEvent* event) {
    event->ignore();
}

QString StagingMemo::LinesText() const {
    if (text_.isEmpty() || text_.endsWith(u'\n')) return text_;
    return text_ + u'\n';
}
