/*
 * Composes the text of a streaming chat request to a server on this machine and picks the reply's
 * pieces out of the event lines that come back. BuildChatRequestBody writes its JSON by hand,
 * passing strings through EscapeJsonValue and numbers through FormatRequestFloat. The body has to
 * be built before its head, because ChatRequestHead needs its length. ExtractDeltaField looks at
 * one line at a time and answers with text or with one of two marker strings, which the caller has
 * to compare against.
 */
#include "ChatExchange.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace ChatExchange {

namespace {

// Origin of the chat requests: a neutral local web origin.
constexpr auto kOrigin = "http://localhost";

const QString kCrLf = QStringLiteral("\r\n");

}  // namespace

QString PreflightRequestText() {
    static const QString text = QStringLiteral(
        "OPTIONS /api/oai/v1/chat/completions HTTP/1.1\r\n"
        "Host: 127.0.0.1:65530\r\n"
        "Authorization: Bearer \r\n"
        "accept: text/event-stream\r\n"
        "Connection: keep-alive\r\n"
        "Access-Control-Request-Method: POST\r\n"
        "Access-Control-Request-Headers: Content-Type, Authorization\r\n"
        "\r\n");
    return text;
}

// The length is that of the encoded bytes, not of the QString: a kana is one QChar but three bytes
// in UTF-8. A wrong count makes the server cut the body short or wait for more.
QString ChatRequestHead(qsizetype bodyBytes) {
    // Built on the first call and reused, since only the number after it changes.
    static const QString fixed =
        QStringLiteral(
            "POST /api/oai/v1/chat/completions HTTP/1.1\r\n"
            "Host: 127.0.0.1:65530\r\n"
            "Connection: keep-alive\r\n"
            "Authorization: Bearer\r\n"
            "Origin: ") +
        QLatin1String(kOrigin) + kCrLf +
        QStringLiteral(
            "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/122.0.0.0 Safari/537.36 Edg/122.0.0.0 localhost\r\n"
            "accept: text/event-stream\r\n"
            "sec-ch-ua: \"Chromium\";v=\"122\", \"Not(A:Brand\";v=\"24\", \"Microsoft Edge\";v=\"122\", "
            "\"Microsoft Edge WebView2\";v=\"122\"\r\n"
            "sec-ch-ua-mobile: ?0\r\n"
            "sec-ch-ua-platform: \"Windows\"\r\n"
            "Sec-Fetch-Site: cross-site\r\n"
            "Sec-Fetch-Mode: cors\r\n"
            "Sec-Fetch-Dest: empty\r\n"
            "Referer: ") +
        QLatin1String(kOrigin) + QStringLiteral("/\r\n") +
        QStringLiteral(
            "Accept-Encoding: gzip, deflate, br\r\n"
            "Accept-Language: en-US,en;q=0.9\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: ");
    // The first CR LF ends the Content-Length line, the second is the empty line that ends the
    // head.
    return fixed + QString::number(bodyBytes) + kCrLf + kCrLf;
}

QString EscapeJsonValue(const QString& value) {
    QString out;
    out.reserve(value.size() + 8);
    const qsizetype n = value.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = value.at(i);
        switch (c.unicode()) {
            case u'\\':
                out += QLatin1String("\\\\");
                break;
            case u'"':
                out += QLatin1String("\\\"");
                break;
            case u'\r':
                // CR LF folds into a single line feed.
                if (i + 1 < n && value.at(i + 1) == u'\n') {
                    out += QLatin1String("\\n");
                    // Steps over the line feed already written, which would otherwise come out a
                    // second time.
                    ++i;
                } else {
                    // A CR on its own is kept as a character instead of becoming a line break.
                    out += QLatin1String("\\u000D");
                }
                break;
            case u'\n':
                out += QLatin1String("\\n");
                break;
            default:
                if (c.unicode() < 0x20) {
                    out += QLatin1String("\\u00");
                    out += QString::number(c.unicode(), 16).toUpper().rightJustified(2, u'0');
                } else {
                    out += c;
                }
        }
    }
    return out;
}

