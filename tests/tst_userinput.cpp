// The real form driven the way a person drives it: mouse clicks at the controls' on-screen
// centres and key presses, delivered through the window so they travel through the widget
// tree. Covers that every click runs its handler once, the side panels' places, closing the
// window in the middle of a reply, and hints that never get in the way.
#include <QCheckBox>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

#include "mainform/TLogger.h"
#include "platform/TerminationSignals.h"
#include "support/ChatSession.h"

#ifndef _WIN32
#include <csignal>
#endif

namespace {

// The click signal of every control of the form that has a handler, so a test can tell how
// many handlers one click ran. (Watching a control without a handler would give it one.)
class ClickCounter {
public:
    explicit ClickCounter(TForm1& f) {
        for (auto* c : f.findChildren<ImageControl*>())
            if (c->ReportsClicks()) Watch(c, &ImageControl::clicked);
        for (auto* c : f.findChildren<GradientRect*>())
            if (c->ReportsClicks()) Watch(c, &GradientRect::clicked);
        for (auto* c : f.findChildren<ClickLabel*>()) Watch(c, &ClickLabel::clicked);
        Watch(f.CheckBox1, &QCheckBox::toggled);
        Watch(f.ListBox1, &QListWidget::currentRowChanged);
    }
    // The controls whose click signal fired, once per firing.
    QList<QObject*> Fired() const {
        QList<QObject*> out;
        for (const auto& [sender, spy] : spies_)
            for (int i = 0; i < spy->count(); ++i) out << sender;
        return out;
    }

private:
    template <typename T, typename Signal>
    void Watch(T* sender, Signal signal) {
        spies_.emplace_back(sender, std::make_unique<QSignalSpy>(sender, signal));
    }
    std::vector<std::pair<QObject*, std::unique_ptr<QSignalSpy>>> spies_;
};

// The saved conversation's entries as "role:content".
QStringList SavedEntries(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {QStringLiteral("(missing)")};
    QStringList out;
    for (const QJsonValue& v :
         QJsonDocument::fromJson(file.readAll()).object().value("ChatHistory").toArray()) {
        out << v.toObject().value("role").toString() + u':' + v.toObject().value("content").toString();
    }
    return out;
}

QStringList IndexedFiles(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QStringList out;
    for (const QJsonValue& v :
         QJsonDocument::fromJson(file.readAll()).object().value("ChatHistories").toArray()) {
        out << v.toObject().value("HistoryJsonFileName").toString();
    }
    return out;
}

// Opens `memo`'s context menu with a right click, as a person does, and chooses the entry
// `choice` (nothing when empty). Returns the entries the menu offered.
QStringList ChooseFromBubbleMenu(BubbleMemo* memo, const QString& choice) {
    QStringList offered;
    QTimer::singleShot(50, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menu == nullptr) return;
        QAction* chosen = nullptr;
        for (QAction* action : menu->actions()) {
            offered << action->text();
            if (action->text() == choice) chosen = action;
        }
        if (chosen != nullptr) {
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(chosen).center());
        } else {
            menu->close();
        }
    });
    QWidget* window = memo->window();
    const QPoint at = memo->viewport()->mapTo(window, QPoint(12, 10));
    QTest::mouseClick(window->windowHandle(), Qt::RightButton, {}, at);
    QTest::qWait(100);
    return offered;
}

#ifndef _WIN32
// Routes this process's termination signals to `form` as the application does (they can be
// caught once per process, so the handler follows the form of the running test).
void CatchTerminationRequestsFor(TForm1* form) {
    static TForm1* current = nullptr;
    current = form;
    static const bool caught = Platform::CatchTerminationRequests([] {
        if (current != nullptr) current->EndRequested();
    });
    QVERIFY(caught);
}
#endif

}  // namespace

