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
    void ReadIncoming();
    void ProcessRequests();
    void Handle(const HttpRequest& request);
    void HandlePreflight(const HttpRequest& request);
    void HandleLoad(const HttpRequest& request);
    void HandleInfo(const HttpRequest& request);
    void HandleChat(const HttpRequest& request);
    void ForwardChat(const HttpRequest& request, const QJsonObject& body);
    void SendKeepAlive();
    void FinishForwardedChat();
    void EndForwardedStream();

    void SendAnswer(const HttpRequest& request, int status, const QByteArray& contentType,
                    const QByteArray& body, bool close = false);
    void StartStream(ChatStreamPlan streamPlan, bool closeWhenDone);
    void WriteNextStep();
    void FinishStream();
    void CloseAfterWriting();
    void OnDisconnected();
    void Write(const QByteArray& data);

    QTcpSocket* socket_;
    const ServerOptions& options_;
    ModelStore& models_;
    QNetworkAccessManager& upstream_;
    HttpRequestParser parser_;
    QByteArray received_;

    QTimer paceTimer_;
    ChatStreamPlan plan_;
    qsizetype nextStep_ = 0;
    bool closeAfterStream_ = false;

    ForwardedChat* forwarded_ = nullptr;  // the chat request being forwarded, if any
    QTimer keepAliveTimer_;               // runs while a forwarded reply sends no text
    QString forwardedLog_;                // the start of its log line

    bool busy_ = false;        // a reply is still being written (or withheld on purpose)
    bool processing_ = false;  // ProcessRequests() is on the stack
    bool closing_ = false;     // no more reading or writing on this connection
};
