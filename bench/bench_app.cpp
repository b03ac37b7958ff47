// Prints: the application's own figures as a user meets them. How long a fresh process takes
// from its start to the first painted frame of the main form (measured in child processes of
// this program), and the CPU time and resident memory of the chat screen sitting idle with a
// 1,000-message conversation while every timer of the form runs.
//
// Usage: bench_app [STAGE_DIR]   (default: the build's stage folder)
// The child mode, bench_app --first-frame LAUNCH_NS WORKING_DIR, is for this program's own use.
#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QProcess>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "mainform/TForm1.h"
#include "platform/DialogPresenter.h"
#include "worker/LLMInferenceWrapper.h"

using namespace Bench;

namespace {

constexpr int kFirstFrameRuns = 5;
constexpr int kChildTimeoutMs = 20000;
constexpr int kMessages = LLMInferenceWrapper::kConversationSize;  // 1,000: a full conversation
constexpr int kSettleMs = 1000;
constexpr int kIdleMs = 10000;
constexpr double kFirstFrameTargetMs = 400;
constexpr double kCpuTargetPercent = 1;
constexpr double kMemoryTargetMB = 120;

qint64 ClockNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<qint64>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

qint64 MonotonicNs() {
    return ClockNs(CLOCK_MONOTONIC);
}

// The application-wide set-up that main() makes before it builds the form.
void SetUpAsTheApp() {
    QApplication::setApplicationName(QStringLiteral("pelune.ai"));
    QFont font = QApplication::font();
    font.setFamilies({QStringLiteral("Noto Sans CJK JP"), QStringLiteral("Noto Color Emoji")});
    QApplication::setFont(font);
}

// Runs the event loop for `ms` milliseconds of wall time.
void RunEventLoopFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// --- first frame (child process) ---

// Notes when the form receives its first paint event, and when that paint pass (the form and
// its children, drawn and flushed in one go) has returned to the event loop.
class FirstPaintWatcher : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && paintBeganNs == 0) {
            paintBeganNs = MonotonicNs();
            // Queued, so it runs after the whole paint pass, not inside it.
            QMetaObject::invokeMethod(
                this,
                [this] {
                    paintedNs = MonotonicNs();
                    QCoreApplication::quit();
                },
                Qt::QueuedConnection);
        }
        return QObject::eventFilter(watched, event);
    }
    qint64 paintBeganNs = 0;
    qint64 paintedNs = 0;
};

// Starts like the application (with the worker at 127.0.0.1:1, which it never contacts), shows
// the form and prints one line of milliseconds measured from `launchNs`, the parent's
// CLOCK_MONOTONIC reading just before it started this process.
int FirstFrameChild(int argc, char* argv[], qint64 launchNs, const QString& working) {
    const qint64 mainNs = MonotonicNs();
    QApplication app(argc, argv);
    SetUpAsTheApp();
    QuietDialogs dialogs;
    InferenceWrapper = new LLMInferenceWrapper(QStringLiteral("127.0.0.1"), 1);
    FirstPaintWatcher watcher;
    qint64 builtNs = 0;
    {
        TForm1 form(working);
        builtNs = MonotonicNs();
        form.installEventFilter(&watcher);
        form.show();
        QTimer::singleShot(kChildTimeoutMs / 2, &app, &QCoreApplication::quit);  // no paint at all
        QApplication::exec();
        InferenceWrapper->Terminate();
        InferenceWrapper->wait();
    }
    delete InferenceWrapper;
    InferenceWrapper = nullptr;
    if (watcher.paintedNs == 0) {
        std::printf("no paint event\n");
        return 1;
    }
    const auto ms = [launchNs](qint64 ns) { return static_cast<double>(ns - launchNs) / 1e6; };
    // Fields: to main(), to the form built, to the paint event, to the paint pass finished.
    std::printf("FIRST_FRAME %.2f %.2f %.2f %.2f\n", ms(mainNs), ms(builtNs), ms(watcher.paintBeganNs),
                ms(watcher.paintedNs));
    for (const QString& m : dialogs.messages) std::printf("box shown: %s\n", qPrintable(m));
    return 0;
}

struct FirstFrameRun {
    double toMain = 0, toBuilt = 0, toPaintEvent = 0, toPainted = 0;
};

