#include "core/parallel.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "core/cancel.h"
#include "core/task_context.h"

namespace {

thread_local void* tls_task_context = nullptr;

struct ParallelForLoop;
// What parallel_cancellation_point() looks at on this thread: the loop whose block it
// runs (null outside one) and, on a submitting thread with a cancel poll, its timer.
struct CancellationState {
    ParallelForLoop* loop = nullptr;
    CancelPollTimer* timer = nullptr;
};
thread_local CancellationState tls_cancellation;

// One running loop. It lives on the stack of the submitting thread for exactly as long
// as the submission runs. `next` is claimed without the lock; the pool's mutex guards
// `workers`, `error` and the list link.
struct ParallelForLoop {
    const std::function<void(int64_t)>& func;
    const int64_t count;
    const int64_t chunk;
    // Threads allowed on this loop, the submitter included.
    const int max_threads;
    void* const context;
    std::atomic<int64_t> next{0};
    // Set once a body has thrown: no further block is started.
    std::atomic<bool> failed{false};
    int workers = 1;  // the submitter
    std::exception_ptr error;
    ParallelForLoop* link = nullptr;

    ParallelForLoop(const std::function<void(int64_t)>& func, int64_t count, int64_t chunk, int max_threads,
                    void* context)
        : func(func), count(count), chunk(chunk), max_threads(max_threads), context(context) {}

