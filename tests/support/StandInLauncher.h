#pragma once

// Starts the stand-in inference server for tests and benchmarks on an ephemeral port of
// 127.0.0.1. Returns the port it listens on, read from its "LISTENING <port>" line, or 0 when
// it did not start.
//
//     quint16 port = LaunchStandIn(process, {"--fault", "silent"}, dir.path());
//     quint16 port = LaunchStandIn(process, {.extraArgs = args, .log = StandInLog::Keep});

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <optional>

// What becomes of the server's log lines (its standard error).
enum class StandInLog {
    Discard,  // thrown away
    Forward,  // passed on to the caller's own standard error, e.g. into the test output
    Keep,     // left in the process for readAllStandardError()
};

// How the server is started. The defaults are what the short form of LaunchStandIn gives.
struct StandInLaunch {
    QStringList extraArgs = {};                                     // after "--port 0" and the pace
    QString workingDir = {};                                        // empty: the caller's own
    std::optional<QProcessEnvironment> environment = std::nullopt;  // unset: the caller's own
    StandInLog log = StandInLog::Discard;
    bool instantReplies = true;  // passes "--pace-ms 0"; false keeps the server's own pace
    int timeoutMs = 5000;        // for the start and again for the LISTENING line
};

inline quint16 LaunchStandIn(QProcess& process, const StandInLaunch& launch) {
    QStringList args{"--port", "0"};
    if (launch.instantReplies)
        args << "--pace-ms"
             << "0";
    process.setProgram(QStringLiteral(STANDIN_PATH));
    process.setArguments(args + launch.extraArgs);
    if (!launch.workingDir.isEmpty()) process.setWorkingDirectory(launch.workingDir);
    if (launch.environment) process.setProcessEnvironment(*launch.environment);
    switch (launch.log) {
        case StandInLog::Discard:
            process.setProcessChannelMode(QProcess::SeparateChannels);
            process.setStandardErrorFile(QProcess::nullDevice());
            break;
        case StandInLog::Forward:
            process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            break;
        case StandInLog::Keep:
            process.setProcessChannelMode(QProcess::SeparateChannels);
            break;
    }
    process.start();
    if (!process.waitForStarted(launch.timeoutMs)) return 0;
    QByteArray out;
    QElapsedTimer waited;
    waited.start();
    while (!out.contains('\n') && waited.elapsed() < launch.timeoutMs) {
        process.waitForReadyRead(100);
        out += process.readAllStandardOutput();
        // A server that ended will not print the line any more.
        if (process.state() == QProcess::NotRunning) break;
    }
    const auto match = QRegularExpression(QStringLiteral("LISTENING (\\d+)")).match(QString::fromLatin1(out));
    return match.hasMatch() ? static_cast<quint16>(match.captured(1).toUInt()) : 0;
}

// The short form: replies at once, log thrown away.
inline quint16 LaunchStandIn(QProcess& process, const QStringList& extraArgs = {},
                             const QString& workingDir = QString()) {
    return LaunchStandIn(process, StandInLaunch{.extraArgs = extraArgs, .workingDir = workingDir});
}
