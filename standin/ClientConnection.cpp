#include "ClientConnection.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QTcpSocket>
#include <cstdio>
#include <optional>
#include <utility>

#include "EngineService.h"
#include "ForwardedChat.h"
#include "ModelStore.h"
#include "ReplyGenerator.h"
#include "ServerLog.h"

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

QString RequestLine(const QByteArray& method, const QByteArray& path) {
    return QString::fromUtf8(method.left(16) + ' ' + path.left(200));
}

void Log(const QByteArray& method, const QByteArray& path, const QString& outcome) {
    ServerLogLine(RequestLine(method, path) + u' ' + outcome);
}

void Log(const HttpRequest& request, const QString& outcome) {
    Log(request.method, request.path, outcome);
}

// The request body as a JSON object; nothing when it is not one.
std::optional<QJsonObject> ParseJsonObject(const QByteArray& body) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    return document.object();
}

QStringList UserMessages(const QJsonArray& messages) {
    QStringList out;
    for (const QJsonValue& value : messages) {
        const QJsonObject message = value.toObject();
        if (message.value(u"role").toString().compare(u"user", Qt::CaseInsensitive) == 0)
            out.append(message.value(u"content").toString());
    }
    return out;
}

// Every canned reply this server has given, by request, so that the same request asked again
// gets another reply.
ReplyVariants& AnsweredRequests() {
    static ReplyVariants variants;
    return variants;
}

// What the server answers with, as the info answer's "mode": canned replies, the engine with
// its model file, or forwarding to a host. The app names it in its log.
QByteArray ModeJson(const ServerOptions& options, bool engineActive, const QString& modelPath) {
    QJsonObject mode;
    if (options.forward.enabled) {
        const QUrl& url = options.forward.url;
        mode.insert(u"kind", QStringLiteral("forward"));
        mode.insert(u"host", url.port() < 0 ? url.host() : url.host() + u':' + QString::number(url.port()));
    } else if (engineActive) {
        mode.insert(u"kind", QStringLiteral("engine"));
        mode.insert(u"model", QFileInfo(modelPath).fileName());
    } else {
        mode.insert(u"kind", QStringLiteral("canned"));
    }
    return QJsonDocument(mode).toJson(QJsonDocument::Compact);
}

}  // namespace

ClientConnection::ClientConnection(QTcpSocket* socket, const ServerOptions& options, ModelStore& models,
                                   QNetworkAccessManager& upstream, EngineService& engine, QObject* parent)
    : QObject(parent),
      socket_(socket),
      options_(options),
      models_(models),
      upstream_(upstream),
      engine_(engine) {
    socket_->setParent(this);
    paceTimer_.setTimerType(Qt::PreciseTimer);
    connect(&paceTimer_, &QTimer::timeout, this, &ClientConnection::WriteNextStep);
    keepAliveTimer_.setSingleShot(true);
    keepAliveTimer_.setInterval(options_.keepAliveMs);
    connect(&keepAliveTimer_, &QTimer::timeout, this, &ClientConnection::SendKeepAlive);
    connect(socket_, &QTcpSocket::readyRead, this, &ClientConnection::ReadIncoming);
    connect(socket_, &QTcpSocket::disconnected, this, &ClientConnection::OnDisconnected);
    // Bytes may already be waiting when the connection is handed over.
    if (socket_->bytesAvailable() > 0) QTimer::singleShot(0, this, &ClientConnection::ReadIncoming);
}

void ClientConnection::ReadIncoming() {
    if (closing_) return;
    received_ += socket_->readAll();
    if (!processing_) ProcessRequests();
}

void ClientConnection::ProcessRequests() {
    processing_ = true;
    while (!busy_ && !closing_) {
        const HttpRequestParser::Result result = parser_.Parse(received_);
        if (result == HttpRequestParser::Result::NeedMore) break;
        if (result == HttpRequestParser::Result::Malformed) {
            HttpRequest unknown;
            unknown.method = "?";
            unknown.path = "?";
            SendAnswer(unknown, 400, "text/plain; charset=utf-8", parser_.Error().toUtf8() + '\n', true);
            break;
        }
        Handle(parser_.TakeRequest());
    }
    processing_ = false;
}

