// Roles, the side panels and the history list, the model-file check and the server start-up
// sequence, driven through the real form's handlers.
#include <QListWidget>
#include <QPlainTextEdit>
#include <QtTest>

#include "mainform/TLogger.h"
#include "support/FormRig.h"

namespace {

// Fills slot i of the wrapper's role table directly, so a test needs no model load. RoleCount only
// ever grows: setting slot 2 after slots 0 and 1 makes it 3, and rewriting slot 0 leaves it alone.
// The state id is derived from the name ("B" gives "id-B"), which lets a test tell which role was
// taken. The index must lie within Roles, as it isn't checked.
void SetRole(int i, const QString& name, const QString& stateFile, int limit, const QString& prefix = {}) {
    RoleEntry& r = InferenceWrapper->Roles[static_cast<size_t>(i)];
    r.DisplayName = name;
    r.ModelFile = QStringLiteral("m.st");
    r.StateFile = stateFile;
    r.StateId = QStringLiteral("id-") + name;
    r.HistoryLimit = limit;
    r.UserPrefix = prefix;
    InferenceWrapper->RoleCount = std::max(InferenceWrapper->RoleCount, i + 1);
}

// Builds a history index with one entry per title, numbered from N1 in the order given. The first
// arg() replaces every %1 (date, number and file name) and the second puts in the title, so "B" in
// second place becomes N2 with N2_history.json. Titles go in unescaped and must hold no quotes or
// backslashes. The fixed 0 before the day keeps dates well formed up to nine titles.
QByteArray Index(const QStringList& titles) {
    QByteArray out = "{\"ChatHistories\":[";
    for (int i = 0; i < titles.size(); ++i) {
        if (i) out += ',';
        out +=
            QStringLiteral(
                R"({"Date":"2026/01/0%1 10:00","Number":"N%1","Title":"%2","HistoryJsonFileName":"N%1_history.json"})")
                .arg(i + 1)
                .arg(titles[i])
                .toUtf8();
    }
    return out + "]}";
}

// Gives a two-message conversation, the text and then "re " plus the text, so a test can tell from
// the first message which file was opened. The text isn't JSON-escaped. The export test compares
// these bytes exactly, so a change of spacing here changes what it expects too.
QByteArray Conversation(const QString& text) {
    return QStringLiteral(
               R"({"ChatHistory":[{"role":"user","content":"%1","view":"true"},{"role":"assistant","content":"re %1","view":"true"}]})")
        .arg(text)
        .toUtf8();
}

QColor LabelColor(const QLabel* label) {
    return label->palette().color(QPalette::WindowText);
}

}  // namespace

// Each test builds its own FormRig, writes the files it needs before Create(), then calls the
// form's handlers directly instead of sending mouse events. Results are read back from the
// widgets, from the global InferenceWrapper and from the answers and messages recorded in
// rig.dialogs. A slot whose name ends in _data supplies the rows for the test of the same name,
// which Qt Test runs once per row.
class TestPanels : public QObject {
    Q_OBJECT

private slots:
    void roleLabels_data() {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("labels");
        QTest::newRow("prefix and limit")
            << QStringList{"A,m.st,a.state,-1", "B,m.st,b.state,6,Hello"} << QStringList{"A", "B"};
        QTest::newRow("seven lines, five labels")
            << QStringList{"1,m,a,1", "2,m,a,1", "3,m,a,1", "4,m,a,1", "5,m,a,1", "6,m,a,1", "7,m,a,1"}
            << QStringList{"1", "2", "3", "4", "5"};
        QTest::newRow("two-field line counts for labels")
            << QStringList{"A,m.st", "B,m.st,b.state,-1"} << QStringList{"A", "B"};
        // An empty fourth field counts no more than a missing one: neither form yields a label,
        // although the shorter two-field line in the row above does.
        QTest::newRow("three fields, with and without trailing comma")
            << QStringList{"C,m.st,c.state", "C,m.st,c.state,"} << QStringList{};
        QTest::newRow("design-time lines") << TForm1::kDesignRoleLines << QStringList{};
    }

