/*
 * Writes each line to stderr and the optional file under one lock, so lines from several threads
 * do not mix.
 */
#include "ServerLog.h"

#include <QFile>

#include <cstdio>
#include <mutex>

void ServerLogLine(const QString& text) {
    static std::mutex mutex;
    // Read once, on the first call.
    static const QString path = qEnvironmentVariable("AI00_LOG_FILE");
    const QByteArray line = (text + u'\n').toUtf8();
    std::lock_guard lock(mutex);
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
    if (path.isEmpty()) return;
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append)) file.write(line);
}
