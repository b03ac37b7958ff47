// The chat screen: the chat view's handlers (the poll timer, the wheel and its glide, the
// developer screen's buttons), which hand their work to the ChatView; the input box; and the
// worker's hand-off targets.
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

}  // namespace

// --- chat view: the handlers hand their work to the ChatView ---

void TForm1::Button1Click() {
    InitChatBubbles();
}

void TForm1::InitChatBubbles() {
    Chat->CreatePools(Rectangle16, Memo2, Rectangle18, Memo3);
}

void TForm1::Button2Click() {
    Chat->Relayout(false);
}

void TForm1::Button3Click() {
    Chat->Relayout(true);
}

void TForm1::Button4Click() {
    Chat->ClearBubbles();
    Chat->Relayout(true);
}

// Three clearing passes in a row: the chat view is reset this way whenever the conversation
// or the room beside the side panels changes, so a pass that measured text wrapped for the
// old width is always followed by passes at the new one. (Text measurement here is
// immediate, so the later passes find nothing to move; they keep the reset the same on every
// platform.)
void TForm1::ClearBubblesAndRelayout() {
    for (int pass = 0; pass < 3; ++pass) Button4Click();
}

void TForm1::Timer6Timer() {
    if (!BubblePoolsReady()) {
        InitChatBubbles();
        Timer6.Tag = kPoolsReady;
        return;
    }
    ShowConversation();
}

void TForm1::ShowConversation() {
    if (InferenceWrapper != nullptr && BubblePoolsReady()) Chat->Poll(*InferenceWrapper);
}

// The reply's last piece is shown now rather than at the next poll: the turn's end logs the
// reply and writes the conversation file (a flush to disk) on this thread before that poll.
void TForm1::ReplyComplete() {
    ShowConversation();
}

void TForm1::Rectangle10MouseWheel(int wheelDelta) {
    Label18->setText(QString::number(wheelDelta));
    Chat->Wheel(wheelDelta);
}

void TForm1::MouseWheelTimerTimer() {
    Chat->GlideStep();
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
    if (Chat->ShowsNewestReply(memo) && InferenceWrapper != nullptr &&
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
    Chat->FollowAfterSend();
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
    Chat->FollowAfterSend();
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
    InferenceWrapper->ClearConversation();
    Chat->ScrollToNewest();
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
