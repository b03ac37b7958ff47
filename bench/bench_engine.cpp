// The engine on a random model of the 1.6B shape (24 layers, D 2048, F 7168, V 65,536, head
// size 64), made by this program in the build folder on its first run: F16 in place, Int8 and
// NF4 quantized at load. Prints load time, generation and prefill tokens/s (chunks of 8 and 32),
// resident memory, and a memory-read probe over a buffer of the F16 weights' size on all cores,
// measured in the same run, with the ratios the targets are stated in. Speeds are the best step
// of several, taken in turns (and the medians beside them).
//   bench_engine [MODEL_PATH] [--only F16,Int8,NF4]
//   (default: engine-bench-1.6b.st in the working folder, every format)
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Model.h"

using namespace engine;

namespace {

constexpr int kLayers = 24, kDim = 2048, kHead = 64, kFfn = 7168, kVocab = 65536, kMix = 32, kDecay = 64;

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Resident memory of this process in MB, from /proc (Linux).
double ResidentMb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return -1;
}

struct Rng {
    std::uint64_t s = 0x9e3779b97f4a7c15ull;
    std::uint64_t Next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
};

// F16 bits of random values of magnitude about 2^-7 .. 2^-4 (no subnormals, no infinities).
void FillHalves(std::vector<std::uint16_t>& out, Rng& rng) {
    for (std::size_t i = 0; i < out.size(); i += 4) {
        const std::uint64_t r = rng.Next();
        for (std::size_t k = 0; k < 4 && i + k < out.size(); ++k) {
            const auto bits = static_cast<std::uint16_t>(r >> (16 * k));
            out[i + k] = static_cast<std::uint16_t>((bits & 0x83ff) | ((8u + ((bits >> 10) & 3u)) << 10));
        }
    }
}

std::uint16_t Half(float value) {
    // Exact enough for the few vectors written as constants: values of the form m * 2^e.
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    const std::uint32_t sign = (bits >> 16) & 0x8000;
    const int exponent = static_cast<int>((bits >> 23) & 0xff) - 127 + 15;
    if (value == 0 || exponent <= 0) return static_cast<std::uint16_t>(sign);
    return static_cast<std::uint16_t>(sign | (static_cast<std::uint32_t>(exponent) << 10) |
                                      ((bits >> 13) & 0x3ff));
}

