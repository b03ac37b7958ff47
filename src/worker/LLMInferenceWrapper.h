#pragma once

#include <QString>
#include <QThread>

#include <QHash>
#include <QStringList>

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "ChatLayout.h"
#include "ChatMessage.h"
#include "Result.h"
#include "WorkerHost.h"
#include "platform/ChildProcess.h"

class QTcpSocket;
class LineReader;

// The chat worker: one background thread that takes a message handed over by the window,
// sends it with the conversation to the local inference server and collects the streamed
// reply. It also holds the application's chat model: the conversation buffer, the saved
// conversations of the current role, the role table and the selected role's settings.
//
// Every change the window can see is made on the GUI thread through Synchronize() while the
// worker waits, so the GUI never observes a half-made change. The conversation buffer's changes
// also hold its lock, which the chat view's snapshot takes (TakeSnapshot).
class LLMInferenceWrapper : public QThread {
    Q_OBJECT

public:
    static constexpr int kConversationSize = 1000;
    static constexpr int kHistorySize = 10000;
    static constexpr int kRoleSize = 100;

    explicit LLMInferenceWrapper(QString host = QStringLiteral("localhost"), quint16 port = 65530);
    ~LLMInferenceWrapper() override;

    // The window that receives the hand-offs. Set before Start().
    void SetHost(WorkerHost* host) { host_ = host; }

    void Start() { start(); }
    // Asks the polling loop to end. A turn in progress ends early with its normal bookkeeping:
    // open reads give up, the reply received so far is counted, the conversation saved and the
    // list refilled. Those steps are hand-offs, so the GUI thread must keep running events until
    // the thread has ended (FinishBeforeExit does that).
    void Terminate();
    bool TerminateRequested() const { return stopRequested_.load(std::memory_order_acquire); }
    // Stops waiting for the GUI: hand-offs it has not begun are dropped, so the GUI thread can
    // wait() for the thread without a deadlock. Implies Terminate.
    void Abandon();
    // GUI thread, at exit: requests termination, runs events until the turn in progress has
    // finished its bookkeeping (at most graceMs), then abandons what is left and waits for the
    // thread. Returns false when the grace ran out.
    bool FinishBeforeExit(int graceMs = kExitGraceMs);
    static constexpr int kExitGraceMs = 1500;

    // GUI side of the hand-over: stores the message, then raises RequestPending.
    void HandOver(const QString& message);
    bool IsRequestPending() const { return RequestPending.load(std::memory_order_acquire); }

    // GUI thread: ends the reply in progress where it is. The connection to the server is
    // closed (the server stops generating when its client goes away), no piece is added after
    // this call, and the turn ends with its normal bookkeeping: the text received so far is
    // counted and saved, and the log says "Reply stopped by the user". Nothing happens when no
    // turn runs.
    void StopReply();
    bool ReplyStopRequested() const { return stopReply_.load(std::memory_order_acquire); }
    // Whether the newest entry is a reply to the user entry before it, both from this chat
    // (not from the role's initial prompt), so that Regenerate can ask again.
    bool CanRegenerate() const;
    // GUI thread: hands the message of the newest reply over again, so that a new reply takes
    // the old one's place (in the saved file too, when the turn ends). The old reply stays in
    // the buffer, the view and the file until the new reply's first non-empty piece arrives:
    // a new reply that fails, or is stopped before that piece, leaves it as it was. False, with
    // nothing changed, while a turn runs or when CanRegenerate() is false.
    bool Regenerate();
    // Whether the turn in progress asks again for the newest reply.
    bool Regenerating() const { return regeneration_.active; }

    // What the chat view shows of the buffer: its visible entries up to and including a reply
    // that is still streaming, and ConversationVersion, read under the buffer's lock so that the
    // look is one whole state of the buffer. The copies share the entries' text.
    ChatLayout::ConversationSnapshot TakeSnapshot() const;
    void ClearConversation();

    // The JSON body of a chat request for the current buffer and role settings.
    QString BuildChatRequest() const;

