// Prints: what the chat view costs per layout pass, per poll tick and per paint for
// conversations of 10, 100 and 1,000 messages (every tenth with emoji), and how long a streamed
// reply piece takes from the server's socket to the newest assistant bubble while the real
// form's timers run, on a quiet machine and with one core kept busy.
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#ifdef __linux__
#include <pthread.h>
#include <sched.h>
#endif

#include "BenchSupport.h"
#include "mainform/TForm1.h"
#include "platform/DialogPresenter.h"
#include "worker/LLMInferenceWrapper.h"

using namespace Bench;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kSizes[] = {10, 100, 1000};
constexpr int kForcedRepeats = 200;
constexpr int kIdleRepeats = 5000;
constexpr int kChangedRepeats = 200;
constexpr int kPieces = 300;
constexpr auto kPieceInterval = 20ms;

// Emoji of every kind the colour font draws: faces, flags (regional-indicator pairs), joined
// sequences (ZWJ families and professions, skin tones) and keycaps.
const QStringList& EmojiPieces() {
    static const QStringList pieces = {
        QStringLiteral("😀"),
        QStringLiteral("😂"),
        QStringLiteral("🥰"),
        QStringLiteral("🤔"),
        QStringLiteral("🇯🇵"),
        QStringLiteral("🇺🇸"),
        QStringLiteral("🇫🇷"),
        QStringLiteral("👨‍👩‍👧‍👦"),
        QStringLiteral("🧑‍💻"),
        QStringLiteral("👩🏽‍🚀"),
        QStringLiteral("🏳️‍🌈"),
        QStringLiteral("1️⃣"),
        QStringLiteral("🐱"),
        QStringLiteral("🍵"),
        QStringLiteral("☀️"),
        QStringLiteral("✨"),
    };
    return pieces;
}

// A chat message of 10 to 150 characters made of everyday Japanese sentences, some over several
// lines. With `emoji`, an emoji follows every sentence.
QString MakeMessage(std::mt19937& rng, bool user, bool emoji = false) {
    static const QStringList sentences = {
        QStringLiteral("おはよう！今日もいい天気だね。"),
        QStringLiteral("昨日の夜は何を食べたの？"),
        QStringLiteral("カレーを作ったよ。じゃがいもが多すぎたかも。"),
        QStringLiteral("そうなんだ、私も食べたいな。"),
        QStringLiteral("週末はどこかに出かける予定はある？"),
        QStringLiteral("京都のお寺を見に行こうと思ってる。紅葉がきれいな季節だからね。"),
        QStringLiteral("いいね！写真を撮ったら見せてほしいな。"),
        QStringLiteral("最近、朝起きるのがつらいんだよね。"),
        QStringLiteral("寝る前にスマホを見る時間を少し減らしてみると、眠りが深くなるかもしれないよ。"),
        QStringLiteral("ありがとう、試してみる。"),
        QStringLiteral("プログラミングの勉強は順調？"),
        QStringLiteral("C++のテンプレートがまだよく分からない…"),
        QStringLiteral("少しずつで大丈夫。まずは簡単な関数テンプレートから書いてみよう。"),
        QStringLiteral("猫を飼い始めたんだ。"),
        QStringLiteral("名前は何にしたの？"),
        QStringLiteral("「もち」って名前にしたよ。白くてふわふわだから。"),
        QStringLiteral("かわいい名前だね！"),
        QStringLiteral("明日は雨が降るみたいだから、傘を忘れないでね。"),
        QStringLiteral("了解、ありがとう。"),
        QStringLiteral("今日のおすすめの本を教えて。"),
        QStringLiteral("『銀河鉄道の夜』はどうかな。短いけれど、読むたびに新しい発見があるよ。"),
        QStringLiteral("ちょっと疲れたから休憩するね。"),
        QStringLiteral("お疲れさま。温かいお茶でも飲んでゆっくりしてね。"),
        QStringLiteral("うん、また後で話そう。"),
    };
    std::uniform_int_distribution<int> length(10, 150);
    std::uniform_int_distribution<int> pick(0, static_cast<int>(sentences.size()) - 1);
    std::uniform_int_distribution<int> pickEmoji(0, static_cast<int>(EmojiPieces().size()) - 1);
    std::bernoulli_distribution lineBreak(0.2);
    const int target = length(rng);
    // A typed message carries the CR LF the input box gives it; a reply carries bare LFs.
    const QString br = user ? QStringLiteral("\r\n") : QStringLiteral("\n");
    QString text;
    while (text.size() < target) {
        if (!text.isEmpty() && lineBreak(rng)) text += br;
        text += sentences[pick(rng)];
        if (emoji) text += EmojiPieces()[pickEmoji(rng)] + EmojiPieces()[pickEmoji(rng)];
    }
    // A message with emoji ends after its last whole sentence, so that no emoji sequence is cut
    // in half; the cut leaves no half character and no line break at the end.
    if (!emoji) text.truncate(target);
    while (!text.isEmpty() &&
           (text.back().isHighSurrogate() || text.back() == u'\r' || text.back() == u'\n')) {
        text.chop(1);
    }
    return text;
}

