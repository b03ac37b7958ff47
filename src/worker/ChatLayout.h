#pragma once

// The chat view's arithmetic, without widgets: splitting the conversation text into messages
// and placing the bubbles.

#include <QList>
#include <QString>

#include <algorithm>

namespace ChatLayout {

inline constexpr int kPoolSize = 10;     // bubbles per role
inline constexpr int kShownPerRole = 9;  // a layout pass stops once one role has this many

struct ParsedMessage {
    bool user = false;  // marker "User:"; otherwise "Assistant:"
    QString text;
    bool operator==(const ParsedMessage&) const = default;
};

// Splits conversation text at every "User:" and "Assistant:" marker, wherever it stands. The
// text may have CR LF line breaks: the messages are those of the same text with every CR LF
// replaced by LF, but only the messages taken are converted, not the whole conversation. A message runs from
// after its marker up to, not including, the character before the next marker; the last one runs to the end
// of the text. A message followed by "User:" is kept only when non-empty; one followed by "Assistant:", and
// the last one, always. Oldest first.
QList<ParsedMessage> SplitMessages(const QString& text);

// The same messages, newest first, but only as many as one layout pass shows: it stops as soon
// as `perRole` messages of one role have been taken. Reads the text from its end, so the cost
// does not grow with the length of the conversation.
QList<ParsedMessage> NewestMessages(const QString& text, int perRole = kShownPerRole);

// Positions that one layout pass computes once.
struct Geometry {
    double lineHeight = 0;   // L = F x 1.1
    int bubbleWidth = 0;     // B = trunc(W x 3/5 - P)
    int userLeft = 0;        // XU = P + 16
    int assistantRight = 0;  // XA = P + trunc(W x 4/5 - P) - 16
    int bottom = 0;          // Y = trunc(H - 8 + offset)
};

Geometry ComputeGeometry(double areaWidth, double areaHeight, int panelWidth, int scrollOffset,
                         double fontSize);

// Height of a bubble whose text takes `lines` lines.
inline int BubbleHeight(int lines, double lineHeight) {
    return static_cast<int>(lines * lineHeight + 16);
}

}  // namespace ChatLayout
