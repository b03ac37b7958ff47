// Starting and terminating the hidden server process, directly and through the worker, against
// a small child program that records the folder it was started in.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSysInfo>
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
#include <sys/stat.h>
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

    // One copy per folder: a second lock in the same folder fails while the first is held (the
    // refused copy leaves the file alone), and the copy that held it removes the file as it ends.
    void instanceLock() {
        const QString lockPath = QDir(tmp_->path()).filePath(QStringLiteral("velto.lock"));
        {
            Platform::InstanceLock first(tmp_->path());
            QCOMPARE(first.Result(), Platform::InstanceLock::Outcome::Acquired);
            {
                Platform::InstanceLock second(tmp_->path());
                QCOMPARE(second.Result(), Platform::InstanceLock::Outcome::OtherRunning);
            }
            QVERIFY(QFileInfo::exists(lockPath));
            Platform::InstanceLock third(tmp_->path());
            QCOMPARE(third.Result(), Platform::InstanceLock::Outcome::OtherRunning);
        }
        QVERIFY(!QFileInfo::exists(lockPath));
        Platform::InstanceLock again(tmp_->path());
        QCOMPARE(again.Result(), Platform::InstanceLock::Outcome::Acquired);
    }

    // Whatever was left at velto.lock, the application starts: a file is locked again as it is,
    // whatever it holds, and then keeps a second copy out; a folder, a link or a pipe in its place
    // cannot be a lock and leaves the copy unguarded, untouched.
    void instanceLockLeftovers_data() {
        // "file", "folder", "link" (to a file holding `content`, or to nowhere when it is null), "pipe"
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("locks");  // Acquired; else Unavailable

        QByteArray noise(4096, '\0');
        quint32 seed = 23;
        for (char& c : noise) c = static_cast<char>((seed = seed * 1664525u + 1013904223u) >> 24);
        const QByteArray otherHost = "4242\nvelto\nother-host\n0123456789abcdef0123456789abcdef\n";
        // As after a crash when the process id has gone to a program of the same name.
        const QByteArray idInUse = QByteArray::number(QCoreApplication::applicationPid()) + '\n' +
                                   QCoreApplication::applicationName().toUtf8() + '\n' +
                                   QSysInfo::machineHostName().toUtf8() + '\n' + QSysInfo::machineUniqueId() +
                                   '\n';

        QTest::newRow("empty file") << "file" << QByteArray() << true;
        QTest::newRow("random bytes") << "file" << noise << true;
        QTest::newRow("another host's lock") << "file" << otherHost << true;
        QTest::newRow("this host's lock, its process id in use") << "file" << idInUse << true;
        QTest::newRow("a folder") << "folder" << QByteArray() << false;
#ifndef _WIN32
        QTest::newRow("a link to nowhere") << "link" << QByteArray() << false;
        QTest::newRow("a link to an empty file") << "link" << QByteArray("") << false;
        QTest::newRow("a named pipe") << "pipe" << QByteArray() << false;  // opening one for reading waits
#endif
    }
    void instanceLockLeftovers() {
        QFETCH(QString, kind);
        QFETCH(QByteArray, content);
        QFETCH(bool, locks);
        const QDir dir(tmp_->path());
        const QString lockPath = dir.filePath(QStringLiteral("velto.lock"));
        const QString target = dir.filePath(QStringLiteral("elsewhere.lock"));
        if (kind == u"file" || (kind == u"link" && !content.isNull())) {
            QFile file(kind == u"file" ? lockPath : target);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(content), content.size());
        }
        if (kind == u"folder") QVERIFY(dir.mkdir(QStringLiteral("velto.lock")));
        if (kind == u"link") QVERIFY(QFile::link(target, lockPath));
#ifndef _WIN32
        if (kind == u"pipe") QCOMPARE(::mkfifo(QFile::encodeName(lockPath).constData(), 0644), 0);