// A form over its own worker in a working folder of its own, as the form tests build it: the
// worker exists before the form, the form goes before the worker.
struct FormFixture {
    explicit FormFixture(quint16 serverPort) {
        previousDir = QDir::currentPath();
        InferenceWrapper = new LLMInferenceWrapper(QStringLiteral("127.0.0.1"), serverPort);
        form = std::make_unique<TForm1>(dir.path());
        // The form's start-up step runs now instead of half a second later: it starts the worker
        // (idle until a message is handed over) and hides the panel captions, as in the app.
        form->FirstTimeTimerTimer();
    }
    ~FormFixture() {
        InferenceWrapper->Terminate();
        InferenceWrapper->wait();
        form.reset();
        delete InferenceWrapper;
        InferenceWrapper = nullptr;
        QDir::setCurrent(previousDir);
    }
    // Fills the conversation with `messages` alternating user/assistant entries (user first),
    // lets the view create its pools and render, then shows the chat page.
    void ShowChat(int messages, std::mt19937& rng) {
        LLMInferenceWrapper& w = *InferenceWrapper;
        for (int i = 0; i < messages; ++i) {
            ChatMessage& e = w.Conversation[static_cast<size_t>(i)];
            const bool user = i % 2 == 0;
            e.role = user ? QStringLiteral("user") : QStringLiteral("assistant");
            e.content = MakeMessage(rng, user, i % 10 == 9);
            e.view = true;
            e.initial = false;
        }
        w.MessageCount = messages;
        ++w.ConversationVersion;
        form->Timer6Timer();  // creates the pools
        form->Timer6Timer();  // first render
        form->TabControl1->setCurrentIndex(TForm1::kChat);
        form->show();
        QCoreApplication::processEvents();
    }

    QTemporaryDir dir;
    QString previousDir;
    std::unique_ptr<TForm1> form;
};

// Distinct pieces: two Japanese characters and a running number, so the reply text after any
// number of pieces is known and differs from every other.
QStringList MakePieces() {
    static const QStringList pairs = {
        QStringLiteral("今日"), QStringLiteral("は空"), QStringLiteral("が青"), QStringLiteral("くて"),
        QStringLiteral("散歩"), QStringLiteral("日和"), QStringLiteral("です"), QStringLiteral("ね。"),
    };
    QStringList pieces;
    // The reply is the tenth message, so it holds emoji too: one in every tenth piece.
    const QStringList& emoji = EmojiPieces();
    for (int k = 0; k < kPieces; ++k) {
        pieces << pairs[k % pairs.size()] + QString::number(k + 1) +
                      (k % 10 == 9 ? emoji[(k / 10) % emoji.size()] : QString());
    }
    return pieces;
}

// --- layout pass and poll tick ---

struct LayoutFigures {
    double forcedUs = 0;
    double idleUs = 0;
    double changedUs = 0;
    double paintUs = 0;     // the paint after a changed tick, median
    double paintP99Us = 0;  // and its 99th percentile
};

