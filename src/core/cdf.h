#pragma once
// Discrete sampling from a table of cumulative probabilities.
#include "core/invariant.h"
#include "core/vector.h"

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
        if (idx > 0) {
            *updated_u = (u - cdf[idx - 1]) / (cdf[idx] - cdf[idx - 1]);
        } else {
            *updated_u = u / cdf[0];
        }
    }
    return idx;
}
