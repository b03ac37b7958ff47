#include "HttpRequestParser.h"

#include <utility>

namespace {

bool IsToken(const QByteArray& text) {
    if (text.isEmpty()) return false;
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
        if (!ok) return false;
    }
    return true;
}

// Returns the index just past the blank line that ends the head and sets headLength to the
// length of the head without it, or returns -1 when the blank line has not arrived yet.
// Bare LF line ends are accepted as well as CR LF.
qsizetype FindHeadEnd(const QByteArray& buffer, qsizetype& headLength) {
    const qsizetype crlf = buffer.indexOf("\r\n\r\n");
    const qsizetype lf = buffer.indexOf("\n\n");
    if (crlf >= 0 && (lf < 0 || crlf < lf)) {
        headLength = crlf;
        return crlf + 4;
    }
    if (lf >= 0) {
        headLength = lf;
        return lf + 2;
    }
    return -1;
}

}  // namespace

QByteArray HttpRequest::header(const QByteArray& lowerName) const {
    for (const auto& [name, value] : headers) {
        if (name == lowerName) return value;
    }
    return {};
}

HttpRequestParser::Result HttpRequestParser::fail(const QString& why) {
    errorText = why;
    return Result::Malformed;
}

HttpRequestParser::Result HttpRequestParser::parse(QByteArray& buffer) {
    if (!errorText.isEmpty()) return Result::Malformed;
    if (!haveHead) {
        // Some clients send a stray CR LF after a body; it is not part of the next request.
        qsizetype skip = 0;
        while (skip < buffer.size() && (buffer[skip] == '\r' || buffer[skip] == '\n')) ++skip;
        if (skip > 0) buffer.remove(0, skip);

        qsizetype headLength = 0;
        const qsizetype headEnd = FindHeadEnd(buffer, headLength);
        if (headEnd < 0) {
            if (buffer.size() > kMaxHeadBytes) return fail(QStringLiteral("request head too large"));
            return Result::NeedMore;
        }
        if (headLength > kMaxHeadBytes) return fail(QStringLiteral("request head too large"));
        const QByteArray head = buffer.left(headLength);
        buffer.remove(0, headEnd);
        pending = HttpRequest{};
        if (!parseHead(head)) return Result::Malformed;
        haveHead = true;
    }
    if (buffer.size() < bodyLength) return Result::NeedMore;
    pending.body = buffer.left(bodyLength);
    buffer.remove(0, bodyLength);
    return Result::Ready;
}

HttpRequest HttpRequestParser::takeRequest() {
    haveHead = false;
    bodyLength = 0;
    return std::exchange(pending, HttpRequest{});
}

bool HttpRequestParser::parseHead(const QByteArray& head) {
    QList<QByteArray> lines = head.split('\n');
    for (QByteArray& line : lines) {
        if (line.endsWith('\r')) line.chop(1);
    }

    const QList<QByteArray> parts = lines.first().split(' ');
    if (parts.size() != 3 || !IsToken(parts[0]) || parts[1].isEmpty() ||
        (parts[1][0] != '/' && parts[1] != "*") || (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0")) {
        fail(QStringLiteral("malformed request line"));
        return false;
    }
    pending.method = parts[0];
    const qsizetype query = parts[1].indexOf('?');
    pending.path = query >= 0 ? parts[1].left(query) : parts[1];
    pending.version = parts[2];

    bool haveLength = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || !IsToken(line.left(colon))) {
            fail(QStringLiteral("malformed header line"));
            return false;
        }
        const QByteArray name = line.left(colon).toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        pending.headers.append({name, value});

        if (name == "content-length") {
            bool ok = !value.isEmpty();
            for (char c : value) ok = ok && c >= '0' && c <= '9';
            const qlonglong length = ok ? value.toLongLong(&ok) : -1;
            if (!ok || length > kMaxBodyBytes) {
                fail(QStringLiteral("bad Content-Length"));
                return false;
            }
            if (haveLength && length != bodyLength) {
                fail(QStringLiteral("conflicting Content-Length headers"));
                return false;
            }
            haveLength = true;
            bodyLength = static_cast<qsizetype>(length);
        } else if (name == "transfer-encoding") {
            // Clients of this server always send a Content-Length; a chunked request body
            // would need a decoder nobody uses.
            fail(QStringLiteral("request bodies with Transfer-Encoding are not supported"));
            return false;
        }
    }

    const QByteArray connection = pending.header("connection").toLower();
    if (pending.version == "HTTP/1.0") {
        pending.wantsClose = !connection.contains("keep-alive");
    } else {
        pending.wantsClose = connection.contains("close");
    }
    return true;
}
