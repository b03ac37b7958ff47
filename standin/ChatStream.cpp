#include "ChatStream.h"

#include <algorithm>
#include <iterator>

namespace {

constexpr qsizetype kEmptyPieceEvery = 7;  // every 7th content event carries no text
constexpr qsizetype kLongLineBytes = 24000;

// The texts the app takes as "no usable event" and "the reply has ended" when a content
// value is exactly one of them.
constexpr const char* kEndOfTextMarker = "%EndOfText%";
constexpr const char* kNotFoundTextMarker = "%NotFoundText%";

enum class Escapes {
    Plain,         // what JSON requires
    ForEventLine,  // also ":" and "[", which the app looks for in the raw line
};

// The escape of one UTF-16 code unit below U+0080; empty when it goes out as it is.
QByteArrayView AsciiEscape(char16_t c, Escapes escapes) {
    switch (c) {
        case u'"':
            return "\\\"";
        case u'\\':
            return "\\\\";
        case u'\n':
            return "\\n";
        case u'\r':
            return "\\r";
        case u'\t':
            return "\\t";
        case u'\b':
            return "\\b";
        case u'\f':
            return "\\f";
        case u':':
            return escapes == Escapes::ForEventLine ? "\\u003a" : QByteArrayView();
        case u'[':
            return escapes == Escapes::ForEventLine ? "\\u005b" : QByteArrayView();
        default:
            return {};
    }
}

// Bytes one code unit takes in the JSON string; a surrogate counts as the replacement
// character its lone form is written as.
qsizetype EncodedSize(char16_t c, Escapes escapes) {
    if (c >= 0x800) return 3;
    if (c >= 0x80) return 2;
    if (const QByteArrayView escape = AsciiEscape(c, escapes); !escape.isEmpty()) return escape.size();
    return c < 0x20 ? 6 : 1;
}

QByteArray QuotedJson(QStringView text, Escapes escapes) {
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    out.reserve(utf8.size() + 2);
    out += '"';
    for (char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            out += c;
        } else if (const QByteArrayView escape = AsciiEscape(byte, escapes); !escape.isEmpty()) {
            out += escape;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += QByteArray::number(byte, 16).rightJustified(2, '0');
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

const char* const kGarbageLines[] = {
    "this line is not an event", ": keep-alive", "event: ping", "data:{broken", "data:{\"choices\":[]}",
};

QByteArray ChunkJson(const QByteArray& delta, const char* finishReason) {
    return QByteArray(R"({"object":"chat.completion.chunk","choices":[{"index":0,"delta":)") + delta +
           R"(,"finish_reason":)" + finishReason + "}]}";
}

QByteArray RoleJson(const QByteArray& role) {
    return ChunkJson(R"({"role":")" + role + "\"}", "null");
}

QByteArray ContentJson(QStringView piece) {
    return ChunkJson(R"({"content":)" + EventJsonString(piece) + "}", "null");
}

// The event that ends a reply: a delta that is no object, with finish_reason "stop".
QByteArray FinalJson() {
    return ChunkJson(R"("")", R"("stop")");
}

class StreamWriter {
public:
    explicit StreamWriter(FaultMode fault)
        : chunked_(fault != FaultMode::NoChunked), blankAfterData_(fault == FaultMode::BlankAfterData) {}

    QByteArray Head() const {
        QByteArray head =
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: text/event-stream\r\n"
            "Cache-Control: no-cache\r\n"
            "Access-Control-Allow-Origin: *\r\n";
        head += chunked_ ? "Transfer-Encoding: chunked\r\n" : "Connection: close\r\n";
        return head + "\r\n";
    }

    // One line of the stream followed by the blank line that ends an event, as one chunk.
    QByteArray Frame(const QByteArray& line) const {
        const QByteArray payload = line + "\n\n";
        if (!chunked_) return payload;
        return QByteArray::number(payload.size(), 16) + "\r\n" + payload + "\r\n";
    }

    QByteArray Event(const QByteArray& data) const {
        return Frame((blankAfterData_ ? "data: " : "data:") + data);
    }

    QByteArray Terminator() const { return chunked_ ? QByteArray("0\r\n\r\n") : QByteArray(); }

private:
    bool chunked_;
    bool blankAfterData_;
};

}  // namespace

QByteArray JsonString(QStringView text) {
    return QuotedJson(text, Escapes::Plain);
}

QByteArray EventJsonString(QStringView text) {
    return QuotedJson(text, Escapes::ForEventLine);
}

QStringList SplitForEvents(QStringView piece) {
    QStringList parts;
    qsizetype start = 0;
    qsizetype bytes = 2;  // the quotes
    for (qsizetype i = 0; i < piece.size();) {
        // A surrogate pair is one code point and is never cut.
        const qsizetype units =
            piece[i].isHighSurrogate() && i + 1 < piece.size() && piece[i + 1].isLowSurrogate() ? 2 : 1;
        const qsizetype size = units == 2 ? 4 : EncodedSize(piece[i].unicode(), Escapes::ForEventLine);
        if (bytes + size > kMaxEventTextBytes && i > start) {
            parts.append(piece.mid(start, i - start).toString());
            start = i;
            bytes = 2;
        }
        bytes += size;
        i += units;
    }
    if (start < piece.size()) parts.append(piece.mid(start).toString());

    // A part that is exactly a marker goes out as two events, neither of which is one.
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (parts[i] == QLatin1String(kEndOfTextMarker) || parts[i] == QLatin1String(kNotFoundTextMarker)) {
            parts.insert(i + 1, parts[i].mid(1));
            parts[i].truncate(1);
            ++i;
        }
    }
    return parts;
}

