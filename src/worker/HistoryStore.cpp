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

QString HistoryListDocument(std::span<const HistoryEntry> entries) {
    QString out = QStringLiteral("{\"ChatHistories\":[");
    bool first = true;
    for (const HistoryEntry& e : entries) {
        if (e.Deleted) continue;
        if (!first) out += u',';
        first = false;
        out += u'{';
        AppendMember(out, QLatin1StringView("Date"), e.Date);
        out += u',';
        AppendMember(out, QLatin1StringView("Number"), e.Number);
        out += u',';
        AppendMember(out, QLatin1StringView("Title"), e.Title);
        out += u',';
        AppendMember(out, QLatin1StringView("HistoryJsonFileName"), e.HistoryJsonFileName);
        out += u'}';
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
    if (file.write(bytes) != bytes.size()) {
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
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return ReadResult::Failed;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(WithoutUtf8Bom(bytes), &parseError);
    if (parseError.error != QJsonParseError::NoError) return ReadResult::NothingToRead;
    if (!doc.isObject()) {
        error = QStringLiteral("%1: the top level is not a JSON object").arg(path);
        return ReadResult::Failed;
    }
    const QJsonValue root = doc.object().value(rootKey);
    if (!root.isArray()) return ReadResult::NothingToRead;
    items = root.toArray();
    return items.isEmpty() ? ReadResult::NothingToRead : ReadResult::Read;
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
// load limit. Stops at an object that lacks a key.
void AppendMessages(LLMInferenceWrapper& w, const QJsonArray& items, bool initial, const QString& path,
                    Reporter& report) {
    int position = 0;
    for (const QJsonValue& item : items) {
        ++position;
        if (!item.isObject()) continue;
        const QJsonObject object = item.toObject();
        const QString missing = MissingKey(
            object, {QLatin1StringView("role"), QLatin1StringView("content"), QLatin1StringView("view")});
        if (!missing.isEmpty()) {
            report.Error(
                QStringLiteral("%1: entry %2 has no \"%3\"").arg(path, QString::number(position), missing));
            return;
        }
        if (w.MessageCount >= kLoadLimit) {
            report.Error(
                QStringLiteral("会話が長すぎるため、すべてを表示できません（先頭の%1件だけを読み込みました）")
                    .arg(kLoadLimit));
            return;
        }
        ChatMessage& e = w.Conversation[static_cast<size_t>(w.MessageCount)];
        e.role = ValueText(object.value(QLatin1StringView("role")));
        e.content = ValueText(object.value(QLatin1StringView("content")));
        e.view = ValueText(object.value(QLatin1StringView("view"))) == u"true";
        e.initial = initial;
        ++w.MessageCount;
    }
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
    AppendMessages(w, items, true, path, report);
    ++w.ConversationVersion;
}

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
        HistoryListDocument(std::span(HistoryList.data(), static_cast<size_t>(count))).toUtf8();
    QString error;
    if (!WriteFileAtomically(HistoryListPath(stateFile), bytes, error)) report.Error(error);
}

void LLMInferenceWrapper::ReadHistoryList(const QString& stateFile) {
    Reporter report;
    for (HistoryEntry& e : HistoryList) e = HistoryEntry();
    HistoryCount = 0;
    if (stateFile.isEmpty()) return;  // no role selected: no saved conversations to list
    if (!CheckStateFile(stateFile, report)) return;
    const QString path = HistoryListPath(stateFile);
    QJsonArray items;
    if (!ReadItems(path, QStringLiteral("ChatHistories"), items, report)) return;

    QStringList skipped;
    int position = 0;
    for (const QJsonValue& item : items) {
        ++position;
        if (!item.isObject()) continue;
        const QJsonObject object = item.toObject();
        const QString missing =
            MissingKey(object, {QLatin1StringView("Date"), QLatin1StringView("Number"),
                                QLatin1StringView("Title"), QLatin1StringView("HistoryJsonFileName")});
        if (!missing.isEmpty()) {
            report.Error(
                QStringLiteral("%1: entry %2 has no \"%3\"").arg(path, QString::number(position), missing));
            break;
        }
        if (HistoryCount >= kHistorySize) {
            report.Error(QStringLiteral("%1 lists more than %2 conversations; the rest were not read")
                             .arg(path, QString::number(kHistorySize)));
            break;
        }
        const QString fileName = ValueText(object.value(QLatin1StringView("HistoryJsonFileName")));
        if (!IsPlainFileName(fileName)) {
            skipped << QStringLiteral("entry %1 (\"%2\")").arg(QString::number(position), fileName);
            continue;
        }
        HistoryEntry& e = HistoryList[static_cast<size_t>(HistoryCount)];
        e.Date = ValueText(object.value(QLatin1StringView("Date")));
        e.Number = ValueText(object.value(QLatin1StringView("Number")));
        e.Title = ValueText(object.value(QLatin1StringView("Title")));
        e.HistoryJsonFileName = fileName;
        ++HistoryCount;
    }
    if (!skipped.isEmpty()) {
        report.Error(QStringLiteral("%1: skipped entries whose file name is not a plain file name: %2")
                         .arg(path, skipped.join(QStringLiteral(", "))));
    }
}

void LLMInferenceWrapper::SaveHistory(const QString& stateFile, const QString& historyFile) {
    if (historyFile.isEmpty()) return;  // no conversation started yet
    Reporter report;
    if (!CheckStateFile(stateFile, report) || !CheckHistoryFile(historyFile, report)) return;
    const int count = std::clamp(MessageCount, 0, kConversationSize);
    const QByteArray bytes =
        ConversationDocument(std::span(Conversation.data(), static_cast<size_t>(count))).toUtf8();
    QString error;
    if (!WriteFileAtomically(HistoryFolder(stateFile) + historyFile, bytes, error)) report.Error(error);
}

void LLMInferenceWrapper::LoadInitialPrompt() {
    Reporter report;
    LoadInitialPromptInto(*this, report);
}

void LLMInferenceWrapper::LoadHistory(const QString& stateFile, const QString& historyFile) {
    Reporter report;
    LoadInitialPromptInto(*this, report);
    if (historyFile.isEmpty()) return;
    if (!CheckStateFile(stateFile, report) || !CheckHistoryFile(historyFile, report)) return;
    const QString path = HistoryFolder(stateFile) + historyFile;
    QJsonArray items;
    if (!ReadItems(path, QStringLiteral("ChatHistory"), items, report)) return;
    AppendMessages(*this, items, false, path, report);
    ++ConversationVersion;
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
