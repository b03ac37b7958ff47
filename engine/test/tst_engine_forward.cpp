// The forward pass against the reference script's independent NumPy forward passes, on random
// RWKV-6 and RWKV-7 models of several sizes and dtypes (head size 16 among them), with and
// without a state file, for every kernel path and several chunk sizes; a state read the wrong
// way round; quantized models; and the vector kernels against the portable ones.
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>

#include "Activations.h"
#include "EngineTestSupport.h"
#include "Half.h"
#include "Kernels.h"
#include "Model.h"
#include "ThreadPool.h"
#include "WeightMemory.h"

using namespace engine;
using namespace enginetest;

namespace {

constexpr double kTolerance = 1e-3;  // of the largest reference logit

// mix is RWKV-6's token-shift rank and RWKV-7's in-context learning rate rank; decay is the
// decay's rank in both; value and gate are RWKV-7's other ranks.
struct Shape {
    int layers, dim, head, ffn, mix, decay, vocab;
    int version = 6;
    int value = 0, gate = 0;
};

Shape Rwkv7(int layers, int dim, int head, int ffn, int decay, int iclr, int value, int gate, int vocab) {
    return Shape{layers, dim, head, ffn, iclr, decay, vocab, 7, value, gate};
}

std::vector<int> SomeTokens(int vocab, int count = 20) {
    std::vector<int> tokens;
    for (int i = 0; i < count; ++i) tokens.push_back((i * 37 + 5) % vocab);
    return tokens;
}

// A kernel's sum that differs from the expected one, for a test's failure message.
QString Mismatch(KernelPath path, int tokens, int token, int row, double want, double have);

QList<KernelPath> KernelPaths() {
    QList<KernelPath> paths{KernelPath::Portable};
    if (Avx2Available()) paths << KernelPath::Avx2;
    if (VnniAvailable()) paths << KernelPath::Vnni;
    return paths;
}

const char* PathName(KernelPath path) {
    switch (path) {
        case KernelPath::Avx2:
            return "AVX2";
        case KernelPath::Vnni:
            return "VNNI";
        case KernelPath::Portable:
            break;
    }
    return "portable";
}

QString Mismatch(KernelPath path, int tokens, int token, int row, double want, double have) {
    return QStringLiteral("%1 kernels, %2 tokens, token %3 row %4: %5 vs %6")
        .arg(PathName(path))
        .arg(tokens)
        .arg(token)
        .arg(row)
        .arg(want)
        .arg(have);
}

}  // namespace

Q_DECLARE_METATYPE(Shape)
Q_DECLARE_METATYPE(engine::QuantType)

class TestEngineForward : public QObject {
    Q_OBJECT

    QTemporaryDir dir_{QDir::currentPath() + QStringLiteral("/engine-fixtures-XXXXXX")};
    QString Path(const QString& name) const { return dir_.filePath(name); }

    bool MakeModel(const QString& file, const Shape& s, const QString& dtype, int seed) {
        QStringList args{QStringLiteral("model"),    Path(file),
                         QStringLiteral("--layers"), QString::number(s.layers),
                         QStringLiteral("--dim"),    QString::number(s.dim),
                         QStringLiteral("--head"),   QString::number(s.head),
                         QStringLiteral("--ffn"),    QString::number(s.ffn),
                         QStringLiteral("--vocab"),  QString::number(s.vocab),
                         QStringLiteral("--dtype"),  dtype,
                         QStringLiteral("--seed"),   QString::number(seed)};
        if (s.version == 7) {
            args << QStringLiteral("--version") << QStringLiteral("7") << QStringLiteral("--ranks")
                 << QStringLiteral("%1,%2,%3,%4").arg(s.decay).arg(s.mix).arg(s.value).arg(s.gate);
        } else {
            args << QStringLiteral("--mix") << QString::number(s.mix) << QStringLiteral("--decay")
                 << QString::number(s.decay);
        }
        return RunReference(args);
    }
    bool MakeState(const QString& file, const QString& model, const QString& dtype, bool transposed = false) {
        QStringList args{
            QStringLiteral("state"),   Path(file), QStringLiteral("--model"), Path(model),
            QStringLiteral("--dtype"), dtype,      QStringLiteral("--seed"),  QStringLiteral("7")};
        if (transposed) args << QStringLiteral("--transposed");
        return RunReference(args);
    }
    std::vector<float> Reference(const QString& model, const std::vector<int>& tokens,
                                 const QString& state = {}) {
        QStringList args{QStringLiteral("forward"),  Path(model),
                         QStringLiteral("--tokens"), TokensText(tokens),
                         QStringLiteral("--out"),    Path(QStringLiteral("reference.bin"))};
        if (!state.isEmpty()) args << QStringLiteral("--state") << Path(state);
        if (!RunReference(args)) return {};
        return ReadLogits(Path(QStringLiteral("reference.bin")));
    }
    // The engine's logits after the tokens, from the zero state or a state file.
    std::vector<float> Engine(const QString& model, const LoadOptions& options,
                              const std::vector<int>& tokens, const QString& state = {}) {
        QString error;
        std::unique_ptr<Model> loaded = Model::Load(Path(model), options, error);
        if (!loaded) {
            qWarning("%s", qPrintable(error));
            return {};
        }
        State current = loaded->NewState();
        if (!state.isEmpty() && !loaded->LoadState(Path(state), current, error)) {
            qWarning("%s", qPrintable(error));
            return {};
        }
        std::vector<float> logits(static_cast<std::size_t>(loaded->Sizes().vocab));
        if (!loaded->Forward(current, tokens, logits.data())) return {};
        // A pass off the planned order still computes the same, but fetches the wrong weights
        // ahead: the plan is checked wherever the engine is.
        if (!loaded->LastPassOnPlan()) {
            qWarning("the pass left the planned order of pool jobs");
            return {};
        }
        return logits;
    }

private slots:
    void initTestCase() { QVERIFY(dir_.isValid()); }

