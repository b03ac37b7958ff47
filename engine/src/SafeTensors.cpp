/*
 * Turns the raw bytes of a mapped file or a caller's buffer into a table of tensor views, without
 * copying tensor data. Both factories create an object and hand its bytes to Parse, which checks
 * the length field, then the JSON header, then each entry, and last the entries against each
 * other. The first fault ends parsing with a message, to which the factory adds the path or name
 * before it drops the half-filled object. Lookups and element reads therefore work only on entries
 * that passed these checks, and do not repeat them.
 */
#include "SafeTensors.h"

#include <QByteArray>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "Half.h"

namespace engine {

namespace {

// A header longer than this is refused before it is parsed: real headers are a few hundred
// kilobytes, and a length field from a hostile file must not make us parse gigabytes of JSON.
constexpr std::uint64_t kMaxHeaderBytes = 100ull * 1000 * 1000;

// Matching is exact and case-sensitive. An entry without a dtype arrives here as an empty string
// and gets nullopt like any unknown name.
std::optional<DType> DTypeFromName(const QString& name) {
    if (name == u"F32") return DType::F32;
    if (name == u"F16") return DType::F16;
    if (name == u"BF16") return DType::BF16;
    return std::nullopt;
}

// Whether a JSON value is a whole number in [0, 2^53]; its value in out when it is.
bool WholeNumber(const QJsonValue& value, std::int64_t& out) {
    if (!value.isDouble()) return false;
    const double number = value.toDouble();
    // Written as !(number >= 0) so that NaN is refused along with negatives. Above 2^53 a double
    // can no longer represent each integer, so a larger value might not be the one written in the
    // file.
    if (!(number >= 0) || number > 9007199254740992.0 || std::floor(number) != number) return false;
    out = static_cast<std::int64_t>(number);
    return true;
}

}  // namespace

// Anything but F32 counts as two bytes, so a new dtype of another width needs its own case here;
// Parse and ElementAsFloat both compute with this size.
std::size_t DTypeSize(DType type) {
    return type == DType::F32 ? 4 : 2;
}

const char* DTypeName(DType type) {
    switch (type) {
        case DType::F32:
            return "F32";
        case DType::F16:
            return "F16";
        case DType::BF16:
            return "BF16";
    }
    return "?";
}

// An empty shape is a scalar and gives 1; a zero dimension gives 0. The product has no overflow
// check of its own: for views from Parse, the bound there has already covered it.
std::int64_t TensorView::Elements() const {
    std::int64_t count = 1;
    for (std::int64_t dim : shape) count *= dim;
    return count;
}

namespace {

// A name read from a file, as it goes into a one-line message: control characters (a line break
// in a tensor's name, say) are written as escapes.
QString Printable(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        // A line feed, for example, becomes the four characters \x0a: two hex digits, padded with
        // a zero.
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

}  // namespace

QString ShapeText(const std::vector<std::int64_t>& shape) {
    QStringList parts;
    for (std::int64_t dim : shape) parts << QString::number(dim);
    return u'[' + parts.join(QStringLiteral(", ")) + u']';
}

// The index is not checked, so the caller must keep it below Elements(). Values are copied out
// with memcpy because neither the header's length nor data_offsets guarantee that an element is
// aligned for its type.
float ElementAsFloat(const TensorView& tensor, std::size_t index) {
    const std::uint8_t* at = tensor.data + index * DTypeSize(tensor.dtype);
    switch (tensor.dtype) {
        case DType::F32: {
            float value;
            std::memcpy(&value, at, 4);
            return value;
        }
        case DType::F16: {
            std::uint16_t bits;
            std::memcpy(&bits, at, 2);
            return HalfToFloat(bits);
        }
        case DType::BF16: {
            std::uint16_t bits;
            std::memcpy(&bits, at, 2);
            return BFloat16ToFloat(bits);
        }
    }
    return 0;
}

std::unique_ptr<SafeTensorsFile> SafeTensorsFile::Open(const QString& path, QString& error) {
    std::unique_ptr<SafeTensorsFile> file(new SafeTensorsFile);
    file->name_ = QFileInfo(path).fileName();
    // The object owns the mapping its views point into, so a TensorView's data must not be used
    // after the SafeTensorsFile is gone.
    file->mapping_ = std::make_unique<MappedFile>(path);
    if (!file->mapping_->IsOpen()) {
        error = QStringLiteral("%1: cannot open: %2").arg(path, file->mapping_->Error());
        return nullptr;
    }
    QString fault;
    if (!file->Parse(file->mapping_->Data(), file->mapping_->Size(), fault)) {
        error = QStringLiteral("%1: %2").arg(path, fault);
        return nullptr;
    }
    return file;
}

std::unique_ptr<SafeTensorsFile> SafeTensorsFile::FromBuffer(const std::uint8_t* data, std::size_t size,
                                                             const QString& name, QString& error) {
    std::unique_ptr<SafeTensorsFile> file(new SafeTensorsFile);
    file->name_ = name;
    QString fault;
    if (!file->Parse(data, size, fault)) {
        error = QStringLiteral("%1: %2").arg(name, fault);
        return nullptr;
    }
    return file;
}

// Returns null for an unknown name. The pointer refers to the map's own entry and stays valid as
// long as this object does.
const TensorView* SafeTensorsFile::Find(const std::string& name) const {
    const auto found = tensors_.find(name);
    return found == tensors_.end() ? nullptr : &found->second;
}

bool SafeTensorsFile::Parse(const std::uint8_t* data, std::size_t size, QString& error) {
    if (size < 8) {
        error = QStringLiteral("not a safetensors file: %1 bytes, shorter than the 8-byte header length")
                    .arg(size);
        return false;
    }
    std::uint64_t headerBytes = 0;
    // Starts at the most significant byte, so the result does not depend on the host's byte order:
    // bytes 10 01 followed by six zeros (hex) give 0x110 = 272.
    for (int i = 7; i >= 0; --i) headerBytes = (headerBytes << 8) | data[i];
    if (headerBytes > kMaxHeaderBytes) {
        error = QStringLiteral("header length %1 is over the limit of %2 bytes")
                    .arg(headerBytes)
                    .arg(kMaxHeaderBytes);
        return false;
    }
    // The 8 is subtracted from size, which is at least 8 here, rather than added to a number read
    // from the file, so neither side can wrap.
    if (headerBytes > size - 8) {
        error = QStringLiteral("header length %1 runs past the end of the file (%2 bytes)")
                    .arg(headerBytes)
                    .arg(size);
        return false;
    }
    // fromRawData does not copy: headerText refers to the caller's bytes, which stay in place for
    // the whole of Parse.
    const QByteArray headerText =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data + 8), static_cast<qsizetype>(headerBytes));
    QJsonParseError parseError;
    const QJsonDocument header = QJsonDocument::fromJson(headerText, &parseError);
    if (parseError.error != QJsonParseError::NoError || !header.isObject()) {
        error = QStringLiteral("header is not a JSON object (%1)")
                    .arg(parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                                      : QStringLiteral("other JSON"));
        return false;
    }
    // Offsets in the header count from here. With a header of 272 bytes the data starts at byte
    // 280 of the file.
    const std::uint8_t* dataStart = data + 8 + headerBytes;
    const std::uint64_t dataSize = size - 8 - headerBytes;

