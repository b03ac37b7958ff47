#include "ChildProcess.h"

#include <QDir>
#include <QFileInfo>

#ifdef _WIN32
#include "Win32.h"

#include <vector>
#else
#include <unistd.h>

#include <QProcess>
#endif

namespace Platform {

namespace {

// How long terminating waits for the process to be gone. A killed process ends at once; the
// bound only keeps a process stuck in the kernel from hanging the application.
constexpr int kReapWaitMs = 5000;

#ifdef _WIN32

class WindowsChildProcess final : public ChildProcess {
public:
    explicit WindowsChildProcess(const PROCESS_INFORMATION& info) : info_(info) {}
    ~WindowsChildProcess() override {
        if (IsRunning()) {
            TerminateProcess(info_.hProcess, 0);
            WaitForSingleObject(info_.hProcess, kReapWaitMs);
        }
        CloseHandle(info_.hThread);
        CloseHandle(info_.hProcess);
    }
    WindowsChildProcess(const WindowsChildProcess&) = delete;
    WindowsChildProcess& operator=(const WindowsChildProcess&) = delete;

    qint64 ProcessId() const override { return static_cast<qint64>(info_.dwProcessId); }
    qint64 ThreadId() const override { return static_cast<qint64>(info_.dwThreadId); }

    bool Terminate() override {
        // TerminateProcess on a process that has already ended fails anyway; asking first
        // makes that answer certain. The open handle keeps the id from being reused.
        if (!IsRunning()) return false;
        if (TerminateProcess(info_.hProcess, 0) == FALSE) return false;
        // Termination is asynchronous; wait so the process is gone when we return.
        WaitForSingleObject(info_.hProcess, kReapWaitMs);
        return true;
    }

private:
    bool IsRunning() const { return WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT; }

    PROCESS_INFORMATION info_;
};

#else

class PosixChildProcess final : public ChildProcess {
public:
    explicit PosixChildProcess(std::unique_ptr<QProcess> process) : process_(std::move(process)) {}
    ~PosixChildProcess() override {
        // QProcess would do the same but warn about it; a server still running at the end is
        // expected here.
        process_->waitForFinished(0);
        if (process_->state() != QProcess::NotRunning) {
            process_->kill();
            process_->waitForFinished(kReapWaitMs);
        }
    }
    PosixChildProcess(const PosixChildProcess&) = delete;
    PosixChildProcess& operator=(const PosixChildProcess&) = delete;

    qint64 ProcessId() const override { return process_->processId(); }
    qint64 ThreadId() const override { return 0; }

    bool Terminate() override {
        // Without an event loop QProcess may not have noticed an exit yet; look without
        // blocking so a process that ended on its own is reported as such and not signalled.
        // QProcess reaps the child only once it sees it end, so until then the pid is ours.
        process_->waitForFinished(0);
        if (process_->state() == QProcess::NotRunning) return false;
        process_->kill();
        return process_->waitForFinished(kReapWaitMs) || process_->state() == QProcess::NotRunning;
    }

private:
    std::unique_ptr<QProcess> process_;
};

#endif

}  // namespace

std::unique_ptr<ChildProcess> StartHiddenProcess(const QString& program, const QString& workingDir) {
    if (program.isEmpty()) return nullptr;
    const QString programPath = QDir::cleanPath(QDir::current().absoluteFilePath(program));
    const QString folderPath = QDir::cleanPath(QDir::current().absoluteFilePath(workingDir));
    const QFileInfo programInfo(programPath);
    if (!programInfo.isFile() || !QFileInfo(folderPath).isDir()) return nullptr;

#ifdef _WIN32
    // The program is quoted so that a folder name with spaces cannot be read as a shorter
    // program path followed by arguments.
    const QString commandLine = QLatin1Char('"') + QDir::toNativeSeparators(programPath) + QLatin1Char('"');
    std::vector<wchar_t> commandBuffer(static_cast<size_t>(commandLine.size()) + 1, L'\0');
    commandLine.toWCharArray(commandBuffer.data());
    const QString nativeFolder = QDir::toNativeSeparators(folderPath);
    std::vector<wchar_t> folderBuffer(static_cast<size_t>(nativeFolder.size()) + 1, L'\0');
    nativeFolder.toWCharArray(folderBuffer.data());

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION info{};
    if (CreateProcessW(nullptr, commandBuffer.data(), nullptr, nullptr, FALSE, 0, nullptr,
                       folderBuffer.data(), &startup, &info) == FALSE) {
        return nullptr;
    }
    return std::make_unique<WindowsChildProcess>(info);
#else
    if (!programInfo.isExecutable()) return nullptr;
    auto process = std::make_unique<QProcess>();
    process->setProgram(programPath);
    process->setArguments({});
    process->setWorkingDirectory(folderPath);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    // A session of its own: no controlling terminal, so closing the terminal that started the
    // application does not take the server down with a hangup.
    process->setChildProcessModifier([] { ::setsid(); });
    process->start();
    if (!process->waitForStarted()) return nullptr;
    return std::make_unique<PosixChildProcess>(std::move(process));
#endif
}

}  // namespace Platform
