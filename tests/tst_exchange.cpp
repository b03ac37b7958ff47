// The text of one chat exchange: request heads, request bodies and event-line parsing.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include "worker/ChatExchange.h"

using namespace ChatExchange;

namespace {

// The view flag is derived as the opposite of initial, so no test can build an entry with both set
// or both clear. Rows that leave out the third argument get an ordinary turn, the kind that counts
// against the history limit.
ChatMessage Msg(const QString& role, const QString& content, bool initial = false) {
    ChatMessage m;
    m.role = role;
    m.content = content;
    m.view = !initial;
    m.initial = initial;
    return m;
}

// Closes the messages array that a row's expected text opens and carries the settings that body()
// leaves untouched, so a change to one of those values fails here. Only the state id varies. Rows
// call arg on this tail alone, before joining it on, so message text is not scanned for place
// markers.
const QString kTail = QStringLiteral(
    "],\"stream\":true,\"model\":\"rwkv\",\"max_tokens\":400,\"temperature\":1,\"top_p\":0.5,"
    "\"presence_penalty\":0,\"state\":\"%1\",\"frequency_penalty\":1}");

// The content must already be escaped as JSON, because it is pasted in as it stands. The
// two-argument arg fills both places in one pass, so a %1 or %2 inside the content would not be
// replaced in turn.
QString Item(const QString& role, const QString& escapedContent) {
    return QStringLiteral("{\"role\":\"%1\",\"content\":\"%2\"}").arg(role, escapedContent);
}

}  // namespace

// Qt Test pairs a slot ending in _data with the slot of the same name: the first fills a table,
// the second runs once per row and reads the columns by name through QFETCH. The slots share no
// state, so they can run alone or in any order.
class TestExchange : public QObject {
    Q_OBJECT

private slots:
    void preflightText() {
        const QString text = PreflightRequestText();
        // The whole text is compared, so header order, letter case and line ends are all fixed.
        // The blank after Bearer counts too: the preflight has it, while the chat head below ends
        // that line right after the word.
        QCOMPARE(text, QStringLiteral("OPTIONS /api/oai/v1/chat/completions HTTP/1.1\r\n"
                                      "Host: 127.0.0.1:65530\r\n"
                                      "Authorization: Bearer \r\n"
                                      "accept: text/event-stream\r\n"
                                      "Connection: keep-alive\r\n"
                                      "Access-Control-Request-Method: POST\r\n"
                                      "Access-Control-Request-Headers: Content-Type, Authorization\r\n"
                                      "\r\n"));
    }

    void chatHead() {
        const QString head = ChatRequestHead(1234);
        // The head must finish with the empty line, since whatever is sent next is taken as the
        // body, of which exactly the announced number of bytes is read.
        QVERIFY(head.endsWith(QStringLiteral("\r\nContent-Length: 1234\r\n\r\n")));
        QStringList lines = head.split(QStringLiteral("\r\n"));
        QCOMPARE(lines.size(), 20);  // 18 lines, the empty line, and what follows the last CR LF
        QVERIFY(lines[18].isEmpty() && lines[19].isEmpty());
        QCOMPARE(lines[0], QStringLiteral("POST /api/oai/v1/chat/completions HTTP/1.1"));
        QCOMPARE(lines[1], QStringLiteral("Host: 127.0.0.1:65530"));
        QCOMPARE(lines[2], QStringLiteral("Connection: keep-alive"));
        QCOMPARE(lines[3], QStringLiteral("Authorization: Bearer"));
        QVERIFY(lines[4].startsWith(QStringLiteral("Origin: http://")));
        const QString origin = lines[4].mid(8);
        QVERIFY(lines[5].startsWith(QStringLiteral(
            "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/122.0.0.0 Safari/537.36 Edg/122.0.0.0 ")));
        // The prefix checked above already contains all 14 blanks, the last one at its very end,
        // so an equal count means that nothing after it contains another blank.
        QCOMPARE(lines[5].count(u' '), 14);  // one more token after the Edge version
        QCOMPARE(lines[6], QStringLiteral("accept: text/event-stream"));
        QCOMPARE(lines[7],
                 QStringLiteral("sec-ch-ua: \"Chromium\";v=\"122\", \"Not(A:Brand\";v=\"24\", "
                                "\"Microsoft Edge\";v=\"122\", \"Microsoft Edge WebView2\";v=\"122\""));
        QCOMPARE(lines[8], QStringLiteral("sec-ch-ua-mobile: ?0"));
        QCOMPARE(lines[9], QStringLiteral("sec-ch-ua-platform: \"Windows\""));
        QCOMPARE(lines[10], QStringLiteral("Sec-Fetch-Site: cross-site"));
        QCOMPARE(lines[11], QStringLiteral("Sec-Fetch-Mode: cors"));
        QCOMPARE(lines[12], QStringLiteral("Sec-Fetch-Dest: empty"));
        QCOMPARE(lines[13], QStringLiteral("Referer: ") + origin + u'/');
        QCOMPARE(lines[14], QStringLiteral("Accept-Encoding: gzip, deflate, br"));
        QCOMPARE(lines[15], QStringLiteral("Accept-Language: en-US,en;q=0.9"));
        QCOMPARE(lines[16], QStringLiteral("Content-Type: application/json"));
        QCOMPARE(lines[17], QStringLiteral("Content-Length: 1234"));
        // 23 is the length of the expected ending: 2 for the first CR LF, 17 for "Content-Length:
        // 7" and 4 for the closing CR LF pair. A one-digit length shows that the number is written
        // without padding.
        QCOMPARE(ChatRequestHead(7).right(23), QStringLiteral("\r\nContent-Length: 7\r\n\r\n"));
    }

