// Regenerates the run-time picture and sound files of the character from our own drawing code:
//   make_assets OUTPUT_DIR   (writes 1.png, 2.png and voice.wav)
// 1.png is the mouth closed, 2.png the mouth open; both at twice the 217-pixel display size so
// they stay crisp on HiDPI screens. voice.wav is a short synthesised blip.
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <cmath>
#include <cstdio>
#include <vector>

#include "mainform/Pictures.h"

namespace {

bool WriteFrame(const QString& path, bool mouthOpen) {
    constexpr int kSide = 434;
    QImage image(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    Pictures::Character(p, QSizeF(kSide, kSide), mouthOpen);
    p.end();
    return image.save(path, "PNG");
}

// A 90 ms rising blip, 16-bit mono PCM at 22,050 Hz, with a soft attack and decay.
bool WriteVoice(const QString& path) {
    constexpr int kRate = 22050;
    constexpr int kSamples = kRate * 90 / 1000;
    std::vector<qint16> pcm(kSamples);
    double phase = 0;
    for (int i = 0; i < kSamples; ++i) {
        const double t = static_cast<double>(i) / kSamples;
        const double frequency = 740 + 520 * t;
        phase += 2 * M_PI * frequency / kRate;
        const double envelope = std::min(1.0, t * 12) * std::pow(1 - t, 2.2);
        const double wave = std::sin(phase) + 0.25 * std::sin(2 * phase);
        pcm[static_cast<size_t>(i)] = static_cast<qint16>(wave * envelope * 0.45 * 32767 / 1.25);
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    QDataStream out(&file);
    out.setByteOrder(QDataStream::LittleEndian);
    const quint32 dataBytes = kSamples * 2;
    out.writeRawData("RIFF", 4);
    out << quint32(36 + dataBytes);
    out.writeRawData("WAVEfmt ", 8);
    out << quint32(16) << quint16(1) << quint16(1) << quint32(kRate) << quint32(kRate * 2) << quint16(2)
        << quint16(16);
    out.writeRawData("data", 4);
    out << dataBytes;
    for (qint16 sample : pcm) out << sample;
    return out.status() == QDataStream::Ok;
}

}  // namespace

int main(int argc, char* argv[]) {
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_assets OUTPUT_DIR\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    QDir().mkpath(out.path());
    const bool ok = WriteFrame(out.filePath(QStringLiteral("1.png")), false) &&
                    WriteFrame(out.filePath(QStringLiteral("2.png")), true) &&
                    WriteVoice(out.filePath(QStringLiteral("voice.wav")));
    std::printf("%s\n", ok ? "written" : "failed");
    return ok ? 0 : 1;
}
