// The worker's model load: role lines to role table, the load request, the server's state
// listing to state ids.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <functional>

#include "LLMInferenceWrapper.h"
#include "LineReader.h"
#include "ModelLoader.h"

namespace {

// Whether received bytes are waiting: in the socket's buffer, or with the system and ready to
// be taken at once. Never waits.
bool BytesWaiting(QTcpSocket& socket) {
    if (socket.bytesAvailable() > 0) return true;
    if (socket.state() == QAbstractSocket::ConnectedState) socket.waitForReadyRead(0);
    return socket.bytesAvailable() > 0;
}

// The value of a Content-Length head line, or -1 when the line is no such header or its value
// is no byte count.
qint64 ContentLengthOf(const QString& line) {
    const qsizetype colon = line.indexOf(u':');
    if (colon < 0) return -1;
    if (line.left(colon).trimmed().compare(QLatin1String("Content-Length"), Qt::CaseInsensitive) != 0)
        return -1;
    bool ok = false;
    const qint64 value = line.mid(colon + 1).trimmed().toLongLong(&ok);
    return ok && value >= 0 ? value : -1;
}

// One answer of the load exchange, read within its limits: at most kMaxAnswerBytes, and at most
// timeLimitMs from the start. Each line counts one byte per UTF-16 unit plus one for its LF and
// each body byte one byte, never more than the bytes received, so the text held stays under
// twice the bound. Once a limit is passed the read fails and GiveUp() logs why; a read error,
// a stop request or a plain read time-out give GiveUp() nothing to log.
class BoundedAnswer {
public:
    // `log` writes a line to the debug log from the worker.
    BoundedAnswer(QTcpSocket& socket, QLatin1String name, int timeLimitMs, int readTimeoutMs,
                  std::function<bool()> stopRequested, std::function<void(const QString&)> log)
        : socket_(socket),
          name_(name),
          timeLimitMs_(timeLimitMs),
          readTimeoutMs_(readTimeoutMs),
          stopRequested_(std::move(stopRequested)),
          log_(std::move(log)) {
        started_.start();
    }

    // Ends the load: logs why the answer was given up, when it was. Always false.
    bool GiveUp() const {
        if (!givenUp_.isEmpty()) log_(QStringLiteral("Model load given up: ") + givenUp_);
        return false;
    }

    // One line, waiting no longer than the read time-out nor past the answer's time limit.
    // Failed when a limit is passed.
    LineReader::Status ReadLine(QString& line) {
        if (!InTime()) return LineReader::Status::Failed;
        const int timeoutMs = static_cast<int>(std::clamp<qint64>(MsLeft(), 0, readTimeoutMs_));
        LineReader reader(socket_, timeoutMs, stopRequested_);
        const LineReader::Status status = reader.ReadLine(line);
        if (status == LineReader::Status::Line && !Take(line.size() + 1)) return LineReader::Status::Failed;
        if (status == LineReader::Status::Timeout && !InTime()) return LineReader::Status::Failed;
        return status;
    }

    // Up to `wanted` of the bytes already received, and never more than one byte past the size
    // bound, however many were announced. False when the bound is passed.
    bool Read(qint64 wanted, QByteArray& into) {
        const QByteArray piece = socket_.read(std::min(wanted, ModelLoader::kMaxAnswerBytes - bytes_ + 1));
        into += piece;
        return Take(piece.size());
    }

    // Milliseconds left of the time limit (zero or less when it has passed).
    qint64 MsLeft() const { return timeLimitMs_ - started_.elapsed(); }

    // False, with the reason noted, once the time limit has passed.
    bool InTime() {
        if (MsLeft() > 0) return true;
        givenUp_ = QStringLiteral("the %1 answer took longer than %2 s")
                       .arg(name_, QString::number(timeLimitMs_ / 1000.0));
        return false;
    }

private:
    bool Take(qint64 bytes) {
        bytes_ += bytes;
        if (bytes_ <= ModelLoader::kMaxAnswerBytes) return true;
        givenUp_ = QStringLiteral("the %1 answer exceeded %2 MiB")
                       .arg(name_, QString::number(ModelLoader::kMaxAnswerBytes / (1024 * 1024)));
        return false;
    }

    QTcpSocket& socket_;
    QLatin1String name_;
    qint64 timeLimitMs_;
    int readTimeoutMs_;
    std::function<bool()> stopRequested_;
    std::function<void(const QString&)> log_;
    QElapsedTimer started_;
    qint64 bytes_ = 0;
    QString givenUp_;
};

}  // namespace

