// The worker's operations on the saved conversations of the selected role.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QRandomGenerator>

#include <algorithm>

#include "Files.h"
#include "HistoryStore.h"
#include "LLMInferenceWrapper.h"

using namespace HistoryStore;

namespace {

const QString kErrorPrefix = QStringLiteral("An error occurred: ");
// The buffer keeps two entries free after a load, so a message and its reply still fit.
constexpr int kLoadLimit = LLMInferenceWrapper::kConversationSize - 2;

// A failure told to the user as an error of the history files.
Failure Problem(const QString& description) {
    return Failure{kErrorPrefix + description};
}

Result<> CheckStateFile(const QString& stateFile) {
    if (Files::IsPlainFileName(stateFile)) return {};
    return Problem(QStringLiteral("invalid role state file name \"%1\"").arg(stateFile));
}

Result<> CheckFileNames(const QString& stateFile, const QString& historyFile) {
    if (const Result<> state = CheckStateFile(stateFile); !state) return state;
    if (Files::IsPlainFileName(historyFile)) return {};
    return Problem(QStringLiteral("invalid conversation file name \"%1\"").arg(historyFile));
}

Result<> MakeFolder(const QString& folder) {
    QDir().mkpath(folder);
    if (QDir(folder).exists()) return {};
    return Failure{QStringLiteral("ディレクトリの作成に失敗しました: ") + folder};
}

Result<> WriteHistoryFile(const QString& path, const QByteArray& bytes) {
    const Result<> written = Files::WriteFileAtomically(path, bytes);
    return written ? written : Problem(written.Error());
}

// The object as it reads once written back. A key that starts with U+FEFF is found by neither
// its name nor the name without that character, while its text (and so the JSON writer) drops
// it: such keys are put in under the name the text gives, so that an entry reads the same now
// as after a save. A key already there under that name wins.
QJsonObject WithoutBomKeys(const QJsonObject& object) {
    bool lookupDiffers = false;
    for (auto it = object.begin(); it != object.end() && !lookupDiffers; ++it) {
        lookupDiffers = !object.contains(it.key());
    }
    if (!lookupDiffers) return object;
    QJsonObject out;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!out.contains(it.key())) out.insert(it.key(), it.value());
    }
    return out;
}

// The name of the first of `keys` that `object` lacks, or empty.
QString MissingKey(const QJsonObject& object, std::initializer_list<QLatin1StringView> keys) {
    for (const QLatin1StringView key : keys) {
        if (!object.contains(key)) return key.toString();
    }
    return {};
}

// Appends the message objects of `items` to the buffer after entry MessageCount - 1, up to the
// load limit. Items that are no objects are skipped; the value says whether every item was
// taken. An object that lacks a key, or an item past the load limit, ends the reading with a
// failure that tells why.
Result<bool> AppendMessages(LLMInferenceWrapper& w, const QJsonArray& items, bool initial,
                            const QString& path) {
    int position = 0;
    bool complete = true;
    for (const QJsonValue& item : items) {
        ++position;
        if (!item.isObject()) {
            complete = false;  // skipped: not a message
            continue;
        }
        const QJsonObject object = WithoutBomKeys(item.toObject());
        const QString missing = MissingKey(
            object, {QLatin1StringView("role"), QLatin1StringView("content"), QLatin1StringView("view")});
        if (!missing.isEmpty()) {
            return Problem(
                QStringLiteral("%1: entry %2 has no \"%3\"").arg(path, QString::number(position), missing));
        }
        if (w.MessageCount >= kLoadLimit) {
            return Problem(
                QStringLiteral("会話が長すぎるため、すべてを表示できません（先頭の%1件だけを読み込みました）")
                    .arg(kLoadLimit));
        }
        ChatMessage& e = w.Conversation[static_cast<size_t>(w.MessageCount)];
        e.role = ValueText(object.value(QLatin1StringView("role")));
        e.content = ValueText(object.value(QLatin1StringView("content")));
        e.view = ValueText(object.value(QLatin1StringView("view"))) == u"true";
        e.initial = initial;
        ++w.MessageCount;
    }
    return complete;
}

// What the user is told when a saved conversation could not be read completely.
const QString kConversationNotRead = QStringLiteral(
    "この会話は、ファイルの一部しか読み込めませんでした（%1）。読み込めたところまで表示しています。"
    "元のファイルはそのまま残し、ここで送るメッセージからは新しい会話として保存します。");

}  // namespace

void LLMInferenceWrapper::Report(const Notices& notices) {
    for (const QString& text : notices.Texts()) Listener().ShowNotice({Notice::Kind::Information, text, {}});
}

QString LLMInferenceWrapper::MakeHistoryNumber() {
    return HistoryStore::MakeHistoryNumber(*QRandomGenerator::system());
}

void LLMInferenceWrapper::StartNewHistory(const QString& stateFile, const QString& prompt) {
    // Without a selected role there is no history folder: the chat goes on unsaved.
    if (stateFile.isEmpty()) return;
    Report(StartConversationFiles(stateFile, prompt));
}

