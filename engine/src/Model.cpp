#include "Model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "Elementwise.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace engine {

namespace {

constexpr float kLayerNormEps = 1e-5f;
// The attention output's group norm uses a larger epsilon: 1e-5 times the square of the head
// size divisor (8) the models were trained with.
constexpr float kGroupNormEps = 64e-5f;
// Matrix rows are handed to the threads in multiples of this: the AVX-512 path keeps quantized
// rows in panels of 16 and the AVX2 path works 4 rows at a time, so no piece splits either.
constexpr int kRowGrain = 16;

// Whether a tensor's shape is the expected one up to unit axes ([D] for [1, 1, D]) and merged
// neighbouring axes ([5R, D] for [5, R, D], [D] for [H, S]).
bool ShapeFits(const std::vector<std::int64_t>& found, const std::vector<std::int64_t>& expected) {
    std::vector<std::int64_t> f, e;
    for (std::int64_t d : found)
        if (d != 1) f.push_back(d);
    for (std::int64_t d : expected)
        if (d != 1) e.push_back(d);
    std::size_t at = 0;
    for (std::int64_t dim : f) {
        std::int64_t product = 1;
        while (at < e.size() && product < dim) product *= e[at++];
        if (product != dim) return false;
    }
    return at == e.size();
}

}  // namespace

const char* GenerationName(Generation generation) {
    return generation == Generation::Rwkv7 ? "RWKV-7" : "RWKV-6";
}

const char* QuantTypeName(QuantType type) {
    switch (type) {
        case QuantType::None:
            return "None";
        case QuantType::Int8:
            return "Int8";
        case QuantType::NF4:
            return "NF4";
    }
    return "?";
}

// One layer's weights; the names in comments are RWKV-6's, then RWKV-7's where it has them.
struct Model::Layer {
    std::vector<float> ln1Weight, ln1Bias, ln2Weight, ln2Bias;
    // Token-shift mix bases: time_maa_x/w/k/v/r/g; x_w/k/v/r/g and x_a.
    std::vector<float> maaX, maaW, maaK, maaV, maaR, maaG, maaA;
    std::vector<float> decay, bonus;  // time_decay, time_faaaa (u); w0, r_k
    std::vector<float> lnXWeight, lnXBias;
    std::vector<float> ffnMaaK, ffnMaaR;  // time_maa_k/r; x_k
    Matrix mixDown;                       // time_maa_w1 transposed: [5R, D]
    Matrix mixUp[5];                      // time_maa_w2[i] transposed: [D, R], in the order w, k, v, r, g
    Matrix decayDown;                     // time_decay_w1 or w1 transposed: [Rd, D]
    Matrix decayUp;                       // time_decay_w2 or w2 transposed: [D, Rd]
    Matrix receptance, key, value, gate, output;
    Matrix ffnKey, ffnValue, ffnReceptance;
    // RWKV-7 only: the in-context learning rate a = sigmoid(a0 + xa·a1·a2), the value residual's
    // mix sigmoid(v0 + xv·v1·v2) (not in layer 0), the gate sigmoid(xg·g1)·g2, and the removal
    // key's scale k_k and the replacement key's k_a.
    std::vector<float> iclrBase, valueBase, keyNorm, keyIclr;
    Matrix iclrDown, iclrUp, valueDown, valueUp, gateDown, gateUp;
};

struct Model::Job {
    // Their rows one after another, unitRows rows a unit of the job's range.
    std::vector<const Matrix*> matrices;
    // The layer's small vectors that the work just before the job and the job itself read: from
    // memory on every token (the weights' stream pushes them out of the caches), and read in
    // short loops that would otherwise wait on each line.
    std::vector<const std::vector<float>*> vectors;
    int unitRows = 1;
    int units = 0;
    int grain = kRowGrain;
};

struct Model::Workspace {
    int capacity = 0;
    std::vector<float> x, xx, sx, base, low, mix, xw, xk, xv, xr, xg, r, k, v, g, decayLow, w, y, out, ffnK,
        ffnR;
    // RWKV-7: a's mix and a, the removal key, layer 0's values, the value residual's mix, and
    // the low-rank intermediates.
    std::vector<float> xa, a, removal, firstValue, valueMix, iclrLow, valueLow, gateLow;
    void Reserve(const ModelSizes& s, int tokens) {
        if (tokens <= capacity) return;
        capacity = tokens;
        const auto d = static_cast<std::size_t>(s.dim) * static_cast<std::size_t>(tokens);
        for (auto* buffer :
             {&x, &xx, &sx, &base, &xw, &xk, &xv, &xr, &xg, &r, &k, &v, &g, &w, &y, &out, &ffnR})
            buffer->assign(d, 0.0f);
        mix.assign(d * 5, 0.0f);
        low.assign(static_cast<std::size_t>(5 * s.mixRank) * tokens, 0.0f);
        decayLow.assign(static_cast<std::size_t>(s.decayRank) * tokens, 0.0f);
        ffnK.assign(static_cast<std::size_t>(s.ffnDim) * tokens, 0.0f);
        if (s.generation != Generation::Rwkv7) return;
        for (auto* buffer : {&xa, &a, &removal, &firstValue, &valueMix}) buffer->assign(d, 0.0f);
        iclrLow.assign(static_cast<std::size_t>(s.iclrRank) * tokens, 0.0f);
        valueLow.assign(static_cast<std::size_t>(s.valueRank) * tokens, 0.0f);
        gateLow.assign(static_cast<std::size_t>(s.gateRank) * tokens, 0.0f);
    }
};

Model::~Model() = default;

Model::HeapReturn::~HeapReturn() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

namespace {

// Resolves tensors by name against the expected shapes, turning every fault into one message.
class Loader {
public:
    Loader(const SafeTensorsFile& file, const QString& path, QString& error)
        : file_(file), path_(path), error_(error) {}

    bool Failed() const { return failed_; }

    const TensorView* Get(const std::string& name, const std::vector<std::int64_t>& expected) {
        if (failed_) return nullptr;
        const TensorView* tensor = file_.Find(name);
        if (tensor == nullptr) {
            Fail(QStringLiteral("%1: missing tensor %2").arg(path_, QString::fromStdString(name)));
            return nullptr;
        }
        if (!ShapeFits(tensor->shape, expected)) {
            Fail(
                QStringLiteral("%1: tensor %2 has shape %3, expected %4")
                    .arg(path_, QString::fromStdString(name), ShapeText(tensor->shape), ShapeText(expected)));
            return nullptr;
        }
        return tensor;
    }

    std::vector<float> Vector(const std::string& name, const std::vector<std::int64_t>& expected) {
        const TensorView* tensor = Get(name, expected);
        if (tensor == nullptr) return {};
        std::vector<float> values(static_cast<std::size_t>(tensor->Elements()));
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = ElementAsFloat(*tensor, i);
        return values;
    }

