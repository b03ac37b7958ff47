#pragma once

// The text side of the model load: role lines, the load request, the info request and the
// server's state listing. No sockets here; LLMInferenceWrapper::load_model drives the exchange
// (LLMInferenceWrapperModelLoad.cpp).

#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include "ChatMessage.h"

namespace ModelLoader {

// The most the load takes in of the load answer, and again of the info answer, in bytes. The
// server's load answer is a short head and its listing of 100 states a few KiB; a program on
// the port that streams without end is given up at this size instead of filling memory. (How
// long each answer may take is LLMInferenceWrapper::LoadAnswerLimitMs.)
inline constexpr qint64 kMaxAnswerBytes = 4 * 1024 * 1024;

// A role line holds at most this many fields: display name, model file, state file, history
// limit and user prefix.
inline constexpr qsizetype kMaxRoleFields = 5;

// The comma-separated fields of a role line. An empty last field (a trailing comma) is dropped
// before anything else; empty inner fields stay as empty strings; fields after the fifth are
// ignored.
QStringList SplitRoleFields(const QString& line);

// One role line read into a role entry.
struct RoleLine {
    enum class Kind {
        TooFewFields,     // fewer than four fields: not a role (the design-time lines have three)
        BadHistoryLimit,  // the fourth field is no decimal integer: the load is given up
        Role,             // `role` holds the entry, with an empty StateId
    };
    Kind kind = Kind::TooFewFields;
    RoleEntry role;
};
RoleLine ParseRoleLine(const QString& line);

// The load request body: the model file and one {"path":...} item per state file, every name
// JSON-escaped, no whitespace.
QString BuildLoadBody(const QString& modelFile, const QStringList& stateFiles);

// The load request head (19 lines, each ended by CR LF) with the body's UTF-8 byte count in
// the last line, followed by the empty line.
QString LoadRequestText(qsizetype bodyBytes);

// The info request: 16 lines, each ended by CR LF, then the empty line. No body.
QString InfoRequestText();

// One entry of the server's state listing; index is its position in "states".
struct StateItem {
    int index = 0;
    QString id;
    QString name;
};

struct StateListing {
    enum class Status {
        Complete,  // every entry was read
        NotJson,   // the text is no JSON document (an empty text neither)
        BadShape,  // JSON, but not the expected shape; `items` holds the entries read before
    };
    Status status = Status::NotJson;
    QList<StateItem> items;
};

// Reads {"reload":{"model_path":...},"states":[{"id":...,"name":...},...]}. "reload" must be an
// object with "model_path" (its value is not used) and "states" an array whose entries are
// objects with "id" and "name". Entries named "internal" are listed like any other.
StateListing ReadStateListing(const QString& json);

// The log line naming what answers the chats, from the "mode" member that the bundled server
// adds to its info answer: {"kind":"canned"}, {"kind":"engine","model":...} or
// {"kind":"forward","host":...}. Empty when the answer has none (another server) or an unknown
// kind.
QString ServerModeLine(const QString& json);

// The text of a listing member: a string's content, a number's decimal text, "true"/"false",
// an empty text for null, and the compact JSON text of an array or object.
QString MemberText(const QJsonValue& value);

}  // namespace ModelLoader
