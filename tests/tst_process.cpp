// Starting and terminating the hidden server process, directly and through the worker, against
// a small child program that records the folder it was started in.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>

#include "platform/ChildProcess.h"
#include "platform/DialogPresenter.h"
#include "platform/InstanceLock.h"
#include "support/RecordingHost.h"
#include "worker/LLMInferenceWrapper.h"

#ifdef _WIN32
#include "platform/Win32.h"
#else
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

const QString kErrorTitle = QStringLiteral("エラー");
const QString kStartFailed = QStringLiteral("プロセスの作成に失敗しました");
const QString kStopFailed = QStringLiteral("プロセスの終了に失敗しました");

QString FixtureName() {
    return QFileInfo(QStringLiteral(CHILD_FIXTURE_PATH)).fileName();
}

// Polls without running the event loop, so QProcess learns of an exit only when asked.
template <typename Pred>
bool WaitUntil(Pred pred, int limitMs = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > limitMs) return false;
        QThread::msleep(10);
    }
    return true;
}

#ifdef _WIN32

bool IsRunning(qint64 pid) {
    HANDLE handle = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (handle == nullptr) return false;
    const bool running = WaitForSingleObject(handle, 0) == WAIT_TIMEOUT;
    CloseHandle(handle);
    return running;
}
bool HasExitedUnnoticed(qint64 pid) {
    return !IsRunning(pid);
}
// Our handle keeps the process object alive, so "gone" means it no longer runs.
bool IsGone(qint64 pid) {
    return !IsRunning(pid);
}

#else

// The state letter from /proc/<pid>/stat, or 0 when there is no such process.
char StateOf(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return 0;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');  // the command name may hold spaces
    return close >= 0 && close + 2 < line.size() ? line.at(close + 2) : 0;
}
bool IsRunning(qint64 pid) {
    const char state = StateOf(pid);
    return state != 0 && state != 'Z' && state != 'X';
}
// Ended but not yet reaped: the parent has not looked since.
bool HasExitedUnnoticed(qint64 pid) {
    return StateOf(pid) == 'Z';
}
// Ended and reaped: no zombie left and nothing to signal.
bool IsGone(qint64 pid) {
    errno = 0;
    return ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH &&
           !QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid));
}

#endif

QString StartedIn(const QString& folder) {
    QFile file(QDir(folder).filePath(QStringLiteral("started.txt")));
    if (!WaitUntil([&] { return file.exists(); })) return QString();
    if (!file.open(QIODevice::ReadOnly)) return QString();
    return QString::fromUtf8(file.readAll());
}

QString Canonical(const QString& path) {
    return QFileInfo(path).canonicalFilePath();
}

bool MakeFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

class RecordingDialogs : public Platform::DialogPresenter {
public:
    void ShowMessage(const QString& title, const QString& text, Platform::DialogIcon icon) override {
        boxes << title + QLatin1Char('|') + text + QLatin1Char('|') + IconName(icon);
    }
    bool AskYesNo(const QString& title, const QString& text) override {
        boxes << title + QLatin1Char('|') + text + QLatin1String("|YesNo");
        return false;
    }
    static QString Box(const QString& text) {
        return kErrorTitle + QLatin1Char('|') + text + QLatin1String("|Error");
    }

    QStringList boxes;

private:
    static QString IconName(Platform::DialogIcon icon) {
        switch (icon) {
            case Platform::DialogIcon::Information:
                return QStringLiteral("Information");
            case Platform::DialogIcon::Error:
                return QStringLiteral("Error");
            case Platform::DialogIcon::Question:
                return QStringLiteral("Question");
        }
        return QString();
    }
};

}  // namespace

