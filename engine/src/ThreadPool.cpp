#include "ThreadPool.h"

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#include <immintrin.h>
#define ENGINE_PAUSE() _mm_pause()
#else
#define ENGINE_PAUSE() ((void)0)
#endif

namespace engine {

namespace {

// About a tenth of a millisecond of pause instructions.
constexpr int kSpins = 4000;

}  // namespace

ThreadPool::ThreadPool(int threads) {
    if (threads <= 0) threads = static_cast<int>(std::thread::hardware_concurrency());
    if (threads <= 0) threads = 1;
    threads_ = threads;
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

void ThreadPool::Run(int count, const std::function<void(int, int)>& job) {
    const int parts = Threads();
    if (parts == 1 || count < parts) {
        if (count > 0) job(0, count);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job_.store(&job, std::memory_order_relaxed);
        count_.store(count, std::memory_order_relaxed);
        pending_.store(parts - 1, std::memory_order_relaxed);
        generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    job(0, count / parts);
    for (int spin = 0; spin < kSpins && pending_.load(std::memory_order_acquire) != 0; ++spin) ENGINE_PAUSE();
    if (pending_.load(std::memory_order_acquire) != 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return pending_.load(std::memory_order_acquire) == 0; });
    }
}

void ThreadPool::WorkerLoop(int index) {
    std::uint64_t seen = 0;
    const int parts = Threads();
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
        const std::function<void(int, int)>* job = job_.load(std::memory_order_relaxed);
        const int count = count_.load(std::memory_order_relaxed);
        const int begin = static_cast<int>(static_cast<std::int64_t>(count) * index / parts);
        const int end = static_cast<int>(static_cast<std::int64_t>(count) * (index + 1) / parts);
        (*job)(begin, end);
        if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::lock_guard<std::mutex> lock(mutex_);
            done_.notify_one();
        }
    }
}

}  // namespace engine
