// The chat worker: turns over real sockets against a scripted peer and the stand-in server,
// the conversation buffer, and stopping.
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "support/FakeServer.h"
#include "support/RecordingHost.h"
#include "support/StandInLauncher.h"
#include "worker/ChatExchange.h"
#include "worker/LLMInferenceWrapper.h"

namespace {

// These three texts are compared with the worker's log lines letter for letter, so a change of
// wording in the worker has to be made here as well. kFinished closes the log even of turns that
// fail or are refused.
const QString kNewQuery = QStringLiteral("New Query Start");
const QString kBackendError = QStringLiteral("LLM Backend Engine Error: maybe not running?");
const QString kFinished = QStringLiteral("LLM Query Processing Finished. :)");
const QByteArray kStreamHead = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";

// One server-sent event holding a JSON chunk. There is no blank after "data:", since the reader
// passes over lines that have one, and the second line feed makes the empty line that ends an
// event.
QByteArray Event(const QByteArray& delta) {
    return "data:{\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":" + delta +
           ",\"finish_reason\":null}]}\n\n";
}
// The text goes into the JSON unescaped, so it must not hold quotes, backslashes or control
// characters that would break the line.
QByteArray Piece(const QByteArray& text) {
    return Event("{\"content\":\"" + text + "\"}");
}
// A reply opens with this event, and the capital A matters: the row with "assistant" in lower case
// ends up with no reply entry at all.
const QByteArray kRole = Event(R"({"role":"Assistant"})");

// Log lines without the request texts, which are checked on their own.
QStringList Outline(const QStringList& logs) {
    // Lines with a varying tail are cut to a fixed word so that whole logs can be compared by
    // order. "Received from Localhost …" falls through unchanged, which lets callers check the
    // reply text too.
    QStringList out;
    for (const QString& line : logs) {
        if (line.startsWith(QLatin1String("OptionRequest to Localhost ")))
            out << QStringLiteral("OptionRequest");
        else if (line.startsWith(QLatin1String("SendGenerateRequest to Localhost ")))
            out << QStringLiteral("SendGenerateRequest");
        else if (line.startsWith(QLatin1String("LLM Backend Engine Timeout")))
            out << QStringLiteral("Timeout");
        else
            out << line;
    }
    return out;
}

// One worker wired to a recording host. The worker holds a pointer to the host, so the order of
// the members matters: host is declared first and therefore destroyed last, after the worker has
// gone.
struct Rig {
    explicit Rig(quint16 port)
        : worker(std::make_unique<LLMInferenceWrapper>(QStringLiteral("127.0.0.1"), port)) {
        worker->SetHost(&host);
    }
    // Runs one turn to its end and returns false if it is still pending after limitMs. The thread
    // is started once and reused by later turns. The wait must run the event loop, because the
    // worker's results reach this thread as queued hand-offs; a plain sleep would leave them
    // undelivered and the turn pending.
    bool Turn(const QString& message, int limitMs = 20000) {
        if (!worker->isRunning()) worker->Start();
        worker->HandOver(message);
        QElapsedTimer t;
        t.start();
        while (worker->IsRequestPending() && t.elapsed() < limitMs) QTest::qWait(5);
        return !worker->IsRequestPending();
    }
    // The index is not checked against MessageCount. Tests rely on that to look at the entry
    // behind the last counted one, where a reply grows or which must have stayed empty.
    const ChatMessage& At(int i) const { return worker->Conversation[static_cast<size_t>(i)]; }

    RecordingHost host;
    std::unique_ptr<LLMInferenceWrapper> worker;
};

// What the chat view reads, one "User:…" or "Assistant:…" line per entry of the snapshot.
QString Lines(const ChatLayout::ConversationSnapshot& snapshot) {
    // Line breaks inside an entry are kept as they are, so an entry "A\nline two" gives two lines,
    // of which just the first has a prefix.
    QString text;
    for (const ChatLayout::ShownEntry& e : snapshot.entries)
        text += (e.user ? QStringLiteral("User:") : QStringLiteral("Assistant:")) + e.content + u'\n';
    return text;
}

// Listening on port 0 lets the system choose a free port. Its number is read while the probe still
// listens; afterwards nothing answers there, so a connection to it is refused.
quint16 UnusedPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();  // closed again when probe goes away
}

}  // namespace