    void matchesReference_data() {
        QTest::addColumn<Shape>("shape");
        QTest::addColumn<QString>("dtype");
        QTest::newRow("f32, head size 16") << Shape{2, 64, 16, 224, 8, 16, 300} << QStringLiteral("f32");
        QTest::newRow("f16, head size 32, 3 layers")
            << Shape{3, 96, 32, 320, 16, 24, 400} << QStringLiteral("f16");
        QTest::newRow("bf16, head size 64") << Shape{2, 128, 64, 448, 16, 32, 350} << QStringLiteral("bf16");
        QTest::newRow("f16, widths not multiples of 8")
            << Shape{1, 48, 16, 172, 5, 12, 257} << QStringLiteral("f16");
        QTest::newRow("RWKV-7 f32, head size 16")
            << Rwkv7(2, 64, 16, 256, 8, 8, 4, 16, 300) << QStringLiteral("f32");
        QTest::newRow("RWKV-7 f16, head size 32, 3 layers")
            << Rwkv7(3, 96, 32, 384, 16, 12, 8, 24, 400) << QStringLiteral("f16");
        QTest::newRow("RWKV-7 bf16, head size 64")
            << Rwkv7(2, 128, 64, 512, 16, 16, 8, 32, 350) << QStringLiteral("bf16");
        QTest::newRow("RWKV-7 f16, one layer, widths not multiples of 8")
            << Rwkv7(1, 48, 16, 172, 5, 7, 3, 11, 257) << QStringLiteral("f16");
        QTest::newRow("RWKV-7 f32, 4 layers, odd ranks")
            << Rwkv7(4, 80, 16, 300, 6, 5, 3, 10, 311) << QStringLiteral("f32");
    }
    // After 20 tokens the logits match the reference within 1e-3 of the largest, from the zero
    // state and from a state file, on every kernel path and chunk size.
    void matchesReference() {
        QFETCH(Shape, shape);
        QFETCH(QString, dtype);
        const QString model = QStringLiteral("model-%1.st").arg(QTest::currentDataTag());
        const QString state = QStringLiteral("state-%1.state").arg(QTest::currentDataTag());
        QVERIFY(MakeModel(model, shape, dtype, shape.dim));
        QVERIFY(MakeState(state, model, dtype));
        const std::vector<int> tokens = SomeTokens(shape.vocab);
        const std::vector<float> plain = Reference(model, tokens);
        const std::vector<float> withState = Reference(model, tokens, state);
        QCOMPARE(plain.size(), static_cast<std::size_t>(shape.vocab));
        QCOMPARE(withState.size(), static_cast<std::size_t>(shape.vocab));
        // The state must matter, or the check with it would prove nothing about it.
        QVERIFY(RelativeError(plain, withState) > 10 * kTolerance);
        for (KernelPath path : KernelPaths()) {
            for (int chunk : {1, 8, 32}) {
                LoadOptions options;
                options.kernels = path;
                options.chunk = chunk;
                const std::vector<float> got = Engine(model, options, tokens);
                const std::vector<float> gotWithState = Engine(model, options, tokens, state);
                QCOMPARE(got.size(), plain.size());
                QCOMPARE(gotWithState.size(), plain.size());
                const double error = RelativeError(got, plain);
                const double errorWithState = RelativeError(gotWithState, withState);
                const QByteArray where = QByteArray(PathName(path)) + ", chunk " + QByteArray::number(chunk);
                QVERIFY2(error < kTolerance, where + ": " + QByteArray::number(error));
                QVERIFY2(errorWithState < kTolerance,
                         where + ", with state: " + QByteArray::number(errorWithState));
            }
        }
    }

