// What the engine's tests share: running the reference script, which makes the random models
// and states in the test's temporary folder and computes reference logits, and reading logits.
#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>
#include <cmath>
#include <cstring>
#include <vector>

namespace enginetest {

// Runs reference.py with Debian's Python (which has NumPy); fails the test on an error.
inline bool RunReference(const QStringList& args) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(ENGINE_TEST_PYTHON),
                  QStringList{QStringLiteral(ENGINE_REFERENCE_SCRIPT)} + args);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        qWarning("reference.py %s failed: %s", qPrintable(args.join(u' ')), process.readAll().constData());
        return false;
    }
    return true;
}

inline std::vector<float> ReadLogits(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = file.readAll();
    std::vector<float> values(static_cast<std::size_t>(bytes.size()) / 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint32_t bits = 0;
        for (int b = 3; b >= 0; --b)
            bits = (bits << 8) | static_cast<std::uint8_t>(bytes[static_cast<qsizetype>(i * 4) + b]);
        std::memcpy(&values[i], &bits, 4);
    }
    return values;
}

// The largest difference relative to the reference's largest magnitude.
inline double RelativeError(const std::vector<float>& got, const std::vector<float>& reference) {
    double worst = 0, scale = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        worst = std::max(worst, std::fabs(static_cast<double>(got[i]) - reference[i]));
        scale = std::max(scale, std::fabs(static_cast<double>(reference[i])));
    }
    return worst / scale;
}

inline double Cosine(const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += static_cast<double>(a[i]) * b[i];
        na += static_cast<double>(a[i]) * a[i];
        nb += static_cast<double>(b[i]) * b[i];
    }
    return dot / std::sqrt(na * nb);
}

inline std::size_t ArgMax(const std::vector<float>& values) {
    return static_cast<std::size_t>(std::max_element(values.begin(), values.end()) - values.begin());
}

inline QString TokensText(const std::vector<int>& tokens) {
    QStringList parts;
    for (int t : tokens) parts << QString::number(t);
    return parts.join(u',');
}

}  // namespace enginetest
