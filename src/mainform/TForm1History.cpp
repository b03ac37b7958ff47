// The chat screen's side panels and the history list: open and close, hover captions,
// reopening, exporting and deleting saved conversations.
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QListWidget>

#include "TForm1.h"
#include "platform/DialogPresenter.h"
#include "worker/Files.h"
#include "worker/HistoryStore.h"
#include "worker/LLMInferenceWrapper.h"

namespace {

// The chosen export name with its last extension replaced by ".json" (appended when it has none).
QString JsonExportPath(const QString& chosen) {
    const QFileInfo info(chosen);
    const QString base = info.suffix().isEmpty() ? info.fileName() : info.completeBaseName();
    return info.dir().filePath(base + QStringLiteral(".json"));
}

}  // namespace

bool TForm1::RefuseDuringTurn() {
    if (InferenceWrapper == nullptr || !InferenceWrapper->IsRequestPending()) return false;
    ShowHint(QStringLiteral("返信中です。返信が終わってからもう一度どうぞ。"));
    return true;
}

void TForm1::PlaceSidePanels() {
    // Both panels hang from the chat area's left edge; the history panel sits right of the role
    // panel only while that one is open.
    Rectangle19->move(0, 0);
    Rectangle20->move(Rectangle19->isHidden() ? 0 : Rectangle19->width(), 0);
}

void TForm1::CloseSidePanels() {
    Rectangle19->setVisible(false);
    Rectangle20->setVisible(false);
    PlaceSidePanels();
    Image16->Tag = kPanelClosed;
    Image26->Tag = kPanelClosed;
}

void TForm1::TogglePanel(ImageControl* icon, GradientRect* panel) {
    if (icon->Tag != kPanelClosed) {
        panel->setVisible(false);
        icon->Tag = kPanelClosed;
        PlaceSidePanels();
        ClearBubblesAndRelayout();
    } else {
        panel->raise();
        FadeWidget(panel, 0, 1, 500);
        panel->setVisible(true);
        icon->Tag = kPanelOpen;
        PlaceSidePanels();
        // The bubbles make room for the panel at once instead of at the next message.
        ClearBubblesAndRelayout();
    }
}

void TForm1::Image16Click() {
    ToggleRolePanel();
}

void TForm1::Image26Click() {
    ToggleHistoryPanel();
}

void TForm1::Image23Click() {
    ToggleRolePanel();
}

void TForm1::Image28Click() {
    ToggleHistoryPanel();
}

void TForm1::ToggleRolePanel() {
    TogglePanel(Image16, Rectangle19);
}

void TForm1::ToggleHistoryPanel() {
    TogglePanel(Image26, Rectangle20);
}

void TForm1::Image16MouseEnter() {
    Image25->raise();
    StartFloatAnimation(Image25, Image25, "opacity", 0, 1, 500, false, false);
}

void TForm1::Image16MouseLeave() {
    StartFloatAnimation(Image25, Image25, "opacity", 1, 0, 500, false, false);
}

void TForm1::Image26MouseEnter() {
    Image24->raise();
    StartFloatAnimation(Image24, Image24, "opacity", 0, 1, 500, false, false);
}

void TForm1::Image26MouseLeave() {
    StartFloatAnimation(Image24, Image24, "opacity", 1, 0, 500, false, false);
}

// Rows show the saved conversations newest first, those the search field lets through; the
// rebuild leaves no row selected and does not count as a pick.
void TForm1::FillHistoryList() {
    if (InferenceWrapper == nullptr) return;
    historyEntriesStale_ = true;
    ShowHistoryRows();
}

void TForm1::HistoryRebuildProgress(int done, int total) {
    rebuildDone_ = done;
    rebuildTotal_ = total;
    ShowHistoryRows();
}

void TForm1::ListBox1Change(int row) {
    if (row < 0 || InferenceWrapper == nullptr) return;
    if (RefuseDuringTurn()) {
        const QSignalBlocker quiet(ListBox1);
        ListBox1->setCurrentRow(-1);
        return;
    }
    const int i = HistoryIndexOfRow(row);
    if (i < 0 || i >= InferenceWrapper->HistoryCount) return;  // a placeholder row
    InferenceWrapper->SelectHistory(i);
    Chat->ScrollToNewest();  // another conversation opens at its newest message
    ClearBubblesAndRelayout();
}

void TForm1::MenuItem11Click() {
    if (InferenceWrapper == nullptr) return;
    const QString chosen = Platform::Dialogs().SaveFileName(
        QStringLiteral("Jsonファイルを保存する"), QStringLiteral("JSONファイル"), QStringLiteral("*.json"));
    if (chosen.isEmpty()) return;
    if (InferenceWrapper->CurrentHistoryFile.isEmpty()) {
        ShowNotice(Notice::Error(QStringLiteral("このチャットはまだ保存されていません。")));
        return;
    }
    const QString source = HistoryStore::HistoryFolder(InferenceWrapper->CurrentStateFile) +
                           InferenceWrapper->CurrentHistoryFile;
    if (!QFileInfo(source).isFile()) {
        ShowNotice(Notice::Error(QStringLiteral("Cannot open file \"%1\".").arg(source)));
        return;
    }
    // The export is the conversation file with a BOM and every line ended by CR LF. A file that
    // cannot be read is reported, and nothing is written.
    const Result<QString> lines = Files::ReadUtf8TextWithCrLf(source);
    if (!lines) {
        ShowNotice(Notice::Error(lines.Error()));
        return;
    }
    const Result<> written =
        Files::WriteFileAtomically(JsonExportPath(chosen), "\xEF\xBB\xBF" + lines->toUtf8());
    if (!written) ShowNotice(Notice::Error(written.Error()));
}

void TForm1::MenuItem12Click() {
    if (InferenceWrapper == nullptr || RefuseDuringTurn()) return;
    if (!Platform::Dialogs().AskYesNo(QStringLiteral("確認"), QStringLiteral("削除を実行しますか？"))) return;
    const int i = HistoryIndexOfRow(ListBox1->currentRow());
    InferenceWrapper->DeleteHistory(i);
    StartNewChat();
    InferenceWrapper->ReadHistoryList(InferenceWrapper->CurrentStateFile);
    FillHistoryList();
}
