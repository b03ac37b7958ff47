// Model and state files as hostile input: a table of broken safetensors files, each refused
// with its one message; RWKV-6 and RWKV-7 models with a tensor missing or of the wrong shape,
// and shapes that differ only by unit axes or flattening (accepted, same logits); states that do
// not fit; and the server binary's --eval and --tokenize faces with their exit codes.
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "EngineTestSupport.h"
#include "Model.h"
#include "SafeTensors.h"
#include "Tokenizer.h"

using namespace engine;
using namespace enginetest;

namespace {

// Little-endian, lowest byte first, as the safetensors format has it: 1000 (0x3e8) becomes e8 03
// and six zero bytes.
QByteArray LengthPrefix(quint64 length) {
    QByteArray bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    return bytes;
}

// A file: the header's JSON text as given, then data bytes.
QByteArray File(const QByteArray& header, const QByteArray& data) {
    // The prefix counts the header only, padding blanks included, so the data starts right after
    // the header text.
    return LengthPrefix(header.size()) + header + data;
}

// Shape and offsets go in as raw JSON text, without any check, so a row can state a negative size,
// reversed offsets or a number like 1e300. For F32 it gives
// {"dtype":"F32","shape":[2],"data_offsets":[0,8]}.
QByteArray Entry(const char* dtype, const char* shape, const char* offsets) {
    return QByteArray("{\"dtype\":\"") + dtype + "\",\"shape\":" + shape + ",\"data_offsets\":" + offsets +
           "}";
}

// Both models are made once in initTestCase and then shared by the tests below. The tests that
// need a changed model write it under another name, so these two stay as they were made.
const char* const kSmallModel = "small.st";
const char* const kSmallRwkv7 = "small7.st";
// What makes reference.py write an RWKV-7 model (ranks of the decay, a, value residual, gate).
const QStringList kRwkv7{"--version", "7", "--ranks", "16,8,4,12"};

}  // namespace

// Qt Test calls the private slots; a slot whose name ends in _data fills the table for the slot of
// the same name, which then runs once per row. All the files live in one temporary folder that
// belongs to the object and goes away with it.
class TestEngineFiles : public QObject {
    Q_OBJECT

    QTemporaryDir dir_{QDir::currentPath() + QStringLiteral("/engine-fixtures-XXXXXX")};
    QString Path(const QString& name) const { return dir_.filePath(name); }

    // An RWKV-6 model, or an RWKV-7 one when extra holds kRwkv7.
    bool MakeModel(const QString& file, const QStringList& extra = {}, int layers = 2, int head = 16) {
        // The RWKV-6 ranks are added only when the caller names no version, because kRwkv7 brings
        // its own --ranks.
        const QStringList ranks = extra.contains(QStringLiteral("--version"))
                                      ? QStringList{}
                                      : QStringList{"--mix", "8", "--decay", "16"};
        // The sizes here are what the expected messages below spell out: width 64, 300 tokens, 224
        // in the feed-forward part, and 64 / 16 = 4 heads by default. The seed is the same for
        // each model, so two files with equal sizes that differ only in a --reshape can be
        // compared by their logits. Changing a number here means changing those messages too.
        return RunReference(QStringList{QStringLiteral("model"), Path(file), QStringLiteral("--layers"),
                                        QString::number(layers), QStringLiteral("--dim"),
                                        QStringLiteral("64"), QStringLiteral("--head"), QString::number(head),
                                        QStringLiteral("--ffn"), QStringLiteral("224"),
                                        QStringLiteral("--vocab"), QStringLiteral("300"),
                                        QStringLiteral("--dtype"), QStringLiteral("f16"),
                                        QStringLiteral("--seed"), QStringLiteral("4")} +
                            ranks + extra);
    }

