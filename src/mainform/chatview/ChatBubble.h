#pragma once

#include <QPixmap>
#include <QTextEdit>

class GradientRect;
namespace EmojiText {
class Cache;
}

// The text of one chat bubble: a memo over the bubble's gradient, with a transparent background,
// 8 pixel margins, word wrap, no scroll bars, and a fixed line step so that the bubble's height
// follows its line count. Its emoji are measured and drawn through `emoji`.
//
// A bubble is moved far more often than its text changes (every older bubble moves up when the
// newest reply gains a line), so a bubble that is not being edited or selected draws its text
// from a picture made once per text, size and pixel ratio instead of laying glyphs (and
// decoding colour emoji) on every paint.
class BubbleMemo : public QTextEdit {
    Q_OBJECT

public:
    BubbleMemo(QWidget* parent, int fontPixelSize, QColor color, EmojiText::Cache& emoji);
    // Replaces the text, keeping the fixed line step. A text that continues the current one (a
    // reply growing piece by piece) is appended, so only its last paragraph is laid out again.
    void SetText(const QString& text);
    // The text with LF line breaks and emoji as their characters (toPlainText() gives an
    // object mark for each emoji sequence), kept at hand so that a layout pass can compare it
    // without rebuilding it from the document.
    const QString& Text();
    // Puts the caret at the end of the text, before a final line feed, unless text is selected.
    void PlaceCaretAtEnd();
    // The number of lines the text takes at the memo's current width; 0 for an empty text. A
    // final line feed adds no line. Remembered until the text or the width changes, so an
    // unchanged bubble costs no text layout.
    int LineCount();
    int FontPixelSize() const { return fontPixelSize_; }
    // Whether the last paint came from the kept picture (for tests and benchmarks).
    bool PaintedFromPicture() const { return paintedFromPicture_; }

protected:
    void wheelEvent(QWheelEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    // A copied selection carries emoji as their characters.
    QMimeData* createMimeDataFromSelection() const override;

private:
    // What a kept picture shows: the text (by its change count), the viewport's size and the
    // screen's pixel ratio.
    struct PictureKey {
        quint64 textVersion = 0;
        QSize size;
        qreal pixelRatio = 0;
        bool operator==(const PictureKey&) const = default;
    };
    bool CanUsePicture();
    void MakePicture(const PictureKey& key);

    int fontPixelSize_;
    QString text_;
    bool textKnown_ = true;
    int countedWidth_ = -1;
    int countedLines_ = 0;
    quint64 textVersion_ = 0;
    PictureKey lastPainted_;  // a text painted twice unchanged gets a picture
    PictureKey pictureKey_;
    QPixmap picture_;
    bool paintedFromPicture_ = false;
};

// One pooled bubble: a rounded gradient rectangle holding a memo.
struct ChatBubble {
    GradientRect* Rect = nullptr;
    BubbleMemo* Memo = nullptr;
};
