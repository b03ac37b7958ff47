#include "ForwardedChat.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslError>
#include <QStringList>
#include <QVariant>
#include <cstdio>
#include <utility>

#include "ServerLog.h"

namespace {

// What the user reads at the end of a reply that did not come through.
const QString kCannotConnect = QStringLiteral("（バックエンドに接続できませんでした）");
const QString kErrorStatus = QStringLiteral("（バックエンドがエラーを返しました: %1）");
const QString kErrorInAnswer = QStringLiteral("（バックエンドがエラーを返しました）");
const QString kStalled = QStringLiteral("（バックエンドの応答が途絶えました）");
const QString kUnreadable = QStringLiteral("（バックエンドの応答を読み取れませんでした）");
const QString kCutOff = QStringLiteral("（バックエンドとの接続が途中で切れました）");
const QString kRedirectRefused =
    QStringLiteral("（バックエンドが別の宛先へ転送しようとしたため中止しました）");
const QString kUntrusted = QStringLiteral("（バックエンドの証明書を信頼できませんでした）");

// Redirects followed at most; a chain longer than this is a loop.
constexpr int kMaxRedirects = 5;
// How long a finished answer's last bytes may take before its connection is dropped.
constexpr int kCompleteGraceMs = 1000;

// Bounds on what is held while waiting for the rest of a line or of a JSON answer.
constexpr qsizetype kMaxLineBytes = 4 * 1024 * 1024;
constexpr qsizetype kMaxJsonAnswerBytes = 16 * 1024 * 1024;

QString ErrorName(QNetworkReply::NetworkError error) {
    const char* name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error);
    return name ? QString::fromLatin1(name) : QString::number(error);
}

QJsonObject FirstChoice(const QJsonObject& answer) {
    return answer.value(u"choices").toArray().at(0).toObject();
}

// Whether target is the same scheme, host and port as origin: only there may the key go.
bool SameOrigin(const QUrl& origin, const QUrl& target) {
    const auto port = [](const QUrl& url) { return url.port(url.scheme() == u"https" ? 443 : 80); };
    return target.scheme() == origin.scheme() &&
           target.host().compare(origin.host(), Qt::CaseInsensitive) == 0 && port(target) == port(origin);
}

QString UrlForLog(const QUrl& url) {
    return url.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
}

QJsonObject Message(const QString& role, const QString& content) {
    return QJsonObject{{QStringLiteral("role"), role}, {QStringLiteral("content"), content}};
}

// Two texts that become one message, a blank line between them.
QString Joined(const QString& first, const QString& second) {
    if (first.isEmpty()) return second;
    if (second.isEmpty()) return first;
    return first + QStringLiteral("\n\n") + second;
}

}  // namespace