    // Returns the exit code, or -1 when the program did not start, ran over a minute or crashed,
    // so that none of these passes for the 0 or 2 the tests ask for. The two output buffers are
    // filled only if it finished.
    static int RunServer(const QStringList& args, QByteArray* out, QByteArray* err,
                         const QByteArray& input = {}) {
        QProcess process;
        process.start(QStringLiteral(ENGINE_SERVER_PATH), args);
        if (!process.waitForStarted()) return -1;
        process.write(input);
        // Ends the program's standard input; a run that reads its text from there would otherwise
        // wait for more until the time limit.
        process.closeWriteChannel();
        if (!process.waitForFinished(60000)) return -1;
        if (out != nullptr) *out = process.readAllStandardOutput();
        if (err != nullptr) *err = process.readAllStandardError();
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

private slots:
    // Qt Test runs this before the other slots, and a failure here keeps them from running, so
    // they can rely on both models being there.
    void initTestCase() {
        QVERIFY(dir_.isValid());
        QVERIFY(MakeModel(QString::fromLatin1(kSmallModel)));
        QVERIFY(MakeModel(QString::fromLatin1(kSmallRwkv7), kRwkv7));
    }

    // Each row breaks one rule and keeps the rest of the file in order where it can, so that the
    // message can come only from that rule. The message column is a fragment: the test looks for
    // it inside the error.
    void brokenFiles_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("message");
        const QByteArray okEntry = Entry("F32", "[2]", "[0,8]");
        QTest::newRow("shorter than the length field")
            << QByteArray("abc") << "shorter than the 8-byte header length";
        // The prefix promises 1000 bytes, but only the two of "{}" follow.
        QTest::newRow("header length past the end")
            << (LengthPrefix(1000) + QByteArray("{}")) << "header length 1000 runs past the end of the file";
        // This length runs past the end of the file as well; the expected message shows that the
        // limit is checked first.
        QTest::newRow("header length over 100 MB")
            << (LengthPrefix(200000000) + QByteArray("{}")) << "header length 200000000 is over the limit";
        // Adding the 8 bytes of the prefix to this length in 64 bits would wrap round to 7 and
        // look small, so the length has to be refused before any such sum.
        QTest::newRow("header length near 2^64")
            << (LengthPrefix(~0ull) + QByteArray("{}")) << "is over the limit";
        QTest::newRow("header not JSON") << File("{\"a\":", {}) << "header is not a JSON object";
        QTest::newRow("header a JSON list") << File("[1,2]", {}) << "header is not a JSON object";
        QTest::newRow("entry not an object") << File("{\"t\":5}", {}) << "tensor t: entry is not an object";
        // The two data bytes would fit two one-byte elements, which leaves the dtype as the only
        // thing wrong.
        QTest::newRow("unknown dtype")
            << File("{\"t\":" + Entry("I8", "[2]", "[0,2]") + "}", QByteArray(2, 0))
            << "tensor t: unknown dtype \"I8\"";
        QTest::newRow("shape not sizes")
            << File("{\"t\":" + Entry("F32", "[-2]", "[0,8]") + "}", QByteArray(8, 0))
            << "tensor t: shape holds something other than a size";
        QTest::newRow("fractional size")
            << File("{\"t\":" + Entry("F32", "[1.5]", "[0,8]") + "}", QByteArray(8, 0))
            << "tensor t: shape holds something other than a size";
        QTest::newRow("offsets reversed")
            << File("{\"t\":" + Entry("F32", "[2]", "[8,0]") + "}", QByteArray(8, 0))
            << "tensor t: data_offsets are not two increasing byte offsets";
        QTest::newRow("offsets missing")
            << File("{\"t\":{\"dtype\":\"F32\",\"shape\":[2]}}", QByteArray(8, 0))
            << "tensor t: data_offsets are not two increasing byte offsets";
        // The span of 8 bytes is right for two F32 values; only its place is wrong, as it ends at
        // 12 with 8 bytes of data.
        QTest::newRow("offsets past the data")
            << File("{\"t\":" + Entry("F32", "[2]", "[4,12]") + "}", QByteArray(8, 0))
            << "tensor t: data_offsets [4, 12] run past the end of the data (8 bytes)";
        // A valid JSON number, but far beyond any 64-bit offset, so it must be turned down before
        // it is converted to an integer.
        QTest::newRow("offsets huge")
            << File("{\"t\":" + Entry("F32", "[2]", "[0,1e300]") + "}", QByteArray(8, 0))
            << "tensor t: data_offsets are not two increasing byte offsets";
        // Six elements of two bytes need 12 bytes, while the offsets span 8.
        QTest::newRow("size does not match dtype and shape")
            << File("{\"t\":" + Entry("F16", "[2,3]", "[0,8]") + "}", QByteArray(8, 0))
            << "tensor t: data_offsets [0, 8] hold 8 bytes, but F16 [2, 3] needs 12";
        // The product is 2^96, and in 64 bits already the first two factors multiply to 0. A plain
        // multiplication would see an empty tensor here, so the message shows that the size is
        // computed with an eye on overflow.
        QTest::newRow("shape larger than any file")
            << File("{\"t\":" + Entry("F32", "[4294967296,4294967296,4294967296]", "[0,8]") + "}",
                    QByteArray(8, 0))
            << "needs more than the file holds";
        // A name or dtype with a line break in it stays on the message's one line.
        QTest::newRow("line break in a name")
            << File("{\"a\\nb\":" + Entry("I8", "[2]", "[0,2]") + "}", QByteArray(2, 0))
            << "tensor a\\x0ab: unknown dtype";
        // The doubled backslash in the source leaves \r in the JSON text; the parser turns it into
        // a real carriage return, and the message has to print it as \x0d.
        QTest::newRow("line break in a dtype")
            << File("{\"t\":" + Entry("F\\r16", "[2]", "[0,4]") + "}", QByteArray(4, 0))
            << "tensor t: unknown dtype \"F\\x0d16\"";
        // Tensor a covers bytes 0 to 8 and b covers 4 to 12, so they share four bytes, though each
        // one alone matches its dtype and shape. The names also go through the escaping of line
        // breaks.
        QTest::newRow("line break in overlapping names")
            << File("{\"a\\n\":" + okEntry + ",\"b\":" + Entry("F16", "[4]", "[4,12]") + "}",
                    QByteArray(12, 0))
            << "tensors a\\x0a and b overlap";
        QTest::newRow("overlapping tensors")
            << File("{\"a\":" + okEntry + ",\"b\":" + Entry("F16", "[4]", "[4,12]") + "}", QByteArray(12, 0))
            << "tensors a and b overlap";
    }
    // Each broken file is refused with its message, naming the file; nothing is read outside
    // the buffer (the ASan build checks that).
    void brokenFiles() {
        QFETCH(QByteArray, file);
        QFETCH(QString, message);
        QString error;
        const auto parsed =
            SafeTensorsFile::FromBuffer(reinterpret_cast<const std::uint8_t*>(file.constData()),
                                        static_cast<std::size_t>(file.size()), QStringLiteral("x.st"), error);
        QVERIFY(!parsed);
        // The file name comes first in the message, so that a user with several files knows which
        // one is meant.
        QVERIFY2(error.startsWith(QStringLiteral("x.st: ")) && error.contains(message), qPrintable(error));
        QVERIFY(!error.contains(u'\n'));
    }

