#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "ForwardSettings.h"

// Misbehaviours the server can be told to show so that a client's error handling can be
// exercised. The desktop app never passes one; tests and manual checks do.
enum class FaultMode {
    None,
    NoPreflightAnswer,  // OPTIONS gets no answer; the connection stays usable
    CloseInPreflight,   // OPTIONS closes the connection without an answer
    Http500,            // a chat request gets a plain 500 answer, then the connection closes
    LowercaseRole,      // the first delta names the role "assistant" in lower case
    LongLine,           // one event line longer than 20000 bytes in the middle of a reply
    CloseMidReply,      // the connection closes after three pieces
    NeverFinish,        // the reply stops after two pieces, the connection stays open
    Silent,             // a chat request gets no answer at all
    GarbageLines,       // unusable lines between the events
    BlankAfterData,     // events written as "data: {...}"
    NoChunked,          // events written raw, end of reply marked by closing the connection
};

std::optional<FaultMode> FaultModeFromName(const QString& name);
QStringList FaultModeNames();

struct ServerOptions {
    quint16 port = 65530;
    int paceMs = 40;      // delay between two events of a reply; 0 writes a reply at once
    int fixedPieces = 0;  // > 0: every reply has exactly this many non-empty pieces
    // Longest time a forwarded reply goes without an event: an empty piece is sent then, well
    // inside the app's 120 s idle limit.
    int keepAliveMs = 5000;
    FaultMode fault = FaultMode::None;
    QString modelsDir;
    ForwardSettings forward;  // when enabled, chat requests go to another server
    // Seed of the engine's sampling; a fixed one makes its replies repeatable.
    std::optional<quint64> seed;
};