    void roleLabels() {
        QFETCH(QStringList, lines);
        QFETCH(QStringList, labels);
        FormRig rig;
        rig.Create();
        TForm1& f = *rig.form;
        f.Memo5->setPlainText(lines.join(u'\n'));
        f.Button5Click();
        // Only the first five names are compared, so this holds whether or not RoleNames keeps
        // entries beyond the labels.
        QCOMPARE(f.RoleNames.mid(0, 5), labels);
        for (int i = 0; i < 5; ++i) {
            // isHidden() is used because isVisible() is also false when a parent window isn't
            // shown, which would say nothing about the label itself.
            QCOMPARE(!f.RoleLabel[i]->isHidden(), i < labels.size());
            if (i < labels.size()) QCOMPARE(f.RoleLabel[i]->text(), labels[i]);
        }
    }

    void selectRole() {
        FormRig rig;
        rig.Write(QStringLiteral("assets/chathistory/b.state/HistoryList.json"), Index({"前の話"}));
        rig.Write(QStringLiteral("assets/initialprompt/b.state.json"),
                  R"({"InitialChat":[{"role":"user","content":"設定","view":"false"}]})");
        rig.Create();
        TForm1& f = *rig.form;
        f.Memo5->setPlainText(QStringLiteral("A,m.st,a.state,-1\nB,m.st,b.state,6,Hello"));
        f.Button5Click();
        // Button5Click gave the labels their names from the memo; the role table that SelectRole
        // reads is filled separately here, with the same two roles.
        SetRole(0, "A", "a.state", -1);
        SetRole(1, "B", "b.state", 6, "Hello\n");
        f.SelectRole(1);
        QCOMPARE(f.Label19->text(), QStringLiteral("なりきり設定 - B"));
        // The value is read as ARGB, so this is opaque yellow, the mark of the selected role; the
        // others are white.
        QCOMPARE(LabelColor(f.RoleLabel[1]), QColor(0xFFFFFF00));
        QCOMPARE(LabelColor(f.RoleLabel[0]), QColor(Qt::white));
        QCOMPARE(InferenceWrapper->CurrentStateId, QStringLiteral("id-B"));
        QCOMPARE(InferenceWrapper->CurrentHistoryLimit, 6);
        QCOMPARE(InferenceWrapper->CurrentUserPrefix, QStringLiteral("Hello\n"));
        QCOMPARE(f.ListBox1->count(), 1);
        QCOMPARE(f.ListBox1->item(0)->text(), QStringLiteral("前の話"));
        QCOMPARE(InferenceWrapper->MessageCount, 1);  // B's initial prompt
        QVERIFY(InferenceWrapper->Conversation[0].initial);
        // The initial prompt alone is not a saved conversation, so no history file is attached
        // yet.
        QVERIFY(InferenceWrapper->CurrentHistoryFile.isEmpty());

        // A slot without a role keeps the current role but still recolours and starts anew.
        f.SelectRole(3);
        QCOMPARE(InferenceWrapper->CurrentStateId, QStringLiteral("id-B"));
        QCOMPARE(f.Label19->text(), QStringLiteral("なりきり設定 - B"));
        QCOMPARE(LabelColor(f.RoleLabel[3]), QColor(0xFFFFFF00));
        QCOMPARE(LabelColor(f.RoleLabel[1]), QColor(Qt::white));

        // A state file name that would leave the history folder is refused.
        SetRole(2, "Evil", "../evil", -1);
        f.SelectRole(2);
        QCOMPARE(InferenceWrapper->CurrentStateFile, QStringLiteral("b.state"));
        QVERIFY(Logger->LogLines.last().contains(QLatin1String("Role refused")));

        // During a turn, switching is refused.
        InferenceWrapper->RequestPending.store(true);
        f.SelectRole(0);
        QCOMPARE(InferenceWrapper->CurrentStateFile, QStringLiteral("b.state"));
        // Cleared again so that the rig is torn down with no turn marked as pending.
        InferenceWrapper->RequestPending.store(false);
    }

