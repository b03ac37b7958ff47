#include "ThreadPool.h"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#include <immintrin.h>
#define ENGINE_PAUSE() _mm_pause()
#else
#define ENGINE_PAUSE() ((void)0)
#endif

namespace engine {

namespace {

// About a millisecond of pause instructions: longer than what the server does between two
// generated tokens (sampling, the UTF-8 rule, handing the piece on: a few tenths of a
// millisecond), so that the workers are still awake when the next token's first job comes.
// With a tenth of a millisecond they slept between tokens, and waking them cost the server
// 2-3% of its tokens a second. An idle pool sleeps a millisecond after its last job.
constexpr int kSpins = 40000;

// Job numbers, unique across pools; the one a thread runs a piece of.
std::atomic<std::uint64_t> jobCounter{0};
thread_local std::uint64_t currentJob = 0;

}  // namespace

ThreadPool::ThreadPool(int threads) {
    if (threads <= 0) threads = static_cast<int>(std::thread::hardware_concurrency());
    if (threads <= 0) threads = 1;
    threads_ = threads;
    ranges_ = std::vector<Range>(static_cast<std::size_t>(threads));
    for (int i = 1; i < threads; ++i) workers_.emplace_back([this, i] { WorkerLoop(i); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_.store(true);
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

std::uint64_t ThreadPool::CurrentJob() {
    return currentJob;
}

namespace {

std::uint64_t Bounds(int front, int back) {
    return static_cast<std::uint32_t>(front) | static_cast<std::uint64_t>(static_cast<std::uint32_t>(back))
                                                   << 32;
}
int Front(std::uint64_t bounds) {
    return static_cast<int>(static_cast<std::uint32_t>(bounds));
}
int Back(std::uint64_t bounds) {
    return static_cast<int>(static_cast<std::uint32_t>(bounds >> 32));
}

// Claims a piece from the front (or the back) of range: a quarter of what is left in it, in
// whole grains, so that the first pieces are large (few hand-offs) and the last ones small
// (little for another thread to wait for at the end). False when the range is empty.
bool Claim(std::atomic<std::uint64_t>& range, int grain, bool fromFront, int& begin, int& end) {
    std::uint64_t bounds = range.load(std::memory_order_relaxed);
    for (;;) {
        const int front = Front(bounds), back = Back(bounds);
        if (front >= back) return false;
        const int left = back - front;
        const int size = std::min(left, std::max(grain, (left / 4 + grain - 1) / grain * grain));
        // Fronts stay on grain boundaries; a piece from the back starts on one too (the end of
        // the whole range may not be one).
        begin = fromFront ? front : std::max(front, (back - size) / grain * grain);
        end = fromFront ? front + size : back;
        const std::uint64_t rest = fromFront ? Bounds(end, back) : Bounds(front, begin);
        if (range.compare_exchange_weak(bounds, rest, std::memory_order_relaxed)) return true;
    }
}

// Fetches what all threads of the next job read, then units [begin, end) of it, a grain at a
// time while keepGoing() holds, up to the byte limit.
template <typename Keep>
void FetchAhead(const ThreadPool::Ahead& ahead, std::pair<int, int> share, Keep keepGoing) {
    if (ahead.shared != nullptr) ahead.shared(ahead.context);
    if (ahead.fetch == nullptr) return;
    const int grain = std::max(1, ahead.grain);
    std::size_t bytes = 0;
    for (int at = share.first; at < share.second && bytes < ThreadPool::kAheadBytes && keepGoing();
         at += grain)
        bytes += ahead.fetch(ahead.context, at, std::min(share.second, at + grain));
}

}  // namespace

std::pair<int, int> ThreadPool::Share(int count, int grain, int index) const {
    const int parts = Threads();
    const auto split = [&](int k) {
        return std::min(count,
                        static_cast<int>(static_cast<std::int64_t>(count) * k / parts) / grain * grain);
    };
    return {split(index), index + 1 == parts ? count : split(index + 1)};
}

void ThreadPool::TakePieces(int index, std::uint64_t job) {
    const std::function<void(int, int)>& call = *job_.load(std::memory_order_relaxed);
    const int grain = grain_.load(std::memory_order_relaxed);
    const int parts = Threads();
    currentJob = job;
    int begin = 0, end = 0;
    // The thread's own range from its front, so that its reads stay one stream through memory.
    while (Claim(ranges_[static_cast<std::size_t>(index)].bounds, grain, true, begin, end)) call(begin, end);
    // Then what the others have not started, from their back ends.
    for (int other = 1; other < parts; ++other) {
        auto& range = ranges_[static_cast<std::size_t>((index + other) % parts)].bounds;
        while (Claim(range, grain, false, begin, end)) call(begin, end);
    }
    currentJob = 0;
}

void ThreadPool::Run(int count, const std::function<void(int, int)>& job, int grain, const Ahead& next) {
    if (grain < 1) grain = 1;
    const int parts = Threads();
    const std::uint64_t id = jobCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    if (parts == 1 || count < 2 * grain) {
        if (count > 0) {
            currentJob = id;
            job(0, count);
            currentJob = 0;
        }
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job_.store(&job, std::memory_order_relaxed);
        grain_.store(grain, std::memory_order_relaxed);
        ahead_ = next;
        for (int i = 0; i < parts; ++i) {
            const std::pair<int, int> share = Share(count, grain, i);
            ranges_[static_cast<std::size_t>(i)].bounds.store(Bounds(share.first, share.second),
                                                              std::memory_order_relaxed);
        }
        jobId_.store(id, std::memory_order_relaxed);
        pending_.store(parts - 1, std::memory_order_relaxed);
        generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    TakePieces(0, id);
    // While the others finish their last pieces, this thread's share of the next job (and in any
    // case what the work before that job reads).
    FetchAhead(next, Share(next.count, std::max(1, next.grain), 0),
               [this] { return pending_.load(std::memory_order_acquire) != 0; });
    for (int spin = 0; spin < kSpins && pending_.load(std::memory_order_acquire) != 0; ++spin) ENGINE_PAUSE();
    if (pending_.load(std::memory_order_acquire) != 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return pending_.load(std::memory_order_acquire) == 0; });
    }
}

void ThreadPool::WorkerLoop(int index) {
    std::uint64_t seen = 0;
    for (;;) {
        for (int spin = 0; spin < kSpins && generation_.load(std::memory_order_acquire) == seen &&
                           !stopping_.load(std::memory_order_relaxed);
             ++spin)
            ENGINE_PAUSE();
        if (generation_.load(std::memory_order_acquire) == seen) {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] {
                return stopping_.load(std::memory_order_relaxed) ||
                       generation_.load(std::memory_order_acquire) != seen;
            });
        }
        if (stopping_.load()) return;
        seen = generation_.load(std::memory_order_acquire);
        TakePieces(index, jobId_.load(std::memory_order_relaxed));
        // The next job's description is read before the job is reported done: the caller may
        // post another job after that.
        const Ahead ahead = ahead_;
        if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::lock_guard<std::mutex> lock(mutex_);
            done_.notify_one();
        }
        // Until the next job comes: this thread's share of it.
        FetchAhead(ahead, Share(ahead.count, std::max(1, ahead.grain), index), [&] {
            return generation_.load(std::memory_order_acquire) == seen &&
                   !stopping_.load(std::memory_order_relaxed);
        });
    }
}

}  // namespace engine
