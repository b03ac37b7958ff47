#include "EngineService.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <algorithm>
#include <cstdio>
#include <list>
#include <map>
#include <optional>

#include "EnginePrompt.h"
#include "Model.h"
#include "SafeTensors.h"
#include "ServerLog.h"
#include "Tokenizer.h"

namespace {

// What the user reads in place of a reply when the engine cannot give one.
const QString kModelNotLoaded = QStringLiteral("（モデルを読み込めませんでした: %1）");
const QString kStateUnknown = QStringLiteral("（このなりきり設定の状態ファイルは読み込まれていません）");

// Prompt tokens run between two looks at the stop flag.
constexpr int kPromptSlice = 32;
// States kept after turns, over all roles.
constexpr std::size_t kCacheEntries = 8;

std::size_t StateBytes(const engine::State& s) {
    return (s.attShift.size() + s.ffnShift.size() + s.wkv.size()) * sizeof(float);
}

}  // namespace

// The model and what belongs to it; only the job thread touches it.
struct EngineService::Engine {
    std::unique_ptr<engine::Model> model;
    std::unique_ptr<engine::Tokenizer> tokenizer;
    std::unique_ptr<Utf8Guard> guard;         // made with the first reply
    QString failure;                          // why there is no model
    std::map<QString, engine::State> states;  // the roles' initial states, by id
    struct Kept {
        QString stateId;
        std::string text;        // the text this state has run, from the role's state
        std::size_t tokens = 0;  // in how many tokens
        engine::State state;
        std::uint64_t used = 0;
    };
    std::list<Kept> cache;
    std::uint64_t clock = 0;
};

// One chat between the event loop and the job thread.
struct EngineService::Channel {
    std::atomic<bool> cancel{false};
    QPointer<EngineChat> chat;  // event loop thread only
    QString prompt;
    QString stateId;
    SamplingSettings sampling;
};

EngineService::EngineService(std::uint64_t seed, QObject* parent)
    : QObject(parent), engine_(std::make_unique<Engine>()), seed_(seed) {
    thread_ = std::thread([this] { RunJobs(); });
}

EngineService::~EngineService() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        jobs_.clear();
    }
    wake_.notify_all();
    thread_.join();
}

bool EngineService::IsModelFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray head = file.read(9);
    if (head.size() < 9) return false;
    quint64 length = 0;
    for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<quint8>(head[i]);
    // A safetensors file: an 8-byte header length within the file, then the JSON header.
    return head[8] == '{' && length >= 2 && length <= static_cast<quint64>(file.size()) - 8;
}

void EngineService::Post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_all();
}

void EngineService::RunJobs() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