    // A good file: metadata ignored, tensors where their offsets say, empty tensors allowed,
    // padding after the JSON accepted.
    void goodFile() {
        // The tensors below take up 12 of these 14 bytes; the last two belong to none, and the
        // file must load all the same.
        QByteArray data(14, 0);
        const float values[2] = {1.5f, -2.0f};
        std::memcpy(data.data(), values, 8);
        // F16 1.0 is 0x3c00, stored low byte first. The BF16 value after it is 0x3f80, the upper
        // half of the float 1.0 (0x3f800000).
        data[8] = 0x00;
        data[9] = 0x3c;  // F16 1.0
        data[10] = static_cast<char>(0x80);
        data[11] = 0x3f;  // BF16 1.0
        // The four blanks after the closing brace are part of the header length, which is how
        // padding appears in such files. Tensor e has a zero axis and the empty span [12,12].
        const QByteArray file =
            File("{\"__metadata__\":{\"format\":\"pt\"},\"a\":" + Entry("F32", "[1,2]", "[0,8]") +
                     ",\"h\":" + Entry("F16", "[1]", "[8,10]") + ",\"b\":" + Entry("BF16", "[1]", "[10,12]") +
                     ",\"e\":" + Entry("F32", "[0,3]", "[12,12]") + "}    ",
                 data);
        QString error;
        const auto parsed =
            SafeTensorsFile::FromBuffer(reinterpret_cast<const std::uint8_t*>(file.constData()),
                                        static_cast<std::size_t>(file.size()), QStringLiteral("x.st"), error);
        QVERIFY2(parsed, qPrintable(error));
        // The four are a, h, b and e; the metadata entry must not be counted as a tensor.
        QCOMPARE(parsed->Tensors().size(), std::size_t{4});
        const TensorView* a = parsed->Find("a");
        QVERIFY(a != nullptr);
        QCOMPARE(ElementAsFloat(*a, 1), -2.0f);
        QCOMPARE(ElementAsFloat(*parsed->Find("h"), 0), 1.0f);
        QCOMPARE(ElementAsFloat(*parsed->Find("b"), 0), 1.0f);
        QCOMPARE(parsed->Find("e")->bytes, std::size_t{0});
    }

