// Prints: the throughput of one 512 MiB model download over loopback with TDownloadThread and
// with curl, their ratio, and how much the process's resident memory grows while
// TDownloadThread streams the file to disk. The body is generated while it is sent, never held
// whole in memory; the downloaded files are deleted afterwards.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "BenchSupport.h"
#include "mainform/TDownloadThread.h"

using namespace Bench;

namespace {

// Runs client and server in one process: main starts BodyServer on its own thread, learns the port
// through a promise, then lets TDownloadThread and afterwards curl fetch the same body one after
// the other. RssSampler polls memory in a third thread during the first download only. Since the
// server's buffers count towards the same resident set, the server caps its queue. A failed
// TDownloadThread run ends the program, while a missing or failed curl only drops the ratio.
constexpr qint64 kMiB = 1024 * 1024;
constexpr qint64 kBodySize = 512 * kMiB;
constexpr qint64 kChunk = kMiB;
constexpr qint64 kMaxQueued = 4 * kMiB;  // the server's send buffer stays below this
// Shared by both clients; 512 MiB in 50 s means that anything slower than about 10.2 MiB/s counts
// as a failure.
constexpr int kClientTimeoutMs = 50000;
constexpr double kRatioTarget = 0.8;
constexpr double kMemoryTargetMiB = 64;

// A loopback HTTP server on its own thread that answers every GET with kBodySize generated
// bytes, written chunk by chunk as the socket drains.
class BodyServer : public QThread {
public:
    // Blocks until run() has published the port, and returns 0 if listening failed. Call it once:
    // the future's value can be taken only one time.
    quint16 Start() {
        QThread::start();
        return portFuture_.get();
    }
    // An idle server notices the flag within about 100 ms, as the accept loop polls at that
    // interval; a transfer under way checks it between chunks. The thread must have ended before
    // the object is destroyed.
    void Stop() {
        stop_ = true;
        wait();
    }

protected:
    void run() override {
        QTcpServer server;
        // Port 0 lets the system pick a free port. The value is set after listen(), so a client
        // that connects as soon as Start() returns is queued even before the accept loop runs.
        portPromise_.set_value(server.listen(QHostAddress::LocalHost, 0) ? server.serverPort() : 0);
        QByteArray chunk(kChunk, Qt::Uninitialized);
        for (qint64 i = 0; i < kChunk; ++i) chunk[i] = static_cast<char>('A' + i % 53);
        while (!stop_) {
            if (!server.waitForNewConnection(100)) continue;
            // Clients are served one at a time, with blocking waits that need no event loop in
            // this thread.
            QTcpSocket* socket = server.nextPendingConnection();
            Serve(*socket, chunk);
            delete socket;
        }
    }

private:
    void Serve(QTcpSocket& socket, const QByteArray& chunk) {
        QByteArray request;
        QElapsedTimer t;
        t.start();
        // The request may arrive in pieces, so reading goes on until the blank line that ends the
        // headers, for at most about 5 s.
        while (!request.contains("\r\n\r\n") && t.elapsed() < 5000) {
            if (socket.waitForReadyRead(100)) request += socket.readAll();
        }
        socket.write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                     QByteArray::number(kBodySize) + "\r\nConnection: close\r\n\r\n");
        for (qint64 sent = 0; sent < kBodySize && !stop_;) {
            const qint64 n = std::min(kChunk, kBodySize - sent);
            socket.write(chunk.constData(), n);
            sent += n;
            // The check follows the write, so the queue can peak about one chunk above the cap,
            // near 5 MiB, before it drains. Without this wait the unsent body would pile up in
            // memory and spoil the growth figure.
            while (socket.bytesToWrite() > kMaxQueued && !stop_) {
                // A timeout alone is no reason to give up: a slow client that is still connected
                // gets another wait.
                if (!socket.waitForBytesWritten(1000) && socket.state() != QAbstractSocket::ConnectedState)
                    return;
            }
        }
        // Flushes the last few MiB, stopping at the first second without progress.
        while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(1000)) {
        }
        socket.disconnectFromHost();
        if (socket.state() != QAbstractSocket::UnconnectedState) socket.waitForDisconnected(2000);
    }

    std::atomic<bool> stop_{false};
    std::promise<quint16> portPromise_;
    // Must stay declared after portPromise_, because members are initialised in declaration order.
    std::future<quint16> portFuture_ = portPromise_.get_future();
};

