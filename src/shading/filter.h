#pragma once
// Reconstruction filter records and the filter arithmetic shared by the pixel and
// edge kernels: the weight of a pixel centre at offset (dx, dy) from a sample, its
// derivative with respect to the radius, the footprint walk and gather_d_color, the
// transpose of the render pass's splat.
//
// Precision: Tent and Hann use double for the steps noted below (the single-precision
// forms lose the last bits of weights near the support's edge); everything else is float.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/invariant.h"
#include "core/atomic.h"
#include "core/vector.h"

enum class FilterType : int32_t { Box = 0, Tent = 1, RadialParabolic = 2, Hann = 3 };

struct Filter {
    FilterType type;
    float radius;
};

// Derivative of the filter radius, accumulated by the backward pass.
struct DFilter {
    float radius;
};

// Weight of a pixel whose centre lies at (dx, dy) pixels from the sample. The support
// is the closed square |dx|, |dy| <= radius. Box, Tent and Hann integrate to 1 over it,
// RadialParabolic to 16/9 * (4r/3)^2 = 256 r^2 / 81. The image is normalised by the
// weight sums, so only the radius derivative sees that scale.
inline float compute_filter_weight(const Filter& filter, float dx, float dy) {
    const float r = filter.radius;
    if (std::fabs(dx) > r || std::fabs(dy) > r) {
        return 0.f;
    }
    switch (filter.type) {
        case FilterType::Box:
            return 1.f / square(2.f * r);
        case FilterType::Tent: {
            const float r4 = (r * r) * (r * r);
            const double fx = double(r) - std::fabs(double(dx));
            const double fy = double(r) - std::fabs(double(dy));
            return float(fx * fy / double(r4));
        }
        case FilterType::RadialParabolic:
            return (1.f - square(dx / r)) * (4.f / 3.f) * (4.f / 3.f) * (1.f - square(dy / r));
        default:
            PELMORA_ASSERT(filter.type == FilterType::Hann);
            {
                const float two_pi = 6.2831855f;
                const float ax = (dx / (2.f * r) + 0.5f) * two_pi;
                const float ay = (dy / (2.f * r) + 0.5f) * two_pi;
                const double fx = 0.5 * (1.0 - std::cos(double(ax)));
                const double fy = 0.5 * (1.0 - std::cos(double(ay)));
                return float(fx * fy / double(r * r));
            }
    }
}

// d_return * d(weight)/d(radius) at (dx, dy). The motion of the support's edge is not
// differentiated: outside the closed support the result is 0. Kernels that sum many
// terms locally use this directly and add the total once.
inline float filter_weight_radius_derivative(const Filter& filter, float dx, float dy, float d_return) {
    const float r = filter.radius;
    if (std::fabs(dx) > r || std::fabs(dy) > r) {
        return 0.f;
    }
    switch (filter.type) {
        case FilterType::Box:
            // w = (2r)^-2, dw/dr = -2 * 2 * (2r)^-3
            return d_return * (-2.f) * 2.f / cubic(2.f * r);
        case FilterType::Tent: {
            // w = fx fy / r^4 with fx = r - |dx|, fy = r - |dy|
            const double d = d_return;
            const double fx = double(r) - std::fabs(double(dx));
            const double fy = double(r) - std::fabs(double(dy));
            const double rd = r;
            const double norm = 1.0 / (rd * rd * rd * rd);
            const double amount = d * fy * norm + d * fx * norm - 4.0 * d * fx * fy / (rd * rd * rd * rd * rd);
            return float(amount);
        }
        case FilterType::RadialParabolic: {
            // w = 16/9 (1 - dx^2/r^2)(1 - dy^2/r^2); d/dr (1 - dx^2/r^2) = 2 dx^2 / r^3
            const float ax = 1.f - square(dx / r);
            const float ay = 1.f - square(dy / r);
            const float r3 = cubic(r);
            return d_return * (4.f / 3.f) * (4.f / 3.f) * (2.f * dx * dx / r3 * ay + ax * 2.f * dy * dy / r3);
        }
        default:
            PELMORA_ASSERT(filter.type == FilterType::Hann);
            {
                // w = fx fy / r^2, fx = (1 - cos(2 pi ndx)) / 2, ndx = dx / (2r) + 1/2
                const double two_pi = double(6.2831855f);
                const float ndx = dx / (2.f * r) + 0.5f;
                const float ndy = dy / (2.f * r) + 0.5f;
                const double sx = std::sin(two_pi * ndx), cx = std::cos(two_pi * ndx);
                const double sy = std::sin(two_pi * ndy), cy = std::cos(two_pi * ndy);
                const double fx = 0.5 * (1.0 - cx);
                const double fy = 0.5 * (1.0 - cy);
                const double norm = 1.0 / double(r * r);
                const double d = d_return;
                const double d_fx = d * fy * norm;
                const double d_fy = d * fx * norm;
                const double d_norm = d * fx * fy;
                const double d_ndx = d_fx * 0.5 * sx * two_pi;
                const double d_ndy = d_fy * 0.5 * sy * two_pi;
                // d ndx / dr = -dx / (2 r^2) = -2 dx / (2r)^2
                const float dndx_dr = -2.f * dx / square(2.f * r);
                const float dndy_dr = -2.f * dy / square(2.f * r);
                const double amount =
                    d_ndx * double(dndx_dr) + d_ndy * double(dndy_dr) + d_norm * (-2.0 / (double(r) * r * r));
                return float(amount);
            }
    }
}

