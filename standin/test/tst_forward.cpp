// Drives the stand-in with forwarding switched on against a scripted OpenAI-style server
// that runs on its own thread, and checks what reaches each side.
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <atomic>
#include <memory>

#include "StandinClient.h"
#include "StandinProcess.h"

using namespace standin_test;

namespace {

// Script steps with a meaning of their own; every other step is written as it is.
const QByteArray kHold = "<hold>";    // write nothing more until Release(), or until the test ends
const QByteArray kPause = "<pause>";  // let what was written so far arrive on its own

const QString kCannotConnect = QStringLiteral("（バックエンドに接続できませんでした）");
const QString kStalled = QStringLiteral("（バックエンドの応答が途絶えました）");
const QString kUnreadable = QStringLiteral("（バックエンドの応答を読み取れませんでした）");
const QString kErrorInAnswer = QStringLiteral("（バックエンドがエラーを返しました）");
const QString kMisconfigured = QStringLiteral("（backend.ini の転送設定に誤りがあります）");

QString ErrorStatus(int status) {
    return QStringLiteral("（バックエンドがエラーを返しました: %1）").arg(status);
}

QByteArray Chunk(const QByteArray& data) {
    return QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n";
}

const QByteArray kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
    "Connection: close\r\n\r\n";
const QByteArray kStreamEnd = Chunk("data: [DONE]\n\n") + "0\r\n\r\n";

QByteArray ChunkEventJson(const QByteArray& delta, const QByteArray& finishReason = "null") {
    return R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":)" +
           delta + R"(,"finish_reason":)" + finishReason + "}]}";
}

QByteArray ContentDelta(const QString& piece) {
    return QJsonDocument(QJsonObject{{QStringLiteral("content"), piece}}).toJson(QJsonDocument::Compact);
}

// One streamed piece in the usual "data: " spelling, as one chunk.
QByteArray Piece(const QString& piece) {
    return Chunk("data: " + ChunkEventJson(ContentDelta(piece)) + "\n\n");
}

QByteArray JsonAnswer(int status, const QByteArray& body) {
    return "HTTP/1.1 " + QByteArray::number(status) + " Whatever\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

struct UpstreamRequest {
    QByteArray method;
    QByteArray path;
    QMap<QByteArray, QByteArray> headers;  // lower-case names
    QByteArray body;

    QJsonObject Json() const { return QJsonDocument::fromJson(body).object(); }
};

// An OpenAI-style server that plays the same script on every connection it accepts: reads
// one request, records it, writes the script's steps, closes. Blocking sockets on its own
// thread, so that the test thread can wait on the stand-in meanwhile.
class ScriptedUpstream : public QThread {
public:
    explicit ScriptedUpstream(QList<QByteArray> steps) : script_(std::move(steps)) {}

    ~ScriptedUpstream() override {
        stopping_ = true;
        gate_.release(1000);
        wait(kTimeoutMs);
    }

    bool StartListening() {
        start();
        return listening_.tryAcquire(1, kTimeoutMs) && listenPort_ != 0;
    }
    quint16 Port() const { return listenPort_; }

    void Release() { gate_.release(); }

    QList<UpstreamRequest> Requests() const {
        const QMutexLocker lock(&mutex_);
        return received_;
    }

    // Whether the stand-in closed the connection while the script was held.
    bool WaitForPeerLeft(int timeoutMs) const { return peerLeft_.tryAcquire(1, timeoutMs); }

protected:
    void run() override {
        QTcpServer server;
        if (server.listen(QHostAddress::LocalHost, 0)) listenPort_ = server.serverPort();
        listening_.release();
        while (listenPort_ != 0 && !stopping_) {
            if (!server.waitForNewConnection(20)) continue;
            const std::unique_ptr<QTcpSocket> socket(server.nextPendingConnection());
            Serve(*socket);
        }
    }

private:
    void Serve(QTcpSocket& socket) {
        QByteArray bytes;
        const QDeadlineTimer deadline(kTimeoutMs);
        qsizetype headEnd = -1;
        qsizetype length = 0;
        while (headEnd < 0 || bytes.size() < headEnd + 4 + length) {
            if (stopping_ || deadline.hasExpired()) return;
            if (!socket.waitForReadyRead(20) && socket.state() != QAbstractSocket::ConnectedState) return;
            bytes += socket.readAll();
            headEnd = bytes.indexOf("\r\n\r\n");
            if (headEnd >= 0) {
                const QByteArray head = bytes.left(headEnd).toLower();
                const qsizetype at = head.indexOf("content-length:");
                if (at >= 0)
                    length = head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toLongLong();
            }
        }
        Record(bytes.left(headEnd), bytes.mid(headEnd + 4, length));

        for (const QByteArray& step : script_) {
            if (step == kHold) {
                while (!gate_.tryAcquire()) {
                    if (stopping_) return;
                    if (!socket.waitForReadyRead(20) && socket.state() != QAbstractSocket::ConnectedState) {
                        peerLeft_.release();
                        return;
                    }
                    socket.readAll();
                }
            } else if (step == kPause) {
                QThread::msleep(50);
            } else {
                socket.write(step);
                while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(kTimeoutMs)) {
                }
            }
        }
        socket.disconnectFromHost();
        if (socket.state() != QAbstractSocket::UnconnectedState) socket.waitForDisconnected(1000);
    }

    void Record(const QByteArray& head, const QByteArray& body) {
        UpstreamRequest request;
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
        request.method = requestLine.value(0);
        request.path = requestLine.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                   lines[i].mid(colon + 1).trimmed());
        }
        request.body = body;
        const QMutexLocker lock(&mutex_);
        received_.append(request);
    }

    const QList<QByteArray> script_;
    std::atomic_bool stopping_{false};
    std::atomic<quint16> listenPort_{0};
    QSemaphore listening_;
    QSemaphore gate_;
    mutable QSemaphore peerLeft_;
    mutable QMutex mutex_;
    QList<UpstreamRequest> received_;
};

