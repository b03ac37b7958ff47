// A fixed set of worker threads, one per core with the calling thread as one of them. Run()
// wakes them for one job (a matrix) and returns when its whole range is done; no thread is
// created per job. The range is handed out in pieces, each thread taking the next one as it
// finishes its last: each thread first works through its own share, front to back, and then
// takes what another has not reached yet from that share's end. On a shared machine a thread
// is often held up for a while (another program on its core, memory that serves one core
// slower), and with fixed shares the other thread would wait for it. Between jobs a thread
// first spins about a millisecond before it sleeps: during a forward pass the next matrix follows
// within microseconds, and a sleep and wake-up through the kernel costs more than that (far
// more in a virtual machine). A thread that waits (for the other threads' last pieces, or for
// the calling thread's work between jobs) meanwhile fetches the start of its share of the next
// job into its cache, when the caller names that job: a token's pass is a long chain of jobs
// with a little work on one thread between them, and the memory would otherwise idle there.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace engine {

class ThreadPool {
public:
    // threads <= 0: one per core the system reports.
    explicit ThreadPool(int threads = 0);
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ~ThreadPool();

    // The job after this one, for fetching ahead: fetch(context, begin, end) brings the data that
    // units [begin, end) of that job will read into this thread's cache and returns how many
    // bytes that was; shared(context), what every thread may read whatever its share (small
    // things that the caller's work before that job reads too). count and grain are as that
    // job's Run will have them. context must stay valid until the Run after this one has
    // returned, or the pool is destroyed.
    struct Ahead {
        std::size_t (*fetch)(const void* context, int begin, int end) = nullptr;
        void (*shared)(const void* context) = nullptr;
        const void* context = nullptr;
        int count = 0;
        int grain = 1;
    };
    // Bytes a thread fetches ahead at most: about what one thread reads from memory in the
    // longest waits of a token's pass (20 µs), and half the second-level cache of a recent core.
    static constexpr std::size_t kAheadBytes = 512 * 1024;

    int Threads() const { return threads_; }
    // Calls job(begin, end) for pieces that together cover [0, count) once, each piece's bounds
    // a multiple of grain (or count), on this thread and the workers.
    void Run(int count, const std::function<void(int, int)>& job, int grain, const Ahead& next);
    void Run(int count, const std::function<void(int, int)>& job, int grain = 1) {
        Run(count, job, grain, Ahead());
    }
    // While a thread runs a piece of a job: a number that no other job of any pool has had;
    // 0 outside a job. A kernel can keep what it derived from a job's inputs between the pieces
    // of one job by it (the inputs of a job do not change while it runs).
    static std::uint64_t CurrentJob();

private:
    void WorkerLoop(int index);
    // Runs pieces of the current job on thread `index` until none is left.
    void TakePieces(int index, std::uint64_t job);
    // Thread `index`'s share of a job of count units in grains: [first, second).
    std::pair<int, int> Share(int count, int grain, int index) const;

    int threads_ = 1;  // set before the workers start, which read it
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    // The job of the current generation; written before generation_ is raised (release) and
    // read after a worker saw it raised (acquire).
    std::atomic<const std::function<void(int, int)>*> job_{nullptr};
    std::atomic<int> grain_{1};
    Ahead ahead_;  // written with job_, read by the workers before they report the job done
    // Per thread, the part of the current job's range that no thread has taken yet, as
    // front | back << 32; a thread takes pieces from the front of its own and from the back of
    // the others'. Each on its own cache line.
    struct alignas(64) Range {
        std::atomic<std::uint64_t> bounds{0};
    };
    std::vector<Range> ranges_;
    std::atomic<std::uint64_t> jobId_{0};
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<int> pending_{0};
    std::atomic<bool> stopping_{false};
};

}  // namespace engine
