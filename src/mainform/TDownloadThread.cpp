#include "TDownloadThread.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTimer>
#include <QUrl>

namespace {

// Bytes moved from the network layer to the file per read: small enough that what was just read
// is still in the CPU cache when it is written, which costs less than fewer, larger writes.
constexpr qint64 kChunkSize = 64 * 1024;
// How often the running download looks for a cancel request or a stall.
constexpr int kPollMs = 50;

struct ContentRange {
    bool valid = false;
    qint64 first = 0;
    qint64 last = 0;
    qint64 total = -1;  // "*": unknown
};

// "bytes <first>-<last>/<total or *>"
ContentRange ParseContentRange(const QByteArray& value) {
    static const QRegularExpression pattern(QStringLiteral(R"(^\s*bytes\s+(\d+)-(\d+)/(\d+|\*)\s*$)"),
                                            QRegularExpression::CaseInsensitiveOption);
    const auto m = pattern.match(QString::fromLatin1(value));
    ContentRange range;
    if (!m.hasMatch()) return range;
    bool ok1 = false, ok2 = false, ok3 = true;
    range.first = m.captured(1).toLongLong(&ok1);
    range.last = m.captured(2).toLongLong(&ok2);
    if (m.captured(3) != u"*") range.total = m.captured(3).toLongLong(&ok3);
    range.valid =
        ok1 && ok2 && ok3 && range.first <= range.last && (range.total < 0 || range.last < range.total);
    return range;
}

// What ties a part to one version of the file: an answer's ETag or Last-Modified, as sent.
struct Validator {
    QByteArray field;  // "ETag" or "Last-Modified"; empty: none
    QByteArray value;
    bool IsNull() const { return field.isEmpty(); }
};

// A weak entity tag may not be sent in If-Range: a server compares it as never matching.
bool IsWeak(const QByteArray& etag) {
    return etag.startsWith("W/");
}

// The validator an answer gives a part it begins: its ETag unless weak, else its Last-Modified.
Validator ValidatorOf(const QNetworkReply& reply) {
    const QByteArray etag = reply.rawHeader("ETag").trimmed();
    if (!etag.isEmpty() && !IsWeak(etag)) return {"ETag", etag};
    const QByteArray modified = reply.rawHeader("Last-Modified").trimmed();
    if (!modified.isEmpty()) return {"Last-Modified", modified};
    return {};
}

// The validator file's line "<field>: <value>"; none when the file is missing or holds
// anything else.
Validator ReadValidator(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray line = file.readLine(4096).trimmed();
    const qsizetype colon = line.indexOf(':');
    if (colon < 0) return {};
    Validator v{line.left(colon), line.mid(colon + 1).trimmed()};
    const bool etag = v.field == "ETag";
    if (v.value.isEmpty() || !(etag || v.field == "Last-Modified") || (etag && IsWeak(v.value))) return {};
    return v;
}

// Replaces the validator file with `v`, or removes it when `v` is none. Returns an empty string
// on success, otherwise why not.
QString StoreValidator(const QString& path, const Validator& v) {
    if (v.IsNull()) {
        return QFile::remove(path) || !QFile::exists(path) ? QString()
                                                           : QStringLiteral("cannot remove ") + path;
    }
    QSaveFile file(path);
    const QByteArray line = v.field + ": " + v.value + '\n';
    if (!file.open(QIODevice::WriteOnly) || file.write(line) != line.size() || !file.flush() ||
        !file.commit()) {
        return QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
    }
    return {};
}

QString Size(qint64 bytes) {
    if (bytes < 1024) return QStringLiteral("%1 B").arg(bytes);
    static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    while (value >= 1024.0 && unit < 3) {
        value /= 1024.0;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(kUnits[unit]));
}

}  // namespace

TDownloadThread::TDownloadThread(const QString& url, const QString& targetPath, QObject* parent)
    : QThread(parent), Url(url), TargetPath(targetPath) {}

TDownloadThread::~TDownloadThread() {
    Cancel();
    wait();
}

QString TDownloadThread::LastError() const {
    QMutexLocker lock(&errorMutex_);
    return lastError_;
}

void TDownloadThread::SetError(const QString& text) {
    QMutexLocker lock(&errorMutex_);
    lastError_ = text;
}

