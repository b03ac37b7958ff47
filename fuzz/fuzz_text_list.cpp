// Fuzzes the list file reader: SplitTextLines on the input as UTF-8, and ReadTextListFile on the
// input written to a file as it is and, as text, with each of the three byte-order marks.
//
// Properties:
// - no line holds CR or LF;
// - the lines joined by LF, plus a LF when the text ended with a line break, give back the text
//   with CR LF and lone CR turned into LF: nothing lost, merged or split wrongly;
// - the file reader reads any bytes, and only line-break-free lines;
// - a text written as UTF-8, UTF-16 LE or UTF-16 BE behind its byte-order mark reads back as the
//   same lines as the text itself. In all three, a U+FEFF right after the mark is taken as a
//   second mark and dropped (Qt's decoders drop an initial U+FEFF), so such a text reads back
//   without it.

#include <QFile>
#include <QTemporaryDir>

#include "FuzzSupport.h"
#include "worker/Files.h"

namespace {

QString path;

// The text with every line break (CR LF, LF, lone CR) as one LF.
QString NormalizedBreaks(const QString& text) {
    QString out = text;
    out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    out.replace(u'\r', u'\n');
    return out;
}

void RequireNoBreaks(const QStringList& lines) {
    for (const QString& line : lines) FUZZ_REQUIRE(!line.contains(u'\r') && !line.contains(u'\n'));
}

QStringList ReadFile(const QByteArray& bytes) {
    QFile file(path);
    FUZZ_REQUIRE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    FUZZ_REQUIRE(file.write(bytes) == bytes.size());
    file.close();
    const Result<QStringList> lines = Files::ReadTextListFile(path);
    FUZZ_REQUIRE(lines.Ok());
    RequireNoBreaks(*lines);
    return *lines;
}

// The text's UTF-16 code units as bytes in the given order, behind the matching mark.
QByteArray Utf16WithMark(const QString& text, bool littleEndian) {
    QByteArray out = littleEndian ? QByteArray("\xFF\xFE") : QByteArray("\xFE\xFF");
    for (const QChar c : text) {
        const char low = static_cast<char>(c.unicode() & 0xFF);
        const char high = static_cast<char>(c.unicode() >> 8);
        out += littleEndian ? low : high;
        out += littleEndian ? high : low;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fuzz::StartApplication();
    static QTemporaryDir folder(Fuzz::TempFolderTemplate());
    if (!folder.isValid()) {
        std::fprintf(stderr, "cannot make a temporary folder\n");
        std::abort();
    }
    path = folder.filePath(QStringLiteral("list.ini"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes = Fuzz::Bytes(data, size);
    const QString text = QString::fromUtf8(bytes);

    const QStringList lines = Files::SplitTextLines(text);
    RequireNoBreaks(lines);
    const bool endsWithBreak = text.endsWith(u'\r') || text.endsWith(u'\n');
    FUZZ_REQUIRE(lines.join(u'\n') + (endsWithBreak ? QStringLiteral("\n") : QString()) ==
                 NormalizedBreaks(text));

    ReadFile(bytes);
    const QStringList marked = Files::SplitTextLines(text.startsWith(QChar(0xFEFF)) ? text.mid(1) : text);
    FUZZ_REQUIRE(ReadFile("\xEF\xBB\xBF" + text.toUtf8()) == marked);
    FUZZ_REQUIRE(ReadFile(Utf16WithMark(text, true)) == marked);
    FUZZ_REQUIRE(ReadFile(Utf16WithMark(text, false)) == marked);
    return 0;
}
