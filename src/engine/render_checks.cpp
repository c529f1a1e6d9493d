/*
 * Looks for unusable numbers in images, weight sums and derivative records and words the first one
 * found as a message. Array scans go through first_on_pool, which splits long arrays into chunks,
 * down to a serial scan that dismisses clean blocks of 1024 with a branch-free test and walks item
 * by item only through a block that failed it. The reported index is therefore the smallest one,
 * whichever thread finishes first. check_filter_reach needs just the filter and the sample counts,
 * so it can run before a pass, while the other checks read what passes have written.
 */
#include "engine/render_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/parallel.h"
#include "core/vector.h"

namespace {

// Branch-free, so that it vectorises: the image-sized checks of every call would
// otherwise cost about a nanosecond per float, more than a small scene's rendering. The
// full blocks have a fixed length, which is what lets the compiler's cheapest
// vectorisation (-O2) take the loop: with a variable count it stayed scalar.
template <int64_t Count>
bool fixed_block_has_non_finite(const float* data) {
    uint32_t any = 0;
    for (int64_t i = 0; i < Count; i++) {
        any |= non_finite_bit(data[i]);
    }
    return any != 0;
}

// The variable-length twin of fixed_block_has_non_finite, for the tail of an array that does not
// fill a block.
bool block_has_non_finite(const float* data, int64_t count) {
    uint32_t any = 0;
    for (int64_t i = 0; i < count; i++) {
        any |= non_finite_bit(data[i]);
    }
    return any != 0;
}

}  // namespace

namespace {

// Index relative to `data`, or -1, also when count is 0. The block test says only that something
// is wrong, so the inner loop then finds where.
int64_t first_non_finite_serial(const float* data, int64_t count) {
    constexpr int64_t block = 1024;
    for (int64_t begin = 0; begin < count; begin += block) {
        const int64_t end = std::min(count, begin + block);
        if (end - begin == block ? !fixed_block_has_non_finite<block>(data + begin)
                                 : !block_has_non_finite(data + begin, end - begin)) {
            continue;
        }
        for (int64_t i = begin; i < end; i++) {
            if (!std::isfinite(data[i])) {
                return i;
            }
        }
    }
    return -1;
}

// 1 when a pixel's weight sum is not positive or not finite, or its radius derivative
// (when formed) is not finite; branch-free like non_finite_bit.
inline uint32_t bad_weight_bit(float w, float d_w) {
    // Written as !(w > 0) rather than w <= 0 so that a NaN, for which both comparisons are false,
    // counts as bad.
    return uint32_t(!(w > 0.f)) | non_finite_bit(w) | non_finite_bit(d_w);
}

// Whether a whole block of pixels holds one whose weight check fails; the fixed length and
// the derivative's presence known at compile time let the loop vectorise.
template <int64_t Count, bool kWithDerivative>
bool fixed_block_has_bad_weight(const float* weights, const float* d_weights) {
    uint32_t any = 0;
    for (int64_t i = 0; i < Count; i++) {
        // Without a derivative a constant 0 stands in, which passes the test, and the null
        // d_weights is not read.
        any |= bad_weight_bit(weights[i], kWithDerivative ? d_weights[i] : 0.f);
    }
    return any != 0;
}

// The first pixel of [0, count) whose weight check fails, or -1; d_weights may be null.
int64_t first_bad_weight_serial(const float* weights, const float* d_weights, int64_t count) {
    constexpr int64_t block = 1024;
    for (int64_t begin = 0; begin < count; begin += block) {
        const int64_t n = std::min(count - begin, block);
        // The short last block is searched directly.
        if (n == block && (d_weights != nullptr
                               ? !fixed_block_has_bad_weight<block, true>(weights + begin, d_weights + begin)
                               : !fixed_block_has_bad_weight<block, false>(weights + begin, nullptr))) {
            continue;
        }
        for (int64_t i = begin; i < begin + n; i++) {
            // The same predicate as the block test, so a block that failed there is certain to
            // yield an index here.
            if (bad_weight_bit(weights[i], d_weights != nullptr ? d_weights[i] : 0.f) != 0) {
                return i;
            }
        }
    }
    return -1;
}

// The smallest index first_in(begin, end) finds in [0, count) (or -1), with the range cut
// into chunks scanned on the pool: a 512 x 512 RGBA image is a million floats per check,
// several checks per call, which cost a single thread about as much as rendering a small
// scene.
template <typename FirstIn>
int64_t first_on_pool(int64_t count, FirstIn&& first_in) {
    // A chunk is 65536 items, or 64 whole blocks of the serial scans, so only the last chunk can
    // have a short block.
    constexpr int64_t chunk = int64_t(1) << 16;
    const int64_t chunks = (count + chunk - 1) / chunk;
    // Up to 3 chunks (196608 items) stay on the calling thread. An empty range gives 0 chunks and
    // also ends here, with first_in(0, 0).
    if (chunks < 4) {
        return first_in(0, count);
    }
    // One slot per chunk: tasks write to different elements, so they need no lock or atomic.
    std::vector<int64_t> first(size_t(chunks), -1);
    parallel_for_host(
        [&](int64_t c) {
            const int64_t begin = c * chunk;
            first[size_t(c)] = first_in(begin, std::min(count, begin + chunk));
        },
        chunks, 1);
    // Slots are read in chunk order, not in order of completion, so the first hit is the smallest
    // index overall. With hits in chunks 2 and 5, the one in chunk 2 is returned.
    for (const int64_t i : first) {
        if (i >= 0) {
            return i;
        }
    }
    return -1;
}

}  // namespace

