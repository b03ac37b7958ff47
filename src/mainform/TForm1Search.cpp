// Searching the saved chats: the field at the top of the history panel, Ctrl+F, and which saved
// conversations the list shows. The reading and matching are HistorySearch's.
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QShortcut>
#include <QStackedWidget>

#include "TForm1.h"
#include "worker/HistorySearch.h"
#include "worker/HistoryStore.h"
#include "worker/LLMInferenceWrapper.h"

namespace {

// A query of nothing but spaces lets every conversation through, as an empty one does.
bool IsFiltering(const QString& query) {
    return !query.trimmed().isEmpty();
}

}  // namespace

void TForm1::BuildHistorySearch() {
    SearchField = new QLineEdit(Rectangle20);
    SearchField->setObjectName(QStringLiteral("SearchField"));
    SearchField->setGeometry(8, 71, 180, 24);
    SearchField->setPlaceholderText(QStringLiteral("履歴を検索"));
    SearchField->setClearButtonEnabled(true);
    QFont font = SearchField->font();
    font.setPixelSize(13);
    SearchField->setFont(font);
    // The list's translucent white on the panel's gradient, a little brighter, and brighter again
    // while it has the focus.
    SearchField->setStyleSheet(QStringLiteral(
        "QLineEdit { background: rgba(255,255,255,55); border: 1px solid rgba(255,255,255,70);"
        " border-radius: 8px; padding: 0 6px; color: white; selection-background-color: "
        "rgba(255,255,255,110); }"
        "QLineEdit:focus { background: rgba(255,255,255,75); border-color: rgba(255,255,255,170); }"));
    QPalette palette = SearchField->palette();
    palette.setColor(QPalette::PlaceholderText, QColor(255, 255, 255, 170));
    SearchField->setPalette(palette);
    connect(SearchField, &QLineEdit::textChanged, this, &TForm1::SearchFieldChange);

    historySearch_ = new HistorySearch(this);
    connect(historySearch_, &HistorySearch::TextsChanged, this, [this] {
        if (IsFiltering(SearchField->text())) ShowHistoryRows();
    });
    // The texts are read as soon as the field takes the focus, before the first key arrives.
    searchFocusWatch_ =
        connect(qApp, &QApplication::focusChanged, SearchField, [this](QWidget*, QWidget* now) {
            if (now == SearchField) PrepareHistorySearch();
        });
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_F), this), &QShortcut::activated, this,
            &TForm1::FocusHistorySearch);
}

void TForm1::FocusHistorySearch() {
    if (TabControl1->currentIndex() != kChat || TabMovePhase != 0) return;
    if (!HistoryPanelOpen()) ToggleHistoryPanel();
    SearchField->setFocus(Qt::ShortcutFocusReason);
    SearchField->selectAll();
    PrepareHistorySearch();
}

void TForm1::SearchFieldEscape() {
    if (!SearchField->text().isEmpty()) {
        SearchField->clear();
        return;
    }
    if (HistoryPanelOpen()) ToggleHistoryPanel();
    Memo1->setFocus(Qt::OtherFocusReason);
}

void TForm1::SearchFieldChange(const QString& text) {
    // Every search also looks for conversations saved or changed since the last one; until their
    // texts are in, the titles decide.
    if (IsFiltering(text)) PrepareHistorySearch();
    ShowHistoryRows();
}

void TForm1::PrepareHistorySearch() {
    if (InferenceWrapper == nullptr) return;
    if (historyEntriesStale_) {
        const LLMInferenceWrapper& w = *InferenceWrapper;
        const QString folder =
            QDir::current().absoluteFilePath(HistoryStore::HistoryFolder(w.CurrentStateFile));
        QList<HistorySearch::Entry> entries;
        entries.reserve(w.HistoryCount);
        for (int i = 0; i < w.HistoryCount; ++i) {
            // The list holds plain file names only (the index reader keeps others out of it).
            const HistoryEntry& e = w.HistoryList[static_cast<size_t>(i)];
            entries.append({e.Title, folder + e.HistoryJsonFileName});
        }
        historySearch_->SetEntries(std::move(entries));
        historyEntriesStale_ = false;
    }
    historySearch_->Refresh();
}

void TForm1::ShowHistoryRows() {
    if (InferenceWrapper == nullptr) return;
    const LLMInferenceWrapper& w = *InferenceWrapper;
    QList<int> shown;  // indices into HistoryList, oldest first
    const QString query = SearchField->text();
    if (IsFiltering(query)) {
        if (historyEntriesStale_) PrepareHistorySearch();
        shown = historySearch_->Matching(query);  // the search's entries are HistoryList's, in order
    } else {
        shown.reserve(w.HistoryCount);
        for (int i = 0; i < w.HistoryCount; ++i) shown.append(i);
    }
    const QSignalBlocker quiet(ListBox1);
    ListBox1->clear();
    if (w.HistoryRebuildRunning()) {
        // A row without a conversation: clicking it does nothing.
        auto* row = new QListWidgetItem(
            QStringLiteral("会話の一覧を作り直しています… %1 / %2").arg(rebuildDone_).arg(rebuildTotal_),
            ListBox1);
        row->setFlags(Qt::ItemIsEnabled);
    }
    for (auto i = shown.crbegin(); i != shown.crend(); ++i) {
        if (*i >= w.HistoryCount) continue;
        // Rows name their conversation: with a filter, a row's position says nothing about it.
        auto* row = new QListWidgetItem(w.HistoryList[static_cast<size_t>(*i)].Title, ListBox1);
        row->setData(Qt::UserRole, *i);
    }
    // A search that finds nothing says so, in a row that names no conversation.
    if (ListBox1->count() == 0 && IsFiltering(query)) {
        auto* row = new QListWidgetItem(kNothingFound, ListBox1);
        row->setFlags(Qt::ItemIsEnabled);
    }
    ListBox1->setCurrentRow(-1);
}

int TForm1::HistoryIndexOfRow(int row) const {
    const QListWidgetItem* item = ListBox1->item(row);
    if (item == nullptr) return -1;
    bool ok = false;
    const int i = item->data(Qt::UserRole).toInt(&ok);
    return ok ? i : -1;  // the design-time rows name none
}