    // The change column is passed on to the reference script, which drops a tensor or gives it
    // another shape. Most of the rows that reshape keep the number of elements, so only a
    // comparison of the axes, not of the byte count, can tell them from a good model.
    void modelRefused_data() {
        QTest::addColumn<QStringList>("change");
        QTest::addColumn<QString>("message");
        QTest::newRow("tensor missing")
            << QStringList{"--drop", "blocks.1.att.gate.weight"} << "missing tensor blocks.1.att.gate.weight";
        QTest::newRow("head missing") << QStringList{"--drop", "head.weight"} << "missing tensor head.weight";
        // A swapped pair of axes has the same 14336 elements, and the multiplication would run
        // over them in the wrong order without any other sign.
        QTest::newRow("linear weight transposed")
            << QStringList{"--reshape", "blocks.0.ffn.key.weight=64x224"}
            << "tensor blocks.0.ffn.key.weight has shape [64, 224], expected [224, 64]";
        QTest::newRow("vector of another size") << QStringList{"--reshape", "blocks.1.ln2.bias=63"}
                                                << "tensor blocks.1.ln2.bias has shape [63], expected [64]";
        // Both orders hold 2560 elements; the first axis must be the five mixes and the second the
        // rank of 8.
        QTest::newRow("mix matrices in the wrong order")
            << QStringList{"--reshape", "blocks.1.att.time_maa_w2=8x5x64"}
            << "tensor blocks.1.att.time_maa_w2 has shape [8, 5, 64], expected [5, 8, 64]";
        // Three heads of 20 make 60, which is not the model's width of 64.
        QTest::newRow("head size not dividing")
            << QStringList{"--reshape", "blocks.0.att.time_faaaa=3x20"} << "inconsistent sizes";
        // Block 0 is where the split into heads is read from, so a flat 64 is refused there. The
        // same flattening in block 1 is accepted, as equivalentShapes shows, because the split is
        // known by then.
        QTest::newRow("head size unknown")
            << QStringList{"--reshape", "blocks.0.att.time_faaaa=64"} << "cannot read the sizes";
        // 19200 is 300 x 64: all the values are there, but the vocabulary size and the width can
        // no longer be told apart.
        QTest::newRow("embedding not 2-D") << QStringList{"--reshape", "emb.weight=19200"}
                                           << "tensor emb.weight has shape [19200], expected [V, D]";
        QTest::newRow("RWKV-7 tensor missing")
            << kRwkv7 + QStringList{"--drop", "blocks.1.att.k_a"} << "missing tensor blocks.1.att.k_a";
        QTest::newRow("RWKV-7 value residual missing")
            << kRwkv7 + QStringList{"--drop", "blocks.1.att.v1"} << "missing tensor blocks.1.att.v1";
        QTest::newRow("RWKV-7 gate missing")
            << kRwkv7 + QStringList{"--drop", "blocks.0.att.g1"} << "missing tensor blocks.0.att.g1";
        QTest::newRow("RWKV-7 low-rank matrix transposed")
            << kRwkv7 + QStringList{"--reshape", "blocks.1.att.a2=64x8"}
            << "tensor blocks.1.att.a2 has shape [64, 8], expected [8, 64]";
        // The 32 sits on the axis that counts, so the leading unit axes, which are otherwise
        // ignored, do not excuse it.
        QTest::newRow("RWKV-7 vector of another size")
            << kRwkv7 + QStringList{"--reshape", "blocks.1.att.k_k=1x1x32"}
            << "tensor blocks.1.att.k_k has shape [1, 1, 32], expected [1, 1, 64]";
        QTest::newRow("RWKV-7 head size unknown")
            << kRwkv7 + QStringList{"--reshape", "blocks.0.att.r_k=64"} << "cannot read the sizes";
        QTest::newRow("RWKV-7 head size not dividing")
            << kRwkv7 + QStringList{"--reshape", "blocks.0.att.r_k=3x20"} << "inconsistent sizes";
        // Without r_k the file has the marker of neither generation, so the message names both
        // tensors instead of guessing one.
        QTest::newRow("neither generation")
            << kRwkv7 + QStringList{"--drop", "blocks.0.att.r_k"}
            << "missing tensor blocks.0.att.time_faaaa (RWKV-6) or blocks.0.att.r_k (RWKV-7)";
    }
    void modelRefused() {
        QFETCH(QStringList, change);
        QFETCH(QString, message);
        // The row's name becomes part of the file name, with its blanks replaced, so each row
        // writes its own model: "head missing" gives refused-head-missing.st.
        const QString file = QStringLiteral("refused-%1.st").arg(QTest::currentDataTag()).replace(u' ', u'-');
        QVERIFY(MakeModel(file, change));
        QString error;
        QVERIFY(!Model::Load(Path(file), {}, error));
        QVERIFY2(error.startsWith(Path(file).section(u'/', -1)) || error.contains(file), qPrintable(error));
        QVERIFY2(error.contains(message), qPrintable(error));
    }

