// A stand-in for the local inference server: answers the HTTP endpoints the desktop app
// uses with canned, deterministic Japanese replies, so the app can be developed and tested
// without a model. Started with no arguments it behaves like the real server; the extra
// flags exist for tests. With forwarding switched on in backend.ini (working folder), chat
// requests go to an OpenAI-compatible server instead and its answers are passed on.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <cstdio>
#include <optional>

#include "EngineCommands.h"
#include "ServerOptions.h"
#include "StandInServer.h"

namespace {

constexpr int kUsageError = 2;

void PrintError(const QString& message) {
    std::fputs(qUtf8Printable(message + u'\n'), stderr);
    std::fflush(stderr);
}

// Reads an integer flag into value when it is set; the reason when it is not a number in
// [minimum, maximum], and value stays as it was.
std::optional<QString> ReadNumber(const QCommandLineParser& parser, const QCommandLineOption& option,
                                  int minimum, int maximum, int& value) {
    if (!parser.isSet(option)) return std::nullopt;
    bool ok = false;
    const QString text = parser.value(option);
    const int number = text.toInt(&ok);
    if (!ok || number < minimum || number > maximum) {
        return QStringLiteral("--%1 wants a number from %2 to %3, got \"%4\"")
            .arg(option.names().first())
            .arg(minimum)
            .arg(maximum)
            .arg(text);
    }
    value = number;
    return std::nullopt;
}

}  // namespace

int main(int argc, char* argv[]) {
    // --eval, --tokenize and --chat run the engine once and exit, without the server.
    if (IsEngineCommand(argc, argv)) return RunEngineCommand(argc, argv);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ai00_server"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Stand-in inference server: serves canned replies on 127.0.0.1 from the models in assets/models."));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("Port to listen on; 0 picks a free one."),
                                        QStringLiteral("N"));
    const QCommandLineOption paceOption(
        QStringLiteral("pace-ms"),
        QStringLiteral("Milliseconds between two events of a reply; 0 sends at once."), QStringLiteral("N"));
    const QCommandLineOption piecesOption(QStringLiteral("pieces"),
                                          QStringLiteral("Give every reply exactly N non-empty pieces."),
                                          QStringLiteral("N"));
    const QCommandLineOption keepAliveOption(
        QStringLiteral("keepalive-ms"),
        QStringLiteral("Longest time a forwarded reply goes without an event before an empty one is sent."),
        QStringLiteral("N"));
    const QCommandLineOption faultOption(
        QStringLiteral("fault"),
        QStringLiteral("Misbehave on purpose: %1.").arg(FaultModeNames().join(u", ")),
        QStringLiteral("MODE"));
    const QCommandLineOption settingsOption(
        QStringLiteral("settings"),
        QStringLiteral("Read the forwarding settings from this INI file instead of backend.ini."),
        QStringLiteral("PATH"));
    const QCommandLineOption seedOption(
        QStringLiteral("seed"), QStringLiteral("Seed of the model's sampling, for repeatable replies."),
        QStringLiteral("N"));
    parser.addOptions(
        {portOption, paceOption, piecesOption, keepAliveOption, faultOption, settingsOption, seedOption});

    if (!parser.parse(QCoreApplication::arguments())) {
        PrintError(parser.errorText());
        return kUsageError;
    }
    if (parser.isSet(helpOption)) {
        std::fputs(qUtf8Printable(parser.helpText()), stdout);
        return 0;
    }
    // The help lists --help-all too; Qt prints that one (with its own options) and exits.
    if (parser.isSet(QStringLiteral("help-all"))) parser.process(app);
    if (!parser.positionalArguments().isEmpty()) {
        PrintError(QStringLiteral("unexpected argument: %1").arg(parser.positionalArguments().first()));
        return kUsageError;
    }

    ServerOptions options;
    int port = options.port;
    std::optional<QString> numberError = ReadNumber(parser, portOption, 0, 65535, port);
    if (!numberError) numberError = ReadNumber(parser, paceOption, 0, 60000, options.paceMs);
    if (!numberError) numberError = ReadNumber(parser, piecesOption, 1, 10000000, options.fixedPieces);
    if (!numberError) numberError = ReadNumber(parser, keepAliveOption, 10, 60000, options.keepAliveMs);
    if (numberError) {
        PrintError(*numberError);
        return kUsageError;
    }
    options.port = static_cast<quint16>(port);
    // The seed can also come from the environment, for a server the app starts.
    if (!parser.isSet(seedOption) && qEnvironmentVariableIsSet("AI00_SEED")) {
        bool ok = false;
        options.seed = qEnvironmentVariable("AI00_SEED").toULongLong(&ok);
        if (!ok) {
            PrintError(QStringLiteral("AI00_SEED wants a whole number, got \"%1\"")
                           .arg(qEnvironmentVariable("AI00_SEED")));
            return kUsageError;
        }
    }
    if (parser.isSet(seedOption)) {
        bool ok = false;
        options.seed = parser.value(seedOption).toULongLong(&ok);
        if (!ok) {
            PrintError(
                QStringLiteral("--seed wants a whole number, got \"%1\"").arg(parser.value(seedOption)));
            return kUsageError;
        }
    }
    if (parser.isSet(faultOption)) {
        const auto fault = FaultModeFromName(parser.value(faultOption));
        if (!fault) {
            PrintError(QStringLiteral("unknown fault mode \"%1\"; known modes: %2")
                           .arg(parser.value(faultOption), FaultModeNames().join(u", ")));
            return kUsageError;
        }
        options.fault = *fault;
    }
    // Model files are looked up relative to the working folder, like the real server does.
    options.modelsDir = QDir::current().filePath(QStringLiteral("assets/models"));

    // backend.ini is optional; a file named on the command line has to be there.
    QString settingsPath = QDir::current().filePath(QStringLiteral("backend.ini"));
    if (parser.isSet(settingsOption)) {
        settingsPath = parser.value(settingsOption);
        if (!QFileInfo(settingsPath).isFile()) {
            PrintError(QStringLiteral("--settings: no such file: %1").arg(settingsPath));
            return kUsageError;
        }
    }
    options.forward = ReadForwardSettings(settingsPath);
    if (options.forward.enabled && !options.forward.problem.isEmpty()) {
        PrintError(
            QStringLiteral("forwarding is on but %1 cannot be used: %2; chat requests get an error reply")
                .arg(QDir::toNativeSeparators(settingsPath),
                     options.forward.Redacted(options.forward.problem)));
    } else if (options.forward.enabled) {
        PrintError(
            QStringLiteral("forwarding chat requests to %1, model %2, key: %3, idle limit %4 ms, %5%6")
                .arg(options.forward.UrlForLog(),
                     options.forward.model.isEmpty() ? QStringLiteral("(not set)") : options.forward.model,
                     options.forward.keySource, QString::number(options.forward.timeoutMs),
                     options.forward.SamplingForLog(),
                     options.forward.caFile.isEmpty()
                         ? QString()
                         : QStringLiteral(", extra CA from %1").arg(options.forward.caFile)));
    }

    StandInServer server(options);
    if (const std::optional<QString> listenError = server.Listen()) {
        PrintError(QStringLiteral("cannot listen on 127.0.0.1:%1: %2").arg(options.port).arg(*listenError));
        return 1;
    }
    // Tests read this line to learn the port when they asked for a free one.
    std::printf("LISTENING %u\n", static_cast<unsigned>(server.ServerPort()));
    std::fflush(stdout);
    return QCoreApplication::exec();
}
