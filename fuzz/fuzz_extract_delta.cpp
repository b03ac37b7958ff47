// Fuzzes ChatExchange::ExtractDeltaField with one received event line (the input as UTF-8).
//
// Properties, for the keys "content" and "role":
// - the result is one of the two markers or a value without '"';
// - a line without "data:{" gives the not-found marker;
// - a returned value, put back into a well-formed event, comes out unchanged;
// - the input text itself, as the value of a well-formed event, comes out with '"' turned
//   into '\''.

#include <QString>

#include "FuzzSupport.h"
#include "worker/ChatExchange.h"

namespace {

const QString kNotFound = QString::fromLatin1(ChatExchange::kNotFoundText);
const QString kEnd = QString::fromLatin1(ChatExchange::kEndOfText);

// A stream event as the server sends it, with `value` under `key` in the delta.
QString Event(const QString& key, const QString& value) {
    return QStringLiteral(
               "data:{\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{") +
           Fuzz::JsonLiteral(key) + u':' + Fuzz::JsonLiteral(value) + QStringLiteral("}}]}");
}

void Check(const QString& key, const QString& line) {
    const QString result = ChatExchange::ExtractDeltaField(key, line);
    if (!line.contains(QLatin1String("data:{"))) FUZZ_REQUIRE(result == kNotFound);
    if (result == kNotFound || result == kEnd) return;
    FUZZ_REQUIRE(!result.contains(u'"'));
    FUZZ_REQUIRE(ChatExchange::ExtractDeltaField(key, Event(key, result)) == result);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fuzz::StartApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString line = QString::fromUtf8(Fuzz::Bytes(data, size));
    Check(QStringLiteral("content"), line);
    Check(QStringLiteral("role"), line);

    QString expected = line;
    expected.replace(u'"', u'\'');
    FUZZ_REQUIRE(ChatExchange::ExtractDeltaField(QStringLiteral("content"),
                                                 Event(QStringLiteral("content"), line)) == expected);
    return 0;
}
