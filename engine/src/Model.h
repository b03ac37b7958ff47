// An RWKV-6 ("Finch") or RWKV-7 ("Goose") language model on the CPU: loads a safetensors model
// file with the official tensor names, tells the generation from those names, reads every size
// from the tensors, and runs the forward pass token by token or over chunks of prompt tokens.
// Weights stay in the file's mapping unless they are quantized (Int8 or NF4) once at load.
#pragma once

#include <QString>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "Elementwise.h"
#include "Kernels.h"
#include "Matrix.h"
#include "SafeTensors.h"
#include "ThreadPool.h"

namespace engine {

enum class QuantType { None, Int8, NF4 };

struct LoadOptions {
    QuantType quant = QuantType::None;
    // How many layers, from the first, are quantized; negative means all. The output head is
    // quantized too when every layer is.
    int quantLayers = -1;
    KernelPath kernels = BestKernelPath();
    int threads = 0;  // 0: one per core
    int chunk = 32;   // prompt tokens that go through the layers together
};

// RWKV-6 files have blocks.0.att.time_faaaa, RWKV-7 files blocks.0.att.r_k.
enum class Generation { Rwkv6, Rwkv7 };

struct ModelSizes {
    Generation generation = Generation::Rwkv6;
    int layers = 0;
    int dim = 0;        // D
    int headSize = 0;   // S
    int heads = 0;      // H = D / S
    int ffnDim = 0;     // F
    int mixRank = 0;    // R, of the five token-shift mixes (RWKV-6)
    int decayRank = 0;  // Rd, of the dynamic decay (RWKV-6 time_decay_w1, RWKV-7 w1)
    int vocab = 0;      // V
    // RWKV-7's other low ranks: in-context learning rate (a1), value residual (v1, 0 with one
    // layer, which has none) and gate (g1).
    int iclrRank = 0;
    int valueRank = 0;
    int gateRank = 0;
    bool operator==(const ModelSizes&) const = default;
};

// The recurrent state: per layer the two token-shift vectors and H matrices S[key][value].
struct State {
    int layers = 0, dim = 0, heads = 0, headSize = 0;
    std::vector<float> attShift;  // [layer][D]
    std::vector<float> ffnShift;  // [layer][D]
    std::vector<float> wkv;       // [layer][head][key][value]
    float* Wkv(int layer, int head) {
        return wkv.data() + (static_cast<std::size_t>(layer) * heads + static_cast<std::size_t>(head)) *
                                static_cast<std::size_t>(headSize) * static_cast<std::size_t>(headSize);
    }
};

class Model {
public:
    static std::unique_ptr<Model> Load(const QString& path, const LoadOptions& options, QString& error);
    ~Model();

    const ModelSizes& Sizes() const { return sizes_; }
    // Prompt tokens that go through the layers together (at least 1).
    void SetChunk(int tokens) { options_.chunk = tokens < 1 ? 1 : tokens; }
    // Bytes of the weights the forward pass reads per token (embedding excluded: one row).
    std::size_t WeightBytes() const;

    // The zero state: token shifts and matrices all zero.
    State NewState() const;
    // A state file (blocks.{i}.att.time_state [H, S, S] for every layer, stored as
    // [head][value][key], for both generations) as the initial matrices; token shifts start at
    // zero.
    bool LoadState(const QString& path, State& state, QString& error) const;

    // Runs tokens through the model from state (updated in place); logits, when not null, get
    // the V logits after the last token. False, and nothing done, when an id is not below
    // Sizes().vocab or the state is not one of this model's.
    bool Forward(State& state, const std::vector<int>& tokens, float* logits);
    // Whether the last chunk's pass ran its pool jobs in the order planned at load (the order
    // in which the threads fetch the next job's weights ahead); for the tests.
    bool LastPassOnPlan() const { return onPlan_; }

private:
    struct Layer;
    Model() = default;
    bool LoadWeights(const SafeTensorsFile& file, bool quantizePass, QString& error);
    void ForwardChunk(State& state, const int* tokens, int count, float* logits);
    // Layer norm of the chunk's residual rows into the workspace's xx, and sx = the previous
    // token's normalised row minus this one's; shift holds the chunk's last row afterwards.
    void TokenShift(const std::vector<float>& lnWeight, const std::vector<float>& lnBias, float* shift,
                    int tokens);
    void Rwkv7Layer(State& state, int index, int tokens);
    // Rows [rowBegin, rowEnd) of w·x on this thread, with the kernel for w's layout.
    void Rows(const Matrix& w, int rowBegin, int rowEnd, const float* x, int tokens, int ldx, float* y,
              int ldy);
    void MatMul(const Matrix& w, const float* x, int tokens, int ldx, float* y, int ldy);
    // Several independent products of one width as one job for the pool, so the threads meet
    // once for all of them instead of once per matrix.
    struct Product {
        const Matrix* w;
        const float* x;
        int ldx;
        float* y;
        int ldy;
    };
    void MatMuls(std::initializer_list<Product> products, int tokens);
    // The pool jobs of one chunk's pass in the order the pass runs them (each layer's, then the
    // head), so that the threads can fetch the next job's weights while they wait.
    struct Job;
    void PlanJobs();
    // Steps the pass on past the job now run (whose first matrix is first, or none) and
    // describes the job after it; nothing when the pass went off the plan.
    ThreadPool::Ahead NextAhead(const Matrix* first);
    static std::size_t FetchJob(const void* job, int begin, int end);
    static void FetchVectors(const void* job);

    // Declared first, so destroyed last: once every buffer of the model is freed, the C library
    // is asked to give the freed heap back to the system, so that a model loaded next (another
    // role's, or the next quantization) does not sit on top of the last one's memory.
    struct HeapReturn {
        HeapReturn() = default;
        HeapReturn(const HeapReturn&) = delete;
        HeapReturn& operator=(const HeapReturn&) = delete;
        ~HeapReturn();
    } heapReturn_;
    LoadOptions options_;
    ModelSizes sizes_;
    std::unique_ptr<SafeTensorsFile> file_;
    const TensorView* embedding_ = nullptr;
    std::vector<float> ln0Weight_, ln0Bias_, lnOutWeight_, lnOutBias_;
    std::vector<Layer> layers_;
    Matrix head_;
    RowsKernel kernel_ = nullptr;
    ColumnsKernel columnsKernel_ = nullptr;
    Wkv6Kernel wkv6_ = nullptr;
    Wkv7Kernel wkv7_ = nullptr;
    const ElementwiseOps* ew_ = nullptr;
    // Before the pool: the pool's threads read the plan (and the weights) until it is destroyed.
    std::vector<Job> plan_;
    std::size_t step_ = 0;  // the job of the plan that runs next
    bool onPlan_ = true;
    std::unique_ptr<ThreadPool> pool_;
    struct Workspace;
    std::unique_ptr<Workspace> work_;
};

const char* QuantTypeName(QuantType type);
const char* GenerationName(Generation generation);

// The model's sizes, read from its file's tensors alone (nothing is loaded); nothing, with one
// line naming the file and the fault in error, when they cannot be read or do not agree.
std::optional<ModelSizes> ReadModelSizes(const SafeTensorsFile& file, QString& error);
// Why a state file (named `path` in the message) does not fit a model of these sizes: a
// layer's blocks.{i}.att.time_state missing or not [H, S, S], or one layer too many. Empty
// when it fits.
QString StateMisfit(const SafeTensorsFile& state, const QString& path, const ModelSizes& sizes);

}  // namespace engine
