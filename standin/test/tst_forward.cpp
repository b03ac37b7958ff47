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
#include <QRegularExpression>
#include <QSemaphore>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "StandInClient.h"
#include "StandInProcess.h"
#include "worker/ChatExchange.h"
#include "worker/ChatMessage.h"

using namespace standin_test;

namespace {

// Script steps with a meaning of their own; every other step is written as it is.
const QByteArray kHold = "<hold>";    // write nothing more until Release(), or until the test ends
const QByteArray kPause = "<pause>";  // let what was written so far arrive on its own
// "<sleep N>": wait N milliseconds before the next step.
QByteArray Sleep(int ms) {
    // Serve() cuts the digits back out of this spelling, so the prefix and the closing '>' must
    // stay in step with it: Sleep(120) gives "<sleep 120>".
    return "<sleep " + QByteArray::number(ms) + '>';
}
// In a script, replaced by the port of a second upstream, or by the upstream's own port.
const QByteArray kOtherPort = "@other-port";
// Filled in by run() once the listener has its port, so a redirect can point back at the very
// server that sends it. kOtherPort is filled in earlier, by SetOtherPort().
const QByteArray kOwnPort = "@own-port";

// The app gives up a line longer than this; the stand-in stays well below it.
constexpr qsizetype kAppLineLimit = 16384;
// Half of 16384 is 8192 bytes. upstreamAnswers() holds the longest line of the raw reply to this,
// headers and chunk sizes included.
constexpr qsizetype kWellUnderLineLimit = kAppLineLimit / 2;

const QString kCannotConnect = QStringLiteral("（バックエンドに接続できませんでした）");
const QString kStalled = QStringLiteral("（バックエンドの応答が途絶えました）");
const QString kUnreadable = QStringLiteral("（バックエンドの応答を読み取れませんでした）");
const QString kErrorInAnswer = QStringLiteral("（バックエンドがエラーを返しました）");
const QString kMisconfigured = QStringLiteral("（backend.ini の転送設定に誤りがあります）");
const QString kCutOff = QStringLiteral("（バックエンドとの接続が途中で切れました）");
const QString kRedirectRefused =
    QStringLiteral("（バックエンドが別の宛先へ転送しようとしたため中止しました）");
const QString kUntrusted = QStringLiteral("（バックエンドの証明書を信頼できませんでした）");

// In every forwarding test's settings; it must reach the upstream only.
const QByteArray kTestKey = "sk-test-SECRET-9f8e7d";

// ErrorStatus(401) is the whole reply text expected when the upstream answers 401; the upstream's
// own error message is not part of it.
QString ErrorStatus(int status) {
    return QStringLiteral("（バックエンドがエラーを返しました: %1）").arg(status);
}

// The size is in hexadecimal and counts bytes, not characters: the 14 bytes of "data: [DONE]\n\n"
// are announced as "e". Do not pass empty data, since "0\r\n\r\n" is the chunk that ends the whole
// body.
QByteArray Chunk(const QByteArray& data) {
    return QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n";
}

// Carries no Content-Length, so the body ends at the zero chunk. Scripts join the first events to
// this head in one step when they should arrive together with it.
const QByteArray kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
    "Connection: close\r\n\r\n";
// The final "0\r\n\r\n" closes the chunked body. A script that leaves this out and closes the
// connection looks like an answer cut off on the way.
const QByteArray kStreamEnd = Chunk("data: [DONE]\n\n") + "0\r\n\r\n";

// Both arguments are pasted in as raw JSON, so a string must bring its own quotes: pass "\"stop\""
// for a finish reason, while the default stands for the JSON literal null.
QByteArray ChunkEventJson(const QByteArray& delta, const QByteArray& finishReason = "null") {
    return R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":)" +
           delta + R"(,"finish_reason":)" + finishReason + "}]}";
}

// QJsonDocument does the escaping. A line feed in the piece becomes the two characters \n and so
// cannot break the "data:" line, and quotes or backslashes cannot end the JSON string early.
// Characters outside ASCII stay as UTF-8 bytes, which the tests that cut inside a character rely
// on.
QByteArray ContentDelta(const QString& piece) {
    return QJsonDocument(QJsonObject{{QStringLiteral("content"), piece}}).toJson(QJsonDocument::Compact);
}

// One streamed piece in the usual "data: " spelling, as one chunk.
QByteArray Piece(const QString& piece) {
    return Chunk("data: " + ChunkEventJson(ContentDelta(piece)) + "\n\n");
}

// Content-Length is taken from the body in bytes, so Japanese text is measured correctly. The
// reason phrase is deliberately meaningless: the status number alone has to decide the outcome.
QByteArray JsonAnswer(int status, const QByteArray& body) {
    return "HTTP/1.1 " + QByteArray::number(status) + " Whatever\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// One event as llama.cpp's server writes it: choices first, then id, model and object.
QByteArray LlamaEvent(const QByteArray& delta, const QByteArray& finishReason = "null") {
    // Returns the bare event, without chunk framing, so the caller wraps it in Chunk(). As in
    // ChunkEventJson(), delta and finishReason are raw JSON.
    return R"(data: {"choices":[{"finish_reason":)" + finishReason + R"(,"index":0,"delta":)" + delta +
           R"(}],"created":1700000000,"id":"chatcmpl-llama","model":"gpt-3.5-turbo","system_fingerprint":"b4000-x","object":"chat.completion.chunk"})" +
           "\n\n";
}

// One event as Ollama's OpenAI-compatible endpoint writes it: the role in every delta.
QByteArray OllamaEvent(const QString& content, const QByteArray& finishReason = "null") {
    // An empty content is still written, as "content":"", which is how the closing event with
    // finish_reason stop looks. Like LlamaEvent(), the result needs Chunk() around it.
    const QByteArray delta = QJsonDocument(QJsonObject{{QStringLiteral("role"), QStringLiteral("assistant")},
                                                       {QStringLiteral("content"), content}})
                                 .toJson(QJsonDocument::Compact);
    return R"(data: {"id":"chatcmpl-42","object":"chat.completion.chunk","created":1700000000,"model":"qwen2.5:3b","system_fingerprint":"fp_ollama","choices":[{"index":0,"delta":)" +
           delta + R"(,"finish_reason":)" + finishReason + "}]}\n\n";
}

// An event of a thinking model's reasoning phase: text under reasoning_content only.
QByteArray ReasoningEvent(const QString& thought) {
    // Already framed as a chunk, unlike LlamaEvent() and OllamaEvent(); wrapping it again would
    // put a chunk header inside the event data.
    return Chunk("data: " +
                 ChunkEventJson(QJsonDocument(QJsonObject{{QStringLiteral("reasoning_content"), thought}})
                                    .toJson(QJsonDocument::Compact)) +
                 "\n\n");
}

// The location may be a full address or a bare path, and may hold a port placeholder that is
// replaced before the script is played. "Connection: close" makes a client that follows the
// redirect open a new connection, which then plays the next script.
QByteArray RedirectAnswer(int status, const QByteArray& location) {
    return "HTTP/1.1 " + QByteArray::number(status) + " Moved\r\nLocation: " + location +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// The text the app shows of an answer, found the way its worker reads one: every line of the
// raw connection bytes (status line, headers and chunk sizes included) goes through the
// app's own event reader; "[DONE]" anywhere ends the reply, the "Assistant" role event opens
// it, content values are appended until an event without one. Nothing counts after a line
// longer than the app's limit, which the app takes for a broken connection.
struct AppReading {
    // Set by the event whose role is "Assistant" with a capital A; content seen before that is not
    // collected.
    bool started = false;
    // Tells a reply that was given up from one that simply ended, since text keeps what was read
    // before the long line.
    bool lineTooLong = false;
    // The pieces joined in order of arrival, without separators.
    QString text;
};

// Takes the raw connection bytes rather than the decoded body on purpose: chunk framing that fell
// in the middle of an event would break its line here just as it does for a reader that works line
// by line.
AppReading ReadAsTheApp(const QByteArray& raw) {
    using namespace ChatExchange;
    AppReading reading;
    // split() returns at least one element even for empty input, so removing the last one below is
    // valid. That last element is either the empty rest after a final line feed or an unfinished
    // line.
    QList<QByteArray> lines = raw.split('\n');
    lines.removeLast();  // not ended by a line feed: the app never reads it
    for (QByteArray& bytes : lines) {
        // HTTP header lines and chunk sizes end in CR LF. The CR is taken off before measuring, so
        // it does not count towards the limit.
        if (bytes.endsWith('\r')) bytes.chop(1);
        // The size is in bytes, and a line of exactly 16384 bytes still passes.
        if (bytes.size() > kAppLineLimit) {
            reading.lineTooLong = true;
            break;
        }
        const QString line = QString::fromUtf8(bytes);
        if (line.contains(QLatin1String("[DONE]"))) break;
        if (line.isEmpty()) continue;
        // Until the role event is found, lines such as the status line and the headers are tried
        // and passed over. The role event's own line is used up here, so content placed in that
        // same event would not be collected.
        if (!reading.started) {
            reading.started = ExtractDeltaField(QStringLiteral("role"), line) == u"Assistant";
            continue;
        }
        const QString piece = ExtractDeltaField(QStringLiteral("content"), line);
        // The event reader reports its two special outcomes as strings, so a piece of text spelled
        // exactly like one of them cannot be told apart from it: the first ends the reading, the
        // second makes the line count for nothing. The test row with the marker texts depends on
        // this.
        if (piece == QLatin1String(kEndOfText)) break;
        if (piece == QLatin1String(kNotFoundText)) continue;
        reading.text += piece;
    }
    return reading;
}

// The app shows double quotes of a reply as apostrophes.
QString AsTheAppShows(QString text) {
    // Applied to the expected text before it is compared with ReadAsTheApp(), whose result has
    // gone through the app's own reader. For example, \"q\" is expected as 'q'.
    return text.replace(u'"', u'\'');
}

// Counts a trailing CR and also measures an unfinished last line, so it can come out slightly
// higher than the length ReadAsTheApp() checks, which errs on the strict side. Empty input gives
// 0.
qsizetype LongestLine(const QByteArray& bytes) {
    qsizetype longest = 0;
    for (const QByteArray& line : bytes.split('\n')) longest = std::max(longest, line.size());
    return longest;
}

// The certificate and key the https upstream shows, signed by the test CA (tls/ca.pem).
struct TlsIdentity {
    QSslCertificate certificate;
    QSslKey key;
};

QString TlsFile(const QString& name) {
    return QStringLiteral(STANDIN_TEST_TLS_DIR "/") + name;
}

// Returns nothing if either file cannot be opened or parsed. The key is read as an elliptic-curve
// key in PEM form, so a test key made with another algorithm would come out null and fail here.
std::optional<TlsIdentity> LoadServerIdentity() {
    QFile cert(TlsFile(QStringLiteral("server.pem")));
    QFile key(TlsFile(QStringLiteral("server.key")));
    if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) return std::nullopt;
    TlsIdentity identity{QSslCertificate(&cert, QSsl::Pem), QSslKey(&key, QSsl::Ec, QSsl::Pem)};
    // Neither constructor reports a parse error on its own; a null object is the sign that the
    // content was unusable.
    if (identity.certificate.isNull() || identity.key.isNull()) return std::nullopt;
    return identity;
}

// Hands out every accepted connection as a QSslSocket, not yet encrypted.
class TlsTcpServer : public QTcpServer {
protected:
    // QTcpServer calls this with the raw descriptor of an accepted connection. The default would
    // build a plain QTcpSocket, on which no TLS handshake can be started.
    void incomingConnection(qintptr handle) override {
        // The server is the parent until run() puts the socket into a unique_ptr. Deleting it
        // there is fine, because a QObject takes itself off its parent's list when it is
        // destroyed.
        auto* socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(handle)) {
            delete socket;
            return;
        }
        // Without this call nextPendingConnection() would have nothing to return for the new
        // socket.
        addPendingConnection(socket);
    }
};

// Filled by ScriptedUpstream::Record() on the server thread and handed to the test as a copy.
struct UpstreamRequest {
    QByteArray method;
    // The request target as it stood on the request line, such as "/v1/chat/completions".
    QByteArray path;
    QMap<QByteArray, QByteArray> headers;  // lower-case names
    QByteArray body;

