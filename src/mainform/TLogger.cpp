#include "TLogger.h"

#include <QDateTime>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <QtDebug>

#include "worker/LogEntry.h"

TLogger* Logger = nullptr;

TLogger::TLogger(QWidget* owner, QString logFilePath)
    : QWidget(owner, Qt::Window), Memo1(new QPlainTextEdit(this)), logFilePath_(std::move(logFilePath)) {
    setWindowTitle(QStringLiteral("VELTO Frontend Debug"));
    resize(787, 474);
    setAutoFillBackground(true);
    QPalette windowPalette = palette();
    windowPalette.setColor(QPalette::Window, Qt::black);
    setPalette(windowPalette);

    Memo1->setObjectName(QStringLiteral("Memo1Style1"));
    Memo1->setReadOnly(true);
    Memo1->setUndoRedoEnabled(false);
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setFrameShape(QFrame::NoFrame);
    QFont font(QStringList{QStringLiteral("Noto Sans Mono CJK JP"), QStringLiteral("Noto Sans CJK JP"),
                           QStringLiteral("Noto Color Emoji")});
    font.setStyleHint(QFont::Monospace);
    font.setPointSize(10);
    Memo1->setFont(font);
    QPalette memoPalette = Memo1->palette();
    memoPalette.setColor(QPalette::Base, Qt::black);
    memoPalette.setColor(QPalette::Text, QColor(0x7F, 0xFF, 0x00));  // chartreuse
    memoPalette.setColor(QPalette::Highlight, QColor(0x3F, 0x7F, 0x00));
    memoPalette.setColor(QPalette::HighlightedText, Qt::white);
    Memo1->setPalette(memoPalette);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(Memo1);
}

void TLogger::AddLog(const QString& category, const QString& text) {
    const QString entry = FormatLogEntry(QDateTime::currentDateTime(), category, text);
    LogLines.append(entry);
    // A log file that cannot be written must not break the caller (a worker hand-off or a
    // start-up step): the entry still reaches the window, and the failure is reported once.
    if (!AppendLogFile(logFilePath_, entry).Ok() && !fileFailureReported_) {
        fileFailureReported_ = true;
        qWarning("Cannot append to the log file %s", qUtf8Printable(logFilePath_));
    }
    // The view grows by the new entry only, so entry 100,000 costs what entry 10 costs, and by
    // at most kMaxShownChars of it, so a huge entry costs what a long one costs.
    Memo1->appendPlainText(WindowText(entry, logFilePath_));
    Memo1->moveCursor(QTextCursor::End);
}

QString TLogger::WindowText(const QString& entry, const QString& logFilePath) {
    if (entry.size() <= kMaxShownChars) return entry;
    qsizetype cut = kMaxShownChars;
    if (entry.at(cut - 1).isHighSurrogate() && entry.at(cut).isLowSurrogate()) --cut;
    const qsizetype left = entry.size() - cut;
    return entry.left(cut) + QStringLiteral(" \u2026 (%1 more %2 in %3)")
                                 .arg(QString::number(left),
                                      left == 1 ? QStringLiteral("character") : QStringLiteral("characters"),
                                      QFileInfo(logFilePath).fileName());
}
