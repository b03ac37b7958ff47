// Drives the stand-in server as a separate process over real sockets, the way the app does.
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <algorithm>
#include <functional>

#include "StandInClient.h"
#include "StandInProcess.h"

using namespace standin_test;

class TestStandIn : public QObject {
    Q_OBJECT

private slots:
    // Runs once before the first test; if a check in it fails, Qt Test runs none of the test
    // functions.
    void initTestCase();
    // Runs after each test function and each data row, also when a check failed and returned
    // early, so no test has to stop the server itself.
    void cleanup();

    void preflightKeepsConnection();
    void loadThenInfo();
    void loadRefused_data();
    void loadRefused();
    void requestSplitAcrossSegments();
    void protocolErrors_data();
    void protocolErrors();
    void chatStreamShape();
    void emojiNeverSplit();
    void maxTokensCapsPieces();
    void repliesFollowStateAndInput();
    void cannedRepliesSayWhatTheyAre_data();
    void cannedRepliesSayWhatTheyAre();
    void fixedPieceCount();
    void pacedReplySurvivesClientLeaving();
    void faultModes_data();
    void faultModes();
    void commandLineErrors_data();
    void commandLineErrors();
    void helpPrintsAndExits_data();
    void helpPrintsAndExits();

private:
    // Starts a fresh server in the test folder, its log going into the test output;
    // instantReplies passes --pace-ms 0 ahead of extraArgs.
    bool StartServer(const QStringList& extraArgs = {}, bool instantReplies = true);
    // Asks over a connection of its own and returns the joined pieces, or a marker text if the
    // reply broke off or lacked its end. A server must be running, as the port is read at the
    // call.
    QString ReplyText(const QString& message, const QString& state);

    // Declared before server_, so it is destroyed after it and the folder outlives the process
    // object that works in it.
    QTemporaryDir workDir_;
    StandInProcess server_;
};

