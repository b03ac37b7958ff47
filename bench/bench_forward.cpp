// Prints: the latency each reply piece gains by passing through the stand-in's forwarding
// mode. A scripted OpenAI-style server on its own thread streams kPieces pieces, one write
// every kPaceMs, and notes when it wrote each; a client reads the stream line by line, as the
// app does, and notes when each piece arrived. It reads once straight from that server (the
// baseline) and once through the stand-in. The added latency at a percentile is the
// stand-in's figure less the baseline's at the same percentile; the added maximum is the
// stand-in's maximum less the baseline's median, so nothing of the stand-in's worst piece is
// taken off.
#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <vector>

#include "BenchSupport.h"
#include "support/StandInLauncher.h"
#include "worker/LineReader.h"

using namespace Bench;

namespace {

constexpr int kPieces = 2000;
constexpr int kPaceMs = 2;
constexpr int kTimeoutMs = 30000;
constexpr double kP99TargetMs = 5;
constexpr double kMaxTargetMs = 10;

qint64 NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QByteArray Chunk(const QByteArray& data) {
    return QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n";
}

// One content event carrying piece i as "#i;" and a few words, like a token or two of text.
QByteArray PieceEvent(int i) {
    return Chunk(R"(data: {"choices":[{"index":0,"delta":{"content":"#)" + QByteArray::number(i) +
                 R"(;こんにちは"},"finish_reason":null}],"object":"chat.completion.chunk"})"
                 "\n\n");
}

// The upstream: answers each chat request with the paced stream, noting each write's time.
class PacedUpstream : public QThread {
public:
    quint16 Start() {
        QThread::start();
        return port_.get_future().get();
    }
    void Stop() {
        stop_ = true;
        wait();
    }
    // When piece i was written, in steady-clock nanoseconds; read once a stream is over.
    const std::vector<qint64>& Sent() const { return sent_; }

protected:
    void run() override {
        QTcpServer server;
        port_.set_value(server.listen(QHostAddress::LocalHost, 0) ? server.serverPort() : 0);
        while (!stop_) {
            if (!server.waitForNewConnection(50)) continue;
            QTcpSocket* socket = server.nextPendingConnection();
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            Serve(*socket);
            delete socket;
        }
    }

private:
    void Serve(QTcpSocket& socket) {
        QByteArray request;
        while (!stop_) {
            if (socket.waitForReadyRead(100)) request += socket.readAll();
            const qsizetype headEnd = request.indexOf("\r\n\r\n");
            if (headEnd < 0) continue;
            const qsizetype at = request.toLower().indexOf("content-length:");
            const qsizetype length =
                at < 0 ? 0 : request.mid(at + 15, request.indexOf('\r', at) - at - 15).trimmed().toLongLong();
            if (request.size() >= headEnd + 4 + length) break;
        }
        sent_.assign(kPieces, 0);
        Write(socket,
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
              "Connection: close\r\n\r\n" +
                  Chunk(R"(data: {"choices":[{"index":0,"delta":{"role":"assistant"},"finish_reason":null}]})"
                        "\n\n"));
        for (int i = 0; i < kPieces && !stop_; ++i) {
            QThread::msleep(kPaceMs);
            sent_[i] = NowNs();
            Write(socket, PieceEvent(i));
        }
        Write(socket, Chunk(R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
                            "\n\n") +
                          Chunk("data: [DONE]\n\n") + "0\r\n\r\n");
        socket.disconnectFromHost();
        if (socket.state() != QAbstractSocket::UnconnectedState) socket.waitForDisconnected(1000);
    }

    void Write(QTcpSocket& socket, const QByteArray& bytes) {
        socket.write(bytes);
        while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(kTimeoutMs)) {
        }
    }

    std::promise<quint16> port_;
    std::atomic_bool stop_{false};
    std::vector<qint64> sent_;
};

struct Figures {
    double medianMs = 0;
    double p99Ms = 0;
    double maxMs = 0;
    double firstMs = 0;
};