    // The state file holds [head][value][key]. Written the other way round ([head][key][value])
    // the same numbers must fail the check that the right layout passes.
    void stateLayout() {
        const Shape shape{2, 64, 16, 224, 8, 16, 300};
        QVERIFY(MakeModel(QStringLiteral("layout.st"), shape, QStringLiteral("f32"), 3));
        QVERIFY(
            MakeState(QStringLiteral("layout.state"), QStringLiteral("layout.st"), QStringLiteral("f32")));
        QVERIFY(MakeState(QStringLiteral("layout-t.state"), QStringLiteral("layout.st"),
                          QStringLiteral("f32"), true));
        const std::vector<int> tokens = SomeTokens(shape.vocab);
        const std::vector<float> reference =
            Reference(QStringLiteral("layout.st"), tokens, QStringLiteral("layout.state"));
        const std::vector<float> right =
            Engine(QStringLiteral("layout.st"), {}, tokens, QStringLiteral("layout.state"));
        const std::vector<float> swapped =
            Engine(QStringLiteral("layout.st"), {}, tokens, QStringLiteral("layout-t.state"));
        QVERIFY(!reference.empty() && !right.empty() && !swapped.empty());
        QVERIFY(RelativeError(right, reference) < kTolerance);
        const double swappedError = RelativeError(swapped, reference);
        qInfo("state read as [head][key][value]: error %.4f of the largest logit (limit %.4f)", swappedError,
              kTolerance);
        QVERIFY(swappedError > kTolerance);
    }

    void quantized_data() {
        QTest::addColumn<QuantType>("quant");
        QTest::addColumn<Shape>("shape");
        const Shape rwkv6{2, 128, 32, 448, 16, 32, 500};
        const Shape rwkv7 = Rwkv7(2, 128, 32, 512, 16, 16, 8, 32, 500);
        QTest::newRow("Int8") << QuantType::Int8 << rwkv6;
        QTest::newRow("NF4") << QuantType::NF4 << rwkv6;
        QTest::newRow("RWKV-7 Int8") << QuantType::Int8 << rwkv7;
        QTest::newRow("RWKV-7 NF4") << QuantType::NF4 << rwkv7;
    }
    // Quantized models keep a cosine of at least 0.98 with the reference and the same argmax.
    void quantized() {
        QFETCH(QuantType, quant);
        QFETCH(Shape, shape);
        const QString model = QStringLiteral("quant-%1.st").arg(shape.version);
        if (!QFile::exists(Path(model))) QVERIFY(MakeModel(model, shape, QStringLiteral("f16"), 11));
        const std::vector<int> tokens = SomeTokens(shape.vocab);
        const std::vector<float> reference = Reference(model, tokens);
        for (KernelPath path : KernelPaths()) {
            LoadOptions options;
            options.quant = quant;
            options.kernels = path;
            const std::vector<float> got = Engine(model, options, tokens);
            QCOMPARE(got.size(), reference.size());
            const double cosine = Cosine(got, reference);
            qInfo("%s, %s kernels: cosine %.5f", QuantTypeName(quant), PathName(path), cosine);
            QVERIFY(cosine >= 0.98);
            QVERIFY(cosine < 0.999999);  // it is quantized: not the same numbers
            QCOMPARE(ArgMax(got), ArgMax(reference));
        }
    }

    // "quant" counts layers from the first: none quantized is the unquantized model exactly,
    // some make a model between none and all.
    void quantizedLayerCount() {
        const Shape shape{3, 64, 16, 256, 8, 16, 300};
        QVERIFY(MakeModel(QStringLiteral("count.st"), shape, QStringLiteral("f32"), 5));
        const std::vector<int> tokens = SomeTokens(shape.vocab);
        std::vector<std::size_t> bytes;
        std::vector<std::vector<float>> logits;
        for (int layers : {-2, 0, 1, 3}) {
            LoadOptions options;
            options.quant = layers == -2 ? QuantType::None : QuantType::NF4;
            options.quantLayers = layers;
            QString error;
            std::unique_ptr<Model> model = Model::Load(Path(QStringLiteral("count.st")), options, error);
            QVERIFY2(model, qPrintable(error));
            bytes.push_back(model->WeightBytes());
            State state = model->NewState();
            logits.emplace_back(static_cast<std::size_t>(shape.vocab));
            QVERIFY(model->Forward(state, tokens, logits.back().data()));
        }
        QCOMPARE(bytes[1], bytes[0]);
        QVERIFY(logits[1] == logits[0]);
        QVERIFY(bytes[2] < bytes[1] && bytes[3] < bytes[2]);
        QVERIFY(logits[2] != logits[0] && logits[2] != logits[3]);
    }