// Qt Test runs the private slots one by one; a slot ending in _data fills the table of rows for
// the slot of the same name. Tests build their own worker and server, so no state passes from one
// to the next. Most drive a turn through Rig and then compare the host's record and the
// conversation buffer; the snapshot tests write the buffer directly and never start the thread.
class TestWorker : public QObject {
    Q_OBJECT

private slots:
    // Follows one successful turn from the bytes on the wire to the log, the host events and the
    // buffer, then sends a second message to see that the first exchange goes along as history.
    void requestBytesAndLogOrder() {
        FakeServer server;
        server.chatAnswer = {kStreamHead, kRole, Piece("こんに"), Piece("ちは"), "data:[DONE]\n\n"};
        Rig rig(server.Port());
        rig.worker->CurrentStateId = QStringLiteral("state-1");
        rig.worker->CurrentHistoryLimit = -1;
        // The complete reply is announced once, before the turn logs it or ends.
        QStringList atReplyComplete;
        // Two strings are added per call, the visible conversation and the log joined with the
        // events, so a size of 2 after the turn proves exactly one call. What they hold shows how
        // far the turn had got at that moment.
        rig.host.onReplyComplete = [&] {
            atReplyComplete << Lines(rig.worker->TakeSnapshot())
                            << rig.host.logs.join(u'|') + rig.host.events.join(u'|');
        };
        // The message has a CR LF and double quotes on purpose: both are changed on the way, but
        // at different points, as the expected texts below show.
        QVERIFY(rig.Turn(QStringLiteral("元気？\r\n\"調子\"どう")));
        QCOMPARE(atReplyComplete.size(), 2);
        QVERIFY(atReplyComplete[0].endsWith(QStringLiteral("Assistant:こんにちは\n")));
        QVERIFY(!atReplyComplete[1].contains(QStringLiteral("Received from Localhost")));
        QVERIFY(!atReplyComplete[1].contains(QStringLiteral("animation off")));

        // What the buffer keeps: double quotes have become single ones, while the CR LF is still
        // there.
        const QString message = QStringLiteral("元気？\r\n'調子'どう");
        // In the request the CR LF has shrunk to one JSON \n. The comparison is byte for byte, so
        // the order of the keys and the way numbers are written (1, not 1.0) count as well.
        const QString body = QStringLiteral(
            "{\"messages\":[{\"role\":\"user\",\"content\":\"元気？\\n'調子'どう\"}],\"stream\":true,"
            "\"model\":\"rwkv\",\"max_tokens\":400,\"temperature\":1,\"top_p\":0.5,"
            "\"presence_penalty\":0,\"state\":\"state-1\",\"frequency_penalty\":1}");
        // The length is counted in UTF-8 bytes, not characters. The seven Japanese characters take
        // three bytes each, so the body is 14 bytes longer than its character count; using the
        // latter would announce too short a body.
        const QByteArray head = ChatExchange::ChatRequestHead(body.toUtf8().size()).toLatin1();
        const QByteArray preflight = ChatExchange::PreflightRequestText().toLatin1();
        // The preflight goes out with one more CR LF than its text has, and the log entry checked
        // below does not show that extra line end.
        QCOMPARE(server.received, preflight + "\r\n" + head + body.toUtf8());

        QCOMPARE(Outline(rig.host.logs), (QStringList{kNewQuery, "OptionRequest", "SendGenerateRequest",
                                                      "Received from Localhost こんにちは", kFinished}));
        // The log carries the request texts in full, which is why Outline has to shorten them for
        // the order check.
        QCOMPARE(rig.host.logs[1], QStringLiteral("OptionRequest to Localhost ") + preflight);
        QCOMPARE(rig.host.logs[2], QStringLiteral("SendGenerateRequest to Localhost ") + head + body);
        // Holds when no line was logged under another category.
        QVERIFY(rig.host.categories.count(QStringLiteral("LLM")) == rig.host.categories.size());
        QCOMPARE(rig.host.events, (QStringList{"animation on", "animation off", "fill history"}));
        QCOMPARE(rig.host.voiceArmed, 2);

        QCOMPARE(rig.worker->MessageCount, 2);
        QCOMPARE(rig.At(0).role, QStringLiteral("user"));
        QCOMPARE(rig.At(0).content, message);
        QVERIFY(rig.At(0).view);
        QCOMPARE(rig.At(1).role, QStringLiteral("assistant"));
        QCOMPARE(rig.At(1).content, QStringLiteral("こんにちは"));
        QCOMPARE(Lines(rig.worker->TakeSnapshot()),
                 QStringLiteral("User:") + message + "\nAssistant:こんにちは\n");

        // The second turn carries the first exchange along.
        QVERIFY(rig.Turn(QStringLiteral("次")));
        // The stored role is "assistant" in lower case although the server announced "Assistant",
        // and the new message follows the old reply directly.
        QVERIFY(server.chatRequest.contains(
            R"({"role":"assistant","content":"こんにちは"},{"role":"user","content":"次"})"));
        QCOMPARE(rig.worker->MessageCount, 4);
    }

