#pragma once

// A scripted HTTP peer on 127.0.0.1 with an ephemeral port. It answers the first request head
// (the preflight) with one script and the following request (head plus Content-Length body)
// with another, and records every byte it received. Runs on the thread that creates it.

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

class FakeServer : public QObject {
    Q_OBJECT

public:
    enum class AfterReply { KeepOpen, Close };

    FakeServer();
    quint16 Port() const { return server_.serverPort(); }

    // What to send for the preflight; an empty array with closeOnPreflight=false sends nothing.
    QByteArray preflightAnswer = "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
    bool closeOnPreflight = false;
    // What to send for the chat request, as separate writes.
    QList<QByteArray> chatAnswer;
    AfterReply afterReply = AfterReply::Close;

    QByteArray received;     // every byte of the last connection
    QByteArray chatRequest;  // the second request, head and body
    int connections = 0;

private:
    void OnData();

    QTcpServer server_;
    QPointer<QTcpSocket> socket_;
    int stage_ = 0;  // 0: waiting for the preflight, 1: waiting for the chat request, 2: done
};
