#include "core/parallel.h"

#include <sched.h>

#include <cstdlib>

#include <memory>
#include <thread>
#include <vector>

#include "core/cancel.h"

namespace {

// Process-wide pool state. workListMutex guards workList, every listed loop's
// bookkeeping (see ParallelForLoop) and shutdownThreads; `threads` is touched only by
// the thread that starts and stops the pool.
ParallelForLoop* workList = nullptr;
std::mutex workListMutex;
std::condition_variable workListCondition;
bool shutdownThreads = false;
std::vector<std::thread> threads;

// Removes `loop` from workList. The submitter's loop is normally the head, but a
// loop abandoned after an exception may sit anywhere, so walk the list.
void unlink_loop(ParallelForLoop* loop) {
    for (ParallelForLoop** link = &workList; *link != nullptr; link = &(*link)->next) {
        if (*link == loop) {
            *link = loop->next;
            return;
        }
    }
}

// Claims the next block of `loop` (lock held); unlinks the loop when the block takes
// its last index.
void claim_block(ParallelForLoop& loop, int64_t& start, int64_t& end) {
    start = loop.nextIndex;
    end = std::min(start + static_cast<int64_t>(loop.chunkSize), loop.maxIndex);
    loop.nextIndex = end;
    if (end == loop.maxIndex) {
        unlink_loop(&loop);
    }
    loop.activeWorkers++;
}

// Runs [start, end) of `loop` without the lock. Returns the exception a body threw,
// so that it can be handed to the submitting thread instead of ending the process.
std::exception_ptr run_block(ParallelForLoop& loop, int64_t start, int64_t end) {
    try {
        if (loop.func1D) {
            for (int64_t i = start; i < end; i++) {
                loop.func1D(i);
            }
        } else {
            PELMORA_ASSERT(loop.func2D != nullptr);
            for (int64_t i = start; i < end; i++) {
                loop.func2D(Vector2i(static_cast<int>(i % loop.nX), static_cast<int>(i / loop.nX)));
            }
        }
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Drops the unclaimed indices of `loop` (lock held): no thread claims another block of
// it, and it finishes once the running blocks return.
void drop_unclaimed(ParallelForLoop& loop) {
    if (loop.nextIndex < loop.maxIndex) {
        unlink_loop(&loop);
        loop.nextIndex = loop.maxIndex;
    }
}

// Back under the lock after a block: keeps the first error and drops the loop's
// unclaimed indices, so the submitter stops as soon as the running blocks return.
void finish_block(ParallelForLoop& loop, std::exception_ptr error) {
    loop.activeWorkers--;
    if (error) {
        if (!loop.error) {
            loop.error = error;
        }
        drop_unclaimed(loop);
    }
}

// Claims the next block of `loop` under `lock`, runs it with the lock released and
// records its outcome under the lock again.
void work_on_block(ParallelForLoop& loop, std::unique_lock<std::mutex>& lock) {
    int64_t start, end;
    claim_block(loop, start, end);
    lock.unlock();
    std::exception_ptr error = run_block(loop, start, end);
    lock.lock();
    finish_block(loop, error);
}

void worker_thread_func(int tIndex, std::shared_ptr<Barrier> barrier) {
    (void)tIndex;
    barrier->Wait();
    barrier.reset();

    std::unique_lock<std::mutex> lock(workListMutex);
    while (!shutdownThreads) {
        if (workList == nullptr) {
            workListCondition.wait(lock);
            continue;
        }
        ParallelForLoop& loop = *workList;
        work_on_block(loop, lock);
        if (loop.Finished()) {
            workListCondition.notify_all();
        }
    }
}

// Submits `loop` and works on it until it is finished; rethrows a body's exception, and
// throws Cancelled when the thread's cancel poll (core/cancel.h) asked to stop.
void run_loop(ParallelForLoop& loop) {
    CancelPollTimer poll_timer;
    bool cancelled = false;
    std::unique_lock<std::mutex> lock(workListMutex);
    loop.next = workList;
    workList = &loop;
    workListCondition.notify_all();
    while (!loop.Finished()) {
        if (!cancelled && poll_timer.due()) {
            // The poll may block on the interpreter lock: never hold the pool's lock meanwhile.
            lock.unlock();
            cancelled = cancel_requested();
            lock.lock();
            if (cancelled) {
                drop_unclaimed(loop);
            }
        } else if (loop.nextIndex < loop.maxIndex) {
            work_on_block(loop, lock);
        } else if (has_cancel_poll() && !cancelled) {
            // Only other threads' last blocks are left; the worker that finishes the
            // loop notifies. Sleeping here instead of spinning keeps the mutex free
            // for those workers; with a poll, only until the next poll is due.
            workListCondition.wait_for(lock, cancel_poll_interval);
        } else {
            workListCondition.wait(lock);
        }
    }
    lock.unlock();
    if (loop.error) {
        std::rethrow_exception(loop.error);
    }
    if (cancelled) {
        throw Cancelled();
    }
}

// The serial form of a loop, polling for cancellation between calls like run_loop.
template <typename Body>
void run_serially(int64_t count, Body&& body) {
    CancelPollTimer poll_timer;
    for (int64_t i = 0; i < count; i++) {
        if (poll_timer.due() && cancel_requested()) {
            throw Cancelled();
        }
        body(i);
    }
}

}  // namespace

Barrier::Barrier(int count) : count(count) { PELMORA_ASSERT(count > 0); }

Barrier::~Barrier() { PELMORA_ASSERT(count == 0); }

void Barrier::Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    PELMORA_ASSERT(count > 0);
    if (--count == 0) {
        cv.notify_all();
    } else {
        cv.wait(lock, [this] { return count == 0; });
    }
}

void Barrier::Drop(int parties) {
    std::lock_guard<std::mutex> lock(mutex);
    PELMORA_ASSERT(parties >= 0 && parties <= count);
    count -= parties;
    if (count == 0) {
        cv.notify_all();
    }
}

namespace {

// PELMORA_NUM_THREADS caps the pool: a batch of fits in several processes gives each
// process its share of the cores, and a fixed count keeps per-thread partial sums
// identical wherever the process runs. Anything but a positive integer is ignored.
int thread_cap_from_environment() {
    const char* text = std::getenv("PELMORA_NUM_THREADS");
    if (text == nullptr || *text == '\0') {
        return 0;
    }
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 1 || value > 4096) {
        return 0;
    }
    return static_cast<int>(value);
}

}  // namespace