class TestProcess : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { originalDir_ = QDir::currentPath(); }
    void init() {
        dialogs_.boxes.clear();
        Platform::SetDialogs(&dialogs_);
        tmp_ = std::make_unique<QTemporaryDir>();
        QVERIFY(tmp_->isValid());
        folder_ = tmp_->filePath(QStringLiteral("backend"));
        QVERIFY(QDir().mkpath(folder_));
    }
    void cleanup() {
        Platform::SetDialogs(nullptr);
        QDir::setCurrent(originalDir_);
        tmp_.reset();
    }

    void startsHiddenInFolderAndTerminates_data() {
        QTest::addColumn<bool>("relative");
        QTest::newRow("absolute paths") << false;
        QTest::newRow("relative to the current folder") << true;
    }
    void startsHiddenInFolderAndTerminates() {
        QFETCH(bool, relative);
        QString program = QStringLiteral(CHILD_FIXTURE_PATH);
        QString folder = folder_;
        if (relative) {
            // As the application does: backend/<server> below the current folder.
            QVERIFY(QFile::copy(program, QDir(folder_).filePath(FixtureName())));
            QVERIFY(QDir::setCurrent(tmp_->path()));
            program = QStringLiteral("backend/") + FixtureName();
            folder = QStringLiteral("backend");
        }

        std::unique_ptr<Platform::ChildProcess> child = Platform::StartHiddenProcess(program, folder);
        QVERIFY(child);
        const qint64 pid = child->ProcessId();
        QVERIFY(pid > 0);
        QCOMPARE(StartedIn(folder_), Canonical(folder_));
        QVERIFY(IsRunning(pid));
#ifndef _WIN32
        QCOMPARE(child->ThreadId(), qint64(0));
        QCOMPARE(::getsid(static_cast<pid_t>(pid)), static_cast<pid_t>(pid));  // a session of its own
        for (int fd = 0; fd <= 2; ++fd) {
            const QString target = QFile::symLinkTarget(QStringLiteral("/proc/%1/fd/%2").arg(pid).arg(fd));
            QCOMPARE(target, QStringLiteral("/dev/null"));
        }
#else
        QVERIFY(child->ThreadId() > 0);
#endif

        QVERIFY(child->Terminate());
        QVERIFY(IsGone(pid));
        QVERIFY(!child->Terminate());
    }

    void terminateAfterOwnExitReportsFailure() {
        QVERIFY(MakeFile(QDir(folder_).filePath(QStringLiteral("exit-now"))));
        std::unique_ptr<Platform::ChildProcess> child =
            Platform::StartHiddenProcess(QStringLiteral(CHILD_FIXTURE_PATH), folder_);
        QVERIFY(child);
        const qint64 pid = child->ProcessId();
        // Nothing has looked at the child since it ended; Terminate has to find that out itself.
        QVERIFY(WaitUntil([&] { return HasExitedUnnoticed(pid); }));
        QVERIFY(!child->Terminate());
        QVERIFY(IsGone(pid));
    }

#ifndef _WIN32
    // However the application ends, even killed outright, the server it started goes with it.
    void childDiesWithItsParent() {
        const QString pidPath = tmp_->filePath(QStringLiteral("child.pid"));
        QProcess driver;
        driver.start(QStringLiteral(SPAWN_DRIVER_PATH),
                     {QStringLiteral(CHILD_FIXTURE_PATH), folder_, pidPath});
        QVERIFY(driver.waitForStarted());
        QFile pidFile(pidPath);
        QVERIFY(WaitUntil([&] { return pidFile.exists() && pidFile.size() > 0; }));
        QVERIFY(pidFile.open(QIODevice::ReadOnly));
        const qint64 child = pidFile.readAll().toLongLong();
        QVERIFY(child > 0);
        QCOMPARE(StartedIn(folder_), Canonical(folder_));
        QVERIFY(IsRunning(child));

        ::kill(static_cast<pid_t>(driver.processId()), SIGKILL);
        QVERIFY(driver.waitForFinished(5000));
        QVERIFY2(WaitUntil([&] { return !IsRunning(child); }, 5000), "the server outlived the application");
    }
