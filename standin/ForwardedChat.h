#pragma once

#include "LiveChat.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include "ForwardSettings.h"

class QJsonObject;
class QNetworkAccessManager;
class QNetworkReply;
class QSslError;

// The JSON body sent upstream for one of the app's chat requests: one system message with
// the persona and any system text of the app (when there is some), then the app's user and
// assistant messages beginning with a user message and alternating (a leading assistant
// message dropped, neighbours of one role merged), the model, "stream":true and the
// sampling numbers as the settings' rules make them.
QByteArray BuildUpstreamBody(const QJsonObject& appRequest, const QString& persona,
                             const ForwardSettings& settings);

// One chat request forwarded to an OpenAI-compatible server. Emits piece() for every piece
// of reply text as soon as it arrives, then finished() once, whether the reply came
// through or failed; FailureText() tells the user which. Works with a streamed answer
// (server-sent events) and with a single JSON answer. Redirects are followed only on the
// configured server's own origin. Deleting it aborts the upstream request.
class ForwardedChat : public LiveChat {
    Q_OBJECT

public:
    ForwardedChat(QNetworkAccessManager& manager, const ForwardSettings& settings, const QByteArray& body,
                  QObject* parent);
    ~ForwardedChat() override;

    // Drops the upstream request; nothing is emitted any more.
    void Abort() override;

    int PieceCount() const override { return pieces_; }
    QString FailureText() const override { return failure_; }
    // How the upstream answered, for the log: the status, never the key.
    QString Outcome() const override { return outcomeText_; }

private:
    enum class Format { Unknown, EventStream, Json };

    void OnMetaDataChanged();
    void OnReadyRead();
    void OnUpstreamFinished();
    void OnRedirected(const QUrl& target);
    void OnSslErrors(const QList<QSslError>& errors);
    void OnIdle();

    int HttpStatus() const;
    void ChooseFormat(const QByteArray& firstBytes);
    void FeedEventStream(const QByteArray& bytes);
    void TakeLine(const QByteArray& line);
    void DispatchEvent();
    // Whether an event's data is whole: "[DONE]" or a JSON object.
    static bool ReadsWhole(const QByteArray& data);
    void HandleEvent(const QByteArray& data);
    void HandleJsonAnswer();

    void Succeed(const QString& how);
    enum class Ending { Complete, Abort };
    void Fail(const QString& userText, const QString& logText, Ending ending = Ending::Abort);
    void FailWithStatus(int status);
    void StopUpstream(Ending ending = Ending::Abort);

    QNetworkReply* reply_ = nullptr;
    QTimer idleTimer_;
    int timeoutMs_;
    QUrl origin_;  // the configured address: redirects may not leave its origin
    Format format_ = Format::Unknown;
    bool heardFromUpstream_ = false;  // the head of an answer arrived
    bool over_ = false;
    int pieces_ = 0;
    int eventsSeen_ = 0;  // data events of the stream, with or without text

    QByteArray lineBuffer_;  // bytes after the last complete line of the event stream
    QByteArray eventData_;   // data lines of the event being read
    bool eventHasData_ = false;
    QByteArray jsonAnswer_;  // a JSON answer, gathered until it is whole

    QString sslErrors_;  // why the certificate was refused, for the log

    QString failure_;
    QString outcomeText_;
};