LayoutFigures MeasureLayout(int messages) {
    FormFixture fx(1);  // nothing is handed over, so the worker never connects
    TForm1& form = *fx.form;
    form.Timer6.Disable();  // every tick below is a direct call
    std::mt19937 rng(static_cast<unsigned>(messages));
    fx.ShowChat(messages, rng);
    LLMInferenceWrapper& w = *InferenceWrapper;
    LayoutFigures f;

    std::vector<double> us;
    form.Button3Click();  // warm-up after the page became visible
    for (int i = 0; i < kForcedRepeats; ++i) {
        const auto t0 = Clock::now();
        form.Button3Click();
        us.push_back(Micros(Clock::now() - t0));
        QCoreApplication::processEvents();  // paint between passes, outside the timed part
    }
    f.forcedUs = Median(us);

    us.clear();
    for (int i = 0; i < kIdleRepeats; ++i) {
        const auto t0 = Clock::now();
        form.Timer6Timer();
        us.push_back(Micros(Clock::now() - t0));
    }
    f.idleUs = Median(us);

    // The newest message (an assistant reply, since the count is even) grows by one piece before
    // every tick, as it does while a reply streams in; the paint that follows is timed apart.
    const QStringList pieces = MakePieces();
    ChatMessage& last = w.Conversation[static_cast<size_t>(messages - 1)];
    last.content.clear();
    us.clear();
    std::vector<double> paintUs;
    for (int i = 0; i < kChangedRepeats; ++i) {
        last.content += pieces[i % pieces.size()];
        ++w.ConversationVersion;
        const auto t0 = Clock::now();
        form.Timer6Timer();
        const auto t1 = Clock::now();
        QCoreApplication::processEvents();
        us.push_back(Micros(t1 - t0));
        paintUs.push_back(Micros(Clock::now() - t1));
    }
    f.paintUs = Median(paintUs);
    f.paintP99Us = Percentile(paintUs, 99);
    f.changedUs = Median(us);
    return f;
}

// --- streamed reply ---

QByteArray PieceEvent(const QString& piece) {
    return QByteArrayLiteral("data:{\"choices\":[{\"delta\":{\"content\":\"") + piece.toUtf8() +
           QByteArrayLiteral("\"}}]}\n\n");
}

