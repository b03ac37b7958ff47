// The World tokenizer: the whole vocabulary loads and every token's own text encodes to that
// token alone; round trips over Japanese, emoji, CR LF and every byte; greedy longest match over
// a tiny vocabulary; decoding that holds back a piece ending inside a UTF-8 sequence; and
// vocabulary lines that are refused.
#include <QTest>

#include "Tokenizer.h"

using namespace engine;

Q_DECLARE_METATYPE(std::vector<int>)

namespace {

// Ids 1 to 5: a b c d e, then longer pieces.
const char* const kTinyVocab =
    "1 'a' 1\n2 'b' 1\n3 'c' 1\n4 'd' 1\n5 'e' 1\n"
    "6 'ab' 2\n7 'abc' 3\n8 'bcd' 3\n9 'abcde' 5\n10 'cd' 2\n11 b'\\xe3' 1\n12 '\\u3042' 3\n";

std::unique_ptr<Tokenizer> Tiny() {
    QString error;
    auto tokenizer = Tokenizer::FromText(kTinyVocab, QStringLiteral("tiny"), error);
    if (!tokenizer) qWarning("%s", qPrintable(error));
    return tokenizer;
}

}  // namespace

class TestEngineTokenizer : public QObject {
    Q_OBJECT

    std::unique_ptr<Tokenizer> world_;

private slots:
    void initTestCase() {
        QString error;
        world_ = Tokenizer::Load(QStringLiteral(ENGINE_VOCAB_PATH), error);
        QVERIFY2(world_, qPrintable(error));
    }

    // 65,529 tokens; ids 1 to 256 are the single bytes; each token's text is that token alone.
    void wholeVocabulary() {
        QCOMPARE(world_->IdLimit(), 65530);
        for (int byte = 0; byte < 256; ++byte)
            QCOMPARE(world_->TokenBytes(byte + 1), std::string(1, static_cast<char>(byte)));
        int checked = 0;
        for (int id = 1; id < world_->IdLimit(); ++id) {
            const std::string& bytes = world_->TokenBytes(id);
            QVERIFY2(!bytes.empty(), qPrintable(QString::number(id)));
            const std::vector<int> ids = world_->Encode(bytes);
            if (ids != std::vector<int>{id})
                QFAIL(qPrintable(QStringLiteral("token %1 encodes to %2 tokens").arg(id).arg(ids.size())));
            ++checked;
        }
        QCOMPARE(checked, 65529);
        QCOMPARE(world_->TokenBytes(0), std::string());
    }