// Sends one chat request to port and reads the answer line by line, as the app does, noting
// when each piece arrived; the latency figures of the run, or nothing when pieces were lost.
std::optional<Figures> Measure(quint16 port, const QByteArray& path, PacedUpstream& upstream) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(kTimeoutMs)) return std::nullopt;
    const QByteArray body =
        R"({"messages":[{"role":"user","content":"ベンチマークです"}],"stream":true,"model":"rwkv","max_tokens":400})";
    socket.write("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                 "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    socket.waitForBytesWritten(kTimeoutMs);

    std::vector<qint64> arrived(kPieces, 0);
    LineReader reader(socket, kTimeoutMs);
    QString line;
    int received = 0;
    while (reader.ReadLine(line) == LineReader::Status::Line) {
        const qint64 now = NowNs();
        if (line.contains(QLatin1String("[DONE]"))) break;
        const qsizetype hash = line.indexOf(u'#');
        if (hash < 0) continue;
        bool ok = false;
        const int i = line.mid(hash + 1, line.indexOf(u';', hash) - hash - 1).toInt(&ok);
        if (!ok || i < 0 || i >= kPieces || arrived[i] != 0) continue;
        arrived[i] = now;
        ++received;
    }
    if (received != kPieces) {
        std::printf("could not measure: %d of %d pieces arrived\n", received, kPieces);
        return std::nullopt;
    }

    std::vector<double> latencies(kPieces);
    for (int i = 0; i < kPieces; ++i) latencies[i] = (arrived[i] - upstream.Sent()[i]) / 1e6;
    Figures figures;
    figures.firstMs = latencies.front();
    figures.medianMs = Median(latencies);
    figures.p99Ms = Percentile(latencies, 99);
    figures.maxMs = Percentile(latencies, 100);
    return figures;
}

void PrintFigures(const char* label, const Figures& f) {
    std::printf("%-22s median %7.3f ms, p99 %7.3f ms, max %7.3f ms, first piece %7.3f ms\n", label,
                f.medianMs, f.p99Ms, f.maxMs, f.firstMs);
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    PacedUpstream upstream;
    const quint16 upstreamPort = upstream.Start();
    if (upstreamPort == 0) {
        std::printf("could not listen for the upstream\n");
        return 1;
    }

    QTemporaryDir dir;
    QFile ini(dir.filePath(QStringLiteral("backend.ini")));
    if (!dir.isValid() || !ini.open(QIODevice::WriteOnly)) {
        std::printf("could not write the settings\n");
        return 1;
    }
    ini.write("[forward]\nenabled=true\nurl=http://127.0.0.1:" + QByteArray::number(upstreamPort) +
              "/v1/chat/completions\n");
    ini.close();
    QProcess standIn;
    const quint16 standInPort = LaunchStandIn(standIn, {}, dir.path());
    if (standInPort == 0) {
        std::printf("could not start the stand-in server\n");
        return 1;
    }

    std::printf("pieces per stream: %d, one every %d ms\n", kPieces, kPaceMs);
    const std::optional<Figures> direct = Measure(upstreamPort, "/v1/chat/completions", upstream);
    const std::optional<Figures> forwarded = Measure(standInPort, "/api/oai/v1/chat/completions", upstream);
    standIn.kill();
    standIn.waitForFinished();
    upstream.Stop();
    if (!direct || !forwarded) return 1;

    PrintFigures("upstream direct:", *direct);
    PrintFigures("through the stand-in:", *forwarded);
    std::printf("added latency per piece, median: %7.3f ms\n", forwarded->medianMs - direct->medianMs);
    std::printf("added latency per piece, p99:    %7.3f ms  (target < %.0f ms)\n",
                forwarded->p99Ms - direct->p99Ms, kP99TargetMs);
    std::printf("added latency per piece, max:    %7.3f ms  (target < %.0f ms)\n",
                forwarded->maxMs - direct->medianMs, kMaxTargetMs);
    std::printf("added latency, first piece:      %7.3f ms\n", forwarded->firstMs - direct->firstMs);
    return 0;
}
