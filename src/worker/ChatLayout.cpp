#include "ChatLayout.h"

namespace ChatLayout {

namespace {

const QString kUser = QStringLiteral("User:");
const QString kAssistant = QStringLiteral("Assistant:");

struct Marker {
    qsizetype at = -1;
    bool user = false;
    qsizetype TextStart() const { return at + (user ? kUser.size() : kAssistant.size()); }
};

// The last marker that starts before `before` (the markers never overlap each other).
Marker LastMarkerBefore(const QString& text, qsizetype before) {
    if (before <= 0) return {};
    const qsizetype u = text.lastIndexOf(kUser, before - 1);
    const qsizetype a = text.lastIndexOf(kAssistant, before - 1);
    if (u < 0 && a < 0) return {};
    return u > a ? Marker{u, true} : Marker{a, false};
}

// The text of the message opened by `m` and closed by a marker at `next` (or the end), with its
// CR LF pairs as LF. The character dropped before a marker is the one the LF-only text has there:
// a CR LF in front of a marker goes as a whole.
QString MessageText(const QString& text, const Marker& m, qsizetype next, bool closedByMarker) {
    const qsizetype start = m.TextStart();
    qsizetype end = text.size();
    if (closedByMarker) {
        end = next - 1;
        if (end > start && text[end] == u'\n' && text[end - 1] == u'\r') --end;
    }
    if (end <= start) return QString();
    QString body = text.mid(start, end - start);
    if (body.contains(u'\r')) body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return body;
}

}  // namespace

QList<ParsedMessage> SplitMessages(const QString& text) {
    QList<ParsedMessage> out = NewestMessages(text, -1);
    std::reverse(out.begin(), out.end());
    return out;
}

QList<ParsedMessage> NewestMessages(const QString& text, int perRole) {
    QList<ParsedMessage> out;
    int users = 0;
    int assistants = 0;
    Marker next;  // the marker after the current one, if any
    for (Marker m = LastMarkerBefore(text, text.size()); m.at >= 0; m = LastMarkerBefore(text, m.at)) {
        const bool closed = next.at >= 0;
        QString body = MessageText(text, m, next.at, closed);
        const bool keep = !closed || !next.user || !body.isEmpty();
        next = m;
        if (!keep) continue;
        out.append({m.user, std::move(body)});
        (m.user ? users : assistants)++;
        if (perRole >= 0 && (users == perRole || assistants == perRole)) break;
    }
    return out;
}

Geometry ComputeGeometry(double areaWidth, double areaHeight, int panelWidth, int scrollOffset,
                         double fontSize) {
    Geometry g;
    g.lineHeight = fontSize * 1.1;
    g.bubbleWidth = static_cast<int>(areaWidth * 3 / 5 - panelWidth);
    g.userLeft = panelWidth + 16;
    g.assistantRight = panelWidth + static_cast<int>(areaWidth * 4 / 5 - panelWidth) - 16;
    g.bottom = static_cast<int>(areaHeight - 8 + scrollOffset);
    return g;
}

}  // namespace ChatLayout