    // A small matrix used as x·W ([in, out] in the file), in the file's element type (F16 and
    // BF16 halve the bytes every token reads; the kernels convert as they load): transposed to
    // [out, in] for the row kernels, or kept as it is when byColumns (the second factor of a
    // low-rank product, whose in is the rank). count > 1 splits the first axis into that many
    // matrices of [in, out] each.
    void Transposed(const std::string& name, const std::vector<std::int64_t>& expected, int count, int in,
                    int out, Matrix* matrices, bool byColumns = false) {
        const TensorView* tensor = Get(name, expected);
        if (tensor == nullptr) return;
        const WeightFormat format = tensor->dtype == DType::F16    ? WeightFormat::F16
                                    : tensor->dtype == DType::BF16 ? WeightFormat::BF16
                                                                   : WeightFormat::F32;
        const std::size_t elementBytes = format == WeightFormat::F32 ? 4 : 2;
        for (int m = 0; m < count; ++m) {
            Matrix& matrix = matrices[m];
            matrix.rows = out;
            matrix.cols = in;
            matrix.format = format;
            matrix.byColumns = byColumns;
            matrix.ownedData.assign(
                static_cast<std::size_t>(in) * static_cast<std::size_t>(out) * elementBytes, 0);
            const std::size_t first = static_cast<std::size_t>(m) * in * out;
            for (int i = 0; i < in; ++i) {
                for (int o = 0; o < out; ++o) {
                    const std::size_t to = byColumns ? static_cast<std::size_t>(i) * out + o
                                                     : static_cast<std::size_t>(o) * in + i;
                    const std::size_t from = first + static_cast<std::size_t>(i) * out + o;
                    if (format == WeightFormat::F32) {
                        const float value = ElementAsFloat(*tensor, from);
                        std::memcpy(matrix.ownedData.data() + to * 4, &value, 4);
                    } else {
                        std::memcpy(matrix.ownedData.data() + to * 2, tensor->data + from * 2, 2);
                    }
                }
            }
            matrix.data = matrix.ownedData.data();
        }
    }

    // A linear weight [out, in], read in place from the mapping.
    void InPlace(const std::string& name, int out, int in, Matrix& matrix) {
        const TensorView* tensor = Get(name, {out, in});
        if (tensor == nullptr) return;
        matrix.rows = out;
        matrix.cols = in;
        matrix.format = tensor->dtype == DType::F32   ? WeightFormat::F32
                        : tensor->dtype == DType::F16 ? WeightFormat::F16
                                                      : WeightFormat::BF16;
        matrix.data = tensor->data;
        matrix.scales = nullptr;
    }

    void Fail(const QString& message) {
        if (failed_) return;
        failed_ = true;
        error_ = message;
    }

private:
    const SafeTensorsFile& file_;
    const QString& path_;
    QString& error_;
    bool failed_ = false;
};

}  // namespace

std::unique_ptr<Model> Model::Load(const QString& path, const LoadOptions& options, QString& error) {
    std::unique_ptr<Model> model(new Model);
    model->options_ = options;
    if (model->options_.chunk < 1) model->options_.chunk = 1;
    model->kernel_ = GetRowsKernel(options.kernels);
    model->columnsKernel_ = GetColumnsKernel(options.kernels);
    model->wkv6_ = GetWkv6Kernel(options.kernels);
    model->wkv7_ = GetWkv7Kernel(options.kernels);
    model->ew_ = &GetElementwise(options.kernels);
    model->pool_ = std::make_unique<ThreadPool>(options.threads);
    model->work_ = std::make_unique<Workspace>();

    std::unique_ptr<SafeTensorsFile> file = SafeTensorsFile::Open(path, error);
    if (!file) return nullptr;
    if (!model->LoadWeights(*file, true, error)) return nullptr;
    if (options.quant != QuantType::None) {
        // The quantized copies are made; the pages of the file that were read for them would
        // stay counted in this process's memory while the mapping lives, so the weights that
        // stay in place are mapped afresh and the first mapping is dropped.
        file.reset();
        file = SafeTensorsFile::Open(path, error);
        if (!file) return nullptr;
        const ModelSizes before = model->sizes_;
        if (!model->LoadWeights(*file, false, error)) return nullptr;
        if (!(before == model->sizes_)) {
            error = QStringLiteral("%1: the file changed while it was loaded").arg(path);
            return nullptr;
        }
    }
    model->file_ = std::move(file);
    model->PlanJobs();
    return model;
}

void Model::PlanJobs() {
    plan_.clear();
    using Vectors = std::initializer_list<const std::vector<float>*>;
    const auto add = [this](std::initializer_list<const Matrix*> matrices, Vectors vectors = {},
                            int unitRows = 1, int grain = kRowGrain) {
        Job job;
        job.matrices.assign(matrices.begin(), matrices.end());
        job.vectors.assign(vectors.begin(), vectors.end());
        job.unitRows = unitRows;
        job.grain = grain;
        int rows = 0;
        for (const Matrix* m : matrices) rows += m->rows;
        job.units = rows / unitRows;
        plan_.push_back(std::move(job));
    };
    const int H = sizes_.heads, S = sizes_.headSize;
    for (std::size_t l = 0; l < layers_.size(); ++l) {
        const Layer& layer = layers_[l];
        if (sizes_.generation == Generation::Rwkv7) {
            const Vectors mixes = {&layer.ln1Weight, &layer.ln1Bias, &layer.maaR, &layer.maaW,
                                   &layer.maaK,      &layer.maaV,    &layer.maaA, &layer.maaG};
            if (l > 0) {
                add({&layer.receptance, &layer.key, &layer.value, &layer.decayDown, &layer.iclrDown,
                     &layer.gateDown, &layer.valueDown},
                    mixes);
                add({&layer.decayUp, &layer.iclrUp, &layer.gateUp, &layer.valueUp});
            } else {
                add({&layer.receptance, &layer.key, &layer.value, &layer.decayDown, &layer.iclrDown,
                     &layer.gateDown},
                    mixes);
                add({&layer.decayUp, &layer.iclrUp, &layer.gateUp});
            }
            add({},
                {&layer.decay, &layer.iclrBase, &layer.keyNorm, &layer.keyIclr, &layer.valueBase,
                 &layer.bonus, &layer.lnXWeight, &layer.lnXBias},
                1, 1);
            plan_.back().units = H;
            add({&layer.output});
            add({&layer.ffnKey}, {&layer.ln2Weight, &layer.ln2Bias, &layer.ffnMaaK});
            add({&layer.ffnValue});
            continue;
        }
        add({&layer.mixDown}, {&layer.ln1Weight, &layer.ln1Bias, &layer.maaX});
        add({&layer.mixUp[0], &layer.mixUp[1], &layer.mixUp[2], &layer.mixUp[3], &layer.mixUp[4]});
        add({&layer.receptance, &layer.key, &layer.value, &layer.gate, &layer.decayDown},
            {&layer.maaW, &layer.maaK, &layer.maaV, &layer.maaR, &layer.maaG});
        add({&layer.decayUp}, {&layer.decay, &layer.bonus, &layer.lnXWeight, &layer.lnXBias}, S, 1);
        add({&layer.output});
        add({&layer.ffnKey, &layer.ffnReceptance},
            {&layer.ln2Weight, &layer.ln2Bias, &layer.ffnMaaK, &layer.ffnMaaR});
        add({&layer.ffnValue});
    }
    add({&head_}, {&lnOutWeight_, &lnOutBias_});
}

