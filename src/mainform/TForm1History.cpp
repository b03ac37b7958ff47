// The chat screen's side panels and the history list: their controls, open and close, hover
// captions, reopening, exporting and deleting saved conversations.
#include <QDir>
#include <QFileInfo>
#include <QListWidget>
#include <QMenu>

#include "Pictures.h"
#include "TForm1.h"
#include "platform/DialogPresenter.h"
#include "worker/Files.h"
#include "worker/HistoryStore.h"
#include "worker/LLMInferenceWrapper.h"

namespace {

// The chosen export name with its last extension replaced by ".json" (appended when it has none).
QString JsonExportPath(const QString& chosen) {
    // Only the last extension goes: "chat.v2.txt" becomes "chat.v2.json", and "chat" becomes
    // "chat.json". The chosen folder is kept.
    const QFileInfo info(chosen);
    const QString base = info.suffix().isEmpty() ? info.fileName() : info.completeBaseName();
    return info.dir().filePath(base + QStringLiteral(".json"));
}

}  // namespace

// Creates the controls once, with Rectangle10 as parent, so it has to exist already. Both panels
// start hidden; from then on their visibility changes through TogglePanel and CloseSidePanels.
void TForm1::BuildSidePanels() {
    Image16 = MakeImage(Rectangle10, {608, 27, 39, 40}, Pictures::MenuIcon, true);
    Image25 = MakeImage(Rectangle10, {448, 24, 152, 50}, [](QPainter& p, const QSizeF& s) {
        Pictures::Lettering(p, s, QStringLiteral("なりきり設定"));
    });
    Image26 = MakeImage(Rectangle10, {608, 82, 42, 39}, Pictures::DocumentIcon, true);
    Image24 = MakeImage(Rectangle10, {512, 82, 88, 39}, [](QPainter& p, const QSizeF& s) {
        Pictures::Lettering(p, s, QStringLiteral("履歴"));
    });
    // The captions only label the icons beside them, so mouse events pass through to whatever lies
    // beneath.
    for (ImageControl* caption : {Image25, Image24}) caption->setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(Image16, &ImageControl::clicked, this, &TForm1::Image16Click);
    connect(Image26, &ImageControl::clicked, this, &TForm1::Image26Click);
    connect(Image16, &ImageControl::hovered, this,
            [this](bool in) { in ? Image16MouseEnter() : Image16MouseLeave(); });
    connect(Image26, &ImageControl::hovered, this,
            [this](bool in) { in ? Image26MouseEnter() : Image26MouseLeave(); });

    Rectangle19 =
        new GradientRect(Rectangle10, {QColor(0xFF22ADDA), QColor(0xFF104DC0), {1, 0.9195}, {0, 0.0805}});
    Rectangle19->setGeometry(0, 0, 201, 451);
    Rectangle19->SetCornerRadius(16);
    Rectangle19->setVisible(false);
    Image27 = MakeImage(Rectangle19, {25, 27, 152, 40}, [](QPainter& p, const QSizeF& s) {
        Pictures::Lettering(p, s, QStringLiteral("なりきり設定"));
    });
    Image23 = MakeImage(Rectangle19, {88, 2, 25, 17}, Pictures::MenuIcon, true);
    connect(Image23, &ImageControl::clicked, this, &TForm1::Image23Click);
    // One y position per role slot. If kRoleSlots grew without new values here, the extra labels
    // would get y 0.
    const int labelY[kRoleSlots] = {91, 137, 178, 217, 256};
    for (int i = 0; i < kRoleSlots; ++i) {
        // Texts and object names count from the slot: i = 2 gives "項目３" and "Label23".
        // ShowRoleNames later replaces the text and hides slots that have no role.
        RoleLabel[i] = new ClickLabel(QStringLiteral("項目%1").arg(QChar(u'１' + i)), Rectangle19);
        RoleLabel[i]->setObjectName(QStringLiteral("Label%1").arg(21 + i));
        RoleLabel[i]->setGeometry(17, labelY[i], 184, 20);
        QFont font = RoleLabel[i]->font();
        font.setPixelSize(14);
        RoleLabel[i]->setFont(font);
        RoleLabel[i]->setCursor(Qt::PointingHandCursor);
        QPalette palette = RoleLabel[i]->palette();
        // The first slot starts in the yellow that SelectRole gives the chosen role; the two must
        // use the same colours.
        palette.setColor(QPalette::WindowText, i == 0 ? QColor(0xFFFFFF00) : QColor(0xFFFFFFFF));
        RoleLabel[i]->setPalette(palette);
        connect(RoleLabel[i], &ClickLabel::clicked, this, [this, i] { SelectRole(i); });
    }

    Rectangle20 =
        new GradientRect(Rectangle10, {QColor(0xFF30A682), QColor(0xFF1E8BB5), {1, 0.9195}, {0, 0.0805}});
    Rectangle20->setGeometry(201, 0, 196, 451);
    Rectangle20->SetCornerRadius(16);
    Rectangle20->setVisible(false);
    Image15 = MakeImage(Rectangle20, {52, 27, 88, 36}, [](QPainter& p, const QSizeF& s) {
        Pictures::Lettering(p, s, QStringLiteral("履歴"));
    });
    Image28 = MakeImage(Rectangle20, {88, 2, 25, 17}, Pictures::MenuIcon, true);
    connect(Image28, &ImageControl::clicked, this, &TForm1::Image28Click);
    ListBox1 = new QListWidget(Rectangle20);
    ListBox1->setGeometry(8, 99, 180, 360);  // below the search field
    // Clicking a row leaves the keyboard focus where it was. BuildKeyboardAccess later changes
    // this policy to Tab focus, which clicks still do not trigger.
    ListBox1->setFocusPolicy(Qt::NoFocus);
    // Rows are one line each: the list lays out a thousand rows as fast as ten while a search
    // refills it at every key.
    ListBox1->setUniformItemSizes(true);
    ListBox1->setFrameShape(QFrame::NoFrame);
    ListBox1->setStyleSheet(
        QStringLiteral("QListWidget { background: rgba(255,255,255,40); border-radius: 8px; color: white; }"
                       "QListWidget::item { padding: 4px 6px; }"
                       "QListWidget::item:selected { background: rgba(255,255,255,90); color: white; }"));
    // These rows carry no Qt::UserRole data, so HistoryIndexOfRow returns -1 for them and a click
    // opens nothing. The first ShowHistoryRows that has an InferenceWrapper clears them.
    for (const char* row : {"ペルネ自己紹介", "チャット１", "チャット２", "チャット３", "チャット４"}) {
        ListBox1->addItem(QString::fromUtf8(row));
    }
    connect(ListBox1, &QListWidget::currentRowChanged, this, &TForm1::ListBox1Change);
    PopupMenu2 = new QMenu(this);
    MenuItem11 = PopupMenu2->addAction(QStringLiteral("ファイルに保存"));
    MenuItem12 = PopupMenu2->addAction(QStringLiteral("削除"));
    connect(MenuItem11, &QAction::triggered, this, &TForm1::MenuItem11Click);
    connect(MenuItem12, &QAction::triggered, this, &TForm1::MenuItem12Click);
    ListBox1->setContextMenuPolicy(Qt::CustomContextMenu);
    // A scroll area reports this position in its viewport's coordinates, so the viewport does the
    // mapping, not the list itself.
    connect(ListBox1, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { PopupMenu2->popup(ListBox1->viewport()->mapToGlobal(at)); });
    // Runs once Rectangle20 and ListBox1 exist: the search field becomes a child of the panel, and
    // its changes refill the list.
    BuildHistorySearch();
}