// A port that nothing listens on.
quint16 ClosedPort() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

QByteArray ForwardIni(quint16 upstreamPort, const QByteArray& extraLines = {}, int timeoutMs = kTimeoutMs) {
    return "[forward]\nenabled=true\nurl=http://127.0.0.1:" + QByteArray::number(upstreamPort) +
           "/v1/chat/completions\nmodel=test-model\ntimeout_ms=" + QByteArray::number(timeoutMs) + '\n' +
           extraLines;
}

// The reply must be whole and end the usual way, whatever happened upstream.
bool EndsCleanly(const Response& response, const Events& events) {
    return response.complete && response.framingError.isEmpty() && response.chunked &&
           !response.chunks.isEmpty() && response.chunks.first() == EventChunk(kRoleEvent) &&
           events.finalStop && events.done && events.unusable == 0 && events.afterDone == 0;
}

}  // namespace

class TestForward : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void streamsPiecesAsTheyArrive();
    void upstreamAnswers_data();
    void upstreamAnswers();
    void personaAsSystemMessage_data();
    void personaAsSystemMessage();
    void apiKeyReachesUpstreamOnly_data();
    void apiKeyReachesUpstreamOnly();
    void settingsSwitch_data();
    void settingsSwitch();
    void unusableSettings_data();
    void unusableSettings();
    void clientLeavingAbortsUpstream();

private:
    // Starts the stand-in in workingDir (the test folder when empty) with the given INI (none
    // when empty) named by --settings. Its log is kept for StopAndTakeLog().
    bool StartServer(const QByteArray& ini, const QString& workingDir = {},
                     const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());
    // Ends the stand-in and returns everything it wrote to stderr.
    QByteArray StopAndTakeLog() { return server_.Stop(); }

    QTemporaryDir workDir_;
    StandinProcess server_;
};

