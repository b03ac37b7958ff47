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

// The same literal written so that the app reads back exactly text: the app drops every
// "data:" from an event line and ends the reply at any line holding "[DONE]", so ":" and "["
// go out as \u003a and \u005b and neither can appear literally.
QByteArray EventJsonString(QStringView text);

// Builds the event stream for the given non-empty reply pieces, with the fault's
// misbehaviour worked in.
ChatStreamPlan BuildChatStream(const QStringList& pieces, FaultMode fault);

// Longest text of one content event, in bytes of its JSON string: with the rest of the event
// the line stays far below the 16384 bytes the app accepts in one line.
inline constexpr qsizetype kMaxEventTextBytes = 4096;

// The same stream in parts, for a reply written piece by piece as its text comes in:
// the head with the role event, the content events of one piece, an empty content event
// that only shows the reply is alive, and the final event with [DONE] and the end of the
// chunked body.
QByteArray ChatStreamStart();
QByteArray ChatStreamPiece(QStringView piece);
QByteArray ChatStreamKeepAlive();
QByteArray ChatStreamEnd();

// The texts of the content events a piece goes out as: cut at code point boundaries so that
// no JSON string is longer than kMaxEventTextBytes, and a text the app would take for one of
// its markers ("%EndOfText%", "%NotFoundText%") cut in two. Nothing for an empty piece.
QStringList SplitForEvents(QStringView piece);
