#pragma once

// What the benchmark programs share: order statistics of measured values, the word that says
// whether a target was met, the process's own memory figures, and a dialog presenter that keeps
// boxes out of a measurement.

#include <QStringList>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "platform/DialogPresenter.h"

namespace Bench {

// Nearest-rank percentile (p in 0..100); NaN for no values.
inline double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return std::nan("");
    std::sort(v.begin(), v.end());
    const auto rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
    return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

// The middle value (the mean of the two middle ones for an even count); NaN for no values.
inline double Median(std::vector<double> v) {
    if (v.empty()) return std::nan("");
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline const char* Verdict(bool met) {
    return met ? "met" : "MISSED";
}

template <typename Rep, typename Period>
double Millis(std::chrono::duration<Rep, Period> d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

template <typename Rep, typename Period>
double Micros(std::chrono::duration<Rep, Period> d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"), or -1 where there is none.
inline long long StatusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ':';
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size()));
    }
    return -1;
}

// Records boxes instead of showing them while it lives: a modal box would stall the
// measurement, and the table stays readable.
class QuietDialogs : public Platform::DialogPresenter {
public:
    QuietDialogs() { Platform::SetDialogs(this); }
    ~QuietDialogs() override { Platform::SetDialogs(nullptr); }
    QuietDialogs(const QuietDialogs&) = delete;
    QuietDialogs& operator=(const QuietDialogs&) = delete;
    void ShowMessage(const QString& title, const QString& text, Platform::DialogIcon) override {
        messages << title + QStringLiteral(": ") + text;
    }
    bool AskYesNo(const QString& title, const QString& text) override {
        messages << title + QStringLiteral(": ") + text;
        return false;
    }
    QStringList messages;
};

}  // namespace Bench
