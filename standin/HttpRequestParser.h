#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

struct HttpRequest {
    QByteArray method;
    QByteArray path;  // the request target without its query string
    QByteArray version;
    QList<QPair<QByteArray, QByteArray>> headers;  // names in lower case
    QByteArray body;
    bool wantsClose = false;

    QByteArray header(const QByteArray& lowerName) const;
};

// Cuts HTTP/1.1 requests out of a connection's receive buffer. Bytes may arrive in any
// split: a request is handed out once its head and exactly Content-Length body bytes are
// there, and whatever follows stays in the buffer for the next request.
class HttpRequestParser {
public:
    enum class Result { NeedMore, Ready, Malformed };

    // Consumes bytes from the front of buffer. On Ready, takeRequest() hands the request out;
    // on Malformed, error() says why and the connection cannot be used any further.
    Result parse(QByteArray& buffer);
    HttpRequest takeRequest();
    QString error() const { return errorText; }

    static constexpr qsizetype kMaxHeadBytes = 64 * 1024;
    static constexpr qsizetype kMaxBodyBytes = 32 * 1024 * 1024;

private:
    Result fail(const QString& why);
    bool parseHead(const QByteArray& head);

    bool haveHead = false;
    qsizetype bodyLength = 0;
    HttpRequest pending;
    QString errorText;
};
