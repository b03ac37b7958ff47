// Fuzzes the role line splitter ModelLoader::SplitRoleFields and ModelLoader::ParseRoleLine with
// one line (the input as UTF-8).
//
// Properties:
// - at most kMaxRoleFields fields, none holding ',';
// - the fields joined by ',' are a prefix of the line, and all of it (bar one trailing ',')
//   when fewer than kMaxRoleFields came out: nothing is lost, merged or reordered;
// - ParseRoleLine reports too few fields exactly when fewer than four came out; a role takes
//   its fields in order, no state id, and a user prefix that is empty or the fifth field with
//   a line feed;
// - a fourth field of one to nine decimal digits (with an optional '-') is always taken as that
//   history limit; one without any digit never is.

#include <QRegularExpression>

#include "FuzzSupport.h"
#include "worker/ModelLoader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fuzz::StartApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString line = QString::fromUtf8(Fuzz::Bytes(data, size));

    const QStringList fields = ModelLoader::SplitRoleFields(line);
    FUZZ_REQUIRE(fields.size() <= ModelLoader::kMaxRoleFields);
    for (const QString& field : fields) FUZZ_REQUIRE(!field.contains(u','));
    const QString joined = fields.join(u',');
    FUZZ_REQUIRE(line.startsWith(joined));
    if (fields.size() < ModelLoader::kMaxRoleFields) {
        FUZZ_REQUIRE(joined == line || joined + u',' == line);
    }

    const ModelLoader::RoleLine parsed = ModelLoader::ParseRoleLine(line);
    using Kind = ModelLoader::RoleLine::Kind;
    FUZZ_REQUIRE((parsed.kind == Kind::TooFewFields) == (fields.size() < 4));
    if (parsed.kind == Kind::TooFewFields) return 0;

    static const QRegularExpression plainDecimal(QStringLiteral("\\A-?[0-9]{1,9}\\z"));
    static const QRegularExpression anyDigit(QStringLiteral("[0-9]"));
    if (plainDecimal.match(fields[3]).hasMatch()) {
        FUZZ_REQUIRE(parsed.kind == Kind::Role && parsed.role.HistoryLimit == fields[3].toLongLong());
    }
    if (!fields[3].contains(anyDigit)) FUZZ_REQUIRE(parsed.kind == Kind::BadHistoryLimit);
    if (parsed.kind != Kind::Role) return 0;
    const RoleEntry& role = parsed.role;
    FUZZ_REQUIRE(role.DisplayName == fields[0] && role.ModelFile == fields[1] && role.StateFile == fields[2]);
    FUZZ_REQUIRE(role.StateId.isEmpty());
    if (fields.size() > 4) {
        FUZZ_REQUIRE(role.UserPrefix == fields[4] + u'\n');
    } else {
        FUZZ_REQUIRE(role.UserPrefix.isEmpty());
    }
    return 0;
}