QByteArray BuildUpstreamBody(const QJsonObject& appRequest, const QString& persona,
                             const ForwardSettings& settings) {
    // Many chat templates accept one system message at the start, then strictly alternating
    // user and assistant messages beginning with the user. The app's history window can begin
    // with an assistant message, and an initial prompt followed by the window can put two
    // messages of one role side by side: the first is dropped, the second merged.
    QString system = persona;
    struct Turn {
        QString role;
        QString content;
    };
    QList<Turn> turns;
    for (const QJsonValue& entry : appRequest.value(u"messages").toArray()) {
        const QJsonObject message = entry.toObject();
        // OpenAI-style servers want the roles in lower case and know no others.
        const QString role = message.value(u"role").toString().toLower();
        const QString content = message.value(u"content").toString();
        if (role == u"system") {
            system = Joined(system, content);
        } else if (role != u"user" && role != u"assistant") {
            continue;
        } else if (!turns.isEmpty() && turns.last().role == role) {
            turns.last().content = Joined(turns.last().content, content);
        } else if (!turns.isEmpty() || role == u"user") {
            turns.append({role, content});
        }
    }

    QJsonArray messages;
    if (!system.isEmpty()) messages.append(Message(QStringLiteral("system"), system));
    for (const Turn& turn : std::as_const(turns)) messages.append(Message(turn.role, turn.content));

    QJsonObject body{{QStringLiteral("messages"), messages}, {QStringLiteral("stream"), true}};
    // Without a model name the server answers with the model it has loaded (llama.cpp does).
    if (!settings.model.isEmpty()) body.insert(QStringLiteral("model"), settings.model);
    for (size_t i = 0; i < kSamplingKeys.size(); ++i) {
        const QString key = QString::fromLatin1(kSamplingKeys[i]);
        const SamplingRule& rule = settings.sampling[i];
        if (rule.mode == SamplingRule::Mode::Fixed) {
            body.insert(key, key == u"max_tokens" ? QJsonValue(static_cast<qint64>(rule.value))
                                                  : QJsonValue(rule.value));
        } else if (rule.mode == SamplingRule::Mode::Pass) {
            if (const QJsonValue value = appRequest.value(key); value.isDouble()) body.insert(key, value);
        }
    }
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

ForwardedChat::ForwardedChat(QNetworkAccessManager& manager, const ForwardSettings& settings,
                             const QByteArray& body, QObject* parent)
    : LiveChat(parent), timeoutMs_(settings.timeoutMs), origin_(settings.url) {
    QNetworkRequest request(settings.url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setRawHeader("Accept", "text/event-stream");
    // Compressed streams arrive in lumps; plain bytes can be passed on as they come.
    request.setRawHeader("Accept-Encoding", "identity");
    if (!settings.apiKey.isEmpty()) request.setRawHeader("Authorization", "Bearer " + settings.apiKey);
    // Every redirect is looked at before it is followed: the request carries the key, which
    // goes to the configured server only (OnRedirected).
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(kMaxRedirects);
    if (!settings.caCertificates.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(settings.caCertificates);
        request.setSslConfiguration(tls);
    }

    idleTimer_.setSingleShot(true);
    connect(&idleTimer_, &QTimer::timeout, this, &ForwardedChat::OnIdle);
    idleTimer_.start(timeoutMs_);

    reply_ = manager.post(request, body);
    connect(reply_, &QNetworkReply::metaDataChanged, this, &ForwardedChat::OnMetaDataChanged);
    connect(reply_, &QNetworkReply::readyRead, this, &ForwardedChat::OnReadyRead);
    connect(reply_, &QNetworkReply::finished, this, &ForwardedChat::OnUpstreamFinished);
    connect(reply_, &QNetworkReply::redirected, this, &ForwardedChat::OnRedirected);
    connect(reply_, &QNetworkReply::sslErrors, this, &ForwardedChat::OnSslErrors);
}

ForwardedChat::~ForwardedChat() {
    StopUpstream();
}

void ForwardedChat::Abort() {
    over_ = true;
    StopUpstream();
}

int ForwardedChat::HttpStatus() const {
    return reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

void ForwardedChat::OnMetaDataChanged() {
    if (over_) return;
    heardFromUpstream_ = true;
    idleTimer_.start(timeoutMs_);
    // An error answer is not read any further: its body is of no use to the user.
    if (const int status = HttpStatus(); status >= 400) FailWithStatus(status);
}

void ForwardedChat::OnRedirected(const QUrl& target) {
    if (over_) return;
    const int status = HttpStatus();
    const QString where = QStringLiteral("upstream redirected (%1) to %2").arg(status).arg(UrlForLog(target));
    if (!SameOrigin(origin_, target)) {
        return Fail(kRedirectRefused,
                    where + QStringLiteral(", another server: not followed, as the request carries the key; "
                                           "put the address it names in url"));
    }
    // 301, 302 and 303 turn the request into a GET, which carries no chat.
    if (status != 307 && status != 308) {
        return Fail(kRedirectRefused, where + QStringLiteral(", which would drop the request body: not "
                                                             "followed; put the address it names in url"));
    }
    ServerLogLine(where + QStringLiteral(", same server: followed"));
    emit reply_->redirectAllowed();
}

void ForwardedChat::OnSslErrors(const QList<QSslError>& errors) {
    QStringList texts;
    for (const QSslError& error : errors) texts.append(error.errorString());
    sslErrors_ = texts.join(QStringLiteral("; "));
}

void ForwardedChat::OnReadyRead() {
    if (over_) return;
    heardFromUpstream_ = true;
    idleTimer_.start(timeoutMs_);
    const int status = HttpStatus();
    if (status >= 400) return FailWithStatus(status);
    // The body of a redirect is of no use; OnRedirected decides what follows.
    if (status >= 300) return void(reply_->readAll());
    const QByteArray bytes = reply_->readAll();
    if (format_ == Format::Unknown) ChooseFormat(bytes);
    if (format_ == Format::Json) {
        jsonAnswer_ += bytes;
        if (jsonAnswer_.size() > kMaxJsonAnswerBytes) {
            Fail(kUnreadable,
                 QStringLiteral("upstream JSON answer larger than %1 bytes").arg(kMaxJsonAnswerBytes));
        }
        return;
    }
    FeedEventStream(bytes);
}

void ForwardedChat::ChooseFormat(const QByteArray& firstBytes) {
    const QByteArray type = reply_->header(QNetworkRequest::ContentTypeHeader).toByteArray().toLower();
    if (type.contains("text/event-stream")) {
        format_ = Format::EventStream;
    } else if (type.contains("json")) {
        format_ = Format::Json;
    } else {
        // No telling type: a JSON answer starts with a brace, an event stream with a field name.
        format_ = firstBytes.trimmed().startsWith('{') ? Format::Json : Format::EventStream;
    }
}

void ForwardedChat::OnUpstreamFinished() {
    if (over_) return;
    const int status = HttpStatus();
    if (reply_->error() != QNetworkReply::NoError) {
        if (status >= 400) return FailWithStatus(status);
        const QString name = ErrorName(reply_->error());
        if (reply_->error() == QNetworkReply::SslHandshakeFailedError) {
            return Fail(
                kUntrusted,
                QStringLiteral("upstream certificate refused: %1; a certificate of your own needs its "
                               "CA in ca_file")
                    .arg(sslErrors_.isEmpty() ? reply_->errorString() : sslErrors_));
        }
        if (reply_->error() == QNetworkReply::TooManyRedirectsError)
            return Fail(kRedirectRefused,
                        QStringLiteral("upstream redirected more than %1 times").arg(kMaxRedirects));
        if (!heardFromUpstream_)
            return Fail(kCannotConnect, QStringLiteral("cannot reach upstream: %1").arg(name));
        return Fail(kCutOff, QStringLiteral("upstream connection lost: %1").arg(name));
    }
    if (status < 200 || status >= 300) return FailWithStatus(status);
    if (format_ == Format::Json) return HandleJsonAnswer();

    // The answer is complete as far as the connection says: a last line without its line break
    // and a last event without its blank line still count when the event reads whole. A last
    // event that does not read whole was cut off where the connection ended (a stream that ends
    // by closing its connection says nothing else), so the user hears of a lost connection, not
    // of an answer that could not be read.
    if (!lineBuffer_.isEmpty()) TakeLine(std::exchange(lineBuffer_, {}));
    if (over_) return;
    if (eventHasData_ && !ReadsWhole(eventData_))
        return Fail(kCutOff, QStringLiteral("upstream stream ended in the middle of an event"));
    DispatchEvent();
    if (over_) return;
    // Without finish_reason or [DONE] nothing tells a whole answer from one cut short: a
    // stream that ends by closing the connection looks the same either way.
    if (eventsSeen_ > 0)
        return Fail(kCutOff, QStringLiteral("upstream stream ended without finish_reason or [DONE]"));
    Fail(kUnreadable, QStringLiteral("upstream stream ended without any reply text"));
}

void ForwardedChat::OnIdle() {
    if (over_) return;
    Fail(kStalled, QStringLiteral("no data from upstream for %1 ms").arg(timeoutMs_));
}

void ForwardedChat::FeedEventStream(const QByteArray& bytes) {
    lineBuffer_ += bytes;
    qsizetype start = 0;
    while (!over_) {
        const qsizetype end = lineBuffer_.indexOf('\n', start);
        if (end < 0) break;
        qsizetype lineEnd = end;
        if (lineEnd > start && lineBuffer_[lineEnd - 1] == '\r') --lineEnd;
        TakeLine(lineBuffer_.mid(start, lineEnd - start));
        start = end + 1;
    }
    if (over_) return;
    lineBuffer_.remove(0, start);
    if (lineBuffer_.size() > kMaxLineBytes) {
        Fail(kUnreadable, QStringLiteral("upstream event line longer than %1 bytes").arg(kMaxLineBytes));
    }
}

// One line of the event stream: "field: value", a ":" comment, or the blank line that ends
// an event. Only data lines matter; "event:", "id:" and "retry:" are skipped.
void ForwardedChat::TakeLine(const QByteArray& line) {
    if (line.isEmpty()) return DispatchEvent();
    if (line.startsWith(':')) return;
    const qsizetype colon = line.indexOf(':');
    const QByteArray field = colon < 0 ? line : line.left(colon);
    QByteArray value = colon < 0 ? QByteArray() : line.mid(colon + 1);
    if (value.startsWith(' ')) value.remove(0, 1);
    if (field == "data") {
        if (eventHasData_) eventData_ += '\n';
        eventData_ += value;
        eventHasData_ = true;
    } else if (field == "error") {
        // llama.cpp reports a failure during generation as an "error:" line.
        Fail(kErrorInAnswer, QStringLiteral("upstream sent an error event"));
    }
}

void ForwardedChat::DispatchEvent() {
    if (!eventHasData_) return;
    eventHasData_ = false;
    HandleEvent(std::exchange(eventData_, {}));
}

bool ForwardedChat::ReadsWhole(const QByteArray& data) {
    const QByteArray trimmed = data.trimmed();
    if (trimmed == "[DONE]") return true;
    QJsonParseError error{};
    return QJsonDocument::fromJson(trimmed, &error).isObject() && error.error == QJsonParseError::NoError;
}

void ForwardedChat::HandleEvent(const QByteArray& data) {
    const QByteArray trimmed = data.trimmed();
    ++eventsSeen_;
    if (trimmed == "[DONE]") return Succeed(QStringLiteral("[DONE]"));

    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(trimmed, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return Fail(kUnreadable, QStringLiteral("upstream event is not a JSON object"));
    }
    const QJsonObject event = document.object();
    if (event.contains(u"error"))
        return Fail(kErrorInAnswer, QStringLiteral("upstream sent an error object"));

    // Events without choices (usage reports, for one) carry no text, nor do the reasoning
    // events of thinking models ("reasoning_content"): the client hears keep-alive events
    // meanwhile.
    const QJsonObject choice = FirstChoice(event);
    const QJsonValue content = choice.value(u"delta").toObject().value(u"content");
    if (content.isString() && !content.toString().isEmpty()) {
        ++pieces_;
        emit piece(content.toString());
        if (over_) return;
    }
    const QJsonValue finishReason = choice.value(u"finish_reason");
    if (finishReason.isString() && !finishReason.toString().isEmpty()) {
        Succeed(QStringLiteral("finish_reason %1").arg(finishReason.toString().left(40)));
    }
}

void ForwardedChat::HandleJsonAnswer() {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(jsonAnswer_, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return Fail(kUnreadable, QStringLiteral("upstream answer is not a JSON object"));
    }
    if (document.object().contains(u"error")) {
        return Fail(kErrorInAnswer, QStringLiteral("upstream answered with an error object"));
    }
    const QJsonValue content = FirstChoice(document.object()).value(u"message").toObject().value(u"content");
    if (!content.isString())
        return Fail(kUnreadable, QStringLiteral("upstream answer holds no message text"));
    if (!content.toString().isEmpty()) {
        ++pieces_;
        emit piece(content.toString());
        if (over_) return;
    }
    Succeed(QStringLiteral("one JSON answer"));
}

void ForwardedChat::Succeed(const QString& how) {
    if (over_) return;
    over_ = true;
    outcomeText_ = QStringLiteral("upstream finished (%1)").arg(how);
    StopUpstream(Ending::Complete);
    emit finished();
}

void ForwardedChat::Fail(const QString& userText, const QString& logText, Ending ending) {
    if (over_) return;
    over_ = true;
    failure_ = userText;
    outcomeText_ = QStringLiteral("upstream failed: %1").arg(logText);
    StopUpstream(ending);
    emit finished();
}

// An error status from the upstream: the user reads the number, and so does the log. Its short
// body is left to arrive rather than cut off: Qt ends such a reply with an error of its own,
// and an abort racing that error makes it report a second one.
void ForwardedChat::FailWithStatus(int status) {
    Fail(kErrorStatus.arg(status), QStringLiteral("upstream answered %1").arg(status), Ending::Complete);
}

void ForwardedChat::StopUpstream(Ending ending) {
    idleTimer_.stop();
    if (!reply_) return;
    QNetworkReply* const upstream = std::exchange(reply_, nullptr);
    upstream->disconnect(this);
    connect(upstream, &QNetworkReply::finished, upstream, &QObject::deleteLater);
    // A reply that is complete for us usually has a few bytes to go ([DONE], the end of the
    // chunked body): given a moment to end on its own, it leaves the connection open for the
    // next request. Any other end aborts at once, but never inside one of the reply's own
    // signals, and never after Qt has reported an error of its own (an error status is one, on
    // its way to the finish): aborting then makes Qt report a second error.
    QTimer::singleShot(ending == Ending::Complete ? kCompleteGraceMs : 0, upstream, [upstream] {
        if (!upstream->isRunning()) return upstream->deleteLater();
        // Qt is ending it with its own error already: the finish that follows deletes it.
        if (upstream->error() != QNetworkReply::NoError) return;
        upstream->abort();
        upstream->deleteLater();
    });
}
