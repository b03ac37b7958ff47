// The chat screen: the message split and bubble geometry as tables, the layout pass on the real
// form, the wheel glide, and the input box (Enter, Shift+Enter, the clear timer).
#include <QClipboard>
#include <QInputMethodEvent>
#include <QPlainTextEdit>
#include <QtTest>

#include "support/FormRig.h"
#include "worker/ChatLayout.h"

using ChatLayout::ParsedMessage;
using ChatLayout::ShownEntry;

namespace {

ParsedMessage U(const QString& t) {
    return {true, t};
}
ParsedMessage A(const QString& t) {
    return {false, t};
}
ShownEntry UE(const QString& t) {
    return {true, t};
}
ShownEntry AE(const QString& t) {
    return {false, t};
}

// Types Japanese (or any) text into a widget the way an input method commits it.
void Commit(QWidget* w, const QString& text) {
    QInputMethodEvent event;
    event.setCommitString(text);
    QCoreApplication::sendEvent(w, &event);
}

}  // namespace

class TestChatView : public QObject {
    Q_OBJECT

private slots:
    // Each entry reads as its label, ":", its content and a line feed, split at every marker.
    void split_data() {
        QTest::addColumn<QList<ShownEntry>>("entries");
        QTest::addColumn<QList<ParsedMessage>>("messages");
        QTest::newRow("one user message keeps its final line feed")
            << QList{UE("hello")} << QList{U("hello\n")};
        QTest::newRow("exchange") << QList{UE("A"), AE("B")} << QList{U("A"), A("B\n")};
        QTest::newRow("multi-line content") << QList{UE("a\nb"), AE("c")} << QList{U("a\nb"), A("c\n")};
        QTest::newRow("marker inside a reply")
            << QList{UE("A"), AE("x User:y")} << QList{U("A"), A("x"), U("y\n")};
        QTest::newRow("reply marker inside a user message")
            << QList{UE("a Assistant:b"), AE("c")} << QList{U("a"), A("b"), A("c\n")};
        QTest::newRow("empty message before User: is dropped") << QList{UE("User:hi")} << QList{U("hi\n")};
        QTest::newRow("reply that starts with User: leaves no empty reply")
            << QList{UE("q"), AE("User:x")} << QList{U("q"), U("x\n")};
        QTest::newRow("empty message before Assistant: is kept")
            << QList{UE("Assistant:hi")} << QList{U(""), A("hi\n")};
        QTest::newRow("reply as it starts, still empty") << QList{UE("a"), AE("")} << QList{U("a"), A("\n")};
        QTest::newRow("no entries") << QList<ShownEntry>{} << QList<ParsedMessage>{};
        // CR LF pairs read as LF, in and between messages; a lone CR stays.
        QTest::newRow("CR LF inside a message") << QList{UE("a\r\nb"), AE("c")} << QList{U("a\nb"), A("c\n")};
        QTest::newRow("CR LF at a message's end")
            << QList{UE("a\r\n"), AE("b\r\n")} << QList{U("a\n"), A("b\n\n")};
        QTest::newRow("CR LF before an empty message") << QList{UE("\r"), AE("x")} << QList{U(""), A("x\n")};
        QTest::newRow("CR before CR LF keeps one CR")
            << QList{UE("a\r\r"), AE("b")} << QList{U("a\r"), A("b\n")};
        QTest::newRow("lone CR before a marker is the dropped character")
            << QList{UE("a\rAssistant:b")} << QList{U("a"), A("b\n")};
    }

    void split() {
        QFETCH(QList<ShownEntry>, entries);
        QFETCH(QList<ParsedMessage>, messages);
        QCOMPARE(ChatLayout::SplitEntries(entries), messages);
    }