QString EngineService::StartLoad(const LoadRequest& request, QStringList& refused) {
    QString error;
    const std::unique_ptr<engine::SafeTensorsFile> header =
        engine::SafeTensorsFile::Open(request.modelPath, error);
    std::optional<engine::ModelSizes> sizes;
    if (header) sizes = engine::ReadModelSizes(*header, error);
    if (!sizes) {
        // Chats are answered with the reason, as long as this model is the loaded one.
        active_ = true;
        Post([this, error] {
            *engine_ = Engine();
            engine_->failure = error;
            cacheBytes_ = 0;
        });
        ServerLogLine(QStringLiteral("model load failed: %1").arg(error));
        return error;
    }
    QList<StateFile> fitting;
    for (const StateFile& state : request.states) {
        QString misfit;
        const std::unique_ptr<engine::SafeTensorsFile> file =
            engine::SafeTensorsFile::Open(state.path, misfit);
        if (file) misfit = engine::StateMisfit(*file, state.path, *sizes);
        if (misfit.isEmpty()) {
            fitting.append(state);
        } else {
            refused.append(state.name);
            ServerLogLine(QStringLiteral("state %1 left out of the listing: %2").arg(state.name, misfit));
        }
    }
    QString vocabulary = request.tokenizerPath;
    if (!QFileInfo::exists(vocabulary) && vocabulary.endsWith(QLatin1String(".json")))
        vocabulary = vocabulary.chopped(5) + QStringLiteral(".txt");
    engine::LoadOptions options;
    const QString quant = request.quantType.toLower();
    options.quant = quant == u"nf4"    ? engine::QuantType::NF4
                    : quant == u"int8" ? engine::QuantType::Int8
                                       : engine::QuantType::None;
    options.quantLayers = request.quantLayers;
    active_ = true;
    const QString modelPath = request.modelPath;
    Post([this, modelPath, fitting, vocabulary, options] {
        Engine& e = *engine_;
        e = Engine();
        cacheBytes_ = 0;
        QElapsedTimer took;
        took.start();
        QString failure;
        e.tokenizer = engine::Tokenizer::Load(vocabulary, failure);
        if (e.tokenizer) e.model = engine::Model::Load(modelPath, options, failure);
        if (!e.model) {
            e.tokenizer.reset();
            e.failure = failure;
            ServerLogLine(QStringLiteral("model load failed: %1").arg(failure));
            return;
        }
        for (const StateFile& s : fitting) {
            engine::State state = e.model->NewState();
            if (!e.model->LoadState(s.path, state, failure)) {
                ServerLogLine(QStringLiteral("state %1 not usable: %2").arg(s.name, failure));
                continue;
            }
            e.states[s.id] = std::move(state);
        }
        const engine::ModelSizes& z = e.model->Sizes();
        ServerLogLine(
            QStringLiteral(
                "model loaded in %1 ms: %2, %3 layers, D %4, V %5, quantization %6 (%7 layers), %8 states")
                .arg(took.elapsed())
                .arg(QString::fromLatin1(engine::GenerationName(z.generation)))
                .arg(z.layers)
                .arg(z.dim)
                .arg(z.vocab)
                .arg(QString::fromLatin1(engine::QuantTypeName(options.quant)))
                .arg(options.quantLayers)
                .arg(e.states.size()));
    });
    return {};
}

void EngineService::Deactivate() {
    if (!active_) return;
    active_ = false;
    Post([this] {
        *engine_ = Engine();
        cacheBytes_ = 0;
    });
}

EngineChat* EngineService::StartChat(const QJsonObject& body, QObject* parent) {
    auto* chat = new EngineChat(parent);
    auto channel = std::make_shared<Channel>();
    channel->chat = chat;
    channel->prompt = EnginePrompt::Format(body.value(u"messages").toArray());
    channel->stateId = body.value(u"state").toString();
    SamplingSettings& s = channel->sampling;
    s.temperature = static_cast<float>(body.value(u"temperature").toDouble(s.temperature));
    s.topP = static_cast<float>(body.value(u"top_p").toDouble(s.topP));
    s.presencePenalty = static_cast<float>(body.value(u"presence_penalty").toDouble(s.presencePenalty));
    s.frequencyPenalty = static_cast<float>(body.value(u"frequency_penalty").toDouble(s.frequencyPenalty));
    s.maxTokens = std::clamp(body.value(u"max_tokens").toInt(s.maxTokens), 1, 1 << 16);
    chat->channel_ = channel;
    Post([this, channel] { RunChat(channel); });
    return chat;
}

void EngineService::Deliver(const std::shared_ptr<Channel>& channel, const QString& piece) {
    QMetaObject::invokeMethod(
        this,
        [channel, piece] {
            EngineChat* chat = channel->chat;
            if (chat == nullptr || channel->cancel.load()) return;
            ++chat->pieces_;
            emit chat->piece(piece);
        },
        Qt::QueuedConnection);
}