// A scripted inference server on its own thread: one connection, the preflight answered with
// 204, the chat request read in full, then the reply streamed one piece every 20 ms. Every wait
// is bounded, so the thread ends by itself.
class ScriptedServer {
public:
    explicit ScriptedServer(QStringList pieces)
        : pieces_(std::move(pieces)), writeTimes_(static_cast<size_t>(pieces_.size())) {
        auto portFuture = portPromise_.get_future();
        thread_ = QThread::create([this] { Serve(); });
        thread_->start();
        if (portFuture.wait_for(5s) == std::future_status::ready) port_ = portFuture.get();
    }
    ~ScriptedServer() { Join(); }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    quint16 Port() const { return port_; }
    // Stops the script and waits for its thread; the results below are valid afterwards.
    void Join() {
        if (thread_ == nullptr) return;
        stop_.store(true);
        thread_->wait();
        delete thread_;
        thread_ = nullptr;
    }
    // When each piece had been handed to the socket.
    const std::vector<Clock::time_point>& WriteTimes() const { return writeTimes_; }
    int Written() const { return written_; }
    const QString& Failure() const { return failure_; }

private:
    void Serve() {
        QTcpServer listener;
        if (!listener.listen(QHostAddress::LocalHost, 0)) {
            failure_ = QStringLiteral("listen failed");
            portPromise_.set_value(0);
            return;
        }
        portPromise_.set_value(listener.serverPort());
        const auto acceptBy = Clock::now() + 10s;
        while (!listener.hasPendingConnections()) {
            if (stop_.load() || Clock::now() > acceptBy) {
                failure_ = QStringLiteral("no connection");
                return;
            }
            listener.waitForNewConnection(50);
        }
        QTcpSocket* socket = listener.nextPendingConnection();  // owned by the listener
        // As the inference servers do: without it a piece written while the previous one is
        // unacknowledged waits for the client's delayed ACK (about 40 ms on Linux).
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        QByteArray buffer;

        // Reads until `done` holds; false on a closed connection, a stop request or after 5 s.
        const auto readUntil = [&](auto done) {
            const auto by = Clock::now() + 5s;
            while (!done()) {
                if (stop_.load() || Clock::now() > by) return false;
                if (socket->state() != QAbstractSocket::ConnectedState && socket->bytesAvailable() == 0) {
                    return false;
                }
                socket->waitForReadyRead(50);
                buffer += socket->readAll();
            }
            return true;
        };
        const auto send = [&](const QByteArray& bytes) {
            if (socket->write(bytes) != bytes.size()) return false;
            while (socket->bytesToWrite() > 0) {
                if (!socket->waitForBytesWritten(1000)) return false;
            }
            return true;
        };

        if (!readUntil([&] { return buffer.contains("\r\n\r\n"); }) || !buffer.startsWith("OPTIONS ")) {
            failure_ = QStringLiteral("no preflight request");
            return;
        }
        buffer.remove(0, buffer.indexOf("\r\n\r\n") + 4);
        if (!send(QByteArrayLiteral("HTTP/1.1 204 No Content\r\n\r\n"))) return;

        // The client's extra CR LF after the preflight comes before the chat request.
        const bool headRead = readUntil([&] {
            while (buffer.startsWith("\r\n")) buffer.remove(0, 2);
            return buffer.contains("\r\n\r\n");
        });
        if (!headRead || !buffer.startsWith("POST ")) {
            failure_ = QStringLiteral("no chat request");
            return;
        }
        const qsizetype headEnd = buffer.indexOf("\r\n\r\n") + 4;
        const auto length = QRegularExpression(QStringLiteral("content-length:\\s*(\\d+)"),
                                               QRegularExpression::CaseInsensitiveOption)
                                .match(QString::fromLatin1(buffer.left(headEnd)));
        const qsizetype bodyBytes = length.hasMatch() ? length.captured(1).toLongLong() : 0;
        if (!readUntil([&] { return buffer.size() >= headEnd + bodyBytes; })) {
            failure_ = QStringLiteral("chat request body incomplete");
            return;
        }

        if (!send(QByteArrayLiteral("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n")) ||
            !send(QByteArrayLiteral("data:{\"choices\":[{\"delta\":{\"role\":\"Assistant\"}}]}\n\n"))) {
            failure_ = QStringLiteral("reply head not written");
            return;
        }
        // Paced against a fixed schedule so that slow writes do not stretch the run.
        auto due = Clock::now();
        for (const QString& piece : pieces_) {
            due += kPieceInterval;
            std::this_thread::sleep_until(due);
            // Taken before the write: on a busy machine this thread may lose its core right
            // after the write, while the client already shows the piece.
            const auto writeAt = Clock::now();
            if (stop_.load() || !send(PieceEvent(piece))) {
                failure_ = QStringLiteral("stream cut after %1 pieces").arg(written_);
                return;
            }
            writeTimes_[static_cast<size_t>(written_++)] = writeAt;
        }
        send(QByteArrayLiteral("data:[DONE]\n\n"));
        // The client ends the connection after the reply.
        const auto closeBy = Clock::now() + 5s;
        while (socket->state() == QAbstractSocket::ConnectedState && !stop_.load() &&
               Clock::now() < closeBy) {
            socket->waitForDisconnected(50);
        }
    }

    const QStringList pieces_;
    std::vector<Clock::time_point> writeTimes_;
    int written_ = 0;
    QString failure_;
    std::promise<quint16> portPromise_;
    quint16 port_ = 0;
    std::atomic<bool> stop_{false};
    QThread* thread_ = nullptr;
};

struct StreamFigures {
    std::vector<double> delaysMs;  // per visible piece: shown in the bubble minus written
    int written = 0;
    QString problem;
};