class TestUserInput : public QObject {
    Q_OBJECT

private slots:
    // One click on each clickable control runs one handler: no icon passes its click on to the
    // button underneath, no label to its panel.
    void eachClickRunsOneHandler_data() {
        QTest::addColumn<int>("screen");
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("fires");  // the control whose handler must run
        QTest::addColumn<QPoint>("at");      // inside the control; (-1,-1): its centre
        const QPoint centre(-1, -1);
        QTest::newRow("splash close") << 0 << "Image5"
                                      << "Image5" << centre;
        QTest::newRow("splash arrow") << 0 << "Image7"
                                      << "Image7" << centre;
        QTest::newRow("splash character") << 0 << "Image3"
                                          << "Image3" << centre;
        QTest::newRow("notices close") << 1 << "Image6"
                                       << "Image6" << centre;
        QTest::newRow("notices back") << 1 << "Image8"
                                      << "Image8" << centre;
        QTest::newRow("notices forward") << 1 << "Image9"
                                         << "Image9" << centre;
        QTest::newRow("download close") << 2 << "Image10"
                                        << "Image10" << centre;
        QTest::newRow("download forward") << 2 << "Image13"
                                          << "Image13" << centre;
        QTest::newRow("chat close") << 4 << "Image14"
                                    << "Image14" << centre;
        QTest::newRow("send icon") << 4 << "Image18"
                                   << "Image18" << centre;
        QTest::newRow("send button edge") << 4 << "Rectangle14"
                                          << "Rectangle14" << QPoint(2, 2);
        QTest::newRow("new chat") << 4 << "Image22"
                                  << "Image22" << centre;
        QTest::newRow("role panel icon") << 4 << "Image16"
                                         << "Image16" << centre;
        QTest::newRow("history panel icon") << 4 << "Image26"
                                            << "Image26" << centre;
        QTest::newRow("role panel close") << 4 << "Image23"
                                          << "Image23" << centre;
        QTest::newRow("history panel close") << 4 << "Image28"
                                             << "Image28" << centre;
        QTest::newRow("first role label") << 4 << "Label21"
                                          << "Label21" << centre;
        QTest::newRow("third role label") << 4 << "Label23"
                                          << "Label23" << centre;
        QTest::newRow("sound check box") << 4 << "CheckBox1"
                                         << "CheckBox1" << centre;
        QTest::newRow("history row") << 4 << "ListBox1"
                                     << "ListBox1" << centre;
    }

    void eachClickRunsOneHandler() {
        QFETCH(int, screen);
        QFETCH(QString, control);
        QFETCH(QString, fires);
        QFETCH(QPoint, at);
        FormRig rig;
        rig.Write(QStringLiteral("assets/role.ini"),
                  "A,m.st,a.state,-1\nB,m.st,b.state,-1\nC,m.st,c.state,-1\n");
        rig.Create();
        TForm1& f = *rig.form;
        f.FirstTimeTimer.Disable();
        InferenceWrapper->CurrentStateFile = QStringLiteral("r.state");
        f.Timer6Timer();  // the bubble pools
        ShowOn(f, screen);
        // Controls that only show in some states.
        f.Image13->setVisible(true);
        if (control == u"Image23" || control.startsWith(u"Label")) f.Image16Click();
        if (control == u"Image28" || control == u"ListBox1") f.Image26Click();
        f.Button5Click();  // role labels from the role list
        const QMap<QString, QWidget*> controls{
            {"Image5", f.Image5},           {"Image7", f.Image7},
            {"Image3", f.Image3},           {"Image6", f.Image6},
            {"Image8", f.Image8},           {"Image9", f.Image9},
            {"Image10", f.Image10},         {"Image13", f.Image13},
            {"Image14", f.Image14},         {"Image18", f.Image18},
            {"Rectangle14", f.Rectangle14}, {"Image22", f.Image22},
            {"Image16", f.Image16},         {"Image26", f.Image26},
            {"Image23", f.Image23},         {"Image28", f.Image28},
            {"Label21", f.RoleLabel[0]},    {"Label23", f.RoleLabel[2]},
            {"CheckBox1", f.CheckBox1},     {"ListBox1", f.ListBox1->viewport()}};
        QWidget* target = controls.value(control);
        QVERIFY(target != nullptr && target->isVisible());
        QWidget* expected = controls.value(fires);
        if (fires == u"ListBox1") expected = f.ListBox1;
        if (control == u"ListBox1") at = f.ListBox1->visualItemRect(f.ListBox1->item(1)).center();

        ClickCounter counter(f);
        ClickAt(target, at == QPoint(-1, -1) ? std::nullopt : std::optional<QPoint>(at));
        QCOMPARE(counter.Fired(), QList<QObject*>{expected});
        if (control == u"Image18" || control == u"Rectangle14") {
            // One send: the message went to the worker and no false "reply running" hint came.
            QVERIFY(InferenceWrapper->IsRequestPending());
            QVERIFY(f.HintLabel->isHidden());
        }
    }

    // The side panels hang from the chat area's left edge, side by side, and a layout pass puts
    // the user's bubbles just right of what is open, for each combination.
    void panelsAndBubbles_data() {
        QTest::addColumn<bool>("roles");
        QTest::addColumn<bool>("history");
        QTest::newRow("none") << false << false;
        QTest::newRow("role panel") << true << false;
        QTest::newRow("history panel") << false << true;
        QTest::newRow("both") << true << true;
    }