// Adds d_return * d(weight)/d(radius) at (dx, dy) to d_filter->radius (atomically: every
// worker may add at once); nothing outside the closed support.
inline void d_compute_filter_weight(const Filter& filter, float dx, float dy, float d_return,
                                    DFilter* d_filter) {
    if (std::fabs(dx) > filter.radius || std::fabs(dy) > filter.radius) {
        return;
    }
    atomic_add(d_filter->radius, filter_weight_radius_derivative(filter, dx, dy, d_return));
}

// Visits the pixels a sample at pixel position `pt` reaches, taking (x0, y0) as its
// pixel: the (2 ceil(r) + 1)^2 block around it clipped to the image, rows outside,
// columns inside, calling f(q, xc, yc) with q = yy * width + xx and the offset
// (xc, yc) of the pixel centre from the sample. The block is clipped before the loop,
// which visits the same pixels in the same order as testing every offset, but stays
// bounded (and free of integer overflow) for a radius far larger than the image.
template <typename F>
inline void for_each_footprint_pixel(float radius, int width, int height, int x0, int y0,
                                     const Vector2f& pt, F&& f) {
    const float ceil_r = std::ceil(radius);
    const int64_t limit = int64_t(width) + int64_t(height) + 1;
    const int64_t ri = ceil_r >= float(limit) ? limit : int64_t(ceil_r);
    const int64_t y_begin = std::max<int64_t>(int64_t(y0) - ri, 0);
    const int64_t y_end = std::min<int64_t>(int64_t(y0) + ri, int64_t(height) - 1);
    const int64_t x_begin = std::max<int64_t>(int64_t(x0) - ri, 0);
    const int64_t x_end = std::min<int64_t>(int64_t(x0) + ri, int64_t(width) - 1);
    for (int64_t yy = y_begin; yy <= y_end; yy++) {
        for (int64_t xx = x_begin; xx <= x_end; xx++) {
            const float xc = float(xx) + 0.5f - pt.x;
            const float yc = float(yy) + 0.5f - pt.y;
            f(int(yy * width + xx), xc, yc);
        }
    }
}

// The pixels of that block where the filter weight can be nonzero (|xc| <= r and
// |yc| <= r, as compute_filter_weight tests them), in the same order: for passes that
// use only the weights, which skip zero weights anyway. Under a box of radius 0.5 that
// is one pixel of nine. The block is first cut to the support widened by 1e-2 against
// the rounding of the offsets, then every offset is tested as the weight does.
template <typename F>
inline void for_each_support_pixel(float radius, int width, int height, int x0, int y0, const Vector2f& pt,
                                   F&& f) {
    const float ceil_r = std::ceil(radius);
    const int64_t limit = int64_t(width) + int64_t(height) + 1;
    const int64_t ri = ceil_r >= float(limit) ? limit : int64_t(ceil_r);
    const auto cut = [&](int64_t begin, int64_t end, float centre, int64_t& out_begin, int64_t& out_end) {
        const double lo = std::ceil(double(centre) - 0.5 - double(radius) - 1e-2);
        const double hi = std::floor(double(centre) - 0.5 + double(radius) + 1e-2);
        out_begin = lo > double(begin) ? int64_t(std::min(lo, double(end) + 1)) : begin;
        out_end = hi < double(end) ? int64_t(std::max(hi, double(begin) - 1)) : end;
    };
    int64_t y_begin, y_end, x_begin, x_end;
    cut(std::max<int64_t>(int64_t(y0) - ri, 0), std::min<int64_t>(int64_t(y0) + ri, int64_t(height) - 1), pt.y,
        y_begin, y_end);
    cut(std::max<int64_t>(int64_t(x0) - ri, 0), std::min<int64_t>(int64_t(x0) + ri, int64_t(width) - 1), pt.x,
        x_begin, x_end);
    for (int64_t yy = y_begin; yy <= y_end; yy++) {
        const float yc = float(yy) + 0.5f - pt.y;
        if (std::fabs(yc) > radius) {
            continue;
        }
        for (int64_t xx = x_begin; xx <= x_end; xx++) {
            const float xc = float(xx) + 0.5f - pt.x;
            if (std::fabs(xc) > radius) {
                continue;
            }
            f(int(yy * width + xx), xc, yc);
        }
    }
}

