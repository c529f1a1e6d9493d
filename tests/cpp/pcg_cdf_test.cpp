// PCG32 against the classic reference generator and the published demo stream, the
// float mapping's extremes, and the tie rule and rescaling of CDF sampling against
// a linear scan, and the guided lookup against the binary search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/cdf.h"
#include "core/pcg.h"

namespace {

// The classic pcg32_random_r / pcg32_srandom_r (XSH RR), written independently.
struct ReferencePcg32 {
    uint64_t state = 0, inc = 0;
    uint32_t next() {
        uint64_t oldstate = state;
        state = oldstate * 6364136223846793005ULL + inc;
        uint32_t xorshifted = uint32_t(((oldstate >> 18u) ^ oldstate) >> 27u);
        uint32_t rot = uint32_t(oldstate >> 59u);
        return (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
    }
    void seed(uint64_t initstate, uint64_t initseq) {
        state = 0;
        inc = (initseq << 1u) | 1u;
        next();
        state += initstate;
        next();
    }
};

TEST(Pcg32, MatchesReferenceAfterSeeding) {
    // Item 0 with seed 0: increment 3, state (0x853c49e6748fea9b + 3) * M + 3.
    pcg32_state rng = init_pcg32(0, 0);
    EXPECT_EQ(rng.inc, 3u);
    EXPECT_EQ(rng.state, (0x853c49e6748fea9bULL + 3u) * 6364136223846793005ULL + 3u);
    ReferencePcg32 ref;
    ref.seed(0x853c49e6748fea9bULL, 1);
    for (int k = 0; k < 16; k++) {
        ASSERT_EQ(next_pcg32(&rng), ref.next()) << "output " << k;
    }
    // Other items and seeds: item idx is stream idx + 1, the seed offsets the state.
    const std::pair<int, uint64_t> items[] = {{1, 0}, {7, 12345}, {1 << 20, 0xdeadbeefcafeULL}};
    for (const auto& item : items) {
        pcg32_state r = init_pcg32(item.first, item.second);
        ReferencePcg32 rr;
        rr.seed(0x853c49e6748fea9bULL + item.second, uint64_t(item.first) + 1);
        for (int k = 0; k < 8; k++) {
            ASSERT_EQ(next_pcg32(&r), rr.next()) << "item " << item.first << " output " << k;
        }
    }
}

TEST(Pcg32, PublishedDemoStream) {
    // pcg32-demo seeds with initstate 42, initseq 54 and prints these first outputs.
    pcg32_state rng = init_pcg32(53, 42u - 0x853c49e6748fea9bULL);
    const uint32_t expected[] = {0xa15c02b7, 0x7b47f409, 0xba1d3330, 0x83d2f293, 0xbfa4784b, 0xcbed606e};
    for (uint32_t e : expected) {
        EXPECT_EQ(next_pcg32(&rng), e);
    }
}

TEST(Pcg32, StreamsAreReproducibleAndDistinct) {
    for (int idx : {0, 1, 1000}) {
        pcg32_state a = init_pcg32(idx, 99), b = init_pcg32(idx, 99), c = init_pcg32(idx + 1, 99);
        int same_as_next_item = 0;
        for (int k = 0; k < 64; k++) {
            uint32_t va = next_pcg32(&a);
            ASSERT_EQ(va, next_pcg32(&b));
            same_as_next_item += va == next_pcg32(&c);
        }
        EXPECT_LT(same_as_next_item, 2) << "idx " << idx;
    }
}

// A state whose next output has rot = 0 and the top 23 bits all equal to `bit`,
// built from the output permutation: rot is state bits 59..63, and output bit
// 9 + i is bit 36 + i of (state >> 18) ^ state.
pcg32_state state_with_top_bits(uint32_t bit) {
    uint64_t s = 0;
    for (int k = 58; k >= 36; k--) {
        uint64_t partner = k + 18 < 64 ? (s >> (k + 18)) & 1u : 0u;  // zero above bit 58
        s |= uint64_t(bit ^ partner) << k;
    }
    return pcg32_state{s, 3};
}

TEST(Pcg32, FloatMappingExtremesAndGrid) {
    pcg32_state lo = state_with_top_bits(0), hi = state_with_top_bits(1);
    pcg32_state lo_copy = lo, hi_copy = hi;
    ASSERT_EQ(next_pcg32(&lo_copy) >> 9, 0u);
    ASSERT_EQ(next_pcg32(&hi_copy) >> 9, 0x7fffffu);
    EXPECT_EQ(next_pcg32_float(&lo), 0.f);
    EXPECT_EQ(next_pcg32_float(&hi), 1.f - 1.f / 8388608.f);
    // Every value is the top 23 output bits on a grid of 2^-23, and the float
    // draw advances the state exactly like an integer draw.
    pcg32_state a = init_pcg32(5, 17), b = init_pcg32(5, 17);
    for (int k = 0; k < 1000; k++) {
        float f = next_pcg32_float(&a);
        ASSERT_EQ(f, float(next_pcg32(&b) >> 9) / 8388608.f);
        ASSERT_LT(f, 1.f);
    }
}

TEST(CdfSample, TableCases) {
    const float cdf[] = {0.25f, 0.5f, 0.75f, 1.f};
    struct Case {
        float u;
        int idx;
        float updated;
    };
    const Case cases[] = {
        {0.5f, 2, 0.f},  // a tie goes to the next entry
        {0.1f, 0, 0.4f},  {0.99f, 3, 0.96f}, {0.f, 0, 0.f},  {0.25f, 1, 0.f},
        {0.75f, 3, 0.f},  {1.2f, 3, 1.8f},  // beyond the last value: last entry, rescaled above 1
    };
    for (const Case& c : cases) {
        float updated = -1;
        EXPECT_EQ(sample(cdf, 4, c.u, &updated), c.idx) << "u = " << c.u;
        EXPECT_FLOAT_EQ(updated, c.updated) << "u = " << c.u;
        EXPECT_EQ(sample(cdf, 4, c.u, nullptr), c.idx) << "u = " << c.u;
    }
    const float single[] = {0.8f};
    for (float u : {0.f, 0.4f, 0.99f}) {
        float updated = -1;
        EXPECT_EQ(sample(single, 1, u, &updated), 0);
        EXPECT_EQ(updated, u / 0.8f);
    }
    // A table whose last value falls short of 1 still places every u.
    const float short_table[] = {0.3f, 0.6f, 0.9f};
    EXPECT_EQ(sample(short_table, 3, 0.95f, nullptr), 2);
}

TEST(CdfSample, MatchesLinearScanWithTiesAndZeroEntries) {
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> u01(0.f, 1.f);
    for (int n = 0; n < 300; n++) {
        int num = 1 + int(rng() % 17);
        std::vector<float> w(num);
        for (float& x : w) {
            x = rng() % 3 == 0 ? 0.f : u01(rng);  // zero-probability entries included
        }
        w.back() += 0.1f;
        std::vector<float> cdf(num);
        float total = 0;
        for (int i = 0; i < num; i++) {
            total += w[i];
            cdf[i] = total;
        }
        for (float& x : cdf) {
            x /= total;
        }
        // Query the table values themselves (ties) and random points.
        std::vector<float> us(cdf.begin(), cdf.end() - 1);
        for (int k = 0; k < 20; k++) {
            us.push_back(u01(rng));
        }
        for (float u : us) {
            int expected = num - 1;
            for (int i = 0; i < num - 1; i++) {
                if (u < cdf[i]) {
                    expected = i;
                    break;
                }
            }
            int idx = sample(cdf.data(), num, u, nullptr);
            ASSERT_EQ(idx, expected) << "u = " << u << " num = " << num;
            if (idx < num - 1) {
                EXPECT_GT(w[idx], 0.f) << "zero-probability entry selected";
            }
        }
    }
}

// Tables built to trip a bucketed lookup: values on and one float beside the bucket
// bounds, runs of ties and zero-probability entries (also at the front and the back),
// a last value short of or beyond 1, infinities, and tables the guide must refuse
// (decreasing, NaN) and hand to the binary search.
std::vector<std::vector<float>> adversarial_cdfs() {
    std::vector<std::vector<float>> tables = {
        {1.f},
        {0.f},
        {0.5f, 1.f},
        {0.f, 0.f, 0.f, 1.f},                       // leading zero-probability entries
        {0.25f, 0.25f, 0.25f, 0.5f, 0.5f, 1.f},     // ties on bucket bounds
        {0.3f, 0.6f, 0.9f},                         // last value short of 1
        {0.5f, 1.f, 1.f, 1.f},                      // trailing zero-probability entries
        {0.2f, 0.4f, 1.5f},                         // beyond 1
        {0.1f, 0.2f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity()},
        {0.7f, 0.7f, 0.7f, 0.7f, 0.7f},
        {0.6f, 0.4f, 0.9f, 1.f},                    // decreasing: refused
        {0.2f, std::nanf(""), 0.8f, 1.f},           // NaN: refused
        {std::nanf(""), 1.f},
    };
    // Every value one float beside a bucket bound of an 8-bucket guide, and on it.
    std::vector<float> beside;
    for (int b = 1; b < 8; b++) {
        const float bound = float(b) / 8.f;
        beside.push_back(std::nextafter(bound, 0.f));
        beside.push_back(bound);
        beside.push_back(std::nextafter(bound, 1.f));
    }
    beside.push_back(1.f);
    tables.push_back(beside);
    // Random tables of many sizes, a third of their entries of zero probability, some
    // values snapped to their guide's bucket bounds.
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> u01(0.f, 1.f);
    for (int num : {2, 3, 7, 8, 9, 31, 64, 100, 257, 1000, 4096, 5000}) {
        int buckets = 1;
        while (buckets < num) {
            buckets *= 2;
        }
        std::vector<float> w(static_cast<size_t>(num));
        for (float& x : w) {
            x = rng() % 3 == 0 ? 0.f : u01(rng);
        }
        w.back() += 0.1f;
        std::vector<float> cdf(static_cast<size_t>(num));
        float total = 0;
        for (int i = 0; i < num; i++) {
            total += w[size_t(i)];
            cdf[size_t(i)] = total;
        }
        for (float& x : cdf) {
            x /= total;
            if (rng() % 5 == 0) {
                x = std::floor(x * float(buckets)) / float(buckets);
            }
        }
        for (int i = 1; i < num; i++) {
            cdf[size_t(i)] = std::max(cdf[size_t(i)], cdf[size_t(i - 1)]);
        }
        tables.push_back(cdf);
    }
    return tables;
}

TEST(CdfGuide, AnswersExactlyAsTheBinarySearch) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u01(0.f, 1.f);
    for (const std::vector<float>& cdf : adversarial_cdfs()) {
        const int num = int(cdf.size());
        CdfGuide guide;
        guide.build(cdf.data(), num);
        // Every bucket bound of every guide size up to the table's, one float on either
        // side of it, every table value and its neighbours, the ends and beyond, random.
        std::vector<float> us = {0.f, -0.f, std::nextafter(1.f, 0.f), 1.f, 1.5f, -0.25f, std::nanf("")};
        for (int buckets = 1; buckets <= 2 * num; buckets *= 2) {
            for (int b = 0; b < buckets; b++) {
                const float bound = float(b) / float(buckets);
                us.insert(us.end(), {std::nextafter(bound, -1.f), bound, std::nextafter(bound, 2.f)});
            }
        }
        for (float x : cdf) {
            us.insert(us.end(), {std::nextafter(x, -1.f), x, std::nextafter(x, 2.f)});
        }
        for (int k = 0; k < 200; k++) {
            us.push_back(u01(rng));
        }
        for (float u : us) {
            float expected_u = -7.f, guided_u = -7.f;
            const int expected = sample(cdf.data(), num, u, &expected_u);
            ASSERT_EQ(guide.sample(u, &guided_u), expected) << "u = " << u << ", " << num << " entries";
            ASSERT_EQ(guide.sample(u), expected);
            ASSERT_EQ(std::memcmp(&guided_u, &expected_u, sizeof(float)), 0) << "u = " << u;
        }
    }
}

}  // namespace
