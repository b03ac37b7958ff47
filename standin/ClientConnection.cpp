#include "ClientConnection.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QTcpSocket>
#include <cstdio>
#include <utility>

#include "ForwardedChat.h"
#include "ModelStore.h"
#include "ReplyGenerator.h"

namespace {

const QByteArray kLoadPath = "/api/models/load";
const QByteArray kInfoPath = "/api/models/info";
const QByteArray kChatPath = "/api/oai/v1/chat/completions";

// The reply text when forwarding is on but backend.ini cannot be used; the log says why.
const QString kForwardMisconfigured = QStringLiteral("（backend.ini の転送設定に誤りがあります）");

QByteArray ReasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 500:
            return "Internal Server Error";
        default:
            return "Unknown";
    }
}

// One line per request on stderr so a person can follow what the client does.
void LogLine(const QString& text) {
    std::fputs(qUtf8Printable(text + u'\n'), stderr);
    std::fflush(stderr);
}

QString RequestLine(const QByteArray& method, const QByteArray& path) {
    return QString::fromUtf8(method.left(16) + ' ' + path.left(200));
}

void Log(const QByteArray& method, const QByteArray& path, const QString& outcome) {
    LogLine(RequestLine(method, path) + u' ' + outcome);
}

void Log(const HttpRequest& request, const QString& outcome) {
    Log(request.method, request.path, outcome);
}

QJsonObject ParseJsonObject(const QByteArray& body, bool* ok) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    *ok = error.error == QJsonParseError::NoError && document.isObject();
    return document.object();
}

QString LastUserMessage(const QJsonArray& messages) {
    for (qsizetype i = messages.size() - 1; i >= 0; --i) {
        const QJsonObject message = messages[i].toObject();
        if (message.value(u"role").toString().compare(u"user", Qt::CaseInsensitive) == 0) {
            return message.value(u"content").toString();
        }
    }
    return {};
}

}  // namespace

ClientConnection::ClientConnection(QTcpSocket* clientSocket, const ServerOptions& serverOptions,
                                   ModelStore& modelStore, QNetworkAccessManager& upstreamManager,
                                   QObject* parent)
    : QObject(parent),
      socket(clientSocket),
      options(serverOptions),
      models(modelStore),
      upstream(upstreamManager) {
    socket->setParent(this);
    paceTimer.setTimerType(Qt::PreciseTimer);
    connect(&paceTimer, &QTimer::timeout, this, &ClientConnection::writeNextStep);
    connect(socket, &QTcpSocket::readyRead, this, &ClientConnection::readIncoming);
    connect(socket, &QTcpSocket::disconnected, this, &ClientConnection::onDisconnected);
    // Bytes may already be waiting when the connection is handed over.
    if (socket->bytesAvailable() > 0) QTimer::singleShot(0, this, &ClientConnection::readIncoming);
}

void ClientConnection::readIncoming() {
    if (closing) return;
    received += socket->readAll();
    if (!processing) processRequests();
}

void ClientConnection::processRequests() {
    processing = true;
    while (!busy && !closing) {
        const HttpRequestParser::Result result = parser.parse(received);
        if (result == HttpRequestParser::Result::NeedMore) break;
        if (result == HttpRequestParser::Result::Malformed) {
            HttpRequest unknown;
            unknown.method = "?";
            unknown.path = "?";
            sendAnswer(unknown, 400, "text/plain; charset=utf-8", parser.error().toUtf8() + '\n', true);
            break;
        }
        handle(parser.takeRequest());
    }
    processing = false;
}

void ClientConnection::handle(const HttpRequest& request) {
    if (request.method == "OPTIONS") return handlePreflight(request);

    struct Route {
        const QByteArray& path;
        const char* method;
        void (ClientConnection::*handler)(const HttpRequest&);
    };
    const Route routes[] = {{kLoadPath, "POST", &ClientConnection::handleLoad},
                            {kInfoPath, "GET", &ClientConnection::handleInfo},
                            {kChatPath, "POST", &ClientConnection::handleChat}};
    for (const Route& route : routes) {
        if (request.path != route.path) continue;
        if (request.method != route.method) {
            return sendAnswer(request, 405, "text/plain; charset=utf-8",
                              "use " + QByteArray(route.method) + " on " + route.path + '\n');
        }
        return (this->*route.handler)(request);
    }
    sendAnswer(request, 404, "text/plain; charset=utf-8",
               "no such endpoint: " + request.path.left(200) + '\n');
}

