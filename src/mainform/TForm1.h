#pragma once

#include <QElapsedTimer>
#include <QStringList>
#include <QWidget>
#include <functional>

#include "Controls.h"
#include "chatview/ChatView.h"
#include "platform/DialogPresenter.h"
#include "platformui/WindowPlatform.h"
#include "worker/WorkerHost.h"

class QGraphicsOpacityEffect;
class QAction;
class QCheckBox;
class QLabel;
class QListWidget;
class QProgressBar;
class QMenu;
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
    enum Screen { kSplash, kNotices, kDownload, kStarting, kChat, kDeveloper, kBackendTest, kScreenCount };
    // The role panel's labels: the first roles of the role list.
    static constexpr int kRoleSlots = 5;
    // The talking character's picture, square, in design pixels.
    static constexpr int kCharacterSize = 217;
    // The states kept in tags: Timer6's (the bubble pools exist), BackendProcessTimer's (the next
    // step of the server start-up), DownloadTimer's (where the model download stands), the panel
    // icons' Image16 and Image26 (their panel is open), FormTag (a double-click maximised the
    // window) and Image5Tag (the pointer is over a close button).
    enum ChatPollTag { kPoolsAbsent = 0, kPoolsReady = 1 };
    enum StartupStep { kStartServerStep = 0, kLoadModelStep = 10, kOpenChatStep = 20 };
    enum DownloadStep { kStartDownload = 0, kAwaitDownload = 10, kDownloadsDone = 99 };
    enum PanelTag { kPanelClosed = 0, kPanelOpen = 1 };
    enum FormState { kRestored = 0, kMaximisedByDoubleClick = 1 };
    enum CloseButtonHover { kPointerAway = 0, kPointerOver = 1 };
    // Timer4's Tag is the alpha of the fade-in, a step a tick up to the full alpha; Timer1's the
    // greeting's code units shown, counted no further than the limit.
    static constexpr int kFadeInStep = 10, kFullAlpha = 245, kGreetingCountLimit = 1000;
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
    // True once the window has been closed (the server stopped, the worker asked to end).
    bool Closed() const { return closed_; }
    // The system or a script asks the application to end (logout, shutdown, `kill`): closes
    // the window the way its close button does, without waiting for anyone to answer a box.
    void EndRequested();

    // --- screen switching ---
    void TabMovingTimerTimer();
    // Starts the switch to `screen` (a request made during a switch's fade-out redirects it).
    void RequestScreen(Screen screen);
    void Image7Click();  // splash forward arrow
    void Image8Click();  // notices back arrow (also the download screen's Image11)
    int TabMovePhase = 0;

    // --- server commands on the backend test screen ---
    void Button6Click();  // start the server
    void Button7Click();  // load the model (runs off the GUI thread)
    // Starts the model load with the role list's lines on a helper thread; ignored while one runs.
    void StartModelLoad(bool retryWhileRefused = false);
    void Button8Click();  // stop the server
    bool ModelLoadRunning() const { return modelLoadRunning_; }
    // Called on the GUI thread when a load started by Button7Click has returned.
    std::function<void()> OnModelLoadFinished;

    // --- chat view (the ChatView does the work; these are its handlers) ---
    void Button1Click();  // "Initialize ChatHistory Memory": creates the bubble pools
    void Button2Click();  // "Render Chat": layout when the conversation changed since the last pass
    void Button3Click();  // "Render Chat Force": layout always
    void Button4Click();  // "Clear Rendering Object": hide every bubble, then a forced layout
    // Hides every bubble and lays the conversation out again, three times in a row.
    void ClearBubblesAndRelayout();
    bool BubblePoolsReady() const { return Timer6.Tag == kPoolsReady; }
    void InitChatBubbles();
    void Timer6Timer();
    // Shows what changed in the conversation buffer since the view's last look (once the pools
    // exist): the poll's pass, also run when a reply is complete.
    void ShowConversation();
    void Rectangle10MouseWheel(int wheelDelta);
    void MouseWheelTimerTimer();
    // Places the chat area and the input area for the current window size.
    void LayoutChatScreen();
    ChatView* Chat = nullptr;  // the bubbles in Rectangle10, their layout and the scrolling

    // --- chat input ---
    void Image18Click();  // send; while a reply streams, stop it
    // Hands the input box's text to the worker, unless a turn runs or the conversation is full.
    void SendInput();
    // Ends the reply in progress where it is (the send button while a reply streams, Escape).
    void StopReply();
    // Shows the send button as a stop button while a turn runs.
    void ShowTurnRunning(bool running);
    // The context menu of a bubble: "コピー", and "もう一度" on the newest reply.
    void ShowBubbleMenu(BubbleMemo* memo, const QPoint& at);
    // Puts a bubble's text on the clipboard as plain text, with the platform's line breaks.
    void CopyBubbleText(BubbleMemo* memo);
    // Asks again for the newest reply; nothing while a turn runs.
    void RegenerateReply();
    // Returns true when the key was used up (Enter that must not reach the box).
    bool Memo1KeyDown(int key, Qt::KeyboardModifiers shift);
    void MemoClearTimerTimer();
    void Image22Click();  // new chat
    // Empties the conversation and the view and starts over from the role's initial prompt,
    // unless a turn runs.
    void StartNewChat();
    // Shows a short hint over the chat area for a few seconds.
    void ShowHint(const QString& text);
    // Escape on the chat screen: the search field's own Escape when it has the focus; otherwise
    // stops a reply when one runs, else closes the open side panel (the history panel first).
    void EscapeOnChatScreen();
    // The send button's name and tooltip, and the stop button's while a reply streams.
    static inline const QString kSendName = QStringLiteral("送信");
    static inline const QString kStopName = QStringLiteral("停止");

    // --- side panels and the history list ---
    void Image16Click();  // role panel open/close
    void Image26Click();  // history panel open/close
    void Image23Click();  // role panel's close icon
    void Image28Click();  // history panel's close icon
    void ToggleRolePanel();
    void ToggleHistoryPanel();
    bool RolePanelOpen() const { return Image16->Tag != kPanelClosed; }
    bool HistoryPanelOpen() const { return Image26->Tag != kPanelClosed; }
    // Closes both side panels without a fade (the chat screen opens with them closed).
    void CloseSidePanels();
    void Image16MouseEnter();
    void Image16MouseLeave();
    void Image26MouseEnter();
    void Image26MouseLeave();
    void ListBox1Change(int row);  // a saved conversation picked
    void MenuItem11Click();        // export the current conversation
    void MenuItem12Click();        // delete the selected conversation

    // --- roles ---
    void Button5Click();  // role labels from the role list
    // Shows the first role names of the role list (Memo5) on the role labels.
    void ShowRoleNames();
    void SelectRole(int slot);
    QStringList RoleNames;

    // --- server start-up sequence ---
    void BackendProcessTimerTimer();

    // --- model files check (notices screen's forward arrow) and download ---
    void Image9Click();
    void DownloadTimerTimer();
    void Image13Click();  // download screen's forward arrow

    // --- borderless window ---
    void FormPaint();
    void Timer4Timer();  // fade-in
    void Timer5Timer();  // slide-in
    void Rectangle1MouseDown(QPointF at);
    void Rectangle1MouseMove(QPointF at);
    void Rectangle1MouseUp();
    void Rectangle7MouseDown(QPointF at);   // left handle
    void Rectangle8MouseDown(QPointF at);   // right handle
    void Rectangle9MouseDown(QPointF at);   // top handle
    void Rectangle17MouseDown(QPointF at);  // corner handle
    void Timer7Timer();                     // resize polling
    void FrameResponsiveTimerTimer();       // relayout
    void Rectangle6DblClick();              // maximise / restore
    void Image5Click();                     // every close button
    void Image5MouseMove();
    void Image5MouseLeave();
    bool Dragging = false;
    int DragStartX = 0;
    int DragStartY = 0;
    int ResizeMode = 0;
    int ResizeGrabOffset = 0;
    int LastFrameWidth = 0;
    int LastFrameHeight = 0;
    int FormTag = kRestored;       // FormState
    int Image5Tag = kPointerAway;  // CloseButtonHover
    int WindowAlpha = 0;           // the opacity last set, 0 to 255
    static constexpr QSize kMinimumSize{840, 588};
    // Where Timer7 reads the cursor and the left button; tests replace them.
    std::function<Platform::CursorReading()> CursorSource;
    std::function<bool()> ButtonSource;

    // --- character, voice and greeting ---
    void CharacterDrawTimerTimer();
    void Timer8Timer();  // voice sample
    void Timer2Timer();  // greeting delay
    void Timer1Timer();  // greeting typing step
    void ShowGreetingStep(const QString& text);
    // Types `text` as the splash screen's greeting again from its first character.
    void RestartGreeting(const QString& text);
    void GreetingFadeFinished();
    void ZClick();
    int GreetingOnMain = 0;
    std::unique_ptr<Platform::SoundPlayer> Voice;  // plays the voice sample

    // WorkerHost
    void SetCharacterAnimation(bool running) override;
    void ArmVoiceTimer() override;
    void ReplyComplete() override;
    void AddLog(const QString& category, const QString& text) override;
    void FillHistoryList() override;
    void MessageRefused(const QString& reason) override;
    void TurnFailed(const QString& hint) override;
    void SavingFailed(const QString& hint) override;
    void HistoryRebuildProgress(int done, int total) override;

    // --- controls ---
    GradientRect* Rectangle3;                    // window background behind the screens
    QStackedWidget* TabControl1;                 // the screens, no tab headers
    QGraphicsOpacityEffect* TabControl1Opacity;  // the screens' fade
    QWidget* TabItem[kScreenCount];              // the pages, by Screen

    // splash screen
    GradientRect* Rectangle1;  // background
    ImageControl* Image2;      // title picture
    ImageControl* Image3;      // character picture
    ImageControl* Image1;      // logo
    QLabel* Label1;            // version
    FadeLabel* MainLabel;      // greeting text
    FadeLabel* TempLabel;      // greeting text, cross-fade partner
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
    GradientRect* Rectangle4;    // animated background
    ImageControl* Image11;       // back arrow, never visible
    QLabel* Label7;              // first-run notice
    QLabel* Label8;              // "ダウンロード内容"
    QLabel* Label9;              // name of the file being fetched
    ImageControl* Image12;       // logo
    QProgressBar* ProgressBar1;  // files done
    QLabel* Label26;             // "モデルをダウンロードしています。"
    QLabel* Label10;             // completion text
    ImageControl* Image13;       // forward arrow, shown when done
    ImageControl* Image10;       // close button
    QLabel* DownloadDetail;      // current file's bytes, speed, last failure
    // starting screen
    GradientRect* Rectangle5;  // animated background
    QLabel* Label12;
    QLabel* Label13;
    QLabel* Label14;
    QLabel* Label15;
    // chat screen
    GradientRect* Rectangle6;           // background
    GradientRect* Rectangle10;          // chat area, parent of the bubbles
    QLabel* Label19;                    // title line naming the current role
    ImageControl* Image16;              // menu icon: role panel
    ImageControl* Image25;              // caption shown while hovering Image16
    ImageControl* Image26;              // document icon: history panel
    ImageControl* Image24;              // caption shown while hovering Image26
    GradientRect* Rectangle19;          // role panel
    ImageControl* Image27;              // its caption
    ImageControl* Image23;              // its close icon
    ClickLabel* RoleLabel[kRoleSlots];  // Label21 .. Label25: role slots 0 .. 4
    GradientRect* Rectangle20;          // history panel
    ImageControl* Image15;              // its caption
    QListWidget* ListBox1;              // saved conversations, newest first
    ImageControl* Image28;              // its close icon
    QMenu* PopupMenu2;                  // context menu of the list
    QAction* MenuItem11;                // "ファイルに保存"
    QAction* MenuItem12;                // "削除"
    GradientRect* Rectangle11;          // input area
    GradientRect* Rectangle12;          // white frame of the input box
    GradientRect* Rectangle13;          // black strip on the frame's left edge
    QPlainTextEdit* Memo1;              // chat input box
    GradientRect* Rectangle14;          // send button
    ImageControl* Image18;              // send icon
    ImageControl* Image22;              // new-chat icon (waste bin)
    QLabel* HintLabel;                  // short hints (turn running, conversation full)
    GradientRect* Rectangle7;           // left resize handle
    GradientRect* Rectangle8;           // right resize handle
    GradientRect* Rectangle9;           // top resize handle
    GradientRect* Rectangle17;          // lower right corner resize handle
    ImageControl* Image19;              // logo at the top
    ImageControl* Image17;              // talking character
    QCheckBox* CheckBox1;               // "効果音を有効"
    ImageControl* Image14;              // close button
    // developer screen
    GradientRect* Rectangle15;  // background
    QLabel* Label16;            // caption of the user bubble template
    GradientRect* Rectangle16;  // user bubble template
    BubbleMemo* Memo2;          // its memo
    QLabel* Label17;            // caption of the assistant bubble template
    GradientRect* Rectangle18;  // assistant bubble template
    BubbleMemo* Memo3;          // its memo
    QLabel* Label18;            // last wheel delta
    QPushButton* Button1;       // "Initialize ChatHistory Memory"
    QPushButton* Button2;       // "Render Chat"
    QPushButton* Button3;       // "Render Chat Force"
    QPushButton* Button4;       // "Clear Rendering Object"
    QLabel* Label20;            // caption of the role list
    QPlainTextEdit* Memo5;      // role list lines
    QPushButton* Button5;       // "Update なりきりリスト"
    // backend test screen
    QPushButton* Button6;  // "LLM Backend Process Create"
    QPushButton* Button7;  // "LLM Load Model"
    QPushButton* Button8;  // "LLM Backend Process Terminate"

    // --- timers ---
    TagTimer FirstTimeTimer{nullptr, 500, 0};
    TagTimer BackendProcessTimer{nullptr, 5000, kStartServerStep};  // server start-up; Tag: StartupStep
    TagTimer DownloadTimer{nullptr, 1000, 0};  // model download; Tag: the download's state
    TagTimer TabMovingTimer{nullptr, 10, -1};
    TagTimer Timer6{nullptr, 20, kPoolsAbsent};     // polls the conversation; Tag: ChatPollTag
    TagTimer MouseWheelTimer{nullptr, 16, 0};       // scroll glide; Tag is the speed
    TagTimer MemoClearTimer{nullptr, 10, 0};        // empties the input box after a send
    TagTimer CharacterDrawTimer{nullptr, 50, 0};    // frame flip; Tag: which frame comes next
    TagTimer Timer8{nullptr, 200, 0};               // voice sample trigger
    TagTimer Timer1{nullptr, 150, 0};               // greeting step; Tag: code units shown
    TagTimer Timer2{nullptr, 5000, 0};              // greeting delay
    TagTimer Timer4{nullptr, 20, 0};                // fade-in; Tag: alpha step
    TagTimer Timer5{nullptr, 20, 0};                // slide-in; Tag: steps done
    TagTimer Timer7{nullptr, 10, 0};                // resize polling
    TagTimer FrameResponsiveTimer{nullptr, 20, 0};  // relayout
    QTimer HintTimer;                               // hides the hint

    // The design-time lines of the role list.
    static const QStringList kDesignRoleLines;

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // Tooltips and accessible names, the Tab order and the focus ring (TForm1Keyboard.cpp).
    void BuildKeyboardAccess();
    // Up, Down and Enter in the role and history lists, Down from the search field.
    bool KeyboardEventFilter(QObject* watched, QEvent* event);
    // Puts the focus on the shown screen's first control (its forward arrow, the message box).
    void FocusShownScreen(int screen);
    // Selects a history row without opening its chat.
    void MoveHistoryRow(int row);
    void BuildSplashScreen();
    void BuildNoticesScreen();
    void BuildDownloadScreen();
    void BuildStartingScreen();
    void BuildChatScreen();
    void BuildDeveloperScreen();
    void BuildBackendTestScreen();
    void BuildSidePanels();
    void BuildWindowFrame();
    void BuildCharacter();
    // Reads a character frame once; a frame that cannot be read is logged once.
    const QPixmap& CharacterFrame(int frame);
    QWidget* PageContent(int screen);
    // Every close button: closes the window, and hovering it changes the splash greeting.
    void ConnectCloseButton(ImageControl* button);
    bool WindowEventFilter(QObject* watched, QEvent* event);
    // The window background, the screens and their backgrounds fill the window; the screens'
    // design-size content stays centred.
    void FitScreensToWindow();
    // Runs the looping animations of the shown screen and pauses the others.
    void PauseHiddenAnimations(int shownScreen);
    // Opens or closes a side panel; `icon`'s Tag says whether it is open.
    void TogglePanel(ImageControl* icon, GradientRect* panel);
    // Puts the open side panels side by side from the chat area's left edge.
    void PlaceSidePanels();
    // Refuses an action that would mix a streaming reply into another conversation.
    bool RefuseDuringTurn();
    void FadeTabControl(qreal from, qreal to);

    bool composing_ = false;                        // an input method is composing text in Memo1
    QElapsedTimer lastSend_;                        // since the latest message was sent
    static constexpr int kSendRepeatGuardMs = 500;  // a send press this soon after a send is ignored
    QThread* loadThread_ = nullptr;                 // a model load in progress
    QPixmap frames_[2];                             // character frames 1 and 2, read once
    bool frameTried_[2] = {false, false};
    bool frameFailureLogged_[2] = {false, false};  // a missing frame is reported once a run
    bool voiceFailureLogged_ = false;
    QWidget* pageContent_[4] = {};  // the centred design-size content of screens 0 to 3
    bool placed_ = false;           // centred on the screen at the first show
    bool modelLoadRunning_ = false;
    bool closed_ = false;
    bool finishingTurn_ = false;  // the close is waiting for the turn in progress
    QString pendingHint_;         // a hint given while the chat screen was not shown
    // Boxes go to the log once the application is asked to end; the presenter before that.
    std::unique_ptr<Platform::DialogPresenter> unattendedDialogs_;
    Platform::DialogPresenter* previousDialogs_ = nullptr;

    // --- searching saved chats ---
