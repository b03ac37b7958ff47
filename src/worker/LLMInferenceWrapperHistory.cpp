// The worker's operations on the saved conversations of the selected role.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QRandomGenerator>

#include <QElapsedTimer>
#include <QSet>

#include <algorithm>
#include <thread>

#include "Files.h"
#include "HistoryStore.h"
#include "LLMInferenceWrapper.h"

using namespace HistoryStore;

namespace {

// The buffer keeps two entries free after a load, so a message and its reply still fit.
constexpr int kLoadLimit = LLMInferenceWrapper::kConversationSize - 2;

// A failure told to the user as an error of the history files.
Failure Problem(const QString& description) {
    return Failure{Notice::ErrorText(description)};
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

// What the user is told about an index rebuilt from the conversation files.
const QString kIndexUnreadable = QStringLiteral("会話の一覧（%1）を読み込めなかったので、");
const QString kIndexMissing = QStringLiteral("会話の一覧（%1）が見つからなかったので、");
const QString kRebuilt = QStringLiteral("保存されている会話から作り直しました。");
const QString kRebuiltNotSaved = QStringLiteral(
    "保存されている会話から一覧を作り直しましたが、保存できませんでした（%1）。"
    "次に起動したときにもう一度作り直します。");
const QString kIndexNotWritten = QStringLiteral("元のファイルを残せないため書き換えていません");
const QString kOriginalKept = QStringLiteral("元のファイルは %1 として残してあります。");
const QString kOriginalNotKept =
    QStringLiteral("元のファイルは別名で残せなかったので（%1）、そのままにしてあります。");
const QString kIndexNotKept = QStringLiteral(
    "%1 cannot be read and no copy of it can be kept (%2); the conversation list is not saved");

// What the user is told when a saved conversation could not be read completely.
const QString kConversationNotRead = QStringLiteral(
    "この会話は、ファイルの一部しか読み込めませんでした（%1）。読み込めたところまで表示しています。"
    "元のファイルはそのまま残し、ここで送るメッセージからは新しい会話として保存します。");

}  // namespace

// The state of a rebuild that runs on a thread of its own. The thread writes `entries` and
// reads `cancel`; the GUI thread reads `entries` only after joining it.
struct LLMInferenceWrapper::HistoryRebuild {
    QString stateFile;
    bool unreadable = false;
    Result<QString> kept = QString();
    std::atomic<bool> cancel{false};
    QList<HistoryEntry> entries;
    std::thread thread;
};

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
    // Until both files are written, the end of each turn and the close try again.
    historyListUnsaved_ = true;
    historyListState_ = stateFile;
    if (const Result<> made = MakeFolder(HistoryFolder(stateFile)); !made) return made;
    if (const Result<> saved = WriteConversationFile(stateFile, CurrentHistoryFile); !saved) return saved;
    return WriteHistoryListFile(stateFile);
}

void LLMInferenceWrapper::WriteHistoryList(const QString& stateFile) {
    Report(WriteHistoryListFile(stateFile));
}

Result<> LLMInferenceWrapper::WriteHistoryListFile(const QString& stateFile) {
    if (const Result<> checked = CheckStateFile(stateFile); !checked) return checked;
    // While the index is rebuilt off the GUI thread, the rebuild's end writes the list, with
    // what was added meanwhile.
    if (rebuild_ != nullptr && rebuild_->stateFile == stateFile) {
        historyListUnsaved_ = true;
        return {};
    }
    if (const Result<> made = MakeFolder(HistoryFolder(stateFile)); !made) return made;
    const QString path = HistoryListPath(stateFile);
    // An unreadable index is only written over once a copy of it is kept.
    if (unkeptIndexState_ == stateFile) {
        if (QFileInfo::exists(path)) {
            const Result<QString> kept = KeepUnreadableIndex(HistoryFolder(stateFile), path);
            if (!kept) {
                historyListUnsaved_ = true;
                return Problem(kIndexNotKept.arg(path, kept.Error()));
            }
        }
        unkeptIndexState_.clear();
    }
    const int count = std::clamp(HistoryCount, 0, kHistorySize);
    const QByteArray bytes =
        HistoryListDocument(std::span(HistoryList.data(), static_cast<size_t>(count)), HistoryListKept)
            .toUtf8();
    const Result<> written = WriteHistoryFile(path, bytes);
    if (stateFile == historyListState_) historyListUnsaved_ = !written;
    return written;
}

void LLMInferenceWrapper::EndHistoryRebuild() {
    const std::shared_ptr<HistoryRebuild> job = std::move(rebuild_);
    rebuild_.reset();
    if (job == nullptr) return;
    job->cancel.store(true, std::memory_order_release);
    if (job->thread.joinable()) job->thread.join();
}

