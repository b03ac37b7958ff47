// Chat history files: the JSON writer, the index, conversation and initial prompt formats, and
// the worker's history operations, each run in a working folder of its own.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#ifndef _WIN32
#include <sys/resource.h>

#include <csignal>
#endif

#include <memory>
#include <vector>

#include "support/LargeHistory.h"
#include "support/RecordingDialogs.h"
#include "support/RecordingHost.h"
#include "worker/Files.h"
#include "worker/HistoryStore.h"
#include "worker/LLMInferenceWrapper.h"

namespace {

// kFolder and kPrompt spell this state name out again instead of building on it, so the three have
// to be changed together. Rig puts the same name in CurrentStateFile; that is why files written
// below kFolder are the ones the worker finds when it is called with kState.
const QString kState = QStringLiteral("maydata.state");
const QString kFolder = QStringLiteral("assets/chathistory/maydata.state/");
// Built from kFolder while the program starts. Constants of one source file are initialised from
// top to bottom, so this one must stay below kFolder.
const QString kIndex = kFolder + QStringLiteral("HistoryList.json");
const QString kPrompt = QStringLiteral("assets/initialprompt/maydata.state.json");
const QString kLetters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
// Just the beginning of the expected text. tooLongConversation puts "An error occurred: " before
// it and compares with startsWith, so the rest of the message is free to change.
const QString kTooLong = QStringLiteral("会話が長すぎる");

// A worker that is never started, in a fresh working folder, with every box recorded.
struct Rig {
    // The worker gets port 1 of the local host, where unreadableConversation counts on no server
    // answering its request. Every file path in this test is relative, so nothing may be read or
    // written before the body has made the temporary folder the current one.
    Rig() : w(std::make_unique<LLMInferenceWrapper>(QStringLiteral("127.0.0.1"), 1)) {
        QDir::setCurrent(dir.path());
        w->CurrentStateFile = kState;
    }
    // A destructor's body runs before the members are destroyed, so the process has left the
    // temporary folder by the time dir removes it. Windows refuses to delete a folder that is some
    // process's current one.
    ~Rig() { QDir::setCurrent(previous); }

    // The texts of the recorded boxes, without their title.
    QStringList Texts() const {
        // A box is recorded as title, bar, text. Section 1 to the end keeps any further bar in the
        // text: "App|a|b" gives "a|b".
        QStringList texts;
        for (const QString& m : dialogs.messages) texts << m.section(u'|', 1);
        return texts;
    }
    // The index is not checked against MessageCount. Tests use this on purpose to look at slots
    // behind the last message, which must be blank after a load.
    const ChatMessage& At(int i) const { return w->Conversation[static_cast<size_t>(i)]; }
    // Fills the slots from 0 and sets the count. Slots behind the new count keep what they held,
    // ConversationVersion does not move and no file is written, so a test that needs a file has to
    // save afterwards.
    void SetMessages(const std::vector<ChatMessage>& messages) {
        for (size_t i = 0; i < messages.size(); ++i) w->Conversation[i] = messages[i];
        w->MessageCount = static_cast<int>(messages.size());
    }

    QTemporaryDir dir;
    // The initialiser runs before the constructor's body changes the folder, so this holds the
    // folder that was current before the test.
    QString previous = QDir::currentPath();
    RecordingDialogs dialogs;
    // Declared last, so it is destroyed first, while the box recorder and the folder still exist.
    // It is a pointer so that largeRebuildRunsOffTheGuiThread can destroy the worker in the middle
    // of a test.
    std::unique_ptr<LLMInferenceWrapper> w;
};

// Writes the bytes as they are: without the Text flag no line ending is translated, which the byte
// comparisons need. Missing parent folders are made first. QVERIFY2 contains a plain return, so
// the function has to be void, and a failure leaves this helper, not the test that called it.
void WriteFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
    f.write(bytes);
}

// A file that can't be opened and an empty file both come back as an empty array. Where the
// difference matters, tests ask QFileInfo as well.
QByteArray ReadFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The array under `key` of a JSON file; fails the test when the file is not a JSON object.
QJsonArray ParsedArray(const QString& path, const QString& key) {
    // Parsed with Qt directly and not with the worker's own reader, so that a mistake shared by
    // the worker's writer and reader would still show.
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(ReadFile(path), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        // The QFAIL macro ends in a return without a value, which does not compile in a function
        // that returns an array; hence the direct call and the explicit empty result.
        QTest::qFail(qPrintable(path + QStringLiteral(" is not a JSON object")), __FILE__, __LINE__);
        return {};
    }
    // A missing key, or one that holds something other than an array, gives an empty array without
    // a failure. Callers therefore compare the size or the contents.
    return doc.object().value(key).toArray();
}

// An entry without a title adds an empty string instead of being skipped, so the length of the
// result is always the number of entries in the file.
QStringList Titles(const QString& path) {
    QStringList titles;
    for (const QJsonValue& v : ParsedArray(path, QStringLiteral("ChatHistories")))
        titles << v.toObject().value(QLatin1StringView("Title")).toString();
    return titles;
}

ChatMessage Message(const QString& role, const QString& content, bool view = true, bool initial = false) {
    ChatMessage m;
    m.role = role;
    m.content = content;
    m.view = view;
    m.initial = initial;
    return m;
}

// `count` messages "<prefix> i" as a document with root key `key`.
QByteArray MessagesDocument(const QString& key, int count, const QString& prefix) {
    std::vector<ChatMessage> messages;
    for (int i = 0; i < count; ++i)
        messages.push_back(Message(QStringLiteral("user"), prefix + QString::number(i)));
    // ConversationDocument writes the root key "ChatHistory"; swapping the quoted word turns the
    // same text into a prompt file, so {"ChatHistory":[ becomes {"InitialChat":[. The replacement
    // hits every occurrence, so a prefix must not contain that quoted word.
    return HistoryStore::ConversationDocument(messages)
        .replace(QStringLiteral("\"ChatHistory\""), u'"' + key + u'"')
        .toUtf8();
}

// Title and file name are pasted in without escaping. They must not contain quotes, backslashes or
// control characters, or the entry stops being valid JSON for a reason the test did not intend.
QByteArray IndexEntry(const QByteArray& title, const QByteArray& file) {
    return R"({"Date":"2024/05/06 07:08","Number":"N","Title":")" + title + R"(","HistoryJsonFileName":")" +
           file + R"("})";
}

}  // namespace

// Qt Test runs the private slots in the order they are declared. A slot whose name ends in _data
// fills the table for the slot of the same name without the ending, which then runs once for each
// row; QFETCH finds a column by its name and type, so both sides must agree.
class TestHistory : public QObject {
    Q_OBJECT
private slots:
    // --- the JSON text ---

    void writerEscapes_data() {
        QTest::addColumn<QString>("text");
        // The expected text includes the surrounding quotes, since JsonString returns a complete
        // JSON string and not just its inside.
        QTest::addColumn<QString>("json");
        QTest::newRow("quote") << QStringLiteral("a\"b") << QStringLiteral("\"a\\\"b\"");
        QTest::newRow("backslash") << QStringLiteral("a\\b") << QStringLiteral(R"("a\\b")");
        // JSON allows a slash to stand unescaped, but the files here hold it escaped. Both forms
        // parse to the same text, so just a comparison of the written text can notice a change.
        QTest::newRow("slash") << QStringLiteral("a/b") << QStringLiteral(R"("a\/b")");
        QTest::newRow("backspace") << QStringLiteral("\b") << QStringLiteral(R"("\b")");
        QTest::newRow("tab") << QStringLiteral("\t") << QStringLiteral(R"("\t")");
        QTest::newRow("line feed") << QStringLiteral("\n") << QStringLiteral(R"("\n")");
        QTest::newRow("form feed") << QStringLiteral("\f") << QStringLiteral(R"("\f")");
        QTest::newRow("carriage return") << QStringLiteral("\r") << QStringLiteral(R"("\r")");
        QTest::newRow("nul") << QString(QChar(0)) << QStringLiteral(R"("\u0000")");
        QTest::newRow("vertical tab") << QStringLiteral("\v") << QStringLiteral(R"("\u000B")");
        QTest::newRow("escape") << QStringLiteral("\x1b") << QStringLiteral(R"("\u001B")");
        QTest::newRow("unit separator") << QStringLiteral("\x1f") << QStringLiteral(R"("\u001F")");
        // JSON requires escapes for characters below 0x20, the quote and the backslash. Space
        // (0x20) and delete (0x7F) lie outside that range and are expected to pass unchanged.
        QTest::newRow("space and delete") << QStringLiteral(" \x7f") << QStringLiteral("\" \x7f\"");
        QTest::newRow("japanese") << QStringLiteral("こんにちは、世界")
                                  << QStringLiteral("\"こんにちは、世界\"");
        // Each emoji takes two UTF-16 units in a QString. A writer that handled the units one by
        // one and escaped or split them would fail here.
        QTest::newRow("emoji") << QStringLiteral("😀👍") << QStringLiteral("\"😀👍\"");
        QTest::newRow("mixed") << QStringLiteral("「1/2」\r\n\"ok\"")
                               << QStringLiteral("\"「1\\/2」\\r\\n\\\"ok\\\"\"");
    }
    void writerEscapes() {
        QFETCH(QString, text);
        QFETCH(QString, json);
        QCOMPARE(HistoryStore::JsonString(text), json);
        QJsonParseError error;
        // Second half of the check: the text also has to parse back to the original. The brackets
        // are there because a JSON document in Qt is an array or an object, not a bare string.
        const QJsonDocument doc = QJsonDocument::fromJson('[' + json.toUtf8() + ']', &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(doc.array().at(0).toString(), text);
    }

    void valueText_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("string") << QByteArray(R"("a\/b")") << QStringLiteral("a/b");
        QTest::newRow("true") << QByteArray("true") << QStringLiteral("true");
        QTest::newRow("false") << QByteArray("false") << QStringLiteral("false");
        // Null has no text, and neither has an object further down: both give an empty string,
        // while true, false and numbers give their written form.
        QTest::newRow("null") << QByteArray("null") << QString();
        QTest::newRow("integer") << QByteArray("-42") << QStringLiteral("-42");
        // A whole number loses its fraction, so 3.0 reads as "3", while 1.5 keeps it. The next
        // row, 1e20, is whole too but too large for a 64-bit integer, and is expected in exponent
        // form.
        QTest::newRow("integral double") << QByteArray("3.0") << QStringLiteral("3");
        QTest::newRow("fraction") << QByteArray("1.5") << QStringLiteral("1.5");
        QTest::newRow("huge") << QByteArray("1e20") << QStringLiteral("1e+20");
        QTest::newRow("object") << QByteArray(R"({"a":1})") << QString();
    }
    void valueText() {
        QFETCH(QByteArray, value);
        QFETCH(QString, text);
        const QJsonArray array = QJsonDocument::fromJson('[' + value + ']').array();
        QCOMPARE(array.size(), 1);
        QCOMPARE(HistoryStore::ValueText(array.at(0)), text);
    }