    // How the reply is read from what the server sends.
    void replyReading_data() {
        QTest::addColumn<QList<QByteArray>>("answer");
        QTest::addColumn<int>("count");        // MessageCount after the turn
        QTest::addColumn<QString>("reply");    // content of entry 1
        QTest::addColumn<bool>("replyShown");  // entry 1 visible

        const QByteArray done = "data:[DONE]\n\n";
        // Size lines and the closing 0 do not start with "data:", so they are passed over. The
        // [DONE] after the zero chunk shows that the 0 is not taken as the end of the body.
        QTest::newRow("chunked framing lines are ignored")
            << QList<QByteArray>{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                                 "5e\r\n" + kRole + "\r\n", "30\r\n" + Piece("あ") + "\r\n",
                                 "0\r\n\r\n" + done}
            << 2 << "あ" << true;
        // The role event just opens the reply; text it brings along is dropped, and collecting
        // starts with the next event.
        QTest::newRow("content beside the role is not shown")
            << QList<QByteArray>{kStreamHead, Event(R"({"role":"Assistant","content":"hidden"})"),
                                 Piece("shown"), done}
            << 2 << "shown" << true;
        // Without a recognised role no reply is opened, so "x" has nowhere to go: the count stays
        // at 1 for the user's message and entry 1 remains empty and hidden.
        QTest::newRow("lower-case role is not recognised")
            << QList<QByteArray>{kStreamHead, Event(R"({"role":"assistant"})"), Piece("x"), done} << 1 << ""
            << false;
        // The marker is looked for anywhere in the line, not as the whole of it. The piece that
        // contains it is lost along with what follows, which leaves "a" of a, b and d.
        QTest::newRow("[DONE] inside reply text ends the reply")
            << QList<QByteArray>{kStreamHead, kRole, Piece("a"), Piece("b [DONE] c"), Piece("d"), done} << 2
            << "a" << true;
        // The two sentinels act differently: %NotFoundText% is left out and reading goes on to
        // "b", while %EndOfText% ends the reply before "c".
        QTest::newRow("sentinel pieces") << QList<QByteArray>{kStreamHead, kRole,
                                                              Piece("a"),  Piece("%NotFoundText%"),
                                                              Piece("b"),  Piece("%EndOfText%"),
                                                              Piece("c"),  done}
                                         << 2 << "ab" << true;
        // An object lacking "content" is taken as the end, so "b" is not read. The next row is its
        // counterpart: a delta that is a string is skipped and "b" still arrives.
        QTest::newRow("delta without content ends the reply")
            << QList<QByteArray>{kStreamHead, kRole, Piece("a"), Event("{}"), Piece("b"), done} << 2 << "a"
            << true;
        QTest::newRow("final delta that is not an object is skipped")
            << QList<QByteArray>{kStreamHead, kRole, Piece("a"), Event("\"\""), Piece("b"), done} << 2 << "ab"
            << true;
        // An empty piece adds nothing, and neither a line that is no event nor one with broken
        // JSON ends the reply.
        QTest::newRow("empty pieces and garbage")
            << QList<QByteArray>{kStreamHead,      kRole,      Piece(""), "garbage\n",
                                 "data:{broken\n", Piece("a"), done}
            << 2 << "a" << true;
        // mid(5) cuts off the five bytes of "data:" so that the same event can be sent with a
        // blank after the colon. Such lines do not count as events, not even the one with the
        // role.
        QTest::newRow("data: with a blank is never used")
            << QList<QByteArray>{kStreamHead, "data: " + kRole.mid(5), "data: " + Piece("x").mid(5), done}
            << 1 << "" << false;
        // The last line never gets its line feed and is dropped, but the text collected before it
        // is kept and counted as a reply.
        QTest::newRow("close mid-reply keeps what arrived")
            << QList<QByteArray>{kStreamHead, kRole, Piece("part"), "data:{\"choi"} << 2 << "part" << true;
        // 17000 bytes of text and 107 around it make 17107, over the limit of 16384. Reading stops
        // there instead of skipping the line, so "b" is missing too.
        QTest::newRow("over-long line stops reading")
            << QList<QByteArray>{kStreamHead, kRole, Piece("a"), Piece(QByteArray(17000, 'x')),
                                 Piece("b"),  done}
            << 2 << "a" << true;
        // Piece puts 107 bytes around its text, line feeds not counted, so the line is exactly
        // 16384 bytes long and must still be accepted. If Event or Piece changes, the 107 has to
        // change with it.
        QTest::newRow("line of exactly the longest length is read")
            << QList<QByteArray>{kStreamHead, kRole, Piece(QByteArray(16384 - 107, 'y')), done} << 2
            << QString(16384 - 107, u'y') << true;
        QTest::newRow("HTTP error answer")
            << QList<QByteArray>{"HTTP/1.1 500 Internal Server Error\r\n\r\noops\n"} << 1 << "" << false;
        // The same event is built twice and cut at byte 60, so its line is spread over two entries
        // of the answer and has to be joined before it can be parsed. The CR before the line feed
        // must not disturb the parsing.
        QTest::newRow("CR LF line ends and UTF-8 split across writes")
            << QList<QByteArray>{kStreamHead, kRole, Piece("ねこ").replace("\n\n", "\r\n\r\n").left(60),
                                 Piece("ねこ").replace("\n\n", "\r\n\r\n").mid(60), done}
            << 2 << "ねこ" << true;
    }

