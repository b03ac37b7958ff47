// The server answering with the engine: the prompt in the World format, the end of a reply,
// the sampling, and through real sockets a server with a small random model made by the
// reference script: the listing, a model that cannot be loaded, kept states that spare the
// prompt, a client that leaves, requests that wait their turn, and repeatable replies.
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>

#include "../EnginePrompt.h"
#include "EngineTestSupport.h"
#include "StandInClient.h"
#include "StandInLauncher.h"
#include "Tokenizer.h"

using namespace standin_test;

namespace {

QJsonObject Message(const char* role, const QString& content) {
    return QJsonObject{{"role", QString::fromLatin1(role)}, {"content", content}};
}

QByteArray ChatBody(const QJsonArray& messages, const QString& stateId, int maxTokens = 12) {
    QJsonObject body{{"messages", messages},    {"stream", true},     {"model", "rwkv"},
                     {"max_tokens", maxTokens}, {"temperature", 1.0}, {"top_p", 0.5},
                     {"presence_penalty", 0.0}, {"state", stateId},   {"frequency_penalty", 1.0}};
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

// A server in a folder with a small random model, its vocabulary and two state files: one that
// fits and one made for another model.
struct EngineServer {
    explicit EngineServer(const QStringList& extra = {"--seed", "7"}) {
        const QString models = dir.filePath(QStringLiteral("assets/models"));
        QDir().mkpath(models);
        QDir().mkpath(dir.filePath(QStringLiteral("assets/tokenizer")));
        QFile::copy(QStringLiteral(ENGINE_VOCABULARY),
                    dir.filePath(QStringLiteral("assets/tokenizer/rwkv_vocab_v20230424.txt")));
        ok = enginetest::RunReference({"model",  "--layers", "2",       "--dim",   "64",
                                       "--head", "16",       "--ffn",   "128",     "--mix",
                                       "8",      "--decay",  "8",       "--vocab", "65536",
                                       "--seed", "1",        "--dtype", "f32",     models + "/m.st"}) &&
             enginetest::RunReference({"state", "--model", models + "/m.st", "--seed", "2", "--dtype", "f32",
                                       models + "/fits.state"}) &&
             enginetest::RunReference(
                 {"model",  "--layers", "3",       "--dim",   "32",
                  "--head", "16",       "--ffn",   "64",      "--mix",
                  "8",      "--decay",  "8",       "--vocab", "65536",
                  "--seed", "3",        "--dtype", "f32",     dir.filePath(QStringLiteral("other.st"))}) &&
             enginetest::RunReference({"state", "--model", dir.filePath(QStringLiteral("other.st")), "--seed",
                                       "4", "--dtype", "f32", models + "/other.state"});
        // A model that chooses token 3329, a blank line and a space ("\n\n "), wherever the
        // format allows: its replies end inside that token.
        ok = ok && enginetest::RunReference(
                       {"model", "--layers", "2",   "--dim",    "64",   "--head",           "16",    "--ffn",
                        "128",   "--mix",    "8",   "--decay",  "8",    "--vocab",          "65536", "--seed",
                        "5",     "--dtype",  "f32", "--favour", "3329", models + "/ends.st"});
        QFile stub(models + "/standin.st");
        ok = ok && stub.open(QIODevice::WriteOnly) && stub.write("stand-in\n") > 0;
        stub.close();
        if (ok)
            port = LaunchStandIn(process,
                                 {.extraArgs = extra, .workingDir = dir.path(), .log = StandInLog::Keep});
    }
    ~EngineServer() {
        process.kill();
        process.waitForFinished();
    }
    // Loads `model` with the two states; the listing's state ids by name.
    QMap<QString, QString> Load(const QString& model = QStringLiteral("m.st")) {
        Client c(port);
        const QByteArray body =
            R"({"model_path":")" + model.toUtf8() +
            R"(","quant_type":"None","quant":0,"tokenizer_path":"assets/tokenizer/rwkv_vocab_v20230424.json",)"
            R"("state":[{"path":"fits.state"},{"path":"other.state"}]})";
        loadStatus = c.Exchange(Request("POST", "/api/models/load", body)).status;
        const QJsonObject info =
            QJsonDocument::fromJson(c.Exchange(Request("GET", "/api/models/info")).body).object();
        QMap<QString, QString> ids;
        for (const QJsonValue& s : info.value(u"states").toArray())
            ids.insert(s.toObject().value(u"name").toString(), s.toObject().value(u"id").toString());
        return ids;
    }
    Events Chat(const QByteArray& body) {
        Client c(port);
        return ParseEvents(c.Exchange(Request("POST", "/api/oai/v1/chat/completions", body)).body);
    }
    // The server's log so far.
    QString Log() {
        log += QString::fromUtf8(process.readAllStandardError());
        return log;
    }
    QTemporaryDir dir;
    QProcess process;
    quint16 port = 0;
    bool ok = false;
    int loadStatus = 0;
    QString log;
};

