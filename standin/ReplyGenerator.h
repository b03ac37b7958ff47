#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <optional>

// Speaking styles of the canned replies. A loaded state file selects one; a chat request
// without a known state gets Polite.
enum class Persona { Polite, Cheerful, Neko, Sensei };

std::optional<Persona> PersonaFromName(QStringView name);

// The persona of a state file: named by a first line "persona:<name>", otherwise derived
// from the file name so that every state file has a stable style of its own.
Persona PersonaForStateFile(const QString& fileName, const QByteArray& firstLine);

// A few Japanese sentences answering userText in the given style. The same input always
// gives the same text, in every run, on every platform.
QString ComposeReply(Persona persona, const QString& userText);

// Cuts text into pieces of one to three characters, the way a model streams tokens.
// Characters are code points; emoji variation selectors and joiners stay with the
// character they modify so a piece never holds half an emoji.
QStringList SplitIntoPieces(const QString& text);

// 64-bit FNV-1a: a hash that does not change between runs (unlike qHash's default seed).
quint64 StableHash(QByteArrayView data);