    void replyReading() {
        QFETCH(QList<QByteArray>, answer);
        QFETCH(int, count);
        QFETCH(QString, reply);
        QFETCH(bool, replyShown);
        FakeServer server;
        server.chatAnswer = answer;
        Rig rig(server.Port());
        QVERIFY(rig.Turn(QStringLiteral("hi")));
        QCOMPARE(rig.worker->MessageCount, count);
        QCOMPARE(rig.At(1).content, reply);
        QCOMPARE(rig.At(1).view, replyShown);
        // The entry behind the reply must stay untouched, whether or not a reply was counted.
        QVERIFY(rig.At(2).role.isEmpty() && rig.At(2).content.isEmpty());
        // A bad, cut or refused answer is not a backend error. That line is kept for a server that
        // cannot be reached or that closes during the preflight.
        QVERIFY(!rig.host.logs.contains(kBackendError));
        QCOMPARE(rig.host.logs.last(), kFinished);
        if (replyShown) QVERIFY(rig.host.logs.contains(QStringLiteral("Received from Localhost ") + reply));
    }

    void longLineIsCountedInBytes() {
        // 16384 bytes of UTF-8 (three bytes a character) plus one more byte is over the limit.
        FakeServer server;
        // Five bytes of "data:" and 16380 of filler give 16385, one over the limit. A shorter
        // broken line would merely be skipped and "b" appended, so the result "a" shows that it
        // was the length that stopped the reading.
        const QByteArray line = "data:" + QByteArray(16380, 'z');
        server.chatAnswer = {kStreamHead, kRole, Piece("a"), line + "\n", Piece("b")};
        Rig rig(server.Port());
        QVERIFY(rig.Turn(QStringLiteral("hi")));
        QCOMPARE(rig.At(1).content, QStringLiteral("a"));
    }

    // A refused connection ends the turn before any request is logged. The user's message stays in
    // the buffer and is counted, just without a reply behind it.
    void serverNotRunning() {
        Rig rig(UnusedPort());
        QVERIFY(rig.Turn(QStringLiteral("hello")));
        QCOMPARE(rig.host.logs, (QStringList{kNewQuery, kBackendError, kFinished}));
        QCOMPARE(rig.worker->MessageCount, 1);
        QCOMPARE(rig.At(0).content, QStringLiteral("hello"));
        QVERIFY(rig.At(1).role.isEmpty());
    }

    void preflightFailures_data() {
        QTest::addColumn<bool>("closeOnPreflight");
        QTest::addColumn<bool>("backendError");
        // A close and a silence are told apart: the closed connection ends the turn with the
        // backend error, whereas a missing answer is waited out and the chat request is sent all
        // the same.
        QTest::newRow("close during the preflight") << true << true;
        QTest::newRow("no answer to the preflight") << false << false;
    }

    void preflightFailures() {
        QFETCH(bool, closeOnPreflight);
        QFETCH(bool, backendError);
        FakeServer server;
        server.closeOnPreflight = closeOnPreflight;
        server.preflightAnswer.clear();
        server.chatAnswer = {kStreamHead, kRole, Piece("ok"), "data:[DONE]\n\n"};
        Rig rig(server.Port());
        // In the silent row the worker waits for a preflight answer that never comes; the short
        // timeout keeps that wait brief.
        rig.worker->ReadTimeoutMs = 300;
        QVERIFY(rig.Turn(QStringLiteral("hi")));
        QCOMPARE(rig.host.logs.contains(kBackendError), backendError);
        QCOMPARE(rig.worker->MessageCount, backendError ? 1 : 2);
        if (!backendError) QCOMPARE(rig.At(1).content, QStringLiteral("ok"));
    }

    void silentServerIsGivenUp() {
        FakeServer server;
        server.afterReply = FakeServer::AfterReply::KeepOpen;
        server.chatAnswer = {kStreamHead, kRole, Piece("so far")};
        Rig rig(server.Port());
        // Both limits are shortened so that giving up happens long before the 20000 ms after which
        // Turn itself would fail. The text that came before the silence still becomes a counted
        // reply.
        rig.worker->ReadTimeoutMs = 100;
        rig.worker->IdleLimitMs = 400;
        QVERIFY(rig.Turn(QStringLiteral("hi")));
        QCOMPARE(Outline(rig.host.logs),
                 (QStringList{kNewQuery, "OptionRequest", "SendGenerateRequest", "Timeout",
                              "Received from Localhost so far", kFinished}));
        QCOMPARE(rig.worker->MessageCount, 2);
    }