    // The list kept between looks gives what a fresh split gives, whichever entry changed: a
    // reply growing piece by piece (markers arriving in pieces too), an entry replaced, entries
    // added and taken away.
    void splitKeptBetweenLooks() {
        const QStringList pieces{"今日は", "いい天気", "ですね。U", "ser",  ":",
                                 "散歩\r", "\nAssi",   "stant:",    "はい", "\n"};
        QList<ShownEntry> entries{UE("q1"), AE("r1"), UE("q2"), AE("")};
        ChatLayout::MessageList kept;
        const auto look = [&] {
            const QList<ParsedMessage> before = kept.Messages();
            const qsizetype first = kept.Update(entries);
            const QList<ParsedMessage> fresh = ChatLayout::SplitEntries(entries);
            QCOMPARE(kept.Messages(), fresh);
            // Everything before the first message it names is as it was.
            QVERIFY(first <= fresh.size());
            QCOMPARE(fresh.mid(0, first), before.mid(0, first));
        };
        look();
        for (const QString& piece : pieces) {
            entries.last().content += piece;
            look();
        }
        entries.append(UE("User:"));  // a message that is nothing but a marker
        look();
        entries[1] = AE("replaced User:inside");
        look();
        entries.removeLast();
        entries.removeLast();
        look();
        entries.clear();
        look();
    }

    void geometry_data() {
        QTest::addColumn<double>("w");
        QTest::addColumn<double>("h");
        QTest::addColumn<int>("panels");
        QTest::addColumn<int>("offset");
        QTest::addColumn<QList<int>>("expected");  // width, user left, assistant right, bottom
        QTest::newRow("design size") << 655.0 << 451.0 << 0 << 0 << QList{393, 16, 508, 443};
        QTest::newRow("role panel open") << 655.0 << 451.0 << 201 << 0 << QList{192, 217, 508, 443};
        QTest::newRow("both panels, wide window") << 876.0 << 427.0 << 397 << 8 << QList{128, 413, 684, 427};
        QTest::newRow("scrolled up") << 655.0 << 451.0 << 0 << -45 << QList{393, 16, 508, 398};
    }

    void geometry() {
        QFETCH(double, w);
        QFETCH(double, h);
        QFETCH(int, panels);
        QFETCH(int, offset);
        QFETCH(QList<int>, expected);
        const ChatLayout::Geometry g = ChatLayout::ComputeGeometry(w, h, panels, offset, 14);
        QCOMPARE((QList{g.bubbleWidth, g.userLeft, g.assistantRight, g.bottom}), expected);
        QCOMPARE(g.lineHeight, 14 * 1.1);
        QCOMPARE(ChatLayout::BubbleHeight(0, g.lineHeight), 16);
        QCOMPARE(ChatLayout::BubbleHeight(2, g.lineHeight), 46);
    }