// Streams one reply into a conversation that already holds `priorMessages` entries; the user's
// message and the reply come on top of them.
StreamFigures MeasureStream(int priorMessages) {
    StreamFigures out;
    const QStringList pieces = MakePieces();
    // Length of the reply text after k pieces, k = 0..kPieces (strictly growing).
    std::vector<qsizetype> lengthAfter{0};
    QString full;
    for (const QString& p : pieces) {
        full += p;
        lengthAfter.push_back(full.size());
    }
    std::vector<Clock::time_point> visibleAt(static_cast<size_t>(kPieces));
    int seen = 0;

    ScriptedServer server(pieces);
    if (server.Port() == 0) {
        out.problem = QStringLiteral("scripted server did not start");
        return out;
    }
    {
        FormFixture fx(server.Port());
        TForm1& form = *fx.form;
        LLMInferenceWrapper& w = *InferenceWrapper;
        // A plain state file name so that the turn's history files go to the fixture's folder.
        w.CurrentStateFile = QStringLiteral("bench.state");
        std::mt19937 rng(static_cast<unsigned>(priorMessages));
        fx.ShowChat(priorMessages, rng);

        // A piece counts as shown when the newest reply's bubble's text, laid out, holds it:
        // whether a poll put it there or the end of the reply did. The reply takes whichever
        // bubble of the pool is free, so every one is watched.
        for (const ChatBubble& bubble : form.Chat->Pool(false)) {
            BubbleMemo* memo = bubble.Memo;
            QObject::connect(memo->document(), &QTextDocument::contentsChanged, &form, [&, memo] {
                const auto now = Clock::now();
                if (!form.Chat->ShowsNewestReply(memo)) return;
                QString text = memo->Text();
                if (text.endsWith(u'\n')) text.chop(1);  // the line feed that closes the last message
                const auto at = std::lower_bound(lengthAfter.begin(), lengthAfter.end(), text.size());
                if (at == lengthAfter.end() || *at != text.size()) return;
                const int k = static_cast<int>(at - lengthAfter.begin());
                if (k <= seen || QStringView(full).left(text.size()) != text) return;
                for (int j = seen; j < k; ++j) visibleAt[static_cast<size_t>(j)] = now;
                seen = k;
            });
        }

        w.HandOver(QStringLiteral("今日あったことを少し長めに話してくれる？"));

        // Runs until the turn is over and every piece was seen, with bounded waits either way.
        const auto giveUpAt = Clock::now() + 15s;
        std::optional<Clock::time_point> turnEnded;
        QEventLoop loop;
        QTimer watch;
        watch.setInterval(10);
        QObject::connect(&watch, &QTimer::timeout, &loop, [&] {
            const auto now = Clock::now();
            if (!turnEnded && !w.IsRequestPending()) turnEnded = now;
            const bool settled = turnEnded && (seen == kPieces || now - *turnEnded > 500ms);
            if (settled || now > giveUpAt) loop.quit();
        });
        watch.start();
        loop.exec();
        if (!turnEnded) out.problem = QStringLiteral("turn did not end in time");
    }  // worker stopped and waited for, then the form goes, then the worker
    server.Join();
    if (!server.Failure().isEmpty()) out.problem = server.Failure();
    out.written = server.Written();
    if (out.problem.isEmpty() && seen < out.written) {
        out.problem = QStringLiteral("only %1 of %2 pieces seen in the bubble").arg(seen).arg(out.written);
    }
    const int both = std::min(seen, server.Written());
    for (int j = 0; j < both; ++j) {
        const auto i = static_cast<size_t>(j);
        out.delaysMs.push_back(Millis(visibleAt[i] - server.WriteTimes()[i]));
    }
    return out;
}

// One thread that spins for as long as it lives, pinned to the machine's last core where the
// system allows it: the "other work running" of a busy desktop, started and stopped here so
// that the busy figures do not depend on what else the machine is doing.
class BusyCore {
public:
    BusyCore() {
        thread_ = std::thread([this] {
#ifdef __linux__
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(static_cast<int>(std::thread::hardware_concurrency()) - 1, &set);
            pthread_setaffinity_np(pthread_self(), sizeof set, &set);
#endif
            while (!stop_.load(std::memory_order_relaxed)) spins_.fetch_add(1, std::memory_order_relaxed);
        });
    }
    ~BusyCore() {
        stop_.store(true);
        thread_.join();
    }
    BusyCore(const BusyCore&) = delete;
    BusyCore& operator=(const BusyCore&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::atomic<unsigned long long> spins_{0};
    std::thread thread_;
};

}  // namespace

