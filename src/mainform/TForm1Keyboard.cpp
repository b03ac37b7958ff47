// Keyboard and accessibility: the order in which Tab visits the chat screen's controls, the ring
// on the focused one, the keys of the role and history lists, Enter and Space on the splash and
// notices screens, Escape on open panels, and the names and tooltips that say what each icon
// does.
#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QStackedWidget>

#include "TForm1.h"
#include "worker/LLMInferenceWrapper.h"

namespace {

void Describe(QWidget* control, const QString& name) {
    control->setToolTip(name);
    control->setAccessibleName(name);
}

}  // namespace

void TForm1::BuildKeyboardAccess() {
    Describe(Rectangle14, kSendName);
    Describe(Image18, kSendName);
    Describe(Image22, QStringLiteral("新しい会話"));
    Describe(Image16, QStringLiteral("なりきり設定"));
    Describe(Image26, QStringLiteral("履歴"));
    Describe(Image23, QStringLiteral("なりきり設定を閉じる"));
    Describe(Image28, QStringLiteral("履歴を閉じる"));
    for (ImageControl* close : {Image5, Image6, Image10, Image14}) Describe(close, QStringLiteral("閉じる"));
    for (ImageControl* forward : {Image7, Image9, Image13}) Describe(forward, QStringLiteral("次へ"));
    Describe(Image8, QStringLiteral("戻る"));
    Memo1->setAccessibleName(QStringLiteral("メッセージ"));
    SearchField->setAccessibleName(QStringLiteral("履歴を検索"));
    ListBox1->setAccessibleName(QStringLiteral("保存した会話"));

    // Tab moves between the message box and these; a click on one of them leaves the focus where
    // it was (in the message box, most of the time), so the keyboard still types there.
    const std::initializer_list<QWidget*> tabStops{Rectangle14, Image22, Image16,  Image26,
                                                   Image23,     Image28, ListBox1, CheckBox1,
                                                   Image7,      Image8,  Image9,   Image13};
    for (QWidget* control : tabStops) control->setFocusPolicy(Qt::TabFocus);
    for (ClickLabel* label : RoleLabel) label->setFocusPolicy(Qt::TabFocus);
    // The chat view's "↓ 最新" (its name and tooltip are its own), while the view is scrolled up.
    ClickLabel* latest = Chat->LatestButton();
    latest->setFocusPolicy(Qt::TabFocus);
    Memo1->setTabChangesFocus(true);

    QWidget* order[] = {Memo1,        Rectangle14,  Image22,      Image16,      Image26,      Image23,
                        RoleLabel[0], RoleLabel[1], RoleLabel[2], RoleLabel[3], RoleLabel[4], Image28,
                        SearchField,  ListBox1,     CheckBox1,    latest};
    for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);

    FocusRing_ = new FocusRing(this);
    FocusRing_->Watch(Memo1, 0);
    FocusRing_->Watch(Rectangle14, 16);
    for (QWidget* control :
         {static_cast<QWidget*>(Image22), static_cast<QWidget*>(Image16), static_cast<QWidget*>(Image26),
          static_cast<QWidget*>(Image23), static_cast<QWidget*>(Image28), static_cast<QWidget*>(Image7),
          static_cast<QWidget*>(Image8), static_cast<QWidget*>(Image9), static_cast<QWidget*>(Image13),
          static_cast<QWidget*>(CheckBox1)})
        FocusRing_->Watch(control, 6);
    for (ClickLabel* label : RoleLabel) FocusRing_->Watch(label, 4);
    FocusRing_->Watch(SearchField, 8);
    FocusRing_->Watch(ListBox1, 8);
    FocusRing_->Watch(latest, latest->height() / 2.0);

    // Each screen starts with the focus on what a person does next there: the forward arrow, or
    // the message box.
    connect(TabControl1, &QStackedWidget::currentChanged, this, &TForm1::FocusShownScreen);
    FocusShownScreen(TabControl1->currentIndex());

    SearchField->installEventFilter(this);
    ListBox1->installEventFilter(this);
    CheckBox1->installEventFilter(this);
    for (ClickLabel* label : RoleLabel) label->installEventFilter(this);
}