    // Each --reshape either adds or drops unit axes or joins neighbouring ones: time_maa_w2 goes
    // from 5 x 8 x 64 to 40 x 64. The tensors that carry the split into heads are flattened in
    // block 1 only, since block 0 must still show it.
    void equivalentShapes_data() {
        QTest::addColumn<QString>("original");
        QTest::addColumn<QStringList>("change");
        QTest::newRow("RWKV-6") << QString::fromLatin1(kSmallModel)
                                << QStringList{"--reshape", "blocks.0.att.time_maa_x=64",
                                               "--reshape", "blocks.1.att.time_decay=64",
                                               "--reshape", "blocks.0.att.time_maa_w2=40x64",
                                               "--reshape", "blocks.1.att.time_faaaa=64",
                                               "--reshape", "blocks.1.ffn.time_maa_k=1x64"};
        QTest::newRow("RWKV-7") << QString::fromLatin1(kSmallRwkv7)
                                << kRwkv7 + QStringList{"--reshape", "blocks.0.att.x_a=64",
                                                        "--reshape", "blocks.1.att.w0=64",
                                                        "--reshape", "blocks.1.att.r_k=64",
                                                        "--reshape", "blocks.0.att.k_k=1x64",
                                                        "--reshape", "blocks.1.ffn.x_k=64"};
    }
    // Shapes that differ only by unit axes or by flattening load, and give the same logits.
    void equivalentShapes() {
        QFETCH(QString, original);
        QFETCH(QStringList, change);
        const QString flat = QStringLiteral("flat-%1").arg(original);
        // The same sizes and seed as the original give the same weights, so the two files differ
        // in nothing but the shapes they state.
        QVERIFY(MakeModel(flat, change));
        std::vector<std::vector<float>> logits;
        for (const QString& name : {original, flat}) {
            QString error;
            std::unique_ptr<Model> model = Model::Load(Path(name), {}, error);
            QVERIFY2(model, qPrintable(error));
            State state = model->NewState();
            // One logit for each of the 300 tokens; Forward gets a bare pointer, so the room must
            // be there before the call.
            logits.emplace_back(300);
            QVERIFY(model->Forward(state, {1, 2, 3, 4, 5}, logits.back().data()));
        }
        // Compared exactly and not within a tolerance: a shape that is only written differently
        // must lead to the same arithmetic.
        QVERIFY(logits[0] == logits[1]);
    }

