#pragma once

#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <optional>

#include "EngineService.h"
#include "ModelStore.h"
#include "ServerOptions.h"

// Accepts connections on 127.0.0.1 and hands each to a ClientConnection. Everything runs
// on the one event loop thread.
class StandInServer : public QObject {
    Q_OBJECT

public:
    explicit StandInServer(ServerOptions options, QObject* parent = nullptr);

    // Starts listening on the configured port; the reason when that is not possible.
    std::optional<QString> Listen();
    quint16 ServerPort() const { return tcpServer_.serverPort(); }

private:
    void AcceptConnections();

    ServerOptions options_;
    ModelStore models_;
    QTcpServer tcpServer_;
    QNetworkAccessManager upstream_;  // forwarded chat requests share its connections
    EngineService engine_;            // answers chats when the loaded model is a real one
};