    void panelsAndBubbles() {
        QFETCH(bool, roles);
        QFETCH(bool, history);
        FormRig rig;
        rig.Write(QStringLiteral("assets/chathistory/r.state/HistoryList.json"),
                  R"({"ChatHistories":[{"Date":"2026/01/01 10:00","Number":"N1","Title":"t",)"
                  R"("HistoryJsonFileName":"N1_history.json"}]})");
        rig.Write(QStringLiteral("assets/chathistory/r.state/N1_history.json"),
                  R"({"ChatHistory":[{"role":"user","content":"hello","view":"true"},)"
                  R"({"role":"assistant","content":"hi","view":"true"}]})");
        rig.Create();
        TForm1& f = *rig.form;
        f.FirstTimeTimer.Disable();
        InferenceWrapper->CurrentStateFile = QStringLiteral("r.state");
        InferenceWrapper->ReadHistoryList(QStringLiteral("r.state"));
        f.FillHistoryList();
        f.Timer6Timer();
        ShowOn(f, TForm1::kChat);

        // Open both, then close what the row does not want: every path of the toggles.
        ClickAt(f.Image16);
        ClickAt(f.Image26);
        if (!roles) ClickAt(f.Image23);
        if (!history) ClickAt(f.Image28);
        QCOMPARE(f.Rectangle19->isVisible(), roles);
        QCOMPARE(f.Rectangle20->isVisible(), history);
        QCOMPARE(f.Rectangle19->x(), 0);
        if (history) QCOMPARE(f.Rectangle20->x(), roles ? f.Rectangle19->width() : 0);

        // Reopen the saved chat (from the list when it is open): its bubbles are laid out.
        if (history) {
            ClickAt(f.ListBox1->viewport(), f.ListBox1->visualItemRect(f.ListBox1->item(0)).center());
        } else {
            InferenceWrapper->SelectHistory(0);
            f.Button4Click();
        }
        f.Timer6Timer();
        QCOMPARE(ShownText(f, true), QStringLiteral("hello"));
        int panelsRight = 0;
        for (const GradientRect* panel : {f.Rectangle19, f.Rectangle20})
            if (panel->isVisible()) panelsRight = std::max(panelsRight, panel->geometry().right() + 1);
        QCOMPARE(ShownBubble(f, true).Rect->x(), panelsRight + 16);
        QVERIFY(ShownBubble(f, true).Rect->isVisible());
    }

    // Closing the window during a reply ends the turn with its normal bookkeeping: the message
    // and exactly the reply text that had arrived are saved, the index names an existing file,
    // and the closed turn is no backend error.
    void closeDuringReply_data() {
        QTest::addColumn<QStringList>("server");  // stand-in arguments
        QTest::addColumn<QString>("moment");
        QTest::addColumn<bool>("bySignal");  // SIGTERM (logout, `kill`) instead of the close button
        QTest::newRow("before the first piece") << QStringList{"--pace-ms", "4000"} << "role" << false;
        QTest::newRow("mid-reply") << QStringList{"--pace-ms", "60", "--pieces", "60"} << "pieces" << false;
        QTest::newRow("right after the last piece")
            << QStringList{"--pace-ms", "20", "--fault", "never-finish"} << "all" << false;
#ifndef _WIN32
        QTest::newRow("mid-reply, SIGTERM")
            << QStringList{"--pace-ms", "60", "--pieces", "60"} << "pieces" << true;
#endif
    }

    void closeDuringReply() {
        QFETCH(QStringList, server);
        QFETCH(QString, moment);
        ChatSession chat(server);
        QVERIFY(chat.standIn.port != 0);
        FormRig& rig = chat.rig;
        TForm1& f = *rig.form;
        chat.Send(QStringLiteral("閉じる前の質問"));
        QVERIFY(InferenceWrapper->IsRequestPending());
        const ChatMessage& reply = InferenceWrapper->Conversation[1];
        if (moment == u"role") {
            QTRY_COMPARE_WITH_TIMEOUT(reply.role, QStringLiteral("assistant"), 5000);
        } else if (moment == u"pieces") {
            QTRY_VERIFY_WITH_TIMEOUT(reply.content.size() >= 6, 5000);
        } else {
            // never-finish sends two pieces and then nothing: wait until both are in.
            QTRY_VERIFY_WITH_TIMEOUT(!reply.content.isEmpty(), 5000);
            QTest::qWait(300);
        }
        QVERIFY(InferenceWrapper->IsRequestPending());
        const QString shown = reply.content;

        QElapsedTimer closing;
        closing.start();
        QFETCH(bool, bySignal);
        if (bySignal) {
#ifndef _WIN32
            CatchTerminationRequestsFor(&f);
            ::raise(SIGTERM);
            QTRY_VERIFY_WITH_TIMEOUT(f.Closed(), 2000);
#endif
        } else {
            ClickAt(f.Image14);
            QVERIFY(f.Closed());
        }
        QVERIFY2(closing.elapsed() < 2000, qPrintable(QString::number(closing.elapsed())));
        QVERIFY(InferenceWrapper->isFinished());

        // Saved: the message and the reply as far as it had arrived (a piece already handed to
        // the window when the close came still counts).
        const QString folder = rig.dir.filePath(QStringLiteral("assets/chathistory/r.state/"));
        const QString file = InferenceWrapper->CurrentHistoryFile;
        QCOMPARE(IndexedFiles(folder + QStringLiteral("HistoryList.json")), QStringList{file});
        const QStringList saved = SavedEntries(folder + file);
        QCOMPARE(saved.size(), 2);
        QCOMPARE(saved[0], QStringLiteral("user:閉じる前の質問"));
        const QString savedReply = saved[1].section(u':', 1);
        QCOMPARE(saved[1].section(u':', 0, 0), QStringLiteral("assistant"));
        QCOMPARE(savedReply, InferenceWrapper->Conversation[1].content);
        QVERIFY2(savedReply.startsWith(shown) && savedReply.size() - shown.size() <= 12,
                 qPrintable(shown + QStringLiteral(" / ") + savedReply));
        if (moment == u"role") QCOMPARE(savedReply, QString());
        QCOMPARE(InferenceWrapper->MessageCount, 2);
        QCOMPARE(f.ListBox1->count(), 1);

        const QString log = rig.LogFile();
        QVERIFY(!log.contains(QStringLiteral("LLM Backend Engine Error")));
        QVERIFY(log.indexOf(QStringLiteral("LLM Thread Terminated")) <
                log.indexOf(QStringLiteral("LLM Query Processing Finished. :)")));
    }

