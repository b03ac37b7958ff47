#pragma once

#include <QStringList>
#include <functional>
#include <QWidget>

#include "Controls.h"
#include "worker/WorkerHost.h"

class QGraphicsOpacityEffect;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QThread;
class QVariantAnimation;

// The main form: one window that shows one screen at a time (the pages of TabControl1) and
// hosts the worker's hand-offs. Handlers carry the names of the events they serve; each
// concern lives in its own source file (start-up, screens, server, chat).
class TForm1 : public QWidget, public WorkerHost {
    Q_OBJECT

public:
    // Screens by page index.
    enum Screen { kSplash = 0, kNotices, kDownload, kStarting, kChat, kDeveloper, kBackendTest };
    static constexpr int kDesignWidth = 926;
    static constexpr int kDesignHeight = 588;

    // workingFolder: the folder every relative path resolves against; empty means the
    // executable's folder.
    explicit TForm1(const QString& workingFolder = QString(), QWidget* parent = nullptr);
    ~TForm1() override;

    // --- start-up and shutdown ---
    void FormCreate();
    void FirstTimeTimerTimer();
    void FormClose();

    // --- screen switching ---
    void TabMovingTimerTimer();
    void Image7Click();  // splash forward arrow
    void Image8Click();  // notices back arrow (also the download screen's Image11)
    int TabMovePhase = 0;

    // --- server commands on the backend test screen ---
    void Button6Click();  // start the server
    void Button7Click();  // load the model (runs off the GUI thread)
    void Button8Click();  // stop the server
    bool ModelLoadRunning() const { return modelLoadRunning_; }
    // Called on the GUI thread when a load started by Button7Click has returned.
    std::function<void()> OnModelLoadFinished;

    // --- chat (temporary text page) ---
    void Timer6Timer();
    void Image18Click();  // send

    // WorkerHost
    void SetCharacterAnimation(bool running) override;
    void ArmVoiceTimer() override;
    void AddLog(const QString& category, const QString& text) override;
    void FillHistoryList() override;
    void MessageRefused(const QString& reason) override;

    // --- controls ---
    GradientRect* Rectangle3;          // window background behind the screens
    QStackedWidget* TabControl1;       // the screens, no tab headers
    QGraphicsOpacityEffect* TabControl1Opacity;  // the screens' fade
    QWidget* TabItem[7];               // pages 0..6

    // splash screen
    GradientRect* Rectangle1;  // background
    ImageControl* Image2;      // title picture
    ImageControl* Image3;      // character picture
    ImageControl* Image1;      // logo
    QLabel* Label1;            // version
    QLabel* MainLabel;         // greeting text
    QLabel* TempLabel;         // greeting text, cross-fade partner
    ImageControl* Image5;      // close button
    ImageControl* Image7;      // forward arrow
    // notices screen
    GradientRect* Rectangle2;  // background
    QLabel* Label2;            // heading
    QLabel* Label3;            // notice 1
    QLabel* Label4;            // notice 2
    QLabel* Label5;            // notice 3
    QLabel* Label6;            // notice 4
    QLabel* Label11;           // notice 5
    ImageControl* Image6;      // close button
    ImageControl* Image8;      // back arrow
    ImageControl* Image9;      // forward arrow
    // download screen
    GradientRect* Rectangle4;  // animated background
    ImageControl* Image11;     // back arrow, never visible
    // starting screen
    GradientRect* Rectangle5;  // animated background
    QLabel* Label12;
    QLabel* Label13;
    QLabel* Label14;
    QLabel* Label15;
    // chat screen
    GradientRect* Rectangle6;  // background
    QPlainTextEdit* ChatView;  // conversation text
    QLabel* StatusLabel;       // turn state and hints
    QPlainTextEdit* Memo1;     // chat input box
    // developer screen
    GradientRect* Rectangle15;  // background
    QLabel* Label20;            // caption of the role list
    QPlainTextEdit* Memo5;      // role list lines
    QPushButton* Button5;       // "Update なりきりリスト"
    // backend test screen
    QPushButton* Button6;  // "LLM Backend Process Create"
    QPushButton* Button7;  // "LLM Load Model"
    QPushButton* Button8;  // "LLM Backend Process Terminate"

    // --- timers ---
    TagTimer FirstTimeTimer{nullptr, 500, 0};
    TagTimer TabMovingTimer{nullptr, 10, -1};
    TagTimer Timer6{nullptr, 20, 0};

    // The design-time lines of the role list.
    static const QStringList kDesignRoleLines;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildSplashScreen();
    void BuildNoticesScreen();
    void BuildDownloadScreen();
    void BuildStartingScreen();
    void BuildChatScreen();
    void BuildDeveloperScreen();
    void BuildBackendTestScreen();
    void FadeTabControl(qreal from, qreal to);

    QString shownText_;
    QThread* loadThread_ = nullptr;  // a model load in progress
    bool modelLoadRunning_ = false;
    bool closed_ = false;
};
