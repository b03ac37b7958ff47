#include "ModelLoader.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QVariant>

#include <algorithm>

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
    LineReader reader(socket, ReadTimeoutMs, [this] { return TerminateRequested(); });

    // A line read that must deliver a line: a time-out or a read error gives the load up.
    const auto readLine = [&reader](QString& line) {
        return reader.ReadLine(line) == LineReader::Status::Line;
    };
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
        // stays unread and is taken as the start of the info answer below.
        QString reply;
        QString line;
        if (!readLine(reply)) return false;
        do {
            if (!readLine(line)) return false;
            reply += line;
        } while (!(line.isEmpty() && reply.contains(QLatin1String("OK"))));
        if (!logLine(QStringLiteral("ModelLoad Status ") + reply)) return false;

        if (LoadPauseMs > 0) QThread::msleep(static_cast<unsigned long>(LoadPauseMs));

        if (!WriteAll(socket, ModelLoader::InfoRequestText().toLatin1())) return false;

        // The info answer's head: one line, then what has already arrived, up to an empty line.
        qint64 contentLength = -1;
        if (!readLine(line)) return false;
        while (BytesWaiting(socket)) {
            const LineReader::Status status = reader.ReadLine(line);
            if (status == LineReader::Status::Failed) return false;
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
                if (socket.bytesAvailable() > 0) {
                    received += socket.read(contentLength - received.size());
                    continue;
                }
                if (socket.state() != QAbstractSocket::ConnectedState || TerminateRequested()) break;
                const qint64 left = ReadTimeoutMs - waited.elapsed();
                if (left <= 0) break;
                socket.waitForReadyRead(static_cast<int>(std::min<qint64>(left, kWaitSliceMs)));
            }
        } else if (BytesWaiting(socket)) {
            received = socket.readAll();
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