namespace filter_detail {

// Sum over the footprint of pt of weight(xc, yc) / ws * d_color_image[q], skipping
// pixels no sample reaches with positive weight.
template <typename Weight>
inline Vector4f gather_weighted(const Filter& filter, const float* d_color_image, const float* weight_image,
                                int width, int height, const Vector2f& pt, Weight&& weight) {
    PELMORA_ASSERT(filter.radius > 0);
    Vector4f d_color(0.f, 0.f, 0.f, 0.f);
    const int x0 = int(pt.x), y0 = int(pt.y);
    for_each_footprint_pixel(filter.radius, width, height, x0, y0, pt, [&](int q, float xc, float yc) {
        const float fw = weight(xc, yc);
        const float ws = weight_image[q];
        if (ws > 0) {
            const float s = fw / ws;
            d_color += s * Vector4f(d_color_image[4 * q + 0], d_color_image[4 * q + 1], d_color_image[4 * q + 2],
                                    d_color_image[4 * q + 3]);
        }
    });
    return d_color;
}

}  // namespace filter_detail

// d loss / d (RGBA of a sample at pixel position pt): the colour derivative image
// pulled back through the filter with the weight image held fixed; pixels no sample
// reaches with positive weight contribute nothing.
inline Vector4f gather_d_color(const Filter& filter, const float* d_color_image, const float* weight_image,
                               int width, int height, const Vector2f& pt) {
    return filter_detail::gather_weighted(filter, d_color_image, weight_image, width, height, pt,
                                          [&](float xc, float yc) { return compute_filter_weight(filter, xc, yc); });
}

// The weight a point of a boundary curve gives the pixel at offset (dx, dy). A pixel's
// derivative is the integral of the colour jump along the boundary times this weight,
// and what matters is the weight of the area the moving boundary sweeps, on either side
// of the point. Inside and outside the support that is the weight itself; on the
// support's edge (|dx| or |dy| exactly the radius) the two sides differ, and the value
// is the mean of the two limits. With the closed support a boundary running along a
// support edge (a side at an integer pixel coordinate under a box filter of radius 0.5)
// would otherwise count both neighbouring pixels at full weight. The mean is the
// symmetric derivative, which is what a central difference measures there. For Tent,
// RadialParabolic and Hann the weight vanishes on the edge, so only Box changes.
inline float compute_filter_weight_at_boundary(const Filter& filter, float dx, float dy) {
    const float w = compute_filter_weight(filter, dx, dy);
    const float r = filter.radius;
    const float side_x = std::fabs(dx) == r ? 0.5f : 1.f;
    const float side_y = std::fabs(dy) == r ? 0.5f : 1.f;
    return w * side_x * side_y;
}

// gather_d_color for a point on a shape boundary: the same pull-back with the weight of
// compute_filter_weight_at_boundary. Used at the point itself, not at points offset to
// either side, so that a boundary passing near (but not on) a pixel's support edge is
// gathered where it lies.
// Only the support's pixels are visited (one of nine under a box of radius 1/2, and once
// per boundary sample): the others would add 0 times a finite derivative (render()
// refuses non-finite ones), which leaves a sum that starts at +0 unchanged, bit for bit.
inline Vector4f gather_d_color_at_boundary(const Filter& filter, const float* d_color_image,
                                           const float* weight_image, int width, int height, const Vector2f& pt) {
    PELMORA_ASSERT(filter.radius > 0);
    Vector4f d_color(0.f, 0.f, 0.f, 0.f);
    const auto add = [&](int q, float xc, float yc) {
        const float fw = compute_filter_weight_at_boundary(filter, xc, yc);
        const float ws = weight_image[q];
        if (ws > 0) {
            const float s = fw / ws;
            d_color += s * Vector4f(d_color_image[4 * q + 0], d_color_image[4 * q + 1], d_color_image[4 * q + 2],
                                    d_color_image[4 * q + 3]);
        }
    };
    const int x0 = int(pt.x), y0 = int(pt.y);
    if (filter.radius <= 1.f) {
        // The block is the point's pixel and its neighbours: each offset tested as the
        // support walk tests it, without that walk's cut (made for large radii).
        const float r = filter.radius;
        for (int yy = std::max(y0 - 1, 0); yy <= std::min(y0 + 1, height - 1); yy++) {
            const float yc = float(yy) + 0.5f - pt.y;
            if (std::fabs(yc) > r) {
                continue;
            }
            for (int xx = std::max(x0 - 1, 0); xx <= std::min(x0 + 1, width - 1); xx++) {
                const float xc = float(xx) + 0.5f - pt.x;
                if (!(std::fabs(xc) > r)) {
                    add(yy * width + xx, xc, yc);
                }
            }
        }
        return d_color;
    }
    for_each_support_pixel(filter.radius, width, height, x0, y0, pt, add);
    return d_color;
}
