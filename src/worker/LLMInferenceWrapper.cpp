#include "LLMInferenceWrapper.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>

#include <algorithm>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "ChatExchange.h"
#include "LineReader.h"
#include "WorkerHost.h"

LLMInferenceWrapper* InferenceWrapper = nullptr;

namespace {

const QString kLogCategory = QStringLiteral("LLM");
constexpr int kConnectLimitMs = 10000;
constexpr int kWaitSliceMs = 50;

// State of one hand-off shared between the waiting worker and the GUI thread. The GUI side
// moves Pending -> Running -> Done; a stopping worker may move Pending -> Dropped instead.
struct HandOffTicket {
    enum State : int { Pending, Running, Done, Dropped };
    std::atomic<int> state{Pending};
    bool failed = false;  // written before Done is published
    std::mutex mutex;
    std::condition_variable done;
};

// How long a waiting worker polls before it sleeps. Most hand-offs finish well within this, so
// a streamed piece costs the worker no sleep and wake-up.
constexpr auto kHandOffSpin = std::chrono::microseconds(200);

}  // namespace

LLMInferenceWrapper::LLMInferenceWrapper(QString host, quint16 port) : Host(std::move(host)), Port(port) {}

LLMInferenceWrapper::~LLMInferenceWrapper() {
    Abandon();
    wait();
}

void LLMInferenceWrapper::Terminate() {
    {
        std::lock_guard lock(wakeMutex_);
        stopRequested_.store(true, std::memory_order_release);
    }
    requestInterruption();
    wake_.notify_all();
}

void LLMInferenceWrapper::Abandon() {
    abandoned_.store(true, std::memory_order_release);
    Terminate();
}

bool LLMInferenceWrapper::FinishBeforeExit(int graceMs) {
    Terminate();
    QElapsedTimer waited;
    waited.start();
    // The turn's last steps are hand-offs to this thread: run them while waiting.
    while (isRunning() && waited.elapsed() < graceMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        wait(5);
    }
    const bool finished = !isRunning();
    Abandon();
    wait();
    return finished;
}

void LLMInferenceWrapper::HandOver(const QString& message) {
    Prompt = message;
    {
        std::lock_guard lock(wakeMutex_);
        RequestPending.store(true, std::memory_order_release);
    }
    wake_.notify_all();
}

bool LLMInferenceWrapper::Synchronize(const std::function<void()>& fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() == app->thread()) {
        fn();
        return true;
    }
    auto ticket = std::make_shared<HandOffTicket>();
    QMetaObject::invokeMethod(
        app,
        [ticket, fn]() {
            int expected = HandOffTicket::Pending;
            if (!ticket->state.compare_exchange_strong(expected, HandOffTicket::Running)) return;  // dropped
            try {
                fn();
            } catch (...) {
                ticket->failed = true;
            }
            {
                std::lock_guard lock(ticket->mutex);
                ticket->state.store(HandOffTicket::Done, std::memory_order_release);
            }
            ticket->done.notify_all();
        },
        Qt::QueuedConnection);

    const auto finished = [&] {
        return ticket->state.load(std::memory_order_acquire) == HandOffTicket::Done;
    };
    const auto spinUntil = std::chrono::steady_clock::now() + kHandOffSpin;
    while (!finished() && std::chrono::steady_clock::now() < spinUntil) std::this_thread::yield();

    std::unique_lock lock(ticket->mutex);
    while (!finished()) {
        // A GUI thread that has stopped running events may be waiting for this thread: drop a
        // hand-off it has not begun. One it has begun is always finished first.
        int expected = HandOffTicket::Pending;
        if (abandoned_.load(std::memory_order_acquire) &&
            ticket->state.compare_exchange_strong(expected, HandOffTicket::Dropped)) {
            return false;
        }
        ticket->done.wait_for(lock, std::chrono::milliseconds(kWaitSliceMs));
    }
    return !ticket->failed;
}

