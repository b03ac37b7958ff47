// Prints: reply pieces per second through the worker's hand-offs and through a bare line
// reader on the same stream, and the cost of one log entry early and late in a long run.
#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "BenchSupport.h"
#include "mainform/TLogger.h"
#include "support/StandInLauncher.h"
#include "worker/ChatExchange.h"
#include "worker/LLMInferenceWrapper.h"
#include "worker/LineReader.h"
#include "worker/WorkerHost.h"

using namespace Bench;

namespace {

constexpr int kPieces = 5000;

// A host that does what the form does per piece: arm a timer.
class BenchHost : public WorkerHost {
public:
    BenchHost() { voice.setSingleShot(true), voice.setInterval(200); }
    void SetCharacterAnimation(bool) override {}
    void ArmVoiceTimer() override {
        ++pieces;
        // Starts the timer only when it is idle, so pieces arriving within the 200 ms leave the
        // running countdown alone instead of restarting it.
        if (!voice.isActive()) voice.start();
    }
    void AddLog(const QString&, const QString&) override {}
    void FillHistoryList() override {}
    void MessageRefused(const QString&) override {}
    QTimer voice;
    int pieces = 0;
};

quint16 StartStandIn(QProcess& process) {
    return LaunchStandIn(process, {"--pieces", QString::number(kPieces)});
}

// Pieces per second of one worker turn, hand-offs included.
double WorkerRate(quint16 port, int& handOffs) {
    LLMInferenceWrapper worker(QStringLiteral("127.0.0.1"), port);
    BenchHost host;
    worker.SetHost(&host);
    worker.Start();
    // The clock starts after Start has returned, so constructing the worker and that call are not
    // part of the rate.
    QElapsedTimer t;
    t.start();
    worker.HandOver(QStringLiteral("ベンチマークです"));
    while (worker.IsRequestPending()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    const double seconds = t.nsecsElapsed() / 1e9;
    // The stand-in also sends an empty piece now and then; each is a hand-off too.
    handOffs = host.pieces;
    // Divides kPieces, not the hand-off count, so empty pieces cost time without raising the rate:
    // 5000 pieces in 0.25 s give 20,000 per second.
    return kPieces / seconds;
}

// Pieces per second of the same exchange read by a bare line reader on another thread.
double BareRate(quint16 port) {
    double rate = 0;
    // The lambda writes rate by reference, which holds because this function waits for the thread
    // before reading it. If the connection fails, rate stays 0.
    QThread* thread = QThread::create([&] {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        if (!socket.waitForConnected(5000)) return;
        LineReader reader(socket, 5000);
        QElapsedTimer t;
        t.start();
        socket.write((ChatExchange::PreflightRequestText() + QStringLiteral("\r\n")).toLatin1());
        QString line;
        // Reads the preflight answer up to its first empty line, so the chat request that follows
        // on the same connection starts with that head consumed.
        while (reader.ReadLine(line) == LineReader::Status::Line && !line.isEmpty()) {
        }
        ChatMessage m;
        m.role = QStringLiteral("user");
        m.content = QStringLiteral("ベンチマークです");
        ChatExchange::RequestSettings settings;
        settings.historyLimit = -1;
        // Converted to UTF-8 before its size is taken, so the head is given bytes, not characters:
        // the 8 characters of the message make 24 bytes.
        const QByteArray body = ChatExchange::BuildChatRequestBody(std::span(&m, 1), settings).toUtf8();
        socket.write(ChatExchange::ChatRequestHead(body.size()).toLatin1() + body);
        int pieces = 0;
        bool streaming = false;
        while (reader.ReadLine(line) != LineReader::Status::Failed) {
            if (line.contains(QLatin1String("[DONE]"))) break;
            if (line.isEmpty()) continue;
            // Skips lines until the role event has been seen; that event itself is not counted as
            // a piece.
            if (!streaming) {
                streaming = ChatExchange::ExtractDeltaField(QStringLiteral("role"), line) == u"Assistant";
                continue;
            }
            const QString piece = ChatExchange::ExtractDeltaField(QStringLiteral("content"), line);
            if (piece == QLatin1String(ChatExchange::kEndOfText)) break;
            // Lines without a content field and empty pieces are left out, so only pieces with
            // text count towards the rate.
            if (piece != QLatin1String(ChatExchange::kNotFoundText) && !piece.isEmpty()) ++pieces;
        }
        rate = pieces / (t.nsecsElapsed() / 1e9);
    });
    thread->start();
    thread->wait();
    delete thread;
    return rate;
}

// Microseconds of one AddLog, median over a window of entries starting at `from`.
void LogCost() {
    QTemporaryDir dir;
    TLogger logger(nullptr, dir.filePath(QStringLiteral("log.txt")));
    logger.show();
    const QString text = QStringLiteral("SendGenerateRequest to Localhost ベンチマーク 0123456789");
    constexpr int kWindow = 200;
    auto window = [&](int from) {
        while (logger.LogLines.size() < from) logger.AddLog(QStringLiteral("LLM"), text);
        // Handles events left over from filling the log, so they do not weigh on the timed
        // entries. None are processed between those entries, so work the logger leaves to the
        // event loop is not in the figures.
        QCoreApplication::processEvents();
        std::vector<double> us;
        for (int i = 0; i < kWindow; ++i) {
            QElapsedTimer t;
            t.start();
            logger.AddLog(QStringLiteral("LLM"), text);
            us.push_back(t.nsecsElapsed() / 1e3);
        }
        return Median(us);
    };
    // The small window must come first: both share one logger, and filling only ever adds lines.
    const double early = window(10);
    const double late = window(100000);
    std::printf("AddLog at entry 10:       %8.1f us\n", early);
    std::printf("AddLog at entry 100,000:  %8.1f us\n", late);
    std::printf("ratio late/early:         %8.2f   (target < 2)\n", late / early);
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QProcess server;
    const quint16 port = StartStandIn(server);
    if (port == 0) {
        std::printf("could not start the stand-in server\n");
        return 1;
    }
    std::vector<double> worker, bare;
    int handOffs = 0;
    // Alternating the two readings spreads any drift of the machine over both, and the median of
    // three drops a single odd run. handOffs keeps the last run's count.
    for (int run = 0; run < 3; ++run) {
        worker.push_back(WorkerRate(port, handOffs));
        bare.push_back(BareRate(port));
    }
    server.kill();
    server.waitForFinished();
    const double w = Median(worker), b = Median(bare);
    std::printf("pieces per turn:                     %d (%d piece hand-offs, empty pieces included)\n",
                kPieces, handOffs);
    std::printf("through the worker's hand-offs:      %10.0f pieces/s  (target >= 20,000)\n", w);
    std::printf("bare line reader, same stream:       %10.0f pieces/s\n", b);
    std::printf("ratio hand-offs/bare:                %10.2f\n", w / b);
    LogCost();
    return 0;
}
