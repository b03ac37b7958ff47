#include "InstanceLock.h"

#include <QDir>
#include <QLockFile>

namespace Platform {

InstanceLock::InstanceLock(const QString& folder)
    : lock_(std::make_unique<QLockFile>(QDir(folder).filePath(QString::fromLatin1(kFileName)))) {
    // Age alone never makes a lock stale: a copy may run for weeks. A lock whose process is
    // gone is stale at once (QLockFile checks the process id and name it recorded).
    lock_->setStaleLockTime(0);
    if (lock_->tryLock(0)) {
        outcome_ = Outcome::Acquired;
    } else if (lock_->error() == QLockFile::LockFailedError) {
        outcome_ = Outcome::OtherRunning;
    } else {
        outcome_ = Outcome::Unavailable;
    }
}

InstanceLock::~InstanceLock() = default;

}  // namespace Platform