void TestForward::initTestCase() {
    QVERIFY(workDir_.isValid());
    QVERIFY(QDir().mkpath(workDir_.filePath(QStringLiteral("assets/models"))));
    QFile model(workDir_.filePath(QStringLiteral("assets/models/model.st")));
    QVERIFY(model.open(QIODevice::WriteOnly));
    model.write("test model\n");
}

void TestForward::cleanup() {
    server_.Stop();
}

bool TestForward::StartServer(const QByteArray& ini, const QString& workingDir,
                              const QProcessEnvironment& environment) {
    server_.Stop();
    QStringList args;
    if (!ini.isEmpty()) {
        const QString path = workDir_.filePath(QStringLiteral("forward.ini"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(ini) != ini.size())
            return false;
        args << QStringLiteral("--settings") << path;
    }
    return server_.Start({.extraArgs = args,
                          .workingDir = workingDir.isEmpty() ? workDir_.path() : workingDir,
                          .environment = environment,
                          .log = StandInLog::Keep});
}

void TestForward::streamsPiecesAsTheyArrive() {
    const QString tricky = QStringLiteral("にちは、\"引用\"と\\と\n改行");
    ScriptedUpstream upstream({kStreamHead +
                                   Chunk("data: " + ChunkEventJson(R"({"role":"assistant"})") + "\n\n") +
                                   Piece(QStringLiteral("こん")),
                               kHold, Piece(tricky), Piece(QStringLiteral("😺")), kStreamEnd});
    QVERIFY(upstream.StartListening());
    QVERIFY(StartServer(ForwardIni(upstream.Port())));

    QJsonObject chat = QJsonDocument::fromJson(ChatBody(QStringLiteral("こんにちは"), {}, 123)).object();
    chat.insert(QStringLiteral("temperature"), 0.7);
    chat.insert(QStringLiteral("top_p"), 0.5);
    chat.insert(QStringLiteral("presence_penalty"), 0.25);
    chat.insert(QStringLiteral("frequency_penalty"), 1.25);
    Client client(server_.Port());
    client.Send(
        Request("POST", "/api/oai/v1/chat/completions", QJsonDocument(chat).toJson(QJsonDocument::Compact)));

    // The first piece is passed on while the upstream still holds back the rest.
    const Response early =
        client.Read(kTimeoutMs, [](const Response& r) { return !ParseEvents(r.body).pieces.isEmpty(); });
    QVERIFY2(early.framingError.isEmpty(), qPrintable(early.framingError));
    QVERIFY(!early.complete);
    QCOMPARE(early.chunks.first(), EventChunk(kRoleEvent));
    QCOMPARE(ParseEvents(early.body).pieces, QStringList{QStringLiteral("こん")});
    QVERIFY(!ParseEvents(early.body).done);

    upstream.Release();
    const Response response = client.Read();
    const Events events = ParseEvents(response.body);
    QVERIFY(EndsCleanly(response, events));
    QCOMPARE(events.pieces, QStringList({QStringLiteral("こん"), tricky, QStringLiteral("😺")}));
    QCOMPARE(response.chunks.size(), 6);  // role, three pieces, final event, [DONE]

    const QList<UpstreamRequest> requests = upstream.Requests();
    QCOMPARE(requests.size(), 1);
    const UpstreamRequest& sent = requests.first();
    QCOMPARE(sent.method, QByteArray("POST"));
    QCOMPARE(sent.path, QByteArray("/v1/chat/completions"));
    QCOMPARE(sent.headers.value("content-type"), QByteArray("application/json"));
    QCOMPARE(sent.headers.value("accept"), QByteArray("text/event-stream"));
    QVERIFY(!sent.headers.contains("authorization"));
    const QJsonObject body = sent.Json();
    QCOMPARE(body.value(u"model").toString(), QStringLiteral("test-model"));
    QCOMPARE(body.value(u"stream"), QJsonValue(true));
    QCOMPARE(body.value(u"max_tokens").toDouble(), 123.0);
    QCOMPARE(body.value(u"temperature").toDouble(), 0.7);
    QCOMPARE(body.value(u"top_p").toDouble(), 0.5);
    QCOMPARE(body.value(u"presence_penalty").toDouble(), 0.25);
    QCOMPARE(body.value(u"frequency_penalty").toDouble(), 1.25);
    QVERIFY(!body.contains(u"state"));
    // No state: the app's messages go as they are, without a system message.
    QCOMPARE(body.value(u"messages").toArray(), chat.value(u"messages").toArray());

    // The connection serves the next request once the forwarded reply is over.
    QCOMPARE(client.Exchange(Request("GET", "/api/models/info")).status, 200);
}

void TestForward::upstreamAnswers_data() {
    QTest::addColumn<QList<QByteArray>>("script");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QStringList>("pieces");
    QTest::addColumn<QByteArray>("logged");

    const QByteArray a = "data:" + ChunkEventJson(R"({"content":"A"})") + "\r\n\r\n";
    const QByteArray b = "data:" + ChunkEventJson(R"({"content":"B"})", R"("stop")") + "\r\n\r\n";
    QTest::newRow("no space after data, CR LF, comments, ends at finish_reason")
        << QList<QByteArray>{kStreamHead + Chunk(": keep-alive\r\n\r\n") +
                                 Chunk("event: message\r\ndata:" + ChunkEventJson(R"({"role":"assistant"})") +
                                       "\r\n\r\n") +
                                 Chunk(a) +
                                 Chunk("data:" + ChunkEventJson(R"({"content":""})") + "\r\n\r\n") + Chunk(b),
                             kHold}
        << kTimeoutMs << false << QStringList{"A", "B"} << QByteArray("finish_reason stop");

    const QByteArray split = "data: " + ChunkEventJson(ContentDelta(QStringLiteral("ねこ"))) + "\n\n";
    const qsizetype cut = split.indexOf("\xe3\x81\xad") + 1;  // inside the first character
    QTest::newRow("event split inside a character")
        << QList<QByteArray>{kStreamHead + Chunk(split.left(cut)), kPause, Chunk(split.mid(cut)) + kStreamEnd}
        << kTimeoutMs << false << QStringList{"ねこ"} << QByteArray("[DONE]");

    QTest::newRow("answer not streamed")
        << QList<QByteArray>{JsonAnswer(
               200,
               R"({"id":"x","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"まとめて\n一つの答え"},"finish_reason":"stop"}]})")}
        << kTimeoutMs << false << QStringList{"まとめて\n一つの答え"} << QByteArray("one JSON answer");

    QTest::newRow("stream closed without [DONE]")
        << QList<QByteArray>{kStreamHead + Piece(QStringLiteral("X")) + "0\r\n\r\n"} << kTimeoutMs << false
        << QStringList{"X"} << QByteArray("without [DONE]");

    QTest::newRow("error status") << QList<QByteArray>{JsonAnswer(500, R"({"error":{"message":"boom"}})")}
                                  << kTimeoutMs << false << QStringList{ErrorStatus(500)}
                                  << QByteArray("upstream answered 500");

    QTest::newRow("refused connection")
        << QList<QByteArray>{} << kTimeoutMs << true << QStringList{kCannotConnect}
        << QByteArray("ConnectionRefusedError");

    QTest::newRow("malformed event after a piece")
        << QList<QByteArray>{kStreamHead + Piece(QStringLiteral("前半")) + Chunk("data: {broken\n\n"), kHold}
        << kTimeoutMs << false << QStringList{"前半", u'\n' + kUnreadable} << QByteArray("not a JSON object");

    QTest::newRow("not an event stream")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 13\r\n"
                             "Connection: close\r\n\r\n<html></html>"}
        << kTimeoutMs << false << QStringList{kUnreadable} << QByteArray("without any reply text");

    QTest::newRow("error object in the stream")
        << QList<QByteArray>{kStreamHead + Chunk(R"(data: {"error":{"message":"model crashed"}})"
                                                 "\n\n"),
                             kHold}
        << kTimeoutMs << false << QStringList{kErrorInAnswer} << QByteArray("error object");

    QTest::newRow("stalls after a piece")
        << QList<QByteArray>{kStreamHead + Piece(QStringLiteral("途中")), kHold} << 300 << false
        << QStringList{"途中", u'\n' + kStalled} << QByteArray("no data from upstream for 300 ms");

    QTest::newRow("stalls before answering") << QList<QByteArray>{kHold} << 300 << false
                                             << QStringList{kStalled} << QByteArray("no data from upstream");
}

