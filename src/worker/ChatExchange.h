#pragma once

// The text side of one chat exchange with the inference server: the fixed request heads, the
// request body and the reading of server-sent event lines. No sockets here.

#include <QByteArray>
#include <QString>

#include <span>

#include "ChatMessage.h"

namespace ChatExchange {

inline constexpr auto kNotFoundText = "%NotFoundText%";  // the line is no usable stream event
inline constexpr auto kEndOfText = "%EndOfText%";        // the event carries no text: the reply ended

// The preflight request head, each line ended by CR LF, followed by the empty line.
// On the wire one more CR LF is written after it.
QString PreflightRequestText();

// The chat request head (18 lines) with the body length filled in, plus the empty line.
QString ChatRequestHead(qsizetype bodyBytes);

// Settings that shape one chat request body.
struct RequestSettings {
    int historyLimit = 0;  // -1: all entries
    QString userPrefix;
    QString stateId;
    int maxTokens = 400;
    float temperature = 1.0f;
    float topP = 0.5f;
    float presencePenalty = 0.0f;
    float frequencyPenalty = 1.0f;
};

// The JSON body: the counted entries that pass the history limit (initial-prompt entries
// always), then the fixed parameters. Every string value is escaped as one piece, so the body
// is valid JSON whatever the values hold.
QString BuildChatRequestBody(std::span<const ChatMessage> counted, const RequestSettings& settings);

// Escapes text for a JSON string value: backslash doubled, CR LF folded to LF, LF as \n,
// a double quote as \", any other character below U+0020 as \u00XX.
QString EscapeJsonValue(const QString& value);

// A float as the shortest decimal text with at most 15 significant digits: no exponent,
// no trailing zeros ("1", "0.5", "0").
QString FormatRequestFloat(float value);

// Picks the string under `key` of choices[0].delta from one received line; returns
// kNotFoundText for anything that is no "data:{" event and kEndOfText for an event whose
// delta lacks a string under the key. Double quotes in the value become apostrophes.
QString ExtractDeltaField(const QString& key, const QString& line);

}  // namespace ChatExchange
