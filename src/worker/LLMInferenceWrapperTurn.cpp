// One turn of the chat worker: the user's message recorded, the request sent, the streamed
// reply read into the conversation buffer, the conversation saved.
#include <QElapsedTimer>
#include <QTcpSocket>

#include "ChatExchange.h"
#include "LLMInferenceWrapper.h"
#include "LineReader.h"
#include "WorkerHost.h"

namespace {

constexpr int kConnectLimitMs = 10000;

// What the user is told when a turn brings no complete reply, in the input area's hint.
const QString kHintNoServer =
    QStringLiteral("サーバーに接続できませんでした。サーバーが起動していないようです。");
const QString kHintConnectionLost = QStringLiteral("サーバーとの接続が途中で切れました。");
const QString kHintErrorStatus = QStringLiteral("サーバーがエラーを返しました（HTTP %1）。");
const QString kHintSilent = QStringLiteral("サーバーから%1秒間なにも届かないので、返事をあきらめました。");
const QString kHintNoReply = QStringLiteral("サーバーから返事が届きませんでした。");
const QString kHintReplyCut = QStringLiteral("返事が途中で切れました。");
const QString kHintNotSaved =
    QStringLiteral("この会話はまだ保存されていません。次の返事のあとと、終了するときにもう一度保存します。");

// The status code of an HTTP status line ("HTTP/1.1 500 Internal Server Error"), or 0.
int StatusCode(const QString& line) {
    if (!line.startsWith(QLatin1String("HTTP/"))) return 0;
    return line.section(u' ', 1, 1).toInt();
}

}  // namespace

// The state of one chat exchange while it runs.
struct LLMInferenceWrapper::Exchange {
    Exchange(int readTimeoutMs, std::function<bool()> stopRequested)
        : reader(socket, readTimeoutMs, std::move(stopRequested)) {}

    QTcpSocket socket;
    LineReader reader;
    QString failure;          // the hint for the user when the turn brings no complete reply
    bool statusSeen = false;  // the answer's first line (its status line) has been read
    bool streaming = false;   // the reply entry has been started: lines now carry pieces
};

void LLMInferenceWrapper::RunTurn() {
    Synchronize([this] { Listener().SetCharacterAnimation(true); });  // TurnStarted

    Recorded recorded = Recorded::Empty;
    Synchronize([this, &recorded] { recorded = RecordUserMessage(); });

    if (recorded == Recorded::Recorded) {
        Synchronize([this] { Log(QStringLiteral("New Query Start")); });  // LogNewQuery
        RunExchange();
    }

    Synchronize([this] {  // TurnFinished
        Listener().SetCharacterAnimation(false);
        RequestPending.store(false, std::memory_order_release);
        EndRegeneration();
        SaveHistory(CurrentStateFile, CurrentHistoryFile);
        // An index entry that a failed save kept out of the index goes in once its
        // conversation file is there.
        if (!conversationUnsaved_) SaveUnsavedHistory(false);
        if (HistoryUnsaved()) Listener().SavingFailed(kHintNotSaved);
        Log(QStringLiteral("LLM Query Processing Finished. :)"));
        Listener().FillHistoryList();
    });
}

// Runs on the GUI thread: records the handed-over message as the next user entry.
LLMInferenceWrapper::Recorded LLMInferenceWrapper::RecordUserMessage() {
    if (Prompt.isEmpty()) return Recorded::Empty;
    // Asked again: the message is already the newest counted entry.
    if (regeneration_.active) {
        if (CurrentHistoryIncomplete) CurrentHistoryFile.clear();
        if (CurrentHistoryFile.isEmpty()) StartNewHistory(CurrentStateFile, Prompt);
        return Recorded::Recorded;
    }
    // The message and its reply take two entries; the chat view reads one past the count.
    if (MessageCount + 2 > kConversationSize) {
        const QString reason = QStringLiteral("Conversation buffer full (%1 of %2 entries): message not sent")
                                   .arg(MessageCount)
                                   .arg(kConversationSize);
        Log(reason);
        Listener().MessageRefused(reason);
        return Recorded::Refused;
    }
    Prompt.replace(u'"', u'\'');
    {
        const BufferChange change(*this);
        ChatMessage& entry = Conversation[static_cast<size_t>(MessageCount)];
        entry.role = QStringLiteral("user");
        entry.content = Prompt;
        entry.view = true;
        // Counted before a new conversation is started, so the conversation file that is written
        // before the index names it already holds the message.
        ++MessageCount;
    }
    // A conversation that was not read whole from its file goes on in a new file.
    if (CurrentHistoryIncomplete) CurrentHistoryFile.clear();
    if (CurrentHistoryFile.isEmpty()) StartNewHistory(CurrentStateFile, Prompt);
    return Recorded::Recorded;
}