    // The model has two layers and heads of 16. A state with one layer lacks block 1, a state with
    // three has a block too many, and heads of 32 give 64 / 32 = 2 heads, hence [2, 32, 32] in
    // place of [4, 16, 16].
    void stateRefused_data() {
        QTest::addColumn<int>("layers");
        QTest::addColumn<int>("head");
        QTest::addColumn<QString>("message");
        QTest::newRow("fewer layers")
            << 1 << 16 << "does not fit the model: no tensor blocks.1.att.time_state";
        QTest::newRow("more layers") << 3 << 16 << "does not fit the model: it has blocks.2.att.time_state";
        QTest::newRow("another head size") << 2 << 32
                                           << "does not fit the model: tensor blocks.0.att.time_state has "
                                              "shape [2, 32, 32], expected [4, 16, 16]";
    }
    void stateRefused() {
        QFETCH(int, layers);
        QFETCH(int, head);
        QFETCH(QString, message);
        const QString other = QStringLiteral("other-%1-%2.st").arg(layers).arg(head);
        const QString state = QStringLiteral("other-%1-%2.state").arg(layers).arg(head);
        // The reference script shapes a state after a model file, so the model that does not match
        // has to be made first.
        QVERIFY(MakeModel(other, {}, layers, head));
        QVERIFY(RunReference({QStringLiteral("state"), Path(state), QStringLiteral("--model"), Path(other),
                              QStringLiteral("--dtype"), QStringLiteral("bf16"), QStringLiteral("--seed"),
                              QStringLiteral("1")}));
        QString error;
        std::unique_ptr<Model> model = Model::Load(Path(QString::fromLatin1(kSmallModel)), {}, error);
        QVERIFY2(model, qPrintable(error));
        State current = model->NewState();
        // A value to recognize: if a refused load wrote anything into the first element, the 5
        // would be gone.
        current.wkv[0] = 5;
        QVERIFY(!model->LoadState(Path(state), current, error));
        QVERIFY2(error.contains(message), qPrintable(error));
        QCOMPARE(current.wkv[0], 5.0f);  // a refused state leaves the state as it was
        // A model file is well-formed safetensors but holds no state tensors, so it gets past the
        // parser and must be refused by name.
        QVERIFY(!model->LoadState(Path(QString::fromLatin1(kSmallModel)), current, error));
        QVERIFY2(error.contains(QStringLiteral("no tensor blocks.0.att.time_state")), qPrintable(error));
    }

    // --eval writes the V logits as float32 and matches the library, for both generations;
    // --tokenize prints the ids.
    void commandLine() {
        // Each run below writes its logits to this one path, so they have to be read before the
        // next run starts.
        const QString logits = Path(QStringLiteral("cli.bin"));
        QByteArray out, err;
        QString error;
        for (const char* file : {kSmallModel, kSmallRwkv7}) {
            const QString path = Path(QString::fromLatin1(file));
            // Only the number of logits is checked here: the quantized weights are rounded, so
            // their logits need not equal those of the plain model.
            for (const char* quant : {"none", "int8", "nf4"}) {
                QCOMPARE(
                    RunServer({"--eval", path, "--quant", quant, "--tokens", "5,6,7", "--logits", logits},
                              &out, &err),
                    0);
                QCOMPARE(ReadLogits(logits).size(), std::size_t{300});
            }
            // Loaded with default options, to match the server run below that has no --quant. Both
            // sides then do the same computation, and the logits are compared bit for bit in
            // effect, without a tolerance.
            std::unique_ptr<Model> model = Model::Load(path, {}, error);
            QVERIFY(model);
            State state = model->NewState();
            std::vector<float> expected(300);
            QVERIFY(model->Forward(state, {5, 6, 7}, expected.data()));
            QCOMPARE(RunServer({"--eval", path, "--tokens", "5,6,7", "--logits", logits}, &out, &err), 0);
            QVERIFY(ReadLogits(logits) == expected);
        }

        // Three-byte kana, ASCII, a four-byte emoji and a CR LF ending: if the program changed
        // line ends or decoded its input on the way, the ids would differ from those of the
        // library.
        const QByteArray text = "こんにちは、Hello 🙂\r\n";
        QCOMPARE(RunServer({"--tokenize", QStringLiteral(ENGINE_VOCAB_PATH)}, &out, &err, text), 0);
        const std::unique_ptr<Tokenizer> tokenizer =
            Tokenizer::Load(QStringLiteral(ENGINE_VOCAB_PATH), error);
        QVERIFY(tokenizer);
        QStringList ids;
        for (int id : tokenizer->Encode(text.toStdString())) ids << QString::number(id);
        // The ids stand on one line, separated by commas and closed by a single line feed.
        QCOMPARE(out, ids.join(u',').toUtf8() + '\n');
    }

