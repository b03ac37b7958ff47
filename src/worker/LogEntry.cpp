#include "LogEntry.h"

#include <QFile>

QString FormatLogEntry(const QDateTime& when, const QString& category, const QString& text) {
    const QDate d = when.date();
    const QTime t = when.time();
    QString entry;
    entry.reserve(24 + category.size() + text.size());
    entry += u'[';
    entry += QString::number(d.year());
    entry += u'/';
    entry += QString::number(d.month());
    entry += u'/';
    entry += QString::number(d.day());
    entry += u' ';
    entry += QString::number(t.hour());
    entry += u':';
    entry += QString::number(t.minute());
    entry += u':';
    entry += QString::number(t.second());
    entry += QStringLiteral("][");
    entry += category;
    entry += u']';
    entry += text;
    return entry;
}

bool AppendLogFile(const QString& path, const QString& entry) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return false;
    QByteArray bytes = entry.toUtf8();
    bytes += '\n';
    const bool ok = file.write(bytes) == bytes.size();
    file.close();
    return ok && file.error() == QFileDevice::NoError;
}