void TestStandIn::initTestCase() {
    QVERIFY(workDir_.isValid());
    const QString models = workDir_.filePath(QStringLiteral("assets/models"));
    QVERIFY(QDir().mkpath(models));
    // The persona line at the top of a state file picks the reply style; plain.state has none and
    // stands for a state without a persona. The tests refer to these files by name, so renaming
    // one breaks them.
    const QList<QPair<QString, QByteArray>> files = {
        {QStringLiteral("model.st"), "test model\n"},
        {QStringLiteral("cat.state"), "persona:neko\ntest state\n"},
        {QStringLiteral("teacher.state"), "persona:sensei\ntest state\n"},
        {QStringLiteral("plain.state"), "a state without a persona line\n"},
        {QStringLiteral("bright.state"), "persona:cheerful\n"},
        {QStringLiteral("polite.state"), "persona:polite\n"},
    };
    for (const auto& [name, content] : files) {
        // The file object goes out of scope at the end of each round, which flushes and closes it
        // before any server can read it.
        QFile file(models + u'/' + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
}

void TestStandIn::cleanup() {
    server_.Stop();
}

// Returns the result instead of checking it, because a QVERIFY in a helper would leave only the
// helper; callers wrap the call in QVERIFY so that the test itself ends.
bool TestStandIn::StartServer(const QStringList& extraArgs, bool instantReplies) {
    // Designated initializers must keep the order in which the options struct declares its fields.
    return server_.Start({.extraArgs = extraArgs,
                          .workingDir = workDir_.path(),
                          .log = StandInLog::Forward,
                          .instantReplies = instantReplies});
}

QString TestStandIn::ReplyText(const QString& message, const QString& state) {
    Client client(server_.Port());
    const Response response = client.Exchange(ChatRequest(message, state));
    const Events events = ParseEvents(response.body);
    return response.complete && events.done ? events.Text() : QStringLiteral("<incomplete reply>");
}

void TestStandIn::preflightKeepsConnection() {
    QVERIFY(StartServer());
    Client client(server_.Port());
    QVERIFY(client.Connected());
    const Response preflight = client.Exchange(Request("OPTIONS", "/api/oai/v1/chat/completions"));
    QVERIFY(preflight.complete);
    QCOMPARE(preflight.statusLine, QByteArray("HTTP/1.1 204 No Content"));
    QCOMPARE(preflight.headers.value("access-control-allow-origin"), QByteArray("*"));
    QCOMPARE(preflight.headers.value("access-control-allow-methods"), QByteArray("GET, POST, OPTIONS"));
    QCOMPARE(preflight.headers.value("access-control-allow-headers"),
             QByteArray("Content-Type, Authorization"));
    QVERIFY(preflight.headers.contains("access-control-max-age"));

    // No body bytes follow the 204: the next answer on the connection starts right away.
    const Response info = client.Exchange(Request("GET", "/api/models/info"));
    QCOMPARE(info.status, 200);
    // Comparing whole bytes pins the key order and the form of the answer before any load: an
    // empty model path and an empty list, not missing keys.
    QCOMPARE(info.body, QByteArray(R"({"reload":{"model_path":""},"states":[],"mode":{"kind":"canned"}})"));
}

void TestStandIn::loadThenInfo() {
    QVERIFY(StartServer());
    Client client(server_.Port());
    // The states are deliberately not in alphabetical order, so the comparison of names below also
    // proves that the server keeps the order of the request.
    const Response load = client.Exchange(Request(
        "POST", "/api/models/load", LoadBody("model.st", {"teacher.state", "cat.state", "plain.state"})));
    QVERIFY(load.complete);
    QCOMPARE(load.statusLine, QByteArray("HTTP/1.1 200 OK"));
    // An explicit zero length tells the client that the answer is over, so the info request can
    // follow on the same connection.
    QCOMPARE(load.headers.value("content-length"), QByteArray("0"));

    const Response info = client.Exchange(Request("GET", "/api/models/info"));
    QCOMPARE(info.status, 200);
    QCOMPARE(info.headers.value("content-type"), QByteArray("application/json"));
    const QJsonObject object = QJsonDocument::fromJson(info.body).object();
    QCOMPARE(object.value(u"reload").toObject().value(u"model_path").toString(), QStringLiteral("model.st"));
    // A version 4 UUID has a 4 at the start of its third group and one of 8, 9, a or b at the
    // start of the fourth.
    const QRegularExpression uuidV4(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    QStringList names;
    // A set drops duplicates, so a size of 3 after the loop proves that the three ids differ.
    QSet<QString> firstIds;
    for (const QJsonValue& state : object.value(u"states").toArray()) {
        const QString id = state.toObject().value(u"id").toString();
        QVERIFY2(uuidV4.match(id).hasMatch(), qPrintable(id));
        firstIds.insert(id);
        names.append(state.toObject().value(u"name").toString());
    }
    QCOMPARE(names, QStringList({"teacher.state", "cat.state", "plain.state"}));
    QCOMPARE(firstIds.size(), 3);

    // A second load replaces the first, with ids never seen before.
    const QStringList secondIds = LoadStates(server_.Port(), {"cat.state", "teacher.state"});
    QCOMPARE(secondIds.size(), 2);
    for (const QString& id : secondIds) QVERIFY(!firstIds.contains(id));
}

// The status tells the kinds of refusal apart: 400 for a body that cannot be parsed, 404 for a
// name that is not a plain file name, 500 for a plain name with no file behind it.
void TestStandIn::loadRefused_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    // Text the answer must contain, so that the user can see which name was refused.
    QTest::addColumn<QByteArray>("named");

    QTest::newRow("missing state") << LoadBody("model.st", {"cat.state", "missing.state"}) << 500
                                   << QByteArray("missing.state");
    QTest::newRow("missing model") << LoadBody("nope.st", {}) << 500 << QByteArray("nope.st");
    QTest::newRow("parent folder") << LoadBody("model.st", {"../x"}) << 404 << QByteArray("../x");
    QTest::newRow("sub folder") << LoadBody("model.st", {"a/b"}) << 404 << QByteArray("a/b");
    // In the bytes sent back the name has a single backslash, so the message quotes it raw and not
    // in JSON escaping.
    QTest::newRow("backslash") << LoadBody("a\\b", {}) << 404 << QByteArray("a\\b");
    QTest::newRow("empty name") << LoadBody("model.st", {""}) << 404 << QByteArray("\"\"");
    QTest::newRow("absolute") << LoadBody("/etc/hosts", {}) << 404 << QByteArray("/etc/hosts");
    QTest::newRow("drive letter") << LoadBody("C:model.st", {}) << 404 << QByteArray("C:model.st");
    // Looked up in turn, missing.state would give 500 first. The expected 404 shows that all names
    // are vetted before any file is looked for.
    QTest::newRow("refusal before lookup")
        << LoadBody("model.st", {"missing.state", ".."}) << 404 << QByteArray("..");
    QTest::newRow("not json") << QByteArray("{\"model_path\":") << 400 << QByteArray();
}

void TestStandIn::loadRefused() {
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QByteArray, named);
    QVERIFY(StartServer());
    // A successful load comes first, so there is something that a refused load could damage.
    const QStringList before = LoadStates(server_.Port(), {"cat.state"});
    QCOMPARE(before.size(), 1);

    Client client(server_.Port());
    const Response refused = client.Exchange(Request("POST", "/api/models/load", body));
    QCOMPARE(refused.status, status);
    QVERIFY2(refused.body.contains(named), refused.body.constData());

    // The earlier load stays in place.
    const QJsonObject info =
        QJsonDocument::fromJson(client.Exchange(Request("GET", "/api/models/info")).body).object();
    QCOMPARE(info.value(u"reload").toObject().value(u"model_path").toString(), QStringLiteral("model.st"));
    // The id is the telling check. In the missing state row cat.state is valid and comes first, so
    // a load applied halfway would leave the same name in the list but with a new id.
    QCOMPARE(info.value(u"states").toArray().first().toObject().value(u"id").toString(), before.first());
}

void TestStandIn::requestSplitAcrossSegments() {
    QVERIFY(StartServer());
    Client client(server_.Port());
    // A load cut into tiny segments, with the start of the next request in the last one.
    const QByteArray load = Request("POST", "/api/models/load", LoadBody("model.st", {"plain.state"}));
    const QByteArray info = Request("GET", "/api/models/info");
    // The 9 extra bytes are "GET /api/", so the server gets the end of one request and an
    // unfinished start of the next together.
    const QByteArray bytes = load + info.left(9);
    for (qsizetype i = 0; i < bytes.size(); i += 5) {
        client.Send(bytes.mid(i, 5));
        // The pause makes it likely that the writes arrive as separate reads instead of being
        // merged by the socket layer.
        QThread::msleep(1);
    }
    // The load must be answered although the next request is still incomplete, and its 9 bytes
    // must be kept for later.
    QCOMPARE(client.Read().status, 200);
    // Continues exactly where the first part stopped; the server can only make sense of this by
    // joining it to the bytes it kept.
    client.Send(info.mid(9));
    const Response answer = client.Read();
    QCOMPARE(answer.status, 200);
    QVERIFY(answer.body.contains("plain.state"));
}

void TestStandIn::protocolErrors_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    // True where the request head itself cannot be understood, since the start of a next request
    // is then unknown. False where the request was read whole and only its content was refused.
    QTest::addColumn<bool>("closes");

    QTest::newRow("garbage head") << QByteArray("HELLO THERE\r\n\r\n") << 400 << true;
    QTest::newRow("unknown version") << QByteArray("GET / HTTP/9\r\n\r\n") << 400 << true;
    QTest::newRow("header without colon") << QByteArray("GET / HTTP/1.1\r\nbroken\r\n\r\n") << 400 << true;
    QTest::newRow("bad content length")
        << QByteArray("POST /api/models/load HTTP/1.1\r\nContent-Length: ten\r\n\r\n") << 400 << true;
    QTest::newRow("unknown path") << Request("GET", "/api/nothing") << 404 << false;
    // The path exists but takes POST, hence 405 and not the 404 of an unknown path.
    QTest::newRow("wrong method") << Request("GET", "/api/models/load") << 405 << false;
    QTest::newRow("chat body not json")
        << Request("POST", "/api/oai/v1/chat/completions", "[1,2") << 400 << false;
    // The body is valid JSON but does not ask for streaming, which the server insists on.
    QTest::newRow("chat not streamed")
        << Request("POST", "/api/oai/v1/chat/completions", R"({"messages":[]})") << 400 << false;
}

