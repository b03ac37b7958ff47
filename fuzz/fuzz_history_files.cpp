// Fuzzes the three JSON readers of the history store through the worker's public operations.
// The input holds up to three file contents separated by the line "%%":
//   the conversation index, one conversation, the role's initial prompt.
// A part that is not there leaves its file missing. The files live in a temporary working
// folder, for the state file "s.state" and the conversation file "c_history.json".
//
// Properties:
// - ReadHistoryList fills at most kHistorySize entries, leaves the rest empty, and keeps only
//   plain file names (never a path that leaves the history folder);
// - writing the index back and reading it again gives the same entries (as far as UTF-8 and
//   Qt's JSON parser, which drops a U+FEFF that starts a string, can carry them);
// - LoadInitialPrompt and LoadHistory fill at most kConversationSize - 2 entries, leave the rest
//   empty; the initial prompt's entries come first, marked initial, and are the same in both;
// - saving the conversation and loading it again gives the same buffer (as above);
// - selecting the first listed conversation keeps the same bounds.
// An index that cannot be read is moved aside and rebuilt from the conversation file; the
// properties above hold for the rebuilt list too.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <iterator>
#include <vector>

#include "FuzzSupport.h"
#include "platform/DialogPresenter.h"
#include "worker/HistoryStore.h"
#include "worker/LLMInferenceWrapper.h"

