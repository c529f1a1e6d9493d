#pragma once
// Deterministic accumulation. Float addition is not associative, so sums that threads
// add into one place in whatever order they get there differ in their last bits from
// call to call. Instead, every block of a pass adds into its own *lane* — a private,
// zeroed copy of the memory that holds the derivatives — serially in index order, and
// the lanes are added into the real targets afterwards in lane order. Blocks are fixed
// by the work's size, never by timing or by the number of threads, so the same inputs
// give the same bits on any number of threads.
//
// The lane is found from the target's address: a thread running a block has the
// block's lane installed (AccumulationScope), and an atomic_add whose target lies in
// the lane's address range lands in the lane instead. Kernels therefore write
// derivatives exactly as before. A block may also be declared exclusive: every other
// target it writes (image rows that no concurrently running block touches) is then
// added to with a plain addition instead of a compare-and-swap.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// The private copy that one block writes into.
struct DerivativeLane {
    const uint8_t* base = nullptr;  // start of the mirrored range
    size_t bytes = 0;               // its length
    float* data = nullptr;          // bytes / 4 zero-initialised floats
};

struct AccumulationMode {
    const DerivativeLane* lane = nullptr;
    // Targets outside the lane are written by this thread alone while the block runs.
    bool exclusive = false;
};

// The calling thread's mode (GCC's __thread: a plain TLS slot, no wrapper call). Every
// derivative addition reads it; in the initial-exec model that is one load from the
// thread pointer instead of a __tls_get_addr call (1% of a backward pass).
extern __thread AccumulationMode tls_accumulation_mode __attribute__((tls_model("initial-exec")));

// Installs `mode` on the calling thread for a scope.
class AccumulationScope {
public:
    explicit AccumulationScope(AccumulationMode mode) : saved_(tls_accumulation_mode) {
        tls_accumulation_mode = mode;
    }
    ~AccumulationScope() { tls_accumulation_mode = saved_; }
    AccumulationScope(const AccumulationScope&) = delete;
    AccumulationScope& operator=(const AccumulationScope&) = delete;

private:
    AccumulationMode saved_;
};

// Blocks, and so lanes, of the backward passes over `work` samples (a number fixed by the
// work alone, never by the threads). The pool hands a pass's blocks out one at a time and
// the pass ends with its slowest thread: with 32 blocks a 15-thread machine ran three
// rounds, the last keeping two threads busy. 120 blocks split evenly over 15, 12, 10, 8,
// 6, 5, 4, 3 or 2 threads and leave less to the last one elsewhere; small passes keep the
// 32 of a forward pass, and medium ones one block per 512 samples.
int backward_block_count(int64_t work);

// A fixed number of lanes mirroring [base, base + bytes), a 4-byte aligned range.
class DerivativeLanes {
public:
    // Refuses (std::runtime_error, before any work) when the lanes cannot be allocated.
    DerivativeLanes(const void* base, size_t bytes, int num_lanes);

    int size() const { return static_cast<int>(lanes_.size()); }
    // Lane i, zeroed by its first request: ask from the thread that is about to write it
    // (one thread per lane at a time), so that its pages are first touched there and a
    // lane no block uses costs nothing.
    const DerivativeLane* lane(int i) const;

    // Adds the lanes' sums into the mirrored memory: for each float, the lanes added in
    // lane order starting from +0, the sum then added to the target when it is not +0
    // (floats nothing wrote — and the integers and pointers that share the range — are
    // left untouched). The result does not depend on how the work is spread on threads.
    // Lanes never requested hold only +0 and are left out: from a +0 start a sum is
    // never -0, so adding +0 would not change it.
    void reduce_into_targets() const;

    // Lanes that fit a memory budget: `wanted`, fewer for a large range, at least 1.
    static int count_for(size_t bytes, int wanted);

private:
    std::unique_ptr<float[]> storage_;
    std::vector<DerivativeLane> lanes_;
    // Whether lane i has been zeroed (and so may hold sums): one byte each, written only
    // by the thread holding the lane, read by reduce after the passes have joined.
    mutable std::unique_ptr<uint8_t[]> requested_;
    size_t floats_per_lane_ = 0;
};
