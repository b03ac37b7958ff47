// The engine on random models of the RWKV-6 1.6B shape (24 layers, D 2048, F 7168, V 65,536,
// head size 64) and the RWKV-7 1.5B shape (24 layers, D 2048, F 8192, V 65,536, head size 64,
// low ranks 96/96/64/256 for decay, a, value residual and gate), made by this program in the
// build folder on its first run: F16 in place, Int8 and NF4 quantized at load. Prints load
// time, generation and prefill tokens/s (chunks of 8 and 32, timed as inside a longer prompt:
// without the logits, which only a prompt's last chunk computes), resident memory, and a
// memory-read probe over a buffer of the RWKV-6 F16 weights' size on all cores (on ordinary
// pages and on the engine's weight memory, the faster counting), one pass in every round of
// every model so that each model is compared with the probe of its own minutes, with the
// ratios the targets are stated in, then the two generations side by side. Speeds are
// the best step of several, taken in turns (and the medians beside them).
//   bench_engine [--only 6|7] [MODEL_PATH [RWKV7_MODEL_PATH]]
// (defaults: engine-bench-1.6b.st, and engine-bench-rwkv7-1.5b.st in the same folder; --only
// measures one generation, for a quicker run).
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "Model.h"
#include "WeightMemory.h"

using namespace engine;