bool LLMInferenceWrapper::load_model(const QStringList& roleLines, bool retryWhileRefused) {
    QTcpSocket socket;
    const bool loaded = LoadModelOver(socket, roleLines, retryWhileRefused);
    socket.abort();
    return loaded;
}

bool LLMInferenceWrapper::ConnectForLoad(QTcpSocket& socket, bool retryWhileRefused) {
    QElapsedTimer waited;
    waited.start();
    for (int attempt = 1;; ++attempt) {
        if (ConnectToServer(socket)) return true;
        // Only a server that is not listening yet is worth waiting for.
        const bool refused = socket.error() == QAbstractSocket::ConnectionRefusedError;
        socket.abort();
        if (!retryWhileRefused || !refused || TerminateRequested()) return false;
        if (waited.elapsed() + LoadRetryPauseMs > LoadRetryLimitMs) {
            LogFromWorker(
                QStringLiteral("Model load given up: the server did not accept a connection within %1 s")
                    .arg(LoadRetryLimitMs / 1000.0));
            return false;
        }
        if (!LogFromWorker(
                QStringLiteral("Model load: the server is not listening yet (try %1), trying again")
                    .arg(attempt)))
            return false;
        QElapsedTimer paused;
        paused.start();
        while (paused.elapsed() < LoadRetryPauseMs) {
            if (TerminateRequested()) return false;
            QThread::msleep(
                static_cast<unsigned long>(std::clamp<qint64>(LoadRetryPauseMs - paused.elapsed(), 1, 50)));
        }
    }
}

bool LLMInferenceWrapper::LoadModelOver(QTcpSocket& socket, const QStringList& roleLines,
                                        bool retryWhileRefused) {
    // The connection comes first: without a server the role table stays as it is.
    if (!ConnectForLoad(socket, retryWhileRefused)) return false;
    const std::optional<RoleFiles> files = StoreRoles(roleLines);
    if (!files) return false;
    if (!SendLoad(socket, *files)) return false;
    if (!ReadLoadAnswer(socket)) return false;
    if (LoadPauseMs > 0) QThread::msleep(static_cast<unsigned long>(LoadPauseMs));
    if (!WriteAll(socket, ModelLoader::InfoRequestText().toLatin1())) return false;
    const std::optional<QString> listing = ReadInfoAnswer(socket);
    if (!listing) return false;
    if (const QString mode = ModelLoader::ServerModeLine(*listing); !mode.isEmpty()) {
        if (!LogFromWorker(mode)) return false;
    }
    if (!AssignStateIds(*listing)) return false;
    return Synchronize([this] { CurrentStateId = Roles[0].StateId; });
}

bool LLMInferenceWrapper::LogFromWorker(const QString& text) {
    return Synchronize([&] { Log(text); });
}

std::optional<LLMInferenceWrapper::RoleFiles> LLMInferenceWrapper::StoreRoles(const QStringList& roleLines) {
    using ModelLoader::RoleLine;
    // The roles go after those of earlier loads.
    bool rolesRead = true;
    RoleFiles files;
    const bool stored = Synchronize([&] {
        bool overflowLogged = false;
        for (const QString& line : roleLines) {
            RoleLine parsed = ModelLoader::ParseRoleLine(line);
            if (parsed.kind == RoleLine::Kind::TooFewFields) continue;
            if (RoleCount >= kRoleSize) {
                if (!overflowLogged) {
                    Log(QStringLiteral("Role list longer than %1 roles: line skipped: ").arg(kRoleSize) +
                        line);
                    overflowLogged = true;
                }
                continue;
            }
            if (parsed.kind == RoleLine::Kind::BadHistoryLimit) {
                rolesRead = false;
                return;
            }
            files.stateFiles.append(parsed.role.StateFile);
            Roles[static_cast<size_t>(RoleCount)] = std::move(parsed.role);
            ++RoleCount;
        }
        files.modelFile = Roles[0].ModelFile;
    });
    if (!stored || !rolesRead) return std::nullopt;
    return files;
}

bool LLMInferenceWrapper::SendLoad(QTcpSocket& socket, const RoleFiles& files) {
    const QString body = ModelLoader::BuildLoadBody(files.modelFile, files.stateFiles);
    const QByteArray bodyBytes = body.toUtf8();
    const QString request = ModelLoader::LoadRequestText(bodyBytes.size()) + body;
    if (!LogFromWorker(QStringLiteral("SendGenerateRequest to Localhost ") + request)) return false;
    return WriteAll(socket, request.toUtf8());
}

