// The main form: start-up, shutdown and screen switching, driven by calling the handlers.
#include <QGraphicsOpacityEffect>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPropertyAnimation>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <memory>

#include "mainform/TForm1.h"
#include "mainform/TLogger.h"
#include "support/FormRig.h"
#include "support/RecordingDialogs.h"
#include "worker/Files.h"
#include "worker/LLMInferenceWrapper.h"

// Each test builds its own FormRig, and with it a fresh folder and form. Most steps call the timer
// handlers directly, so the order is fixed and no real delay is needed; where a test waits, the
// event loop runs and the form's own timers can fire too.
class TestForm : public QObject {
    Q_OBJECT

private slots:
    void startUpWithoutDebugMarker() {
        FormRig rig;
        rig.Create();
        TForm1& f = *rig.form;
        // The form works with relative paths, so the current folder has to be the rig's. The
        // canonical path is used because the temporary folder may be reached through a symbolic
        // link.
        QCOMPARE(QDir::currentPath(), QDir(rig.dir.path()).canonicalPath());
        QVERIFY(Logger != nullptr);
        QVERIFY(!Logger->isVisible());
        QCOMPARE(f.TabControl1->currentIndex(), 0);
        QCOMPARE(f.TabControl1->count(), 7);
        QVERIFY(f.FirstTimeTimer.isActive());
        QCOMPARE(f.FirstTimeTimer.interval(), 500);
        QVERIFY(!f.TabMovingTimer.isActive());
        QCOMPARE(f.TabMovingTimer.Tag, -1);
        QCOMPARE(f.TabMovingTimer.interval(), 10);
        // No role list file: the built-in lines stay, and the log says so once.
        QCOMPARE(f.Memo5->toPlainText().split(u'\n'), TForm1::kDesignRoleLines);
        QCOMPARE(Logger->LogLines.size(), 1);
        QVERIFY(Logger->LogLines[0].contains(QLatin1String("assets/role.ini")));
        // The splash pictures start invisible and fade in.
        QVERIFY(f.Image1->Opacity() < 0.2 && f.Image2->Opacity() < 0.2 && f.Image3->Opacity() < 0.2);
        QTRY_VERIFY_WITH_TIMEOUT(f.Image1->Opacity() > 0.3, 3000);
        f.FirstTimeTimer.Disable();  // driven by hand below

        f.FirstTimeTimerTimer();
        QVERIFY(!f.FirstTimeTimer.isActive());
        QVERIFY(InferenceWrapper->isRunning());
        QVERIFY(rig.LogFile().endsWith(QStringLiteral("][LLM]LLM Thread Started.\n")));

        // Closing before any server was started stops nothing and shows nothing.
        f.close();
        QVERIFY(rig.dialogs.messages.isEmpty());
        QVERIFY(rig.LogFile().endsWith(QStringLiteral("][LLM]LLM Thread Terminated\n")));
        // The log line alone does not prove that the thread has ended; wait does, and the limit
        // turns a hang into a failure.
        QVERIFY(InferenceWrapper->wait(2000));
    }

    void startUpWithDebugMarkerAndRoleList() {
        FormRig rig;
        // The marker file is empty: its presence is enough to show the log window. Both files must
        // be written before Create, which is when the form looks for them.
        rig.Write(QStringLiteral("debug.ini"), QByteArray());
        // The encoder writes no byte order mark by default, so the two mark bytes are put in front
        // by hand.
        QStringEncoder utf16(QStringConverter::Utf16LE);
        rig.Write(QStringLiteral("assets/role.ini"),
                  "\xFF\xFE" +
                      QByteArray(utf16(QStringLiteral("A,m.st,a.state,-1\r\nB,m.st,b.state,6,Hello\r\n"))));
        rig.Create();
        QVERIFY(Logger->isVisible());
        // The CR LF pairs become single line feeds, and the one after the last role adds no empty
        // line.
        QCOMPARE(rig.form->Memo5->toPlainText(), QStringLiteral("A,m.st,a.state,-1\nB,m.st,b.state,6,Hello"));
        QVERIFY(Logger->LogLines.isEmpty());
    }