// True means the caller must stop, and the user has already been told why. A missing
// InferenceWrapper gives false, so callers that go on to use it need their own null check.
bool TForm1::RefuseDuringTurn() {
    if (InferenceWrapper == nullptr || !InferenceWrapper->IsRequestPending()) return false;
    ShowHint(QStringLiteral("返信中です。返信が終わってからもう一度どうぞ。"));
    return true;
}

void TForm1::PlaceSidePanels() {
    // Both panels hang from the chat area's left edge; the history panel sits right of the role
    // panel only while that one is open.
    Rectangle19->move(0, 0);
    // isHidden reads the panel's own flag, so the answer is right even while a parent is not
    // shown. With the role panel open the history panel starts at x 201, otherwise at 0.
    Rectangle20->move(Rectangle19->isHidden() ? 0 : Rectangle19->width(), 0);
}

// Hides both panels and resets both icon tags together, since TogglePanel decides from the tag and
// not from the widget. Unlike TogglePanel, it does not lay the bubbles out again.
void TForm1::CloseSidePanels() {
    Rectangle19->setVisible(false);
    Rectangle20->setVisible(false);
    PlaceSidePanels();
    Image16->Tag = kPanelClosed;
    Image26->Tag = kPanelClosed;
}

// The icon's Tag holds the open state. Visibility has to change before PlaceSidePanels, which
// reads it, and the bubbles are laid out last, when the panels are in their final places.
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