void TDownloadThread::run() {
    const QString error = Fetch();
    if (!error.isEmpty()) SetError(error);
    // The file is closed (and on success renamed) by now: one store publishes the outcome.
    Status.store(error.isEmpty() ? kFinished : kFailed, std::memory_order_release);
}

QString TDownloadThread::Fetch() {
    const QUrl url(Url);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != u"http" && scheme != u"https")) {
        return QStringLiteral("not an HTTP address: ") + Url;
    }

    // A part left by an earlier attempt is kept until the server's answer says whether it can
    // be continued. It is continued only with the validator of the answer that began it: without
    // one nothing shows that it belongs to the file the server holds now.
    const QString partPath = PartPath(TargetPath);
    const QString validatorPath = ValidatorPath(TargetPath);
    QFile part(partPath);
    if (!part.open(QIODevice::ReadWrite | QIODevice::Unbuffered)) {
        return QStringLiteral("cannot open %1: %2").arg(partPath, part.errorString());
    }
    const qint64 partSize = part.size();
    const Validator stored = partSize > 0 ? ReadValidator(validatorPath) : Validator{};
    const qint64 resumeFrom = stored.IsNull() ? 0 : partSize;
    qint64 fileSize = resumeFrom;  // bytes of the file the part holds
    qint64 expectedSize = -1;      // the complete file's size once the answer names it
    bytesReceived_.store(fileSize, std::memory_order_relaxed);
    bytesTotal_.store(-1, std::memory_order_relaxed);

    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    // The body is stored as sent, and lengths and ranges then count the file's own bytes.
    request.setRawHeader("Accept-Encoding", "identity");
    if (resumeFrom > 0) {
        // A server whose file is no longer the one the part came from answers 200 with all of it.
        request.setRawHeader("Range", "bytes=" + QByteArray::number(resumeFrom) + '-');
        request.setRawHeader("If-Range", stored.value);
    }
    QNetworkReply* reply = manager.get(request);
    reply->setReadBufferSize(kReadBufferSize);

    QEventLoop loop;
    QString error;
    bool accepted = false;  // the answer's status and range were checked and the body goes to the part
    QElapsedTimer sinceData;
    sinceData.start();
    QByteArray buffer(kChunkSize, Qt::Uninitialized);

    auto fail = [&](const QString& why) {
        if (error.isEmpty()) error = why;
        if (reply->isRunning()) reply->abort();
    };

    // The part cannot be continued; the next attempt starts from zero. The validator goes first,
    // so that a part which cannot be emptied is not resumed either.
    auto discardPart = [&] {
        QFile::remove(validatorPath);
        part.resize(0);
    };

    // Decides from the final answer's head where its body goes. Returns false when it goes
    // nowhere (a redirect still being followed, or a refused answer).
    auto accept = [&]() -> bool {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status >= 300 && status < 400) return false;
        if (status == 206) {
            const ContentRange range = ParseContentRange(reply->rawHeader("Content-Range"));
            if (!range.valid || range.first != resumeFrom) {
                discardPart();
                fail(QStringLiteral("unexpected Content-Range \"%1\" for a resume from byte %2")
                         .arg(QString::fromLatin1(reply->rawHeader("Content-Range")))
                         .arg(resumeFrom));
                return false;
            }
            // A server that ignored If-Range may send the rest of another version.
            const QByteArray current =
                stored.IsNull() ? QByteArray() : reply->rawHeader(stored.field).trimmed();
            if (!current.isEmpty() && current != stored.value) {
                discardPart();
                fail(QStringLiteral("the file changed on the server: %1 %2, the part has %3")
                         .arg(QString::fromLatin1(stored.field), QString::fromLatin1(current),
                              QString::fromLatin1(stored.value)));
                return false;
            }
            expectedSize = range.total >= 0 ? range.total : range.last + 1;
        } else if (status >= 200 && status < 300) {
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            if (length.isValid()) expectedSize = length.toLongLong();
        } else {
            // 416: the part does not fit the file on the server (any more); start over next time.
            if (status == 416) discardPart();
            const QString reason =
                reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString().trimmed();
            fail(status == 0 ? reply->errorString()
                             : QStringLiteral("HTTP %1%2")
                                   .arg(status)
                                   .arg(reason.isEmpty() ? QString() : u' ' + reason));
            return false;
        }
        if (status == 206 && resumeFrom > 0) {
            if (!part.seek(resumeFrom)) {
                fail(QStringLiteral("cannot write %1: %2").arg(partPath, part.errorString()));
                return false;
            }
        } else {
            // The body from the file's first byte: whatever the part held is replaced, and this
            // answer's validator is kept for a later resume (before any of its bytes, so that a
            // part never holds bytes of a version other than its validator's). An empty part is
            // left alone: truncating makes some file systems flush the file on close.
            if ((partSize > 0 && !part.resize(0)) || !part.seek(0)) {
                fail(QStringLiteral("cannot write %1: %2").arg(partPath, part.errorString()));
                return false;
            }
            const QString why = StoreValidator(validatorPath, ValidatorOf(*reply));
            if (!why.isEmpty()) {
                fail(why);
                return false;
            }
            fileSize = 0;
            bytesReceived_.store(0, std::memory_order_relaxed);
        }
        bytesTotal_.store(expectedSize, std::memory_order_relaxed);
        accepted = true;
        return true;
    };

    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        sinceData.restart();
        if (!error.isEmpty()) return;
        if (!accepted && !accept()) {
            // A redirect's own body is not the file.
            if (error.isEmpty()) reply->skip(reply->bytesAvailable());
            return;
        }
        while (reply->bytesAvailable() > 0) {
            const qint64 n = reply->read(buffer.data(), buffer.size());
            if (n <= 0) break;
            if (part.write(buffer.constData(), n) != n) {
                fail(QStringLiteral("cannot write %1: %2").arg(partPath, part.errorString()));
                return;
            }
            fileSize += n;
            bytesReceived_.store(fileSize, std::memory_order_relaxed);
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (isInterruptionRequested()) {
            fail(QStringLiteral("cancelled"));
        } else if (sinceData.elapsed() > StallTimeoutMs) {
            fail(QStringLiteral("no data received for %1 s").arg(StallTimeoutMs / 1000.0, 0, 'g', 3));
        }
    });
    poll.start(kPollMs);
    if (!reply->isFinished()) loop.exec();
    poll.stop();

    if (isInterruptionRequested()) fail(QStringLiteral("cancelled"));
    // An answer without a body never signals readyRead: its status is checked here.
    if (error.isEmpty() && !accepted) accept();
    if (error.isEmpty() && reply->error() != QNetworkReply::NoError) error = reply->errorString();
    if (error.isEmpty() && !accepted) {  // e.g. a redirect without a target
        error = QStringLiteral("HTTP %1 without the file")
                    .arg(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
    }
    if (error.isEmpty() && expectedSize >= 0 && fileSize != expectedSize) {
        error = QStringLiteral("incomplete: %1 of %2 bytes").arg(fileSize).arg(expectedSize);
    }
    delete reply;
    if (error.isEmpty() && !part.flush()) {
        error = QStringLiteral("cannot write %1: %2").arg(partPath, part.errorString());
    }
    part.close();
    if (!error.isEmpty()) {
        // An empty part is no progress worth keeping.
        if (QFileInfo(partPath).size() == 0) {
            QFile::remove(validatorPath);
            QFile::remove(partPath);
        }
        return error;
    }

    // Complete: the part becomes the file. Renaming does not replace an existing file on every
    // platform, so an older copy is removed first.
    if (QFile::exists(TargetPath) && !QFile::remove(TargetPath)) {
        return QStringLiteral("cannot replace %1").arg(TargetPath);
    }
    if (!QFile::rename(partPath, TargetPath)) {
        return QStringLiteral("cannot rename %1 to %2").arg(partPath, TargetPath);
    }
    // Nothing is left to resume. A validator that stays behind is ignored: no part goes with it.
    QFile::remove(validatorPath);
    bytesTotal_.store(fileSize, std::memory_order_relaxed);
    return {};
}

QString DownloadDetailText(qint64 received, qint64 total, double bytesPerSecond, const QString& lastError) {
    QString text = Size(received) + QStringLiteral(" / ") + (total >= 0 ? Size(total) : QStringLiteral("?"));
    if (bytesPerSecond >= 0) {
        text += QStringLiteral("   ") + Size(static_cast<qint64>(bytesPerSecond)) + QStringLiteral("/s");
    }
    if (!lastError.isEmpty()) text += QStringLiteral("\n再試行中: ") + lastError;
    return text;
}
