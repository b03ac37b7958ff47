// Prints what a person waits for when the bundled server answers with the engine: the first
// piece of a reply after a conversation of about 500 tokens, cold (nothing kept) against warm
// (the conversation's state kept, a 20-token message more), the pieces per second the app
// receives against the engine's own token rate in this process (in alternating rounds), and the
// server's resident memory. The model is the engine bench's random model of the 1.6B shape, quantized to NF4.
//
//   bench_server [MODEL_PATH]   (default: engine-bench-1.6b.st in the working folder; run
//                                bench_engine first, which writes it)
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "BenchSupport.h"
#include "Model.h"
#include "Tokenizer.h"

namespace {

constexpr int kReplyTokens = 48;
constexpr int kRounds = 5;  // engine-alone rounds, with a server reply between each two

double ResidentMb(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

// How much of a process's memory is on huge pages (the engine asks for them for its weights;
// the system grants them only where it has free 2 MB pages, so a process started while memory
// is fragmented runs on small pages, and slower).
double HugePagesMb(qint64 pid) {
    QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!rollup.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : rollup.readAll().split('\n'))
        if (line.startsWith("AnonHugePages:"))
            return line.mid(14).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

QJsonObject Message(const char* role, const QString& content) {
    return {{"role", QString::fromLatin1(role)}, {"content", content}};
}

struct Timing {
    double firstPieceMs = -1;
    double lastPieceMs = -1;
    int pieces = 0;
    QString text;
};

// Sends one chat request on a fresh connection and times its pieces as they arrive.
bool Chat(quint16 port, const QJsonArray& messages, int maxTokens, Timing& t) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(5000)) return false;
    const QByteArray body = QJsonDocument(QJsonObject{{"messages", messages},
                                                      {"stream", true},
                                                      {"max_tokens", maxTokens},
                                                      {"temperature", 1.0},
                                                      {"top_p", 0.5},
                                                      {"presence_penalty", 0.0},
                                                      {"frequency_penalty", 1.0},
                                                      {"state", ""}})
                                .toJson(QJsonDocument::Compact);
    QElapsedTimer clock;
    clock.start();
    socket.write(
        "POST /api/oai/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        QByteArray::number(body.size()) + "\r\n\r\n" + body);
    QByteArray pending;
    while (clock.elapsed() < 600000) {
        if (!socket.waitForReadyRead(1000) && socket.state() != QAbstractSocket::ConnectedState) return false;
        pending += socket.readAll();
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end).trimmed();
            pending.remove(0, end + 1);
            if (line == "data:[DONE]") return true;
            if (!line.startsWith("data:{")) continue;
            const QJsonValue delta = QJsonDocument::fromJson(line.mid(5))
                                         .object()
                                         .value(u"choices")
                                         .toArray()
                                         .at(0)
                                         .toObject()
                                         .value(u"delta");
            const QString piece = delta.toObject().value(u"content").toString();
            if (piece.isEmpty()) continue;
            const double now = static_cast<double>(clock.nsecsElapsed()) / 1e6;
            if (t.firstPieceMs < 0) t.firstPieceMs = now;
            t.lastPieceMs = now;
            ++t.pieces;
            // Kept as the app keeps a reply (and sends it back in the next turn's messages).
            t.text += QString(piece).replace(u'"', u'\'');
        }
    }
    return false;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QString model =
        QFileInfo(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("engine-bench-1.6b.st"))
            .absoluteFilePath();
    if (!QFileInfo::exists(model)) {
        std::printf("problem: no model at %s (bench_engine writes it)\n", qPrintable(model));
        return 1;
    }
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath(QStringLiteral("assets/models")));
    QDir().mkpath(dir.filePath(QStringLiteral("assets/tokenizer")));
    const QString vocabulary = dir.filePath(QStringLiteral("assets/tokenizer/rwkv_vocab_v20230424.txt"));
    if (!QFile::link(model, dir.filePath(QStringLiteral("assets/models/bench.st"))) ||
        !QFile::copy(QStringLiteral(ENGINE_VOCABULARY), vocabulary)) {
        std::printf("problem: cannot set up %s\n", qPrintable(dir.path()));
        return 1;
    }

    QProcess server;
    server.setWorkingDirectory(dir.path());
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(QStringLiteral(STANDIN_PATH), {"--port", "0", "--seed", "1"});
    server.waitForReadyRead(10000);
    const auto listening = QRegularExpression(QStringLiteral("LISTENING (\\d+)"))
                               .match(QString::fromLatin1(server.readAllStandardOutput()));
    if (!listening.hasMatch()) {
        std::printf("problem: the server did not start\n");
        return 1;
    }
    const auto port = static_cast<quint16>(listening.captured(1).toUInt());
    {
        QTcpSocket load;
        load.connectToHost(QStringLiteral("127.0.0.1"), port);
        load.waitForConnected(5000);
        const QByteArray body =
            R"({"model_path":"bench.st","quant_type":"NF4","quant":64,"tokenizer_path":"assets/tokenizer/rwkv_vocab_v20230424.json","state":[]})";
        load.write("POST /api/models/load HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                   QByteArray::number(body.size()) + "\r\n\r\n" + body);
        load.waitForBytesWritten(5000);
        load.waitForReadyRead(5000);
    }
    // The load runs in the background: a one-token reply waits for it.
    QElapsedTimer loading;
    loading.start();
    Timing warmUp;
    if (!Chat(port, {Message("user", QStringLiteral("はじめまして"))}, 1, warmUp)) {
        std::printf("problem: the warm-up chat failed\n");
        return 1;
    }
    const double loadS = static_cast<double>(loading.elapsed()) / 1000.0;

    // A conversation of about 500 tokens, then a reply to it.
    QJsonArray conversation;
    const QString sentence =
        QStringLiteral("今日は朝から雨が降っていたので、駅まで歩くあいだに靴がぬれてしまいました。");
    for (int turn = 0; turn < 5; ++turn) {
        conversation.append(Message("user", sentence + QString::number(turn)));
        conversation.append(Message("assistant", sentence + sentence));
    }
    conversation.append(Message("user", QStringLiteral("それでどうしたの？")));
    Timing cold;
    if (!Chat(port, conversation, kReplyTokens, cold) || cold.pieces < 2) {
        std::printf("problem: the cold chat failed\n");
        return 1;
    }
    // The next turn: the reply as the app sends it back, and a message of about 20 tokens.
    conversation.append(Message("assistant", cold.text));
    conversation.append(
        Message("user", QStringLiteral("なるほど、それから家に帰ってお茶を飲んで、少し休みましたか？")));
    Timing warm;
    if (!Chat(port, conversation, kReplyTokens, warm) || warm.pieces < 2) {
        std::printf("problem: the warm chat failed\n");
        return 1;
    }
    const double serverMb = ResidentMb(server.processId());
    const double serverHugeMb = HugePagesMb(server.processId());

    // The engine alone, in this process: the same model and quantization, one token at a time.
    // Its rounds alternate with the server's replies, so both see the same load from other work
    // on this shared machine; the best round of each stands for it (other work only ever makes
    // a round slower), the median ratio is shown beside it.
    QString error;
    engine::LoadOptions options;
    options.quant = engine::QuantType::NF4;
    const std::unique_ptr<engine::Model> engineModel = engine::Model::Load(model, options, error);
    if (!engineModel) {
        std::printf("problem: %s\n", qPrintable(error));
        return 1;
    }
    engine::State state = engineModel->NewState();
    std::vector<float> logits(static_cast<std::size_t>(engineModel->Sizes().vocab));
    engineModel->Forward(state, {33, 44, 55}, logits.data());
    const double engineHugeMb = HugePagesMb(QCoreApplication::applicationPid());
    std::vector<double> serverRates, engineRates;
    serverRates.push_back((warm.pieces - 1) / ((warm.lastPieceMs - warm.firstPieceMs) / 1000.0));
    for (int round = 0; round < kRounds; ++round) {
        QElapsedTimer alone;
        alone.start();
        for (int i = 0; i < kReplyTokens; ++i) engineModel->Forward(state, {100 + i}, logits.data());
        engineRates.push_back(kReplyTokens / (static_cast<double>(alone.nsecsElapsed()) / 1e9));
        if (round + 1 == kRounds) break;
        Timing next;
        conversation.append(Message("assistant", warm.text));
        conversation.append(Message("user", QStringLiteral("それから？") + QString::number(round)));
        if (!Chat(port, conversation, kReplyTokens, next) || next.pieces < 2) {
            std::printf("problem: a further chat failed\n");
            return 1;
        }
        serverRates.push_back((next.pieces - 1) / ((next.lastPieceMs - next.firstPieceMs) / 1000.0));
        warm.text = next.text;
    }
    server.kill();
    server.waitForFinished();
    const double piecesPerS = *std::max_element(serverRates.begin(), serverRates.end());
    const double engineTokensPerS = *std::max_element(engineRates.begin(), engineRates.end());

    std::printf("bench_server: 1.6B-shape random model, NF4, load %.1f s\n", loadS);
    std::printf("first piece after a 500-token conversation, cold: %9.1f ms\n", cold.firstPieceMs);
    std::printf("  (the server's log above gives the prompt's tokens)\n");
    std::printf("first piece of the next turn, warm:               %9.1f ms\n", warm.firstPieceMs);
    std::printf("ratio warm / cold: %.3f (target <= 0.1)\n", warm.firstPieceMs / cold.firstPieceMs);
    std::printf(
        "pieces/s seen by a client, best of %d replies: %.2f; engine alone, best of %d rounds: %.2f tok/s\n",
        static_cast<int>(serverRates.size()), piecesPerS, kRounds, engineTokensPerS);
    std::printf("ratio pieces/s / engine tok/s: %.3f (target >= 0.95); ratio of the medians: %.3f\n",
                piecesPerS / engineTokensPerS, Bench::Median(serverRates) / Bench::Median(engineRates));
    std::printf("server resident memory: %.0f MB\n", serverMb);
    std::printf(
        "on huge pages: the server's %.0f MB, the engine alone's %.0f MB (of about 860 MB of weights)\n",
        serverHugeMb, engineHugeMb);
    return 0;
}
