// The chat screen: the message split and bubble geometry as tables, the layout pass on the real
// form, the wheel glide, and the input box (Enter, Shift+Enter, the clear timer).
#include <QClipboard>
#include <QInputMethodEvent>
#include <QPlainTextEdit>
#include <QtTest>

#include "support/FormRig.h"
#include "worker/ChatLayout.h"

using ChatLayout::ParsedMessage;

namespace {

ParsedMessage U(const QString& t) {
    return {true, t};
}
ParsedMessage A(const QString& t) {
    return {false, t};
}

QString Exchanges(int n) {
    QString text;
    for (int i = 1; i <= n; ++i) text += QStringLiteral("User:u%1\nAssistant:a%1\n").arg(i);
    return text;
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
    void split_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<ParsedMessage>>("messages");
        QTest::newRow("one user message keeps its final line feed") << "User:hello\n" << QList{U("hello\n")};
        QTest::newRow("exchange") << "User:A\nAssistant:B\n" << QList{U("A"), A("B\n")};
        QTest::newRow("multi-line content") << "User:a\nb\nAssistant:c\n" << QList{U("a\nb"), A("c\n")};
        QTest::newRow("marker inside a reply") << "User:A\nAssistant:x User:y\n"
                                               << QList{U("A"), A("x"), U("y\n")};
        QTest::newRow("empty message before User: is dropped") << "User:User:hi\n" << QList{U("hi\n")};
        QTest::newRow("empty message before Assistant: is kept") << "User:Assistant:hi\n"
                                                                 << QList{U(""), A("hi\n")};
        QTest::newRow("empty last message is kept") << "User:a\nAssistant:" << QList{U("a"), A("")};
        QTest::newRow("text before the first marker is ignored") << "hello User:a\n" << QList{U("a\n")};
        QTest::newRow("no marker") << "just text\n" << QList<ParsedMessage>{};
        QTest::newRow("empty") << "" << QList<ParsedMessage>{};
        // CR LF pairs read as LF, in and between messages; a lone CR stays.
        QTest::newRow("CR LF between messages") << "User:a\r\nb\r\nAssistant:c\r\n"
                                                << QList{U("a\nb"), A("c\n")};
        QTest::newRow("CR LF before an empty message") << "User:\r\nAssistant:x" << QList{U(""), A("x")};
        QTest::newRow("CR before CR LF keeps one CR") << "User:a\r\r\nAssistant:b" << QList{U("a\r"), A("b")};
        QTest::newRow("lone CR before a marker is the dropped character")
            << "User:a\rAssistant:b" << QList{U("a"), A("b")};
    }

    void split() {
        QFETCH(QString, text);
        QFETCH(QList<ParsedMessage>, messages);
        QCOMPARE(ChatLayout::SplitMessages(text), messages);
        QList<ParsedMessage> newest = messages;
        std::reverse(newest.begin(), newest.end());
        QCOMPARE(ChatLayout::NewestMessages(text), newest);
        // The same as converting the whole text first (where one conversion leaves no CR LF).
        QString lf = text;
        lf.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        if (!lf.contains(QStringLiteral("\r\n"))) QCOMPARE(ChatLayout::SplitMessages(lf), messages);
    }

