#include "StandInServer.h"

#include <random>

#include <QHostAddress>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <utility>

#include "ClientConnection.h"

StandInServer::StandInServer(ServerOptions options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      models_(options_.modelsDir),
      engine_(options_.seed ? *options_.seed : std::random_device()()) {
    connect(&tcpServer_, &QTcpServer::newConnection, this, &StandInServer::AcceptConnections);
    // A server on this machine is reached directly, whatever proxy the environment names.
    const QString host = options_.forward.url.host();
    if (host.compare(u"localhost", Qt::CaseInsensitive) == 0 || QHostAddress(host).isLoopback()) {
        upstream_.setProxy(QNetworkProxy::NoProxy);
    }
}

std::optional<QString> StandInServer::Listen() {
    if (tcpServer_.listen(QHostAddress::LocalHost, options_.port)) return std::nullopt;
    return tcpServer_.errorString();
}

void StandInServer::AcceptConnections() {
    while (QTcpSocket* socket = tcpServer_.nextPendingConnection()) {
        // Replies go out in small writes, each of which should leave at once rather than wait
        // for the client's delayed acknowledgement of the one before.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // The connection owns the socket and deletes itself once the socket is gone.
        new ClientConnection(socket, options_, models_, upstream_, engine_, this);
    }
}