    // --- chat history files (GUI thread; the worker calls them inside hand-offs) ---
    // Problems are shown through the host's ShowNotice, each distinct one once per call. A state
    // or conversation file name that is not a bare file name is reported and never opened.
    // Adds a conversation titled after `prompt` to the index and makes it the current one.
    void StartNewHistory(const QString& stateFile, const QString& prompt);
    // Writes the non-initial entries of the buffer to the conversation file; an empty name
    // (no conversation yet) writes nothing.
    void SaveHistory(const QString& stateFile, const QString& historyFile);
    // Writes the index of the role's conversations, creating its folder when needed.
    void WriteHistoryList(const QString& stateFile);
    // Replaces HistoryList with the role's index file.
    void ReadHistoryList(const QString& stateFile);
    // Replaces the buffer with the current role's initial prompt (empty without one).
    void LoadInitialPrompt();
    // Replaces the buffer with the initial prompt followed by the saved conversation.
    void LoadHistory(const QString& stateFile, const QString& historyFile);
    // Makes saved conversation `index` the current one and loads it; ignores a bad index.
    void SelectHistory(int index);
    // Drops conversation `index` from the index file and moves its conversation file into the
    // folder deleted/ beside it, so a rebuilt index never brings it back.
    void DeleteHistory(int index);
    // Saves what a failed save (a full disk) left unsaved: the conversation in the buffer, then
    // the index. Called at the end of every turn and at close. `quiet`: the outcome goes to the
    // log only (the window is closing).
    void SaveUnsavedHistory(bool quiet);
    // A save of the conversation or of the index has failed and not yet succeeded since.
    bool HistoryUnsaved() const {
        return conversationUnsaved_ || historyListUnsaved_ || !unsavedIndexes_.isEmpty();
    }
    // Conversation files of more bytes than this in all are read for a rebuilt index on a
    // thread of their own, with progress shown in the list; fewer are read at once.
    qint64 RebuildInlineBytes = 2 * 1024 * 1024;
    // The index of the current role is being rebuilt off the GUI thread.
    bool HistoryRebuildRunning() const { return rebuild_ != nullptr; }
    // 30 random letters from the system's random source.
    static QString MakeHistoryNumber();

    // The inference server process. GUI thread only. StartServer starts the server program
    // hidden in its folder ("プロセスの作成に失敗しました" on failure); StopServer terminates the
    // latest one ("プロセスの終了に失敗しました" when that fails, also when it had already ended).
    void StartServer();
    void StopServer();

    // Tells the server to load the model with one state per role line, then learns the state
    // ids from its listing. Fills Roles from the role lines and sets CurrentStateId from role 0.
    // Runs on the calling thread and blocks it; its log lines, its message box and its changes
    // to the role table and CurrentStateId are made through Synchronize, so it may run on a
    // helper thread while the GUI keeps painting. Returns false when the load was given up.
    // With retryWhileRefused (the start-up sequence, whose server may still be starting), a
    // refused connection is tried again every LoadRetryPauseMs for up to LoadRetryLimitMs, with
    // one log line per try.
    bool load_model(const QStringList& roleLines, bool retryWhileRefused = false);

    // Runs fn on the GUI thread and waits for it; runs it at once when already there. Returns
    // false when the hand-off was dropped because the thread is being stopped.
    bool Synchronize(const std::function<void()>& fn);