// The chat screen's icon and the one inside the panel both end here and share Image16's Tag, so
// either can undo what the other did.
void TForm1::ToggleRolePanel() {
    TogglePanel(Image16, Rectangle19);
}

void TForm1::ToggleHistoryPanel() {
    TogglePanel(Image26, Rectangle20);
}

// The caption is raised above its siblings before it fades in over 500 ms. Leaving fades it back
// to opacity 0 without hiding the widget.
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
    // Set before the rows are shown: with a filter active, ShowHistoryRows sees the flag and hands
    // the new list to the search before matching. Without a filter the flag stays set until the
    // search is next prepared.
    historyEntriesStale_ = true;
    ShowHistoryRows();
}

// Stores the counts for the progress row, which ShowHistoryRows adds only while a rebuild is
// running. The search entries are not marked stale here.
void TForm1::HistoryRebuildProgress(int done, int total) {
    rebuildDone_ = done;
    rebuildTotal_ = total;
    ShowHistoryRows();
}

// Reached by the list's signal and directly from KeyboardEventFilter on Enter, because arrow keys
// move the row with signals blocked. Row -1 means nothing is selected.
void TForm1::ListBox1Change(int row) {
    if (row < 0 || InferenceWrapper == nullptr) return;
    if (RefuseDuringTurn()) {
        const QSignalBlocker quiet(ListBox1);
        // Dropping the selection lets the same row be picked again after the reply, since
        // currentRowChanged fires only when the row changes.
        ListBox1->setCurrentRow(-1);
        return;
    }
    // Rows run newest first and may be filtered, so the position is not the index: with three
    // conversations and no filter or progress row, row 0 is index 2.
    const int i = HistoryIndexOfRow(row);
    if (i < 0 || i >= InferenceWrapper->HistoryCount) return;  // a placeholder row
    InferenceWrapper->SelectHistory(i);
    Chat->ScrollToNewest();  // another conversation opens at its newest message
    ClearBubblesAndRelayout();
}

// Exports the conversation named by CurrentHistoryFile, not the list's current row. A cancelled
// dialog gives an empty name and ends quietly; the later failures each show a notice.
void TForm1::MenuItem11Click() {
    if (InferenceWrapper == nullptr) return;
    const QString chosen = Platform::Dialogs().SaveFileName(
        QStringLiteral("Jsonファイルを保存する"), QStringLiteral("JSONファイル"), QStringLiteral("*.json"));
    if (chosen.isEmpty()) return;
    if (InferenceWrapper->CurrentHistoryFile.isEmpty()) {
        ShowNotice(Notice::Error(QStringLiteral("このチャットはまだ保存されていません。")));
        return;
    }
    // The folder and file name are joined with no separator added, so HistoryFolder's result has
    // to end in one.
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

// The index is taken from the row before anything rebuilds the list. After the deletion a new chat
// replaces the open one, then the list is read again, and only then refilled, because
// FillHistoryList shows what ReadHistoryList loaded.
void TForm1::MenuItem12Click() {
    if (InferenceWrapper == nullptr || RefuseDuringTurn()) return;
    if (!Platform::Dialogs().AskYesNo(QStringLiteral("確認"), QStringLiteral("削除を実行しますか？"))) return;
    const int i = HistoryIndexOfRow(ListBox1->currentRow());
    InferenceWrapper->DeleteHistory(i);
    StartNewChat();
    InferenceWrapper->ReadHistoryList(InferenceWrapper->CurrentStateFile);
    FillHistoryList();
}
