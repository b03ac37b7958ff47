/*
 * Prepares the text sent to the server for loading a model and asking for its state, and
 * interprets what comes back. Role lines are split into fields and checked before they become a
 * role. A load request is made in two steps: the JSON body first, then the head, which needs the
 * body's size in bytes. Info JSON is read in two independent ways, as a list of states and as one
 * line describing the server's mode. The functions share constant header lines only, and do no
 * network or file access themselves.
 */
#include "ModelLoader.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariant>

#include "ChatExchange.h"
#include "Files.h"

namespace {

// The request line must stay first. Content-Length is absent because it differs for each body;
// LoadRequestText adds it after these lines.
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

}  // namespace

namespace ModelLoader {

// Fields past kMaxRoleFields are dropped, so extra commas at the end of a line do not make it
// invalid.
QStringList SplitRoleFields(const QString& line) {
    QStringList fields = Files::SplitCommaFields(line);
    if (fields.size() > kMaxRoleFields) fields.resize(kMaxRoleFields);
    return fields;
}

RoleLine ParseRoleLine(const QString& line) {
    RoleLine out;
    const QStringList fields = SplitRoleFields(line);
    if (fields.size() < 4) return out;
    bool ok = false;
    const int historyLimit = fields[3].toInt(&ok, 10);
    // The whole field must be a decimal number: "12x" and an empty field are rejected, while a
    // negative number passes this check.
    if (!ok) {
        out.kind = RoleLine::Kind::BadHistoryLimit;
        return out;
    }
    out.kind = RoleLine::Kind::Role;
    out.role.DisplayName = fields[0];
    out.role.ModelFile = fields[1];
    out.role.StateFile = fields[2];
    out.role.HistoryLimit = historyLimit;
    // The fifth field is optional. When present it gets a line feed appended, so even an empty one
    // gives a prefix of one line feed.
    if (fields.size() > 4) out.role.UserPrefix = fields[4] + u'\n';
    return out;
}

// The JSON is put together by hand, so both kinds of path go through EscapeJsonValue before they
// are placed between quotes. State files "a" and "b" give "state":[{"path":"a"},{"path":"b"}], and
// an empty list gives "state":[].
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

// Expects the size of the encoded body, not its character count: in UTF-8 a kana takes three
// bytes, and a count too small would make the server cut the JSON short.
QString LoadRequestText(qsizetype bodyBytes) {
    QString text;
    for (const QLatin1String& line : kLoadHeadLines) text += line + kCrLf;
    text += QStringLiteral("Content-Length: ") + QString::number(bodyBytes) + kCrLf;
    // The second line break in a row forms the empty line that ends the head; the body must follow
    // directly.
    return text + kCrLf;
}

QString InfoRequestText() {
    QString text;
    for (const QLatin1String& line : kInfoLines) text += line + kCrLf;
    return text + kCrLf;
}

// Turns a JSON member of whatever type into text, so an id may arrive as 7 or "7" and reads the
// same. Arrays and objects become compact JSON; null and a missing member both give an empty
// string.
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

    // Set before the checks, so each early return below reports BadShape, while text that does not
    // parse returns with the listing's initial status.
    listing.status = StateListing::Status::BadShape;
    if (!document.isObject()) return listing;
    const QJsonObject top = document.object();
    const QJsonValue reload = top.value(QLatin1String("reload"));
    // Only the presence of model_path is required; its value is not looked at.
    if (!reload.isObject() || !reload.toObject().contains(QLatin1String("model_path"))) return listing;
    const QJsonValue states = top.value(QLatin1String("states"));
    if (!states.isArray()) return listing;

    const QJsonArray entries = states.toArray();
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const QJsonValue entry = entries.at(i);
        // One bad entry ends the reading, but entries already taken stay in the list: if the third
        // is bad, two items come back with BadShape. Callers must therefore look at the status
        // before using the items.
        if (!entry.isObject()) return listing;
        const QJsonObject object = entry.toObject();
        if (!object.contains(QLatin1String("id")) || !object.contains(QLatin1String("name"))) return listing;
        // The stored number is the entry's place in the states array, counted from 0. As no entry
        // is skipped, it is also the item's place in the list.
        listing.items.append({static_cast<int>(i), MemberText(object.value(QLatin1String("id"))),
                              MemberText(object.value(QLatin1String("name")))});
    }
    listing.status = StateListing::Status::Complete;
    return listing;
}

QString ServerModeLine(const QString& json) {
    // Needs no error check: text that does not parse, or has no mode object, yields empty objects
    // all the way down, so kind is empty and the function ends with an empty string.
    const QJsonObject mode = QJsonDocument::fromJson(json.toUtf8()).object().value(u"mode").toObject();
    const QString kind = mode.value(u"kind").toString();
    if (kind == u"canned") {
        return QStringLiteral(
            "Server mode: canned replies (sample answers of the bundled test server; the README's "
            "\"Talking with a real model\" tells how to use a real one)");
    }
    if (kind == u"engine")
        return QStringLiteral("Server mode: engine, model ") + MemberText(mode.value(u"model"));
    if (kind == u"forward")
        return QStringLiteral("Server mode: forwarding to ") + MemberText(mode.value(u"host"));
    // An unknown kind gives an empty line as well, so callers can't tell it from a missing mode.
    return {};
}

}  // namespace ModelLoader
