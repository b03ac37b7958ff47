#include "ThreadPool.h"

namespace engine {

ThreadPool::ThreadPool(int threads) {
    if (threads <= 0) threads = static_cast<int>(std::thread::hardware_concurrency());
    if (threads <= 0) threads = 1;
    threads_ = threads;
    for (int i = 1; i < threads; ++i) workers_.emplace_back([this, i] { WorkerLoop(i); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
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
        job_ = &job;
        count_ = count;
        pending_ = parts - 1;
        ++generation_;
    }
    wake_.notify_all();
    job(0, count / parts);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return pending_ == 0; });
    job_ = nullptr;
}

void ThreadPool::WorkerLoop(int index) {
    std::uint64_t seen = 0;
    const int parts = Threads();
    for (;;) {
        const std::function<void(int, int)>* job = nullptr;
        int count = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
            job = job_;
            count = count_;
        }
        const int begin = static_cast<int>(static_cast<std::int64_t>(count) * index / parts);
        const int end = static_cast<int>(static_cast<std::int64_t>(count) * (index + 1) / parts);
        (*job)(begin, end);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (--pending_ == 0) done_.notify_one();
        }
    }
}

}  // namespace engine