    void roleListEncodings_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QStringList>("lines");
        const QString text = QStringLiteral("デフォルト,m.st,a.state,-1");
        QStringEncoder le(QStringConverter::Utf16LE), be(QStringConverter::Utf16BE);
        // The byte order mark selects the decoding. The three rows that have one also go through
        // the three line ends in turn: CR LF, LF and CR.
        QTest::newRow("UTF-8 with BOM")
            << "\xEF\xBB\xBF" + text.toUtf8() + "\r\nB,m,b,2" << QStringList{text, "B,m,b,2"};
        QTest::newRow("UTF-16 LE") << "\xFF\xFE" + QByteArray(le(text + "\nx")) << QStringList{text, "x"};
        QTest::newRow("UTF-16 BE") << "\xFE\xFF" + QByteArray(be(text + "\rx")) << QStringList{text, "x"};
        // The bytes are plain ASCII, so the result is the same under the usual system code pages.
        QTest::newRow("no BOM: system code page")
            << QByteArray("a,b,c,1\rd,e,f,2\r\n") << QStringList{"a,b,c,1", "d,e,f,2"};
        // A line break ends a line and does not open another: "a\n\nb\n" gives three entries, not
        // four. By the same rule the empty file gives an empty list and not one empty entry.
        QTest::newRow("empty lines kept") << QByteArray("a\n\nb\n") << QStringList{"a", "", "b"};
        QTest::newRow("empty file") << QByteArray() << QStringList{};
    }

    void roleListEncodings() {
        QFETCH(QByteArray, bytes);
        QFETCH(QStringList, lines);
        QTemporaryDir dir;
        QFile f(dir.filePath(QStringLiteral("role.ini")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        // Closing flushes the buffered bytes, so the reader below sees the whole file.
        f.close();
        const Result<QStringList> read = Files::ReadTextListFile(f.fileName());
        QVERIFY(read.Ok());
        QCOMPARE(*read, lines);
        const Result<QStringList> missing = Files::ReadTextListFile(dir.filePath(QStringLiteral("none.ini")));
        QVERIFY(!missing.Ok());
        QVERIFY(missing.Error().contains(QStringLiteral("none.ini")));
    }

    // One switch: fade out, change the page, fade in, end.
    void tabSwitchSequence() {
        FormRig rig;
        rig.Create();
        TForm1& f = *rig.form;
        // The click only stores the target page in Tag and enables the timer; the page changes on
        // the second tick.
        f.Image7Click();
        QCOMPARE(f.TabMovingTimer.Tag, int(TForm1::kNotices));
        QVERIFY(f.TabMovingTimer.isActive());

        f.TabMovingTimerTimer();
        QCOMPARE(f.TabMovePhase, 1);
        QCOMPARE(rig.CurrentPage(), 0);
        // The fade lasts 1000 ms, so the next tick comes 100 ms after its end and the page changes
        // only when the old one is dimmed.
        QCOMPARE(f.TabMovingTimer.interval(), 1100);
        QVERIFY(f.TabMovingTimer.isActive());
        QCOMPARE(rig.LastFade()->startValue().toReal(), 1.0);
        QCOMPARE(rig.LastFade()->endValue().toReal(), 0.1);
        QCOMPARE(rig.LastFade()->duration(), 1000);

        f.TabMovingTimerTimer();
        QCOMPARE(f.TabMovePhase, 2);
        QCOMPARE(rig.CurrentPage(), 1);
        QCOMPARE(rig.LastFade()->startValue().toReal(), 0.1);
        QCOMPARE(rig.LastFade()->endValue().toReal(), 1.0);
        QVERIFY(f.TabMovingTimer.isActive());

        f.TabMovingTimerTimer();
        QCOMPARE(f.TabMovePhase, 0);
        // The short interval must be restored at the end, or the next click would wait 1100 ms
        // before its fade begins.
        QCOMPARE(f.TabMovingTimer.interval(), 10);
        QVERIFY(!f.TabMovingTimer.isActive());
        // The calls above ran without the event loop, so the fade-in has yet to play; this wait
        // lets it reach full opacity.
        QTRY_COMPARE_WITH_TIMEOUT(f.TabControl1Opacity->opacity(), 1.0, 3000);

        f.Image8Click();
        QCOMPARE(f.TabMovingTimer.Tag, int(TForm1::kSplash));
        for (int i = 0; i < 3; ++i) f.TabMovingTimerTimer();
        QCOMPARE(rig.CurrentPage(), 0);
    }

    void tabSwitchRequests_data() {
        QTest::addColumn<int>("secondTagDuringPhase");  // phase at which a second request is made
        QTest::addColumn<int>("secondTag");
        QTest::addColumn<int>("finalPage");
        // Tag is read when the page changes, on the second tick, so a new target set in phase 1
        // replaces the old one without an extra switch.
        QTest::newRow("redirect during the fade-out")
            << 1 << int(TForm1::kStarting) << int(TForm1::kStarting);
        // In phase 2 the page has already changed, and the third tick just ends the switch and
        // stops the timer, so the new target is not acted on.
        QTest::newRow("request during the fade-in is lost")
            << 2 << int(TForm1::kSplash) << int(TForm1::kNotices);
        QTest::newRow("same page again during the fade-out")
            << 1 << int(TForm1::kNotices) << int(TForm1::kNotices);
    }

    void tabSwitchRequests() {
        QFETCH(int, secondTagDuringPhase);
        QFETCH(int, secondTag);
        QFETCH(int, finalPage);
        FormRig rig;
        rig.Create();
        TForm1& f = *rig.form;
        f.Image7Click();
        for (int tick = 0; tick < 3; ++tick) {
            f.TabMovingTimerTimer();
            // The second request comes right after the tick that entered the phase. For phase 1
            // that leaves the page change still to come; for phase 2 only the closing tick is
            // left.
            if (f.TabMovePhase == secondTagDuringPhase) {
                f.TabMovingTimer.Tag = secondTag;
                f.TabMovingTimer.Enable();
            }
        }
        QCOMPARE(f.TabMovePhase, 0);
        QVERIFY(!f.TabMovingTimer.isActive());
        QCOMPARE(rig.CurrentPage(), finalPage);
    }

    // Clicking the arrow again while a switch runs neither restarts the timer nor adds a switch.
    void repeatedClicksGiveOneSwitch() {
        FormRig rig;
        rig.Create();
        TForm1& f = *rig.form;
        f.Image7Click();
        f.TabMovingTimerTimer();
        QTest::qWait(300);
        // After a wait of 300 ms about 800 of the 1100 ms remain. A click that restarted the timer
        // would push the value back up, which the comparison after the two clicks would show.
        const int remaining = f.TabMovingTimer.remainingTime();
        QVERIFY(remaining < 1000);
        f.Image7Click();
        f.Image7Click();
        QVERIFY(f.TabMovingTimer.remainingTime() <= remaining);
        QTRY_COMPARE_WITH_TIMEOUT(f.TabMovePhase, 0, 5000);
        QCOMPARE(rig.CurrentPage(), 1);
        QVERIFY(!f.TabMovingTimer.isActive());
    }

    // The load runs off the GUI thread: the window keeps processing events meanwhile, and the
    // roles and the current state id arrive through hand-offs.
    void button7LoadsWithoutFreezing() {
        StandIn server({"m.st", "a.state", "b.state"});
        QVERIFY(server.port != 0);
        FormRig rig(server.port);
        rig.Create();
        TForm1& f = *rig.form;
        // The waits below run the event loop, so the start-up timer is stopped to keep its handler
        // from running in the middle of the load.
        f.FirstTimeTimer.Disable();
        // The third line has only two fields and gives no role, hence the count of 2 below.
        f.Memo5->setPlainText(QStringLiteral("A,m.st,a.state,-1\nB,m.st,b.state,6,Hello\nC,m.st"));
        int finished = 0;
        f.OnModelLoadFinished = [&] { ++finished; };
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        // The ticker runs on the GUI thread and counts only while events are processed. At 20 ms,
        // a pause of 1 s leaves room for about 50 ticks; asking for 30 allows for a slow machine.
        ticker.start(20);

        f.Button7Click();
        QVERIFY(f.ModelLoadRunning());
        f.Button7Click();  // ignored while a load runs
        QTRY_VERIFY_WITH_TIMEOUT(!f.ModelLoadRunning(), 10000);
        // A count of one also shows that the second click did not queue another load.
        QCOMPARE(finished, 1);
        QVERIFY2(ticks >= 30, "the GUI thread was blocked during the load");  // the load pauses 1 s
        QCOMPARE(InferenceWrapper->RoleCount, 2);
        const QString idA = InferenceWrapper->Roles[0].StateId;
        QVERIFY(QUuid::fromString(idA).version() == QUuid::Random);
        QVERIFY(!InferenceWrapper->Roles[1].StateId.isEmpty() && InferenceWrapper->Roles[1].StateId != idA);
        QCOMPARE(InferenceWrapper->CurrentStateId, idA);
        // The load adds the line feed to the prefix from the role list, so that the prefix stands
        // on its own line before the user's message.
        QCOMPARE(InferenceWrapper->Roles[1].UserPrefix, QStringLiteral("Hello\n"));
        QVERIFY(Logger->LogLines.filter(QStringLiteral("[LLM]Set UUID state[")).size() == 2);
        QVERIFY(rig.dialogs.messages.isEmpty());
    }

    // The start and stop buttons reach the server process layer; closing stops the server.
    void serverButtons() {
        FormRig rig;
        QDir(rig.dir.path()).mkpath(QStringLiteral("backend"));
        const QString program = rig.dir.filePath(QStringLiteral("backend/child_fixture"));
        // QFile::copy keeps the file permissions, so the copy can still be executed. It lies in
        // the rig's own folder, where its marker file is looked for below.
        QVERIFY(QFile::copy(QStringLiteral(CHILD_FIXTURE_PATH), program));
        InferenceWrapper->ServerProgram = program;
        rig.Create();
        TForm1& f = *rig.form;
        f.Button8Click();  // nothing started yet: no box
        QVERIFY(rig.dialogs.messages.isEmpty());
        f.Button6Click();
        QVERIFY(InferenceWrapper->ServerProcess != nullptr);
        // Waits until the child has really run; stopping it straight after the start could end it
        // before it had done anything.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(rig.dir.filePath(QStringLiteral("backend/started.txt"))),
                                 5000);
        f.Button8Click();
        QVERIFY(rig.dialogs.messages.isEmpty());
        // The process handle from the first start is still known, so stopping again is a failure
        // and shows a box, unlike the click before any start.
        f.Button8Click();  // already ended
        QCOMPARE(rig.dialogs.messages, QStringList{QStringLiteral("エラー|プロセスの終了に失敗しました")});

        InferenceWrapper->ServerProgram = rig.dir.filePath(QStringLiteral("backend/missing"));
        f.Button6Click();
        QCOMPARE(rig.dialogs.messages.last(), QStringLiteral("エラー|プロセスの作成に失敗しました"));
    }
};

// The form is made of widgets, so this test needs the full application object, not the core one.
QTEST_MAIN(TestForm)
#include "tst_form.moc"
