#pragma once
// Checks of render() that go beyond single arguments: whether the filter can give every
// pixel a weight with the requested samples, whether the weight pass did, and whether
// the outputs of a call are finite. Each returns an empty string when all is well and
// otherwise the reason, which render() raises as its runtime error.
//
// Filter reach. A pixel's value is a weight-normalised sum of the samples its filter
// reaches; a pixel that no sample reaches with a positive weight has no value at all (it
// used to come back transparent black). Samples are stratified: with n strata per pixel
// along an axis, the stratum nearest to the pixel centre spans, in offset from the
// centre, [-1/(2n), 1/(2n)) for odd n and [0, 1/n) (or its mirror) for even n, and a
// jittered sample may lie anywhere in it. So a jittered sample is within 1/(2n) (odd n)
// or 1/n (even n) of every pixel centre only when those bounds are reached; below them
// holes appear at random, a different set for every seed (measured on a 64 x 64 opaque
// fill, box filter: 1 sample and radius 0.45, about 800 empty pixels; 3 x 3 samples and
// 0.16, about 330; 4 x 4 and 0.2, about 60). Prefiltered samples sit at the stratum
// centres, at offset 0 (odd n) or 1/(2n) (even n). A radius below the reach is refused
// before any work, so that whether a call works does not depend on its seed; so is a
// radius equal to it for the filters whose weight vanishes at the edge of the support
// (all but the box: a tent of radius 0.5 with one sample left a pixel empty whenever its
// jitter was exactly 0, about 2 in 10^7 pixels). The weight pass is then checked pixel by
// pixel for what rounding can still do near the reach and for weights that single
// precision cannot hold.
#include <cstdint>
#include <cstring>
#include <string>

#include "scene/scene.h"
#include "shading/filter.h"

// 1 when v is not finite (its exponent bits all set), else 0; branch-free, so that the
// loops that OR it over whole images vectorise.
inline uint32_t non_finite_bit(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    return uint32_t((bits & 0x7f800000u) == 0x7f800000u);
}

// Index of the first non-finite float in [data, data + count), or -1.
int64_t first_non_finite(const float* data, int64_t count);

// Whether [data, data + count) holds a non-finite float, scanned on the calling thread
// (for a task that checks the rows it is about to read or has just written).
bool has_non_finite(const float* data, int64_t count);

// %g formatting, for the numbers quoted in messages.
std::string format_number(double v);

// The largest offset, in pixels along one axis, at which a pixel's nearest sample may lie
// from its centre with n strata per pixel (see the file comment).
double nearest_sample_reach(int num_samples, bool use_prefiltering);

// Refuses a radius too small for the sample spacing, and one whose weights do not fit
// single precision (underflow to 0 for huge radii, overflow for tiny ones).
std::string check_filter_reach(const Filter& filter, int num_samples_x, int num_samples_y, bool use_prefiltering);

// After the weight pass: every pixel's weight sum must be positive and finite, and so must
// be the radius derivative of that sum when it was formed (d_weight_image not null).
std::string check_weight_image(const Filter& filter, const float* weight_image, const float* d_weight_image,
                               int width, int height);

// "<name> holds a non-finite value at element e (float i)" for the first non-finite float
// of an array of `count` items, or empty (also for a null array). `floats_per_item` is 4
// for RGBA images, 2 for the translation derivative, 1 otherwise.
std::string find_non_finite(const float* data, int64_t count, int floats_per_item, const char* name);

// After the passes: find_non_finite on an output array, with the likely cause.
std::string check_output_finite(const float* data, int64_t count, int floats_per_item, const char* name);

// After the passes: the first non-finite value in the scene's derivative records, named by
// shape, group or filter.
std::string check_scene_derivatives_finite(const Scene& scene);
