#pragma once
// PCG32 (XSH RR): 64-bit LCG state, 32-bit output permuted from the state before
// each advance. Every work item seeds its own generator from its index and the
// caller's seed, so the numbers an item sees do not depend on thread scheduling
// and two passes with the same seed visit the same sample positions.
#include <cstdint>
#include <cstring>

struct pcg32_state {
    uint64_t state;
    uint64_t inc;  // stream increment, always odd
};

constexpr uint64_t kPcg32Multiplier = 0x5851f42d4c957f2dULL;

// The 32-bit output of a generator whose state is `old` before its advance.
inline uint32_t pcg32_output(uint64_t old) {
    uint32_t xorshifted = uint32_t(((old >> 18u) ^ old) >> 27u);
    uint32_t rot = uint32_t(old >> 59u);
    return (xorshifted >> rot) | (xorshifted << ((-rot) & 31u));
}

inline uint32_t next_pcg32(pcg32_state* rng) {
    uint64_t old = rng->state;
    rng->state = old * kPcg32Multiplier + rng->inc;
    return pcg32_output(old);
}

// Item idx uses the stream increment 2 (idx + 1) + 1; the seed offsets the start
// within that stream. Resulting state: (seed + 0x853c49e6748fea9b + inc) * M + inc.
inline pcg32_state init_pcg32(int idx, uint64_t seed) {
    pcg32_state rng;
    rng.state = 0u;
    rng.inc = ((uint64_t(int64_t(idx)) + 1u) << 1u) | 1u;
    next_pcg32(&rng);
    rng.state += 0x853c49e6748fea9bULL + seed;
    next_pcg32(&rng);
    return rng;
}

// The float next_pcg32_float makes of 23 bits u: u 2^-23.
inline float pcg32_bits_float(uint32_t u) {
    uint32_t bits = u | 0x3f800000u;
    float f;
    std::memcpy(&f, &bits, sizeof(float));
    return f - 1.0f;
}

// A float in [0, 1 - 2^-23] on a grid of 2^-23: the top 23 output bits become the
// mantissa of a number in [1, 2), from which 1 is subtracted exactly.
inline float next_pcg32_float(pcg32_state* rng) { return pcg32_bits_float(next_pcg32(rng) >> 9); }
