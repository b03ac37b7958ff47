/*
 * Runs single engine jobs from the command line and returns a process exit code. IsEngineCommand
 * decides from the first argument whether there is such a job, and RunEngineCommand then
 * dispatches on that argument. Computing logits and encoding text call the model and tokenizer
 * classes directly and finish without an event loop. Answering a chat request goes through
 * EngineService and collects signals inside a Qt event loop. The errors detected on the way go to
 * stderr with one shared exit code, and results are written only after the work has succeeded.
 */
#include "EngineCommands.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

// Through the source tree, so tools that compile the server's sources on their own (the Windows
// syntax check) find the engine's headers without an include path of their own.
#include "../engine/src/Model.h"
#include "../engine/src/Tokenizer.h"
#include "EngineService.h"

namespace {

constexpr int kUsageError = 2;
const char* const kUsage =
    "usage: ai00_server --eval MODEL [--state STATE] [--quant none|int8|nf4] --tokens ID,ID,... --logits OUT"
    " | --tokenize VOCAB";

// Returns the exit code as well as printing, so a caller can report and leave in one statement:
// return Fail(...).
int Fail(const QString& message) {
    std::fputs(qUtf8Printable(message + u'\n'), stderr);
    std::fflush(stderr);
    return kUsageError;
}

// Writes the logits that follow the given tokens to a file. The arguments are flag and value pairs
// starting with --eval itself, in whatever order; a repeated flag keeps its last value.
int Eval(const QStringList& args) {
    QString model, state, quant = QStringLiteral("none"), tokensText, logitsPath;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& flag = args[i];
        QString* target = flag == u"--eval"     ? &model
                          : flag == u"--state"  ? &state
                          : flag == u"--quant"  ? &quant
                          : flag == u"--tokens" ? &tokensText
                          : flag == u"--logits" ? &logitsPath
                                                : nullptr;
        if (target == nullptr)
            return Fail(QStringLiteral("unexpected argument \"%1\"; %2").arg(flag, kUsage));
        // The next argument is taken as the value whatever it looks like, so "--tokens --logits"
        // stores "--logits" as the token text.
        if (i + 1 >= args.size()) return Fail(QStringLiteral("%1 needs a value; %2").arg(flag, kUsage));
        *target = args[++i];
    }
    if (model.isEmpty() || tokensText.isEmpty() || logitsPath.isEmpty())
        return Fail(QStringLiteral("--eval needs MODEL, --tokens and --logits; %1").arg(kUsage));
    engine::LoadOptions options;
    if (quant == u"none") {
        options.quant = engine::QuantType::None;
    } else if (quant == u"int8") {
        options.quant = engine::QuantType::Int8;
    } else if (quant == u"nf4") {
        options.quant = engine::QuantType::NF4;
    } else {
        return Fail(QStringLiteral("--quant wants none, int8 or nf4, got \"%1\"").arg(quant));
    }
    std::vector<int> tokens;
    // "5, 7" gives 5 and 7, since blanks are trimmed. "5,,7" is refused because its empty middle
    // part is no number.
    for (const QString& part : tokensText.split(u',')) {
        bool ok = false;
        const int id = part.trimmed().toInt(&ok);
        if (!ok || id < 0)
            return Fail(QStringLiteral("--tokens wants ids separated by commas, got \"%1\"").arg(part));
        tokens.push_back(id);
    }
    QString error;
    std::unique_ptr<engine::Model> loaded = engine::Model::Load(model, options, error);
    if (!loaded) return Fail(error);
    // The upper bound is known only once the model is loaded. With a vocabulary of 100, id 99
    // passes and id 100 is refused.
    for (int id : tokens) {
        if (id >= loaded->Sizes().vocab)
            return Fail(QStringLiteral("--tokens: id %1 is not below the model's vocabulary size %2")
                            .arg(id)
                            .arg(loaded->Sizes().vocab));
    }
    engine::State current = loaded->NewState();
    // Without --state the pass starts from the new state as it is.
    if (!state.isEmpty() && !loaded->LoadState(state, current, error)) return Fail(error);
    std::vector<float> logits(static_cast<std::size_t>(loaded->Sizes().vocab));
    if (!loaded->Forward(current, tokens, logits.data()))
        return Fail(QStringLiteral("the forward pass refused the tokens"));
    QFile out(logitsPath);
    // Four bytes for each logit, lowest byte first whatever the machine's byte order, with no
    // header. 1.0 has the bits 0x3F800000 and is written as 00 00 80 3F.
    std::vector<char> bytes(logits.size() * 4);
    for (std::size_t i = 0; i < logits.size(); ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &logits[i], 4);
        for (int b = 0; b < 4; ++b)
            bytes[i * 4 + static_cast<std::size_t>(b)] = static_cast<char>(bits >> (8 * b));
    }
    // QFile buffers its writes, so a full disk may show only at the flush; without that test the
    // command could report success for a truncated file.
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        out.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()) ||
        !out.flush()) {
        return Fail(QStringLiteral("%1: cannot write: %2").arg(logitsPath, out.errorString()));
    }
    return 0;
}