    bool wants_worker() const {
        return workers < max_threads && next.load(std::memory_order_relaxed) < count &&
               !failed.load(std::memory_order_relaxed);
    }
};

// Process-wide pool. `mutex` guards the loop list, every listed loop's bookkeeping and
// `shutdown`; `threads` is touched only by the thread that starts or stops the pool.
struct Pool {
    std::mutex mutex;
    std::condition_variable work_cv;  // workers wait here for loops
    std::condition_variable done_cv;  // submitters wait here for their loop's last workers
    ParallelForLoop* loops = nullptr;
    // Counts submitted loops (changed under `mutex`), so that a worker can watch for the
    // next one without the lock.
    std::atomic<uint64_t> submissions{0};
    bool shutdown = false;
    std::vector<std::thread> threads;
    std::mutex start_mutex;  // serialises starting, growing and stopping
};

Pool* pool = new Pool;  // never freed: workers may still sleep on it at process exit
std::atomic<int> pool_size{1};
// Set by parallel_init: the pool keeps the size it was given instead of growing.
std::atomic<bool> pool_fixed{false};

// Runs blocks of `loop` until none is left; returns the exception a body threw so that
// it can be handed to the submitting thread instead of ending the process.
template <typename BetweenBlocks>
std::exception_ptr run_blocks(ParallelForLoop& loop, BetweenBlocks&& between_blocks) {
    TaskContextScope context(loop.context);
    const CancellationState saved = tls_cancellation;
    tls_cancellation.loop = &loop;
    struct Restore {
        CancellationState saved;
        ~Restore() { tls_cancellation = saved; }
    } restore{saved};
    try {
        while (!loop.failed.load(std::memory_order_relaxed)) {
            between_blocks();
            if (loop.failed.load(std::memory_order_relaxed)) {
                break;
            }
            const int64_t start = loop.next.fetch_add(loop.chunk, std::memory_order_relaxed);
            if (start >= loop.count) {
                break;
            }
            const int64_t end = std::min(start + loop.chunk, loop.count);
            for (int64_t i = start; i < end; i++) {
                loop.func(i);
            }
        }
    } catch (...) {
        loop.failed.store(true, std::memory_order_relaxed);
        return std::current_exception();
    }
    return nullptr;
}

// Back under the lock after working on `loop`: keeps the first error and wakes the
// submitter when the last worker leaves.
void leave_loop(ParallelForLoop& loop, std::exception_ptr error) {
    if (error && !loop.error) {
        loop.error = error;
    }
    if (--loop.workers == 0) {
        pool->done_cv.notify_all();
    }
}

ParallelForLoop* find_loop_wanting_worker() {
    for (ParallelForLoop* loop = pool->loops; loop != nullptr; loop = loop->link) {
        if (loop->wants_worker()) {
            return loop;
        }
    }
    return nullptr;
}

// How long a worker that has just finished a loop watches for the next one before it
// sleeps: a call's passes follow each other within microseconds, and a wake-up through the
// condition variable costs tens of microseconds per worker (far more on a busy machine),
// paid at every pass by every worker. An idle pool still sleeps: the watch ends after this.
constexpr std::chrono::microseconds kWorkerWatch{100};

// Watches pool->submissions without the lock until it differs from `seen` or the watch
// is over; true when a loop was submitted meanwhile.
bool watch_for_submission(const Pool* p, uint64_t seen) {
    const auto end = std::chrono::steady_clock::now() + kWorkerWatch;
    for (int spins = 1;; spins++) {
        if (p->submissions.load(std::memory_order_acquire) != seen) {
            return true;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if ((spins & 63) == 0 && std::chrono::steady_clock::now() >= end) {
            return false;
        }
    }
}

void worker_thread_func(Pool* p, std::shared_ptr<Barrier> barrier) {
    barrier->Wait();
    barrier.reset();
    std::unique_lock<std::mutex> lock(p->mutex);
    bool just_worked = false;
    while (!p->shutdown) {
        ParallelForLoop* loop = find_loop_wanting_worker();
        if (loop == nullptr) {
            if (just_worked) {
                just_worked = false;
                const uint64_t seen = p->submissions.load(std::memory_order_relaxed);
                lock.unlock();
                watch_for_submission(p, seen);
                lock.lock();
                continue;  // looks again under the lock, and sleeps if nothing came
            }
            p->work_cv.wait(lock);
            continue;
        }
        loop->workers++;
        lock.unlock();
        std::exception_ptr error = run_blocks(*loop, [] {});
        lock.lock();
        leave_loop(*loop, error);
        just_worked = true;
    }
}

void unlink_loop(ParallelForLoop* loop) {
    for (ParallelForLoop** l = &pool->loops; *l != nullptr; l = &(*l)->link) {
        if (*l == loop) {
            *l = loop->link;
            return;
        }
    }
}

// The serial form of a loop: polls the thread's cancel poll (core/cancel.h) between
// calls like run_loop.
template <typename Body>
void run_serially(int64_t count, Body&& body) {
    CancelPollTimer poll_timer;
    const CancellationState saved = tls_cancellation;
    tls_cancellation = CancellationState{nullptr, has_cancel_poll() ? &poll_timer : nullptr};
    struct Restore {
        CancellationState saved;
        ~Restore() { tls_cancellation = saved; }
    } restore{saved};
    for (int64_t i = 0; i < count; i++) {
        if (poll_timer.due() && cancel_requested()) {
            throw Cancelled();
        }
        body(i);
    }
}

// Submits `loop`, works on it until every block has run and rethrows a body's exception;
// throws Cancelled when the thread's cancel poll asked to stop (checked between the
// submitter's blocks and while it waits for the workers' last ones).
void run_loop(ParallelForLoop& loop) {
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        loop.link = pool->loops;
        pool->loops = &loop;
        pool->submissions.fetch_add(1, std::memory_order_release);
    }
    // Wake only as many workers as the loop can take; an idle worker woken for nothing
    // costs a context switch on a busy machine.
    const int wanted = std::min<int64_t>(loop.max_threads - 1, (loop.count + loop.chunk - 1) / loop.chunk - 1);
    for (int i = 0; i < wanted; i++) {
        pool->work_cv.notify_one();
    }
    CancelPollTimer poll_timer;
    bool cancelled = false;
    const auto poll = [&] {
        if (!cancelled && poll_timer.due() && cancel_requested()) {
            cancelled = true;
            loop.failed.store(true, std::memory_order_relaxed);  // no further block starts
        }
    };
    const CancellationState saved = tls_cancellation;
    tls_cancellation.timer = has_cancel_poll() ? &poll_timer : nullptr;
    std::exception_ptr error = run_blocks(loop, poll);
    tls_cancellation = saved;
    std::unique_lock<std::mutex> lock(pool->mutex);
    leave_loop(loop, error);
    while (loop.workers != 0) {
        if (has_cancel_poll() && !cancelled) {
            pool->done_cv.wait_for(lock, cancel_poll_interval);
            // The poll may block on the interpreter lock: never hold the pool's lock meanwhile.
            lock.unlock();
            poll();
            lock.lock();
        } else {
            pool->done_cv.wait(lock);
        }
    }
    unlink_loop(&loop);
    lock.unlock();
    if (loop.error) {
        std::rethrow_exception(loop.error);
    }
    if (cancelled) {
        throw Cancelled();
    }
}

void start_workers(int total_threads) {
    // Caller holds start_mutex.
    const int have = static_cast<int>(pool->threads.size()) + 1;
    if (total_threads <= have) {
        return;
    }
    auto barrier = std::make_shared<Barrier>(total_threads - have + 1);
    int started = 0;
    try {
        for (int i = have; i < total_threads; i++) {
            pool->threads.emplace_back(worker_thread_func, pool, barrier);
            started++;
        }
    } catch (...) {
        // The platform refused a thread: the pool keeps the workers that did start.
        barrier->Drop(total_threads - have - started);
        barrier->Wait();
        pool_size.store(static_cast<int>(pool->threads.size()) + 1);
        throw;
    }
    barrier->Wait();
    pool_size.store(static_cast<int>(pool->threads.size()) + 1);
}

// A forked child holds none of the parent's workers (and maybe a mutex locked by one of
// them): it leaves the old pool behind and starts from a fresh, stopped one.
void reset_pool_in_child() {
    pool = new Pool;
    pool_size.store(1);
    pool_fixed.store(false);
}

}  // namespace

