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

// Floats reduced per claimed block: large enough that a claim costs nothing next to it,
// small enough that a scene of a few hundred shapes (36 000 floats) spreads over the
// threads (blocks of 16384 left that to three).
constexpr int kReduceChunkFloats = 1024;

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
    requested_.reset(new (std::nothrow) uint8_t[size_t(num_lanes)]());
    if (requested_ == nullptr) {
        throw std::runtime_error("render: cannot allocate the derivative lane flags");
    }
    lanes_.resize(size_t(num_lanes));
    for (int i = 0; i < num_lanes; i++) {
        lanes_[size_t(i)] = DerivativeLane{static_cast<const uint8_t*>(base), floats_per_lane_ * 4,
                                           storage_.get() + floats_per_lane_ * size_t(i)};
    }
}

const DerivativeLane* DerivativeLanes::lane(int i) const {
    PELMORA_ASSERT(i >= 0 && i < size());
    if (requested_[size_t(i)] == 0) {
        std::memset(lanes_[size_t(i)].data, 0, floats_per_lane_ * sizeof(float));
        requested_[size_t(i)] = 1;
    }
    return &lanes_[size_t(i)];
}

void DerivativeLanes::reduce_into_targets() const {
    if (lanes_.empty() || floats_per_lane_ == 0) {
        return;
    }
    float* target = reinterpret_cast<float*>(const_cast<uint8_t*>(lanes_[0].base));
    const int64_t n = int64_t(floats_per_lane_);
    std::vector<const float*> used;
    for (int l = 0; l < size(); l++) {
        if (requested_[size_t(l)] != 0) {
            used.push_back(lanes_[size_t(l)].data);
        }
    }
    if (used.empty()) {
        return;
    }
    parallel_for_host(
        [&](int64_t chunk) {
            const int64_t begin = chunk * kReduceChunkFloats;
            const int count = int(std::min(begin + kReduceChunkFloats, n) - begin);
            // A lane at a time over the chunk (each float still gets its lanes in lane
            // order): contiguous reads instead of one float from each lane in turn.
            float sums[kReduceChunkFloats];
            std::fill(sums, sums + count, 0.f);
            for (const float* lane : used) {
                const float* from = lane + begin;
                for (int j = 0; j < count; j++) {
                    sums[j] += from[j];
                }
            }
            for (int j = 0; j < count; j++) {
                uint32_t bits;
                std::memcpy(&bits, &sums[j], sizeof(bits));
                if (bits != 0) {
                    target[begin + j] += sums[j];
                }
            }
        },
        (n + kReduceChunkFloats - 1) / kReduceChunkFloats, 1);
}
