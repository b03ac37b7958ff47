#pragma once

#include <QString>
#include <QStringList>

// Reads a list file (the role list, the model list) as lines. A UTF-8, UTF-16 LE or UTF-16 BE byte-order mark
// selects that encoding; without one the text is in the system's code page. Lines end with CR LF, LF or CR.
// Returns false (and leaves `lines` alone) when the file cannot be read.
bool ReadTextListFile(const QString& path, QStringList& lines);

// Splits decoded text into lines at CR LF, LF or CR; a final line break adds no empty line.
QStringList SplitTextLines(const QString& text);