// "prompt N tokens, C from the kept state, R run" of the log's last engine line.
QList<int> PromptCounts(const QString& log) {
    static const QRegularExpression line(
        QStringLiteral("prompt (\\d+) tokens, (\\d+) from the kept state, (\\d+) run"));
    QList<int> counts;
    for (auto it = line.globalMatch(log); it.hasNext();) {
        const auto m = it.next();
        counts = {m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt()};
    }
    return counts;
}

}  // namespace

class TestEngineChat : public QObject {
    Q_OBJECT

private slots:
    void promptFormat_data() {
        QTest::addColumn<QJsonArray>("messages");
        QTest::addColumn<QString>("prompt");
        QTest::newRow("one message") << QJsonArray{Message("user", "こんにちは")}
                                     << QStringLiteral("User: こんにちは\n\nAssistant:");
        QTest::newRow("initial prompt and history")
            << QJsonArray{Message("user", "あなたは猫です"), Message("assistant", "にゃ"),
                          Message("user", "元気？")}
            << QStringLiteral("User: あなたは猫です\n\nAssistant: にゃ\n\nUser: 元気？\n\nAssistant:");
        QTest::newRow("user prefix and CR LF")
            << QJsonArray{Message("user", "語尾に「にゃ」\r\n元気？")}
            << QStringLiteral("User: 語尾に「にゃ」\n元気？\n\nAssistant:");
        QTest::newRow("blank lines inside a message")
            << QJsonArray{Message("user", "\n一行目\r\n\r\n\r\n二行目\n \n三行目 \n\n")}
            << QStringLiteral("User: 一行目\n二行目\n \n三行目 \n\nAssistant:");
        QTest::newRow("other roles and contents left out")
            << QJsonArray{Message("system", "x"), QJsonObject{{"role", "user"}, {"content", 3}},
                          Message("user", "ok"), 7}
            << QStringLiteral("User: ok\n\nAssistant:");
        QTest::newRow("nothing") << QJsonArray{} << QStringLiteral("Assistant:");
    }
    void promptFormat() {
        QFETCH(QJsonArray, messages);
        QFETCH(QString, prompt);
        QCOMPARE(EnginePrompt::Format(messages), prompt);
    }

    // What goes out of the decoded bytes: white space at the start dropped, a blank line ends
    // the reply and is not sent, a single line break is sent once the next bytes show it is not
    // the start of a blank line, and no piece ends inside a character.
    void replyCutter_data() {
        QTest::addColumn<QByteArrayList>("pushed");
        QTest::addColumn<QStringList>("sent");
        QTest::addColumn<bool>("ended");
        QTest::newRow("leading space dropped")
            << QByteArrayList{" Hello", " world"} << QStringList{"Hello", " world"} << false;
        QTest::newRow("blank line ends")
            << QByteArrayList{" Hi\n", "\nUser: x"} << QStringList{"Hi", ""} << true;
        QTest::newRow("blank line in one token")
            << QByteArrayList{" Hi", "\n\n"} << QStringList{"Hi", ""} << true;
        QTest::newRow("single line break kept")
            << QByteArrayList{"a\n", "b"} << QStringList{"a", "\nb"} << false;
        QTest::newRow("empty reply") << QByteArrayList{" ", "\n\n", "more"} << QStringList{"", "", ""}
                                     << true;
        QTest::newRow("character across tokens")
            << QByteArrayList{"\xe3\x81", "\x82!"} << QStringList{"", "あ!"} << false;
    }
    void replyCutter() {
        QFETCH(QByteArrayList, pushed);
        QFETCH(QStringList, sent);
        QFETCH(bool, ended);
        ReplyCutter cutter;
        QStringList got;
        for (const QByteArray& p : pushed) got << QString::fromUtf8(cutter.Push(p.toStdString()));
        QCOMPARE(got, sent);
        QCOMPARE(cutter.Ended(), ended);
    }

