// The main form's construction: the screens and their controls at their design positions.
#include "TForm1.h"

#include <QCoreApplication>
#include <QDir>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QThread>

#include "Pictures.h"
#include "TLogger.h"
#include "worker/LLMInferenceWrapper.h"

const QStringList TForm1::kDesignRoleLines{
    QStringLiteral("デフォルトモード,rwkv-v6-3b.st,maydata.state"),
    QStringLiteral("ペルネモード,rwkv-v6-3b.st,maydata2.state"),
    QStringLiteral("真面目モード,rwkv-v6-3b.st,zundamon.state"),
    QStringLiteral("翻訳（日本語→英語）モード,rwkv-v6-3b.st,zundamon3.state"),
    QStringLiteral("翻訳（英語→日本語）モード,rwkv-v6-3b.st,zundamon4.state"),
};

namespace {

const QColor kWhite(0xFF, 0xFF, 0xFF);

}  // namespace

// Order matters here. Most control pointers in the class have no initialiser, so they hold garbage
// until the Build method that creates them has run. The pages come first, then their contents,
// then the timer connections and the layout, and only then FormCreate and the timers that act on
// the controls. A new step that touches a control belongs after its Build call.
TForm1::TForm1(const QString& workingFolder, QWidget* parent) : QWidget(parent) {
    // Every relative path resolves against the program's folder (or the one given).
    QDir::setCurrent(workingFolder.isEmpty() ? QCoreApplication::applicationDirPath() : workingFolder);

    setWindowTitle(QStringLiteral("pelune.ai"));
    // No system frame: the screens carry their own close buttons, drag areas and handles.
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    // The minimum width of 840 is below the design width of 926, so the window can become narrower
    // than the design-size content. The minimum height equals the design height of 588.
    setMinimumSize(kMinimumSize);
    resize(kDesignWidth, kDesignHeight);

    // Created before TabControl1, so it lies underneath it and shows through while the screens are
    // faded. The eight-digit colours are read as QRgb, whose top byte QColor ignores in this
    // constructor; they are opaque whatever that byte says.
    Rectangle3 = new GradientRect(this, {QColor(0xFF103F32), QColor(0xFF009FDC), {0, 0.682}, {1, 0.318}});
    Rectangle3->setGeometry(rect());
    TabControl1 = new QStackedWidget(this);
    TabControl1->setGeometry(rect());
    TabControl1Opacity = new QGraphicsOpacityEffect(TabControl1);
    TabControl1Opacity->setOpacity(1.0);
    // An enabled effect makes Qt draw the whole stack into an off-screen pixmap on each repaint.
    // Left installed but disabled, it costs nothing while no fade runs.
    TabControl1Opacity->setEnabled(false);
    TabControl1->setGraphicsEffect(TabControl1Opacity);
    // The pages are added in the order of Screen, so a Screen value is also the page's index in
    // TabControl1. Code that passes kChat or compares it with currentIndex() relies on this;
    // inserting a page elsewhere would break it.
    for (int i = 0; i < kScreenCount; ++i) {
        TabItem[i] = new QWidget;
        // Object names count from one while the array counts from zero: TabItem[kChat], index 4,
        // is named "TabItem5".
        TabItem[i]->setObjectName(QStringLiteral("TabItem%1").arg(i + 1));
        TabControl1->addWidget(TabItem[i]);
    }
    BuildSplashScreen();
    BuildNoticesScreen();
    BuildDownloadScreen();
    BuildStartingScreen();
    // Must run before BuildDeveloperScreen, which calls Chat->Emoji() on the ChatView created
    // here.
    BuildChatScreen();
    BuildDeveloperScreen();
    BuildBackendTestScreen();
    BuildWindowFrame();
    BuildCharacter();
    BuildKeyboardAccess();
    TabControl1->setCurrentIndex(kSplash);

    connect(&FirstTimeTimer, &QTimer::timeout, this, &TForm1::FirstTimeTimerTimer);
    connect(&TabMovingTimer, &QTimer::timeout, this, &TForm1::TabMovingTimerTimer);
    connect(&Timer6, &QTimer::timeout, this, &TForm1::Timer6Timer);
    connect(&MouseWheelTimer, &QTimer::timeout, this, &TForm1::MouseWheelTimerTimer);
    connect(&MemoClearTimer, &QTimer::timeout, this, &TForm1::MemoClearTimerTimer);
    connect(&BackendProcessTimer, &QTimer::timeout, this, &TForm1::BackendProcessTimerTimer);
    LayoutChatScreen();

    FormCreate();
    // Started only after FormCreate has returned. MouseWheelTimer and Timer7 are left out of this
    // group: at 16 ms and 10 ms they would add about 62 and 100 wake-ups a second.
    FirstTimeTimer.Enable();
    Timer6.Enable();
    Timer2.Enable();
    Timer4.Enable();
    Timer5.Enable();
    FrameResponsiveTimer.Enable();
    // The wheel glide and the resize polling run only while there is something to do (a glide
    // in progress, a handle pressed), so an idle window does not wake 160 times a second.
    // Looping animations run only while their screen is shown.
    connect(TabControl1, &QStackedWidget::currentChanged, this, &TForm1::PauseHiddenAnimations);
    // The signal reports changes only, and the splash page was selected before the connection was
    // made, so the first screen needs this direct call.
    PauseHiddenAnimations(TabControl1->currentIndex());
}

