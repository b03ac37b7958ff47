// The chat screen used from the keyboard and read by assistive tools, and the chat view's
// visible behaviour, all through the input a person gives: key presses to the window, clicks at
// the controls, wheel events at the chat area. Covers the Tab order and the focus ring, the
// keys of the lists and arrows, Escape on panels, names and tooltips, read-only bubbles, the
// bounded scroll, the panels' relayout, hidden bubbles, the end-of-turn picture, the tick's
// contrast and Qt's dialogs in Japanese.
#include <QtTest/qtestspontaneevent.h>
#include <QAccessible>
#include <QCheckBox>
#include <QClipboard>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>

#include <cmath>

#include "platformui/QtDialogPresenter.h"
#include "support/ChatSession.h"

namespace {

void Key(TForm1& f, int key, Qt::KeyboardModifiers modifiers = {}) {
    QTest::keyClick(f.windowHandle(), Qt::Key(key), modifiers);
}

// Presses Tab until `target` has the focus; false when 40 presses do not reach it.
bool TabTo(TForm1& f, QWidget* target) {
    for (int i = 0; i < 40 && QApplication::focusWidget() != target; ++i) Key(f, Qt::Key_Tab);
    return QApplication::focusWidget() == target;
}

// A saved conversation per title in role r.state's history, the form on the chat screen.
void ShowChatWithHistory(FormRig& rig, const QStringList& titles) {
    QByteArray index = R"({"ChatHistories":[)";
    for (int i = 0; i < titles.size(); ++i) {
        const QByteArray n = QByteArray::number(i);
        if (i > 0) index += ',';
        index += R"({"Date":"2026/01/01 10:00","Number":"N)" + n + R"(","Title":")" + titles[i].toUtf8() +
                 R"(","HistoryJsonFileName":"N)" + n + R"(_history.json"})";
        rig.Write("assets/chathistory/r.state/N" + n + "_history.json",
                  R"({"ChatHistory":[{"role":"user","content":")" + titles[i].toUtf8() +
                      R"(","view":"true"},{"role":"assistant","content":"はい","view":"true"}]})");
    }
    rig.Write(QStringLiteral("assets/chathistory/r.state/HistoryList.json"), index + "]}");
    rig.Create();
    TForm1& f = *rig.form;
    f.FirstTimeTimer.Disable();
    InferenceWrapper->CurrentStateFile = QStringLiteral("r.state");
    InferenceWrapper->ReadHistoryList(QStringLiteral("r.state"));
    f.FillHistoryList();
    f.Timer6Timer();  // creates the bubble pools
    ShowOn(f, TForm1::kChat);
    QVERIFY(QTest::qWaitForWindowActive(&f));
}

// Puts `exchanges` user/assistant pairs into the worker's buffer and lets the view poll them.
void ShowExchanges(TForm1& f, int exchanges, const QString& longUserText = {}) {
    for (int i = 0; i < 2 * exchanges; ++i) {
        ChatMessage& e = InferenceWrapper->Conversation[static_cast<size_t>(i)];
        e.role = i % 2 == 0 ? QStringLiteral("user") : QStringLiteral("assistant");
        e.content = QStringLiteral("%1 %2").arg(e.role).arg(i / 2);
        if (i == 0 && !longUserText.isEmpty()) e.content = longUserText;
        e.view = true;
    }
    for (int i = 2 * exchanges; i < 2 * exchanges + 2; ++i)
        InferenceWrapper->Conversation[static_cast<size_t>(i)] = ChatMessage();
    InferenceWrapper->MessageCount = 2 * exchanges;
    ++InferenceWrapper->ConversationVersion;
    f.Timer6Timer();
}

// A wheel notch at the middle of the chat area, delivered the way QTest delivers its mouse
// events: marked spontaneous and notified to the widget under the pointer, so that it travels up
// the tree to the chat area as a real one does (a sent, non-spontaneous one stops at its widget).
void WheelNotch(TForm1& f, int delta) {
    const QPoint at = f.Rectangle10->mapTo(&f, f.Rectangle10->rect().center());
    QWidget* under = f.childAt(at);
    QVERIFY(under != nullptr);
    QWheelEvent wheel(under->mapFrom(&f, QPointF(at)), f.mapToGlobal(QPointF(at)), QPoint(), QPoint(0, delta),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&wheel);
    qApp->notify(under, &wheel);
}

