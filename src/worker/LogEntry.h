#pragma once

#include <QDateTime>
#include <QString>

#include "Result.h"

// One debug-log entry: "[Y/M/D h:m:s][category]text", no zero padding, no milliseconds.
QString FormatLogEntry(const QDateTime& when, const QString& category, const QString& text);

// Appends the entry plus one LF to the log file as UTF-8 (no BOM), opening and closing the
// file for this one entry so that it is on disk when the call returns. Creates the file when
// missing.
Result<> AppendLogFile(const QString& path, const QString& entry);
