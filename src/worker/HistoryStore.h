#pragma once

#include <QByteArray>
#include <QFileInfoList>
#include <QJsonArray>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <functional>
#include <span>

#include "ChatMessage.h"
#include "Result.h"

class QRandomGenerator;

// The saved conversations of a role, as files below the working folder:
//   assets/chathistory/<state file>/HistoryList.json      the index of saved conversations
//   assets/chathistory/<state file>/<Number>_history.json one conversation
//   assets/initialprompt/<state file>.json                the role's initial prompt (read only)
// Everything here is free of the worker's state so it can be tested on its own; the worker's
// history operations (LLMInferenceWrapperHistory.cpp) are built on it.
namespace HistoryStore {

// Appends `text` as a JSON string literal, quotes included. `"` `\` `/` and the control
// characters backspace, tab, LF, FF and CR get their short escapes, the other control
// characters U+0000..U+001F become \u00XX (upper-case hex); every other character, Japanese
// and emoji included, is written as itself.
void AppendJsonString(QString& out, QStringView text);
QString JsonString(QStringView text);

// The text form of a read value: a string's characters, "true"/"false" for a boolean, the
// digits of an integral number (no ".0"), the shortest round-trip text of any other number,
// and empty for null, objects and arrays.
QString ValueText(const QJsonValue& value);

// {"Date":…,"Number":…,"Title":…,"HistoryJsonFileName":…}: one entry of the index.
QString HistoryEntryJson(const HistoryEntry& entry);
// {"ChatHistories":[{"Date":…,"Number":…,"Title":…,"HistoryJsonFileName":…},…]} on one line,
// the entries not marked Deleted, in order, then the `kept` entries (JSON texts of entries read
// from the file that could not be held in the list) as they are.
QString HistoryListDocument(std::span<const HistoryEntry> entries, const QStringList& kept = {});
// {"ChatHistory":[{"role":…,"content":…,"view":"true"|"false"},…]} on one line, the entries
// not taken from the initial prompt, in order.
QString ConversationDocument(std::span<const ChatMessage> entries);

// A conversation's title: the first message with every CR LF pair removed, then every
// remaining LF removed. A lone CR stays; the text is not shortened.
QString MakeTitle(const QString& prompt);

// 30 letters drawn uniformly from A-Z and a-z.
QString MakeHistoryNumber(QRandomGenerator& generator);
// Calls `draw` until the conversation file <folder><Number>_history.json does not exist yet.
// `folder` ends with "/".
QString DrawFreeHistoryNumber(const QString& folder, const std::function<QString()>& draw);

// Paths of a role's files, relative to the working folder.
QString HistoryFolder(const QString& stateFile);  // ends with "/"
QString HistoryListPath(const QString& stateFile);
QString InitialPromptPath(const QString& stateFile);

// What ReadRootArray found in a file that could be read.
struct RootArray {
    enum class Content {
        Missing,     // no such file: nothing to read
        Empty,       // an empty array
        Unreadable,  // not JSON (an empty file, invalid UTF-8 included), no such root key, or not an array
        Items,       // `items` holds the array
    };
    Content content = Content::Missing;
    QJsonArray items;
};
// Reads the array under `rootKey` of a UTF-8 JSON file (a leading BOM is skipped). Fails when the
// file cannot be read or its top level is not an object.
Result<RootArray> ReadRootArray(const QString& path, const QString& rootKey);

// One value as compact JSON text.
QString JsonText(const QJsonValue& value);

// The conversation files (<Number>_history.json) directly in `folder` (ends with "/"), oldest
// first. Files in its subfolders, deleted/ among them, are not listed.
QFileInfoList ConversationFiles(const QString& folder);
// The same, unsorted: quicker, for a count or a size.
QFileInfoList UnsortedConversationFiles(const QString& folder);

// Index entries for the conversation files in `folder` (ends with "/"), oldest first: Number and
// file name from the file's name, Date from its modification time, Title from its first user
// message (its Number when it has none or cannot be read). `progress`, when set, is called
// after each file with the count done and the total; returning false ends the reading early,
// with the entries made so far.
QList<HistoryEntry> EntriesFromConversationFiles(
    const QString& folder, const std::function<bool(int done, int total)>& progress = {});
QList<HistoryEntry> EntriesFromConversationFiles(
    const QFileInfoList& files, const std::function<bool(int done, int total)>& progress = {});

// Keeps a copy of the index at `path` that cannot be read next to it, as
// HistoryList.unreadable-<time>.json, and returns the copy's file name. A copy with the same
// bytes that is already there is used instead of a new one, so an index that stays unreadable
// across starts is kept once. The original stays where it is.
Result<QString> KeepUnreadableIndex(const QString& folder, const QString& path);

// The folder below a role's history folder that deleted conversations are moved into.
QString DeletedFolder(const QString& stateFile);  // ends with "/"
// Moves the conversation file `historyFile` of `folder` into `deletedFolder` (made when
// missing), under a name not taken there. A file that is already gone is no failure.
Result<> MoveToDeleted(const QString& folder, const QString& historyFile, const QString& deletedFolder);

}  // namespace HistoryStore
