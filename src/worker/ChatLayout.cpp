#include "ChatLayout.h"

#include <algorithm>

namespace ChatLayout {

namespace {

const QString kUser = QStringLiteral("User:");
const QString kAssistant = QStringLiteral("Assistant:");

QString WithLf(QString text) {
    if (text.contains(u'\r')) text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return text;
}

// The text of `content` from `start` up to the character before a marker at `at`. `at` may be
// one past the content's end: the next entry's marker, which follows the LF ending this entry.
QString ClosedText(const QString& content, qsizetype start, qsizetype at) {
    qsizetype end = at - 1;  // the character dropped before the marker
    const bool droppedLf = end == content.size() || (end >= 0 && content[end] == u'\n');
    // A CR LF in front of a marker goes as a whole, as it would in text read with LF breaks.
    if (end > start && droppedLf && content[end - 1] == u'\r') --end;
    if (end <= start) return {};
    return WithLf(content.mid(start, end - start));
}

// Whether two looks at an entry saw the same text: a changed entry no longer shares its data
// with the copy taken before, so the data pointers tell without comparing the text.
bool SameEntry(const ShownEntry& a, const ShownEntry& b) {
    return a.user == b.user && a.content.size() == b.content.size() &&
           a.content.constData() == b.content.constData();
}

}  // namespace

MessageList::Split MessageList::SplitEntry(const ShownEntry& entry) {
    Split out;
    const QString& content = entry.content;
    bool user = entry.user;
    qsizetype start = 0;
    for (;;) {
        const qsizetype u = content.indexOf(kUser, start);
        const qsizetype a = content.indexOf(kAssistant, start);
        if (u < 0 && a < 0) break;
        const bool nextUser = a < 0 || (u >= 0 && u < a);
        const qsizetype at = nextUser ? u : a;
        out.closed.append({user, ClosedText(content, start, at)});
        user = nextUser;
        start = at + (nextUser ? kUser.size() : kAssistant.size());
    }
    out.closed.append({user, ClosedText(content, start, content.size() + 1)});
    out.open = WithLf(content.mid(start) + u'\n');
    return out;
}

void MessageList::AppendMessages(qsizetype entry) {
    firstMessage_.append(messages_.size());
    const Split& split = splits_[entry];
    const bool lastEntry = entry + 1 == entries_.size();
    for (qsizetype k = 0; k < split.closed.size(); ++k) {
        const bool lastPart = k + 1 == split.closed.size();
        if (lastEntry && lastPart) {
            messages_.append({split.closed[k].user, split.open});
            break;
        }
        const bool nextUser = lastPart ? entries_[entry + 1].user : split.closed[k + 1].user;
        if (!nextUser || !split.closed[k].text.isEmpty()) messages_.append(split.closed[k]);
    }
}

qsizetype MessageList::Update(const QList<ShownEntry>& entries) {
    const qsizetype common = std::min(entries.size(), entries_.size());
    qsizetype same = 0;
    while (same < common && SameEntry(entries[same], entries_[same])) ++same;
    if (same == entries.size() && same == entries_.size()) return messages_.size();
    // The messages of the entry before the first changed one depend on what follows it.
    const qsizetype from = std::max<qsizetype>(0, same - 1);
    const qsizetype firstChanged = from < firstMessage_.size() ? firstMessage_[from] : messages_.size();
    entries_ = entries;
    messages_.resize(firstChanged);
    firstMessage_.resize(std::min(from, firstMessage_.size()));
    splits_.resize(same);
    for (qsizetype e = same; e < entries_.size(); ++e) splits_.append(SplitEntry(entries_[e]));
    for (qsizetype e = from; e < entries_.size(); ++e) AppendMessages(e);
    return firstChanged;
}

QList<ParsedMessage> SplitEntries(const QList<ShownEntry>& entries) {
    MessageList list;
    list.Update(entries);
    return list.Messages();
}

Geometry ComputeGeometry(double areaWidth, double areaHeight, int panelWidth, int scrollOffset,
                         double fontSize) {
    Geometry g;
    g.lineHeight = fontSize * 1.1;
    g.bubbleWidth = static_cast<int>(areaWidth * 3 / 5 - panelWidth);
    g.userLeft = panelWidth + 16;
    g.assistantRight = panelWidth + static_cast<int>(areaWidth * 4 / 5 - panelWidth) - 16;
    g.bottom = static_cast<int>(areaHeight - kGap + scrollOffset);
    return g;
}

}  // namespace ChatLayout
