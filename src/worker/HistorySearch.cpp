#include "HistorySearch.h"

#include <QFileInfo>
#include <QJsonObject>
#include <QThread>

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "HistoryStore.h"

HistorySearch::HistorySearch(QObject* parent) : QObject(parent) {}

HistorySearch::~HistorySearch() {
    if (thread_ == nullptr) return;
    stop_.store(true);
    thread_->wait();
    delete thread_;  // its queued "finished" goes with this object
}

QString HistorySearch::Folded(QStringView text) {
    return text.toString().normalized(QString::NormalizationForm_KC).toCaseFolded();
}

void HistorySearch::SetEntries(QList<Entry> entries) {
    entries_ = std::move(entries);
    foldedTitles_.clear();
}

QList<int> HistorySearch::Matching(const QString& query) const {
    const QString folded = Folded(query).trimmed();
    QList<int> out;
    out.reserve(entries_.size());
    if (folded.isEmpty()) {
        for (int i = 0; i < entries_.size(); ++i) out.append(i);
        return out;
    }
    if (foldedTitles_.size() != entries_.size()) {
        foldedTitles_.clear();
        foldedTitles_.reserve(entries_.size());
        for (const Entry& e : entries_) foldedTitles_.append(Folded(e.title));
    }
    for (int i = 0; i < entries_.size(); ++i) {
        if (foldedTitles_[i].contains(folded)) {
            out.append(i);
            continue;
        }
        const auto text = texts_.constFind(entries_[i].path);
        if (text != texts_.cend() && text->folded.contains(folded)) out.append(i);
    }
    return out;
}

void HistorySearch::Refresh() {
    if (thread_ != nullptr) {
        again_ = true;
        return;
    }
    StartRefresh();
}

void HistorySearch::StartRefresh() {
    QStringList paths;
    paths.reserve(entries_.size());
    for (const Entry& e : entries_) paths.append(e.path);
    // The thread works on copies: the known texts are shared until it replaces one.
    thread_ = QThread::create(
        [this, paths, known = texts_] { refreshed_ = ReadTexts(paths, known, stop_, refreshedRead_); });
    connect(thread_, &QThread::finished, this, &HistorySearch::RefreshFinished);
    thread_->start(QThread::LowPriority);
}

void HistorySearch::RefreshFinished() {
    thread_->wait();
    delete thread_;
    thread_ = nullptr;
    // Dropping the texts of files no longer listed changes no result, so only a read counts.
    texts_ = std::exchange(refreshed_, {});
    const bool changed = refreshedRead_;
    if (again_) {
        again_ = false;
        StartRefresh();
    }
    if (changed) emit TextsChanged();
}

HistorySearch::Texts HistorySearch::ReadTexts(const QStringList& paths, const Texts& known,
                                              const std::atomic<bool>& stop, bool& read) {
    Texts out;
    out.reserve(paths.size());
    // The files that are new or changed, with what they looked like before they are read: a
    // change during the read shows at the next refresh.
    struct Pending {
        QString path;
        Text text;
    };
    std::vector<Pending> pending;
    for (const QString& path : paths) {
        if (stop.load(std::memory_order_relaxed)) break;
        const QFileInfo file(path);
        if (!file.isFile()) continue;
        const Text looks{file.lastModified().toMSecsSinceEpoch(), file.size(), {}};
        const auto old = known.constFind(path);
        if (old != known.cend() && old->modified == looks.modified && old->size == looks.size) {
            out.insert(path, *old);
        } else {
            pending.push_back({path, looks});
        }
    }
    // Reading and folding is most of a first search's wait: every core takes files from the
    // same queue.
    std::atomic<size_t> next{0};
    const auto work = [&] {
        for (size_t i = next++; i < pending.size() && !stop.load(std::memory_order_relaxed); i = next++)
            pending[i].text.folded = ReadFoldedText(pending[i].path);
    };
    std::vector<std::thread> helpers;
    const size_t workers =
        std::min<size_t>(std::max(QThread::idealThreadCount(), 1), pending.size() / 16 + 1);
    for (size_t w = 1; w < workers; ++w) helpers.emplace_back(work);
    work();
    for (std::thread& helper : helpers) helper.join();
    for (Pending& p : pending) out.insert(p.path, std::move(p.text));
    read = !pending.empty();
    return out;
}

// The contents of the conversation's messages, one per line, folded. A file that cannot be read
// gives what it could (nothing when it is not JSON): its title still finds it.
QString HistorySearch::ReadFoldedText(const QString& path) {
    const Result<HistoryStore::RootArray> file =
        HistoryStore::ReadRootArray(path, QStringLiteral("ChatHistory"));
    if (!file || file->content != HistoryStore::RootArray::Content::Items) return {};
    QString text;
    for (const QJsonValue& item : file->items) {
        const QString content = HistoryStore::ValueText(item.toObject().value(QLatin1StringView("content")));
        if (content.isEmpty()) continue;
        if (!text.isEmpty()) text += u'\n';
        text += content;
    }
    return Folded(text);
}