bool WriteModel(const QString& path) {
    struct Tensor {
        std::string name;
        std::vector<std::int64_t> shape;
        float constant;  // 0: random; otherwise every element
    };
    std::vector<Tensor> tensors;
    const std::int64_t D = kDim, F = kFfn;
    tensors.push_back({"emb.weight", {kVocab, D}, 0});
    tensors.push_back({"blocks.0.ln0.weight", {D}, 1});
    tensors.push_back({"blocks.0.ln0.bias", {D}, 0.0625f});
    for (int i = 0; i < kLayers; ++i) {
        const std::string p = "blocks." + std::to_string(i) + ".";
        for (const char* ln : {"ln1", "ln2"}) {
            tensors.push_back({p + ln + ".weight", {D}, 1});
            tensors.push_back({p + ln + ".bias", {D}, 0.0625f});
        }
        for (const char* m : {"x", "w", "k", "v", "r", "g"})
            tensors.push_back({p + "att.time_maa_" + m, {1, 1, D}, 0.5f});
        tensors.push_back({p + "att.time_maa_w1", {D, 5 * kMix}, 0});
        tensors.push_back({p + "att.time_maa_w2", {5, kMix, D}, 0});
        tensors.push_back({p + "att.time_decay", {1, 1, D}, -2});
        tensors.push_back({p + "att.time_decay_w1", {D, kDecay}, 0});
        tensors.push_back({p + "att.time_decay_w2", {kDecay, D}, 0});
        tensors.push_back({p + "att.time_faaaa", {kDim / kHead, kHead}, 0.25f});
        for (const char* m : {"receptance", "key", "value", "gate", "output"})
            tensors.push_back({p + "att." + m + ".weight", {D, D}, 0});
        tensors.push_back({p + "att.ln_x.weight", {D}, 1});
        tensors.push_back({p + "att.ln_x.bias", {D}, 0.0625f});
        tensors.push_back({p + "ffn.time_maa_k", {1, 1, D}, 0.5f});
        tensors.push_back({p + "ffn.time_maa_r", {1, 1, D}, 0.5f});
        tensors.push_back({p + "ffn.key.weight", {F, D}, 0});
        tensors.push_back({p + "ffn.receptance.weight", {D, D}, 0});
        tensors.push_back({p + "ffn.value.weight", {D, F}, 0});
    }
    tensors.push_back({"ln_out.weight", {D}, 1});
    tensors.push_back({"ln_out.bias", {D}, 0.0625f});
    tensors.push_back({"head.weight", {kVocab, D}, 0});

    QJsonObject header;
    std::int64_t offset = 0;
    for (const Tensor& t : tensors) {
        std::int64_t elements = 1;
        QJsonArray shape;
        for (std::int64_t d : t.shape) {
            elements *= d;
            shape.append(static_cast<double>(d));
        }
        header.insert(QString::fromStdString(t.name),
                      QJsonObject{{QStringLiteral("dtype"), QStringLiteral("F16")},
                                  {QStringLiteral("shape"), shape},
                                  {QStringLiteral("data_offsets"),
                                   QJsonArray{static_cast<double>(offset),
                                              static_cast<double>(offset + elements * 2)}}});
        offset += elements * 2;
    }
    QByteArray text = QJsonDocument(header).toJson(QJsonDocument::Compact);
    while (text.size() % 8 != 0) text += ' ';
    const QString partial = path + QStringLiteral(".part");
    QFile file(partial);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    QByteArray length(8, 0);
    for (int i = 0; i < 8; ++i)
        length[i] = static_cast<char>((static_cast<quint64>(text.size()) >> (8 * i)) & 0xff);
    file.write(length);
    file.write(text);
    Rng rng;
    std::vector<std::uint16_t> buffer;
    for (const Tensor& t : tensors) {
        std::int64_t elements = 1;
        for (std::int64_t d : t.shape) elements *= d;
        for (std::int64_t done = 0; done < elements;) {
            const std::int64_t n = std::min<std::int64_t>(elements - done, 1 << 24);
            buffer.resize(static_cast<std::size_t>(n));
            if (t.constant == 0) {
                FillHalves(buffer, rng);
            } else {
                std::fill(buffer.begin(), buffer.end(), Half(t.constant));
            }
            const qint64 bytes = n * 2;
            if (file.write(reinterpret_cast<const char*>(buffer.data()), bytes) != bytes) return false;
            done += n;
        }
    }
    file.close();
    QFile::remove(path);
    return QFile::rename(partial, path);
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define PROBE_AVX2 1
// Sums 32-byte lines with four accumulators: the widest loads the engine's kernels use.
__attribute__((target("avx2"))) std::uint64_t SumAvx2(const std::uint64_t* data, std::size_t begin,
                                                      std::size_t end) {
    __m256i s0 = _mm256_setzero_si256(), s1 = _mm256_setzero_si256();
    __m256i s2 = _mm256_setzero_si256(), s3 = _mm256_setzero_si256();
    std::size_t i = begin;
    for (; i + 16 <= end; i += 16) {
        s0 = _mm256_add_epi64(s0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i)));
        s1 = _mm256_add_epi64(s1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 4)));
        s2 = _mm256_add_epi64(s2, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 8)));
        s3 = _mm256_add_epi64(s3, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 12)));
    }
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes),
                       _mm256_add_epi64(_mm256_add_epi64(s0, s1), _mm256_add_epi64(s2, s3)));
    std::uint64_t sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    for (; i < end; ++i) sum += data[i];
    return sum;
}
#endif

