#pragma once

#include <QTextEdit>

class GradientRect;

// The text of one chat bubble: an ordinary editable memo over the bubble's gradient, with a
// transparent background, 8 pixel margins, word wrap, no scroll bars, and a fixed line step so
// that the bubble's height follows its line count.
class BubbleMemo : public QTextEdit {
    Q_OBJECT

public:
    BubbleMemo(QWidget* parent, int fontPixelSize, QColor color);
    // Replaces the text, keeping the fixed line step.
    void SetText(const QString& text);
    // The text with LF line breaks (what toPlainText() gives), kept at hand so that a layout
    // pass can compare it without rebuilding it from the document.
    const QString& Text();
    // The number of lines the text takes at the memo's current width; 0 for an empty text. A
    // final line feed adds no line. Remembered until the text or the width changes, so an
    // unchanged bubble costs no text layout.
    int LineCount();
    int FontPixelSize() const { return fontPixelSize_; }

protected:
    void wheelEvent(QWheelEvent* event) override;

private:
    int fontPixelSize_;
    QString text_;
    bool textKnown_ = true;
    int countedWidth_ = -1;
    int countedLines_ = 0;
};

// The chat view's staging memo: holds the conversation text between the poll and the layout
// pass. It is never shown, so it keeps the text as a string instead of a laid-out document.
class StagingMemo : public QWidget {
    Q_OBJECT

public:
    explicit StagingMemo(QWidget* parent) : QWidget(parent) { hide(); }
    void setPlainText(const QString& text) { text_ = text; }
    const QString& toPlainText() const { return text_; }
    // The text as its list of lines gives it back: every line followed by a line feed.
    QString LinesText() const;

private:
    QString text_;
};

// One pooled bubble: a rounded gradient rectangle holding a memo.
struct ChatBubble {
    GradientRect* Rect = nullptr;
    BubbleMemo* Memo = nullptr;
};