void TestForward::upstreamAnswers() {
    QFETCH(QList<QByteArray>, script);
    QFETCH(int, timeoutMs);
    QFETCH(bool, refused);
    QFETCH(QStringList, pieces);
    QFETCH(QByteArray, logged);

    ScriptedUpstream upstream(script);
    QVERIFY(upstream.StartListening());
    QVERIFY(StartServer(ForwardIni(refused ? ClosedPort() : upstream.Port(), {}, timeoutMs)));

    Client client(server_.Port());
    const Response response = client.Exchange(ChatRequest(QStringLiteral("こんにちは")));
    const Events events = ParseEvents(response.body);
    QVERIFY(EndsCleanly(response, events));
    QCOMPARE(events.pieces, pieces);

    // A held upstream is dropped once the reply is over, not left hanging.
    if (script.contains(kHold)) QVERIFY(upstream.WaitForPeerLeft(kTimeoutMs));
    const QByteArray log = StopAndTakeLog();
    QVERIFY2(log.contains(logged), log.constData());
}

void TestForward::personaAsSystemMessage_data() {
    QTest::addColumn<QByteArray>("stateFile");  // null: chat with an id that no load issued
    QTest::addColumn<QString>("system");        // empty: no system message

    QTest::newRow("text after the persona line")
        << QByteArray("persona:neko\n  あなたは猫です。\n語尾は「にゃ」。\n\n")
        << QStringLiteral("あなたは猫です。\n語尾は「にゃ」。");
    QTest::newRow("whole file without persona line, CR LF")
        << QByteArray("あなたは先生です。\r\n丁寧に話します。\r\n")
        << QStringLiteral("あなたは先生です。\n丁寧に話します。");
    QTest::newRow("byte order mark before the persona line")
        << QByteArray("\xef\xbb\xbfpersona:neko\nにゃ。") << QStringLiteral("にゃ。");
    QTest::newRow("persona line only") << QByteArray("persona:sensei\n") << QString();
    QTest::newRow("blank") << QByteArray(" \n\n") << QString();
    QTest::newRow("binary state") << QByteArray("RWKV\0\x01\xff\xfe state", 15) << QString();
    QTest::newRow("unknown id") << QByteArray() << QString();
}

