/*
 * Decodes a file's whole content by its leading bytes, then cuts the text into lines; the caller's
 * list is assigned only at the end, so a failed open or read leaves it as it was.
 */
#include "TextList.h"

#include <QFile>
#include <QStringDecoder>

QStringList SplitTextLines(const QString& text) {
    QStringList lines;
    QString current;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (c == u'\r' || c == u'\n') {
            lines << current;
            current.clear();
            // Steps over the LF of a CR LF pair, so "a\r\nb" gives "a" and "b" with no empty line
            // between them.
            if (c == u'\r' && i + 1 < n && text.at(i + 1) == u'\n') ++i;
        } else {
            current += c;
        }
    }
    if (!current.isEmpty()) lines << current;
    return lines;
}

bool ReadTextListFile(const QString& path, QStringList& lines) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray bytes = file.readAll();
    // readAll returns whatever it got before an error, so a partial read shows only in error().
    if (file.error() != QFileDevice::NoError) return false;

    QString text;
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        text = QString::fromUtf8(bytes.mid(3));
    } else if (bytes.startsWith("\xFF\xFE")) {
        QStringDecoder decoder(QStringConverter::Utf16LE);
        text = decoder(bytes.mid(2));
    } else if (bytes.startsWith("\xFE\xFF")) {
        QStringDecoder decoder(QStringConverter::Utf16BE);
        text = decoder(bytes.mid(2));
    } else {
        QStringDecoder decoder(QStringConverter::System);
        text = decoder(bytes);
    }
    lines = SplitTextLines(text);
    return true;
}
