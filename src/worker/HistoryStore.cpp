#include "HistoryStore.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QUtf8StringView>
#include <QVariant>

#include <algorithm>
#include <cmath>

#include "LLMInferenceWrapper.h"
#include "platform/DialogPresenter.h"

namespace HistoryStore {

namespace {

const QString kHistoryListName = QStringLiteral("HistoryList.json");
const QString kHistorySuffix = QStringLiteral("_history.json");

void AppendMember(QString& out, QLatin1StringView key, QStringView value) {
    out += u'"';
    out += key;
    out += QLatin1StringView("\":");
    AppendJsonString(out, value);
}

}  // namespace

void AppendJsonString(QString& out, QStringView text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out.reserve(out.size() + text.size() + 2);
    out += u'"';
    for (const QChar c : text) {
        switch (c.unicode()) {
            case u'"':
                out += QLatin1StringView("\\\"");
                break;
            case u'\\':
                out += QLatin1StringView("\\\\");
                break;
            case u'/':
                out += QLatin1StringView("\\/");
                break;
            case u'\b':
                out += QLatin1StringView("\\b");
                break;
            case u'\t':
                out += QLatin1StringView("\\t");
                break;
            case u'\n':
                out += QLatin1StringView("\\n");
                break;
            case u'\f':
                out += QLatin1StringView("\\f");
                break;
            case u'\r':
                out += QLatin1StringView("\\r");
                break;
            default:
                if (c.unicode() < 0x20) {
                    // Raw control characters are not allowed inside a JSON string.
                    out += QLatin1StringView("\\u00");
                    out += QLatin1Char(kHex[c.unicode() >> 4]);
                    out += QLatin1Char(kHex[c.unicode() & 0xF]);
                } else {
                    out += c;
                }
        }
    }
    out += u'"';
}

QString JsonString(QStringView text) {
    QString out;
    AppendJsonString(out, text);
    return out;
}

QString ValueText(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::String:
            return value.toString();
        case QJsonValue::Bool:
            return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        case QJsonValue::Double: {
            // The parser keeps integers that fit 64 bits as integers.
            const QVariant variant = value.toVariant();
            if (variant.typeId() == QMetaType::LongLong) return QString::number(variant.toLongLong());
            const double d = value.toDouble();
            constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
            if (std::isfinite(d) && d == std::floor(d) && std::abs(d) < kExactIntegers) {
                return QString::number(static_cast<qint64>(d));
            }
            return QString::number(d, 'g', QLocale::FloatingPointShortest);
        }
        default:
            return {};
    }
}

QString HistoryEntryJson(const HistoryEntry& e) {
    QString out = QStringLiteral("{");
    AppendMember(out, QLatin1StringView("Date"), e.Date);
    out += u',';
    AppendMember(out, QLatin1StringView("Number"), e.Number);
    out += u',';
    AppendMember(out, QLatin1StringView("Title"), e.Title);
    out += u',';
    AppendMember(out, QLatin1StringView("HistoryJsonFileName"), e.HistoryJsonFileName);
    out += u'}';
    return out;
}

QString HistoryListDocument(std::span<const HistoryEntry> entries, const QStringList& kept) {
    QString out = QStringLiteral("{\"ChatHistories\":[");
    bool first = true;
    for (const HistoryEntry& e : entries) {
        if (e.Deleted) continue;
        if (!first) out += u',';
        first = false;
        out += HistoryEntryJson(e);
    }
    for (const QString& entry : kept) {
        if (!first) out += u',';
        first = false;
        out += entry;
    }
    out += QLatin1StringView("]}");
    return out;
}

QString ConversationDocument(std::span<const ChatMessage> entries) {
    QString out = QStringLiteral("{\"ChatHistory\":[");
    bool first = true;
    for (const ChatMessage& e : entries) {
        if (e.initial) continue;
        if (!first) out += u',';
        first = false;
        out += u'{';
        AppendMember(out, QLatin1StringView("role"), e.role);
        out += u',';
        AppendMember(out, QLatin1StringView("content"), e.content);
        out += u',';
        AppendMember(out, QLatin1StringView("view"), e.view ? u"true" : u"false");
        out += u'}';
    }
    out += QLatin1StringView("]}");
    return out;
}

