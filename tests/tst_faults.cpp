// The fault matrix: the real form against the stand-in in each of its fault modes, against no
// server at all, and model loads that fail. Whatever happens the turn ends, the window stays
// usable, the typed message is kept and saved, and the log says what happened.
#include <QListWidget>
#include <QPlainTextEdit>
#include <QtTest>

#include "mainform/TLogger.h"
#include "support/FormRig.h"

namespace {

QStringList Texts(const QStringList& entries) {
    QStringList out;
    for (const QString& e : entries) out << e.section(u']', 2);
    return out;
}

QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

class TestFaults : public QObject {
    Q_OBJECT

private slots:
    void chatTurns_data() {
        QTest::addColumn<QString>("fault");   // empty: normal; "none": no server
        QTest::addColumn<bool>("reply");      // a reply (or part of one) is in the buffer
        QTest::addColumn<QString>("logged");  // a log line that must appear
        const QString error = QStringLiteral("LLM Backend Engine Error: maybe not running?");
        const QString timeout = QStringLiteral("LLM Backend Engine Timeout");
        const QString received = QStringLiteral("Received from Localhost ");
        QTest::newRow("normal") << "" << true << received;
        QTest::newRow("no server") << "none" << false << error;
        QTest::newRow("no-preflight-answer") << "no-preflight-answer" << true << received;
        QTest::newRow("close-in-preflight") << "close-in-preflight" << false << error;
        QTest::newRow("http-500") << "http-500" << false << "SendGenerateRequest to Localhost";
        QTest::newRow("lowercase-role") << "lowercase-role" << false << "SendGenerateRequest to Localhost";
        QTest::newRow("long-line") << "long-line" << true << received;
        QTest::newRow("close-mid-reply") << "close-mid-reply" << true << received;
        QTest::newRow("never-finish") << "never-finish" << true << timeout;
        QTest::newRow("silent") << "silent" << false << timeout;
        QTest::newRow("garbage-lines") << "garbage-lines" << true << received;
        QTest::newRow("blank-after-data")
            << "blank-after-data" << false << "SendGenerateRequest to Localhost";
        QTest::newRow("no-chunked") << "no-chunked" << true << received;
    }

    void chatTurns() {
        QFETCH(QString, fault);
        QFETCH(bool, reply);
        QFETCH(QString, logged);
        std::unique_ptr<StandIn> server;
        quint16 port = 1;
        if (fault != u"none") {
            server = std::make_unique<StandIn>(
                QStringList{}, fault.isEmpty() ? QStringList{} : QStringList{"--fault", fault});
            QVERIFY(server->port != 0);
            port = server->port;
        }
        FormRig rig(port);
        rig.Create();
        TForm1& f = *rig.form;
        f.FirstTimeTimer.Disable();
        InferenceWrapper->ReadTimeoutMs = 300;
        InferenceWrapper->IdleLimitMs = 900;
        InferenceWrapper->CurrentStateFile = QStringLiteral("r.state");
        InferenceWrapper->CurrentHistoryLimit = -1;
        f.FirstTimeTimerTimer();  // starts the worker
        f.Timer6Timer();

        f.Memo1->setPlainText(QStringLiteral("障害テスト"));
        f.Image18Click();
        QVERIFY(InferenceWrapper->IsRequestPending());
        f.Memo1->setPlainText(QStringLiteral("次のメッセージ"));  // typed while the turn runs
        // Enter while the turn runs is refused and keeps the text (a click on the send button
        // would stop the reply instead).
        QTest::keyClick(f.Memo1, Qt::Key_Return);
        f.MemoClearTimerTimer();  // and not wiped by the clear timer
        QCOMPARE(f.Memo1->toPlainText(), QStringLiteral("次のメッセージ"));
        QTRY_VERIFY_WITH_TIMEOUT(!InferenceWrapper->IsRequestPending(), 15000);

        const QStringList log = Texts(Logger->LogLines);
        QVERIFY2(!log.filter(logged).isEmpty(), qPrintable(log.join(u'\n')));
        QCOMPARE(log.last(), QStringLiteral("LLM Query Processing Finished. :)"));
        QCOMPARE(InferenceWrapper->Conversation[0].content, QStringLiteral("障害テスト"));
        QCOMPARE(InferenceWrapper->MessageCount, reply ? 2 : 1);
        QCOMPARE(!InferenceWrapper->Conversation[1].content.isEmpty(), reply);

        // The message (and what arrived of the reply) is saved and listed.
        const QString file = rig.dir.filePath(QStringLiteral("assets/chathistory/r.state/") +
                                              InferenceWrapper->CurrentHistoryFile);
        const QByteArray saved = ReadAll(file);
        QVERIFY(saved.contains(QStringLiteral("障害テスト").toUtf8()));
        QCOMPARE(f.ListBox1->count(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(ShownText(f, true).startsWith(QStringLiteral("障害テスト")), 2000);

        // The window stays usable: the kept message goes out now.
        f.Image18Click();
        QVERIFY(InferenceWrapper->IsRequestPending());
        QTRY_VERIFY_WITH_TIMEOUT(!InferenceWrapper->IsRequestPending(), 15000);
        QCOMPARE(InferenceWrapper->Conversation[static_cast<size_t>(reply ? 2 : 1)].content,
                 QStringLiteral("次のメッセージ"));
        InferenceWrapper->Terminate();
        QVERIFY(InferenceWrapper->wait(3000));
    }

    // A failed model load never stops the start-up sequence: the chat screen opens anyway.
    void modelLoads_data() {
        QTest::addColumn<QString>("server");  // "missing-state": the server lacks b.state; "none"
        QTest::addColumn<int>("roles");
        QTest::newRow("state file missing on the server") << "missing-state" << 2;
        QTest::newRow("no server") << "none" << 0;
    }

    void modelLoads() {
        QFETCH(QString, server);
        QFETCH(int, roles);
        std::unique_ptr<StandIn> standIn;
        quint16 port = 1;
        if (server != u"none") {
            standIn = std::make_unique<StandIn>(QStringList{"m.st", "a.state"});
            port = standIn->port;
        }
        FormRig rig(port);
        InferenceWrapper->ServerProgram = QStringLiteral("backend/none");
        rig.Create();
        TForm1& f = *rig.form;
        f.FirstTimeTimer.Disable();
        InferenceWrapper->ReadTimeoutMs = 300;
        // Without a server the start-up load tries again for a while; a short while here.
        InferenceWrapper->LoadRetryLimitMs = 600;
        InferenceWrapper->LoadRetryPauseMs = 200;
        f.Memo5->setPlainText(QStringLiteral("A,m.st,a.state,-1\nB,m.st,b.state,6"));
        f.BackendProcessTimerTimer();  // server start fails: one box, the sequence goes on
        f.BackendProcessTimerTimer();  // the load
        QTRY_VERIFY_WITH_TIMEOUT(f.BackendProcessTimer.isActive(), 15000);
        QCOMPARE(f.BackendProcessTimer.Tag, int(TForm1::kOpenChatStep));
        QCOMPARE(InferenceWrapper->RoleCount, roles);
        QVERIFY(InferenceWrapper->CurrentStateId.isEmpty());
        f.BackendProcessTimerTimer();
        QCOMPARE(f.TabMovingTimer.Tag, TForm1::kChat);
        QCOMPARE(rig.dialogs.messages, QStringList{QStringLiteral("エラー|プロセスの作成に失敗しました")});
    }
};

QTEST_MAIN(TestFaults)
#include "tst_faults.moc"
