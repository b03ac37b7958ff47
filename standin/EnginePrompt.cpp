#include "EnginePrompt.h"

#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Tokenizer.h"

namespace EnginePrompt {

namespace {

// One message's text as a turn can hold it: LF line breaks, no blank line (two line feeds in a
// row end a turn), none at either end. Nothing else changes, so a reply the engine made comes
// back byte for byte and its kept state still fits.
QString LineBreaks(QString text) {
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(u'\r', u'\n');
    static const QRegularExpression blankLines(QStringLiteral("\n\n+"));
    text.replace(blankLines, QStringLiteral("\n"));
    return text;
}

QString TurnText(QString text) {
    text = LineBreaks(std::move(text));
    qsizetype first = 0;
    while (first < text.size() && text[first] == u'\n') ++first;
    qsizetype end = text.size();
    while (end > first && text[end - 1] == u'\n') --end;
    return text.mid(first, end - first);
}

}  // namespace

QString Format(const QJsonArray& messages) {
    QString prompt;
    for (const QJsonValue& value : messages) {
        const QJsonObject message = value.toObject();
        const QJsonValue content = message.value(QLatin1String("content"));
        const QString role = message.value(QLatin1String("role")).toString();
        if (!content.isString()) continue;
        QString label;
        if (role == u"user") {
            label = QStringLiteral("User");
        } else if (role == u"assistant") {
            label = QStringLiteral("Assistant");
        } else {
            continue;
        }
        prompt += label + QStringLiteral(": ") + TurnText(content.toString()) + QStringLiteral("\n\n");
    }
    return prompt + QStringLiteral("Assistant:");
}

std::string AsSentBack(std::string replyBytes) {
    std::replace(replyBytes.begin(), replyBytes.end(), '"', '\'');
    const bool endsWithBlankLine =
        replyBytes.size() >= 2 && replyBytes.compare(replyBytes.size() - 2, 2, "\n\n") == 0;
    if (endsWithBlankLine) replyBytes.resize(replyBytes.size() - 2);
    const QByteArray body =
        LineBreaks(QString::fromUtf8(replyBytes.data(), static_cast<qsizetype>(replyBytes.size()))).toUtf8();
    std::string out(body.constData(), static_cast<std::size_t>(body.size()));
    if (endsWithBlankLine) out += "\n\n";
    return out;
}

}  // namespace EnginePrompt

namespace {

// e^x for x in [-20, 0], within 1.3 parts in a million, without a library call so that a loop
// over the vocabulary vectorises: 2^(x log2 e) as a whole power of two (put into the exponent
// bits) times 2^fraction (a polynomial).
inline float ExpNotAbove0(float x) {
    const float y = x * 1.44269504f;
    const int whole = static_cast<int>(y + 32.0f) - 32;  // floor(y): y + 32 is positive
    const float f = y - static_cast<float>(whole);       // in [0, 1)
    // 2^f = e^(f ln 2), its Taylor series to the 7th power (error below 2e-6).
    const float z = f * 0.69314718f;
    const float poly =
        1.0f +
        z * (1.0f +
             z * (0.5f + z * (1.0f / 6 +
                              z * (1.0f / 24 + z * (1.0f / 120 + z * (1.0f / 720 + z * (1.0f / 5040)))))));
    const std::uint32_t bits = static_cast<std::uint32_t>(whole + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, 4);
    return poly * scale;
}

#if defined(__SSE2__)
// The same, four at a time.
inline __m128 ExpNotAbove0(__m128 x) {
    const __m128 y = _mm_mul_ps(x, _mm_set1_ps(1.44269504f));
    const __m128i whole =
        _mm_sub_epi32(_mm_cvttps_epi32(_mm_add_ps(y, _mm_set1_ps(32.0f))), _mm_set1_epi32(32));
    const __m128 f = _mm_sub_ps(y, _mm_cvtepi32_ps(whole));
    const __m128 z = _mm_mul_ps(f, _mm_set1_ps(0.69314718f));
    const float coefficients[] = {1.0f / 5040, 1.0f / 720, 1.0f / 120, 1.0f / 24, 1.0f / 6, 0.5f, 1.0f, 1.0f};
    __m128 poly = _mm_set1_ps(coefficients[0]);
    for (int i = 1; i < 8; ++i) poly = _mm_add_ps(_mm_mul_ps(poly, z), _mm_set1_ps(coefficients[i]));
    const __m128 scale = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(whole, _mm_set1_epi32(127)), 23));
    return _mm_mul_ps(poly, scale);
}
#endif

}  // namespace

TokenSampler::TokenSampler(const SamplingSettings& settings, std::uint64_t seed)
    : settings_(settings), random_(seed) {}