    // --- fields, in the documented order ---
    int MessageCount = 0;
    const QString UserLabel = QStringLiteral("User");
    const QString AssistantLabel = QStringLiteral("Assistant");
    QString Prompt;
    std::array<ChatMessage, kConversationSize> Conversation;
    const int MaxTokens = 400;
    const float Temperature = 1.0f;
    const float TopP = 0.5f;
    const float PresencePenalty = 0.0f;
    const float FrequencyPenalty = 1.0f;
    std::atomic<bool> RequestPending{false};
    std::array<HistoryEntry, kHistorySize> HistoryList;
    int HistoryCount = 0;
    std::array<RoleEntry, kRoleSize> Roles;
    int RoleCount = 0;
    std::unique_ptr<Platform::ChildProcess> ServerProcess;  // the latest started server
    quint32 ServerProcessId = 0;
    quint32 ServerThreadId = 0;
    QString CurrentStateId;
    QString CurrentDisplayName;
    QString CurrentStateFile;
    QString CurrentHistoryFile;
    QString CurrentUserPrefix;
    int CurrentHistoryLimit = 0;
    // The conversation in the buffer could not be read whole from its file (cut short, invalid
    // UTF-8, an entry without a key, longer than the buffer): that file is never written again,
    // and the next message starts a new conversation that carries what was shown.
    bool CurrentHistoryIncomplete = false;
    // How many entries the current conversation's file is known to hold; a save never writes
    // fewer.
    int CurrentHistoryFileEntries = 0;
    // Index entries read from the file that the list cannot hold (beyond its size, a key
    // missing, an unusable file name), as JSON texts; written back after the listed ones.
    QStringList HistoryListKept;
    // Grows with every change of the conversation buffer, so the chat view can tell in O(1)
    // that nothing changed since its last look. Written under the buffer's lock (BufferChange).
    quint64 ConversationVersion = 0;

    // Connection settings of the chat exchange.
    const QString Host;
    const quint16 Port;
    int ReadTimeoutMs = 5000;
    // A reply whose server sends nothing for this long is given up (the connection stays open
    // otherwise and the turn would never end).
    int IdleLimitMs = 120000;
    // The pause between the load answer and the info request.
    int LoadPauseMs = 1000;
    // How long, and how often, a load in the start-up sequence tries again while the server is
    // not listening yet.
    int LoadRetryLimitMs = 30000;
    int LoadRetryPauseMs = 1000;
    // How long the load answer, and again the info answer, may take in all before the load is
    // given up (a program on the port that keeps streaming lines would hold it forever).
    int LoadAnswerLimitMs = 30000;
    // The server program and its working folder, relative to the working folder.
#ifdef _WIN32
    QString ServerProgram = QStringLiteral("backend\\ai00_server.exe");
#else
    QString ServerProgram = QStringLiteral("backend/ai00_server");
#endif
    QString ServerFolder = QStringLiteral("backend");
    // Servers started before the latest one. StopServer never reaches them; they are
    // terminated when the worker is destroyed, so no server outlives the application.
    std::vector<std::unique_ptr<Platform::ChildProcess>> EarlierServers;

protected:
    void run() override {
        Execute();
    }

private:
    // Every change of Conversation and MessageCount is made while one of these lives: it holds
    // the buffer's lock, and counts the change in ConversationVersion when it ends (still under
    // the lock). TakeSnapshot takes the same lock, so it never reads half a change. Changes are
    // made on the GUI thread (in hand-offs); the lock makes the snapshot's promise hold for any
    // thread, not only for the one that happens to make every change today.
    class BufferChange {
    public:
        explicit BufferChange(LLMInferenceWrapper& w) : w_(w), lock_(w.bufferMutex_) {}
        ~BufferChange() { ++w_.ConversationVersion; }
        BufferChange(const BufferChange&) = delete;
        BufferChange& operator=(const BufferChange&) = delete;

    private:
        LLMInferenceWrapper& w_;
        std::lock_guard<std::mutex> lock_;
    };
    friend class BufferChange;
    mutable std::mutex bufferMutex_;

    // A reply asked for again: the old reply waits in the slot after the counted entries (the
    // one the chat view shows past the count) until the new reply's first piece replaces it.
    // GUI thread only.
    struct Regeneration {
        bool active = false;
        bool replaced = false;  // a piece of the new reply has taken the old one's place
        ChatMessage oldReply;
    };
    Regeneration regeneration_;
    // Turn end of a regeneration: the old reply is counted again when nothing replaced it.
    void EndRegeneration();

    enum class Recorded { Empty, Refused, Recorded };
    // What one line of the answer did to the turn.
    enum class LineTaken { Continue, ReplyEnded, HandOffFailed };
    struct Exchange;
    // The files the load request names: the model of the first role and every role's state.
    struct RoleFiles {
        QString modelFile;
        QStringList stateFiles;
    };

