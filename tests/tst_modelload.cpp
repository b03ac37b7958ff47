// Model loading: role lines, the load and info requests, the state listing, against a scripted
// peer and against the stand-in server.
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include "support/StandInLauncher.h"

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "platform/DialogPresenter.h"
#include "support/RecordingHost.h"
#include "worker/LLMInferenceWrapper.h"
#include "worker/ModelLoader.h"

namespace {

// Expected head of the load request up to the Content-Length line, which LoadRequest adds because
// it depends on the body. Tests compare it byte for byte, so the header order, the spelling of the
// names and the two Referer lines are all part of the check. Host names port 65530 whatever port
// the peer listens on.
const QByteArray kLoadHeadWithoutLength =
    "POST /api/models/load HTTP/1.1\r\n"
    "Host: 127.0.0.1:65530\r\n"
    "Connection: keep-alive\r\n"
    "Authorization: Bearer /api/models/load\r\n"
    "Referer: 127.0.0.1:65530\r\n"
    "Origin: http://localhost\r\n"
    "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/122.0.0.0 Safari/537.36 Edg/122.0.0.0 localhost\r\n"
    "accept: text/event-stream\r\n"
    "sec-ch-ua: \"Chromium\";v=\"122\", \"Not(A:Brand\";v=\"24\", \"Microsoft Edge\";v=\"122\", "
    "\"Microsoft Edge WebView2\";v=\"122\"\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "sec-ch-ua-platform: \"Windows\"\r\n"
    "Sec-Fetch-Site: cross-site\r\n"
    "Sec-Fetch-Mode: cors\r\n"
    "Sec-Fetch-Dest: empty\r\n"
    "Referer: http://localhost/\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n"
    "Content-Type: application/json\r\n";

// The info request in full. It has no Content-Length and no body, so ScriptedPeer takes it as
// complete at the empty line.
const QByteArray kInfoRequest =
    "GET /api/models/info HTTP/1.1\r\n"
    "Host: 127.0.0.1:65530\r\n"
    "Connection: keep-alive\r\n"
    "sec-ch-ua: \"Google Chrome\";v=\"125\", \"Chromium\";v=\"125\", \"Not.A/Brand\";v=\"24\"\r\n"
    "Content-Type: application/json\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "Authorization: Bearer /api/models/info\r\n"
    "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/125.0.0.0 Safari/537.36\r\n"
    "sec-ch-ua-platform: \"Windows\"\r\n"
    "Accept: */*\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "Sec-Fetch-Mode: cors\r\n"
    "Sec-Fetch-Dest: empty\r\n"
    "Referer: http://127.0.0.1:65530/\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\n"
    "Accept-Language: en-US,en;q=0.9,ja-JP;q=0.8,ja;q=0.7\r\n"
    "\r\n";

// body is UTF-8 already, so size() gives the byte count the header needs: "ねこ" adds 6, not 2.
QByteArray LoadRequest(const QByteArray& body) {
    return kLoadHeadWithoutLength + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// A load body; `states` is the text between the brackets of "state".
QByteArray LoadBody(const QByteArray& model, const QByteArray& states) {
    // model and states go in as they are, so a caller has to pass text that is already escaped for
    // JSON. The member order matters, since the result is compared as bytes.
    return R"({"model_path":")" + model +
           R"(","adapter":{"Manual":0},"quant_type":"NF4","quant":64,"turbo":true,"token_chunk_size":8,)"
           R"("max_batch":16,"tokenizer_path":"assets/tokenizer/rwkv_vocab_v20230424.json","embed_device":"Cpu",)"
           R"("precision":"Fp16","lora":[],"state":[)" +
           states + "]}";
}

const QByteArray kLoadOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
// The head of kLoadOk as the log shows it: the line ends are dropped and nothing is put in their
// place, so "OK" runs straight into "Content-Length".
const QString kLoadOkStatus =
    QStringLiteral("HTTP/1.1 200 OKContent-Length: 0Access-Control-Allow-Origin: *");

// Content-Length is the byte count of json, so the loader can tell when the body is complete even
// if it comes in pieces.
QByteArray InfoAnswer(const QByteArray& json) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           QByteArray::number(json.size()) + "\r\n\r\n" + json;
}

// {"reload":...,"states":[...]} with one {"id":...,"name":...} per pair, ids as strings.
QByteArray Listing(const QList<std::pair<QByteArray, QByteArray>>& states) {
    QByteArray items;
    for (const auto& [id, name] : states) {
        // The comma goes in front of each item but the first, so an empty list gives "states":[]
        // and no stray comma.
        if (!items.isEmpty()) items += ',';
        items += R"({"id":")" + id + R"(","name":")" + name + R"("})";
    }
    // The reload object with its model_path has to be there: ReadStateListing reports a listing
    // without it as BadShape.
    return R"({"reload":{"model_path":"rwkv.st"},"states":[)" + items + "]}";
}

const QString kParseFailed = QStringLiteral("JSONのパースに失敗しました");

// A scripted server on its own thread, since load_model blocks the thread that calls it. For
// every script, one connection: reads the load request (head and Content-Length body), writes
// the load answer, reads the info request, writes the info answer, waits for the client to
// close. Records the requests.
class ScriptedPeer {
public:
    // Rows fill this by position, for example Write{bytes, 200} for a pause or Write{bytes, 0,
    // true} for a close, so the order of the members must stay.
    struct Write {
        QByteArray bytes;
        int delayMs = 0;     // pause before writing
        bool close = false;  // close the connection after writing
        // write the bytes again and again (each after the pause) until the client closes
        bool endless = false;
    };
    // An empty infoAnswer makes the peer read the info request and then keep silent until the
    // client closes.
    struct Script {
        QList<Write> loadAnswer;
        QList<Write> infoAnswer;
    };

    // The plain good case: a load answer with OK, then the given listing with its Content-Length.
    static Script Answering(const QByteArray& listingJson) {
        return {{Write{kLoadOk}}, {Write{InfoAnswer(listingJson)}}};
    }

    // port.get() blocks until the thread has tried to listen and reported its port. When the
    // constructor returns, Port() has its value and a client may connect at once. scripts_ is
    // filled in the initialiser list, before the thread that reads it starts.
    explicit ScriptedPeer(QList<Script> scripts) : scripts_(std::move(scripts)) {
        std::promise<quint16> listening;
        std::future<quint16> port = listening.get_future();
        thread_ = std::thread([this, &listening] { Run(listening); });
        port_ = port.get();
    }
    // A std::thread that is still joinable when destroyed ends the program, so the destructor
    // joins it even if a failed check left the test early.
    ~ScriptedPeer() { Finish(); }

    quint16 Port() const { return port_; }

    // Waits for the scripts to end; the records are complete afterwards.
    void Finish() {
        // After the join nothing else touches the records, so they can be read without a lock. A
        // second call, such as the one from the destructor, finds the thread no longer joinable
        // and does nothing.
        if (thread_.joinable()) thread_.join();
    }

    QByteArrayList loadRequests;  // one per connection, as far as it arrived
    QByteArrayList infoRequests;  // one per connection that got as far as the info request
    qint64 streamedBytes = 0;     // of endless writes, as far as the client took them

private:
    // Upper limit for a single wait, so that a client that does not connect, send or close cannot
    // keep Finish waiting for ever.
    static constexpr int kLimitMs = 10000;