    // A reply stops where it is when the user clicks the send button (shown as a stop button
    // while a reply streams) or presses Escape: nothing arrives after the stop, the turn keeps
    // its bookkeeping (what arrived is counted and saved), and the next message goes out.
    void stopReply_data() {
        QTest::addColumn<QStringList>("server");
        QTest::addColumn<bool>("byEscape");
        QTest::addColumn<bool>("midReply");
        const QStringList slowStart{"--pace-ms", "1500", "--pieces", "3"};
        const QStringList streaming{"--pace-ms", "60", "--pieces", "60"};
        QTest::newRow("button, before the first piece") << slowStart << false << false;
        QTest::newRow("button, mid-reply") << streaming << false << true;
        QTest::newRow("Escape, before the first piece") << slowStart << true << false;
        QTest::newRow("Escape, mid-reply") << streaming << true << true;
    }

    void stopReply() {
        QFETCH(QStringList, server);
        QFETCH(bool, byEscape);
        QFETCH(bool, midReply);
        ChatSession chat(server);
        QVERIFY(chat.standIn.port != 0);
        TForm1& f = *chat.rig.form;
        chat.Send(QStringLiteral("止めてみる"));
        QVERIFY(InferenceWrapper->IsRequestPending());
        const ChatMessage& reply = InferenceWrapper->Conversation[1];
        if (midReply) {
            QTRY_VERIFY_WITH_TIMEOUT(reply.content.size() >= 6, 5000);
            if (!byEscape) QTest::qWait(600);
        } else {
            // Past the half second in which a second press on send counts as a double click.
            QTest::qWait(byEscape ? 150 : 700);
            QVERIFY(reply.content.isEmpty());
        }
        const QString shown = reply.content;
        if (byEscape) {
            QTest::keyClick(f.windowHandle(), Qt::Key_Escape);
        } else {
            ClickAt(f.Rectangle14);
        }
        QCOMPARE(reply.content, shown);  // nothing after the stop
        QTRY_VERIFY_WITH_TIMEOUT(!InferenceWrapper->IsRequestPending(), 1000);
        QTest::qWait(300);
        QCOMPARE(InferenceWrapper->Conversation[1].content, shown);

        const QStringList saved = SavedEntries(chat.SavedFile());
        QCOMPARE(saved.value(0), QStringLiteral("user:止めてみる"));
        if (midReply) {
            QCOMPARE(saved,
                     (QStringList{QStringLiteral("user:止めてみる"), QStringLiteral("assistant:") + shown}));
            QCOMPARE(InferenceWrapper->MessageCount, 2);
        } else {
            QVERIFY2(saved.size() == 1 || saved.value(1) == QStringLiteral("assistant:"),
                     qPrintable(saved.join('|')));
        }
        QString log = chat.rig.LogFile();
        QCOMPARE(log.count(QStringLiteral("Reply stopped by the user")), 1);
        QVERIFY(!log.contains(QStringLiteral("LLM Backend Engine Error")));
        QVERIFY(f.HintLabel->isHidden());

        // The next message goes out and is answered in full.
        const int before = InferenceWrapper->MessageCount;
        chat.Send(QStringLiteral("つづけて"));
        QTRY_VERIFY_WITH_TIMEOUT(!InferenceWrapper->IsRequestPending(), 10000);
        QCOMPARE(InferenceWrapper->MessageCount, before + 2);
        QVERIFY(!InferenceWrapper->Conversation[before + 1].content.isEmpty());
        log = chat.rig.LogFile();
        QCOMPARE(log.count(QStringLiteral("Reply stopped by the user")), 1);
    }