void LLMInferenceWrapper::Log(const QString& text) {
    if (host_ != nullptr) host_->AddLog(kLogCategory, text);
}

void LLMInferenceWrapper::Execute() {
    for (;;) {
        // A message handed over just before a stop is still recorded and saved (its exchange
        // gives up at once), so text that left the input box is never lost.
        if (RequestPending.load(std::memory_order_acquire)) RunTurn();
        if (TerminateRequested()) return;
        // Idle: sleep until a hand-over or a stop wakes the loop (the flag is also rechecked
        // every 100 ms, for a flag raised directly). After a turn RequestPending is already
        // lowered, so this waits for the next message.
        std::unique_lock lock(wakeMutex_);
        wake_.wait_for(lock, std::chrono::milliseconds(100), [this] {
            return TerminateRequested() || RequestPending.load(std::memory_order_acquire);
        });
    }
}

void LLMInferenceWrapper::RunTurn() {
    // TurnStarted
    Synchronize([this] {
        if (host_ != nullptr) host_->SetCharacterAnimation(true);
    });

    Recorded recorded = Recorded::Empty;
    Synchronize([this, &recorded] { recorded = RecordUserMessage(); });

    if (recorded == Recorded::Recorded) {
        Synchronize([this] { Log(QStringLiteral("New Query Start")); });  // LogNewQuery
        RunExchange();
    }

    // TurnFinished
    Synchronize([this] {
        if (host_ != nullptr) host_->SetCharacterAnimation(false);
        RequestPending.store(false, std::memory_order_release);
        SaveHistory(CurrentStateFile, CurrentHistoryFile);
        Log(QStringLiteral("LLM Query Processing Finished. :)"));
        if (host_ != nullptr) host_->FillHistoryList();
    });
}

// Runs on the GUI thread: records the handed-over message as the next user entry.
LLMInferenceWrapper::Recorded LLMInferenceWrapper::RecordUserMessage() {
    if (Prompt.isEmpty()) return Recorded::Empty;
    // The message and its reply take two entries; the chat view reads one past the count.
    if (MessageCount + 2 > kConversationSize) {
        const QString reason = QStringLiteral("Conversation buffer full (%1 of %2 entries): message not sent")
                                   .arg(MessageCount)
                                   .arg(kConversationSize);
        Log(reason);
        if (host_ != nullptr) host_->MessageRefused(reason);
        return Recorded::Refused;
    }
    Prompt.replace(u'"', u'\'');
    ChatMessage& entry = Conversation[static_cast<size_t>(MessageCount)];
    entry.role = QStringLiteral("user");
    entry.content = Prompt;
    entry.view = true;
    // Counted before a new conversation is started, so the conversation file that is written
    // before the index names it already holds the message.
    ++MessageCount;
    ++ConversationVersion;
    // A conversation that was not read whole from its file goes on in a new file.
    if (CurrentHistoryIncomplete) CurrentHistoryFile.clear();
    if (CurrentHistoryFile.isEmpty()) StartNewHistory(CurrentStateFile, Prompt);
    return Recorded::Recorded;
}

QString LLMInferenceWrapper::BuildChatRequest() const {
    ChatExchange::RequestSettings settings;
    settings.historyLimit = CurrentHistoryLimit;
    settings.userPrefix = CurrentUserPrefix;
    settings.stateId = CurrentStateId;
    settings.maxTokens = MaxTokens;
    settings.temperature = Temperature;
    settings.topP = TopP;
    settings.presencePenalty = PresencePenalty;
    settings.frequencyPenalty = FrequencyPenalty;
    const int counted = std::clamp(MessageCount, 0, kConversationSize);
    return ChatExchange::BuildChatRequestBody(std::span(Conversation.data(), static_cast<size_t>(counted)),
                                              settings);
}