void ClientConnection::Handle(const HttpRequest& request) {
    if (request.method == "OPTIONS") return HandlePreflight(request);

    struct Route {
        const QByteArray& path;
        const char* method;
        void (ClientConnection::*handler)(const HttpRequest&);
    };
    const Route routes[] = {{kLoadPath, "POST", &ClientConnection::HandleLoad},
                            {kInfoPath, "GET", &ClientConnection::HandleInfo},
                            {kChatPath, "POST", &ClientConnection::HandleChat}};
    for (const Route& route : routes) {
        if (request.path != route.path) continue;
        if (request.method != route.method) {
            return SendAnswer(request, 405, "text/plain; charset=utf-8",
                              "use " + QByteArray(route.method) + " on " + route.path + '\n');
        }
        return (this->*route.handler)(request);
    }
    SendAnswer(request, 404, "text/plain; charset=utf-8",
               "no such endpoint: " + request.path.left(200) + '\n');
}

void ClientConnection::HandlePreflight(const HttpRequest& request) {
    if (options_.fault == FaultMode::NoPreflightAnswer) {
        Log(request, QStringLiteral("no answer (fault no-preflight-answer)"));
        return;
    }
    if (options_.fault == FaultMode::CloseInPreflight) {
        Log(request, QStringLiteral("closed (fault close-in-preflight)"));
        return CloseAfterWriting();
    }
    Write(
        "HTTP/1.1 204 No Content\r\n"
        "Access-Control-Allow-Origin: *\r\n"
        "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
        "Access-Control-Allow-Headers: Content-Type, Authorization\r\n"
        "Access-Control-Max-Age: 86400\r\n"
        "\r\n");
    Log(request, QStringLiteral("204"));
    if (request.wantsClose) CloseAfterWriting();
}

void ClientConnection::HandleLoad(const HttpRequest& request) {
    const std::optional<QJsonObject> body = ParseJsonObject(request.body);
    if (!body) return SendAnswer(request, 400, "text/plain; charset=utf-8", "body is not a JSON object\n");
    const ModelStore::LoadResult result = models_.Load(*body);
    if (result.status != 200) {
        return SendAnswer(request, result.status, "text/plain; charset=utf-8",
                          result.message.toUtf8() + '\n');
    }
    if (EngineService::IsModelFile(models_.ModelPath()))
        StartEngineLoad(*body);
    else
        engine_.Deactivate();
    SendAnswer(request, 200, {}, {});
}

// A real model file: its headers and the states' are checked now, the rest loads in the
// background. States that do not fit it are left out of the listing.
void ClientConnection::StartEngineLoad(const QJsonObject& body) {
    EngineService::LoadRequest load;
    load.modelPath = models_.ModelPath();
    for (const auto& [id, name] : models_.StateIdsAndNames())
        load.states.append({id, name, models_.StatePath(name)});
    // The vocabulary is named relative to the server's folder, and has to stay inside it.
    const QString tokenizer = body.value(u"tokenizer_path").toString();
    const QString clean = QDir::cleanPath(tokenizer);
    if (!tokenizer.isEmpty() && QDir::isRelativePath(clean) && !clean.startsWith(QLatin1String("..")))
        load.tokenizerPath = QDir::current().filePath(clean);
    else
        load.tokenizerPath =
            QDir::current().filePath(QStringLiteral("assets/tokenizer/rwkv_vocab_v20230424.txt"));
    load.quantType = body.value(u"quant_type").toString();
    load.quantLayers = body.value(u"quant").toInt(-1);
    QStringList refused;
    engine_.StartLoad(load, refused);
    models_.DropStates(refused);
}

void ClientConnection::HandleInfo(const HttpRequest& request) {
    QByteArray info = models_.InfoJson();
    info.insert(info.size() - 1, ",\"mode\":" + ModeJson(options_, engine_.Active(), models_.ModelPath()));
    SendAnswer(request, 200, "application/json", info);
}