void TestStandIn::protocolErrors() {
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(bool, closes);
    QVERIFY(StartServer());
    Client client(server_.Port());
    const Response answer = client.Exchange(request);
    QVERIFY(answer.complete);
    QCOMPARE(answer.status, status);
    if (closes) {
        QVERIFY(client.ClosedByServer());
    } else {
        // A second request on the same connection proves both that it is still open and that no
        // leftover bytes of the refused one confuse the parser.
        QCOMPARE(client.Exchange(Request("GET", "/api/models/info")).status, 200);
    }
}

void TestStandIn::chatStreamShape() {
    QVERIFY(StartServer());
    const QStringList ids = LoadStates(server_.Port(), {"cat.state"});
    QCOMPARE(ids.size(), 1);

    // Two requests in one write: both are answered, in order, on the same connection; the second,
    // the same request asked again, with another reply.
    Client client(server_.Port());
    // Quotes, a backslash and a line break are what could upset JSON if the reply repeated them;
    // the last check of this test relies on their being in the question.
    const QByteArray request =
        ChatRequest(QStringLiteral("\"引用\" と \\ と\n改行のある質問です"), ids.first());
    // The second request reaches the server while the first reply is still to be streamed, so it
    // has to wait its turn without mixing its events in.
    client.Send(request + request);
    const Response first = client.Read();
    const Response second = client.Read();
    // Checked ahead of completeness so that a failure prints what was wrong with the chunk
    // framing.
    QVERIFY2(first.framingError.isEmpty(), qPrintable(first.framingError));
    QVERIFY(first.complete);
    QCOMPARE(first.statusLine, QByteArray("HTTP/1.1 200 OK"));
    QCOMPARE(first.headers.value("content-type"), QByteArray("text/event-stream"));
    QCOMPARE(first.headers.value("cache-control"), QByteArray("no-cache"));
    QCOMPARE(first.headers.value("access-control-allow-origin"), QByteArray("*"));
    QVERIFY(first.chunked);
    QVERIFY(second.complete);
    QVERIFY(ParseEvents(second.body).done);
    QVERIFY(ParseEvents(second.body).Text() != ParseEvents(first.body).Text());

    // Exactly one event per chunk: role, content pieces, the final event, then [DONE].
    const QList<QByteArray>& chunks = first.chunks;
    // Role, final event and [DONE] take three chunks, so more than four leaves at least two
    // content pieces for the loop.
    QVERIFY(chunks.size() > 4);
    QCOMPARE(chunks.first(), EventChunk(kRoleEvent));
    QCOMPARE(chunks[chunks.size() - 2], EventChunk(kFinalEvent));
    QCOMPARE(chunks.last(), QByteArray("data:[DONE]\n\n"));
    int emptyPieces = 0;
    QString text;
    // Skips the role at the front and the two closing chunks. With 10 chunks the loop covers 1 to
    // 7, the final event is 8 and [DONE] is 9.
    for (qsizetype i = 1; i < chunks.size() - 2; ++i) {
        const QByteArray& chunk = chunks[i];
        // The two line breaks of the ending are the only ones allowed, which rules out a second
        // event in the same chunk.
        QVERIFY2(chunk.startsWith("data:{") && chunk.endsWith("}\n\n") && chunk.count('\n') == 2,
                 chunk.constData());
        // Skips the 5 characters of "data:" to reach the JSON.
        const QJsonDocument event = QJsonDocument::fromJson(chunk.mid(5));
        QVERIFY2(event.isObject(), chunk.constData());
        const QJsonObject choice = event.object().value(u"choices").toArray().first().toObject();
        // The key must be present with an explicit null: a missing key gives an undefined value,
        // for which isNull is false.
        QVERIFY(choice.value(u"finish_reason").isNull());
        const QString piece = choice.value(u"delta").toObject().value(u"content").toString();
        // Counts code points and not UTF-16 units, so an emoji stored as a surrogate pair counts
        // as one.
        const qsizetype codePoints = piece.toUcs4().size();
        QVERIFY2(codePoints <= 3, qPrintable(piece));
        if (codePoints == 0) ++emptyPieces;
        text += piece;
    }
    // Pieces without text are part of the stream on purpose, so a client has to cope with them.
    QVERIFY(emptyPieces > 0);
    const Events events = ParseEvents(first.body);
    // Compares the shared event parser with the decoding done by hand above, as the other tests
    // depend on that parser.
    QCOMPARE(events.Text(), text);
    QVERIFY2(text.contains(u"にゃ"), qPrintable(text));
    QVERIFY2(text.size() >= 80 && text.size() <= 200, qPrintable(text));
    QVERIFY(!text.contains(u'"') && !text.contains(u'\\'));
}