    void historyListPickDeleteExport() {
        FormRig rig;
        rig.Write(QStringLiteral("assets/chathistory/r.state/HistoryList.json"), Index({"A", "B", "C"}));
        for (int i = 1; i <= 3; ++i) {
            // File N1 holds "A", N2 "B" and N3 "C", matching the index titles, so the opened
            // content can be checked against the row picked.
            rig.Write(QStringLiteral("assets/chathistory/r.state/N%1_history.json").arg(i),
                      Conversation(QString(QChar(u'A' + i - 1))));
        }
        rig.Create();
        TForm1& f = *rig.form;
        f.Timer6Timer();
        SetRole(0, "R", "r.state", -1);
        f.SelectRole(0);
        QCOMPARE(f.ListBox1->count(), 3);
        // The list shows the index in reverse: the last entry, C (N3), is row 0 and the first, A
        // (N1), is row 2.
        QCOMPARE(f.ListBox1->item(0)->text(), QStringLiteral("C"));
        QCOMPARE(f.ListBox1->item(2)->text(), QStringLiteral("A"));
        // No row may be selected after filling. QListWidget signals a change of row only when the
        // row differs, so a preselected row 0 would make the pick below do nothing.
        QCOMPARE(f.ListBox1->currentRow(), -1);

        f.ListBox1->setCurrentRow(0);  // reopens C
        QCOMPARE(InferenceWrapper->CurrentHistoryFile, QStringLiteral("N3_history.json"));
        QCOMPARE(InferenceWrapper->Conversation[0].content, QStringLiteral("C"));
        QCOMPARE(InferenceWrapper->MessageCount, 2);

        // Export the current conversation to notes.txt: notes.json with BOM and CR LF.
        rig.dialogs.saveAnswer = rig.dir.filePath(QStringLiteral("out/notes.txt"));
        // The target folder has to exist first; the export to "missing" further down shows that it
        // isn't created on demand.
        QDir(rig.dir.path()).mkpath(QStringLiteral("out"));
        f.MenuItem11Click();
        QCOMPARE(rig.dialogs.saveDialogs,
                 QStringList{QStringLiteral("Jsonファイルを保存する|JSONファイル|*.json")});
        QFile exported(rig.dir.filePath(QStringLiteral("out/notes.json")));
        QVERIFY(exported.open(QIODevice::ReadOnly));
        // The stored file has no line end, so the expected export is the three mark bytes, the
        // unchanged JSON and one added CR LF.
        QCOMPARE(exported.readAll(), "\xEF\xBB\xBF" + Conversation("C") + "\r\n");
        QVERIFY(!QFile::exists(rig.dir.filePath(QStringLiteral("out/notes.txt"))));
        // An export to a folder that does not exist fails visibly and writes nothing.
        rig.dialogs.saveAnswer = rig.dir.filePath(QStringLiteral("missing/x.json"));
        f.MenuItem11Click();
        QCOMPARE(rig.dialogs.messages.size(), 1);
        QVERIFY(rig.dialogs.messages[0].contains(QLatin1String("An error occurred: ")));
        // A conversation file that cannot be read as text is reported, and no export is
        // written (not a file holding only the byte-order mark, with nothing said).
        rig.Write(QStringLiteral("assets/chathistory/r.state/N3_history.json"),
                  "{\"ChatHistory\":\"\xFF\xFE\"}");
        rig.dialogs.saveAnswer = rig.dir.filePath(QStringLiteral("out/unreadable.json"));
        f.MenuItem11Click();
        QCOMPARE(rig.dialogs.messages.size(), 2);
        QVERIFY2(rig.dialogs.messages[1].contains(QLatin1String("An error occurred: cannot read ")) &&
                     rig.dialogs.messages[1].contains(QLatin1String("N3_history.json (not UTF-8 text)")),
                 qPrintable(rig.dialogs.messages[1]));
        QVERIFY(!QFile::exists(rig.dialogs.saveAnswer));

        // Delete B (row 1): No keeps it, Yes removes it from the list and the index, and moves
        // its file into deleted/.
        f.ListBox1->setCurrentRow(1);
        rig.dialogs.answer = false;
        f.MenuItem12Click();
        // The recorded question has the form title|text. It is compared after the first click
        // only, because the second click asks again.
        QCOMPARE(rig.dialogs.questions, QStringList{QStringLiteral("確認|削除を実行しますか？")});
        QCOMPARE(f.ListBox1->count(), 3);
        rig.dialogs.answer = true;
        f.MenuItem12Click();
        QCOMPARE(f.ListBox1->count(), 2);
        QCOMPARE(f.ListBox1->item(0)->text(), QStringLiteral("C"));
        QCOMPARE(f.ListBox1->item(1)->text(), QStringLiteral("A"));
        QVERIFY(
            !QFile::exists(rig.dir.filePath(QStringLiteral("assets/chathistory/r.state/N2_history.json"))));
        QVERIFY(QFile::exists(
            rig.dir.filePath(QStringLiteral("assets/chathistory/r.state/deleted/N2_history.json"))));
        QVERIFY(InferenceWrapper->CurrentHistoryFile.isEmpty());
        QCOMPARE(InferenceWrapper->MessageCount, 0);

        // Picking the same row again after a rebuild reopens it.
        f.ListBox1->setCurrentRow(0);
        // Only the file name is compared here: N3 was overwritten above with bytes that aren't
        // valid text, so its messages can't be expected.
        QCOMPARE(InferenceWrapper->CurrentHistoryFile, QStringLiteral("N3_history.json"));
    }