    // "もう一度" on the newest reply asks again: the view and the saved file hold the message
    // once with the new reply. Older bubbles offer only "コピー", which copies the bubble's
    // text exactly.
    void regenerateAndCopy() {
        ChatSession chat({"--pace-ms", "5", "--pieces", "6"});
        QVERIFY(chat.standIn.port != 0);
        TForm1& f = *chat.rig.form;
        chat.Send(QStringLiteral("一回目の質問"));
        QTRY_VERIFY_WITH_TIMEOUT(!InferenceWrapper->IsRequestPending(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(ShownBubble(f, false).Rect != nullptr && ShownBubble(f, false).Rect->y() > 0,
                                 2000);
        QTRY_VERIFY_WITH_TIMEOUT(
            ShownBubble(f, true).Rect != nullptr && ShownBubble(f, true).Rect->isVisible(), 2000);

        // The user's bubble: copy only.
        QGuiApplication::clipboard()->clear();
        QCOMPARE(ChooseFromBubbleMenu(ShownBubble(f, true).Memo, QStringLiteral("コピー")),
                 QStringList{QStringLiteral("コピー")});
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("一回目の質問"));

        // The newest reply: copy gives its text, and it can be asked again.
        const QString firstReply = InferenceWrapper->Conversation[1].content;
        QCOMPARE(ChooseFromBubbleMenu(ShownBubble(f, false).Memo, QStringLiteral("コピー")),
                 (QStringList{QStringLiteral("コピー"), QStringLiteral("もう一度")}));
        QCOMPARE(QGuiApplication::clipboard()->text(), firstReply);

        ChooseFromBubbleMenu(ShownBubble(f, false).Memo, QStringLiteral("もう一度"));
        QTRY_VERIFY_WITH_TIMEOUT(!InferenceWrapper->IsRequestPending(), 5000);
        QCOMPARE(InferenceWrapper->MessageCount, 2);
        QCOMPARE(InferenceWrapper->Conversation[0].content, QStringLiteral("一回目の質問"));
        QVERIFY(!InferenceWrapper->Conversation[1].content.isEmpty());
        QCOMPARE(SavedEntries(chat.SavedFile()),
                 (QStringList{QStringLiteral("user:一回目の質問"),
                              QStringLiteral("assistant:") + InferenceWrapper->Conversation[1].content}));
        const QString log = chat.rig.LogFile();
        QCOMPARE(log.count(QStringLiteral("New Query Start")), 2);
        QCOMPARE(log.count(QStringLiteral("\"content\":\"一回目の質問\"")),
                 2);                       // the same message, sent again
        QCOMPARE(f.ListBox1->count(), 1);  // the same conversation, not a new one
        QTRY_COMPARE_WITH_TIMEOUT(ShownText(f, false), InferenceWrapper->Conversation[1].content + u'\n',
                                  2000);
    }

    // People double-click buttons: the second press on send, within half a second of the
    // send, neither stops the reply nor sends again. Escape right after a send still stops.
    void secondSendPressIsIgnored_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("double click") << QStringLiteral("double");
        QTest::newRow("two clicks 80 ms apart") << QStringLiteral("two clicks");
        QTest::newRow("Escape 80 ms after the send") << QStringLiteral("escape");
    }

    void secondSendPressIsIgnored() {
        QFETCH(QString, how);
        ChatSession chat({"--pace-ms", "60", "--pieces", "12"});
        QVERIFY(chat.standIn.port != 0);
        TForm1& f = *chat.rig.form;
        ClickAt(f.Memo1);
        f.Memo1->clear();
        Commit(f.Memo1, QStringLiteral("やっほ"));
        QWindow* window = f.windowHandle();
        const QPoint send = f.Rectangle14->mapTo(&f, f.Rectangle14->rect().center());
        if (how == u"double") {
            QTest::mouseDClick(window, Qt::LeftButton, {}, send);
        } else {
            QTest::mouseClick(window, Qt::LeftButton, {}, send);
            QTest::qWait(80);
            if (how == u"escape") {
                QTest::keyClick(window, Qt::Key_Escape);
            } else {
                QTest::mouseClick(window, Qt::LeftButton, {}, send);
            }
        }
        QTRY_VERIFY_WITH_TIMEOUT(!InferenceWrapper->IsRequestPending(), 10000);
        const QString log = chat.rig.LogFile();
        QCOMPARE(log.count(QStringLiteral("New Query Start")), 1);
        QCOMPARE(InferenceWrapper->Conversation[0].content, QStringLiteral("やっほ"));
        if (how == u"escape") {
            QCOMPARE(log.count(QStringLiteral("Reply stopped by the user")), 1);
            return;
        }
        QCOMPARE(log.count(QStringLiteral("Reply stopped by the user")), 0);
        QCOMPARE(InferenceWrapper->MessageCount, 2);
        const QStringList saved = SavedEntries(chat.SavedFile());
        QCOMPARE(saved.size(), 2);
        QCOMPARE(saved[1], QStringLiteral("assistant:") + InferenceWrapper->Conversation[1].content);
        QVERIFY(log.contains(QStringLiteral("Received from Localhost ") +
                             InferenceWrapper->Conversation[1].content));

        // Half a second on, a press on the same button stops the next reply as before.
        chat.Send(QStringLiteral("つぎ"));
        QTest::qWait(600);
        QVERIFY(InferenceWrapper->IsRequestPending());
        QTest::mouseClick(window, Qt::LeftButton, {}, send);
        QTRY_VERIFY_WITH_TIMEOUT(!InferenceWrapper->IsRequestPending(), 5000);
        QCOMPARE(chat.rig.LogFile().count(QStringLiteral("Reply stopped by the user")), 1);
    }

