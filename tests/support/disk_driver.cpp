// Saves chats the way the application does, in the folder given, for scripts/full_disk.sh: it
// reopens the newest saved conversation of the first bundled role, adds a long exchange and
// saves it, starts a new conversation (which writes the index), and exports the conversation.
// Every box the save code shows is printed as "box: <text>"; the last line is "done". Each file
// is smaller than the write buffer, so a full disk shows only when the buffer is flushed.
// Usage: disk_driver FOLDER
#include <QCoreApplication>
#include <QDir>

#include <cstdio>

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
    if (argc != 2 || !QDir::setCurrent(QString::fromLocal8Bit(argv[1]))) return 2;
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
    }
    Platform::SetDialogs(nullptr);
    std::printf("done\n");
    return 0;
}