Notices LLMInferenceWrapper::RebuildHistoryList(const QString& stateFile, bool unreadable) {
    const QString folder = HistoryFolder(stateFile);
    // The unreadable index is copied, never moved: it stays in place until the rebuilt one
    // replaces it, so a kill or a full disk in between leaves nothing lost and the next start
    // rebuilds again.
    Result<QString> kept = QString();
    if (unreadable) kept = KeepUnreadableIndex(folder, HistoryListPath(stateFile));
    if (!kept) unkeptIndexState_ = stateFile;

    const QFileInfoList files = UnsortedConversationFiles(folder);
    qint64 bytes = 0;
    for (const QFileInfo& file : files) bytes += file.size();
    if (bytes <= RebuildInlineBytes) {
        return FinishHistoryRebuild(stateFile, EntriesFromConversationFiles(folder), unreadable, kept);
    }

    // Many files: they are read on a thread of their own while the window goes on; the list
    // shows how far it has come.
    auto job = std::make_shared<HistoryRebuild>();
    job->stateFile = stateFile;
    job->unreadable = unreadable;
    job->kept = kept;
    rebuild_ = job;
    Listener().HistoryRebuildProgress(0, static_cast<int>(files.size()));
    job->thread = std::thread([this, job, folder] {
        QElapsedTimer shown;
        shown.start();
        job->entries = EntriesFromConversationFiles(folder, [this, &job, &shown](int done, int total) {
            if (job->cancel.load(std::memory_order_acquire)) return false;
            if (shown.elapsed() >= 100) {
                shown.restart();
                QMetaObject::invokeMethod(
                    this,
                    [this, job, done, total] {
                        if (rebuild_ == job) Listener().HistoryRebuildProgress(done, total);
                    },
                    Qt::QueuedConnection);
            }
            return true;
        });
        if (job->cancel.load(std::memory_order_acquire)) return;
        QMetaObject::invokeMethod(
            this,
            [this, job] {
                if (rebuild_ != job) return;  // ended meanwhile (another role, the window closing)
                job->thread.join();
                rebuild_.reset();
                Report(FinishHistoryRebuild(job->stateFile, job->entries, job->unreadable, job->kept));
                Listener().FillHistoryList();
            },
            Qt::QueuedConnection);
    });
    return {};
}

Notices LLMInferenceWrapper::FinishHistoryRebuild(const QString& stateFile,
                                                  const QList<HistoryEntry>& entries, bool unreadable,
                                                  const Result<QString>& kept) {
    // Entries added while the files were read (a chat started meanwhile) come after the
    // rebuilt ones, and are not listed twice.
    QList<HistoryEntry> merged;
    QSet<QString> listed;
    for (int i = 0; i < HistoryCount; ++i)
        listed.insert(HistoryList[static_cast<size_t>(i)].HistoryJsonFileName);
    for (const HistoryEntry& e : entries)
        if (!listed.contains(e.HistoryJsonFileName)) merged.append(e);
    for (int i = 0; i < HistoryCount; ++i) merged.append(HistoryList[static_cast<size_t>(i)]);
    HistoryCount = 0;
    for (const HistoryEntry& e : merged) {
        if (HistoryCount < kHistorySize) {
            HistoryList[static_cast<size_t>(HistoryCount++)] = e;
        } else {
            HistoryListKept << HistoryEntryJson(e);
        }
    }
    historyListState_ = stateFile;

    const QString path = HistoryListPath(stateFile);
    const QString why = (unreadable ? kIndexUnreadable : kIndexMissing).arg(path);
    const QString keptText = !kept             ? kOriginalNotKept.arg(kept.Error())
                             : kept->isEmpty() ? QString()
                                               : kOriginalKept.arg(*kept);
    if (!kept) {
        historyListUnsaved_ = true;
        return Notices(Failure{why + kRebuiltNotSaved.arg(kIndexNotWritten) + keptText});
    }
    const Result<> written = WriteHistoryListFile(stateFile);
    if (!written) return Notices(Failure{why + kRebuiltNotSaved.arg(written.Error()) + keptText});
    Notices notices;
    notices.Add(why + kRebuilt + keptText);
    return notices;
}

void LLMInferenceWrapper::ReadHistoryList(const QString& stateFile) {
    Report(ReadHistoryListFile(stateFile));
}

