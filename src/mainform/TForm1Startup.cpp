// Start-up and shutdown of the main form.
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QFile>
#include <QPlainTextEdit>
#include <QTimer>

#include "TForm1.h"
#include "TLogger.h"
#include "platform/DialogPresenter.h"
#include "worker/Files.h"
#include "worker/LLMInferenceWrapper.h"

void TForm1::FormCreate() {
    // The role list replaces the design-time lines; without a readable file those stay.
    const Result<QStringList> roleLines = Files::ReadTextListFile(QStringLiteral("assets/role.ini"));
    const bool roleListRead = roleLines.Ok();
    if (roleListRead) Memo5->setPlainText(roleLines->join(u'\n'));

    Logger = new TLogger(this);
    if (QFile::exists(QStringLiteral("debug.ini"))) Logger->show();
    if (!roleListRead) {
        AddLog(
            QStringLiteral("LLM"),
            QStringLiteral("Role list assets/role.ini could not be read; the built-in role lines are used"));
    }

    Image1->SetOpacity(0);
    Image2->SetOpacity(0);
    Image3->SetOpacity(0);
    // Logo, title and character fade in together; the title drifts, the arrow bobs.
    StartFloatAnimation(Image1, Image1, "opacity", 0, 1, 3000, false, false);
    StartFloatAnimation(Image1, Image2, "opacity", 0, 1, 3000, false, false);
    StartFloatAnimation(Image1, Image3, "opacity", 0, 1, 3000, false, false);
    const QPoint title = Image2->pos();
    StartFloatAnimation(Image2, Image2, "posX", title.x() - 5, title.x() + 5, 5000, true, true);
    StartFloatAnimation(Image2, Image2, "posY", title.y() - 5, title.y() + 5, 5000, true, true);
    const QPoint arrow = Image7->pos();
    StartFloatAnimation(Image7, Image7, "posY", arrow.y() + 5, arrow.y() - 5, 2000, true, true);

    if (InferenceWrapper != nullptr) {
        InferenceWrapper->SetHost(this);
        // Until a role is selected, send the whole conversation with each request.
        InferenceWrapper->CurrentHistoryLimit = -1;
    }
}

void TForm1::FirstTimeTimerTimer() {
    FirstTimeTimer.Disable();
    if (InferenceWrapper != nullptr) InferenceWrapper->Start();
    AddLog(QStringLiteral("LLM"), QStringLiteral("LLM Thread Started."));
    Image24->SetOpacity(0);
    Image25->SetOpacity(0);
}

void TForm1::FormClose() {
    if (closed_) return;
    closed_ = true;
    if (InferenceWrapper != nullptr) {
        InferenceWrapper->StopServer();
        InferenceWrapper->Terminate();
    }
    AddLog(QStringLiteral("LLM"), QStringLiteral("LLM Thread Terminated"));
    if (Logger != nullptr) Logger->close();
}

namespace {

// Boxes while the application ends at the system's or a script's request: nobody may be there
// to answer them, so they go to the log instead, and questions are answered No.
class UnattendedDialogs : public Platform::DialogPresenter {
public:
    explicit UnattendedDialogs(TForm1* form) : form_(form) {}
    void ShowMessage(const QString& title, const QString& text, Platform::DialogIcon) override {
        form_->AddLog(QStringLiteral("LLM"),
                      QStringLiteral("Box not shown while ending: %1: %2").arg(title, text));
    }
    bool AskYesNo(const QString& title, const QString& text) override {
        form_->AddLog(
            QStringLiteral("LLM"),
            QStringLiteral("Question not asked while ending (answered No): %1: %2").arg(title, text));
        return false;
    }

private:
    TForm1* form_;
};

}  // namespace

void TForm1::EndRequested() {
    if (!unattendedDialogs_) {
        previousDialogs_ = &Platform::Dialogs();
        unattendedDialogs_ = std::make_unique<UnattendedDialogs>(this);
        Platform::SetDialogs(unattendedDialogs_.get());
    }
    // A box already open would hold the close up: dismiss it; the code that opened it goes on
    // as if the user had cancelled.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<QDialog*>(widget); dialog != nullptr && dialog->isVisible())
            dialog->reject();
    }
    // Closed from the event loop, once a dismissed box's own loop has returned.
    QTimer::singleShot(0, this, [this] {
        if (!Closed()) close();
    });
}

void TForm1::closeEvent(QCloseEvent* event) {
    FormClose();
    // The server is gone, so a reply being read ends at once; its turn still counts the reply,
    // saves the conversation and refills the list (hand-offs to this thread) before the window
    // goes. A second close while that runs only waits for the first.
    if (!finishingTurn_ && InferenceWrapper != nullptr && InferenceWrapper->isRunning()) {
        finishingTurn_ = true;
        InferenceWrapper->FinishBeforeExit();
    }
    // What a full disk kept from being saved gets one more try.
    if (InferenceWrapper != nullptr) InferenceWrapper->SaveUnsavedHistory(true);
    event->accept();
}