Result<> LLMInferenceWrapper::StartConversationFiles(const QString& stateFile, const QString& prompt) {
    if (const Result<> checked = CheckStateFile(stateFile); !checked) return checked;
    if (HistoryCount >= kHistorySize) {
        return Problem(QStringLiteral("the conversation list is full (%1 conversations)").arg(kHistorySize));
    }
    HistoryEntry& e = HistoryList[static_cast<size_t>(HistoryCount)];
    e.Date = QDateTime::currentDateTime().toString(QStringLiteral("yyyy/MM/dd HH:mm"));
    e.Number = DrawFreeHistoryNumber(HistoryFolder(stateFile), &LLMInferenceWrapper::MakeHistoryNumber);
    e.Title = MakeTitle(prompt);
    e.HistoryJsonFileName = e.Number + QStringLiteral("_history.json");
    e.Deleted = false;
    CurrentHistoryFile = e.HistoryJsonFileName;
    CurrentHistoryIncomplete = false;
    CurrentHistoryFileEntries = 0;  // a new file: nothing in it to keep
    ++HistoryCount;
    // The conversation file comes first: an index entry must never name a file that does not
    // exist (a crash or a close before the turn's end would leave such an entry behind).
    if (const Result<> made = MakeFolder(HistoryFolder(stateFile)); !made) return made;
    if (const Result<> saved = WriteConversationFile(stateFile, CurrentHistoryFile); !saved) return saved;
    return WriteHistoryListFile(stateFile);
}

void LLMInferenceWrapper::WriteHistoryList(const QString& stateFile) {
    Report(WriteHistoryListFile(stateFile));
}

Result<> LLMInferenceWrapper::WriteHistoryListFile(const QString& stateFile) {
    if (const Result<> checked = CheckStateFile(stateFile); !checked) return checked;
    if (const Result<> made = MakeFolder(HistoryFolder(stateFile)); !made) return made;
    const int count = std::clamp(HistoryCount, 0, kHistorySize);
    const QByteArray bytes =
        HistoryListDocument(std::span(HistoryList.data(), static_cast<size_t>(count)), HistoryListKept)
            .toUtf8();
    return WriteHistoryFile(HistoryListPath(stateFile), bytes);
}

Notices LLMInferenceWrapper::RebuildHistoryList(const QString& stateFile) {
    // The unreadable index is kept under a name that says so, never overwritten.
    const QString folder = HistoryFolder(stateFile);
    const QString path = HistoryListPath(stateFile);
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = folder + QStringLiteral("HistoryList.unreadable-%1.json").arg(stamp);
    for (int n = 2; QFileInfo::exists(aside); ++n) {
        aside = folder + QStringLiteral("HistoryList.unreadable-%1-%2.json").arg(stamp).arg(n);
    }
    if (!QFile::rename(path, aside)) {
        return Notices(Problem(
            QStringLiteral("%1 cannot be read and cannot be moved aside; the list stays empty").arg(path)));
    }
    for (const HistoryEntry& e : EntriesFromConversationFiles(folder)) {
        if (HistoryCount < kHistorySize) {
            HistoryList[static_cast<size_t>(HistoryCount++)] = e;
        } else {
            HistoryListKept << HistoryEntryJson(e);
        }
    }
    Notices notices(WriteHistoryListFile(stateFile));
    notices.Add(
        QStringLiteral("会話の一覧（%1）を読み込めなかったので、保存されている会話から作り直しました。"
                       "元のファイルは %2 として残してあります。")
            .arg(path, QFileInfo(aside).fileName()));
    return notices;
}

void LLMInferenceWrapper::ReadHistoryList(const QString& stateFile) {
    Report(ReadHistoryListFile(stateFile));
}

Notices LLMInferenceWrapper::ReadHistoryListFile(const QString& stateFile) {
    for (HistoryEntry& e : HistoryList) e = HistoryEntry();
    HistoryCount = 0;
    HistoryListKept.clear();
    if (stateFile.isEmpty()) return {};  // no role selected: no saved conversations to list
    if (const Result<> checked = CheckStateFile(stateFile); !checked) return Notices(checked);
    const QString path = HistoryListPath(stateFile);
    const Result<RootArray> read = ReadRootArray(path, QStringLiteral("ChatHistories"));
    if (!read || read->content == RootArray::Content::Unreadable) return RebuildHistoryList(stateFile);

    // Entries the list cannot hold (not an object, a key missing, a file name that is not a
    // plain name, beyond the list's size) are kept as they are and written back with the list.
    int unlisted = 0;
    for (const QJsonValue& item : read->items) {
        const QJsonObject object = WithoutBomKeys(item.toObject());
        const bool usable =
            item.isObject() &&
            MissingKey(object, {QLatin1StringView("Date"), QLatin1StringView("Number"),
                                QLatin1StringView("Title"), QLatin1StringView("HistoryJsonFileName")})
                .isEmpty() &&
            Files::IsPlainFileName(ValueText(object.value(QLatin1StringView("HistoryJsonFileName"))));
        if (!usable || HistoryCount >= kHistorySize) {
            HistoryListKept << JsonText(item);
            ++unlisted;
            continue;
        }
        HistoryEntry& e = HistoryList[static_cast<size_t>(HistoryCount)];
        e.Date = ValueText(object.value(QLatin1StringView("Date")));
        e.Number = ValueText(object.value(QLatin1StringView("Number")));
        e.Title = ValueText(object.value(QLatin1StringView("Title")));
        e.HistoryJsonFileName = ValueText(object.value(QLatin1StringView("HistoryJsonFileName")));
        ++HistoryCount;
    }
    if (unlisted == 0) return {};
    Notices notices;
    notices.Add(
        QStringLiteral("会話の一覧のうち %1 件は表示できませんでした（%2）。ファイルには残してあります。")
            .arg(unlisted)
            .arg(path));
    return notices;
}

