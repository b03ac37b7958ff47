#pragma once

// One model file fetched over HTTP on a thread of its own.

#include <QMutex>
#include <QString>
#include <QThread>

#include <atomic>

#include "worker/Result.h"

class QUrl;

// Fetches `Url` into `TargetPath`. The bytes go to "<TargetPath>.part" as they arrive; only a
// complete answer with a success status is renamed to `TargetPath`, so an interrupted or failed
// download never leaves a file that looks present.
//
// A later attempt, also in a later run, resumes the ".part" file only when it can prove the part
// belongs to the file the server holds now: the answer that began the part left its validator
// (its ETag, or its Last-Modified when the ETag is weak or missing) in "<TargetPath>.part.validator",
// and the resume sends it as If-Range with the Range. A server whose file changed answers with
// all of the new file, which replaces the part. Without a validator the download starts from
// zero; a partial answer for another version is not appended, and the next attempt starts over.
//
// Created not started; the owner starts it, reads `Status` until it reports an outcome and then
// waits for the thread before deleting it. Deleting a running download cancels and joins it.
class TDownloadThread : public QThread {
    Q_OBJECT

public:
    enum : int { kRunning = 0, kFinished = 1, kFailed = 2 };
    // A transfer with no byte for this long fails.
    static constexpr int kDefaultStallTimeoutMs = 60000;
    // How much the network layer may buffer ahead of the file; bounds memory when the disk is
    // slower than the network.
    static constexpr qint64 kReadBufferSize = 4 * 1024 * 1024;

    TDownloadThread(const QString& url, const QString& targetPath, QObject* parent = nullptr);
    ~TDownloadThread() override;

    const QString Url;
    const QString TargetPath;
    // kRunning, then one store of kFinished or kFailed once the file is closed (and, on
    // success, renamed to TargetPath).
    std::atomic<int> Status{kRunning};
    // Set before start().
    int StallTimeoutMs = kDefaultStallTimeoutMs;

    // Asks the running download to stop; it then fails. Any thread.
    void Cancel() { requestInterruption(); }

    // Progress, readable from any thread while the download runs: bytes of the file held so
    // far (a resumed part included), the file's full size or -1 while unknown, and why the
    // attempt failed (empty unless it did).
    qint64 BytesReceived() const { return bytesReceived_.load(std::memory_order_relaxed); }
    qint64 BytesTotal() const { return bytesTotal_.load(std::memory_order_relaxed); }
    QString LastError() const;

    // "<TargetPath>.part": where the bytes collect until the file is complete.
    static QString PartPath(const QString& targetPath) { return targetPath + QStringLiteral(".part"); }
    // "<TargetPath>.part.validator": one line naming the version of the file the part holds,
    // "ETag: <entity tag>" or "Last-Modified: <date>", the value as the server sent it.
    static QString ValidatorPath(const QString& targetPath) {
        return PartPath(targetPath) + QStringLiteral(".validator");
    }

protected:
    void run() override;

private:
    // One attempt's state, shared by its steps.
    struct Transfer;

    // One attempt, from the address check to the renamed file.
    Result<> Fetch();
    // The steps of an attempt, in the order they run.
    Result<> OpenPart(Transfer& t);
    Result<> Download(Transfer& t, const QUrl& url);
    void TakeBody(Transfer& t);
    Result<> Accept(Transfer& t);
    Result<> Restart(Transfer& t);
    Result<> WriteAvailable(Transfer& t);
    Result<> CheckAlive(const Transfer& t) const;
    Result<> Conclude(Transfer& t);
    Result<> Complete(const Transfer& t);
    void SetError(const QString& text);

    std::atomic<qint64> bytesReceived_{0};
    std::atomic<qint64> bytesTotal_{-1};
    mutable QMutex errorMutex_;
    QString lastError_;
};

// The download screen's detail line: "1.2 GB / 3.1 GB  12.3 MB/s", with "?" for an unknown
// total, no speed when `bytesPerSecond` is negative, and the last failure's reason after it.
QString DownloadDetailText(qint64 received, qint64 total, double bytesPerSecond, const QString& lastError);