ThreadPool::Ahead Model::NextAhead(const Matrix* first) {
    const std::size_t at = step_++;
    if (at >= plan_.size()) {
        onPlan_ = false;
        return {};
    }
    const Job& now = plan_[at];
    if ((now.matrices.empty() ? nullptr : now.matrices.front()) != first) {
        step_ = plan_.size();  // off the plan: no more fetching ahead in this pass
        onPlan_ = false;
        return {};
    }
    const Job& next = plan_[(at + 1) % plan_.size()];
    return {next.matrices.empty() ? nullptr : &FetchJob, next.vectors.empty() ? nullptr : &FetchVectors,
            &next, next.units, next.grain};
}

void Model::FetchVectors(const void* context) {
    for (const std::vector<float>* v : static_cast<const Job*>(context)->vectors)
        FetchRange(v->data(), v->size() * sizeof(float));
}

std::size_t Model::FetchJob(const void* context, int begin, int end) {
    const Job& job = *static_cast<const Job*>(context);
    const int rowBegin = begin * job.unitRows, rowEnd = end * job.unitRows;
    std::size_t bytes = 0;
    int first = 0;  // the first row of the current matrix in the joint range
    for (const Matrix* m : job.matrices) {
        const int from = std::max(rowBegin, first) - first;
        const int to = std::min(rowEnd, first + m->rows) - first;
        if (from < to) bytes += FetchRows(*m, from, to);
        first += m->rows;
    }
    return bytes;
}

namespace {

// The size a tensor's axis gives, bounded by the data behind it since the tensor holds it.
int Axis(const TensorView& tensor, std::size_t axis) {
    return static_cast<int>(std::min<std::int64_t>(tensor.shape[axis], 1 << 30));
}

// Where the key matrix is stored the wrong way round, F is taken from the value matrix, so the
// loader's message shows the two axes swapped.
int FfnWidth(const SafeTensorsFile& file, const TensorView& ffnKey, int dim) {
    const TensorView* ffnValue = file.Find("blocks.0.ffn.value.weight");
    if (ffnKey.shape[1] != dim && ffnValue != nullptr && ffnValue->shape.size() == 2)
        return Axis(*ffnValue, 1);
    return Axis(ffnKey, 0);
}

// RWKV-7's sizes past V, D and the layer count: H and S from layer 0's r_k [H, S], F from the
// channel mix's key, the low ranks from w1, a1, g1 and (with more than one layer) layer 1's v1.
std::optional<ModelSizes> ReadRwkv7Sizes(const SafeTensorsFile& file, ModelSizes s, QString& error) {
    const QString where = file.Name();
    if (s.layers == 0) {
        error = QStringLiteral("%1: missing tensor blocks.0.ln1.weight").arg(where);
        return std::nullopt;
    }
    const char* const names[] = {"blocks.0.att.r_k", "blocks.0.ffn.key.weight", "blocks.0.att.w1",
                                 "blocks.0.att.a1",  "blocks.0.att.g1",         "blocks.1.att.v1"};
    const TensorView* tensors[6] = {};
    const int needed = s.layers > 1 ? 6 : 5;
    for (int i = 0; i < needed; ++i) {
        tensors[i] = file.Find(names[i]);
        if (tensors[i] == nullptr) {
            error = QStringLiteral("%1: missing tensor %2").arg(where, QString::fromLatin1(names[i]));
            return std::nullopt;
        }
    }
    std::vector<std::int64_t> bonusShape;
    for (std::int64_t d : tensors[0]->shape)
        if (d != 1) bonusShape.push_back(d);
    bool twoAxes = bonusShape.size() == 2;
    for (int i = 1; i < needed; ++i) twoAxes = twoAxes && tensors[i]->shape.size() == 2;
    if (!twoAxes) {
        QString shapes;
        const char* const expected[] = {"[H, S]", "[F, D]", "[D, Rw]", "[D, Ra]", "[D, Rg]", "[D, Rv]"};
        for (int i = 0; i < needed; ++i) {
            shapes += QStringLiteral("%1%2 %3 (expected %4)")
                          .arg(i == 0 ? QString() : QStringLiteral(", "), QString::fromLatin1(names[i]),
                               ShapeText(tensors[i]->shape), QString::fromLatin1(expected[i]));
        }
        error = QStringLiteral("%1: cannot read the sizes: %2").arg(where, shapes);
        return std::nullopt;
    }
    s.generation = Generation::Rwkv7;
    s.heads = static_cast<int>(bonusShape[0]);
    s.headSize = static_cast<int>(bonusShape[1]);
    s.ffnDim = FfnWidth(file, *tensors[1], s.dim);
    s.decayRank = Axis(*tensors[2], 1);
    s.iclrRank = Axis(*tensors[3], 1);
    s.gateRank = Axis(*tensors[4], 1);
    s.valueRank = s.layers > 1 ? Axis(*tensors[5], 1) : 0;
    if (s.vocab <= 0 || s.dim <= 0 || s.ffnDim <= 0 || s.decayRank <= 0 || s.iclrRank <= 0 ||
        s.gateRank <= 0 || (s.layers > 1 && s.valueRank <= 0) ||
        static_cast<std::int64_t>(s.heads) * s.headSize != s.dim) {
        error = QStringLiteral(
                    "%1: inconsistent sizes: V %2, D %3, H %4 × S %5, F %6, ranks w %7, a %8, v %9, g %10")
                    .arg(where)
                    .arg(s.vocab)
                    .arg(s.dim)
                    .arg(s.heads)
                    .arg(s.headSize)
                    .arg(s.ffnDim)
                    .arg(s.decayRank)
                    .arg(s.iclrRank)
                    .arg(s.valueRank)
                    .arg(s.gateRank);
        return std::nullopt;
    }
    return s;
}

}  // namespace

