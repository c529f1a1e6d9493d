#include "core/accumulation.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "core/invariant.h"
#include "core/parallel.h"

__thread AccumulationMode tls_accumulation_mode __attribute__((tls_model("initial-exec")));

namespace {

// All lanes of one call together stay below this; a scene so large that even two lanes
// do not fit gets one (and its backward pass then runs on one thread).
constexpr size_t kLaneBudgetBytes = size_t(256) << 20;

// Floats reduced per claimed block: large enough that a claim costs nothing next to it.
constexpr int64_t kReduceChunkFloats = 16384;

}  // namespace

int backward_block_count(int64_t work) {
    constexpr int64_t kMinBlocks = 32, kMaxBlocks = 120, kSamplesPerBlock = 512;
    return int(std::clamp(work / kSamplesPerBlock, kMinBlocks, kMaxBlocks));
}

int DerivativeLanes::count_for(size_t bytes, int wanted) {
    PELMORA_ASSERT(wanted >= 1);
    if (bytes == 0) {
        return wanted;
    }
    const size_t fit = kLaneBudgetBytes / bytes;
    return static_cast<int>(std::max<size_t>(1, std::min<size_t>(size_t(wanted), fit)));
}

DerivativeLanes::DerivativeLanes(const void* base, size_t bytes, int num_lanes) {
    PELMORA_ASSERT(num_lanes >= 1);
    PELMORA_ASSERT(reinterpret_cast<uintptr_t>(base) % 4 == 0);
    floats_per_lane_ = (bytes + 3) / 4;
    const size_t total = floats_per_lane_ * size_t(num_lanes);
    storage_.reset(new (std::nothrow) float[total]);
    if (storage_ == nullptr) {
        throw std::runtime_error("render: cannot allocate " + std::to_string(total * 4) +
                                 " bytes for the derivative partial sums");
    }
    // Zeroed on the pool, a lane per block: tens of megabytes for a large scene, which
    // one thread took longer to clear than a small render takes to run.
    float* storage = storage_.get();
    const size_t per_lane = floats_per_lane_;
    parallel_for_host([&](int64_t i) { std::memset(storage + per_lane * size_t(i), 0, per_lane * sizeof(float)); },
                      num_lanes, 1);
    lanes_.resize(size_t(num_lanes));
    for (int i = 0; i < num_lanes; i++) {
        lanes_[size_t(i)] = DerivativeLane{static_cast<const uint8_t*>(base), floats_per_lane_ * 4,
                                           storage_.get() + floats_per_lane_ * size_t(i)};
    }
}

void DerivativeLanes::reduce_into_targets() const {
    if (lanes_.empty() || floats_per_lane_ == 0) {
        return;
    }
    float* target = reinterpret_cast<float*>(const_cast<uint8_t*>(lanes_[0].base));
    const int64_t n = int64_t(floats_per_lane_);
    const int num_lanes = size();
    const float* data = storage_.get();
    const size_t stride = floats_per_lane_;
    parallel_for_host(
        [&](int64_t chunk) {
            const int64_t begin = chunk * kReduceChunkFloats;
            const int64_t end = std::min(begin + kReduceChunkFloats, n);
            for (int64_t i = begin; i < end; i++) {
                float sum = 0.f;
                for (int l = 0; l < num_lanes; l++) {
                    sum += data[size_t(l) * stride + size_t(i)];
                }
                uint32_t bits;
                std::memcpy(&bits, &sum, sizeof(bits));
                if (bits != 0) {
                    target[i] += sum;
                }
            }
        },
        (n + kReduceChunkFloats - 1) / kReduceChunkFloats, 1);
}