void TestStandIn::emojiNeverSplit() {
    QVERIFY(StartServer());
    const QStringList ids = LoadStates(server_.Port(), {"cat.state"});
    QCOMPARE(ids.size(), 1);
    int repliesWithEmoji = 0;
    // The number in each question varies the reply, which gives emoji a chance to fall at
    // different places among the pieces.
    for (int i = 0; i < 30; ++i) {
        Client client(server_.Port());
        const Response response = client.Exchange(ChatRequest(QStringLiteral("質問%1").arg(i), ids.first()));
        const Events events = ParseEvents(response.body);
        QVERIFY(events.done && events.unusable == 0);
        for (const QString& piece : events.pieces) {
            // A pair cut in two would show as a lone surrogate, or after encoding as a replacement
            // character or an ASCII question mark. The questions hold no ASCII question mark, so
            // one in a piece can only mean damage.
            QVERIFY2(QStringView(piece).isValidUtf16() && !piece.contains(QChar::ReplacementCharacter) &&
                         !piece.contains(u'?'),
                     qPrintable(piece));
        }
        const QString text = events.Text();
        if (std::any_of(text.begin(), text.end(), [](QChar c) { return c.isHighSurrogate(); }))
            ++repliesWithEmoji;
    }
    // Guards the loop against passing for lack of emoji: at least 4 of the 30 replies must contain
    // one.
    QVERIFY(repliesWithEmoji > 3);
}