    void quantizersAgree_data() {
        QTest::addColumn<int>("source");
        QTest::addColumn<int>("format");
        for (WeightFormat source : {WeightFormat::F32, WeightFormat::F16, WeightFormat::BF16}) {
            for (WeightFormat format : {WeightFormat::Int8, WeightFormat::NF4}) {
                const char* names[] = {"F32", "F16", "BF16", "Int8", "NF4"};
                QTest::addRow("%s to %s", names[static_cast<int>(source)], names[static_cast<int>(format)])
                    << static_cast<int>(source) << static_cast<int>(format);
            }
        }
    }
    // The AVX2 quantizer writes the portable one's bytes and scales: random rows, a row of
    // zeros, and rows of ties (halfway between two Int8 levels, or on an NF4 midpoint).
    void quantizersAgree() {
        if (!Avx2Available()) QSKIP("this CPU has no AVX2/FMA/F16C");
        QFETCH(int, source);
        QFETCH(int, format);
        const int rows = 9, cols = 192;
        std::mt19937 random(3);
        std::normal_distribution<float> normal;
        std::vector<float> values(static_cast<std::size_t>(rows) * cols);
        for (float& v : values) v = normal(random);
        std::fill(values.begin() + cols, values.begin() + 2 * cols, 0.0f);
        for (int c = 0; c < cols; ++c) {
            // Row 2: 127 at the start of each block, then k + 0.5 (exact in every dtype).
            values[2 * cols + c] = c % kQuantBlock == 0 ? 127.0f : static_cast<float>(c % 16) - 7.5f;
            // Row 3: 1 at the start of each block, then NF4 midpoints.
            values[3 * cols + c] = c % kQuantBlock == 0 ? 1.0f : Nf4Midpoint(c % 15);
        }
        std::vector<std::uint8_t> bytes(values.size() * 4);
        const auto sourceFormat = static_cast<WeightFormat>(source);
        for (std::size_t i = 0; i < values.size(); ++i) {
            std::uint32_t bits;
            std::memcpy(&bits, &values[i], 4);
            if (sourceFormat == WeightFormat::F32) {
                std::memcpy(&bytes[i * 4], &bits, 4);
            } else {
                // Truncated to 16 bits (BF16), or to F16's exponent and 10 mantissa bits: the ties
                // chosen above are exact in both, and tiny values become zero.
                std::uint16_t half = static_cast<std::uint16_t>(bits >> 16);
                if (sourceFormat == WeightFormat::F16) {
                    const int exponent = static_cast<int>((bits >> 23) & 0xff) - 127 + 15;
                    half = exponent <= 0
                               ? static_cast<std::uint16_t>((bits >> 16) & 0x8000)
                               : static_cast<std::uint16_t>(((bits >> 16) & 0x8000) | (exponent << 10) |
                                                            ((bits >> 13) & 0x3ff));
                }
                std::memcpy(&bytes[i * 2], &half, 2);
            }
        }
        Matrix m;
        m.rows = rows;
        m.cols = cols;
        m.format = sourceFormat;
        m.data = bytes.data();
        const auto formatOf = static_cast<WeightFormat>(format);
        Matrix portable, avx2;
        for (Matrix* q : {&portable, &avx2}) {
            q->rows = rows;
            q->cols = cols;
            q->format = formatOf;
            q->ownedData.assign(formatOf == WeightFormat::Int8 ? values.size() : values.size() / 2, 0xee);
            q->ownedScales.assign(values.size() / kQuantBlock, -1.0f);
        }
        PortableQuantizeRows(m, portable, 0, rows);
        Avx2QuantizeRows(m, avx2, 0, rows);
        QCOMPARE(avx2.ownedScales, portable.ownedScales);
        for (std::size_t i = 0; i < portable.ownedData.size(); ++i)
            QVERIFY2(avx2.ownedData[i] == portable.ownedData[i],
                     qPrintable(QStringLiteral("byte %1: %2 vs %3")
                                    .arg(i)
                                    .arg(avx2.ownedData[i])
                                    .arg(portable.ownedData[i])));
    }

