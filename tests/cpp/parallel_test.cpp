// Worker pool: every index runs exactly once whatever the count and the thread count,
// serial fallbacks run in order, errors come back to the submitter, and the pool can
// be stopped and started again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/parallel.h"

namespace {

// Starts the pool for one test and stops it on every way out.
struct PoolGuard {
    explicit PoolGuard(int num_threads) { parallel_init(num_threads); }
    ~PoolGuard() { parallel_cleanup(); }
};

// Counts how often each index was visited; callable concurrently like a kernel.
struct CountKernel {
    std::atomic<int>* hits;
    void operator()(int idx) const { hits[idx].fetch_add(1, std::memory_order_relaxed); }
};

void expect_each_once(const std::vector<std::atomic<int>>& hits) {
    for (size_t i = 0; i < hits.size(); i++) {
        ASSERT_EQ(hits[i].load(), 1) << "index " << i;
    }
}

int many_threads() { return std::max(4, num_system_cores()); }

TEST(Parallel, NumSystemCoresIsPositive) { EXPECT_GE(num_system_cores(), 1); }

TEST(Parallel, EnvironmentCapsThreadCount) {
    const int uncapped = num_system_cores();
    struct Case { const char* value; int expected; };
    const Case cases[] = {{"1", 1}, {"100000", uncapped}, {"0", uncapped}, {"-3", uncapped},
                          {"2x", uncapped}, {"", uncapped}};
    for (const Case& c : cases) {
        setenv("PELMORA_NUM_THREADS", c.value, 1);
        EXPECT_EQ(num_system_cores(), c.expected) << "PELMORA_NUM_THREADS=" << c.value;
    }
    if (uncapped > 1) {
        setenv("PELMORA_NUM_THREADS", "2", 1);
        EXPECT_EQ(num_system_cores(), 2);
    }
    unsetenv("PELMORA_NUM_THREADS");
    EXPECT_EQ(num_system_cores(), uncapped);
}

// Counts that do and do not divide into blocks of 256, with one thread (serial) and
// with more threads than cores (oversubscribed, so blocks interleave).
TEST(Parallel, ParallelForRunsEveryIndexOnce) {
    for (int num_threads : {1, 3, many_threads()}) {
        PoolGuard pool(num_threads);
        ASSERT_EQ(parallel_num_threads(), num_threads);
        for (int count : {1, 255, 256, 257, 1000, 100003}) {
            std::vector<std::atomic<int>> hits(count);
            parallel_for(CountKernel{hits.data()}, count, false);
            SCOPED_TRACE(testing::Message() << "threads " << num_threads << " count " << count);
            expect_each_once(hits);
        }
    }
}

TEST(Parallel, ParallelForHostOddChunks) {
    PoolGuard pool(many_threads());
    for (int chunk : {1, 7, 64}) {
        for (int64_t count : {int64_t(2), int64_t(255), int64_t(257), int64_t(100003)}) {
            std::vector<std::atomic<int>> hits(count);
            parallel_for_host([&](int64_t i) { hits[i].fetch_add(1); }, count, chunk);
            SCOPED_TRACE(testing::Message() << "chunk " << chunk << " count " << count);
            expect_each_once(hits);
        }
    }
}

TEST(Parallel, EmptyOrNegativeCountCallsNothing) {
    // Also on the GPU path: the count test comes first.
    std::atomic<int> calls{0};
    auto body = [&](int) { calls++; };
    parallel_for(body, 0, false);
    parallel_for(body, -5, false);
    parallel_for(body, 0, true);
    EXPECT_EQ(calls.load(), 0);
}

TEST(Parallel, GpuRequestIsRefused) {
    try {
        parallel_for([](int) {}, 10, true);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "pelmora not compiled with GPU");
    }
}

// Fewer indices than one chunk, or a stopped pool: the calling thread runs them in order.
TEST(Parallel, SerialFallbackRunsInOrderOnCaller) {
    const std::thread::id caller = std::this_thread::get_id();
    for (bool running : {false, true}) {
        std::unique_ptr<PoolGuard> pool;
        if (running) {
            pool = std::make_unique<PoolGuard>(many_threads());
        }
        std::vector<int64_t> order;
        bool all_on_caller = true;
        parallel_for_host(
            [&](int64_t i) {
                order.push_back(i);
                all_on_caller = all_on_caller && std::this_thread::get_id() == caller;
            },
            running ? 9 : 300, running ? 10 : 1);
        ASSERT_EQ(order.size(), running ? 9u : 300u);
        for (size_t i = 0; i < order.size(); i++) {
            EXPECT_EQ(order[i], int64_t(i));
        }
        EXPECT_TRUE(all_on_caller);
    }
}

// Loops joined into one: every index of every part (empty parts too) runs exactly once,
// with the part's own index, on a stopped pool in order part after part.
TEST(Parallel, JoinedPartsRunEveryIndexOfEveryPartOnce) {
    const std::vector<std::vector<int64_t>> tables = {{}, {0}, {7}, {0, 5, 0, 1000, 3}, {1, 1, 1}, {4000, 0}};
    for (const int threads : {0, 1, 4}) {
        std::unique_ptr<PoolGuard> pool;
        if (threads > 0) pool = std::make_unique<PoolGuard>(threads);
        for (const std::vector<int64_t>& counts : tables) {
            std::vector<std::vector<std::atomic<int>>> runs(counts.size());
            std::vector<LoopPart> parts;
            std::mutex order_mutex;
            std::vector<std::pair<size_t, int64_t>> order;
            for (size_t k = 0; k < counts.size(); k++) {
                runs[k] = std::vector<std::atomic<int>>(size_t(counts[k]));
                parts.push_back(LoopPart{counts[k], [&, k](int64_t i) {
                                             ASSERT_GE(i, 0);
                                             ASSERT_LT(i, counts[k]);
                                             runs[k][size_t(i)]++;
                                             std::lock_guard<std::mutex> lock(order_mutex);
                                             order.emplace_back(k, i);
                                         }});
            }
            parallel_for_parts(parts);
            for (size_t k = 0; k < counts.size(); k++) {
                for (int64_t i = 0; i < counts[k]; i++) {
                    ASSERT_EQ(runs[k][size_t(i)].load(), 1) << threads << " threads, part " << k << ", index " << i;
                }
            }
            if (threads == 0) {
                EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
            }
        }
    }
}