TForm1::~TForm1() {
    // A load still running hands nothing more to this form: the worker stops waiting for this
    // thread, so its hand-offs are dropped. Wait for it so the thread object is not destroyed
    // while it runs.
    FormClose();
    // Has to come before wait(): the worker may be blocked on a hand-off to this very thread, and
    // the two would then wait for each other for ever.
    if (loadThread_ != nullptr && InferenceWrapper != nullptr) InferenceWrapper->Abandon();
    if (loadThread_ != nullptr) {
        disconnect(loadThread_, nullptr, this, nullptr);
        // There is no time limit, so closing the program can take as long as the load needs to
        // return.
        loadThread_->wait();
        delete loadThread_;
    }
    // Done after the wait, when the load thread can no longer be using the host. The wrapper would
    // otherwise keep a pointer to a form that is about to disappear.
    if (InferenceWrapper != nullptr) InferenceWrapper->SetHost(nullptr);
    disconnect(searchFocusWatch_);
    // Restores the earlier presenter only if this form's own one is still installed; one installed
    // later by someone else stays. Without this, the global presenter would dangle, because
    // unattendedDialogs_ is destroyed right after this body.
    if (unattendedDialogs_ && &Platform::Dialogs() == unattendedDialogs_.get())
        Platform::SetDialogs(previousDialogs_);
    // The child widgets are destroyed after this body, so the global must not point at a logger
    // that goes with them. AddLog treats null as "drop the line".
    Logger = nullptr;  // owned by this form
}

// Call it after MakeBackground for the same page: later siblings are stacked on top, so the
// content area would otherwise lie under the background. The page owns the returned widget.
QWidget* TForm1::PageContent(int screen) {
    // The screen's controls keep their design positions inside a design-size area that stays
    // centred when the window grows.
    auto* content = new QWidget(TabItem[screen]);
    content->setGeometry(0, 0, kDesignWidth, kDesignHeight);
    // pageContent_ has four slots, for kSplash to kStarting. Calling this with kChat (4) or a
    // later screen would write past the array, which is why those screens put their controls
    // straight on the page.
    pageContent_[screen] = content;
    return content;
}

