#include "ReplyGenerator.h"

#include <QList>
#include <span>

namespace {

struct PersonaLines {
    std::span<const char16_t* const> openers;
    std::span<const char16_t* const> quoting;  // %1 stands for a short quote of the user's text
    std::span<const char16_t* const> plain;    // used when there is nothing to quote
    std::span<const char16_t* const> bodies;
    std::span<const char16_t* const> closers;
    std::span<const char16_t* const> emoji;
};

constexpr const char16_t* kPoliteOpeners[] = {u"こんにちは。", u"ご質問ありがとうございます。",
                                              u"なるほど、承知しました。", u"お便りありがとうございます。"};
constexpr const char16_t* kPoliteQuoting[] = {u"「%1」についてですね。", u"「%1」というお話、興味深いです。",
                                              u"「%1」について考えてみました。"};
constexpr const char16_t* kPolitePlain[] = {u"お話を伺いました。", u"ご用件を確認しました。"};
constexpr const char16_t* kPoliteBodies[] = {
    u"まずは要点を整理してから、順番に確認していくのがよいと思います。",
    u"少しずつ試しながら進めると、うまくいくことが多いです。",
    u"状況によって答えが変わりますので、もう少し詳しく教えていただけますか。",
    u"私は試験用のサーバーですので、簡単なお返事しかできません。"};
constexpr const char16_t* kPoliteClosers[] = {u"ほかにもお手伝いできることがあれば、お気軽にどうぞ。",
                                              u"よろしくお願いいたします。",
                                              u"引き続きよろしくお願いします。"};
constexpr const char16_t* kPoliteEmoji[] = {u"😊", u"✨"};

constexpr const char16_t* kCheerfulOpeners[] = {u"やっほー！", u"こんにちは、AIだよ！",
                                                u"お、来てくれたんだね！"};
constexpr const char16_t* kCheerfulQuoting[] = {u"「%1」だね、まかせて！", u"「%1」かぁ、いいね！",
                                                u"「%1」って面白そう！"};
constexpr const char16_t* kCheerfulPlain[] = {u"なになに、どうしたの？", u"話しかけてくれてうれしいな！"};
constexpr const char16_t* kCheerfulBodies[] = {
    u"いろいろ試してみるのが一番の近道だと思うよ。", u"一緒にがんばろうね、きっとうまくいくよ。",
    u"わたしはお試し用のサーバーだから、短いお返事しかできないんだ。"};
constexpr const char16_t* kCheerfulClosers[] = {u"また話しかけてね！", u"今日も楽しくいこう！",
                                                u"何でも聞いてね。"};
constexpr const char16_t* kCheerfulEmoji[] = {u"🎉", u"✨", u"😊"};

constexpr const char16_t* kNekoOpeners[] = {u"にゃーん、こんにちはにゃ。", u"にゃにゃ、呼んだかにゃ？",
                                            u"ふにゃあ、おはようにゃ。"};
constexpr const char16_t* kNekoQuoting[] = {u"「%1」のことかにゃ？", u"「%1」って言ったにゃ。",
                                            u"「%1」、気になるにゃ。"};
constexpr const char16_t* kNekoPlain[] = {u"しっぽを振りながら聞いてるにゃ。", u"耳をぴんと立てたにゃ。"};
constexpr const char16_t* kNekoBodies[] = {
    u"ボクは猫だから難しいことはわからないけど、いっしょに考えるにゃ。",
    u"まずはひなたぼっこして、ゆっくり考えるといいにゃ。", u"お魚をくれたらもっと頑張るにゃ。",
    u"毛づくろいしながら答えを探してみたにゃ。"};
constexpr const char16_t* kNekoClosers[] = {u"またいつでも呼んでにゃ。", u"ごろごろ…にゃ。",
                                            u"今日もいい日になるといいにゃ。"};
constexpr const char16_t* kNekoEmoji[] = {u"🐾", u"😺"};

constexpr const char16_t* kSenseiOpeners[] = {u"はい、いい質問ですね。", u"では、授業を始めましょう。",
                                              u"よく来ましたね。"};
constexpr const char16_t* kSenseiQuoting[] = {u"「%1」について考えてみましょう。",
                                              u"今日のテーマは「%1」です。", u"「%1」、大事なところですよ。"};
constexpr const char16_t* kSenseiPlain[] = {u"今日は基本から確認します。", u"まずは黒板を見てください。"};
constexpr const char16_t* kSenseiBodies[] = {u"大切なのは、結論を急がずに一歩ずつ理由を確かめることです。",
                                             u"まずは基本を復習して、それから応用問題に進みましょう。",
                                             u"わからないところをノートに書き出すと、頭が整理されますよ。"};
constexpr const char16_t* kSenseiClosers[] = {u"宿題として、自分の言葉でまとめてみてください。",
                                              u"次の授業までに復習しておきましょうね。",
                                              u"質問があれば、いつでも手を挙げてください。"};
constexpr const char16_t* kSenseiEmoji[] = {u"📚", u"✨"};

const PersonaLines& LinesFor(Persona persona) {
    static const PersonaLines polite{kPoliteOpeners, kPoliteQuoting, kPolitePlain,
                                     kPoliteBodies,  kPoliteClosers, kPoliteEmoji};
    static const PersonaLines cheerful{kCheerfulOpeners, kCheerfulQuoting, kCheerfulPlain,
                                       kCheerfulBodies,  kCheerfulClosers, kCheerfulEmoji};
    static const PersonaLines neko{kNekoOpeners, kNekoQuoting, kNekoPlain,
                                   kNekoBodies,  kNekoClosers, kNekoEmoji};
    static const PersonaLines sensei{kSenseiOpeners, kSenseiQuoting, kSenseiPlain,
                                     kSenseiBodies,  kSenseiClosers, kSenseiEmoji};
    switch (persona) {
        case Persona::Cheerful:
            return cheerful;
        case Persona::Neko:
            return neko;
        case Persona::Sensei:
            return sensei;
        case Persona::Polite:
            break;
    }
    return polite;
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

QString Line(std::span<const char16_t* const> lines, quint64 hash, quint64 salt) {
    return QString::fromUtf16(
        lines[static_cast<size_t>(Pick(hash, salt, static_cast<qsizetype>(lines.size())))]);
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
    if (lower == u"polite") return Persona::Polite;
    if (lower == u"cheerful") return Persona::Cheerful;
    if (lower == u"neko") return Persona::Neko;
    if (lower == u"sensei") return Persona::Sensei;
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

QString ComposeReply(Persona persona, const QString& userText) {
    const PersonaLines& lines = LinesFor(persona);
    const quint64 hash = StableHash(userText.toUtf8());
    const QString quote = ShortQuote(userText);

    QString reply = Line(lines.openers, hash, 1);
    reply += quote.isEmpty() ? Line(lines.plain, hash, 2) : Line(lines.quoting, hash, 2).arg(quote);
    reply += Line(lines.bodies, hash, 3);
    // About one reply in three carries an emoji, so the client's emoji rendering gets used.
    if (Pick(hash, 4, 3) == 0) reply += Line(lines.emoji, hash, 5);
    reply += Line(lines.closers, hash, 6);
    return reply;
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
