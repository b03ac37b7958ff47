#pragma once

// Starts the stand-in inference server for tests and benchmarks: an ephemeral port on
// 127.0.0.1, the given extra arguments and working folder. Returns the port it listens on, read
// from its "LISTENING <port>" line, or 0 when it did not start.

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

inline quint16 LaunchStandIn(QProcess& process, const QStringList& extraArgs = {},
                             const QString& workingDir = QString()) {
    process.setProgram(QStringLiteral(STANDIN_PATH));
    process.setArguments(QStringList{"--port", "0", "--pace-ms", "0"} + extraArgs);
    if (!workingDir.isEmpty()) process.setWorkingDirectory(workingDir);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start();
    if (!process.waitForStarted(5000)) return 0;
    QByteArray out;
    QElapsedTimer waited;
    waited.start();
    while (!out.contains('\n') && waited.elapsed() < 5000) {
        process.waitForReadyRead(100);
        out += process.readAllStandardOutput();
    }
    const auto match = QRegularExpression(QStringLiteral("LISTENING (\\d+)")).match(QString::fromLatin1(out));
    return match.hasMatch() ? static_cast<quint16>(match.captured(1).toUInt()) : 0;
}
