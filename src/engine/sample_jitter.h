#pragma once
// The first two jitter draws of every image-pass sample without running its generator.
// init_pcg32(idx, seed) leaves the state (2 idx + 3 + c + seed) M + 2 idx + 3 (c its
// offset constant), and one advance multiplies by M and adds 2 idx + 3 again: both states
// before the first and the second draw are affine in idx modulo 2^64. A draw is then one
// multiply-add of idx, independent of the other draws, instead of three dependent steps of
// the generator; the bits are those of init_pcg32 followed by next_pcg32.
#include <cstdint>

#include "core/pcg.h"

struct SampleJitter {
    uint64_t slope1, offset1;  // state before the first draw: slope1 idx + offset1
    uint64_t slope2, offset2;  // before the second

    explicit SampleJitter(uint64_t seed) {
        const uint64_t m = kPcg32Multiplier;
        // The states of sample 0 (whose stream increment is 3) and the change per index
        // (the increment grows by 2 per index).
        pcg32_state rng = init_pcg32(0, seed);
        offset1 = rng.state;
        next_pcg32(&rng);
        offset2 = rng.state;
        slope1 = 2 * m + 2;
        slope2 = slope1 * m + 2;
    }

    // The top 23 bits of the first and of the second draw of sample idx >= 0 (the jitter's
    // bits: next_pcg32_float makes u 2^-23 of them).
    uint32_t first_bits(int idx) const { return pcg32_output(slope1 * uint64_t(idx) + offset1) >> 9; }
    uint32_t second_bits(int idx) const { return pcg32_output(slope2 * uint64_t(idx) + offset2) >> 9; }
};