public:
    // Ctrl+F on the chat screen: opens the history panel when it is closed and puts the focus in
    // its search field.
    void FocusHistorySearch();
    void SearchFieldChange(const QString& text);  // the search text edited
    // Escape in the search field: clears the search, or closes the panel when it is empty.
    void SearchFieldEscape();
    // Fills ListBox1 with the saved conversations that the search field lets through, newest
    // first, none selected; a search that lets none through shows kNothingFound.
    void ShowHistoryRows();
    // The index in the worker's HistoryList of a row of ListBox1; -1 for none.
    int HistoryIndexOfRow(int row) const;
    static inline const QString kNothingFound = QStringLiteral("見つかりませんでした");
    // The ring on the control that has the keyboard focus.
    FocusRing* FocusRing_ = nullptr;
    class QLineEdit* SearchField = nullptr;  // above ListBox1: "履歴を検索"

private:
    // Creates the search field over the top of the history panel, and Ctrl+F.
    void BuildHistorySearch();
    // Hands the search the current saved conversations when they changed, and has it read the
    // files that are new or changed since, in the background.
    void PrepareHistorySearch();
    class HistorySearch* historySearch_ = nullptr;
    // How far the rebuild of the index has come, shown as the list's first row while it runs.
    int rebuildDone_ = 0;
    int rebuildTotal_ = 0;
    bool historyEntriesStale_ = true;  // the list was refilled since the search was given it
    // The application-wide focus watch of the search field; ended in the destructor, before
    // the widgets are taken down (their focus moves must not reach a half-destroyed form).
    QMetaObject::Connection searchFocusWatch_;
};

// The model download list, filled from assets/model.ini when the notices screen is left: file
// names and addresses in the same order, and the entry being fetched.
extern QStringList DownloadFileNames;
extern QStringList DownloadUrls;
extern int DownloadIndex;
class TDownloadThread;
extern TDownloadThread* CurrentDownload;

// The splash screen's greeting and the part of it shown last.
extern QString GreetingText;
extern QString GreetingShown;