float TokenSampler::Occurrences(int token) const {
    if (token < 0 || static_cast<std::size_t>(token) >= counts_.size()) return 0.0f;
    return counts_[static_cast<std::size_t>(token)] * scale_;
}

void TokenSampler::Count(int token) {
    if (token < 0) return;
    scale_ *= std::exp2(-1.0f / kHalfLifeTokens);
    // Rescaled before the stored counts grow out of float range.
    if (scale_ < 1e-20f) {
        for (int t : seen_) counts_[static_cast<std::size_t>(t)] *= scale_;
        scale_ = 1.0f;
    }
    if (static_cast<std::size_t>(token) >= counts_.size())
        counts_.resize(static_cast<std::size_t>(token) + 1, 0.0f);
    float& count = counts_[static_cast<std::size_t>(token)];
    if (count == 0.0f) seen_.push_back(token);
    count += 1.0f / scale_;
}

int TokenSampler::Next(std::vector<float>& logits) {
    const int vocab = static_cast<int>(logits.size());
    for (int t : seen_) {
        if (t >= vocab) continue;
        const float n = Occurrences(t);
        logits[static_cast<std::size_t>(t)] -= settings_.presencePenalty + settings_.frequencyPenalty * n;
    }
    // The model's token 0 ends a text; it stays a candidate like any other. With every token
    // ruled out there is nothing to say: the text ends.
    const float best = *std::max_element(logits.begin(), logits.end());
    if (!(best > -std::numeric_limits<float>::infinity())) return 0;
    if (settings_.temperature <= 0.0f) {
        return static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    }
    // Probabilities at the temperature, relative to the best token's. Tokens ten million times
    // less likely than the best are left out: all of them together weigh less than a hundredth
    // of it.
    const float top = best;
    const float inverseTemperature = 1.0f / settings_.temperature;
    std::vector<float>& p = probabilities_;
    p.resize(logits.size());
    std::size_t t0 = 0;
#if defined(__SSE2__)
    // Four at a time, the same operations in the same order as the loop below.
    for (; t0 + 4 <= logits.size(); t0 += 4) {
        const __m128 x = _mm_max_ps(_mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(logits.data() + t0), _mm_set1_ps(top)),
                                               _mm_set1_ps(inverseTemperature)),
                                    _mm_set1_ps(-20.0f));
        const __m128 e = _mm_min_ps(ExpNotAbove0(x), _mm_set1_ps(1.0f));
        _mm_storeu_ps(p.data() + t0, _mm_and_ps(_mm_cmpge_ps(e, _mm_set1_ps(1e-7f)), e));
    }
#endif
    for (std::size_t t = t0; t < logits.size(); ++t) {
        const float e = ExpNotAbove0(std::max((logits[t] - top) * inverseTemperature, -20.0f));
        // (At most 1: the bins below count down from 1.0's bits.)
        p[t] = e >= 1e-7f ? std::min(e, 1.0f) : 0.0f;
    }
    // The smallest set of the most likely tokens whose probability reaches top_p, without
    // sorting the vocabulary (a flat distribution has tens of thousands of candidates): the
    // candidates go into 16 bins per halving of probability, by their float bits; whole bins
    // are taken from the most likely down, and only the bin where top_p is reached is sorted.
    constexpr int kBins = 24 * 16 + 1;
    const auto binOf = [](float e) {
        std::uint32_t bits;
        std::memcpy(&bits, &e, 4);
        return static_cast<int>((0x3f800000u - bits) >> 19);
    };
    double mass[kBins] = {};
    double sum = 0;
    for (float e : p) {
        if (e == 0.0f) continue;
        mass[binOf(e)] += e;
        sum += e;
    }
    const double nucleus = std::clamp(static_cast<double>(settings_.topP), 0.0, 1.0) * sum;
    double kept = 0;
    int edge = 0;  // the bin where the nucleus ends
    while (edge + 1 < kBins && kept + mass[edge] < nucleus) kept += mass[edge++];
    std::vector<int>& chosen = chosen_;
    std::vector<std::pair<float, int>>& edgeBin = edgeBin_;
    chosen.clear();
    edgeBin.clear();
    for (std::size_t t = 0; t < p.size(); ++t) {
        if (p[t] == 0.0f) continue;
        const int bin = binOf(p[t]);
        if (bin < edge) {
            chosen.push_back(static_cast<int>(t));
        } else if (bin == edge) {
            edgeBin.emplace_back(p[t], static_cast<int>(t));
        }
    }
    // In the edge bin, the fewest most likely: split around the median, keep the upper half
    // whole when it does not reach top_p, look into it when it does.
    const auto more = [](const auto& x, const auto& y) {
        return x.first > y.first || (x.first == y.first && x.second < y.second);
    };
    auto first = edgeBin.begin(), last = edgeBin.end();  // the last one taken is in [first, last)
    while (last - first > 1) {
        const auto middle = first + (last - first) / 2;
        std::nth_element(first, middle, last, more);
        double upper = 0;
        for (auto it = first; it != middle; ++it) upper += it->first;
        if (kept + upper >= nucleus) {
            last = middle;
        } else {
            kept += upper;
            first = middle;
        }
    }
    if (first != edgeBin.end()) {
        kept += first->first;
        ++first;
    }
    for (auto it = edgeBin.begin(); it != first; ++it) chosen.push_back(it->second);
    std::uniform_real_distribution<double> uniform(0.0, kept);
    double r = uniform(random_);
    for (int t : chosen) {
        r -= p[static_cast<std::size_t>(t)];
        if (r <= 0) return t;
    }
    return chosen.back();
}