    void Run(std::promise<quint16>& listening) {
        // The server and its sockets are created and used on this thread, which has no event loop;
        // that is why the waitFor functions drive all the traffic.
        QTcpServer server;
        // Port 0 lets the system pick a free port, which the promise then hands to the
        // constructor.
        server.listen(QHostAddress::LocalHost, 0);
        listening.set_value(server.serverPort());
        for (const Script& script : std::as_const(scripts_)) {
            // Without a client within the limit the remaining scripts are dropped, and the records
            // stay shorter than the list of scripts.
            if (!server.waitForNewConnection(kLimitMs)) return;
            // Owned here so that the connection is closed at the end of its own script, before the
            // next one is awaited.
            std::unique_ptr<QTcpSocket> socket(server.nextPendingConnection());
            // One buffer serves both requests of a connection, so bytes that arrive behind the
            // first request are kept for the second.
            QByteArray buffer;
            QByteArray request;
            bool open = ReadRequest(*socket, buffer, request);
            // Recorded even when the client closed early. A client that connects and sends nothing
            // leaves an empty entry, which historyLimitNotANumber relies on.
            loadRequests << request;
            if (open) open = WriteAnswer(*socket, script.loadAnswer);
            if (open) {
                open = ReadRequest(*socket, buffer, request);
                // An info request that did not arrive at all leaves no entry, while a partly
                // received one does.
                if (!request.isEmpty()) infoRequests << request;
            }
            if (open) open = WriteAnswer(*socket, script.infoAnswer);
            // Leaving now would close the connection from this side. Waiting lets the client see
            // silence instead, so rows without a further answer test its read time-out.
            if (open) socket->waitForDisconnected(kLimitMs);
        }
    }

    // One request from what is buffered and what arrives. False when the client closed first.
    static bool ReadRequest(QTcpSocket& socket, QByteArray& buffer, QByteArray& request) {
        QElapsedTimer waited;
        waited.start();
        for (;;) {
            buffer += socket.readAll();
            const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
            if (headEnd >= 0) {
                const QByteArray head = buffer.left(headEnd);
                const qsizetype at = head.indexOf("Content-Length: ");
                // The head, the 4 bytes of the empty line, and the body length if one is given.
                // With the head end at 900 and "Content-Length: 300" the request is 900 + 4 + 300
                // = 1204 bytes long. The 16 skips the header name, colon and blank.
                const qsizetype total =
                    headEnd + 4 + (at < 0 ? 0 : head.mid(at + 16).split('\r')[0].toLongLong());
                if (buffer.size() >= total) {
                    request = buffer.left(total);
                    // Takes out this request alone; what follows it stays for the next call.
                    buffer.remove(0, total);
                    return true;
                }
            }
            // Checked after reading, so bytes that came in just before the client closed still
            // count.
            if (socket.state() != QAbstractSocket::ConnectedState || waited.elapsed() > kLimitMs) break;
            // Short waits bring the loop back often enough to notice a close or the time limit.
            socket.waitForReadyRead(50);
        }
        // Hands over what did arrive and leaves the buffer empty.
        request = std::exchange(buffer, {});
        return false;
    }

    // Returns whether the exchange can go on. It is false after an endless write, after a close by
    // the script, and when the client has gone, and Run then skips the rest of the script.
    bool WriteAnswer(QTcpSocket& socket, const QList<Write>& writes) {
        for (const Write& w : writes) {
            // The stream lasts until the client closes or the time is up, so writes listed after
            // an endless one are not reached.
            if (w.endless) {
                Stream(socket, w);
                return false;
            }
            // The pause keeps this write apart from the one before, so the client meets the answer
            // in pieces.
            if (w.delayMs > 0) QThread::msleep(static_cast<unsigned long>(w.delayMs));
            socket.write(w.bytes);
            // write() merely queues the bytes, and no event loop runs here to send them. The loop
            // pushes them out and ends when the queue is empty or a wait fails.
            while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(1000)) {
            }
            if (w.close) {
                socket.disconnectFromHost();
                // disconnectFromHost may already have finished when nothing was queued, and
                // waiting makes sense only for a socket that is not yet unconnected.
                if (socket.state() != QAbstractSocket::UnconnectedState) socket.waitForDisconnected(1000);
                return false;
            }
            if (socket.state() != QAbstractSocket::ConnectedState) return false;
        }
        return true;
    }

    // Writes w.bytes until the client closes, or for at most kLimitMs.
    void Stream(QTcpSocket& socket, const Write& w) {
        QElapsedTimer streaming;
        streaming.start();
        qint64 written = 0;
        // The time limit ends the stream even if the client keeps the connection open without
        // reading.
        while (socket.state() == QAbstractSocket::ConnectedState && streaming.elapsed() < kLimitMs) {
            if (w.delayMs > 0) QThread::msleep(static_cast<unsigned long>(w.delayMs));
            written += socket.write(w.bytes);
            // When the client stops reading, the system buffers fill up and this wait fails after
            // 200 ms, so the outer loop gets to check the connection and the clock again.
            while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(200)) {
            }
        }
        // Bytes still queued in the socket were not sent and are taken off. Bytes in system
        // buffers do count, which is why endlessAnswers allows a margin above the bound.
        streamedBytes += written - socket.bytesToWrite();
    }

    QList<Script> scripts_;
    // Started in the constructor body, when scripts_ already has its value.
    std::thread thread_;
    quint16 port_ = 0;
};

// The GUI thread here is the one the application object belongs to, so an application must exist
// before this is called.
bool OnGuiThread() {
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

// Records the log and counts calls that arrive off the GUI thread.
class GuiThreadHost : public RecordingHost {
public:
    // Counts first, then records as usual, so a call from the wrong thread shows in offGuiThread
    // without changing the log. The plain int is enough because tests read it after Load has
    // returned and the helper thread has ended.
    void AddLog(const QString& category, const QString& text) override {
        if (!OnGuiThread()) ++offGuiThread;
        RecordingHost::AddLog(category, text);
    }
    int offGuiThread = 0;
};

// Records message boxes instead of showing them; installed for its lifetime.
class RecordingDialogs : public Platform::DialogPresenter {
public:
    RecordingDialogs() { Platform::SetDialogs(this); }
    // Takes the presenter out again, so that no pointer to a destroyed object stays installed for
    // the next test.
    ~RecordingDialogs() override { Platform::SetDialogs(nullptr); }
    void ShowMessage(const QString& title, const QString& text, Platform::DialogIcon icon) override {
        if (!OnGuiThread()) ++offGuiThread;
        messages << title + u'|' + text;
        icons << icon;
    }
    // Answers no without asking. The question goes into messages too, so a test that expects no
    // message also fails on an unexpected question.
    bool AskYesNo(const QString&, const QString& text) override {
        messages << QStringLiteral("question|") + text;
        return false;
    }
    QStringList messages;
    QList<Platform::DialogIcon> icons;
    int offGuiThread = 0;
};

// The stand-in server in a working folder; stopped when it goes away.
struct StandIn {
    explicit StandIn(const QString& workingDir) : port(LaunchStandIn(process, {}, workingDir)) {}
    ~StandIn() {
        // kill() just asks for the end; waiting makes sure that the process is gone before a
        // folder declared ahead of this object is removed.
        process.kill();
        process.waitForFinished();
    }
    // Must stay above port: members are initialised in this order, and the initialiser of port
    // starts this process.
    QProcess process;
    quint16 port;  // 0 when it did not start
};

// A worker pointed at a port, with a recording window and recorded message boxes.
struct Loader {
    // Sets the worker up for quick tests: no pause during the load, and a read time-out that tests
    // of silent peers shorten, since those run into it in full.
    explicit Loader(quint16 port, int readTimeoutMs = 5000) : worker(QStringLiteral("127.0.0.1"), port) {
        worker.SetHost(&host);
        worker.LoadPauseMs = 0;
        worker.ReadTimeoutMs = readTimeoutMs;
    }

    // Loads on this thread, or on a helper thread while this one runs its event loop, as the
    // application does.
    bool Load(const QStringList& lines, bool onHelperThread = false, bool retryWhileRefused = false) {
        if (!onHelperThread) return worker.load_model(lines, retryWhileRefused);
        // Atomic because the helper thread writes it and this thread reads it.
        std::atomic<bool> loaded = false;
        // The lambda refers to locals of this function, so the function must not return before the
        // thread has ended.
        std::unique_ptr<QThread> helper(
            QThread::create([&] { loaded = worker.load_model(lines, retryWhileRefused); }));
        helper->start();
        // qWait runs the event loop, through which calls from the helper thread can reach the GUI
        // thread; a plain wait() at this point would leave them undelivered. After 60 s the loop
        // gives up and wait() takes over.
        QElapsedTimer waited;
        waited.start();
        while (!helper->isFinished() && waited.elapsed() < 60000) QTest::qWait(5);
        // Makes sure that the thread is finished before loaded is read and the QThread object is
        // deleted, which must not happen while it runs.
        helper->wait();
        return loaded;
    }

    QStringList StateIds() const {
        QStringList ids;
        // Stops at RoleCount, so the unused rest of the role table does not show up in
        // comparisons.
        for (int j = 0; j < worker.RoleCount; ++j) ids << worker.Roles[static_cast<size_t>(j)].StateId;
        return ids;
    }

    GuiThreadHost host;
    RecordingDialogs dialogs;
    LLMInferenceWrapper worker;
};

// Log lines with the request and answer texts cut to their leading words.
QStringList Outline(const QStringList& logs) {
    // These three kinds of line carry whole requests or answers. "ModelLoad Status HTTP/1.1 200
    // OK" is cut to "ModelLoad Status", while a line with none of these beginnings is kept whole,
    // so rows can spell it out.
    static const QString prefixes[] = {QStringLiteral("SendGenerateRequest to Localhost"),
                                       QStringLiteral("ModelLoad Status"), QStringLiteral("Get Model Info")};
    QStringList out;
    for (const QString& line : logs) {
        QString shown = line;
        for (const QString& prefix : prefixes)
            if (line.startsWith(prefix)) shown = prefix;
        out << shown;
    }
    return out;
}

QString SetUuid(int index, const QString& id, const QString& name) {
    // index is the position in the server's listing, not the role's. The two-argument arg() fills
    // both remaining places at once, so a percent sign in an id is not taken for a place marker.
    return QStringLiteral("Set UUID state[%1] - id: %2, name: %3").arg(index).arg(id, name);
}

// Lets the system choose a port, then gives it up, so a connection to it is refused as long as
// nothing listens there.
quint16 UnusedPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();  // closed again when probe goes away
}

