#include "StandinServer.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <utility>

#include "ClientConnection.h"

StandinServer::StandinServer(ServerOptions serverOptions, QObject* parent)
    : QObject(parent), options(std::move(serverOptions)), models(options.modelsDir) {
    connect(&tcpServer, &QTcpServer::newConnection, this, &StandinServer::acceptConnections);
    // A server on this machine is reached directly, whatever proxy the environment names.
    const QString host = options.forward.url.host();
    if (host.compare(u"localhost", Qt::CaseInsensitive) == 0 || QHostAddress(host).isLoopback()) {
        upstream.setProxy(QNetworkProxy::NoProxy);
    }
}

bool StandinServer::listen(QString* error) {
    if (tcpServer.listen(QHostAddress::LocalHost, options.port)) return true;
    if (error) *error = tcpServer.errorString();
    return false;
}

void StandinServer::acceptConnections() {
    while (QTcpSocket* socket = tcpServer.nextPendingConnection()) {
        // The connection owns the socket and deletes itself once the socket is gone.
        new ClientConnection(socket, options, models, upstream, this);
    }
}
