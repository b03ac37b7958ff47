// Starts the given program as the application starts its server, writes the child's process id
// to a file, then waits to be killed. The process tests kill this driver to see that the child
// does not outlive it. With --lock it takes the application's folder lock instead, says "locked"
// on its output once it holds it, and waits; with --try-lock it takes the lock and ends at once
// with 10 plus the outcome (10 acquired, 11 another copy running, 12 unavailable).
// Usage: spawn_driver PROGRAM FOLDER PID_FILE | spawn_driver --lock FOLDER | spawn_driver --try-lock FOLDER
#include <QCoreApplication>
#include <QFile>
#include <QThread>

#include <cstdio>

#include "platform/ChildProcess.h"
#include "platform/InstanceLock.h"

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() == 3 && args[1] == u"--lock") {
        const Platform::InstanceLock lock(args[2]);
        if (lock.Result() != Platform::InstanceLock::Outcome::Acquired) return 5;
        std::puts("locked");
        std::fflush(stdout);
        for (;;) QThread::sleep(1);
    }
    if (args.size() == 3 && args[1] == u"--try-lock") {
        const Platform::InstanceLock lock(args[2]);
        return 10 + static_cast<int>(lock.Result());
    }
    if (args.size() != 4) return 2;
    const std::unique_ptr<Platform::ChildProcess> child = Platform::StartHiddenProcess(args[1], args[2]);
    if (!child) return 3;
    QFile pidFile(args[3]);
    if (!pidFile.open(QIODevice::WriteOnly)) return 4;
    pidFile.write(QByteArray::number(child->ProcessId()));
    pidFile.close();
    for (;;) QThread::sleep(1);
}
