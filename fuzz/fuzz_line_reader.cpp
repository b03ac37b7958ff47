// Fuzzes LineReader through a real local connection: a QTcpServer on 127.0.0.1 (ephemeral port)
// in this process sends the input and closes; the reader reads lines until it reports Failed.
//
// Properties:
// - the lines come out in order, each the UTF-8 decoding of one LF-terminated piece of the input
//   with the LF and one CR before it removed; so no line holds a LF and none came from more
//   than kMaxLineBytes bytes;
// - reading stops (Failed) at the first piece longer than kMaxLineBytes, or at the end of the
//   input; nothing after that point is delivered;
// - when every piece was a complete, short enough line, the reader ends closed and drained.

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "worker/LineReader.h"

namespace {

constexpr int kReadTimeoutMs = 50;
constexpr int kSetupTimeoutMs = 5000;
// Time-outs in a row that count as a reader that never gets on (5 s).
constexpr int kMaxTimeouts = 100;

QTcpServer* server = nullptr;

struct Expected {
    std::vector<QString> lines;
    bool endsClean = true;  // all input consumed as complete lines of allowed length
};

// The lines a correct reader delivers for `input`, worked out on the bytes directly.
Expected ExpectedLines(const QByteArray& input) {
    Expected out;
    qsizetype start = 0;
    for (;;) {
        const qsizetype lf = input.indexOf('\n', start);
        if (lf < 0) break;
        QByteArray piece = input.mid(start, lf - start);
        if (piece.endsWith('\r')) piece.chop(1);
        if (piece.size() > LineReader::kMaxLineBytes) {
            out.endsClean = false;
            return out;
        }
        out.lines.push_back(QString::fromUtf8(piece));
        start = lf + 1;
    }
    out.endsClean = start == input.size();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fuzz::StartApplication();
    server = new QTcpServer;
    if (!server->listen(QHostAddress::LocalHost, 0)) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray input = Fuzz::Bytes(data, size);

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server->serverPort());
    FUZZ_REQUIRE(client.waitForConnected(kSetupTimeoutMs));
    FUZZ_REQUIRE(server->waitForNewConnection(kSetupTimeoutMs));
    const std::unique_ptr<QTcpSocket> peer(server->nextPendingConnection());
    FUZZ_REQUIRE(peer != nullptr);

    // Send everything, then close: the reader sees the whole input followed by the end of the
    // connection.
    FUZZ_REQUIRE(peer->write(input) == input.size());
    while (peer->bytesToWrite() > 0) FUZZ_REQUIRE(peer->waitForBytesWritten(kSetupTimeoutMs));
    peer->disconnectFromHost();
    if (peer->state() != QAbstractSocket::UnconnectedState) peer->waitForDisconnected(kSetupTimeoutMs);

    const Expected expected = ExpectedLines(input);
    LineReader reader(client, kReadTimeoutMs);
    size_t lineCount = 0;
    int timeouts = 0;
    QString line;
    for (;;) {
        const LineReader::Status status = reader.ReadLine(line);
        if (status == LineReader::Status::Failed) break;
        if (status == LineReader::Status::Timeout) {
            FUZZ_REQUIRE(++timeouts < kMaxTimeouts);
            continue;
        }
        FUZZ_REQUIRE(!line.contains(u'\n'));
        FUZZ_REQUIRE(lineCount < expected.lines.size());
        FUZZ_REQUIRE(line == expected.lines[lineCount]);
        ++lineCount;
    }
    FUZZ_REQUIRE(lineCount == expected.lines.size());
    if (expected.endsClean) FUZZ_REQUIRE(reader.ClosedAndDrained());
    return 0;
}