    // A body that is not a JSON object gives an empty object, so a test that expects a key fails
    // on the comparison instead of crashing.
    QJsonObject Json() const { return QJsonDocument::fromJson(body).object(); }
};

// An OpenAI-style server that plays a script on every connection it accepts: reads one
// request, records it, writes the script's steps, closes. Connection n plays script n, and
// the last script again once they are used up. Blocking sockets on its own thread, so that
// the test thread can wait on the stand-in meanwhile. With a TLS identity it speaks https.
class ScriptedUpstream : public QThread {
public:
    // Wraps the single script into a list of one, so it is played again on each further
    // connection.
    explicit ScriptedUpstream(QList<QByteArray> steps, std::optional<TlsIdentity> tls = std::nullopt)
        : ScriptedUpstream(QList<QList<QByteArray>>{std::move(steps)}, std::move(tls)) {}
    // The second argument has no default, so a call with just one braced list of steps goes to the
    // constructor above; a call with several scripts has to pass std::nullopt itself.
    ScriptedUpstream(QList<QList<QByteArray>> scripts, std::optional<TlsIdentity> tls)
        : scripts_(std::move(scripts)), tls_(std::move(tls)) {}

    // run() uses the members, so the thread has to end before they are destroyed. The flag is set
    // first, so that a script let go by the permits is not followed by another connection. The
    // large number of permits is there to get past any holds still ahead, and wait() gives the
    // thread time to leave.
    ~ScriptedUpstream() override {
        stopping_ = true;
        gate_.release(1000);
        wait(kTimeoutMs);
    }

    // Starts the thread and waits until run() has tried to listen. run() signals in both cases, so
    // a failed listen shows as port 0 right away and not after the whole timeout. Port() is of use
    // only after this has returned true.
    bool StartListening() {
        start();
        return listening_.tryAcquire(1, kTimeoutMs) && listenPort_ != 0;
    }
    quint16 Port() const { return listenPort_; }

    // Writes port where the scripts say kOtherPort; before StartListening() only.
    void SetOtherPort(quint16 port) {
        // scripts_ has no lock. Once the thread runs it belongs to run(), which edits and reads
        // it, hence the rule to call this earlier.
        for (QList<QByteArray>& script : scripts_) {
            for (QByteArray& step : script) step.replace(kOtherPort, QByteArray::number(port));
        }
    }

    // One permit opens one hold. The semaphore keeps count, so a release given before the script
    // reaches its hold is not lost.
    void Release() { gate_.release(); }

    // Returns a copy made under the lock, because the server thread may be appending at the same
    // moment.
    QList<UpstreamRequest> Requests() const {
        const QMutexLocker lock(&mutex_);
        return received_;
    }

    // Whether the stand-in closed the connection while the script was held.
    bool WaitForPeerLeft(int timeoutMs) const { return peerLeft_.tryAcquire(1, timeoutMs); }
    // How many TLS handshakes failed, as they do when the stand-in refuses the certificate.
    int FailedHandshakes() const { return failedHandshakes_; }

protected:
    // The server and its sockets are created here and not in the constructor, since Qt network
    // objects must be used in the thread they belong to. Connections are served one after the
    // other: while one script is held, a second connection waits to be accepted.
    void run() override {
        const std::unique_ptr<QTcpServer> server =
            tls_ ? std::make_unique<TlsTcpServer>() : std::make_unique<QTcpServer>();
        // Port 0 asks the system for any free port, so tests need no fixed number. If listening
        // fails, listenPort_ keeps its 0.
        if (server->listen(QHostAddress::LocalHost, 0)) listenPort_ = server->serverPort();
        // Must happen before the first connection is served, and cannot happen sooner because the
        // port is not known until listen() has succeeded.
        for (QList<QByteArray>& script : scripts_) {
            for (QByteArray& step : script) step.replace(kOwnPort, QByteArray::number(listenPort_));
        }
        // Released on failure too; StartListening() tells the two cases apart by the port.
        listening_.release();
        for (qsizetype connection = 0; listenPort_ != 0 && !stopping_;) {
            // The short wait makes the loop look at stopping_ about fifty times a second, so the
            // destructor is not kept waiting by an idle server.
            if (!server->waitForNewConnection(20)) continue;
            const std::unique_ptr<QTcpSocket> socket(server->nextPendingConnection());
            // The cast is valid because, with an identity set, the server is a TlsTcpServer and
            // that creates QSslSockets. A failed handshake moves on without advancing the
            // connection counter, so it does not use up a script.
            if (tls_ && !Encrypt(static_cast<QSslSocket&>(*socket))) continue;
            // With two scripts, connections 0, 1 and 2 play scripts 0, 1 and 1.
            Serve(*socket, scripts_.value(std::min(connection++, scripts_.size() - 1)));
        }
    }

private:
    // Plays the server side of the handshake. Certificate and key have to be set before
    // startServerEncryption(), which begins with them. A client that refuses the certificate and
    // one that lets the time run out both count as failed.
    bool Encrypt(QSslSocket& socket) {
        socket.setLocalCertificate(tls_->certificate);
        socket.setPrivateKey(tls_->key);
        socket.startServerEncryption();
        if (socket.waitForEncrypted(kTimeoutMs)) return true;
        ++failedHandshakes_;
        return false;
    }

