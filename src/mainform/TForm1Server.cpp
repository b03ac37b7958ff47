// The server commands of the backend test screen.
#include <QPlainTextEdit>
#include <QThread>

#include "TForm1.h"
#include "worker/LLMInferenceWrapper.h"

void TForm1::Button6Click() {
    if (InferenceWrapper != nullptr) InferenceWrapper->StartServer();
}

void TForm1::Button8Click() {
    if (InferenceWrapper != nullptr) InferenceWrapper->StopServer();
}

// The load blocks for at least a second and up to several read time-outs, so it runs on a
// helper thread and the window keeps painting. Its log lines and its changes to the role table
// come back to this thread as hand-offs. A press while a load runs is ignored.
void TForm1::Button7Click() {
    StartModelLoad();
}

void TForm1::StartModelLoad(bool retryWhileRefused) {
    if (InferenceWrapper == nullptr || modelLoadRunning_) return;
    modelLoadRunning_ = true;
    const QStringList roleLines = Memo5->toPlainText().split(u'\n');
    loadThread_ = QThread::create(
        [roleLines, retryWhileRefused] { InferenceWrapper->load_model(roleLines, retryWhileRefused); });
    connect(loadThread_, &QThread::finished, this, [this] {
        loadThread_->deleteLater();
        loadThread_ = nullptr;
        modelLoadRunning_ = false;
        if (OnModelLoadFinished) OnModelLoadFinished();
    });
    loadThread_->start();
}

// The server start-up sequence, 5 s a step: start the server, load the model, open the chat
// screen with the first role selected.
void TForm1::BackendProcessTimerTimer() {
    BackendProcessTimer.Disable();
    switch (BackendProcessTimer.Tag) {
        case kStartServerStep:
            if (InferenceWrapper != nullptr) InferenceWrapper->StartServer();
            BackendProcessTimer.setInterval(5000);
            BackendProcessTimer.Tag = kLoadModelStep;
            ShowRoleNames();
            BackendProcessTimer.Enable();
            break;
        case kLoadModelStep:
            // The load runs off the GUI thread; the sequence goes on once it has returned, so
            // the next step still comes a full interval after the load.
            OnModelLoadFinished = [this] {
                OnModelLoadFinished = nullptr;
                BackendProcessTimer.setInterval(5000);
                BackendProcessTimer.Tag = kOpenChatStep;
                BackendProcessTimer.Enable();
            };
            // The server started a moment ago and may still be getting ready: the load waits
            // for it to listen.
            StartModelLoad(true);
            break;
        case kOpenChatStep:
            RequestScreen(kChat);
            CloseSidePanels();
            SelectRole(0);  // Label21
            break;
        default:
            BackendProcessTimer.Enable();
    }
}