    // Escape typed in the search field belongs to the search: it clears the text, then closes
    // the panel, and never stops the reply that is streaming.
    void escapeInSearchField() {
        ChatSession chat({"--pace-ms", "300", "--pieces", "10"});
        QVERIFY(chat.standIn.port != 0);
        TForm1& f = *chat.rig.form;
        chat.Send(QStringLiteral("検索のあいだも話して"));
        QVERIFY(InferenceWrapper->IsRequestPending());
        QWindow* window = f.windowHandle();
        QTest::keyClick(window, Qt::Key_F, Qt::ControlModifier);
        QVERIFY(f.Rectangle20->isVisible());
        QVERIFY(f.SearchField->hasFocus());
        QTest::keyClicks(f.SearchField, "abc");
        QCOMPARE(f.SearchField->text(), QStringLiteral("abc"));
        QTest::keyClick(window, Qt::Key_Escape);
        QCOMPARE(f.SearchField->text(), QString());
        QVERIFY(f.Rectangle20->isVisible());
        QTest::keyClick(window, Qt::Key_Escape);
        QVERIFY(f.Rectangle20->isHidden());
        QVERIFY(InferenceWrapper->IsRequestPending());
        QTRY_VERIFY_WITH_TIMEOUT(!InferenceWrapper->IsRequestPending(), 10000);
        QVERIFY(!chat.rig.LogFile().contains(QStringLiteral("Reply stopped by the user")));
        QCOMPARE(InferenceWrapper->MessageCount, 2);
    }