    // Reads one complete request, records it and plays the script on the same socket. This thread
    // runs no event loop, so nothing moves without the waitFor calls. A request that does not
    // arrive whole in time is neither recorded nor answered.
    void Serve(QTcpSocket& socket, const QList<QByteArray>& script) {
        QByteArray bytes;
        const QDeadlineTimer deadline(kTimeoutMs);
        qsizetype headEnd = -1;
        qsizetype length = 0;
        // The 4 is the blank line "\r\n\r\n" between head and body. With a head of 200 bytes and a
        // Content-Length of 50, the loop goes on until 254 bytes are there.
        while (headEnd < 0 || bytes.size() < headEnd + 4 + length) {
            if (stopping_ || deadline.hasExpired()) return;
            // waitForReadyRead() also returns false when its 20 ms pass without data, so the
            // connection state decides whether the peer is really gone.
            if (!socket.waitForReadyRead(20) && socket.state() != QAbstractSocket::ConnectedState) return;
            bytes += socket.readAll();
            headEnd = bytes.indexOf("\r\n\r\n");
            if (headEnd >= 0) {
                // Lower case lets the header be found however the client spells it.
                const QByteArray head = bytes.left(headEnd).toLower();
                const qsizetype at = head.indexOf("content-length:");
                // Without this header length stays 0, and the request counts as complete at the
                // end of its head. The 15 is the number of characters in "content-length:".
                if (at >= 0)
                    length = head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toLongLong();
            }
        }
        // Recorded before the first step is played, so a test that has received any part of the
        // answer can rely on finding the request in Requests().
        Record(bytes.left(headEnd), bytes.mid(headEnd + 4, length));

        for (const QByteArray& step : script) {
            if (step == kHold) {
                while (!gate_.tryAcquire()) {
                    if (stopping_) return;
                    if (!socket.waitForReadyRead(20) && socket.state() != QAbstractSocket::ConnectedState) {
                        // Signals WaitForPeerLeft() and drops the remaining steps, as nobody is
                        // left to read them.
                        peerLeft_.release();
                        return;
                    }
                    // Anything the peer sends during a hold is thrown away; the request has been
                    // recorded already.
                    socket.readAll();
                }
            } else if (step == kPause) {
                QThread::msleep(50);
            } else if (step.startsWith("<sleep ")) {
                // Takes the digits between the 7 characters of "<sleep " and the final '>':
                // "<sleep 120>" has 11 bytes, so 11 - 8 = 3 bytes from position 7 give "120".
                QThread::msleep(step.mid(7, step.size() - 8).toULong());
            } else {
                socket.write(step);
                // write() merely queues the bytes. They are pushed out here before the next step,
                // so that a following hold or sleep really comes after them. The loop also ends
                // when the write fails, for instance because the peer has left.
                while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(kTimeoutMs)) {
                }
            }
        }
        socket.disconnectFromHost();
        // The socket may already be unconnected after the call above, and waiting for a disconnect
        // in that state would make Qt print a warning.
        if (socket.state() != QAbstractSocket::UnconnectedState) socket.waitForDisconnected(1000);
    }

    void Record(const QByteArray& head, const QByteArray& body) {
        UpstreamRequest request;
        const QList<QByteArray> lines = head.split('\n');
        // "POST /v1/chat/completions HTTP/1.1" splits into three parts. value() gives an empty
        // string for a part that is missing, so a malformed line does not crash the server thread.
        const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
        request.method = requestLine.value(0);
        request.path = requestLine.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            // Lower-case names let tests look headers up in one spelling. If a header comes twice,
            // the later value replaces the earlier one.
            request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                   lines[i].mid(colon + 1).trimmed());
        }
        request.body = body;
        // The request is built without the lock, which is needed just for the append that
        // Requests() could run into.
        const QMutexLocker lock(&mutex_);
        received_.append(request);
    }

    QList<QList<QByteArray>> scripts_;
    // Decides between http and https for the life of the object; it is constant, so both threads
    // may read it without a lock.
    const std::optional<TlsIdentity> tls_;
    // Counted by the server thread and read by the test thread, hence atomic, as are the two
    // members below.
    std::atomic_int failedHandshakes_{0};
    std::atomic_bool stopping_{false};
    std::atomic<quint16> listenPort_{0};
    // Gets its one permit when run() has tried to listen, whatever the result.
    QSemaphore listening_;
    // Permits for passing kHold steps, given by Release() and, in bulk, by the destructor.
    QSemaphore gate_;
    // Gets one permit for each connection the peer closed during a hold. Mutable because
    // WaitForPeerLeft() is const yet takes a permit away.
    mutable QSemaphore peerLeft_;
    // Guards received_ alone.
    mutable QMutex mutex_;
    QList<UpstreamRequest> received_;
};

// A port that nothing listens on.
quint16 ClosedPort() {
    // Lets the system choose a free port, notes its number and stops listening, so a connection
    // attempt to it is refused. Returns 0 if no port could be had.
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
    // Checks the transport and the event sequence but not the text. The order of the conditions
    // counts: chunks must be known not to be empty before first() is called.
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
    void redirects_data();
    void redirects();
    void keepAliveWhileUpstreamWorks_data();
    void keepAliveWhileUpstreamWorks();
    void httpsUpstream_data();
    void httpsUpstream();
    void personaAsSystemMessage_data();
    void personaAsSystemMessage();
    void messageOrder_data();
    void messageOrder();
    void samplingRules_data();
    void samplingRules();
    void bundledRolesAgreeOnNames();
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
                     const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
                     const QStringList& extraArgs = {});
    // Ends the stand-in and returns everything it wrote to stderr.
    QByteArray StopAndTakeLog() { return server_.Stop(); }

    // Shared by all tests and removed at the end. Files left by one test are still there for the
    // next, so tests write the files they depend on themselves.
    QTemporaryDir workDir_;
    // One process at a time; StartServer() replaces it and cleanup() ends it.
    StandInProcess server_;
};

void TestForward::initTestCase() {
    QVERIFY(workDir_.isValid());
    QVERIFY(QDir().mkpath(workDir_.filePath(QStringLiteral("assets/models"))));
    QFile model(workDir_.filePath(QStringLiteral("assets/models/model.st")));
    QVERIFY(model.open(QIODevice::WriteOnly));
    model.write("test model\n");
}

void TestForward::cleanup() {
    // Runs after each row, also when a check has failed and left the test function early, so no
    // process survives into the next row. Tests that already took the log have stopped it before
    // this, so stopping twice must be harmless.
    server_.Stop();
}

