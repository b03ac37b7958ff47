#include "ModelLoader.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QVariant>

#include <algorithm>
#include <functional>

#include "ChatExchange.h"
#include "LLMInferenceWrapper.h"
#include "LineReader.h"
#include "platform/DialogPresenter.h"

namespace {

constexpr int kWaitSliceMs = 50;

const QLatin1String kLoadHeadLines[] = {
    QLatin1String("POST /api/models/load HTTP/1.1"),
    QLatin1String("Host: 127.0.0.1:65530"),
    QLatin1String("Connection: keep-alive"),
    QLatin1String("Authorization: Bearer /api/models/load"),
    QLatin1String("Referer: 127.0.0.1:65530"),
    QLatin1String("Origin: http://localhost"),
    QLatin1String(
        "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/122.0.0.0 Safari/537.36 Edg/122.0.0.0 localhost"),
    QLatin1String("accept: text/event-stream"),
    QLatin1String(R"(sec-ch-ua: "Chromium";v="122", "Not(A:Brand";v="24", "Microsoft Edge";v="122", )"
                  R"("Microsoft Edge WebView2";v="122")"),
    QLatin1String("sec-ch-ua-mobile: ?0"),
    QLatin1String(R"(sec-ch-ua-platform: "Windows")"),
    QLatin1String("Sec-Fetch-Site: cross-site"),
    QLatin1String("Sec-Fetch-Mode: cors"),
    QLatin1String("Sec-Fetch-Dest: empty"),
    QLatin1String("Referer: http://localhost/"),
    QLatin1String("Accept-Encoding: gzip, deflate, br"),
    QLatin1String("Accept-Language: en-US,en;q=0.9"),
    QLatin1String("Content-Type: application/json"),
};

const QLatin1String kInfoLines[] = {
    QLatin1String("GET /api/models/info HTTP/1.1"),
    QLatin1String("Host: 127.0.0.1:65530"),
    QLatin1String("Connection: keep-alive"),
    QLatin1String(R"(sec-ch-ua: "Google Chrome";v="125", "Chromium";v="125", "Not.A/Brand";v="24")"),
    QLatin1String("Content-Type: application/json"),
    QLatin1String("sec-ch-ua-mobile: ?0"),
    QLatin1String("Authorization: Bearer /api/models/info"),
    QLatin1String(
        "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/125.0.0.0 Safari/537.36"),
    QLatin1String(R"(sec-ch-ua-platform: "Windows")"),
    QLatin1String("Accept: */*"),
    QLatin1String("Sec-Fetch-Site: same-origin"),
    QLatin1String("Sec-Fetch-Mode: cors"),
    QLatin1String("Sec-Fetch-Dest: empty"),
    QLatin1String("Referer: http://127.0.0.1:65530/"),
    QLatin1String("Accept-Encoding: gzip, deflate, br, zstd"),
    QLatin1String("Accept-Language: en-US,en;q=0.9,ja-JP;q=0.8,ja;q=0.7"),
};

const QString kCrLf = QStringLiteral("\r\n");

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
// twice the bound. Once a limit is passed the read fails and GivenUp() says why; a read error,
// a stop request or a plain read time-out leave GivenUp() empty.
class BoundedAnswer {
public:
    BoundedAnswer(QTcpSocket& socket, QLatin1String name, int timeLimitMs, int readTimeoutMs,
                  std::function<bool()> stopRequested)
        : socket_(socket),
          name_(name),
          timeLimitMs_(timeLimitMs),
          readTimeoutMs_(readTimeoutMs),
          stopRequested_(std::move(stopRequested)) {
        started_.start();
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

    // Why the answer was given up; empty while it kept within its limits.
    const QString& GivenUp() const { return givenUp_; }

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
    QElapsedTimer started_;
    qint64 bytes_ = 0;
    QString givenUp_;
};

}  // namespace

namespace ModelLoader {

QStringList SplitRoleFields(const QString& line) {
    QStringList fields = line.split(u',');
    if (fields.last().isEmpty()) fields.removeLast();
    if (fields.size() > kMaxRoleFields) fields.resize(kMaxRoleFields);
    return fields;
}

RoleLine ParseRoleLine(const QString& line) {
    RoleLine out;
    const QStringList fields = SplitRoleFields(line);
    if (fields.size() < 4) return out;
    bool ok = false;
    const int historyLimit = fields[3].toInt(&ok, 10);
    if (!ok) {
        out.kind = RoleLine::Kind::BadHistoryLimit;
        return out;
    }
    out.kind = RoleLine::Kind::Role;
    out.role.DisplayName = fields[0];
    out.role.ModelFile = fields[1];
    out.role.StateFile = fields[2];
    out.role.HistoryLimit = historyLimit;
    if (fields.size() > 4) out.role.UserPrefix = fields[4] + u'\n';
    return out;
}

QString BuildLoadBody(const QString& modelFile, const QStringList& stateFiles) {
    QString states;
    for (const QString& file : stateFiles) {
        if (!states.isEmpty()) states += u',';
        states +=
            QStringLiteral("{\"path\":\"") + ChatExchange::EscapeJsonValue(file) + QStringLiteral("\"}");
    }
    return QStringLiteral("{\"model_path\":\"") + ChatExchange::EscapeJsonValue(modelFile) +
           QStringLiteral(
               "\",\"adapter\":{\"Manual\":0},\"quant_type\":\"NF4\",\"quant\":64,\"turbo\":true,"
               "\"token_chunk_size\":8,\"max_batch\":16,"
               "\"tokenizer_path\":\"assets/tokenizer/rwkv_vocab_v20230424.json\",\"embed_device\":\"Cpu\","
               "\"precision\":\"Fp16\",\"lora\":[],\"state\":[") +
           states + QStringLiteral("]}");
}

QString LoadRequestText(qsizetype bodyBytes) {
    QString text;
    for (const QLatin1String& line : kLoadHeadLines) text += line + kCrLf;
    text += QStringLiteral("Content-Length: ") + QString::number(bodyBytes) + kCrLf;
    return text + kCrLf;
}

QString InfoRequestText() {
    QString text;
    for (const QLatin1String& line : kInfoLines) text += line + kCrLf;
    return text + kCrLf;
}

QString MemberText(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::String:
        case QJsonValue::Double:
            return value.toVariant().toString();
        case QJsonValue::Bool:
            return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        case QJsonValue::Array:
            return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
        case QJsonValue::Object:
            return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
        case QJsonValue::Null:
        case QJsonValue::Undefined:
            break;
    }
    return {};
}

StateListing ReadStateListing(const QString& json) {
    StateListing listing;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || document.isNull()) return listing;

    listing.status = StateListing::Status::BadShape;
    if (!document.isObject()) return listing;
    const QJsonObject top = document.object();
    const QJsonValue reload = top.value(QLatin1String("reload"));
    if (!reload.isObject() || !reload.toObject().contains(QLatin1String("model_path"))) return listing;
    const QJsonValue states = top.value(QLatin1String("states"));
    if (!states.isArray()) return listing;

    const QJsonArray entries = states.toArray();
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const QJsonValue entry = entries.at(i);
        if (!entry.isObject()) return listing;
        const QJsonObject object = entry.toObject();
        if (!object.contains(QLatin1String("id")) || !object.contains(QLatin1String("name"))) return listing;
        listing.items.append({static_cast<int>(i), MemberText(object.value(QLatin1String("id"))),
                              MemberText(object.value(QLatin1String("name")))});
    }
    listing.status = StateListing::Status::Complete;
    return listing;
}

}  // namespace ModelLoader