#endif

    // A server that ends by itself is logged with how it ended; one that is stopped is not.
    void serverEndingByItselfIsLogged() {
        RecordingHost host;
        LLMInferenceWrapper w(QStringLiteral("127.0.0.1"), 1);
        w.SetHost(&host);
        w.ServerProgram = QStringLiteral(CHILD_FIXTURE_PATH);
        w.ServerFolder = folder_;
        QVERIFY(MakeFile(QDir(folder_).filePath(QStringLiteral("exit-now"))));
        w.StartServer();
        QVERIFY(w.ServerProcess);
        QTRY_COMPARE_WITH_TIMEOUT(host.logs.size(), 1, 5000);
        QVERIFY2(host.logs[0].contains(QStringLiteral("ended by itself")) &&
                     host.logs[0].endsWith(QStringLiteral("exit code 0")),
                 qPrintable(host.logs[0]));

        QVERIFY(QFile::remove(QDir(folder_).filePath(QStringLiteral("exit-now"))));
        w.StartServer();
        w.StopServer();
        QTest::qWait(200);
        QCOMPARE(host.logs.size(), 1);
    }

    // Another program on the server's port is named in the log before the server starts.
    void takenPortIsLogged() {
        QTcpServer other;
        QVERIFY(other.listen(QHostAddress::LocalHost, 0));
        RecordingHost host;
        LLMInferenceWrapper w(QStringLiteral("127.0.0.1"), other.serverPort());
        w.SetHost(&host);
        w.ServerProgram = QStringLiteral(CHILD_FIXTURE_PATH);
        w.ServerFolder = folder_;
        w.StartServer();
        QCOMPARE(host.logs.size(), 1);
        QVERIFY(host.logs[0].startsWith(QStringLiteral("Port %1 is already in use").arg(other.serverPort())));
        w.StopServer();

        other.close();  // free again: nothing to say
        host.logs.clear();
        w.StartServer();
        QCOMPARE(host.logs, QStringList());
    }

    // One copy per folder: a second lock in the same folder fails while the first is held, a
    // lock left by a process that is gone is taken over, and a folder that cannot hold a lock
    // does not stop the application.
    void instanceLock() {
        {
            Platform::InstanceLock first(tmp_->path());
            QCOMPARE(first.Result(), Platform::InstanceLock::Outcome::Acquired);
            Platform::InstanceLock second(tmp_->path());
            QCOMPARE(second.Result(), Platform::InstanceLock::Outcome::OtherRunning);
        }
        Platform::InstanceLock again(tmp_->path());
        QCOMPARE(again.Result(), Platform::InstanceLock::Outcome::Acquired);
    }

#ifndef _WIN32
    void instanceLockLeftByAKilledCopy() {
        // A copy that took the lock and was killed leaves the file behind.
        QProcess holder;
        holder.start(QStringLiteral(SPAWN_DRIVER_PATH), {QStringLiteral("--lock"), tmp_->path()});
        QVERIFY(holder.waitForStarted());
        const QString lockPath = QDir(tmp_->path()).filePath(QStringLiteral("velto.lock"));
        QVERIFY(WaitUntil([&] { return QFileInfo(lockPath).size() > 0; }));
        {
            Platform::InstanceLock whileRunning(tmp_->path());
            QCOMPARE(whileRunning.Result(), Platform::InstanceLock::Outcome::OtherRunning);
        }
        ::kill(static_cast<pid_t>(holder.processId()), SIGKILL);
        QVERIFY(holder.waitForFinished(5000));
        QVERIFY(QFileInfo::exists(lockPath));
        Platform::InstanceLock afterCrash(tmp_->path());
        QCOMPARE(afterCrash.Result(), Platform::InstanceLock::Outcome::Acquired);
    }
