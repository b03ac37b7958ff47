#include "LLMInferenceWrapper.h"

#include <QCoreApplication>
#include <QElapsedTimer>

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
    EndHistoryRebuild();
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
    stopReply_.store(false, std::memory_order_release);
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
        ticket->done.wait_for(lock, std::chrono::milliseconds(LineReader::kWaitSliceMs));
    }
    return !ticket->failed;
}

void LLMInferenceWrapper::Log(const QString& text) {
    Listener().AddLog(kLogCategory, text);
}

WorkerHost& LLMInferenceWrapper::Listener() {
    static NoWindowHost noWindow;
    return host_ != nullptr ? *host_ : noWindow;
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

ChatLayout::ConversationSnapshot LLMInferenceWrapper::TakeSnapshot() const {
    std::lock_guard lock(bufferMutex_);
    ChatLayout::ConversationSnapshot snapshot;
    snapshot.version = ConversationVersion;
    // The entry at the count is the reply being built; it is empty between turns.
    const int last = std::clamp(MessageCount, 0, kConversationSize - 1);
    snapshot.entries.reserve(last + 1);
    for (int i = 0; i <= last; ++i) {
        const ChatMessage& e = Conversation[static_cast<size_t>(i)];
        if (!e.view) continue;
        if (e.role == u"user") {
            snapshot.entries.append({true, e.content});
        } else if (e.role == u"assistant") {
            snapshot.entries.append({false, e.content});
        }
    }
    return snapshot;
}

void LLMInferenceWrapper::ClearConversation() {
    Report(SaveBeforeReplacingConversation());
    const BufferChange change(*this);
    for (ChatMessage& e : Conversation) {
        e.role.clear();
        e.content.clear();
        e.view = false;
    }
    MessageCount = 0;
}

void LLMInferenceWrapper::StopReply() {
    if (!IsRequestPending()) return;
    {
        std::lock_guard lock(wakeMutex_);
        stopReply_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
}

bool LLMInferenceWrapper::CanRegenerate() const {
    if (MessageCount < 2 || MessageCount > kConversationSize) return false;
    const ChatMessage& reply = Conversation[static_cast<size_t>(MessageCount - 1)];
    const ChatMessage& message = Conversation[static_cast<size_t>(MessageCount - 2)];
    return reply.role == u"assistant" && !reply.initial && message.role == u"user" && !message.initial &&
           !message.content.isEmpty();
}

bool LLMInferenceWrapper::Regenerate() {
    if (IsRequestPending() || !CanRegenerate()) return false;
    const int replyIndex = MessageCount - 1;
    regeneration_ = Regeneration{true, false, Conversation[static_cast<size_t>(replyIndex)]};
    {
        // The reply is no longer counted, so the request ends with its message; the view still
        // shows it, as the entry one past the count.
        const BufferChange change(*this);
        MessageCount = replyIndex;
    }
    HandOver(Conversation[static_cast<size_t>(replyIndex - 1)].content);
    return true;
}

void LLMInferenceWrapper::EndRegeneration() {
    if (!regeneration_.active) return;
    if (!regeneration_.replaced) {
        // Failed, stopped or empty: the old reply stays as it was, counted again.
        const BufferChange change(*this);
        Conversation[static_cast<size_t>(MessageCount)] = regeneration_.oldReply;
        ++MessageCount;
    }
    regeneration_ = Regeneration();
}