TEST(Parallel, TwoDimensionalLoop) {
    // Serial order without workers.
    std::vector<Vector2i> seen;
    parallel_for_host([&](Vector2i p) { seen.push_back(p); }, Vector2i(3, 2));
    const std::vector<Vector2i> expected = {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}};
    EXPECT_EQ(seen, expected);

    PoolGuard pool(many_threads());
    for (Vector2i count : {Vector2i(3, 2), Vector2i(1, 1), Vector2i(0, 5), Vector2i(-2, -3),
                           Vector2i(257, 31)}) {
        const int nx = std::max(count.x, 0), ny = std::max(count.y, 0);
        std::vector<std::atomic<int>> hits(nx * ny);
        std::atomic<bool> out_of_range{false};
        parallel_for_host(
            [&](Vector2i p) {
                if (p.x < 0 || p.x >= nx || p.y < 0 || p.y >= ny) {
                    out_of_range = true;
                    return;
                }
                hits[p.y * nx + p.x]++;
            },
            count);
        EXPECT_FALSE(out_of_range);
        expect_each_once(hits);
    }
}

TEST(Parallel, WorkIsSharedBetweenThreads) {
    // Blocks that sleep a little cannot all be taken by one thread.
    PoolGuard pool(4);
    std::mutex mutex;
    std::vector<std::thread::id> ids;
    parallel_for_host(
        [&](int64_t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::lock_guard<std::mutex> lock(mutex);
            if (std::find(ids.begin(), ids.end(), std::this_thread::get_id()) == ids.end()) {
                ids.push_back(std::this_thread::get_id());
            }
        },
        64, 1);
    EXPECT_GE(ids.size(), 2u);
}

TEST(Parallel, CleanupIsIdempotentAndPoolRestarts) {
    parallel_cleanup();  // stopped pool: nothing happens
    EXPECT_EQ(parallel_num_threads(), 1);
    for (int round = 0; round < 5; round++) {
        PoolGuard pool(many_threads());
        std::vector<std::atomic<int>> hits(5000);
        parallel_for(CountKernel{hits.data()}, 5000, false);
        expect_each_once(hits);
    }
    EXPECT_EQ(parallel_num_threads(), 1);
}

TEST(Parallel, ExceptionInBodyReachesCallerAndPoolStops) {
    for (int num_threads : {1, many_threads()}) {
        PoolGuard pool(num_threads);
        for (int bad : {0, 777, 99999}) {
            std::atomic<int> calls{0};
            try {
                parallel_for(
                    [&](int idx) {
                        calls++;
                        if (idx == bad) {
                            throw std::runtime_error("bad sample");
                        }
                    },
                    100000, false);
                FAIL() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "bad sample");
            }
            EXPECT_GE(calls.load(), 1);
        }
        // The pool still works after a failed loop.
        std::vector<std::atomic<int>> hits(3000);
        parallel_for(CountKernel{hits.data()}, 3000, false);
        expect_each_once(hits);
    }
    EXPECT_EQ(parallel_num_threads(), 1);
}

// A slow loop (about 25 s of work on one thread) whose poll says stop from its second
// call: the submission throws Cancelled within a fraction of a second, the poll runs on
// the submitting thread only, and the pool works afterwards.
TEST(Parallel, CancelPollStopsLoopSoonAndPoolKeepsWorking) {
    for (int num_threads : {1, many_threads()}) {
        PoolGuard pool(num_threads);
        const std::thread::id submitter = std::this_thread::get_id();
        std::atomic<int> polls{0}, foreign_polls{0}, calls{0};
        const int count = 100000;
        const auto start = std::chrono::steady_clock::now();
        {
            ScopedCancelPoll poll([&] {
                if (std::this_thread::get_id() != submitter) {
                    foreign_polls++;
                }
                return ++polls >= 2;
            });
            EXPECT_THROW(parallel_for(
                             [&](int) {
                                 calls++;
                                 std::this_thread::sleep_for(std::chrono::microseconds(250));
                             },
                             count, false),
                         Cancelled);
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, 1.0) << num_threads << " threads";
        EXPECT_EQ(polls.load(), 2);
        EXPECT_EQ(foreign_polls.load(), 0);
        EXPECT_LT(calls.load(), count);
        // Without the poll the same thread runs loops to the end again.
        std::vector<std::atomic<int>> hits(3000);
        parallel_for(CountKernel{hits.data()}, 3000, false);
        expect_each_once(hits);
    }
}

TEST(Parallel, BarrierReleasesAllParties) {
    auto barrier = std::make_shared<Barrier>(5);
    std::atomic<int> passed{0};
    std::vector<std::thread> parties;
    for (int i = 0; i < 4; i++) {
        parties.emplace_back([barrier, &passed] {
            barrier->Wait();
            passed++;
        });
    }
    barrier->Wait();
    for (std::thread& t : parties) {
        t.join();
    }
    EXPECT_EQ(passed.load(), 4);
}

}  // namespace
