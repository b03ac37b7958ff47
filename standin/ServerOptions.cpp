/*
 * Translates fault names to FaultMode values through one table that both the lookup and the
 * listing read, so the two cannot disagree.
 */
#include "ServerOptions.h"

#include <array>
#include <utility>

namespace {

// FaultMode::None has no row, so no name selects it. The array size has to match the number of
// rows.
constexpr std::array<std::pair<const char*, FaultMode>, 11> kFaultNames{{
    {"no-preflight-answer", FaultMode::NoPreflightAnswer},
    {"close-in-preflight", FaultMode::CloseInPreflight},
    {"http-500", FaultMode::Http500},
    {"lowercase-role", FaultMode::LowercaseRole},
    {"long-line", FaultMode::LongLine},
    {"close-mid-reply", FaultMode::CloseMidReply},
    {"never-finish", FaultMode::NeverFinish},
    {"silent", FaultMode::Silent},
    {"garbage-lines", FaultMode::GarbageLines},
    {"blank-after-data", FaultMode::BlankAfterData},
    {"no-chunked", FaultMode::NoChunked},
}};

}  // namespace

std::optional<FaultMode> FaultModeFromName(const QString& name) {
    for (const auto& [faultName, mode] : kFaultNames) {
        // The match is exact, case included: "HTTP-500" finds nothing.
        if (name == QLatin1String(faultName)) return mode;
    }
    return std::nullopt;
}

QStringList FaultModeNames() {
    QStringList names;
    for (const auto& entry : kFaultNames) names << QString::fromLatin1(entry.first);
    return names;
}
