#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include "ServerOptions.h"

// The answer to a streamed chat request, cut into the writes that go out one per pace
// tick: the first step holds the head and the role event, each further step one event.
struct ChatStreamPlan {
    enum class Ending {
        Complete,         // the answer is whole; the connection can serve the next request
        CloseConnection,  // close once everything is written
        Hang,             // write nothing more and keep the connection open
    };

    QList<QByteArray> steps;
    Ending ending = Ending::Complete;
};

// A JSON string literal for text, quotes included.
QByteArray JsonString(QStringView text);

// Builds the event stream for the given non-empty reply pieces, with the fault's
// misbehaviour worked in.
ChatStreamPlan BuildChatStream(const QStringList& pieces, FaultMode fault);

// The same stream in parts, for a reply written piece by piece as its text comes in:
// the head with the role event, one content event, and the final event with [DONE] and
// the end of the chunked body.
QByteArray ChatStreamStart();
QByteArray ChatStreamPiece(QStringView piece);
QByteArray ChatStreamEnd();