// Starts this program in its child mode and reads its figures; false with a reason on failure.
bool RunFirstFrameChild(const QString& working, FirstFrameRun& run, QString& problem) {
    QProcess child;
    child.setProgram(QCoreApplication::applicationFilePath());
    child.setStandardErrorFile(QProcess::nullDevice());
    const qint64 launchNs = MonotonicNs();
    child.setArguments({QStringLiteral("--first-frame"), QString::number(launchNs), working});
    child.start();
    if (!child.waitForFinished(kChildTimeoutMs)) {
        child.kill();
        child.waitForFinished();
        problem = QStringLiteral("child did not finish in time");
        return false;
    }
    const QString out = QString::fromLocal8Bit(child.readAllStandardOutput());
    for (const QString& line : out.split(u'\n')) {
        if (line.startsWith(QStringLiteral("box shown: "))) std::printf("  (child) %s\n", qPrintable(line));
        const QStringList f = line.split(u' ', Qt::SkipEmptyParts);
        if (f.size() == 5 && f[0] == QStringLiteral("FIRST_FRAME")) {
            run = {f[1].toDouble(), f[2].toDouble(), f[3].toDouble(), f[4].toDouble()};
            return child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
        }
    }
    problem = QStringLiteral("child exited with %1 and printed: %2").arg(child.exitCode()).arg(out.trimmed());
    return false;
}

void MeasureFirstFrame(const QString& working) {
    std::vector<FirstFrameRun> runs;
    for (int i = 0; i < kFirstFrameRuns; ++i) {
        FirstFrameRun run;
        QString problem;
        if (RunFirstFrameChild(working, run, problem)) {
            runs.push_back(run);
        } else {
            std::printf("first frame run %d: %s\n", i + 1, qPrintable(problem));
        }
    }
    if (runs.empty()) {
        std::printf("first frame: no run succeeded\n");
        return;
    }
    std::vector<double> total, toMain, build, paint;
    std::printf("first frame, process start to the main form's first paint pass done (ms), %zu runs:\n",
                runs.size());
    std::printf("  runs:");
    for (const FirstFrameRun& r : runs) {
        std::printf(" %.1f", r.toPainted);
        total.push_back(r.toPainted);
        toMain.push_back(r.toMain);
        build.push_back(r.toBuilt - r.toMain);
        paint.push_back(r.toPainted - r.toBuilt);
    }
    std::printf("\n");
    const double median = Median(total);
    std::printf("  median first frame:                 %8.1f ms  (target < %.0f: %s)\n", median,
                kFirstFrameTargetMs, Verdict(median < kFirstFrameTargetMs));
    std::printf(
        "  medians of its parts: start to main() %.1f ms, QApplication + form built %.1f ms, "
        "show to painted %.1f ms\n",
        Median(toMain), Median(build), Median(paint));
}

// --- idle chat screen (this process) ---

// A chat message of 10 to 160 characters from everyday Japanese sentences, some with emoji,
// some over several lines.
QString MakeMessage(std::mt19937& rng, bool user) {
    static const QStringList userSentences = {
        QStringLiteral("ただいま！今日は仕事が長引いちゃった。"),
        QStringLiteral("晩ごはん、何にしようか迷ってる🍚"),
        QStringLiteral("明日の天気ってどうなるかな？"),
        QStringLiteral("週末に友だちと海へ行くんだ🌊"),
        QStringLiteral("最近ちょっと寝不足かも…"),
        QStringLiteral("おすすめの映画を教えて！"),
        QStringLiteral("英語の勉強、続けるのが難しいね。"),
        QStringLiteral("駅前に新しいパン屋さんができたよ🥐"),
        QStringLiteral("ありがとう、助かった！"),
        QStringLiteral("それってどういう意味？"),
    };
    static const QStringList replySentences = {
        QStringLiteral("おかえりなさい！お疲れさまでした😊"),
        QStringLiteral("温かいスープと焼き魚はどうでしょう。体が休まりますよ。"),
        QStringLiteral(
            "予報では午前中は晴れ、夕方から少し雲が増えるみたいです☀️"),
        QStringLiteral("いいですね！日焼け止めと水分補給を忘れずに。"),
        QStringLiteral("寝る一時間前から画面を見ないようにすると、眠りが深くなりやすいです。"),
        QStringLiteral("『となりのトトロ』は何度見ても心が和みますよ🎬"),
        QStringLiteral("毎日五分だけ、好きな歌の歌詞を読むところから始めてみませんか。"),
        QStringLiteral("焼きたてのクロワッサン、きっとおいしいですね✨"),
        QStringLiteral("どういたしまして。また何でも聞いてくださいね。"),
        QStringLiteral("簡単に言うと、「少しずつ慣れていけば大丈夫」ということです。"),
    };
    const QStringList& sentences = user ? userSentences : replySentences;
    std::uniform_int_distribution<int> length(10, 160);
    std::uniform_int_distribution<int> pick(0, static_cast<int>(sentences.size()) - 1);
    std::bernoulli_distribution lineBreak(0.25);
    const int target = length(rng);
    // Typed messages carry the CR LF of the input box; replies carry bare line feeds.
    const QString br = user ? QStringLiteral("\r\n") : QStringLiteral("\n");
    QString text;
    while (text.size() < target) {
        if (!text.isEmpty() && lineBreak(rng)) text += br;
        text += sentences[pick(rng)];
    }
    text.truncate(target);
    // No half emoji and no dangling line break at the cut.
    while (!text.isEmpty() &&
           (text.back().isHighSurrogate() || text.back() == u'\r' || text.back() == u'\n')) {
        text.chop(1);
    }
    return text;
}