#endif

    void startFailures_data() {
        QTest::addColumn<QString>("program");  // below the temporary folder
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("plainFile");  // created without execute permission
        QTest::newRow("missing program") << "backend/missing-server"
                                         << "backend"
                                         << "";
        QTest::newRow("program is a folder") << "backend"
                                             << "backend"
                                             << "";
        QTest::newRow("missing working folder") << ""
                                                << "no-such-folder"
                                                << "";
#ifndef _WIN32
        QTest::newRow("not executable") << "backend/server"
                                        << "backend"
                                        << "backend/server";
#endif
    }
    void startFailures() {
        QFETCH(QString, program);
        QFETCH(QString, folder);
        QFETCH(QString, plainFile);
        if (!plainFile.isEmpty()) QVERIFY(MakeFile(tmp_->filePath(plainFile)));
        const QString programPath =
            program.isEmpty() ? QStringLiteral(CHILD_FIXTURE_PATH) : tmp_->filePath(program);
        QVERIFY(!Platform::StartHiddenProcess(programPath, tmp_->filePath(folder)));
    }

    // --- through the worker ---

    void workerStartFailureShowsOneBox() {
        LLMInferenceWrapper w(QStringLiteral("127.0.0.1"), 1);
        w.ServerProgram = tmp_->filePath(QStringLiteral("backend/missing-server"));
        w.ServerFolder = folder_;

        w.StopServer();  // never started: nothing to report
        QVERIFY(dialogs_.boxes.isEmpty());

        w.StartServer();
        QCOMPARE(dialogs_.boxes, QStringList{RecordingDialogs::Box(kStartFailed)});
        QVERIFY(!w.ServerProcess);
        QCOMPARE(w.ServerProcessId, 0u);
        QCOMPARE(w.ServerThreadId, 0u);
        QVERIFY(w.EarlierServers.empty());

        w.StopServer();
        QCOMPARE(dialogs_.boxes.size(), 1);
    }

    void workerStartStopStop() {
        LLMInferenceWrapper w(QStringLiteral("127.0.0.1"), 1);
        w.ServerProgram = QStringLiteral(CHILD_FIXTURE_PATH);
        w.ServerFolder = folder_;

        w.StartServer();
        QVERIFY(w.ServerProcess);
        const qint64 pid = w.ServerProcess->ProcessId();
        QCOMPARE(qint64(w.ServerProcessId), pid);
        QCOMPARE(qint64(w.ServerThreadId), w.ServerProcess->ThreadId());
        QCOMPARE(StartedIn(folder_), Canonical(folder_));

        w.StopServer();
        QVERIFY(dialogs_.boxes.isEmpty());
        QVERIFY(IsGone(pid));

        w.StopServer();
        QCOMPARE(dialogs_.boxes, QStringList{RecordingDialogs::Box(kStopFailed)});
    }

    void workerSecondStartKeepsFirstUntilDestroyed() {
        auto w = std::make_unique<LLMInferenceWrapper>(QStringLiteral("127.0.0.1"), 1);
        w->ServerProgram = QStringLiteral(CHILD_FIXTURE_PATH);
        w->ServerFolder = folder_;

        w->StartServer();
        QVERIFY(w->ServerProcess);
        const qint64 first = w->ServerProcess->ProcessId();
        w->StartServer();
        QVERIFY(w->ServerProcess);
        const qint64 second = w->ServerProcess->ProcessId();
        QVERIFY(second != first);
        QCOMPARE(qint64(w->ServerProcessId), second);
        QCOMPARE(w->EarlierServers.size(), size_t(1));
        QCOMPARE(w->EarlierServers.front()->ProcessId(), first);

        // A start that fails leaves the latest server in place.
        w->ServerProgram = tmp_->filePath(QStringLiteral("backend/missing-server"));
        w->StartServer();
        QCOMPARE(dialogs_.boxes, QStringList{RecordingDialogs::Box(kStartFailed)});
        QCOMPARE(w->ServerProcess->ProcessId(), second);
        QCOMPARE(qint64(w->ServerProcessId), second);
        QCOMPARE(w->EarlierServers.size(), size_t(1));
        dialogs_.boxes.clear();

        w->StopServer();
        QVERIFY(dialogs_.boxes.isEmpty());
        QVERIFY(IsGone(second));
        QVERIFY(IsRunning(first));

        w.reset();
        QVERIFY(IsGone(first));
    }

private:
    RecordingDialogs dialogs_;
    std::unique_ptr<QTemporaryDir> tmp_;
    QString folder_;
    QString originalDir_;
};

QTEST_GUILESS_MAIN(TestProcess)
#include "tst_process.moc"
