#include "MappedFile.h"

namespace engine {

MappedFile::MappedFile(const QString& path) : file_(path) {
    if (!file_.open(QIODevice::ReadOnly)) {
        error_ = file_.errorString();
        return;
    }
    opened_ = true;
    const qint64 size = file_.size();
    if (size <= 0) return;  // an empty file maps to nothing; the reader refuses it by its size
    uchar* mapped = file_.map(0, size);
    if (mapped == nullptr) {
        error_ = file_.errorString();
        opened_ = false;
        return;
    }
    data_ = mapped;
    size_ = static_cast<std::size_t>(size);
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) file_.unmap(const_cast<uchar*>(data_));
}

}  // namespace engine