std::optional<ModelSizes> ReadModelSizes(const SafeTensorsFile& file, QString& error) {
    const QString where = file.Name();
    // Sizes, from the tensors that define them.
    const TensorView* emb = file.Find("emb.weight");
    if (emb == nullptr || emb->shape.size() != 2) {
        error = (emb == nullptr ? QStringLiteral("%1: missing tensor emb.weight").arg(where)
                                : QStringLiteral("%1: tensor emb.weight has shape %2, expected [V, D]")
                                      .arg(where, ShapeText(emb->shape)));
        return std::nullopt;
    }
    ModelSizes s;
    s.vocab = static_cast<int>(std::min<std::int64_t>(emb->shape[0], 1 << 30));
    s.dim = static_cast<int>(std::min<std::int64_t>(emb->shape[1], 1 << 30));
    while (file.Find("blocks." + std::to_string(s.layers) + ".ln1.weight") != nullptr) ++s.layers;
    // The generation, from the tensor that also gives the head size: RWKV-6's time_faaaa or
    // RWKV-7's r_k.
    const bool rwkv6 = file.Find("blocks.0.att.time_faaaa") != nullptr;
    const bool rwkv7 = file.Find("blocks.0.att.r_k") != nullptr;
    if (rwkv6 && rwkv7) {
        error = QStringLiteral(
                    "%1: holds both RWKV-6 (blocks.0.att.time_faaaa) and RWKV-7 (blocks.0.att.r_k) "
                    "tensors; it is neither model")
                    .arg(where);
        return std::nullopt;
    }
    if (s.layers > 0 && !rwkv6 && !rwkv7) {
        error =
            QStringLiteral("%1: missing tensor blocks.0.att.time_faaaa (RWKV-6) or blocks.0.att.r_k (RWKV-7)")
                .arg(where);
        return std::nullopt;
    }
    if (rwkv7) return ReadRwkv7Sizes(file, s, error);
    const TensorView* bonus = file.Find("blocks.0.att.time_faaaa");
    const TensorView* ffnKey = file.Find("blocks.0.ffn.key.weight");
    const TensorView* mixDown = file.Find("blocks.0.att.time_maa_w1");
    const TensorView* decayDown = file.Find("blocks.0.att.time_decay_w1");
    if (s.layers == 0 || bonus == nullptr || ffnKey == nullptr || mixDown == nullptr ||
        decayDown == nullptr) {
        const char* missing = s.layers == 0        ? "blocks.0.ln1.weight"
                              : bonus == nullptr   ? "blocks.0.att.time_faaaa"
                              : ffnKey == nullptr  ? "blocks.0.ffn.key.weight"
                              : mixDown == nullptr ? "blocks.0.att.time_maa_w1"
                                                   : "blocks.0.att.time_decay_w1";
        error = (QStringLiteral("%1: missing tensor %2").arg(where, QString::fromLatin1(missing)));
        return std::nullopt;
    }
    std::vector<std::int64_t> bonusShape;
    for (std::int64_t d : bonus->shape)
        if (d != 1) bonusShape.push_back(d);
    if (bonusShape.size() != 2 || ffnKey->shape.size() != 2 || mixDown->shape.size() != 2 ||
        decayDown->shape.size() != 2 || mixDown->shape[1] % 5 != 0) {
        error = (QStringLiteral("%1: cannot read the sizes: blocks.0.att.time_faaaa %2 (expected [H, S]), "
                                "blocks.0.ffn.key.weight %3 (expected [F, D]), blocks.0.att.time_maa_w1 %4 "
                                "(expected [D, 5R]), blocks.0.att.time_decay_w1 %5 (expected [D, Rd])")
                     .arg(where, ShapeText(bonus->shape), ShapeText(ffnKey->shape), ShapeText(mixDown->shape),
                          ShapeText(decayDown->shape)));
        return std::nullopt;
    }
    // Each size is bounded by the data behind it, since the tensors that give it hold it.
    s.heads = static_cast<int>(bonusShape[0]);
    s.headSize = static_cast<int>(bonusShape[1]);
    s.ffnDim = FfnWidth(file, *ffnKey, s.dim);
    s.mixRank = static_cast<int>(mixDown->shape[1] / 5);
    s.decayRank = static_cast<int>(decayDown->shape[1]);
    if (s.vocab <= 0 || s.dim <= 0 || s.ffnDim <= 0 || s.mixRank <= 0 || s.decayRank <= 0 ||
        static_cast<std::int64_t>(s.heads) * s.headSize != s.dim) {
        error = (QStringLiteral("%1: inconsistent sizes: V %2, D %3, H %4 × S %5, F %6, R %7, Rd %8")
                     .arg(where)
                     .arg(s.vocab)
                     .arg(s.dim)
                     .arg(s.heads)
                     .arg(s.headSize)
                     .arg(s.ffnDim)
                     .arg(s.mixRank)
                     .arg(s.decayRank));
        return std::nullopt;
    }
    return s;
}

