#include "HistorySearch.h"

#include <QFileInfo>
#include <QJsonObject>
#include <QThread>

#include <algorithm>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

#include "HistoryStore.h"

namespace {

// The characters whose case folding is more than one character (Unicode's case folding data,
// status F), with what they fold to, in code point order. QString::toCaseFolded() folds each
// character to one (the simple folding): it leaves ß as it is, so "strasse" would never find
// "Straße". All of them lie in the Basic Multilingual Plane, and what they fold to is folded.
struct FullFolding {
    char16_t from;
    char16_t to[3];  // 0 after the last
};
constexpr FullFolding kFullFoldings[] = {
    {0x00DF, {0x0073, 0x0073}},         {0x0130, {0x0069, 0x0307}},
    {0x0149, {0x02BC, 0x006E}},         {0x01F0, {0x006A, 0x030C}},
    {0x0390, {0x03B9, 0x0308, 0x0301}}, {0x03B0, {0x03C5, 0x0308, 0x0301}},
    {0x0587, {0x0565, 0x0582}},         {0x1E96, {0x0068, 0x0331}},
    {0x1E97, {0x0074, 0x0308}},         {0x1E98, {0x0077, 0x030A}},
    {0x1E99, {0x0079, 0x030A}},         {0x1E9A, {0x0061, 0x02BE}},
    {0x1E9E, {0x0073, 0x0073}},         {0x1F50, {0x03C5, 0x0313}},
    {0x1F52, {0x03C5, 0x0313, 0x0300}}, {0x1F54, {0x03C5, 0x0313, 0x0301}},
    {0x1F56, {0x03C5, 0x0313, 0x0342}}, {0x1F80, {0x1F00, 0x03B9}},
    {0x1F81, {0x1F01, 0x03B9}},         {0x1F82, {0x1F02, 0x03B9}},
    {0x1F83, {0x1F03, 0x03B9}},         {0x1F84, {0x1F04, 0x03B9}},
    {0x1F85, {0x1F05, 0x03B9}},         {0x1F86, {0x1F06, 0x03B9}},
    {0x1F87, {0x1F07, 0x03B9}},         {0x1F88, {0x1F00, 0x03B9}},
    {0x1F89, {0x1F01, 0x03B9}},         {0x1F8A, {0x1F02, 0x03B9}},
    {0x1F8B, {0x1F03, 0x03B9}},         {0x1F8C, {0x1F04, 0x03B9}},
    {0x1F8D, {0x1F05, 0x03B9}},         {0x1F8E, {0x1F06, 0x03B9}},
    {0x1F8F, {0x1F07, 0x03B9}},         {0x1F90, {0x1F20, 0x03B9}},
    {0x1F91, {0x1F21, 0x03B9}},         {0x1F92, {0x1F22, 0x03B9}},
    {0x1F93, {0x1F23, 0x03B9}},         {0x1F94, {0x1F24, 0x03B9}},
    {0x1F95, {0x1F25, 0x03B9}},         {0x1F96, {0x1F26, 0x03B9}},
    {0x1F97, {0x1F27, 0x03B9}},         {0x1F98, {0x1F20, 0x03B9}},
    {0x1F99, {0x1F21, 0x03B9}},         {0x1F9A, {0x1F22, 0x03B9}},
    {0x1F9B, {0x1F23, 0x03B9}},         {0x1F9C, {0x1F24, 0x03B9}},
    {0x1F9D, {0x1F25, 0x03B9}},         {0x1F9E, {0x1F26, 0x03B9}},
    {0x1F9F, {0x1F27, 0x03B9}},         {0x1FA0, {0x1F60, 0x03B9}},
    {0x1FA1, {0x1F61, 0x03B9}},         {0x1FA2, {0x1F62, 0x03B9}},
    {0x1FA3, {0x1F63, 0x03B9}},         {0x1FA4, {0x1F64, 0x03B9}},
    {0x1FA5, {0x1F65, 0x03B9}},         {0x1FA6, {0x1F66, 0x03B9}},
    {0x1FA7, {0x1F67, 0x03B9}},         {0x1FA8, {0x1F60, 0x03B9}},
    {0x1FA9, {0x1F61, 0x03B9}},         {0x1FAA, {0x1F62, 0x03B9}},
    {0x1FAB, {0x1F63, 0x03B9}},         {0x1FAC, {0x1F64, 0x03B9}},
    {0x1FAD, {0x1F65, 0x03B9}},         {0x1FAE, {0x1F66, 0x03B9}},
    {0x1FAF, {0x1F67, 0x03B9}},         {0x1FB2, {0x1F70, 0x03B9}},
    {0x1FB3, {0x03B1, 0x03B9}},         {0x1FB4, {0x03AC, 0x03B9}},
    {0x1FB6, {0x03B1, 0x0342}},         {0x1FB7, {0x03B1, 0x0342, 0x03B9}},
    {0x1FBC, {0x03B1, 0x03B9}},         {0x1FC2, {0x1F74, 0x03B9}},
    {0x1FC3, {0x03B7, 0x03B9}},         {0x1FC4, {0x03AE, 0x03B9}},
    {0x1FC6, {0x03B7, 0x0342}},         {0x1FC7, {0x03B7, 0x0342, 0x03B9}},
    {0x1FCC, {0x03B7, 0x03B9}},         {0x1FD2, {0x03B9, 0x0308, 0x0300}},
    {0x1FD3, {0x03B9, 0x0308, 0x0301}}, {0x1FD6, {0x03B9, 0x0342}},
    {0x1FD7, {0x03B9, 0x0308, 0x0342}}, {0x1FE2, {0x03C5, 0x0308, 0x0300}},
    {0x1FE3, {0x03C5, 0x0308, 0x0301}}, {0x1FE4, {0x03C1, 0x0313}},
    {0x1FE6, {0x03C5, 0x0342}},         {0x1FE7, {0x03C5, 0x0308, 0x0342}},
    {0x1FF2, {0x1F7C, 0x03B9}},         {0x1FF3, {0x03C9, 0x03B9}},
    {0x1FF4, {0x03CE, 0x03B9}},         {0x1FF6, {0x03C9, 0x0342}},
    {0x1FF7, {0x03C9, 0x0342, 0x03B9}}, {0x1FFC, {0x03C9, 0x03B9}},
    {0xFB00, {0x0066, 0x0066}},         {0xFB01, {0x0066, 0x0069}},
    {0xFB02, {0x0066, 0x006C}},         {0xFB03, {0x0066, 0x0066, 0x0069}},
    {0xFB04, {0x0066, 0x0066, 0x006C}}, {0xFB05, {0x0073, 0x0074}},
    {0xFB06, {0x0073, 0x0074}},         {0xFB13, {0x0574, 0x0576}},
    {0xFB14, {0x0574, 0x0565}},         {0xFB15, {0x0574, 0x056B}},
    {0xFB16, {0x057E, 0x0576}},         {0xFB17, {0x0574, 0x056D}},
};

static_assert(std::is_sorted(std::begin(kFullFoldings), std::end(kFullFoldings),
                             [](const FullFolding& a, const FullFolding& b) { return a.from < b.from; }));

// The folding of `c` when it is more than one character, else null. Japanese and ASCII text lies
// outside the two ranges the table spans and is passed by the first comparisons.
const FullFolding* FullFoldingOf(char16_t c) {
    if (c < 0x00DF || (c > 0x1FFC && (c < 0xFB00 || c > 0xFB17))) return nullptr;
    const auto* end = std::end(kFullFoldings);
    const auto* found = std::lower_bound(std::begin(kFullFoldings), end, c,
                                         [](const FullFolding& f, char16_t value) { return f.from < value; });
    return found != end && found->from == c ? found : nullptr;
}

}  // namespace

HistorySearch::HistorySearch(QObject* parent) : QObject(parent) {}

HistorySearch::~HistorySearch() {
    if (thread_ == nullptr) return;
    stop_.store(true);
    thread_->wait();
    delete thread_;  // its queued "finished" goes with this object
}

QString HistorySearch::Folded(QStringView text) {
    QString normalized = text.toString().normalized(QString::NormalizationForm_KC);
    // Characters that fold to more than one are rare: a text without any is only case folded.
    qsizetype first = 0;
    while (first < normalized.size() && FullFoldingOf(normalized.at(first).unicode()) == nullptr) ++first;
    if (first == normalized.size()) return std::move(normalized).toCaseFolded();
    QString expanded;
    expanded.reserve(normalized.size() + 16);
    expanded.append(QStringView(normalized).first(first));
    for (qsizetype i = first; i < normalized.size(); ++i) {
        const QChar c = normalized.at(i);
        if (const FullFolding* folding = FullFoldingOf(c.unicode())) {
            for (const char16_t to : folding->to) {
                if (to != 0) expanded.append(QChar(to));
            }
        } else {
            expanded.append(c);
        }
    }
    return std::move(expanded).toCaseFolded();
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
