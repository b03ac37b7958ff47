// Saves a picture of every screen of the main form: shoot_screens OUTPUT_DIR [WORKING_DIR].
// Run it with QT_QPA_PLATFORM=offscreen or under Xvfb. The worker is never started and no
// server is contacted.
#include <QApplication>
#include <QDir>
#include <QFont>
#include <QGraphicsOpacityEffect>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QTest>
#include <cstdio>

#include "mainform/TForm1.h"
#include "worker/ChatMessage.h"
#include "worker/LLMInferenceWrapper.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: shoot_screens OUTPUT_DIR [WORKING_DIR]\n");
        return 2;
    }
    const QString out = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    QDir().mkpath(out);
    const QString working = argc > 2 ? QDir(QString::fromLocal8Bit(argv[2])).absolutePath() : QString();
    QFont font = QApplication::font();
    font.setFamilies({QStringLiteral("Noto Sans CJK JP"), QStringLiteral("Noto Color Emoji")});
    QApplication::setFont(font);

    InferenceWrapper = new LLMInferenceWrapper(QStringLiteral("127.0.0.1"), 1);
    {
        TForm1 form(working);
        form.FirstTimeTimer.Disable();
        form.show();
        QTest::qWait(3200);  // the splash fade-in
        const char* names[] = {"0-splash", "1-notices",   "2-download",    "3-starting",
                               "4-chat",   "5-developer", "6-backend-test"};
        // A sample conversation for the chat screen: Japanese, emoji and a multi-line message.
        const QStringList sample{
            QStringLiteral("おはよ。元気？"),
            QStringLiteral("おはようございます！元気ですよ😊 今日は何をしましょうか？"),
            QStringLiteral("今日の予定を考えてほしいな。\n午前は仕事、午後は空いてる。"),
            QStringLiteral("いいですね✨ "
                           "午後は散歩をして、カフェで本を読むのはどうでしょう。夕方には好きな音楽を聴いてゆ"
                           "っくり過ごしましょう。"),
            QStringLiteral("ありがとう！"),
        };
        for (int i = 0; i < sample.size(); ++i) {
            ChatMessage& e = InferenceWrapper->Conversation[static_cast<size_t>(i)];
            e.role = i % 2 ? QStringLiteral("assistant") : QStringLiteral("user");
            e.content = sample[i];
            e.view = true;
        }
        InferenceWrapper->MessageCount = static_cast<int>(sample.size());
        ++InferenceWrapper->ConversationVersion;
        form.Timer6Timer();
        form.Timer6Timer();
        for (int page = 0; page < 7; ++page) {
            form.TabControl1->setCurrentIndex(page);
            QTest::qWait(200);
            const QString file = out + u'/' + QString::fromLatin1(names[page]) + QStringLiteral(".png");
            form.grab().save(file);
            std::printf("%s\n", qPrintable(file));
        }
        // The chat screen again with both side panels open and a role selected.
        form.TabControl1->setCurrentIndex(TForm1::kChat);
        form.Memo5->setPlainText(
            QStringLiteral("デフォルトモード,m,a,-1\nねこモード,m,b,8\n先生モード,m,c,6"));
        form.Button5Click();
        form.Image16Click();
        form.Image26Click();
        QTest::qWait(700);
        const QString panels = out + QStringLiteral("/4-chat-panels.png");
        form.grab().save(panels);
        std::printf("%s\n", qPrintable(panels));
        form.Image16Click();
        form.Image26Click();

        // Every screen again at a larger window size, after the relayout, with the character's
        // mouth open on the chat screen.
        form.resize(1200, 780);
        QTest::qWait(100);
        form.FrameResponsiveTimerTimer();
        form.CharacterDrawTimerTimer();
        for (int page = 0; page < 5; ++page) {
            form.TabControl1->setCurrentIndex(page);
            QTest::qWait(200);
            const QString file = out + u'/' + QString::fromLatin1(names[page]) + QStringLiteral("-large.png");
            form.grab().save(file);
            std::printf("%s\n", qPrintable(file));
        }
    }
    delete InferenceWrapper;
    return 0;
}