    void panelsToggle() {
        FormRig rig;
        rig.Create();
        TForm1& f = *rig.form;
        f.Timer6Timer();
        SetConversation({{true, QStringLiteral("hello")}});
        // The second tick runs after the conversation is set, and the bubble is looked up only
        // then.
        f.Timer6Timer();
        const ChatBubble bubble = ShownBubble(f, true);
        // With both panels closed, 16 is the bubble's left margin. The later checks add the width
        // of the panel in effect: 201 + 16 = 217 for the role panel, 196 + 16 = 212 for the
        // history panel alone.
        QCOMPARE(bubble.Rect->x(), 16);

        f.Image16Click();  // open: on top, and the bubbles make room at once
        QCOMPARE(f.Image16->Tag, int(TForm1::kPanelOpen));
        QVERIFY(!f.Rectangle19->isHidden());
        QCOMPARE(bubble.Rect->x(), 201 + 16);
        f.Image26Click();  // both open side by side
        QVERIFY(!f.Rectangle20->isHidden());
        QCOMPARE(f.Rectangle20->x(), 201);

        f.Image23Click();  // close the role panel: the layout uses the history panel's width
        QCOMPARE(f.Image16->Tag, int(TForm1::kPanelClosed));
        QVERIFY(f.Rectangle19->isHidden());
        QCOMPARE(bubble.Rect->x(), 196 + 16);
        f.Image28Click();
        QCOMPARE(bubble.Rect->x(), 16);

        f.Image26MouseEnter();
        f.Image26MouseLeave();
        // The fade needs a running event loop, which the QTRY macro provides while it polls; a
        // plain compare would look too early.
        QTRY_COMPARE_WITH_TIMEOUT(f.Image24->Opacity(), 0.0, 2000);
    }

    void modelCheck_data() {
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<int>("target");
        QTest::addColumn<QStringList>("names");
        // CR LF line ends and an empty field after a trailing comma are both accepted, and neither
        // ends up in the names.
        QTest::newRow("all present") << QByteArray("a.st,http://h/a\r\nb.state,http://h/b,\r\n")
                                     << QStringList{"a.st", "b.state"} << int(TForm1::kStarting)
                                     << QStringList{"a.st", "b.state"};
        // One absent file is enough to choose the download, yet the name list still holds both
        // entries, not just the missing one.
        QTest::newRow("one missing") << QByteArray("a.st,http://h/a\nb.state,http://h/b\n")
                                     << QStringList{"a.st"} << int(TForm1::kDownload)
                                     << QStringList{"a.st", "b.state"};
        // A non-empty third field or a "/" in the name drops the line. Only "ok" is left, and
        // since it is present the check goes on to starting.
        QTest::newRow("third field and separator refused")
            << QByteArray("a.st,http://h/a,x\n../up,http://h/u\nsub/x,http://h/x\nok,http://h/ok\n")
            << QStringList{"ok"} << int(TForm1::kStarting) << QStringList{"ok"};
        QTest::newRow("empty list counts as complete")
            << QByteArray() << QStringList{} << int(TForm1::kStarting) << QStringList{};
    }