void PrintStreamTable(const char* title, const StreamFigures (&stream)[2], double p99Target) {
    std::printf("piece-to-bubble delay (ms), %-6s %10s %10s   target\n", title, "10 msgs", "1000 msgs");
    std::printf("p50 %-6s                         %10.1f %10.1f\n", title, Percentile(stream[0].delaysMs, 50),
                Percentile(stream[1].delaysMs, 50));
    const double p99Small = Percentile(stream[0].delaysMs, 99);
    const double p99Large = Percentile(stream[1].delaysMs, 99);
    std::printf("p99 %-6s                         %10.1f %10.1f   < %.0f: %s\n", title, p99Small, p99Large,
                p99Target, Verdict(p99Small < p99Target && p99Large < p99Target));
    const double maxSmall = Percentile(stream[0].delaysMs, 100);
    const double maxLarge = Percentile(stream[1].delaysMs, 100);
    std::printf("max %-6s                         %10.1f %10.1f   < 50: %s\n", title, maxSmall, maxLarge,
                Verdict(maxSmall < 50 && maxLarge < 50));
    std::printf("pieces shown / written %-6s      %6zu/%-3d %6zu/%-3d   (%d written, one every %lld ms)\n",
                title, stream[0].delaysMs.size(), stream[0].written, stream[1].delaysMs.size(),
                stream[1].written, kPieces, static_cast<long long>(kPieceInterval.count()));
    for (const StreamFigures& s : stream) {
        if (!s.problem.isEmpty()) std::printf("problem: %s\n", qPrintable(s.problem));
    }
    // Where the slowest pieces fall: the first ones pay for a new bubble, later ones for a new
    // line that moves every older bubble.
    for (size_t size = 0; size < 2; ++size) {
        const std::vector<double>& d = stream[size].delaysMs;
        std::vector<size_t> order(d.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        const size_t shown = std::min<size_t>(5, order.size());
        std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(shown), order.end(),
                          [&](size_t l, size_t r) { return d[l] > d[r]; });
        std::printf("  slowest pieces at %s:", size == 0 ? "10" : "1000");
        for (size_t i = 0; i < shown; ++i) std::printf(" #%zu %.1f", order[i] + 1, d[order[i]]);
        std::printf("\n");
    }
}

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QuietDialogs dialogs;
    const auto started = Clock::now();

    LayoutFigures layout[std::size(kSizes)];
    for (size_t i = 0; i < std::size(kSizes); ++i) layout[i] = MeasureLayout(kSizes[i]);
    const LayoutFigures& fewest = layout[0];
    const LayoutFigures& most = layout[std::size(kSizes) - 1];
    const double ratio = most.forcedUs / fewest.forcedUs;
    const double changedRatio = most.changedUs / fewest.changedUs;

    std::printf("chat view, median per call (us)   %10s %10s %10s   target\n", "10 msgs", "100 msgs",
                "1000 msgs");
    std::printf("forced layout pass (Button3Click) %10.1f %10.1f %10.1f   < 2000 at 1000: %s\n",
                layout[0].forcedUs, layout[1].forcedUs, layout[2].forcedUs, Verdict(most.forcedUs < 2000));
    std::printf("unchanged tick (Timer6Timer)      %10.3f %10.3f %10.3f   < 20 at 1000: %s\n",
                layout[0].idleUs, layout[1].idleUs, layout[2].idleUs, Verdict(most.idleUs < 20));
    std::printf("changed tick (Timer6Timer)        %10.1f %10.1f %10.1f\n", layout[0].changedUs,
                layout[1].changedUs, layout[2].changedUs);
    std::printf("paint after a changed tick        %10.1f %10.1f %10.1f\n", layout[0].paintUs,
                layout[1].paintUs, layout[2].paintUs);
    std::printf("paint after a changed tick, p99   %10.1f %10.1f %10.1f\n", layout[0].paintP99Us,
                layout[1].paintP99Us, layout[2].paintP99Us);
    std::printf("changed tick ratio 1000/10        %10.2f %21s   < 2: %s\n", changedRatio, "",
                Verdict(changedRatio < 2));
    std::printf("forced pass ratio 1000/10         %10.2f %21s   (information)\n", ratio, "");
    std::printf(
        "  (%d forced passes, %d unchanged ticks, %d growing-reply ticks per size; every tenth\n"
        "   message holds emoji: faces, flags, joined sequences)\n\n",
        kForcedRepeats, kIdleRepeats, kChangedRepeats);

    // The reply is the 10th and the 1,000th message: 8 and 998 before it, plus the user's. Once
    // on a quiet machine, once with one core kept busy.
    const StreamFigures quiet[2] = {MeasureStream(8), MeasureStream(998)};
    PrintStreamTable("quiet", quiet, 30);
    std::printf("\n");
    StreamFigures busy[2];
    {
        BusyCore spinner;
        busy[0] = MeasureStream(8);
        busy[1] = MeasureStream(998);
    }
    PrintStreamTable("busy", busy, 40);
    for (const QString& m : dialogs.messages) std::printf("box shown: %s\n", qPrintable(m));
    std::printf("total run time: %.1f s\n", Millis(Clock::now() - started) / 1000);
    return 0;
}
