// The debug log: entry format, the log file across runs, and the log window.
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QtTest>

#include "mainform/TLogger.h"
#include "worker/LogEntry.h"

// Checks the debug log from three sides: the text FormatLogEntry builds for one entry, the file a
// TLogger appends to, and the text shown in its Memo1. Qt Test runs the private slots as tests and
// feeds those with a _data partner row by row. Where a TLogger is built, its file path lies in a
// QTemporaryDir declared earlier, so the logger is destroyed before the folder is removed.
// LogLines is the reference copy: the window text and the file bytes are compared with its entries
// joined by LF.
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
        // A rounded time would read 9:5:4; the expected 9:5:3 shows that the 999 ms are cut off.
        QTest::newRow("milliseconds are not written")
            << QDateTime(QDate(2024, 5, 20), QTime(9, 5, 3, 999)) << "LLM"
            << "z"
            << "[2024/5/20 9:5:3][LLM]z";
        // The brackets stay when the category is empty, so an entry has the same two bracketed
        // parts in either case.
        QTest::newRow("empty category") << QDateTime(QDate(2024, 5, 20), QTime(9, 5, 3)) << ""
                                        << "t"
                                        << "[2024/5/20 9:5:3][]t";
        // CR LF and LF pass through as they came, so one entry may span several lines.
        QTest::newRow("multi-line text unchanged") << QDateTime(QDate(2024, 5, 20), QTime(9, 5, 3)) << "LLM"
                                                   << "a\r\nb\nこんにちは"
                                                   << "[2024/5/20 9:5:3][LLM]a\r\nb\nこんにちは";
    }

    void entryFormat() {
        QFETCH(QDateTime, when);
        QFETCH(QString, category);
        QFETCH(QString, text);
        QFETCH(QString, entry);
        // The time is an argument here, which lets the whole text be compared. AddLog takes no
        // time, so the tests below compare just the ends of entries.
        QCOMPARE(FormatLogEntry(when, category, text), entry);
    }

    // Entries of a later run are appended after those of an earlier one, as UTF-8 with LF only.
    void fileAppendsAcrossRuns() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("log.txt"));
        {
            // The block ends this logger's life before the second one is built on the same path,
            // which plays the part of a program restart.
            TLogger first(nullptr, path);
            first.AddLog(QStringLiteral("LLM"), QStringLiteral("one"));
            first.AddLog(QStringLiteral("LLM"), QStringLiteral("二\nlines"));
        }
        TLogger second(nullptr, path);
        second.AddLog(QStringLiteral("Mouse"), QStringLiteral("three"));

        // The second logger is still alive while the file is read, so its entry must have reached
        // the file by the time AddLog returned.
        QFile file(path);
        // Opened without QIODevice::Text, so no line ends are translated and the check for CR sees
        // the bytes on disk.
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
        // LogLines holds the entries of this object: one, although the file by now holds three.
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
        // The window is not shown at any point in this test, so all that follows also proves that
        // logging works while it is hidden.
        QVERIFY(!logger.isVisible());

        for (int i = 0; i < 300; ++i) logger.AddLog(QStringLiteral("LLM"), QStringLiteral("entry %1").arg(i));
        logger.AddLog(QStringLiteral("LLM"), QStringLiteral("last\nwith two lines"));
        // 300 numbered entries plus the last one: an entry with two lines is still one element of
        // LogLines.
        QCOMPARE(logger.LogLines.size(), 301);
        QVERIFY(logger.LogLines[0].endsWith(QLatin1String("entry 0")));
        QCOMPARE(logger.Memo1->toPlainText(), logger.LogLines.join(u'\n'));
        // characterCount includes the closing paragraph separator, so the end of the text is one
        // less: "abc" counts 4 and its end is position 3. The cursor has to stand there after the
        // last entry.
        QCOMPARE(logger.Memo1->textCursor().position(), logger.Memo1->document()->characterCount() - 1);
    }

    // The window's part of an entry: whole up to the bound, then cut with a marker that counts
    // what was left out; never half a surrogate pair.
    void windowText_data() {
        // The bound counts UTF-16 units, as QString does, so one emoji uses up two of it.
        const qsizetype max = TLogger::kMaxShownChars;
        QTest::addColumn<QString>("entry");
        QTest::addColumn<qsizetype>("shown");  // units of the entry kept
        // 17 units of time stamp, 5 of category and 1 of text make 23.
        QTest::newRow("short") << QStringLiteral("[2024/5/20 9:5:3][LLM]x") << qsizetype(23);
        QTest::newRow("exactly the bound") << QString(max, u'a') << max;
        QTest::newRow("one over") << QString(max + 1, u'a') << max;
        // The pair takes units max - 1 and max, counted from 0, so a cut at max would split it.
        // The cut moves back by one and 12 units are left out: the pair and ten b.
        QTest::newRow("pair across the cut")
            << QString(max - 1, u'a') + QStringLiteral("\U0001F600") + QString(10, u'b') << max - 1;
        QTest::newRow("pair just before the cut")
            << QString(max - 2, u'a') + QStringLiteral("\U0001F600") + QString(10, u'b') << max;
        // This row and the next hold together only for an even bound: after the x, pairs start at
        // odd offsets and the one at max - 1 straddles the cut; without it the cut falls between
        // two pairs.
        QTest::newRow("only pairs, odd offset")
            << u'x' + QStringLiteral("\U0001F600").repeated(max) << max - 1;
        QTest::newRow("only pairs, even offset") << QStringLiteral("\U0001F600").repeated(max) << max;
    }

    void windowText() {
        QFETCH(QString, entry);
        QFETCH(qsizetype, shown);
        const QString text = TLogger::WindowText(entry, QStringLiteral("log.txt"));
        QVERIFY(text.startsWith(entry.left(shown)));
        const QString rest = text.mid(shown);
        const qsizetype left = entry.size() - shown;
        // The marker has three forms: none when nothing was left out, the singular for one unit,
        // and the plural with the count.
        if (left == 0)
            QVERIFY(rest.isEmpty());
        else if (left == 1)
            QCOMPARE(rest, QStringLiteral(" \u2026 (1 more character in log.txt)"));
        else
            QCOMPARE(rest, QStringLiteral(" \u2026 (%1 more characters in log.txt)").arg(left));
        QVERIFY(QStringView(text).left(shown).isValidUtf16());
    }

    // A multi-megabyte entry: the window gets a bounded part, the file and LogLines all of it.
    void hugeEntry() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("log.txt"));
        TLogger logger(nullptr, path);
        logger.AddLog(QStringLiteral("LLM"), QStringLiteral("before"));
        // One repeat is 5 UTF-16 units and 11 UTF-8 bytes, so the text has about 5 million units
        // and 11 MB in the file.
        const QString text = QStringLiteral("SendGenerateRequest to Localhost ") +
                             QStringLiteral("ねこ\U0001F600a").repeated(1'000'000) + QStringLiteral("\nend");
        logger.AddLog(QStringLiteral("LLM"), text);
        logger.AddLog(QStringLiteral("LLM"), QStringLiteral("after"));

        QCOMPARE(logger.LogLines.size(), 3);
        QVERIFY(logger.LogLines[1].endsWith(text));
        // The extra 200 leaves room for the two short entries, the time stamps and the marker.
        QVERIFY(logger.Memo1->document()->characterCount() < TLogger::kMaxShownChars + 200);
        const QStringList shown = logger.Memo1->toPlainText().split(u'\n');
        // The line break before "end" lies past the bound, so the huge entry fills one window line
        // and the total is three.
        QCOMPARE(shown.size(), 3);
        QVERIFY(shown[1].contains(QStringLiteral("more characters in log.txt)")));
        QVERIFY(shown[2].endsWith(QLatin1String("after")));
        QCOMPARE(logger.Memo1->textCursor().position(), logger.Memo1->document()->characterCount() - 1);

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), logger.LogLines.join(u'\n').toUtf8() + '\n');
    }

    void unwritableFileStillRecords() {
        QTemporaryDir dir;
        // QFile does not create parent folders, so the log file cannot be opened here. The entry
        // must still reach LogLines and the window.
        TLogger logger(nullptr, dir.filePath(QStringLiteral("missing-folder/log.txt")));
        logger.AddLog(QStringLiteral("LLM"), QStringLiteral("kept"));
        QCOMPARE(logger.LogLines.size(), 1);
        QVERIFY(logger.Memo1->toPlainText().endsWith(QLatin1String("kept")));
    }
};

QTEST_MAIN(TestLogger)
#include "tst_logger.moc"
