#include "ChildProcess.h"

#include <QDir>
#include <QFileInfo>

#ifdef _WIN32
#include "Win32Native.h"

#include <QWinEventNotifier>
#else
#include <unistd.h>
#include <csignal>

#include <QProcess>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#endif

namespace Platform {

namespace {

// How long terminating waits for the process to be gone. A killed process ends at once; the
// bound only keeps a process stuck in the kernel from hanging the application.
constexpr int kReapWaitMs = 5000;

#ifdef _WIN32

class WindowsChildProcess final : public ChildProcess {
public:
    explicit WindowsChildProcess(const Native::ProcessHandles& handles) : handles_(handles) {}
    ~WindowsChildProcess() override {
        terminating_ = true;
        exitNotifier_.reset();  // it watches the handle closed below
        Native::TerminateAndWait(handles_.process, kReapWaitMs);
        Native::CloseProcessHandles(handles_);
    }
    WindowsChildProcess(const WindowsChildProcess&) = delete;
    WindowsChildProcess& operator=(const WindowsChildProcess&) = delete;

    qint64 ProcessId() const override { return static_cast<qint64>(handles_.processId); }
    qint64 ThreadId() const override { return static_cast<qint64>(handles_.threadId); }

    bool Terminate() override {
        if (Native::HasEnded(handles_.process)) return false;
        terminating_ = true;
        return Native::TerminateAndWait(handles_.process, kReapWaitMs) ==
               Native::TerminateOutcome::Terminated;
    }

    void WatchUnexpectedExit(std::function<void(int, bool)> onExit) override {
        exitNotifier_ = std::make_unique<QWinEventNotifier>(handles_.process);
        QObject::connect(exitNotifier_.get(), &QWinEventNotifier::activated, exitNotifier_.get(),
                         [this, onExit = std::move(onExit)] {
                             exitNotifier_->setEnabled(false);
                             if (terminating_) return;
                             DWORD code = 0;
                             Native::ExitCodeOf(handles_.process, code);
                             onExit(static_cast<int>(code), Native::IsCrashCode(code));
                         });
    }

private:
    Native::ProcessHandles handles_;
    bool terminating_ = false;
    std::unique_ptr<QWinEventNotifier> exitNotifier_;
};

#else

class PosixChildProcess final : public ChildProcess {
public:
    explicit PosixChildProcess(std::unique_ptr<QProcess> process) : process_(std::move(process)) {}
    ~PosixChildProcess() override {
        // QProcess would do the same but warn about it; a server still running at the end is
        // expected here.
        terminating_ = true;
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
        terminating_ = true;
        process_->kill();
        return process_->waitForFinished(kReapWaitMs) || process_->state() == QProcess::NotRunning;
    }

    void WatchUnexpectedExit(std::function<void(int, bool)> onExit) override {
        QObject::connect(process_.get(), &QProcess::finished, process_.get(),
                         [this, onExit = std::move(onExit)](int exitCode, QProcess::ExitStatus status) {
                             if (!terminating_) onExit(exitCode, status == QProcess::CrashExit);
                         });
    }

private:
    std::unique_ptr<QProcess> process_;
    bool terminating_ = false;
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
    Native::ProcessHandles handles;
    if (!Native::StartHidden(QDir::toNativeSeparators(programPath).toStdWString(),
                             QDir::toNativeSeparators(folderPath).toStdWString(), {}, handles)) {
        return nullptr;
    }
    return std::make_unique<WindowsChildProcess>(handles);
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
    // application does not take the server down with a hangup. On Linux the kernel kills the
    // server when the thread that started it (the GUI thread, which lives as long as the
    // process) ends, so a killed or crashed application leaves no server behind holding the
    // port and the model's memory.
    const pid_t parent = ::getpid();
    process->setChildProcessModifier([parent] {
        ::setsid();
#ifdef __linux__
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died between fork and prctl: then nobody would send the signal.
        if (::getppid() != parent) ::_exit(127);
#else
        (void)parent;
#endif
    });
    process->start();
    if (!process->waitForStarted()) return nullptr;
    return std::make_unique<PosixChildProcess>(std::move(process));
#endif
}

}  // namespace Platform