int num_system_cores() {
    // The affinity mask rather than std::thread::hardware_concurrency(), which ignores
    // it: under `taskset` or a container CPU set the pool then matches the CPUs the
    // process may actually use.
    int n = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        n = CPU_COUNT(&set);
    }
    if (n <= 0) {
        const unsigned int hardware = std::thread::hardware_concurrency();
        n = hardware == 0 ? 16 : static_cast<int>(hardware);
    }
    const int cap = thread_cap_from_environment();
    return cap > 0 && cap < n ? cap : n;
}

void parallel_init() { parallel_init(num_system_cores()); }

void parallel_init(int num_threads) {
    PELMORA_ASSERT(threads.size() == 0);
    PELMORA_ASSERT(num_threads >= 1);
    auto barrier = std::make_shared<Barrier>(num_threads);
    try {
        for (int i = 1; i < num_threads; i++) {
            threads.emplace_back(worker_thread_func, i, barrier);
        }
    } catch (...) {
        // The platform refused a thread: release the started workers from the
        // barrier, stop them and report the failure with a stopped pool.
        barrier->Drop(num_threads - 1 - static_cast<int>(threads.size()));
        barrier->Wait();
        parallel_cleanup();
        throw;
    }
    barrier->Wait();
}

void parallel_cleanup() {
    if (threads.empty()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(workListMutex);
        shutdownThreads = true;
        workListCondition.notify_all();
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    threads.clear();
    shutdownThreads = false;
}

int parallel_num_threads() { return static_cast<int>(threads.size()) + 1; }

void parallel_for_host(const std::function<void(int64_t)>& func, int64_t count, int chunkSize) {
    PELMORA_ASSERT(chunkSize >= 1);
    if (threads.empty() || count < chunkSize) {
        run_serially(count, func);
        return;
    }
    ParallelForLoop loop(func, count, chunkSize);
    run_loop(loop);
}

void parallel_for_host(std::function<void(Vector2i)> func, const Vector2i count) {
    if (count.x <= 0 || count.y <= 0) {
        return;
    }
    if (threads.empty() || static_cast<int64_t>(count.x) * count.y <= 1) {
        run_serially(static_cast<int64_t>(count.x) * count.y, [&](int64_t i) {
            func(Vector2i(static_cast<int>(i % count.x), static_cast<int>(i / count.x)));
        });
        return;
    }
    ParallelForLoop loop(std::move(func), count);
    run_loop(loop);
}