bool Model::LoadWeights(const SafeTensorsFile& file, bool quantizePass, QString& error) {
    Loader load(file, file.Name(), error);
    // Sizes, from the tensors that define them.
    const std::optional<ModelSizes> sizes = ReadModelSizes(file, error);
    if (!sizes) return false;
    const ModelSizes& s = *sizes;
    sizes_ = s;
    const std::int64_t D = s.dim, R = s.mixRank, Rd = s.decayRank, V = s.vocab;

    embedding_ = load.Get("emb.weight", {V, D});
    ln0Weight_ = load.Vector("blocks.0.ln0.weight", {D});
    ln0Bias_ = load.Vector("blocks.0.ln0.bias", {D});
    lnOutWeight_ = load.Vector("ln_out.weight", {D});
    lnOutBias_ = load.Vector("ln_out.bias", {D});
    layers_.resize(static_cast<std::size_t>(s.layers));

    const int quantLayers = options_.quant == QuantType::None ? 0
                            : options_.quantLayers < 0        ? s.layers
                                                              : std::min(options_.quantLayers, s.layers);
    // A big matrix: quantized on the first pass when its layer is one of the quantized ones,
    // otherwise read in place (pointed at again on the second pass).
    auto big = [&](const std::string& name, int out, int in, bool quantize, Matrix& matrix) {
        if (load.Failed()) return;
        const bool canQuantize = quantize && in % kQuantBlock == 0;
        if (canQuantize && !quantizePass) return;  // already made on the first pass
        load.InPlace(name, out, in, matrix);
        if (load.Failed() || !canQuantize) return;
        Matrix q;
        q.rows = out;
        q.cols = in;
        q.format = options_.quant == QuantType::Int8 ? WeightFormat::Int8 : WeightFormat::NF4;
#ifdef ENGINE_HAVE_AVX2_KERNELS
        if (UsesPanels(options_.kernels)) {
            // Straight into the AVX-512 kernels' panels, a panel of rows at a time.
            SizePanels(q);
            pool_->Run(PanelCount(q), [&](int begin, int end) { QuantizePanels(matrix, q, begin, end); });
            matrix = std::move(q);
            return;
        }
#endif
        const std::size_t elements = static_cast<std::size_t>(out) * static_cast<std::size_t>(in);
        q.ownedData.assign(q.format == WeightFormat::Int8 ? elements : elements / 2, 0);
        q.ownedScales.assign(elements / kQuantBlock, 0.0f);
        pool_->Run(out, [&](int begin, int end) { QuantizeRows(matrix, q, begin, end); });
        q.data = q.ownedData.data();
        q.scales = q.ownedScales.data();
        matrix = std::move(q);
    };

    for (int i = 0; i < s.layers && !load.Failed(); ++i) {
        Layer& layer = layers_[static_cast<std::size_t>(i)];
        const std::string p = "blocks." + std::to_string(i) + ".";
        layer.ln1Weight = load.Vector(p + "ln1.weight", {D});
        layer.ln1Bias = load.Vector(p + "ln1.bias", {D});
        layer.ln2Weight = load.Vector(p + "ln2.weight", {D});
        layer.ln2Bias = load.Vector(p + "ln2.bias", {D});
        layer.lnXWeight = load.Vector(p + "att.ln_x.weight", {D});
        layer.lnXBias = load.Vector(p + "att.ln_x.bias", {D});
        const bool quantize = i < quantLayers;
        if (s.generation == Generation::Rwkv7) {
            layer.maaR = load.Vector(p + "att.x_r", {1, 1, D});
            layer.maaW = load.Vector(p + "att.x_w", {1, 1, D});
            layer.maaK = load.Vector(p + "att.x_k", {1, 1, D});
            layer.maaV = load.Vector(p + "att.x_v", {1, 1, D});
            layer.maaA = load.Vector(p + "att.x_a", {1, 1, D});
            layer.maaG = load.Vector(p + "att.x_g", {1, 1, D});
            layer.decay = load.Vector(p + "att.w0", {1, 1, D});
            layer.iclrBase = load.Vector(p + "att.a0", {1, 1, D});
            layer.keyNorm = load.Vector(p + "att.k_k", {1, 1, D});
            layer.keyIclr = load.Vector(p + "att.k_a", {1, 1, D});
            layer.bonus = load.Vector(p + "att.r_k", {s.heads, s.headSize});
            layer.ffnMaaK = load.Vector(p + "ffn.x_k", {1, 1, D});
            // A low-rank pair: {name}1 [D, rank] down, {name}2 [rank, D] up.
            auto lowRank = [&](const char* name, int rank, Matrix& down, Matrix& up) {
                load.Transposed(p + "att." + name + "1", {D, rank}, 1, s.dim, rank, &down);
                load.Transposed(p + "att." + name + "2", {rank, D}, 1, rank, s.dim, &up, true);
            };
            lowRank("w", s.decayRank, layer.decayDown, layer.decayUp);
            lowRank("a", s.iclrRank, layer.iclrDown, layer.iclrUp);
            lowRank("g", s.gateRank, layer.gateDown, layer.gateUp);
            // Layer 0's values are the residual the later layers mix in; it has no mix of its
            // own (a file that holds one anyway loads, and it is not used).
            if (i > 0) {
                layer.valueBase = load.Vector(p + "att.v0", {1, 1, D});
                lowRank("v", s.valueRank, layer.valueDown, layer.valueUp);
            }
        } else {
            layer.maaX = load.Vector(p + "att.time_maa_x", {1, 1, D});
            layer.maaW = load.Vector(p + "att.time_maa_w", {1, 1, D});
            layer.maaK = load.Vector(p + "att.time_maa_k", {1, 1, D});
            layer.maaV = load.Vector(p + "att.time_maa_v", {1, 1, D});
            layer.maaR = load.Vector(p + "att.time_maa_r", {1, 1, D});
            layer.maaG = load.Vector(p + "att.time_maa_g", {1, 1, D});
            layer.decay = load.Vector(p + "att.time_decay", {1, 1, D});
            layer.bonus = load.Vector(p + "att.time_faaaa", {s.heads, s.headSize});
            layer.ffnMaaK = load.Vector(p + "ffn.time_maa_k", {1, 1, D});
            layer.ffnMaaR = load.Vector(p + "ffn.time_maa_r", {1, 1, D});
            load.Transposed(p + "att.time_maa_w1", {D, 5 * R}, 1, s.dim, 5 * s.mixRank, &layer.mixDown);
            load.Transposed(p + "att.time_maa_w2", {5, R, D}, 5, s.mixRank, s.dim, layer.mixUp, true);
            load.Transposed(p + "att.time_decay_w1", {D, Rd}, 1, s.dim, s.decayRank, &layer.decayDown);
            load.Transposed(p + "att.time_decay_w2", {Rd, D}, 1, s.decayRank, s.dim, &layer.decayUp, true);
            big(p + "att.gate.weight", s.dim, s.dim, quantize, layer.gate);
            big(p + "ffn.receptance.weight", s.dim, s.dim, quantize, layer.ffnReceptance);
        }
        big(p + "att.receptance.weight", s.dim, s.dim, quantize, layer.receptance);
        big(p + "att.key.weight", s.dim, s.dim, quantize, layer.key);
        big(p + "att.value.weight", s.dim, s.dim, quantize, layer.value);
        big(p + "att.output.weight", s.dim, s.dim, quantize, layer.output);
        big(p + "ffn.key.weight", s.ffnDim, s.dim, quantize, layer.ffnKey);
        big(p + "ffn.value.weight", s.dim, s.ffnDim, quantize, layer.ffnValue);
    }
    big("head.weight", s.vocab, s.dim, quantLayers == s.layers && quantLayers > 0, head_);
    return !load.Failed();
}

std::size_t Model::WeightBytes() const {
    std::size_t bytes = head_.DataBytes();
    for (const Layer& layer : layers_) {
        for (const Matrix* m : {&layer.receptance, &layer.key, &layer.value, &layer.gate, &layer.output,
                                &layer.ffnKey, &layer.ffnValue, &layer.ffnReceptance, &layer.mixDown,
                                &layer.decayDown, &layer.decayUp, &layer.iclrDown, &layer.iclrUp,
                                &layer.valueDown, &layer.valueUp, &layer.gateDown, &layer.gateUp})
            bytes += m->DataBytes();
        for (const Matrix& m : layer.mixUp) bytes += m.DataBytes();
    }
    return bytes;
}

State Model::NewState() const {
    State state;
    state.layers = sizes_.layers;
    state.dim = sizes_.dim;
    state.heads = sizes_.heads;
    state.headSize = sizes_.headSize;
    const auto shift = static_cast<std::size_t>(sizes_.layers) * static_cast<std::size_t>(sizes_.dim);
    state.attShift.assign(shift, 0.0f);
    state.ffnShift.assign(shift, 0.0f);
    state.wkv.assign(shift * static_cast<std::size_t>(sizes_.headSize), 0.0f);
    return state;
}