    void asSentBack_data() {
        QTest::addColumn<QByteArray>("generated");  // the reply's bytes after "Assistant:"
        QTest::addColumn<QString>("delivered");     // what the app shows and sends back
        QTest::addColumn<QByteArray>("kept");
        QTest::newRow("plain") << QByteArray(" abc") << "abc" << QByteArray(" abc");
        QTest::newRow("quotes") << QByteArray(" say \"hi\"") << "say 'hi'" << QByteArray(" say 'hi'");
        QTest::newRow("CR LF") << QByteArray(" a\r\n  b") << "a\r\n  b" << QByteArray(" a\n  b");
        QTest::newRow("CR") << QByteArray(" a\rb") << "a\rb" << QByteArray(" a\nb");
        QTest::newRow("blank line of CR LF")
            << QByteArray(" a\r\n\r\nb") << "a\r\n\r\nb" << QByteArray(" a\nb");
        QTest::newRow("ended by a blank line")
            << QByteArray(" a\r\nb\n\n") << "a\r\nb" << QByteArray(" a\nb\n\n");
        QTest::newRow("line break at the end") << QByteArray(" a\n") << "a\n" << QByteArray(" a\n");
    }
    // A reply's kept text is how the next prompt holds it once the app sends it back, so the next
    // turn finds it (a reply with CR LF in it ran whole again before).
    void asSentBack() {
        QFETCH(QByteArray, generated);
        QFETCH(QString, delivered);
        QFETCH(QByteArray, kept);
        const std::string key = EnginePrompt::AsSentBack(generated.toStdString());
        QCOMPARE(QByteArray::fromStdString(key), kept);
        const QString first = EnginePrompt::Format({Message("user", "x")});
        const QString next = EnginePrompt::Format(
            {Message("user", "x"), Message("assistant", delivered), Message("user", "y")});
        QVERIFY2(next.toUtf8().startsWith(first.toUtf8() + kept), qPrintable(next));
    }