int64_t first_non_finite(const float* data, int64_t count) {
    return first_on_pool(count, [data](int64_t begin, int64_t end) {
        // The serial scan counts from the pointer it is given, so begin is added back, but not to
        // the -1 that means nothing was found.
        const int64_t i = first_non_finite_serial(data + begin, end - begin);
        return i < 0 ? int64_t(-1) : begin + i;
    });
}

bool has_non_finite(const float* data, int64_t count) { return first_non_finite_serial(data, count) >= 0; }

std::string format_number(double v) {
    // %g prints at most 6 significant digits, so even a negative number with a three-digit
    // exponent, such as -1.23457e-308, fits with room to spare.
    char text[32];
    std::snprintf(text, sizeof(text), "%g", v);
    return text;
}

namespace {

bool all_finite(const float* data, int64_t count) { return first_non_finite(data, count) < 0; }
bool all_finite(const Vector2f& v) { return isfinite(v); }
bool all_finite(const Vector4f& v) { return isfinite(v); }
bool all_finite(const Matrix3x3f& m) { return isfinite(m); }

// a and b are the gradient's two geometric vectors, passed separately because their fields differ
// by type. Colours take 4 floats per stop, offsets one.
template <typename Gradient>
bool gradient_finite(const Gradient& g, const Vector2f& a, const Vector2f& b) {
    return all_finite(a) && all_finite(b) && all_finite(g.stop_offsets, g.num_stops) &&
           all_finite(g.stop_colors, 4 * int64_t(g.num_stops));
}

// The type decides what the untyped pointer is cast to, so the two must belong together. A null
// paint has nothing to check and passes.
bool paint_derivative_finite(ColorType type, const void* paint) {
    if (paint == nullptr) {
        return true;
    }
    switch (type) {
        case ColorType::Constant:
            return all_finite(static_cast<const Constant*>(paint)->color);
        case ColorType::LinearGradient: {
            const auto& g = *static_cast<const LinearGradient*>(paint);
            return gradient_finite(g, g.begin, g.end);
        }
        case ColorType::RadialGradient: {
            const auto& g = *static_cast<const RadialGradient*>(paint);
            return gradient_finite(g, g.center, g.radius);
        }
        default:
            return true;  // no such record in a scene
    }
}

// d_shape.ptr must point to a record of the kind d_shape.type names. The stroke width is common to
// the kinds, so it is tested before the cast.
bool shape_derivative_finite(const Shape& d_shape) {
    if (!std::isfinite(d_shape.stroke_width)) {
        return false;
    }
    switch (d_shape.type) {
        case ShapeType::Circle: {
            const auto& c = *static_cast<const Circle*>(d_shape.ptr);
            return std::isfinite(c.radius) && all_finite(c.center);
        }
        case ShapeType::Ellipse: {
            const auto& e = *static_cast<const Ellipse*>(d_shape.ptr);
            return all_finite(e.radius) && all_finite(e.center);
        }
        case ShapeType::Rect: {
            const auto& r = *static_cast<const Rect*>(d_shape.ptr);
            return all_finite(r.p_min) && all_finite(r.p_max);
        }
        case ShapeType::Path: {
            const auto& p = *static_cast<const Path*>(d_shape.ptr);
            // Points are x, y pairs, hence 2 floats each; thickness has one float per point and
            // may be absent.
            return all_finite(p.points, 2 * int64_t(p.num_points)) &&
                   (p.thickness == nullptr || all_finite(p.thickness, p.num_points));
        }
    }
    return true;
}

}  // namespace