QString LLMInferenceWrapper::ConversationText() const {
    QString text;
    const int last = std::min(MessageCount, kConversationSize - 1);
    for (int i = 0; i <= last; ++i) {
        const ChatMessage& e = Conversation[static_cast<size_t>(i)];
        if (!e.view) continue;
        if (e.role == u"user") {
            text += UserLabel + u':' + e.content + u'\n';
        } else if (e.role == u"assistant") {
            text += AssistantLabel + u':' + e.content + u'\n';
        }
    }
    return text;
}

void LLMInferenceWrapper::ClearConversation() {
    for (ChatMessage& e : Conversation) {
        e.role.clear();
        e.content.clear();
        e.view = false;
    }
    MessageCount = 0;
    ++ConversationVersion;
}

bool LLMInferenceWrapper::ConnectToServer(QTcpSocket& socket) {
    socket.connectToHost(Host, Port);
    QElapsedTimer waited;
    waited.start();
    while (!socket.waitForConnected(kWaitSliceMs)) {
        if (socket.state() == QAbstractSocket::UnconnectedState) return false;  // refused or failed
        if (TerminateRequested() || waited.elapsed() > kConnectLimitMs) return false;
    }
    return true;
}

bool LLMInferenceWrapper::WriteAll(QTcpSocket& socket, const QByteArray& bytes) {
    if (socket.write(bytes) != bytes.size()) return false;
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(kWaitSliceMs)) {
            if (socket.state() != QAbstractSocket::ConnectedState || TerminateRequested()) return false;
        }
    }
    return true;
}

bool LLMInferenceWrapper::DrainResponseHead(LineReader& reader) {
    QString line;
    for (;;) {
        const LineReader::Status status = reader.ReadLine(line);
        if (status == LineReader::Status::Failed) return false;
        if (line.isEmpty()) return true;  // the empty line, or a read time-out
    }
}

namespace {

// What the user is told when a turn brings no complete reply, in the input area's hint.
const QString kHintNoServer =
    QStringLiteral("サーバーに接続できませんでした。サーバーが起動していないようです。");
const QString kHintConnectionLost = QStringLiteral("サーバーとの接続が途中で切れました。");
const QString kHintErrorStatus = QStringLiteral("サーバーがエラーを返しました（HTTP %1）。");
const QString kHintSilent = QStringLiteral("サーバーから%1秒間なにも届かないので、返事をあきらめました。");
const QString kHintNoReply = QStringLiteral("サーバーから返事が届きませんでした。");
const QString kHintReplyCut = QStringLiteral("返事が途中で切れました。");

// The status code of an HTTP status line ("HTTP/1.1 500 Internal Server Error"), or 0.
int StatusCode(const QString& line) {
    if (!line.startsWith(QLatin1String("HTTP/"))) return 0;
    return line.section(u' ', 1, 1).toInt();
}

}  // namespace

