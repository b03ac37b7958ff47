/*
 * Builds the JSON text of saved conversations and of the list that indexes them, and reads such
 * files back. Writing appends to one growing string, with AppendJsonString doing the escaping;
 * reading goes through ReadRootArray, whose result separates failures from content that could not
 * be used. When entries have to be rebuilt from the conversation files, the files are listed,
 * sorted by time and turned into entries one by one. The functions share no mutable state. Folder
 * arguments are joined to file names by plain concatenation, so they must end with a slash, as the
 * results of HistoryFolder and DeletedFolder do.
 */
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
#include <QUtf8StringView>
#include <QVariant>

#include <algorithm>
#include <cmath>

#include "Files.h"

namespace HistoryStore {

namespace {

const QString kHistoryListName = QStringLiteral("HistoryList.json");
const QString kHistorySuffix = QStringLiteral("_history.json");

// The key goes out unescaped, so it must be a plain literal without quotes or backslashes. The
// value is escaped and always becomes a JSON string.
void AppendMember(QString& out, QLatin1StringView key, QStringView value) {
    out += u'"';
    out += key;
    out += QLatin1StringView("\":");
    AppendJsonString(out, value);
}

}  // namespace

// Appends to the caller's buffer, so a document grows in one string. Characters outside ASCII go
// out as they are; the reserve covers the text and its two quotes, and escapes may grow the buffer
// further.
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
            // JSON allows a slash with or without the backslash, and a parser reads both forms as
            // the same character.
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

// Gives scalars as text. Null, arrays, objects and the undefined value of a missing member all
// give an empty string, so callers can look a member up without testing for it first.
QString ValueText(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::String:
            return value.toString();
        case QJsonValue::Bool:
            return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        case QJsonValue::Double: {
            // The parser keeps integers that fit 64 bits as integers.
            const QVariant variant = value.toVariant();
            // Going through a double would lose digits above 2^53: 9007199254740993 would come out
            // as 9007199254740992.
            if (variant.typeId() == QMetaType::LongLong) return QString::number(variant.toLongLong());
            const double d = value.toDouble();
            constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
            // Whole numbers below 2^53 are printed as integers so that no exponent appears in
            // them. The bound also keeps the cast to qint64 in range.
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

// Entries marked Deleted are left out. The strings in `kept` are inserted unchanged after the
// entries, so each must already be a complete JSON value. Both loops share `first`, which keeps
// the commas right even when no entry was written: one Deleted entry and one kept string give a
// list of just that string.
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
        // Written as the string "true" or "false", not as a JSON boolean; ValueText gives the same
        // text for either form.
        AppendMember(out, QLatin1StringView("view"), e.view ? u"true" : u"false");
        out += u'}';
    }
    out += QLatin1StringView("]}");
    return out;
}

QString MakeTitle(const QString& prompt) {
    QString title = prompt;
    // The pairs must go first: removing the line feeds alone would leave their carriage returns in
    // the title. Nothing takes the place of a break, so "a", CR LF, "b" becomes "ab".
    title.remove(QStringLiteral("\r\n"));
    title.remove(u'\n');
    return title;
}

QString MakeHistoryNumber(QRandomGenerator& generator) {
    static constexpr char16_t kLetters[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // The array ends with a terminating zero that must not be drawn: 53 elements less one leaves
    // 52 letters.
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

// Repeats until no conversation file has the drawn number, so `draw` must be able to give
// different values from call to call. No file is created here: the number is free only as of the
// check.
QString DrawFreeHistoryNumber(const QString& folder, const std::function<QString()>& draw) {
    QString number;
    do {
        number = draw();
    } while (QFileInfo::exists(folder + number + kHistorySuffix));
    return number;
}

// The path is relative, so it depends on the process's current directory.
QString HistoryFolder(const QString& stateFile) {
    return QStringLiteral("assets/chathistory/") + stateFile + u'/';
}

QString HistoryListPath(const QString& stateFile) {
    return HistoryFolder(stateFile) + kHistoryListName;
}

QString InitialPromptPath(const QString& stateFile) {
    return QStringLiteral("assets/initialprompt/") + stateFile + QStringLiteral(".json");
}

// A path that is not an existing file gives the default RootArray, not a failure. Failures are
// kept for a file that cannot be opened or read and for a top level that is not an object; broken
// UTF-8, a parse error and a missing or non-array root give Unreadable.
Result<RootArray> ReadRootArray(const QString& path, const QString& rootKey) {
    RootArray found;
    if (!QFileInfo(path).isFile()) return found;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return Failure{QStringLiteral("cannot read %1: %2").arg(path, file.errorString())};
    }
    const QByteArray bytes = Files::WithoutUtf8Bom(file.readAll());
    // readAll() returns what it got without reporting an error, so the file is asked afterwards.
    // Otherwise a partly read file would pass for damaged JSON.
    if (file.error() != QFileDevice::NoError) {
        return Failure{QStringLiteral("cannot read %1: %2").arg(path, file.errorString())};
    }
    // Set before the checks, so each plain `return found` below reports Unreadable until the array
    // has been taken.
    found.content = RootArray::Content::Unreadable;
    // The parser would take a broken UTF-8 sequence as a replacement character: that text was
    // not read as it was written.
    if (!QUtf8StringView(bytes).isValidUtf8()) return found;
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) return found;
    if (!doc.isObject()) return Failure{QStringLiteral("%1: the top level is not a JSON object").arg(path)};
    const QJsonValue root = doc.object().value(rootKey);
    if (!root.isArray()) return found;
    found.items = root.toArray();
    found.content = found.items.isEmpty() ? RootArray::Content::Empty : RootArray::Content::Items;
    return found;
}

QString JsonText(const QJsonValue& value) {
    // A value is serialised inside an array; the brackets are taken off again.
    const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // For the string a the bytes are ["a"], five in all; taking three from position 1 leaves "a"
    // with its quotes.
    return QString::fromUtf8(text.mid(1, text.size() - 2));
}

QFileInfoList UnsortedConversationFiles(const QString& folder) {
    return QDir(folder).entryInfoList({QStringLiteral("*") + kHistorySuffix}, QDir::Files, QDir::Unsorted);
}

QFileInfoList ConversationFiles(const QString& folder) {
    // Sorted here on times read once per file: QDir's own sort by time reads them again for
    // every comparison, which takes most of a second for thousands of files.
    const QFileInfoList files = UnsortedConversationFiles(folder);
    // Each pair holds a modification time and an index into `files`, so sorting moves small pairs
    // and not the file infos.
    std::vector<std::pair<qint64, qsizetype>> order;
    order.reserve(static_cast<size_t>(files.size()));
    for (qsizetype i = 0; i < files.size(); ++i)
        order.emplace_back(files[i].lastModified().toMSecsSinceEpoch(), i);
    // Oldest first; equal times by name, as a listing sorted by name would give them.
    std::sort(order.begin(), order.end(), [&files](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return files[a.second].fileName() < files[b.second].fileName();
    });
    QFileInfoList sorted;
    sorted.reserve(files.size());
    for (const auto& entry : order) sorted.append(files[entry.second]);
    return sorted;
}

QList<HistoryEntry> EntriesFromConversationFiles(const QString& folder,
                                                 const std::function<bool(int, int)>& progress) {
    return EntriesFromConversationFiles(ConversationFiles(folder), progress);
}

// Gives one entry per file in the order of `files`, including files whose content cannot be used.
// `progress` may be empty; it is called after each entry with the count so far and the total, and
// returning false ends the work with the entries made up to then.
QList<HistoryEntry> EntriesFromConversationFiles(const QFileInfoList& files,
                                                 const std::function<bool(int, int)>& progress) {
    QList<HistoryEntry> entries;
    entries.reserve(files.size());
    const int total = static_cast<int>(files.size());
    for (const QFileInfo& file : files) {
        HistoryEntry e;
        e.HistoryJsonFileName = file.fileName();
        // The suffix is 13 characters long, so "AbC_history.json" gives "AbC". Names must end with
        // the suffix, which the filter in UnsortedConversationFiles ensures.
        e.Number = e.HistoryJsonFileName.chopped(kHistorySuffix.size());
        // The conversation document holds no date, so the file's modification time stands in for
        // it.
        e.Date = file.lastModified().toString(QStringLiteral("yyyy/MM/dd HH:mm"));
        const Result<RootArray> read = ReadRootArray(file.filePath(), QStringLiteral("ChatHistory"));
        if (read && read->content == RootArray::Content::Items) {
            for (const QJsonValue& item : read->items) {
                // An item that is not an object becomes an empty one, its role reads as empty text
                // and the item is passed over.
                const QJsonObject object = item.toObject();
                if (ValueText(object.value(QLatin1StringView("role"))) == u"user") {
                    e.Title = MakeTitle(ValueText(object.value(QLatin1StringView("content"))));
                    break;
                }
            }
        }
        // Reached with an empty title when the file gave no items, no message has the role "user",
        // or the first such message has no text.
        if (e.Title.isEmpty()) e.Title = e.Number;
        entries.append(e);
        if (progress && !progress(static_cast<int>(entries.size()), total)) break;
    }
    return entries;
}

// Copies the file's bytes to a new name in `folder` and leaves the original in place. The result
// is the copy's bare file name, not its path.
Result<QString> KeepUnreadableIndex(const QString& folder, const QString& path) {
    QFile original(path);
    if (!original.open(QIODevice::ReadOnly)) {
        return Failure{QStringLiteral("cannot read %1 (%2)").arg(path, original.errorString())};
    }
    const QByteArray bytes = original.readAll();
    if (original.error() != QFileDevice::NoError) {
        return Failure{QStringLiteral("cannot read %1 (%2)").arg(path, original.errorString())};
    }
    // The same bytes kept by an earlier start.
    const QFileInfoList kept = QDir(folder).entryInfoList({QStringLiteral("HistoryList.unreadable-*.json")},
                                                          QDir::Files, QDir::Name);
    for (const QFileInfo& info : kept) {
        // Comparing sizes first avoids reading copies that cannot match.
        if (info.size() != bytes.size()) continue;
        QFile copy(info.filePath());
        if (copy.open(QIODevice::ReadOnly) && copy.readAll() == bytes) return info.fileName();
    }
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = QStringLiteral("HistoryList.unreadable-%1.json").arg(stamp);
    // The stamp counts whole seconds, so a second copy within the same one gets "-2" after it, the
    // next "-3".
    for (int n = 2; QFileInfo::exists(folder + aside); ++n)
        aside = QStringLiteral("HistoryList.unreadable-%1-%2.json").arg(stamp).arg(n);
    // Written like every other file: a full disk leaves no half copy behind.
    const Result<> written = Files::WriteFileAtomically(folder + aside, bytes);
    if (!written) return Failure{written.Error()};
    return aside;
}

QString DeletedFolder(const QString& stateFile) {
    return HistoryFolder(stateFile) + QStringLiteral("deleted/");
}

// A source that does not exist counts as success, so repeating a move does no harm. `historyFile`
// must end with the history suffix, because a changed name is built by cutting that suffix off.
Result<> MoveToDeleted(const QString& folder, const QString& historyFile, const QString& deletedFolder) {
    const QString from = folder + historyFile;
    if (!QFileInfo::exists(from)) return {};
    if (!QDir().mkpath(deletedFolder)) {
        return Failure{QStringLiteral("cannot make the folder %1").arg(deletedFolder)};
    }
    QString to = deletedFolder + historyFile;
    // QFile::rename does not overwrite, so a free name is found first. The counter goes before the
    // suffix: when "AbC_history.json" is taken, "AbC-2_history.json" is tried, which still matches
    // the pattern for conversation files.
    for (int n = 2; QFileInfo::exists(to); ++n)
        to = deletedFolder + historyFile.chopped(kHistorySuffix.size()) + QStringLiteral("-%1").arg(n) +
             kHistorySuffix;
    if (!QFile::rename(from, to)) return Failure{QStringLiteral("cannot move %1 to %2").arg(from, to)};
    return {};
}

}  // namespace HistoryStore
