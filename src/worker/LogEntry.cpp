/*
 * Builds the text of a log entry from its time, category and message, and appends finished entries
 * to a file.
 */
#include "LogEntry.h"

#include "Files.h"

QString FormatLogEntry(const QDateTime& when, const QString& category, const QString& text) {
    const QDate d = when.date();
    const QTime t = when.time();
    QString entry;
    // With a four-digit year the digits and punctuation take at most 23 characters, so appending
    // needs no second allocation.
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

Result<> AppendLogFile(const QString& path, const QString& entry) {
    return Files::AppendToFile(path, entry.toUtf8() + '\n');
}