void ClientConnection::HandleChat(const HttpRequest& request) {
    const std::optional<QJsonObject> parsed = ParseJsonObject(request.body);
    if (!parsed) return SendAnswer(request, 400, "text/plain; charset=utf-8", "body is not a JSON object\n");
    const QJsonObject& body = *parsed;
    if (options_.fault == FaultMode::Silent) {
        Log(request, QStringLiteral("no answer (fault silent)"));
        busy_ = true;
        return;
    }
    if (!body.value(u"stream").toBool()) {
        return SendAnswer(request, 400, "text/plain; charset=utf-8", "only \"stream\":true is supported\n");
    }
    if (options_.fault == FaultMode::Http500) {
        return SendAnswer(request, 500, "text/plain; charset=utf-8", "stand-in fault: internal error\n",
                          true);
    }
    if (options_.forward.enabled) return ForwardChat(request, body);
    if (engine_.Active()) return EngineAnswer(request, body);

    const QString stateId = body.value(u"state").toString();
    const QJsonArray messages = body.value(u"messages").toArray();
    const quint64 requestKey =
        StableHash(stateId.toUtf8() + QJsonDocument(messages).toJson(QJsonDocument::Compact));
    const QString reply =
        ComposeReply(models_.PersonaForState(stateId), MessageToAnswer(UserMessages(messages)),
                     AnsweredRequests().Next(requestKey));
    QStringList pieces = SplitIntoPieces(reply);
    if (options_.fixedPieces > 0) {
        QStringList cycled;
        cycled.reserve(options_.fixedPieces);
        for (int i = 0; i < options_.fixedPieces; ++i) cycled.append(pieces[i % pieces.size()]);
        pieces = std::move(cycled);
    } else if (const double maxTokens = body.value(u"max_tokens").toDouble(0); maxTokens >= 1) {
        if (maxTokens < pieces.size()) pieces = pieces.mid(0, static_cast<qsizetype>(maxTokens));
    }

    const QString stateName = models_.StateName(stateId);
    Log(request, QStringLiteral("200 streaming %1 pieces, state %2")
                     .arg(pieces.size())
                     .arg(stateName.isEmpty() ? QStringLiteral("(none)") : stateName));
    StartStream(BuildChatStream(pieces, options_.fault), request.wantsClose);
}

// The reply goes out in the usual event framing, each piece as soon as the upstream sends
// it. A failed upstream still gets a complete reply: its last piece says what went wrong.
void ClientConnection::ForwardChat(const HttpRequest& request, const QJsonObject& body) {
    busy_ = true;
    closeAfterStream_ = request.wantsClose;
    const QString stateId = body.value(u"state").toString();
    const QString stateName = models_.StateName(stateId);
    liveLog_ = RequestLine(request.method, request.path) +
               QStringLiteral(" 200 forwarded, state %1")
                   .arg(stateName.isEmpty() ? QStringLiteral("(none)") : stateName);
    Write(ChatStreamStart());

    if (!options_.forward.problem.isEmpty()) {
        Write(ChatStreamPiece(kForwardMisconfigured));
        ServerLogLine(options_.forward.Redacted(liveLog_ + QStringLiteral(", not sent: backend.ini: ") +
                                                options_.forward.problem));
        return EndLiveStream();
    }
    const QByteArray upstreamBody =
        BuildUpstreamBody(body, models_.PersonaTextForState(stateId), options_.forward);
    StreamLiveChat(new ForwardedChat(upstream_, options_.forward, upstreamBody, this));
}

// The engine's reply, piece by piece as it is decoded; a model that could not be loaded
// answers with the reason.
void ClientConnection::EngineAnswer(const HttpRequest& request, const QJsonObject& body) {
    busy_ = true;
    closeAfterStream_ = request.wantsClose;
    const QString stateName = models_.StateName(body.value(u"state").toString());
    liveLog_ = RequestLine(request.method, request.path) +
               QStringLiteral(" 200 engine, state %1")
                   .arg(stateName.isEmpty() ? QStringLiteral("(none)") : stateName);
    Write(ChatStreamStart());
    StreamLiveChat(engine_.StartChat(body, this));
}

void ClientConnection::StreamLiveChat(LiveChat* chat) {
    live_ = chat;
    connect(live_, &LiveChat::piece, this, [this](const QString& piece) {
        Write(ChatStreamPiece(piece));
        keepAliveTimer_.start();
    });
    connect(live_, &LiveChat::finished, this, &ClientConnection::FinishLiveChat);
    keepAliveTimer_.start();
}

// The reply is still being made (it would have been given up otherwise) but no text has
// come for a while: a thinking upstream model, a model still loading, a long prompt. An empty
// piece tells the app that the reply is alive, before its own idle limit ends the turn.
void ClientConnection::SendKeepAlive() {
    if (!live_) return;
    Write(ChatStreamKeepAlive());
    keepAliveTimer_.start();
}