    void sampler() {
        // Temperature 0, or a nucleus smaller than the top token, takes the most likely token.
        for (const SamplingSettings s :
             {SamplingSettings{0.0f, 1.0f, 0, 0, 1}, SamplingSettings{1.0f, 0.01f, 0, 0, 1}}) {
            TokenSampler sampler(s, 1);
            for (int i = 0; i < 20; ++i) {
                std::vector<float> logits{0.0f, 3.0f, 2.9f, -1.0f};
                QCOMPARE(sampler.Next(logits), 1);
            }
        }
        // The penalties lower a chosen token's logit by presence + frequency × its count, and the
        // count halves every 200 tokens.
        TokenSampler sampler(SamplingSettings{0.0f, 1.0f, 0.5f, 1.0f, 1}, 1);
        sampler.Count(1);
        sampler.Count(1);
        const float d = std::exp2(-1.0f / 200);  // one token's share of the half-life
        QVERIFY(std::abs(sampler.Occurrences(1) - (1.0f + d)) < 1e-4f);
        std::vector<float> logits{0.0f, 3.0f, 1.0f};
        QCOMPARE(sampler.Next(logits), 2);  // 3 − 0.5 − 2 < 1
        for (int i = 0; i < 200; ++i) sampler.Count(2);
        QVERIFY(std::abs(sampler.Occurrences(1) - (1.0f + d) / 2) < 1e-3f);
        // At temperature 1 and top_p 1 the draw follows the probabilities: logits 0 and ln 3
        // give the second token three times in four.
        TokenSampler fair(SamplingSettings{1.0f, 1.0f, 0, 0, 1}, 42);
        int second = 0;
        for (int i = 0; i < 4000; ++i) {
            std::vector<float> l{0.0f, std::log(3.0f)};
            second += fair.Next(l);
        }
        QVERIFY2(second > 2850 && second < 3150, qPrintable(QString::number(second)));
        // On a large vocabulary the draws stay inside the nucleus and reach all of it: 5,000
        // tokens in a shuffled order with probabilities falling as e^(-rank / 500), top_p 0.5.
        const int vocab = 5000;
        std::vector<int> order(vocab);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), std::mt19937(7));
        std::vector<float> base(vocab);
        for (int rank = 0; rank < vocab; ++rank) base[static_cast<std::size_t>(order[rank])] = -rank / 500.0f;
        double total = 0;
        for (int rank = 0; rank < vocab; ++rank) total += std::exp(-rank / 500.0);
        int inside = 0;  // the nucleus: the fewest top ranks whose probability reaches one half
        for (double sum = 0; sum < 0.5 * total; ++inside) sum += std::exp(-inside / 500.0);
        TokenSampler nucleus(SamplingSettings{1.0f, 0.5f, 0, 0, 1}, 9);
        std::vector<int> drawn(vocab, 0);
        for (int i = 0; i < 40 * inside; ++i) {
            std::vector<float> l = base;
            ++drawn[static_cast<std::size_t>(nucleus.Next(l))];
        }
        for (int rank = 0; rank < vocab; ++rank) {
            const int n = drawn[static_cast<std::size_t>(order[rank])];
            QVERIFY2(rank < inside ? n > 0 : n == 0,
                     qPrintable(QStringLiteral("rank %1 of a nucleus of %2 drawn %3 times")
                                    .arg(rank)
                                    .arg(inside)
                                    .arg(n)));
        }
    }

    void utf8SoFar_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("valid");
        QTest::newRow("ascii and kana") << QByteArray("ab\xe3\x81\x82") << true;
        QTest::newRow("unfinished character") << QByteArray("a\xe3\x81") << true;
        QTest::newRow("lone continuation") << QByteArray("a\x81") << false;
        QTest::newRow("overlong lead") << QByteArray("\xc0\xaf") << false;
        QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << false;
        QTest::newRow("beyond U+10FFFF") << QByteArray("\xf4\x90") << false;
        QTest::newRow("broken off") << QByteArray("\xe3\x81a") << false;
        QTest::newRow("emoji") << QByteArray("\xf0\x9f\x98\x80") << true;
    }
    void utf8SoFar() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, valid);
        QCOMPARE(Utf8SoFar(bytes.toStdString()), valid);
    }

    // With the guard, a reply of a model that likes byte tokens stays UTF-8: after an unfinished
    // character only tokens that go on with it are left, and on their own no ill-formed token.
    void utf8Guard() {
        QString error;
        const std::unique_ptr<engine::Tokenizer> tokenizer =
            engine::Tokenizer::Load(QStringLiteral(ENGINE_VOCABULARY), error);
        QVERIFY2(tokenizer, qPrintable(error));
        const Utf8Guard guard(*tokenizer);
        const auto allowed = [&](std::string_view reply) {
            std::vector<float> logits(static_cast<std::size_t>(tokenizer->IdLimit()), 0.0f);
            guard.Mask(logits, reply);
            std::vector<int> ids;
            for (std::size_t t = 0; t < logits.size(); ++t)
                if (logits[t] == 0.0f) ids.push_back(static_cast<int>(t));
            return ids;
        };
        const std::vector<int> open = allowed("\xe3\x81");
        QVERIFY(!open.empty());
        for (int t : open) QVERIFY(Utf8SoFar("\xe3\x81" + tokenizer->TokenBytes(t)));
        QVERIFY(std::find(open.begin(), open.end(), 0) == open.end());  // no end inside a character
        const std::vector<int> free = allowed("ok");
        QVERIFY(free.size() > 60000);
        QVERIFY(std::find(free.begin(), free.end(), 0x81 + 1) == free.end());  // the lone byte 0x81
        QVERIFY(std::find(free.begin(), free.end(), 0xe3 + 1) != free.end());  // a lead byte may start
        // A random model of byte tokens, sampled with the guard, gives UTF-8 for 2,000 tokens.
        TokenSampler sampler(SamplingSettings{1.0f, 1.0f, 0, 0, 1}, 3);
        std::mt19937 random(5);
        std::string reply;
        for (int i = 0; i < 2000; ++i) {
            std::vector<float> logits(static_cast<std::size_t>(tokenizer->IdLimit()), -30.0f);
            for (int b = 1; b <= 256; ++b)
                logits[static_cast<std::size_t>(b)] = float(random() % 100) / 10.0f;
            guard.Mask(logits, reply);
            const int t = sampler.Next(logits);
            if (t == 0) break;
            reply += tokenizer->TokenBytes(t);
        }
        QVERIFY(reply.size() > 500);
        QVERIFY(Utf8SoFar(reply));
    }

    // A model and its states are checked at the load answer: a state made for another model is
    // left out of the listing with a line in the log; the chat streams the role event first,
    // pieces, the final event and [DONE].
    void loadListingAndChat() {
        EngineServer server;
        QVERIFY(server.ok);
        QVERIFY(server.port != 0);
        const QMap<QString, QString> ids = server.Load();
        QCOMPARE(server.loadStatus, 200);
        QCOMPARE(ids.keys(), QStringList{"fits.state"});
        QTRY_VERIFY(server.Log().contains(QStringLiteral("state other.state left out of the listing")));
        const Events events = server.Chat(ChatBody({Message("user", "こんにちは")}, ids.value("fits.state")));
        QCOMPARE(events.role, QStringLiteral("Assistant"));
        QVERIFY(!events.pieces.isEmpty());
        QVERIFY(events.finalStop);
        QVERIFY(events.done);
        QCOMPARE(events.unusable, 0);
        // A stand-in file loaded after it brings the canned replies back.
        server.Load(QStringLiteral("standin.st"));
        const Events canned = server.Chat(ChatBody({Message("user", "こんにちは")}, QString()));
        QVERIFY(canned.Text().contains(QStringLiteral("こんにちは")));
    }

    // A model file that cannot be loaded: every chat is answered with one readable line.
    void brokenModelAnswersWithANote() {
        EngineServer server;
        QVERIFY(server.ok);
        QFile broken(server.dir.filePath(QStringLiteral("assets/models/broken.st")));
        QVERIFY(broken.open(QIODevice::WriteOnly));
        broken.write(QByteArray("\x20\x00\x00\x00\x00\x00\x00\x00", 8) +
                     "{\"emb.weight\":{\"dtype\":\"F32\"}}  ");
        broken.close();
        server.Load(QStringLiteral("broken.st"));
        QCOMPARE(server.loadStatus, 200);
        const Events events = server.Chat(ChatBody({Message("user", "こんにちは")}, QString()));
        QVERIFY2(events.Text().startsWith(QStringLiteral("（モデルを読み込めませんでした: ")),
                 qPrintable(events.Text()));
        QVERIFY(events.done);
    }

    // The state reached by a turn is kept: the same prompt again runs one token, a conversation
    // that goes on from a kept text runs only what is new, and the same seed gives the same reply.
    void keptStatesSpareThePrompt() {
        EngineServer server;
        QVERIFY(server.ok);
        const QString id = server.Load().value("fits.state");
        const QJsonArray first{Message("user", "今日はいい天気ですね")};
        const Events a = server.Chat(ChatBody(first, id));
        QTRY_VERIFY(!PromptCounts(server.Log()).isEmpty());
        QCOMPARE(PromptCounts(server.Log()).value(1), 0);
        const int promptTokens = PromptCounts(server.Log()).value(0);
        QVERIFY(promptTokens > 5);

        server.Log();
        server.log.clear();
        server.Chat(ChatBody(first, id));  // もう一度
        QTRY_COMPARE(PromptCounts(server.Log()), (QList<int>{promptTokens, promptTokens - 1, 1}));
        server.log.clear();

        const QJsonArray next{Message("user", "今日はいい天気ですね"), Message("assistant", a.Text()),
                              Message("user", "散歩に行こう")};
        server.Chat(ChatBody(next, id));
        QTRY_VERIFY(PromptCounts(server.Log()).value(0) > promptTokens);
        // Only the new message runs: the reply's state was kept under the text the app sends back.
        const QList<int> counts = PromptCounts(server.Log());
        QVERIFY2(counts[1] > promptTokens && counts[2] <= 16, qPrintable(server.Log()));

        // However many conversations, at most eight states are kept.
        for (int i = 0; i < 6; ++i)
            server.Chat(ChatBody({Message("user", QStringLiteral("話題 %1").arg(i))}, id, 2));
        static const QRegularExpression kept(QStringLiteral("(\\d+) states kept \\(([0-9.]+) MB\\)"));
        QTRY_VERIFY(server.Log().count(QStringLiteral("states kept")) >= 6);
        int most = 0;
        for (auto it = kept.globalMatch(server.Log()); it.hasNext();)
            most = std::max(most, it.next().captured(1).toInt());
        QCOMPARE(most, 8);

        EngineServer again;
        QVERIFY(again.ok);
        const Events b = again.Chat(ChatBody(first, again.Load().value("fits.state")));
        QCOMPARE(b.Text(), a.Text());

        // The command-line face gives the same reply for the same request, state and seed.
        QProcess cli;
        cli.setWorkingDirectory(server.dir.path());
        cli.start(QStringLiteral(STANDIN_PATH),
                  {"--chat", "assets/models/m.st", "--state", "assets/models/fits.state", "--seed", "7"});
        QVERIFY(cli.waitForStarted());
        cli.write(ChatBody(first, QStringLiteral("ignored")));
        cli.closeWriteChannel();
        QVERIFY(cli.waitForFinished(60000));
        QCOMPARE(cli.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(cli.readAllStandardOutput()), a.Text());
    }

    // A reply that ends inside a token ("\n\n " brings the blank line and a space after it): the
    // state kept is the one before that token, under the reply's text, so the next turn, which
    // sends the reply back followed by a blank line, runs only its new message.
    void replyEndingInsideAToken() {
        EngineServer server;
        QVERIFY(server.ok);
        const QString id = server.Load(QStringLiteral("ends.st")).value("fits.state");
        QVERIFY(!id.isEmpty());
        const QJsonArray first{Message("user", "こんにちは")};
        const Events a = server.Chat(ChatBody(first, id));
        QTRY_VERIFY(server.Log().contains(QStringLiteral("ended by blank line")));
        QVERIFY2(server.Log().contains(QStringLiteral("2 tokens generated")), qPrintable(server.Log()));
        QVERIFY(!a.Text().isEmpty() && !a.Text().contains(u'\n'));
        const int promptTokens = PromptCounts(server.Log()).value(0);
        server.log.clear();
        server.Chat(ChatBody(
            {Message("user", "こんにちは"), Message("assistant", a.Text()), Message("user", "またね")}, id));
        QTRY_VERIFY(!PromptCounts(server.Log()).isEmpty());
        QCOMPARE(PromptCounts(server.Log()).value(1),
                 promptTokens + 1);  // the prompt and the reply's first token
    }

    // A client that leaves ends the generation at once, and the next request is served; two
    // requests at the same time are answered one after the other, both whole.
    void stopAndQueue() {
        EngineServer server;
        QVERIFY(server.ok);
        const QString id = server.Load().value("fits.state");
        {
            Client c(server.port);
            c.Send(Request("POST", "/api/oai/v1/chat/completions",
                           ChatBody({Message("user", "長い話をして")}, id, 60000)));
            c.Read(kTimeoutMs, [](const Response& r) { return r.raw.count("\"content\"") >= 2; });
        }
        QTRY_VERIFY_WITH_TIMEOUT(server.Log().contains(QStringLiteral("ended by client left")), 5000);
        static const QRegularExpression generated(
            QStringLiteral("(\\d+) tokens generated, ended by client left"));
        QVERIFY(generated.match(server.Log()).captured(1).toInt() < 60000);

        // Info and preflight are answered while a reply is being generated.
        {
            Client busy(server.port);
            busy.Send(Request("POST", "/api/oai/v1/chat/completions",
                              ChatBody({Message("user", "長い話をして")}, id, 60000)));
            busy.Read(kTimeoutMs, [](const Response& r) { return r.raw.count("\"content\"") >= 2; });
            Client info(server.port);
            QElapsedTimer answered;
            answered.start();
            QCOMPARE(info.Exchange(Request("GET", "/api/models/info")).status, 200);
            QCOMPARE(info.Exchange(Request("OPTIONS", "/api/oai/v1/chat/completions")).status, 204);
            QVERIFY(answered.elapsed() < 2000);
        }

        Client one(server.port);
        Client two(server.port);
        one.Send(Request("POST", "/api/oai/v1/chat/completions", ChatBody({Message("user", "一")}, id, 40)));
        two.Send(Request("POST", "/api/oai/v1/chat/completions", ChatBody({Message("user", "二")}, id, 40)));
        const Events e1 = ParseEvents(one.Read().body);
        const Events e2 = ParseEvents(two.Read().body);
        QVERIFY(e1.done && e2.done);
    }

    // While the model loads (quantized here, which takes a moment), the reply sends empty
    // events that show it is alive; then the reply follows.
    void keepAliveWhileLoading() {
        EngineServer server({"--seed", "7", "--keepalive-ms", "10"});
        QVERIFY(server.ok);
        Client c(server.port);
        const QByteArray load =
            R"({"model_path":"m.st","quant_type":"NF4","quant":2,"tokenizer_path":"assets/tokenizer/rwkv_vocab_v20230424.json",)"
            R"("state":[{"path":"fits.state"}]})";
        QCOMPARE(c.Exchange(Request("POST", "/api/models/load", load)).status, 200);
        const Events events = server.Chat(ChatBody({Message("user", "こんにちは")}, QString()));
        QVERIFY2(events.emptyPieces >= 1, qPrintable(server.Log()));
        QVERIFY(!events.pieces.isEmpty());
        QVERIFY(events.done);
    }

    // Whatever a client sends, the answer is a whole stream and the server goes on.
    void hostileRequests_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("messages not a list") << QByteArray(R"({"messages":"x","stream":true})");
        QTest::newRow("no messages") << QByteArray(R"({"stream":true})");
        QTest::newRow("numbers out of range")
            << QByteArray(R"({"messages":[{"role":"user","content":"a"}],"stream":true,"max_tokens":-5,)"
                          R"("temperature":-1,"top_p":7,"presence_penalty":1e30,"frequency_penalty":-1e30})");
        QTest::newRow("numbers of the wrong type")
            << QByteArray(R"({"messages":[{"role":"user","content":"a"}],"stream":true,"max_tokens":"many",)"
                          R"("temperature":"hot","top_p":null,"state":42})");
        QTest::newRow("unknown state")
            << QByteArray(R"({"messages":[{"role":"user","content":"a"}],"stream":true,"state":"nope"})");
        QTest::newRow("huge max_tokens")
            << QByteArray(R"({"messages":[{"role":"user","content":"a"}],"stream":true,"max_tokens":1e300})");
    }
    void hostileRequests() {
        QFETCH(QByteArray, body);
        // One server for every row: it has to go on after each of them.
        if (!hostileServer_) {
            hostileServer_ = std::make_unique<EngineServer>();
            QVERIFY(hostileServer_->ok);
            hostileStateId_ = hostileServer_->Load().value("fits.state");
        }
        EngineServer* server = hostileServer_.get();
        const QString& id = hostileStateId_;
        Client c(server->port);
        c.Send(Request("POST", "/api/oai/v1/chat/completions", body));
        const Response r = c.Read(30000);
        QVERIFY2(r.complete, r.raw.left(300).constData());
        const Events events = ParseEvents(r.body);
        QVERIFY(events.done);
        QCOMPARE(events.unusable, 0);
        QCOMPARE(server->Chat(ChatBody({Message("user", "まだ元気？")}, id, 4)).done, true);
    }

    void cleanupTestCase() { hostileServer_.reset(); }

private:
    std::unique_ptr<EngineServer> hostileServer_;
    QString hostileStateId_;
};

QTEST_GUILESS_MAIN(TestEngineChat)
#include "tst_engine_chat.moc"