void LLMInferenceWrapper::SaveHistory(const QString& stateFile, const QString& historyFile) {
    Report(WriteConversationFile(stateFile, historyFile));
}

Result<> LLMInferenceWrapper::WriteConversationFile(const QString& stateFile, const QString& historyFile) {
    if (historyFile.isEmpty()) return {};  // no conversation started yet
    const bool current = historyFile == CurrentHistoryFile;
    // The file holds more than the buffer could take in: it stays as it is.
    if (current && CurrentHistoryIncomplete) return {};
    if (const Result<> checked = CheckFileNames(stateFile, historyFile); !checked) return checked;
    const int count = std::clamp(MessageCount, 0, kConversationSize);
    const std::span<const ChatMessage> entries(Conversation.data(), static_cast<size_t>(count));
    const int saved = static_cast<int>(
        std::count_if(entries.begin(), entries.end(), [](const ChatMessage& e) { return !e.initial; }));
    // Never fewer entries than the file is known to hold.
    if (current && saved < CurrentHistoryFileEntries) return {};
    const Result<> written =
        WriteHistoryFile(HistoryFolder(stateFile) + historyFile, ConversationDocument(entries).toUtf8());
    if (written && current) CurrentHistoryFileEntries = saved;
    return written;
}

Notices LLMInferenceWrapper::ReadInitialPrompt() {
    for (ChatMessage& e : Conversation) e = ChatMessage();
    MessageCount = 0;
    ++ConversationVersion;
    CurrentHistoryIncomplete = false;
    CurrentHistoryFileEntries = 0;
    // No role selected yet (no roles loaded): an empty conversation, nothing to report.
    if (CurrentStateFile.isEmpty()) return {};
    if (const Result<> checked = CheckStateFile(CurrentStateFile); !checked) return Notices(checked);
    const QString path = InitialPromptPath(CurrentStateFile);
    const Result<RootArray> read = ReadRootArray(path, QStringLiteral("InitialChat"));
    if (!read) return Notices(Problem(read.Error()));
    if (read->content != RootArray::Content::Items) return {};
    const Result<bool> appended = AppendMessages(*this, read->items, true, path);
    ++ConversationVersion;
    return appended ? Notices() : Notices(Failure{appended.Error()});
}

void LLMInferenceWrapper::LoadInitialPrompt() {
    Report(ReadInitialPrompt());
}

void LLMInferenceWrapper::LoadHistory(const QString& stateFile, const QString& historyFile) {
    Report(ReadConversation(stateFile, historyFile));
}

Notices LLMInferenceWrapper::ReadConversation(const QString& stateFile, const QString& historyFile) {
    Notices notices = ReadInitialPrompt();
    if (historyFile.isEmpty()) return notices;
    if (const Result<> checked = CheckFileNames(stateFile, historyFile); !checked) {
        notices.Add(checked);
        return notices;
    }
    const QString path = HistoryFolder(stateFile) + historyFile;
    const Result<RootArray> read = ReadRootArray(path, QStringLiteral("ChatHistory"));
    bool complete =
        read && (read->content == RootArray::Content::Missing || read->content == RootArray::Content::Empty);
    if (read && read->content == RootArray::Content::Items) {
        const int before = MessageCount;
        const Result<bool> appended = AppendMessages(*this, read->items, false, path);
        complete = appended && *appended;
        CurrentHistoryFileEntries = complete ? MessageCount - before : static_cast<int>(read->items.size());
        ++ConversationVersion;
    }
    // A conversation that was not read whole is never written back: that would drop the rest.
    // What could be read is shown, and the next message starts a new conversation with it.
    if (!complete) {
        CurrentHistoryIncomplete = true;
        notices.Add(kConversationNotRead.arg(historyFile));
    }
    return notices;
}

void LLMInferenceWrapper::SelectHistory(int index) {
    if (index < 0 || index >= HistoryCount) return;
    CurrentHistoryFile = HistoryList[static_cast<size_t>(index)].HistoryJsonFileName;
    LoadHistory(CurrentStateFile, CurrentHistoryFile);
}

void LLMInferenceWrapper::DeleteHistory(int index) {
    if (index < 0 || index >= HistoryCount) return;
    HistoryList[static_cast<size_t>(index)].Deleted = true;
    WriteHistoryList(CurrentStateFile);
}
