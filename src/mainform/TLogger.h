#pragma once

#include <QStringList>
#include <QWidget>

class QPlainTextEdit;

// The debug log window. Every entry goes to LogLines, to the log file and to the window, which
// follows the end of the log. The window is only shown in debug runs; entries are recorded
// either way.
class TLogger : public QWidget {
    Q_OBJECT

public:
    explicit TLogger(QWidget* owner = nullptr, QString logFilePath = QStringLiteral("log.txt"));

    // GUI thread only.
    void AddLog(const QString& category, const QString& text);

    QStringList LogLines;   // every entry since start, in call order
    QPlainTextEdit* Memo1;  // the log view

private:
    QString logFilePath_;
    bool fileFailureReported_ = false;
};

// The application's log window.
extern TLogger* Logger;
