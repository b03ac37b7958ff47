// A fixed set of worker threads, one per core with the calling thread as one of them. Run()
// wakes them for one job (a matrix), splits its range into one part per thread and returns when
// every part is done; no thread is created per job.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace engine {

class ThreadPool {
public:
    // threads <= 0: one per core the system reports.
    explicit ThreadPool(int threads = 0);
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ~ThreadPool();

    int Threads() const { return threads_; }
    // Calls job(begin, end) over [0, count) split into Threads() parts, the first on this thread.
    void Run(int count, const std::function<void(int, int)>& job);

private:
    void WorkerLoop(int index);

    int threads_ = 1;  // set before the workers start, which read it
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(int, int)>* job_ = nullptr;
    int count_ = 0;
    std::uint64_t generation_ = 0;
    int pending_ = 0;
    bool stopping_ = false;
};

}  // namespace engine