// The float is widened first, so its binary rounding shows: 0.7f comes out as 0.699999988079071,
// while 0.5f stays 0.5.
QString FormatRequestFloat(float value) {
    const double v = static_cast<double>(value);
    // JSON has no text for infinities or NaN; the fixed parameters never hold them.
    if (v == 0.0 || !std::isfinite(v)) return QStringLiteral("0");
    // The power of ten of the leading digit: 0 for 1.0, -1 for 0.5. Zero was answered above, as
    // its logarithm is minus infinity.
    const int exponent = static_cast<int>(std::floor(std::log10(std::fabs(v))));
    // 14 decimals for 1.0 and 15 for 0.5 both make 15 significant digits. From 1e15 on the
    // difference is negative and is held at 0.
    const int decimals = std::max(0, 14 - exponent);
    QString s = QString::number(v, 'f', decimals);
    // Without a point the zeros at the end belong to the whole number and must stay.
    if (s.contains(u'.')) {
        while (s.endsWith(u'0')) s.chop(1);
        if (s.endsWith(u'.')) s.chop(1);
    }
    return s;
}

// The history limit counts positions in `counted`, whatever stands there. With five entries and a
// limit of 2, indexes 3 and 4 pass, plus earlier initial ones; with a limit of 0 only the initial
// ones pass.
QString BuildChatRequestBody(std::span<const ChatMessage> counted, const RequestSettings& settings) {
    const qsizetype count = static_cast<qsizetype>(counted.size());
    QString body = QStringLiteral("{\"messages\":[");
    bool first = true;
    for (qsizetype i = 0; i < count; ++i) {
        const ChatMessage& e = counted[static_cast<size_t>(i)];
        const bool inWindow = e.initial || settings.historyLimit == -1 || i >= count - settings.historyLimit;
        if (!inWindow) continue;
        QString item;
        if (e.role == u"user") {
            // The prefix is joined before escaping, so a line feed in it is escaped too.
            item = QStringLiteral("{\"role\":\"user\",\"content\":\"") +
                   EscapeJsonValue(settings.userPrefix + e.content) + QStringLiteral("\"}");
        } else if (e.role == u"assistant") {
            item = QStringLiteral("{\"role\":\"assistant\",\"content\":\"") + EscapeJsonValue(e.content) +
                   QStringLiteral("\"}");
        } else {
            // An entry with another role, or none, is left out but has still used up its place in
            // the window.
            continue;
        }
        // The comma depends on what was written, not on the index, since the first entries may
        // have been skipped.
        if (!first) body += u',';
        body += item;
        first = false;
    }
    body += QStringLiteral("],\"stream\":true,\"model\":\"rwkv\",\"max_tokens\":");
    body += QString::number(settings.maxTokens);
    body += QStringLiteral(",\"temperature\":") + FormatRequestFloat(settings.temperature);
    body += QStringLiteral(",\"top_p\":") + FormatRequestFloat(settings.topP);
    body += QStringLiteral(",\"presence_penalty\":") + FormatRequestFloat(settings.presencePenalty);
    body += QStringLiteral(",\"state\":\"") + EscapeJsonValue(settings.stateId);
    // The quote that opens this literal closes the state value.
    body += QStringLiteral("\",\"frequency_penalty\":") + FormatRequestFloat(settings.frequencyPenalty);
    body += u'}';
    return body;
}

// With the key "content", an event whose delta is {"content":"Hi"} gives Hi, and an empty delta
// gives kEndOfText. An empty string under the key comes back empty, not as the end of the reply.
QString ExtractDeltaField(const QString& key, const QString& line) {
    const QString notFound = QString::fromLatin1(kNotFoundText);
    // A line such as "data:[DONE]" stops here, before any parsing.
    if (!line.contains(QLatin1String("data:{"))) return notFound;
    QString copy = line;
    copy.remove(QStringLiteral("data:"));
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(copy.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return notFound;

    const QJsonValue choices = doc.object().value(QLatin1String("choices"));
    if (!choices.isArray() || choices.toArray().isEmpty()) return notFound;
    const QJsonValue first = choices.toArray().at(0);
    if (!first.isObject()) return notFound;
    const QJsonValue delta = first.toObject().value(QLatin1String("delta"));
    if (!delta.isObject()) return notFound;

    const QJsonValue field = delta.toObject().value(key);
    if (!field.isString()) return QString::fromLatin1(kEndOfText);
    QString value = field.toString();
    // Done after parsing, when an escaped quote has become a plain character; earlier it would
    // break the JSON.
    value.replace(u'"', u'\'');
    return value;
}

}  // namespace ChatExchange
