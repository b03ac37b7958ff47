#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QString>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The pieces of a chat answered by the engine that need no model: the prompt in the World
// chat format, the sampling of the next token, and the end of a reply.
namespace EnginePrompt {

// The app's messages as a World chat prompt: "User: …" and "Assistant: …" turns separated by a
// blank line, ending with "Assistant:" for the model to go on from. Line breaks become LF; a
// blank line inside a message becomes one line feed (a blank line ends a turn), and line feeds
// at a message's ends are dropped; nothing else changes. Messages of other roles, and those that are not
// objects with a string content, are left out.
QString Format(const QJsonArray& messages);

// A reply the model generated (its bytes after "Assistant:") as the next prompt holds it once
// the app sends it back: " turned into ' (the app keeps replies so), CR LF and CR as LF, and a
// blank line inside as one line feed, as Format() does; a blank line at the end (the reply's
// end, which the model saw) stays.
std::string AsSentBack(std::string replyBytes);

}  // namespace EnginePrompt

// Sampling settings of one chat request, as the app sends them.
struct SamplingSettings {
    float temperature = 1.0f;
    float topP = 0.5f;
    float presencePenalty = 0.0f;
    float frequencyPenalty = 1.0f;
    int maxTokens = 400;
};

// Chooses the next token from the logits: the penalties lower the logits of tokens already in
// the reply (presence once, frequency per occurrence, both by a count that halves every 200
// tokens), then the temperature and the nucleus (top_p) decide. A temperature of 0 or below
// takes the most likely token.
class TokenSampler {
public:
    TokenSampler(const SamplingSettings& settings, std::uint64_t seed);

    int Next(std::vector<float>& logits);
    // Counts a token that was chosen (or forced) for the penalties, after decaying the earlier
    // counts by one token's share of the half-life.
    void Count(int token);
    // The decayed count of a token; 0 for one never chosen.
    float Occurrences(int token) const;

    static constexpr float kHalfLifeTokens = 200.0f;

private:
    SamplingSettings settings_;
    std::mt19937_64 random_;
    std::vector<float> counts_;
    std::vector<int> seen_;  // tokens with a count, to decay and penalise only those
    // Reused from token to token.
    std::vector<float> probabilities_;
    std::vector<int> chosen_;
    std::vector<std::pair<float, int>> edgeBin_;
    // Counts are stored divided by scale_; multiplying scale_ by the decay decays them all.
    float scale_ = 1.0f;
};

namespace engine {
class Tokenizer;
}

// Whether bytes are UTF-8 as far as they go: every sequence well formed, the last one perhaps
// not finished yet.
bool Utf8SoFar(std::string_view bytes);

// Keeps a reply UTF-8: before each token is chosen, the tokens that would make the reply's
// bytes ill-formed are ruled out, so every piece sent is whole text and the reply the app sends
// back in the next prompt is byte for byte what the model made. A model's byte tokens can
// otherwise give bytes that no later token completes.
class Utf8Guard {
public:
    explicit Utf8Guard(const engine::Tokenizer& tokenizer);
    // Rules tokens out in logits (−∞) after a reply whose bytes so far are `reply`.
    void Mask(std::vector<float>& logits, std::string_view reply) const;
    // Rules out every token but those made of one space and then a character that is not
    // white space: the first token of a reply.
    void MaskAllButSpaced(std::vector<float>& logits) const;

private:
    const engine::Tokenizer& tokenizer_;
    std::vector<int> illFormed_;     // tokens that are not UTF-8 as far as they go, on their own
    std::vector<int> continuation_;  // tokens that begin with a continuation byte
    std::vector<bool> spaced_;       // by id: one space, then a character that is not white space
};

// Cuts a reply's bytes into pieces that can be sent, and finds its end: a blank line ends the
// reply and is not sent, so a line break is held back until the next bytes show it is not the
// start of one. A piece never ends inside a UTF-8 sequence that more bytes could complete.
class ReplyCutter {
public:
    // Adds decoded bytes; returns what can be sent now. After the end is found, nothing more.
    std::string Push(const std::string& bytes);
    // What is held back, at the end of the reply (an unfinished line break is dropped).
    std::string Finish();
    bool Ended() const { return ended_; }

private:
    std::string pending_;
    bool started_ = false;  // something has been sent: white space at the start is dropped
    bool ended_ = false;
};
