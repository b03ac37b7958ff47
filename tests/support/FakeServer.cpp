/*
 * Plays a scripted two-request exchange: readyRead drives OnData, which gathers bytes in
 * `received` and advances stage_ as each request becomes complete. A new connection restarts the
 * script and clears the previous connection's records, while `connections` keeps counting.
 */
#include "FakeServer.h"

FakeServer::FakeServer() {
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
        QTcpSocket* socket = server_.nextPendingConnection();
        ++connections;
        received.clear();
        chatRequest.clear();
        stage_ = 0;
        socket_ = socket;
        connect(socket, &QTcpSocket::readyRead, this, &FakeServer::OnData);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    });
}

void FakeServer::OnData() {
    if (!socket_) return;
    received += socket_->readAll();
    if (stage_ == 0) {
        if (!received.contains("\r\n\r\n")) return;
        // Control falls through to the next stage after the answer, because a POST that came in
        // the same read may bring no further readyRead.
        stage_ = 1;
        if (closeOnPreflight) {
            socket_->abort();
            return;
        }
        if (!preflightAnswer.isEmpty()) socket_->write(preflightAnswer);
    }
    if (stage_ == 1) {
        const qsizetype start = received.indexOf("POST ");
        if (start < 0) return;
        const qsizetype headEnd = received.indexOf("\r\n\r\n", start);
        if (headEnd < 0) return;
        const QByteArray head = received.mid(start, headEnd - start);
        const qsizetype lengthAt = head.indexOf("Content-Length: ");
        // 16 is the length of "Content-Length: "; without that header the body counts as empty.
        const qsizetype length = lengthAt < 0 ? 0 : head.mid(lengthAt + 16).split('\r').first().toLongLong();
        // With headEnd at 100 and a length of 20, 124 bytes must be there; until then the next
        // readyRead tries again.
        if (received.size() < headEnd + 4 + length) return;
        chatRequest = received.mid(start, headEnd + 4 + length - start);
        stage_ = 2;
        for (const QByteArray& piece : chatAnswer) {
            socket_->write(piece);
            socket_->flush();
        }
        if (afterReply == AfterReply::Close) socket_->disconnectFromHost();
    }
}
