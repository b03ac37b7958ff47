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
    // The number of lines the text takes at the memo's current width; 0 for an empty text. A
    // final line feed adds no line.
    int LineCount();
    int FontPixelSize() const { return fontPixelSize_; }

protected:
    void wheelEvent(QWheelEvent* event) override;

private:
    int fontPixelSize_;
};

// One pooled bubble: a rounded gradient rectangle holding a memo.
struct ChatBubble {
    GradientRect* Rect = nullptr;
    BubbleMemo* Memo = nullptr;
};