    void newestStopsAtNine() {
        const QList<ParsedMessage> shown = ChatLayout::NewestMessages(Exchanges(12));
        QCOMPARE(shown.size(), 17);  // a12 ... a4 and u12 ... u5: the ninth reply ends the walk
        QCOMPARE(shown.first(), A("a12\n"));
        QCOMPARE(shown.last(), A("a4"));
        QCOMPARE(ChatLayout::NewestMessages(Exchanges(1000)).size(), 17);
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

    // The real pass: positions, heights, the stop at nine, unused bubbles hidden, and open panels.
    void layoutPass() {
        FormRig rig;
        rig.Create();
        TForm1& f = *rig.form;
        f.Timer6Timer();  // creates the pools
        QCOMPARE(f.Timer6.Tag, 1);
        const int areaH = f.Rectangle10->height();
        const int areaW = f.Rectangle10->width();

        f.RenderChat(QStringLiteral("User:こんにちは😊\r\n"), false);
        const ChatBubble& first = f.UserBubbles[0];
        QVERIFY(first.Rect->isVisibleTo(f.Rectangle10));
        QCOMPARE(first.Memo->Text(), QStringLiteral("こんにちは😊\n"));
        QCOMPARE(first.Rect->height(), ChatLayout::BubbleHeight(1, 14 * 1.1));
        QCOMPARE(first.Rect->x(), 16);
        QCOMPARE(first.Rect->y() + first.Rect->height(), areaH - 16);
        QCOMPARE(first.Rect->width(), static_cast<int>(areaW * 3 / 5.0));
        for (int i = 1; i < 10; ++i) QVERIFY(!f.UserBubbles[i].Rect->isVisibleTo(f.Rectangle10));
        for (const ChatBubble& b : f.AssistantBubbles) QVERIFY(!b.Rect->isVisibleTo(f.Rectangle10));

        // Twelve exchanges: the ninth reply ends the walk; older bubbles stack 8 px apart.
        QString twelve = Exchanges(12);
        twelve.replace(u'\n', QStringLiteral("\r\n"));
        f.RenderChat(twelve, false);
        for (const ChatBubble& b : f.AssistantBubbles)
            QCOMPARE(b.Rect->isVisibleTo(f.Rectangle10), &b != &f.AssistantBubbles[9]);
        QVERIFY(!f.UserBubbles[8].Rect->isVisibleTo(f.Rectangle10));
        QCOMPARE(f.AssistantBubbles[0].Memo->toPlainText(), QStringLiteral("a12\n"));
        QCOMPARE(f.UserBubbles[0].Rect->y() + f.UserBubbles[0].Rect->height() + 8,
                 f.AssistantBubbles[0].Rect->y());
        QCOMPARE(f.AssistantBubbles[0].Rect->x() + f.AssistantBubbles[0].Rect->width(),
                 static_cast<int>(areaW * 4 / 5.0) - 16);

        // An unchanged text does nothing unless forced; open panels narrow the bubbles.
        f.Rectangle19->setVisible(true);
        f.RenderChat(twelve, false);
        QCOMPARE(f.UserBubbles[0].Rect->x(), 16);
        f.RenderChat(twelve, true);
        QCOMPARE(f.UserBubbles[0].Rect->x(), 201 + 16);
        QCOMPARE(f.UserBubbles[0].Rect->width(), static_cast<int>(areaW * 3 / 5.0 - 201));
        QCOMPARE(f.AssistantBubbles[0].Rect->x() + f.AssistantBubbles[0].Rect->width(),
                 201 + static_cast<int>(areaW * 4 / 5.0 - 201) - 16);

        // A long message wraps onto more lines and its bubble grows with them.
        f.RenderChat(QStringLiteral("User:") + QString(300, u'あ') + QStringLiteral("\r\n"), true);
        QVERIFY(f.UserBubbles[0].Rect->height() >= ChatLayout::BubbleHeight(3, 14 * 1.1));

        f.Memo4->setPlainText(QStringLiteral("User:a\n"));
        f.Button4Click();  // hides everything, then a forced pass shows what the staged text needs
        QVERIFY(f.UserBubbles[0].Rect->isVisibleTo(f.Rectangle10));
        QVERIFY(!f.UserBubbles[1].Rect->isVisibleTo(f.Rectangle10));
        QVERIFY(!f.AssistantBubbles[0].Rect->isVisibleTo(f.Rectangle10));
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
        BubbleMemo growing(&host, 14, Qt::white);
        BubbleMemo fresh(&host, 14, Qt::white);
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
        f.RenderChat(QStringLiteral("User:") + message + QStringLiteral("\r\n"), false);
        BubbleMemo* memo = f.UserBubbles[0].Memo;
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
        const QImage direct = f.UserBubbles[0].Rect->grab().toImage();
        QVERIFY(!memo->PaintedFromPicture());
        const QImage fromPicture = f.UserBubbles[0].Rect->grab().toImage();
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
        f.UserBubbles[0].Rect->grab();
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
        QCOMPARE(f.LastRenderedText, QStringLiteral("User:元気？\n"));
        QCOMPARE(f.UserBubbles[0].Memo->toPlainText(), QStringLiteral("元気？\n"));
        f.UserBubbles[0].Memo->setPlainText(QStringLiteral("changed behind the view"));
        f.Timer6Timer();  // nothing changed in the buffer: no layout pass touches the bubble
        QCOMPARE(f.UserBubbles[0].Memo->toPlainText(), QStringLiteral("changed behind the view"));
    }

    // One notch glides 45 pixels, slowing down; a new notch restarts the speed; the glide stops
    // at the bounds: the newest bubble at the bottom, the oldest at the top of the chat area.
    void wheelGlide() {
        FormRig rig;
        rig.Create();
        TForm1& f = *rig.form;
        f.Timer6Timer();
        QString twelve = Exchanges(12);
        f.Memo4->setPlainText(twelve);  // what the glide's layout passes show
        f.Button2Click();
        f.Rectangle10MouseWheel(120);
        QCOMPARE(f.Label18->text(), QStringLiteral("120"));
        QCOMPARE(f.MouseWheelTimer.Tag, 10);
        for (int i = 0; i < 4; ++i) f.MouseWheelTimerTimer();
        QCOMPARE(f.ChatScrollOffset, 9 + 8 + 7 + 6);
        f.Rectangle10MouseWheel(120);  // a new notch restarts the speed, it does not add
        QCOMPARE(f.MouseWheelTimer.Tag, 10);
        f.Rectangle10MouseWheel(-120);  // reversing is immediate
        for (int i = 0; i < 4; ++i) f.MouseWheelTimerTimer();
        QCOMPARE(f.ChatScrollOffset, 30 - 9 - 8 - 7 - 6);
        QCOMPARE(f.MouseWheelTimer.Tag, -6);
        f.MouseWheelTimerTimer();  // a step further would lift the newest bubble off the bottom
        QCOMPARE(f.ChatScrollOffset, 0);
        QCOMPARE(f.MouseWheelTimer.Tag, 0);
        f.Rectangle10MouseWheel(0);
        QCOMPARE(f.MouseWheelTimer.Tag, 0);

        // Towards the older messages the glide stops with the oldest shown bubble's top 8 pixels
        // below the top of the chat area.
        for (int notch = 0; notch < 200 && f.ChatScrollOffset < 10000; ++notch) {
            f.Rectangle10MouseWheel(120);
            for (int i = 0; i < 10; ++i) f.MouseWheelTimerTimer();
        }
        int top = f.Rectangle10->height();
        for (ChatBubble* pool : {f.UserBubbles, f.AssistantBubbles})
            for (int i = 0; i < ChatLayout::kPoolSize; ++i)
                if (pool[i].Rect->isVisibleTo(f.Rectangle10)) top = std::min(top, pool[i].Rect->y());
        QCOMPARE(top, 8);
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

        // Enter sends both lines joined by CR LF; the box is empty after the clear timer.
        f.ChatScrollOffset = -200;
        QTest::keyClick(f.Memo1, Qt::Key_Return);
        QVERIFY(InferenceWrapper->IsRequestPending());
        QCOMPARE(InferenceWrapper->Prompt, QStringLiteral("一行目\r\n二行目"));
        QCOMPARE(f.ChatScrollOffset, 8);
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
        QCOMPARE(f.LastRenderedText, QStringLiteral("Assistant:はい\n"));
    }
};

QTEST_MAIN(TestChatView)
#include "tst_chatview.moc"