double Luminance(QColor c) {
    const auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double Contrast(QColor a, QColor b) {
    const double la = Luminance(a);
    const double lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace

class TestKeyboard : public QObject {
    Q_OBJECT

private slots:
    // Tab goes from the message box through the send button, the waste bin, the panel icons,
    // the open panels' controls and the sound checkbox; Shift+Tab comes back the same way, and
    // no tab is typed into the message.
    void tabOrder() {
        FormRig rig;
        ShowChatWithHistory(rig, {QStringLiteral("一つ目")});
        TForm1& f = *rig.form;
        ClickAt(f.Image16);
        ClickAt(f.Image26);
        ClickAt(f.Memo1);
        f.Memo1->setPlainText(QStringLiteral("下書き"));
        const QList<QWidget*> expected{f.Rectangle14,  f.Image22,      f.Image16,      f.Image26,
                                       f.Image23,      f.RoleLabel[0], f.RoleLabel[1], f.RoleLabel[2],
                                       f.RoleLabel[3], f.RoleLabel[4], f.Image28,      f.SearchField,
                                       f.ListBox1,     f.CheckBox1};
        QList<QWidget*> forward;
        for (qsizetype i = 0; i < expected.size(); ++i) {
            Key(f, Qt::Key_Tab);
            forward << QApplication::focusWidget();
            QCOMPARE(f.FocusRing_->Target(), QApplication::focusWidget());
        }
        QCOMPARE(forward, expected);
        QList<QWidget*> back;
        for (qsizetype i = 0; i < expected.size(); ++i) {
            back.prepend(QApplication::focusWidget());
            Key(f, Qt::Key_Backtab, Qt::ShiftModifier);
        }
        QCOMPARE(back, expected);
        QCOMPARE(QApplication::focusWidget(), f.Memo1);
        QCOMPARE(f.Memo1->toPlainText(), QStringLiteral("下書き"));
    }

    // The focused control is ringed: a dark line at its edge and a white one inside it, drawn
    // over whatever the control paints there, and gone when the focus moves on.
    void focusRing_data() {
        QTest::addColumn<QString>("control");
        QTest::newRow("message box") << "Memo1";
        QTest::newRow("send button") << "Rectangle14";
        QTest::newRow("waste bin") << "Image22";
        QTest::newRow("search field") << "SearchField";
        QTest::newRow("history list") << "ListBox1";
        QTest::newRow("sound checkbox") << "CheckBox1";
    }

    void focusRing() {
        QFETCH(QString, control);
        FormRig rig;
        ShowChatWithHistory(rig, {QStringLiteral("一つ目")});
        TForm1& f = *rig.form;
        ClickAt(f.Image26);
        QTest::qWait(600);  // the panel fades in
        QWidget* target = control == u"Memo1"         ? static_cast<QWidget*>(f.Memo1)
                          : control == u"Rectangle14" ? f.Rectangle14
                          : control == u"Image22"     ? f.Image22
                          : control == u"SearchField" ? f.SearchField
                          : control == u"ListBox1"    ? static_cast<QWidget*>(f.ListBox1)
                                                      : f.CheckBox1;
        ClickAt(f.Memo1);
        QVERIFY(TabTo(f, target));
        const QPoint edge = target->mapTo(&f, QPoint(0, target->height() / 2));
        const QImage ringed = f.grab().toImage();
        const QColor dark = ringed.pixelColor(edge + QPoint(1, 0));
        const QColor white = ringed.pixelColor(edge + QPoint(3, 0));
        QVERIFY2(dark.lightness() < 70, qPrintable(dark.name()));
        QVERIFY2(white.lightness() > 235, qPrintable(white.name()));
        Key(f, Qt::Key_Tab);
        const QImage after = f.grab().toImage();
        QVERIFY(after.pixelColor(edge + QPoint(1, 0)) != dark ||
                after.pixelColor(edge + QPoint(3, 0)) != white);
    }

    // Enter or Space presses the focused control, as a click does.
    void pressFocusedControl_data() {
        QTest::addColumn<QString>("control");
        QTest::addColumn<int>("key");
        QTest::newRow("role icon, Enter") << "Image16" << int(Qt::Key_Return);
        QTest::newRow("history icon, Space") << "Image26" << int(Qt::Key_Space);
        QTest::newRow("send button, Enter") << "Rectangle14" << int(Qt::Key_Enter);
        QTest::newRow("waste bin, Space") << "Image22" << int(Qt::Key_Space);
        QTest::newRow("role, Enter") << "RoleLabel2" << int(Qt::Key_Return);
        QTest::newRow("sound checkbox, Enter") << "CheckBox1" << int(Qt::Key_Return);
        QTest::newRow("sound checkbox, Space") << "CheckBox1" << int(Qt::Key_Space);
    }

    void pressFocusedControl() {
        QFETCH(QString, control);
        QFETCH(int, key);
        FormRig rig;
        ShowChatWithHistory(rig, {});
        TForm1& f = *rig.form;
        ShowExchanges(f, 1);
        ClickAt(f.Memo1);
        f.Memo1->setPlainText(QStringLiteral("送るよ"));
        if (control == u"RoleLabel2") ClickAt(f.Image16);
        QWidget* target = control == u"Image16"       ? static_cast<QWidget*>(f.Image16)
                          : control == u"Image26"     ? f.Image26
                          : control == u"Rectangle14" ? f.Rectangle14
                          : control == u"Image22"     ? f.Image22
                          : control == u"CheckBox1"   ? static_cast<QWidget*>(f.CheckBox1)
                                                      : static_cast<QWidget*>(f.RoleLabel[2]);
        QVERIFY(TabTo(f, target));
        Key(f, key);
        if (control == u"Image16") QVERIFY(f.Rectangle19->isVisible());
        if (control == u"Image26") QVERIFY(f.Rectangle20->isVisible());
        if (control == u"Rectangle14") {
            QVERIFY(InferenceWrapper->IsRequestPending());
            QCOMPARE(InferenceWrapper->Prompt, QStringLiteral("送るよ"));
        } else {
            QVERIFY(!InferenceWrapper->IsRequestPending());
        }
        if (control == u"Image22") QCOMPARE(InferenceWrapper->MessageCount, 0);
        if (control == u"RoleLabel2")
            QCOMPARE(f.RoleLabel[2]->palette().color(QPalette::WindowText), QColor(0xFFFFFF00));
        QCOMPARE(f.CheckBox1->isChecked(), control != u"CheckBox1");
    }

    // Enter or Space on the splash and notices screens presses their forward arrow, with the
    // focus nowhere in particular.
    void arrowsFromTheKeyboard_data() {
        QTest::addColumn<int>("screen");
        QTest::addColumn<int>("key");
        QTest::newRow("splash, Enter") << int(TForm1::kSplash) << int(Qt::Key_Return);
        QTest::newRow("splash, Space") << int(TForm1::kSplash) << int(Qt::Key_Space);
        QTest::newRow("notices, Enter") << int(TForm1::kNotices) << int(Qt::Key_Return);
        QTest::newRow("notices, Space") << int(TForm1::kNotices) << int(Qt::Key_Space);
    }

    void arrowsFromTheKeyboard() {
        QFETCH(int, screen);
        QFETCH(int, key);
        FormRig rig;
        rig.Write(QStringLiteral("assets/model.ini"), "m.st,http://h/m\n");
        rig.Write(QStringLiteral("backend/assets/models/m.st"), "x");
        rig.Create();
        TForm1& f = *rig.form;
        ShowOn(f, screen);
        QVERIFY(QTest::qWaitForWindowActive(&f));
        Key(f, key);
        QVERIFY(f.TabMovingTimer.isActive());
        // The splash arrow asks for the notices; the notices arrow for the download or the start.
        if (screen == TForm1::kSplash) QCOMPARE(f.TabMovingTimer.Tag, int(TForm1::kNotices));
        if (screen == TForm1::kNotices) QCOMPARE(f.TabMovingTimer.Tag, int(TForm1::kStarting));
    }

    // Down from the search field goes into the results; Up and Down move between rows without
    // opening them, Up from the first row goes back to the field, Enter opens the row.
    void historyListKeys() {
        FormRig rig;
        ShowChatWithHistory(rig,
                            {QStringLiteral("古い"), QStringLiteral("中くらい"), QStringLiteral("新しい")});
        TForm1& f = *rig.form;
        Key(f, Qt::Key_F, Qt::ControlModifier);
        QVERIFY(f.SearchField->hasFocus());
        Key(f, Qt::Key_Down);
        QVERIFY(f.ListBox1->hasFocus());
        QCOMPARE(f.ListBox1->currentRow(), 0);
        Key(f, Qt::Key_Down);
        Key(f, Qt::Key_Down);
        Key(f, Qt::Key_Down);  // stays on the last row
        QCOMPARE(f.ListBox1->currentRow(), 2);
        Key(f, Qt::Key_Up);
        QCOMPARE(f.ListBox1->currentRow(), 1);
        QVERIFY(InferenceWrapper->CurrentHistoryFile.isEmpty());  // nothing opened on the way
        Key(f, Qt::Key_Return);
        QCOMPARE(InferenceWrapper->CurrentHistoryFile, QStringLiteral("N1_history.json"));
        QTRY_COMPARE(ShownText(f, true), QStringLiteral("中くらい"));  // the next poll
        Key(f, Qt::Key_Up);
        Key(f, Qt::Key_Up);
        QVERIFY(f.SearchField->hasFocus());
    }

    // Up and Down move between the roles shown, Enter selects the focused one.
    void roleListKeys() {
        FormRig rig;
        ShowChatWithHistory(rig, {});
        TForm1& f = *rig.form;
        ClickAt(f.Image16);
        ClickAt(f.Memo1);
        QVERIFY(TabTo(f, f.RoleLabel[0]));
        Key(f, Qt::Key_Down);
        QVERIFY(f.RoleLabel[1]->hasFocus());
        for (int i = 0; i < 6; ++i) Key(f, Qt::Key_Down);
        QVERIFY(f.RoleLabel[4]->hasFocus());
        Key(f, Qt::Key_Up);
        QVERIFY(f.RoleLabel[3]->hasFocus());
        Key(f, Qt::Key_Return);
        QCOMPARE(f.RoleLabel[3]->palette().color(QPalette::WindowText), QColor(0xFFFFFF00));
        QCOMPARE(f.RoleLabel[0]->palette().color(QPalette::WindowText), QColor(0xFFFFFFFF));
    }

    // Escape closes the open panels, the history panel first, while no reply runs.
    void escapeClosesPanels() {
        FormRig rig;
        ShowChatWithHistory(rig, {QStringLiteral("一つ目")});
        TForm1& f = *rig.form;
        ClickAt(f.Image16);
        ClickAt(f.Image26);
        ClickAt(f.Memo1);
        QVERIFY(TabTo(f, f.ListBox1));
        Key(f, Qt::Key_Escape);
        QVERIFY(f.Rectangle20->isHidden());
        QVERIFY(f.Rectangle19->isVisible());
        QVERIFY(f.Memo1->hasFocus());  // the focus left the closed panel for the message box
        Key(f, Qt::Key_Escape);
        QVERIFY(f.Rectangle19->isHidden());
        Key(f, Qt::Key_Escape);  // nothing left to close
        QVERIFY(f.Rectangle19->isHidden() && f.Rectangle20->isHidden());
    }

    // While a reply streams, Escape stops it first and leaves the panel open; the next Escape
    // closes the panel. The send button is named for what it does meanwhile.
    void escapeStopsAReplyFirst() {
        ChatSession chat({"--pace-ms", "300", "--pieces", "20"});
        QVERIFY(chat.standIn.port != 0);
        TForm1& f = *chat.rig.form;
        ClickAt(f.Image16);
        chat.Send(QStringLiteral("止めてね"));
        QVERIFY(InferenceWrapper->IsRequestPending());
        QAccessibleInterface* button = QAccessible::queryAccessibleInterface(f.Rectangle14);
        QCOMPARE(button->text(QAccessible::Name), QStringLiteral("停止"));
        QCOMPARE(f.Rectangle14->toolTip(), QStringLiteral("停止"));
        Key(f, Qt::Key_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(!InferenceWrapper->IsRequestPending(), 5000);
        QVERIFY(f.Rectangle19->isVisible());
        QCOMPARE(chat.rig.LogFile().count(QStringLiteral("Reply stopped by the user")), 1);
        QCOMPARE(button->text(QAccessible::Name), QStringLiteral("送信"));
        Key(f, Qt::Key_Escape);
        QVERIFY(f.Rectangle19->isHidden());
    }

    // Every icon control has a Japanese tooltip and the same accessible name; the bubbles have
    // a name that says whose message they hold.
    void namesAndTooltips_data() {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("tooltip");
        QTest::newRow("send") << "Rectangle14"
                              << "送信" << true;
        QTest::newRow("send icon") << "Image18"
                                   << "送信" << true;
        QTest::newRow("new chat") << "Image22"
                                  << "新しい会話" << true;
        QTest::newRow("history") << "Image26"
                                 << "履歴" << true;
        QTest::newRow("roles") << "Image16"
                               << "なりきり設定" << true;
        QTest::newRow("close window") << "Image14"
                                      << "閉じる" << true;
        QTest::newRow("close role panel") << "Image23"
                                          << "なりきり設定を閉じる" << true;
        QTest::newRow("close history panel") << "Image28"
                                             << "履歴を閉じる" << true;
        QTest::newRow("splash arrow") << "Image7"
                                      << "次へ" << true;
        QTest::newRow("back arrow") << "Image8"
                                    << "戻る" << true;
        QTest::newRow("back to the newest") << "Latest"
                                            << "最新のメッセージへ" << true;
        QTest::newRow("user bubble") << "UserBubble"
                                     << "あなたのメッセージ" << false;
        QTest::newRow("reply bubble") << "AssistantBubble"
                                      << "ペルネの返事" << false;
    }

    void namesAndTooltips() {
        QFETCH(QString, control);
        QFETCH(QString, name);
        QFETCH(bool, tooltip);
        FormRig rig;
        rig.Create();
        TForm1& f = *rig.form;
        f.Timer6Timer();
        const QHash<QString, QWidget*> controls{{"Rectangle14", f.Rectangle14},
                                                {"Image18", f.Image18},
                                                {"Image22", f.Image22},
                                                {"Image26", f.Image26},
                                                {"Image16", f.Image16},
                                                {"Image14", f.Image14},
                                                {"Image23", f.Image23},
                                                {"Image28", f.Image28},
                                                {"Image7", f.Image7},
                                                {"Image8", f.Image8},
                                                {"UserBubble", f.Chat->Pool(true)[3].Memo},
                                                {"AssistantBubble", f.Chat->Pool(false)[0].Memo},
                                                {"Latest", f.Chat->LatestButton()}};
        QWidget* w = controls.value(control);
        QVERIFY(w != nullptr);
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(w);
        QVERIFY(accessible != nullptr);
        QCOMPARE(accessible->text(QAccessible::Name), name);
        if (tooltip) QCOMPARE(w->toolTip(), name);
    }

    // A bubble's text takes no typing, but it can still be selected and copied.
    void bubblesAreReadOnly() {
        FormRig rig;
        ShowChatWithHistory(rig, {});
        TForm1& f = *rig.form;
        ShowExchanges(f, 1);
        BubbleMemo* memo = ShownBubble(f, false).Memo;
        const QString before = memo->Text();
        ClickAt(memo->viewport(), QPoint(10, 10));
        QVERIFY(memo->hasFocus());
        QGuiApplication::clipboard()->setText(QStringLiteral("pasted"));
        QTest::keyClicks(memo, "typed");
        Key(f, Qt::Key_Backspace);
        Key(f, Qt::Key_Delete);
        Key(f, Qt::Key_Return);
        Key(f, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(memo->Text(), before);
        QVERIFY(!memo->testAttribute(Qt::WA_InputMethodEnabled));  // no input method commits either
        Key(f, Qt::Key_A, Qt::ControlModifier);
        QGuiApplication::clipboard()->clear();
        Key(f, Qt::Key_C, Qt::ControlModifier);
        const QString copied = QGuiApplication::clipboard()->text();
        QVERIFY2(!copied.isEmpty() && before.startsWith(copied), qPrintable(copied));
        // Tab does not visit the bubbles: from the message box it goes to the send button.
        ClickAt(f.Memo1);
        Key(f, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), f.Rectangle14);
    }

    // However hard the wheel turns, in either direction, the chat area keeps a bubble in view:
    // the oldest message can come down to the top, the newest up to the bottom, no further.
    void wheelStormKeepsBubblesInView_data() {
        QTest::addColumn<int>("delta");
        QTest::addColumn<int>("exchanges");
        QTest::newRow("towards older, long chat") << 120 << 12;
        QTest::newRow("towards newer, long chat") << -120 << 12;
        QTest::newRow("towards older, 30 turns") << 120 << 30;
        QTest::newRow("towards older and back, 30 turns") << 0 << 30;
        QTest::newRow("towards older, short chat") << 120 << 1;
        QTest::newRow("towards newer, short chat") << -120 << 1;
    }

    void wheelStormKeepsBubblesInView() {
        QFETCH(int, delta);
        QFETCH(int, exchanges);
        FormRig rig;
        ShowChatWithHistory(rig, {});
        TForm1& f = *rig.form;
        ShowExchanges(f, exchanges);
        // Notches come faster than a glide ends; a delta of 0 here means 100 notches up, then
        // 100 down.
        for (int notch = 0; notch < (delta == 0 ? 200 : 100); ++notch) {
            WheelNotch(f, delta != 0 ? delta : notch < 100 ? 120 : -120);
            for (int tick = 0; tick < 4; ++tick) f.MouseWheelTimerTimer();
        }
        for (int tick = 0; tick < 10; ++tick) f.MouseWheelTimerTimer();
        const QRect area = f.Rectangle10->rect();
        int top = area.bottom();
        int bottom = 0;
        bool inView = false;
        for (const ChatBubble& b : VisibleBubbles(f)) {
            top = std::min(top, b.Rect->y());
            bottom = std::max(bottom, b.Rect->geometry().bottom());
            inView = inView || area.intersects(b.Rect->geometry());
        }
        QVERIFY2(inView, qPrintable(QStringLiteral("%1..%2 in %3").arg(top).arg(bottom).arg(area.height())));
        if (exchanges > 1 && delta > 0) {
            QCOMPARE(top, 8);
            QCOMPARE(f.Chat->Shown(true).last().Memo->Text(), QStringLiteral("user 0"));
        }
        if (delta <= 0) QCOMPARE(bottom + 1, area.height() - 16);
        // However far it went, no bubble was made for a message: the pools are as made.
        QCOMPARE(f.Chat->Pool(true).size(), ChatLayout::kPoolSize);
        QCOMPARE(f.Chat->Pool(false).size(), ChatLayout::kPoolSize);
    }

    // In a 30-turn chat the wheel brings every message into view, up to the first one, each in
    // a bubble of its own role; the indicator shows the view at the top, and "↓ 最新" is there.
    void wheelReachesTheFirstMessage() {
        FormRig rig;
        ShowChatWithHistory(rig, {});
        TForm1& f = *rig.form;
        ShowExchanges(f, 30);
        QVERIFY(f.Chat->Indicator()->isVisible());  // more above than the view shows
        QVERIFY(!f.Chat->LatestButton()->isVisible());
        const QRect area = f.Rectangle10->rect();
        QSet<QString> seen;
        const auto look = [&] {
            for (const bool user : {true, false}) {
                for (const ChatBubble& b : f.Chat->Shown(user)) {
                    if (!area.contains(b.Rect->geometry())) continue;
                    // The text tells the role it was written by: the bubble must be that role's.
                    QVERIFY2(b.Memo->Text().startsWith(user ? u"user " : u"assistant "),
                             qPrintable(b.Memo->Text()));
                    seen.insert(b.Memo->Text().trimmed());
                }
            }
        };
        for (int notch = 0; notch < 200 && !seen.contains(QStringLiteral("user 0")); ++notch) {
            WheelNotch(f, 120);
            for (int tick = 0; tick < 10; ++tick) {
                f.MouseWheelTimerTimer();
                look();
            }
        }
        QCOMPARE(seen.size(), 60);  // every message of the conversation was in view
        const ChatBubble first = f.Chat->Shown(true).last();
        QCOMPARE(first.Memo->Text(), QStringLiteral("user 0"));
        QCOMPARE(first.Memo->accessibleName(), ChatView::kUserBubbleName);
        QCOMPARE(first.Rect->x(), 16);  // on the user's side
        QCOMPARE(first.Rect->y(), 8);
        const ChatBubble reply = f.Chat->Shown(false).last();
        QCOMPARE(reply.Memo->Text(), QStringLiteral("assistant 0"));
        QCOMPARE(reply.Memo->accessibleName(), ChatView::kReplyBubbleName);
        QCOMPARE(reply.Rect->y(), first.Rect->y() + first.Rect->height() + 8);
        QVERIFY(f.Chat->Indicator()->isVisible());
        QVERIFY(f.Chat->LatestButton()->isVisible());
        QVERIFY(!f.Chat->AtBottom());
    }

    // In a window tall enough for more than the newest nine per side, the bottom still shows
    // just those; once the wheel moves the view, the older messages fill the room above, and a
    // pool grows to what the view shows at once.
    void tallWindowShowsOlderOnceScrolled() {
        FormRig rig;
        ShowChatWithHistory(rig, {});
        TForm1& f = *rig.form;
        f.resize(1000, 1500);
        f.FrameResponsiveTimerTimer();
        QVERIFY(f.Rectangle10->height() > 1300);
        ShowExchanges(f, 40);
        QCOMPARE(VisibleBubbles(f).size(), 17);
        int top = f.Rectangle10->height();
        for (const ChatBubble& b : VisibleBubbles(f)) top = std::min(top, b.Rect->y());
        QVERIFY(top > 200);  // room above the newest nine per side
        WheelNotch(f, 120);
        for (int tick = 0; tick < 10; ++tick) f.MouseWheelTimerTimer();
        const QList<ChatBubble> shown = VisibleBubbles(f);
        QVERIFY(shown.size() > 17);
        top = f.Rectangle10->height();
        for (const ChatBubble& b : shown) top = std::min(top, b.Rect->y());
        QVERIFY(top < 39);  // no room left: a bubble and its gap are 39 pixels
        QVERIFY(f.Chat->Pool(true).size() > ChatLayout::kPoolSize);
        QCOMPARE(f.Chat->Pool(true).size(), f.Chat->Shown(true).size());
    }

    // "↓ 最新", clicked or pressed from the keyboard, brings a view scrolled up back to the
    // newest message, where the view was before the wheel moved it.
    void latestControlBringsTheViewBack_data() {
        QTest::addColumn<bool>("keyboard");
        QTest::newRow("click") << false;
        QTest::newRow("Tab and Enter") << true;
    }

    void latestControlBringsTheViewBack() {
        QFETCH(bool, keyboard);
        FormRig rig;
        ShowChatWithHistory(rig, {});
        TForm1& f = *rig.form;
        ShowExchanges(f, 30);
        const QRect atBottom = ShownBubble(f, false).Rect->geometry();
        const auto newestInView = [&f] {
            for (const ChatBubble& b : VisibleBubbles(f))
                if (b.Memo->Text() == u"assistant 29\n")
                    return f.Rectangle10->rect().intersects(b.Rect->geometry());
            return false;
        };
        QVERIFY(newestInView());
        for (int notch = 0; notch < 20; ++notch) {
            WheelNotch(f, 120);
            for (int tick = 0; tick < 10; ++tick) f.MouseWheelTimerTimer();
        }
        QVERIFY(!newestInView());
        ClickLabel* latest = f.Chat->LatestButton();
        QVERIFY(latest->isVisible());
        QCOMPARE(latest->text(), ChatView::kLatestText);
        if (keyboard) {
            ClickAt(f.Memo1);
            QVERIFY(TabTo(f, latest));
            Key(f, Qt::Key_Return);
        } else {
            ClickAt(latest);
        }
        QVERIFY(f.Chat->AtBottom());
        QVERIFY(newestInView());
        QCOMPARE(ShownText(f, false), QStringLiteral("assistant 29\n"));
        QCOMPARE(ShownBubble(f, false).Rect->geometry(), atBottom);
        QVERIFY(!latest->isVisible());
    }

    // A reply that streams in while the user reads older messages leaves what they read where
    // it is; "↓ 最新" then brings the view down, and it follows the rest of the reply.
    void replyWhileReadingOlderKeepsTheView() {
        ChatSession chat({"--pace-ms", "30", "--pieces", "60"});
        QVERIFY(chat.standIn.port != 0);
        TForm1& f = *chat.rig.form;
        ShowExchanges(f, 30);
        chat.Send(QStringLiteral("長い返事をください"));
        QVERIFY(f.Chat->AtBottom());
        QTRY_VERIFY_WITH_TIMEOUT(InferenceWrapper->Conversation[61].content.size() > 4, 5000);
        QVERIFY(InferenceWrapper->IsRequestPending());
        for (int notch = 0; notch < 4; ++notch) {
            WheelNotch(f, 120);
            for (int tick = 0; tick < 10; ++tick) f.MouseWheelTimerTimer();
        }
        QVERIFY(!f.Chat->AtBottom());
        QVERIFY(f.Chat->LatestButton()->isVisible());
        // What is in view, but the growing reply itself: each bubble's text and place.
        const auto inView = [&f] {
            QStringList out;
            for (const ChatBubble& b : VisibleBubbles(f)) {
                if (!f.Rectangle10->rect().intersects(b.Rect->geometry())) continue;
                if (f.Chat->ShowsNewestReply(b.Memo)) continue;
                out << QStringLiteral("%1@%2,%3").arg(b.Memo->Text()).arg(b.Rect->x()).arg(b.Rect->y());
            }
            out.sort();
            return out;
        };
        const QStringList before = inView();
        QVERIFY(before.size() >= 5);
        const qsizetype replyBefore = InferenceWrapper->Conversation[61].content.size();
        // Enough for the reply to take more lines (a line holds about 25 characters).
        QTRY_VERIFY_WITH_TIMEOUT(InferenceWrapper->Conversation[61].content.size() > replyBefore + 60, 5000);
        QTest::qWait(50);  // the next poll
        QCOMPARE(inView(), before);

        ClickAt(f.Chat->LatestButton());
        QVERIFY(f.Chat->AtBottom());
        QTRY_VERIFY_WITH_TIMEOUT(!InferenceWrapper->IsRequestPending(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(ShownText(f, false), InferenceWrapper->Conversation[61].content + u'\n',
                                  2000);
        const ChatBubble reply = ShownBubble(f, false);
        QCOMPARE(reply.Rect->y() + reply.Rect->height(), f.Rectangle10->height() - 16);
        QVERIFY(!f.Chat->LatestButton()->isVisible());
    }

    // Opening or closing a panel by its icon lays the bubbles out at once, beside it.
    void panelsRelayoutAtOnce() {
        FormRig rig;
        ShowChatWithHistory(rig, {});
        TForm1& f = *rig.form;
        ShowExchanges(f, 2);
        const ChatBubble user = ShownBubble(f, true);
        QCOMPARE(user.Rect->x(), 16);
        const int width = user.Rect->width();
        ClickAt(f.Image16);
        QCOMPARE(user.Rect->x(), f.Rectangle19->width() + 16);
        QCOMPARE(user.Rect->width(), width - f.Rectangle19->width());
        ClickAt(f.Image26);
        QCOMPARE(user.Rect->x(), f.Rectangle19->width() + f.Rectangle20->width() + 16);
        ClickAt(f.Image28);
        ClickAt(f.Image23);
        QCOMPARE(user.Rect->x(), 16);
        QCOMPARE(user.Rect->width(), width);
    }

    // A tall bubble that the conversation no longer needs is hidden, not left above the chat
    // area with its lower part showing at the top.
    void unusedTallBubbleIsHidden() {
        FormRig rig;
        ShowChatWithHistory(rig, {});
        TForm1& f = *rig.form;
        ShowExchanges(f, 2, QString(900, u'あ'));  // the older user message is the tall one
        const ChatBubble tall = ShownBubble(f, true, 1);
        QVERIFY(tall.Rect->height() > 400);
        QVERIFY(tall.Rect->isVisible());
        // A conversation without a user message leaves every user bubble unused.
        SetConversation({{false, QStringLiteral("一つだけ")}});
        f.Timer6Timer();
        QVERIFY(!tall.Rect->isVisibleTo(f.Rectangle10));
        QCOMPARE(VisibleBubbles(f).size(), 1);
    }

    // When a reply has ended, the character shows its closed-mouth picture.
    void closedMouthAfterTheTurn() {
        ChatSession chat({"--pace-ms", "60", "--pieces", "20"});
        QVERIFY(chat.standIn.port != 0);
        TForm1& f = *chat.rig.form;
        // Frames the test can tell apart: 1.png (closed) red, 2.png (open) blue.
        for (const auto& [name, colour] : {std::pair{"1.png", Qt::red}, std::pair{"2.png", Qt::blue}}) {
            QImage frame(64, 64, QImage::Format_RGB32);
            frame.fill(colour);
            QDir(chat.rig.dir.path()).mkpath(QStringLiteral("assets/character"));
            QVERIFY(frame.save(chat.rig.dir.filePath(QStringLiteral("assets/character/") + name)));
        }
        const auto centre = [&f] {
            return f.Image17->grab().toImage().pixelColor(f.Image17->width() / 2, f.Image17->height() / 2);
        };
        chat.Send(QStringLiteral("しゃべって"));
        QTRY_VERIFY_WITH_TIMEOUT(centre() == QColor(Qt::blue), 5000);  // talking
        QTRY_VERIFY_WITH_TIMEOUT(!InferenceWrapper->IsRequestPending(), 5000);
        QCOMPARE(centre(), QColor(Qt::red));
    }

    // The sound checkbox's tick stands out from its box by at least 3:1.
    void checkboxTickContrast() {
        FormRig rig;
        ShowChatWithHistory(rig, {});
        TForm1& f = *rig.form;
        ClickAt(f.CheckBox1);  // on to off
        QVERIFY(!f.CheckBox1->isChecked());
        const QImage off = f.CheckBox1->grab().toImage();
        ClickAt(f.CheckBox1);
        QVERIFY(f.CheckBox1->isChecked());
        const QImage on = f.CheckBox1->grab().toImage();
        // The tick is where the two pictures differ, inside the box left of the label.
        const int boxRight = std::min(on.width(), on.height() + 4);
        QColor darkest = Qt::white;
        int changed = 0;
        for (int y = 0; y < on.height(); ++y) {
            for (int x = 0; x < boxRight; ++x) {
                if (on.pixel(x, y) == off.pixel(x, y)) continue;
                ++changed;
                if (Luminance(on.pixelColor(x, y)) < Luminance(darkest)) darkest = on.pixelColor(x, y);
            }
        }
        QVERIFY(changed > 4);
        const QColor box = off.pixelColor(on.height() / 2, on.height() / 2);
        QVERIFY2(
            Contrast(darkest, box) >= 3.0,
            qPrintable(
                QStringLiteral("%1 on %2: %3").arg(darkest.name(), box.name()).arg(Contrast(darkest, box))));
    }

    // Qt's own texts are Japanese: the Yes/No question's buttons and the file dialog's.
    void dialogsInJapanese() {
        QVERIFY(Platform::InstallQtTranslations());
        Platform::QtDialogPresenter dialogs;
        QStringList buttons;
        QTimer::singleShot(100, [&buttons] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr) return;
            for (QAbstractButton* b : box->buttons()) buttons << b->text();
            ClickAt(box->button(QMessageBox::No));
        });
        QVERIFY(!dialogs.AskYesNo(QStringLiteral("確認"), QStringLiteral("削除を実行しますか？")));
        QCOMPARE(buttons.size(), 2);
        QVERIFY2(buttons.join(u' ').contains(QStringLiteral("はい")) &&
                     buttons.join(u' ').contains(QStringLiteral("いいえ")),
                 qPrintable(buttons.join(u' ')));

        QStringList texts;
        QTimer::singleShot(300, [&texts] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (dialog == nullptr) return;
            for (const QPushButton* b : dialog->findChildren<QPushButton*>()) texts << b->text();
            dialog->reject();
        });
        QCOMPARE(dialogs.SaveFileName(QStringLiteral("Jsonファイルを保存する"),
                                      QStringLiteral("JSONファイル"), QStringLiteral("*.json")),
                 QString());
        QVERIFY2(texts.join(u' ').contains(QStringLiteral("キャンセル")), qPrintable(texts.join(u' ')));
    }
};

QTEST_MAIN(TestKeyboard)
#include "tst_keyboard.moc"