    // "もう一度" keeps the old reply in the view, the buffer and the file until a piece of the
    // new one arrives: a new reply that fails or is stopped before its first piece leaves the
    // old one in place, and the next message follows it. Stopped after a piece, the new partial
    // reply takes the old one's place.
    void regenerateKeepsTheOldReply_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("server gone") << QStringLiteral("gone");
        QTest::newRow("Escape before the first piece") << QStringLiteral("escape");
        QTest::newRow("stop button before the first piece") << QStringLiteral("button");
        QTest::newRow("stopped after a piece") << QStringLiteral("partial");
    }

    void regenerateKeepsTheOldReply() {
        QFETCH(QString, how);
        ChatSession chat({"--pace-ms", "400", "--pieces", "4"});
        QVERIFY(chat.standIn.port != 0);
        TForm1& f = *chat.rig.form;
        chat.Send(QStringLiteral("最初の質問"));
        QTRY_VERIFY_WITH_TIMEOUT(!InferenceWrapper->IsRequestPending(), 10000);
        const QString oldReply = InferenceWrapper->Conversation[1].content;
        QVERIFY(!oldReply.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(ShownText(f, false), oldReply + u'\n', 2000);
        if (how == u"gone") {
            chat.standIn.process.kill();
            chat.standIn.process.waitForFinished();
        }

        ChooseFromBubbleMenu(ShownBubble(f, false).Memo, QStringLiteral("もう一度"));
        if (how != u"gone") QVERIFY(InferenceWrapper->IsRequestPending());
        if (how == u"escape" || how == u"button") {
            QTest::qWait(150);
            // Still the old reply on screen while the new one has not begun.
            f.Timer6Timer();
            QCOMPARE(ShownText(f, false), oldReply + u'\n');
            if (how == u"escape") {
                QTest::keyClick(f.windowHandle(), Qt::Key_Escape);
            } else {
                ClickAt(f.Rectangle14);
            }
        } else if (how == u"partial") {
            QTRY_VERIFY_WITH_TIMEOUT(InferenceWrapper->Conversation[1].content.size() < oldReply.size(),
                                     5000);
            QTest::keyClick(f.windowHandle(), Qt::Key_Escape);
        }
        QTRY_VERIFY_WITH_TIMEOUT(!InferenceWrapper->IsRequestPending(), 15000);
        const QString kept = InferenceWrapper->Conversation[1].content;
        if (how == u"partial") {
            QVERIFY(!kept.isEmpty());
            QVERIFY(kept != oldReply);
        } else {
            QCOMPARE(kept, oldReply);
        }
        QCOMPARE(InferenceWrapper->MessageCount, 2);
        QCOMPARE(SavedEntries(chat.SavedFile()),
                 (QStringList{QStringLiteral("user:最初の質問"), QStringLiteral("assistant:") + kept}));
        QTRY_COMPARE_WITH_TIMEOUT(ShownText(f, false), kept + u'\n', 2000);

        // The next message follows the reply that was kept.
        chat.Send(QStringLiteral("次の質問"));
        QTRY_VERIFY_WITH_TIMEOUT(!InferenceWrapper->IsRequestPending(), 15000);
        const QStringList saved = SavedEntries(chat.SavedFile());
        QVERIFY2(saved.size() >= 3, qPrintable(saved.join(u'|')));
        QCOMPARE(saved.mid(0, 3),
                 (QStringList{QStringLiteral("user:最初の質問"), QStringLiteral("assistant:") + kept,
                              QStringLiteral("user:次の質問")}));
        QCOMPARE(f.ListBox1->count(), 1);
    }

    // The reply's last piece is on screen when the turn ends, without waiting for the next poll
    // (the turn's end writes files before that poll would come).
    void lastPieceShownWhenTheReplyCompletes() {
        ChatSession chat({"--pace-ms", "5", "--pieces", "6"});
        QVERIFY(chat.standIn.port != 0);
        TForm1& f = *chat.rig.form;
        chat.Send(QStringLiteral("最後まで見せて"));
        QTRY_VERIFY_WITH_TIMEOUT(
            ShownBubble(f, false).Rect != nullptr && ShownBubble(f, false).Rect->isVisible(), 5000);
        f.Timer6.Disable();  // from here on no poll shows anything
        QTRY_VERIFY_WITH_TIMEOUT(!InferenceWrapper->IsRequestPending(), 5000);
        QCOMPARE(ShownText(f, false), InferenceWrapper->Conversation[1].content + u'\n');
    }

    // Text in a bubble can be selected with the mouse and copied with Ctrl+C; the selection
    // survives the view's polling and changes neither the text nor the bubble.
    void selectAndCopy() {
        ChatSession chat({"--pace-ms", "5", "--pieces", "6"});
        QVERIFY(chat.standIn.port != 0);
        TForm1& f = *chat.rig.form;
        chat.Send(QStringLiteral("選択できるかな、このながい文章を"));
        QTRY_VERIFY_WITH_TIMEOUT(!InferenceWrapper->IsRequestPending(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(ShownBubble(f, true).Rect != nullptr &&
                                     ShownBubble(f, true).Rect->isVisible() &&
                                     ShownBubble(f, true).Rect->y() > 0,
                                 2000);
        const ChatBubble bubble = ShownBubble(f, true);
        BubbleMemo* memo = bubble.Memo;
        const QRect before = bubble.Rect->geometry();
        const QString textBefore = memo->Text();
        QWindow* window = f.windowHandle();
        const QPoint from = memo->viewport()->mapTo(&f, QPoint(10, 12));
        const QPoint to = memo->viewport()->mapTo(&f, QPoint(90, 12));
        QTest::mousePress(window, Qt::LeftButton, {}, from);
        QTest::mouseMove(window, to);
        QTest::mouseRelease(window, Qt::LeftButton, {}, to);
        QVERIFY(memo->textCursor().hasSelection());
        const QString selected = memo->textCursor().selectedText();
        QTest::qWait(100);  // polls and a forced layout pass keep it
        f.Button3Click();
        QVERIFY(memo->textCursor().hasSelection());
        QGuiApplication::clipboard()->clear();
        QTest::keyClick(window, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), selected);
        QVERIFY(!selected.isEmpty());
        QVERIFY(QStringLiteral("選択できるかな、このながい文章を").contains(selected));
        QCOMPARE(memo->Text(), textBefore);
        QCOMPARE(bubble.Rect->geometry(), before);
        QCOMPARE(ShownBubble(f, true).Memo, memo);
    }

    // Ctrl+N starts a new chat, as the waste bin does.
    void ctrlNStartsANewChat() {
        ChatSession chat({"--pace-ms", "5", "--pieces", "4"});
        QVERIFY(chat.standIn.port != 0);
        TForm1& f = *chat.rig.form;
        chat.Send(QStringLiteral("新しいチャットの前"));
        QTRY_VERIFY_WITH_TIMEOUT(!InferenceWrapper->IsRequestPending(), 5000);
        QVERIFY(!InferenceWrapper->CurrentHistoryFile.isEmpty());
        QTest::keyClick(f.windowHandle(), Qt::Key_N, Qt::ControlModifier);
        QCOMPARE(InferenceWrapper->MessageCount, 0);
        QVERIFY(InferenceWrapper->CurrentHistoryFile.isEmpty());
    }

#ifndef _WIN32
    // A request to end never waits for a person: the box that stopping a server which had
    // already ended would show goes to the log, a box already open is dismissed, and the
    // window closes.
    void endRequestShowsNoBox() {
        FormRig rig;
        QDir(rig.dir.path()).mkpath(QStringLiteral("backend"));
        rig.Write(QStringLiteral("backend/exit-now"), "");
        InferenceWrapper->ServerProgram = QStringLiteral(CHILD_FIXTURE_PATH);
        rig.Create();
        TForm1& f = *rig.form;
        f.FirstTimeTimer.Disable();
        f.FirstTimeTimerTimer();
        ShowOn(f, TForm1::kChat);
        f.Button6Click();
        QTRY_VERIFY_WITH_TIMEOUT(rig.LogFile().contains(QStringLiteral("ended by itself")), 5000);

        // A box is open when the request comes (a real one: the presenter of the application).
        QMessageBox* open = new QMessageBox(QMessageBox::Information, QStringLiteral("t"),
                                            QStringLiteral("x"), QMessageBox::Ok, &f);
        open->setAttribute(Qt::WA_DeleteOnClose);
        open->open();
        QVERIFY(open->isVisible());
        CatchTerminationRequestsFor(&f);
        ::raise(SIGTERM);
        QTRY_VERIFY_WITH_TIMEOUT(f.Closed(), 3000);
        QVERIFY(rig.dialogs.messages.isEmpty());
        QVERIFY(rig.LogFile().contains(
            QStringLiteral("Box not shown while ending: エラー: プロセスの終了に失敗しました")));
        QVERIFY(InferenceWrapper->isFinished());
    }
#endif

    // A conversation with no room for a message and its reply keeps the typed text in the box
    // and says why; nothing is handed to the worker.
    void fullConversationKeepsTheMessage() {
        FormRig rig;
        rig.Create();
        TForm1& f = *rig.form;
        f.FirstTimeTimer.Disable();
        ShowOn(f, TForm1::kChat);
        InferenceWrapper->MessageCount = LLMInferenceWrapper::kConversationSize - 1;
        ClickAt(f.Memo1);
        f.Memo1->clear();
        Commit(f.Memo1, QStringLiteral("まだ話したい"));
        QTest::keyClick(f.windowHandle(), Qt::Key_Return);
        QVERIFY(!InferenceWrapper->IsRequestPending());
        f.MemoClearTimerTimer();
        QCOMPARE(f.Memo1->toPlainText(), QStringLiteral("まだ話したい"));
        QVERIFY(f.HintLabel->isVisible());
        QVERIFY(f.HintLabel->text().contains(QStringLiteral("会話がいっぱい")));
        ClickAt(f.Image18);
        QVERIFY(!InferenceWrapper->IsRequestPending());
        QCOMPARE(f.Memo1->toPlainText(), QStringLiteral("まだ話したい"));
        InferenceWrapper->MessageCount = 0;
    }

    // A hint over the chat screen's top never swallows a click on the close button.
    void hintLetsClicksThrough() {
        FormRig rig;
        rig.Create();
        TForm1& f = *rig.form;
        f.FirstTimeTimer.Disable();
        ShowOn(f, TForm1::kChat);
        f.ShowHint(QStringLiteral("返信中です。返信が終わってから送ってね。"));
        QVERIFY(f.HintLabel->isVisible());
        QVERIFY(f.HintLabel->geometry().intersects(f.Image14->geometry()));
        ClickAt(f.Image14);
        QVERIFY(f.Closed());
    }

    // A hint that comes while the screens fade (a role refused at the end of start-up) is shown
    // once the chat screen is in view, and the title keeps saying no role is usable.
    void hintWaitsForTheChatScreen() {
        FormRig rig;
        rig.Create();
        TForm1& f = *rig.form;
        f.FirstTimeTimer.Disable();
        InferenceWrapper->RoleCount = 1;
        InferenceWrapper->Roles[0].DisplayName = QStringLiteral("壊れた役");
        InferenceWrapper->Roles[0].StateFile = QString();  // refused: no state file
        ShowOn(f, TForm1::kStarting);
        f.BackendProcessTimer.Tag = TForm1::kOpenChatStep;
        f.BackendProcessTimerTimer();  // requests the chat screen, selects role 0
        QVERIFY(f.HintLabel->isHidden());
        f.TabMovingTimerTimer();  // fade out
        f.TabMovingTimerTimer();  // page switch, fade in
        QVERIFY(f.HintLabel->isHidden());
        f.TabMovingTimerTimer();  // switch done
        QCOMPARE(f.TabControl1->currentIndex(), int(TForm1::kChat));
        QVERIFY(f.HintLabel->isVisible());
        QVERIFY(f.HintLabel->text().contains(QStringLiteral("使えません")));
        QVERIFY(f.Label19->text().contains(QStringLiteral("使えるなりきり設定がありません")));
        QVERIFY(InferenceWrapper->CurrentStateFile.isEmpty());
    }
};

QTEST_MAIN(TestUserInput)
#include "tst_userinput.moc"
