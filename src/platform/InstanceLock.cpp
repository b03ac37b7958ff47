#include "InstanceLock.h"

#include <QDir>
#include <QFile>

#ifdef _WIN32
#include "platform/Win32Native.h"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace Platform {

#ifndef _WIN32
namespace {

// A file that keeps being removed and made again under us is given up on after this many tries.
constexpr int kAttempts = 8;

// Whether `path` still names the file open as `fd` (and not a link, or another file since).
bool StillNamed(int fd, const QByteArray& path) {
    struct stat open {};
    struct stat named {};
    return ::fstat(fd, &open) == 0 && ::lstat(path.constData(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

}  // namespace
#endif

InstanceLock::InstanceLock(const QString& folder)
    : path_(QDir(folder).filePath(QString::fromLatin1(kFileName))) {
#ifdef _WIN32
    switch (Native::TakeFileLock(QDir::toNativeSeparators(path_).toStdWString(), handle_)) {
        case Native::FileLock::Acquired:
            outcome_ = Outcome::Acquired;
            break;
        case Native::FileLock::Held:
            outcome_ = Outcome::OtherRunning;
            break;
        case Native::FileLock::Unavailable:
            outcome_ = Outcome::Unavailable;
            break;
    }
#else
    const QByteArray path = QFile::encodeName(path_);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Read access is all a lock needs, so a file left behind serves even when it is not ours
        // to write or the folder is read-only. No link is followed: a lock taken through a link
        // would guard whatever it points to, and one made through a dangling link would land
        // there. O_NONBLOCK: opening a FIFO in the file's place does not wait for a writer.
        int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(path.constData(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                        0644);
        }
        if (fd < 0) {
            // Made by another copy in between, or a dangling link (the next open says which).
            if (errno == EEXIST || errno == EINTR) continue;
            outcome_ = Outcome::Unavailable;
            return;
        }
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd);
            outcome_ = Outcome::Unavailable;
            return;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EINTR) continue;
            // A file system without flock (ENOLCK, EOPNOTSUPP) cannot guard the folder.
            outcome_ = error == EWOULDBLOCK ? Outcome::OtherRunning : Outcome::Unavailable;
            return;
        }
        // A copy that ends removes the file while it still holds the lock. A copy that opened the
        // file just before may get the lock only afterwards, on a file that is no longer in the
        // folder, where no later copy would see it: it starts again with the file the folder
        // holds now.
        if (!StillNamed(fd, path)) {
            ::close(fd);
            continue;
        }
        fd_ = fd;
        outcome_ = Outcome::Acquired;
        return;
    }
    outcome_ = Outcome::Unavailable;
#endif
}

InstanceLock::~InstanceLock() {
#ifdef _WIN32
    Native::ReleaseFileLock(handle_, QDir::toNativeSeparators(path_).toStdWString());
#else
    if (fd_ < 0) return;
    // Removed before the lock is let go (see the constructor), and only while it is still the file
    // we locked: a file put in its place (someone removed ours) belongs to another copy.
    const QByteArray path = QFile::encodeName(path_);
    if (StillNamed(fd_, path)) ::unlink(path.constData());
    ::close(fd_);
#endif
}

}  // namespace Platform
