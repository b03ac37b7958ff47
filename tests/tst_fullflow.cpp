// The whole road on the real form, driven through its handlers: splash, notices, the download of
// two model files from a local HTTP server, the starting screen and the start-up sequence, the
// chat screen with a streamed reply in the bubbles, the conversation saved, listed, reopened,
// exported and deleted, and a role switch that changes the state id sent.
#include <QInputMethodEvent>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtTest>

#include "mainform/TDownloadThread.h"
#include "mainform/TLogger.h"
#include "support/FormRig.h"

namespace {

// Serves fixed files over HTTP/1.1 on its own thread (the download thread runs its own loop).
class FileServer {
public:
    explicit FileServer(QMap<QString, QByteArray> files) : files_(std::move(files)) {
        thread_.start();
        server_ = new QTcpServer;
        server_->moveToThread(&thread_);
        QMetaObject::invokeMethod(
            server_,
            [this] {
                server_->listen(QHostAddress::LocalHost, 0);
                QObject::connect(server_, &QTcpServer::newConnection, server_, [this] { Accept(); });
            },
            Qt::BlockingQueuedConnection);
    }
    ~FileServer() {
        QMetaObject::invokeMethod(
            server_, [this] { delete server_; }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }
    QString Url(const QString& name) const {
        return QStringLiteral("http://127.0.0.1:%1/%2").arg(server_->serverPort()).arg(name);
    }

private:
    void Accept() {
        while (QTcpSocket* socket = server_->nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                const QByteArray head = socket->readAll();
                const QString path = QString::fromLatin1(head.split(' ').value(1)).mid(1);
                const QByteArray body = files_.value(path);
                const QByteArray status = files_.contains(path) ? "200 OK" : "404 Not Found";
                socket->write("HTTP/1.1 " + status + "\r\nContent-Length: " +
                              QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
                socket->disconnectFromHost();
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    }
    QMap<QString, QByteArray> files_;
    QThread thread_;
    QTcpServer* server_ = nullptr;
};

void Switch(TForm1& f) {
    for (int i = 0; i < 3; ++i) f.TabMovingTimerTimer();
}

QString Text(const QString& entry) {
    return entry.section(u']', 2);
}

}  // namespace

class TestFullFlow : public QObject {
    Q_OBJECT

private slots:
    void wholeRoad() {
        StandIn server({"m.st", "a.state", "b.state"});
        QVERIFY(server.port != 0);
        FileServer files({{"m.st", QByteArray(200000, 'm')}, {"a.state", QByteArray(50000, 'a')}});
        FormRig rig(server.port);
        rig.Write(QStringLiteral("assets/model.ini"),
                  ("m.st," + files.Url("m.st") + "\r\na.state," + files.Url("a.state") + "\r\n").toUtf8());
        rig.Write(QStringLiteral("assets/role.ini"),
                  QStringLiteral("Aモード,m.st,a.state,-1\r\nBモード,m.st,b.state,4,Hi\r\n").toUtf8());
        rig.Write(QStringLiteral("backend/assets/models/b.state"), "present");
        rig.Write(QStringLiteral("backend/child_fixture"), QByteArray());
        QFile::remove(rig.dir.filePath(QStringLiteral("backend/child_fixture")));
        QVERIFY(QFile::copy(QStringLiteral(CHILD_FIXTURE_PATH),
                            rig.dir.filePath(QStringLiteral("backend/child_fixture"))));
        InferenceWrapper->ServerProgram = QStringLiteral("backend/child_fixture");
        rig.Create();
        TForm1& f = *rig.form;
        f.FirstTimeTimer.Disable();
        f.FirstTimeTimerTimer();  // the worker runs from here on
        f.DownloadTimer.Disable();

        // Splash -> notices -> download screen.
        QCOMPARE(f.TabControl1->currentIndex(), int(TForm1::kSplash));
        f.Image7Click();
        Switch(f);
        QCOMPARE(f.TabControl1->currentIndex(), int(TForm1::kNotices));
        f.Image9Click();
        QVERIFY(f.DownloadTimer.isActive());
        Switch(f);
        QCOMPARE(f.TabControl1->currentIndex(), int(TForm1::kDownload));
        QCOMPARE(f.ProgressBar1->maximum(), 2);

        // The controller, tick by tick, fetches both files in order.
        QList<int> progress;
        for (int ticks = 0;
             ticks < 60 && !(f.DownloadTimer.Tag == TForm1::kDownloadsDone && !f.DownloadTimer.isActive());
             ++ticks) {
            if (f.DownloadTimer.Tag == TForm1::kAwaitDownload && CurrentDownload != nullptr) {
                QTRY_VERIFY_WITH_TIMEOUT(CurrentDownload->Status.load() != 0, 10000);
            }
            const int tag = f.DownloadTimer.Tag;
            f.DownloadTimerTimer();
            if (tag == TForm1::kStartDownload) progress << f.ProgressBar1->value();
        }
        QCOMPARE(progress, (QList<int>{1, 2, 2}));  // the last tick asks for 3: the bar stays full
        QVERIFY(!f.Label10->isHidden() && !f.Image13->isHidden());
        QCOMPARE(QFileInfo(rig.dir.filePath(QStringLiteral("backend/assets/models/m.st"))).size(), 200000);
        QCOMPARE(QFileInfo(rig.dir.filePath(QStringLiteral("backend/assets/models/a.state"))).size(), 50000);

        // Starting screen and the start-up sequence.
        f.Image13Click();
        Switch(f);
        QCOMPARE(f.TabControl1->currentIndex(), int(TForm1::kStarting));
        QVERIFY(f.BackendProcessTimer.isActive());
        f.BackendProcessTimerTimer();
        QVERIFY(InferenceWrapper->ServerProcess != nullptr);
        f.BackendProcessTimerTimer();
        QTRY_VERIFY_WITH_TIMEOUT(
            f.BackendProcessTimer.isActive() && f.BackendProcessTimer.Tag == TForm1::kOpenChatStep, 10000);
        f.BackendProcessTimerTimer();
        Switch(f);
        QCOMPARE(f.TabControl1->currentIndex(), int(TForm1::kChat));
        QCOMPARE(f.Label19->text(), QStringLiteral("なりきり設定 - Aモード"));
        const QString idA = InferenceWrapper->Roles[0].StateId;
        const QString idB = InferenceWrapper->Roles[1].StateId;
        QVERIFY(!idA.isEmpty() && !idB.isEmpty() && idA != idB);
        QCOMPARE(InferenceWrapper->CurrentStateId, idA);

        // A message typed in Japanese and sent with Enter; the reply streams into a bubble.
        f.show();
        f.Memo1->setFocus();
        f.Memo1->clear();
        QInputMethodEvent typed;
        typed.setCommitString(QStringLiteral("こんにちは、調子はどう？"));
        QCoreApplication::sendEvent(f.Memo1, &typed);
        QTest::keyClick(f.Memo1, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(!InferenceWrapper->IsRequestPending(), 15000);
        const QString reply = InferenceWrapper->Conversation[1].content;
        QVERIFY(!reply.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(ShownText(f, false), reply + u'\n', 2000);
        QCOMPARE(ShownText(f, true), QStringLiteral("こんにちは、調子はどう？"));
        QVERIFY(!Logger->LogLines.filter(QStringLiteral("[LLM]LLM Query Processing Finished. :)")).isEmpty());

        // Saved and listed.
        QCOMPARE(f.ListBox1->count(), 1);
        QCOMPARE(f.ListBox1->item(0)->text(), QStringLiteral("こんにちは、調子はどう？"));
        const QString file = InferenceWrapper->CurrentHistoryFile;
        QVERIFY(QFileInfo(rig.dir.filePath(QStringLiteral("assets/chathistory/a.state/") + file)).isFile());

        // A new chat, then reopening the saved one from the list.
        f.Image22Click();
        QCOMPARE(InferenceWrapper->MessageCount, 0);
        f.ListBox1->setCurrentRow(0);
        QCOMPARE(InferenceWrapper->CurrentHistoryFile, file);
        QCOMPARE(InferenceWrapper->Conversation[1].content, reply);

        // Exported, then deleted.
        rig.dialogs.saveAnswer = rig.dir.filePath(QStringLiteral("export.txt"));
        f.MenuItem11Click();
        QVERIFY(QFile::exists(rig.dir.filePath(QStringLiteral("export.json"))));
        rig.dialogs.answer = true;
        f.MenuItem12Click();
        QCOMPARE(f.ListBox1->count(), 0);

        // Switching to role B sends B's state id with the next request.
        f.SelectRole(1);
        QCOMPARE(f.Label19->text(), QStringLiteral("なりきり設定 - Bモード"));
        f.Memo1->setPlainText(QStringLiteral("Bさん、こんにちは"));
        f.Image18Click();
        QTRY_VERIFY_WITH_TIMEOUT(!InferenceWrapper->IsRequestPending(), 15000);
        QString request;
        for (const QString& entry : Logger->LogLines) {
            if (Text(entry).startsWith(QLatin1String("SendGenerateRequest to Localhost POST /api/oai")))
                request = entry;
        }
        QVERIFY(request.contains(QStringLiteral("\"state\":\"%1\"").arg(idB)));
        QVERIFY(request.contains(QStringLiteral("Hi\\nBさん、こんにちは")));
        QVERIFY(rig.dialogs.messages.isEmpty());

        f.close();  // stops the server process and the worker
        QVERIFY(InferenceWrapper->wait(3000));
    }
};

QTEST_MAIN(TestFullFlow)
#include "tst_fullflow.moc"
