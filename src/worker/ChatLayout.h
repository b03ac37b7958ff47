#pragma once

// The chat view's arithmetic, without widgets: the conversation entries it reads, the messages
// it makes of them, and the bubbles' places.

#include <QList>
#include <QString>

namespace ChatLayout {

inline constexpr int kPoolSize = 10;     // bubbles per role made at first; more only for a tall view
inline constexpr int kShownPerRole = 9;  // at the bottom a pass stops once one role has this many
inline constexpr int kGap = 8;           // between two bubbles, and below the newest one

// One visible entry of the conversation buffer (role "user" or "assistant", view flag set).
struct ShownEntry {
    bool user = false;
    QString content;
    bool operator==(const ShownEntry&) const = default;
};

// What the chat view reads of the buffer in one look: the visible entries up to and including
// a reply that is still streaming, and the buffer's change count at that moment.
struct ConversationSnapshot {
    quint64 version = 0;
    QList<ShownEntry> entries;
};

// One bubble's message.
struct ParsedMessage {
    bool user = false;  // shown as the user's; otherwise as a reply
    QString text;
    bool operator==(const ParsedMessage&) const = default;
};

// The messages of the entries, oldest first. Each entry is its role's label, ":", its content
// and a line feed, and the messages are split at every "User:" and "Assistant:" in that text,
// wherever it stands (a reply holding "User:" mid-line goes on as a user message there). A
// message runs from after its marker up to, not including, the character before the next one
// (that character with a CR before it when it is the LF of a CR LF); the last message runs to
// the end, its final line feed included. A message followed by "User:" is kept only when
// non-empty; one followed by "Assistant:", and the last one, always. CR LF reads as LF.
//
// Kept between looks: a new snapshot is split again only from the first entry that changed,
// so a reply that grows costs the same in a long conversation as in a short one.
class MessageList {
public:
    // Takes the snapshot's entries. Returns the index of the first message that may differ from
    // the previous list (the list's size when none does).
    qsizetype Update(const QList<ShownEntry>& entries);
    const QList<ParsedMessage>& Messages() const { return messages_; }

private:
    // An entry's part of the messages: the texts as closed by the marker after each, and the
    // last one's text when the conversation ends with it.
    struct Split {
        QList<ParsedMessage> closed;
        QString open;
    };
    static Split SplitEntry(const ShownEntry& entry);
    void AppendMessages(qsizetype entry);

    QList<ShownEntry> entries_;
    QList<Split> splits_;
    QList<qsizetype> firstMessage_;  // per entry: its first message's index
    QList<ParsedMessage> messages_;
};

// The messages of `entries`, oldest first, as MessageList gives them.
QList<ParsedMessage> SplitEntries(const QList<ShownEntry>& entries);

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
