// A read-only view of a whole file through the operating system's memory mapping, so a model of
// several gigabytes is paged in as it is used instead of being read into memory. QFile::map
// works the same on Linux and Windows.
#pragma once

#include <QFile>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace engine {

class MappedFile {
public:
    // Maps the file at path; on failure Data() is null and Error() says why.
    explicit MappedFile(const QString& path);
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    const std::uint8_t* Data() const { return data_; }
    std::size_t Size() const { return size_; }
    bool IsOpen() const { return data_ != nullptr || (opened_ && size_ == 0); }
    const QString& Error() const { return error_; }

private:
    QFile file_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    bool opened_ = false;
    QString error_;
};

}  // namespace engine