void TestStandIn::maxTokensCapsPieces() {
    QVERIFY(StartServer());
    const QString full = ReplyText(QStringLiteral("こんにちは"), {});
    for (int cap : {1, 5}) {
        // A fresh server each time: a request asked again gets another reply.
        QVERIFY(StartServer());
        Client client(server_.Port());
        const Response response = client.Exchange(ChatRequest(QStringLiteral("こんにちは"), {}, cap));
        const Events events = ParseEvents(response.body);
        QCOMPARE(events.pieces.size(), cap);
        // The cap must cut the same reply short, not choose another one, so the capped text has to
        // be the beginning of the full text.
        QVERIFY(full.startsWith(events.Text()));
        // A capped reply still ends properly, with the final event and [DONE].
        QVERIFY(events.finalStop && events.done);
    }
}

void TestStandIn::repliesFollowStateAndInput() {
    QVERIFY(StartServer());
    const QStringList ids = LoadStates(server_.Port(), {"cat.state", "teacher.state", "plain.state"});
    QCOMPARE(ids.size(), 3);
    const QString message = QStringLiteral("元気？");

    const QString cat = ReplyText(message, ids[0]);
    QVERIFY2(cat.contains(u"にゃ"), qPrintable(cat));
    const QString teacher = ReplyText(message, ids[1]);
    QVERIFY2(!teacher.contains(u"にゃ"), qPrintable(teacher));
    QVERIFY(teacher != cat);
    // Unknown ids fall back to the same neutral style as no state at all.
    QCOMPARE(ReplyText(message, QStringLiteral("00000000-0000-4000-8000-000000000000")),
             ReplyText(message, {}));
    const QString plain = ReplyText(message, ids[2]);
    // With the state unchanged, the message alone must change the text.
    QVERIFY(ReplyText(QStringLiteral("別の話題です"), ids[2]) != plain);

    // A new run with fresh ids gives the same text byte for byte.
    QVERIFY(StartServer());
    // The restart also clears the repeat counts, so first asks are compared with first asks. The
    // load order is swapped, so index 1 is now cat.state; equal text then shows that neither id
    // nor position matters.
    const QStringList newIds = LoadStates(server_.Port(), {"plain.state", "cat.state"});
    QCOMPARE(newIds.size(), 2);
    QCOMPARE(ReplyText(message, newIds[1]), cat);
    QCOMPARE(ReplyText(message, newIds[0]), plain);
}

void TestStandIn::cannedRepliesSayWhatTheyAre_data() {
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("voice");  // a word the persona's own notice says
    QTest::newRow("neko") << "cat.state"
                          << "にゃ";
    QTest::newRow("sensei") << "teacher.state"
                            << "ましょう";
    QTest::newRow("cheerful") << "bright.state"
                              << "だよ";
    QTest::newRow("polite") << "polite.state"
                            << "ます";
}

