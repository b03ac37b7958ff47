#pragma once

// Shared pieces of the fuzz targets: the Qt application object, quiet Qt output and the check
// that stops a run when a property fails.

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QString>
#include <QStringDecoder>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Stops the run when `cond` is false. libFuzzer treats the abort as a crash and saves the
// input, so a broken property is reported like any sanitizer finding.
#define FUZZ_REQUIRE(cond)                                                                     \
    do {                                                                                       \
        if (!(cond)) {                                                                         \
            std::fprintf(stderr, "%s:%d: property violated: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)

namespace Fuzz {

// Drops Qt's debug, info and warning output (a million runs would flood the log); critical and
// fatal messages still reach stderr.
inline void QuietMessages(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtCriticalMsg || type == QtFatalMsg) {
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    }
}

// Creates the one QCoreApplication of the process; file, socket and text code need it for
// their global state. Call from LLVMFuzzerInitialize.
inline void StartApplication() {
    static int argc = 1;
    static char name[] = "velto_fuzz";
    static char* argv[] = {name, nullptr};
    qInstallMessageHandler(QuietMessages);
    static QCoreApplication app(argc, argv);
}

// Where the targets that write files keep them: below $VELTO_FUZZ_TMP when set (scripts/fuzz.sh
// sets it to a folder it removes at the end, which also catches what a crashed run leaves),
// else in memory (/dev/shm) when the system has it, since saving a history file syncs it to
// disk, which would slow every run down to the disk's pace; else in the usual temporary folder.
inline QString TempFolderTemplate() {
    QString base = qEnvironmentVariable("VELTO_FUZZ_TMP");
    if (base.isEmpty()) {
        base = QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm") : QDir::tempPath();
    }
    return base + QStringLiteral("/velto_fuzz_XXXXXX");
}

inline QByteArray Bytes(const uint8_t* data, size_t size) {
    return QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}

// The text after a trip through UTF-8, as happens when a file is written and read back. A lone
// surrogate cannot be encoded and comes back as '?'; everything else, a leading U+FEFF included,
// comes back unchanged (QString::fromUtf8 would drop that one).
inline QString ThroughUtf8(const QString& text) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder(text.toUtf8());
}

// The text without the U+FEFF characters it starts with. Qt 6.4's JSON parser drops a U+FEFF
// that starts a string value written without escapes, so a value that went through a JSON file
// written by the application may have lost one; comparisons across such a step use this.
inline QString WithoutLeadingBoms(const QString& text) {
    qsizetype n = 0;
    while (n < text.size() && text.at(n) == QChar(0xFEFF)) ++n;
    return text.mid(n);
}

// `value` as a JSON string literal that Qt's parser reads back exactly: '"', '\', control
// characters, surrogates and U+FEFF are escaped. ':' is escaped as well, so the text "data:"
// never occurs in it.
inline QString JsonLiteral(const QString& value) {
    QString out = QStringLiteral("\"");
    for (const QChar c : value) {
        const char16_t u = c.unicode();
        if (u == u'"' || u == u'\\') {
            out += u'\\';
            out += c;
        } else if (u < 0x20 || u == u':' || u == 0xFEFF || c.isSurrogate()) {
            out += QStringLiteral("\\u%1").arg(static_cast<uint>(u), 4, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
    return out + u'"';
}

}  // namespace Fuzz