    // --- the file formats ---

    void indexFormat() {
        Rig rig;
        // Fills one slot directly and derives the file name from the number, "abc" giving
        // "abc_history.json". It does not touch HistoryCount, which is set to 3 once the slots are
        // filled.
        const auto set = [&](int i, const QString& date, const QString& number, const QString& title) {
            HistoryEntry& e = rig.w->HistoryList[static_cast<size_t>(i)];
            e.Date = date;
            e.Number = number;
            e.Title = title;
            e.HistoryJsonFileName = number + QStringLiteral("_history.json");
        };
        set(0, QStringLiteral("2024/05/06 07:08"), QStringLiteral("abc"),
            QStringLiteral("こんにちは\r\"世界\""));
        set(1, QStringLiteral("2024/05/06 07:09"), QStringLiteral("gone"), QStringLiteral("deleted"));
        // The deleted entry sits between two live ones, so the writer has to step over it and go
        // on, without a doubled comma or an early end.
        rig.w->HistoryList[1].Deleted = true;
        set(2, QStringLiteral("2024/12/31 23:59"), QStringLiteral("XYZ"), QStringLiteral("😀"));
        rig.w->HistoryCount = 3;
        rig.w->WriteHistoryList(kState);

        // Compared as bytes, because a parsed comparison would miss the order of the keys, the
        // absence of spaces and the escaped slashes in the date.
        const QByteArray expected =
            R"({"ChatHistories":[{"Date":"2024\/05\/06 07:08","Number":"abc","Title":)"
            "\"こんにちは\\r\\\"世界\\\"\","
            R"("HistoryJsonFileName":"abc_history.json"},{"Date":"2024\/12\/31 23:59","Number":"XYZ",)"
            R"("Title":"😀","HistoryJsonFileName":"XYZ_history.json"}]})";
        QCOMPARE(ReadFile(kIndex), expected);
        QCOMPARE(Titles(kIndex), QStringList({QStringLiteral("こんにちは\r\"世界\""), QStringLiteral("😀")}));

        // With every entry marked deleted the index is still written, as an empty array. Leaving
        // the old file in place would bring the deleted entries back at the next read.
        rig.w->HistoryList[0].Deleted = true;
        rig.w->HistoryList[2].Deleted = true;
        rig.w->WriteHistoryList(kState);
        QCOMPARE(ReadFile(kIndex), QByteArray(R"({"ChatHistories":[]})"));
        QVERIFY(rig.dialogs.messages.isEmpty());
    }

    void conversationFormat() {
        Rig rig;
        // Five messages go in and three are expected in the file. The first and fourth are left
        // out for their initial flag alone: the fourth is a visible reply in the middle of the
        // chat. A hidden message and one with empty content are both kept.
        rig.SetMessages({Message(QStringLiteral("user"), QStringLiteral("prompt"), false, true),
                         Message(QStringLiteral("user"), QStringLiteral("元気？\n\t</b>")),
                         Message(QStringLiteral("assistant"), QStringLiteral("はい😀"), false),
                         Message(QStringLiteral("assistant"), QStringLiteral("also initial"), true, true),
                         Message(QStringLiteral("user"), QString())});
        // SaveHistory does not make its folder; without this line it would report an error, as
        // saveHistoryFailures expects.
        QDir().mkpath(kFolder);
        rig.w->SaveHistory(kState, QStringLiteral("F_history.json"));
        const QByteArray expected =
            R"({"ChatHistory":[{"role":"user","content":"元気？\n\t<\/b>","view":"true"},)"
            R"({"role":"assistant","content":"はい😀","view":"false"},{"role":"user","content":"","view":"true"}]})";
        const QByteArray written = ReadFile(kFolder + QStringLiteral("F_history.json"));
        QCOMPARE(written, expected);
        QCOMPARE(
            ParsedArray(kFolder + QStringLiteral("F_history.json"), QStringLiteral("ChatHistory")).size(), 3);
        QVERIFY(rig.dialogs.messages.isEmpty());
    }

    void initialPromptFormat() {
        Rig rig;
        WriteFile(
            kPrompt,
            "\xEF\xBB\xBF{\"InitialChat\":[\n  {\"view\": \"false\", \"content\": \"あなたは\\u0041I\","
            " \"role\": \"user\"},\n  {\"role\":\"assistant\",\"content\":\"はい\",\"view\":true}\n]}\n");
        // Taken before the load, because the test asks just that the number grows, not by how
        // much.
        const quint64 version = rig.w->ConversationVersion;
        rig.w->LoadInitialPrompt();
        QCOMPARE(rig.w->MessageCount, 2);
        QCOMPARE(rig.At(0).role, QStringLiteral("user"));
        QCOMPARE(rig.At(0).content, QStringLiteral("あなたはAI"));
        QVERIFY(!rig.At(0).view);
        QCOMPARE(rig.At(1).content, QStringLiteral("はい"));
        QVERIFY(rig.At(1).view);
        QVERIFY(rig.At(0).initial && rig.At(1).initial);
        QVERIFY(rig.w->ConversationVersion > version);
        QVERIFY(rig.dialogs.messages.isEmpty());
    }

    void viewFlag_data() {
        QTest::addColumn<QByteArray>("view");
        QTest::addColumn<bool>("shown");
        QTest::newRow("string true") << QByteArray(R"("true")") << true;
        QTest::newRow("literal true") << QByteArray("true") << true;
        QTest::newRow("string false") << QByteArray(R"("false")") << false;
        QTest::newRow("literal false") << QByteArray("false") << false;
        // Only the exact string "true" and the literal true make a message visible. Other
        // spellings and types hide it, yet the message is still loaded, as the count of 1 in
        // viewFlag shows.
        QTest::newRow("upper case") << QByteArray(R"("TRUE")") << false;
        QTest::newRow("number") << QByteArray("1") << false;
        QTest::newRow("null") << QByteArray("null") << false;
    }
    void viewFlag() {
        QFETCH(QByteArray, view);
        QFETCH(bool, shown);
        Rig rig;
        // No prompt file exists in this rig, so the single message counted below can come from
        // nowhere but this conversation.
        WriteFile(kFolder + QStringLiteral("v_history.json"),
                  R"({"ChatHistory":[{"role":"user","content":"x","view":)" + view + "}]}");
        rig.w->LoadHistory(kState, QStringLiteral("v_history.json"));
        QCOMPARE(rig.w->MessageCount, 1);
        QCOMPARE(rig.At(0).view, shown);
        QVERIFY(!rig.At(0).initial);
    }