// Each reply ends by saying, in the persona's voice, that it is a sample answer and that the
// README tells how to talk with a real model; it answers the message, not the role's
// instruction that the app puts before every user message; asked again, it changes.
void TestStandIn::cannedRepliesSayWhatTheyAre() {
    QFETCH(QString, state);
    QFETCH(QString, voice);
    QVERIFY(StartServer());
    const QStringList ids = LoadStates(server_.Port(), {state});
    QCOMPARE(ids.size(), 1);
    // Put before both user messages. The word 語尾 occurs only here, so finding it in a reply would
    // mean that the instruction was taken for part of the question.
    const QString prefix = QStringLiteral("語尾に「にゃ」をつけて話してください。\n");
    const auto message = [](const char* role, const QString& text) {
        return QJsonObject{{QStringLiteral("role"), QString::fromUtf8(role)},
                           {QStringLiteral("content"), text}};
    };
    // Built by hand because the test needs a history of several messages, with the real question
    // last.
    const QByteArray body =
        QJsonDocument(QJsonObject{{QStringLiteral("messages"),
                                   QJsonArray{message("user", prefix + QStringLiteral("あなたは猫です")),
                                              message("assistant", QStringLiteral("にゃ")),
                                              message("user", prefix + QStringLiteral("ひみつの合言葉"))}},
                                  {QStringLiteral("stream"), true},
                                  {QStringLiteral("state"), ids.first()}})
            .toJson(QJsonDocument::Compact);
    QStringList replies;
    // The body is byte for byte the same each time, and each ask has its own connection, so the
    // server must remember repeats across connections.
    for (int ask = 0; ask < 3; ++ask) {
        Client client(server_.Port());
        const Events events =
            ParseEvents(client.Exchange(Request("POST", "/api/oai/v1/chat/completions", body)).body);
        QVERIFY(events.done);
        replies << events.Text();
    }
    for (const QString& reply : replies) {
        // The notice starts at the last full-width parenthesis; searching from the end passes over
        // any earlier one in the reply.
        const QString notice = reply.mid(reply.lastIndexOf(u'（'));
        QVERIFY2(notice.contains(u"見本") && notice.contains(u"README") && notice.contains(voice),
                 qPrintable(reply));
        QVERIFY2(reply.contains(u"ひみつの合言葉") && !reply.contains(u"語尾"), qPrintable(reply));
    }
    // Only neighbours are compared, so the third reply may equal the first.
    QVERIFY2(replies[1] != replies[0] && replies[2] != replies[1], qPrintable(replies.join(u'|')));
}

void TestStandIn::fixedPieceCount() {
    QVERIFY(StartServer({"--pieces", "50"}));
    Client client(server_.Port());
    // The request caps the reply at 3 pieces while the server was told 50; the expected 50 shows
    // that the command line wins.
    const Response response = client.Exchange(ChatRequest(QStringLiteral("短く"), {}, 3));
    QVERIFY(response.complete);
    const Events events = ParseEvents(response.body);
    QCOMPARE(events.pieces.size(), 50);
    QVERIFY(events.finalStop && events.done);
}

void TestStandIn::pacedReplySurvivesClientLeaving() {
    QVERIFY(StartServer({}, false));  // default pace
    {
        Client leaving(server_.Port());
        leaving.Send(ChatRequest(QStringLiteral("こんにちは")));
        // The predicate ends the read as soon as one chunk is in, without waiting for the whole
        // reply.
        const Response partial =
            leaving.Read(kTimeoutMs, [](const Response& r) { return !r.chunks.isEmpty(); });
        // value(0) yields an empty array if nothing arrived, so the comparison fails instead of
        // reading past the end.
        QCOMPARE(partial.chunks.value(0), EventChunk(kRoleEvent));
        QVERIFY(!partial.complete);  // the rest is still to come, one event per tick
        // Drops the connection at once, without a graceful close, while the server still has
        // events to send.
        leaving.Socket().abort();
    }
    QThread::msleep(100);  // let a few ticks hit the closed connection

    Client client(server_.Port());
    const Response response = client.Exchange(ChatRequest(QStringLiteral("こんにちは"), {}, 4));
    QVERIFY(response.complete);
    QCOMPARE(ParseEvents(response.body).pieces.size(), 4);
    // Confirms that the same process outlived the lost client.
    QCOMPARE(server_.State(), QProcess::Running);
}

// Each mode named here needs a branch in faultModes, otherwise its row ends in the failure at the
// bottom.
void TestStandIn::faultModes_data() {
    QTest::addColumn<QString>("mode");
    for (const char* mode :
         {"no-preflight-answer", "close-in-preflight", "http-500", "lowercase-role", "long-line",
          "close-mid-reply", "never-finish", "silent", "garbage-lines", "blank-after-data", "no-chunked"}) {
        QTest::newRow(mode) << QString::fromLatin1(mode);
    }
}