// num_samples must be at least 1. With 2 samples the result is 0.5 jittered and 0.25 prefiltered;
// with 3 it is 1/6 jittered and 0 prefiltered, as the middle stratum's centre is the pixel's
// centre.
double nearest_sample_reach(int num_samples, bool use_prefiltering) {
    const double n = num_samples;
    const bool odd = num_samples % 2 == 1;
    if (use_prefiltering) {
        return odd ? 0.0 : 1.0 / (2.0 * n);
    }
    return odd ? 1.0 / (2.0 * n) : 1.0 / n;
}

std::string check_filter_reach(const Filter& filter, int num_samples_x, int num_samples_y, bool use_prefiltering) {
    // The weight at the sample itself is the largest any pixel gets, for every type.
    const float peak = compute_filter_weight(filter, 0.f, 0.f);
    if (!std::isfinite(peak)) {
        return "the filter radius " + format_number(filter.radius) +
               " is too small: its filter weights overflow single precision";
    }
    if (!(peak > 0)) {
        return "the filter radius " + format_number(filter.radius) +
               " is too large: its filter weights underflow to 0 in single precision";
    }
    const double reach_x = nearest_sample_reach(num_samples_x, use_prefiltering);
    const double reach_y = nearest_sample_reach(num_samples_y, use_prefiltering);
    // The axis with fewer samples usually decides, though parity matters too: jittered, 3 samples
    // reach 1/6 but 4 reach 1/4.
    const double reach = std::max(reach_x, reach_y);
    // The box's support is closed and its weight constant, so a sample exactly at the reach
    // still counts; the other filters fall to 0 at the edge of their support.
    const bool closed = filter.type == FilterType::Box;
    const double r = filter.radius;
    // With one jittered sample the reach is 0.5: a box of radius 0.5 passes and a tent of 0.5 is
    // refused. When the reach is 0, a sample sits on the centre itself and the peak test above has
    // already shown its weight to be positive, so the radius is not compared.
    if (closed ? r < reach : r <= reach && reach > 0) {
        return "the filter radius " + format_number(r) + " is too small for " + std::to_string(num_samples_x) +
               " x " + std::to_string(num_samples_y) + (use_prefiltering ? " prefiltered" : " jittered") +
               " samples per pixel: a pixel's nearest sample may lie up to " + format_number(reach) +
               " pixels from its centre (in " + (reach_x >= reach_y ? "x" : "y") +
               "), so some pixels could get no filter weight (use a radius " + (closed ? "of at least " : "above ") +
               format_number(reach) + " or more samples)";
    }
    return {};
}