void ClientConnection::handlePreflight(const HttpRequest& request) {
    if (options.fault == FaultMode::NoPreflightAnswer) {
        Log(request, QStringLiteral("no answer (fault no-preflight-answer)"));
        return;
    }
    if (options.fault == FaultMode::CloseInPreflight) {
        Log(request, QStringLiteral("closed (fault close-in-preflight)"));
        return closeAfterWriting();
    }
    write(
        "HTTP/1.1 204 No Content\r\n"
        "Access-Control-Allow-Origin: *\r\n"
        "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
        "Access-Control-Allow-Headers: Content-Type, Authorization\r\n"
        "Access-Control-Max-Age: 86400\r\n"
        "\r\n");
    Log(request, QStringLiteral("204"));
    if (request.wantsClose) closeAfterWriting();
}

void ClientConnection::handleLoad(const HttpRequest& request) {
    bool ok = false;
    const QJsonObject body = ParseJsonObject(request.body, &ok);
    if (!ok) return sendAnswer(request, 400, "text/plain; charset=utf-8", "body is not a JSON object\n");
    const ModelStore::LoadResult result = models.load(body);
    if (result.status != 200) {
        return sendAnswer(request, result.status, "text/plain; charset=utf-8",
                          result.message.toUtf8() + '\n');
    }
    sendAnswer(request, 200, {}, {});
}

void ClientConnection::handleInfo(const HttpRequest& request) {
    sendAnswer(request, 200, "application/json", models.infoJson());
}

void ClientConnection::handleChat(const HttpRequest& request) {
    bool ok = false;
    const QJsonObject body = ParseJsonObject(request.body, &ok);
    if (!ok) return sendAnswer(request, 400, "text/plain; charset=utf-8", "body is not a JSON object\n");
    if (options.fault == FaultMode::Silent) {
        Log(request, QStringLiteral("no answer (fault silent)"));
        busy = true;
        return;
    }
    if (!body.value(u"stream").toBool()) {
        return sendAnswer(request, 400, "text/plain; charset=utf-8", "only \"stream\":true is supported\n");
    }
    if (options.fault == FaultMode::Http500) {
        return sendAnswer(request, 500, "text/plain; charset=utf-8", "stand-in fault: internal error\n",
                          true);
    }
    if (options.forward.enabled) return forwardChat(request, body);

    const QString stateId = body.value(u"state").toString();
    const QString reply =
        ComposeReply(models.personaForState(stateId), LastUserMessage(body.value(u"messages").toArray()));
    QStringList pieces = SplitIntoPieces(reply);
    if (options.fixedPieces > 0) {
        QStringList cycled;
        cycled.reserve(options.fixedPieces);
        for (int i = 0; i < options.fixedPieces; ++i) cycled.append(pieces[i % pieces.size()]);
        pieces = std::move(cycled);
    } else if (const double maxTokens = body.value(u"max_tokens").toDouble(0); maxTokens >= 1) {
        if (maxTokens < pieces.size()) pieces = pieces.mid(0, static_cast<qsizetype>(maxTokens));
    }

    const QString stateName = models.stateName(stateId);
    Log(request, QStringLiteral("200 streaming %1 pieces, state %2")
                     .arg(pieces.size())
                     .arg(stateName.isEmpty() ? QStringLiteral("(none)") : stateName));
    startStream(BuildChatStream(pieces, options.fault), request.wantsClose);
}

// The reply goes out in the usual event framing, each piece as soon as the upstream sends
// it. A failed upstream still gets a complete reply: its last piece says what went wrong.
void ClientConnection::forwardChat(const HttpRequest& request, const QJsonObject& body) {
    busy = true;
    closeAfterStream = request.wantsClose;
    const QString stateId = body.value(u"state").toString();
    const QString stateName = models.stateName(stateId);
    forwardedLog = RequestLine(request.method, request.path) +
                   QStringLiteral(" 200 forwarded, state %1")
                       .arg(stateName.isEmpty() ? QStringLiteral("(none)") : stateName);
    write(ChatStreamStart());

    if (!options.forward.problem.isEmpty()) {
        write(ChatStreamPiece(kForwardMisconfigured));
        LogLine(options.forward.redacted(forwardedLog + QStringLiteral(", not sent: backend.ini: ") +
                                         options.forward.problem));
        return endForwardedStream();
    }
    const QByteArray upstreamBody =
        BuildUpstreamBody(body, models.personaTextForState(stateId), options.forward.model);
    forwarded = new ForwardedChat(upstream, options.forward, upstreamBody, this);
    connect(forwarded, &ForwardedChat::piece, this,
            [this](const QString& piece) { write(ChatStreamPiece(piece)); });
    connect(forwarded, &ForwardedChat::finished, this, &ClientConnection::finishForwardedChat);
}