void ClientConnection::FinishLiveChat() {
    keepAliveTimer_.stop();
    LiveChat* const chat = std::exchange(live_, nullptr);
    if (!chat) return;
    // finished() is still being emitted: the object goes once that is over.
    chat->disconnect(this);
    chat->deleteLater();
    if (!chat->FailureText().isEmpty()) {
        // After some text the message goes on a line of its own.
        Write(ChatStreamPiece((chat->PieceCount() > 0 ? QStringLiteral("\n") : QString()) +
                              chat->FailureText()));
    }
    ServerLogLine(options_.forward.Redacted(
        liveLog_ + QStringLiteral(", %1 pieces, %2").arg(chat->PieceCount()).arg(chat->Outcome())));
    EndLiveStream();
}

void ClientConnection::EndLiveStream() {
    Write(ChatStreamEnd());
    busy_ = false;
    if (closeAfterStream_) return CloseAfterWriting();
    // Requests that arrived while the reply was streaming get their turn now.
    if (!processing_) ProcessRequests();
}

void ClientConnection::SendAnswer(const HttpRequest& request, int status, const QByteArray& contentType,
                                  const QByteArray& body, bool close) {
    close = close || request.wantsClose;
    QByteArray answer = "HTTP/1.1 " + QByteArray::number(status) + ' ' + ReasonPhrase(status) + "\r\n";
    if (!contentType.isEmpty()) answer += "Content-Type: " + contentType + "\r\n";
    answer += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    answer += "Access-Control-Allow-Origin: *\r\n";
    if (close) answer += "Connection: close\r\n";
    answer += "\r\n" + body;
    // Head and body in one write: some clients read the answer in a single receive.
    Write(answer);
    Log(request, QString::number(status));
    if (close) CloseAfterWriting();
}

void ClientConnection::StartStream(ChatStreamPlan streamPlan, bool closeWhenDone) {
    busy_ = true;
    plan_ = std::move(streamPlan);
    closeAfterStream_ = closeWhenDone;
    if (options_.paceMs <= 0) {
        QByteArray all;
        for (const QByteArray& step : std::as_const(plan_.steps)) all += step;
        Write(all);
        nextStep_ = plan_.steps.size();
        return FinishStream();
    }
    Write(plan_.steps.value(0));
    nextStep_ = 1;
    if (nextStep_ >= plan_.steps.size()) return FinishStream();
    paceTimer_.start(options_.paceMs);
}

void ClientConnection::WriteNextStep() {
    if (closing_ || nextStep_ >= plan_.steps.size()) return paceTimer_.stop();
    Write(plan_.steps[nextStep_++]);
    if (nextStep_ >= plan_.steps.size()) FinishStream();
}

void ClientConnection::FinishStream() {
    paceTimer_.stop();
    const ChatStreamPlan::Ending ending = plan_.ending;
    plan_ = {};
    switch (ending) {
        case ChatStreamPlan::Ending::Hang:
            return;  // stays busy: nothing more is read or written until the client leaves
        case ChatStreamPlan::Ending::CloseConnection:
            return CloseAfterWriting();
        case ChatStreamPlan::Ending::Complete:
            break;
    }
    busy_ = false;
    if (closeAfterStream_) return CloseAfterWriting();
    // Requests that arrived while the reply was streaming get their turn now.
    if (!processing_) ProcessRequests();
}

void ClientConnection::CloseAfterWriting() {
    if (closing_) return;
    closing_ = true;
    paceTimer_.stop();
    // Sends what is still buffered, then closes; disconnected() follows.
    socket_->disconnectFromHost();
}

void ClientConnection::OnDisconnected() {
    if (paceTimer_.isActive()) {
        Log("-", "-", QStringLiteral("client left in the middle of a reply"));
    }
    if (LiveChat* const chat = std::exchange(live_, nullptr)) {
        // Nobody reads the rest: the upstream or the engine can stop generating it.
        Log("-", "-", QStringLiteral("client left in the middle of a live reply; its generation stopped"));
        chat->disconnect(this);
        chat->Abort();
        chat->deleteLater();
    }
    closing_ = true;
    paceTimer_.stop();
    keepAliveTimer_.stop();
    deleteLater();
}

void ClientConnection::Write(const QByteArray& data) {
    if (closing_ || data.isEmpty() || socket_->state() != QAbstractSocket::ConnectedState) return;
    socket_->write(data);
}
