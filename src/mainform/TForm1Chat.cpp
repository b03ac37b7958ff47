// The chat screen: the chat view (pooled bubbles, the poll timer, the wheel glide), the input
// box, and the worker's hand-off targets.
#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QWheelEvent>

#include "Pictures.h"
#include "TForm1.h"
#include "worker/ChatLayout.h"
#include "worker/LLMInferenceWrapper.h"

namespace {

const QString kTurnRunning = QStringLiteral("返信中です。返信が終わってから送ってね。");
const QString kNewChatDuringTurn = QStringLiteral("返信中です。返信が終わってから新しいチャットを始めてね。");
const QString kConversationFull =
    QStringLiteral("会話がいっぱいです。ゴミ箱ボタンで新しいチャットを始めてね。");

// A pooled bubble copies the template's look. Its text can be selected, copied and read out by
// its accessible name, not edited; it takes the focus from a click only, so Tab does not visit
// every bubble.
ChatBubble MakeBubble(QWidget* parent, const GradientRect* templateRect, const BubbleMemo* templateMemo,
                      int tag, const QString& name) {
    ChatBubble b;
    b.Rect = new GradientRect(parent, templateRect->Fill());
    b.Rect->SetCornerRadius(16);
    b.Rect->setProperty("Tag", tag);
    b.Rect->setGeometry(0, -100, 400, 32);
    b.Memo =
        new BubbleMemo(b.Rect, templateMemo->FontPixelSize(), templateMemo->palette().color(QPalette::Text));
    b.Memo->setProperty("Tag", tag);
    b.Memo->setContextMenuPolicy(Qt::CustomContextMenu);
    b.Memo->setReadOnly(true);
    b.Memo->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    b.Memo->setFocusPolicy(Qt::ClickFocus);
    b.Memo->setAccessibleName(name);
    b.Memo->setGeometry(b.Rect->rect());
    b.Rect->show();
    return b;
}

// The memo fills the bubble and reaches a little below it, where the bubble clips it: the
// caret's line box is taller than the fixed line step, and a viewport that could not hold it
// would scroll the first line out of view.
void SetBubbleSize(const ChatBubble& b, int width, int height) {
    b.Rect->resize(width, height);
    b.Memo->resize(width, height + 2 * b.Memo->FontPixelSize());
}

}  // namespace

// --- chat view ---

void TForm1::Button1Click() {
    InitChatBubbles();
}

void TForm1::InitChatBubbles() {
    if (UserBubbles[0].Rect != nullptr) return;  // the pools exist once
    for (int i = 0; i < ChatLayout::kPoolSize; ++i)
        UserBubbles[i] = MakeBubble(Rectangle10, Rectangle16, Memo2, i, QStringLiteral("あなたのメッセージ"));
    for (int i = 0; i < ChatLayout::kPoolSize; ++i) {
        AssistantBubbles[i] = MakeBubble(Rectangle10, Rectangle18, Memo3, i, QStringLiteral("ペルネの返事"));
    }
    for (ChatBubble* pool : {UserBubbles, AssistantBubbles}) {
        for (int i = 0; i < ChatLayout::kPoolSize; ++i) {
            BubbleMemo* memo = pool[i].Memo;
            connect(memo, &QWidget::customContextMenuRequested, this,
                    [this, memo](const QPoint& at) { ShowBubbleMenu(memo, at); });
        }
    }
    // Open side panels and the panel icons stay in front of the bubbles.
    for (QWidget* w :
         std::initializer_list<QWidget*>{Rectangle19, Rectangle20, Image16, Image26, Image25, Image24}) {
        w->raise();
    }
}

void TForm1::Button2Click() {
    RelayoutIfChanged();
}

void TForm1::Button3Click() {
    ForceRelayout();
}

void TForm1::Button4Click() {
    ClearBubbles();
    ForceRelayout();
}

void TForm1::RelayoutIfChanged() {
    RenderChat(Memo4->LinesText(), false);
}

void TForm1::ForceRelayout() {
    RenderChat(Memo4->LinesText(), true);
}

// Three clearing passes in a row: the chat view is reset this way whenever the conversation
// or the room beside the side panels changes, so a pass that measured text wrapped for the
// old width is always followed by passes at the new one. (Text measurement here is
// immediate, so the later passes find nothing to move; they keep the reset the same on every
// platform.)
void TForm1::ClearBubblesAndRelayout() {
    for (int pass = 0; pass < 3; ++pass) {
        ClearBubbles();
        ForceRelayout();
    }
}