bool TestForward::StartServer(const QByteArray& ini, const QString& workingDir,
                              const QProcessEnvironment& environment, const QStringList& extraArgs) {
    server_.Stop();
    QStringList args = extraArgs;
    // With an empty INI no --settings argument is given. A forward.ini left by an earlier test may
    // still lie in the folder, but nothing names it then.
    if (!ini.isEmpty()) {
        const QString path = workDir_.filePath(QStringLiteral("forward.ini"));
        QFile file(path);
        // A short write counts as failure. The file object ends with this block, which closes and
        // flushes it before the process starts and reads the settings.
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

    // The 123 comes back as max_tokens in the checks below. The sampling values are added by hand,
    // each different, so that a mix-up between them would show.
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
    // The response is counted from its beginning, so the piece that was seen early is part of the
    // list again.
    const Response response = client.Read();
    const Events events = ParseEvents(response.body);
    QVERIFY(EndsCleanly(response, events));
    // Compares lists and not joined text: each upstream piece of ordinary size has to come through
    // as one event, neither merged nor split.
    QCOMPARE(events.pieces, QStringList({QStringLiteral("こん"), tricky, QStringLiteral("😺")}));
    QCOMPARE(response.chunks.size(), 6);  // role, three pieces, final event, [DONE]

    const QList<UpstreamRequest> requests = upstream.Requests();
    QCOMPARE(requests.size(), 1);
    const UpstreamRequest& sent = requests.first();
    QCOMPARE(sent.method, QByteArray("POST"));
    QCOMPARE(sent.path, QByteArray("/v1/chat/completions"));
    QCOMPARE(sent.headers.value("content-type"), QByteArray("application/json"));
    QCOMPARE(sent.headers.value("accept"), QByteArray("text/event-stream"));
    // These settings name no key, and in that case the header must be missing altogether instead
    // of being sent empty.
    QVERIFY(!sent.headers.contains("authorization"));
    const QJsonObject body = sent.Json();
    QCOMPARE(body.value(u"model").toString(), QStringLiteral("test-model"));
    // Compared as a JSON value, so the number 1 or the string "true" would not pass.
    QCOMPARE(body.value(u"stream"), QJsonValue(true));
    QCOMPARE(body.value(u"max_tokens").toDouble(), 123.0);
    QCOMPARE(body.value(u"temperature").toDouble(), 0.7);
    QCOMPARE(body.value(u"top_p").toDouble(), 0.5);
    // The app's penalties suit its own model only: left out unless the settings say otherwise.
    QVERIFY(!body.contains(u"presence_penalty"));
    QVERIFY(!body.contains(u"frequency_penalty"));
    QVERIFY(!body.contains(u"state"));
    // No state: the app's messages go as they are, without a system message.
    QCOMPARE(body.value(u"messages").toArray(), chat.value(u"messages").toArray());

    // The connection serves the next request once the forwarded reply is over.
    QCOMPARE(client.Exchange(Request("GET", "/api/models/info")).status, 200);
}

void TestForward::upstreamAnswers_data() {
    QTest::addColumn<QList<QByteArray>>("script");
    // Kept at the general test limit except where the row is about stalling.
    QTest::addColumn<int>("timeoutMs");
    // When true, the settings name a closed port and the script is not played.
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QString>("text");  // the whole reply, as the stand-in sends it
    QTest::addColumn<QByteArray>("logged");

    // The usage event has an empty choices list, which must not be taken for an error. As the
    // connection stays open, waiting for [DONE] would run into the timeout.
    QTest::newRow("llama.cpp: role event without content, usage after finish_reason, stays open")
        << QList<QByteArray>{kStreamHead + Chunk(LlamaEvent(R"({"role":"assistant","content":null})")) +
                                 Chunk(LlamaEvent(R"({"content":"こんにちは"})")) +
                                 Chunk(LlamaEvent(R"({"content":"！"})")) +
                                 Chunk(LlamaEvent("{}", R"("stop")")) +
                                 Chunk(R"(data: {"choices":[],"usage":{"completion_tokens":2}})"
                                       "\n\n"),
                             kHold}
        << kTimeoutMs << false << QStringLiteral("こんにちは！") << QByteArray("finish_reason stop");

    // finish_reason comes before [DONE] here, and the log is expected to name the former as the
    // end of the answer.
    QTest::newRow("Ollama: role and content in every delta, then [DONE]")
        << QList<QByteArray>{kStreamHead + Chunk(OllamaEvent(QStringLiteral("はい、"))),
                             Chunk(OllamaEvent(QStringLiteral("元気です。"))),
                             Chunk(OllamaEvent(QString(), R"("stop")")) + kStreamEnd}
        << kTimeoutMs << false << QStringLiteral("はい、元気です。") << QByteArray("finish_reason stop");

    // A hosted service: comments while it queues the request, CR LF, id and event fields,
    // and writes that split an event inside a JSON escape, a surrogate pair's escape and a
    // UTF-8 character, and a chunk inside its own size line.
    const QByteArray hosted = "id: 7\r\nevent: completion\r\ndata: " +
                              ChunkEventJson(R"({"content":"\u3042\ud83d\ude3a \"引用\" です"})") +
                              "\r\n\r\n";
    const qsizetype inEscape = hosted.indexOf("\\u3042") + 4;
    const qsizetype inPair = hosted.indexOf("\\ude3a") + 3;
    // The character takes three bytes, e5 bc 95; the cut leaves its last byte for later.
    const qsizetype inCharacter = hosted.indexOf("\xe5\xbc\x95") + 2;
    // Framed separately so that its size line can be torn apart as well. The part is 8 bytes long,
    // so its frame begins with "8\r\n": the "8" goes out with the previous write and the CR LF
    // with the next one.
    const QByteArray secondChunk = Chunk(hosted.mid(inPair, inCharacter - inPair));
    QTest::newRow("hosted: keep-alive comments, CR LF, writes split inside escapes and characters")
        << QList<QByteArray>{kStreamHead + Chunk(": PROCESSING\r\n\r\n"),
                             kPause,
                             Chunk(": PROCESSING\r\n\r\n") + Chunk(hosted.left(inEscape)),
                             kPause,
                             Chunk(hosted.mid(inEscape, inPair - inEscape)) + secondChunk.left(1),
                             kPause,
                             secondChunk.mid(1),
                             kPause,
                             Chunk(hosted.mid(inCharacter)) +
                                 Chunk("data: " + ChunkEventJson("{}", R"("stop")") + "\r\n\r\n"),
                             kHold}
        << kTimeoutMs << false << QStringLiteral("あ😺 \"引用\" です") << QByteArray("finish_reason stop");

    const QByteArray a = "data:" + ChunkEventJson(R"({"content":"A"})") + "\r\n\r\n";
    // The last text and finish_reason share one event, so the text has to be passed on before the
    // reply is ended. Otherwise the result would be "A" instead of "AB".
    const QByteArray b = "data:" + ChunkEventJson(R"({"content":"B"})", R"("stop")") + "\r\n\r\n";
    // The event with empty content must neither add text nor end the answer.
    QTest::newRow("no space after data, CR LF, comments, ends at finish_reason")
        << QList<QByteArray>{kStreamHead + Chunk(": keep-alive\r\n\r\n") +
                                 Chunk("event: message\r\ndata:" + ChunkEventJson(R"({"role":"assistant"})") +
                                       "\r\n\r\n") +
                                 Chunk(a) +
                                 Chunk("data:" + ChunkEventJson(R"({"content":""})") + "\r\n\r\n") + Chunk(b),
                             kHold}
        << kTimeoutMs << false << QStringLiteral("AB") << QByteArray("finish_reason stop");

    // No finish_reason is given in this event, so it is the [DONE] line that ends the answer and
    // appears in the log.
    const QByteArray split = "data: " + ChunkEventJson(ContentDelta(QStringLiteral("ねこ"))) + "\n\n";
    const qsizetype cut = split.indexOf("\xe3\x81\xad") + 1;  // inside the first character
    QTest::newRow("event split inside a character")
        << QList<QByteArray>{kStreamHead + Chunk(split.left(cut)), kPause, Chunk(split.mid(cut)) + kStreamEnd}
        << kTimeoutMs << false << QStringLiteral("ねこ") << QByteArray("[DONE]");

    // 40,000 bytes in one piece: no event line of the reply may come near the app's limit.
    QString huge;
    for (int i = 0; huge.toUtf8().size() < 40000; ++i)
        huge += QStringLiteral("長い答え%1😺: [x] \"q\"\n").arg(i);
    QTest::newRow("one piece of 40,000 bytes") << QList<QByteArray>{kStreamHead + Piece(huge) + kStreamEnd}
                                               << kTimeoutMs << false << huge << QByteArray("[DONE]");

    const QString oneShot = QStringLiteral("まとめて\n一つの答え") + huge;
    // QJsonDocument writes arrays and objects but no bare string, so the text is put into an array
    // of one and the brackets are cut off again: ["x"] becomes "x", escaped and quoted.
    QTest::newRow("answer not streamed, 40,000 bytes")
        << QList<QByteArray>{JsonAnswer(
               200,
               R"({"id":"x","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":)" +
                   QJsonDocument(QJsonArray{oneShot}).toJson(QJsonDocument::Compact).mid(1).chopped(1) +
                   R"(},"finish_reason":"stop"}]})")}
        << kTimeoutMs << false << oneShot << QByteArray("one JSON answer");

    // Texts the app would cut, drop or end the reply at if they reached it as they are.
    const QStringList markers{QStringLiteral("data: {\"x\":1}"), QStringLiteral("[DONE]"),
                              QStringLiteral("%EndOfText%"),     QStringLiteral("%NotFoundText%"),
                              QStringLiteral("data:{[DONE]}"),   QStringLiteral("終わり")};
    // Each text travels as a piece of its own and is expected back unchanged, both in the decoded
    // events and in what ReadAsTheApp() collects. In particular, [DONE] inside a content value
    // must not end the answer on either side.
    QByteArray markerStream = kStreamHead;
    for (const QString& marker : markers) markerStream += Piece(marker);
    QTest::newRow("texts the app treats specially")
        << QList<QByteArray>{markerStream + kStreamEnd} << kTimeoutMs << false << markers.join(QString())
        << QByteArray("[DONE]");

    // The body is complete as far as HTTP goes, yet nothing in it says that the answer is
    // finished. A note that follows text starts on a new line; a note without any text before it
    // stands alone.
    QTest::newRow("chunked stream ended without finish_reason or [DONE]")
        << QList<QByteArray>{kStreamHead + Piece(QStringLiteral("X")) + "0\r\n\r\n"} << kTimeoutMs << false
        << QStringLiteral("X\n") + kCutOff << QByteArray("without finish_reason or [DONE]");

    // Neither a length nor chunks are given, so closing the connection is the sole end of the
    // body, and HTTP itself cannot tell a full answer from a broken one.
    QTest::newRow("close-delimited stream cut short")
        << QList<
               QByteArray>{"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" +
                           QByteArray("data: ") + ChunkEventJson(ContentDelta(QStringLiteral("途中まで"))) +
                           "\n\n"}
        << kTimeoutMs << false << QStringLiteral("途中まで\n") + kCutOff
        << QByteArray("without finish_reason or [DONE]");

    // A stream that ends by closing its connection: the close may fall inside an event, which
    // then reads as broken JSON although nothing but the connection went wrong.
    const QByteArray closeHead =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
    // Left without its final blank line on purpose: one row cuts it short, and another sends it
    // whole to show that a complete event counts even so.
    const QByteArray lastEvent = "data: " + ChunkEventJson(ContentDelta(QStringLiteral("続き")), R"("stop")");
    const QByteArray firstEvent =
        "data: " + ChunkEventJson(ContentDelta(QStringLiteral("途中まで"))) + "\n\n";
    // Cut just before the first character of the content, which leaves an open JSON string. The
    // text already sent stays, and the note speaks of the connection and not of an unreadable
    // answer.
    QTest::newRow("close-delimited stream cut inside an event")
        << QList<QByteArray>{closeHead + firstEvent + lastEvent.left(lastEvent.indexOf("続"))} << kTimeoutMs
        << false << QStringLiteral("途中まで\n") + kCutOff << QByteArray("in the middle of an event");
    // Leaves one byte of a three-byte character. The two whole characters before it are not passed
    // on either, because an event counts as a whole or not at all.
    QTest::newRow("close-delimited stream cut inside a character of its first event")
        << QList<QByteArray>{closeHead + firstEvent.left(firstEvent.indexOf("\xe3\x81\xbe") + 1)}
        << kTimeoutMs << false << kCutOff << QByteArray("in the middle of an event");
    // The data line itself is ended but the event is not, because an event may go on with further
    // data lines until a blank one.
    QTest::newRow("close-delimited stream cut between the data lines of an event")
        << QList<QByteArray>{closeHead + firstEvent + R"(data: {"choices":[{"index":0,"delta":)" + "\n"}
        << kTimeoutMs << false << QStringLiteral("途中まで\n") + kCutOff
        << QByteArray("in the middle of an event");
    // Its last event without the blank line, or even the line break, is whole all the same.
    QTest::newRow("close-delimited stream whose last event lacks its blank line")
        << QList<QByteArray>{closeHead + firstEvent + lastEvent} << kTimeoutMs << false
        << QStringLiteral("途中まで続き") << QByteArray("finish_reason stop");

    // The reply gives the status alone; the upstream's message "boom" is not expected in it.
    for (const int status : {401, 404, 500}) {
        QTest::addRow("error status %d", status)
            << QList<QByteArray>{JsonAnswer(status, R"({"error":{"message":"boom"}})")} << kTimeoutMs << false
            << ErrorStatus(status) << "upstream answered " + QByteArray::number(status);
    }

    QTest::newRow("refused connection") << QList<QByteArray>{} << kTimeoutMs << true << kCannotConnect
                                        << QByteArray("ConnectionRefusedError");

    QTest::newRow("malformed event after a piece")
        << QList<QByteArray>{kStreamHead + Piece(QStringLiteral("前半")) + Chunk("data: {broken\n\n"), kHold}
        << kTimeoutMs << false << QStringLiteral("前半\n") + kUnreadable << QByteArray("not a JSON object");

    // The status is 200, so the success has to be judged by the content: no reply text is found,
    // and the user gets the note for unreadable answers.
    QTest::newRow("not an event stream")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 13\r\n"
                             "Connection: close\r\n\r\n<html></html>"}
        << kTimeoutMs << false << kUnreadable << QByteArray("without any reply text");

    // The HTTP status was sent long before the failure, so this note has no number to show. The
    // upstream's own message does not go into the reply.
    QTest::newRow("error object in the stream")
        << QList<QByteArray>{kStreamHead + Chunk(R"(data: {"error":{"message":"model crashed"}})"
                                                 "\n\n"),
                             kHold}
        << kTimeoutMs << false << kErrorInAnswer << QByteArray("error object");

    // The short limit of 300 ms keeps the row quick. The time runs from the last data received,
    // and the text sent so far stays above the note.
    QTest::newRow("stalls after a piece")
        << QList<QByteArray>{kStreamHead + Piece(QStringLiteral("途中")), kHold} << 300 << false
        << QStringLiteral("途中\n") + kStalled << QByteArray("no data from upstream for 300 ms");

    // Not even a status line arrives, so the limit has to cover the wait for the head too.
    QTest::newRow("stalls before answering")
        << QList<QByteArray>{kHold} << 300 << false << kStalled << QByteArray("no data from upstream");
}