QString MakeTitle(const QString& prompt) {
    QString title = prompt;
    title.remove(QStringLiteral("\r\n"));
    title.remove(u'\n');
    return title;
}

QString MakeHistoryNumber(QRandomGenerator& generator) {
    static constexpr char16_t kLetters[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    constexpr quint64 kCount = std::size(kLetters) - 1;
    // Draws at or above the largest multiple of kCount below 2^32 are thrown away, so every
    // letter is exactly equally likely.
    constexpr quint64 kAccepted = ((quint64(1) << 32) / kCount) * kCount;
    QString number;
    number.reserve(30);
    while (number.size() < 30) {
        const quint64 draw = generator.generate();
        if (draw < kAccepted) number += QChar(kLetters[draw % kCount]);
    }
    return number;
}

QString DrawFreeHistoryNumber(const QString& folder, const std::function<QString()>& draw) {
    QString number;
    do {
        number = draw();
    } while (QFileInfo::exists(folder + number + kHistorySuffix));
    return number;
}

bool IsPlainFileName(const QString& name) {
    if (name.isEmpty() || name == u"." || name == u"..") return false;
    for (const QChar c : name) {
        if (c == u'/' || c == u'\\' || c == u':' || c == QChar(0)) return false;
    }
    return true;
}

QString HistoryFolder(const QString& stateFile) {
    return QStringLiteral("assets/chathistory/") + stateFile + u'/';
}

QString HistoryListPath(const QString& stateFile) {
    return HistoryFolder(stateFile) + kHistoryListName;
}

QString InitialPromptPath(const QString& stateFile) {
    return QStringLiteral("assets/initialprompt/") + stateFile + QStringLiteral(".json");
}

QByteArray WithoutUtf8Bom(const QByteArray& bytes) {
    return bytes.startsWith("\xEF\xBB\xBF") ? bytes.mid(3) : bytes;
}

bool WriteFileAtomically(const QString& path, const QByteArray& bytes, QString& error) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    // The write only fills a buffer; the flush is where a full disk shows. Only a file whose
    // every byte reached the disk replaces the old one (a commit after a failed flush would
    // rename a short or empty file over it).
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

ReadResult ReadRootArray(const QString& path, const QString& rootKey, QJsonArray& items, QString& error) {
    items = QJsonArray();
    if (!QFileInfo(path).isFile()) return ReadResult::Missing;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return ReadResult::Failed;
    }
    const QByteArray bytes = WithoutUtf8Bom(file.readAll());
    if (file.error() != QFileDevice::NoError) {
        error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return ReadResult::Failed;
    }
    // The parser would take a broken UTF-8 sequence as a replacement character: that text was
    // not read as it was written.
    if (!QUtf8StringView(bytes).isValidUtf8()) return ReadResult::Unreadable;
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) return ReadResult::Unreadable;
    if (!doc.isObject()) {
        error = QStringLiteral("%1: the top level is not a JSON object").arg(path);
        return ReadResult::Failed;
    }
    const QJsonValue root = doc.object().value(rootKey);
    if (!root.isArray()) return ReadResult::Unreadable;
    items = root.toArray();
    return items.isEmpty() ? ReadResult::NothingToRead : ReadResult::Read;
}

QString JsonText(const QJsonValue& value) {
    // A value is serialised inside an array; the brackets are taken off again.
    const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(text.mid(1, text.size() - 2));
}

QList<HistoryEntry> EntriesFromConversationFiles(const QString& folder) {
    QList<HistoryEntry> entries;
    const QFileInfoList files = QDir(folder).entryInfoList({QStringLiteral("*") + kHistorySuffix},
                                                           QDir::Files, QDir::Time | QDir::Reversed);
    for (const QFileInfo& file : files) {
        HistoryEntry e;
        e.HistoryJsonFileName = file.fileName();
        e.Number = e.HistoryJsonFileName.chopped(kHistorySuffix.size());
        e.Date = file.lastModified().toString(QStringLiteral("yyyy/MM/dd HH:mm"));
        QJsonArray items;
        QString error;
        if (ReadRootArray(file.filePath(), QStringLiteral("ChatHistory"), items, error) == ReadResult::Read) {
            for (const QJsonValue& item : items) {
                const QJsonObject object = item.toObject();
                if (ValueText(object.value(QLatin1StringView("role"))) == u"user") {
                    e.Title = MakeTitle(ValueText(object.value(QLatin1StringView("content"))));
                    break;
                }
            }
        }
        if (e.Title.isEmpty()) e.Title = e.Number;
        entries.append(e);
    }
    return entries;
}

}  // namespace HistoryStore

