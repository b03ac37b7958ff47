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
    if (InferenceWrapper == nullptr || modelLoadRunning_) return;
    modelLoadRunning_ = true;
    const QStringList roleLines = Memo5->toPlainText().split(u'\n');
    loadThread_ = QThread::create([roleLines] { InferenceWrapper->load_model(roleLines); });
    connect(loadThread_, &QThread::finished, this, [this] {
        loadThread_->deleteLater();
        loadThread_ = nullptr;
        modelLoadRunning_ = false;
        if (OnModelLoadFinished) OnModelLoadFinished();
    });
    loadThread_->start();
}