void TestForward::upstreamAnswers() {
    QFETCH(QList<QByteArray>, script);
    QFETCH(int, timeoutMs);
    QFETCH(bool, refused);
    QFETCH(QString, text);
    QFETCH(QByteArray, logged);

    // The upstream is started for the refused row as well, which keeps the test uniform; the
    // settings simply name another port there.
    ScriptedUpstream upstream(script);
    QVERIFY(upstream.StartListening());
    QVERIFY(StartServer(
        ForwardIni(refused ? ClosedPort() : upstream.Port(), "api_key=" + kTestKey + '\n', timeoutMs)));

    Client client(server_.Port());
    const Response response = client.Exchange(ChatRequest(QStringLiteral("こんにちは")));
    const Events events = ParseEvents(response.body);
    QVERIFY(EndsCleanly(response, events));
    QCOMPARE(events.Text(), text);

    // The app reads exactly that text, in lines far from its length limit.
    const AppReading app = ReadAsTheApp(response.raw);
    // Run on the raw bytes, so it covers what the HTTP framing does to the lines and not just the
    // decoded events.
    QVERIFY(app.started && !app.lineTooLong);
    QCOMPARE(app.text, AsTheAppShows(text));
    QVERIFY2(LongestLine(response.raw) <= kWellUnderLineLimit, QByteArray::number(LongestLine(response.raw)));

    // A held upstream is dropped once the reply is over, not left hanging.
    if (script.contains(kHold)) QVERIFY(upstream.WaitForPeerLeft(kTimeoutMs));
    const QByteArray log = StopAndTakeLog();
    QVERIFY2(log.contains(logged), log.constData());
    // Ending a request early is done without Qt complaining about it.
    QVERIFY2(!log.contains("QNetworkReply"), log.constData());
    // Each row has the key in its settings, so this covers the failure messages of all of them.
    QVERIFY(!log.contains(kTestKey) && !response.raw.contains(kTestKey));
}

void TestForward::redirects_data() {
    QTest::addColumn<QByteArray>("redirect");     // the first answer
    QTest::addColumn<QString>("text");            // the reply
    // 2 when the redirect was followed, 1 when the reply ended at the redirect.
    QTest::addColumn<int>("sameServerRequests");  // requests the configured server received
    QTest::addColumn<QByteArray>("logged");

    QTest::newRow("307 to another port") << RedirectAnswer(307, "http://127.0.0.1:" + kOtherPort + "/v1/x")
                                         << kRedirectRefused << 1 << QByteArray("another server");
    QTest::newRow("308 to another host name")
        << RedirectAnswer(308, "http://localhost:" + kOtherPort + "/v1/chat/completions") << kRedirectRefused
        << 1 << QByteArray("another server");
    // Host and port are the same and only the scheme differs, which is enough to count as another
    // server.
    QTest::newRow("307 to https on the same port")
        << RedirectAnswer(307, "https://127.0.0.1:" + kOwnPort + "/v1/chat/completions") << kRedirectRefused
        << 1 << QByteArray("another server");
    // The location is a bare path and has to be resolved against the configured address. The
    // second connection then plays the second script.
    QTest::newRow("307 on the same server")
        << RedirectAnswer(307, "/v1/moved") << QStringLiteral("転送先の答え") << 2
        << QByteArray("same server: followed");
    QTest::newRow("301 on the same server would lose the body")
        << RedirectAnswer(301, "/v1/moved") << kRedirectRefused << 1 << QByteArray("drop the request body");
}

