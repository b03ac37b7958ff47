#pragma once

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include "ChatStream.h"
#include "HttpRequestParser.h"
#include "ServerOptions.h"

class ForwardedChat;
class ModelStore;
class QJsonObject;
class QNetworkAccessManager;
class QTcpSocket;

// One client connection: reads requests one after another (keep-alive, pipelined requests
// wait their turn), answers them and paces streamed replies with a timer, or passes a chat
// request on to the upstream server when forwarding is on. Deletes itself when the socket
// disconnects.
class ClientConnection : public QObject {
    Q_OBJECT

public:
    ClientConnection(QTcpSocket* socket, const ServerOptions& options, ModelStore& models,
                     QNetworkAccessManager& upstream, QObject* parent);

private:
    void readIncoming();
    void processRequests();
    void handle(const HttpRequest& request);
    void handlePreflight(const HttpRequest& request);
    void handleLoad(const HttpRequest& request);
    void handleInfo(const HttpRequest& request);
    void handleChat(const HttpRequest& request);
    void forwardChat(const HttpRequest& request, const QJsonObject& body);
    void finishForwardedChat();
    void endForwardedStream();

    void sendAnswer(const HttpRequest& request, int status, const QByteArray& contentType,
                    const QByteArray& body, bool close = false);
    void startStream(ChatStreamPlan streamPlan, bool closeWhenDone);
    void writeNextStep();
    void finishStream();
    void closeAfterWriting();
    void onDisconnected();
    void write(const QByteArray& data);

    QTcpSocket* socket;
    const ServerOptions& options;
    ModelStore& models;
    QNetworkAccessManager& upstream;
    HttpRequestParser parser;
    QByteArray received;

    QTimer paceTimer;
    ChatStreamPlan plan;
    qsizetype nextStep = 0;
    bool closeAfterStream = false;

    ForwardedChat* forwarded = nullptr;  // the chat request being forwarded, if any
    QString forwardedLog;                // the start of its log line

    bool busy = false;        // a reply is still being written (or withheld on purpose)
    bool processing = false;  // processRequests() is on the stack
    bool closing = false;     // no more reading or writing on this connection
};