namespace {

const QString kStateFile = QStringLiteral("s.state");
const QString kHistoryFile = QStringLiteral("c_history.json");
constexpr int kLoadLimit = LLMInferenceWrapper::kConversationSize - 2;

// Messages of the readers are expected for broken files; they are dropped.
class SilentDialogs : public Platform::DialogPresenter {
public:
    void ShowMessage(const QString&, const QString&, Platform::DialogIcon) override {}
    bool AskYesNo(const QString&, const QString&) override { return false; }
};

LLMInferenceWrapper* worker = nullptr;
// The highest counts seen so far: entries past the current count are checked up to these, which
// covers every entry an earlier run filled without walking the whole tables each time.
int historyHighWater = 0;
int messageHighWater = 0;

void Put(const QString& path, const QByteArray* bytes) {
    QFile::remove(path);
    if (bytes == nullptr) return;
    QFile file(path);
    FUZZ_REQUIRE(file.open(QIODevice::WriteOnly));
    FUZZ_REQUIRE(file.write(*bytes) == bytes->size());
}

// Independent of Files::IsPlainFileName: a name that, joined to a folder, names a file
// directly inside it.
bool StaysInFolder(const QString& name) {
    if (name.isEmpty() || name == u"." || name == u"..") return false;
    return !name.contains(u'/') && !name.contains(u'\\') && !name.contains(u':') && !name.contains(QChar(0));
}

// What of a value a save and a load can keep: saving writes UTF-8, and the JSON parser may drop
// a leading U+FEFF.
QString Saved(const QString& value) {
    return Fuzz::WithoutLeadingBoms(Fuzz::ThroughUtf8(value));
}

struct IndexEntry {
    QString date, number, title, file;
    bool operator==(const IndexEntry&) const = default;
};

std::vector<IndexEntry> CheckIndex(const LLMInferenceWrapper& w) {
    FUZZ_REQUIRE(w.HistoryCount >= 0 && w.HistoryCount <= LLMInferenceWrapper::kHistorySize);
    historyHighWater = std::max(historyHighWater, w.HistoryCount);
    std::vector<IndexEntry> entries;
    for (int i = 0; i < historyHighWater; ++i) {
        const HistoryEntry& e = w.HistoryList[static_cast<size_t>(i)];
        FUZZ_REQUIRE(!e.Deleted);
        if (i < w.HistoryCount) {
            FUZZ_REQUIRE(StaysInFolder(e.HistoryJsonFileName));
            entries.push_back({Saved(e.Date), Saved(e.Number), Saved(e.Title), Saved(e.HistoryJsonFileName)});
        } else {
            FUZZ_REQUIRE(e.Date.isEmpty() && e.Number.isEmpty() && e.Title.isEmpty() &&
                         e.HistoryJsonFileName.isEmpty());
        }
    }
    return entries;
}

struct Message {
    QString role, content;
    bool view, initial;
    bool operator==(const Message&) const = default;
};

std::vector<Message> CheckBuffer(const LLMInferenceWrapper& w) {
    FUZZ_REQUIRE(w.MessageCount >= 0 && w.MessageCount <= kLoadLimit);
    messageHighWater = std::max(messageHighWater, w.MessageCount);
    std::vector<Message> messages;
    bool initialPart = true;
    for (int i = 0; i < messageHighWater; ++i) {
        const ChatMessage& e = w.Conversation[static_cast<size_t>(i)];
        if (i < w.MessageCount) {
            // The initial prompt's entries form one block at the start.
            if (!e.initial) initialPart = false;
            FUZZ_REQUIRE(e.initial == initialPart);
            messages.push_back({Saved(e.role), Saved(e.content), e.view, e.initial});
        } else {
            FUZZ_REQUIRE(e.role.isEmpty() && e.content.isEmpty() && !e.view && !e.initial);
        }
    }
    return messages;
}

// The input's parts between lines "%%"; at most three, the last one takes the rest.
std::vector<QByteArray> SplitFiles(const QByteArray& input) {
    static const QByteArray separator = "\n%%\n";
    std::vector<QByteArray> files;
    qsizetype start = 0;
    while (files.size() < 2) {
        const qsizetype at = input.indexOf(separator, start);
        if (at < 0) break;
        files.push_back(input.mid(start, at - start));
        start = at + separator.size();
    }
    files.push_back(input.mid(start));
    return files;
}

size_t InitialCount(const std::vector<Message>& messages) {
    size_t n = 0;
    while (n < messages.size() && messages[n].initial) ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fuzz::StartApplication();
    static SilentDialogs dialogs;
    Platform::SetDialogs(&dialogs);
    static QTemporaryDir folder(Fuzz::TempFolderTemplate());
    if (!folder.isValid() || !QDir::setCurrent(folder.path()) ||
        !QDir().mkpath(HistoryStore::HistoryFolder(kStateFile)) ||
        !QDir().mkpath(QStringLiteral("assets/initialprompt"))) {
        std::fprintf(stderr, "cannot prepare the working folder\n");
        std::abort();
    }
    worker = new LLMInferenceWrapper;
    worker->CurrentStateFile = kStateFile;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<QByteArray> files = SplitFiles(Fuzz::Bytes(data, size));
    Put(HistoryStore::HistoryListPath(kStateFile), &files[0]);
    Put(HistoryStore::HistoryFolder(kStateFile) + kHistoryFile, files.size() > 1 ? &files[1] : nullptr);
    Put(HistoryStore::InitialPromptPath(kStateFile), files.size() > 2 ? &files[2] : nullptr);

    LLMInferenceWrapper& w = *worker;

    w.ReadHistoryList(kStateFile);
    const std::vector<IndexEntry> index = CheckIndex(w);
    w.WriteHistoryList(kStateFile);
    w.ReadHistoryList(kStateFile);
    // An entry whose file name was only a U+FEFF away from an empty or dotted name loses that
    // character on the way back and is then rightly skipped.
    std::vector<IndexEntry> kept;
    std::copy_if(index.begin(), index.end(), std::back_inserter(kept),
                 [](const IndexEntry& e) { return StaysInFolder(e.file); });
    FUZZ_REQUIRE(CheckIndex(w) == kept);

    w.LoadInitialPrompt();
    const std::vector<Message> initial = CheckBuffer(w);
    FUZZ_REQUIRE(InitialCount(initial) == initial.size());

    w.LoadHistory(kStateFile, kHistoryFile);
    const std::vector<Message> loaded = CheckBuffer(w);
    FUZZ_REQUIRE(InitialCount(loaded) == initial.size());
    FUZZ_REQUIRE(std::equal(initial.begin(), initial.end(), loaded.begin()));

    w.SaveHistory(kStateFile, kHistoryFile);
    w.LoadHistory(kStateFile, kHistoryFile);
    FUZZ_REQUIRE(CheckBuffer(w) == loaded);

    if (w.HistoryCount > 0) {
        w.SelectHistory(0);
        CheckBuffer(w);
    }
    // An unreadable index was moved aside (and the list rebuilt); the next input starts clean.
    QDir folder(HistoryStore::HistoryFolder(kStateFile));
    for (const QString& aside : folder.entryList({QStringLiteral("HistoryList.unreadable-*")}, QDir::Files)) {
        folder.remove(aside);
    }
    return 0;
}
