#pragma once

// The file and text helpers every part of the application uses: reading list files, writing a
// file so that a failure never leaves it half written, the byte-order mark, line breaks, file
// names taken from outside input, and comma-separated fields.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "Result.h"

namespace Files {

// Replaces the file with `bytes` through a temporary file that is renamed over it, so a crash
// or a failed write (a full disk included) leaves the previous file whole. The folder must
// exist. The failure names the file: "cannot write <path>: <reason>".
Result<> WriteFileAtomically(const QString& path, const QByteArray& bytes);

// Appends `bytes` to the file, creating it when missing, and closes it again so the bytes are
// on disk when the call returns.
Result<> AppendToFile(const QString& path, const QByteArray& bytes);

// Reads a list file (the role list, the model list) as lines. A UTF-8, UTF-16 LE or UTF-16 BE
// byte-order mark selects that encoding; without one the text is in the system's code page.
// Lines end with CR LF, LF or CR. The failure reads "cannot read <path> (<reason>)".
Result<QStringList> ReadTextListFile(const QString& path);

// The whole file as UTF-8 text (a BOM skipped) with every line ended by CR LF. The failure, for
// a file that cannot be read or is not UTF-8 text, reads "cannot read <path> (<reason>)".
Result<QString> ReadUtf8TextWithCrLf(const QString& path);

// Drops a leading UTF-8 byte-order mark.
QByteArray WithoutUtf8Bom(const QByteArray& bytes);

// Splits decoded text into lines at CR LF, LF or CR; a final line break adds no empty line.
QStringList SplitTextLines(const QString& text);

// Every line break (CR LF, LF or CR) as CR LF, and a last line without one given one.
QString WithCrLfLineBreaks(const QString& text);

// True for a bare file name that stays inside the folder it is joined to: not empty, not "."
// or "..", and free of "/", "\", ":" (drive letters, streams) and NUL.
bool IsPlainFileName(const QString& name);

// The comma-separated fields of a line. An empty last field (a trailing comma) is dropped;
// empty inner fields stay as empty strings.
QStringList SplitCommaFields(const QString& line);

}  // namespace Files