// The key goes with a redirect on the configured server only; any other redirect ends the
// reply with a note, and the other server never hears from the stand-in.
void TestForward::redirects() {
    QFETCH(QByteArray, redirect);
    QFETCH(QString, text);
    QFETCH(int, sameServerRequests);
    QFETCH(QByteArray, logged);

    ScriptedUpstream other({kStreamHead + Piece(QStringLiteral("よその答え")) + kStreamEnd});
    QVERIFY(other.StartListening());
    // The first connection gets the redirect and any later one the answer, so the reply text
    // itself shows whether the redirect was followed.
    ScriptedUpstream upstream(
        QList<QList<QByteArray>>{{redirect},
                                 {kStreamHead + Piece(QStringLiteral("転送先の答え")) + kStreamEnd}},
        std::nullopt);
    // The order matters: the other server must be listening for its port to be known, and this
    // upstream must not have started, since its thread takes over the scripts.
    upstream.SetOtherPort(other.Port());
    QVERIFY(upstream.StartListening());
    QVERIFY(StartServer(ForwardIni(upstream.Port(), "api_key=" + kTestKey + '\n')));

    Client client(server_.Port());
    const Response response = client.Exchange(ChatRequest(QStringLiteral("こんにちは")));
    const Events events = ParseEvents(response.body);
    QVERIFY(EndsCleanly(response, events));
    QCOMPARE(events.Text(), text);

    QVERIFY(other.Requests().isEmpty());
    const QList<UpstreamRequest> requests = upstream.Requests();
    QCOMPARE(requests.size(), sameServerRequests);
    for (const UpstreamRequest& request : requests) {
        // Checked on the followed request as well: it must still be a POST and carry the key.
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.headers.value("authorization"), "Bearer " + kTestKey);
    }
    if (sameServerRequests == 2) QCOMPARE(requests[1].path, QByteArray("/v1/moved"));
    const QByteArray log = StopAndTakeLog();
    QVERIFY2(log.contains(logged), log.constData());
    QVERIFY(!log.contains(kTestKey));
}

void TestForward::keepAliveWhileUpstreamWorks_data() {
    QTest::addColumn<QList<QByteArray>>("script");

    QList<QByteArray> reasoning{kStreamHead + Chunk(LlamaEvent(R"({"role":"assistant","content":null})"))};
    // Ten thoughts 120 ms apart make about 1.2 seconds without reply text. Data comes in more
    // often than the 200 ms keep-alive interval, so the interval must be measured from what the
    // app was last sent and not from what the upstream last sent.
    for (int i = 0; i < 10; ++i) reasoning << Sleep(120) << ReasoningEvent(QStringLiteral("考え中%1").arg(i));
    QTest::newRow("thinking model reasoning") << (reasoning << Piece(QStringLiteral("答え")) + kStreamEnd);
    // Three gaps of 400 ms, each longer than the keep-alive interval, with nothing but comments
    // between them.
    QTest::newRow("comments only") << QList<QByteArray>{kStreamHead,
                                                        Sleep(400),
                                                        Chunk(": ping\n\n"),
                                                        Sleep(400),
                                                        Chunk(": ping\n\n"),
                                                        Sleep(400),
                                                        Piece(QStringLiteral("答え")) + kStreamEnd};
    // Here the reply to the app has to be opened and kept alive before the upstream has sent any
    // status.
    QTest::newRow("silent before the head")
        << QList<QByteArray>{Sleep(1200), kStreamHead + Piece(QStringLiteral("答え")) + kStreamEnd};
}

// An upstream that works without sending text for longer than the keep-alive interval (but
// less than timeout_ms) keeps the app reading: empty pieces arrive meanwhile.
void TestForward::keepAliveWhileUpstreamWorks() {
    QFETCH(QList<QByteArray>, script);

    ScriptedUpstream upstream(script);
    QVERIFY(upstream.StartListening());
    // The limit of 5000 ms is well above the 1200 ms the scripts are silent for, so no row can end
    // as a stall. The 200 ms interval keeps the test short.
    QVERIFY(StartServer(ForwardIni(upstream.Port(), {}, 5000), {}, QProcessEnvironment::systemEnvironment(),
                        {QStringLiteral("--keepalive-ms"), QStringLiteral("200")}));

    Client client(server_.Port());
    const Response response = client.Exchange(ChatRequest(QStringLiteral("考えて")));
    const Events events = ParseEvents(response.body);
    QVERIFY(EndsCleanly(response, events));
    QCOMPARE(events.Text(), QStringLiteral("答え"));
    // 1200 ms hold about six intervals of 200 ms; asking for three leaves room for a slow machine.
    QVERIFY2(events.emptyPieces >= 3, QByteArray::number(events.emptyPieces));
    // Empty pieces must add nothing to the text and must not end it for the app either.
    QCOMPARE(ReadAsTheApp(response.raw).text, QStringLiteral("答え"));
}

void TestForward::httpsUpstream_data() {
    QTest::addColumn<QByteArray>("caLine");  // the ca_file line of the settings
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("logged");

    QTest::newRow("test CA named next to the settings")
        << QByteArray("ca_file=ca.pem\n") << QStringLiteral("暗号化された答え") << QByteArray("[DONE]");
    QTest::newRow("test CA by full path") << "ca_file=" + TlsFile(QStringLiteral("ca.pem")).toUtf8() + '\n'
                                          << QStringLiteral("暗号化された答え") << QByteArray("[DONE]");
    QTest::newRow("no extra CA") << QByteArray() << kUntrusted << QByteArray("certificate refused");
    // This file is a readable certificate, but not that of the CA that signed the server's, so
    // naming just any CA must not be enough.
    QTest::newRow("another CA") << QByteArray("ca_file=other-ca.pem\n") << kUntrusted
                                << QByteArray("certificate refused");
}

// An https upstream is trusted through the CA named in ca_file, and refused without it.
void TestForward::httpsUpstream() {
    QFETCH(QByteArray, caLine);
    QFETCH(QString, text);
    QFETCH(QByteArray, logged);
    if (!QSslSocket::supportsSsl()) QSKIP("no TLS backend in this Qt");

    for (const QString& name : {QStringLiteral("ca.pem"), QStringLiteral("other-ca.pem")}) {
        // QFile::copy() does not overwrite, and the folder is shared by the rows, so the copy of
        // the previous row has to go first.
        QFile::remove(workDir_.filePath(name));
        QVERIFY(QFile::copy(TlsFile(name), workDir_.filePath(name)));
    }
    const std::optional<TlsIdentity> identity = LoadServerIdentity();
    QVERIFY(identity);
    ScriptedUpstream upstream({kStreamHead + Piece(QStringLiteral("暗号化された答え")) + kStreamEnd},
                              identity);
    QVERIFY(upstream.StartListening());
    QByteArray ini = ForwardIni(upstream.Port(), caLine + "api_key=" + kTestKey + '\n');
    // ForwardIni() writes http addresses; only the scheme is changed, since the upstream listens
    // on the same host and port.
    ini.replace("url=http://", "url=https://");
    QVERIFY(StartServer(ini));

    Client client(server_.Port());
    const Response response = client.Exchange(ChatRequest(QStringLiteral("こんにちは")));
    const Events events = ParseEvents(response.body);
    QVERIFY(EndsCleanly(response, events));
    QCOMPARE(events.Text(), text);
    if (text == kUntrusted) {
        // The handshake fails before any HTTP is sent, so neither the request nor the key can have
        // reached the server.
        QVERIFY(upstream.Requests().isEmpty());
        // The upstream's thread counts the failed handshake once its own wait for it ends, which
        // may be after the stand-in has answered.
        QTRY_VERIFY_WITH_TIMEOUT(upstream.FailedHandshakes() >= 1, kTimeoutMs);
    } else {
        QCOMPARE(upstream.Requests().size(), 1);
        QCOMPARE(upstream.Requests().first().headers.value("authorization"), "Bearer " + kTestKey);
    }
    const QByteArray log = StopAndTakeLog();
    QVERIFY2(log.contains(logged), log.constData());
    QVERIFY(!log.contains(kTestKey));
}

