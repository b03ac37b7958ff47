#pragma once

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include "ChatStream.h"
#include "HttpRequestParser.h"
#include "ServerOptions.h"

class EngineService;
class LiveChat;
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
                     QNetworkAccessManager& upstream, EngineService& engine, QObject* parent);

private:
    void ReadIncoming();
    void ProcessRequests();
    void Handle(const HttpRequest& request);
    void HandlePreflight(const HttpRequest& request);
    void HandleLoad(const HttpRequest& request);
    void StartEngineLoad(const QJsonObject& body);
    void HandleInfo(const HttpRequest& request);
    void HandleChat(const HttpRequest& request);
    void ForwardChat(const HttpRequest& request, const QJsonObject& body);
    void EngineAnswer(const HttpRequest& request, const QJsonObject& body);
    // Streams the pieces of a live reply (forwarded or from the engine) as they come.
    void StreamLiveChat(LiveChat* chat);
    void SendKeepAlive();
    void FinishLiveChat();
    void EndLiveStream();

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
    EngineService& engine_;
    HttpRequestParser parser_;
    QByteArray received_;

    QTimer paceTimer_;
    ChatStreamPlan plan_;
    qsizetype nextStep_ = 0;
    bool closeAfterStream_ = false;

    LiveChat* live_ = nullptr;  // the reply being forwarded or generated, if any
    QTimer keepAliveTimer_;     // runs while that reply sends no text
    QString liveLog_;           // the start of its log line

    bool busy_ = false;        // a reply is still being written (or withheld on purpose)
    bool processing_ = false;  // ProcessRequests() is on the stack
    bool closing_ = false;     // no more reading or writing on this connection
};