namespace {

constexpr int kStepsPerRound = 4;  // generated tokens (and chunks of each size) in each round
constexpr int kLayers = 24, kDim = 2048, kHead = 64, kFfn = 7168, kVocab = 65536, kMix = 32, kDecay = 64;
// RWKV-7 1.5B: F is 4 D; the low ranks as the published models of this width have them.
constexpr int kFfn7 = 8192, kDecay7 = 96, kIclr7 = 96, kValue7 = 64, kGate7 = 256;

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

struct Tensor {
    std::string name;
    std::vector<std::int64_t> shape;
    float constant;  // 0: random; otherwise every element
};

// The embedding, the layers' norms (the layers' own tensors from layerTensors) and the head.
std::vector<Tensor> ModelTensors(
    const std::function<void(const std::string&, std::vector<Tensor>&)>& layerTensors) {
    std::vector<Tensor> tensors;
    const std::int64_t D = kDim;
    tensors.push_back({"emb.weight", {kVocab, D}, 0});
    tensors.push_back({"blocks.0.ln0.weight", {D}, 1});
    tensors.push_back({"blocks.0.ln0.bias", {D}, 0.0625f});
    for (int i = 0; i < kLayers; ++i) {
        const std::string p = "blocks." + std::to_string(i) + ".";
        for (const char* ln : {"ln1", "ln2"}) {
            tensors.push_back({p + ln + ".weight", {D}, 1});
            tensors.push_back({p + ln + ".bias", {D}, 0.0625f});
        }
        tensors.push_back({p + "att.ln_x.weight", {D}, 1});
        tensors.push_back({p + "att.ln_x.bias", {D}, 0.0625f});
        layerTensors(p, tensors);
    }
    tensors.push_back({"ln_out.weight", {D}, 1});
    tensors.push_back({"ln_out.bias", {D}, 0.0625f});
    tensors.push_back({"head.weight", {kVocab, D}, 0});
    return tensors;
}

std::vector<Tensor> Rwkv6Tensors() {
    const std::int64_t D = kDim, F = kFfn;
    return ModelTensors([&](const std::string& p, std::vector<Tensor>& tensors) {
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
        tensors.push_back({p + "ffn.time_maa_k", {1, 1, D}, 0.5f});
        tensors.push_back({p + "ffn.time_maa_r", {1, 1, D}, 0.5f});
        tensors.push_back({p + "ffn.key.weight", {F, D}, 0});
        tensors.push_back({p + "ffn.receptance.weight", {D, D}, 0});
        tensors.push_back({p + "ffn.value.weight", {D, F}, 0});
    });
}

std::vector<Tensor> Rwkv7Tensors() {
    const std::int64_t D = kDim, F = kFfn7;
    return ModelTensors([&](const std::string& p, std::vector<Tensor>& tensors) {
        for (const char* m : {"r", "w", "k", "v", "a", "g"})
            tensors.push_back({p + "att.x_" + m, {1, 1, D}, 0.5f});
        const bool first = p == "blocks.0.";
        const struct {
            const char* name;
            std::int64_t rank;
            float base;
        } lowRank[] = {{"w", kDecay7, -2}, {"a", kIclr7, -1}, {"v", kValue7, 0.5f}, {"g", kGate7, 0}};
        for (const auto& part : lowRank) {
            if (part.name[0] == 'v' && first) continue;  // no value residual in layer 0
            const std::string name = p + "att." + part.name;
            if (part.base != 0) tensors.push_back({name + "0", {1, 1, D}, part.base});
            tensors.push_back({name + "1", {D, part.rank}, 0});
            tensors.push_back({name + "2", {part.rank, D}, 0});
        }
        tensors.push_back({p + "att.k_k", {1, 1, D}, 1});
        tensors.push_back({p + "att.k_a", {1, 1, D}, 0.5f});
        tensors.push_back({p + "att.r_k", {kDim / kHead, kHead}, 0.25f});
        for (const char* m : {"receptance", "key", "value", "output"})
            tensors.push_back({p + "att." + m + ".weight", {D, D}, 0});
        tensors.push_back({p + "ffn.x_k", {1, 1, D}, 0.5f});
        tensors.push_back({p + "ffn.key.weight", {F, D}, 0});
        tensors.push_back({p + "ffn.value.weight", {D, F}, 0});
    });
}

bool WriteModel(const QString& path, const std::vector<Tensor>& tensors) {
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

// The memory-read probe: all cores sum a buffer of the given size, split in equal shares, once
// per Pass(). Two buffers: one on the heap's usual pages, one on the memory the engine keeps its
// own weights in (huge pages where the system gives them, which read faster); a pass reads both
// and the faster counts. The bench runs a pass in every round of every model, so that the probe
// and the engine see the same load from other work on the machine.
class Probe {
public:
    Probe(std::size_t bytes, int threads)
        : threads_(threads), count_(bytes / sizeof(std::uint64_t)), plain_(count_), weights_(count_) {
        for (std::size_t i = 0; i < count_; ++i) plain_[i] = weights_[i] = i;
    }
    std::size_t Bytes() const { return count_ * sizeof(std::uint64_t); }
    // Bytes per second of each buffer in one pass: {heap pages, weight memory}.
    std::pair<double, double> Pass() { return {Read(plain_.data()), Read(weights_.data())}; }
    std::uint64_t Checksum() const { return sink_.load(); }

private:
    double Read(const std::uint64_t* data) {
        const double start = Now();
        std::vector<std::thread> workers;
        for (int t = 0; t < threads_; ++t) {
            workers.emplace_back([this, data, t] {
                const std::size_t begin =
                    count_ * static_cast<std::size_t>(t) / static_cast<std::size_t>(threads_);
                const std::size_t end =
                    count_ * static_cast<std::size_t>(t + 1) / static_cast<std::size_t>(threads_);
#ifdef PROBE_AVX2
                sink_ += Avx2Available() ? SumAvx2(data, begin, end) : SumPortable(data, begin, end);
#else
                sink_ += SumPortable(data, begin, end);
#endif
            });
        }
        for (std::thread& w : workers) w.join();
        return static_cast<double>(Bytes()) / (Now() - start);
    }

    int threads_;
    std::size_t count_;
    std::vector<std::uint64_t> plain_;
    WeightVector<std::uint64_t> weights_;
    std::atomic<std::uint64_t> sink_{0};
};

struct Figures {
    double load = 0, generation = 0, generationMedian = 0, prefill8 = 0, prefill32 = 0, rss = 0;
    double probePlain = 0, probeWeights = 0;  // the probe's best passes during this model's rounds
    double Probe() const { return std::max(probePlain, probeWeights); }
    std::size_t weightBytes = 0;
};

// Generation is timed token by token and prefill chunk by chunk, in rounds that take as many
// chunks of each size as tokens, so that both see the same load from other work on this shared
// machine; the best time of each stands for the engine (other work only ever makes a step
// slower), the median is shown beside it.
// The probe is made on the first model's first measurement, over a buffer of its weights' size,
// and kept for the rest; what it adds to the resident memory is taken off the model's.
struct ProbeHolder {
    std::unique_ptr<Probe> probe;
    double residentMb = 0;
};

bool Measure(const QString& path, QuantType quant, Figures& f, ProbeHolder& probe) {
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
    if (!probe.probe) {
        const double before = ResidentMb();
        std::printf("  (the memory-read probe: two buffers of %.0f MB)\n",
                    static_cast<double>(f.weightBytes) / 1e6);
        probe.probe = std::make_unique<Probe>(
            f.weightBytes, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
        probe.residentMb = ResidentMb() - before;
    }
    std::vector<double> steps, chunk8, chunk32;
    int token = 3;
    for (int round = 0; round < 8; ++round) {
        // A few tokens in a row, as a reply is generated: the first token after a prompt chunk
        // runs slower than the ones that follow it (about 10 against 15 tok/s for F16 on this
        // machine), and a lone token after each chunk would measure that rather than a reply.
        model->SetChunk(1);
        double t0 = 0;
        for (int step = 0; step < kStepsPerRound; ++step) {
            t0 = Now();
            model->Forward(state, {token}, logits.data());
            steps.push_back(Now() - t0);
            token = static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
        }
        // Chunks of a longer prompt: the engine computes the logits only after a prompt's last
        // chunk (one head pass for the whole prompt, as for one generated token). As many
        // chunks of each size as generated tokens: the best of more timings is the more likely
        // to fall in a quiet moment of this shared machine, and with fewer chunks than tokens
        // the ratio between them would lean towards generation whenever other work is running.
        for (int chunk : {8, 32}) {
            model->SetChunk(chunk);
            for (int step = 0; step < kStepsPerRound; ++step) {
                std::vector<int> prompt;
                const int first = (round * kStepsPerRound + step) * chunk;
                for (int k = 0; k < chunk; ++k) prompt.push_back(((first + k) * 7919 + 11) % kVocab);
                State fresh = model->NewState();
                t0 = Now();
                model->Forward(fresh, prompt, nullptr);
                (chunk == 8 ? chunk8 : chunk32).push_back((Now() - t0) / chunk);
            }
        }
        const auto [plain, weights] = probe.probe->Pass();
        f.probePlain = std::max(f.probePlain, plain);
        f.probeWeights = std::max(f.probeWeights, weights);
    }
    f.generation = 1.0 / *std::min_element(steps.begin(), steps.end());
    f.generationMedian = 1.0 / Bench::Median(steps);
    f.prefill8 = 1.0 / *std::min_element(chunk8.begin(), chunk8.end());
    f.prefill32 = 1.0 / *std::min_element(chunk32.begin(), chunk32.end());
    std::printf("  medians: generation %.2f tok/s, chunk 8 %.2f tok/s, chunk 32 %.2f tok/s\n",
                f.generationMedian, 1.0 / Bench::Median(chunk8), 1.0 / Bench::Median(chunk32));
    f.rss = ResidentMb() - probe.residentMb;
    return true;
}

// Writes the random model unless it is there; false, with the problem printed, when it cannot.
bool EnsureModel(const QString& path, const std::vector<Tensor>& tensors) {
    if (!QFileInfo::exists(path)) {
        std::printf("writing the random model %s ...\n", qPrintable(path));
        std::fflush(stdout);
        const double start = Now();
        if (!WriteModel(path, tensors)) {
            std::printf("problem: could not write %s\n", qPrintable(path));
            return false;
        }
        std::printf("  written in %.1f s\n", Now() - start);
    }
    std::printf("model file %s: %.0f MB\n", qPrintable(path),
                static_cast<double>(QFileInfo(path).size()) / 1e6);
    return true;
}

// The three quantizations of one model, measured one after the other; false when one fails.
bool MeasureAll(const QString& path, const char* generation, Figures (&figures)[3], ProbeHolder& probe) {
    const QuantType types[] = {QuantType::None, QuantType::Int8, QuantType::NF4};
    for (int i = 0; i < 3; ++i) {
        std::printf("measuring %s %s ...\n", generation, i == 0 ? "F16" : QuantTypeName(types[i]));
        std::fflush(stdout);
        if (!Measure(path, types[i], figures[i], probe)) return false;
    }
    return true;
}

const char* QuantLabel(int i) {
    return i == 0 ? "F16" : i == 1 ? "Int8" : "NF4";
}

// The figures of one model against their targets; prefix names the generation in each line
// (empty for RWKV-6, whose lines bench/run reads by their plain labels).
void Report(const char* prefix, const Figures (&figures)[3]) {
    for (int i = 0; i < 3; ++i) {
        const Figures& f = figures[i];
        const std::string label = std::string(prefix) + QuantLabel(i);
        const char* name = label.c_str();
        const double weightsMb = static_cast<double>(f.weightBytes) / 1e6;
        const double probe = f.Probe();
        const double readRatio = f.generation * static_cast<double>(f.weightBytes) / probe;
        const double rssLimit = 1.15 * weightsMb + 300;
        std::printf("%s: weights %.0f MB, load %.2f s\n", name, weightsMb, f.load);
        std::printf("%s: probe during these rounds %.2f GB/s (heap pages %.2f, weight memory %.2f)\n", name,
                    probe / 1e9, f.probePlain / 1e9, f.probeWeights / 1e9);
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
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    bool measure6 = true, measure7 = true;
    if (args.size() >= 2 && args[0] == u"--only") {
        measure6 = args[1] == u"6";
        measure7 = args[1] == u"7";
        if (!measure6 && !measure7) {
            std::printf("problem: --only wants 6 or 7\n");
            return 2;
        }
        args = args.mid(2);
    }
    const QString path = !args.isEmpty() ? args[0] : QStringLiteral("engine-bench-1.6b.st");
    const QString path7 = args.size() > 1
                              ? args[1]
                              : QFileInfo(path).dir().filePath(QStringLiteral("engine-bench-rwkv7-1.5b.st"));
    const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::printf(
        "engine bench: %d layers, D %d, V %d, head size %d; RWKV-6 F %d; RWKV-7 F %d; %d threads; "
        "kernels: %s\n",
        kLayers, kDim, kVocab, kHead, kFfn, kFfn7, threads,
        VnniAvailable()   ? "AVX-512 VNNI for Int8 and NF4, AVX2/FMA/F16C for the rest"
        : Avx2Available() ? "AVX2/FMA/F16C"
                          : "portable");
    if ((measure6 && !EnsureModel(path, Rwkv6Tensors())) || (measure7 && !EnsureModel(path7, Rwkv7Tensors())))
        return 1;
    std::printf("resident memory before loading: %.0f MB\n", ResidentMb());

    Figures figures6[3], figures7[3];
    ProbeHolder probe;
    if (measure6 && !MeasureAll(path, "RWKV-6", figures6, probe)) return 1;
    if (measure7 && !MeasureAll(path7, "RWKV-7", figures7, probe)) return 1;
    std::printf("  (probe checksum %llu)\n\n",
                static_cast<unsigned long long>(probe.probe->Checksum() % 1000));
    if (measure6) Report("", figures6);
    if (measure7) Report("RWKV-7 ", figures7);
    if (measure6 && measure7) {
        std::printf("\nside by side: RWKV-6 1.6B shape | RWKV-7 1.5B shape\n");
        for (int i = 0; i < 3; ++i) {
            const Figures &a = figures6[i], &b = figures7[i];
            std::printf(
                "%-4s weights %5.0f | %5.0f MB, load %5.2f | %5.2f s, generation %6.2f | %6.2f tok/s, "
                "prefill 32 %6.2f | %6.2f tok/s, resident %5.0f | %5.0f MB\n",
                QuantLabel(i), static_cast<double>(a.weightBytes) / 1e6,
                static_cast<double>(b.weightBytes) / 1e6, a.load, b.load, a.generation, b.generation,
                a.prefill32, b.prefill32, a.rss, b.rss);
        }
    }
    return 0;
}
