#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <atomic>

class QThread;

// Finding saved conversations by what they say. A conversation matches a query when its title or
// the content of any of its messages contains it; texts and query are compared in folded form
// (NFKC, then full case folding), so full-width and half-width forms and upper and lower case find
// each other ("ＡＢＣ" finds "abc", "ｶﾀｶﾅ" finds "カタカナ", "strasse" finds "Straße").
//
// The conversation files' texts are read once, folded once and kept, keyed by path, with the
// file's modification time and size: a refresh reads again only the files that are new or have
// changed since. Refreshes run on a thread of their own, so the GUI never waits on the disk; until
// a file's text is in, its conversation is matched by its title only. Everything but the refresh
// runs on the thread that owns the object.
class HistorySearch : public QObject {
    Q_OBJECT

public:
    // One saved conversation: the title the list shows and the path of its file.
    struct Entry {
        QString title;
        QString path;
    };

    explicit HistorySearch(QObject* parent = nullptr);
    // Stops a refresh in progress and waits for its thread.
    ~HistorySearch() override;

    // The form texts are compared in: NFKC, then case folded in full (a character may fold to
    // several: ß to "ss").
    static QString Folded(QStringView text);

    // The conversations to search. The texts of files no longer named are dropped at the next
    // refresh.
    void SetEntries(QList<Entry> entries);
    const QList<Entry>& Entries() const { return entries_; }

    // The positions in Entries() of the conversations that match `query`, in order; every
    // position when the query is empty or only spaces.
    QList<int> Matching(const QString& query) const;

    // Brings the texts of Entries()' files up to date on the refresh thread. A call while a
    // refresh runs is remembered: one more refresh follows it.
    void Refresh();
    bool Refreshing() const { return thread_ != nullptr; }
    // Whether the text of the file at `path` is known.
    bool HasText(const QString& path) const { return texts_.contains(path); }

signals:
    // A refresh has ended and changed the known texts: matching may give other results now.
    void TextsChanged();

private:
    // A file's folded text and what the file looked like when it was read.
    struct Text {
        qint64 modified = 0;  // ms since the epoch
        qint64 size = 0;
        QString folded;  // the contents of its messages, one per line
    };
    using Texts = QHash<QString, Text>;

    // The texts of `paths`: taken from `known` when the file is unchanged, read otherwise (on
    // every core). Files that are gone are left out. `read` tells whether any file was read. Gives
    // up early, with a result not to be used, when `stop` is set.
    static Texts ReadTexts(const QStringList& paths, const Texts& known, const std::atomic<bool>& stop,
                           bool& read);
    static QString ReadFoldedText(const QString& path);
    void StartRefresh();
    void RefreshFinished();

    QList<Entry> entries_;
    mutable QStringList foldedTitles_;  // of entries_, folded at the first search that needs them
    Texts texts_;                       // owner's thread only
    QThread* thread_ = nullptr;         // the refresh in progress
    Texts refreshed_;                   // the refresh's result, written by its thread
    bool refreshedRead_ = false;        // the refresh read a file
    bool again_ = false;                // another refresh was asked for while one ran
    std::atomic<bool> stop_{false};
};