void LLMInferenceWrapper::RunExchange() {
    QTcpSocket socket;
    LineReader reader(socket, ReadTimeoutMs, [this] { return TerminateRequested(); });
    QString failure;  // the hint for the user when the turn brings no complete reply

    // Everything up to the sent request; a failure here is reported as a backend error.
    const auto sendRequest = [&]() -> bool {
        if (!ConnectToServer(socket)) {
            failure = kHintNoServer;
            return false;
        }
        failure = kHintConnectionLost;
        const QString preflight = ChatExchange::PreflightRequestText();
        if (!Synchronize([&] { Log(QStringLiteral("OptionRequest to Localhost ") + preflight); }))
            return false;
        if (!WriteAll(socket, (preflight + QStringLiteral("\r\n")).toLatin1())) return false;
        if (!DrainResponseHead(reader)) return false;

        QString body;
        if (!Synchronize([&] { body = BuildChatRequest(); })) return false;
        const QByteArray bodyBytes = body.toUtf8();
        const QString head = ChatExchange::ChatRequestHead(bodyBytes.size());
        if (!Synchronize([&] { Log(QStringLiteral("SendGenerateRequest to Localhost ") + head + body); })) {
            return false;
        }
        if (!WriteAll(socket, head.toLatin1() + bodyBytes)) return false;
        failure.clear();
        return true;
    };

    // Reads the event stream; returns false only when a hand-off failed.
    bool streaming = false;
    bool statusSeen = false;
    const auto readReply = [&]() -> bool {
        QString line;
        for (;;) {
            // A stop (the window closing) ends the reply where it is: nothing read after it is
            // shown or saved.
            if (TerminateRequested()) return true;
            if (reader.ClosedAndDrained()) {
                if (streaming) failure = kHintReplyCut;
                return true;
            }
            const LineReader::Status status = reader.ReadLine(line);
            if (status == LineReader::Status::Failed) {
                if (streaming) failure = kHintReplyCut;
                return true;
            }
            if (status == LineReader::Status::Timeout) {
                if (reader.MsSinceLastLine() >= IdleLimitMs) {
                    const qint64 seconds = reader.MsSinceLastLine() / 1000;
                    failure = kHintSilent.arg(seconds);
                    return Synchronize([&] {
                        Log(QStringLiteral("LLM Backend Engine Timeout: no data for %1 s, reply given up")
                                .arg(seconds));
                    });
                }
                continue;
            }
            if (line.contains(QLatin1String("[DONE]"))) return true;
            if (line.isEmpty()) continue;
            if (!streaming) {
                // The first line of the answer is its status line: an error status brings no
                // reply, and the user is told why.
                if (!statusSeen) {
                    statusSeen = true;
                    const int code = StatusCode(line);
                    if (code >= 300) {
                        failure = kHintErrorStatus.arg(code);
                        if (!Synchronize([&] {
                                Log(QStringLiteral("LLM Backend answered with HTTP status %1").arg(code));
                            }))
                            return false;
                    }
                }
                if (ChatExchange::ExtractDeltaField(QStringLiteral("role"), line) == u"Assistant") {
                    const bool ok = Synchronize([this] {  // ReplyStarted
                        if (MessageCount >= kConversationSize) return;
                        ChatMessage& e = Conversation[static_cast<size_t>(MessageCount)];
                        e.role = QStringLiteral("assistant");
                        e.view = true;
                        ++ConversationVersion;
                    });
                    if (!ok) return false;
                    streaming = true;
                    failure.clear();
                }
                continue;
            }
            const QString piece = ChatExchange::ExtractDeltaField(QStringLiteral("content"), line);
            if (piece == QLatin1String(ChatExchange::kEndOfText)) return true;
            if (piece == QLatin1String(ChatExchange::kNotFoundText)) continue;
            const bool ok = Synchronize([this, &piece] {  // ReplyPiece
                if (MessageCount >= kConversationSize) return;
                Conversation[static_cast<size_t>(MessageCount)].content += piece;
                ++ConversationVersion;
                if (host_ != nullptr) host_->ArmVoiceTimer();
            });
            if (!ok) return false;
        }
    };

    bool ok = sendRequest() && readReply();
    if (ok && streaming) {
        ok = Synchronize([this] {  // ReplyFinished
            if (MessageCount >= kConversationSize) return;
            Log(QStringLiteral("Received from Localhost ") +
                Conversation[static_cast<size_t>(MessageCount)].content);
            ++MessageCount;
            ++ConversationVersion;
        });
    }
    socket.abort();
    // A turn that the closing window ended is no backend failure, and nobody is left to tell.
    if (TerminateRequested()) return;
    if (!ok) Synchronize([this] { Log(QStringLiteral("LLM Backend Engine Error: maybe not running?")); });
    if (ok && !streaming && failure.isEmpty()) failure = kHintNoReply;
    if (!failure.isEmpty()) {
        Synchronize([this, &failure] {
            if (host_ != nullptr) host_->TurnFailed(failure);
        });
    }
}
