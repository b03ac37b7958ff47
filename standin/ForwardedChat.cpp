#include "ForwardedChat.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QVariant>
#include <utility>

namespace {

// What the user reads at the end of a reply that did not come through.
const QString kCannotConnect = QStringLiteral("（バックエンドに接続できませんでした）");
const QString kErrorStatus = QStringLiteral("（バックエンドがエラーを返しました: %1）");
const QString kErrorInAnswer = QStringLiteral("（バックエンドがエラーを返しました）");
const QString kStalled = QStringLiteral("（バックエンドの応答が途絶えました）");
const QString kUnreadable = QStringLiteral("（バックエンドの応答を読み取れませんでした）");
const QString kCutOff = QStringLiteral("（バックエンドとの接続が途中で切れました）");

// Bounds on what is held while waiting for the rest of a line or of a JSON answer.
constexpr qsizetype kMaxLineBytes = 4 * 1024 * 1024;
constexpr qsizetype kMaxJsonAnswerBytes = 16 * 1024 * 1024;

const char* const kSamplingKeys[] = {"max_tokens", "temperature", "top_p", "presence_penalty",
                                     "frequency_penalty"};

QString ErrorName(QNetworkReply::NetworkError error) {
    const char* name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error);
    return name ? QString::fromLatin1(name) : QString::number(error);
}

QJsonObject FirstChoice(const QJsonObject& answer) {
    return answer.value(u"choices").toArray().at(0).toObject();
}

}  // namespace