// Samples the resident set size until stopped and keeps the largest value.
class RssSampler {
public:
    RssSampler() : peakKb_(StatusKb("VmRSS")) {
        // Started in the constructor body, once the flag and the first reading are in place. Only
        // this thread writes the peak afterwards, so the separate load and store lose no update.
        thread_ = std::thread([this] {
            while (!stop_) {
                peakKb_ = std::max(peakKb_.load(), StatusKb("VmRSS"));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    // Call exactly once: a second join would throw, and destroying a thread never joined would
    // terminate the program.
    long long StopAndPeakKb() {
        stop_ = true;
        thread_.join();
        return peakKb_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long long> peakKb_;
    std::thread thread_;
};

double MiBPerSecond(qint64 bytes, qint64 ns) {
    // For example, 512 MiB in 500,000,000 ns gives 1024 MiB/s.
    return ns > 0 ? static_cast<double>(bytes) / kMiB / (static_cast<double>(ns) / 1e9) : 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::printf("cannot create a temporary folder\n");
        return 1;
    }
    BodyServer server;
    const quint16 port = server.Start();
    if (port == 0) {
        std::printf("cannot listen on 127.0.0.1\n");
        return 1;
    }
    const QString url = QStringLiteral("http://127.0.0.1:%1/model.st").arg(port);
    std::printf("bench_download: %lld MiB from a loopback server in this process\n", kBodySize / kMiB);

    // TDownloadThread, with the resident set watched from before the start to the end.
    const QString ours = dir.filePath(QStringLiteral("ours.st"));
    // Read after the server has started, so its thread is already part of the baseline.
    const long long rssBeforeKb = StatusKb("VmRSS");
    {
        // The inner block closes the stream, which pushes the write to the kernel before the
        // download begins.
        std::ofstream clearRefs("/proc/self/clear_refs");
        if (clearRefs) clearRefs << "5";  // restarts VmHWM from the current RSS (Linux)
    }
    RssSampler sampler;
    QElapsedTimer timer;
    timer.start();
    int status = TDownloadThread::kFailed;
    QString error;
    {
        TDownloadThread download(url, ours);
        download.start();
        // After a timeout the thread is cancelled, and the second wait() lets it finish before its
        // status is read and the object destroyed.
        if (!download.wait(kClientTimeoutMs)) download.Cancel();
        download.wait();
        status = download.Status.load();
        error = download.LastError();
    }
    const qint64 oursNs = timer.nsecsElapsed();
    const long long sampledPeakKb = sampler.StopAndPeakKb();
    const long long hwmKb = StatusKb("VmHWM");
    const qint64 oursSize = QFileInfo(ours).size();
    if (status != TDownloadThread::kFinished || oursSize != kBodySize) {
        std::printf("TDownloadThread: failed (%s), %lld bytes\n", qPrintable(error),
                    static_cast<long long>(oursSize));
        server.Stop();
        return 1;
    }
    const double oursRate = MiBPerSecond(kBodySize, oursNs);
    std::printf("TDownloadThread: %8.1f MiB/s  (%.2f s)\n", oursRate, static_cast<double>(oursNs) / 1e9);
    QFile::remove(ours);

    // curl, writing to a file in the same folder.
    double curlRate = -1;
    const QString curlPath = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (curlPath.isEmpty()) {
        std::printf("curl:            not found, ratio skipped\n");
    } else {
        const QString theirs = dir.filePath(QStringLiteral("curl.st"));
        QProcess curl;
        timer.restart();
        curl.start(curlPath, {QStringLiteral("-s"), QStringLiteral("--max-time"),
                              QString::number(kClientTimeoutMs / 1000), QStringLiteral("-o"), theirs, url});
        // Waits 5 s beyond curl's own limit, so that curl normally times out first and reports its
        // exit code.
        const bool finished = curl.waitForFinished(kClientTimeoutMs + 5000);
        const qint64 curlNs = timer.nsecsElapsed();
        if (!finished) curl.kill();
        if (!finished || curl.exitCode() != 0 || QFileInfo(theirs).size() != kBodySize) {
            std::printf("curl:            failed (exit %d), %lld bytes\n", curl.exitCode(),
                        static_cast<long long>(QFileInfo(theirs).size()));
        } else {
            curlRate = MiBPerSecond(kBodySize, curlNs);
            std::printf("curl:            %8.1f MiB/s  (%.2f s)\n", curlRate,
                        static_cast<double>(curlNs) / 1e9);
        }
        QFile::remove(theirs);
    }
    server.Stop();

    if (curlRate > 0) {
        const double ratio = oursRate / curlRate;
        std::printf("ratio TDownloadThread / curl: %.2f (target >= %.1f: %s)\n", ratio, kRatioTarget,
                    ratio >= kRatioTarget ? "met" : "MISSED");
    }
    if (rssBeforeKb < 0) {
        std::printf("peak memory growth: n/a (no /proc/self/status)\n");
    } else {
        // VmHWM restarted before the run where the kernel allows it; the sampler covers the rest.
        const long long peakKb = std::max(sampledPeakKb, hwmKb);
        const double growthMiB = static_cast<double>(peakKb - rssBeforeKb) / 1024.0;
        std::printf(
            "peak memory growth during TDownloadThread: %.1f MiB (RSS before %.1f MiB, sampled peak %.1f "
            "MiB, "
            "VmHWM %.1f MiB; target < %.0f MiB: %s)\n",
            growthMiB, rssBeforeKb / 1024.0, sampledPeakKb / 1024.0, hwmKb / 1024.0, kMemoryTargetMiB,
            growthMiB < kMemoryTargetMiB ? "met" : "MISSED");
    }
    // Missed targets show only in the printed text, not in the exit code.
    return 0;
}