bool LLMInferenceWrapper::load_model(const QStringList& roleLines) {
    using ModelLoader::RoleLine;
    using ModelLoader::StateListing;

    QTcpSocket socket;
    const auto stopRequested = [this] { return TerminateRequested(); };
    const auto logLine = [this](const QString& text) { return Synchronize([&] { Log(text); }); };

    const auto load = [&]() -> bool {
        // The connection comes first: without a server the role table stays as it is.
        if (!ConnectToServer(socket)) return false;

        // Store the roles after those of earlier loads; collect their state files.
        bool rolesRead = true;
        QStringList stateFiles;
        QString modelFile;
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
                stateFiles.append(parsed.role.StateFile);
                Roles[static_cast<size_t>(RoleCount)] = std::move(parsed.role);
                ++RoleCount;
            }
            modelFile = Roles[0].ModelFile;
        });
        if (!stored || !rolesRead) return false;

        const QString body = ModelLoader::BuildLoadBody(modelFile, stateFiles);
        const QByteArray bodyBytes = body.toUtf8();
        const QString request = ModelLoader::LoadRequestText(bodyBytes.size()) + body;
        if (!logLine(QStringLiteral("SendGenerateRequest to Localhost ") + request)) return false;
        if (!WriteAll(socket, request.toUtf8())) return false;

        // The load answer's head, up to the first empty line after an "OK". Its body, if any,
        // stays unread and is taken as the start of the info answer below. A load answer past
        // its limits gives the load up with the reason logged.
        BoundedAnswer loadAnswer(socket, QLatin1String("load"), LoadAnswerLimitMs, ReadTimeoutMs,
                                 stopRequested);
        const auto givenUp = [&logLine](const BoundedAnswer& answer) {
            if (!answer.GivenUp().isEmpty())
                logLine(QStringLiteral("Model load given up: ") + answer.GivenUp());
            return false;
        };
        QString reply;
        QString line;
        if (loadAnswer.ReadLine(reply) != LineReader::Status::Line) return givenUp(loadAnswer);
        // Whether "OK" occurs in the text so far; only the newly joined part is searched, so a
        // long answer is not searched again for every empty line.
        bool okSeen = reply.contains(QLatin1String("OK"));
        do {
            if (loadAnswer.ReadLine(line) != LineReader::Status::Line) return givenUp(loadAnswer);
            const qsizetype searchFrom = std::max<qsizetype>(reply.size() - 1, 0);
            reply += line;
            okSeen = okSeen || QStringView(reply).mid(searchFrom).contains(QLatin1String("OK"));
        } while (!(line.isEmpty() && okSeen));
        if (!logLine(QStringLiteral("ModelLoad Status ") + reply)) return false;

        if (LoadPauseMs > 0) QThread::msleep(static_cast<unsigned long>(LoadPauseMs));

        if (!WriteAll(socket, ModelLoader::InfoRequestText().toLatin1())) return false;

        // The info answer's head: one line, then what has already arrived, up to an empty line.
        BoundedAnswer infoAnswer(socket, QLatin1String("info"), LoadAnswerLimitMs, ReadTimeoutMs,
                                 stopRequested);
        qint64 contentLength = -1;
        if (infoAnswer.ReadLine(line) != LineReader::Status::Line) return givenUp(infoAnswer);
        while (BytesWaiting(socket)) {
            const LineReader::Status status = infoAnswer.ReadLine(line);
            if (status == LineReader::Status::Failed) return givenUp(infoAnswer);
            if (status == LineReader::Status::Timeout || line.isEmpty()) break;
            if (const qint64 length = ContentLengthOf(line); length >= 0) contentLength = length;
        }

        // The body: as many bytes as the head announced, waiting at most one read time-out in
        // all; without a length, only what has already arrived.
        QByteArray received;
        if (contentLength >= 0) {
            QElapsedTimer waited;
            waited.start();
            while (received.size() < contentLength) {
                if (!infoAnswer.InTime()) return givenUp(infoAnswer);
                if (socket.bytesAvailable() > 0) {
                    if (!infoAnswer.Read(contentLength - received.size(), received))
                        return givenUp(infoAnswer);
                    continue;
                }
                if (socket.state() != QAbstractSocket::ConnectedState || TerminateRequested()) break;
                const qint64 left = ReadTimeoutMs - waited.elapsed();
                if (left <= 0) break;
                const qint64 sliceMs = std::min({left, infoAnswer.MsLeft(), qint64{kWaitSliceMs}});
                socket.waitForReadyRead(static_cast<int>(std::max<qint64>(sliceMs, 0)));
            }
        } else if (BytesWaiting(socket)) {
            if (!infoAnswer.Read(socket.bytesAvailable(), received)) return givenUp(infoAnswer);
        }
        const QString listingText = QString::fromUtf8(received);
        if (!logLine(QStringLiteral("Get Model Info ") + listingText)) return false;

        const StateListing listing = ModelLoader::ReadStateListing(listingText);
        if (listing.status == StateListing::Status::NotJson) {
            const bool shown = Synchronize([] {
                Platform::Dialogs().ShowMessage(QCoreApplication::applicationName(),
                                                QStringLiteral("JSONのパースに失敗しました"),
                                                Platform::DialogIcon::Information);
            });
            if (!shown) return false;
        } else {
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
            if (!assigned || listing.status != StateListing::Status::Complete) return false;
        }

        return Synchronize([this] { CurrentStateId = Roles[0].StateId; });
    };

    const bool loaded = load();
    socket.abort();
    return loaded;
}
