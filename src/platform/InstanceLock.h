#pragma once

#include <QString>

namespace Platform {

// One running copy of the application per folder. Two copies would share the chat files and
// the server: the second would write its stale conversation index over the first one's and
// reload the server's states under the first one's conversation.
//
// The lock is the operating system's own lock on the file `velto.lock` in the folder (flock on
// POSIX, LockFileEx on Windows), held for as long as the file is open. The system lets go of it
// when the process ends, however it ends, so only a copy that is still running holds it: a file
// left behind, whatever it holds (a crashed copy's, another machine's, an older version's, random
// bytes), is simply locked again. Nothing is written into the file.
class InstanceLock {
public:
    enum class Outcome {
        Acquired,      // this copy holds the folder's lock until the object is destroyed
        OtherRunning,  // another copy that is still running holds it
        Unavailable,   // no lock can be had here (a read-only folder, a folder or a link in the
                       // file's place): run unguarded
    };

    // Takes the lock on `velto.lock` in `folder`, making the file when it is missing.
    explicit InstanceLock(const QString& folder);
    // Lets go of the lock and removes the file, unless another copy has taken it over.
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    Outcome Result() const { return outcome_; }

    static constexpr auto kFileName = "velto.lock";

private:
    QString path_;
#ifdef _WIN32
    void* handle_ = nullptr;  // the open file that holds the lock
#else
    int fd_ = -1;  // the open file that holds the lock
#endif
    Outcome outcome_ = Outcome::Unavailable;
};

}  // namespace Platform