QString StateMisfit(const SafeTensorsFile& file, const QString& path, const ModelSizes& sizes) {
    const std::vector<std::int64_t> expected = {sizes.heads, sizes.headSize, sizes.headSize};
    for (int i = 0; i < sizes.layers; ++i) {
        const std::string name = "blocks." + std::to_string(i) + ".att.time_state";
        const TensorView* tensor = file.Find(name);
        if (tensor == nullptr) {
            return QStringLiteral("%1: does not fit the model: no tensor %2 (the model has %3 layers)")
                .arg(path, QString::fromStdString(name))
                .arg(sizes.layers);
        }
        if (!ShapeFits(tensor->shape, expected)) {
            return QStringLiteral("%1: does not fit the model: tensor %2 has shape %3, expected %4")
                .arg(path, QString::fromStdString(name), ShapeText(tensor->shape), ShapeText(expected));
        }
    }
    const std::string beyond = "blocks." + std::to_string(sizes.layers) + ".att.time_state";
    if (file.Find(beyond) != nullptr) {
        return QStringLiteral("%1: does not fit the model: it has %2, but the model has %3 layers")
            .arg(path, QString::fromStdString(beyond))
            .arg(sizes.layers);
    }
    return {};
}

bool Model::LoadState(const QString& path, State& state, QString& error) const {
    std::unique_ptr<SafeTensorsFile> file = SafeTensorsFile::Open(path, error);
    if (!file) return false;
    error = StateMisfit(*file, path, sizes_);
    if (!error.isEmpty()) return false;
    const int H = sizes_.heads, S = sizes_.headSize;
    State loaded = NewState();
    for (int i = 0; i < sizes_.layers; ++i) {
        const TensorView* tensor = file->Find("blocks." + std::to_string(i) + ".att.time_state");
        // The file holds [head][value][key]; the state is [head][key][value].
        for (int h = 0; h < H; ++h) {
            float* matrix = loaded.Wkv(i, h);
            const std::size_t first = static_cast<std::size_t>(h) * S * S;
            for (int value = 0; value < S; ++value) {
                for (int key = 0; key < S; ++key) {
                    matrix[static_cast<std::size_t>(key) * S + value] =
                        ElementAsFloat(*tensor, first + static_cast<std::size_t>(value) * S + key);
                }
            }
        }
    }
    state = std::move(loaded);
    return true;
}

void Model::Rows(const Matrix& w, int rowBegin, int rowEnd, const float* x, int tokens, int ldx, float* y,
                 int ldy) {
    (w.byColumns ? columnsKernel_ : kernel_)(w, rowBegin, rowEnd, x, tokens, ldx, y, ldy);
}

void Model::MatMul(const Matrix& w, const float* x, int tokens, int ldx, float* y, int ldy) {
    const ThreadPool::Ahead next = NextAhead(&w);
    // Small products are not worth waking the other threads for.
    const std::int64_t work = static_cast<std::int64_t>(w.rows) * w.cols * tokens;
    if (work < 32768) {
        Rows(w, 0, w.rows, x, tokens, ldx, y, ldy);
        return;
    }
    pool_->Run(
        w.rows, [&](int begin, int end) { Rows(w, begin, end, x, tokens, ldx, y, ldy); }, kRowGrain, next);
}

void Model::MatMuls(std::initializer_list<Product> products, int tokens) {
    const ThreadPool::Ahead next = NextAhead(products.begin()->w);
    int rows = 0;
    std::int64_t work = 0;
    for (const Product& p : products) {
        rows += p.w->rows;
        work += static_cast<std::int64_t>(p.w->rows) * p.w->cols * tokens;
    }
    auto job = [&](int begin, int end) {
        int first = 0;  // the first row of the current product in the joint range
        for (const Product& p : products) {
            const int from = std::max(begin, first) - first;
            const int to = std::min(end, first + p.w->rows) - first;
            if (from < to) Rows(*p.w, from, to, p.x, tokens, p.ldx, p.y, p.ldy);
            first += p.w->rows;
        }
    };
    if (work < 32768) {
        job(0, rows);
        return;
    }
    pool_->Run(rows, job, kRowGrain, next);
}

bool Model::Forward(State& state, const std::vector<int>& tokens, float* logits) {
    for (int id : tokens)
        if (id < 0 || id >= sizes_.vocab) return false;
    if (state.layers != sizes_.layers || state.dim != sizes_.dim || state.headSize != sizes_.headSize)
        return false;
    const int chunk = options_.chunk;
    for (std::size_t at = 0; at < tokens.size(); at += static_cast<std::size_t>(chunk)) {
        const int count =
            static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(chunk), tokens.size() - at));
        const bool last = at + static_cast<std::size_t>(count) >= tokens.size();
        ForwardChunk(state, tokens.data() + at, count, last ? logits : nullptr);
    }
    return true;
}

void Model::TokenShift(const std::vector<float>& lnWeight, const std::vector<float>& lnBias, float* shift,
                       int T) {
    Workspace& ws = *work_;
    const int D = sizes_.dim;
    for (int t = 0; t < T; ++t) {
        const std::size_t at = static_cast<std::size_t>(t) * D;
        ew_->layerNorm(ws.x.data() + at, lnWeight.data(), lnBias.data(), D, kLayerNormEps, ws.xx.data() + at);
    }
    for (int t = 0; t < T; ++t) {
        const std::size_t at = static_cast<std::size_t>(t) * D;
        const float* previous = t == 0 ? shift : ws.xx.data() + at - D;
        const float* xx = ws.xx.data() + at;
        float* sx = ws.sx.data() + at;
        for (int c = 0; c < D; ++c) sx[c] = previous[c] - xx[c];
    }
    std::memcpy(shift, ws.xx.data() + static_cast<std::size_t>(T - 1) * D, static_cast<std::size_t>(D) * 4);
}