    // Each row gives the full expected body as text, not as parsed JSON, so key order, number
    // format and the choice of escapes are checked as well.
    void body_data() {
        QTest::addColumn<QList<ChatMessage>>("entries");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("stateId");
        QTest::addColumn<QString>("expected");

        const QString state = QStringLiteral("5b1f0c6e-2b8e-4f7a-9d1c-0a1b2c3d4e5f");
        // A CR LF inside a message is sent as one line feed, which appears in the body as the two
        // characters backslash and n.
        QTest::newRow("two-line message")
            << QList{Msg("user", "一行目\r\n二行目")} << -1 << QString() << state
            << QStringLiteral("{\"messages\":[") + Item("user", QStringLiteral("一行目\\n二行目")) +
                   kTail.arg(state);

        const QList five{Msg("user", "setup", true), Msg("user", "a"), Msg("assistant", "b"),
                         Msg("user", "c"), Msg("assistant", "d")};
        // The limit counts ordinary entries from the end. With 2, "c" and "d" stay and "a" and "b"
        // go, while "setup" is sent on top of the two because it is marked initial.
        QTest::newRow("limit 2 keeps initial entry")
            << five << 2 << QString() << state
            << QStringLiteral("{\"messages\":[") + Item("user", "setup") + u',' + Item("user", "c") + u',' +
                   Item("assistant", "d") + kTail.arg(state);
        const QString all = QStringLiteral("{\"messages\":[") + Item("user", "setup") + u',' +
                            Item("user", "a") + u',' + Item("assistant", "b") + u',' + Item("user", "c") +
                            u',' + Item("assistant", "d") + kTail.arg(state);
        QTest::newRow("limit -1 sends all") << five << -1 << QString() << state << all;
        // The limit may exceed the number of entries, here 9 against 5; the start of the window
        // then has to stop at the first entry.
        QTest::newRow("limit above count sends all") << five << 9 << QString() << state << all;
        // Zero is a real limit and must not be treated like -1: it drops the four ordinary entries
        // and still sends the initial one.
        QTest::newRow("limit 0 sends initial only")
            << five << 0 << QString() << state
            << QStringLiteral("{\"messages\":[") + Item("user", "setup") + kTail.arg(state);

        // The line break between prefix and message comes from the end of the prefix itself, not
        // from the builder. The assistant entry goes out without the prefix.
        QTest::newRow("user prefix on its own line")
            << QList{Msg("user", "こんにちは"), Msg("assistant", "やあ")} << -1
            << QStringLiteral("猫として話して\n") << state
            << QStringLiteral("{\"messages\":[") +
                   Item("user", QStringLiteral("猫として話して\\nこんにちは")) + u',' +
                   Item("assistant", QStringLiteral("やあ")) + kTail.arg(state);
        // The state key stays in the body when there is no id, with an empty string as its value.
        QTest::newRow("empty state id")
            << QList{Msg("user", "hi")} << -1 << QString() << QString()
            << QStringLiteral("{\"messages\":[") + Item("user", "hi") + kTail.arg(QString());
        QTest::newRow("backslash and tab")
            << QList{Msg("user", "C:\\dir\tx")} << -1 << QString() << state
            << QStringLiteral("{\"messages\":[") + Item("user", QStringLiteral("C:\\\\dir\\u0009x")) +
                   kTail.arg(state);
        // Entries with a role other than user or assistant are left out. The commas must follow
        // the items written, not the position in the list: "x" is the third entry but the first
        // item, so no comma may stand before it.
        QTest::newRow("other roles give no item")
            << QList{Msg("", "skip"), Msg("system", "skip"), Msg("user", "x")} << -1 << QString() << state
            << QStringLiteral("{\"messages\":[") + Item("user", "x") + kTail.arg(state);
        QTest::newRow("empty buffer") << QList<ChatMessage>{} << -1 << QString() << QString()
                                      << QStringLiteral("{\"messages\":[") + kTail.arg(QString());
    }