// ---- the worker's history operations ----

namespace {

using namespace HistoryStore;

const QString kErrorPrefix = QStringLiteral("An error occurred: ");
// The buffer keeps two entries free after a load, so a message and its reply still fit.
constexpr int kLoadLimit = LLMInferenceWrapper::kConversationSize - 2;

// Collects the messages of one operation and shows each distinct one once when it ends.
class Reporter {
public:
    Reporter() = default;
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;
    ~Reporter() {
        for (const QString& text : texts_) {
            Platform::Dialogs().ShowMessage(QCoreApplication::applicationName(), text,
                                            Platform::DialogIcon::Information);
        }
    }
    void Error(const QString& description) { Add(kErrorPrefix + description); }
    void Add(const QString& text) {
        if (!texts_.contains(text)) texts_ << text;
    }

private:
    QStringList texts_;
};

bool CheckStateFile(const QString& stateFile, Reporter& report) {
    if (IsPlainFileName(stateFile)) return true;
    report.Error(QStringLiteral("invalid role state file name \"%1\"").arg(stateFile));
    return false;
}

bool CheckHistoryFile(const QString& historyFile, Reporter& report) {
    if (IsPlainFileName(historyFile)) return true;
    report.Error(QStringLiteral("invalid conversation file name \"%1\"").arg(historyFile));
    return false;
}

// Reads a file's root array, reporting what deserves a message. True when there are items.
bool ReadItems(const QString& path, const QString& rootKey, QJsonArray& items, Reporter& report) {
    QString error;
    const ReadResult result = ReadRootArray(path, rootKey, items, error);
    if (result == ReadResult::Failed) report.Error(error);
    return result == ReadResult::Read;
}

// The name of the first of `keys` that `object` lacks, or empty.
QString MissingKey(const QJsonObject& object, std::initializer_list<QLatin1StringView> keys) {
    for (const QLatin1StringView key : keys) {
        if (!object.contains(key)) return key.toString();
    }
    return {};
}

// Appends the message objects of `items` to the buffer after entry MessageCount - 1, up to the
// load limit. Stops at an object that lacks a key. Returns true when every item was taken.
// Problems are reported when `report` is given.
bool AppendMessages(LLMInferenceWrapper& w, const QJsonArray& items, bool initial, const QString& path,
                    Reporter* report) {
    int position = 0;
    bool complete = true;
    for (const QJsonValue& item : items) {
        ++position;
        if (!item.isObject()) {
            complete = false;  // skipped: not a message
            continue;
        }
        const QJsonObject object = item.toObject();
        const QString missing = MissingKey(
            object, {QLatin1StringView("role"), QLatin1StringView("content"), QLatin1StringView("view")});
        if (!missing.isEmpty()) {
            if (report != nullptr) {
                report->Error(QStringLiteral("%1: entry %2 has no \"%3\"")
                                  .arg(path, QString::number(position), missing));
            }
            return false;
        }
        if (w.MessageCount >= kLoadLimit) {
            if (report != nullptr) {
                report->Error(
                    QStringLiteral(
                        "会話が長すぎるため、すべてを表示できません（先頭の%1件だけを読み込みました）")
                        .arg(kLoadLimit));
            }
            return false;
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

void LoadInitialPromptInto(LLMInferenceWrapper& w, Reporter& report) {
    for (ChatMessage& e : w.Conversation) e = ChatMessage();
    w.MessageCount = 0;
    ++w.ConversationVersion;
    // No role selected yet (no roles loaded): an empty conversation, nothing to report.
    if (w.CurrentStateFile.isEmpty()) return;
    if (!CheckStateFile(w.CurrentStateFile, report)) return;
    const QString path = InitialPromptPath(w.CurrentStateFile);
    QJsonArray items;
    if (!ReadItems(path, QStringLiteral("InitialChat"), items, report)) return;
    AppendMessages(w, items, true, path, &report);
    ++w.ConversationVersion;
}

// What the user is told when a saved conversation could not be read completely.
const QString kConversationNotRead = QStringLiteral(
    "この会話は、ファイルの一部しか読み込めませんでした（%1）。読み込めたところまで表示しています。"
    "元のファイルはそのまま残し、ここで送るメッセージからは新しい会話として保存します。");

}  // namespace

QString LLMInferenceWrapper::MakeHistoryNumber() {
    return HistoryStore::MakeHistoryNumber(*QRandomGenerator::system());
}

QString LLMInferenceWrapper::ReadUtf8Text(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QString raw = QString::fromUtf8(WithoutUtf8Bom(file.readAll()));
    // Every line break (CR LF, LF or CR) becomes CR LF, and a last line without one gets one.
    QString text;
    text.reserve(raw.size() + raw.size() / 16 + 2);
    const qsizetype n = raw.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = raw.at(i);
        if (c == u'\r' || c == u'\n') {
            text += QLatin1StringView("\r\n");
            if (c == u'\r' && i + 1 < n && raw.at(i + 1) == u'\n') ++i;
        } else {
            text += c;
        }
    }
    if (!raw.isEmpty() && !raw.endsWith(u'\r') && !raw.endsWith(u'\n')) text += QLatin1StringView("\r\n");
    return text;
}

void LLMInferenceWrapper::StartNewHistory(const QString& stateFile, const QString& prompt) {
    // Without a selected role there is no history folder: the chat goes on unsaved.
    if (stateFile.isEmpty()) return;
    {
        Reporter report;
        if (!CheckStateFile(stateFile, report)) return;
        if (HistoryCount >= kHistorySize) {
            report.Error(
                QStringLiteral("the conversation list is full (%1 conversations)").arg(kHistorySize));
            return;
        }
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
    const QString folder = HistoryFolder(stateFile);
    QDir().mkpath(folder);
    if (!QDir(folder).exists()) {
        Reporter report;
        report.Add(QStringLiteral("ディレクトリの作成に失敗しました: ") + folder);
        return;
    }
    SaveHistory(stateFile, CurrentHistoryFile);
    if (!QFileInfo::exists(folder + CurrentHistoryFile)) return;
    WriteHistoryList(stateFile);
}

void LLMInferenceWrapper::WriteHistoryList(const QString& stateFile) {
    Reporter report;
    if (!CheckStateFile(stateFile, report)) return;
    const QString folder = HistoryFolder(stateFile);
    QDir().mkpath(folder);
    if (!QDir(folder).exists()) {
        report.Add(QStringLiteral("ディレクトリの作成に失敗しました: ") + folder);
        return;
    }
    const int count = std::clamp(HistoryCount, 0, kHistorySize);
    const QByteArray bytes =
        HistoryListDocument(std::span(HistoryList.data(), static_cast<size_t>(count)), HistoryListKept)
            .toUtf8();
    QString error;
    if (!WriteFileAtomically(HistoryListPath(stateFile), bytes, error)) report.Error(error);
}

// Moves an unreadable index aside and lists the conversation files of the folder instead.
static void RebuildHistoryList(LLMInferenceWrapper& w, const QString& stateFile, Reporter& report) {
    // The unreadable index is kept under a name that says so, never overwritten.
    const QString folder = HistoryFolder(stateFile);
    const QString path = HistoryListPath(stateFile);
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = folder + QStringLiteral("HistoryList.unreadable-%1.json").arg(stamp);
    for (int n = 2; QFileInfo::exists(aside); ++n) {
        aside = folder + QStringLiteral("HistoryList.unreadable-%1-%2.json").arg(stamp).arg(n);
    }
    if (!QFile::rename(path, aside)) {
        report.Error(
            QStringLiteral("%1 cannot be read and cannot be moved aside; the list stays empty").arg(path));
        return;
    }
    for (const HistoryEntry& e : EntriesFromConversationFiles(folder)) {
        if (w.HistoryCount < LLMInferenceWrapper::kHistorySize) {
            w.HistoryList[static_cast<size_t>(w.HistoryCount++)] = e;
        } else {
            w.HistoryListKept << HistoryEntryJson(e);
        }
    }
    w.WriteHistoryList(stateFile);
    report.Add(QStringLiteral("会話の一覧（%1）を読み込めなかったので、保存されている会話から作り直しました。"
                              "元のファイルは %2 として残してあります。")
                   .arg(path, QFileInfo(aside).fileName()));
}

void LLMInferenceWrapper::ReadHistoryList(const QString& stateFile) {
    Reporter report;
    for (HistoryEntry& e : HistoryList) e = HistoryEntry();
    HistoryCount = 0;
    HistoryListKept.clear();
    if (stateFile.isEmpty()) return;  // no role selected: no saved conversations to list
    if (!CheckStateFile(stateFile, report)) return;
    const QString path = HistoryListPath(stateFile);
    QJsonArray items;
    QString error;
    const ReadResult result = ReadRootArray(path, QStringLiteral("ChatHistories"), items, error);
    if (result == ReadResult::Unreadable || result == ReadResult::Failed) {
        RebuildHistoryList(*this, stateFile, report);
        return;
    }

    // Entries the list cannot hold (not an object, a key missing, a file name that is not a
    // plain name, beyond the list's size) are kept as they are and written back with the list.
    int unlisted = 0;
    for (const QJsonValue& item : items) {
        const QJsonObject object = item.toObject();
        const bool usable =
            item.isObject() &&
            MissingKey(object, {QLatin1StringView("Date"), QLatin1StringView("Number"),
                                QLatin1StringView("Title"), QLatin1StringView("HistoryJsonFileName")})
                .isEmpty() &&
            IsPlainFileName(ValueText(object.value(QLatin1StringView("HistoryJsonFileName"))));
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
    if (unlisted > 0) {
        report.Add(
            QStringLiteral("会話の一覧のうち %1 件は表示できませんでした（%2）。ファイルには残してあります。")
                .arg(unlisted)
                .arg(path));
    }
}

void LLMInferenceWrapper::SaveHistory(const QString& stateFile, const QString& historyFile) {
    if (historyFile.isEmpty()) return;  // no conversation started yet
    const bool current = historyFile == CurrentHistoryFile;
    // The file holds more than the buffer could take in: it stays as it is.
    if (current && CurrentHistoryIncomplete) return;
    Reporter report;
    if (!CheckStateFile(stateFile, report) || !CheckHistoryFile(historyFile, report)) return;
    const int count = std::clamp(MessageCount, 0, kConversationSize);
    const std::span<const ChatMessage> entries(Conversation.data(), static_cast<size_t>(count));
    const int saved = static_cast<int>(
        std::count_if(entries.begin(), entries.end(), [](const ChatMessage& e) { return !e.initial; }));
    // Never fewer entries than the file is known to hold.
    if (current && saved < CurrentHistoryFileEntries) return;
    QString error;
    if (!WriteFileAtomically(HistoryFolder(stateFile) + historyFile, ConversationDocument(entries).toUtf8(),
                             error)) {
        report.Error(error);
        return;
    }
    if (current) CurrentHistoryFileEntries = saved;
}

void LLMInferenceWrapper::LoadInitialPrompt() {
    Reporter report;
    LoadInitialPromptInto(*this, report);
    CurrentHistoryIncomplete = false;
    CurrentHistoryFileEntries = 0;
}

void LLMInferenceWrapper::LoadHistory(const QString& stateFile, const QString& historyFile) {
    Reporter report;
    LoadInitialPromptInto(*this, report);
    CurrentHistoryIncomplete = false;
    CurrentHistoryFileEntries = 0;
    if (historyFile.isEmpty()) return;
    if (!CheckStateFile(stateFile, report) || !CheckHistoryFile(historyFile, report)) return;
    const QString path = HistoryFolder(stateFile) + historyFile;
    QJsonArray items;
    QString error;
    const ReadResult result = ReadRootArray(path, QStringLiteral("ChatHistory"), items, error);
    bool complete = result == ReadResult::Missing || result == ReadResult::NothingToRead;
    if (result == ReadResult::Read) {
        const int before = MessageCount;
        complete = AppendMessages(*this, items, false, path, nullptr);
        CurrentHistoryFileEntries = complete ? MessageCount - before : static_cast<int>(items.size());
        ++ConversationVersion;
    }
    // A conversation that was not read whole is never written back: that would drop the rest.
    // What could be read is shown, and the next message starts a new conversation with it.
    if (!complete) {
        CurrentHistoryIncomplete = true;
        report.Add(kConversationNotRead.arg(historyFile));
    }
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
