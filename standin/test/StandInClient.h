// Helpers shared by the tests that drive the stand-in server over real sockets: a blocking
// HTTP client, a strict parser for its answers and the requests the app sends.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTcpSocket>
#include <functional>

namespace standin_test {

// Milliseconds that one blocking step may take. It applies to each wait by itself, so connecting,
// sending and reading can each use it up in turn.
constexpr int kTimeoutMs = 10000;

// One HTTP answer as read off the wire. Chunked bodies are de-framed into chunks and body;
// a framing mistake is reported in framingError instead of being papered over.
struct Response {
    // True only when the whole answer was in the bytes parsed. While it is false the fields below
    // hold what could be read so far, down to nothing when the head has not ended yet.
    bool complete = false;
    int status = 0;
    QByteArray statusLine;
    QMap<QByteArray, QByteArray> headers;  // lower-case names
    bool chunked = false;
    QList<QByteArray> chunks;
    QByteArray body;
    QString framingError;
    // Bytes this answer takes from the start of the buffer, head and framing included.
    // Client::Read removes exactly this many, so the next answer starts at the front of what is
    // left.
    qsizetype consumed = 0;
    QByteArray raw;  // the bytes read for this answer, head and framing included
};

// Keeps nothing between calls: Client::Read passes the whole buffer again each time bytes arrive,
// and parsing restarts at the status line. Incomplete input returns early with complete false and
// no framingError, which means more bytes are needed. atEof matters only for a body with neither
// chunked framing nor a length.
inline Response ParseResponse(const QByteArray& raw, bool atEof) {
    Response response;
    const qsizetype headEnd = raw.indexOf("\r\n\r\n");
    if (headEnd < 0) return response;
    const QByteArray head = raw.left(headEnd);
    const QList<QByteArray> lines = head.split('\n');
    // The head was cut before its closing blank line, so the last line has no CR left and is not
    // checked. A bad line is noted but parsing goes on, so an answer can be complete and still
    // carry a framingError.
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        if (!lines[i].endsWith('\r')) response.framingError = QStringLiteral("head line without CR LF");
    }
    response.statusLine = lines.first().trimmed();
    const QList<QByteArray> statusParts = response.statusLine.split(' ');
    // "HTTP/1.1 200 OK" splits into three parts and a longer reason into more; a line without a
    // reason phrase is refused.
    if (statusParts.size() < 3 || statusParts[0] != "HTTP/1.1") {
        response.framingError = QStringLiteral("bad status line");
        return response;
    }
    response.status = statusParts[1].toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // Split at the first colon, so a value may hold colons itself. When a name comes twice,
        // the last value wins.
        const qsizetype colon = lines[i].indexOf(':');
        response.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }

    qsizetype pos = headEnd + 4;
    // A 204 has no body and may name no length. Without this case it would fall through to the end
    // and stay incomplete until the connection closes.
    if (response.status == 204) {
        response.complete = true;
        response.consumed = pos;
        return response;
    }
    if (response.headers.value("transfer-encoding") == "chunked") {
        response.chunked = true;
        for (;;) {
            // For "5\r\nhello\r\n" the size line ends at pos + 1, the data starts at pos + 3, and
            // the next size line is at pos + 3 + 5 + 2 = pos + 10.
            const qsizetype lineEnd = raw.indexOf("\r\n", pos);
            if (lineEnd < 0) return response;
            const QByteArray sizeLine = raw.mid(pos, lineEnd - pos);
            bool ok = !sizeLine.isEmpty();
            // Digits are checked one by one because toLongLong alone would take a minus sign and
            // give a negative size. An empty line, a chunk extension and a size too large for the
            // type are refused as well.
            for (char c : sizeLine) ok = ok && QByteArrayView("0123456789abcdefABCDEF").contains(c);
            const qsizetype size = ok ? sizeLine.toLongLong(&ok, 16) : 0;
            if (!ok) {
                response.framingError =
                    QStringLiteral("bad chunk size line: ") + QString::fromLatin1(sizeLine);
                return response;
            }
            const qsizetype dataStart = lineEnd + 2;
            // A chunk counts only once its data and the closing CR LF are there. The whole chunks
            // before it are already in the response, which lets a done callback look at a stream
            // that is still running.
            if (raw.size() < dataStart + size + 2) return response;
            if (raw.mid(dataStart + size, 2) != "\r\n") {
                response.framingError = QStringLiteral("chunk data not followed by CR LF");
                return response;
            }
            pos = dataStart + size + 2;
            // The last chunk is "0\r\n\r\n": its empty data is followed directly by CR LF. Trailer
            // fields in that place would have been reported as a framing error above.
            if (size == 0) {
                response.complete = true;
                response.consumed = pos;
                return response;
            }
            response.chunks.append(raw.mid(dataStart, size));
            response.body += response.chunks.last();
        }
    }
    if (response.headers.contains("content-length")) {
        const qsizetype length = response.headers.value("content-length").toLongLong();
        // body stays empty until all of it has arrived; bytes beyond length are left for the next
        // answer.
        if (raw.size() - pos < length) return response;
        response.body = raw.mid(pos, length);
        response.complete = true;
        response.consumed = pos + length;
        return response;
    }
    // With no framing at all the body runs to the end of the connection, so it is whole only at
    // atEof and takes every byte.
    response.body = raw.mid(pos);
    response.complete = atEof;
    response.consumed = raw.size();
    return response;
}