void TForm1::ClearBubbles() {
    if (UserBubbles[0].Rect == nullptr) return;
    for (ChatBubble& b : UserBubbles) {
        SetBubbleSize(b, b.Rect->width(), 10);
        b.Rect->move(b.Rect->x(), -100);
        b.Rect->setVisible(false);
    }
    for (ChatBubble& b : AssistantBubbles) {
        b.Rect->move(b.Rect->x(), -100);
        SetBubbleSize(b, b.Rect->width(), 10);
        b.Rect->setVisible(false);
    }
}

int TForm1::MemoLineCount(BubbleMemo* memo) {
    return memo->LineCount();
}

void TForm1::RenderChat(const QString& text, bool force) {
    if (UserBubbles[0].Rect == nullptr) return;
    if (!force && text == LastRenderedText) return;
    LastRenderedText = text;

    const int panels = (!Rectangle19->isHidden() ? Rectangle19->width() : 0) +
                       (!Rectangle20->isHidden() ? Rectangle20->width() : 0);
    const ChatLayout::Geometry g =
        ChatLayout::ComputeGeometry(Rectangle10->width(), Rectangle10->height(), panels, ChatScrollOffset,
                                    UserBubbles[0].Memo->FontPixelSize());
    int y = g.bottom;
    shownHeight_ = 0;
    int u = 0;
    int a = 0;
    // The split reads CR LF as LF in the messages it takes, so the whole conversation is not
    // converted on every pass.
    for (const ChatLayout::ParsedMessage& m : ChatLayout::NewestMessages(text)) {
        ChatBubble& b = m.user ? UserBubbles[u] : AssistantBubbles[a];
        b.Rect->setVisible(true);
        if (b.Memo->Text() != m.text) b.Memo->SetText(m.text);
        SetBubbleSize(b, g.bubbleWidth, b.Rect->height());
        const int h = ChatLayout::BubbleHeight(MemoLineCount(b.Memo), g.lineHeight);
        SetBubbleSize(b, g.bubbleWidth, h);
        b.Memo->PlaceCaretAtEnd();
        y = y - 8 - h;
        shownHeight_ += 8 + h;
        b.Rect->move(m.user ? g.userLeft : g.assistantRight - b.Rect->width(), y);
        (m.user ? u : a)++;
    }
    // A bubble this pass does not use is hidden: parked above the area, a tall one would still
    // show its lower part at the top.
    for (int i = a; i < ChatLayout::kPoolSize; ++i) AssistantBubbles[i].Rect->setVisible(false);
    for (int i = u; i < ChatLayout::kPoolSize; ++i) UserBubbles[i].Rect->setVisible(false);
}

void TForm1::Timer6Timer() {
    if (!BubblePoolsReady()) {
        InitChatBubbles();
        Timer6.Tag = kPoolsReady;
        return;
    }
    if (InferenceWrapper == nullptr) return;
    // The buffer's change counter stands in for comparing the whole text on every tick.
    if (InferenceWrapper->ConversationVersion == renderedVersion_) return;
    renderedVersion_ = InferenceWrapper->ConversationVersion;
    Memo4->setPlainText(InferenceWrapper->ConversationText());
    RelayoutIfChanged();
}

// The reply's last piece is shown now rather than at the next poll: the turn's end logs the
// reply and writes the conversation file (a flush to disk) on this thread before that poll.
void TForm1::ReplyComplete() {
    if (BubblePoolsReady()) Timer6Timer();
}

void TForm1::Rectangle10MouseWheel(int wheelDelta) {
    Label18->setText(QString::number(wheelDelta));
    if (wheelDelta > 0) MouseWheelTimer.Tag = 10;
    if (wheelDelta < 0) MouseWheelTimer.Tag = -10;
    if (MouseWheelTimer.Tag != 0) MouseWheelTimer.Enable();
}

void TForm1::MouseWheelTimerTimer() {
    if (MouseWheelTimer.Tag == 0) {
        MouseWheelTimer.Disable();  // at rest: nothing to do until the next notch
        return;
    }
    MouseWheelTimer.Tag += MouseWheelTimer.Tag > 0 ? -1 : 1;
    const int step = MouseWheelTimer.Tag;
    // The glide stops where the oldest bubble shown reaches the top of the chat area, or the
    // newest its bottom; an offset already past a bound (set by a send) is not pulled back.
    if (step > 0 && ChatScrollOffset + step > ScrollOffsetLimit()) {
        ChatScrollOffset = qMax(ChatScrollOffset, ScrollOffsetLimit());
        MouseWheelTimer.Tag = 0;
    } else if (step < 0 && ChatScrollOffset + step < 0) {
        ChatScrollOffset = qMin(ChatScrollOffset, 0);
        MouseWheelTimer.Tag = 0;
    } else {
        ChatScrollOffset += step;
    }
    if (BubblePoolsReady()) ForceRelayout();
}