std::uint64_t SumPortable(const std::uint64_t* data, std::size_t begin, std::size_t end) {
    std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    std::size_t i = begin;
    for (; i + 4 <= end; i += 4) {
        s0 += data[i];
        s1 += data[i + 1];
        s2 += data[i + 2];
        s3 += data[i + 3];
    }
    for (; i < end; ++i) s0 += data[i];
    return s0 + s1 + s2 + s3;
}

// Bytes per second that all cores together read from a buffer of the given size: each thread
// sums its share; the best of several passes.
double ProbeBytesPerSecond(std::size_t bytes, int threads) {
    const std::size_t count = bytes / sizeof(std::uint64_t);
    std::vector<std::uint64_t> buffer(count);
    for (std::size_t i = 0; i < count; ++i) buffer[i] = i;
    double best = 0;
    std::atomic<std::uint64_t> sink{0};
    for (int pass = 0; pass < 5; ++pass) {
        const double start = Now();
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                const std::size_t begin =
                    count * static_cast<std::size_t>(t) / static_cast<std::size_t>(threads);
                const std::size_t end =
                    count * static_cast<std::size_t>(t + 1) / static_cast<std::size_t>(threads);
#ifdef PROBE_AVX2
                sink += Avx2Available() ? SumAvx2(buffer.data(), begin, end)
                                        : SumPortable(buffer.data(), begin, end);
#else
                sink += SumPortable(buffer.data(), begin, end);
#endif
            });
        }
        for (std::thread& w : workers) w.join();
        best = std::max(best, static_cast<double>(count * sizeof(std::uint64_t)) / (Now() - start));
    }
    std::printf("  (probe checksum %llu)\n", static_cast<unsigned long long>(sink.load() % 1000));
    return best;
}