    void kernelsAgree_data() {
        QTest::addColumn<int>("format");
        QTest::addColumn<int>("cols");
        QTest::newRow("F32, 77 columns") << static_cast<int>(WeightFormat::F32) << 77;
        QTest::newRow("F16, 203 columns") << static_cast<int>(WeightFormat::F16) << 203;
        QTest::newRow("BF16, 128 columns") << static_cast<int>(WeightFormat::BF16) << 128;
        QTest::newRow("Int8, 192 columns") << static_cast<int>(WeightFormat::Int8) << 192;
        QTest::newRow("NF4, 320 columns") << static_cast<int>(WeightFormat::NF4) << 320;
        // Wider than one column tile of the chunk kernel, with a part tile after it.
        QTest::newRow("F16, 2100 columns") << static_cast<int>(WeightFormat::F16) << 2100;
        QTest::newRow("NF4, 4160 columns") << static_cast<int>(WeightFormat::NF4) << 4160;
        QTest::newRow("Int8, 2112 columns") << static_cast<int>(WeightFormat::Int8) << 2112;
    }
    // The vector kernels compute what the portable ones do, for one token and for chunks whose
    // tokens fill the kernels' groups (of two, three, six and eight tokens) or leave some over,
    // on all rows and on a range that starts and ends inside a group of rows. The
    // AVX2 kernels differ only in the order of additions. The VNNI kernels also round the inputs
    // of a quantized matrix to 8 bits per block of 64: their error stays far below a wrong
    // product's (about |w| |x| / sqrt(cols)).
    void kernelsAgree() {
        if (!Avx2Available()) QSKIP("this CPU has no AVX2/FMA/F16C");
        QFETCH(int, format);
        QFETCH(int, cols);
        const int rows = 37;
        std::mt19937 random(static_cast<unsigned>(cols));
        std::normal_distribution<float> normal;
        std::vector<float> weights(static_cast<std::size_t>(rows) * cols);
        for (float& w : weights) w = normal(random);
        Matrix source;
        source.rows = rows;
        source.cols = cols;
        source.format = WeightFormat::F32;
        source.data = reinterpret_cast<const std::uint8_t*>(weights.data());
        Matrix m;
        m.rows = rows;
        m.cols = cols;
        m.format = static_cast<WeightFormat>(format);
        const std::size_t elements = weights.size();
        if (m.format == WeightFormat::F32) {
            m = source;
        } else if (m.format == WeightFormat::F16 || m.format == WeightFormat::BF16) {
            m.ownedData.resize(elements * 2);
            for (std::size_t i = 0; i < elements; ++i) {
                std::uint32_t bits;
                std::memcpy(&bits, &weights[i], 4);
                std::uint16_t half = static_cast<std::uint16_t>(bits >> 16);  // BF16: truncated
                if (m.format == WeightFormat::F16) {
                    // A value exactly representable in both: sign, small exponent, 10 mantissa bits.
                    const std::uint32_t mantissa = (bits >> 13) & 0x3ff;
                    half = static_cast<std::uint16_t>(((bits >> 16) & 0x8000) | (14u << 10) | mantissa);
                }
                std::memcpy(&m.ownedData[i * 2], &half, 2);
            }
            m.data = m.ownedData.data();
        } else {
            m.ownedData.assign(m.format == WeightFormat::Int8 ? elements : elements / 2, 0);
            m.ownedScales.assign(elements / kQuantBlock, 0.0f);
            QuantizeRows(source, m, 0, rows);
            m.data = m.ownedData.data();
            m.scales = m.ownedScales.data();
        }
        std::vector<float> rowNorms(static_cast<std::size_t>(rows));
        std::vector<float> row(static_cast<std::size_t>(cols));
        for (int r = 0; r < rows; ++r) {
            DecodeRow(m, r, 0, cols, row.data());
            double sum = 0;
            for (float v : row) sum += static_cast<double>(v) * v;
            rowNorms[static_cast<std::size_t>(r)] = static_cast<float>(std::sqrt(sum));
        }
        const bool quantized = m.format == WeightFormat::Int8 || m.format == WeightFormat::NF4;
        QList<KernelPath> paths{KernelPath::Avx2};
        if (VnniAvailable()) paths << KernelPath::Vnni;
        for (KernelPath path : paths) {
            const RowsKernel kernel = GetRowsKernel(path);
            // The matrix as a model on this path holds it (panels of rows for the AVX-512 path).
            Matrix laidOut = m;
            if (!laidOut.ownedData.empty()) laidOut.data = laidOut.ownedData.data();
            if (!laidOut.ownedScales.empty()) laidOut.scales = laidOut.ownedScales.data();
            PrepareQuantized(laidOut, path);
            QCOMPARE(laidOut.panels, path == KernelPath::Vnni && quantized);
            QVERIFY(kernel != &PortableRows);
            const bool bytesInputs = path == KernelPath::Vnni && quantized;
            for (auto [tokens, rowBegin, rowEnd] : {std::tuple{1, 0, rows},
                                                    {3, 0, rows},
                                                    {4, 0, rows},
                                                    {5, 0, rows},
                                                    {8, 0, rows},
                                                    {17, 0, rows},
                                                    {1, 3, 35},
                                                    {11, 3, 35}}) {
                std::vector<float> x(static_cast<std::size_t>(tokens) * cols);
                for (float& v : x) v = normal(random);
                std::vector<float> portable(static_cast<std::size_t>(tokens) * rows), got(portable.size());
                PortableRows(m, 0, rows, x.data(), tokens, cols, portable.data(), rows);
                // Rows outside the range keep what they held (a value no product here comes near).
                constexpr float kUntouched = 1.0e30f;
                std::fill(got.begin(), got.end(), kUntouched);
                kernel(laidOut, rowBegin, rowEnd, x.data(), tokens, cols, got.data(), rows);
                for (int t = 0; t < tokens; ++t) {
                    double xNorm = 0;
                    for (int c = 0; c < cols; ++c)
                        xNorm += static_cast<double>(x[t * cols + c]) * x[t * cols + c];
                    xNorm = std::sqrt(xNorm);
                    for (int r = 0; r < rows; ++r) {
                        if (r < rowBegin || r >= rowEnd) {
                            QCOMPARE(got[static_cast<std::size_t>(t) * rows + r], kUntouched);
                            continue;
                        }
                        const float want = portable[static_cast<std::size_t>(t) * rows + r];
                        const float have = got[static_cast<std::size_t>(t) * rows + r];
                        const double limit = bytesInputs ? 0.05 / std::sqrt(cols) * rowNorms[r] * xNorm
                                                         : 1e-4 * (1 + std::fabs(want));
                        QVERIFY2(std::fabs(want - have) <= limit,
                                 qPrintable(Mismatch(path, tokens, t, r, want, have)));
                    }
                }
            }
        }
    }

