#include "ChatStream.h"

#include <algorithm>
#include <iterator>

namespace {

constexpr qsizetype kEmptyPieceEvery = 7;  // every 7th content event carries no text
constexpr qsizetype kLongLineBytes = 24000;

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
    return ChunkJson(R"({"content":)" + JsonString(piece) + "}", "null");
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
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    out.reserve(utf8.size() + 2);
    out += '"';
    for (char c : utf8) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out += QByteArray::number(static_cast<unsigned char>(c), 16).rightJustified(2, '0');
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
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
    return StreamWriter(FaultMode::None).Event(ContentJson(piece));
}

QByteArray ChatStreamEnd() {
    const StreamWriter writer(FaultMode::None);
    return writer.Event(FinalJson()) + writer.Event("[DONE]") + writer.Terminator();
}
