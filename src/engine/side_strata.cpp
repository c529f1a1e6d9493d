/*
 * Turns the side rules of a pixel's stratum grid into a table of raw-bit ranges once, then tests
 * runs of pixels against that table. The constructor lists the strata along the four sides, splits
 * them by draw and packs them four to a group, with each lane's state offset already multiplied
 * out. clear_flags then hands the groups to the AVX2 loop, or ignores them and asks
 * side_strata_clear pixel by pixel. Both paths must give the same flags, so a change to the range
 * rule or the generator's output step has to be made in both.
 */
#include "engine/side_strata.h"

#include <immintrin.h>

#include <algorithm>

#include "engine/kernels.h"

namespace {

struct SideStratum {
    int offset;  // place of the sample in its pixel
    int draw;    // 1: the first draw (x), 2: the second (y)
    // Both ends are inclusive and compared with the draw's 23 bits, 0 to 2^23 - 1.
    int64_t low, high;
};

// Tests groups of four side strata per pixel, pixels one after the other.
__attribute__((target("avx2"))) void clear_flags_avx2(const std::vector<SideStrataTest::Lanes>& groups,
                                                      const SampleJitter& jitter, int first_sample,
                                                      int samples_per_pixel, int count, uint8_t* flags) {
    // Unsigned 64-bit arithmetic wraps modulo 2^64, as the generator's state does, so stepping by
    // the stride gives exactly the state a fresh multiplication would.
    uint64_t base1 = jitter.slope1 * uint64_t(first_sample) + jitter.offset1;
    uint64_t base2 = jitter.slope2 * uint64_t(first_sample) + jitter.offset2;
    const uint64_t stride1 = jitter.slope1 * uint64_t(samples_per_pixel);
    const uint64_t stride2 = jitter.slope2 * uint64_t(samples_per_pixel);
    const __m256i low32 = _mm256_set1_epi64x(0xffffffffLL);
    const __m256i thirty_two = _mm256_set1_epi64x(32);
    for (int i = 0; i < count; i++) {
        const __m256i b1 = _mm256_set1_epi64x(int64_t(base1)), b2 = _mm256_set1_epi64x(int64_t(base2));
        __m256i fail = _mm256_setzero_si256();
        for (const SideStrataTest::Lanes& g : groups) {
            // pcg32_output of each lane's state, then its top 23 bits.
            const __m256i state = _mm256_add_epi64(g.draw == 1 ? b1 : b2,
                                                   _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g.step)));
            const __m256i xorshifted = _mm256_and_si256(
                _mm256_srli_epi64(_mm256_xor_si256(_mm256_srli_epi64(state, 18), state), 27), low32);
            const __m256i rot = _mm256_srli_epi64(state, 59);
            // A 32-bit rotate right done in 64-bit lanes: bits shifted left past bit 31 are junk
            // until the low32 mask below drops them. With rot 0 the left shift is by 32, so all of
            // that half is dropped.
            const __m256i rotated = _mm256_or_si256(_mm256_srlv_epi64(xorshifted, rot),
                                                    _mm256_sllv_epi64(xorshifted, _mm256_sub_epi64(thirty_two, rot)));
            const __m256i u = _mm256_srli_epi64(_mm256_and_si256(rotated, low32), 9);
            const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g.low));
            const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g.high));
            // The compare is signed, which suits u (never negative) and lets a negative high fail
            // every draw.
            fail = _mm256_or_si256(fail, _mm256_or_si256(_mm256_cmpgt_epi64(low, u), _mm256_cmpgt_epi64(u, high)));
        }
        flags[i] = _mm256_testz_si256(fail, fail) ? 1 : 0;
        base1 += stride1;
        base2 += stride2;
    }
}

}  // namespace

SideStrataTest::SideStrataTest(const SampleJitter& jitter, int nx, int ny, uint32_t margin_x, uint32_t margin_y)
    : jitter(jitter), nx(nx), ny(ny), margin_x(margin_x), margin_y(margin_y) {
    vectorised = __builtin_cpu_supports("avx2");
    // stratum_clear_of_border: the first stratum of a side needs u >= margin, the last
    // 2^23 - u >= margin, i.e. u <= 2^23 - margin (both, when it is the only one).
    constexpr int64_t kOne = int64_t(1) << 23;
    // The high end 2^23 is above any draw, so only the margin limits a first stratum.
    const auto first_of = [](uint32_t margin) { return SideStratum{0, 0, int64_t(margin), kOne}; };
    const auto last_of = [](uint32_t margin) { return SideStratum{0, 0, 0, kOne - int64_t(margin)}; };
    std::vector<SideStratum> strata;
    const int last_row = (ny - 1) * nx;
    for (int sx = 0; sx < nx; sx++) {
        SideStratum top = first_of(margin_y), bottom = last_of(margin_y);
        top.offset = sx, top.draw = 2;
        bottom.offset = last_row + sx, bottom.draw = 2;
        strata.push_back(top);
        strata.push_back(bottom);
    }
    // A corner sample is listed for both draws: with nx = ny = 4, sample 0 is both a top and a
    // left stratum.
    for (int row = 0; row <= last_row; row += nx) {
        SideStratum left = first_of(margin_x), right = last_of(margin_x);
        left.offset = row, left.draw = 1;
        right.offset = row + nx - 1, right.draw = 1;
        strata.push_back(left);
        strata.push_back(right);
    }
    for (const int draw : {1, 2}) {
        const uint64_t slope = draw == 1 ? jitter.slope1 : jitter.slope2;
        std::vector<SideStratum> of_draw;
        for (const SideStratum& s : strata) {
            if (s.draw == draw) {
                of_draw.push_back(s);
            }
        }
        // A group's spare lanes repeat its last stratum: the same test twice.
        for (size_t begin = 0; begin < of_draw.size(); begin += 4) {
            Lanes g;
            g.draw = draw;
            for (size_t lane = 0; lane < 4; lane++) {
                // With nx = 3 the second draw has 6 strata, so its second group holds strata 4, 5,
                // 5, 5.
                const SideStratum& s = of_draw[std::min(begin + lane, of_draw.size() - 1)];
                g.step[lane] = slope * uint64_t(s.offset);
                g.low[lane] = s.low;
                g.high[lane] = s.high;
            }
            groups.push_back(g);
        }
    }
}

void SideStrataTest::clear_flags(int first_sample, int count, uint8_t* flags) const {
    const int samples_per_pixel = nx * ny;
    // Read on each call; the groups are built whatever its value, so it can be cleared after
    // construction.
    if (vectorised) {
        clear_flags_avx2(groups, jitter, first_sample, samples_per_pixel, count, flags);
        return;
    }
    for (int i = 0; i < count; i++) {
        flags[i] = kernels_detail::side_strata_clear(jitter, first_sample + i * samples_per_pixel, nx, ny, margin_x,
                                                     margin_y)
                       ? 1
                       : 0;
    }
}