void TestForward::personaAsSystemMessage() {
    QFETCH(QByteArray, stateFile);
    QFETCH(QString, system);

    QFile file(workDir_.filePath(QStringLiteral("assets/models/persona.state")));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(stateFile.isNull() ? QByteArray("persona:neko\nあなたは猫です。\n") : stateFile);
    file.close();

    ScriptedUpstream upstream({kStreamHead + Piece(QStringLiteral("はい")) + kStreamEnd});
    QVERIFY(upstream.StartListening());
    QVERIFY(StartServer(ForwardIni(upstream.Port())));
    const QStringList ids = LoadStates(server_.Port(), {"persona.state"});
    QCOMPARE(ids.size(), 1);
    const QString stateId =
        stateFile.isNull() ? QStringLiteral("00000000-0000-4000-8000-000000000000") : ids.first();

    Client client(server_.Port());
    const Response response = client.Exchange(ChatRequest(QStringLiteral("元気？"), stateId));
    QCOMPARE(ParseEvents(response.body).pieces, QStringList{"はい"});
    QCOMPARE(upstream.Requests().size(), 1);
    const QJsonArray messages = upstream.Requests().first().Json().value(u"messages").toArray();
    QJsonArray expected = QJsonDocument::fromJson(ChatBody(QStringLiteral("元気？"), stateId))
                              .object()
                              .value(u"messages")
                              .toArray();
    if (!system.isEmpty()) {
        expected.prepend(QJsonObject{{QStringLiteral("role"), QStringLiteral("system")},
                                     {QStringLiteral("content"), system}});
    }
    QCOMPARE(messages, expected);
}

