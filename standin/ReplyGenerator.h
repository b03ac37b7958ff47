#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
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

// A few Japanese sentences answering userText in the given style, ending with a sentence in the
// same style saying that this is a sample answer of the bundled test server and that the
// README tells how to talk with a real model. The same input and variant always give the same
// text, in every run, on every platform; each variant differs from the one before it (what
// "もう一度" gets).
QString ComposeReply(Persona persona, const QString& userText, int variant = 0);

// The text a canned reply answers: the newest of a request's user messages, without the lines
// that every user message of the request begins with. The app puts a role's instruction (its
// user prefix, ended by a line break) before each message it sends, the initial prompt's too;
// with a single user message there is nothing to tell the instruction apart by.
QString MessageToAnswer(const QStringList& userMessages);

// How often the same request has been answered before: 0 the first time, then 1, 2... A
// request asked again unchanged ("もう一度") gets the next variant of its reply.
class ReplyVariants {
public:
    int Next(quint64 requestKey);

private:
    QHash<quint64, int> seen_;
};

// Cuts text into pieces of one to three characters, the way a model streams tokens.
// Characters are code points; emoji variation selectors and joiners stay with the
// character they modify so a piece never holds half an emoji.
QStringList SplitIntoPieces(const QString& text);

// 64-bit FNV-1a: a hash that does not change between runs (unlike qHash's default seed).
quint64 StableHash(QByteArrayView data);