// Here args holds the flag and the vocabulary path, hence the size of 2. Empty input prints just a
// line break.
int Tokenize(const QStringList& args) {
    if (args.size() != 2) return Fail(QStringLiteral("--tokenize takes one VOCAB file; %1").arg(kUsage));
    QString error;
    const std::unique_ptr<engine::Tokenizer> tokenizer = engine::Tokenizer::Load(args[1], error);
    if (!tokenizer) return Fail(error);
#ifdef _WIN32
    // In text mode Windows turns CR LF into LF and stops at a Ctrl-Z byte, so the ids would be
    // those of a different text.
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::string line;
    for (int id : tokenizer->Encode(text)) {
        if (!line.empty()) line += ',';
        line += std::to_string(id);
    }
    line += '\n';
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

// The reply the server would stream for the chat request on stdin, on stdout.
int Chat(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption chat(QStringLiteral("chat"), QString(), QStringLiteral("MODEL"));
    const QCommandLineOption state(QStringLiteral("state"), QString(), QStringLiteral("STATE"));
    const QCommandLineOption seed(QStringLiteral("seed"), QString(), QStringLiteral("N"));
    const QCommandLineOption vocab(QStringLiteral("vocab"), QString(), QStringLiteral("VOCAB"));
    const QCommandLineOption quant(QStringLiteral("quant"), QString(), QStringLiteral("KIND"));
    parser.addOptions({chat, state, seed, vocab, quant});
    // parse() hands errors back, whereas process() would print them and exit by itself, bypassing
    // Fail and its exit code.
    if (!parser.parse(QCoreApplication::arguments())) return Fail(parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return Fail(QStringLiteral("unexpected argument: %1").arg(parser.positionalArguments().first()));
    // Starts as true so that a missing --seed, which means 0, passes the test below.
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
    // The default path is relative, so it is looked up from the working directory.
    load.tokenizerPath = parser.isSet(vocab) ? parser.value(vocab)
                                             : QStringLiteral("assets/tokenizer/rwkv_vocab_v20230424.txt");
    load.quantType = parser.value(quant);
    QStringList refused;
    const QString loadError = engine.StartLoad(load, refused);
    if (!loadError.isEmpty()) return Fail(loadError);
    if (!refused.isEmpty())
        return Fail(QStringLiteral("the state does not fit the model: ") + refused.join(u' '));
    // Replaces whatever state the request named. The name must match the one given to the entry in
    // load.states above.
    body.insert(QStringLiteral("state"), parser.isSet(state) ? QStringLiteral("state") : QString());

    // The pieces are gathered here and printed after the loop ends, so a reply that fails midway
    // leaves stdout empty.
    QByteArray reply;
    QString failure;
    EngineChat* answer = engine.StartChat(body, &app);
    QObject::connect(answer, &LiveChat::piece, [&reply](const QString& piece) { reply += piece.toUtf8(); });
    // Ends the loop below. Both connections must be in place before the signals come: a finished
    // signal sent earlier would be missed and exec() would not return.
    QObject::connect(answer, &LiveChat::finished, [&] {
        failure = answer->FailureText();
        app.quit();
    });
    QCoreApplication::exec();
    if (!failure.isEmpty()) return Fail(failure);
    std::fwrite(reply.constData(), 1, static_cast<size_t>(reply.size()), stdout);
    return 0;
}

}  // namespace

// The match is exact and looks at the first argument alone, so "--eval=MODEL" or a leading "--seed
// 1" does not count.
bool IsEngineCommand(int argc, char* argv[]) {
    return argc > 1 && (std::strcmp(argv[1], "--eval") == 0 || std::strcmp(argv[1], "--tokenize") == 0 ||
                        std::strcmp(argv[1], "--chat") == 0);
}

// Call only after IsEngineCommand has returned true: argv[1] is read without a check, and a name
// other than --chat or --eval ends up in Tokenize.
int RunEngineCommand(int argc, char* argv[]) {
    if (std::strcmp(argv[1], "--chat") == 0) return Chat(argc, argv);
    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    return args.first() == u"--eval" ? Eval(args) : Tokenize(args);
}
