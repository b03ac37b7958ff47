#pragma once

#include <QTimer>
#include <QWidget>

#include "worker/WorkerHost.h"

class QLabel;
class QPlainTextEdit;

// The main form. For now a plain chat page: the conversation as text, an input box and the
// log window; it hosts the worker's hand-offs.
class TForm1 : public QWidget, public WorkerHost {
    Q_OBJECT

public:
    explicit TForm1(QWidget* parent = nullptr);

    // WorkerHost
    void SetCharacterAnimation(bool running) override;
    void ArmVoiceTimer() override;
    void AddLog(const QString& category, const QString& text) override;
    void FillHistoryList() override;
    void MessageRefused(const QString& reason) override;

    void FirstTimeTimerTimer();
    void Timer6Timer();
    void Image18Click();  // send

    QPlainTextEdit* Memo1;      // chat input box
    QPlainTextEdit* ChatView;   // conversation text
    QLabel* StatusLabel;        // turn state and hints
    QTimer FirstTimeTimer;      // starts the worker once, 500 ms after start
    QTimer Timer6;              // polls the conversation text every 20 ms

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QString shownText_;
};
