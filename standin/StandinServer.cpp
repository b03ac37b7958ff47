#include "StandinServer.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <utility>

#include "ClientConnection.h"

StandinServer::StandinServer(ServerOptions serverOptions, QObject* parent)
    : QObject(parent), options(std::move(serverOptions)), models(options.modelsDir) {
    connect(&tcpServer, &QTcpServer::newConnection, this, &StandinServer::acceptConnections);
}

bool StandinServer::listen(QString* error) {
    if (tcpServer.listen(QHostAddress::LocalHost, options.port)) return true;
    if (error) *error = tcpServer.errorString();
    return false;
}

void StandinServer::acceptConnections() {
    while (QTcpSocket* socket = tcpServer.nextPendingConnection()) {
        // The connection owns the socket and deletes itself once the socket is gone.
        new ClientConnection(socket, options, models, this);
    }
}