// The usable events of an event-stream body. Lines that are not data events, or whose
// data is not JSON, are counted as unusable and otherwise skipped.
struct Events {
    QString role;
    QStringList pieces;  // non-empty content deltas
    int emptyPieces = 0;
    // Set by an event whose delta is not an object, and overwritten by each later one of that
    // kind, so it tells about the last of them.
    bool finalStop = false;
    bool done = false;
    int unusable = 0;
    // Non-empty lines after [DONE]. They are still parsed, so such a line can also add a piece or
    // count as unusable.
    int afterDone = 0;

    QString Text() const { return pieces.join(QString()); }
};

inline Events ParseEvents(const QByteArray& body) {
    Events events;
    // Every non-empty line is taken as one event by itself; the blank lines that separate events
    // split into empty entries and are skipped.
    for (const QByteArray& line : body.split('\n')) {
        if (line.isEmpty()) continue;
        // Counted before the line is looked at, so the first [DONE] is not counted but a second
        // one is.
        if (events.done) ++events.afterDone;
        if (!line.startsWith("data:")) {
            ++events.unusable;
            continue;
        }
        const QByteArray data = line.mid(5).trimmed();
        if (data == "[DONE]") {
            events.done = true;
            continue;
        }
        const QJsonDocument document = QJsonDocument::fromJson(data);
        // A document that failed to parse gives an empty object and so an empty array, which the
        // check below counts as unusable.
        const QJsonArray choices = document.object().value(u"choices").toArray();
        if (!document.isObject() || choices.isEmpty()) {
            ++events.unusable;
            continue;
        }
        const QJsonObject choice = choices.first().toObject();
        const QJsonValue delta = choice.value(u"delta");
        // The closing event carries the plain string "" as its delta, not an object. kFinalEvent
        // goes this way: empty delta and finish_reason "stop" make finalStop true. A finish_reason
        // beside an object delta is not looked at.
        if (!delta.isObject()) {
            events.finalStop =
                delta.toString().isEmpty() && choice.value(u"finish_reason").toString() == u"stop";
            continue;
        }
        const QJsonObject deltaObject = delta.toObject();
        if (deltaObject.contains(u"role")) events.role = deltaObject.value(u"role").toString();
        // Not an alternative to role: one event may carry both. Content that is null or not a
        // string reads as empty and counts in emptyPieces.
        if (deltaObject.contains(u"content")) {
            const QString piece = deltaObject.value(u"content").toString();
            if (piece.isEmpty()) {
                ++events.emptyPieces;
            } else {
                events.pieces.append(piece);
            }
        }
    }
    return events;
}

// A blocking HTTP client on one connection; keeps bytes that belong to the next answer.
class Client {
public:
    // A failed connection is only recorded; a test that depends on it has to ask Connected().
    explicit Client(quint16 port) {
        socket_.connectToHost(QHostAddress::LocalHost, port);
        connected_ = socket_.waitForConnected(kTimeoutMs);
    }

    void Send(const QByteArray& bytes) {
        socket_.write(bytes);
        socket_.waitForBytesWritten(kTimeoutMs);
    }

    // Reads until the answer is whole, done(partial answer) holds, the server closes the
    // connection, or timeoutMs passes. A whole answer is taken off the receive buffer.
    Response Read(int timeoutMs = kTimeoutMs, const std::function<bool(const Response&)>& done = {}) {
        // One deadline covers all rounds of the loop, so a server that sends a few bytes at a time
        // cannot stretch the wait.
        const QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            // Bytes may have come in while a write was waited for.
            pending_ += socket_.readAll();
            Response response = ParseResponse(pending_, atEof_);
            response.raw = response.complete ? pending_.left(response.consumed) : pending_;
            if (response.complete) {
                pending_.remove(0, response.consumed);
                return response;
            }
            if (!response.framingError.isEmpty() || atEof_ || (done && done(response)) ||
                deadline.hasExpired()) {
                // Nothing is removed here: the unfinished answer stays in pending_, and the next
                // Read parses it again from its start together with what has come since.
                return response;
            }
            // A failed wait does not return at once. The next round collects the last bytes and
            // parses them with atEof_ up to date, which is what completes a body that ends with
            // the connection.
            if (!socket_.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
                atEof_ = socket_.state() == QAbstractSocket::UnconnectedState;
            }
        }
    }

    Response Exchange(const QByteArray& request) {
        Send(request);
        return Read();
    }

    // Whether the server closes the connection within timeoutMs; fails if bytes arrive.
    bool ClosedByServer(int timeoutMs = kTimeoutMs) {
        // Qt cannot wait for the disconnect of a socket that is already unconnected, so the wait
        // is skipped then. The result comes from the socket's state, not from the wait.
        if (!atEof_ && socket_.state() != QAbstractSocket::UnconnectedState) {
            socket_.waitForDisconnected(timeoutMs);
        }
        pending_ += socket_.readAll();
        return socket_.state() == QAbstractSocket::UnconnectedState;
    }

    // Whether nothing arrives for waitMs while the connection stays open.
    bool QuietAndOpen(int waitMs) {
        // Takes in what had already arrived, so that only bytes coming during the wait count as
        // noise.
        pending_ += socket_.readAll();
        const bool readable = socket_.waitForReadyRead(waitMs);
        const QByteArray arrived = socket_.readAll();
        pending_ += arrived;
        // The wait also fails when the server closes the connection, so the state is checked
        // besides the silence.
        return !readable && arrived.isEmpty() && socket_.state() == QAbstractSocket::ConnectedState;
    }

    bool Connected() const { return connected_; }
    // Bytes read directly from the socket never reach pending_, so Read will not see them.
    QTcpSocket& Socket() { return socket_; }
    // Received bytes that no whole answer has taken yet.
    const QByteArray& Pending() const { return pending_; }