void* current_task_context() { return tls_task_context; }

void parallel_cancellation_point() {
    const CancellationState& state = tls_cancellation;
    if (state.timer != nullptr && state.timer->due() && cancel_requested()) {
        if (state.loop != nullptr) {
            state.loop->failed.store(true, std::memory_order_relaxed);
        }
        throw Cancelled();
    }
    if (state.loop != nullptr && state.loop->failed.load(std::memory_order_relaxed)) {
        throw Cancelled();  // the submitter stops the loop: end this block too
    }
}
void set_current_task_context(void* context) { tls_task_context = context; }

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
// process its share of the cores. Anything but a positive integer is ignored.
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
    PELMORA_ASSERT(num_threads >= 1);
    std::lock_guard<std::mutex> lock(pool->start_mutex);
    PELMORA_ASSERT(pool->threads.empty());
    start_workers(num_threads);
    pool_fixed.store(true);
}

void parallel_cleanup() {
    std::lock_guard<std::mutex> start_lock(pool->start_mutex);
    pool_fixed.store(false);
    if (pool->threads.empty()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        PELMORA_ASSERT(pool->loops == nullptr);
        pool->shutdown = true;
        pool->work_cv.notify_all();
    }
    for (std::thread& thread : pool->threads) {
        thread.join();
    }
    pool->threads.clear();
    pool->shutdown = false;
    pool_size.store(1);
}

int parallel_num_threads() { return pool_size.load(); }

void parallel_start_for_call() {
    const int wanted = num_system_cores();
    if (wanted > pool_size.load(std::memory_order_relaxed) && !pool_fixed.load(std::memory_order_relaxed)) {
        static const int registered = pthread_atfork(nullptr, nullptr, reset_pool_in_child);
        (void)registered;
        std::lock_guard<std::mutex> lock(pool->start_mutex);
        if (!pool_fixed.load()) {
            start_workers(wanted);
        }
    }
}

void parallel_for_host(const std::function<void(int64_t)>& func, int64_t count, int chunkSize) {
    PELMORA_ASSERT(chunkSize >= 1);
    // A pool of a size set by parallel_init uses all of it; the automatic pool follows the
    // affinity mask and PELMORA_NUM_THREADS of the moment.
    const int pool_threads = pool_size.load(std::memory_order_relaxed);
    const int threads = count <= chunkSize ? 1
                        : pool_fixed.load(std::memory_order_relaxed)
                            ? pool_threads
                            : std::min(num_system_cores(), pool_threads);
    if (threads <= 1) {
        run_serially(count, func);
        return;
    }
    ParallelForLoop loop(func, count, chunkSize, threads, tls_task_context);
    run_loop(loop);
}

void parallel_for_parts(const std::vector<LoopPart>& parts, bool spread) {
    std::vector<int64_t> ends;
    int64_t total = 0;
    for (const LoopPart& part : parts) {
        PELMORA_ASSERT(part.count >= 0);
        total += part.count;
        ends.push_back(total);
    }
    parallel_for_host(
        [&](int64_t i) {
            // Few parts: a scan finds the one that holds i.
            size_t k = 0;
            while (i >= ends[k]) {
                k++;
            }
            parts[k].body(i - (ends[k] - parts[k].count));
        },
        total, claim_chunk(total, spread));
}

void parallel_for_host(std::function<void(Vector2i)> func, const Vector2i count) {
    if (count.x <= 0 || count.y <= 0) {
        return;
    }
    const int nx = count.x;
    parallel_for_host([&func, nx](int64_t i) { func(Vector2i(static_cast<int>(i % nx), static_cast<int>(i / nx))); },
                      static_cast<int64_t>(count.x) * count.y, 1);
}