// Counts the timer events the GUI thread delivers, by the name of the receiver: the form's
// timers by member name, anything else by class name (read at once, as some receivers, such as
// the greeting's fades, delete themselves).
class TimerEventCounter : public QObject {
public:
    explicit TimerEventCounter(TForm1& form)
        : named_{
              {&form.FirstTimeTimer, "FirstTimeTimer"},
              {&form.BackendProcessTimer, "BackendProcessTimer"},
              {&form.DownloadTimer, "DownloadTimer"},
              {&form.TabMovingTimer, "TabMovingTimer"},
              {&form.Timer6, "Timer6"},
              {&form.MouseWheelTimer, "MouseWheelTimer"},
              {&form.MemoClearTimer, "MemoClearTimer"},
              {&form.CharacterDrawTimer, "CharacterDrawTimer"},
              {&form.Timer8, "Timer8"},
              {&form.Timer1, "Timer1"},
              {&form.Timer2, "Timer2"},
              {&form.Timer4, "Timer4"},
              {&form.Timer5, "Timer5"},
              {&form.Timer7, "Timer7"},
              {&form.FrameResponsiveTimer, "FrameResponsiveTimer"},
              {&form.HintTimer, "HintTimer"},
          } {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Timer) {
            const auto it = named_.find(watched);
            ++counts[it != named_.end() ? it->second : watched->metaObject()->className()];
        }
        return false;
    }
    std::map<std::string, int> counts;

private:
    const std::map<QObject*, std::string> named_;
};

// How often which timer woke the GUI thread; measured apart from the CPU figure, since the
// counting itself costs time.
void PrintTimerWakeups(TForm1& form, int ms) {
    TimerEventCounter counter(form);
    QCoreApplication::instance()->installEventFilter(&counter);
    RunEventLoopFor(ms);
    QCoreApplication::instance()->removeEventFilter(&counter);
    std::vector<std::pair<int, std::string>> rows;
    int total = 0;
    for (const auto& [name, count] : counter.counts) {
        rows.emplace_back(count, name);
        total += count;
    }
    std::sort(rows.rbegin(), rows.rend());
    const double seconds = ms / 1e3;
    std::printf("  timer wakeups of the GUI thread: %.0f/s (", total / seconds);
    for (size_t i = 0; i < rows.size(); ++i) {
        std::printf("%s%s %.1f", i ? ", " : "", rows[i].second.c_str(), rows[i].first / seconds);
    }
    std::printf(")\n");
}

struct CpuReading {
    qint64 wallNs, processNs, guiThreadNs;
    long voluntarySwitches;
};

CpuReading ReadCpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return {MonotonicNs(), ClockNs(CLOCK_PROCESS_CPUTIME_ID), ClockNs(CLOCK_THREAD_CPUTIME_ID),
            usage.ru_nvcsw};
}