void TestStandIn::faultModes() {
    QFETCH(QString, mode);
    QVERIFY(StartServer({"--fault", mode}));
    Client client(server_.Port());
    const QByteArray chat = ChatRequest(QStringLiteral("テスト"));
    // Builds a stop condition for Read. The count is captured by value because the returned lambda
    // outlives the call that made it.
    const auto piecesSeen = [](qsizetype count) {
        return [count](const Response& r) { return ParseEvents(r.body).pieces.size() >= count; };
    };

    if (mode == u"no-preflight-answer") {
        // The preflight goes unanswered; the chat request behind it on the same connection is answered.
        const Response response = client.Exchange(Request("OPTIONS", "/api/oai/v1/chat/completions") + chat);
        // Exchange reads the first answer on the connection; had the preflight been answered, this
        // header would belong to it and not to the event stream.
        QCOMPARE(response.headers.value("content-type"), QByteArray("text/event-stream"));
        QVERIFY(ParseEvents(response.body).done);
    } else if (mode == u"close-in-preflight") {
        client.Send(Request("OPTIONS", "/api/oai/v1/chat/completions"));
        QVERIFY(client.ClosedByServer());
        // Not even part of an answer may arrive before the close.
        QVERIFY(client.Pending().isEmpty());
    } else if (mode == u"http-500") {
        const Response response = client.Exchange(chat);
        QCOMPARE(response.statusLine, QByteArray("HTTP/1.1 500 Internal Server Error"));
        QVERIFY(!response.body.isEmpty());
        QVERIFY(client.ClosedByServer());
    } else if (mode == u"lowercase-role") {
        const Response response = client.Exchange(chat);
        const Events events = ParseEvents(response.body);
        QCOMPARE(events.role, QStringLiteral("assistant"));
        QVERIFY(!events.pieces.isEmpty() && events.finalStop && events.done);
    } else if (mode == u"long-line") {
        const Response response = client.Exchange(chat);
        QVERIFY(response.complete);
        const QList<QByteArray> lines = response.body.split('\n');
        const auto longLine =
            std::find_if(lines.begin(), lines.end(), [](const QByteArray& l) { return l.size() > 20000; });
        QVERIFY(longLine != lines.end());
        // Behind "data:" the line is still valid JSON, so its length is the only thing unusual
        // about it.
        QVERIFY(QJsonDocument::fromJson(longLine->mid(5)).isObject());
        // Role and two pieces come before it, the rest of the reply after it.
        const Events before = ParseEvents(lines.mid(0, longLine - lines.begin()).join('\n'));
        QCOMPARE(before.pieces.size(), 2);
        const Events all = ParseEvents(response.body);
        QVERIFY(all.pieces.size() > 3 && all.finalStop && all.done);
    } else if (mode == u"close-mid-reply") {
        client.Send(chat);
        const Response response = client.Read();
        QVERIFY(!response.complete);
        QVERIFY(client.ClosedByServer());
        // Parses again after the close, because more bytes may have come in since Read returned.
        // The flag is true as the connection has ended, while the never-finish branch passes false
        // for one still open.
        const Events events = ParseEvents(ParseResponse(client.Pending(), true).body);
        QCOMPARE(events.pieces.size(), 3);
        QVERIFY(!events.finalStop && !events.done);
    } else if (mode == u"never-finish") {
        client.Send(chat);
        const Response response = client.Read(kTimeoutMs, piecesSeen(2));
        QCOMPARE(ParseEvents(response.body).pieces.size(), 2);
        // The silence of 300 ms tells a stalled reply from a slow one, and the open connection
        // tells it from the mode that closes midway.
        QVERIFY(client.QuietAndOpen(300));
        QVERIFY(!ParseResponse(client.Pending(), false).complete);
    } else if (mode == u"silent") {
        client.Send(chat);
        QVERIFY(client.QuietAndOpen(300));
    } else if (mode == u"garbage-lines") {
        const Response response = client.Exchange(chat);
        QVERIFY(response.complete);
        // The leading line break makes sure that the broken data stands on a line of its own.
        QVERIFY(response.body.contains("\ndata:{broken\n"));
        QVERIFY(!response.body.contains(R"({"delta":{}})"));
        const Events events = ParseEvents(response.body);
        QVERIFY(events.unusable > 0);
        QVERIFY(events.finalStop && events.done && events.afterDone == 0);
        // Without the fault, a fresh server gives the undisturbed first reply to the same
        // question. Equal text proves that the garbage neither adds to the reply nor removes
        // anything from it.
        server_.Stop();
        QVERIFY(StartServer());
        QCOMPARE(ReplyText(QStringLiteral("テスト"), {}), events.Text());
    } else if (mode == u"blank-after-data") {
        const Response response = client.Exchange(chat);
        QVERIFY(response.chunks.size() > 3);
        // The blank after the colon is the whole difference: normal events start with "data:"
        // directly followed by the content.
        for (const QByteArray& chunk : response.chunks)
            QVERIFY2(chunk.startsWith("data: "), chunk.constData());
        QCOMPARE(response.chunks.last(), QByteArray("data: [DONE]\n\n"));
    } else if (mode == u"no-chunked") {
        const Response response = client.Exchange(chat);
        QVERIFY(response.complete);  // complete only once the server closed the connection
        QVERIFY(!response.headers.contains("transfer-encoding"));
        QVERIFY(response.body.startsWith(EventChunk(kRoleEvent)));
        // Without chunk framing the body must still hold the same events, from the role to [DONE].
        QVERIFY(response.body.endsWith(EventChunk(kFinalEvent) + "data:[DONE]\n\n"));
        QVERIFY(client.ClosedByServer());
    } else {
        // Makes a mode added to the rows but not handled above fail instead of passing unchecked.
        QFAIL("fault mode without a check");
    }
}

