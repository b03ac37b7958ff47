#pragma once

#include <QString>

#include <memory>

class QLockFile;

namespace Platform {

// One running copy of the application per folder. Two copies would share the chat files and
// the server: the second would write its stale conversation index over the first one's and
// reload the server's states under the first one's conversation.
class InstanceLock {
public:
    enum class Outcome {
        Acquired,      // this copy holds the folder's lock until the object is destroyed
        OtherRunning,  // another copy that is still running holds it
        Unavailable,   // the lock file cannot be made (a read-only folder): run unguarded
    };

    // Takes the lock file `velto.lock` in `folder`. A lock left by a copy that is no longer
    // running (it crashed or was killed) is taken over.
    explicit InstanceLock(const QString& folder);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    Outcome Result() const { return outcome_; }

    static constexpr auto kFileName = "velto.lock";

private:
    std::unique_ptr<QLockFile> lock_;
    Outcome outcome_ = Outcome::Unavailable;
};

}  // namespace Platform