void TestForward::apiKeyReachesUpstreamOnly_data() {
    QTest::addColumn<QByteArray>("iniExtra");
    QTest::addColumn<QString>("envValue");  // for STANDIN_TEST_KEY; empty: unset
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("key in the file") << QByteArray("api_key=sk-ini-SECRET-1234\n") << QString()
                                     << QByteArray("sk-ini-SECRET-1234");
    QTest::newRow("key from the environment")
        << QByteArray("api_key_env=STANDIN_TEST_KEY\n") << QStringLiteral("sk-env-SECRET-5678")
        << QByteArray("sk-env-SECRET-5678");
    QTest::newRow("file key before the environment")
        << QByteArray("api_key=sk-ini-SECRET-1234\napi_key_env=STANDIN_TEST_KEY\n")
        << QStringLiteral("sk-env-SECRET-5678") << QByteArray("sk-ini-SECRET-1234");
    QTest::newRow("environment variable not set")
        << QByteArray("api_key_env=STANDIN_TEST_KEY\n") << QString() << QByteArray();
}

void TestForward::apiKeyReachesUpstreamOnly() {
    QFETCH(QByteArray, iniExtra);
    QFETCH(QString, envValue);
    QFETCH(QByteArray, expected);

    // The upstream refuses the key and quotes it back, as some servers do.
    ScriptedUpstream upstream(
        {JsonAnswer(401, R"({"error":{"message":"Incorrect API key provided: )" + expected + R"("}})")});
    QVERIFY(upstream.StartListening());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("STANDIN_TEST_KEY"));
    if (!envValue.isEmpty()) environment.insert(QStringLiteral("STANDIN_TEST_KEY"), envValue);
    QVERIFY(StartServer(ForwardIni(upstream.Port(), iniExtra), {}, environment));

    Client client(server_.Port());
    const Response response = client.Exchange(ChatRequest(QStringLiteral("こんにちは")));
    const Events events = ParseEvents(response.body);
    QVERIFY(EndsCleanly(response, events));
    QCOMPARE(events.pieces, QStringList{ErrorStatus(401)});

    QCOMPARE(upstream.Requests().size(), 1);
    const QMap<QByteArray, QByteArray> headers = upstream.Requests().first().headers;
    if (expected.isEmpty()) {
        QVERIFY(!headers.contains("authorization"));
    } else {
        QCOMPARE(headers.value("authorization"), "Bearer " + expected);
    }

    const QByteArray log = StopAndTakeLog();
    QVERIFY2(log.contains("upstream answered 401"), log.constData());
    for (const QByteArray& secret : {QByteArray("sk-ini-SECRET-1234"), QByteArray("sk-env-SECRET-5678")}) {
        QVERIFY2(!log.contains(secret), log.constData());
        QVERIFY(!response.body.contains(secret));
    }
}

void TestForward::settingsSwitch_data() {
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<bool>("asBackendIni");  // in the working folder, found without --settings
    QTest::addColumn<bool>("forwards");

    QTest::newRow("backend.ini in the working folder") << QByteArray("@forward") << true << true;
    QTest::newRow("enabled=false")
        << QByteArray("[forward]\nenabled=false\nurl=http://127.0.0.1:@port/v1/chat/completions\n") << false
        << false;
    QTest::newRow("no forward section") << QByteArray("[other]\nenabled=true\n") << false << false;
}

