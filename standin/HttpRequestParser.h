#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <optional>

struct HttpRequest {
    QByteArray method;
    QByteArray path;  // the request target without its query string
    QByteArray version;
    QList<QPair<QByteArray, QByteArray>> headers;  // names in lower case
    QByteArray body;
    bool wantsClose = false;

    QByteArray Header(const QByteArray& lowerName) const;
};

// Cuts HTTP/1.1 requests out of a connection's receive buffer. Bytes may arrive in any
// split: a request is handed out once its head and exactly Content-Length body bytes are
// there, and whatever follows stays in the buffer for the next request.
class HttpRequestParser {
public:
    enum class Result { NeedMore, Ready, Malformed };

    // Consumes bytes from the front of buffer. On Ready, TakeRequest() hands the request out;
    // on Malformed, Error() says why and the connection cannot be used any further.
    Result Parse(QByteArray& buffer);
    HttpRequest TakeRequest();
    QString Error() const { return errorText_; }

    static constexpr qsizetype kMaxHeadBytes = 64 * 1024;
    static constexpr qsizetype kMaxBodyBytes = 32 * 1024 * 1024;

private:
    Result Fail(const QString& why);
    // Fills the pending request from its head; the reason when the head is malformed.
    std::optional<QString> ParseHead(const QByteArray& head);

    bool haveHead_ = false;
    qsizetype bodyLength_ = 0;
    HttpRequest pending_;
    QString errorText_;
};
