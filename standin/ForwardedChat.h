#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include "ForwardSettings.h"

class QJsonObject;
class QNetworkAccessManager;
class QNetworkReply;

// The JSON body sent upstream for one of the app's chat requests: the system message with
// persona (when there is one), then the app's user, assistant and system messages, the
// model, "stream":true and the sampling numbers the app set.
QByteArray BuildUpstreamBody(const QJsonObject& appRequest, const QString& persona, const QString& model);

// One chat request forwarded to an OpenAI-compatible server. Emits piece() for every piece
// of reply text as soon as it arrives, then finished() once, whether the reply came
// through or failed; failureText() tells the user which. Works with a streamed answer
// (server-sent events) and with a single JSON answer. Deleting it aborts the upstream
// request.
class ForwardedChat : public QObject {
    Q_OBJECT

public:
    ForwardedChat(QNetworkAccessManager& manager, const ForwardSettings& settings, const QByteArray& body,
                  QObject* parent);
    ~ForwardedChat() override;

    // Drops the upstream request; nothing is emitted any more.
    void abort();

    int pieceCount() const { return pieces; }
    // A short Japanese message for the end of the reply; empty when nothing went wrong.
    QString failureText() const { return failure; }
    // How the upstream answered, for the log: the status, never the key.
    QString outcome() const { return outcomeText; }

signals:
    void piece(const QString& text);
    void finished();

private:
    enum class Format { Unknown, EventStream, Json };

    void onMetaDataChanged();
    void onReadyRead();
    void onUpstreamFinished();
    void onIdle();

    int httpStatus() const;
    void chooseFormat(const QByteArray& firstBytes);
    void feedEventStream(const QByteArray& bytes);
    void takeLine(const QByteArray& line);
    void dispatchEvent();
    void handleEvent(const QByteArray& data);
    void handleJsonAnswer();

    void succeed(const QString& how);
    void fail(const QString& userText, const QString& logText);
    void stopUpstream();

    QNetworkReply* reply = nullptr;
    QTimer idleTimer;
    int timeoutMs;
    Format format = Format::Unknown;
    bool heardFromUpstream = false;  // the head of an answer arrived
    bool over = false;
    int pieces = 0;

    QByteArray lineBuffer;  // bytes after the last complete line of the event stream
    QByteArray eventData;   // data lines of the event being read
    bool eventHasData = false;
    QByteArray jsonAnswer;  // a JSON answer, gathered until it is whole

    QString failure;
    QString outcomeText;
};
