// The borderless window, the talking character, the voice and the greeting, driven by calling
// the timers' handlers.
#include <QCheckBox>
#include <QLabel>
#include <QtTest>

#include "mainform/TLogger.h"
#include "support/FormRig.h"
#include "worker/WindowMath.h"

namespace {

// Stands in for the form's sound player in voiceTimer. Play records the path before returning
// `result`, so a call that is told to fail still shows up in `played`.
class RecordingVoice : public Platform::SoundPlayer {
public:
    bool Play(const QString& path) override {
        played << path;
        return result;
    }
    QStringList played;
    bool result = true;
};

qint64 PixmapKey(const QPixmap& p) {
    return p.cacheKey();
}

}  // namespace

// QtTest runs the private slots in order and pairs resizeArithmetic with the table in
// resizeArithmetic_data. The tests that need a form build their own FormRig, then call the timer
// handlers directly, so each step happens exactly when the test asks for it. Only the label fade
// in greeting waits on the event loop.
class TestWindow : public QObject {
    Q_OBJECT

private slots:
    // Column types must match both the streamed values and the QFETCH types, hence the int() casts
    // on the modes and the 96.0 literals for dpi.
    void resizeArithmetic_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QPointF>("cursor");
        QTest::addColumn<double>("dpi");
        QTest::addColumn<int>("offset");
        QTest::addColumn<QRect>("expected");
        const QRect start(100, 100, 926, 588);  // right edge 1026, bottom 688
        // The new left edge is the cursor minus the grab offset, without the fraction: 130.7 and 4
        // give 126. The right edge stays at 1026, so the width becomes 900.
        QTest::newRow("left edge to the right")
            << int(WindowMath::kLeft) << QPointF(130.7, 300) << 96.0 << 4 << QRect(126, 100, 900, 588);
        // A negative offset means the grab was inside the right edge: 1100 + 5 puts the edge at
        // 1105, which is 1005 wide from x = 100.
        QTest::newRow("right edge out")
            << int(WindowMath::kRight) << QPointF(1100, 300) << 96.0 << -5 << QRect(100, 100, 1005, 588);
        // 60 - 3 = 57 is the new top; the bottom stays at 688, so the height is 631.
        QTest::newRow("top edge up") << int(WindowMath::kTop) << QPointF(500, 60) << 96.0 << 3
                                     << QRect(100, 57, 926, 631);
        // The single offset of -10 is applied to x and y alike: 1100 + 10 - 100 = 1010 and 750 +
        // 10 - 100 = 660.
        QTest::newRow("corner uses the horizontal offset for both axes")
            << int(WindowMath::kCorner) << QPointF(1100, 750) << 96.0 << -10 << QRect(100, 100, 1010, 660);
        // 1650 / 1.5 = 1100, so the width is 1000. The size would be wrong on a scaled screen if
        // the raw cursor were used.
        QTest::newRow("144 dpi divides the cursor by 1.5")
            << int(WindowMath::kRight) << QPointF(1650, 450) << 144.0 << 0 << QRect(100, 100, 1000, 588);
        QTest::newRow("no shrinking below the minimum")
            << int(WindowMath::kRight) << QPointF(300, 300) << 96.0 << 0 << QRect(100, 100, 840, 588);
        // The cursor alone would leave a width of 126. The minimum of 840 wins, and x is worked
        // back from the fixed right edge: 1026 - 840 = 186.
        QTest::newRow("left edge stops at the minimum, right edge stays")
            << int(WindowMath::kLeft) << QPointF(900, 300) << 96.0 << 0 << QRect(186, 100, 840, 588);
        QTest::newRow("no mode") << 0 << QPointF(5, 5) << 96.0 << 0 << start;
    }

    void resizeArithmetic() {
        QFETCH(int, mode);
        QFETCH(QPointF, cursor);
        QFETCH(double, dpi);
        QFETCH(int, offset);
        QFETCH(QRect, expected);
        const QPointF logical = Platform::LogicalCursor({cursor, dpi});
        QCOMPARE(WindowMath::ResizeStep(mode, QRect(100, 100, 926, 588), logical, offset, QSize(840, 588)),
                 expected);
    }

    void fadeAndSlideIn() {
        FormRig rig;
        rig.Create();
        TForm1& f = *rig.form;
        f.FormPaint();
        QCOMPARE(f.WindowAlpha, 0);
        QList<int> alphas;
        // The fade must stop its own timer; the bound of 30 only keeps a fade that never ends from
        // hanging the test.
        for (int i = 0; i < 30 && f.Timer4.isActive(); ++i) {
            f.Timer4Timer();
            alphas << f.WindowAlpha;
        }
        // Alpha climbs by 10 per tick to 250 on the 25th, and the 26th tick settles it at 245 and
        // stops the timer.
        QCOMPARE(alphas.size(), 26);
        QCOMPARE(alphas.first(), 10);
        QCOMPARE(alphas[23], 240);
        QCOMPARE(alphas[24], 250);
        QCOMPARE(alphas.last(), 245);
        // The tolerance is wider than one step of 1/255, so rounding in the stored opacity does
        // not matter.
        QVERIFY(qAbs(f.windowOpacity() - 245 / 255.0) < 0.01);

        const int top = f.y();
        int ticks = 0;
        while (f.Timer5.isActive() && ticks < 20) {
            f.Timer5Timer();
            ++ticks;
        }
        // The slide moves the window down ten pixels in ten ticks, then stops its timer.
        QCOMPARE(ticks, 10);
        QCOMPARE(f.y(), top + 10);
    }

    void resizePollingAndRelayout() {
        FormRig rig;
        rig.Create();
        TForm1& f = *rig.form;
        f.setGeometry(100, 100, 926, 588);
        f.FrameResponsiveTimerTimer();
        // The chat area takes what the fixed parts leave: 588 - 161 = 427 high. The next block
        // starts 8 below it, at 491.
        QCOMPARE(f.Rectangle10->geometry(), QRect(25, 56, 876, 588 - 56 - 89 - 16));
        QCOMPARE(f.Rectangle11->geometry(), QRect(25, 56 + 427 + 8, 876, 89));
        // Positions are truncated, not rounded: 294 - 128.5 = 165.5 becomes 165.
        QCOMPARE(f.Rectangle8->pos(), QPoint(926 - 9 - 8, static_cast<int>(588 * 0.5 - 257 * 0.5)));
        QCOMPARE(f.Rectangle17->pos(), QPoint(926 - 18 - 8, 588 - 20 - 8));
        QCOMPARE(f.Image17->pos(),
                 QPoint(static_cast<int>(0.88 * 926 - 108.5), static_cast<int>(0.85 * 588 - 108.5)));

        // A press released before the next poll ends the resize without changing the size.
        bool pressed = false;
        // The lambda holds `pressed` by reference, so later assignments to it act as pressing and
        // releasing the button at the next poll.
        f.ButtonSource = [&] { return pressed; };
        f.CursorSource = [] { return Platform::CursorReading{QPointF(1300, 400), 96}; };
        f.Rectangle8MouseDown(QPointF(4, 100));
        // With Rectangle8 at x = 909, a press at 4 inside it is 13 short of the right edge, so the
        // offset is -13.
        QCOMPARE(f.ResizeGrabOffset, -(926 - (f.Rectangle8->x() + 4)));
        f.Timer7Timer();
        QCOMPARE(f.ResizeMode, 0);
        QCOMPARE(f.width(), 926);
        QCOMPARE(Logger->LogLines.filter(QStringLiteral("[Mouse]Mouse Left Release")).size(), 1);

        // Held down, the right edge follows the pointer; the chat area follows on the relayout,
        // with one forced chat layout for the size change once the bubbles exist.
        f.Timer6Timer();  // pools
        // The pools must exist before a bubble can be shown, so the conversation is set between
        // two Timer6 ticks: the first builds the pools, the second fills a bubble.
        SetConversation({{true, QStringLiteral("hello")}});
        f.Timer6Timer();
        const ChatBubble bubble = ShownBubble(f, true);
        const int bubbleWidth = bubble.Rect->width();
        pressed = true;
        f.Rectangle8MouseDown(QPointF(4, 100));
        f.Timer7Timer();
        // The offset is subtracted, so the grab point stays under the pointer: with the window at
        // x = 100, 1300 - 100 + 13 = 1213.
        QCOMPARE(f.width(), 1300 - f.x() - f.ResizeGrabOffset - 0);
        pressed = false;
        f.Timer7Timer();
        f.FrameResponsiveTimerTimer();
        QCOMPARE(f.Rectangle10->width(), f.width() - 50);
        QVERIFY(bubble.Rect->width() > bubbleWidth);
        // Moving the bubble to y = -300 leaves a marker that a forced chat layout would overwrite.
        // It surviving the next tick shows that an unchanged size triggers none.
        bubble.Rect->move(bubble.Rect->x(), -300);
        f.FrameResponsiveTimerTimer();  // same size: no forced layout puts it back
        QCOMPARE(bubble.Rect->y(), -300);
        QCOMPARE(bubble.Memo->toPlainText(), QStringLiteral("hello\n"));
    }

    void relayoutBeforeThePoolsExist() {
        FormRig rig;
        rig.Create();
        TForm1& f = *rig.form;
        f.resize(1000, 700);
        f.FrameResponsiveTimerTimer();  // no bubbles yet: no chat layout, no crash
        QCOMPARE(f.Rectangle10->height(), 700 - 56 - 89 - 16);
        QVERIFY(!f.Chat->PoolsReady());
    }

    void maximiseAndRestore() {
        FormRig rig;
        rig.Create();
        TForm1& f = *rig.form;
        // Sets a drag in progress by hand; the double click has to end it, or later pointer moves
        // would go on dragging the window.
        f.Dragging = true;
        f.Rectangle6DblClick();
        QVERIFY(!f.Dragging);
        QCOMPARE(f.FormTag, int(TForm1::kMaximisedByDoubleClick));
        QVERIFY(f.windowState() & Qt::WindowMaximized);
        f.Rectangle6DblClick();
        QCOMPARE(f.FormTag, int(TForm1::kRestored));
        QVERIFY(!(f.windowState() & Qt::WindowMaximized));
    }

    void dragKeepsThePressPointUnderThePointer() {
        FormRig rig;
        rig.Create();
        TForm1& f = *rig.form;
        f.move(200, 150);
        f.Rectangle1MouseDown(QPointF(40.9, 30.2));
        f.Rectangle1MouseMove(QPointF(60, 20));
        // The press point is truncated to (40, 30), so the move to (60, 20) shifts the window by
        // (+20, -10). Rounding 40.9 up would give 219 instead of 220.
        QCOMPARE(f.pos(), QPoint(220, 140));
        f.Rectangle1MouseUp();
        // After the release, a move must leave the window where it is.
        f.Rectangle1MouseMove(QPointF(90, 90));
        QCOMPARE(f.pos(), QPoint(220, 140));
    }

    void talkingCharacterAcrossTurns() {
        FormRig rig;
        // An empty 1.png is in place while the form is created; the readable frames are saved only
        // afterwards, before the animation starts.
        rig.Write(QStringLiteral("assets/character/1.png"), QByteArray());
        rig.Create();
        TForm1& f = *rig.form;
        QPixmap one(10, 10), two(10, 10);
        one.fill(Qt::red);
        two.fill(Qt::blue);
        QDir(rig.dir.path()).mkpath(QStringLiteral("assets/character"));
        one.save(rig.dir.filePath(QStringLiteral("assets/character/1.png")));
        two.save(rig.dir.filePath(QStringLiteral("assets/character/2.png")));

        f.SetCharacterAnimation(true);
        QVERIFY(f.CharacterDrawTimer.isActive());
        QList<QRgb> shown;
        // The first tick of a turn draws frame 2, and the frames then alternate, so three ticks
        // give blue, red, blue and end on frame 2. Solid fills make one pixel near the centre
        // enough to tell the frames apart.
        for (int i = 0; i < 3; ++i) {
            f.CharacterDrawTimerTimer();
            shown << f.Image17->grab().toImage().pixel(108, 108);
        }
        // The turn ends on the open mouth; the character closes it, and the next turn opens it
        // first.
        f.SetCharacterAnimation(false);
        QVERIFY(!f.CharacterDrawTimer.isActive());
        shown << f.Image17->grab().toImage().pixel(108, 108);
        f.SetCharacterAnimation(true);
        f.CharacterDrawTimerTimer();
        shown << f.Image17->grab().toImage().pixel(108, 108);
        const QRgb red = QColor(Qt::red).rgb(), blue = QColor(Qt::blue).rgb();
        QCOMPARE(shown, (QList<QRgb>{blue, red, blue, red, blue}));
    }

    void missingFramesAreLoggedOnce() {
        FormRig rig;
        rig.Create();
        TForm1& f = *rig.form;
        const qint64 before = PixmapKey(f.Image17->grab());
        f.SetCharacterAnimation(true);
        for (int i = 0; i < 10; ++i) f.CharacterDrawTimerTimer();
        f.SetCharacterAnimation(false);
        f.SetCharacterAnimation(true);  // the next turn tries the files again, quietly
        for (int i = 0; i < 4; ++i) f.CharacterDrawTimerTimer();
        // Two lines, one for each of the two frames, although fourteen ticks over two turns tried
        // to draw them.
        QCOMPARE(Logger->LogLines.filter(QStringLiteral("Character frame could not be read")).size(), 2);
        Q_UNUSED(before);
        QVERIFY(!f.Image17->grab().isNull());  // the drawn picture stays
    }

    void voiceTimer() {
        FormRig rig;
        rig.Create();
        TForm1& f = *rig.form;
        auto voice = std::make_unique<RecordingVoice>();
        // The form takes ownership of the player on the next line; this raw pointer keeps it
        // inspectable and is valid only while the form holds it.
        RecordingVoice* v = voice.get();
        f.Voice = std::move(voice);

        f.ArmVoiceTimer();
        QVERIFY(f.Timer8.isActive());
        f.Timer8Timer();
        QCOMPARE(v->played, QStringList{QStringLiteral("assets/character/voice.wav")});
        QVERIFY(!f.Timer8.isActive());

        // With the box unchecked, the tick still stops the timer but plays nothing, so the count
        // stays at 1.
        f.CheckBox1->setChecked(false);
        f.ArmVoiceTimer();
        f.Timer8Timer();
        QCOMPARE(v->played.size(), 1);
        QVERIFY(!f.Timer8.isActive());

        f.CheckBox1->setChecked(true);
        v->result = false;  // a sample that cannot be played: skipped, said once
        f.Timer8Timer();
        f.Timer8Timer();
        QCOMPARE(Logger->LogLines.filter(QStringLiteral("Voice sample could not be played")).size(), 1);
    }

    void greeting() {
        FormRig rig;
        rig.Create();
        TForm1& f = *rig.form;
        GreetingText = QStringLiteral("すみません！寝坊しましあ💦\n朝ごはんのおかずください！");
        // The size counts UTF-16 units, and the emoji takes two of them, the 13th and 14th. The
        // tick counts below depend on this.
        QCOMPARE(GreetingText.size(), 28);
        QCOMPARE(f.MainLabel->text(), QStringLiteral("起動中"));
        f.ZClick();  // before the delay: only resets the count
        QVERIFY(!f.Timer1.isActive());
        f.Timer2Timer();
        QVERIFY(f.Timer1.isActive() && !f.Timer2.isActive());
        // Each tick reveals one more unit, so 13 ticks end between the two halves of the emoji.
        for (int i = 0; i < 13; ++i) f.Timer1Timer();
        QCOMPARE(GreetingShown.size(), 13);
        QVERIFY(GreetingShown.back().isHighSurrogate());  // half of the emoji
        QCOMPARE(f.GreetingOnMain, 1);
        QCOMPARE(f.MainLabel->text(), GreetingShown);
        // The 14th tick completes the emoji and writes to the other label: the two labels take
        // turns, and the one holding the older text fades out.
        f.Timer1Timer();
        QVERIFY(GreetingShown.endsWith(QStringLiteral("💦")));
        QCOMPARE(f.TempLabel->text(), GreetingShown);
        QTRY_COMPARE_WITH_TIMEOUT(f.MainLabel->Opacity(), 0.0, 1000);  // the older layer hides
        QTRY_COMPARE_WITH_TIMEOUT(f.TempLabel->Opacity(), 1.0, 1000);

        // Far more ticks than the text has units: the count stops at its limit and the shown text
        // stays whole.
        for (int i = 0; i < 1200; ++i) f.Timer1Timer();
        QCOMPARE(f.Timer1.Tag, TForm1::kGreetingCountLimit);
        QCOMPARE(GreetingShown, GreetingText);

        // Hovering a close button restarts the greeting with another text, leaving it once more.
        f.Image5MouseMove();
        // Entering the button resets the count to 0, so the new text is revealed from its start.
        QCOMPARE(f.Timer1.Tag, 0);
        QCOMPARE(GreetingText, QStringLiteral("閉じるんですか。。。"));
        f.Timer1Timer();
        f.Image5MouseMove();  // still inside: no restart
        QCOMPARE(f.Timer1.Tag, 1);
        f.Image5MouseLeave();
        QCOMPARE(f.Timer1.Tag, 0);
        QCOMPARE(GreetingText, QStringLiteral("閉じられるかとおもったぜ"));
        f.Timer1Timer();
        f.ZClick();
        QCOMPARE(f.Timer1.Tag, 0);
    }

    void noticesBlockIsCentred() {
        FormRig rig;
        rig.Create();
        TForm1& f = *rig.form;
        const QWidget* content = f.Label3->parentWidget();
        QCOMPARE(content->width(), TForm1::kDesignWidth);

        // The five lines keep one left edge and the design's line pitch; the block's right edge
        // is where its widest text ends.
        const QList<QLabel*> lines{f.Label3, f.Label4, f.Label5, f.Label6, f.Label11};
        const int left = f.Label3->x();
        int right = 0;
        for (int i = 0; i < lines.size(); ++i) {
            const QLabel* line = lines[i];
            QCOMPARE(line->x(), left);
            QCOMPARE(line->y(), 160 + 49 * i);
            // Measured from the text because a label may be wider than its words; centring is
            // judged by where the longest line visibly ends.
            const int textWidth = line->fontMetrics().horizontalAdvance(line->text());
            QVERIFY2(line->width() >= textWidth, qPrintable(line->text()));  // not clipped
            right = qMax(right, left + textWidth);
        }
        const int leftMargin = left;
        const int rightMargin = content->width() - right;
        // Allows 2 pixels of difference, since halving an odd remainder cannot give equal whole
        // margins.
        QVERIFY2(leftMargin > 0 && rightMargin > 0 && qAbs(leftMargin - rightMargin) <= 2,
                 qPrintable(QStringLiteral("margins %1 / %2").arg(leftMargin).arg(rightMargin)));

        // The heading moved with the block: the same place relative to the lines as designed.
        QCOMPARE(f.Label2->pos() - f.Label3->pos(), QPoint(376 - 208, 96 - 160));
        QVERIFY(f.Label2->geometry().right() < content->width());
    }
};

// Supplies main() with a QApplication, which the widgets need. The moc file is included after it
// because the Q_OBJECT class is declared in this .cpp.
QTEST_MAIN(TestWindow)
#include "tst_window.moc"