    void readUtf8Text_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        // CR LF, a lone LF and a lone CR each count as one break and come out as CR LF. The last
        // line gets one even if the file had none, so "d" ends as "d" plus CR LF.
        QTest::newRow("mixed breaks") << QByteArray("a\r\nb\nc\rd") << QStringLiteral("a\r\nb\r\nc\r\nd\r\n");
        QTest::newRow("final break") << QByteArray("あ\n") << QStringLiteral("あ\r\n");
        // Four bytes but three breaks: LF, then CR LF taken together, then CR. Counting each byte
        // on its own would give four.
        QTest::newRow("empty lines") << QByteArray("\n\r\n\r") << QStringLiteral("\r\n\r\n\r\n");
        QTest::newRow("bom") << QByteArray("\xEF\xBB\xBFx") << QStringLiteral("x\r\n");
        // An empty file stays empty. The break added after a last line needs a line to follow.
        QTest::newRow("empty") << QByteArray() << QString();
    }
    void readUtf8Text() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        Rig rig;
        WriteFile(QStringLiteral("t.txt"), bytes);
        const Result<QString> read = Files::ReadUtf8TextWithCrLf(QStringLiteral("t.txt"));
        QVERIFY(read.Ok());
        QCOMPARE(*read, text);
        const Result<QString> missing = Files::ReadUtf8TextWithCrLf(QStringLiteral("missing.txt"));
        QVERIFY(!missing.Ok());
        QVERIFY(missing.Error().startsWith(QStringLiteral("cannot read missing.txt (")));
        // In UTF-8 the byte 0xE9 opens a three-byte character, and a line feed can't continue it.
        // The read is expected to fail as a whole, not to put a replacement character in the text.
        WriteFile(QStringLiteral("latin1.txt"), "caf\xE9\n");
        const Result<QString> notUtf8 = Files::ReadUtf8TextWithCrLf(QStringLiteral("latin1.txt"));
        QVERIFY(!notUtf8.Ok());
        QCOMPARE(notUtf8.Error(), QStringLiteral("cannot read latin1.txt (not UTF-8 text)"));
    }

    // --- titles and numbers ---

    void titles_data() {
        QTest::addColumn<QString>("prompt");
        QTest::addColumn<QString>("title");
        // CR LF pairs and lone line feeds disappear from a title, while a CR without an LF behind
        // it stays. The pairs have to be seen as pairs: dropping just the line feeds would leave
        // "a", CR, "bc" here.
        QTest::newRow("breaks removed") << QStringLiteral("a\r\nb\nc") << QStringLiteral("abc");
        QTest::newRow("lone CR kept") << QStringLiteral("a\rb\r") << QStringLiteral("a\rb\r");
        // The first CR is followed by another CR, so it is not part of a pair and stays; the
        // second goes with its LF. A filter that ran again over its own result would still find no
        // pair.
        QTest::newRow("CR before CR LF") << QStringLiteral("a\r\r\nb") << QStringLiteral("a\rb");
        QTest::newRow("LF CR LF") << QStringLiteral("a\n\r\nb") << QStringLiteral("ab");
        QTest::newRow("LF CR") << QStringLiteral("a\n\rb") << QStringLiteral("a\rb");
        QTest::newRow("long, not shortened") << QString(500, u'長') << QString(500, u'長');
    }
    void titles() {
        QFETCH(QString, prompt);
        QFETCH(QString, title);
        QCOMPARE(HistoryStore::MakeTitle(prompt), title);
    }

    void numbers() {
        // A fixed seed makes the loop draw the same letters on every run. It draws 200 times 30,
        // or 6000 letters, about 115 for each of the 52, so a letter that never turns up points to
        // the range of the draw and not to chance.
        QRandomGenerator generator(12345);
        QSet<QChar> seen;
        for (int i = 0; i < 200; ++i) {
            const QString number = HistoryStore::MakeHistoryNumber(generator);
            QCOMPARE(number.size(), 30);
            for (const QChar c : number) {
                QVERIFY2(kLetters.contains(c), qPrintable(number));
                seen.insert(c);
            }
        }
        QCOMPARE(seen.size(), 52);  // every letter can come up

        // The worker's own version takes no generator, so its result can't be predicted. Only its
        // shape is checked, and that two draws in a row differ.
        const QString a = LLMInferenceWrapper::MakeHistoryNumber();
        const QString b = LLMInferenceWrapper::MakeHistoryNumber();
        QVERIFY(QRegularExpression(QStringLiteral("^[A-Za-z]{30}$")).match(a).hasMatch());
        QVERIFY(a != b);
    }

    void numberCollisionRedrawn() {
        Rig rig;
        // The first two numbers are taken, one by a file and one by a folder, so the search has to
        // go on to the third. Handing in the draws makes the collision certain; with random
        // numbers of 30 letters it would practically never happen.
        const QStringList draws = {QString(30, u'A'), QString(30, u'B'), QString(30, u'C')};
        WriteFile(kFolder + draws[0] + QStringLiteral("_history.json"), "{}");
        QDir().mkpath(kFolder + draws[1] + QStringLiteral("_history.json"));  // any existing entry
        int calls = 0;
        const QString number = HistoryStore::DrawFreeHistoryNumber(kFolder, [&] { return draws[calls++]; });
        QCOMPARE(number, draws[2]);
        QCOMPARE(calls, 3);
    }

    // --- operations ---

    void startNewHistory() {
        Rig rig;
        // The minute can change while StartNewHistory runs, so the time is taken on both sides of
        // the call and either is accepted. With one sample the test would fail now and then.
        const QString before = QDateTime::currentDateTime().toString(QStringLiteral("yyyy/MM/dd HH:mm"));
        rig.w->StartNewHistory(kState, QStringLiteral("こんにちは\r\n元気？\n"));
        const QString after = QDateTime::currentDateTime().toString(QStringLiteral("yyyy/MM/dd HH:mm"));
        rig.w->StartNewHistory(kState, QStringLiteral("second"));

        QCOMPARE(rig.w->HistoryCount, 2);
        const HistoryEntry& first = rig.w->HistoryList[0];
        QVERIFY(first.Date == before || first.Date == after);
        QVERIFY(QRegularExpression(QStringLiteral("^[A-Za-z]{30}$")).match(first.Number).hasMatch());
        QCOMPARE(first.HistoryJsonFileName, first.Number + QStringLiteral("_history.json"));
        QCOMPARE(first.Title, QStringLiteral("こんにちは元気？"));
        // The current file follows the latest chat started, so later saves go to the second
        // conversation and not to the first.
        QCOMPARE(rig.w->CurrentHistoryFile, rig.w->HistoryList[1].HistoryJsonFileName);
        QVERIFY(rig.w->HistoryList[1].Number != first.Number);

        const QJsonArray index = ParsedArray(kIndex, QStringLiteral("ChatHistories"));
        QCOMPARE(index.size(), 2);
        const QJsonObject e = index.at(0).toObject();
        QCOMPARE(e.keys().size(), 4);
        QCOMPARE(e.value(QLatin1StringView("Date")).toString(), first.Date);
        QCOMPARE(e.value(QLatin1StringView("Number")).toString(), first.Number);
        QCOMPARE(e.value(QLatin1StringView("Title")).toString(), first.Title);
        QCOMPARE(e.value(QLatin1StringView("HistoryJsonFileName")).toString(), first.HistoryJsonFileName);
        QCOMPARE(index.at(1).toObject().value(QLatin1StringView("Title")).toString(),
                 QStringLiteral("second"));
        // Each conversation file is written before the index names it.
        for (const QJsonValue& entry : index) {
            // StartNewHistory alone must have made these files, as this test never calls
            // SaveHistory. An index that named a missing file would open an empty chat.
            QVERIFY(QFileInfo::exists(
                kFolder + entry.toObject().value(QLatin1StringView("HistoryJsonFileName")).toString()));
        }
        QVERIFY(rig.dialogs.messages.isEmpty());
    }

    // Before any role is selected a conversation is not saved, and nobody is told off for it.
    void noRoleNoHistory() {
        Rig rig;
        rig.w->StartNewHistory(QString(), QStringLiteral("hello"));
        rig.w->SaveHistory(QString(), rig.w->CurrentHistoryFile);
        // Rig has set this name, and LoadInitialPrompt takes no argument but reads it from here,
        // so it has to be cleared to test the case without a role.
        rig.w->CurrentStateFile.clear();
        rig.w->ReadHistoryList(QString());
        rig.w->LoadInitialPrompt();
        QCOMPARE(rig.w->HistoryCount, 0);
        QVERIFY(rig.w->CurrentHistoryFile.isEmpty());
        // Not even the folder may appear. A path built from an empty state name would end in the
        // folder shared by all roles.
        QVERIFY(!QFileInfo::exists(QStringLiteral("assets/chathistory")));
        QVERIFY(rig.dialogs.messages.isEmpty());
    }

    void saveAndReload() {
        Rig rig;
        WriteFile(kPrompt, R"({"InitialChat":[{"role":"user","content":"設定","view":"false"},)"
                           R"({"role":"assistant","content":"了解","view":"false"}]})");
        rig.w->LoadInitialPrompt();
        QCOMPARE(rig.w->MessageCount, 2);
        const std::vector<ChatMessage> chat = {
            Message(QStringLiteral("user"), QStringLiteral("こんにちは")),
            Message(QStringLiteral("assistant"), QStringLiteral("やあ！\n元気？ \"/\\")),
            Message(QStringLiteral("user"), QStringLiteral("😀"), false),
            Message(QStringLiteral("assistant"), QStringLiteral("\x01"))};
        // The four chat messages go behind the two from the prompt, into slots 2 to 5, which
        // brings the count to 6. Overwriting slot 0 or 1 would lose the initial flag that keeps
        // the prompt out of the saved file.
        for (const ChatMessage& m : chat) rig.w->Conversation[static_cast<size_t>(rig.w->MessageCount++)] = m;
        rig.w->StartNewHistory(kState, chat[0].content);
        rig.w->SaveHistory(kState, rig.w->CurrentHistoryFile);

        const QJsonArray saved =
            ParsedArray(kFolder + rig.w->CurrentHistoryFile, QStringLiteral("ChatHistory"));
        QCOMPARE(saved.size(), 4);
        QCOMPARE(saved.at(1).toObject().value(QLatin1StringView("content")).toString(), chat[1].content);

        // Leftovers past the loaded entries must not survive a load.
        rig.w->Conversation[10] = Message(QStringLiteral("user"), QStringLiteral("stale"), true, true);
        rig.w->MessageCount = 11;
        const quint64 version = rig.w->ConversationVersion;
        rig.w->LoadHistory(kState, rig.w->CurrentHistoryFile);
        // Two prompt messages and four saved ones. The conversation file holds only the four, so
        // the load has to read the prompt file again and put its messages first.
        QCOMPARE(rig.w->MessageCount, 6);
        QCOMPARE(rig.At(0).content, QStringLiteral("設定"));
        QCOMPARE(rig.At(1).content, QStringLiteral("了解"));
        QVERIFY(rig.At(0).initial && rig.At(1).initial);
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(rig.At(2 + i).role, chat[size_t(i)].role);
            QCOMPARE(rig.At(2 + i).content, chat[size_t(i)].content);
            QCOMPARE(rig.At(2 + i).view, chat[size_t(i)].view);
            QVERIFY(!rig.At(2 + i).initial);
        }
        QVERIFY(rig.At(10).content.isEmpty() && !rig.At(10).initial);
        QVERIFY(rig.w->ConversationVersion > version);
        QVERIFY(rig.dialogs.messages.isEmpty());
    }

    void selectHistory() {
        Rig rig;
        WriteFile(kIndex, "{\"ChatHistories\":[" + IndexEntry("one", "a_history.json") + ',' +
                              IndexEntry("two", "b_history.json") + "]}");
        WriteFile(kFolder + QStringLiteral("b_history.json"),
                  MessagesDocument(QStringLiteral("ChatHistory"), 3, "b"));
        rig.w->ReadHistoryList(kState);
        rig.w->SelectHistory(1);
        QCOMPARE(rig.w->CurrentHistoryFile, QStringLiteral("b_history.json"));
        QCOMPARE(rig.w->MessageCount, 3);
        QCOMPARE(rig.At(2).content, QStringLiteral("b2"));

        // One below the list, one just past its two entries, and the full capacity of the array.
        // Each must leave both the current file and the loaded messages as they were.
        for (const int bad : {-1, 2, LLMInferenceWrapper::kHistorySize}) rig.w->SelectHistory(bad);
        QCOMPARE(rig.w->CurrentHistoryFile, QStringLiteral("b_history.json"));
        QCOMPARE(rig.w->MessageCount, 3);

        rig.w->SelectHistory(0);  // its file is missing: only the (empty) initial prompt
        // The missing file is no error: the entry becomes the current one with no messages and no
        // box.
        QCOMPARE(rig.w->CurrentHistoryFile, QStringLiteral("a_history.json"));
        QCOMPARE(rig.w->MessageCount, 0);
        QVERIFY(rig.dialogs.messages.isEmpty());
    }

    void deleteHistory() {
        Rig rig;
        for (const QString& title : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}) {
            rig.SetMessages({Message(QStringLiteral("user"), title)});
            rig.w->StartNewHistory(kState, title);
            rig.w->SaveHistory(kState, rig.w->CurrentHistoryFile);
        }
        const QString deletedFile = rig.w->HistoryList[1].HistoryJsonFileName;
        rig.w->DeleteHistory(1);
        QCOMPARE(Titles(kIndex), QStringList({"a", "c"}));
        // The file goes into deleted/, so that a rebuilt index does not bring it back.
        QVERIFY(!QFileInfo::exists(kFolder + deletedFile));
        QVERIFY(QFileInfo(kFolder + QStringLiteral("deleted/") + deletedFile).isFile());
        // Removing the index forces the next read to list the conversation files themselves. If
        // the deleted file still lay among them, "b" would come back.
        QFile::remove(kIndex);
        rig.w->ReadHistoryList(kState);
        QCOMPARE(Titles(kIndex), QStringList({"a", "c"}));
        QCOMPARE(rig.w->HistoryCount, 2);
        // The rebuild has told the user about itself. Those boxes are dropped so that the check at
        // the end speaks for the deletions and the new chat only.
        rig.dialogs.messages.clear();

        const QByteArray index = ReadFile(kIndex);
        // After the rebuild the list has two entries, at 0 and 1, so both calls miss it. The index
        // must then keep its bytes.
        rig.w->DeleteHistory(-1);
        rig.w->DeleteHistory(3);
        QCOMPARE(ReadFile(kIndex), index);

        rig.w->ReadHistoryList(kState);
        QCOMPARE(rig.w->HistoryCount, 2);
        rig.w->StartNewHistory(kState, QStringLiteral("d"));
        QCOMPARE(Titles(kIndex), QStringList({"a", "c", "d"}));
        QVERIFY(rig.dialogs.messages.isEmpty());
    }

    void readHistoryList_data() {
        QTest::addColumn<QByteArray>("file");  // null: no file
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<QStringList>("messages");  // a part of each expected message
        QTest::addColumn<bool>("rebuilt");          // moved aside and listed from the files
        const QByteArray a = IndexEntry("A", "a_history.json");
        const QByteArray b = IndexEntry("B", "b_history.json");
        // The beginning of the message for an index that was there but unreadable. An index that
        // is missing has a text of its own, checked in missingIndexIsRebuilt.
        const QString rebuilt = "会話の一覧（" + kIndex + "）を読み込めなかったので";
        const auto unlisted = [](int n) {
            return QStringLiteral("会話の一覧のうち %1 件は表示できませんでした").arg(n);
        };
        QTest::newRow("missing") << QByteArray() << QStringList() << QStringList() << false;
        QTest::newRow("not JSON") << QByteArray("{\"ChatHistories\":[" + a) << QStringList()
                                  << QStringList{rebuilt} << true;
        // Empty but not null. The test asks isNull to decide whether to create the file, so this
        // row gets a file of no bytes while the row "missing" gets none.
        QTest::newRow("empty file") << QByteArray("") << QStringList() << QStringList{rebuilt} << true;
        // The first 20 bytes of the entry end inside the date, just behind "2024/05/06 ". The bad
        // byte thus lies within a string and the JSON around it stays well formed, so it is the
        // encoding check that has to reject the file.
        QTest::newRow("invalid UTF-8")
            << QByteArray("{\"ChatHistories\":[" + a.left(20) + "\xFF" + a.mid(20) + "]}") << QStringList()
            << QStringList{rebuilt} << true;
        // 2000 arrays opened and none closed. The reader must report an unreadable index instead
        // of running out of stack.
        QTest::newRow("deep nesting")
            << QByteArray(2000, '[') << QStringList() << QStringList{rebuilt} << true;
        QTest::newRow("no root key") << QByteArray("{\"Other\":[" + a + "]}") << QStringList()
                                     << QStringList{rebuilt} << true;
        QTest::newRow("not an array")
            << QByteArray(R"({"ChatHistories":{}})") << QStringList() << QStringList{rebuilt} << true;
        QTest::newRow("empty array") << QByteArray(R"({"ChatHistories":[]})") << QStringList()
                                     << QStringList() << false;
        QTest::newRow("array root") << QByteArray("[" + a + "]") << QStringList() << QStringList{rebuilt}
                                    << true;
        QTest::newRow("bom") << QByteArray("\xEF\xBB\xBF{\"ChatHistories\":[" + a + "," + b + "]}")
                             << QStringList{"A", "B"} << QStringList() << false;
        // The number, the string, the null and the inner array make the four entries that can't be
        // listed. They don't make the index unreadable: A and B are shown and the rest is counted
        // in one message.
        QTest::newRow("non-objects kept")
            << QByteArray("{\"ChatHistories\":[1,\"x\"," + a + ",null,[]," + b + "]}")
            << QStringList{"A", "B"} << QStringList{unlisted(4)} << false;
        QTest::newRow("entry without a key kept")
            << QByteArray("{\"ChatHistories\":[" + a +
                          R"(,{"Date":"d","Number":"n","HistoryJsonFileName":"c"},)" + b + "]}")
            << QStringList{"A", "B"} << QStringList{unlisted(1)} << false;
        // Three names are refused: one climbs out of the folder, one leads into a subfolder and
        // one carries a drive letter. The entries stay in the index but are not offered in the
        // list.
        QTest::newRow("unsafe names kept")
            << QByteArray("{\"ChatHistories\":[" + a + "," + IndexEntry("E", "../evil_history.json") + "," +
                          b + "," + IndexEntry("S", "a/b.json") + "," + IndexEntry("C", "C:x.json") + "]}")
            << QStringList{"A", "B"} << QStringList{unlisted(3)} << false;
        // The JSON writer drops a U+FEFF at the start of a key: the entry is read as it will be
        // read after the next save.
        QTest::newRow("key behind a byte order mark")
            << QByteArray("{\"ChatHistories\":[" + a +
                          ",{\"Date\":\"d\",\"Number\":\"n\",\"\xEF\xBB\xBFTitle\":\"T\","
                          "\"HistoryJsonFileName\":\"t.json\"}]}")
            << QStringList{"A", "T"} << QStringList() << false;
    }
    void readHistoryList() {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, titles);
        QFETCH(QStringList, messages);
        QFETCH(bool, rebuilt);
        Rig rig;
        if (!file.isNull()) WriteFile(kIndex, file);
        // What a previous role left behind must be gone after the read.
        for (int i = 0; i < 4; ++i) rig.w->HistoryList[static_cast<size_t>(i)].Title = QStringLiteral("old");
        rig.w->HistoryList[3].Deleted = true;
        rig.w->HistoryCount = 4;

        rig.w->ReadHistoryList(kState);
        QStringList read;
        for (int i = 0; i < rig.w->HistoryCount; ++i)
            read << rig.w->HistoryList[static_cast<size_t>(i)].Title;
        QCOMPARE(read, titles);
        // The slot right behind the last entry must be blank; correcting the count alone would
        // leave "old" there.
        QVERIFY(rig.w->HistoryList[static_cast<size_t>(rig.w->HistoryCount)].Title.isEmpty());
        QVERIFY(!rig.w->HistoryList[3].Deleted);
        const QStringList texts = rig.Texts();
        QCOMPARE(texts.size(), messages.size());
        for (int i = 0; i < texts.size(); ++i)
            QVERIFY2(texts[i].startsWith(messages[i]), qPrintable(texts[i]));
        for (const QString& m : rig.dialogs.messages)
            QVERIFY(m.startsWith(QCoreApplication::applicationName() + u'|'));

        // An unreadable index is kept aside byte for byte; a readable one is not touched, and
        // a write after the read keeps every entry the list could not show.
        const QStringList aside =
            QDir(kFolder).entryList({QStringLiteral("HistoryList.unreadable-*.json")}, QDir::Files);
        QCOMPARE(aside.size(), rebuilt ? 1 : 0);
        if (rebuilt) {
            // The bytes set aside must be those of the original, including invalid ones, so that
            // nothing is lost by the repair. The new index is empty because this folder holds no
            // conversation files.
            QCOMPARE(ReadFile(kFolder + aside[0]), file);
            QCOMPARE(ReadFile(kIndex), QByteArray(R"({"ChatHistories":[]})"));
        } else if (!file.isNull()) {
            QCOMPARE(ReadFile(kIndex), file);
            // Writes straight after the read, with no change in between. Entries that were counted
            // but not shown must survive, or any later save would silently remove them.
            rig.w->WriteHistoryList(kState);
            const QJsonArray before = QJsonDocument::fromJson(Files::WithoutUtf8Bom(file))
                                          .object()
                                          .value("ChatHistories")
                                          .toArray();
            const QJsonArray after = ParsedArray(kIndex, QStringLiteral("ChatHistories"));
            QCOMPARE(after.size(), before.size());
            // Compared as written text, which is what the file keeps.
            QStringList afterTexts;
            // Checks that each old entry is present, not where it stands, so the write may put the
            // unlisted entries elsewhere in the array. Together with the equal sizes this shows
            // that none was dropped.
            for (const QJsonValue& v : after) afterTexts << HistoryStore::JsonText(v);
            for (const QJsonValue& v : before)
                QVERIFY2(afterTexts.contains(HistoryStore::JsonText(v)),
                         qPrintable(HistoryStore::JsonText(v)));
            // Read again after that write, the list is the same.
            rig.w->ReadHistoryList(kState);
            QStringList again;
            for (int i = 0; i < rig.w->HistoryCount; ++i)
                again << rig.w->HistoryList[static_cast<size_t>(i)].Title;
            QCOMPARE(again, titles);
        }
    }

    // A rebuilt list names the conversation files present: title from the first user message,
    // date from the file's time, oldest first.
    void rebuildFromConversationFiles() {
        Rig rig;
        WriteFile(kIndex, "");  // what a full disk used to leave behind
        // The first message is a reply, so a title taken from message 0 would be "hi". The
        // expected title comes from the question behind it, with the line break removed as in any
        // other title.
        WriteFile(kFolder + QStringLiteral("Old_history.json"),
                  R"({"ChatHistory":[{"role":"assistant","content":"hi","view":"true"},)"
                  R"({"role":"user","content":"最初の\r\n質問","view":"true"}]})");
        // A file that can't be parsed is still listed, under the part of its name before
        // "_history.json". Leaving it out would hide a conversation that may still be worth
        // saving.
        WriteFile(kFolder + QStringLiteral("New_history.json"), "not JSON");
        WriteFile(kFolder + QStringLiteral("notes.txt"), "x");
        // Two days is far beyond the resolution of file times, so the order is certain. By name
        // New would come before Old; only sorting by time gives the expected order.
        const QDateTime older = QDateTime::currentDateTime().addDays(-2);
        QFile old(kFolder + QStringLiteral("Old_history.json"));
        // The time can only be set on an open file. ReadWrite keeps the contents, where WriteOnly
        // alone would empty the file first.
        QVERIFY(old.open(QIODevice::ReadWrite) && old.setFileTime(older, QFileDevice::FileModificationTime));
        old.close();

        rig.w->ReadHistoryList(kState);
        QCOMPARE(rig.w->HistoryCount, 2);
        const HistoryEntry& first = rig.w->HistoryList[0];
        QCOMPARE(first.Title, QStringLiteral("最初の質問"));
        QCOMPARE(first.Number, QStringLiteral("Old"));
        QCOMPARE(first.HistoryJsonFileName, QStringLiteral("Old_history.json"));
        QCOMPARE(first.Date, older.toString(QStringLiteral("yyyy/MM/dd HH:mm")));
        QCOMPARE(rig.w->HistoryList[1].Title, QStringLiteral("New"));
        QCOMPARE(ParsedArray(kIndex, QStringLiteral("ChatHistories")).size(), 2);
        QCOMPARE(rig.Texts().size(), 1);

        // Read again: the new index is whole, nothing more to say.
        rig.dialogs.messages.clear();
        rig.w->ReadHistoryList(kState);
        QCOMPARE(rig.w->HistoryCount, 2);
        QVERIFY(rig.dialogs.messages.isEmpty());
    }

    // Saved chats without an index (lost, or moved aside by a run that was killed) are listed
    // again from their files, and the next chat joins them instead of starting a list of one.
    void missingIndexIsRebuilt() {
        Rig rig;
        for (const char* n : {"A", "B", "C"})
            WriteFile(kFolder + n + QStringLiteral("_history.json"),
                      MessagesDocument(QStringLiteral("ChatHistory"), 2, n));
        // Lies in the folder for deleted chats, with a name that would otherwise match. The count
        // of 3 shows that the rebuild does not look into subfolders.
        WriteFile(kFolder + QStringLiteral("deleted/D_history.json"),
                  MessagesDocument(QStringLiteral("ChatHistory"), 2, "D"));
        rig.w->ReadHistoryList(kState);
        QCOMPARE(rig.w->HistoryCount, 3);
        QCOMPARE(ParsedArray(kIndex, QStringLiteral("ChatHistories")).size(), 3);
        QCOMPARE(rig.Texts().size(), 1);
        QVERIFY2(rig.Texts()[0].startsWith("会話の一覧（" + kIndex + "）が見つからなかったので"),
                 qPrintable(rig.Texts()[0]));
        QVERIFY(rig.Texts()[0].contains(QStringLiteral("作り直しました")));

        rig.SetMessages({Message(QStringLiteral("user"), QStringLiteral("new"))});
        rig.w->StartNewHistory(kState, QStringLiteral("new"));
        QCOMPARE(ParsedArray(kIndex, QStringLiteral("ChatHistories")).size(), 4);
        // There was no old index, so there is nothing to set aside.
        QVERIFY(QDir(kFolder).entryList({QStringLiteral("HistoryList.unreadable-*")}).isEmpty());
    }

    // An index that stays unreadable across starts is kept aside once, and the original is only
    // ever replaced, never moved away.
    void unreadableIndexCopiedOnce() {
        Rig rig;
        WriteFile(kFolder + QStringLiteral("A_history.json"),
                  MessagesDocument(QStringLiteral("ChatHistory"), 2, "a"));
        for (int start = 0; start < 2; ++start) {
            // The second pass puts the same broken bytes over the index that the first pass
            // rebuilt, as if the damage came back. A copy with these bytes already exists, so no
            // second one is expected.
            WriteFile(kIndex, "{\"ChatHistories\":[");
            rig.w->ReadHistoryList(kState);
            QCOMPARE(rig.w->HistoryCount, 1);
        }
        const QStringList aside = QDir(kFolder).entryList({QStringLiteral("HistoryList.unreadable-*")});
        QCOMPARE(aside.size(), 1);
        QCOMPARE(ReadFile(kFolder + aside[0]), QByteArray("{\"ChatHistories\":["));
    }

    // Many files are read on a thread of their own: the read returns at once, the list shows
    // progress, a chat started meanwhile is kept, and the index is written once the files are
    // in. A wrapper destroyed mid-way stops the reading and writes nothing.
    void largeRebuildRunsOffTheGuiThread_data() {
        QTest::addColumn<bool>("destroyed");
        QTest::newRow("completes") << false;
        QTest::newRow("window closed mid-way") << true;
    }
    void largeRebuildRunsOffTheGuiThread() {
        QFETCH(bool, destroyed);
        Rig rig;
        RecordingHost host;
        rig.w->SetHost(&host);
        // With a limit of zero bytes no set of files is small enough to be read on the spot, so
        // 400 small files are enough to take the path with its own thread.
        rig.w->RebuildInlineBytes = 0;
        constexpr int kFiles = 400;
        for (int i = 0; i < kFiles; ++i)
            WriteFile(kFolder + QStringLiteral("F%1_history.json").arg(i, 4, 10, QChar(u'0')),
                      MessagesDocument(QStringLiteral("ChatHistory"), 40, "x"));
        WriteFile(kIndex, "not JSON");

        rig.w->ReadHistoryList(kState);
        QVERIFY(rig.w->HistoryRebuildRunning());
        QCOMPARE(rig.w->HistoryCount, 0);
        // The pair is files done and files in total, here 0 of 400. The call value(0) gives a
        // default pair if nothing was reported, so the comparison fails instead of reading past
        // the list.
        QCOMPARE(host.progress.value(0), qMakePair(0, kFiles));
        if (destroyed) {
            // Destroys the worker while the files are still being read. The wait afterwards runs
            // the event loop, so a result still on its way would get its chance to arrive and
            // overwrite the index.
            rig.w.reset();
            QTest::qWait(50);
            QCOMPARE(ReadFile(kIndex), QByteArray("not JSON"));
            return;
        }
        // A chat started while the files are read: listed, and written with the rest.
        rig.SetMessages({Message(QStringLiteral("user"), QStringLiteral("meanwhile"))});
        rig.w->StartNewHistory(kState, QStringLiteral("meanwhile"));
        QCOMPARE(ReadFile(kIndex), QByteArray("not JSON"));  // the original stays until replaced
        QTRY_VERIFY_WITH_TIMEOUT(!rig.w->HistoryRebuildRunning(), 30000);
        // The 400 files and the chat started meanwhile. That chat was at the front of an empty
        // list when it began and must end up at position 400, behind the older ones.
        QCOMPARE(rig.w->HistoryCount, kFiles + 1);
        QCOMPARE(rig.w->HistoryList[kFiles].Title, QStringLiteral("meanwhile"));
        QCOMPARE(ParsedArray(kIndex, QStringLiteral("ChatHistories")).size(), kFiles + 1);
        QVERIFY(host.events.contains(QStringLiteral("fill history")));
        QCOMPARE(rig.Texts().size(), 1);
        QVERIFY(rig.Texts()[0].contains(QStringLiteral("作り直しました")));
        const QStringList aside = QDir(kFolder).entryList({QStringLiteral("HistoryList.unreadable-*")});
        QCOMPARE(aside.size(), 1);
        QCOMPARE(ReadFile(kFolder + aside[0]), QByteArray("not JSON"));
    }

    void unsafeNamesNeverTouched() {
        Rig rig;
        // This is where the name "../evil_history.json" leads from kFolder:
        // assets/chathistory/maydata.state/../ is assets/chathistory/. An unchecked name would end
        // up at this file.
        const QString outside = QStringLiteral("assets/chathistory/evil_history.json");
        const QByteArray outsideBytes = MessagesDocument(QStringLiteral("ChatHistory"), 2, "evil");
        WriteFile(outside, outsideBytes);
        rig.SetMessages({Message(QStringLiteral("user"), QStringLiteral("mine"))});

        rig.w->SaveHistory(kState, QStringLiteral("../evil_history.json"));
        QCOMPARE(ReadFile(outside), outsideBytes);
        rig.w->LoadHistory(kState, QStringLiteral("../evil_history.json"));
        QCOMPARE(rig.w->MessageCount, 0);
        // The same text twice, once from the save and once from the load. The refused load also
        // leaves no message behind, not even the one set above.
        QCOMPARE(
            rig.Texts(),
            QStringList(2, "An error occurred: invalid conversation file name \"../evil_history.json\""));

        rig.dialogs.messages.clear();
        rig.w->StartNewHistory(QStringLiteral(".."), QStringLiteral("hi"));
        rig.w->WriteHistoryList(QStringLiteral("../x"));
        rig.w->ReadHistoryList(QStringLiteral("C:"));
        QCOMPARE(rig.w->HistoryCount, 0);
        QVERIFY(rig.w->CurrentHistoryFile.isEmpty());
        QVERIFY(!QFileInfo::exists(QStringLiteral("assets/chathistory/HistoryList.json")));
        // "../x" taken as a role name would lead from assets/chathistory to assets/x, so that
        // folder must not have been made.
        QVERIFY(!QFileInfo::exists(QStringLiteral("assets/x")));
        QCOMPARE(rig.Texts(), QStringList({"An error occurred: invalid role state file name \"..\"",
                                           "An error occurred: invalid role state file name \"../x\"",
                                           "An error occurred: invalid role state file name \"C:\""}));

        // One report per load even though the prompt and the conversation share the bad name.
        rig.dialogs.messages.clear();
        // A backslash is an ordinary character in file names outside Windows but a separator on
        // it. It is refused on every platform, so a name means the same everywhere.
        rig.w->CurrentStateFile = QStringLiteral("a\\b");
        rig.w->LoadHistory(rig.w->CurrentStateFile, QStringLiteral("x_history.json"));
        QCOMPARE(rig.dialogs.messages.size(), 1);
    }

    void plainFileNames_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("plain");
        QTest::newRow("conversation") << QStringLiteral("abcXYZ_history.json") << true;
        QTest::newRow("state") << QStringLiteral("maydata.state") << true;
        // Dots are fine inside a longer name. Only the names "." and "..", which stand for
        // folders, are refused.
        QTest::newRow("dots inside") << QStringLiteral("..a..b") << true;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("dot") << QStringLiteral(".") << false;
        QTest::newRow("dot dot") << QStringLiteral("..") << false;
        QTest::newRow("slash") << QStringLiteral("a/b") << false;
        QTest::newRow("backslash") << QStringLiteral("..\\b") << false;
        QTest::newRow("absolute") << QStringLiteral("/etc") << false;
        // On Windows this means x.json in the current folder of drive C, although it contains no
        // slash, so the colon has to be looked for as well.
        QTest::newRow("drive") << QStringLiteral("C:x.json") << false;
        QTest::newRow("nul") << QStringLiteral("a") + QChar(0) + QStringLiteral("b") << false;
    }
    void plainFileNames() {
        QFETCH(QString, name);
        QFETCH(bool, plain);
        QCOMPARE(Files::IsPlainFileName(name), plain);
    }

    void saveHistoryFailures() {
        Rig rig;
        rig.SetMessages({Message(QStringLiteral("user"), QStringLiteral("x"))});
        // An empty file name means that no conversation has begun. The save returns without a box
        // and without creating a folder, unlike the call below, where a name is given and its
        // folder is missing.
        rig.w->SaveHistory(kState, QString());  // no conversation yet
        QVERIFY(!QFileInfo::exists(QStringLiteral("assets")));
        QVERIFY(rig.dialogs.messages.isEmpty());

        rig.w->SaveHistory(kState, QStringLiteral("x_history.json"));  // its folder is missing
        QVERIFY(!QFileInfo::exists(QStringLiteral("assets")));
        QCOMPARE(rig.Texts().size(), 1);
        QVERIFY2(rig.Texts()[0].startsWith(QStringLiteral("An error occurred: cannot write ") + kFolder +
                                           QStringLiteral("x_history.json")),
                 qPrintable(rig.Texts()[0]));
    }

    void writeHistoryListFailures() {
        {
            Rig rig;
            // A plain file with the name of the parent folder makes creating kFolder fail on any
            // platform and with any user's rights.
            WriteFile(QStringLiteral("assets/chathistory"), "a file where the folder belongs");
            rig.w->StartNewHistory(kState, QStringLiteral("x"));
            QCOMPARE(rig.Texts(), QStringList{"ディレクトリの作成に失敗しました: " + kFolder});
        }
        {
            Rig rig;
            // kFolder comes into being as the parent, so the conversation can be written and the
            // index is what fails. That is why one box is expected, and why it names kIndex.
            QDir().mkpath(kIndex);  // a folder where the file belongs
            rig.w->StartNewHistory(kState, QStringLiteral("x"));
            QCOMPARE(rig.Texts().size(), 1);
            QVERIFY2(rig.Texts()[0].startsWith(QStringLiteral("An error occurred: cannot write ") + kIndex),
                     qPrintable(rig.Texts()[0]));
        }
    }

    void initialPromptProblems() {
        Rig rig;
        rig.SetMessages({Message(QStringLiteral("user"), QStringLiteral("old"), true, true),
                         Message(QStringLiteral("assistant"), QStringLiteral("old"))});
        const quint64 version = rig.w->ConversationVersion;
        rig.w->LoadInitialPrompt();  // this role has none
        QCOMPARE(rig.w->MessageCount, 0);
        // Every field of the old slot is checked, since lowering the count alone would leave the
        // old text and its initial flag for the next chat to trip over.
        QVERIFY(rig.At(0).role.isEmpty() && rig.At(0).content.isEmpty() && !rig.At(0).view &&
                !rig.At(0).initial);
        QVERIFY(rig.At(1).content.isEmpty());
        QVERIFY(rig.w->ConversationVersion > version);
        QVERIFY(rig.dialogs.messages.isEmpty());

        // The 5 is skipped, "a" is loaded, and the object without content stops the reading, so
        // "c" is not loaded and the count is 1. The message says entry 3 because entries are
        // counted from 1 and the skipped 5 counts too.
        WriteFile(kPrompt, R"({"InitialChat":[5,{"role":"user","content":"a","view":"true"},)"
                           R"({"role":"user","view":"true"},{"role":"user","content":"c","view":"true"}]})");
        rig.w->LoadInitialPrompt();
        QCOMPARE(rig.w->MessageCount, 1);
        QCOMPARE(rig.Texts(), QStringList{"An error occurred: " + kPrompt + ": entry 3 has no \"content\""});

        rig.dialogs.messages.clear();
        WriteFile(kPrompt, R"([{"role":"user","content":"a","view":"true"}])");
        rig.w->LoadInitialPrompt();
        QCOMPARE(rig.w->MessageCount, 0);
        QCOMPARE(rig.dialogs.messages.size(), 1);
    }

    void tooLongConversation_data() {
        QTest::addColumn<int>("initial");
        QTest::addColumn<int>("saved");
        QTest::addColumn<int>("loaded");
        QTest::addColumn<bool>("reported");
        // Prompt and conversation share 998 places: 2 + 996 fills them exactly, 2 + 997 is one
        // over. In the last row the prompt alone takes them all and no saved message gets in.
        QTest::newRow("just fits") << 2 << 996 << 998 << false;
        QTest::newRow("one too many") << 2 << 997 << 998 << true;
        QTest::newRow("far too many") << 0 << 1500 << 998 << true;
        QTest::newRow("initial prompt too long") << 1200 << 3 << 998 << true;
    }
    void tooLongConversation() {
        QFETCH(int, initial);
        QFETCH(int, saved);
        QFETCH(int, loaded);
        QFETCH(bool, reported);
        Rig rig;
        WriteFile(kPrompt, MessagesDocument(QStringLiteral("InitialChat"), initial, "i"));
        WriteFile(kFolder + QStringLiteral("long_history.json"),
                  MessagesDocument(QStringLiteral("ChatHistory"), saved, "s"));
        rig.w->LoadHistory(kState, QStringLiteral("long_history.json"));
        QCOMPARE(rig.w->MessageCount, loaded);
        // Tells which file the last loaded message came from. With 2 and 996 it is saved message
        // 998 - 1 - 2, or "s995"; with a prompt of 1200 it is "i997".
        const int fromPrompt = std::min(initial, loaded);
        QCOMPARE(rig.At(loaded - 1).content, fromPrompt == loaded
                                                 ? "i" + QString::number(loaded - 1)
                                                 : "s" + QString::number(loaded - 1 - initial));
        // The two slots behind the limit exist and must stay blank.
        QVERIFY(rig.At(loaded).role.isEmpty() && rig.At(loaded + 1).role.isEmpty());
        // A conversation cut short is said so once, in plain words, and never written back.
        const bool cut = initial + saved > loaded;
        QCOMPARE(rig.w->CurrentHistoryIncomplete, cut);
        if (reported) {
            QVERIFY(!rig.Texts().isEmpty());
            // A prompt that is too long by itself is reported first, in a box of its own; the
            // notice about the cut conversation is the last one.
            if (initial > loaded)
                QVERIFY(rig.Texts()[0].startsWith(QStringLiteral("An error occurred: ") + kTooLong));
            QVERIFY(rig.Texts().last().startsWith(
                QStringLiteral("この会話は、ファイルの一部しか読み込めませんでした")));
        } else {
            QVERIFY(rig.dialogs.messages.isEmpty());
        }
        const QByteArray before = ReadFile(kFolder + QStringLiteral("long_history.json"));
        // LoadHistory was called directly and not through SelectHistory, so the test names the
        // current file itself before it tries to save.
        rig.w->CurrentHistoryFile = QStringLiteral("long_history.json");
        rig.w->SaveHistory(kState, QStringLiteral("long_history.json"));
        // Holds for each row: a cut conversation is not written, and a complete one comes out with
        // the same bytes, because the file was made by the same writer and the prompt messages are
        // left out.
        QCOMPARE(ReadFile(kFolder + QStringLiteral("long_history.json")) == before, true);
    }

    // A conversation that cannot be read whole: what could be read is shown, the user is told
    // once, and a message sent there goes into a new conversation carrying what was shown. The
    // original file stays byte for byte.
    void unreadableConversation_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("shown");  // entries read
        const QByteArray good = MessagesDocument(QStringLiteral("ChatHistory"), 4, "m");
        // Losing 30 bytes takes away the end of the last message and the closing brackets. The
        // document no longer parses, so none of its messages is shown.
        QTest::newRow("cut short") << good.left(good.size() - 30) << 0;
        QByteArray badUtf8 = good;
        // 0xC3 opens a two-byte character, but the closing quote follows. One bad byte makes the
        // whole file unreadable, so here too nothing is shown.
        badUtf8.replace("m2", "m\xC3");
        QTest::newRow("invalid UTF-8 byte") << badUtf8 << 0;
        // The third entry lacks view. Reading stops there, which leaves m0 and m1; m3 is complete
        // but comes after the gap and is not shown.
        QTest::newRow("entry 3 without view")
            << QByteArray(
                   R"({"ChatHistory":[{"role":"user","content":"m0","view":"true"},)"
                   R"({"role":"assistant","content":"m1","view":"true"},{"role":"user","content":"m2"},)"
                   R"({"role":"assistant","content":"m3","view":"true"}]})")
            << 2;
        QTest::newRow("more than fit") << MessagesDocument(QStringLiteral("ChatHistory"), 1200, "m") << 998;
    }
    void unreadableConversation() {
        QFETCH(QByteArray, file);
        QFETCH(int, shown);
        Rig rig;
        RecordingHost host;
        rig.w->SetHost(&host);
        const QString name = QStringLiteral("Orig_history.json");
        WriteFile(kFolder + name, file);
        // The index itself is whole, so reading it raises no box and the one counted below must
        // come from the conversation.
        WriteFile(kIndex, "{\"ChatHistories\":[" + IndexEntry("orig", name.toUtf8()) + "]}");
        const QByteArray index = ReadFile(kIndex);
        rig.w->ReadHistoryList(kState);
        rig.w->SelectHistory(0);
        QCOMPARE(rig.w->MessageCount, shown);
        QCOMPARE(rig.Texts().size(), 1);
        QVERIFY(
            rig.Texts()[0].startsWith(QStringLiteral("この会話は、ファイルの一部しか読み込めませんでした")));

        // A turn (no server: the message is kept without a reply) and an empty send.
        rig.w->Start();
        rig.w->HandOver(QStringLiteral("続き"));
        QTRY_VERIFY_WITH_TIMEOUT(!rig.w->IsRequestPending(), 10000);
        rig.w->HandOver(QString());
        QTRY_VERIFY_WITH_TIMEOUT(!rig.w->IsRequestPending(), 10000);
        // Called before the files are looked at, so that the worker has finished its work and
        // nothing is written during the checks.
        rig.w->FinishBeforeExit();

        QCOMPARE(ReadFile(kFolder + name), file);
        const QString newFile = rig.w->CurrentHistoryFile;
        QVERIFY(newFile != name);
        const QJsonArray saved = ParsedArray(kFolder + newFile, QStringLiteral("ChatHistory"));
        // What was shown plus the one message sent: 999 for the row of 1200. The empty send must
        // not add a message.
        QCOMPARE(saved.size(), shown + 1);
        QCOMPARE(saved.last().toObject().value("content").toString(), QStringLiteral("続き"));
        if (shown > 0) QCOMPARE(saved.first().toObject().value("content").toString(), QStringLiteral("m0"));
        const QJsonArray listed = ParsedArray(kIndex, QStringLiteral("ChatHistories"));
        // The original keeps its entry and its place, and the new conversation is listed behind
        // it, so both can still be opened.
        QCOMPARE(listed.size(), 2);
        QCOMPARE(listed.at(0).toObject().value("HistoryJsonFileName").toString(), name);
        QCOMPARE(rig.Texts().size(), 1);  // told once
        Q_UNUSED(index);
    }