void TestForward::personaAsSystemMessage_data() {
    QTest::addColumn<QByteArray>("stateFile");  // null: chat with an id that no load issued
    QTest::addColumn<QString>("system");        // empty: no system message

    // The persona line is dropped and the blank space around the rest is trimmed, while the line
    // feed inside the text stays.
    QTest::newRow("text after the persona line")
        << QByteArray("persona:neko\n  あなたは猫です。\n語尾は「にゃ」。\n\n")
        << QStringLiteral("あなたは猫です。\n語尾は「にゃ」。");
    QTest::newRow("whole file without persona line, CR LF")
        << QByteArray("あなたは先生です。\r\n丁寧に話します。\r\n")
        << QStringLiteral("あなたは先生です。\n丁寧に話します。");
    // The mark has to be skipped before the first line is examined; otherwise that line would not
    // be recognised and would end up in the system message.
    QTest::newRow("byte order mark before the persona line")
        << QByteArray("\xef\xbb\xbfpersona:neko\nにゃ。") << QStringLiteral("にゃ。");
    QTest::newRow("persona line only") << QByteArray("persona:sensei\n") << QString();
    QTest::newRow("blank") << QByteArray(" \n\n") << QString();
    // The length is given because the text holds a zero byte, at which QByteArray would stop when
    // building from a plain C string.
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
    // The expected messages come from the same helper that builds the request, so the comparison
    // also shows that the user's message is unchanged.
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

// The app's request body for a conversation: what its worker sends, built by its own code.
QByteArray AppChatBody(const std::vector<ChatMessage>& conversation, int historyLimit,
                       const QString& stateId) {
    // The other settings keep the app's defaults. samplingRules() depends on those: temperature 1,
    // top_p 0.5, 400 tokens, and penalties of 0 and 1.
    ChatExchange::RequestSettings settings;
    settings.historyLimit = historyLimit;
    settings.stateId = stateId;
    return ChatExchange::BuildChatRequestBody(conversation, settings).toUtf8();
}

void TestForward::messageOrder_data() {
    QTest::addColumn<int>("limit");
    QTest::addColumn<bool>("initialPrompt");
    for (const bool initialPrompt : {false, true}) {
        // Twelve limits, with and without an initial prompt, make 24 rows. The conversation has 9
        // messages, or 11 with the prompt, so the limits cut it at odd and even places and windows
        // can begin with either role.
        for (int limit = -1; limit <= 10; ++limit) {
            QTest::addRow("limit %d%s", limit, initialPrompt ? ", initial prompt" : "")
                << limit << initialPrompt;
        }
    }
}

// Whatever window of the conversation the app sends, the upstream gets the system message,
// then user and assistant messages by turns beginning with the user, and loses none of the
// user's words.
void TestForward::messageOrder() {
    QFETCH(int, limit);
    QFETCH(bool, initialPrompt);

    QFile state(workDir_.filePath(QStringLiteral("assets/models/order.state")));
    QVERIFY(state.open(QIODevice::WriteOnly | QIODevice::Truncate));
    state.write("persona:neko\nあなたは猫です。\n");
    state.close();
    ScriptedUpstream upstream({kStreamHead + Piece(QStringLiteral("はい")) + kStreamEnd});
    QVERIFY(upstream.StartListening());
    QVERIFY(StartServer(ForwardIni(upstream.Port())));
    const QStringList ids = LoadStates(server_.Port(), {"order.state"});
    QCOMPARE(ids.size(), 1);

    std::vector<ChatMessage> conversation;
    if (initialPrompt) {
        conversation.push_back({QStringLiteral("user"), QStringLiteral("初めの指示"), false, true});
        conversation.push_back({QStringLiteral("assistant"), QStringLiteral("はじめまして"), true, true});
    }
    for (int i = 1; i <= 4; ++i) {
        conversation.push_back({QStringLiteral("user"), QStringLiteral("質問%1").arg(i), true, false});
        conversation.push_back({QStringLiteral("assistant"), QStringLiteral("答え%1").arg(i), true, false});
    }
    conversation.push_back({QStringLiteral("user"), QStringLiteral("最後の質問"), true, false});
    const QByteArray appBody = AppChatBody(conversation, limit, ids.first());
    const QJsonArray sent = QJsonDocument::fromJson(appBody).object().value(u"messages").toArray();
    // A limit of 0 is the one case in which the app may send no messages at all.
    QVERIFY(!sent.isEmpty() || limit == 0);

    Client client(server_.Port());
    const Response response = client.Exchange(Request("POST", "/api/oai/v1/chat/completions", appBody));
    QVERIFY(ParseEvents(response.body).done);
    QCOMPARE(upstream.Requests().size(), 1);
    const QJsonArray forwarded = upstream.Requests().first().Json().value(u"messages").toArray();

    // Holds for that empty case too: the system message is expected even when the app sent nothing
    // else.
    QVERIFY(!forwarded.isEmpty());
    QCOMPARE(forwarded.first().toObject(),
             (QJsonObject{{QStringLiteral("role"), QStringLiteral("system")},
                          {QStringLiteral("content"), QStringLiteral("あなたは猫です。")}}));
    QStringList forwardedUser, forwardedAssistant;
    for (qsizetype i = 1; i < forwarded.size(); ++i) {
        const QJsonObject message = forwarded[i].toObject();
        // Index 0 is the system message, so odd positions must be the user's and even ones the
        // assistant's.
        QCOMPARE(message.value(u"role").toString(), i % 2 == 1 ? u"user" : u"assistant");
        (i % 2 == 1 ? forwardedUser : forwardedAssistant).append(message.value(u"content").toString());
    }
    // Every user text, in order; the assistant's, but for those before the first user message.
    QStringList sentUser, sentAssistant;
    for (const QJsonValue& entry : sent) {
        const QJsonObject message = entry.toObject();
        const QString content = message.value(u"content").toString();
        if (message.value(u"role").toString() == u"user") {
            // Assistant texts ahead of the first user message are left out of the expectation,
            // because a conversation that begins with the user has no place for them.
            sentUser.append(content);
        } else if (!sentUser.isEmpty()) {
            sentAssistant.append(content);
        }
    }
    // Both sides are joined with a blank line, so two user messages that were merged into "A\n\nB"
    // compare equal to A and B sent separately. Lost or reordered text still shows.
    QCOMPARE(forwardedUser.join(QStringLiteral("\n\n")), sentUser.join(QStringLiteral("\n\n")));
    QCOMPARE(forwardedAssistant.join(QStringLiteral("\n\n")), sentAssistant.join(QStringLiteral("\n\n")));
    if (!sent.isEmpty() && limit != 0) QCOMPARE(forwardedUser.last(), QStringLiteral("最後の質問"));
}

void TestForward::samplingRules_data() {
    QTest::addColumn<QByteArray>("iniLines");
    QTest::addColumn<QJsonObject>("sampling");  // the sampling keys of the forwarded request

    // Without settings the two penalties are missing from the result although the app sends them.
    QTest::newRow("defaults: the app's temperature, top_p and max_tokens")
        << QByteArray() << QJsonObject{{"temperature", 1}, {"top_p", 0.5}, {"max_tokens", 400}};
    // All five values differ from what the app sends, so a value that was not replaced would be
    // noticed. The negative penalty must be accepted as well.
    QTest::newRow("numbers of the settings")
        << QByteArray(
               "temperature=0.7\ntop_p=0.8\nmax_tokens=512\npresence_penalty=0.1\nfrequency_penalty=-0.5\n")
        << QJsonObject{{"temperature", 0.7},
                       {"top_p", 0.8},
                       {"max_tokens", 512},
                       {"presence_penalty", 0.1},
                       {"frequency_penalty", -0.5}};
    // The word counts in any case of letters, as the OMIT shows.
    QTest::newRow("all omitted") << QByteArray("temperature=omit\ntop_p=OMIT\nmax_tokens=omit\n")
                                 << QJsonObject{};
    // A setting with an empty value behaves like one that is not there: the app's temperature of 1
    // still goes through.
    QTest::newRow("penalties passed, mixed")
        << QByteArray("presence_penalty=pass\nfrequency_penalty=pass\ntop_p=omit\ntemperature=\n")
        << QJsonObject{
               {"temperature", 1}, {"max_tokens", 400}, {"presence_penalty", 0}, {"frequency_penalty", 1}};
}

// Each sampling number of the app goes upstream as it is, replaced, or not at all.
void TestForward::samplingRules() {
    QFETCH(QByteArray, iniLines);
    QFETCH(QJsonObject, sampling);

    ScriptedUpstream upstream({kStreamHead + Piece(QStringLiteral("はい")) + kStreamEnd});
    QVERIFY(upstream.StartListening());
    QVERIFY(StartServer(ForwardIni(upstream.Port(), iniLines)));
    const std::vector<ChatMessage> conversation{
        {QStringLiteral("user"), QStringLiteral("こんにちは"), true, false}};
    Client client(server_.Port());
    const Response response =
        client.Exchange(Request("POST", "/api/oai/v1/chat/completions", AppChatBody(conversation, -1, {})));
    QVERIFY(ParseEvents(response.body).done);
    QCOMPARE(upstream.Requests().size(), 1);

    const QJsonObject body = upstream.Requests().first().Json();
    QJsonObject sent;
    // Collects just the sampling keys, so that a key which should have been left out makes the
    // comparison fail, while model, messages and stream play no part.
    for (const char* key : {"temperature", "top_p", "max_tokens", "presence_penalty", "frequency_penalty"}) {
        if (body.contains(QLatin1String(key)))
            sent.insert(QLatin1String(key), body.value(QLatin1String(key)));
    }
    QCOMPARE(sent, sampling);
    // A token count is a whole number on the wire, as servers expect.
    if (sampling.contains(u"max_tokens")) {
        // Searches the raw bytes, because a parsed number no longer shows its spelling. The comma
        // right after the digits rules out forms such as 400.0.
        QVERIFY(upstream.Requests().first().body.contains(
            "\"max_tokens\":" + QByteArray::number(sampling.value(u"max_tokens").toInt()) + ','));
    }
}

// A bundled role's persona (sent as the system message when forwarding) and its initial
// prompt name the assistant alike: every 「quoted」 word of the persona is in the prompt.
void TestForward::bundledRolesAgreeOnNames() {
    const QDir prompts(QStringLiteral(VELTO_SOURCE_DIR "/assets/initialprompt"));
    const QDir states(QStringLiteral(VELTO_SOURCE_DIR "/standin/models"));
    int compared = 0;
    for (const QString& name : prompts.entryList({QStringLiteral("*.json")}, QDir::Files)) {
        QFile prompt(prompts.filePath(name));
        // Drops the 5 characters of ".json"; the rest is the name of the state file that belongs
        // to the prompt.
        QFile state(states.filePath(name.chopped(5)));
        QVERIFY2(state.exists(), qPrintable(name));
        QVERIFY(prompt.open(QIODevice::ReadOnly) && state.open(QIODevice::ReadOnly));
        QString promptText;
        for (const QJsonValue& entry :
             QJsonDocument::fromJson(prompt.readAll()).object().value(u"InitialChat").toArray()) {
            promptText += entry.toObject().value(u"content").toString();
        }
        QVERIFY(!promptText.isEmpty());
        const QString persona = QString::fromUtf8(state.readAll());
        // Captures the shortest run between an opening and a closing bracket, without the brackets
        // themselves.
        const QRegularExpression quoted(QStringLiteral("「([^」]+)」"));
        for (const QRegularExpressionMatch& match : quoted.globalMatch(persona)) {
            QVERIFY2(promptText.contains(match.captured(1)),
                     qPrintable(name + QStringLiteral(": ") + match.captured(1)));
            ++compared;
        }
    }
    // Guards against passing without having compared anything, as would happen if the folder were
    // empty or the personas quoted no words.
    QVERIFY(compared >= 2);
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
    // When both are given, the key in the file wins over the variable.
    QTest::newRow("file key before the environment")
        << QByteArray("api_key=sk-ini-SECRET-1234\napi_key_env=STANDIN_TEST_KEY\n")
        << QStringLiteral("sk-env-SECRET-5678") << QByteArray("sk-ini-SECRET-1234");
    // A variable that is not set does not stop the forwarding; the request goes out without an
    // Authorization header.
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
    // The test's own environment is passed on, so a variable of that name on the machine is
    // removed first. Otherwise the row without it would depend on where the test runs.
    environment.remove(QStringLiteral("STANDIN_TEST_KEY"));
    if (!envValue.isEmpty()) environment.insert(QStringLiteral("STANDIN_TEST_KEY"), envValue);
    QVERIFY(StartServer(ForwardIni(upstream.Port(), iniExtra), {}, environment));

    Client client(server_.Port());
    const Response response = client.Exchange(ChatRequest(QStringLiteral("こんにちは")));
    const Events events = ParseEvents(response.body);
    QVERIFY(EndsCleanly(response, events));
    // The reply consists of the status note alone, so the upstream's error text, which quotes the
    // key, has not been passed on.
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
    // Both keys are looked for in each row, so the one that lost against the other must not turn
    // up either.
    for (const QByteArray& secret : {QByteArray("sk-ini-SECRET-1234"), QByteArray("sk-env-SECRET-5678")}) {
        QVERIFY2(!log.contains(secret), log.constData());
        QVERIFY(!response.body.contains(secret));
    }
}

void TestForward::settingsSwitch_data() {
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<bool>("asBackendIni");  // in the working folder, found without --settings
    QTest::addColumn<bool>("forwards");

    // The port is not known yet when the rows are built, so "@forward" stands for the full
    // settings and "@port" for the number; settingsSwitch() fills them in.
    QTest::newRow("backend.ini in the working folder") << QByteArray("@forward") << true << true;
    // The address is a working one, so the switch alone can be what prevents the forwarding.
    QTest::newRow("enabled=false")
        << QByteArray("[forward]\nenabled=false\nurl=http://127.0.0.1:@port/v1/chat/completions\n") << false
        << false;
    // The same key in another section must not turn forwarding on.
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

    // A folder of its own for backend.ini. Placed in workDir_, the file would be picked up by
    // every later test that starts without --settings.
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
    // A new client for the second process, whose port may differ from that of the first.
    Client client(server_.Port());
    const Events events = ParseEvents(client.Exchange(ChatRequest(QStringLiteral("こんにちは"))).body);
    QVERIFY(events.done);
    if (forwards) {
        QCOMPARE(events.pieces, QStringList{QStringLiteral("転送された答え")});
        QCOMPARE(upstream.Requests().size(), 1);
    } else {
        // The reply must equal the one from a start without settings, so the canned reply to a
        // given request has to be the same after a restart.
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
    // This row also holds a key, so that the final check can tell whether the complaint in the log
    // quotes it.
    QTest::newRow("url not http")
        << QByteArray("[forward]\nenabled=true\nurl=ftp://127.0.0.1/x\napi_key=sk-SECRET-ftp\n")
        << QByteArray("url is not an http");
    QTest::newRow("timeout not a number")
        << QByteArray(
               "[forward]\nenabled=true\nurl=http://127.0.0.1:1/v1/chat/completions\ntimeout_ms=soon\n")
        << QByteArray("timeout_ms wants a number");
    // A usable start to which a row adds one wrong line, so that this line alone can be the cause
    // of the complaint.
    const QByteArray base = "[forward]\nenabled=true\nurl=http://127.0.0.1:1/v1/chat/completions\n";
    QTest::newRow("temperature not a number") << base + "temperature=hot\n"
                                              << QByteArray("temperature wants a number, pass or omit");
    QTest::newRow("max_tokens not whole") << base + "max_tokens=1.5\n"
                                          << QByteArray("max_tokens wants a number");
    QTest::newRow("ca_file missing") << base + "ca_file=no-such.pem\n" << QByteArray("cannot be read");
    QTest::newRow("ca_file without a certificate") << base + "ca_file=forward.ini\n"
                                                   << QByteArray("holds no certificate");
}

void TestForward::unusableSettings() {
    QFETCH(QByteArray, ini);
    QFETCH(QByteArray, logged);
    QVERIFY(StartServer(ini));

    // The reply says the settings are wrong; requests keep being answered.
    Client client(server_.Port());
    // The second round goes through the same client and shows that the first error reply left the
    // server able to answer again.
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
        // Waits for a first piece, so that forwarding is known to be under way when the client
        // goes.
        const Response partial =
            leaving.Read(kTimeoutMs, [](const Response& r) { return !ParseEvents(r.body).pieces.isEmpty(); });
        QCOMPARE(ParseEvents(partial.body).pieces, QStringList{QStringLiteral("一")});
        // abort() drops the connection at once, without the orderly shutdown that a normal close
        // would attempt.
        leaving.Socket().abort();
    }
    QVERIFY(upstream.WaitForPeerLeft(kTimeoutMs));

    Client client(server_.Port());
    // Losing a client in the middle of a reply must not take the process down or block other
    // clients.
    QCOMPARE(client.Exchange(Request("GET", "/api/models/info")).status, 200);
    QCOMPARE(server_.State(), QProcess::Running);
}

// Provides a main() with a QCoreApplication, which the sockets and processes need, but without a
// GUI. The class is declared in a .cpp file, so the code moc generates for it has to be included
// below.
QTEST_GUILESS_MAIN(TestForward)
#include "tst_forward.moc"
