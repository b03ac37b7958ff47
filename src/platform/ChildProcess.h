#pragma once

#include <QString>

#include <functional>
#include <memory>

namespace Platform {

// A child process started by StartHiddenProcess. Owning it keeps track of the process so that
// it can be terminated and reaped; destroying it terminates a process that still runs, so
// nothing is left behind when the application ends.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    virtual qint64 ProcessId() const = 0;
    virtual qint64 ThreadId() const = 0;  // primary thread id where the platform has one, else 0
    // Terminates the process (exit code 0 on Windows, SIGKILL on POSIX) and reaps it. Returns
    // false when the process had already ended or termination failed; never signals a process
    // id that may have been reused.
    virtual bool Terminate() = 0;
    // Calls onExit from the starting thread's event loop when the process ends by itself (not
    // through Terminate): its exit code, and whether it crashed or was killed by someone else.
    virtual void WatchUnexpectedExit(std::function<void(int exitCode, bool crashed)> onExit) = 0;
};

// Starts `program` with no arguments in the working folder `workingDir`, hidden: no console
// window on Windows; on POSIX in a session of its own with its standard streams on the null
// device, so it neither shows output nor dies with a terminal. The process never outlives this
// one, however this one ends (killed, crashed): on Linux the kernel kills it when we die, on
// Windows it sits in a job object that is killed when our last handle to it closes. Relative
// paths resolve against the current directory. Does not wait for the program to start up.
// Returns nullptr on failure.
std::unique_ptr<ChildProcess> StartHiddenProcess(const QString& program, const QString& workingDir);

}  // namespace Platform