    void columnsAgree_data() {
        QTest::addColumn<int>("format");
        QTest::newRow("F32") << static_cast<int>(WeightFormat::F32);
        QTest::newRow("F16") << static_cast<int>(WeightFormat::F16);
        QTest::newRow("BF16") << static_cast<int>(WeightFormat::BF16);
    }
    // A matrix kept by columns (a low-rank product's second factor as the file has it, in the
    // file's element type): every kernel path gives the plain sums, for chunks that fill the
    // token groups or leave some over, on all rows and on a range whose ends are not on a group
    // of 16 rows, and writes nothing outside the range.
    void columnsAgree() {
        QFETCH(int, format);
        constexpr int kRows = 70, kCols = 32;
        std::mt19937 random(7);
        std::normal_distribution<float> normal;
        // The values the kernels must see, and the matrix's bytes.
        std::vector<float> columns(static_cast<std::size_t>(kRows) * kCols);
        Matrix w;
        w.rows = kRows;
        w.cols = kCols;
        w.format = static_cast<WeightFormat>(format);
        w.byColumns = true;
        w.ownedData.resize(columns.size() * (w.format == WeightFormat::F32 ? 4 : 2));
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const float v = normal(random);
            std::uint32_t bits;
            std::memcpy(&bits, &v, 4);
            if (w.format == WeightFormat::F32) {
                columns[i] = v;
                std::memcpy(&w.ownedData[i * 4], &v, 4);
                continue;
            }
            // BF16 truncated; F16 with a small exponent and 10 of the mantissa's bits.
            const auto half = static_cast<std::uint16_t>(w.format == WeightFormat::BF16
                                                             ? bits >> 16
                                                             : ((bits >> 16) & 0x8000) | (14u << 10) |
                                                                   ((bits >> 13) & 0x3ff));
            columns[i] = w.format == WeightFormat::BF16 ? BFloat16ToFloat(half) : HalfToFloat(half);
            std::memcpy(&w.ownedData[i * 2], &half, 2);
        }
        w.data = w.ownedData.data();
        constexpr float kUntouched = 1e30f;
        for (const KernelPath path : KernelPaths()) {
            const ColumnsKernel kernel = GetColumnsKernel(path);
            for (const int tokens : {1, 3, 4, 5, 9}) {
                std::vector<float> x(static_cast<std::size_t>(tokens) * (kCols + 3));
                for (float& v : x) v = normal(random);
                for (const auto& [rowBegin, rowEnd] : {std::pair{0, kRows}, std::pair{5, kRows - 3}}) {
                    std::vector<float> y(static_cast<std::size_t>(tokens) * kRows, kUntouched);
                    kernel(w, rowBegin, rowEnd, x.data(), tokens, kCols + 3, y.data(), kRows);
                    for (int t = 0; t < tokens; ++t) {
                        for (int r = 0; r < kRows; ++r) {
                            const float have = y[static_cast<std::size_t>(t) * kRows + r];
                            if (r < rowBegin || r >= rowEnd) {
                                QCOMPARE(have, kUntouched);
                                continue;
                            }
                            double want = 0;
                            for (int c = 0; c < kCols; ++c)
                                want +=
                                    static_cast<double>(columns[static_cast<std::size_t>(c) * kRows + r]) *
                                    x[static_cast<std::size_t>(t) * (kCols + 3) + c];
                            QVERIFY2(std::fabs(want - have) <= 1e-4 * (1 + std::fabs(want)),
                                     qPrintable(Mismatch(path, tokens, t, r, want, have)));
                        }
                    }
                }
            }
        }
    }

    // The pool hands out every unit of a job exactly once, in pieces on grain boundaries, with
    // one job number for all of a job's pieces; a thread held up in its first piece has the rest
    // of its share taken over by the others.
    void poolPieces_data() {
        QTest::addColumn<int>("threads");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("grain");
        QTest::addColumn<bool>("holdUp");
        QTest::newRow("2 threads, rows") << 2 << 2048 << 16 << false;
        QTest::newRow("2 threads, ragged end") << 2 << 1000 << 16 << false;
        QTest::newRow("3 threads, heads") << 3 << 32 << 1 << false;
        QTest::newRow("4 threads, fewer units than pieces") << 4 << 5 << 1 << false;
        QTest::newRow("one grain: the caller alone") << 2 << 16 << 16 << false;
        QTest::newRow("2 threads, caller held up") << 2 << 4096 << 16 << true;
    }
    void poolPieces() {
        QFETCH(int, threads);
        QFETCH(int, count);
        QFETCH(int, grain);
        QFETCH(bool, holdUp);
        ThreadPool pool(threads);
        const std::thread::id caller = std::this_thread::get_id();
        std::uint64_t previousJob = 0;
        for (int round = 0; round < 3; ++round) {
            std::vector<std::atomic<int>> visits(static_cast<std::size_t>(count));
            std::mutex mutex;
            std::vector<std::uint64_t> jobs;
            QStringList faults;
            std::atomic<int> othersInFirstHalf{0};
            std::atomic<bool> first{true};
            pool.Run(
                count,
                [&](int begin, int end) {
                    if (holdUp && std::this_thread::get_id() == caller && first.exchange(false))
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    std::lock_guard<std::mutex> lock(mutex);
                    jobs.push_back(ThreadPool::CurrentJob());
                    if (begin >= end || begin % grain != 0 || (end % grain != 0 && end != count))
                        faults.push_back(QStringLiteral("piece [%1, %2)").arg(begin).arg(end));
                    for (int i = begin; i < end; ++i) {
                        visits[static_cast<std::size_t>(i)]++;
                        if (std::this_thread::get_id() != caller && i < count / 2) ++othersInFirstHalf;
                    }
                },
                grain);
            QVERIFY2(faults.empty(), qPrintable(faults.value(0)));
            for (int i = 0; i < count; ++i) QCOMPARE(visits[static_cast<std::size_t>(i)].load(), 1);
            QVERIFY(!jobs.empty());
            QVERIFY(jobs.front() != 0 && jobs.front() != previousJob);
            for (std::uint64_t job : jobs) QCOMPARE(job, jobs.front());
            previousJob = jobs.front();
            QCOMPARE(ThreadPool::CurrentJob(), std::uint64_t{0});
            if (holdUp) QVERIFY(othersInFirstHalf.load() > count / 4);
        }
    }

    // The engine's own weight buffers: from 2 MB on they start on a 2 MB boundary and are
    // marked for huge pages; all of them keep what is written, through growing too.
    void weightMemory() {
#if !defined(__linux__)
        QSKIP("huge pages are asked for on Linux only");
#else
        WeightVector<std::uint8_t> big(3 * 1024 * 1024 + 5, 1), small(1000, 2);
        const auto at = reinterpret_cast<std::uintptr_t>(big.data());
        QCOMPARE(at % (std::uintptr_t{2} << 20), std::uintptr_t{0});
        // The mapping that holds the buffer, in this process's map, and its flags.
        QFile maps(QStringLiteral("/proc/self/smaps"));
        QVERIFY(maps.open(QIODevice::ReadOnly | QIODevice::Text));
        bool inside = false, found = false;
        for (const QByteArray& line : maps.readAll().split('\n')) {
            const int dash = line.indexOf('-');
            const int space = line.indexOf(' ');
            if (dash > 0 && space > dash && line.indexOf(':') > space) {
                bool ok1 = false, ok2 = false;
                const std::uintptr_t from = line.left(dash).toULongLong(&ok1, 16);
                const std::uintptr_t to = line.mid(dash + 1, space - dash - 1).toULongLong(&ok2, 16);
                inside = ok1 && ok2 && from <= at && at < to;
            } else if (inside && line.startsWith("VmFlags:")) {
                found = true;
                QVERIFY2(line.split(' ').contains("hg"), line.constData());
            }
        }
        QVERIFY(found);
        big.resize(5 * 1024 * 1024, 3);
        QCOMPARE(reinterpret_cast<std::uintptr_t>(big.data()) % (std::uintptr_t{2} << 20), std::uintptr_t{0});
        QCOMPARE(big[0], std::uint8_t{1});
        QCOMPARE(big[3 * 1024 * 1024 + 4], std::uint8_t{1});
        QCOMPARE(big[3 * 1024 * 1024 + 5], std::uint8_t{3});
        QCOMPARE(big.back(), std::uint8_t{3});
        QCOMPARE(small[999], std::uint8_t{2});
#endif
    }

    // The forward pass's exp, sigmoid and tanh against the C library's, in double, over every
    // hundredth from -100 to 100; past the clamps e^x stays at the ends, and NaN stays NaN.
    void activations() {
        double expError = 0, sigmoidError = 0, tanhError = 0;
        for (int i = -10000; i <= 10000; ++i) {
            const float x = static_cast<float>(i) / 100.0f;
            const double e = std::exp(static_cast<double>(x));
            if (x >= -87.0f && x <= 88.0f) {
                expError = std::max(expError, std::fabs(Exp(x) - e) / e);
            } else {
                QVERIFY2(x < 0 ? Exp(x) >= 0 && Exp(x) < 2e-38f : Exp(x) > 1.6e38f && std::isfinite(Exp(x)),
                         qPrintable(QString::number(x)));
            }
            sigmoidError = std::max(sigmoidError, std::fabs(Sigmoid(x) - 1 / (1 + 1 / e)));
            tanhError = std::max(tanhError, std::fabs(Tanh(x) - std::tanh(static_cast<double>(x))));
        }
        qInfo("largest errors: exp %.2g (relative), sigmoid %.2g, tanh %.2g", expError, sigmoidError,
              tanhError);
        QVERIFY(expError < 5e-7);
        QVERIFY(sigmoidError < 3e-7);
        QVERIFY(tanhError < 3e-7);
        QVERIFY(std::isnan(Exp(std::nanf(""))));
        QVERIFY(std::isnan(Sigmoid(std::nanf(""))));
    }

    void fetchAhead_data() {
        QTest::addColumn<int>("bytesPerUnit");
        // 64 KB a fetch: the limit ends it long before the next job comes.
        QTest::newRow("up to the limit") << 8 * 1024;
        // 512 bytes a fetch, 1 ms each: the share would take over 60 ms, the next job comes
        // after about 25.
        QTest::newRow("until the next job") << 64;
    }
    // While a thread waits between jobs it fetches what all threads of the next job read, then
    // the start of its own share of that job: within that share, a grain at a time, up to the
    // byte limit, and it stops once the next job is posted (the description may go away once
    // that job's Run has returned).
    void fetchAhead() {
        QFETCH(int, bytesPerUnit);
        ThreadPool pool(2);
        constexpr int kCount = 4096, kGrain = 16, kNextCount = 1000, kNextGrain = 8;
        static std::size_t unitBytes;
        unitBytes = static_cast<std::size_t>(bytesPerUnit);
        const std::size_t kBytesPerUnit = unitBytes;
        struct Call {
            bool caller;
            int begin, end;
            bool late;  // started after the next job was posted
        };
        struct Context {
            std::mutex mutex;
            std::vector<Call> calls;
            std::thread::id caller;
            std::atomic<bool> nextPosted{false};
            std::atomic<int> sharedCalls[2] = {0, 0};  // by the caller, by the worker
        } context;
        context.caller = std::this_thread::get_id();
        const auto fetch = [](const void* raw, int begin, int end) -> std::size_t {
            auto& c = *static_cast<Context*>(const_cast<void*>(raw));
            {
                std::lock_guard<std::mutex> lock(c.mutex);
                c.calls.push_back({std::this_thread::get_id() == c.caller, begin, end, c.nextPosted.load()});
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return static_cast<std::size_t>(end - begin) * unitBytes;
        };
        const auto shared = [](const void* raw) {
            auto& c = *static_cast<Context*>(const_cast<void*>(raw));
            ++c.sharedCalls[std::this_thread::get_id() == c.caller ? 0 : 1];
        };
        const ThreadPool::Ahead next{fetch, shared, &context, kNextCount, kNextGrain};
        std::atomic<bool> first{true};
        // The caller is held up in its first piece, so the worker runs out of pieces and waits.
        pool.Run(
            kCount,
            [&](int, int) {
                if (std::this_thread::get_id() == context.caller && first.exchange(false))
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            },
            kGrain, next);
        // The caller's own work between the jobs; then the next job.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        context.nextPosted = true;
        pool.Run(
            kNextCount, [](int, int) {}, kNextGrain);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

        std::lock_guard<std::mutex> lock(context.mutex);
        int workerCalls = 0, lateCalls = 0;
        int expected[2] = {0, kNextCount / 2 / kNextGrain * kNextGrain};  // each thread's share start
        const int shareEnd[2] = {expected[1], kNextCount};
        for (const Call& call : context.calls) {
            const int thread = call.caller ? 0 : 1;
            workerCalls += thread;
            lateCalls += call.late;
            QCOMPARE(call.begin, expected[thread]);
            QVERIFY(call.end == std::min(call.begin + kNextGrain, shareEnd[thread]));
            expected[thread] = call.end;
        }
        QVERIFY(workerCalls > 0);
        // The limit: no fetching past it.
        for (int thread : {0, 1})
            QVERIFY(static_cast<std::size_t>(expected[thread] - (thread == 0 ? 0 : shareEnd[0])) *
                        kBytesPerUnit <
                    ThreadPool::kAheadBytes + kNextGrain * kBytesPerUnit);
        // What all threads read: once by each.
        QCOMPARE(context.sharedCalls[0].load(), 1);
        QCOMPARE(context.sharedCalls[1].load(), 1);
        // At most the call that was under way when the next job came.
        QVERIFY2(lateCalls <= 1, qPrintable(QString::number(lateCalls)));
    }
};

QTEST_GUILESS_MAIN(TestEngineForward)
#include "tst_engine_forward.moc"