#ifndef _WIN32
    // A write that fails half-way (a full disk; here a file size limit) leaves the old files
    // untouched and says so.
    void failedWriteKeepsOldFile() {
        Rig rig;
        const QByteArray old = MessagesDocument(QStringLiteral("ChatHistory"), 4, "old");
        WriteFile(kFolder + QStringLiteral("a_history.json"), old);
        WriteFile(kIndex, "{\"ChatHistories\":[" + IndexEntry("A", "a_history.json") + "]}");
        const QByteArray index = ReadFile(kIndex);
        rig.w->ReadHistoryList(kState);
        rig.w->SelectHistory(0);
        // Each new file (about 8 KiB) fits the write buffer, so the failure shows only when the
        // buffer is flushed.
        for (int i = 0; i < 25; ++i) {
            // 100 of these characters take 300 bytes in UTF-8, so 25 messages add some 7500 bytes
            // and the file goes well past the limit of 4096.
            rig.w->Conversation[static_cast<size_t>(rig.w->MessageCount++)] =
                Message(QStringLiteral("user"), QString(100, u'あ'));
        }

        struct rlimit saved {};
        QVERIFY(getrlimit(RLIMIT_FSIZE, &saved) == 0);
        // Going over the limit raises SIGXFSZ, which by default ends the process. Ignored, it
        // turns into a failed write, which is what the worker has to handle. This must be in place
        // before the limit is lowered.
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = saved;
        // Only the soft limit is lowered. The hard limit stays, so an ordinary user may raise the
        // soft one again afterwards.
        small.rlim_cur = 4096;  // a little more than either old file, far less than the new one
        QVERIFY(setrlimit(RLIMIT_FSIZE, &small) == 0);
        rig.w->SaveHistory(kState, rig.w->CurrentHistoryFile);
        // The title alone takes 6000 bytes, so the index can't be written under the limit either.
        rig.w->StartNewHistory(kState, QString(2000, u'い'));
        // The limit applies to the whole process and a failed check leaves the test at once. It is
        // therefore lifted before the first check; otherwise later tests and the test log could
        // hit it.
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previousHandler);

        QCOMPARE(ReadFile(kFolder + QStringLiteral("a_history.json")), old);
        QCOMPARE(ReadFile(kIndex), index);
        QVERIFY(rig.Texts().size() >= 1);
        for (const QString& text : rig.Texts())
            QVERIFY2(text.startsWith(QStringLiteral("An error occurred: ")), qPrintable(text));
        // Nothing half-written is left next to them.
        QCOMPARE(QDir(kFolder).entryList(QDir::Files).size(), 2);
    }
