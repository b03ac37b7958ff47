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
#include <QTimer>
#include <QUrl>

#include <memory>

#include "worker/Files.h"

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

// Replaces the validator file with `v`, or removes it when `v` is none.
Result<> StoreValidator(const QString& path, const Validator& v) {
    if (!v.IsNull()) return Files::WriteFileAtomically(path, v.field + ": " + v.value + '\n');
    if (QFile::remove(path) || !QFile::exists(path)) return {};
    return Failure{QStringLiteral("cannot remove ") + path};
}

int StatusOf(const QNetworkReply& reply) {
    return reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// A redirect is followed by the network layer; its own answer is not the file.
bool IsRedirect(int status) {
    return status >= 300 && status < 400;
}

// The request for the file from its first byte, or, to resume a part, for the bytes from
// `resumeFrom` on condition that the server's file is still the version `stored` names.
QNetworkRequest RequestFor(const QUrl& url, qint64 resumeFrom, const Validator& stored) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    // The body is stored as sent, and lengths and ranges then count the file's own bytes.
    request.setRawHeader("Accept-Encoding", "identity");
    if (resumeFrom > 0) {
        // A server whose file is no longer the one the part came from answers 200 with all of it.
        request.setRawHeader("Range", "bytes=" + QByteArray::number(resumeFrom) + '-');
        request.setRawHeader("If-Range", stored.value);
    }
    return request;
}

// The complete file's size from a partial answer to a resume from byte `resumeFrom`; a failure
// when the answer is not the rest of the version of the file the part holds.
Result<qint64> SizeOfPartialAnswer(const QNetworkReply& reply, qint64 resumeFrom, const Validator& stored) {
    const QByteArray contentRange = reply.rawHeader("Content-Range");
    const ContentRange range = ParseContentRange(contentRange);
    if (!range.valid || range.first != resumeFrom) {
        return Failure{QStringLiteral("unexpected Content-Range \"%1\" for a resume from byte %2")
                           .arg(QString::fromLatin1(contentRange))
                           .arg(resumeFrom)};
    }
    // A server that ignored If-Range may send the rest of another version.
    const QByteArray current = stored.IsNull() ? QByteArray() : reply.rawHeader(stored.field).trimmed();
    if (!current.isEmpty() && current != stored.value) {
        return Failure{QStringLiteral("the file changed on the server: %1 %2, the part has %3")
                           .arg(QString::fromLatin1(stored.field), QString::fromLatin1(current),
                                QString::fromLatin1(stored.value))};
    }
    return range.total >= 0 ? range.total : range.last + 1;
}

// Why an answer that is neither a success nor a redirect is refused: its status and reason
// phrase, or the network's error when no HTTP answer came at all.
Failure Refusal(const QNetworkReply& reply, int status) {
    if (status == 0) return Failure{reply.errorString()};
    const QString reason = reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString().trimmed();
    return Failure{QStringLiteral("HTTP %1%2").arg(status).arg(reason.isEmpty() ? QString() : u' ' + reason)};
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
    const Result<> fetched = Fetch();
    if (!fetched) SetError(fetched.Error());
    // The file is closed (and on success renamed) by now: one store publishes the outcome.
    Status.store(fetched ? kFinished : kFailed, std::memory_order_release);
}

struct TDownloadThread::Transfer {
    explicit Transfer(const QString& targetPath)
        : partPath(PartPath(targetPath)), validatorPath(ValidatorPath(targetPath)), part(partPath) {}

    // True when `step` succeeded. Otherwise keeps its failure, unless an earlier one is kept
    // already, and stops the answer: what follows only winds the attempt down.
    bool Record(Result<> step) {
        if (step) return true;
        if (outcome) outcome = std::move(step);
        if (reply != nullptr && reply->isRunning()) reply->abort();
        return false;
    }

    // The part cannot be continued; the next attempt starts from zero. The validator goes first,
    // so that a part which cannot be emptied is not resumed either.
    void DiscardPart() {
        QFile::remove(validatorPath);
        part.resize(0);
    }

    Failure CannotWritePart() const {
        return Failure{QStringLiteral("cannot write %1: %2").arg(partPath, part.errorString())};
    }

