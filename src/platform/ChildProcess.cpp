#include "ChildProcess.h"

#include <QDir>
#include <QFileInfo>

#ifdef _WIN32
#include "Win32.h"

#include <QWinEventNotifier>

#include <vector>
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
    explicit WindowsChildProcess(const PROCESS_INFORMATION& info) : info_(info) {}
    ~WindowsChildProcess() override {
        terminating_ = true;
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
        terminating_ = true;
        if (TerminateProcess(info_.hProcess, 0) == FALSE) return false;
        // Termination is asynchronous; wait so the process is gone when we return.
        WaitForSingleObject(info_.hProcess, kReapWaitMs);
        return true;
    }

    void WatchUnexpectedExit(std::function<void(int, bool)> onExit) override {
        exitNotifier_ = std::make_unique<QWinEventNotifier>(info_.hProcess);
        QObject::connect(exitNotifier_.get(), &QWinEventNotifier::activated, exitNotifier_.get(),
                         [this, onExit = std::move(onExit)] {
                             exitNotifier_->setEnabled(false);
                             if (terminating_) return;
                             DWORD code = 0;
                             GetExitCodeProcess(info_.hProcess, &code);
                             // An exception code (0xC0000000 and up) means the process crashed.
                             onExit(static_cast<int>(code), code >= 0xC0000000u);
                         });
    }

private:
    bool IsRunning() const { return WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT; }

    PROCESS_INFORMATION info_;
    bool terminating_ = false;
    std::unique_ptr<QWinEventNotifier> exitNotifier_;
};

// One job object for every server this process starts. It is never closed by us: when this
// process ends, however it ends, the system closes the handle and kills what is in the job.
HANDLE ServerJob() {
    static const HANDLE job = [] {
        HANDLE created = CreateJobObjectW(nullptr, nullptr);
        if (created == nullptr) return created;
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof limits) ==
            FALSE) {
            CloseHandle(created);
            return HANDLE{nullptr};
        }
        return created;
    }();
    return job;
}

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
    // Without the job the server would still run, only not die with us; that is no reason to
    // refuse it.
    if (const HANDLE job = ServerJob()) AssignProcessToJobObject(job, info.hProcess);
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
