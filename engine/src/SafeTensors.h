// Reader of safetensors files: an 8-byte little-endian header length, a JSON header that names
// each tensor's dtype, shape and byte range (relative to the data that follows the header), then
// the data. The file is mapped; a tensor is a pointer into the mapping. Every range is checked
// against the mapping before it is handed out, because model and state files come from outside.
#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MappedFile.h"

namespace engine {

enum class DType { F32, F16, BF16 };

std::size_t DTypeSize(DType type);
const char* DTypeName(DType type);

struct TensorView {
    DType dtype = DType::F32;
    std::vector<std::int64_t> shape;
    const std::uint8_t* data = nullptr;  // inside the mapping, never null for a listed tensor
    std::size_t bytes = 0;
    std::int64_t Elements() const;
};

// Shape as text, "[2, 3]", for messages.
QString ShapeText(const std::vector<std::int64_t>& shape);

// Reads one element of a tensor as f32, whatever its dtype.
float ElementAsFloat(const TensorView& tensor, std::size_t index);

class SafeTensorsFile {
public:
    // Opens and checks the file. On failure returns null and sets error to one line naming the
    // file and the fault.
    static std::unique_ptr<SafeTensorsFile> Open(const QString& path, QString& error);

    // Checks a buffer that holds a whole file (the fuzz target and tests use it). The buffer
    // must outlive the returned object.
    static std::unique_ptr<SafeTensorsFile> FromBuffer(const std::uint8_t* data, std::size_t size,
                                                       const QString& name, QString& error);

    const TensorView* Find(const std::string& name) const;
    const std::map<std::string, TensorView>& Tensors() const { return tensors_; }
    const QString& Name() const { return name_; }

private:
    SafeTensorsFile() = default;
    bool Parse(const std::uint8_t* data, std::size_t size, QString& error);

    std::unique_ptr<MappedFile> mapping_;
    QString name_;
    std::map<std::string, TensorView> tensors_;
};

}  // namespace engine