#endif

        {
            Platform::InstanceLock lock(tmp_->path());
            QCOMPARE(lock.Result(), locks ? Platform::InstanceLock::Outcome::Acquired
                                          : Platform::InstanceLock::Outcome::Unavailable);
            Platform::InstanceLock second(tmp_->path());
            QCOMPARE(second.Result(), locks ? Platform::InstanceLock::Outcome::OtherRunning
                                            : Platform::InstanceLock::Outcome::Unavailable);
        }
        if (kind == u"folder") QVERIFY(QFileInfo(lockPath).isDir());
        if (kind == u"link") {
            QVERIFY(QFileInfo(lockPath).isSymLink());
            // Nothing was made where the link points.
            QCOMPARE(QFileInfo::exists(target), !content.isNull());
        }
    }

#ifndef _WIN32
    // In a folder the user cannot write to, a file left there still serves as the lock (a lock
    // needs no write access); without one, no lock can be made and the copy runs unguarded.
    // Root is not stopped by a folder's permissions, so there the lock is taken by a child that
    // runs as an ordinary user; otherwise by a child as ourselves.
    void instanceLockInReadOnlyFolder_data() {
        QTest::addColumn<QByteArray>("content");  // of the file left there; null: none
        QTest::addColumn<int>("outcome");         // the driver's exit code: 10 + Outcome
        QTest::newRow("no lock file")
            << QByteArray() << 10 + int(Platform::InstanceLock::Outcome::Unavailable);
        QTest::newRow("empty file") << QByteArray("") << 10 + int(Platform::InstanceLock::Outcome::Acquired);
        QTest::newRow("another host's lock")
            << QByteArray("4242\nvelto\nother-host\n") << 10 + int(Platform::InstanceLock::Outcome::Acquired);
    }
    void instanceLockInReadOnlyFolder() {
        QFETCH(QByteArray, content);
        QFETCH(int, outcome);
        const QString folder = tmp_->filePath(QStringLiteral("read-only"));
        QVERIFY(QDir().mkpath(folder));
        const QString lockPath = QDir(folder).filePath(QStringLiteral("velto.lock"));
        if (!content.isNull()) {
            QFile file(lockPath);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        const auto readable = QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup |
                              QFile::ReadOther | QFile::ExeOther;
        QVERIFY(QFile::setPermissions(tmp_->path(), readable | QFile::WriteOwner));
        QVERIFY(QFile::setPermissions(folder, readable));
        QProcess driver;
        const QStringList arguments{QStringLiteral("--try-lock"), folder};
        if (::geteuid() == 0) {
            driver.start(QStringLiteral("setpriv"),
                         QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                     QStringLiteral("--clear-groups"), QStringLiteral(SPAWN_DRIVER_PATH)} +
                             arguments);
        } else {
            driver.start(QStringLiteral(SPAWN_DRIVER_PATH), arguments);
        }
        const bool ended = driver.waitForFinished(10000);
        QVERIFY(QFile::setPermissions(folder, readable | QFile::WriteOwner));
        QVERIFY2(ended, qPrintable(driver.errorString()));
        QCOMPARE(driver.exitStatus(), QProcess::NormalExit);
        QCOMPARE(driver.exitCode(), outcome);
        QCOMPARE(QFileInfo::exists(lockPath), !content.isNull());
    }

    // A copy that took the lock and was killed leaves the file behind, and no lock with it.
    void instanceLockLeftByAKilledCopy() {
        QProcess holder;
        holder.start(QStringLiteral(SPAWN_DRIVER_PATH), {QStringLiteral("--lock"), tmp_->path()});
        QVERIFY(holder.waitForStarted());
        QVERIFY(holder.waitForReadyRead(10000));
        QCOMPARE(holder.readAllStandardOutput().trimmed(), QByteArray("locked"));
        const QString lockPath = QDir(tmp_->path()).filePath(QStringLiteral("velto.lock"));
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
