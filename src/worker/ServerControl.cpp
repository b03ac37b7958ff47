#include "LLMInferenceWrapper.h"

#include "platform/DialogPresenter.h"

void LLMInferenceWrapper::StartServer() {
    std::unique_ptr<Platform::ChildProcess> process =
        Platform::StartHiddenProcess(ServerProgram, ServerFolder);
    if (!process) {
        Platform::Dialogs().ShowMessage(QStringLiteral("エラー"),
                                        QStringLiteral("プロセスの作成に失敗しました"),
                                        Platform::DialogIcon::Error);
        return;
    }
    // A server started before keeps running; it is only out of StopServer's reach from now on
    // and ends with the worker.
    if (ServerProcess) EarlierServers.push_back(std::move(ServerProcess));
    ServerProcessId = static_cast<quint32>(process->ProcessId());
    ServerThreadId = static_cast<quint32>(process->ThreadId());
    ServerProcess = std::move(process);
}

void LLMInferenceWrapper::StopServer() {
    if (!ServerProcess) return;
    // The handle stays: stopping again asks the ended process once more and reports failure.
    if (!ServerProcess->Terminate()) {
        Platform::Dialogs().ShowMessage(QStringLiteral("エラー"),
                                        QStringLiteral("プロセスの終了に失敗しました"),
                                        Platform::DialogIcon::Error);
    }
}