bool LLMInferenceWrapper::ReadLoadAnswer(QTcpSocket& socket) {
    // The load answer's head, up to the first empty line after an "OK". Its body, if any, stays
    // unread and is taken as the start of the info answer. A load answer past its limits gives
    // the load up with the reason logged.
    BoundedAnswer answer(
        socket, QLatin1String("load"), LoadAnswerLimitMs, ReadTimeoutMs,
        [this] { return TerminateRequested(); }, [this](const QString& text) { LogFromWorker(text); });
    QString reply;
    QString line;
    if (answer.ReadLine(reply) != LineReader::Status::Line) return answer.GiveUp();
    // Whether "OK" occurs in the text so far; only the newly joined part is searched, so a long
    // answer is not searched again for every empty line.
    bool okSeen = reply.contains(QLatin1String("OK"));
    do {
        if (answer.ReadLine(line) != LineReader::Status::Line) return answer.GiveUp();
        const qsizetype searchFrom = std::max<qsizetype>(reply.size() - 1, 0);
        reply += line;
        okSeen = okSeen || QStringView(reply).mid(searchFrom).contains(QLatin1String("OK"));
    } while (!(line.isEmpty() && okSeen));
    return LogFromWorker(QStringLiteral("ModelLoad Status ") + reply);
}

std::optional<QString> LLMInferenceWrapper::ReadInfoAnswer(QTcpSocket& socket) {
    // The info answer's head: one line, then what has already arrived, up to an empty line.
    BoundedAnswer answer(
        socket, QLatin1String("info"), LoadAnswerLimitMs, ReadTimeoutMs,
        [this] { return TerminateRequested(); }, [this](const QString& text) { LogFromWorker(text); });
    const auto givenUp = [&]() -> std::optional<QString> {
        answer.GiveUp();
        return std::nullopt;
    };
    qint64 contentLength = -1;
    QString line;
    if (answer.ReadLine(line) != LineReader::Status::Line) return givenUp();
    while (BytesWaiting(socket)) {
        const LineReader::Status status = answer.ReadLine(line);
        if (status == LineReader::Status::Failed) return givenUp();
        if (status == LineReader::Status::Timeout || line.isEmpty()) break;
        if (const qint64 length = ContentLengthOf(line); length >= 0) contentLength = length;
    }

    // The body: as many bytes as the head announced, waiting at most one read time-out in all;
    // without a length, only what has already arrived.
    QByteArray received;
    if (contentLength >= 0) {
        QElapsedTimer waited;
        waited.start();
        while (received.size() < contentLength) {
            if (!answer.InTime()) return givenUp();
            if (socket.bytesAvailable() > 0) {
                if (!answer.Read(contentLength - received.size(), received)) return givenUp();
                continue;
            }
            if (socket.state() != QAbstractSocket::ConnectedState || TerminateRequested()) break;
            const qint64 left = ReadTimeoutMs - waited.elapsed();
            if (left <= 0) break;
            const qint64 sliceMs = std::min({left, answer.MsLeft(), qint64{LineReader::kWaitSliceMs}});
            socket.waitForReadyRead(static_cast<int>(std::max<qint64>(sliceMs, 0)));
        }
    } else if (BytesWaiting(socket)) {
        if (!answer.Read(socket.bytesAvailable(), received)) return givenUp();
    }
    const QString listing = QString::fromUtf8(received);
    if (!LogFromWorker(QStringLiteral("Get Model Info ") + listing)) return std::nullopt;
    return listing;
}

bool LLMInferenceWrapper::AssignStateIds(const QString& listingText) {
    using ModelLoader::StateListing;
    const StateListing listing = ModelLoader::ReadStateListing(listingText);
    // A listing that is no JSON leaves every role without its state id, and the load goes on.
    if (listing.status == StateListing::Status::NotJson) {
        return Synchronize([this] {
            Listener().ShowNotice(
                {Notice::Kind::Information, QStringLiteral("JSONのパースに失敗しました"), {}});
        });
    }
    const bool assigned = Synchronize([&] {
        for (const ModelLoader::StateItem& item : listing.items) {
            if (item.name == u"internal") continue;
            for (int j = 0; j < RoleCount; ++j) {
                RoleEntry& role = Roles[static_cast<size_t>(j)];
                if (role.StateFile != item.name) continue;
                role.StateId = item.id;
                Log(QStringLiteral("Set UUID state[") + QString::number(item.index) +
                    QStringLiteral("] - id: ") + item.id + QStringLiteral(", name: ") + item.name);
            }
        }
    });
    return assigned && listing.status == StateListing::Status::Complete;
}