void Model::ForwardChunk(State& state, const int* tokens, int T, float* logits) {
    const ModelSizes& s = sizes_;
    const int D = s.dim, H = s.heads, S = s.headSize, R = s.mixRank, Rd = s.decayRank, F = s.ffnDim;
    Workspace& ws = *work_;
    ws.Reserve(s, T);
    step_ = 0;
    onPlan_ = true;
    auto row = [D](std::vector<float>& v, int t) { return v.data() + static_cast<std::size_t>(t) * D; };

    for (int t = 0; t < T; ++t) {
        float* x = row(ws.x, t);
        const std::size_t first = static_cast<std::size_t>(tokens[t]) * static_cast<std::size_t>(D);
        for (int c = 0; c < D; ++c) x[c] = ElementAsFloat(*embedding_, first + static_cast<std::size_t>(c));
        ew_->layerNorm(x, ln0Weight_.data(), ln0Bias_.data(), D, kLayerNormEps, x);
    }

    for (int l = 0; l < s.layers; ++l) {
        if (s.generation == Generation::Rwkv7) {
            Rwkv7Layer(state, l, T);
            continue;
        }
        Layer& layer = layers_[static_cast<std::size_t>(l)];
        float* attShift = state.attShift.data() + static_cast<std::size_t>(l) * D;
        float* ffnShift = state.ffnShift.data() + static_cast<std::size_t>(l) * D;

        // Time mixing, from the token shift's difference sx.
        TokenShift(layer.ln1Weight, layer.ln1Bias, attShift, T);
        ew_->mixRows(ws.xx.data(), ws.sx.data(), layer.maaX.data(), T, D, ws.base.data());

        // The data-dependent mixes: tanh(base·W1) split into five rank-R parts, each times its
        // W2 slice, in the order w, k, v, r, g.
        MatMul(layer.mixDown, ws.base.data(), T, D, ws.low.data(), 5 * R);
        // Only this chunk's rows: the workspace keeps the size of the largest chunk so far.
        ew_->tanhInPlace(ws.low.data(), static_cast<std::size_t>(T) * 5 * R);
        auto mixUp = [&](int m) {
            return Product{&layer.mixUp[m], ws.low.data() + static_cast<std::size_t>(m) * R, 5 * R,
                           ws.mix.data() + static_cast<std::size_t>(m) * T * D, D};
        };
        MatMuls({mixUp(0), mixUp(1), mixUp(2), mixUp(3), mixUp(4)}, T);
        const std::vector<float>* bases[5] = {&layer.maaW, &layer.maaK, &layer.maaV, &layer.maaR,
                                              &layer.maaG};
        std::vector<float>* mixed[5] = {&ws.xw, &ws.xk, &ws.xv, &ws.xr, &ws.xg};
        for (int m = 0; m < 5; ++m) {
            const float* bias = bases[m]->data();
            for (int t = 0; t < T; ++t) {
                const float* xx = row(ws.xx, t);
                const float* sx = row(ws.sx, t);
                const float* dyn = ws.mix.data() + (static_cast<std::size_t>(m) * T + t) * D;
                float* out = row(*mixed[m], t);
                for (int c = 0; c < D; ++c) out[c] = xx[c] + sx[c] * (bias[c] + dyn[c]);
            }
        }

        // The decay's first product joins the four projections: its input is ready with theirs.
        MatMuls({{&layer.receptance, ws.xr.data(), D, ws.r.data(), D},
                 {&layer.key, ws.xk.data(), D, ws.k.data(), D},
                 {&layer.value, ws.xv.data(), D, ws.v.data(), D},
                 {&layer.gate, ws.xg.data(), D, ws.g.data(), D},
                 {&layer.decayDown, ws.xw.data(), D, ws.decayLow.data(), Rd}},
                T);
        ew_->tanhInPlace(ws.decayLow.data(), static_cast<std::size_t>(T) * Rd);

        // Per head, on the pool: the head's channels of the decay,
        // w = exp(-exp(time_decay + tanh(xw·W1)·W2)), then the recurrence token after token:
        // y_j = sum_i r_i (u_i k_i v_j + S_ij), then S_ij = w_i S_ij + k_i v_j.
        const ThreadPool::Ahead afterHeads = NextAhead(&layer.decayUp);
        pool_->Run(
            H,
            [&](int headBegin, int headEnd) {
                Rows(layer.decayUp, headBegin * S, headEnd * S, ws.decayLow.data(), T, Rd, ws.w.data(), D);
                const std::size_t first = static_cast<std::size_t>(headBegin) * S;
                const int channels = (headEnd - headBegin) * S;
                for (int t = 0; t < T; ++t)
                    ew_->decayAndGate(layer.decay.data() + first, row(ws.w, t) + first, row(ws.g, t) + first,
                                      channels);
                for (int h = headBegin; h < headEnd; ++h) {
                    float* matrix = state.Wkv(l, h);
                    const float* u = layer.bonus.data() + static_cast<std::size_t>(h) * S;
                    for (int t = 0; t < T; ++t) {
                        const std::size_t at =
                            static_cast<std::size_t>(t) * D + static_cast<std::size_t>(h) * S;
                        const float* r = ws.r.data() + at;
                        const float* k = ws.k.data() + at;
                        const float* v = ws.v.data() + at;
                        const float* w = ws.w.data() + at;
                        float* y = ws.y.data() + at;
                        wkv6_(matrix, r, k, v, w, u, S, y);
                        ew_->groupNormHead(y, S, layer.lnXWeight.data() + static_cast<std::size_t>(h) * S,
                                           layer.lnXBias.data() + static_cast<std::size_t>(h) * S,
                                           kGroupNormEps);
                        const float* gate = ws.g.data() + at;
                        for (int j = 0; j < S; ++j) y[j] *= gate[j];
                    }
                }
            },
            1, afterHeads);
        MatMul(layer.output, ws.y.data(), T, D, ws.out.data(), D);
        for (std::size_t i = 0; i < static_cast<std::size_t>(T) * D; ++i) ws.x[i] += ws.out[i];

        // Channel mixing: sigmoid(receptance) · value(relu(key)²).
        TokenShift(layer.ln2Weight, layer.ln2Bias, ffnShift, T);
        ew_->mixRows(ws.xx.data(), ws.sx.data(), layer.ffnMaaK.data(), T, D, ws.xk.data());
        ew_->mixRows(ws.xx.data(), ws.sx.data(), layer.ffnMaaR.data(), T, D, ws.xr.data());
        MatMuls({{&layer.ffnKey, ws.xk.data(), D, ws.ffnK.data(), F},
                 {&layer.ffnReceptance, ws.xr.data(), D, ws.ffnR.data(), D}},
                T);
        ew_->squaredRelu(ws.ffnK.data(), static_cast<std::size_t>(T) * F);
        MatMul(layer.ffnValue, ws.ffnK.data(), T, F, ws.out.data(), D);
        ew_->gatedAdd(ws.x.data(), ws.ffnR.data(), ws.out.data(), static_cast<std::size_t>(T) * D);
    }

    if (logits != nullptr) {
        float* x = row(ws.xx, 0);
        ew_->layerNorm(row(ws.x, T - 1), lnOutWeight_.data(), lnOutBias_.data(), D, kLayerNormEps, x);
        MatMul(head_, x, 1, D, logits, s.vocab);
    }
}