void MeasureIdleChat(const QString& working) {
    const QString previousDir = QDir::currentPath();
    InferenceWrapper = new LLMInferenceWrapper(QStringLiteral("127.0.0.1"), 1);
    {
        TForm1 form(working);
        LLMInferenceWrapper& w = *InferenceWrapper;
        std::mt19937 rng(20240501);
        for (int i = 0; i < kMessages; ++i) {
            ChatMessage& e = w.Conversation[static_cast<size_t>(i)];
            const bool user = i % 2 == 0;
            e.role = user ? QStringLiteral("user") : QStringLiteral("assistant");
            e.content = MakeMessage(rng, user);
            e.view = true;
            e.initial = false;
        }
        w.MessageCount = kMessages;
        ++w.ConversationVersion;
        form.TabControl1->setCurrentIndex(TForm1::kChat);
        form.show();
        form.FirstTimeTimerTimer();  // starts the worker, idle until a message is handed over
        RunEventLoopFor(kSettleMs);  // the form's own timers create the bubbles and render

        const CpuReading before = ReadCpu();
        RunEventLoopFor(kIdleMs);
        const CpuReading after = ReadCpu();
        const long long rssKb = StatusKb("VmRSS");
        const long long hwmKb = StatusKb("VmHWM");

        const double wallNs = static_cast<double>(after.wallNs - before.wallNs);
        const double cpu = 100.0 * static_cast<double>(after.processNs - before.processNs) / wallNs;
        const double gui = 100.0 * static_cast<double>(after.guiThreadNs - before.guiThreadNs) / wallNs;
        const double switches =
            static_cast<double>(after.voluntarySwitches - before.voluntarySwitches) / (wallNs / 1e9);
        std::printf("idle chat screen, %d messages, %.1f s measured after %.1f s settling:\n", kMessages,
                    wallNs / 1e9, kSettleMs / 1e3);
        const qsizetype bubbles = form.Chat->Shown(true).size() + form.Chat->Shown(false).size();
        std::printf("  chat view rendered: %s (%lld messages, %lld bubbles shown, page %d shown)\n",
                    bubbles == 0 ? "NO" : "yes", static_cast<long long>(form.Chat->Messages().size()),
                    static_cast<long long>(bubbles), form.TabControl1->currentIndex());
        std::printf("  idle CPU:                           %8.2f %% of one core  (target < %.0f: %s)\n", cpu,
                    kCpuTargetPercent, Verdict(cpu < kCpuTargetPercent));
        std::printf(
            "  of which GUI thread %.2f %%, other threads (worker and Qt's own) %.2f %%; "
            "%.0f voluntary context switches/s\n",
            gui, cpu - gui, switches);
        if (rssKb < 0) {
            std::printf("  resident memory: n/a (no /proc/self/status)\n");
        } else {
            const double mb = static_cast<double>(rssKb) * 1024 / 1e6;
            std::printf("  resident memory:                    %8.1f MB (10^6 bytes)  (target < %.0f: %s)\n",
                        mb, kMemoryTargetMB, Verdict(mb < kMemoryTargetMB));
            std::printf("  peak resident memory so far (VmHWM): %.1f MB\n",
                        static_cast<double>(hwmKb) * 1024 / 1e6);
        }
        PrintTimerWakeups(form, 2000);
        InferenceWrapper->Terminate();
        InferenceWrapper->wait();
    }  // the form goes before the worker
    delete InferenceWrapper;
    InferenceWrapper = nullptr;
    QDir::setCurrent(previousDir);
}

// Copies the stage folder's files (the application's working folder as shipped) into `to`.
bool CopyTree(const QString& from, const QString& to) {
    const QDir source(from);
    if (!source.exists(QStringLiteral("assets/role.ini"))) return false;
    QDirIterator it(from, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QString relative = source.relativeFilePath(file);
        if (relative == QStringLiteral("log.txt")) continue;  // another run's log
        const QString target = QDir(to).filePath(relative);
        QDir().mkpath(QFileInfo(target).path());
        if (!QFile::copy(file, target)) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // lines reach a log even if the run dies
    if (argc == 4 && std::strcmp(argv[1], "--first-frame") == 0) {
        return FirstFrameChild(argc, argv, std::stoll(argv[2]), QString::fromLocal8Bit(argv[3]));
    }
    QApplication app(argc, argv);
    QuietDialogs dialogs;
    const QString stage = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(STAGE_DIR);
    QTemporaryDir working;
    if (!working.isValid() || !CopyTree(stage, working.path())) {
        std::printf("cannot copy the stage folder %s (built with its assets?)\n", qPrintable(stage));
        return 1;
    }
    std::printf("bench_app: QT_QPA_PLATFORM=%s (platform plugin: %s), working folder copied from %s\n",
                qgetenv("QT_QPA_PLATFORM").isEmpty() ? "(unset)" : qgetenv("QT_QPA_PLATFORM").constData(),
                qPrintable(QGuiApplication::platformName()), qPrintable(QDir(stage).absolutePath()));
    MeasureFirstFrame(working.path());
    std::printf("\n");
    SetUpAsTheApp();
    MeasureIdleChat(working.path());
    for (const QString& m : dialogs.messages) std::printf("box shown: %s\n", qPrintable(m));
    return 0;
}