QByteArray BuildUpstreamBody(const QJsonObject& appRequest, const QString& persona, const QString& model) {
    QJsonArray messages;
    if (!persona.isEmpty()) {
        messages.append(QJsonObject{{QStringLiteral("role"), QStringLiteral("system")},
                                    {QStringLiteral("content"), persona}});
    }
    for (const QJsonValue& entry : appRequest.value(u"messages").toArray()) {
        const QJsonObject message = entry.toObject();
        // OpenAI-style servers want the roles in lower case and know no others.
        const QString role = message.value(u"role").toString().toLower();
        if (role != u"user" && role != u"assistant" && role != u"system") continue;
        messages.append(QJsonObject{{QStringLiteral("role"), role},
                                    {QStringLiteral("content"), message.value(u"content").toString()}});
    }

    QJsonObject body{{QStringLiteral("messages"), messages}, {QStringLiteral("stream"), true}};
    // Without a model name the server answers with the model it has loaded (llama.cpp does).
    if (!model.isEmpty()) body.insert(QStringLiteral("model"), model);
    for (const char* key : kSamplingKeys) {
        const QJsonValue value = appRequest.value(QLatin1String(key));
        if (value.isDouble()) body.insert(QLatin1String(key), value);
    }
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

ForwardedChat::ForwardedChat(QNetworkAccessManager& manager, const ForwardSettings& settings,
                             const QByteArray& body, QObject* parent)
    : QObject(parent), timeoutMs(settings.timeoutMs) {
    QNetworkRequest request(settings.url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setRawHeader("Accept", "text/event-stream");
    // Compressed streams arrive in lumps; plain bytes can be passed on as they come.
    request.setRawHeader("Accept-Encoding", "identity");
    if (!settings.apiKey.isEmpty()) request.setRawHeader("Authorization", "Bearer " + settings.apiKey);

    idleTimer.setSingleShot(true);
    connect(&idleTimer, &QTimer::timeout, this, &ForwardedChat::onIdle);
    idleTimer.start(timeoutMs);

    reply = manager.post(request, body);
    connect(reply, &QNetworkReply::metaDataChanged, this, &ForwardedChat::onMetaDataChanged);
    connect(reply, &QNetworkReply::readyRead, this, &ForwardedChat::onReadyRead);
    connect(reply, &QNetworkReply::finished, this, &ForwardedChat::onUpstreamFinished);
}

ForwardedChat::~ForwardedChat() {
    stopUpstream();
}

void ForwardedChat::abort() {
    over = true;
    stopUpstream();
}

int ForwardedChat::httpStatus() const {
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

void ForwardedChat::onMetaDataChanged() {
    if (over) return;
    heardFromUpstream = true;
    idleTimer.start(timeoutMs);
    // An error answer is not read any further: its body is of no use to the user.
    if (const int status = httpStatus(); status >= 400) {
        fail(kErrorStatus.arg(status), QStringLiteral("upstream answered %1").arg(status));
    }
}

void ForwardedChat::onReadyRead() {
    if (over) return;
    heardFromUpstream = true;
    idleTimer.start(timeoutMs);
    if (const int status = httpStatus(); status >= 400) {
        return fail(kErrorStatus.arg(status), QStringLiteral("upstream answered %1").arg(status));
    }
    const QByteArray bytes = reply->readAll();
    if (format == Format::Unknown) chooseFormat(bytes);
    if (format == Format::Json) {
        jsonAnswer += bytes;
        if (jsonAnswer.size() > kMaxJsonAnswerBytes) {
            fail(kUnreadable,
                 QStringLiteral("upstream JSON answer larger than %1 bytes").arg(kMaxJsonAnswerBytes));
        }
        return;
    }
    feedEventStream(bytes);
}

void ForwardedChat::chooseFormat(const QByteArray& firstBytes) {
    const QByteArray type = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray().toLower();
    if (type.contains("text/event-stream")) {
        format = Format::EventStream;
    } else if (type.contains("json")) {
        format = Format::Json;
    } else {
        // No telling type: a JSON answer starts with a brace, an event stream with a field name.
        format = firstBytes.trimmed().startsWith('{') ? Format::Json : Format::EventStream;
    }
}

void ForwardedChat::onUpstreamFinished() {
    if (over) return;
    const int status = httpStatus();
    if (reply->error() != QNetworkReply::NoError) {
        if (status >= 400) {
            return fail(kErrorStatus.arg(status), QStringLiteral("upstream answered %1").arg(status));
        }
        const QString name = ErrorName(reply->error());
        if (!heardFromUpstream)
            return fail(kCannotConnect, QStringLiteral("cannot reach upstream: %1").arg(name));
        return fail(kCutOff, QStringLiteral("upstream connection lost: %1").arg(name));
    }
    if (status < 200 || status >= 300) {
        return fail(kErrorStatus.arg(status), QStringLiteral("upstream answered %1").arg(status));
    }
    if (format == Format::Json) return handleJsonAnswer();

    // The answer is complete: a last line without its line break and a last event without
    // its blank line still count.
    if (!lineBuffer.isEmpty()) takeLine(std::exchange(lineBuffer, {}));
    if (!over) dispatchEvent();
    if (over) return;
    if (pieces > 0) return succeed(QStringLiteral("stream ended without [DONE]"));
    fail(kUnreadable, QStringLiteral("upstream stream ended without any reply text"));
}

void ForwardedChat::onIdle() {
    if (over) return;
    fail(kStalled, QStringLiteral("no data from upstream for %1 ms").arg(timeoutMs));
}

void ForwardedChat::feedEventStream(const QByteArray& bytes) {
    lineBuffer += bytes;
    qsizetype start = 0;
    while (!over) {
        const qsizetype end = lineBuffer.indexOf('\n', start);
        if (end < 0) break;
        qsizetype lineEnd = end;
        if (lineEnd > start && lineBuffer[lineEnd - 1] == '\r') --lineEnd;
        takeLine(lineBuffer.mid(start, lineEnd - start));
        start = end + 1;
    }
    if (over) return;
    lineBuffer.remove(0, start);
    if (lineBuffer.size() > kMaxLineBytes) {
        fail(kUnreadable, QStringLiteral("upstream event line longer than %1 bytes").arg(kMaxLineBytes));
    }
}

// One line of the event stream: "field: value", a ":" comment, or the blank line that ends
// an event. Only data lines matter; "event:", "id:" and "retry:" are skipped.
void ForwardedChat::takeLine(const QByteArray& line) {
    if (line.isEmpty()) return dispatchEvent();
    if (line.startsWith(':')) return;
    const qsizetype colon = line.indexOf(':');
    const QByteArray field = colon < 0 ? line : line.left(colon);
    QByteArray value = colon < 0 ? QByteArray() : line.mid(colon + 1);
    if (value.startsWith(' ')) value.remove(0, 1);
    if (field == "data") {
        if (eventHasData) eventData += '\n';
        eventData += value;
        eventHasData = true;
    } else if (field == "error") {
        // llama.cpp reports a failure during generation as an "error:" line.
        fail(kErrorInAnswer, QStringLiteral("upstream sent an error event"));
    }
}

void ForwardedChat::dispatchEvent() {
    if (!eventHasData) return;
    eventHasData = false;
    handleEvent(std::exchange(eventData, {}));
}

void ForwardedChat::handleEvent(const QByteArray& data) {
    const QByteArray trimmed = data.trimmed();
    if (trimmed == "[DONE]") return succeed(QStringLiteral("[DONE]"));

    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(trimmed, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return fail(kUnreadable, QStringLiteral("upstream event is not a JSON object"));
    }
    const QJsonObject event = document.object();
    if (event.contains(u"error"))
        return fail(kErrorInAnswer, QStringLiteral("upstream sent an error object"));

    // Events without choices (usage reports, for one) carry no text.
    const QJsonObject choice = FirstChoice(event);
    const QJsonValue content = choice.value(u"delta").toObject().value(u"content");
    if (content.isString() && !content.toString().isEmpty()) {
        ++pieces;
        emit piece(content.toString());
        if (over) return;
    }
    const QJsonValue finishReason = choice.value(u"finish_reason");
    if (finishReason.isString() && !finishReason.toString().isEmpty()) {
        succeed(QStringLiteral("finish_reason %1").arg(finishReason.toString().left(40)));
    }
}

void ForwardedChat::handleJsonAnswer() {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(jsonAnswer, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return fail(kUnreadable, QStringLiteral("upstream answer is not a JSON object"));
    }
    if (document.object().contains(u"error")) {
        return fail(kErrorInAnswer, QStringLiteral("upstream answered with an error object"));
    }
    const QJsonValue content = FirstChoice(document.object()).value(u"message").toObject().value(u"content");
    if (!content.isString())
        return fail(kUnreadable, QStringLiteral("upstream answer holds no message text"));
    if (!content.toString().isEmpty()) {
        ++pieces;
        emit piece(content.toString());
        if (over) return;
    }
    succeed(QStringLiteral("one JSON answer"));
}

void ForwardedChat::succeed(const QString& how) {
    if (over) return;
    over = true;
    outcomeText = QStringLiteral("upstream finished (%1)").arg(how);
    stopUpstream();
    emit finished();
}

void ForwardedChat::fail(const QString& userText, const QString& logText) {
    if (over) return;
    over = true;
    failure = userText;
    outcomeText = QStringLiteral("upstream failed: %1").arg(logText);
    stopUpstream();
    emit finished();
}

void ForwardedChat::stopUpstream() {
    idleTimer.stop();
    if (!reply) return;
    QNetworkReply* const upstream = std::exchange(reply, nullptr);
    upstream->disconnect(this);
    if (upstream->isRunning()) upstream->abort();
    upstream->deleteLater();
}
