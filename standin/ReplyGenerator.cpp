#include "ReplyGenerator.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QtGlobal>
#include <array>
#include <utility>

namespace {

// The names of the personas, as state files and replies.json spell them.
constexpr std::array<std::pair<const char16_t*, Persona>, 4> kPersonaNames{{
    {u"polite", Persona::Polite},
    {u"cheerful", Persona::Cheerful},
    {u"neko", Persona::Neko},
    {u"sensei", Persona::Sensei},
}};

// The sentences one persona builds its replies from.
struct PersonaLines {
    QStringList openers;
    QStringList quoting;  // %1 stands for a short quote of the user's text
    QStringList plain;    // used when there is nothing to quote
    QStringList bodies;
    QStringList closers;
    QStringList emoji;
    QStringList notice;  // says that the reply is a sample answer, and where to read more
};

// One list of sentences from replies.json. The file is built into the program, so a missing
// or empty list is a build mistake: the program stops rather than answer without it.
QStringList Sentences(const QJsonObject& persona, QStringView personaName, QStringView part) {
    QStringList sentences;
    for (const QJsonValue& sentence : persona.value(part).toArray()) sentences.append(sentence.toString());
    if (sentences.isEmpty()) {
        qFatal("replies.json holds no \"%s\" sentences for persona \"%s\"", qUtf8Printable(part.toString()),
               qUtf8Printable(personaName.toString()));
    }
    return sentences;
}

// The canned sentences are data: they live in replies.json, a resource of the program, and
// are read once, on the first reply.
const PersonaLines& LinesFor(Persona persona) {
    static const std::array<PersonaLines, kPersonaNames.size()> all = [] {
        QFile file(QStringLiteral(":/standin/replies.json"));
        const QJsonObject root =
            file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
        std::array<PersonaLines, kPersonaNames.size()> lines;
        for (size_t i = 0; i < kPersonaNames.size(); ++i) {
            const QStringView name(kPersonaNames[i].first);
            const QJsonObject entry = root.value(name).toObject();
            lines[i] = {Sentences(entry, name, u"openers"), Sentences(entry, name, u"quoting"),
                        Sentences(entry, name, u"plain"),   Sentences(entry, name, u"bodies"),
                        Sentences(entry, name, u"closers"), Sentences(entry, name, u"emoji"),
                        Sentences(entry, name, u"notice")};
        }
        return lines;
    }();
    for (size_t i = 0; i < kPersonaNames.size(); ++i) {
        if (kPersonaNames[i].second == persona) return all[i];
    }
    return all[0];
}

// splitmix64's finaliser: spreads one hash into independent-looking choices.
quint64 Mix(quint64 value) {
    value ^= value >> 30;
    value *= 0xbf58476d1ce4e5b9ULL;
    value ^= value >> 27;
    value *= 0x94d049bb133111ebULL;
    value ^= value >> 31;
    return value;
}

qsizetype Pick(quint64 hash, quint64 salt, qsizetype count) {
    return static_cast<qsizetype>(Mix(hash + salt * 0x9e3779b97f4a7c15ULL) % static_cast<quint64>(count));
}

QString Line(const QStringList& lines, quint64 hash, quint64 salt) {
    return lines[Pick(hash, salt, lines.size())];
}

bool AttachesToPrevious(char32_t codePoint) {
    return codePoint == 0xfe0f || codePoint == 0x200d || (codePoint >= 0x1f3fb && codePoint <= 0x1f3ff);
}

// Splits text into code points, keeping surrogate pairs and emoji modifiers together.
QStringList Characters(const QString& text) {
    QStringList characters;
    qsizetype i = 0;
    while (i < text.size()) {
        qsizetype length = 1;
        char32_t codePoint = text[i].unicode();
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            codePoint = QChar::surrogateToUcs4(text[i], text[i + 1]);
            length = 2;
        }
        const QString character = text.mid(i, length);
        if (!characters.isEmpty() && AttachesToPrevious(codePoint)) {
            characters.last() += character;
        } else {
            characters.append(character);
        }
        i += length;
    }
    return characters;
}

