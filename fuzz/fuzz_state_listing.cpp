// Fuzzes ModelLoader::ReadStateListing with the info answer's body (the input as UTF-8).
//
// Properties:
// - NotJson only for text that is no JSON document, and then no entries;
// - entries carry their position in "states" as index, counting from 0 without gaps;
// - Complete lists every entry of "states"; BadShape lists fewer (or there is no usable
//   "states");
// - a complete listing written out again with its ids and names as JSON strings reads back
//   complete, with the same entries.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

#include "FuzzSupport.h"
#include "worker/ModelLoader.h"

namespace {

using ModelLoader::StateListing;

// The number of entries of a parsed document's "states" array; -1 when it has none.
qsizetype StatesCount(const QJsonDocument& document) {
    if (!document.isObject()) return -1;
    const QJsonValue states = document.object().value(QLatin1String("states"));
    return states.isArray() ? states.toArray().size() : -1;
}

QString Listing(const QList<ModelLoader::StateItem>& items) {
    QString out = QStringLiteral(R"({"reload":{"model_path":"m.st"},"states":[)");
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (i > 0) out += u',';
        out += QStringLiteral(R"({"id":)") + Fuzz::JsonLiteral(items[i].id) + QStringLiteral(R"(,"name":)") +
               Fuzz::JsonLiteral(items[i].name) + u'}';
    }
    return out + QStringLiteral("]}");
}

bool SameItems(const QList<ModelLoader::StateItem>& a, const QList<ModelLoader::StateItem>& b) {
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a[i].index != b[i].index || a[i].id != b[i].id || a[i].name != b[i].name) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fuzz::StartApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString json = QString::fromUtf8(Fuzz::Bytes(data, size));
    const StateListing listing = ModelLoader::ReadStateListing(json);

    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8(), &error);
    const bool parsed = error.error == QJsonParseError::NoError && !document.isNull();
    FUZZ_REQUIRE((listing.status == StateListing::Status::NotJson) == !parsed);
    if (!parsed) {
        FUZZ_REQUIRE(listing.items.isEmpty());
        return 0;
    }

    for (qsizetype i = 0; i < listing.items.size(); ++i) FUZZ_REQUIRE(listing.items[i].index == i);
    const qsizetype statesCount = StatesCount(document);
    if (listing.status == StateListing::Status::Complete) {
        FUZZ_REQUIRE(listing.items.size() == statesCount);
        const StateListing again = ModelLoader::ReadStateListing(Listing(listing.items));
        FUZZ_REQUIRE(again.status == StateListing::Status::Complete);
        FUZZ_REQUIRE(SameItems(listing.items, again.items));
    } else {
        FUZZ_REQUIRE(listing.items.size() < std::max<qsizetype>(statesCount, 1));
    }
    return 0;
}
