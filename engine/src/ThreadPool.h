// A fixed set of worker threads, one per core with the calling thread as one of them. Run()
// wakes them for one job (a matrix), splits its range into one part per thread and returns when
// every part is done; no thread is created per job. Between jobs a thread first spins a short
// while before it sleeps: during a forward pass the next matrix follows within microseconds, and
// a sleep and wake-up through the kernel costs more than that (far more in a virtual machine).
#pragma once

#include <atomic>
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
    // The job of the current generation; written before generation_ is raised (release) and
    // read after a worker saw it raised (acquire).
    std::atomic<const std::function<void(int, int)>*> job_{nullptr};
    std::atomic<int> count_{0};
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<int> pending_{0};
    std::atomic<bool> stopping_{false};
};

}  // namespace engine