    struct Range {
        std::uint64_t begin, end;
        std::string name;
    };
    std::vector<Range> ranges;
    const QJsonObject object = header.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        // This key holds free-form metadata, not a tensor, so it must not reach the dtype and
        // shape checks.
        if (it.key() == u"__metadata__") continue;
        const std::string name = it.key().toStdString();
        const QString where = QStringLiteral("tensor %1: ").arg(Printable(it.key()));
        if (!it.value().isObject()) {
            error = where + QStringLiteral("entry is not an object");
            return false;
        }
        const QJsonObject entry = it.value().toObject();
        const QString dtypeName = entry.value(QStringLiteral("dtype")).toString();
        const std::optional<DType> dtype = DTypeFromName(dtypeName);
        if (!dtype) {
            error =
                where +
                QStringLiteral("unknown dtype \"%1\" (F32, F16 and BF16 are read)").arg(Printable(dtypeName));
            return false;
        }
        const QJsonValue shapeValue = entry.value(QStringLiteral("shape"));
        if (!shapeValue.isArray() || shapeValue.toArray().size() > 8) {
            error = where + QStringLiteral("shape is not a list of at most 8 sizes");
            return false;
        }
        TensorView tensor;
        tensor.dtype = *dtype;
        // The element count is bounded by the data size as it grows, so it never overflows.
        std::uint64_t elements = 1;
        bool tooLarge = false;
        for (const QJsonValue& dimValue : shapeValue.toArray()) {
            std::int64_t dimension = 0;
            if (!WholeNumber(dimValue, dimension)) {
                error = where + QStringLiteral("shape holds something other than a size");
                return false;
            }
            tensor.shape.push_back(dimension);
            const auto dim = static_cast<std::uint64_t>(dimension);
            // Dividing instead of multiplying tests the bound before the product can overflow.
            // With 24 data bytes and shape [2, 3], 1 <= 24/2 gives 2, then 2 <= 24/3 gives 6. The
            // zero test avoids dividing by zero.
            if (dim != 0 && elements > dataSize / dim) tooLarge = true;
            if (!tooLarge) elements *= dim;
        }
        const QJsonArray offsets = entry.value(QStringLiteral("data_offsets")).toArray();
        std::int64_t begin = 0, end = 0;
        // A missing or non-array value became an empty array above and fails the size test. Equal
        // offsets pass, since a tensor with a zero dimension has no bytes.
        if (offsets.size() != 2 || !WholeNumber(offsets[0], begin) || !WholeNumber(offsets[1], end) ||
            begin > end) {
            error = where + QStringLiteral("data_offsets are not two increasing byte offsets");
            return false;
        }
        if (static_cast<std::uint64_t>(end) > dataSize) {
            error = where + QStringLiteral("data_offsets [%1, %2] run past the end of the data (%3 bytes)")
                                .arg(begin)
                                .arg(end)
                                .arg(dataSize);
            return false;
        }
        const std::uint64_t bytes = static_cast<std::uint64_t>(end - begin);
        // tooLarge comes first because elements stops being updated once it is set. The size must
        // match exactly: six F32 elements need 24 bytes, no more and no fewer.
        if (tooLarge || elements * DTypeSize(*dtype) != bytes) {
            error = where + QStringLiteral("data_offsets [%1, %2] hold %3 bytes, but %4 %5 needs %6")
                                .arg(begin)
                                .arg(end)
                                .arg(bytes)
                                .arg(QString::fromLatin1(DTypeName(*dtype)), ShapeText(tensor.shape),
                                     tooLarge ? QStringLiteral("more than the file holds")
                                              : QString::number(elements * DTypeSize(*dtype)));
            return false;
        }
        tensor.data = dataStart + begin;
        tensor.bytes = static_cast<std::size_t>(bytes);
        ranges.push_back({static_cast<std::uint64_t>(begin), static_cast<std::uint64_t>(end), name});
        tensors_.emplace(name, std::move(tensor));
    }
    // Once sorted by start, comparing neighbours is enough: if each range begins at or after the
    // end of the one before, no two ranges further apart can overlap either. Ranges that touch,
    // such as [0, 8] and [8, 16], pass, and so do gaps.
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].begin < ranges[i - 1].end) {
            // Both names go into one arg call, which substitutes them together, so a "%2" inside
            // the first name is not taken for a placeholder.
            error = QStringLiteral("tensors %1 and %2 overlap")
                        .arg(Printable(QString::fromStdString(ranges[i - 1].name)),
                             Printable(QString::fromStdString(ranges[i].name)));
            return false;
        }
    }
    return true;
}

}  // namespace engine
