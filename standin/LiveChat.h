#pragma once

#include <QObject>
#include <QString>

// A reply that is generated while it streams, by another server (forwarding) or by the
// engine: piece() for each piece of text as soon as it is there, then finished() once, whether
// the reply came through or failed. Deleting it, or Abort(), stops the work behind it.
class LiveChat : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Stops the work; nothing is emitted any more.
    virtual void Abort() = 0;
    virtual int PieceCount() const = 0;
    // A short Japanese message for the end of the reply; empty when nothing went wrong.
    virtual QString FailureText() const = 0;
    // What happened, for the log.
    virtual QString Outcome() const = 0;

signals:
    void piece(const QString& text);
    void finished();
};