private:
    QTcpSocket socket_;
    QByteArray pending_;
    // Set only by Read, after a wait that failed because the connection was gone; it is never
    // reset.
    bool atEof_ = false;
    bool connected_ = false;
};

inline QByteArray Request(const QByteArray& method, const QByteArray& path, const QByteArray& body = {}) {
    QByteArray request = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // A POST names its length even when the body is empty, as "Content-Length: 0"; a GET without a
    // body gets neither header. The size is in bytes, so Japanese text counts by its UTF-8 length.
    if (!body.isEmpty() || method == "POST") {
        request +=
            "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    }
    return request + "\r\n" + body;
}

// Each state becomes an object of its own: "a.state" and "b.state" give
// "state":[{"path":"a.state"},{"path":"b.state"}], and an empty list gives "state":[].
inline QByteArray LoadBody(const QString& model, const QStringList& states) {
    QJsonArray stateList;
    for (const QString& state : states) stateList.append(QJsonObject{{QStringLiteral("path"), state}});
    return QJsonDocument(QJsonObject{{QStringLiteral("model_path"), model},
                                     {QStringLiteral("adapter"), QJsonObject{{QStringLiteral("Manual"), 0}}},
                                     {QStringLiteral("quant_type"), QStringLiteral("NF4")},
                                     {QStringLiteral("state"), stateList}})
        .toJson(QJsonDocument::Compact);
}

// The message goes third, after a fixed user and assistant turn, so the request always carries
// some history. state is an id such as LoadStates returns, not a file name.
inline QByteArray ChatBody(const QString& message, const QString& state, int maxTokens = 400) {
    const QJsonArray messages{
        QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                    {QStringLiteral("content"), QStringLiteral("前の話")}},
        QJsonObject{{QStringLiteral("role"), QStringLiteral("assistant")},
                    {QStringLiteral("content"), QStringLiteral("はい")}},
        QJsonObject{{QStringLiteral("role"), QStringLiteral("user")}, {QStringLiteral("content"), message}}};
    return QJsonDocument(QJsonObject{{QStringLiteral("messages"), messages},
                                     {QStringLiteral("stream"), true},
                                     {QStringLiteral("model"), QStringLiteral("rwkv")},
                                     {QStringLiteral("max_tokens"), maxTokens},
                                     {QStringLiteral("state"), state}})
        .toJson(QJsonDocument::Compact);
}

inline QByteArray ChatRequest(const QString& message, const QString& state = {}, int maxTokens = 400) {
    return Request("POST", "/api/oai/v1/chat/completions", ChatBody(message, state, maxTokens));
}

// Loads model.st with the given states and returns their ids in load order; none when the
// load is refused.
inline QStringList LoadStates(quint16 port, const QStringList& states) {
    // Both requests use one connection. This works because Read takes the load answer off the
    // buffer before the info answer is parsed.
    Client client(port);
    const Response load = client.Exchange(Request("POST", "/api/models/load", LoadBody("model.st", states)));
    // Also covers no answer at all, where status is still 0. A caller cannot tell this from a
    // listing without states.
    if (load.status != 200) return {};
    const Response info = client.Exchange(Request("GET", "/api/models/info"));
    QStringList ids;
    for (const QJsonValue& state : QJsonDocument::fromJson(info.body).object().value(u"states").toArray()) {
        ids.append(state.toObject().value(u"id").toString());
    }
    return ids;
}

// Only the event's own bytes, without the size line and CR LF of HTTP chunk framing; comparable to
// an entry of Response::chunks, which has those removed.
inline QByteArray EventChunk(const QByteArray& json) {
    return "data:" + json + "\n\n";
}

// ParseEvents takes the role "Assistant" from this and adds no piece, since the delta has no
// content.
inline const QByteArray kRoleEvent =
    R"({"object":"chat.completion.chunk","choices":[{"index":0,"delta":{"role":"Assistant"},"finish_reason":null}]})";
inline const QByteArray kFinalEvent =
    R"({"object":"chat.completion.chunk","choices":[{"index":0,"delta":"","finish_reason":"stop"}]})";

}  // namespace standin_test