    // In the arguments, @/ stands for the temporary folder and is replaced when the row runs. The
    // file cli.txt is written by the test itself and serves as a file of the wrong kind, both as a
    // model and as a vocabulary.
    void commandLineRefusals_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        const QString model = QString::fromLatin1(kSmallModel);
        QTest::newRow("missing model file")
            << QStringList{"--eval", "@/nope.st", "--tokens", "1", "--logits", "@/o"}
            << "nope.st: cannot open";
        // The first eight characters, "some tex", are read as the header length, which gives an
        // enormous number; hence a message about the length and not about the contents.
        QTest::newRow("not a model") << QStringList{"--eval", "@/cli.txt", "--tokens", "1", "--logits", "@/o"}
                                     << "cli.txt: header length";
        QTest::newRow("bad quant") << QStringList{"--eval",   "@/" + model, "--quant",  "q3",
                                                  "--tokens", "1",          "--logits", "@/o"}
                                   << "--quant wants none, int8 or nf4";
        QTest::newRow("bad token") << QStringList{"--eval", "@/" + model, "--tokens",
                                                  "1,x",    "--logits",   "@/o"}
                                   << "--tokens wants ids";
        // Ids count from 0, so with 300 tokens the largest one allowed is 299.
        QTest::newRow("token past the vocabulary")
            << QStringList{"--eval", "@/" + model, "--tokens", "300", "--logits", "@/o"}
            << "id 300 is not below the model's vocabulary size 300";
        QTest::newRow("no logits") << QStringList{"--eval", "@/" + model, "--tokens", "1"} << "--eval needs";
        QTest::newRow("unknown flag")
            << QStringList{"--eval", "@/" + model, "--temp", "1"} << "unexpected argument";
        // The model file stands in for the state: it can be read but has no state tensors.
        QTest::newRow("state of another model")
            << QStringList{"--eval",   "@/" + model, "--state",  "@/" + model,
                           "--tokens", "1",          "--logits", "@/o"}
            << "does not fit the model";
        QTest::newRow("missing vocabulary")
            << QStringList{"--tokenize", "@/nope.txt"} << "nope.txt: cannot open";
        // "some text" has a single space, so it cannot be split into the three fields of a
        // vocabulary line, and the first line is already refused.
        QTest::newRow("not a vocabulary") << QStringList{"--tokenize", "@/cli.txt"} << "line 1 is not";
    }
    // A bad file or argument: one line on stderr, exit status 2.
    void commandLineRefusals() {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        // Written anew for each row and closed before the server starts, so that its contents are
        // on disk when the program opens it.
        QFile text(Path(QStringLiteral("cli.txt")));
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write("some text\n");
        text.close();
        for (QString& arg : args) arg.replace(QStringLiteral("@/"), dir_.path() + u'/');
        QByteArray out, err;
        // The program must end by itself with this code; a crash or a timeout would come back as
        // -1.
        QCOMPARE(RunServer(args, &out, &err), 2);
        QVERIFY2(err.contains(message.toUtf8()), err.constData());
        // Together with the next check this means exactly one line, complete with its line feed,
        // even where the message quotes a file's contents.
        QCOMPARE(err.count('\n'), 1);
        QVERIFY(err.endsWith('\n'));
    }
};

// Gives the test a core application without a display, so it can run on a machine that has none.
// The class is defined in this source file, so the moc output has to be included after it.
QTEST_GUILESS_MAIN(TestEngineFiles)
#include "tst_engine_files.moc"
