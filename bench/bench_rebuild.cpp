// Prints: how long the index of 5,000 saved conversations (about 290 MB of files) takes to be
// rebuilt from the files, read at once on the GUI thread (how long the window would stand
// still) against read on a thread of its own, and the longest gap between two turns of the
// GUI thread's event loop while the latter runs, with its ratio to the blocking time.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "worker/HistoryStore.h"
#include "worker/LLMInferenceWrapper.h"
#include "worker/WorkerHost.h"

namespace {

constexpr int kConversations = 5000;
constexpr int kMessages = 50;
const QString kState = QStringLiteral("bench.state");

// A window that shows nothing and counts the progress it is given.
class QuietHost : public NoWindowHost {
public:
    void ShowNotice(const Notice&) override {}
    void HistoryRebuildProgress(int, int) override { ++progress; }
    int progress = 0;
};

bool WriteConversations(const QString& folder, qint64& bytes) {
    if (!QDir().mkpath(folder)) return false;
    QByteArray doc = "{\"ChatHistory\":[";
    for (int m = 0; m < kMessages; ++m) {
        if (m > 0) doc += ',';
        doc += m % 2 == 0 ? "{\"role\":\"user\",\"content\":\"" : "{\"role\":\"assistant\",\"content\":\"";
        doc += QString(400, QChar(0x3042 + m % 80)).toUtf8();
        doc += "\",\"view\":\"true\"}";
    }
    doc += "]}";
    bytes = 0;
    for (int i = 0; i < kConversations; ++i) {
        QFile f(folder + QStringLiteral("C%1_history.json").arg(i, 5, 10, QChar(u'0')));
        if (!f.open(QIODevice::WriteOnly) || f.write(doc) != doc.size()) return false;
        bytes += doc.size();
    }
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid() || !QDir::setCurrent(dir.path())) {
        std::printf("cannot create a temporary folder\n");
        return 1;
    }
    const QString folder = HistoryStore::HistoryFolder(kState);
    qint64 bytes = 0;
    if (!WriteConversations(folder, bytes)) {
        std::printf("cannot write the saved conversations\n");
        return 1;
    }
    std::printf("bench_rebuild: %d saved conversations, %.1f MiB of files, no index\n", kConversations,
                static_cast<double>(bytes) / (1024.0 * 1024.0));

    // Read at once, as a small folder is: the GUI thread does nothing else meanwhile.
    QuietHost host;
    double blockingMs = 0;
    {
        LLMInferenceWrapper w(QStringLiteral("127.0.0.1"), 1);
        w.SetHost(&host);
        w.RebuildInlineBytes = bytes + 1;
        QElapsedTimer t;
        t.start();
        w.ReadHistoryList(kState);
        blockingMs = static_cast<double>(t.nsecsElapsed()) / 1e6;
        if (w.HistoryCount != kConversations) {
            std::printf("problem: the blocking rebuild listed %d conversations\n", w.HistoryCount);
            return 1;
        }
    }
    QFile::remove(HistoryStore::HistoryListPath(kState));

    // Read on a thread of its own, as a large folder is: the event loop keeps turning.
    LLMInferenceWrapper w(QStringLiteral("127.0.0.1"), 1);
    w.SetHost(&host);
    QElapsedTimer wall;
    wall.start();
    QElapsedTimer sinceTick;
    double longestGapMs = 0;
    w.ReadHistoryList(kState);
    const double returnMs = static_cast<double>(wall.nsecsElapsed()) / 1e6;
    sinceTick.start();
    QTimer tick;
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        longestGapMs = std::max(longestGapMs, static_cast<double>(sinceTick.nsecsElapsed()) / 1e6);
        sinceTick.restart();
        if (!w.HistoryRebuildRunning()) app.quit();
    });
    tick.start();
    QTimer::singleShot(120000, &app, &QCoreApplication::quit);
    app.exec();
    const double rebuildMs = static_cast<double>(wall.nsecsElapsed()) / 1e6;
    if (w.HistoryRebuildRunning() || w.HistoryCount != kConversations) {
        std::printf("problem: the rebuild off the GUI thread listed %d conversations\n", w.HistoryCount);
        return 1;
    }
    std::printf("rebuild read on the GUI thread (window stands still): %9.1f ms\n", blockingMs);
    std::printf("rebuild off the GUI thread, until listed:             %9.1f ms (%d progress updates)\n",
                rebuildMs, host.progress);
    std::printf("  read call returned after:                           %9.1f ms\n", returnMs);
    std::printf("  longest event-loop gap meanwhile:                   %9.1f ms\n", longestGapMs);
    std::printf("ratio longest gap / blocking rebuild: %.4f\n",
                std::max(longestGapMs, returnMs) / blockingMs);
    return 0;
}
