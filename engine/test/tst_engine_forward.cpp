// The forward pass against the reference script's independent NumPy forward passes, on random
// RWKV-6 and RWKV-7 models of several sizes and dtypes (head size 16 among them), with and
// without a state file,
// for both kernel paths and several chunk sizes; a state read the wrong way round; quantized
// models; and the AVX2 kernels against the portable ones.
#include <QTemporaryDir>
#include <QTest>
#include <random>

#include "EngineTestSupport.h"
#include "Kernels.h"
#include "Model.h"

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

QList<KernelPath> KernelPaths() {
    QList<KernelPath> paths{KernelPath::Portable};
    if (Avx2Available()) paths << KernelPath::Avx2;
    return paths;
}

const char* PathName(KernelPath path) {
    return path == KernelPath::Avx2 ? "AVX2" : "portable";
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
    }
    // The AVX2 kernels compute what the portable ones do, for one token and for chunks (4 ends
    // with one token left over from the groups of three, 5 and 8 with two, 3 with none).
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
        for (int tokens : {1, 3, 4, 5, 8}) {
            std::vector<float> x(static_cast<std::size_t>(tokens) * cols);
            for (float& v : x) v = normal(random);
            std::vector<float> portable(static_cast<std::size_t>(tokens) * rows), avx2(portable.size());
            PortableRows(m, 0, rows, x.data(), tokens, cols, portable.data(), rows);
            GetRowsKernel(KernelPath::Avx2)(m, 0, rows, x.data(), tokens, cols, avx2.data(), rows);
            QVERIFY(GetRowsKernel(KernelPath::Avx2) != &PortableRows);
            for (std::size_t i = 0; i < portable.size(); ++i) {
                QVERIFY2(std::fabs(portable[i] - avx2[i]) <= 1e-4f * (1 + std::fabs(portable[i])),
                         qPrintable(QStringLiteral("%1 tokens, output %2: %3 vs %4")
                                        .arg(tokens)
                                        .arg(i)
                                        .arg(portable[i])
                                        .arg(avx2[i])));
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestEngineForward)
#include "tst_engine_forward.moc"