Notices LLMInferenceWrapper::ReadHistoryListFile(const QString& stateFile) {
    Notices notices;
    // The list being rebuilt for this role is the newest there is: it stays until the rebuild
    // puts the files' entries in.
    if (rebuild_ != nullptr && rebuild_->stateFile == stateFile) return notices;
    EndHistoryRebuild();
    // An index that could not be written is tried once more before the list is replaced, and
    // kept for the next tries when that fails too.
    if (historyListUnsaved_ && !historyListState_.isEmpty() && historyListState_ != stateFile) {
        if (conversationUnsaved_ || !WriteHistoryListFile(historyListState_)) {
            const int count = std::clamp(HistoryCount, 0, kHistorySize);
            unsavedIndexes_.insert(
                historyListState_,
                HistoryListDocument(std::span(HistoryList.data(), static_cast<size_t>(count)),
                                    HistoryListKept)
                    .toUtf8());
        }
    }
    unsavedIndexes_.remove(stateFile);  // its list is read now, and written with it
    historyListUnsaved_ = false;
    historyListState_ = stateFile;
    for (HistoryEntry& e : HistoryList) e = HistoryEntry();
    HistoryCount = 0;
    HistoryListKept.clear();
    if (stateFile.isEmpty()) return notices;  // no role selected: no saved conversations to list
    if (const Result<> checked = CheckStateFile(stateFile); !checked) {
        notices.Add(checked);
        return notices;
    }
    const QString path = HistoryListPath(stateFile);
    const Result<RootArray> read = ReadRootArray(path, QStringLiteral("ChatHistories"));
    const auto rebuilt = [&](bool unreadable) {
        const Notices more = RebuildHistoryList(stateFile, unreadable);
        for (const QString& text : more.Texts()) notices.Add(text);
        return notices;
    };
    if (!read || read->content == RootArray::Content::Unreadable) return rebuilt(true);
    // No index, but saved conversations: they are listed again.
    if (read->content == RootArray::Content::Missing) {
        if (!UnsortedConversationFiles(HistoryFolder(stateFile)).isEmpty()) return rebuilt(false);
        return notices;
    }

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
    if (unlisted == 0) return notices;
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
    if (!written) {
        conversationUnsaved_ = true;
        unsavedStateFile_ = stateFile;
        unsavedHistoryFile_ = historyFile;
    } else if (stateFile == unsavedStateFile_ && historyFile == unsavedHistoryFile_) {
        conversationUnsaved_ = false;
    }
    return written;
}

Notices LLMInferenceWrapper::ReadInitialPrompt() {
    Notices notices = SaveBeforeReplacingConversation();
    {
        const BufferChange change(*this);
        for (ChatMessage& e : Conversation) e = ChatMessage();
        MessageCount = 0;
    }
    CurrentHistoryIncomplete = false;
    CurrentHistoryFileEntries = 0;
    // No role selected yet (no roles loaded): an empty conversation, nothing to report.
    if (CurrentStateFile.isEmpty()) return notices;
    if (const Result<> checked = CheckStateFile(CurrentStateFile); !checked) {
        notices.Add(checked);
        return notices;
    }
    const QString path = InitialPromptPath(CurrentStateFile);
    const Result<RootArray> read = ReadRootArray(path, QStringLiteral("InitialChat"));
    if (!read) {
        notices.Add(Problem(read.Error()));
        return notices;
    }
    if (read->content != RootArray::Content::Items) return notices;
    const Result<bool> appended = [&] {
        const BufferChange change(*this);
        return AppendMessages(*this, read->items, true, path);
    }();
    if (!appended) notices.Add(Failure{appended.Error()});
    return notices;
}

Notices LLMInferenceWrapper::SaveBeforeReplacingConversation() {
    if (!conversationUnsaved_) return {};
    // The buffer still holds the conversation whose save failed: one more try, since after
    // this nothing holds it.
    Notices notices(WriteConversationFile(unsavedStateFile_, unsavedHistoryFile_));
    conversationUnsaved_ = false;
    return notices;
}

void LLMInferenceWrapper::SaveUnsavedHistory(bool quiet) {
    Notices notices;
    if (conversationUnsaved_) notices.Add(WriteConversationFile(unsavedStateFile_, unsavedHistoryFile_));
    // The index never names a conversation file that is not written yet.
    if (historyListUnsaved_ && !conversationUnsaved_ && !historyListState_.isEmpty())
        notices.Add(WriteHistoryListFile(historyListState_));
    for (auto it = unsavedIndexes_.begin(); it != unsavedIndexes_.end();) {
        const Result<> written = WriteHistoryFile(HistoryListPath(it.key()), it.value());
        notices.Add(written);
        it = written ? unsavedIndexes_.erase(it) : std::next(it);
    }
    if (!quiet) {
        Report(notices);
        return;
    }
    for (const QString& text : notices.Texts()) Log(QStringLiteral("Not saved at close: ") + text);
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
        const Result<bool> appended = [&] {
            const BufferChange change(*this);
            return AppendMessages(*this, read->items, false, path);
        }();
        complete = appended && *appended;
        CurrentHistoryFileEntries = complete ? MessageCount - before : static_cast<int>(read->items.size());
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
    HistoryEntry& e = HistoryList[static_cast<size_t>(index)];
    e.Deleted = true;
    // The index first: once it no longer names the chat, its file goes into deleted/, where a
    // rebuilt index never looks. An index that could not be written keeps the file in place.
    const Result<> written = WriteHistoryListFile(CurrentStateFile);
    if (!written) {
        Report(written);
        return;
    }
    if (!Files::IsPlainFileName(e.HistoryJsonFileName)) return;
    const Result<> moved = MoveToDeleted(HistoryFolder(CurrentStateFile), e.HistoryJsonFileName,
                                         DeletedFolder(CurrentStateFile));
    if (!moved) Report(Problem(moved.Error()));
}
