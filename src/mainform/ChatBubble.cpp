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
}

void BubbleMemo::SetText(const QString& text) {
    setPlainText(text);
    // One fixed step per line: the bubble's height is its line count times this step.
    QTextBlockFormat format;
    format.setLineHeight(fontPixelSize_ * 1.1, QTextBlockFormat::FixedHeight);
    QTextCursor cursor(document());
    cursor.select(QTextCursor::Document);
    cursor.mergeBlockFormat(format);
}

int BubbleMemo::LineCount() {
    if (document()->isEmpty()) return 0;
    // The widget's own width is current even while the page is hidden; the viewport's is not.
    document()->setTextWidth(qMax(1, width() - 16));
    document()->documentLayout();  // make sure the layout exists
    int lines = 0;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        // The line feed that ends a message opens no line of its own.
        if (!block.next().isValid() && block.length() <= 1 && block != document()->begin()) break;
        const QTextLayout* layout = block.layout();
        lines += (layout != nullptr && layout->lineCount() > 0) ? layout->lineCount() : 1;
    }
    return lines;
}

// The wheel scrolls the whole chat view, not the text inside one bubble.
void BubbleMemo::wheelEvent(QWheelEvent* event) { event->ignore(); }