    // The real pass at the bottom: positions, heights, the stop at nine, unused bubbles hidden,
    // a reply holding "User:", and open panels.
    void layoutPass() {
        FormRig rig;
        rig.Create();
        TForm1& f = *rig.form;
        f.Timer6Timer();  // creates the pools
        QCOMPARE(f.Timer6.Tag, int(TForm1::kPoolsReady));
        const int areaH = f.Rectangle10->height();
        const int areaW = f.Rectangle10->width();
        const auto show = [&f](const QList<ShownEntry>& entries) {
            SetConversation(entries);
            f.Timer6Timer();
        };

        show({UE("こんにちは😊")});
        const ChatBubble first = ShownBubble(f, true);
        QVERIFY(first.Rect != nullptr && first.Rect->isVisibleTo(f.Rectangle10));
        QCOMPARE(first.Memo->Text(), QStringLiteral("こんにちは😊\n"));
        QCOMPARE(first.Rect->height(), ChatLayout::BubbleHeight(1, 14 * 1.1));
        QCOMPARE(first.Rect->x(), 16);
        QCOMPARE(first.Rect->y() + first.Rect->height(), areaH - 16);
        QCOMPARE(first.Rect->width(), static_cast<int>(areaW * 3 / 5.0));
        QCOMPARE(VisibleBubbles(f).size(), 1);

        // Twelve exchanges: the ninth reply ends the walk; older bubbles stack 8 px apart.
        show(Exchanges(12));
        QCOMPARE(f.Chat->Shown(false).size(), 9);  // a12 ... a4
        QCOMPARE(f.Chat->Shown(true).size(), 8);   // u12 ... u5
        QCOMPARE(VisibleBubbles(f).size(), 17);
        QCOMPARE(ShownText(f, false), QStringLiteral("a12\n"));
        QCOMPARE(ShownText(f, false, 8), QStringLiteral("a4"));
        QCOMPARE(ShownText(f, true, 7), QStringLiteral("u5"));
        QCOMPARE(ShownBubble(f, true).Rect->y() + ShownBubble(f, true).Rect->height() + 8,
                 ShownBubble(f, false).Rect->y());
        QCOMPARE(ShownBubble(f, false).Rect->x() + ShownBubble(f, false).Rect->width(),
                 static_cast<int>(areaW * 4 / 5.0) - 16);
        // However long the conversation, the bottom shows the same seventeen.
        show(Exchanges(499));
        QCOMPARE(VisibleBubbles(f).size(), 17);
        QCOMPARE(ShownText(f, false, 8), QStringLiteral("a491"));

        // A reply holding "User:" mid-line goes on as a user bubble there.
        show({UE("q"), AE("x User:y")});
        QCOMPARE(ShownText(f, true), QStringLiteral("y\n"));
        QCOMPARE(ShownText(f, false), QStringLiteral("x"));
        QCOMPARE(ShownText(f, true, 1), QStringLiteral("q"));
        QCOMPARE(VisibleBubbles(f).size(), 3);

        // An unchanged conversation does nothing unless forced; open panels narrow the bubbles.
        show(Exchanges(12));
        f.Rectangle19->setVisible(true);
        f.Button2Click();
        QCOMPARE(ShownBubble(f, true).Rect->x(), 16);
        f.Button3Click();
        QCOMPARE(ShownBubble(f, true).Rect->x(), 201 + 16);
        QCOMPARE(ShownBubble(f, true).Rect->width(), static_cast<int>(areaW * 3 / 5.0 - 201));
        QCOMPARE(ShownBubble(f, false).Rect->x() + ShownBubble(f, false).Rect->width(),
                 201 + static_cast<int>(areaW * 4 / 5.0 - 201) - 16);

        // A long message wraps onto more lines and its bubble grows with them.
        show({UE(QString(300, u'あ'))});
        QVERIFY(ShownBubble(f, true).Rect->height() >= ChatLayout::BubbleHeight(3, 14 * 1.1));

        show({UE("a")});
        f.Button4Click();  // hides everything, then a forced pass shows what the conversation needs
        QVERIFY(ShownBubble(f, true).Rect->isVisibleTo(f.Rectangle10));
        QCOMPARE(VisibleBubbles(f).size(), 1);
    }

    // A reply grows piece by piece, and pieces may end inside an emoji sequence (half a flag,
    // a joined family missing members). Each step leaves the bubble exactly as a bubble given
    // the whole text at once: the same text read back, the same objects at the same places,
    // the same line count.
    void growingTextMatchesAFreshBubble_data() {
        QTest::addColumn<QStringList>("steps");  // the bubble's successive texts
        const auto grown = [](const QStringList& pieces) {
            QStringList steps;
            QString text;
            for (const QString& p : pieces) steps << (text += p) + u'\n';  // ends as the newest message
            return steps;
        };
        QTest::newRow("plain pieces") << grown({"今日は", "いい天気", "ですね。\n", "散歩しよう"});
        QTest::newRow("flag split between pieces")
            << grown({"日本\U0001F1EF", "\U0001F1F5の旗", "と\U0001F1FA", "\U0001F1F8"});
        QTest::newRow("joined family grows member by member")
            << grown({"家族\U0001F468", "\u200D", "\U0001F469", "\u200D\U0001F467\u200D\U0001F466", "です"});
        QTest::newRow("skin tone, keycap and selector added later")
            << grown({"\U0001F44D", "\U0001F3FD", "1", "\uFE0F\u20E3", "\n\u2600", "\uFE0F"});
        QTest::newRow("text replaced, not grown")
            << QStringList{"\U0001F600abc\n", "\U0001F600ab\n", "\U0001F600abd\U0001F600\n", "x\n"};
    }
    void growingTextMatchesAFreshBubble() {
        QFETCH(QStringList, steps);
        QWidget host;
        EmojiText::Cache emoji;
        BubbleMemo growing(&host, 14, Qt::white, emoji);
        BubbleMemo fresh(&host, 14, Qt::white, emoji);
        for (BubbleMemo* m : {&growing, &fresh}) m->setGeometry(0, 0, 120, 400);
        for (const QString& text : steps) {
            growing.SetText(text);
            fresh.SetText(QString());
            fresh.SetText(text);
            QCOMPARE(growing.Text(), text);
            // An emoji sequence is one object mark in the document, at the same place in both.
            QCOMPARE(growing.document()->toPlainText(), fresh.document()->toPlainText());
            QCOMPARE(growing.LineCount(), fresh.LineCount());
        }
        // Read back from the document itself (as after typing), the emoji are characters again.
        QTextCursor typing = growing.textCursor();
        typing.movePosition(QTextCursor::End);
        typing.insertText(QStringLiteral("x"));
        typing.deletePreviousChar();
        QCOMPARE(growing.Text(), steps.last());
    }