// Up to ten characters of the user's text to quote back, without quotes, backslashes or
// corner brackets that would clash with the surrounding 「」.
QString ShortQuote(const QString& userText) {
    QString cleaned;
    for (QChar c : userText) {
        if (c == u'"' || c == u'\\' || c == u'「' || c == u'」') continue;
        cleaned += c;
    }
    const QStringList characters = Characters(cleaned.simplified());
    constexpr qsizetype kMaxQuote = 10;
    QString quote = characters.mid(0, kMaxQuote).join(QString());
    if (characters.size() > kMaxQuote) quote += u'…';
    return quote;
}

}  // namespace

quint64 StableHash(QByteArrayView data) {
    quint64 hash = 0xcbf29ce484222325ULL;
    for (char c : data) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::optional<Persona> PersonaFromName(QStringView name) {
    const QString lower = name.trimmed().toString().toLower();
    for (const auto& [personaName, persona] : kPersonaNames) {
        if (lower == QStringView(personaName)) return persona;
    }
    return std::nullopt;
}

Persona PersonaForStateFile(const QString& fileName, const QByteArray& firstLine) {
    const QString line = QString::fromUtf8(firstLine).trimmed();
    if (line.startsWith(u"persona:")) {
        if (const auto named = PersonaFromName(QStringView(line).mid(8))) return *named;
    }
    constexpr Persona kChoices[] = {Persona::Polite, Persona::Cheerful, Persona::Neko, Persona::Sensei};
    return kChoices[Mix(StableHash(fileName.toUtf8())) % std::size(kChoices)];
}

namespace {

constexpr quint64 kGolden = 0x9e3779b97f4a7c15ULL;

QString Compose(const PersonaLines& lines, const QString& quote, quint64 hash) {
    QString reply = Line(lines.openers, hash, 1);
    reply += quote.isEmpty() ? Line(lines.plain, hash, 2) : Line(lines.quoting, hash, 2).arg(quote);
    reply += Line(lines.bodies, hash, 3);
    // About one reply in three carries an emoji, so the client's emoji rendering gets used.
    if (Pick(hash, 4, 3) == 0) reply += Line(lines.emoji, hash, 5);
    reply += Line(lines.closers, hash, 6);
    reply += Line(lines.notice, hash, 7);
    return reply;
}

}  // namespace

QString ComposeReply(Persona persona, const QString& userText, int variant) {
    const PersonaLines& lines = LinesFor(persona);
    const QString quote = ShortQuote(userText);
    quint64 hash = StableHash(userText.toUtf8());
    QString reply = Compose(lines, quote, hash);
    for (int v = 0; v < variant; ++v) {
        // The next choice of sentences that reads differently from this one.
        QString next;
        quint64 salt = 0;
        do {
            ++salt;
            next = Compose(lines, quote, Mix(hash + salt * kGolden));
        } while (next == reply && salt < 64);
        hash = Mix(hash + salt * kGolden);
        reply = next;
    }
    return reply;
}

QString MessageToAnswer(const QStringList& userMessages) {
    if (userMessages.isEmpty()) return {};
    const QString& newest = userMessages.last();
    if (userMessages.size() < 2) return newest;
    qsizetype common = newest.size();
    for (const QString& message : userMessages) {
        qsizetype i = 0;
        while (i < common && i < message.size() && message[i] == newest[i]) ++i;
        common = i;
    }
    // Whole lines only: a message that merely starts like another keeps its first words.
    if (common == 0) return newest;
    const qsizetype lineEnd = newest.lastIndexOf(u'\n', common - 1);
    return lineEnd < 0 ? newest : newest.mid(lineEnd + 1);
}

int ReplyVariants::Next(quint64 requestKey) {
    // A long-running server forgets old requests rather than grow without end.
    if (seen_.size() >= 10000) seen_.clear();
    return seen_[requestKey]++;
}

QStringList SplitIntoPieces(const QString& text) {
    const QStringList characters = Characters(text);
    const quint64 hash = StableHash(text.toUtf8());
    QStringList pieces;
    qsizetype i = 0;
    for (quint64 n = 0; i < characters.size(); ++n) {
        const qsizetype length = 1 + Pick(hash, n, 3);
        pieces.append(characters.mid(i, length).join(QString()));
        i += length;
    }
    return pieces;
}