#endif

    void fullHistoryList() {
        Rig rig;
        QByteArray index = "{\"ChatHistories\":[";
        // The loop includes its upper bound, so the index holds one entry more than the list has
        // room for. The last one, whose title is kHistorySize, is the one that can't be shown.
        for (int i = 0; i <= LLMInferenceWrapper::kHistorySize; ++i) {
            if (i > 0) index += ',';
            index += IndexEntry(QByteArray::number(i), "f" + QByteArray::number(i) + "_history.json");
        }
        index += "]}";
        WriteFile(kIndex, index);
        rig.w->ReadHistoryList(kState);
        QCOMPARE(rig.w->HistoryCount, LLMInferenceWrapper::kHistorySize);
        QCOMPARE(rig.w->HistoryList.back().Title, QString::number(LLMInferenceWrapper::kHistorySize - 1));
        QCOMPARE(rig.Texts().size(), 1);

        rig.w->StartNewHistory(kState, QStringLiteral("one more"));
        QCOMPARE(rig.w->HistoryCount, LLMInferenceWrapper::kHistorySize);
        // The new chat is refused because no slot is left. With no current file, later saves have
        // nowhere to go instead of landing in some other conversation.
        QVERIFY(rig.w->CurrentHistoryFile.isEmpty());
        QCOMPARE(ReadFile(kIndex), index);
        QCOMPARE(rig.Texts().size(), 2);
        QVERIFY(rig.Texts()[1].startsWith(QStringLiteral("An error occurred: ")));

        // A deletion rewrites the index: the entry beyond the list's size is still in it.
        rig.w->DeleteHistory(0);
        const QJsonArray written = ParsedArray(kIndex, QStringLiteral("ChatHistories"));
        // The file held kHistorySize + 1 entries and one was deleted. Writing just the loaded
        // entries would give one fewer and lose the last.
        QCOMPARE(written.size(), LLMInferenceWrapper::kHistorySize);
        QCOMPARE(written.last().toObject().value("Title").toString(),
                 QString::number(LLMInferenceWrapper::kHistorySize));
    }

    // A writer killed at any moment leaves each file either absent or whole.
    void killedWriterLeavesWholeFiles() {
        Rig rig;
        // Must fill the worker with the same data the writer program saves, since the two
        // documents built from it are compared with that program's files byte for byte.
        LargeHistory(*rig.w);
        const QString state = QStringLiteral("kill.state");
        const QString folder = HistoryStore::HistoryFolder(state);
        const QString conversationName = rig.w->HistoryList[0].HistoryJsonFileName;
        const QByteArray conversation =
            HistoryStore::ConversationDocument(std::span(rig.w->Conversation.data(), 900)).toUtf8();
        const QByteArray index =
            HistoryStore::HistoryListDocument(std::span(rig.w->HistoryList.data(), 2000)).toUtf8();

        // The kills land at moments spread over a save cycle; besides, a file seen with the wrong
        // size (being rewritten in place) is killed at once, the moment a torn file would show.
        const auto torn = [&](const QString& path, qint64 size) {
            // A file that does not exist yet is not torn; one that exists with another size is.
            // The size is enough here because each save writes the same contents.
            const QFileInfo info(path);
            return info.exists() && info.size() != size;
        };
        for (int round = 0; round < 16; ++round) {
            // Each round starts with no files, so a whole file found afterwards was written in
            // this round and not left by an earlier one.
            QVERIFY(QDir(QStringLiteral("assets")).removeRecursively());
            // Runs 0, 1, 2, 0, 1, 2 and so on. With 0 the kill can hit the very first save, when
            // there is no old file; with 1 or 2 it hits one that replaces existing files.
            const int saves = round % 3;  // complete saves to wait for before the kill
            QProcess writer;
            writer.setWorkingDirectory(rig.dir.path());
            writer.start(QStringLiteral(HISTORY_WRITER_PATH), {});
            QVERIFY(writer.waitForStarted(10000));
            QByteArray out;
            QDeadlineTimer deadline(60000);
            // The writer's output is taken as one line for each finished save. The loop also ends
            // when the writer exits or a minute has passed, and the check after it tells whether
            // enough lines came.
            while (out.count('\n') < saves && !deadline.hasExpired() && writer.state() == QProcess::Running) {
                writer.waitForReadyRead(100);
                out += writer.readAllStandardOutput();
            }
            QVERIFY2(out.count('\n') >= saves, writer.readAllStandardError().constData());
            QElapsedTimer waited;
            waited.start();
            // The wait grows by 3 ms a round, from 0 to 45 ms in the last, so the kills fall at
            // different points of a save.
            while (waited.elapsed() < round * 3) {
                if (torn(folder + conversationName, conversation.size()) ||
                    torn(folder + QStringLiteral("HistoryList.json"), index.size()))
                    break;
            }
            // On Unix this is SIGKILL, which can't be caught, so the writer has no chance to
            // finish or tidy up, just as in a crash.
            writer.kill();
            QVERIFY(writer.waitForFinished(10000));

            const QString tag = QStringLiteral("round %1").arg(round);
            for (const auto& [name, expected] : {std::pair{QStringLiteral("HistoryList.json"), index},
                                                 std::pair{conversationName, conversation}}) {
                // After at least one complete save both files must be there, since a replacement
                // may not pass through a moment without a file. With no complete save either may
                // be absent, but if it exists it has to be whole.
                if (saves > 0) QVERIFY2(QFileInfo(folder + name).isFile(), qPrintable(tag));
                if (QFileInfo::exists(folder + name))
                    QVERIFY2(ReadFile(folder + name) == expected, qPrintable(tag));
            }
            // A temporary file left by the kill never carries a name the index or a load would use.
            for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System)) {
                if (name == conversationName || name == u"HistoryList.json") continue;
                QVERIFY2(!name.endsWith(u".json"), qPrintable(tag + u' ' + name));
            }
            // What the application would read after a restart.
            rig.w->CurrentStateFile = state;
            rig.w->ReadHistoryList(state);
            rig.w->SelectHistory(0);
            // All 900 messages are expected only if the kill left both a list entry and the
            // conversation. In an early round either may be missing.
            if (rig.w->HistoryCount > 0 && QFileInfo::exists(folder + conversationName))
                QCOMPARE(rig.w->MessageCount, 900);
            QVERIFY2(rig.dialogs.messages.isEmpty(), qPrintable(rig.dialogs.messages.join(u'\n')));
        }
    }
};

// Runs with a QCoreApplication, so no display is needed. The event loop it brings is still
// required by the waits and by the rebuild that finishes in the background.
QTEST_GUILESS_MAIN(TestHistory)
#include "tst_history.moc"
