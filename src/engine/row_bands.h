#pragma once
// The deterministic schedule of the image passes. A sample writes the pixels of its
// filter footprint, up to `ceil(radius)` rows above and below its own. The image is cut
// into bands of at least twice that many rows; every second band is run in a first
// phase and the others in a second, so that no two bands of one phase write the same
// pixel. Consecutive bands of a phase form a fixed number of blocks, each run serially
// by one thread in sample order, with its own derivative lane (core/accumulation.h):
// block j of the first phase and block j of the second share lane j, one after the
// other. Every pixel and every lane therefore receives its additions in an order fixed
// by the image size and the filter alone, and the blocks may write without atomics.
//
// Sample indices follow the image passes' order (kernels.h): a pixel's samples are
// consecutive and pixels go row by row, so a band of rows is one contiguous range.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/accumulation.h"
#include "core/parallel.h"

struct RowBands {
    int height = 0;
    int band_rows = 1;
    int num_bands = 0;
    int blocks_per_phase = 1;
    int64_t samples_per_row = 0;
};

// Blocks per phase, and so lanes of a backward pass: about two per thread of a 15-core
// machine, so that a slow block at the end of a phase leaves few threads idle, while the
// lanes of a scene of a few hundred paths stay in the low megabytes. (Not tuned: on the
// benchmark the deterministic passes cost the same CPU time as the atomic ones they
// replaced, within the noise of a loaded machine.)
constexpr int kBlocksPerPhase = 32;

inline RowBands make_row_bands(int width, int height, int samples_per_pixel, float filter_radius,
                               int max_blocks_per_phase) {
    RowBands b;
    b.height = height;
    // Rows a sample reaches beyond its own, as for_each_footprint_pixel walks them.
    const float r = std::ceil(std::max(filter_radius, 0.f));
    const int reach = r >= float(height) ? height : int(r);
    b.band_rows = std::max(1, 2 * reach);
    b.num_bands = (height + b.band_rows - 1) / b.band_rows;
    b.blocks_per_phase = std::max(1, std::min(max_blocks_per_phase, (b.num_bands + 1) / 2));
    b.samples_per_row = int64_t(width) * samples_per_pixel;
    return b;
}

// Runs body(sample_begin, sample_end) for every band, one phase after the other, with
// the lane of the band's block installed (lanes may be null: no derivatives).
template <typename F>
inline void run_row_bands(const RowBands& b, const DerivativeLanes* lanes, F&& body) {
    PELMORA_ASSERT(lanes == nullptr || lanes->size() >= b.blocks_per_phase);
    for (int phase = 0; phase < 2; phase++) {
        const int bands_in_phase = (b.num_bands - phase + 1) / 2;
        if (bands_in_phase <= 0) {
            continue;
        }
        parallel_for_host(
            [&](int64_t block) {
                AccumulationScope scope(
                    AccumulationMode{lanes != nullptr ? lanes->lane(int(block)) : nullptr, /*exclusive=*/true});
                const int m_begin = int(block * bands_in_phase / b.blocks_per_phase);
                const int m_end = int((block + 1) * bands_in_phase / b.blocks_per_phase);
                for (int m = m_begin; m < m_end; m++) {
                    const int band = 2 * m + phase;
                    const int row_begin = band * b.band_rows;
                    const int row_end = std::min(b.height, row_begin + b.band_rows);
                    body(int64_t(row_begin) * b.samples_per_row, int64_t(row_end) * b.samples_per_row);
                }
            },
            b.blocks_per_phase, 1);
    }
}

// Additions a block of rows makes to pixels outside its rows, made once every block has
// run, block after block (so in an order fixed by the image size alone).
struct RowSpill {
    int width = 1;
    int row_begin = 0;  // the block's rows
    int row_end = 0;
    std::vector<std::pair<float*, float>> adds;

    bool holds(int pixel) const {
        const int row = pixel / width;
        return row >= row_begin && row < row_end;
    }
    // Adds v to the float `target` of pixel q now when the block holds q, else later.
    void add(int q, float& target, float v) {
        if (holds(q)) {
            target += v;
        } else {
            keep(&target, v);
        }
    }
    // Out of line, so that the pixel passes' splats around add() stay small enough to be
    // inlined into their sample loops.
    void keep(float* target, float v);
};

// Whether run_spilling_rows suits a pass whose samples reach pixels within `filter_radius`
// of them: up to 1/2, a sample reaches a neighbour only from their common side, so the
// additions left for later are few.
inline bool rows_spill_rarely(float filter_radius) { return filter_radius <= 0.5f; }

// The blocks of run_spilling_rows one at a time, for a caller that runs them within a loop
// of its own: run_block(b, body) once for every b in [0, num_blocks()), from any threads,
// then apply_spills() once.
class SpillingRows {
public:
    SpillingRows(int width, int height, int64_t samples_per_row, int rows_per_block)
        : width(width), height(height), samples_per_row(samples_per_row), rows_per_block(rows_per_block),
          spills(size_t(std::max((height + rows_per_block - 1) / rows_per_block, 0))) {}

    int num_blocks() const { return int(spills.size()); }

    template <typename F>
    void run_block(int64_t block, F&& body) {
        AccumulationScope scope(AccumulationMode{nullptr, /*exclusive=*/true});
        RowSpill& spill = spills[size_t(block)];
        spill.width = width;
        spill.row_begin = int(block) * rows_per_block;
        spill.row_end = std::min(height, spill.row_begin + rows_per_block);
        body(int64_t(spill.row_begin) * samples_per_row, int64_t(spill.row_end) * samples_per_row, spill);
    }

    // The spilled additions, block after block.
    void apply_spills() const {
        for (const RowSpill& spill : spills) {
            for (const std::pair<float*, float>& a : spill.adds) {
                *a.first += a.second;
            }
        }
    }

    // Whether every float the spilled additions went to is finite (after apply_spills).
    bool spilled_targets_finite() const {
        for (const RowSpill& spill : spills) {
            for (const std::pair<float*, float>& a : spill.adds) {
                if (!std::isfinite(*a.first)) {
                    return false;
                }
            }
        }
        return true;
    }

private:
    int width, height;
    int64_t samples_per_row;
    int rows_per_block;
    std::vector<RowSpill> spills;
};

// Runs body(sample_begin, sample_end, spill) for every block of `rows_per_block` rows in
// one phase, each block serially by one thread with exclusive writes to its own rows, then
// makes the spilled additions. Without the two phases of run_row_bands (whose second waits
// for the slowest band of the first) and with single rows as blocks, the threads stay busy
// to the end of the pass.
template <typename F>
inline void run_spilling_rows(int width, int height, int64_t samples_per_row, int rows_per_block, F&& body) {
    SpillingRows rows(width, height, samples_per_row, rows_per_block);
    parallel_for_host([&](int64_t block) { rows.run_block(block, body); }, rows.num_blocks(), 1);
    rows.apply_spills();
}

// The same for work without a pixel layout (evaluation positions): `count` indices in
// fixed consecutive blocks, one lane each. Targets outside the lanes are not exclusive.
template <typename F>
inline void run_index_blocks(int64_t count, int num_blocks, const DerivativeLanes* lanes, F&& body) {
    PELMORA_ASSERT(lanes == nullptr || lanes->size() >= num_blocks);
    parallel_for_host(
        [&](int64_t block) {
            AccumulationScope scope(
                AccumulationMode{lanes != nullptr ? lanes->lane(int(block)) : nullptr, /*exclusive=*/false});
            body(block * count / num_blocks, (block + 1) * count / num_blocks);
        },
        num_blocks, 1);
}
