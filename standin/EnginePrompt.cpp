#include "EnginePrompt.h"

#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "Tokenizer.h"

namespace EnginePrompt {

namespace {

// One message's text as a turn can hold it.
QString TurnText(QString text) {
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(u'\r', u'\n');
    static const QRegularExpression blankLines(QStringLiteral("\n[ \t]*\n[ \t\n]*"));
    text.replace(blankLines, QStringLiteral("\n"));
    return text.trimmed();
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

}  // namespace EnginePrompt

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
    // The model's token 0 ends a text; it stays a candidate like any other.
    if (settings_.temperature <= 0.0f) {
        return static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    }
    // Probabilities at the temperature, the most likely first.
    const float top = *std::max_element(logits.begin(), logits.end());
    std::vector<std::pair<float, int>> p;
    p.reserve(logits.size());
    double sum = 0;
    for (int t = 0; t < vocab; ++t) {
        const float e = std::exp((logits[static_cast<std::size_t>(t)] - top) / settings_.temperature);
        if (e <= 0.0f) continue;
        p.emplace_back(e, t);
        sum += e;
    }
    std::sort(p.begin(), p.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // The smallest set of the most likely tokens whose probability reaches top_p.
    const double nucleus = std::clamp(static_cast<double>(settings_.topP), 0.0, 1.0) * sum;
    double kept = 0;
    std::size_t n = 0;
    while (n < p.size()) {
        kept += p[n].first;
        ++n;
        if (kept >= nucleus) break;
    }
    std::uniform_real_distribution<double> uniform(0.0, kept);
    double r = uniform(random_);
    for (std::size_t i = 0; i < n; ++i) {
        r -= p[i].first;
        if (r <= 0) return p[i].second;
    }
    return p[n - 1].second;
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
