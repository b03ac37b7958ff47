// Fuzzes the engine's model and state reader: SafeTensorsFile on the input as a buffer, then
// the input written to a file and loaded as a model (and, when that works, run for one token
// and read back as its own state file).
//
// Properties:
// - a file is either refused with one line that names it, or every tensor it lists lies inside
//   the data and its byte count is its dtype's size times its element count;
// - loading a model never reads outside the mapping (ASan) and a refusal is one line naming the
//   file;
// - a model that loads runs a token to finite-or-not logits without a crash.

#include <QFile>
#include <QTemporaryDir>

#include "FuzzSupport.h"
#include "Model.h"
#include "SafeTensors.h"

namespace {

QString path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fuzz::StartApplication();
    static QTemporaryDir dir(Fuzz::TempFolderTemplate());
    path = dir.filePath(QStringLiteral("fuzz.st"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QString error;
    const auto file = engine::SafeTensorsFile::FromBuffer(data, size, QStringLiteral("fuzz.st"), error);
    if (!file) {
        FUZZ_REQUIRE(error.startsWith(QStringLiteral("fuzz.st: ")) && !error.contains(u'\n'));
    } else {
        for (const auto& [name, tensor] : file->Tensors()) {
            FUZZ_REQUIRE(tensor.data >= data && tensor.data + tensor.bytes <= data + size);
            FUZZ_REQUIRE(static_cast<std::size_t>(tensor.Elements()) * engine::DTypeSize(tensor.dtype) ==
                         tensor.bytes);
        }
    }

    QFile out(path);
    FUZZ_REQUIRE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    FUZZ_REQUIRE(out.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size)) ==
                 static_cast<qint64>(size));
    out.close();
    engine::LoadOptions options;
    options.threads = 1;
    options.quant = (size % 3 == 0)   ? engine::QuantType::None
                    : (size % 3 == 1) ? engine::QuantType::Int8
                                      : engine::QuantType::NF4;
    std::unique_ptr<engine::Model> model = engine::Model::Load(path, options, error);
    if (!model) {
        FUZZ_REQUIRE(error.contains(QStringLiteral("fuzz.st")) && !error.contains(u'\n'));
        return 0;
    }
    // Keep runs quick: the sizes are bounded by the input, but a wide vocabulary is still slow.
    const engine::ModelSizes& sizes = model->Sizes();
    if (static_cast<double>(sizes.vocab) * sizes.dim > 1e6) return 0;
    engine::State state = model->NewState();
    std::vector<float> logits(static_cast<std::size_t>(sizes.vocab));
    FUZZ_REQUIRE(model->Forward(state, {0, sizes.vocab - 1}, logits.data()));
    FUZZ_REQUIRE(!model->Forward(state, {sizes.vocab}, logits.data()));
    if (!model->LoadState(path, state, error)) FUZZ_REQUIRE(!error.contains(u'\n'));
    return 0;
}