struct Figures {
    double load = 0, generation = 0, generationMedian = 0, prefill8 = 0, prefill32 = 0, rss = 0;
    std::size_t weightBytes = 0;
};

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Generation is timed token by token and prefill chunk by chunk, in rounds that take one of
// each, so that both see the same load from other work on this shared machine; the best time of
// each stands for the engine (other work only ever makes a step slower), the median is shown
// beside it.
bool Measure(const QString& path, QuantType quant, Figures& f) {
    LoadOptions options;
    options.quant = quant;
    QString error;
    const double start = Now();
    std::unique_ptr<Model> model = Model::Load(path, options, error);
    f.load = Now() - start;
    if (!model) {
        std::printf("problem: %s\n", qPrintable(error));
        return false;
    }
    f.weightBytes = model->WeightBytes();
    std::vector<float> logits(static_cast<std::size_t>(model->Sizes().vocab));
    State state = model->NewState();
    // Warm-up: the first pass brings the mapped pages in.
    model->Forward(state, {1, 2}, logits.data());
    std::vector<double> steps, chunk8, chunk32;
    int token = 3;
    for (int round = 0; round < 8; ++round) {
        model->SetChunk(1);
        double t0 = Now();
        model->Forward(state, {token}, logits.data());
        steps.push_back(Now() - t0);
        token = static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
        for (int chunk : {8, 32}) {
            std::vector<int> prompt;
            for (int k = 0; k < chunk; ++k) prompt.push_back(((round * chunk + k) * 7919 + 11) % kVocab);
            model->SetChunk(chunk);
            State fresh = model->NewState();
            t0 = Now();
            model->Forward(fresh, prompt, logits.data());
            (chunk == 8 ? chunk8 : chunk32).push_back((Now() - t0) / chunk);
        }
    }
    f.generation = 1.0 / *std::min_element(steps.begin(), steps.end());
    f.generationMedian = 1.0 / Median(steps);
    f.prefill8 = 1.0 / *std::min_element(chunk8.begin(), chunk8.end());
    f.prefill32 = 1.0 / *std::min_element(chunk32.begin(), chunk32.end());
    std::printf("  medians: generation %.2f tok/s, chunk 8 %.2f tok/s, chunk 32 %.2f tok/s\n",
                f.generationMedian, 1.0 / Median(chunk8), 1.0 / Median(chunk32));
    f.rss = ResidentMb();
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QString path = QStringLiteral("engine-bench-1.6b.st");
    QStringList only;  // formats to measure; empty: all
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == QLatin1String("--only") && i + 1 < argc)
            only = QString::fromLocal8Bit(argv[++i]).split(QLatin1Char(','));
        else
            path = arg;
    }
    const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::printf("engine bench: %d layers, D %d, F %d, V %d, head size %d; %d threads; kernels: %s\n", kLayers,
                kDim, kFfn, kVocab, kHead, threads,
                VnniAvailable()   ? "AVX-512 VNNI for Int8 and NF4, AVX2/FMA/F16C for the rest"
                : Avx2Available() ? "AVX2/FMA/F16C"
                                  : "portable");
    if (!QFileInfo::exists(path)) {
        std::printf("writing the random model %s ...\n", qPrintable(path));
        std::fflush(stdout);
        const double start = Now();
        if (!WriteModel(path)) {
            std::printf("problem: could not write %s\n", qPrintable(path));
            return 1;
        }
        std::printf("  written in %.1f s\n", Now() - start);
    }
    std::printf("model file: %.0f MB\n", static_cast<double>(QFileInfo(path).size()) / 1e6);
    std::printf("resident memory before loading: %.0f MB\n", ResidentMb());

    const QuantType types[] = {QuantType::None, QuantType::Int8, QuantType::NF4};
    Figures figures[3];
    bool measured[3] = {};
    const char* names[3] = {"F16", "Int8", "NF4"};
    for (int i = 0; i < 3; ++i) {
        if (!only.isEmpty() && !only.contains(QLatin1String(names[i]), Qt::CaseInsensitive)) continue;
        measured[i] = true;
        std::printf("measuring %s ...\n", i == 0 ? "F16" : QuantTypeName(types[i]));
        std::fflush(stdout);
        if (!Measure(path, types[i], figures[i])) return 1;
    }
    // The probe reads a buffer of the F16 weights' size: the model file less its header.
    const std::size_t probeBytes = static_cast<std::size_t>(QFileInfo(path).size()) & ~std::size_t{4095};
    std::printf("measuring the memory-read probe over %.0f MB ...\n", static_cast<double>(probeBytes) / 1e6);
    const double probe = ProbeBytesPerSecond(probeBytes, threads);
    std::printf("probe: %.2f GB/s\n\n", probe / 1e9);

    for (int i = 0; i < 3; ++i) {
        if (!measured[i]) continue;
        const Figures& f = figures[i];
        const char* name = i == 0 ? "F16" : QuantTypeName(types[i]);
        const double weightsMb = static_cast<double>(f.weightBytes) / 1e6;
        const double readRatio = f.generation * static_cast<double>(f.weightBytes) / probe;
        const double rssLimit = 1.15 * weightsMb + 300;
        std::printf("%s: weights %.0f MB, load %.2f s\n", name, weightsMb, f.load);
        std::printf("%s: generation %.2f tok/s, reads %.2f GB/s, ratio to probe %.2f (target >= 0.7)\n", name,
                    f.generation, f.generation * static_cast<double>(f.weightBytes) / 1e9, readRatio);
        std::printf("%s: generation median %.2f tok/s, ratio to probe %.2f\n", name, f.generationMedian,
                    f.generationMedian * static_cast<double>(f.weightBytes) / probe);
        std::printf(
            "%s: prefill chunk 8 %.2f tok/s (%.2f x generation), chunk 32 %.2f tok/s (%.2f x generation) "
            "(target >= 4)\n",
            name, f.prefill8, f.prefill8 / f.generation, f.prefill32, f.prefill32 / f.generation);
        std::printf(
            "%s: resident memory %.0f MB, limit 1.15 x weights + 300 = %.0f MB, ratio %.2f (target <= 1)\n",
            name, f.rss, rssLimit, f.rss / rssLimit);
    }
    return 0;
}