std::string check_weight_image(const Filter& filter, const float* weight_image, const float* d_weight_image,
                               int width, int height) {
    // Widened before multiplying, so that a large image does not overflow int.
    const int64_t num_pixels = int64_t(width) * height;
    const int64_t q = first_on_pool(num_pixels, [&](int64_t begin, int64_t end) {
        const int64_t i = first_bad_weight_serial(weight_image + begin,
                                                  d_weight_image != nullptr ? d_weight_image + begin : nullptr,
                                                  end - begin);
        return i < 0 ? int64_t(-1) : begin + i;
    });
    if (q >= 0) {
        const float w = weight_image[q];
        // Pixels are stored row by row: with width 512, q = 1030 is pixel (6, 2).
        const std::string where = "pixel (" + std::to_string(q % width) + ", " + std::to_string(q / width) + ")";
        const std::string radius = "the filter radius " + format_number(filter.radius);
        if (!(w > 0)) {
            return radius + " leaves " + where + " with no filter weight: no sample reaches it with a positive " +
                   "weight (use a larger radius or more samples)";
        }
        if (!std::isfinite(w)) {
            return radius + " gives " + where + " a filter weight sum that overflows single precision";
        }
        // Reached by elimination: the sum is positive and finite, so it was the derivative that
        // failed the scan.
        return radius + " gives " + where +
               " a radius derivative of its filter weights that overflows single precision";
    }
    return {};
}

// count is in items, not floats. With 4 floats per item, a bad float at index 10 is reported as
// element 2 (float 10).
std::string find_non_finite(const float* data, int64_t count, int floats_per_item, const char* name) {
    if (data == nullptr) {
        return {};
    }
    const int64_t i = first_non_finite(data, count * floats_per_item);
    if (i < 0) {
        return {};
    }
    return std::string(name) + " holds a non-finite value at element " + std::to_string(i / floats_per_item) +
           " (float " + std::to_string(i) + ")";
}

std::string check_output_finite(const float* data, int64_t count, int floats_per_item, const char* name) {
    const std::string problem = find_non_finite(data, count, floats_per_item, name);
    if (problem.empty()) {
        return {};
    }
    return problem + " after the call: the result overflowed single precision (extreme scene values or "
                     "derivative images?)";
}

// Stops at the first problem, going through shapes, groups, opacity layers and then the filter, so
// one message may stand for several bad records. The derivative arrays must hold as many entries
// as the scene's counts say.
std::string check_scene_derivatives_finite(const Scene& scene) {
    const std::string tail = " became non-finite: it overflowed single precision (extreme scene values or "
                             "derivative images?)";
    for (int i = 0; i < scene.num_shapes; i++) {
        if (!shape_derivative_finite(scene.d_shapes[i])) {
            return "the derivative of shape " + std::to_string(i) + tail;
        }
    }
    for (int g = 0; g < scene.num_shape_groups; g++) {
        const ShapeGroup& d_group = scene.d_shape_groups[g];
        if (!all_finite(d_group.shape_to_canvas) || !all_finite(d_group.canvas_to_shape)) {
            return "the transform derivative of shape group " + std::to_string(g) + tail;
        }
        if (!paint_derivative_finite(d_group.fill_color_type, d_group.fill_color)) {
            return "the fill paint derivative of shape group " + std::to_string(g) + tail;
        }
        if (!paint_derivative_finite(d_group.stroke_color_type, d_group.stroke_color)) {
            return "the stroke paint derivative of shape group " + std::to_string(g) + tail;
        }
    }
    for (int l = 0; l < scene.num_opacity_layers; l++) {
        if (!std::isfinite(scene.d_opacity_layers[l].opacity)) {
            return "the opacity derivative of opacity layer " + std::to_string(l) + tail;
        }
    }
    // Unlike the arrays above, the filter's derivative record may be absent.
    if (scene.d_filter != nullptr && !std::isfinite(scene.d_filter->radius)) {
        return "the filter radius derivative" + tail;
    }
    return {};
}
