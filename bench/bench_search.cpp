// Prints: how long a key typed into the history panel's search field takes to give the filtered
// list, over 1,000 saved conversations of 50 messages each: the first search (nothing read yet)
// and 200 keystrokes of varied queries after it, median and p99, with ratios to the targets.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QStackedWidget>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "BenchSupport.h"
#include "mainform/TForm1.h"
#include "worker/HistorySearch.h"
#include "worker/HistoryStore.h"
#include "worker/LLMInferenceWrapper.h"

using namespace Bench;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConversations = 1000;
constexpr int kMessages = 50;
constexpr int kKeystrokes = 200;
constexpr double kWarmTargetMs = 50;
constexpr double kColdTargetMs = 500;
const QString kState = QStringLiteral("bench.state");

// The words the generated chats are made of: everyday Japanese, katakana loanwords, a few Latin
// names, so that queries of every kind have something to find.
const QStringList kWords = {
    "朝ごはん", "散歩",     "図書館", "電車",   "天気予報", "宿題",   "映画館", "誕生日",
    "お弁当",   "夏休み",   "自転車", "美術館", "温泉",     "紅茶",   "駅前",   "公園",
    "コーヒー", "パソコン", "ゲーム", "カメラ", "ケーキ",   "ピアノ", "テニス", "スマホ",
    "Python",   "GitHub",   "Qt",     "RWKV",   "iPhone",   "Linux",  "Tokyo",  "Kyoto",
    "猫",       "犬",       "桜",     "雨",     "雪",       "海",     "山",     "星",
};
const QStringList kEndings = {"が好き。",       "について教えて。", "の話をしよう。", "はどうだった？",
                              "に行きたいな。", "を見たよ！",       "って面白いね。", "の予定を立てよう。"};

// A message of two to five phrases on the conversation's topics (positions in the word list).
QString MakePhrase(std::mt19937& rng, const std::vector<int>& topics) {
    std::uniform_int_distribution<int> count(2, 5);
    std::uniform_int_distribution<size_t> topic(0, topics.size() - 1);
    std::uniform_int_distribution<int> ending(0, static_cast<int>(kEndings.size()) - 1);
    QString text;
    for (int n = count(rng); n > 0; --n) text += kWords[topics[topic(rng)]] + kEndings[ending(rng)];
    return text;
}

// Writes the index and the conversation files of one role below `root`; returns the bytes of
// conversation text written.
qint64 WriteHistory(const QString& root) {
    const QString folder = QDir(root).filePath(HistoryStore::HistoryFolder(kState));
    QDir().mkpath(folder);
    std::mt19937 rng(7);
    std::vector<HistoryEntry> index;
    qint64 bytes = 0;
    for (int c = 0; c < kConversations; ++c) {
        // Eight topics a conversation: a word is in about one conversation of five.
        std::vector<int> topics(kWords.size());
        std::iota(topics.begin(), topics.end(), 0);
        std::shuffle(topics.begin(), topics.end(), rng);
        topics.resize(8);
        std::vector<ChatMessage> messages;
        for (int m = 0; m < kMessages; ++m) {
            messages.push_back({m % 2 ? QStringLiteral("assistant") : QStringLiteral("user"),
                                MakePhrase(rng, topics), true});
        }
        // One word per conversation that no other has, so a query can find exactly one.
        messages[kMessages / 2].content += QStringLiteral("合言葉%1").arg(c);
        const QString number = QStringLiteral("B%1").arg(c, 29, 10, QChar(u'0'));
        index.push_back({QStringLiteral("2026/01/01 10:00"), number,
                         HistoryStore::MakeTitle(messages[0].content),
                         number + QStringLiteral("_history.json")});
        const QByteArray file = HistoryStore::ConversationDocument(messages).toUtf8();
        QFile out(folder + index.back().HistoryJsonFileName);
        if (!out.open(QIODevice::WriteOnly) || out.write(file) != file.size()) return -1;
        bytes += file.size();
    }
    QFile list(HistoryStore::HistoryListPath(kState).prepend(root + u'/'));
    if (!list.open(QIODevice::WriteOnly) || list.write(HistoryStore::HistoryListDocument(index).toUtf8()) < 0)
        return -1;
    return bytes;
}

// Sends one key carrying `text` to the field, as the keyboard does (Backspace when empty).
void Key(QLineEdit* field, const QString& text) {
    const Qt::Key key = text.isEmpty() ? Qt::Key_Backspace : Qt::Key_unknown;
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(field, &press);
    QCoreApplication::sendEvent(field, &release);
}