using Script = ScriptedPeer::Script;
using Write = ScriptedPeer::Write;

}  // namespace

// QTest columns find their types through the meta-type system, so the types used in addColumn and
// QFETCH below are declared to it here, at global scope.
Q_DECLARE_METATYPE(ScriptedPeer::Write)
Q_DECLARE_METATYPE(ScriptedPeer::Script)
Q_DECLARE_METATYPE(ModelLoader::RoleLine::Kind)
Q_DECLARE_METATYPE(ModelLoader::StateListing::Status)

class TestModelLoad : public QObject {
    Q_OBJECT

private slots:
    // --- role lines ---

    void splitRoleFields_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QStringList>("fields");
        // The rows fix two rules: one empty field at the end is dropped, and at most five fields
        // are returned.
        QTest::newRow("five fields") << "a,b,c,5,e" << QStringList{"a", "b", "c", "5", "e"};
        QTest::newRow("trailing comma dropped") << "a,b,c,5," << QStringList{"a", "b", "c", "5"};
        // The line splits into six pieces, the last two empty. One of them goes, and the other
        // stays as an empty fifth field.
        QTest::newRow("only one trailing empty field dropped")
            << "a,b,c,5,," << QStringList{"a", "b", "c", "5", ""};
        QTest::newRow("empty inner fields kept") << "a,,c,,e" << QStringList{"a", "", "c", "", "e"};
        QTest::newRow("six fields give five") << "a,b,c,5,e,f" << QStringList{"a", "b", "c", "5", "e"};
        // Blanks belong to the field, so a state file written with a blank at its end will not
        // match a listed name without one.
        QTest::newRow("blanks kept") << " a , b" << QStringList{" a ", " b"};
        // An empty line splits into one empty piece, which is dropped; a lone comma gives two, of
        // which one is left.
        QTest::newRow("empty line") << "" << QStringList{};
        QTest::newRow("lone comma") << "," << QStringList{""};
    }

    void splitRoleFields() {
        QFETCH(QString, line);
        QFETCH(QStringList, fields);
        QCOMPARE(ModelLoader::SplitRoleFields(line), fields);
    }

    void parseRoleLine_data() {
        using Kind = ModelLoader::RoleLine::Kind;
        QTest::addColumn<QString>("line");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QStringList>("texts");  // display name, model, state, user prefix
        QTest::addColumn<int>("historyLimit");
        // A fifth field becomes the user prefix with a line feed added: "User" turns into
        // "User\n".
        QTest::newRow("with prefix") << "ねこ,m.st,s.state,10,User" << Kind::Role
                                     << QStringList{"ねこ", "m.st", "s.state", "User\n"} << 10;
        // A negative limit is accepted. With no fifth field the prefix stays empty and does not
        // become a lone line feed.
        QTest::newRow("without prefix") << "a,m,s,-1" << Kind::Role << QStringList{"a", "m", "s", ""} << -1;
        // The second comma at the end is what makes the fifth field exist. "a,m,s,3," would lose
        // its empty field and count as a line without a prefix.
        QTest::newRow("empty fifth field is a prefix")
            << "a,m,s,3,," << Kind::Role << QStringList{"a", "m", "s", "\n"} << 3;
        QTest::newRow("three fields") << "a,m,s" << Kind::TooFewFields << QStringList{"", "", "", ""} << 0;
        // The comma adds an empty fourth field that is dropped again, so this is a short line and
        // not one with a bad limit.
        QTest::newRow("three fields and a comma")
            << "a,m,s," << Kind::TooFewFields << QStringList{"", "", "", ""} << 0;
        QTest::newRow("limit is a word")
            << "a,m,s,ten" << Kind::BadHistoryLimit << QStringList{"", "", "", ""} << 0;
        // Five fields are there, so the line is long enough; it is the empty fourth one that
        // cannot be read as a number.
        QTest::newRow("limit is empty")
            << "a,m,s,,x" << Kind::BadHistoryLimit << QStringList{"", "", "", ""} << 0;
        QTest::newRow("limit with fraction")
            << "a,m,s,1.5" << Kind::BadHistoryLimit << QStringList{"", "", "", ""} << 0;
        // The limit is read as a decimal number, so the hexadecimal form is refused.
        QTest::newRow("limit in hex")
            << "a,m,s,0x10" << Kind::BadHistoryLimit << QStringList{"", "", "", ""} << 0;
    }

    void parseRoleLine() {
        using Kind = ModelLoader::RoleLine::Kind;
        QFETCH(QString, line);
        QFETCH(Kind, kind);
        QFETCH(QStringList, texts);
        QFETCH(int, historyLimit);
        const ModelLoader::RoleLine parsed = ModelLoader::ParseRoleLine(line);
        QCOMPARE(parsed.kind, kind);
        const RoleEntry& r = parsed.role;
        // Compared as one list, which for a rejected line shows that all four texts stayed empty
        // and no half-read role is handed out.
        QCOMPARE((QStringList{r.DisplayName, r.ModelFile, r.StateFile, r.UserPrefix}), texts);
        QCOMPARE(r.HistoryLimit, historyLimit);
        // The id comes from the server's listing after the load, so a parsed line must leave it
        // empty.
        QVERIFY(r.StateId.isEmpty());
    }

    // --- request texts ---

    void loadBody_data() {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QStringList>("states");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("two roles")
            << "rwkv-7.st" << QStringList{"ねこ.state", "b.state"}
            << QByteArray(
                   R"({"model_path":"rwkv-7.st","adapter":{"Manual":0},"quant_type":"NF4","quant":64,)"
                   R"("turbo":true,"token_chunk_size":8,"max_batch":16,)"
                   R"("tokenizer_path":"assets/tokenizer/rwkv_vocab_v20230424.json","embed_device":"Cpu",)"
                   R"("precision":"Fp16","lora":[],"state":[{"path":"ねこ.state"},{"path":"b.state"}]})");
        // Without a model or states the body keeps all its members. designTimeLinesOnly sees this
        // same body on the wire.
        QTest::newRow("no roles") << "" << QStringList{}
                                  << QByteArray(
                                         R"({"model_path":"","adapter":{"Manual":0},"quant_type":"NF4",)"
                                         R"("quant":64,"turbo":true,"token_chunk_size":8,"max_batch":16,)"
                                         R"("tokenizer_path":"assets/tokenizer/rwkv_vocab_v20230424.json",)"
                                         R"("embed_device":"Cpu","precision":"Fp16","lora":[],"state":[]})");
        // The file name m"1\x.st has to appear as m\"1\\x.st in the JSON. LoadBody does no
        // escaping, so the expected text is written in escaped form.
        QTest::newRow("names are escaped")
            << "m\"1\\x.st" << QStringList{"a\"b.state", "c\\d"}
            << LoadBody("m\\\"1\\\\x.st", "{\"path\":\"a\\\"b.state\"},{\"path\":\"c\\\\d\"}");
    }

    void loadBody() {
        QFETCH(QString, model);
        QFETCH(QStringList, states);
        QFETCH(QByteArray, body);
        QCOMPARE(ModelLoader::BuildLoadBody(model, states).toUtf8(), body);
    }

    void requestTexts() {
        // The length is just a number to this function, so 1234 needs no body. The text ends with
        // the empty line, and the body can follow directly.
        QCOMPARE(ModelLoader::LoadRequestText(1234).toLatin1(),
                 kLoadHeadWithoutLength + "Content-Length: 1234\r\n\r\n");
        QCOMPARE(ModelLoader::InfoRequestText().toLatin1(), kInfoRequest);
    }

    // --- state listing ---

    void stateListing_data() {
        using Status = ModelLoader::StateListing::Status;
        QTest::addColumn<QString>("json");
        QTest::addColumn<Status>("status");
        QTest::addColumn<QStringList>("items");  // index|id|name
        const QString reload = QStringLiteral(R"("reload":{"model_path":"m"})");
        // Members may come in either order within an entry, and index is the entry's place in the
        // array. "internal" is still listed here; it is left out later, when ids are given to
        // roles.
        QTest::newRow("entries in order, internal included")
            << "{" + reload + R"(,"states":[{"id":"u1","name":"a"},{"name":"internal","id":"u2"}]})"
            << Status::Complete << QStringList{"0|u1|a", "1|u2|internal"};
        QTest::newRow("no states") << "{" + reload + R"(,"states":[]})" << Status::Complete << QStringList{};
        // Numbers turn into their plain text: 42 stays "42" without a fraction, 1.5 stays "1.5",
        // and a number is accepted as a name too.
        QTest::newRow("number ids") << "{" + reload +
                                           R"(,"states":[{"id":42,"name":"a"},{"id":1.5,"name":7}]})"
                                    << Status::Complete << QStringList{"0|42|a", "1|1.5|7"};
        // true becomes "true" and null an empty text, while arrays and objects are written as
        // compact JSON. None of these makes the entry invalid.
        QTest::newRow("other member types")
            << "{" + reload + R"(,"states":[{"id":true,"name":null},{"id":["x"],"name":{"k":1}}]})"
            << Status::Complete << QStringList{"0|true|", R"(1|["x"]|{"k":1})"};
        QTest::newRow("not JSON") << "<html>" << Status::NotJson << QStringList{};
        QTest::newRow("empty text") << "" << Status::NotJson << QStringList{};
        // Text that does not parse is NotJson. The difference from BadShape matters to load_model:
        // NotJson shows a message and the load still succeeds, BadShape gives the load up.
        QTest::newRow("cut short") << "{" + reload + R"(,"states":[{"id":"u1")" << Status::NotJson
                                   << QStringList{};
        // Valid JSON from here on, but not in the expected form: an object with reload.model_path
        // and an array of states.
        QTest::newRow("top level is an array") << "[]" << Status::BadShape << QStringList{};
        QTest::newRow("no reload") << R"({"states":[{"id":"u1","name":"a"}]})" << Status::BadShape
                                   << QStringList{};
        QTest::newRow("reload is text")
            << R"({"reload":"m","states":[]})" << Status::BadShape << QStringList{};
        QTest::newRow("reload without model_path")
            << R"({"reload":{},"states":[]})" << Status::BadShape << QStringList{};
        QTest::newRow("no states member") << "{" + reload + "}" << Status::BadShape << QStringList{};
        QTest::newRow("states is an object")
            << "{" + reload + R"(,"states":{"id":"u1","name":"a"}})" << Status::BadShape << QStringList{};
        // Reading stops at the first bad entry. The one before it is kept and the good one after
        // it is not, which is why u3 is not expected.
        QTest::newRow("entry without id after a good one")
            << "{" + reload + R"(,"states":[{"id":"u1","name":"a"},{"name":"b"},{"id":"u3","name":"c"}]})"
            << Status::BadShape << QStringList{"0|u1|a"};
        QTest::newRow("entry without name")
            << "{" + reload + R"(,"states":[{"id":"u1"}]})" << Status::BadShape << QStringList{};
        QTest::newRow("entry is text")
            << "{" + reload + R"(,"states":["a"]})" << Status::BadShape << QStringList{};
    }

    void stateListing() {
        using Status = ModelLoader::StateListing::Status;
        QFETCH(QString, json);
        QFETCH(Status, status);
        QFETCH(QStringList, items);
        // On BadShape the items read so far are part of the result, so status and items are
        // checked separately.
        const ModelLoader::StateListing listing = ModelLoader::ReadStateListing(json);
        QCOMPARE(listing.status, status);
        QStringList got;
        for (const ModelLoader::StateItem& item : listing.items)
            got << QString::number(item.index) + u'|' + item.id + u'|' + item.name;
        QCOMPARE(got, items);
    }

    // --- the exchange against a scripted peer ---

    void exchangeBytesAndLog_data() {
        QTest::addColumn<bool>("onHelperThread");
        // Both rows run the same checks, so the log and the message boxes must behave alike
        // whether or not load_model runs on the GUI thread.
        QTest::newRow("on the GUI thread") << false;
        QTest::newRow("on a helper thread") << true;
    }

    void exchangeBytesAndLog() {
        QFETCH(bool, onHelperThread);
        const QByteArray listing = Listing({{"id-a", "ねこ.state"}, {"id-b", "b.state"}});
        ScriptedPeer peer({ScriptedPeer::Answering(listing)});
        Loader l(peer.Port());
        // Not zero, so that the pause inside the load is gone through here as well.
        l.worker.LoadPauseMs = 10;
        // The second role names other.st, yet the body expected below carries rwkv.st: the model
        // comes from the first role, and the second role's model file is just stored.
        const QStringList lines{QStringLiteral("ねこ,rwkv.st,ねこ.state,10,User"),
                                QStringLiteral("いぬ,other.st,b.state,-1")};
        QVERIFY(l.Load(lines, onHelperThread));
        // Must come before the records are read, since the peer's thread may still be adding to
        // them.
        peer.Finish();

        const QByteArray body = LoadBody("rwkv.st", R"({"path":"ねこ.state"},{"path":"b.state"})");
        QCOMPARE(peer.loadRequests, QByteArrayList{LoadRequest(body)});
        QCOMPARE(peer.infoRequests, QByteArrayList{kInfoRequest});

        // The whole log of a good load in order: the request, the load status, the listing, then
        // one line per id given to a role.
        QCOMPARE(l.host.logs, (QStringList{QStringLiteral("SendGenerateRequest to Localhost ") +
                                               QString::fromUtf8(LoadRequest(body)),
                                           QStringLiteral("ModelLoad Status ") + kLoadOkStatus,
                                           QStringLiteral("Get Model Info ") + QString::fromUtf8(listing),
                                           SetUuid(0, "id-a", QStringLiteral("ねこ.state")),
                                           SetUuid(1, "id-b", "b.state")}));
        QCOMPARE(l.host.categories, QStringList(5, QStringLiteral("LLM")));
        // In the helper thread row this shows that log calls were carried over to the GUI thread.
        QCOMPARE(l.host.offGuiThread, 0);
        QVERIFY(l.dialogs.messages.isEmpty());

        QCOMPARE(l.worker.RoleCount, 2);
        const RoleEntry& cat = l.worker.Roles[0];
        QCOMPARE((QStringList{cat.DisplayName, cat.ModelFile, cat.StateFile, cat.StateId, cat.UserPrefix}),
                 (QStringList{"ねこ", "rwkv.st", "ねこ.state", "id-a", "User\n"}));
        QCOMPARE(cat.HistoryLimit, 10);
        const RoleEntry& dog = l.worker.Roles[1];
        QCOMPARE((QStringList{dog.DisplayName, dog.ModelFile, dog.StateFile, dog.StateId, dog.UserPrefix}),
                 (QStringList{"いぬ", "other.st", "b.state", "id-b", ""}));
        QCOMPARE(dog.HistoryLimit, -1);
        // After the load the current id is that of role 0, here the first line.
        QCOMPARE(l.worker.CurrentStateId, QStringLiteral("id-a"));
    }

    // The bundled server names what answers the chats in its info answer; the log says it, and
    // an answer without it (another server) logs nothing more.
    void serverMode_data() {
        QTest::addColumn<QByteArray>("mode");  // the info answer's "mode" member, or nothing
        QTest::addColumn<QString>("line");
        QTest::newRow("canned")
            << QByteArray(R"({"kind":"canned"})")
            << QStringLiteral(
                   "Server mode: canned replies (sample answers of the bundled test server; "
                   "the README's \"Talking with a real model\" tells how to use a real one)");
        QTest::newRow("engine") << QByteArray(R"({"kind":"engine","model":"RWKV-x060.st"})")
                                << QStringLiteral("Server mode: engine, model RWKV-x060.st");
        QTest::newRow("forward") << QByteArray(R"({"kind":"forward","host":"127.0.0.1:8080"})")
                                 << QStringLiteral("Server mode: forwarding to 127.0.0.1:8080");
        // This row and the two after it expect no mode line. A mode that is absent, unknown or not
        // an object is passed over and does not harm the load.
        QTest::newRow("absent") << QByteArray() << QString();
        QTest::newRow("unknown kind") << QByteArray(R"({"kind":"oracle"})") << QString();
        QTest::newRow("not an object") << QByteArray(R"("canned")") << QString();
    }

    void serverMode() {
        QFETCH(QByteArray, mode);
        QFETCH(QString, line);
        QByteArray listing = Listing({{"u1", "a.state"}});
        // The position size() - 1 is that of the closing brace, so the member lands inside the
        // outer object, behind the states array.
        if (!mode.isEmpty()) listing.insert(listing.size() - 1, R"(,"mode":)" + mode);
        ScriptedPeer peer({ScriptedPeer::Answering(listing)});
        Loader l(peer.Port());
        QVERIFY(l.Load({QStringLiteral("a,rwkv.st,a.state,-1")}, false));
        peer.Finish();
        QStringList expected{QStringLiteral("SendGenerateRequest to Localhost"),
                             QStringLiteral("ModelLoad Status"), QStringLiteral("Get Model Info")};
        // The mode line stands between the listing and the first id line, so it is added before
        // SetUuid.
        if (!line.isEmpty()) expected << line;
        expected << SetUuid(0, "u1", "a.state");
        QCOMPARE(Outline(l.host.logs), expected);
        QCOMPARE(l.worker.Roles[0].StateId, QStringLiteral("u1"));
    }

    void stateAssignment_data() {
        QTest::addColumn<QStringList>("stateFiles");  // one role each
        QTest::addColumn<QByteArray>("listing");
        QTest::addColumn<QStringList>("stateIds");
        QTest::addColumn<QStringList>("assignLogs");
        // One entry serves both roles. The two log lines are equal because the index in them is
        // the entry's, 0 both times.
        QTest::newRow("two roles on one state file")
            << QStringList{"s.state", "s.state"} << Listing({{"u1", "s.state"}}) << QStringList{"u1", "u1"}
            << QStringList{SetUuid(0, "u1", "s.state"), SetUuid(0, "u1", "s.state")};
        // A role may name "internal", and the server lists it, but the role's id stays empty. The
        // other entry keeps its place in the listing, so its line says 1.
        QTest::newRow("internal is never assigned")
            << QStringList{"internal", "b.state"} << Listing({{"i0", "internal"}, {"u1", "b.state"}})
            << QStringList{"", "u1"} << QStringList{SetUuid(1, "u1", "b.state")};
        // A role whose state file is not listed does not make the load fail; it is left without an
        // id.
        QTest::newRow("unlisted state keeps an empty id")
            << QStringList{"a.state", "x.state"} << Listing({{"u1", "a.state"}}) << QStringList{"u1", ""}
            << QStringList{SetUuid(0, "u1", "a.state")};
        // Neither a different case nor a blank at the end is forgiven, so no role gets an id and
        // no line is logged.
        QTest::newRow("names match exactly")
            << QStringList{"A.state", "a.state "} << Listing({{"u1", "a.state"}}) << QStringList{"", ""}
            << QStringList{};
        // Entries are worked through in order, so u1 is set and logged first and then replaced by
        // u2.
        QTest::newRow("later entry wins")
            << QStringList{"a.state"} << Listing({{"u1", "a.state"}, {"u2", "a.state"}}) << QStringList{"u2"}
            << QStringList{SetUuid(0, "u1", "a.state"), SetUuid(1, "u2", "a.state")};
        QTest::newRow("number id")
            << QStringList{"a.state"}
            << QByteArray(R"({"reload":{"model_path":"m"},"states":[{"id":42,"name":"a.state"}]})")
            << QStringList{"42"} << QStringList{SetUuid(0, "42", "a.state")};
    }

    void stateAssignment() {
        QFETCH(QStringList, stateFiles);
        QFETCH(QByteArray, listing);
        QFETCH(QStringList, stateIds);
        QFETCH(QStringList, assignLogs);
        ScriptedPeer peer({ScriptedPeer::Answering(listing)});
        Loader l(peer.Port());
        QStringList lines;
        for (const QString& file : stateFiles)
            lines << QStringLiteral("r,m.st,") + file + QStringLiteral(",5");
        QVERIFY(l.Load(lines));
        QCOMPARE(l.StateIds(), stateIds);
        // Skips the request, status and listing lines, which come before the id lines.
        QCOMPARE(l.host.logs.mid(3), assignLogs);
        // Role 0 decides even when its own id is empty, as in the "internal" row.
        QCOMPARE(l.worker.CurrentStateId, stateIds[0]);
    }

    void secondLoadAppends() {
        // Two scripts, because each load makes its own connection.
        ScriptedPeer peer({ScriptedPeer::Answering(Listing({{"old-1", "s1.state"}, {"old-2", "s2.state"}})),
                           ScriptedPeer::Answering(Listing({{"new-1", "s1.state"}, {"new-3", "s3.state"}}))});
        Loader l(peer.Port());
        QVERIFY(l.Load({"A,m1.st,s1.state,1", "B,m1.st,s2.state,1"}));
        QCOMPARE(l.worker.CurrentStateId, QStringLiteral("old-1"));
        QVERIFY(l.Load({"C,m2.st,s3.state,1", "D,m2.st,s1.state,1"}));
        peer.Finish();

        QCOMPARE(peer.loadRequests.size(), 2);
        // The second request lists just the newly added states, but its model is still m1.st: it
        // comes from role 0 of the whole table, not from the first new line.
        QCOMPARE(peer.loadRequests[1],
                 LoadRequest(LoadBody("m1.st", R"({"path":"s3.state"},{"path":"s1.state"})")));
        QCOMPARE(l.worker.RoleCount, 4);
        QCOMPARE(l.worker.Roles[2].DisplayName, QStringLiteral("C"));
        // The new listing is matched against all four roles. A and D share s1.state and both get
        // new-1, C gets new-3, and B's s2.state is no longer listed, so it keeps old-2.
        QCOMPARE(l.StateIds(), (QStringList{"new-1", "old-2", "new-3", "new-1"}));
        QCOMPARE(l.worker.CurrentStateId, QStringLiteral("new-1"));
    }

    void serverNotRunning() {
        Loader l(UnusedPort());
        // Values set beforehand show that a refused connection leaves the role table and the
        // current id as they were.
        l.worker.Roles[0].StateId = QStringLiteral("kept");
        l.worker.RoleCount = 1;
        l.worker.CurrentStateId = QStringLiteral("current");
        QVERIFY(!l.Load({"A,m.st,a.state,1", "B,m.st,b.state,1"}));
        QVERIFY(l.host.logs.isEmpty());
        QVERIFY(l.dialogs.messages.isEmpty());
        // Still 1: the connection comes before the role lines are taken in, so neither line was
        // added.
        QCOMPARE(l.worker.RoleCount, 1);
        QVERIFY(l.worker.Roles[1].DisplayName.isEmpty());
        QCOMPARE(l.worker.Roles[0].StateId, QStringLiteral("kept"));
        QCOMPARE(l.worker.CurrentStateId, QStringLiteral("current"));
    }

    // Loads that are given up: no log line of their own, no message, CurrentStateId unchanged.
    void failures_data() {
        QTest::addColumn<Script>("script");
        QTest::addColumn<QStringList>("outline");  // the log
        QTest::addColumn<QStringList>("stateIds");
        // The three lists build on one another and tell how far a load got: request sent, load
        // answer accepted, listing received.
        const QStringList sent{"SendGenerateRequest to Localhost"};
        const QStringList answered = sent + QStringList{"ModelLoad Status"};
        const QStringList listed = answered + QStringList{"Get Model Info"};
        const QByteArray listing = Listing({{"u1", "a.state"}, {"u2", "b.state"}});
        // Given to rows that fail in the load answer as well. The client closes before asking for
        // it, so it is not sent.
        const QList<Write> infoOk{Write{InfoAnswer(listing)}};

        // The status line holds no "OK", so the loader keeps reading until the read time-out.
        QTest::newRow("load answer without OK")
            << Script{{Write{"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"}}, infoOk}
            << sent << QStringList{"", ""};
        // "OK" alone is not enough: without the empty line the answer has not ended, and the wait
        // runs into the time-out.
        QTest::newRow("OK but no empty line")
            << Script{{Write{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"}}, infoOk} << sent
            << QStringList{"", ""};
        QTest::newRow("closed inside the load answer")
            << Script{{Write{"HTTP/1.1 200 OK\r\n", 0, true}}, infoOk} << sent << QStringList{"", ""};
        // The peer keeps the connection open and says nothing, so the read time-out has to end
        // this load, not a close.
        QTest::newRow("no info answer") << Script{{Write{kLoadOk}}, {}} << answered << QStringList{"", ""};
        QTest::newRow("closed inside the info head")
            << Script{{Write{kLoadOk}}, {Write{"HTTP/1.1 200 OK\r\nContent-Le", 0, true}}} << answered
            << QStringList{"", ""};
        QTest::newRow("listing without states")
            << Script{{Write{kLoadOk}}, {Write{InfoAnswer(R"({"reload":{"model_path":"m"}})")}}} << listed
            << QStringList{"", ""};
        QTest::newRow("listing is an array")
            << Script{{Write{kLoadOk}}, {Write{InfoAnswer("[1,2]")}}} << listed << QStringList{"", ""};
        // Ids are given out before the bad entry fails the load, so the first role keeps u1.
        // CurrentStateId is still not touched.
        QTest::newRow("bad entry after a good one keeps the first id")
            << Script{{Write{kLoadOk}},
                      {Write{InfoAnswer(
                          R"({"reload":{"model_path":"m"},"states":[{"id":"u1","name":"a.state"},{"name":"b.state"}]})")}}}
            << listed + QStringList{SetUuid(0, "u1", "a.state")} << QStringList{"u1", ""};
    }

    void failures() {
        QFETCH(Script, script);
        QFETCH(QStringList, outline);
        QFETCH(QStringList, stateIds);
        ScriptedPeer peer({script});
        // The short time-out keeps the silent rows quick, since those wait for all of it.
        Loader l(peer.Port(), 300);
        l.worker.CurrentStateId = QStringLiteral("before");
        QVERIFY(!l.Load({"A,m.st,a.state,1", "B,m.st,b.state,1"}));
        QCOMPARE(Outline(l.host.logs), outline);
        QVERIFY(l.dialogs.messages.isEmpty());
        QCOMPARE(l.StateIds(), stateIds);
        QCOMPARE(l.worker.CurrentStateId, QStringLiteral("before"));
    }

    void historyLimitNotANumber() {
        ScriptedPeer peer({ScriptedPeer::Answering(Listing({{"u1", "a.state"}}))});
        Loader l(peer.Port());
        l.worker.CurrentStateId = QStringLiteral("before");
        // Lines are taken in one by one: A is added, B's limit stops the load, and C is not looked
        // at. A stays in the table although the load failed.
        QVERIFY(!l.Load({"A,m.st,a.state,1", "B,m.st,b.state,many", "C,m.st,c.state,1"}));
        peer.Finish();
        // One empty record: the connection was made, then closed before any request went out.
        QCOMPARE(peer.loadRequests, QByteArrayList{QByteArray()});  // connected, nothing sent
        QVERIFY(l.host.logs.isEmpty());
        QCOMPARE(l.worker.RoleCount, 1);
        QCOMPARE(l.worker.Roles[0].DisplayName, QStringLiteral("A"));
        QVERIFY(l.worker.Roles[1].DisplayName.isEmpty());
        QCOMPARE(l.worker.CurrentStateId, QStringLiteral("before"));
    }

    // A listing that is no JSON: one message box, and the load still ends with role 0's id.
    void listingNotJson_data() {
        QTest::addColumn<QList<Write>>("infoAnswer");
        QTest::addColumn<QString>("body");  // as logged
        QTest::addColumn<bool>("onHelperThread");
        // Without Content-Length the loader cannot know how long the body is, so just the bytes
        // that came along with the head count.
        const QByteArray headNoLength = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
        const QList<Write> html{Write{InfoAnswer("<html>busy</html>")}};
        QTest::newRow("HTML page") << html << QStringLiteral("<html>busy</html>") << false;
        QTest::newRow("HTML page, loaded on a helper thread")
            << html << QStringLiteral("<html>busy</html>") << true;
        // No text at all is not JSON either, so an empty body takes the same path as the HTML
        // page.
        QTest::newRow("empty body") << QList<Write>{Write{InfoAnswer("")}} << QString() << false;
        // The good listing comes a second after the head. By then the body has been taken as
        // empty, and the load ends with the message.
        QTest::newRow("late body without Content-Length is not waited for")
            << QList<Write>{Write{headNoLength}, Write{Listing({{"u1", "a.state"}}), 1000}} << QString()
            << false;
    }

    void listingNotJson() {
        QFETCH(QList<Write>, infoAnswer);
        QFETCH(QString, body);
        QFETCH(bool, onHelperThread);
        ScriptedPeer peer({Script{{Write{kLoadOk}}, infoAnswer}});
        Loader l(peer.Port());
        // Role 0 has an id from earlier, and the new line becomes role 1. The current id at the
        // end can then be told apart from its old value "before" and from the new role's empty id.
        l.worker.Roles[0].StateFile = QStringLiteral("a.state");
        l.worker.Roles[0].StateId = QStringLiteral("role0-id");
        l.worker.RoleCount = 1;
        l.worker.CurrentStateId = QStringLiteral("before");
        QVERIFY(l.Load({"B,m.st,a.state,1"}, onHelperThread));
        QCOMPARE(l.dialogs.offGuiThread, 0);
        // One message, titled with the application name. It would be listed twice if the failure
        // were reported more than once.
        QCOMPARE(l.dialogs.messages, QStringList{QCoreApplication::applicationName() + u'|' + kParseFailed});
        QCOMPARE(l.dialogs.icons, QList<Platform::DialogIcon>{Platform::DialogIcon::Information});
        QCOMPARE(Outline(l.host.logs),
                 (QStringList{"SendGenerateRequest to Localhost", "ModelLoad Status", "Get Model Info"}));
        QCOMPARE(l.host.logs.last(), QStringLiteral("Get Model Info ") + body);
        // The unreadable listing gives out no ids: role 0 keeps its old one and the new role has
        // none.
        QCOMPARE(l.StateIds(), (QStringList{"role0-id", ""}));
        QCOMPARE(l.worker.CurrentStateId, QStringLiteral("role0-id"));
    }

    // How the answers are read off the connection.
    void answerReading_data() {
        QTest::addColumn<Script>("script");
        const QByteArray json = Listing({{"u1", "a.state"}});
        const QByteArray length = QByteArray::number(json.size());
        const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
        // The first write carries 20 bytes of the body. Content-Length tells the loader to wait
        // for the rest, which comes 200 ms later.
        QTest::newRow("body split across two writes")
            << Script{{Write{kLoadOk}},
                      {Write{head + "Content-Length: " + length + "\r\n\r\n" + json.left(20)},
                       Write{json.mid(20), 200}}};
        QTest::newRow("head and body in separate writes") << Script{
            {Write{kLoadOk}}, {Write{head + "Content-Length: " + length + "\r\n\r\n"}, Write{json, 200}}};
        // The name is in lower case and no blank follows the colon. If it were not recognised, the
        // body would end after its first 5 bytes and fail to parse.
        QTest::newRow("header name in lower case") << Script{
            {Write{kLoadOk}},
            {Write{head + "content-length:" + length + "\r\n\r\n" + json.left(5)}, Write{json.mid(5), 200}}};
        // Reading has to stop at Content-Length, because "trailing" behind the listing would make
        // the text invalid JSON.
        QTest::newRow("bytes past Content-Length are left") << Script{
            {Write{kLoadOk}}, {Write{head + "Content-Length: " + length + "\r\n\r\n" + json + "trailing"}}};
        QTest::newRow("no Content-Length, body in the same write")
            << Script{{Write{kLoadOk}}, {Write{head + "\r\n" + json}}};
        // The load answer is read up to its empty line, so its body stays in the connection. The
        // info head then starts with "doneHTTP/1.1 200 OK", which is accepted since the head is
        // read up to its own empty line.
        QTest::newRow("load answer body is read as info head")
            << Script{{Write{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone"}}, {Write{InfoAnswer(json)}}};
        // Line ends may be bare LF, and a line may come in two parts: "OK" is sent 100 ms before
        // the empty line that closes the answer.
        QTest::newRow("load answer in pieces, LF line ends")
            << Script{{Write{"HTTP/1.1 200 "}, Write{"OK\nServer: x\n", 100}, Write{"\n", 100}},
                      {Write{InfoAnswer(json)}}};
        // The lines are joined without a separator before "OK" is looked for, so "O" and "K" on
        // two lines still count.
        QTest::newRow("OK split across two lines")
            << Script{{Write{"HTTP/1.1 200 O\r\nK\r\n\r\n"}}, {Write{InfoAnswer(json)}}};
        // The empty line after "100 Continue" comes before any "OK", so reading goes on to the
        // real answer.
        QTest::newRow("interim answer without OK does not end the load answer") << Script{
            {Write{"HTTP/1.1 100 Continue\r\n\r\n"}, Write{kLoadOk, 100}}, {Write{InfoAnswer(json)}}};
    }

    void answerReading() {
        QFETCH(Script, script);
        ScriptedPeer peer({script});
        Loader l(peer.Port(), 2000);
        QVERIFY(l.Load({"A,m.st,a.state,1"}));
        // value(2) gives an empty string if the log is shorter, so a failed load shows as a
        // mismatch and does not stop the program.
        QCOMPARE(l.host.logs.value(2), QStringLiteral("Get Model Info ") + Listing({{"u1", "a.state"}}));
        QCOMPARE(l.worker.CurrentStateId, QStringLiteral("u1"));
        QVERIFY(l.dialogs.messages.isEmpty());
    }

    // A program on the port that streams without end: the load is given up at the size bound
    // or the time limit, says why, and goes on like any failed load.
    void endlessAnswers_data() {
        QTest::addColumn<Script>("script");
        QTest::addColumn<int>("limitMs");  // LoadAnswerLimitMs
        QTest::addColumn<QStringList>("outline");
        QTest::addColumn<bool>("overSize");  // the peer sent more than the bound
        // One line is 10 + 90 + 2 = 102 bytes and 640 of them make 65,280, so about 65 writes pass
        // 4 MiB.
        const QByteArray lines = ("X-Filler: " + QByteArray(90, 'a') + "\r\n").repeated(640);
        const QStringList sent{"SendGenerateRequest to Localhost"};
        const QStringList answered = sent + QStringList{"ModelLoad Status"};
        const QList<Write> infoOk{Write{InfoAnswer(Listing({{"u1", "a.state"}}))}};
        // With a time limit of 60 s the size bound has to be what ends this load.
        QTest::newRow("load answer: endless lines")
            << Script{{Write{"HTTP/1.1 200 OK\r\n"}, Write{lines, 0, false, true}}, infoOk} << 60000
            << sent + QStringList{"Model load given up: the load answer exceeded 4 MiB"} << true;
        // A line every 20 ms keeps the read time-out of 5 s from passing, so the limit on the
        // whole answer must step in after 500 ms. Little data is sent by then.
        QTest::newRow("load answer: an empty line every 20 ms, no OK")
            << Script{{Write{"HTTP/1.1 503 Busy\r\n"}, Write{"\r\n", 20, false, true}}, infoOk} << 500
            << sent + QStringList{"Model load given up: the load answer took longer than 0.5 s"} << false;
        // The size bound covers the head too: the empty line does not come, so the announced body
        // length plays no part.
        QTest::newRow("info answer: endless lines under a huge Content-Length")
            << Script{{Write{kLoadOk}},
                      {Write{"HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n"},
                       Write{lines, 0, false, true}}}
            << 60000 << answered + QStringList{"Model load given up: the info answer exceeded 4 MiB"} << true;
        // At one byte per 20 ms the announced body would take over half an hour, with each single
        // read well within its time-out.
        QTest::newRow("info answer: a body byte every 20 ms")
            << Script{{Write{kLoadOk}},
                      {Write{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{"},
                       Write{" ", 20, false, true}}}
            << 500 << answered + QStringList{"Model load given up: the info answer took longer than 0.5 s"}
            << false;
    }

    void endlessAnswers() {
        QFETCH(Script, script);
        QFETCH(int, limitMs);
        QFETCH(QStringList, outline);
        QFETCH(bool, overSize);
        ScriptedPeer peer({script});
        Loader l(peer.Port());
        l.worker.LoadAnswerLimitMs = limitMs;
        l.worker.CurrentStateId = QStringLiteral("before");
        QElapsedTimer took;
        took.start();
        // Runs on a helper thread, so the line that gives the reason has to be brought to the GUI
        // thread like the others.
        QVERIFY(!l.Load({"A,m.st,a.state,1"}, true));
        QVERIFY(took.elapsed() < 50000);  // it ends at all
        peer.Finish();

        QCOMPARE(Outline(l.host.logs), outline);
        QCOMPARE(l.host.categories, QStringList(outline.size(), QStringLiteral("LLM")));
        QCOMPARE(l.host.offGuiThread, 0);
        QVERIFY(l.dialogs.messages.isEmpty());
        // The role itself was added before the answer was read; it just has no id.
        QCOMPARE(l.StateIds(), QStringList{""});
        QCOMPARE(l.worker.CurrentStateId, QStringLiteral("before"));
        // The client stopped taking bytes soon after the bound: what the peer got rid of is the
        // bound plus what the system buffers hold, not what an unbounded read would take in.
        if (overSize) QVERIFY(peer.streamedBytes > ModelLoader::kMaxAnswerBytes);
        // The 64 MiB on top leave room for what the system buffers take in after the client has
        // stopped reading.
        QVERIFY2(peer.streamedBytes < ModelLoader::kMaxAnswerBytes + 64 * 1024 * 1024,
                 qPrintable(QString::number(peer.streamedBytes)));
    }

    void designTimeLinesOnly() {
        ScriptedPeer peer({ScriptedPeer::Answering(Listing({}))});
        Loader l(peer.Port());
        l.worker.CurrentStateId = QStringLiteral("before");
        // Both lines have three fields, the comma at the end adding none. Such lines are skipped
        // and the load goes on, unlike a line with a bad limit, which ends it.
        QVERIFY(l.Load({"ねこ,rwkv.st,neko.state", "いぬ,rwkv.st,inu.state,"}));
        peer.Finish();
        // No role was added, so model and state list are empty, yet the request is sent all the
        // same.
        QCOMPARE(peer.loadRequests, QByteArrayList{LoadRequest(LoadBody("", ""))});
        QCOMPARE(l.worker.RoleCount, 0);
        QVERIFY(l.worker.CurrentStateId.isEmpty());
        QVERIFY(l.dialogs.messages.isEmpty());
    }

    void roleTableLimit() {
        ScriptedPeer peer({ScriptedPeer::Answering(Listing({{"u0", "s0.state"}, {"u100", "s100.state"}}))});
        Loader l(peer.Port());
        QStringList lines;
        // Lines r0 to r102, three more than the table holds.
        for (int i = 0; i < 103; ++i) lines << QStringLiteral("r%1,m.st,s%1.state,1").arg(i);
        QVERIFY(l.Load(lines));
        peer.Finish();

        QCOMPARE(l.worker.RoleCount, LLMInferenceWrapper::kRoleSize);
        QCOMPARE(l.worker.Roles[99].StateFile, QStringLiteral("s99.state"));
        const QStringList refusals =
            l.host.logs.filter(QRegularExpression(QStringLiteral("^Role list longer than 100 roles")));
        // r100 is the first line that does not fit and the one that is logged. r101 and r102 add
        // no line of their own.
        QCOMPARE(refusals,
                 QStringList{"Role list longer than 100 roles: line skipped: r100,m.st,s100.state,1"});
        QCOMPARE(peer.loadRequests.size(), 1);
        // The request lists the 100 states that were kept, and the refused ones do not reach the
        // server.
        QCOMPARE(peer.loadRequests[0].count(R"({"path":)"), 100);
        QVERIFY(!peer.loadRequests[0].contains("s100.state"));
        QCOMPARE(l.worker.CurrentStateId, QStringLiteral("u0"));
        // The listing offers an id for s100.state, but no role in the table carries that file.
        QVERIFY(!l.StateIds().contains(QStringLiteral("u100")));
    }

    // --- against the stand-in server ---

    void standInLoad() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The files have to exist before the load, since the server answers a request that names
        // an absent one with status 500.
        QVERIFY(AddModelFiles(dir.path(), {"rwkv.st", "ねこ.state", "b.state"}));
        // Declared after the folder, so the server is stopped before the folder is removed.
        StandIn server(dir.path());
        QVERIFY(server.port != 0);
        Loader l(server.port);
        l.worker.LoadPauseMs = 10;
        QVERIFY(l.Load({"ねこ,rwkv.st,ねこ.state,10,User", "B,rwkv.st,b.state,-1"}));

        // The form of a random UUID: the third group starts with 4 and the fourth with 8, 9, a or
        // b.
        const QRegularExpression v4(
            QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
        const QStringList ids = l.StateIds();
        QCOMPARE(ids.size(), 2);
        for (const QString& id : ids) QVERIFY2(v4.match(id).hasMatch(), qPrintable(id));
        QVERIFY(ids[0] != ids[1]);
        QCOMPARE(l.worker.CurrentStateId, ids[0]);
        // The server's load answer must give the same status text as the scripted one, so both
        // kinds of test exercise the same head.
        QCOMPARE(l.host.logs.value(1), QStringLiteral("ModelLoad Status ") + kLoadOkStatus);
        QVERIFY(l.dialogs.messages.isEmpty());
    }

    // The stand-in answers a load naming a missing file with 500, which carries no "OK": the
    // load runs into the read time-out and is given up.
    void standInMissingFile() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(AddModelFiles(dir.path(), {"rwkv.st", "a.state"}));
        StandIn server(dir.path());
        QVERIFY(server.port != 0);
        Loader l(server.port, 300);
        l.worker.CurrentStateId = QStringLiteral("before");
        QVERIFY(!l.Load({"A,rwkv.st,a.state,1", "B,rwkv.st,missing.state,1"}));
        QCOMPARE(Outline(l.host.logs), QStringList{"SendGenerateRequest to Localhost"});
        QCOMPARE(l.StateIds(), (QStringList{"", ""}));
        QCOMPARE(l.worker.CurrentStateId, QStringLiteral("before"));
    }

    // The start-up sequence's load waits for a server that is slow to listen: a refused
    // connection is tried again, one log line per try, until the server answers or the limit
    // passes. Without the retry, a refused load gives up at once (serverNotRunning).
    void loadWaitsForASlowServer_data() {
        QTest::addColumn<int>("listensAfterMs");  // -1: never
        QTest::newRow("listens after 1.5 s") << 1500;
        QTest::newRow("never listens") << -1;
    }

    void loadWaitsForASlowServer() {
        QFETCH(int, listensAfterMs);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(AddModelFiles(dir.path(), {"rwkv.st", "a.state"}));
        // Chosen before the server runs, because the loader needs a port to try while nothing
        // listens on it yet.
        const quint16 port = UnusedPort();
        QProcess process;
        quint16 listening = 0;
        if (listensAfterMs >= 0) {
            // The timer fires inside the event loop that Load runs while its helper thread is
            // retrying. With the load on this thread the server would not be started in time.
            QTimer::singleShot(listensAfterMs, [&] {
                listening = LaunchStandIn(process, {"--port", QString::number(port)}, dir.path());
            });
        }
        Loader l(port);
        l.worker.LoadRetryPauseMs = 300;
        // The waiting row gets ample time for a slow start; the other one gets just enough for
        // several tries.
        l.worker.LoadRetryLimitMs = listensAfterMs >= 0 ? 30000 : 1600;
        const bool loaded = l.Load({"A,rwkv.st,a.state,1"}, true, true);
        const QStringList tries =
            l.host.logs.filter(QStringLiteral("Model load: the server is not listening yet (try "));
        if (listensAfterMs >= 0) {
            QCOMPARE(listening, port);
            QVERIFY(loaded);
            QVERIFY(!l.worker.CurrentStateId.isEmpty());
            // Pauses of 300 ms fit about five times into 1.5 s. The range allows for the time a
            // refused connection takes and for the server's own start-up.
            QVERIFY2(tries.size() >= 2 && tries.size() <= 8, qPrintable(tries.join(u'|')));
        } else {
            QVERIFY(!loaded);
            QVERIFY(l.worker.CurrentStateId.isEmpty());
            // 1.6 s hold about five pauses of 300 ms; slower refusals lower the number of tries.
            QVERIFY2(tries.size() >= 3 && tries.size() <= 6, qPrintable(tries.join(u'|')));
            QCOMPARE(
                l.host.logs.last(),
                QStringLiteral("Model load given up: the server did not accept a connection within 1.6 s"));
        }
        // The tries are numbered from 1 without gaps, so the count in the log can be relied on.
        for (int i = 0; i < tries.size(); ++i)
            QVERIFY(tries[i].contains(QStringLiteral("(try %1)").arg(i + 1)));
        process.kill();
        // Waits for the process to be gone before the temporary folder it works in is removed.
        process.waitForFinished();
    }

private:
    // Creates assets/models below root, the place where the server looks for the files a load
    // names, and puts a short text into each file. It returns false at the first step that fails,
    // so a test stops there and not later with a confusing load error.
    static bool AddModelFiles(const QString& root, const QStringList& names) {
        const QDir models(root + QStringLiteral("/assets/models"));
        if (!models.mkpath(QStringLiteral("."))) return false;
        for (const QString& name : names) {
            QFile file(models.filePath(name));
            if (!file.open(QIODevice::WriteOnly) || file.write("stand-in file\n") < 0) return false;
        }
        return true;
    }
};

// A QCoreApplication is enough: no widget is created, and message boxes end up in
// RecordingDialogs.
QTEST_GUILESS_MAIN(TestModelLoad)
#include "tst_modelload.moc"