void TestForward::settingsSwitch() {
    QFETCH(QByteArray, ini);
    QFETCH(bool, asBackendIni);
    QFETCH(bool, forwards);

    ScriptedUpstream upstream({kStreamHead + Piece(QStringLiteral("転送された答え")) + kStreamEnd});
    QVERIFY(upstream.StartListening());
    if (ini == "@forward") ini = ForwardIni(upstream.Port());
    ini.replace("@port", QByteArray::number(upstream.Port()));

    // The canned reply for the same request, from a stand-in that knows no settings.
    QVERIFY(StartServer({}));
    Client cannedClient(server_.Port());
    const Events canned = ParseEvents(cannedClient.Exchange(ChatRequest(QStringLiteral("こんにちは"))).body);
    QVERIFY(canned.done && !canned.pieces.isEmpty());

    QTemporaryDir otherDir;
    if (asBackendIni) {
        QFile file(otherDir.filePath(QStringLiteral("backend.ini")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(ini);
        file.close();
        QVERIFY(StartServer({}, otherDir.path()));
    } else {
        QVERIFY(StartServer(ini));
    }
    Client client(server_.Port());
    const Events events = ParseEvents(client.Exchange(ChatRequest(QStringLiteral("こんにちは"))).body);
    QVERIFY(events.done);
    if (forwards) {
        QCOMPARE(events.pieces, QStringList{QStringLiteral("転送された答え")});
        QCOMPARE(upstream.Requests().size(), 1);
    } else {
        QCOMPARE(events.pieces, canned.pieces);
        QVERIFY(upstream.Requests().isEmpty());
    }
}

void TestForward::unusableSettings_data() {
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QByteArray>("logged");

    QTest::newRow("switch neither true nor false")
        << QByteArray("[forward]\nenabled=maybe\nurl=http://127.0.0.1:1/v1/chat/completions\n")
        << QByteArray("enabled must be true or false");
    QTest::newRow("url missing") << QByteArray("[forward]\nenabled=true\n") << QByteArray("url is missing");
    QTest::newRow("url not http")
        << QByteArray("[forward]\nenabled=true\nurl=ftp://127.0.0.1/x\napi_key=sk-SECRET-ftp\n")
        << QByteArray("url is not an http");
    QTest::newRow("timeout not a number")
        << QByteArray(
               "[forward]\nenabled=true\nurl=http://127.0.0.1:1/v1/chat/completions\ntimeout_ms=soon\n")
        << QByteArray("timeout_ms wants a number");
}

void TestForward::unusableSettings() {
    QFETCH(QByteArray, ini);
    QFETCH(QByteArray, logged);
    QVERIFY(StartServer(ini));

    // The reply says the settings are wrong; requests keep being answered.
    Client client(server_.Port());
    for (int i = 0; i < 2; ++i) {
        const Response response = client.Exchange(ChatRequest(QStringLiteral("こんにちは")));
        const Events events = ParseEvents(response.body);
        QVERIFY(EndsCleanly(response, events));
        QCOMPARE(events.pieces, QStringList{kMisconfigured});
    }
    const QByteArray log = StopAndTakeLog();
    QVERIFY2(log.contains(logged), log.constData());
    QVERIFY(!log.contains("sk-SECRET"));
}

void TestForward::clientLeavingAbortsUpstream() {
    ScriptedUpstream upstream({kStreamHead + Piece(QStringLiteral("一")), kHold, kStreamEnd});
    QVERIFY(upstream.StartListening());
    QVERIFY(StartServer(ForwardIni(upstream.Port())));
    {
        Client leaving(server_.Port());
        leaving.Send(ChatRequest(QStringLiteral("こんにちは")));
        const Response partial =
            leaving.Read(kTimeoutMs, [](const Response& r) { return !ParseEvents(r.body).pieces.isEmpty(); });
        QCOMPARE(ParseEvents(partial.body).pieces, QStringList{QStringLiteral("一")});
        leaving.Socket().abort();
    }
    QVERIFY(upstream.WaitForPeerLeft(kTimeoutMs));

    Client client(server_.Port());
    QCOMPARE(client.Exchange(Request("GET", "/api/models/info")).status, 200);
    QCOMPARE(server_.State(), QProcess::Running);
}

QTEST_GUILESS_MAIN(TestForward)
#include "tst_forward.moc"