void ClientConnection::finishForwardedChat() {
    ForwardedChat* const chat = std::exchange(forwarded, nullptr);
    if (!chat) return;
    // finished() is still being emitted: the object goes once that is over.
    chat->disconnect(this);
    chat->deleteLater();
    if (!chat->failureText().isEmpty()) {
        // After some text the message goes on a line of its own.
        write(ChatStreamPiece((chat->pieceCount() > 0 ? QStringLiteral("\n") : QString()) +
                              chat->failureText()));
    }
    LogLine(options.forward.redacted(
        forwardedLog + QStringLiteral(", %1 pieces, %2").arg(chat->pieceCount()).arg(chat->outcome())));
    endForwardedStream();
}

void ClientConnection::endForwardedStream() {
    write(ChatStreamEnd());
    busy = false;
    if (closeAfterStream) return closeAfterWriting();
    // Requests that arrived while the reply was streaming get their turn now.
    if (!processing) processRequests();
}

void ClientConnection::sendAnswer(const HttpRequest& request, int status, const QByteArray& contentType,
                                  const QByteArray& body, bool close) {
    close = close || request.wantsClose;
    QByteArray answer = "HTTP/1.1 " + QByteArray::number(status) + ' ' + ReasonPhrase(status) + "\r\n";
    if (!contentType.isEmpty()) answer += "Content-Type: " + contentType + "\r\n";
    answer += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    answer += "Access-Control-Allow-Origin: *\r\n";
    if (close) answer += "Connection: close\r\n";
    answer += "\r\n" + body;
    // Head and body in one write: some clients read the answer in a single receive.
    write(answer);
    Log(request, QString::number(status));
    if (close) closeAfterWriting();
}

void ClientConnection::startStream(ChatStreamPlan streamPlan, bool closeWhenDone) {
    busy = true;
    plan = std::move(streamPlan);
    closeAfterStream = closeWhenDone;
    if (options.paceMs <= 0) {
        QByteArray all;
        for (const QByteArray& step : std::as_const(plan.steps)) all += step;
        write(all);
        nextStep = plan.steps.size();
        return finishStream();
    }
    write(plan.steps.value(0));
    nextStep = 1;
    if (nextStep >= plan.steps.size()) return finishStream();
    paceTimer.start(options.paceMs);
}

void ClientConnection::writeNextStep() {
    if (closing || nextStep >= plan.steps.size()) return paceTimer.stop();
    write(plan.steps[nextStep++]);
    if (nextStep >= plan.steps.size()) finishStream();
}

void ClientConnection::finishStream() {
    paceTimer.stop();
    const ChatStreamPlan::Ending ending = plan.ending;
    plan = {};
    switch (ending) {
        case ChatStreamPlan::Ending::Hang:
            return;  // stays busy: nothing more is read or written until the client leaves
        case ChatStreamPlan::Ending::CloseConnection:
            return closeAfterWriting();
        case ChatStreamPlan::Ending::Complete:
            break;
    }
    busy = false;
    if (closeAfterStream) return closeAfterWriting();
    // Requests that arrived while the reply was streaming get their turn now.
    if (!processing) processRequests();
}

void ClientConnection::closeAfterWriting() {
    if (closing) return;
    closing = true;
    paceTimer.stop();
    // Sends what is still buffered, then closes; disconnected() follows.
    socket->disconnectFromHost();
}

void ClientConnection::onDisconnected() {
    if (paceTimer.isActive()) {
        Log("-", "-", QStringLiteral("client left in the middle of a reply"));
    }
    if (ForwardedChat* const chat = std::exchange(forwarded, nullptr)) {
        // Nobody reads the rest: the upstream can stop generating it.
        Log("-", "-",
            QStringLiteral("client left in the middle of a forwarded reply; upstream request aborted"));
        chat->disconnect(this);
        chat->abort();
        chat->deleteLater();
    }
    closing = true;
    paceTimer.stop();
    deleteLater();
}

void ClientConnection::write(const QByteArray& data) {
    if (closing || data.isEmpty() || socket->state() != QAbstractSocket::ConnectedState) return;
    socket->write(data);
}