bool Utf8SoFar(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        int more = 0;
        unsigned char low = 0x80, high = 0xBF;  // the range of the byte after the first
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            more = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            more = 2;
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED) high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            more = 3;
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        for (int k = 1; k <= more; ++k) {
            if (i + static_cast<std::size_t>(k) >= bytes.size()) return true;  // not finished yet
            const auto c = static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)]);
            if (k == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return false;
        }
        i += static_cast<std::size_t>(more) + 1;
    }
    return true;
}

Utf8Guard::Utf8Guard(const engine::Tokenizer& tokenizer)
    : tokenizer_(tokenizer), spaced_(static_cast<std::size_t>(tokenizer.IdLimit()), false) {
    for (int t = 1; t < tokenizer.IdLimit(); ++t) {
        const std::string& bytes = tokenizer.TokenBytes(t);
        if (bytes.empty()) continue;
        spaced_[static_cast<std::size_t>(t)] =
            bytes.size() >= 2 && bytes[0] == ' ' &&
            std::string_view(" \t\r\n").find(bytes[1]) == std::string_view::npos && Utf8SoFar(bytes);
        if (!Utf8SoFar(bytes)) illFormed_.push_back(t);
        if ((static_cast<unsigned char>(bytes[0]) & 0xC0) == 0x80) continuation_.push_back(t);
    }
}

void Utf8Guard::Mask(std::vector<float>& logits, std::string_view reply) const {
    const float never = -std::numeric_limits<float>::infinity();
    const std::size_t whole = engine::CompleteUtf8Prefix(reply);
    if (whole == reply.size()) {
        for (int t : illFormed_)
            if (static_cast<std::size_t>(t) < logits.size()) logits[static_cast<std::size_t>(t)] = never;
        return;
    }
    // A character is not finished: only a token that goes on with it can follow.
    const std::string open(reply.substr(whole));
    std::vector<float> kept;
    std::vector<int> allowed;
    for (int t : continuation_) {
        if (static_cast<std::size_t>(t) < logits.size() && Utf8SoFar(open + tokenizer_.TokenBytes(t))) {
            allowed.push_back(t);
            kept.push_back(logits[static_cast<std::size_t>(t)]);
        }
    }
    std::fill(logits.begin(), logits.end(), never);
    for (std::size_t i = 0; i < allowed.size(); ++i) logits[static_cast<std::size_t>(allowed[i])] = kept[i];
}

void Utf8Guard::MaskAllButSpaced(std::vector<float>& logits) const {
    const float never = -std::numeric_limits<float>::infinity();
    for (std::size_t t = 0; t < logits.size(); ++t)
        if (t >= spaced_.size() || !spaced_[t]) logits[t] = never;
}

std::string ReplyCutter::Push(const std::string& bytes) {
    if (ended_) return {};
    pending_ += bytes;
    if (!started_) {
        // The model answers "Assistant:" with a space first; white space before the reply's
        // first character is not part of it.
        const std::size_t first = pending_.find_first_not_of(" \t\r\n");
        if (first == std::string::npos) {
            // Only white space so far: a blank line here ends an empty reply.
            if (pending_.find("\n\n") != std::string::npos) ended_ = true;
            pending_.clear();
            return {};
        }
        pending_.erase(0, first);
    }
    const std::size_t blank = pending_.find("\n\n");
    if (blank != std::string::npos) {
        ended_ = true;
        std::string out = pending_.substr(0, blank);
        pending_.clear();
        started_ = started_ || !out.empty();
        return out;
    }
    // A line break at the end may be the first half of a blank line.
    std::size_t ready = pending_.size();
    if (ready > 0 && pending_[ready - 1] == '\n') --ready;
    ready = engine::CompleteUtf8Prefix(std::string_view(pending_).substr(0, ready));
    std::string out = pending_.substr(0, ready);
    pending_.erase(0, ready);
    if (!out.empty()) started_ = true;
    return out;
}

std::string ReplyCutter::Finish() {
    std::string out;
    out.swap(pending_);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return ended_ ? std::string() : out;
}
