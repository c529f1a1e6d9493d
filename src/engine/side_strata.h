#pragma once
// Whether the side strata of a run of pixels keep their samples off the pixels' sides,
// by the jitter's raw bits (kernels.h side_strata_clear, which this reproduces pixel for
// pixel). The weight pass asks it of every pixel: under a box of radius 1/2 nearly every
// pixel's answer is yes, and the draws of its 2 (nx + ny) side strata were most of the
// pass. A draw depends only on its index, and both generator states are affine in the
// index, so one pixel's states are the previous pixel's plus a constant: with AVX2 four
// draws run side by side, each a few shifts of its state (no multiplication), and a run
// of pixels costs a third of the draws one at a time. The same bits either way (integer
// arithmetic only); without AVX2 the pixels take side_strata_clear one at a time.
#include <cstdint>
#include <vector>

#include "engine/sample_jitter.h"

class SideStrataTest {
public:
    SideStrataTest(const SampleJitter& jitter, int nx, int ny, uint32_t margin_x, uint32_t margin_y);

    // flags[i] = 1 when the side strata of the pixel whose first sample is
    // first_sample + i nx ny are clear (side_strata_clear), else 0, for i in [0, count).
    void clear_flags(int first_sample, int count, uint8_t* flags) const;

    // Whether the AVX2 form runs (set when the machine has it); tests clear it to compare
    // the two forms.
    bool vectorised = false;

    // Four lanes per group, all lanes of a group of one draw: each lane's state offset from
    // its pixel's first sample (the draw's slope times the sample's place in the pixel), the
    // least jitter bits it may have and the most (signed, so that a margin past 2^23 leaves
    // no bits at all).
    struct Lanes {
        int draw;  // 1 or 2
        uint64_t step[4];
        int64_t low[4];
        int64_t high[4];
    };

private:
    SampleJitter jitter;
    int nx, ny;
    uint32_t margin_x, margin_y;
    std::vector<Lanes> groups;
};
