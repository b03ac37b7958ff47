#pragma once

#include <QNetworkAccessManager>
#include <QObject>
#include <QTcpServer>

#include "ModelStore.h"
#include "ServerOptions.h"

// Accepts connections on 127.0.0.1 and hands each to a ClientConnection. Everything runs
// on the one event loop thread.
class StandinServer : public QObject {
    Q_OBJECT

public:
    explicit StandinServer(ServerOptions options, QObject* parent = nullptr);

    bool listen(QString* error);
    quint16 serverPort() const { return tcpServer.serverPort(); }

private:
    void acceptConnections();

    ServerOptions options;
    ModelStore models;
    QTcpServer tcpServer;
    QNetworkAccessManager upstream;  // forwarded chat requests share its connections
};