// Runs events until the search has no refresh running.
void WaitForSearch(const HistorySearch& search) {
    while (search.Refreshing()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    QCoreApplication::processEvents();
}

// The resident set of this process in MiB, from /proc (NaN elsewhere).
double ResidentMiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return std::nan("");
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toDouble() / 1024;
    }
    return std::nan("");
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::printf("cannot create a temporary folder\n");
        return 1;
    }
    const qint64 bytes = WriteHistory(dir.path());
    if (bytes < 0) {
        std::printf("cannot write the saved conversations\n");
        return 1;
    }
    std::printf("bench_search: %d saved conversations of %d messages (%.1f MiB of files), %d keystrokes\n",
                kConversations, kMessages, static_cast<double>(bytes) / (1024 * 1024), kKeystrokes);

    const QString previousDir = QDir::currentPath();
    InferenceWrapper = new LLMInferenceWrapper(QStringLiteral("127.0.0.1"), 1);  // never started
    auto form = std::make_unique<TForm1>(dir.path());
    form->FirstTimeTimer.Disable();
    InferenceWrapper->CurrentStateFile = kState;
    InferenceWrapper->ReadHistoryList(kState);
    form->FillHistoryList();
    form->TabControl1->setCurrentIndex(TForm1::kChat);
    form->show();
    form->ToggleHistoryPanel();
    QCoreApplication::processEvents();
    QLineEdit* field = form->SearchField;
    const auto* search = form->findChild<HistorySearch*>();
    if (form->ListBox1->count() != kConversations || search == nullptr) {
        std::printf("problem: the list shows %d of %d conversations\n", form->ListBox1->count(),
                    kConversations);
        return 1;
    }

    // The first search: the key goes straight to the field (no click warmed the cache first), so
    // the titles filter at once and the messages' texts follow when read.
    const double rssBefore = ResidentMiB();
    const QString rare = QStringLiteral("合言葉") + QString::number(kConversations / 2);
    {
        // All but its last character stand in the field already, without having searched.
        const QSignalBlocker quiet(field);
        field->setText(rare.chopped(1));
    }
    const auto coldStart = Clock::now();
    Key(field, rare.right(1));
    const double coldTitles = Millis(Clock::now() - coldStart);
    const int titleRows = form->ListBox1->count();
    WaitForSearch(*search);
    const double coldFull = Millis(Clock::now() - coldStart);
    const int fullRows = form->ListBox1->count();
    const double rssAfter = ResidentMiB();
    if (fullRows != 1) std::printf("problem: the first search found %d conversations, not 1\n", fullRows);

    // Later searches: queries typed one key at a time, each started by Backspace on the selected
    // previous query (the whole list again). Between keys the search finishes its check of the
    // files, as it does between a person's keys.
    const QStringList queries = {
        "猫",       "コーヒー", "ｺｰﾋｰ",   "python",         "ＰＹＴＨＯＮ", "github",    "温泉",
        "天気予報", "合言葉42", "見たよ", "存在しない言葉", "tokyo",        "ケーキ",    "夏休み",
        "rwkv",     "ピアノ",   "図書館", "Ｌｉｎｕｘ",     "桜が好き",     "話をしよう"};
    std::vector<double> filtered;
    std::vector<double> painted;
    for (int q = 0; static_cast<int>(filtered.size()) < kKeystrokes; ++q) {
        const QString query = queries[q % queries.size()];
        field->selectAll();
        for (int k = 0; k <= query.size() && static_cast<int>(filtered.size()) < kKeystrokes; ++k) {
            const auto t0 = Clock::now();
            Key(field, k == 0 ? QString() : query.mid(k - 1, 1));
            const auto t1 = Clock::now();
            QCoreApplication::processEvents();  // paints the list
            const auto t2 = Clock::now();
            filtered.push_back(Millis(t1 - t0));
            painted.push_back(Millis(t2 - t0));
            WaitForSearch(*search);
        }
    }
    const double median = Percentile(filtered, 50);
    const double p99 = Percentile(filtered, 99);
    const double paintedMedian = Percentile(painted, 50);
    const double paintedP99 = Percentile(painted, 99);

    std::printf("first search (nothing read yet):\n");
    std::printf("  keystroke to list filtered by titles: %8.2f ms (%d rows)\n", coldTitles, titleRows);
    std::printf("  keystroke to list with message hits:  %8.2f ms (%d rows; target < %.0f ms)\n", coldFull,
                fullRows, kColdTargetMs);
    std::printf("  resident memory growth: %.1f MiB\n", rssAfter - rssBefore);
    std::printf("later searches, %zu keystrokes:\n", filtered.size());
    std::printf("  keystroke to filtered list, median: %8.2f ms\n", median);
    std::printf("  keystroke to filtered list, p99:    %8.2f ms (target < %.0f ms)\n", p99, kWarmTargetMs);
    std::printf("  keystroke to painted list, median:  %8.2f ms\n", paintedMedian);
    std::printf("  keystroke to painted list, p99:     %8.2f ms\n", paintedP99);
    std::printf("ratio painted p99 / target: %.2f\n", paintedP99 / kWarmTargetMs);
    std::printf("ratio first search / target: %.2f\n", coldFull / kColdTargetMs);
    std::printf("ratio first search / later median: %.1f\n", coldFull / median);

    form.reset();
    delete InferenceWrapper;
    InferenceWrapper = nullptr;
    QDir::setCurrent(previousDir);
    return 0;
}