ChatStreamPlan BuildChatStream(const QStringList& pieces, FaultMode fault) {
    const StreamWriter writer(fault);
    ChatStreamPlan plan;

    const QByteArray role = fault == FaultMode::LowercaseRole ? "assistant" : "Assistant";
    plan.steps.append(writer.Head() + writer.Event(RoleJson(role)));

    // Faults that cut the reply short do so after a fixed number of pieces (or at the end of
    // a shorter reply), without the final event.
    qsizetype cutAt = -1;
    if (fault == FaultMode::NeverFinish) cutAt = std::min<qsizetype>(2, pieces.size());
    if (fault == FaultMode::CloseMidReply) cutAt = std::min<qsizetype>(3, pieces.size());
    const qsizetype longLineAt = fault == FaultMode::LongLine ? std::min<qsizetype>(2, pieces.size()) : -1;

    qsizetype contentEvents = 0;
    size_t garbageIndex = 0;
    for (qsizetype i = 0; i <= pieces.size(); ++i) {
        if (i == longLineAt) {
            const QString huge(kLongLineBytes, u'x');
            plan.steps.append(writer.Event(ContentJson(huge)));
        }
        if (i == cutAt) {
            plan.ending = fault == FaultMode::NeverFinish ? ChatStreamPlan::Ending::Hang
                                                          : ChatStreamPlan::Ending::CloseConnection;
            return plan;
        }
        if (i == pieces.size()) break;
        if (++contentEvents % kEmptyPieceEvery == 0) {
            plan.steps.append(writer.Event(ChunkJson(R"({"content":""})", "null")));
            ++contentEvents;
        }
        QByteArray step = writer.Event(ContentJson(pieces[i]));
        if (fault == FaultMode::GarbageLines) {
            step += writer.Frame(kGarbageLines[garbageIndex++ % std::size(kGarbageLines)]);
        }
        plan.steps.append(step);
    }

    plan.steps.append(writer.Event(FinalJson()) + writer.Event("[DONE]") + writer.Terminator());
    if (fault == FaultMode::NoChunked) plan.ending = ChatStreamPlan::Ending::CloseConnection;
    return plan;
}

QByteArray ChatStreamStart() {
    const StreamWriter writer(FaultMode::None);
    return writer.Head() + writer.Event(RoleJson("Assistant"));
}

QByteArray ChatStreamPiece(QStringView piece) {
    const StreamWriter writer(FaultMode::None);
    QByteArray events;
    for (const QString& part : SplitForEvents(piece)) events += writer.Event(ContentJson(part));
    return events;
}

QByteArray ChatStreamKeepAlive() {
    return StreamWriter(FaultMode::None).Event(ContentJson(QStringView()));
}

QByteArray ChatStreamEnd() {
    const StreamWriter writer(FaultMode::None);
    return writer.Event(FinalJson()) + writer.Event("[DONE]") + writer.Terminator();
}