    // Copying a selection and the bubble menu's copy give emoji as characters; the bubble draws
    // them in colour; a moved bubble draws from its picture, which looks the same.
    void emojiBubbleCopiesAndDraws() {
        FormRig rig;
        rig.Create();
        TForm1& f = *rig.form;
        f.TabControl1->setCurrentIndex(TForm1::kChat);
        f.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f));
        f.Timer6Timer();
        const QString message = QStringLiteral(
            "旗\U0001F1EF\U0001F1F5と顔\U0001F600と家族\U0001F468\u200D\U0001F469\u200D\U0001F467");
        SetConversation({UE(message)});
        f.Timer6Timer();
        const ChatBubble bubble = ShownBubble(f, true);
        BubbleMemo* memo = bubble.Memo;
        QCOMPARE(memo->Text(), message + u'\n');
        QCOMPARE(memo->LineCount(), 1);

        // The user selects everything with the keyboard and copies it.
        ClickAt(memo->viewport(), QPoint(4, 4));
        QTest::keyClick(memo, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(memo, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), message + u'\n');
        f.CopyBubbleText(memo);
        QCOMPARE(QGuiApplication::clipboard()->text(), message);

        // Focus elsewhere and no selection: the first paint of a text is direct, the next
        // from the picture, and both give the same pixels.
        QTextCursor c = memo->textCursor();
        c.clearSelection();
        memo->setTextCursor(c);
        f.Memo1->setFocus();
        QCoreApplication::processEvents();
        SetConversation({UE(message + QStringLiteral("！"))});  // a text not painted yet
        f.Timer6Timer();
        QCOMPARE(ShownBubble(f, true).Memo, memo);
        const QImage direct = bubble.Rect->grab().toImage();
        QVERIFY(!memo->PaintedFromPicture());
        const QImage fromPicture = bubble.Rect->grab().toImage();
        QVERIFY(memo->PaintedFromPicture());
        // Text drawn on a transparent picture is smoothed a shade differently than on the
        // gradient; a picture out of place by one pixel would differ by far more.
        QCOMPARE(fromPicture.size(), direct.size());
        int worst = 0;
        bool red = false;
        for (int y = 0; y < direct.height(); ++y) {
            for (int x = 0; x < direct.width(); ++x) {
                const QColor a = direct.pixelColor(x, y);
                const QColor b = fromPicture.pixelColor(x, y);
                worst = std::max({worst, std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                                  std::abs(a.blue() - b.blue())});
                // The flag is drawn in its own colours, not in the bubble's white text colour.
                red = red || (b.red() > 180 && b.green() < 80 && b.blue() < 80);
            }
        }
        QVERIFY2(worst <= 40, qPrintable(QString::number(worst)));
        QVERIFY(red);

        // With text selected the memo draws itself again (the highlight is not in the picture).
        QTest::keyClick(memo, Qt::Key_A, Qt::ControlModifier);
        bubble.Rect->grab();
        QVERIFY(!memo->PaintedFromPicture());
    }

    // Polling: the text reaches the bubbles; an unchanged buffer costs no layout.
    void pollFollowsTheBuffer() {
        FormRig rig;
        rig.Create();
        TForm1& f = *rig.form;
        f.Timer6Timer();
        ChatMessage& e = InferenceWrapper->Conversation[0];
        e.role = QStringLiteral("user");
        e.content = QStringLiteral("元気？");
        e.view = true;
        InferenceWrapper->MessageCount = 1;
        ++InferenceWrapper->ConversationVersion;
        f.Timer6Timer();
        BubbleMemo* memo = ShownBubble(f, true).Memo;
        QCOMPARE(memo->toPlainText(), QStringLiteral("元気？\n"));
        memo->setPlainText(QStringLiteral("changed behind the view"));
        f.Timer6Timer();  // nothing changed in the buffer: no layout pass touches the bubble
        QCOMPARE(memo->toPlainText(), QStringLiteral("changed behind the view"));
        // A change shows at the next poll, in the same bubble.
        e.content += QStringLiteral("はい");
        ++InferenceWrapper->ConversationVersion;
        f.Timer6Timer();
        QCOMPARE(ShownBubble(f, true).Memo, memo);
        QCOMPARE(memo->toPlainText(), QStringLiteral("元気？はい\n"));
    }

    // One notch glides 45 pixels, slowing down; a new notch restarts the speed; the glide stops
    // at the bounds: the newest bubble at the bottom, the oldest message at the top of the area.
    void wheelGlide() {
        FormRig rig;
        rig.Create();
        TForm1& f = *rig.form;
        f.Timer6Timer();
        SetConversation(Exchanges(12));
        f.Timer6Timer();
        f.Rectangle10MouseWheel(120);
        QCOMPARE(f.Label18->text(), QStringLiteral("120"));
        QCOMPARE(f.MouseWheelTimer.Tag, ChatView::kNotchSpeed);
        for (int i = 0; i < 4; ++i) f.MouseWheelTimerTimer();
        QCOMPARE(f.Chat->ScrollOffset(), 9 + 8 + 7 + 6);
        f.Rectangle10MouseWheel(120);  // a new notch restarts the speed, it does not add
        QCOMPARE(f.MouseWheelTimer.Tag, ChatView::kNotchSpeed);
        f.Rectangle10MouseWheel(-120);  // reversing is immediate
        for (int i = 0; i < 4; ++i) f.MouseWheelTimerTimer();
        QCOMPARE(f.Chat->ScrollOffset(), 30 - 9 - 8 - 7 - 6);
        QCOMPARE(f.MouseWheelTimer.Tag, -6);
        f.MouseWheelTimerTimer();  // a step further would lift the newest bubble off the bottom
        QCOMPARE(f.Chat->ScrollOffset(), 0);
        QCOMPARE(f.MouseWheelTimer.Tag, 0);
        f.Rectangle10MouseWheel(0);
        QCOMPARE(f.MouseWheelTimer.Tag, 0);

        // Towards the older messages the glide stops with the first message's top 8 pixels
        // below the top of the chat area.
        for (int notch = 0; notch < 200 && f.Chat->ScrollOffset() < 10000; ++notch) {
            f.Rectangle10MouseWheel(120);
            for (int i = 0; i < 10; ++i) f.MouseWheelTimerTimer();
        }
        int top = f.Rectangle10->height();
        for (const ChatBubble& b : VisibleBubbles(f)) top = std::min(top, b.Rect->y());
        QCOMPARE(top, 8);
        QCOMPARE(f.Chat->Shown(true).last().Rect->y(), 8);
        QCOMPARE(f.Chat->Shown(true).last().Memo->Text(), QStringLiteral("u1"));
        QCOMPARE(f.MouseWheelTimer.Tag, 0);
    }

    void inputBox() {
        FormRig rig;
        rig.Create();
        TForm1& f = *rig.form;
        f.TabControl1->setCurrentIndex(TForm1::kChat);
        f.show();
        f.Memo1->setFocus();
        f.Memo1->clear();

        // Shift+Enter adds a line and sends nothing.
        Commit(f.Memo1, QStringLiteral("一行目"));
        QTest::keyClick(f.Memo1, Qt::Key_Return, Qt::ShiftModifier);
        Commit(f.Memo1, QStringLiteral("二行目"));
        QVERIFY(!InferenceWrapper->IsRequestPending());
        QCOMPARE(f.Memo1->toPlainText(), QStringLiteral("一行目\n二行目"));

        // Enter sends both lines joined by CR LF, and brings a view scrolled up back to the
        // bottom; the box is empty after the clear timer.
        f.Timer6Timer();
        SetConversation(Exchanges(12));
        f.Timer6Timer();
        f.Rectangle10MouseWheel(120);
        for (int i = 0; i < 10; ++i) f.MouseWheelTimerTimer();
        QCOMPARE(f.Chat->ScrollOffset(), 45);
        QTest::keyClick(f.Memo1, Qt::Key_Return);
        QVERIFY(InferenceWrapper->IsRequestPending());
        QCOMPARE(InferenceWrapper->Prompt, QStringLiteral("一行目\r\n二行目"));
        QCOMPARE(f.Chat->ScrollOffset(), ChatView::kSendOffset);
        QVERIFY(f.MemoClearTimer.isActive());
        f.MemoClearTimerTimer();
        QCOMPARE(f.Memo1->toPlainText(), QString());

        // While that turn runs, a new message stays in the box and the prompt is untouched.
        Commit(f.Memo1, QStringLiteral("まだ？"));
        QTest::keyClick(f.Memo1, Qt::Key_Return);
        QCOMPARE(f.Memo1->toPlainText(), QStringLiteral("まだ？"));
        QCOMPARE(InferenceWrapper->Prompt, QStringLiteral("一行目\r\n二行目"));
        QVERIFY(f.HintLabel->isVisible());
        f.Image22Click();  // a new chat waits for the turn too
        QCOMPARE(InferenceWrapper->Prompt, QStringLiteral("一行目\r\n二行目"));

        // Enter in an empty box sends nothing.
        InferenceWrapper->RequestPending.store(false);
        f.Memo1->clear();
        QTest::keyClick(f.Memo1, Qt::Key_Return);
        QVERIFY(!InferenceWrapper->IsRequestPending());

        // Enter that confirms an input method's composition does not send.
        f.Memo1->clear();
        QInputMethodEvent preedit(QStringLiteral("にほんご"), {});
        QCoreApplication::sendEvent(f.Memo1, &preedit);
        QTest::keyClick(f.Memo1, Qt::Key_Return);
        QVERIFY(!InferenceWrapper->IsRequestPending());
    }

    void newChatStartsFromTheInitialPrompt() {
        FormRig rig;
        rig.Write(
            QStringLiteral("assets/initialprompt/r.state.json"),
            R"({"InitialChat":[{"role":"user","content":"設定","view":"false"},{"role":"assistant","content":"はい","view":"true"}]})");
        rig.Create();
        TForm1& f = *rig.form;
        f.Timer6Timer();
        InferenceWrapper->CurrentStateFile = QStringLiteral("r.state");
        InferenceWrapper->CurrentHistoryFile = QStringLiteral("old_history.json");
        InferenceWrapper->Conversation[0] = {QStringLiteral("user"), QStringLiteral("old"), true, false};
        InferenceWrapper->MessageCount = 1;
        f.Image22Click();
        QVERIFY(f.Timer6.isActive());
        QCOMPARE(InferenceWrapper->CurrentHistoryFile, QString());
        QCOMPARE(InferenceWrapper->MessageCount, 2);
        QVERIFY(InferenceWrapper->Conversation[0].initial);
        f.Timer6Timer();
        // The hidden first entry has no bubble; the shown one is the newest reply.
        QCOMPARE(ShownText(f, false), QStringLiteral("はい\n"));
        QCOMPARE(VisibleBubbles(f).size(), 1);
    }
};

QTEST_MAIN(TestChatView)
#include "tst_chatview.moc"
