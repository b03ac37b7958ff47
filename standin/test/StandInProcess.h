// The stand-in server as a child process of a stand-in test: one at a time, started through
// the launcher the application's tests share and killed when the next one starts or the test
// is over.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <memory>

#include "StandInClient.h"
#include "StandInLauncher.h"

namespace standin_test {

class StandInProcess {
public:
    StandInProcess() = default;
    StandInProcess(const StandInProcess&) = delete;
    StandInProcess& operator=(const StandInProcess&) = delete;
    ~StandInProcess() { Stop(); }

    // Starts a fresh server in place of the one before, waiting up to kTimeoutMs for it; false
    // when it did not come up.
    bool Start(StandInLaunch launch) {
        Stop();
        process_ = std::make_unique<QProcess>();
        launch.timeoutMs = kTimeoutMs;
        port_ = LaunchStandIn(*process_, launch);
        return port_ != 0;
    }

    // Kills the server and returns what it wrote to stderr when its log is kept
    // (StandInLog::Keep); nothing when none runs.
    QByteArray Stop() {
        if (!process_) return {};
        if (process_->state() != QProcess::NotRunning) {
            process_->kill();
            process_->waitForFinished(kTimeoutMs);
        }
        const QByteArray log = process_->readAllStandardError();
        process_.reset();
        return log;
    }

    quint16 Port() const { return port_; }
    QProcess::ProcessState State() const { return process_ ? process_->state() : QProcess::NotRunning; }

private:
    std::unique_ptr<QProcess> process_;
    quint16 port_ = 0;
};

}  // namespace standin_test
