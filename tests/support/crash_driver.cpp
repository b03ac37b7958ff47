// A child program for scripts/crash_kill.sh. In the folder given on its command line it does,
// over and over until it is killed, what the application does when it saves conversations and
// downloads model files:
//   - through an LLMInferenceWrapper (never started) it starts conversations and saves them
//     after every exchange, each conversation growing by two messages a save; after each save
//     it records the conversation file and its message count in a note of its own
//     (last_saved.json, written through QSaveFile);
//   - meanwhile a TDownloadThread fetches a model file from the given URL into models/, one
//     download after the other, each to a missing file (one present is removed first, as the
//     app only downloads missing files).
// The script kills it at random moments and checks that the files left behind are whole.
// Problems the worker reports, and failed downloads, go to stderr as lines starting with
// "dialog:" and "download failed:".
//
// Usage: crash_driver FOLDER URL
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSaveFile>

#include <cstdio>
#include <memory>

#include "mainform/TDownloadThread.h"
#include "platform/DialogPresenter.h"
#include "worker/LLMInferenceWrapper.h"

namespace {

const QString kState = QStringLiteral("crash.state");
const QString kNote = QStringLiteral("last_saved.json");
constexpr int kModelFiles = 3;
// A conversation grows to this many entries, then a new one starts; the index is emptied when
// it lists this many conversations, so its size stays bounded over hundreds of runs.
constexpr int kMessagesPerConversation = 60;
constexpr int kConversationsPerIndex = 200;

class StderrDialogs : public Platform::DialogPresenter {
public:
    void ShowMessage(const QString& title, const QString& text, Platform::DialogIcon) override {
        std::fprintf(stderr, "dialog: %s: %s\n", qUtf8Printable(title), qUtf8Printable(text));
        std::fflush(stderr);
    }
    bool AskYesNo(const QString& title, const QString& text) override {
        ShowMessage(title, text, Platform::DialogIcon::Question);
        return false;
    }
};

// A message of a few KiB, different for every entry, with characters that need escaping.
QString MessageText(int index, bool user) {
    QString text =
        QString::number(index) + (user ? QStringLiteral(" こんにちは\n") : QStringLiteral(" はい\"/\\\t"));
    const int repeat = 200 + static_cast<int>(QRandomGenerator::global()->bounded(800));
    text += QString(repeat, QChar(0x3042 + index % 80));
    return text;
}

bool WriteNote(const QString& historyFile, int count) {
    QJsonObject note;
    note.insert(QStringLiteral("state"), kState);
    note.insert(QStringLiteral("file"), historyFile);
    note.insert(QStringLiteral("count"), count);
    QSaveFile file(kNote);
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.write(QJsonDocument(note).toJson(QJsonDocument::Compact));
    return file.commit();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fputs("usage: crash_driver FOLDER URL\n", stderr);
        return 2;
    }
    if (!QDir::setCurrent(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "cannot enter %s\n", argv[1]);
        return 2;
    }
    const QString url = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(QStringLiteral("models"));

    StderrDialogs dialogs;
    Platform::SetDialogs(&dialogs);

    auto w = std::make_unique<LLMInferenceWrapper>(QStringLiteral("127.0.0.1"), 1);
    w->CurrentStateFile = kState;
    // Continue the index an earlier (killed) run left, as the app does when a role is selected.
    w->ReadHistoryList(kState);

    std::unique_ptr<TDownloadThread> download;
    int nextModel = static_cast<int>(QRandomGenerator::global()->bounded(kModelFiles));

    for (;;) {
        // (b) one download at a time, always running beside the saves.
        if (download && download->Status.load(std::memory_order_acquire) != TDownloadThread::kRunning) {
            download->wait();
            if (download->Status.load() == TDownloadThread::kFailed) {
                std::fprintf(stderr, "download failed: %s: %s\n", qUtf8Printable(download->TargetPath),
                             qUtf8Printable(download->LastError()));
                std::fflush(stderr);
            }
            download.reset();
        }
        if (!download) {
            const QString target = QStringLiteral("models/model-%1.st").arg(nextModel);
            nextModel = (nextModel + 1) % kModelFiles;
            QFile::remove(target);
            download = std::make_unique<TDownloadThread>(url, target);
            download->StallTimeoutMs = 10000;
            download->start();
        }

        // (a) one exchange more in the current conversation, saved, then noted.
        if (w->CurrentHistoryFile.isEmpty() || w->MessageCount + 2 > kMessagesPerConversation) {
            if (w->HistoryCount >= kConversationsPerIndex) w->HistoryCount = 0;
            for (int i = 0; i < w->MessageCount; ++i) w->Conversation[static_cast<size_t>(i)] = ChatMessage();
            w->MessageCount = 0;
            w->CurrentHistoryFile.clear();
            const QString first = MessageText(0, true);
            w->StartNewHistory(kState, first.left(40));
            if (w->CurrentHistoryFile.isEmpty()) {
                std::fputs("dialog: no conversation was started\n", stderr);
                return 1;
            }
        }
        for (int k = 0; k < 2; ++k) {
            const int i = w->MessageCount;
            ChatMessage& m = w->Conversation[static_cast<size_t>(i)];
            m.role = k == 0 ? QStringLiteral("user") : QStringLiteral("assistant");
            m.content = MessageText(i, k == 0);
            m.view = true;
            w->MessageCount = i + 1;
        }
        w->SaveHistory(kState, w->CurrentHistoryFile);
        if (!WriteNote(w->CurrentHistoryFile, w->MessageCount)) {
            std::fputs("dialog: cannot write the note\n", stderr);
            return 1;
        }
    }
}