bool TForm1::KeyboardEventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    const bool up = key->key() == Qt::Key_Up;
    const bool down = key->key() == Qt::Key_Down;
    if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier)) return false;
    // Space toggles the checkbox by itself; Enter does the same, as on every other control.
    if (watched == CheckBox1 && IsPressKey(key) && key->key() != Qt::Key_Space) {
        if (!key->isAutoRepeat()) CheckBox1->click();
        return true;
    }
    if (watched == SearchField && down) {
        // Down goes into the results, on their first row; the row opens with Enter.
        if (ListBox1->count() == 0) return true;
        MoveHistoryRow(0);
        ListBox1->setFocus(Qt::TabFocusReason);
        return true;
    }
    if (watched == ListBox1) {
        if (up || down) {
            const int row = ListBox1->currentRow();
            if (up && row <= 0) {
                SearchField->setFocus(Qt::BacktabFocusReason);
            } else {
                MoveHistoryRow(row < 0 ? 0 : qBound(0, row + (up ? -1 : 1), ListBox1->count() - 1));
            }
            return true;
        }
        if (IsPressKey(key)) {
            if (ListBox1->currentRow() >= 0) ListBox1Change(ListBox1->currentRow());
            return true;
        }
        return false;
    }
    for (int i = 0; i < kRoleSlots; ++i) {
        if (watched != RoleLabel[i] || !(up || down)) continue;
        // Up and Down go to the neighbouring role; the ends stay where they are.
        for (int j = i + (up ? -1 : 1); j >= 0 && j < kRoleSlots; j += up ? -1 : 1) {
            if (!RoleLabel[j]->isVisible()) continue;
            RoleLabel[j]->setFocus(up ? Qt::BacktabFocusReason : Qt::TabFocusReason);
            break;
        }
        return true;
    }
    return false;
}

void TForm1::FocusShownScreen(int screen) {
    QWidget* first = screen == kSplash    ? static_cast<QWidget*>(Image7)
                     : screen == kNotices ? static_cast<QWidget*>(Image9)
                     : screen == kChat    ? static_cast<QWidget*>(Memo1)
                                          : nullptr;
    if (first != nullptr) first->setFocus(Qt::OtherFocusReason);
}

// Arrow keys move the list's selection without opening the chat (a long list would otherwise
// load every chat on the way); Enter opens it.
void TForm1::MoveHistoryRow(int row) {
    const QSignalBlocker quiet(ListBox1);
    ListBox1->setCurrentRow(row);
    ListBox1->scrollToItem(ListBox1->currentItem());
}

void TForm1::keyPressEvent(QKeyEvent* event) {
    // Enter or Space on the splash and notices screens presses their forward arrow, wherever
    // the focus is (nothing there takes those keys otherwise).
    if (IsPressKey(event) && !event->isAutoRepeat()) {
        if (TabControl1->currentIndex() == kSplash) return Image7Click();
        if (TabControl1->currentIndex() == kNotices) return Image9Click();
    }
    QWidget::keyPressEvent(event);
}

void TForm1::EscapeOnChatScreen() {
    if (SearchField->hasFocus()) return SearchFieldEscape();
    if (InferenceWrapper != nullptr && InferenceWrapper->IsRequestPending()) return StopReply();
    // The history panel opens over the role panel's right edge: it is closed first.
    if (!HistoryPanelOpen() && !RolePanelOpen()) return;
    const bool history = HistoryPanelOpen();
    QWidget* panel = history ? static_cast<QWidget*>(Rectangle20) : Rectangle19;
    const bool focusInPanel = panel->isAncestorOf(QApplication::focusWidget());
    history ? ToggleHistoryPanel() : ToggleRolePanel();
    if (focusInPanel) Memo1->setFocus(Qt::OtherFocusReason);
}
