#include "TForm1.h"

#include <QCloseEvent>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QVBoxLayout>

#include "TLogger.h"
#include "worker/LLMInferenceWrapper.h"

TForm1::TForm1(QWidget* parent)
    : QWidget(parent),
      Memo1(new QPlainTextEdit(this)),
      ChatView(new QPlainTextEdit(this)),
      StatusLabel(new QLabel(this)) {
    setWindowTitle(QStringLiteral("VELTO"));
    resize(640, 720);

    ChatView->setReadOnly(true);
    Memo1->setPlainText(QStringLiteral("おはよ。元気？"));
    Memo1->setFixedHeight(90);
    Memo1->installEventFilter(this);
    StatusLabel->setText(QStringLiteral("Enter で送信 / Shift+Enter で改行"));

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(ChatView, 1);
    layout->addWidget(StatusLabel);
    layout->addWidget(Memo1);

    Logger = new TLogger(this);
    if (QFile::exists(QStringLiteral("debug.ini"))) Logger->show();

    InferenceWrapper->SetHost(this);
    // No role is selected on this page: send the whole conversation with each request.
    InferenceWrapper->CurrentHistoryLimit = -1;
    FirstTimeTimer.setInterval(500);
    FirstTimeTimer.setSingleShot(true);
    connect(&FirstTimeTimer, &QTimer::timeout, this, &TForm1::FirstTimeTimerTimer);
    FirstTimeTimer.start();
    Timer6.setInterval(20);
    connect(&Timer6, &QTimer::timeout, this, &TForm1::Timer6Timer);
    Timer6.start();
}

void TForm1::FirstTimeTimerTimer() {
    FirstTimeTimer.stop();
    InferenceWrapper->Start();
    AddLog(QStringLiteral("LLM"), QStringLiteral("LLMInferenceWrapper Thread Start"));
}

void TForm1::Timer6Timer() {
    const QString text = InferenceWrapper->ConversationText();
    if (text == shownText_) return;
    shownText_ = text;
    ChatView->setPlainText(text);
    ChatView->verticalScrollBar()->setValue(ChatView->verticalScrollBar()->maximum());
}

void TForm1::Image18Click() {
    // A message typed while a reply streams stays in the box until the turn has ended.
    if (InferenceWrapper->IsRequestPending()) {
        StatusLabel->setText(QStringLiteral("返信中です。終わってから送信してください。"));
        return;
    }
    QString text = Memo1->toPlainText();
    text.replace(u'\n', QStringLiteral("\r\n"));
    InferenceWrapper->HandOver(text);
    Memo1->clear();
    StatusLabel->setText(QStringLiteral("Enter で送信 / Shift+Enter で改行"));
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

void TForm1::closeEvent(QCloseEvent* event) {
    AddLog(QStringLiteral("LLM"), QStringLiteral("LLMInferenceWrapper Thread Terminate"));
    InferenceWrapper->Terminate();
    if (Logger != nullptr) Logger->close();
    event->accept();
}

void TForm1::SetCharacterAnimation(bool running) {
    StatusLabel->setText(running ? QStringLiteral("返信を待っています…")
                                 : QStringLiteral("Enter で送信 / Shift+Enter で改行"));
}

void TForm1::ArmVoiceTimer() {}

void TForm1::AddLog(const QString& category, const QString& text) { Logger->AddLog(category, text); }

void TForm1::FillHistoryList() {}

void TForm1::MessageRefused(const QString& reason) {
    Q_UNUSED(reason);
    StatusLabel->setText(QStringLiteral("会話がいっぱいです。新しいチャットを始めてください。"));
}