    void modelCheck() {
        QFETCH(QByteArray, list);
        QFETCH(QStringList, present);
        QFETCH(int, target);
        QFETCH(QStringList, names);
        FormRig rig;
        rig.Write(QStringLiteral("assets/model.ini"), list);
        // One byte of content is enough for a listed file to count as present.
        for (const QString& name : present) rig.Write(QStringLiteral("backend/assets/models/") + name, "x");
        rig.Create();
        TForm1& f = *rig.form;
        f.Image9Click();
        QCOMPARE(f.TabMovingTimer.Tag, target);
        QVERIFY(f.TabMovingTimer.isActive());
        QCOMPARE(DownloadFileNames, names);
        // Exactly one of the two follow-up timers may run: the server start when nothing is
        // missing, the download otherwise.
        QCOMPARE(f.BackendProcessTimer.isActive(), target == TForm1::kStarting);
        QCOMPARE(f.DownloadTimer.isActive(), target == TForm1::kDownload);
    }

    // The sequence driven by calling its handler: server, load, chat screen with role 0.
    void startUpSequence() {
        StandIn server({"m.st", "a.state", "b.state"});
        QVERIFY(server.port != 0);
        FormRig rig(server.port);
        InferenceWrapper->ServerProgram = QStringLiteral("backend/none");  // no server program
        rig.Create();
        TForm1& f = *rig.form;
        // Keeps this timer from firing into the sequence while the wait below runs the event loop.
        f.FirstTimeTimer.Disable();
        f.Memo5->setPlainText(QStringLiteral("A,m.st,a.state,-1\nB,m.st,b.state,6,Hello"));

        f.BackendProcessTimer.Tag = 7;  // an unknown step only re-arms
        f.BackendProcessTimerTimer();
        QCOMPARE(f.BackendProcessTimer.Tag, 7);
        QVERIFY(f.BackendProcessTimer.isActive());
        f.BackendProcessTimer.Tag = TForm1::kStartServerStep;

        f.BackendProcessTimerTimer();
        QCOMPARE(rig.dialogs.messages, QStringList{QStringLiteral("エラー|プロセスの作成に失敗しました")});
        // A failed launch is reported but doesn't stop the sequence: the step still advances to
        // loading and the timer is armed again.
        QCOMPARE(f.BackendProcessTimer.Tag, int(TForm1::kLoadModelStep));
        QVERIFY(f.BackendProcessTimer.isActive());
        // The names come from the memo in the start step itself; Button5Click was not called here.
        QCOMPARE(f.RoleNames, (QStringList{"A", "B"}));

        f.BackendProcessTimerTimer();
        QVERIFY(!f.BackendProcessTimer.isActive());  // waits for the load
        // The load finishes through the event loop, which this wait keeps running, and its end
        // arms the timer again for the next step.
        QTRY_VERIFY_WITH_TIMEOUT(f.BackendProcessTimer.isActive(), 10000);
        QCOMPARE(f.BackendProcessTimer.Tag, int(TForm1::kOpenChatStep));
        QCOMPARE(InferenceWrapper->RoleCount, 2);

        // Opens a panel first, so the check that both are hidden proves that the last step closes
        // it.
        f.Image16Click();
        f.BackendProcessTimerTimer();
        QVERIFY(!f.BackendProcessTimer.isActive());
        QCOMPARE(f.TabMovingTimer.Tag, TForm1::kChat);
        QVERIFY(f.TabMovingTimer.isActive());
        QVERIFY(f.Rectangle19->isHidden() && f.Rectangle20->isHidden());
        QCOMPARE(InferenceWrapper->CurrentStateFile, QStringLiteral("a.state"));
        QCOMPARE(InferenceWrapper->CurrentStateId, InferenceWrapper->Roles[0].StateId);
        // Without this, the comparison above would also pass if both ids were empty.
        QVERIFY(!InferenceWrapper->CurrentStateId.isEmpty());
        QCOMPARE(f.Label19->text(), QStringLiteral("なりきり設定 - A"));
    }
};

// Supplies main() with a Qt application object. The moc include after it is needed because a
// Q_OBJECT class is defined in this .cpp and not in a header.
QTEST_MAIN(TestPanels)
#include "tst_panels.moc"
