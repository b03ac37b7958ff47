// A child program for the process tests. It records the folder it was started in, as an
// absolute canonical path in started.txt there, then waits to be killed. With a file named
// exit-now in that folder it ends at once with code 0 after recording.
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QThread>

int main() {
    const QString folder = QFileInfo(QDir::currentPath()).canonicalFilePath();
    const QDir here(folder);
    // Written whole under a temporary name and renamed, so a reader never sees half a path.
    QSaveFile started(here.filePath(QStringLiteral("started.txt")));
    if (!started.open(QIODevice::WriteOnly)) return 2;
    started.write(folder.toUtf8());
    if (!started.commit()) return 2;

    if (here.exists(QStringLiteral("exit-now"))) return 0;
    for (;;) QThread::sleep(1);
}
