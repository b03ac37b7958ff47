// The debug log: entry format, the log file across runs, and the log window.
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QtTest>

#include "mainform/TLogger.h"
#include "worker/LogEntry.h"

class TestLogger : public QObject {
    Q_OBJECT

private slots:
    void entryFormat_data() {
        QTest::addColumn<QDateTime>("when");
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("entry");
        QTest::newRow("no zero padding") << QDateTime(QDate(2024, 5, 20), QTime(9, 5, 3)) << "LLM"
                                         << "New Query Start"
                                         << "[2024/5/20 9:5:3][LLM]New Query Start";
        QTest::newRow("single digits everywhere") << QDateTime(QDate(2024, 1, 2), QTime(0, 0, 9)) << "Mouse"
                                                  << "x"
                                                  << "[2024/1/2 0:0:9][Mouse]x";
        QTest::newRow("two digits everywhere") << QDateTime(QDate(2025, 12, 31), QTime(23, 59, 58)) << "LLM"
                                               << "y"
                                               << "[2025/12/31 23:59:58][LLM]y";
        QTest::newRow("milliseconds are not written")
            << QDateTime(QDate(2024, 5, 20), QTime(9, 5, 3, 999)) << "LLM"
            << "z"
            << "[2024/5/20 9:5:3][LLM]z";
        QTest::newRow("empty category") << QDateTime(QDate(2024, 5, 20), QTime(9, 5, 3)) << ""
                                        << "t"
                                        << "[2024/5/20 9:5:3][]t";
        QTest::newRow("multi-line text unchanged") << QDateTime(QDate(2024, 5, 20), QTime(9, 5, 3)) << "LLM"
                                                   << "a\r\nb\nこんにちは"
                                                   << "[2024/5/20 9:5:3][LLM]a\r\nb\nこんにちは";
    }

    void entryFormat() {
        QFETCH(QDateTime, when);
        QFETCH(QString, category);
        QFETCH(QString, text);
        QFETCH(QString, entry);
        QCOMPARE(FormatLogEntry(when, category, text), entry);
    }

    // Entries of a later run are appended after those of an earlier one, as UTF-8 with LF only.
    void fileAppendsAcrossRuns() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("log.txt"));
        {
            TLogger first(nullptr, path);
            first.AddLog(QStringLiteral("LLM"), QStringLiteral("one"));
            first.AddLog(QStringLiteral("LLM"), QStringLiteral("二\nlines"));
        }
        TLogger second(nullptr, path);
        second.AddLog(QStringLiteral("Mouse"), QStringLiteral("three"));

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QVERIFY(!bytes.startsWith("\xEF\xBB\xBF"));
        QVERIFY(!bytes.contains('\r'));
        const QList<QByteArray> lines = bytes.split('\n');
        QCOMPARE(lines.size(), 5);  // four lines of text and the empty rest after the last LF
        QVERIFY(lines[0].endsWith("][LLM]one"));
        QVERIFY(lines[1].endsWith(QStringLiteral("][LLM]二").toUtf8()));
        QCOMPARE(lines[2], QByteArray("lines"));
        QVERIFY(lines[3].endsWith("][Mouse]three"));
        QVERIFY(lines[4].isEmpty());
        QCOMPARE(second.LogLines.size(), 1);
    }

    // Every entry is in the list, the file and the window, in call order, shown or not.
    void windowFollowsTheLog() {
        QTemporaryDir dir;
        TLogger logger(nullptr, dir.filePath(QStringLiteral("log.txt")));
        QCOMPARE(logger.windowTitle(), QStringLiteral("VELTO Frontend Debug"));
        QCOMPARE(logger.size(), QSize(787, 474));
        QCOMPARE(logger.Memo1->palette().color(QPalette::Text), QColor(0x7F, 0xFF, 0x00));
        QCOMPARE(logger.Memo1->palette().color(QPalette::Base), QColor(Qt::black));
        QVERIFY(!logger.isVisible());

        for (int i = 0; i < 300; ++i) logger.AddLog(QStringLiteral("LLM"), QStringLiteral("entry %1").arg(i));
        logger.AddLog(QStringLiteral("LLM"), QStringLiteral("last\nwith two lines"));
        QCOMPARE(logger.LogLines.size(), 301);
        QVERIFY(logger.LogLines[0].endsWith(QLatin1String("entry 0")));
        QCOMPARE(logger.Memo1->toPlainText(), logger.LogLines.join(u'\n'));
        QCOMPARE(logger.Memo1->textCursor().position(), logger.Memo1->document()->characterCount() - 1);
    }

    void unwritableFileStillRecords() {
        QTemporaryDir dir;
        TLogger logger(nullptr, dir.filePath(QStringLiteral("missing-folder/log.txt")));
        logger.AddLog(QStringLiteral("LLM"), QStringLiteral("kept"));
        QCOMPARE(logger.LogLines.size(), 1);
        QVERIFY(logger.Memo1->toPlainText().endsWith(QLatin1String("kept")));
    }
};

QTEST_MAIN(TestLogger)
#include "tst_logger.moc"
