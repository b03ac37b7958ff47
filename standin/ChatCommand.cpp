/*
 * Answers one chat request from the command line: it parses the options, reads the JSON on stdin,
 * loads the model with an optional state, and gathers the reply while the event loop runs. A
 * failed check returns through Fail, which puts the message on stderr and gives the exit code. The
 * reply is held in memory and written to stdout only after a finish without failure, so a reply
 * that breaks off leaves nothing there.
 */
#include "ChatCommand.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <cstring>

#include "EngineService.h"

namespace {

constexpr int kUsageError = 2;

int Fail(const QString& message) {
    std::fputs(qUtf8Printable(message + u'\n'), stderr);
    return kUsageError;
}

}  // namespace

bool IsChatCommand(int argc, char* argv[]) {
    // The whole argument has to match, so "--chat=MODEL" written as one word does not count.
    return argc > 1 && std::strcmp(argv[1], "--chat") == 0;
}

int RunChatCommand(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption chat(QStringLiteral("chat"), QString(), QStringLiteral("MODEL"));
    const QCommandLineOption state(QStringLiteral("state"), QString(), QStringLiteral("STATE"));
    const QCommandLineOption seed(QStringLiteral("seed"), QString(), QStringLiteral("N"));
    const QCommandLineOption vocab(QStringLiteral("vocab"), QString(), QStringLiteral("VOCAB"));
    const QCommandLineOption quant(QStringLiteral("quant"), QString(), QStringLiteral("KIND"));
    parser.addOptions({chat, state, seed, vocab, quant});
    if (!parser.parse(QCoreApplication::arguments())) return Fail(parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return Fail(QStringLiteral("unexpected argument: %1").arg(parser.positionalArguments().first()));
    // Stays true when --seed is absent, so the default 0 passes the check below; toULongLong
    // clears it for a text such as "12x".
    bool ok = true;
    const quint64 seedValue = parser.isSet(seed) ? parser.value(seed).toULongLong(&ok) : 0;
    if (!ok) return Fail(QStringLiteral("--seed wants a whole number, got \"%1\"").arg(parser.value(seed)));

    QFile input;
    if (!input.open(stdin, QIODevice::ReadOnly))
        return Fail(QStringLiteral("cannot read the request on stdin"));
    QJsonParseError error{};
    QJsonObject body = QJsonDocument::fromJson(input.readAll(), &error).object();
    if (error.error != QJsonParseError::NoError)
        return Fail(QStringLiteral("the request is not JSON: ") + error.errorString());

    EngineService engine(seedValue);
    EngineService::LoadRequest load;
    load.modelPath = parser.value(chat);
    if (parser.isSet(state))
        load.states.append({QStringLiteral("state"), parser.value(state), parser.value(state)});
    load.tokenizerPath = parser.isSet(vocab) ? parser.value(vocab)
                                             : QStringLiteral("assets/tokenizer/rwkv_vocab_v20230424.txt");
    load.quantType = parser.value(quant);
    QStringList refused;
    const QString loadError = engine.StartLoad(load, refused);
    if (!loadError.isEmpty()) return Fail(loadError);
    if (!refused.isEmpty())
        return Fail(QStringLiteral("the state does not fit the model: ") + refused.join(u' '));
    // Replaces the state id the request came with, because the one state loaded above has the id
    // "state"; without --state the member is left empty.
    body.insert(QStringLiteral("state"), parser.isSet(state) ? QStringLiteral("state") : QString());

    QByteArray reply;
    QString failure;
    EngineChat* answer = engine.StartChat(body, &app);
    // Both handlers write to locals by reference, which holds because exec() runs and returns
    // while those locals are still in scope.
    QObject::connect(answer, &LiveChat::piece, [&reply](const QString& piece) { reply += piece.toUtf8(); });
    QObject::connect(answer, &LiveChat::finished, [&] {
        failure = answer->FailureText();
        app.quit();
    });
    QCoreApplication::exec();
    if (!failure.isEmpty()) return Fail(failure);
    // No line break is added, so the output is the joined pieces alone and can be compared byte by
    // byte.
    std::fwrite(reply.constData(), 1, static_cast<size_t>(reply.size()), stdout);
    return 0;
}