    const QString partPath;
    const QString validatorPath;
    QFile part;
    qint64 partSize = 0;             // what the part held when the attempt began
    Validator stored;                // the part's validator; none: the part is not resumed
    qint64 resumeFrom = 0;           // the first byte asked for
    qint64 fileSize = 0;             // bytes of the file the part holds
    qint64 expectedSize = -1;        // the complete file's size once the answer names it
    QNetworkReply* reply = nullptr;  // the answer, while it runs
    bool accepted = false;           // the answer's head was checked and its body goes to the part
    Result<> outcome;                // the answer's first failure
    QElapsedTimer sinceData;
    QByteArray buffer = QByteArray(kChunkSize, Qt::Uninitialized);
};

Result<> TDownloadThread::Fetch() {
    const QUrl url(Url);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != u"http" && scheme != u"https")) {
        return Failure{QStringLiteral("not an HTTP address: ") + Url};
    }
    Transfer t(TargetPath);
    if (Result<> opened = OpenPart(t); !opened) return opened;
    Result<> received = Download(t, url);
    if (received && !t.part.flush()) received = t.CannotWritePart();
    t.part.close();
    if (!received) {
        // An empty part is no progress worth keeping.
        if (QFileInfo(t.partPath).size() == 0) {
            QFile::remove(t.validatorPath);
            QFile::remove(t.partPath);
        }
        return received;
    }
    return Complete(t);
}

// Opens the part. A part left by an earlier attempt is kept until the server's answer says
// whether it can be continued. It is continued only with the validator of the answer that
// began it: without one nothing shows that it belongs to the file the server holds now.
Result<> TDownloadThread::OpenPart(Transfer& t) {
    if (!t.part.open(QIODevice::ReadWrite | QIODevice::Unbuffered)) {
        return Failure{QStringLiteral("cannot open %1: %2").arg(t.partPath, t.part.errorString())};
    }
    t.partSize = t.part.size();
    t.stored = t.partSize > 0 ? ReadValidator(t.validatorPath) : Validator{};
    t.resumeFrom = t.stored.IsNull() ? 0 : t.partSize;
    t.fileSize = t.resumeFrom;
    bytesReceived_.store(t.fileSize, std::memory_order_relaxed);
    bytesTotal_.store(-1, std::memory_order_relaxed);
    return {};
}

// Asks for the file (the rest of it when the part is resumed) and runs the answer to its end:
// its body goes to the part as it arrives; a cancel request or a stall stops it early.
Result<> TDownloadThread::Download(Transfer& t, const QUrl& url) {
    QNetworkAccessManager manager;
    const std::unique_ptr<QNetworkReply> reply(manager.get(RequestFor(url, t.resumeFrom, t.stored)));
    reply->setReadBufferSize(kReadBufferSize);
    t.reply = reply.get();
    t.sinceData.start();

    QEventLoop loop;
    QObject::connect(t.reply, &QNetworkReply::readyRead, &loop, [&] { TakeBody(t); });
    QObject::connect(t.reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] { t.Record(CheckAlive(t)); });
    poll.start(kPollMs);
    if (!t.reply->isFinished()) loop.exec();
    poll.stop();

    Result<> received = Conclude(t);
    t.reply = nullptr;
    return received;
}

// The answer has bytes: its head is checked once, then its body goes to the part.
void TDownloadThread::TakeBody(Transfer& t) {
    t.sinceData.restart();
    if (!t.outcome) return;
    if (!t.accepted) {
        if (IsRedirect(StatusOf(*t.reply))) {
            t.reply->skip(t.reply->bytesAvailable());
            return;
        }
        if (!t.Record(Accept(t))) return;
    }
    t.Record(WriteAvailable(t));
}