// One RWKV-7 layer over the chunk, from the paper's equations. Per head the state is kept as
// M[key][value] (the paper's S transposed, as for RWKV-6), and each token
//   M ← diag(w)·M − (a⊙κ̂)·(κ̂ᵀM) + k̃·vᵀ,   y = Mᵀr  (the state after the update),
// with κ̂ the removal key k⊙k_k normalised per head and k̃ = k⊙(1 + (a − 1)⊙k_a) the replacement
// key. The output is group-normed, gets the bonus (Σ r⊙k̃⊙r_k per head)·v, and is gated.
void Model::Rwkv7Layer(State& state, int l, int T) {
    const ModelSizes& s = sizes_;
    const int D = s.dim, H = s.heads, S = s.headSize, F = s.ffnDim;
    const int Rw = s.decayRank, Ra = s.iclrRank, Rv = s.valueRank, Rg = s.gateRank;
    Workspace& ws = *work_;
    Layer& layer = layers_[static_cast<std::size_t>(l)];
    const std::size_t n = static_cast<std::size_t>(T) * D;
    const bool residual = l > 0;

    // Token shift: a fixed interpolation towards the previous token, one per projection.
    TokenShift(layer.ln1Weight, layer.ln1Bias, state.attShift.data() + static_cast<std::size_t>(l) * D, T);
    const std::vector<float>* bases[6] = {&layer.maaR, &layer.maaW, &layer.maaK,
                                          &layer.maaV, &layer.maaA, &layer.maaG};
    std::vector<float>* mixed[6] = {&ws.xr, &ws.xw, &ws.xk, &ws.xv, &ws.xa, &ws.xg};
    for (int m = 0; m < 6; ++m) {
        const float* mu = bases[m]->data();
        float* out = mixed[m]->data();
        ew_->mixRows(ws.xx.data(), ws.sx.data(), mu, T, D, out);
    }

    // r, k, v and the low-rank parts' first halves (down to their ranks) in one job for the pool.
    const Product receptance{&layer.receptance, ws.xr.data(), D, ws.r.data(), D};
    const Product key{&layer.key, ws.xk.data(), D, ws.k.data(), D};
    const Product value{&layer.value, ws.xv.data(), D, ws.v.data(), D};
    const Product decayDown{&layer.decayDown, ws.xw.data(), D, ws.decayLow.data(), Rw};
    const Product iclrDown{&layer.iclrDown, ws.xa.data(), D, ws.iclrLow.data(), Ra};
    const Product gateDown{&layer.gateDown, ws.xg.data(), D, ws.gateLow.data(), Rg};
    if (residual) {
        MatMuls({receptance,
                 key,
                 value,
                 decayDown,
                 iclrDown,
                 gateDown,
                 {&layer.valueDown, ws.xv.data(), D, ws.valueLow.data(), Rv}},
                T);
    } else {
        MatMuls({receptance, key, value, decayDown, iclrDown, gateDown}, T);
    }
    // Then up to D, after tanh for the decay and sigmoid for the gate.
    ew_->tanhInPlace(ws.decayLow.data(), static_cast<std::size_t>(T) * Rw);
    ew_->sigmoidInPlace(ws.gateLow.data(), static_cast<std::size_t>(T) * Rg);
    const Product decayUp{&layer.decayUp, ws.decayLow.data(), Rw, ws.w.data(), D};
    const Product iclrUp{&layer.iclrUp, ws.iclrLow.data(), Ra, ws.a.data(), D};
    const Product gateUp{&layer.gateUp, ws.gateLow.data(), Rg, ws.g.data(), D};
    if (residual) {
        MatMuls({decayUp, iclrUp, gateUp, {&layer.valueUp, ws.valueLow.data(), Rv, ws.valueMix.data(), D}},
                T);
    } else {
        MatMuls({decayUp, iclrUp, gateUp}, T);
    }

    // Decay w = exp(−e^−0.5·sigmoid(w0 + …)) in (0.545, 1); learning rate a; the two keys; the
    // value residual (layer 0 keeps its values for the later layers).
    for (int t = 0; t < T; ++t) {
        const std::size_t at = static_cast<std::size_t>(t) * D;
        ew_->rwkv7Channels(layer.decay.data(), layer.iclrBase.data(), layer.keyNorm.data(),
                           layer.keyIclr.data(), ws.w.data() + at, ws.a.data() + at, ws.k.data() + at,
                           ws.removal.data() + at, D);
        if (residual) {
            ew_->valueResidual(layer.valueBase.data(), ws.firstValue.data() + at, ws.valueMix.data() + at,
                               ws.v.data() + at, D);
        }
    }
    if (!residual)
        std::copy(ws.v.begin(), ws.v.begin() + static_cast<std::ptrdiff_t>(n), ws.firstValue.begin());

    const ThreadPool::Ahead afterHeads = NextAhead(nullptr);
    pool_->Run(
        H,
        [&](int headBegin, int headEnd) {
            for (int h = headBegin; h < headEnd; ++h) {
                float* matrix = state.Wkv(l, h);
                const float* rk = layer.bonus.data() + static_cast<std::size_t>(h) * S;
                for (int t = 0; t < T; ++t) {
                    const std::size_t at = static_cast<std::size_t>(t) * D + static_cast<std::size_t>(h) * S;
                    const float* r = ws.r.data() + at;
                    const float* k = ws.k.data() + at;
                    const float* v = ws.v.data() + at;
                    const float* w = ws.w.data() + at;
                    const float* a = ws.a.data() + at;
                    float* kappa = ws.removal.data() + at;
                    float* y = ws.y.data() + at;
                    float norm = 0;
                    for (int i = 0; i < S; ++i) norm += kappa[i] * kappa[i];
                    const float inverse = 1.0f / std::max(std::sqrt(norm), 1e-12f);
                    for (int i = 0; i < S; ++i) kappa[i] *= inverse;
                    wkv7_(matrix, r, k, v, w, kappa, a, S, y);
                    float bonus = 0;
                    for (int i = 0; i < S; ++i) bonus += r[i] * k[i] * rk[i];
                    ew_->groupNormHead(y, S, layer.lnXWeight.data() + static_cast<std::size_t>(h) * S,
                                       layer.lnXBias.data() + static_cast<std::size_t>(h) * S, kGroupNormEps);
                    const float* gate = ws.g.data() + at;
                    for (int j = 0; j < S; ++j) y[j] = (y[j] + bonus * v[j]) * gate[j];
                }
            }
        },
        1, afterHeads);
    MatMul(layer.output, ws.y.data(), T, D, ws.out.data(), D);
    for (std::size_t i = 0; i < n; ++i) ws.x[i] += ws.out[i];

    // Channel mixing: value(relu(key)²), with no receptance.
    TokenShift(layer.ln2Weight, layer.ln2Bias, state.ffnShift.data() + static_cast<std::size_t>(l) * D, T);
    ew_->mixRows(ws.xx.data(), ws.sx.data(), layer.ffnMaaK.data(), T, D, ws.xk.data());
    MatMul(layer.ffnKey, ws.xk.data(), T, D, ws.ffnK.data(), F);
    ew_->squaredRelu(ws.ffnK.data(), static_cast<std::size_t>(T) * F);
    MatMul(layer.ffnValue, ws.ffnK.data(), T, F, ws.out.data(), D);
    for (std::size_t i = 0; i < n; ++i) ws.x[i] += ws.out[i];
}

}  // namespace engine
