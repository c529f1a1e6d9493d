#pragma once
// Discrete sampling from a table of cumulative probabilities.
#include <cstdint>
#include <vector>

#include "core/invariant.h"
#include "core/vector.h"

namespace cdf_detail {

// u rescaled to entry idx's interval (see `sample`).
inline float rescale_in_entry(const float* cdf, int idx, float u) {
    return idx > 0 ? (u - cdf[idx - 1]) / (cdf[idx] - cdf[idx - 1]) : u / cdf[0];
}

}  // namespace cdf_detail

// Index of the table entry that u falls into: the smallest i < num_entries - 1
// with u < cdf[i], else num_entries - 1. An entry equal to u does not stop the
// search, so a zero-probability entry is never chosen unless it is the last. The
// last entry is never compared: a table whose final value falls a little short of
// 1 still sends every u in [0, 1) somewhere.
//
// If updated_u is given it receives u rescaled to the chosen entry's interval, so
// the caller can reuse it as a fresh uniform number. The division is unguarded: a
// zero-width last entry yields inf or NaN there.
inline int sample(const float* cdf, int num_entries, float u, float* updated_u = nullptr) {
    PELMORA_ASSERT(num_entries >= 1);
    int first = 0;
    int len = num_entries - 1;
    while (len > 0) {
        int half = len >> 1;
        int mid = first + half;
        PELMORA_ASSERT(mid >= 0 && mid < num_entries);
        if (cdf[mid] > u) {
            len = half;
        } else {
            first = mid + 1;
            len = len - half - 1;
        }
    }
    int idx = min(first, num_entries - 1);
    if (updated_u != nullptr) {
        *updated_u = cdf_detail::rescale_in_entry(cdf, idx, u);
    }
    return idx;
}

// A lookup table that answers `sample` on one cdf table with a short forward scan
// instead of a binary search, whose every step was a branch on a random number.
// [0, 1) is cut into a power of two of equal buckets; a bucket's entry is where
// `sample` stands for the bucket's lower end, b / buckets, which is exact in float (as
// is b = floor(u * buckets)), so every u of the bucket is answered at or after it.
// `sample` is a binary search, which agrees with a forward scan only on a table that
// does not decrease: on any other table (or one holding NaN) the guide is left empty
// and `sample` answers. So does it for u outside [0, 1).
class CdfGuide {
public:
    CdfGuide() = default;

    void build(const float* cdf, int num_entries) {
        cdf_ = cdf;
        num_entries_ = num_entries;
        first_entry_.clear();
        if (num_entries < 1) {
            return;
        }
        // (NaN fails the comparison too; a single compared entry is any table's order.)
        for (int i = 0; i + 1 < num_entries - 1; i++) {
            if (!(cdf[i] <= cdf[i + 1])) {
                return;
            }
        }
        int buckets = 1;
        while (buckets < num_entries && buckets < kMaxBuckets) {
            buckets *= 2;
        }
        bucket_scale_ = float(buckets);
        first_entry_.resize(size_t(buckets));
        int i = 0;
        for (int b = 0; b < buckets; b++) {
            const float lower = float(b) / bucket_scale_;
            while (i < num_entries - 1 && !(cdf[i] > lower)) {
                i++;
            }
            first_entry_[size_t(b)] = i;
        }
    }

    // Exactly sample(cdf, num_entries, u, updated_u) for the table it was built on.
    int sample(float u, float* updated_u = nullptr) const {
        if (first_entry_.empty() || !(u >= 0.f && u < 1.f)) {
            return ::sample(cdf_, num_entries_, u, updated_u);
        }
        int idx = first_entry_[size_t(u * bucket_scale_)];
        while (idx < num_entries_ - 1 && !(cdf_[idx] > u)) {
            idx++;
        }
        if (updated_u != nullptr) {
            *updated_u = cdf_detail::rescale_in_entry(cdf_, idx, u);
        }
        return idx;
    }

private:
    // 4 MB at most: beyond a million entries the scans grow instead.
    static constexpr int kMaxBuckets = 1 << 20;
    const float* cdf_ = nullptr;
    int num_entries_ = 0;
    float bucket_scale_ = 1.f;
    std::vector<int> first_entry_;
};
