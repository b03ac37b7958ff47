// The chat screen (for now the conversation as text and the input box) and the worker's
// hand-off targets.
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>

#include "TForm1.h"
#include "worker/LLMInferenceWrapper.h"

namespace {
const QString kInputHint = QStringLiteral("Enter で送信 / Shift+Enter で改行");
}

void TForm1::Timer6Timer() {
    if (InferenceWrapper == nullptr) return;
    const QString text = InferenceWrapper->ConversationText();
    if (text == shownText_) return;
    shownText_ = text;
    ChatView->setPlainText(text);
    ChatView->verticalScrollBar()->setValue(ChatView->verticalScrollBar()->maximum());
}

void TForm1::Image18Click() {
    if (InferenceWrapper == nullptr) return;
    // A message typed while a reply streams stays in the box until the turn has ended.
    if (InferenceWrapper->IsRequestPending()) {
        StatusLabel->setText(QStringLiteral("返信中です。終わってから送信してください。"));
        return;
    }
    QString text = Memo1->toPlainText();
    text.replace(u'\n', QStringLiteral("\r\n"));
    InferenceWrapper->HandOver(text);
    Memo1->clear();
    StatusLabel->setText(kInputHint);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (watched == Memo1 && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        if (enter && !(key->modifiers() & Qt::ShiftModifier)) {
            Image18Click();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TForm1::SetCharacterAnimation(bool running) {
    StatusLabel->setText(running ? QStringLiteral("返信を待っています…") : kInputHint);
}

void TForm1::ArmVoiceTimer() {}

void TForm1::FillHistoryList() {}

void TForm1::MessageRefused(const QString& reason) {
    Q_UNUSED(reason);
    StatusLabel->setText(QStringLiteral("会話がいっぱいです。新しいチャットを始めてください。"));
}
