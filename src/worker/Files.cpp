/*
 * Reads and writes whole files, reporting failures as a message in the Result, and holds the small
 * text helpers around that. Both readers take in the raw bytes first, then decode them and bring
 * the line breaks into one form through SplitTextLines. They differ in strictness: the list reader
 * chooses an encoding from the file's first bytes, while the other accepts only UTF-8.
 */
#include "Files.h"

#include <QFile>
#include <QSaveFile>
#include <QStringDecoder>

namespace Files {

namespace {

Result<> CannotWrite(const QString& path, const QFileDevice& file) {
    return Failure{QStringLiteral("cannot write %1: %2").arg(path, file.errorString())};
}

}  // namespace

Result<> WriteFileAtomically(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return CannotWrite(path, file);
    // The write only fills a buffer; the flush is where a full disk shows. Only a file whose
    // every byte reached the disk replaces the old one (a commit after a failed flush would
    // rename a short or empty file over it).
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        // The message is made before cancelWriting, while the file still holds the error of the
        // failed write.
        const Result<> failed = CannotWrite(path, file);
        file.cancelWriting();
        return failed;
    }
    // Only here does the temporary file take the place of the one at `path`; until then the old
    // content stands.
    if (!file.commit()) return CannotWrite(path, file);
    return {};
}

// Makes the file when it is missing. Unlike the atomic write, a failure can leave part of the
// bytes at the end of the file.
Result<> AppendToFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return CannotWrite(path, file);
    const bool written = file.write(bytes) == bytes.size();
    // Closing flushes what write only buffered, so the error is looked at after it.
    file.close();
    if (!written || file.error() != QFileDevice::NoError) return CannotWrite(path, file);
    return {};
}

Result<QStringList> ReadTextListFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return Failure{QStringLiteral("cannot read %1 (%2)").arg(path, file.errorString())};
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        return Failure{QStringLiteral("cannot read %1 (read failed)").arg(path)};
    }

    QString text;
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        text = QString::fromUtf8(WithoutUtf8Bom(bytes));
    } else if (bytes.startsWith("\xFF\xFE")) {
        QStringDecoder decoder(QStringConverter::Utf16LE);
        // The two bytes of the byte order mark are dropped, so they don't end up in the first
        // line.
        text = decoder(bytes.mid(2));
    } else if (bytes.startsWith("\xFE\xFF")) {
        QStringDecoder decoder(QStringConverter::Utf16BE);
        text = decoder(bytes.mid(2));
    } else {
        // Without a mark the bytes are taken to be in the system's encoding.
        QStringDecoder decoder(QStringConverter::System);
        text = decoder(bytes);
    }
    return SplitTextLines(text);
}

Result<QString> ReadUtf8TextWithCrLf(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return Failure{QStringLiteral("cannot read %1 (%2)").arg(path, file.errorString())};
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        return Failure{QStringLiteral("cannot read %1 (read failed)").arg(path)};
    }
    // Bytes that are not UTF-8 would come back as replacement characters: a copy that differs
    // from the file without saying so.
    QStringDecoder decoder(QStringConverter::Utf8);
    const QString text = decoder(WithoutUtf8Bom(bytes));
    // Has to follow the conversion to QString above, which is what does the decoding and finds the
    // errors.
    if (decoder.hasError()) return Failure{QStringLiteral("cannot read %1 (not UTF-8 text)").arg(path)};
    return WithCrLfLineBreaks(text);
}

QByteArray WithoutUtf8Bom(const QByteArray& bytes) {
    return bytes.startsWith("\xEF\xBB\xBF") ? bytes.mid(3) : bytes;
}

// "a\r\nb\n\nc" gives "a", "b", "" and "c". A break at the very end adds no empty line, and empty
// text gives no lines.
QStringList SplitTextLines(const QString& text) {
    QStringList lines;
    const qsizetype n = text.size();
    qsizetype start = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (c != u'\r' && c != u'\n') continue;
        lines << text.mid(start, i - start);
        // The LF of a CR LF belongs to the same break; left in place it would add an empty line.
        if (c == u'\r' && i + 1 < n && text.at(i + 1) == u'\n') ++i;
        start = i + 1;
    }
    if (start < n) lines << text.mid(start);
    return lines;
}

// Each line gets a break, the last included: "a\nb" becomes "a\r\nb\r\n". Empty text stays empty.
QString WithCrLfLineBreaks(const QString& text) {
    QString out;
    out.reserve(text.size() + text.size() / 16 + 2);
    for (const QString& line : SplitTextLines(text)) {
        out += line;
        out += QLatin1StringView("\r\n");
    }
    return out;
}

// Both slashes and the colon of a drive prefix such as "C:" are refused on every platform.
bool IsPlainFileName(const QString& name) {
    if (name.isEmpty() || name == u"." || name == u"..") return false;
    for (const QChar c : name) {
        if (c == u'/' || c == u'\\' || c == u':' || c == QChar(0)) return false;
    }
    return true;
}

QStringList SplitCommaFields(const QString& line) {
    QStringList fields = line.split(u',');
    // Drops one empty field at the end: "a,b," gives two fields, "a,," gives "a" and "". split
    // returns at least one field, so last() is valid, and an empty line ends as an empty list.
    if (fields.last().isEmpty()) fields.removeLast();
    return fields;
}

}  // namespace Files
