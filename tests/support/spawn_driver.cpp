// Starts the given program as the application starts its server, writes the child's process id
// to a file, then waits to be killed. The process tests kill this driver to see that the child
// does not outlive it. With --lock it takes the application's folder lock instead and waits.
// Usage: spawn_driver PROGRAM FOLDER PID_FILE | spawn_driver --lock FOLDER
#include <QCoreApplication>
#include <QFile>
#include <QThread>

#include "platform/ChildProcess.h"
#include "platform/InstanceLock.h"

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() == 3 && args[1] == u"--lock") {
        const Platform::InstanceLock lock(args[2]);
        if (lock.Result() != Platform::InstanceLock::Outcome::Acquired) return 5;
        for (;;) QThread::sleep(1);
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
