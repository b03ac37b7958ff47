#pragma once

#include <QStringList>
#include <QWidget>

class QPlainTextEdit;

// The debug log window. Every entry goes to LogLines, to the log file and to the window, which
// follows the end of the log. The window is only shown in debug runs; entries are recorded
// either way. The window shows a long entry cut short (see WindowText); LogLines and the log
// file always hold the whole entry.
class TLogger : public QWidget {
    Q_OBJECT

public:
    explicit TLogger(QWidget* owner = nullptr, QString logFilePath = QStringLiteral("log.txt"));

    // Longest part of one entry the window shows, in UTF-16 units. Laying out text costs the GUI
    // thread about a microsecond a character, and more for a long line without breaks that has
    // to be wrapped, whether the window is shown or not: an entry of megabytes (a chat request
    // with a huge user prefix) would hold the application up for minutes.
    static constexpr qsizetype kMaxShownChars = 4096;

    // GUI thread only.
    void AddLog(const QString& category, const QString& text);

    // What the window shows of an entry: the entry itself when it has at most kMaxShownChars
    // units, otherwise its first kMaxShownChars units (one fewer when the cut would split a
    // surrogate pair) followed by " … (N more characters in <name of the log file>)".
    static QString WindowText(const QString& entry, const QString& logFilePath);

    QStringList LogLines;   // every entry since start, in call order
    QPlainTextEdit* Memo1;  // the log view

private:
    QString logFilePath_;
    bool fileFailureReported_ = false;
};

// The application's log window.
extern TLogger* Logger;