void EngineService::Finish(const std::shared_ptr<Channel>& channel, const QString& failure,
                           const QString& log) {
    QMetaObject::invokeMethod(
        this,
        [channel, failure, log] {
            EngineChat* chat = channel->chat;
            if (chat == nullptr) {
                ServerLogLine(QStringLiteral("engine reply for a client that left: ") + log);
                return;
            }
            chat->failure_ = failure;
            chat->outcome_ = log;
            emit chat->finished();
        },
        Qt::QueuedConnection);
}

void EngineService::RunChat(const std::shared_ptr<Channel>& channel) {
    Engine& e = *engine_;
    if (channel->cancel.load()) return;
    if (!e.model) {
        Finish(channel, kModelNotLoaded.arg(e.failure.isEmpty() ? QStringLiteral("no model") : e.failure),
               QStringLiteral("no model: ") + e.failure);
        return;
    }
    const auto initial = e.states.find(channel->stateId);
    if (!channel->stateId.isEmpty() && initial == e.states.end()) {
        Finish(channel, kStateUnknown, QStringLiteral("unknown state id"));
        return;
    }
    QElapsedTimer started;
    started.start();
    const QByteArray promptUtf8 = channel->prompt.toUtf8();
    const std::string promptText(promptUtf8.constData(), static_cast<std::size_t>(promptUtf8.size()));

    // The longest kept text of the same role that starts the prompt: only the rest is run.
    // Texts, not tokens, are compared, since a reply's tokens are not always the ones its text
    // is split into when it comes back in the next prompt.
    engine::State state;
    auto best = e.cache.end();
    for (auto it = e.cache.begin(); it != e.cache.end(); ++it) {
        if (it->stateId != channel->stateId || it->text.size() >= promptText.size()) continue;
        if (best != e.cache.end() && it->text.size() <= best->text.size()) continue;
        if (promptText.compare(0, it->text.size(), it->text) == 0) best = it;
    }
    std::string covered;
    if (best != e.cache.end()) {
        state = best->state;
        covered = best->text;
        best->used = ++e.clock;
    } else {
        state = initial != e.states.end() ? initial->second : e.model->NewState();
    }
    const std::vector<int> prompt = e.tokenizer->Encode(std::string_view(promptText).substr(covered.size()));
    const std::size_t keptTokens = best != e.cache.end() ? best->tokens : 0;

    const auto keep = [&](std::string text, std::size_t tokens, const engine::State& s) {
        for (auto it = e.cache.begin(); it != e.cache.end(); ++it) {
            if (it->stateId == channel->stateId && it->text == text) {
                e.cache.erase(it);
                break;
            }
        }
        e.cache.push_back({channel->stateId, std::move(text), tokens, s, ++e.clock});
        while (e.cache.size() > kCacheEntries) {
            e.cache.erase(std::min_element(e.cache.begin(), e.cache.end(),
                                           [](const auto& a, const auto& b) { return a.used < b.used; }));
        }
        std::size_t bytes = 0;
        for (const auto& k : e.cache) bytes += StateBytes(k.state);
        cacheBytes_ = bytes;
    };

    const int vocab = e.model->Sizes().vocab;
    std::vector<float> logits(static_cast<std::size_t>(vocab));
    // All but the last token, in slices so that a stop is seen between them; the state there is
    // kept, so that the same prompt again ("もう一度") runs one token.
    std::size_t done = 0;
    while (done + 1 < prompt.size()) {
        if (channel->cancel.load()) return;
        const std::size_t n = std::min<std::size_t>(kPromptSlice, prompt.size() - 1 - done);
        const std::vector<int> slice(prompt.begin() + static_cast<std::ptrdiff_t>(done),
                                     prompt.begin() + static_cast<std::ptrdiff_t>(done + n));
        e.model->Forward(state, slice, nullptr);
        done += n;
    }
    if (done > 0) {
        const std::string last = e.tokenizer->TokenBytes(prompt.back());
        keep(promptText.substr(0, promptText.size() - last.size()), keptTokens + done, state);
    }
    if (channel->cancel.load()) return;
    if (!prompt.empty()) e.model->Forward(state, {prompt.back()}, logits.data());
    const std::size_t promptTokens = keptTokens + prompt.size();

    TokenSampler sampler(channel->sampling, seed_++);
    if (!e.guard) e.guard = std::make_unique<Utf8Guard>(*e.tokenizer);
    engine::TokenDecoder decoder(*e.tokenizer);
    ReplyCutter cutter;
    std::string replyBytes;  // what the model generated, as it continues the prompt's text
    int generated = 0;
    qint64 firstPieceMs = -1;
    const auto deliver = [&](const std::string& out) {
        if (out.empty()) return;
        if (firstPieceMs < 0) {
            firstPieceMs = started.elapsed();
            ServerLogLine(QStringLiteral("engine: first piece after %1 ms").arg(firstPieceMs));
        }
        Deliver(channel, QString::fromUtf8(out.data(), static_cast<qsizetype>(out.size())));
    };
    QString why = QStringLiteral("max_tokens");
    bool lastNotRun = false;
    for (;;) {
        if (channel->cancel.load()) {
            why = QStringLiteral("client left");
            break;
        }
        if (generated >= channel->sampling.maxTokens) break;
        e.guard->Mask(logits, replyBytes);
        // The format's reply follows "Assistant:" after a space: the first token brings it, so
        // the reply the app sends back reads as the model made it and its kept state fits.
        if (generated == 0) e.guard->MaskAllButSpaced(logits);
        const int token = sampler.Next(logits);
        ++generated;
        if (token == 0) {
            why = QStringLiteral("end of text");
            break;
        }
        sampler.Count(token);
        const std::string& tokenBytes = e.tokenizer->TokenBytes(token);
        replyBytes += tokenBytes;
        deliver(cutter.Push(decoder.Push(token)));
        if (cutter.Ended()) {
            why = QStringLiteral("blank line");
            if (replyBytes.size() >= 2 && replyBytes.compare(replyBytes.size() - 2, 2, "\n\n") == 0 &&
                replyBytes.find("\n\n") == replyBytes.size() - 2) {
                // The token ends with the blank line: the state covers it too, and the next
                // turn's prompt goes on from there.
                e.model->Forward(state, {token}, nullptr);
            } else {
                // The token holds more than the end of the reply (text after the blank line, or
                // the blank line itself is not its end): it is not run, and the state kept is
                // the one before it, under the text before it.
                replyBytes.resize(replyBytes.size() - tokenBytes.size());
                lastNotRun = true;
            }
            break;
        }
        e.model->Forward(state, {token}, logits.data());
    }
    if (!cutter.Ended()) {
        deliver(cutter.Push(decoder.Flush()));
        deliver(cutter.Finish());
    }
    // The state after the reply, under the text it covers as the app sends it back in the next
    // prompt: " turned into ' (the app keeps replies so) and line breaks as the format writes
    // them. The characters the model saw otherwise change nothing that matters to it.
    // Token 0 is not run, nor a last token that held more than the blank line.
    const int ran = generated - (why == u"end of text" ? 1 : 0) - (lastNotRun ? 1 : 0);
    if (why != u"client left")
        keep(promptText + EnginePrompt::AsSentBack(replyBytes), promptTokens + static_cast<std::size_t>(ran),
             state);
    Finish(channel, {},
           QStringLiteral("prompt %1 tokens, %2 from the kept state, %3 run; first piece after %4 ms; "
                          "%5 tokens generated, ended by %6; %7 states kept (%8 MB)")
               .arg(promptTokens)
               .arg(keptTokens)
               .arg(prompt.size())
               .arg(firstPieceMs)
               .arg(generated)
               .arg(why)
               .arg(e.cache.size())
               .arg(static_cast<double>(cacheBytes_.load()) / (1024.0 * 1024.0), 0, 'f', 1));
}

EngineChat::~EngineChat() {
    Abort();
}

void EngineChat::Abort() {
    if (channel_) channel_->cancel.store(true);
}
