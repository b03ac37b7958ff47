// The worker's side of the inference server program: starting and stopping it.
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>

#include <memory>

#include "LLMInferenceWrapper.h"

namespace {

// True when another program already listens on the server's address, so a server started now
// could not listen and would end at once.
bool PortTaken(quint16 port) {
    QTcpServer probe;
    if (probe.listen(QHostAddress::LocalHost, port)) return false;
    return probe.serverError() == QAbstractSocket::AddressInUseError;
}

}  // namespace

void LLMInferenceWrapper::StartServer() {
    if (PortTaken(Port)) {
        Log(QStringLiteral("Port %1 is already in use by another program: the inference server will not be "
                           "able to listen on it")
                .arg(Port));
    }
    std::unique_ptr<Platform::ChildProcess> process =
        Platform::StartHiddenProcess(ServerProgram, ServerFolder);
    if (!process) {
        Listener().ShowNotice(
            {Notice::Kind::Error, QStringLiteral("プロセスの作成に失敗しました"), QStringLiteral("エラー")});
        return;
    }
    // A server that ends by itself (a port already taken, a missing model, a crash) is logged
    // with how it ended, so a load or a turn that fails afterwards can be explained.
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    const qint64 pid = process->ProcessId();
    process->WatchUnexpectedExit([this, started, pid](int exitCode, bool crashed) {
        const double seconds = static_cast<double>(started->elapsed()) / 1000.0;
        Log(QStringLiteral("Inference server (pid %1) ended by itself %2 s after it was started: %3")
                .arg(pid)
                .arg(seconds, 0, 'f', 1)
                .arg(crashed ? QStringLiteral("crashed or killed")
                             : QStringLiteral("exit code %1").arg(exitCode)));
    });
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
        Listener().ShowNotice(
            {Notice::Kind::Error, QStringLiteral("プロセスの終了に失敗しました"), QStringLiteral("エラー")});
    }
}