bool LLMInferenceWrapper::ConnectToServer(QTcpSocket& socket) {
    socket.connectToHost(Host, Port);
    QElapsedTimer waited;
    waited.start();
    while (!socket.waitForConnected(LineReader::kWaitSliceMs)) {
        if (socket.state() == QAbstractSocket::UnconnectedState) return false;  // refused or failed
        if (TerminateRequested() || waited.elapsed() > kConnectLimitMs) return false;
    }
    return true;
}

bool LLMInferenceWrapper::WriteAll(QTcpSocket& socket, const QByteArray& bytes) {
    if (socket.write(bytes) != bytes.size()) return false;
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(LineReader::kWaitSliceMs)) {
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

void LLMInferenceWrapper::RunExchange() {
    // Reads give up within one wait slice of a stop, the window's or the user's.
    Exchange x(ReadTimeoutMs, [this] { return TerminateRequested() || ReplyStopRequested(); });
    bool ok = SendRequest(x) && ReadReply(x);
    if (ok && x.streaming) ok = FinishReply();
    // Closing the connection is what makes the server stop generating.
    x.socket.abort();
    // A turn that the closing window ended is no backend failure, and nobody is left to tell.
    if (TerminateRequested()) return;
    // A reply the user stopped is no failure either: what arrived is kept, nothing more said.
    if (ReplyStopRequested()) {
        Synchronize([this] { Log(QStringLiteral("Reply stopped by the user")); });
        return;
    }
    if (!ok) Synchronize([this] { Log(QStringLiteral("LLM Backend Engine Error: maybe not running?")); });
    if (ok && !x.streaming && x.failure.isEmpty()) x.failure = kHintNoReply;
    if (!x.failure.isEmpty()) Synchronize([this, &x] { Listener().TurnFailed(x.failure); });
}

// Everything up to the sent request; a failure here is reported as a backend error.
bool LLMInferenceWrapper::SendRequest(Exchange& x) {
    if (!ConnectToServer(x.socket)) {
        x.failure = kHintNoServer;
        return false;
    }
    x.failure = kHintConnectionLost;
    const QString preflight = ChatExchange::PreflightRequestText();
    if (!Synchronize([&] { Log(QStringLiteral("OptionRequest to Localhost ") + preflight); })) return false;
    if (!WriteAll(x.socket, (preflight + QStringLiteral("\r\n")).toLatin1())) return false;
    if (!DrainResponseHead(x.reader)) return false;

    QString body;
    if (!Synchronize([&] { body = BuildChatRequest(); })) return false;
    const QByteArray bodyBytes = body.toUtf8();
    const QString head = ChatExchange::ChatRequestHead(bodyBytes.size());
    if (!Synchronize([&] { Log(QStringLiteral("SendGenerateRequest to Localhost ") + head + body); }))
        return false;
    if (!WriteAll(x.socket, head.toLatin1() + bodyBytes)) return false;
    x.failure.clear();
    return true;
}

// Reads the event stream until the reply ends; false only when a hand-off failed.
bool LLMInferenceWrapper::ReadReply(Exchange& x) {
    QString line;
    for (;;) {
        // A stop (the window closing, or the user) ends the reply where it is: nothing read
        // after it is shown or saved.
        if (TerminateRequested() || ReplyStopRequested()) return true;
        if (x.reader.ClosedAndDrained()) {
            if (x.streaming) x.failure = kHintReplyCut;
            return true;
        }
        const LineReader::Status status = x.reader.ReadLine(line);
        if (status == LineReader::Status::Failed) {
            if (x.streaming) x.failure = kHintReplyCut;
            return true;
        }
        if (status == LineReader::Status::Timeout) {
            if (x.reader.MsSinceLastLine() < IdleLimitMs) continue;
            const qint64 seconds = x.reader.MsSinceLastLine() / 1000;
            x.failure = kHintSilent.arg(seconds);
            return Synchronize([&] {
                Log(QStringLiteral("LLM Backend Engine Timeout: no data for %1 s, reply given up")
                        .arg(seconds));
            });
        }
        if (line.contains(QLatin1String("[DONE]"))) return true;
        if (line.isEmpty()) continue;
        const LineTaken taken = x.streaming ? TakePiece(line) : TakeHeadLine(x, line);
        if (taken != LineTaken::Continue) return taken == LineTaken::ReplyEnded;
    }
}

// A line before the reply entry exists: the status line, then the event that starts the reply.
LLMInferenceWrapper::LineTaken LLMInferenceWrapper::TakeHeadLine(Exchange& x, const QString& line) {
    // The first line of the answer is its status line: an error status brings no reply, and the
    // user is told why.
    if (!x.statusSeen) {
        x.statusSeen = true;
        const int code = StatusCode(line);
        if (code >= 300) {
            x.failure = kHintErrorStatus.arg(code);
            if (!Synchronize(
                    [&] { Log(QStringLiteral("LLM Backend answered with HTTP status %1").arg(code)); }))
                return LineTaken::HandOffFailed;
        }
    }
    if (ChatExchange::ExtractDeltaField(QStringLiteral("role"), line) != u"Assistant")
        return LineTaken::Continue;
    const bool started = Synchronize([this] {  // ReplyStarted
        if (MessageCount >= kConversationSize) return;
        const BufferChange change(*this);
        ChatMessage& e = Conversation[static_cast<size_t>(MessageCount)];
        e.role = QStringLiteral("assistant");
        e.view = true;
    });
    if (!started) return LineTaken::HandOffFailed;
    x.streaming = true;
    x.failure.clear();
    return LineTaken::Continue;
}

// A line of the streaming reply: one piece appended to the reply entry, or the reply's end.
LLMInferenceWrapper::LineTaken LLMInferenceWrapper::TakePiece(const QString& line) {
    const QString piece = ChatExchange::ExtractDeltaField(QStringLiteral("content"), line);
    if (piece == QLatin1String(ChatExchange::kEndOfText)) return LineTaken::ReplyEnded;
    if (piece == QLatin1String(ChatExchange::kNotFoundText)) return LineTaken::Continue;
    const bool appended = Synchronize([this, &piece] {  // ReplyPiece
        // Checked on the GUI thread, where the stop is requested: no piece follows the click.
        if (MessageCount >= kConversationSize || ReplyStopRequested()) return;
        // The old reply of a regeneration stays until the new one has something to show in its
        // place.
        const bool replacing = regeneration_.active && !regeneration_.replaced;
        if (replacing && piece.isEmpty()) return;
        {
            const BufferChange change(*this);
            QString& content = Conversation[static_cast<size_t>(MessageCount)].content;
            if (replacing) {
                content = piece;
                regeneration_.replaced = true;
            } else {
                content += piece;
            }
        }
        Listener().ArmVoiceTimer();
    });
    return appended ? LineTaken::Continue : LineTaken::HandOffFailed;
}

// The reply is complete: it is logged and counted.
bool LLMInferenceWrapper::FinishReply() {
    return Synchronize([this] {  // ReplyFinished
        if (MessageCount >= kConversationSize) return;
        // Asked again, and nothing came in the old reply's place: the turn's end restores it.
        if (regeneration_.active && !regeneration_.replaced) return;
        const QString& reply = Conversation[static_cast<size_t>(MessageCount)].content;
        {
            const BufferChange change(*this);
            ++MessageCount;
        }
        Listener().ReplyComplete();
        Log(QStringLiteral("Received from Localhost ") + reply);
    });
}
