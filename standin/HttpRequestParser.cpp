/*
 * Turns the bytes of one connection into requests in two stages: Parse first waits for a complete
 * head and cuts it off the buffer, then waits for as many body bytes as ParseHead found announced.
 * haveHead_ keeps the stage between calls, so a head is parsed once however the bytes are split.
 * After Ready the caller has to call TakeRequest, which resets the stage, before it parses again.
 * A failure stays in errorText_ and makes every later Parse return Malformed.
 */
#include "HttpRequestParser.h"

#include <optional>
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

// Where the blank line that ends a request head stands in a receive buffer.
struct HeadBounds {
    qsizetype length = 0;  // the head without the blank line
    qsizetype end = 0;     // just past the blank line
};

// The bounds of the head, or nothing while its blank line has not arrived yet. Bare LF line
// ends are accepted as well as CR LF.
std::optional<HeadBounds> FindHeadEnd(const QByteArray& buffer) {
    const qsizetype crlf = buffer.indexOf("\r\n\r\n");
    const qsizetype lf = buffer.indexOf("\n\n");
    // Whichever blank line comes first ends the head: in "A\n\nB\r\n\r\n" lf is 1 and crlf is 4,
    // so length is 1 and end is 3.
    if (crlf >= 0 && (lf < 0 || crlf < lf)) return HeadBounds{crlf, crlf + 4};
    if (lf >= 0) return HeadBounds{lf, lf + 2};
    return std::nullopt;
}

}  // namespace

// Compares names exactly, so lowerName must be in lower case. The first of several equal names
// wins, and a missing header looks the same as an empty one.
QByteArray HttpRequest::Header(const QByteArray& lowerName) const {
    for (const auto& [name, value] : headers) {
        if (name == lowerName) return value;
    }
    return {};
}

HttpRequestParser::Result HttpRequestParser::Fail(const QString& why) {
    errorText_ = why;
    return Result::Malformed;
}

HttpRequestParser::Result HttpRequestParser::Parse(QByteArray& buffer) {
    if (!errorText_.isEmpty()) return Result::Malformed;
    if (!haveHead_) {
        // Some clients send a stray CR LF after a body; it is not part of the next request.
        qsizetype skip = 0;
        while (skip < buffer.size() && (buffer[skip] == '\r' || buffer[skip] == '\n')) ++skip;
        if (skip > 0) buffer.remove(0, skip);

        const std::optional<HeadBounds> bounds = FindHeadEnd(buffer);
        if (!bounds) {
            // Keeps a client that never sends the blank line from growing the buffer without end.
            if (buffer.size() > kMaxHeadBytes) return Fail(QStringLiteral("request head too large"));
            return Result::NeedMore;
        }
        // The limit above applies only while the blank line is missing; this one catches a long
        // head that arrives together with it.
        if (bounds->length > kMaxHeadBytes) return Fail(QStringLiteral("request head too large"));
        const QByteArray head = buffer.left(bounds->length);
        buffer.remove(0, bounds->end);
        pending_ = HttpRequest{};
        if (const std::optional<QString> error = ParseHead(head)) return Fail(*error);
        haveHead_ = true;
    }
    // bodyLength_ is 0 without a Content-Length, so such a request is ready right after its head.
    if (buffer.size() < bodyLength_) return Result::NeedMore;
    pending_.body = buffer.left(bodyLength_);
    buffer.remove(0, bodyLength_);
    return Result::Ready;
}

HttpRequest HttpRequestParser::TakeRequest() {
    haveHead_ = false;
    // ParseHead sets the length only when the header is present; a stale value would make a
    // following request without a body wait for bytes that never come.
    bodyLength_ = 0;
    return std::exchange(pending_, HttpRequest{});
}

std::optional<QString> HttpRequestParser::ParseHead(const QByteArray& head) {
    QList<QByteArray> lines = head.split('\n');
    for (QByteArray& line : lines) {
        if (line.endsWith('\r')) line.chop(1);
    }

    const QList<QByteArray> parts = lines.first().split(' ');
    // split keeps empty parts, so a doubled space gives four parts and is refused.
    if (parts.size() != 3 || !IsToken(parts[0]) || parts[1].isEmpty() ||
        (parts[1][0] != '/' && parts[1] != "*") || (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0")) {
        return QStringLiteral("malformed request line");
    }
    pending_.method = parts[0];
    const qsizetype query = parts[1].indexOf('?');
    pending_.path = query >= 0 ? parts[1].left(query) : parts[1];
    pending_.version = parts[2];

    bool haveLength = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const qsizetype colon = line.indexOf(':');
        // Refuses a missing or leading colon, and through IsToken also a space before the colon,
        // as in "Host : x".
        if (colon <= 0 || !IsToken(line.left(colon))) return QStringLiteral("malformed header line");
        const QByteArray name = line.left(colon).toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        pending_.headers.append({name, value});

        if (name == "content-length") {
            bool ok = !value.isEmpty();
            // toLongLong alone would accept a sign, as in "+5"; a number too large for it clears
            // ok on the next line.
            for (char c : value) ok = ok && c >= '0' && c <= '9';
            const qlonglong length = ok ? value.toLongLong(&ok) : -1;
            if (!ok || length > kMaxBodyBytes) return QStringLiteral("bad Content-Length");
            // Repeating the same length is fine, but 5 followed by 6 is refused because the end of
            // the body would be ambiguous.
            if (haveLength && length != bodyLength_)
                return QStringLiteral("conflicting Content-Length headers");
            haveLength = true;
            bodyLength_ = static_cast<qsizetype>(length);
        } else if (name == "transfer-encoding") {
            // Clients of this server always send a Content-Length; a chunked request body
            // would need a decoder nobody uses.
            return QStringLiteral("request bodies with Transfer-Encoding are not supported");
        }
    }

    const QByteArray connection = pending_.Header("connection").toLower();
    if (pending_.version == "HTTP/1.0") {
        pending_.wantsClose = !connection.contains("keep-alive");
    } else {
        pending_.wantsClose = connection.contains("close");
    }
    return std::nullopt;
}