int TForm1::ScrollOffsetLimit() const {
    // At offset 0 the newest bubble's lower edge is 16 pixels above the area's bottom; the oldest
    // bubble's top is then shownHeight_ + 8 above it, and may come down to 8 below the area's top.
    return qMax(0, shownHeight_ + 16 - Rectangle10->height());
}

void TForm1::LayoutChatScreen() {
    const int w = Rectangle6->width();
    const int h = Rectangle6->height();
    Rectangle7->move(8, static_cast<int>(h * 0.5 - Rectangle7->height() * 0.5));
    Rectangle8->move(w - Rectangle8->width() - 8, static_cast<int>(h * 0.5 - Rectangle8->height() * 0.5));
    Rectangle9->move(static_cast<int>(w * 0.5 - Rectangle9->width() * 0.5), 8);
    Rectangle17->move(w - Rectangle17->width() - 8, h - Rectangle17->height() - 8);
    Image19->move(static_cast<int>(0.9 * w - Image19->width() * 0.5), Image19->y());
    Image17->move(static_cast<int>(0.88 * w - Image17->width() * 0.5),
                  static_cast<int>(0.85 * h - Image17->height() * 0.5));
    Rectangle10->setGeometry(25, 56, w - 50, h - 56 - Rectangle11->height() - 16);
    Rectangle11->setGeometry(25, Rectangle10->y() + Rectangle10->height() + 8, w - 50, Rectangle11->height());
    Rectangle19->resize(Rectangle19->width(), Rectangle10->height());
    Rectangle20->resize(Rectangle20->width(), Rectangle10->height());
    ListBox1->resize(ListBox1->width(), Rectangle20->height() - ListBox1->y() - 8);
    Memo4->setVisible(false);
    Label19->move(static_cast<int>(w * 0.5 - Label19->width() * 0.5), Label19->y());
    Image24->move(w - Image24->width() - 128, Image24->y());
    Image25->move(w - Image25->width() - 128, Image25->y());
    Image26->move(w - Image26->width() - 64, Image26->y());
    Image16->move(w - Image26->width() - 64, Image16->y());
}

// --- chat input ---

void TForm1::Image18Click() {
    // The second press of a double click, or of two quick clicks, is neither a stop nor a
    // second message; only text typed since the send can go out this soon. (Escape still stops
    // at once.)
    const bool justSent = lastSend_.isValid() && lastSend_.elapsed() < kSendRepeatGuardMs;
    if (justSent && ((InferenceWrapper != nullptr && InferenceWrapper->IsRequestPending()) ||
                     Memo1->toPlainText().trimmed().isEmpty()))
        return;
    if (InferenceWrapper != nullptr && InferenceWrapper->IsRequestPending()) {
        StopReply();
        return;
    }
    SendInput();
}

void TForm1::StopReply() {
    if (InferenceWrapper == nullptr || !InferenceWrapper->IsRequestPending()) return;
    InferenceWrapper->StopReply();
}

void TForm1::ShowTurnRunning(bool running) {
    Image18->SetPainter(running ? Pictures::StopIcon : Pictures::SendIcon);
    for (QWidget* button : {static_cast<QWidget*>(Rectangle14), static_cast<QWidget*>(Image18)}) {
        button->setToolTip(running ? kStopName : kSendName);
        button->setAccessibleName(running ? kStopName : kSendName);
    }
}

void TForm1::ShowBubbleMenu(BubbleMemo* memo, const QPoint& at) {
    QMenu menu(this);
    QAction* copy = menu.addAction(QStringLiteral("コピー"));
    QAction* again = nullptr;
    // Only the newest reply can be asked again, and only between turns.
    if (memo == AssistantBubbles[0].Memo && InferenceWrapper != nullptr &&
        !InferenceWrapper->IsRequestPending() && InferenceWrapper->CanRegenerate()) {
        again = menu.addAction(QStringLiteral("もう一度"));
    }
    QAction* chosen = menu.exec(memo->mapToGlobal(at));
    if (chosen == nullptr) return;
    if (chosen == copy) CopyBubbleText(memo);
    if (chosen == again) RegenerateReply();
}