    void body() {
        QFETCH(QList<ChatMessage>, entries);
        QFETCH(int, limit);
        QFETCH(QString, prefix);
        QFETCH(QString, stateId);
        QFETCH(QString, expected);
        RequestSettings settings;
        settings.historyLimit = limit;
        settings.userPrefix = prefix;
        settings.stateId = stateId;
        // The span only points into the list, so entries has to live until the call returns. Going
        // through constData avoids a detach, which could copy the shared list data.
        const QString body = BuildChatRequestBody(std::span(entries.constData(), entries.size()), settings);
        QCOMPARE(body, expected);
        QJsonParseError error{};
        // The expected texts are written by hand, so a mistake made in both places would pass the
        // comparison; parsing the body catches one that breaks the JSON.
        QJsonDocument::fromJson(body.toUtf8(), &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
    }

    // Whatever the values hold, the body is valid JSON and reads back as the values.
    void bodyIsAlwaysValidJson_data() {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("stateId");
        QTest::newRow("quotes in prefix and state") << "msg"
                                                    << "say \"nya\"\n"
                                                    << "id\"x";
        // JSON does not allow raw characters below 0x20 inside a string, so 01, 1f and the CR need
        // escapes, while 7f may stand as it is.
        QTest::newRow("control characters") << QStringLiteral("a\x01\x1f\rb\x7f") << ""
                                            << "";
        // Only the pair CR LF is folded. A lone CR, or an LF followed by a CR, has to come back
        // unchanged.
        QTest::newRow("lone CR and LF CR") << "a\rb\n\rc"
                                           << ""
                                           << "";
        // An unescaped backslash at the end would escape the closing quote and run the string on
        // into the following keys. Each of the three values ends in one, so each is tested at its
        // own closing quote.
        QTest::newRow("backslash at the end") << "end\\"
                                              << "p\\"
                                              << "s\\";
        // The first emoji lies outside the 16-bit range and is held as two QString units; escaping
        // unit by unit must keep them together, or the UTF-8 conversion would lose the character.
        QTest::newRow("emoji and surrogates") << "😊✨ね"
                                              << ""
                                              << "";
    }

    void bodyIsAlwaysValidJson() {
        QFETCH(QString, content);
        QFETCH(QString, prefix);
        QFETCH(QString, stateId);
        const QList entries{Msg("user", content)};
        RequestSettings settings;
        settings.historyLimit = -1;
        settings.userPrefix = prefix;
        settings.stateId = stateId;
        const QString body = BuildChatRequestBody(std::span(entries.constData(), entries.size()), settings);
        QJsonParseError error{};
        const QJsonObject obj = QJsonDocument::fromJson(body.toUtf8(), &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QString expected = prefix + content;
        // Applies the folding that the two-line message row of body_data expects, so the
        // comparison allows this one change to the text and no other.
        expected.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        QCOMPARE(obj["messages"].toArray()[0].toObject()["content"].toString(), expected);
        QCOMPARE(obj["state"].toString(), stateId);
    }

    void floats_data() {
        QTest::addColumn<float>("value");
        QTest::addColumn<QString>("text");
        // Whole numbers carry no decimal point. The 100 row below makes sure that trimming
        // trailing zeros does not reach the digits before the point.
        QTest::newRow("1") << 1.0f << "1";
        QTest::newRow("0.5") << 0.5f << "0.5";
        QTest::newRow("0") << 0.0f << "0";
        QTest::newRow("0.25") << 0.25f << "0.25";
        QTest::newRow("1.5") << 1.5f << "1.5";
        QTest::newRow("100") << 100.0f << "100";
        QTest::newRow("negative") << -2.0f << "-2";
        // A float holds 0.1 only approximately. The expected text is that stored value at 15
        // significant digits with trailing zeros dropped. In the next row the zeros after the
        // point are not significant, so 15 digits still follow them.
        QTest::newRow("0.1 as float") << 0.1f << "0.100000001490116";
        QTest::newRow("tiny, no exponent") << 0.0001f << "0.0000999999974737875";
    }

    void floats() {
        QFETCH(float, value);
        QFETCH(QString, text);
        QCOMPARE(FormatRequestFloat(value), text);
    }

    void extract_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("result");
        const QString nf = kNotFoundText;
        const QString eot = kEndOfText;
        // Wraps a delta in a complete event line. The argument is pasted in raw, so a row can also
        // pass something that is not an object, as "delta is a string" does.
        auto ev = [](const QString& delta) {
            return QStringLiteral(
                       "data:{\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":") +
                   delta + QStringLiteral(",\"finish_reason\":null}]}");
        };
        QTest::newRow("role") << "role" << ev(R"({"role":"Assistant"})") << "Assistant";
        QTest::newRow("role and content, asking role")
            << "role" << ev(R"({"role":"Assistant","content":"x"})") << "Assistant";
        QTest::newRow("lower-case role passes through")
            << "role" << ev(R"({"role":"assistant"})") << "assistant";
        QTest::newRow("content") << "content" << ev(R"({"content":"こんにちは"})") << "こんにちは";
        QTest::newRow("empty content") << "content" << ev(R"({"content":""})") << "";
        QTest::newRow("unicode escape decoded") << "content" << ev("{\"content\":\"\\u3042\\n\"}") << "あ\n";
        QTest::newRow("quotes become apostrophes")
            << "content" << ev("{\"content\":\"say \\\"hi\\\"\"}") << "say 'hi'";
        // The marker is removed inside the text as well as at the head of the line: "a data:b"
        // loses five characters and becomes "a b".
        QTest::newRow("data: inside the piece is removed")
            << "content" << ev(R"({"content":"a data:b"})") << "a b";
        // Text and sentinels come back through the same string, so a piece spelled like a sentinel
        // reads as that sentinel. This row and the next fix that behaviour.
        QTest::newRow("piece equal to the not-found sentinel")
            << "content" << ev(R"({"content":"%NotFoundText%"})") << nf;
        QTest::newRow("piece equal to the end sentinel")
            << "content" << ev(R"({"content":"%EndOfText%"})") << eot;
        // This row and the next three reach a delta object that has no string under the key, which
        // gives the end sentinel. The rows after them never reach such an object and give the
        // not-found sentinel.
        QTest::newRow("key missing") << "content" << ev(R"({"role":"Assistant"})") << eot;
        QTest::newRow("empty delta object") << "content" << ev("{}") << eot;
        QTest::newRow("content not a string") << "content" << ev(R"({"content":5})") << eot;
        QTest::newRow("content null") << "content" << ev(R"({"content":null})") << eot;
        QTest::newRow("delta is a string") << "content" << ev(R"("")") << nf;
        QTest::newRow("delta missing") << "content"
                                       << R"(data:{"choices":[{"index":0}]})" << nf;
        QTest::newRow("choices empty") << "content"
                                       << R"(data:{"choices":[]})" << nf;
        QTest::newRow("choices not an array") << "content"
                                              << R"(data:{"choices":{"delta":{}}})" << nf;
        QTest::newRow("first choice not an object") << "content"
                                                    << R"(data:{"choices":[1]})" << nf;
        QTest::newRow("no choices") << "content"
                                    << R"(data:{"id":"x"})" << nf;
        // mid(5) cuts off "data:", so this line differs from an accepted one only by the blank
        // after the colon.
        QTest::newRow("blank after data:")
            << "content" << QStringLiteral("data: ") + ev(R"({"content":"x"})").mid(5) << nf;
        QTest::newRow("plain JSON without data:") << "content" << ev(R"({"content":"x"})").mid(5) << nf;
        QTest::newRow("broken JSON") << "content"
                                     << "data:{broken" << nf;
        // The closing marker of the stream is not a JSON object, so it yields the not-found
        // sentinel and not the end one.
        QTest::newRow("done marker") << "content"
                                     << "data:[DONE]" << nf;
        QTest::newRow("http status line") << "content"
                                          << "HTTP/1.1 200 OK" << nf;
        QTest::newRow("chunk size line") << "content"
                                         << "5a" << nf;
        QTest::newRow("empty line") << "content"
                                    << "" << nf;
        QTest::newRow("top level array") << "content"
                                         << R"(data:{"a":1} data:[1])" << nf;
    }

    void extract() {
        QFETCH(QString, key);
        QFETCH(QString, line);
        QFETCH(QString, result);
        QCOMPARE(ExtractDeltaField(key, line), result);
    }
};

// The functions under test work on text alone, so a core application without a GUI is enough. The
// moc include below is needed because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestExchange)
#include "tst_exchange.moc"