// Decides from the final answer's head where its body goes: after the part's bytes when the
// server resumes it, from the file's first byte otherwise. An answer that shows the part cannot
// be continued also empties it, so that the next attempt starts over.
Result<> TDownloadThread::Accept(Transfer& t) {
    const int status = StatusOf(*t.reply);
    if (status == 206) {
        const Result<qint64> size = SizeOfPartialAnswer(*t.reply, t.resumeFrom, t.stored);
        if (!size) {
            t.DiscardPart();
            return Failure{size.Error()};
        }
        t.expectedSize = *size;
    } else if (status >= 200 && status < 300) {
        const QVariant length = t.reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid()) t.expectedSize = length.toLongLong();
    } else {
        // 416: the part does not fit the file on the server (any more); start over next time.
        if (status == 416) t.DiscardPart();
        return Refusal(*t.reply, status);
    }
    if (status == 206 && t.resumeFrom > 0) {
        if (!t.part.seek(t.resumeFrom)) return t.CannotWritePart();
    } else if (Result<> restarted = Restart(t); !restarted) {
        return restarted;
    }
    bytesTotal_.store(t.expectedSize, std::memory_order_relaxed);
    t.accepted = true;
    return {};
}

// The body from the file's first byte: whatever the part held is replaced, and this answer's
// validator is kept for a later resume (before any of its bytes, so that a part never holds
// bytes of a version other than its validator's). An empty part is left alone: truncating
// makes some file systems flush the file on close.
Result<> TDownloadThread::Restart(Transfer& t) {
    if ((t.partSize > 0 && !t.part.resize(0)) || !t.part.seek(0)) return t.CannotWritePart();
    if (Result<> stored = StoreValidator(t.validatorPath, ValidatorOf(*t.reply)); !stored) return stored;
    t.fileSize = 0;
    bytesReceived_.store(0, std::memory_order_relaxed);
    return {};
}

// Moves what the network layer holds to the part, a chunk at a time.
Result<> TDownloadThread::WriteAvailable(Transfer& t) {
    while (t.reply->bytesAvailable() > 0) {
        const qint64 n = t.reply->read(t.buffer.data(), t.buffer.size());
        if (n <= 0) break;
        if (t.part.write(t.buffer.constData(), n) != n) return t.CannotWritePart();
        t.fileSize += n;
        bytesReceived_.store(t.fileSize, std::memory_order_relaxed);
    }
    return {};
}

// Whether the running answer must stop: a cancel request, or no byte for StallTimeoutMs.
Result<> TDownloadThread::CheckAlive(const Transfer& t) const {
    if (isInterruptionRequested()) return Failure{QStringLiteral("cancelled")};
    if (t.sinceData.elapsed() > StallTimeoutMs) {
        return Failure{QStringLiteral("no data received for %1 s").arg(StallTimeoutMs / 1000.0, 0, 'g', 3)};
    }
    return {};
}

// Once the answer has ended: whether the part holds the whole file.
Result<> TDownloadThread::Conclude(Transfer& t) {
    if (!t.outcome) return t.outcome;
    if (isInterruptionRequested()) return Failure{QStringLiteral("cancelled")};
    const int status = StatusOf(*t.reply);
    // An answer without a body never signals readyRead: its head is checked here.
    if (!t.accepted && !IsRedirect(status)) {
        if (Result<> accepted = Accept(t); !accepted) return accepted;
    }
    if (t.reply->error() != QNetworkReply::NoError) return Failure{t.reply->errorString()};
    // A redirect without a target.
    if (!t.accepted) return Failure{QStringLiteral("HTTP %1 without the file").arg(status)};
    if (t.expectedSize >= 0 && t.fileSize != t.expectedSize) {
        return Failure{QStringLiteral("incomplete: %1 of %2 bytes").arg(t.fileSize).arg(t.expectedSize)};
    }
    return {};
}

// The part becomes the file. Renaming does not replace an existing file on every platform, so
// an older copy is removed first. Nothing is left to resume then; a validator that stays behind
// is ignored: no part goes with it.
Result<> TDownloadThread::Complete(const Transfer& t) {
    if (QFile::exists(TargetPath) && !QFile::remove(TargetPath)) {
        return Failure{QStringLiteral("cannot replace %1").arg(TargetPath)};
    }
    if (!QFile::rename(t.partPath, TargetPath)) {
        return Failure{QStringLiteral("cannot rename %1 to %2").arg(t.partPath, TargetPath)};
    }
    QFile::remove(t.validatorPath);
    bytesTotal_.store(t.fileSize, std::memory_order_relaxed);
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
