// Saves chats the way the application does, in the folder given, for scripts/full_disk.sh: it
// reopens the newest saved conversation of the first bundled role, adds a long exchange and
// saves it, starts a new conversation (which writes the index), and exports the conversation.
// Every box the save code shows is printed as "box: <text>"; the last line is "done". Each file
// is smaller than the write buffer, so a full disk shows only when the buffer is flushed.
// It also reads a role's unreadable index (the rebuild cannot keep or write anything). With
// --free it then prints "waiting", waits for a line on its standard input (sent once the disk
// has room again), saves what was left unsaved as the next turn's end does, and reads that
// role's index again as the next start does.
// Usage: disk_driver FOLDER [--free]
#include <QCoreApplication>
#include <QDir>

#include <cstdio>
#include <cstring>

#include "platform/DialogPresenter.h"
#include "worker/Files.h"
#include "worker/LLMInferenceWrapper.h"

namespace {

class PrintingDialogs : public Platform::DialogPresenter {
public:
    void ShowMessage(const QString&, const QString& text, Platform::DialogIcon) override {
        std::printf("box: %s\n", qUtf8Printable(text));
    }
    bool AskYesNo(const QString&, const QString& text) override {
        std::printf("question: %s\n", qUtf8Printable(text));
        return false;
    }
};

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    if (argc < 2 || argc > 3 || !QDir::setCurrent(QString::fromLocal8Bit(argv[1]))) return 2;
    PrintingDialogs dialogs;
    Platform::SetDialogs(&dialogs);
    {
        LLMInferenceWrapper w(QStringLiteral("127.0.0.1"), 1);
        w.CurrentStateFile = QStringLiteral("standin-state-ai.state");
        w.ReadHistoryList(w.CurrentStateFile);
        if (w.HistoryCount == 0) return 3;
        w.SelectHistory(w.HistoryCount - 1);
        for (int k = 0; k < 2; ++k) {
            ChatMessage& m = w.Conversation[static_cast<size_t>(w.MessageCount++)];
            m.role = k == 0 ? QStringLiteral("user") : QStringLiteral("assistant");
            m.content = QString(1500, k == 0 ? u'あ' : u'い');
            m.view = true;
        }
        w.SaveHistory(w.CurrentStateFile, w.CurrentHistoryFile);
        w.CurrentHistoryFile.clear();
        w.StartNewHistory(w.CurrentStateFile, QString(1500, u'う'));
        const Result<> written =
            Files::WriteFileAtomically(QStringLiteral("export.json"), QByteArray(8000, 'x'));
        if (!written) std::printf("box: An error occurred: %s\n", qUtf8Printable(written.Error()));
        // Another role whose index cannot be read: the rebuild can neither keep a copy of it
        // nor write the new one, and says so.
        w.CurrentStateFile = QStringLiteral("standin-state-neko.state");
        w.ReadHistoryList(w.CurrentStateFile);
        std::printf("neko listed: %d\n", w.HistoryCount);
        std::printf("unsaved: %d\n", w.HistoryUnsaved() ? 1 : 0);

        // With "--free", the script frees the disk and says so on the standard input; the next
        // turn's end saves what could not be saved.
        if (argc == 3) {
            std::printf("waiting\n");
            std::fflush(stdout);
            char line[16];
            if (std::fgets(line, sizeof line, stdin) == nullptr) return 4;
            w.SaveUnsavedHistory(false);
            std::printf("unsaved after freeing: %d\n", w.HistoryUnsaved() ? 1 : 0);
        }
    }
    if (argc == 3) {
        // The next start reads the index again: the rebuild is tried again and now succeeds.
        LLMInferenceWrapper w(QStringLiteral("127.0.0.1"), 1);
        w.CurrentStateFile = QStringLiteral("standin-state-neko.state");
        w.ReadHistoryList(w.CurrentStateFile);
        std::printf("neko listed at the next start: %d\n", w.HistoryCount);
    }
    Platform::SetDialogs(nullptr);
    std::printf("done\n");
    return 0;
}