void TestStandIn::commandLineErrors_data() {
    QTest::addColumn<QStringList>("args");
    // 2 stands for a command line the program cannot accept, 1 for a valid one whose port cannot
    // be opened.
    QTest::addColumn<int>("exitCode");

    // Port 0 lets the system choose a free port, so in the rows that use it the other argument is
    // the one at fault.
    QTest::newRow("unknown flag") << QStringList{"--port", "0", "--bogus"} << 2;
    QTest::newRow("unknown fault mode") << QStringList{"--port", "0", "--fault", "sometimes"} << 2;
    QTest::newRow("port not a number") << QStringList{"--port", "high"} << 2;
    QTest::newRow("zero pieces") << QStringList{"--port", "0", "--pieces", "0"} << 2;
    QTest::newRow("stray argument") << QStringList{"--port", "0", "model.st"} << 2;
    QTest::newRow("settings file missing") << QStringList{"--port", "0", "--settings", "no-such.ini"} << 2;
    // A placeholder, since the number is known only once the test holds a port.
    QTest::newRow("port taken") << QStringList{"--port", "@taken"} << 1;
}

void TestStandIn::commandLineErrors() {
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    // Keeps listening until the test returns, so its port stays taken while the process tries to
    // open it.
    QTcpServer blocker;
    QVERIFY(blocker.listen(QHostAddress::LocalHost, 0));
    // Changes the local copy of the arguments; rows without the placeholder stay as they are.
    args.replaceInStrings(QStringLiteral("@taken"), QString::number(blocker.serverPort()));

    QProcess process;
    process.setWorkingDirectory(workDir_.path());
    process.start(QStringLiteral(STANDIN_PATH), args);
    // A server that wrongly accepted the arguments would keep running and fail here at the
    // timeout.
    QVERIFY(process.waitForFinished(kTimeoutMs));
    // Comes before the exit code, which means nothing after a crash.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), exitCode);
    QVERIFY(!process.readAllStandardError().isEmpty());
    // The complaint belongs on standard error; LISTENING on standard output would mean that the
    // server had opened its port.
    QVERIFY(!process.readAllStandardOutput().contains("LISTENING"));
}

void TestStandIn::helpPrintsAndExits_data() {
    QTest::addColumn<QString>("flag");
    QTest::newRow("short") << "-h";
    QTest::newRow("long") << "--help";
    QTest::newRow("with Qt's options") << "--help-all";
}

// Every help flag the help text lists prints the options and exits, without serving.
void TestStandIn::helpPrintsAndExits() {
    QFETCH(QString, flag);
    QProcess process;
    process.setWorkingDirectory(workDir_.path());
    // The port is valid and the flag comes last, so the program would start serving if it ignored
    // the flag.
    process.start(QStringLiteral(STANDIN_PATH), {QStringLiteral("--port"), QStringLiteral("0"), flag});
    QVERIFY(process.waitForFinished(kTimeoutMs));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    const QByteArray out = process.readAllStandardOutput();
    // Help was asked for, so it goes to standard output with exit code 0, unlike the errors above.
    // The pace option shows that the program's own options are listed.
    QVERIFY2(out.contains("--pace-ms"), out.constData());
    QVERIFY(!out.contains("LISTENING"));
}

// Supplies a main with a core application, which sockets and processes need, but without a
// display. The moc file is included below because the Q_OBJECT class is defined in this source
// file and not in a header.
QTEST_GUILESS_MAIN(TestStandIn)
#include "tst_standin.moc"