// The parent decides how a control behaves when the window grows: children of content move with
// the centred area, while children of page keep their distance from the window's top left corner.
// The close button is created after content, so it stays on top where the two overlap.
void TForm1::BuildSplashScreen() {
    QWidget* page = TabItem[kSplash];
    Rectangle1 = MakeBackground(page, {Qt::black, Qt::white, {0, 1}, {1, 0}}, {kDesignWidth, kDesignHeight});
    QWidget* content = PageContent(kSplash);
    Image2 = MakeImage(content, {58, 90, 439, 332}, Pictures::TitlePicture);
    Image3 = MakeImage(
        content, {537, 176, 201, 211}, [](QPainter& p, const QSizeF& s) { Pictures::Character(p, s, false); },
        true);
    connect(Image3, &ImageControl::clicked, this, &TForm1::ZClick);
    Image1 = MakeImage(content, {505, 506, 182, 57}, Pictures::Logo);
    Label1 = MakeTextLabel(content, QStringLiteral("pelune.ai version 0.1alpha"), {392, 571, 161, 17}, 12,
                           QColor(0xF0, 0xFF, 0xFF));
    // The greeting: two auto-sized layers that cross-fade, "起動中" until the typing starts.
    for (FadeLabel** label : {&MainLabel, &TempLabel}) {
        *label = new FadeLabel(QStringLiteral("起動中"), content);
        // Families are tried in order for each character, so emoji can come from the last one when
        // the text fonts lack them. The font has to be set before adjustSize(), which measures the
        // text with it.
        QFont font(QStringList{QStringLiteral("Meiryo UI"), QStringLiteral("Noto Sans CJK JP"),
                               QStringLiteral("Noto Color Emoji")});
        font.setPixelSize(20);
        (*label)->setFont(font);
        // A palette is a value: the copy is changed and then set back on the label, leaving its
        // other colours as they were.
        QPalette palette = (*label)->palette();
        palette.setColor(QPalette::WindowText, QColor(0xFF3A034F));
        (*label)->setPalette(palette);
        (*label)->move(489, 114);
        (*label)->adjustSize();
        (*label)->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    Image5 = MakeImage(page, {16, 16, 25, 25}, Pictures::CloseIcon, true);  // stays in the window's corner
    Image7 = MakeImage(content, {395, 395, 119, 103}, Pictures::ForwardArrow, true);
    Image7->SetOpacity(0.8);
    connect(Image7, &ImageControl::clicked, this, &TForm1::Image7Click);
    ConnectCloseButton(Image5);
}

void TForm1::BuildNoticesScreen() {
    QWidget* page = TabItem[kNotices];
    Rectangle2 =
        MakeBackground(page, {QColor(0xFF2A2B2B), QColor(0xFF5A9DA2)}, {kDesignWidth, kDesignHeight});
    QWidget* content = PageContent(kNotices);
    Rectangle2->SetStroke({QColor(0xFF5A9DA2), QColor(0xFF2A2B2B)}, 2);
    Label2 = MakeTextLabel(content, QStringLiteral("pelune.aiを使う前に"), {376, 96, 345, 41}, 24, kWhite);
    Label3 = MakeTextLabel(content, QStringLiteral("1. 質問に対して、平気で嘘をつく場合があるよ"),
                           {208, 160, 481, 41}, 24, kWhite);
    Label4 = MakeTextLabel(content, QStringLiteral("2. まだ作っている途中なので、細かいツッコミはしないでね"),
                           {208, 209, 545, 41}, 24, kWhite);
    Label5 =
        MakeTextLabel(content, QStringLiteral("3. 優しく接してくださいね"), {208, 258, 545, 41}, 24, kWhite);
    Label6 = MakeTextLabel(content, QStringLiteral("4. よかったら、Xとかで、レビューしてね"),
                           {208, 307, 545, 41}, 24, kWhite);
    Label11 =
        MakeTextLabel(content, QStringLiteral("5. 言語モデルダウンロードするから、テザリングとか避けてね"),
                      {208, 356, 577, 41}, 24, kWhite);
    // The lines share a left edge and are as wide as their widest text, which at this font size
    // is wider than the design's boxes. The heading and the lines move by one offset that centres
    // that width in the content area, so their spacing stays as designed.
    int widest = 0;
    // Measures the text itself, not the label boxes, so the result follows whatever font is really
    // in use. Label2 is left out because the heading does not share the lines' left edge.
    for (const QLabel* line : {Label3, Label4, Label5, Label6, Label11})
        widest = qMax(widest, line->fontMetrics().horizontalAdvance(line->text()));
    // For example, a widest line of 700 pixels should start at (926 - 700) / 2 = 113, and Label3
    // stands at 208, so the shift is -95 and the heading moves from 376 to 281. The shift is
    // computed once, before the loop below moves Label3.
    const int shift = (kDesignWidth - widest) / 2 - Label3->x();
    for (QLabel* label : {Label2, Label3, Label4, Label5, Label6, Label11})
        label->move(label->pos() + QPoint(shift, 0));
    Image6 = MakeImage(page, {24, 24, 25, 25}, Pictures::CloseIcon, true);
    Image8 = MakeImage(page, {72, 24, 33, 25}, Pictures::BackArrow, true);
    Image8->SetOpacity(0.6);
    Image9 = MakeImage(content, {413, 464, 100, 89}, Pictures::ForwardArrow, true);
    connect(Image8, &ImageControl::clicked, this, &TForm1::Image8Click);
    connect(Image9, &ImageControl::clicked, this, &TForm1::Image9Click);
    ConnectCloseButton(Image6);
}

void TForm1::BuildStartingScreen() {
    QWidget* page = TabItem[kStarting];
    Rectangle5 = MakeBackground(page, {QColor(0xFFBC36CC), QColor(0xFFE99A9A), {0, 0.9195}, {1, 0.0805}},
                                {kDesignWidth, kDesignHeight});
    QWidget* content = PageContent(kStarting);
    Rectangle5->AnimateFillTo({QColor(0xFFE86363), QColor(0xFFBE5DDD), {0.5, 1}, {0.5, 0}}, 1000);
    Rectangle5->setCursor(Qt::WaitCursor);
    Label12 =
        MakeTextLabel(content, QStringLiteral("pelune.ai を起動しています"), {316, 208, 301, 49}, 26, kWhite);
    Label13 = MakeTextLabel(content, QStringLiteral("もう少しで話せるよ"), {364, 265, 301, 49}, 26, kWhite);
    // The two halves of one line meet at x 447; a small gap keeps the words apart.
    Label14 = MakeTextLabel(content, QStringLiteral("Now Initializing for"), {270, 322, 177, 49}, 20, kWhite,
                            Qt::AlignRight | Qt::AlignVCenter);
    // Label14 spans 270 to 447 and is right-aligned, so a right margin of 6 ends its text at 441,
    // while Label15 begins at 447.
    Label14->setContentsMargins(0, 0, 6, 0);
    Label15 = MakeTextLabel(content, QStringLiteral("LLM Inference Engine"), {447, 322, 260, 49}, 20, kWhite);
}

// The geometries set here are starting values for the design size; LayoutChatScreen places the
// chat and input areas again for the real window. Positions are relative to the parent, so the
// input box is placed inside Rectangle12, which is itself placed inside Rectangle11.
void TForm1::BuildChatScreen() {
    QWidget* page = TabItem[kChat];
    Rectangle6 = MakeBackground(page, {QColor(0xFF2B3A67), QColor(0xFF4F86A8), {0, 1}, {1, 0}},
                                {kDesignWidth, kDesignHeight});

    Rectangle10 = new GradientRect(page, {QColor(0xFFA3ECBC), QColor(0xFFB1C4F5), {0, 0.9195}, {1, 0.0805}});
    Rectangle10->setGeometry(25, 56, 655, 451);
    Rectangle10->SetCornerRadius(16);
    Rectangle10->installEventFilter(this);
    // Must stay between Rectangle10 and Chat: the ChatView constructor receives Rectangle19 and
    // Rectangle20, the two side panels, which need to exist by then.
    BuildSidePanels();
    Chat = new ChatView(Rectangle10, {Rectangle19, Rectangle20}, MouseWheelTimer, this);
    connect(Chat, &ChatView::BubbleMenuRequested, this, &TForm1::ShowBubbleMenu);
    Label19 = MakeLabel(page, QStringLiteral("なりきり設定:デフォルトモード"), {144, 31, 425, 17}, 13, kWhite,
                        Qt::AlignCenter);

    Rectangle11 = new GradientRect(page, {QColor(0xFF677DB5), QColor(0xFFA3E6F1), {0.5, 1}, {0.5, 0}});
    // Overlaps the chat area on purpose of the layout: Rectangle10 ends at y 507 and this starts
    // at 491, so 16 pixels are shared. Being created later, the input area is drawn on top.
    Rectangle11->setGeometry(25, 491, 655, 89);
    Rectangle11->SetCornerRadius(8);
    Rectangle11->SetOpacity(0.92);
    Rectangle12 = new GradientRect(Rectangle11, GradientSpec::Solid(Qt::white));
    Rectangle12->setGeometry(8, 8, 390, 72);
    Rectangle12->SetCornerRadius(15);
    Rectangle13 = new GradientRect(Rectangle12, GradientSpec::Solid(Qt::black));
    Rectangle13->setGeometry(0, 0, 17, 72);
    Memo1 = new QPlainTextEdit(Rectangle12);
    // Starts where the 17 pixel strip ends and takes the rest of the frame, 390 - 17 = 373 pixels.
    // Change the strip's width and both numbers here together.
    Memo1->setGeometry(17, 0, 390 - 17, 72);
    Memo1->setFrameShape(QFrame::NoFrame);
    // The object name differs from the member's name, so a style sheet selector or findChild() has
    // to use this string to reach Memo1.
    Memo1->setObjectName(QStringLiteral("Memo2Style1"));
    QFont inputFont = Memo1->font();
    inputFont.setPixelSize(18);
    Memo1->setFont(inputFont);
    Memo1->document()->setDocumentMargin(8);
    Memo1->setPlainText(QStringLiteral("おはよ。元気？"));
    // The form's eventFilter sees the box's events first and can use them up, which is how an
    // Enter that sends the message is kept from adding a line break.
    Memo1->installEventFilter(this);
    Rectangle14 =
        new GradientRect(Rectangle11, {QColor(0xFFB91DE2), QColor(0xFF7E8FCD), {0, 0.9195}, {1, 0.0805}});
    Rectangle14->setGeometry(406, 16, 51, 57);
    Rectangle14->SetCornerRadius(16);
    Rectangle14->setCursor(Qt::PointingHandCursor);
    Image18 = MakeImage(Rectangle14, {4, 8, 40, 42}, Pictures::SendIcon, true);
    Image22 = MakeImage(Rectangle11, {467, 20, 40, 45}, Pictures::WasteBin, true);
    // The icon covers most of the button and receives the clicks that land on it, while the button
    // gets those on its rim. Both lead to the same handler, so the whole area works.
    connect(Rectangle14, &GradientRect::clicked, this, &TForm1::Image18Click);
    connect(Image18, &ImageControl::clicked, this, &TForm1::Image18Click);
    // Keys of the chat screen: Escape stops a reply or closes a panel (in the search field it
    // belongs to the search instead), Ctrl+N starts a new chat.
    const auto onChatScreen = [this] { return TabControl1->currentIndex() == kChat && TabMovePhase == 0; };
    // A QShortcut is active in the whole window by default, whichever page is shown, so the
    // handler itself checks the screen. TabMovePhase must be 0 as well, which ignores the key
    // during a screen switch. The lambda holds onChatScreen by copy because the local one is gone
    // when this method returns.
    connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this,
            [this, onChatScreen] {
                if (onChatScreen()) EscapeOnChatScreen();
            });
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_N), this), &QShortcut::activated, this,
            [this, onChatScreen] {
                if (onChatScreen()) StartNewChat();
            });
    connect(Image22, &ImageControl::clicked, this, &TForm1::Image22Click);

    HintLabel = MakeLabel(page, QString(), {25, 20, 655, 28}, 14, Qt::white, Qt::AlignCenter);
    HintLabel->setStyleSheet(
        QStringLiteral("QLabel { background: rgba(20, 24, 40, 170); border-radius: 12px; }"));
    HintLabel->setVisible(false);
    // A hint sits over the title line and next to the close button: it never takes a click.
    HintLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    HintTimer.setSingleShot(true);
    // Starting a running single-shot timer begins its time again, so a hint shown 3 seconds after
    // another still gets the full 4 seconds if the timer is restarted for it.
    HintTimer.setInterval(4000);
    connect(&HintTimer, &QTimer::timeout, HintLabel, &QWidget::hide);
}