    // An empty prompt runs through the same host events as a normal turn but sends nothing. A
    // connection attempt to this port would have logged the backend error, so the single log line
    // shows that there was none.
    void emptyPrompt() {
        Rig rig(UnusedPort());
        QVERIFY(rig.Turn(QString()));
        QCOMPARE(rig.host.logs, QStringList{kFinished});
        QCOMPARE(rig.host.events, (QStringList{"animation on", "animation off", "fill history"}));
        QCOMPARE(rig.worker->MessageCount, 0);
        QVERIFY(rig.At(0).role.isEmpty());
    }

    void fullBufferRefusesTheMessage_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("taken");
        // A turn needs two entries, one for the message and one for the reply, out of 1000. With
        // 998 used both fit; with 999 the message alone would fit, and it is refused so that no
        // message is left without room for its reply.
        QTest::newRow("room for message and reply") << 998 << true;
        QTest::newRow("message fits, reply would not") << 999 << false;
        QTest::newRow("no entry left") << 1000 << false;
    }

    void fullBufferRefusesTheMessage() {
        QFETCH(int, count);
        QFETCH(bool, taken);
        Rig rig(UnusedPort());
        // The buffer is filled before Turn starts the thread, so nothing else is using it
        // meanwhile. Contents are the index as text, which makes an overwritten entry easy to
        // spot.
        for (int i = 0; i < count; ++i) {
            ChatMessage& e = rig.worker->Conversation[static_cast<size_t>(i)];
            e.role = i % 2 ? QStringLiteral("assistant") : QStringLiteral("user");
            e.content = QString::number(i);
            e.view = true;
        }
        rig.worker->MessageCount = count;
        QVERIFY(rig.Turn(QStringLiteral("one more")));
        QCOMPARE(rig.host.refusals.size(), taken ? 0 : 1);
        // An accepted message raises the count by one, not two, because nothing listens on the
        // port and no reply comes: 998 becomes 999.
        QCOMPARE(rig.worker->MessageCount, taken ? count + 1 : count);
        if (!taken) {
            QVERIFY(rig.host.logs.first().startsWith(QLatin1String("Conversation buffer full")));
            QCOMPARE(rig.host.logs.last(), kFinished);
            QVERIFY(!rig.host.logs.contains(kNewQuery));
            // Nothing already in the buffer changed.
            QCOMPARE(rig.At(count - 1).content, QString::number(count - 1));
        }
        QVERIFY(
            Lines(rig.worker->TakeSnapshot())
                .endsWith(taken ? QStringLiteral("User:one more\n") : QString::number(count - 1) + u'\n'));
    }

    // The chat view's look at the buffer: the visible entries up to the reply in progress, and
    // the change count.
    void snapshot() {
        LLMInferenceWrapper w;
        QCOMPARE(Lines(w.TakeSnapshot()), QString());
        // Writes an entry directly, past the worker's own bookkeeping, so neither MessageCount nor
        // the change count moves.
        auto set = [&](int i, const char* role, const QString& content, bool view, bool initial = false) {
            ChatMessage& e = w.Conversation[static_cast<size_t>(i)];
            e.role = QString::fromLatin1(role);
            e.content = content;
            e.view = view;
            e.initial = initial;
        };
        set(0, "user", QStringLiteral("hidden setup"), false, true);
        set(1, "assistant", QStringLiteral("hidden answer"), false, true);
        set(2, "user", QStringLiteral("A\nline two"), true);
        set(3, "assistant", QStringLiteral("B"), true);
        set(4, "system", QStringLiteral("never"), true);
        set(5, "assistant", QStringLiteral("stream"), true);  // the reply in progress
        // With a count of 5, entry 5 lies just behind the counted ones. That is where a reply in
        // progress grows, so the snapshot has to include it.
        w.MessageCount = 5;
        // Raised by hand because the entries were written directly.
        ++w.ConversationVersion;
        const ChatLayout::ConversationSnapshot taken = w.TakeSnapshot();
        // Entries 0 and 1 are left out because they are hidden, and entry 4 because of its role,
        // although it is marked visible.
        QCOMPARE(Lines(taken), QStringLiteral("User:A\nline two\nAssistant:B\nAssistant:stream\n"));
        QCOMPARE(taken.version, w.ConversationVersion);

        w.ClearConversation();
        QCOMPARE(w.MessageCount, 0);
        QCOMPARE(Lines(w.TakeSnapshot()), QString());
        QCOMPARE(w.TakeSnapshot().version, taken.version + 1);  // a change is counted
        // Clearing empties role, content and visibility but keeps the initial flag, here on
        // entries 0 and 1.
        QVERIFY(w.Conversation[0].initial && w.Conversation[1].initial && !w.Conversation[2].initial);
        for (const ChatMessage& e : w.Conversation)
            QVERIFY(e.role.isEmpty() && e.content.isEmpty() && !e.view);
    }

    // The view splits a snapshot again only from the first entry that changed: every kind of
    // change to an entry already read, in place or by assignment, shows in its next messages.
    void snapshotFollowsEveryChange_data() {
        // The number picks the case of the switch in the test below, so rows and cases must be
        // kept in step.
        QTest::addColumn<int>("change");
        QTest::newRow("piece appended to the reply") << 0;
        QTest::newRow("oldest entry changed in place") << 1;
        QTest::newRow("entry replaced by text of the same length") << 2;
        QTest::newRow("entry hidden") << 3;
        QTest::newRow("role changed") << 4;
        QTest::newRow("fewer entries") << 5;
        QTest::newRow("more entries") << 6;
        QTest::newRow("cleared and refilled") << 7;
    }
    void snapshotFollowsEveryChange() {
        QFETCH(int, change);
        LLMInferenceWrapper w;
        // Fills entries 0 to 39 while the count is set to 39, which makes entry 39 the reply in
        // progress.
        for (int i = 0; i < 40; ++i) {
            ChatMessage& e = w.Conversation[static_cast<size_t>(i)];
            e.role = i % 2 == 0 ? QStringLiteral("user") : QStringLiteral("assistant");
            e.content = QStringLiteral("message %1").arg(i);
            e.view = true;
        }
        w.MessageCount = 39;
        ChatLayout::MessageList kept;
        // This list lives through the change and is updated a second time, so it can reuse earlier
        // results; a fresh list would not test that.
        kept.Update(w.TakeSnapshot().entries);
        const QList<ChatLayout::ParsedMessage> before = kept.Messages();
        ChatMessage& first = w.Conversation[0];
        switch (change) {
            case 0:
                w.Conversation[39].content += QStringLiteral("とピース");
                break;
            case 1:
                // Writing through the index detaches the QString, so copies taken earlier keep
                // "message 0" and the change can be noticed by comparing.
                first.content[0] = u'M';
                break;
            case 2:
                // Old and new text are both ten characters long, so a check of lengths alone would
                // miss this change.
                w.Conversation[10].content = QStringLiteral("MESSAGE 10");
                break;
            case 3:
                w.Conversation[20].view = false;
                break;
            case 4:
                w.Conversation[31].role = QStringLiteral("user");
                break;
            case 5:
                // Leaves 21 entries to show, 0 to 20, since the one at the count itself still
                // belongs to the snapshot.
                w.MessageCount = 20;
                break;
            case 6:
                w.Conversation[40] = {QStringLiteral("user"), QStringLiteral("one more"), true, false};
                w.MessageCount = 40;
                break;
            case 7:
                w.ClearConversation();
                // The new first entry equals the old one, so the list must notice that the entries
                // behind it are gone even though the start matches.
                w.Conversation[0] = {QStringLiteral("user"), QStringLiteral("message 0"), true, false};
                break;
        }
        // What entries read from scratch give.
        QList<ChatLayout::ShownEntry> expected;
        // The upper bound is included on purpose, for the reply in progress at index MessageCount.
        for (int i = 0; i <= w.MessageCount; ++i) {
            const ChatMessage& e = w.Conversation[static_cast<size_t>(i)];
            if (e.view) expected.append({e.role == u"user", e.content});
        }
        const ChatLayout::ConversationSnapshot after = w.TakeSnapshot();
        QCOMPARE(after.entries, expected);
        kept.Update(after.entries);
        // Makes sure that the change was visible at all; otherwise a list that never updates could
        // pass for a row without effect.
        QVERIFY(kept.Messages() != before);
        QCOMPARE(kept.Messages(), ChatLayout::SplitEntries(expected));
        // An update with equal entries must leave the result as it is, neither doubling nor losing
        // messages.
        kept.Update(w.TakeSnapshot().entries);  // and again, with nothing changed
        QCOMPARE(kept.Messages(), ChatLayout::SplitEntries(expected));
    }

    void terminateWhileIdle() {
        LLMInferenceWrapper w(QStringLiteral("127.0.0.1"), UnusedPort());
        w.Start();
        // Gives the thread time to start and settle into waiting for work, so that the stop has to
        // wake it.
        QTest::qWait(20);
        QElapsedTimer t;
        t.start();
        w.Terminate();
        QVERIFY(w.wait(2000));
        QVERIFY(t.elapsed() < 1000);
    }

    // Closing mid-reply. A GUI thread that keeps running events while it waits lets the turn
    // finish its bookkeeping: the piece that arrived is counted and the turn ends normally,
    // without a backend error. One that stops running events abandons the worker, whose
    // hand-offs are then dropped, and still gets it back at once.
    void stopDuringStream_data() {
        QTest::addColumn<bool>("finish");
        QTest::newRow("finish before exit") << true;
        QTest::newRow("abandon") << false;
    }

    void stopDuringStream() {
        QFETCH(bool, finish);
        FakeServer server;
        // The server neither ends the reply nor closes, so the turn is still open when the stop
        // comes.
        server.afterReply = FakeServer::AfterReply::KeepOpen;
        server.chatAnswer = {kStreamHead, kRole, Piece("a")};
        Rig rig(server.Port());
        rig.worker->Start();
        rig.worker->HandOver(QStringLiteral("hi"));
        // Waits until the piece is in the buffer while its turn is still running. At this point
        // the reply is not yet counted, which is what the two rows then tell apart.
        QTRY_VERIFY_WITH_TIMEOUT(rig.worker->Conversation[1].content == QStringLiteral("a"), 5000);
        QElapsedTimer t;
        t.start();
        if (finish) {
            QVERIFY(rig.worker->FinishBeforeExit());
            QCOMPARE(rig.worker->MessageCount, 2);
            QVERIFY(!rig.worker->IsRequestPending());
            const QStringList got = Outline(rig.host.logs);
            // Just the last two lines matter: the partial reply is logged and the turn ends
            // normally.
            QCOMPARE(got.mid(got.size() - 2),
                     (QStringList{QStringLiteral("Received from Localhost a"), kFinished}));
            QVERIFY(!got.contains(kBackendError));
            // A reply cut by the user's own stop is not reported as a failure, unlike one cut by
            // the server.
            QCOMPARE(rig.host.failures, QStringList());
        } else {
            rig.worker->Abandon();
            // wait blocks without running events, so hand-offs already queued are not delivered;
            // the count stays at 1 although "a" is in entry 1.
            QVERIFY(rig.worker->wait(3000));
            QCOMPARE(rig.worker->MessageCount, 1);  // nothing more reached the GUI thread
        }
        QVERIFY(t.elapsed() < 2000);
        // The worker is destroyed before events run again, so hand-offs that are still queued meet
        // a receiver that is gone. The host is still alive at that point.
        rig.worker.reset();
        QTest::qWait(50);  // hand-offs left in the queue are dropped harmlessly
    }

    // A message handed over just before the stop is still recorded (and would be saved); its
    // exchange is given up without a backend error.
    void messageHandedOverBeforeStop() {
        Rig rig(UnusedPort());
        // Handed over before the thread exists and stopped right after the start, so the message
        // has to be picked up even though the stop is already set. The log has no backend error
        // despite the dead port, because the exchange is given up first.
        rig.worker->HandOver(QStringLiteral("最後の一言"));
        rig.worker->Start();
        rig.worker->Terminate();
        QVERIFY(rig.worker->FinishBeforeExit());
        QCOMPARE(rig.worker->MessageCount, 1);
        QCOMPARE(rig.At(0).content, QStringLiteral("最後の一言"));
        QCOMPARE(Outline(rig.host.logs), (QStringList{kNewQuery, kFinished}));
    }

    // Turns against the bundled stand-in server in each of its fault modes.
    void standInFaults_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("replyKind");  // "full", "partial" or "none"
        QTest::addColumn<QStringList>("outline");
        QTest::addColumn<QString>("hint");  // a part of what the user is told; empty: nothing

        // "Received" stands without the reply text, which the test cuts off before comparing
        // because it differs between the rows.
        const QStringList ok{kNewQuery, "OptionRequest", "SendGenerateRequest", "Received", kFinished};
        const QStringList noReply{kNewQuery, "OptionRequest", "SendGenerateRequest", kFinished};
        // The three hints say, in order, that the reply broke off midway, that it was given up
        // because nothing was arriving, and that no reply came from the server.
        const QString cut = QStringLiteral("返事が途中で切れました");
        const QString silent = QStringLiteral("なにも届かないので、返事をあきらめました");
        const QString none = QStringLiteral("サーバーから返事が届きませんでした");
        QTest::newRow("normal") << "" << 2 << "full" << ok << "";
        QTest::newRow("no-preflight-answer") << "no-preflight-answer" << 2 << "full" << ok << "";
        QTest::newRow("close-in-preflight")
            << "close-in-preflight" << 1 << "none"
            << QStringList{kNewQuery, "OptionRequest", kBackendError, kFinished}
            << QStringLiteral("サーバーとの接続が途中で切れました");
        QTest::newRow("http-500") << "http-500" << 1 << "none"
                                  << QStringList{kNewQuery, "OptionRequest", "SendGenerateRequest",
                                                 "LLM Backend answered with HTTP status 500", kFinished}
                                  << QStringLiteral("サーバーがエラーを返しました（HTTP 500）");
        // Here the log shows no error, as the exchange itself went through; the hint is what tells
        // the user that no reply could be used.
        QTest::newRow("lowercase-role") << "lowercase-role" << 1 << "none" << noReply << none;
        QTest::newRow("long-line") << "long-line" << 2 << "partial" << ok << cut;
        QTest::newRow("close-mid-reply") << "close-mid-reply" << 2 << "partial" << ok << cut;
        QTest::newRow("never-finish") << "never-finish" << 2 << "partial"
                                      << QStringList{kNewQuery, "OptionRequest", "SendGenerateRequest",
                                                     "Timeout", "Received",      kFinished}
                                      << silent;
        QTest::newRow("silent") << "silent" << 1 << "none"
                                << QStringList{kNewQuery, "OptionRequest", "SendGenerateRequest", "Timeout",
                                               kFinished}
                                << silent;
        QTest::newRow("garbage-lines") << "garbage-lines" << 2 << "full" << ok << "";
        QTest::newRow("blank-after-data") << "blank-after-data" << 1 << "none" << noReply << none;
        QTest::newRow("no-chunked") << "no-chunked" << 2 << "full" << ok << "";
    }

    void standInFaults() {
        QFETCH(QString, fault);
        QFETCH(int, count);
        QFETCH(QString, replyKind);
        QFETCH(QStringList, outline);
        const QString message = QStringLiteral("今日はいい天気だね");
        // Taken from a separate fault-free server run, so the comparison needs the server to give
        // the same reply to the same message each time. An empty result means that this run
        // failed.
        const QString fullReply = StandInReply(message);
        QVERIFY(!fullReply.isEmpty());

        QProcess server;
        const quint16 port = StartStandIn(server, fault);
        QVERIFY(port != 0);
        Rig rig(port);
        // Shortened for the rows in which the server falls silent; there the turn ends through the
        // idle limit.
        rig.worker->ReadTimeoutMs = 300;
        rig.worker->IdleLimitMs = 900;
        QVERIFY(rig.Turn(message));
        server.kill();
        server.waitForFinished();

        QStringList got = Outline(rig.host.logs);
        // Changes the list in place, hence the non-const reference.
        for (QString& line : got)
            if (line.startsWith(QLatin1String("Received from Localhost "))) line = QStringLiteral("Received");
        QCOMPARE(got, outline);
        QCOMPARE(rig.worker->MessageCount, count);
        const QString reply = rig.At(1).content;
        if (replyKind == u"full") QCOMPARE(reply, fullReply);
        // Partial means a real beginning of the full reply: not empty, not complete and without
        // foreign text.
        if (replyKind == u"partial")
            QVERIFY(!reply.isEmpty() && fullReply.startsWith(reply) && reply != fullReply);
        if (replyKind == u"none") QVERIFY(reply.isEmpty() && rig.At(1).role.isEmpty());
        // A turn without a complete reply tells the user why, once; a good one says nothing.
        QFETCH(QString, hint);
        if (hint.isEmpty()) {
            QCOMPARE(rig.host.failures, QStringList());
        } else {
            QCOMPARE(rig.host.failures.size(), 1);
            QVERIFY2(rig.host.failures[0].contains(hint), qPrintable(rig.host.failures[0]));
        }
    }

private:
    // Below this point are plain helpers, not slots, so Qt Test does not run them as tests. An
    // empty fault name starts the server without arguments; the result is port 0 when the start
    // fails.
    static quint16 StartStandIn(QProcess& process, const QString& fault) {
        return LaunchStandIn(process, fault.isEmpty() ? QStringList{} : QStringList{"--fault", fault});
    }

    // The stand-in's whole reply to a message, as a fault-free turn collects it.
    static QString StandInReply(const QString& message) {
        // Declared before the Rig, so on the early return the worker is destroyed first and the
        // server process after it.
        QProcess server;
        const quint16 port = StartStandIn(server, QString());
        if (port == 0) return {};
        Rig rig(port);
        if (!rig.Turn(message)) return {};
        server.kill();
        server.waitForFinished();
        return rig.At(1).content;
    }
};

// Sets up a QCoreApplication, which is enough for the event loop behind qWait and the queued
// hand-offs and needs no display. The moc output is included after it because the Q_OBJECT class
// is declared in a source file, not in a header.
QTEST_GUILESS_MAIN(TestWorker)
#include "tst_worker.moc"