    void roundTrip_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("Japanese") << QByteArray("こんにちは。今日はいい天気ですね！カタカナ、ｶﾀｶﾅ、漢字。");
        QTest::newRow("emoji") << QByteArray("🙂👍🏽👨‍👩‍👧‍👦🇯🇵 and ❤️");
        QTest::newRow("CR LF") << QByteArray("line one\r\nline two\r\n\r\nend\r");
        QByteArray everyByte;
        for (int b = 0; b < 256; ++b) everyByte += static_cast<char>(b);
        QTest::newRow("every byte") << everyByte;
        QByteArray backwards;
        for (int b = 255; b >= 0; --b) backwards += static_cast<char>(b);
        QTest::newRow("every byte backwards") << backwards;
        QTest::newRow("invalid UTF-8") << QByteArray("\xe3\x81 \xff\xfe\xc0\x80 \xf0\x9f\x99");
        QTest::newRow("empty") << QByteArray();
    }
    void roundTrip() {
        QFETCH(QByteArray, text);
        const std::vector<int> ids = world_->Encode(text.toStdString());
        for (int id : ids) QVERIFY(id > 0 && id < world_->IdLimit());
        QCOMPARE(QByteArray::fromStdString(world_->Decode(ids)), text);
        // Streamed one token at a time, the pieces join to the same bytes.
        TokenDecoder decoder(*world_);
        std::string streamed;
        for (int id : ids) streamed += decoder.Push(id);
        streamed += decoder.Flush();
        QCOMPARE(QByteArray::fromStdString(streamed), text);
    }

    void singleBytes() {
        for (int b = 0; b < 256; ++b) {
            const std::string byte(1, static_cast<char>(b));
            QCOMPARE(world_->Encode(byte), std::vector<int>{b + 1});
        }
    }

    void longestMatch_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<std::vector<int>>("ids");
        QTest::newRow("whole token") << QByteArray("abcde") << std::vector<int>{9};
        QTest::newRow("longest prefix first, not the best split")
            << QByteArray("abcd") << std::vector<int>{7, 4};
        QTest::newRow("falls back to shorter") << QByteArray("abce") << std::vector<int>{7, 5};
        QTest::newRow("two letters") << QByteArray("abd") << std::vector<int>{6, 4};
        QTest::newRow("starts later") << QByteArray("bcda") << std::vector<int>{8, 1};
        QTest::newRow("repeats") << QByteArray("ababab") << std::vector<int>{6, 6, 6};
        QTest::newRow("string escape is a code point") << QByteArray("\xe3\x81\x82") << std::vector<int>{12};
        QTest::newRow("bytes escape is a byte") << QByteArray(
                                                       "\xe3"
                                                       "a")
                                                << std::vector<int>{11, 1};
        QTest::newRow("unknown byte skipped") << QByteArray("azb") << std::vector<int>{1, 2};
    }
    void longestMatch() {
        QFETCH(QByteArray, text);
        QFETCH(std::vector<int>, ids);
        const auto tiny = Tiny();
        QVERIFY(tiny);
        QCOMPARE(tiny->Encode(text.toStdString()), ids);
    }

    // A piece that ends inside a UTF-8 sequence waits for the token that completes it; token 0
    // ends the text and gives out what was held back.
    void decoderHoldsBack() {
        // あ (E3 81 82) as three single-byte tokens, then い (E3 81 84) cut after two bytes.
        TokenDecoder decoder(*world_);
        QCOMPARE(decoder.Push(0xe3 + 1), std::string());
        QCOMPARE(decoder.Push(0x81 + 1), std::string());
        QCOMPARE(decoder.Push(0x82 + 1), std::string("あ"));
        QCOMPARE(decoder.Push('x' + 1), std::string("x"));
        QCOMPARE(decoder.Push(0xe3 + 1), std::string());
        QCOMPARE(decoder.Push(0x81 + 1), std::string());
        QCOMPARE(decoder.Push(0), std::string("\xe3\x81"));
        QVERIFY(decoder.Ended());
        QCOMPARE(decoder.Push('y' + 1), std::string());
        // A lead byte followed by something that cannot continue it is passed on at once.
        TokenDecoder broken(*world_);
        QCOMPARE(broken.Push(0xe3 + 1), std::string());
        QCOMPARE(broken.Push('z' + 1), std::string("\xe3z"));
        // Decode stops at token 0.
        QCOMPARE(world_->Decode({'a' + 1, 0, 'b' + 1}), std::string("a"));
    }

    void badVocabulary_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("message");
        QTest::newRow("no length") << QByteArray("1 'a'\n") << "tiny: line 1 is not";
        QTest::newRow("wrong length") << QByteArray("1 'a' 1\n2 'bc' 3\n") << "tiny: line 2 is not";
        QTest::newRow("id zero") << QByteArray("0 'a' 1\n") << "line 1 is not";
        QTest::newRow("unclosed literal") << QByteArray("1 'a 1\n") << "line 1 is not";
        QTest::newRow("bad escape") << QByteArray("1 '\\q' 1\n") << "line 1 is not";
        QTest::newRow("short hex escape") << QByteArray("1 '\\x4' 1\n") << "line 1 is not";
        QTest::newRow("id twice") << QByteArray("1 'a' 1\n1 'b' 1\n")
                                  << "line 2: id 1 or its bytes appear twice";
        QTest::newRow("bytes twice") << QByteArray("1 'a' 1\n2 'a' 1\n")
                                     << "line 2: id 2 or its bytes appear twice";
        QTest::newRow("empty") << QByteArray("\n") << "tiny: no tokens";
    }
    void badVocabulary() {
        QFETCH(QByteArray, text);
        QFETCH(QString, message);
        QString error;
        QVERIFY(!Tokenizer::FromText(text.toStdString(), QStringLiteral("tiny"), error));
        QVERIFY2(error.contains(message), qPrintable(error));
    }
};

QTEST_GUILESS_MAIN(TestEngineTokenizer)
#include "tst_engine_tokenizer.moc"