    // The host, or one that shows notices only when no window is set.
    WorkerHost& Listener();
    void Log(const QString& text);
    // Log() from the worker thread, through a hand-off; false when the hand-off was dropped.
    bool LogFromWorker(const QString& text);
    // Shows every notice, or the failure, to the user.
    void Report(const Notices& notices);
    void Report(const Result<>& result) {
        Report(Notices(result));
    }

    // The polling loop, and one turn (LLMInferenceWrapperTurn.cpp).
    void Execute();
    void RunTurn();
    Recorded RecordUserMessage();
    void RunExchange();
    bool SendRequest(Exchange& x);
    bool ReadReply(Exchange& x);
    LineTaken TakeHeadLine(Exchange& x, const QString& line);
    LineTaken TakePiece(const QString& line);
    bool FinishReply();
    bool ConnectToServer(QTcpSocket& socket);
    bool WriteAll(QTcpSocket& socket, const QByteArray& bytes);
    bool DrainResponseHead(LineReader& reader);

    // The steps of load_model (LLMInferenceWrapperModelLoad.cpp).
    bool LoadModelOver(QTcpSocket& socket, const QStringList& roleLines, bool retryWhileRefused);
    bool ConnectForLoad(QTcpSocket& socket, bool retryWhileRefused);
    std::optional<RoleFiles> StoreRoles(const QStringList& roleLines);
    bool SendLoad(QTcpSocket& socket, const RoleFiles& files);
    bool ReadLoadAnswer(QTcpSocket& socket);
    std::optional<QString> ReadInfoAnswer(QTcpSocket& socket);
    bool AssignStateIds(const QString& listingText);

    // The history operations without their reporting (LLMInferenceWrapperHistory.cpp).
    Result<> StartConversationFiles(const QString& stateFile, const QString& prompt);
    Result<> WriteHistoryListFile(const QString& stateFile);
    Result<> WriteConversationFile(const QString& stateFile, const QString& historyFile);
    Notices ReadHistoryListFile(const QString& stateFile);
    // The index rebuilt from the conversation files; `unreadable`: an index file is there but
    // cannot be read (otherwise it is missing).
    Notices RebuildHistoryList(const QString& stateFile, bool unreadable);
    // Puts the rebuilt entries into the list (after entries added meanwhile) and writes it.
    Notices FinishHistoryRebuild(const QString& stateFile, const QList<HistoryEntry>& entries,
                                 bool unreadable, const Result<QString>& kept);
    // Stops a rebuild running off the GUI thread and waits for its thread.
    void EndHistoryRebuild();
    struct HistoryRebuild;
    std::shared_ptr<HistoryRebuild> rebuild_;
    // What failed to save and is tried again at the next turn's end and at close.
    bool conversationUnsaved_ = false;
    QString unsavedStateFile_;  // the conversation's role and file, while unsaved
    QString unsavedHistoryFile_;
    bool historyListUnsaved_ = false;
    QString historyListState_;  // the role whose index the list holds
    // Indexes of other roles that could not be written when the list moved on to another role,
    // as the bytes to write, by role.
    QHash<QString, QByteArray> unsavedIndexes_;
    // The role whose unreadable index could not be copied aside: that index is not written
    // over until a copy succeeds.
    QString unkeptIndexState_;
    Notices ReadInitialPrompt();
    // Tries once more to save a conversation whose save failed, before the buffer is replaced.
    Notices SaveBeforeReplacingConversation();
    Notices ReadConversation(const QString& stateFile, const QString& historyFile);

    WorkerHost* host_ = nullptr;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> abandoned_{false};
    std::atomic<bool> stopReply_{false};  // the user stopped the reply of the turn in progress
    // Wakes the idle loop at once when a message is handed over or a stop is requested, so
    // the idle worker does not have to wake every millisecond to look at the flag.
    std::mutex wakeMutex_;
    std::condition_variable wake_;
};

// The single worker of the application.
extern LLMInferenceWrapper* InferenceWrapper;