void TForm1::CopyBubbleText(BubbleMemo* memo) {
    // The line feed that closes every message is the bubble's, not the message's.
    QString text = memo->Text();
    if (text.endsWith(u'\n')) text.chop(1);
#ifdef _WIN32
    text.replace(u'\n', QStringLiteral("\r\n"));
#endif
    QGuiApplication::clipboard()->setText(text);
}

void TForm1::RegenerateReply() {
    if (InferenceWrapper == nullptr || !InferenceWrapper->Regenerate()) return;
    ShowTurnRunning(true);
    ChatScrollOffset = 8;
}

void TForm1::SendInput() {
    if (InferenceWrapper == nullptr) return;
    // A message sent while a reply streams would never be read: keep it in the box instead.
    if (InferenceWrapper->IsRequestPending()) {
        ShowHint(kTurnRunning);
        return;
    }
    QString text = Memo1->toPlainText();
    // A full conversation cannot take the message: it stays in the box, with the reason.
    if (!text.isEmpty() && InferenceWrapper->MessageCount + 2 > LLMInferenceWrapper::kConversationSize) {
        ShowHint(kConversationFull);
        return;
    }
    text.replace(u'\n', QStringLiteral("\r\n"));
    InferenceWrapper->HandOver(text);
    lastSend_.start();
    ShowTurnRunning(true);
    Memo1->setPlainText(QString());
    MemoClearTimer.Enable();
    ChatScrollOffset = 8;
}

bool TForm1::Memo1KeyDown(int key, Qt::KeyboardModifiers shift) {
    if ((shift & Qt::ShiftModifier) || (key != Qt::Key_Return && key != Qt::Key_Enter)) return false;
    // Enter that confirms an input method's composition is not a send.
    if (composing_) return false;
    if (Memo1->toPlainText().isEmpty()) return false;
    if (InferenceWrapper != nullptr && InferenceWrapper->IsRequestPending()) {
        ShowHint(kTurnRunning);
        return true;  // the typed text stays as it is, without a line break
    }
    SendInput();
    // Refused (the conversation is full): the text stays as it is, without a line break.
    if (InferenceWrapper != nullptr && !InferenceWrapper->IsRequestPending()) return true;
    Memo1->setPlainText(QString());
    return false;  // the box still takes the Enter; MemoClearTimer removes the line break
}

void TForm1::MemoClearTimerTimer() {
    MemoClearTimer.Disable();
    // Removes the line break the sending Enter left behind, but never text typed since.
    if (Memo1->toPlainText().trimmed().isEmpty()) Memo1->setPlainText(QString());
}

void TForm1::Image22Click() {
    StartNewChat();
}

void TForm1::StartNewChat() {
    if (InferenceWrapper == nullptr) return;
    // Resetting the buffer under a streaming reply would send its rest into an invisible entry.
    if (InferenceWrapper->IsRequestPending()) {
        ShowHint(kNewChatDuringTurn);
        return;
    }
    Timer6.Disable();
    LastRenderedText.clear();
    renderedVersion_ = ~quint64{0};
    InferenceWrapper->ClearConversation();
    ClearBubblesAndRelayout();
    InferenceWrapper->CurrentHistoryFile.clear();
    InferenceWrapper->LoadInitialPrompt();
    Timer6.Enable();
}

void TForm1::ShowHint(const QString& text) {
    // A hint given while the chat screen is not shown, or still fading in, waits until it is.
    if (TabControl1->currentIndex() != kChat || TabMovePhase != 0) {
        pendingHint_ = text;
        return;
    }
    HintLabel->setText(text);
    HintLabel->raise();
    HintLabel->show();
    HintTimer.start();
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (WindowEventFilter(watched, event)) return true;
    if (KeyboardEventFilter(watched, event)) return true;
    if (watched == Memo1) {
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            if (Memo1KeyDown(key->key(), key->modifiers())) return true;
        } else if (event->type() == QEvent::InputMethod) {
            composing_ = !static_cast<QInputMethodEvent*>(event)->preeditString().isEmpty();
        }
    } else if (watched == Rectangle10 && event->type() == QEvent::Wheel) {
        Rectangle10MouseWheel(static_cast<QWheelEvent*>(event)->angleDelta().y());
        return false;
    }
    return QWidget::eventFilter(watched, event);
}

// --- hand-off targets ---

void TForm1::MessageRefused(const QString& reason) {
    Q_UNUSED(reason);
    ShowHint(kConversationFull);
}

void TForm1::TurnFailed(const QString& hint) {
    ShowHint(hint);
}

void TForm1::SavingFailed(const QString& hint) {
    ShowHint(hint);
}