void TForm1::BuildDeveloperScreen() {
    QWidget* page = TabItem[kDeveloper];
    Rectangle15 =
        MakeBackground(page, GradientSpec::Solid(QColor(0xFFECC9F7)), {kDesignWidth, kDesignHeight});
    Label16 = MakeLabel(page, QStringLiteral("チャットデザイン　俺"), {24, 16, 300, 17}, 12, Qt::black);
    Rectangle16 = new GradientRect(page, {QColor(0xFF379FE9), QColor(0xFF8BA0EF), {0, 0.8501}, {1, 0.1499}});
    Rectangle16->setGeometry(24, 36, 300, 60);
    Rectangle16->SetCornerRadius(16);
    // Borrows the emoji object of the ChatView, so Chat must already exist. The memo fills its
    // template bubble, whose size is set just above.
    Memo2 = new BubbleMemo(Rectangle16, 14, Qt::white, Chat->Emoji());
    Memo2->setGeometry(Rectangle16->rect());
    Memo2->SetText(QStringLiteral("おはよ。元気？"));
    Label17 = MakeLabel(page, QStringLiteral("チャットデザイン　pelune"), {24, 106, 300, 17}, 12, Qt::black);
    Rectangle18 =
        new GradientRect(page, {QColor(0xFF35B21B), QColor(0xFF139FAF), {0, 0.8501}, {1, 0.1499}, 0, 0.9938});
    Rectangle18->setGeometry(24, 126, 300, 60);
    Rectangle18->SetCornerRadius(16);
    Memo3 = new BubbleMemo(Rectangle18, 14, Qt::white, Chat->Emoji());
    Memo3->setGeometry(Rectangle18->rect());
    Memo3->SetText(QStringLiteral("元気だよ！"));
    Label18 = MakeLabel(page, QStringLiteral("0"), {340, 36, 120, 17}, 12, Qt::black);
    Button1 = new QPushButton(QStringLiteral("Initialize ChatHistory Memory"), page);
    Button1->setGeometry(480, 36, 220, 24);
    Button2 = new QPushButton(QStringLiteral("Render Chat"), page);
    Button2->setGeometry(480, 66, 220, 24);
    Button3 = new QPushButton(QStringLiteral("Render Chat Force"), page);
    Button3->setGeometry(480, 96, 220, 24);
    Button4 = new QPushButton(QStringLiteral("Clear Rendering Object"), page);
    Button4->setGeometry(480, 126, 220, 24);
    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
    connect(Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
    connect(Button4, &QPushButton::clicked, this, &TForm1::Button4Click);

    Label20 = MakeLabel(page, QStringLiteral("なりきり設定リスト"), {24, 341, 369, 17}, 12, Qt::black);
    Memo5 = new QPlainTextEdit(page);
    Memo5->setGeometry(24, 361, 369, 104);
    // Memo5 is the working copy of the role list, one role per line; the role labels and the model
    // load take their lines from it, so edits here matter beyond this screen.
    Memo5->setPlainText(kDesignRoleLines.join(u'\n'));
    Button5 = new QPushButton(QStringLiteral("Update なりきりリスト"), page);
    Button5->setGeometry(24, 473, 137, 22);
    connect(Button5, &QPushButton::clicked, this, &TForm1::Button5Click);
}

// The buttons run the server's steps by hand, in the order they are stacked: start, load, stop.
// The load runs on a helper thread, so its click returns before the model is ready.
void TForm1::BuildBackendTestScreen() {
    QWidget* page = TabItem[kBackendTest];
    Button6 = new QPushButton(QStringLiteral("LLM Backend Process Create"), page);
    Button6->setGeometry(24, 24, 220, 28);
    Button7 = new QPushButton(QStringLiteral("LLM Load Model"), page);
    Button7->setGeometry(24, 60, 220, 28);
    Button8 = new QPushButton(QStringLiteral("LLM Backend Process Terminate"), page);
    Button8->setGeometry(24, 96, 220, 28);
    connect(Button6, &QPushButton::clicked, this, &TForm1::Button6Click);
    connect(Button7, &QPushButton::clicked, this, &TForm1::Button7Click);
    connect(Button8, &QPushButton::clicked, this, &TForm1::Button8Click);
}

// Text that arrives while Logger is null is dropped without a trace, which lets callers log during
// teardown without checking first.
void TForm1::AddLog(const QString& category, const QString& text) {
    if (Logger != nullptr) Logger->AddLog(category, text);
}
