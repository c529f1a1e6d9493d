#pragma once
// Where along one row of pixels a lone circle's fill is settled for the pixel pass.
//
// A circle crossing a row of pixels covers every sample of the pixels in one run of the
// row and misses every sample of the pixels beyond a longer run around it: both runs
// follow from two square roots per row instead of one box test per pixel and circle.
// Only pixels far enough inside either run are settled: the runs are taken for the pixel
// boxes grown beyond narrow_layers' own growth and with twice its rounding margin around
// the radius, in double precision, so that every sample of a settled pixel gets the
// answer from the direct test (which the pixel's own narrowing would also have given).
// The pixels between keep the per-pixel narrowing.
#include <algorithm>
#include <climits>
#include <cmath>

#include "engine/pixel_layers.h"
#include "geometry/winding_number.h"
#include "scene/scene.h"

// Pixels x with inside_begin <= x < inside_end have every sample inside the circle;
// pixels x < reach_begin or x >= reach_end have every sample outside it; the others are
// left to the per-pixel narrowing.
struct CircleRowSpan {
    int inside_begin = 0, inside_end = 0;
    int reach_begin = INT_MIN, reach_end = INT_MAX;

    // Covers or Missing where the span settles pixel x, else Test.
    TileFill fill_at(int x) const {
        if (inside_begin <= x && x < inside_end) {
            return TileFill::Covers;
        }
        return x < reach_begin || x >= reach_end ? TileFill::Missing : TileFill::Test;
    }
};

namespace circle_row_spans_detail {

// The circle of a layer whose fill alone is left to test and whose group is one circle
// under a map that scales and moves each axis on its own (x kept in its direction); else
// null.
inline const Circle* spanned_circle(const SceneData& scene, const PixelLayer& pl) {
    const TileLayer& layer = *pl.layer;
    if (layer.test_clip || pl.fill != TileFill::Test || pl.stroke == TileFill::Test || layer.crossings != nullptr) {
        return nullptr;
    }
    const ShapeGroup& group = scene.shape_groups[layer.group_id];
    const Matrix3x3f& m = group.canvas_to_shape;
    if (group.num_shapes != 1 || !(m(0, 0) > 0.f) || m(1, 1) == 0.f || m(0, 1) != 0.f || m(1, 0) != 0.f ||
        m(2, 0) != 0.f || m(2, 1) != 0.f || m(2, 2) != 1.f) {
        return nullptr;
    }
    const Shape& shape = scene.shapes[group.shape_ids[0]];
    return shape.type == ShapeType::Circle ? static_cast<const Circle*>(shape.ptr) : nullptr;
}

}  // namespace circle_row_spans_detail

// The span of layer `pl` over pixels [x0, x1) of row y, whose pixel x has the canvas box
// [x cx, (x + 1) cx] x [y cy, (y + 1) cy]; a span that settles nothing where the layer is
// not a lone circle's fill or the numbers are not finite.
inline CircleRowSpan circle_row_span(const SceneData& scene, const PixelLayer& pl, int x0, int x1, int y, float cx,
                                     float cy) {
    using circle_row_spans_detail::spanned_circle;
    CircleRowSpan span;
    const Circle* circle = spanned_circle(scene, pl);
    if (circle == nullptr) {
        return span;
    }
    const Matrix3x3f& mf = scene.shape_groups[pl.layer->group_id].canvas_to_shape;
    const double sx = mf(0, 0), tx = mf(0, 2), sy = mf(1, 1), ty = mf(1, 2);
    const double ccx = circle->center.x, ccy = circle->center.y, r = std::fabs(double(circle->radius));
    // Canvas boxes grown by twice narrow_layers' growth, the shape-space boxes by twice
    // map_pixel_box's, for the largest coordinates of the row.
    const double cx_max = std::fabs(double(x1) * cx), cy_max = std::fabs(double(y + 1) * cy);
    const double g = 2.0 * (double(pixel_layers_detail::kPixelMargin) + 1e-6 * std::max(cx_max, cy_max));
    const double e = 2e-6 * (std::fabs(sx) * (cx_max + g) + std::fabs(sy) * (cy_max + g) +
                             2.0 * (std::fabs(tx) + std::fabs(ty)));
    const double m = 2.0 * double(pixel_layers_detail::rounding_margin(std::fabs(circle->center.x) +
                                                                       std::fabs(circle->center.y) +
                                                                       std::fabs(circle->radius)));
    const double ya = sy * (double(y) * cy - g) + ty, yb = sy * (double(y + 1) * cy + g) + ty;
    const double y_lo = std::min(ya, yb) - e, y_hi = std::max(ya, yb) + e;
    // Pixel x spans [s x + a0, s x + a1] in shape space.
    const double s = sx * double(cx);
    const double a0 = tx - sx * g - e, a1 = s + tx + sx * g + e;
    if (!std::isfinite(s) || !std::isfinite(a0) || !std::isfinite(a1) || !std::isfinite(y_lo) ||
        !std::isfinite(y_hi) || !std::isfinite(ccx) || !std::isfinite(ccy) || !std::isfinite(r) || !(s > 0.0)) {
        return span;
    }
    // Pixel indices as ints, kept just beyond the row.
    const auto index = [&](double v) {
        return int(std::min(std::max(v, double(x0) - 1.0), double(x1) + 1.0));
    };
    const double fy = std::max(ccy - y_lo, y_hi - ccy);
    const double inner = r - m;
    const double h2 = inner * inner - fy * fy;
    if (inner > 0.0 && h2 > 0.0) {
        // Both sides of the box within h of the centre.
        const double h = std::sqrt(h2);
        span.inside_begin = index(std::floor((ccx - h - a0) / s) + 1.0);
        span.inside_end = index(std::ceil((ccx + h - a1) / s));
    }
    const double ny = std::max(std::max(y_lo - ccy, ccy - y_hi), 0.0);
    const double outer = r + m;
    const double k2 = outer * outer - ny * ny;
    if (k2 < 0.0) {
        span.reach_begin = span.reach_end = x0;  // no pixel of the row comes near
        return span;
    }
    // Missing where the box lies beyond k on either side of the centre.
    const double k = std::sqrt(k2);
    span.reach_begin = index(std::ceil((ccx - k - a1) / s));
    span.reach_end = index(std::floor((ccx + k - a0) / s) + 1.0);
    return span;
}

// narrow_layers for pixel x of a row whose layers [begin, end) have the spans `spans`
// (one per layer, or null): a layer its span settles there is taken as settled, every
// other one narrowed as narrow_layers narrows it.
inline int narrow_layers_in_row(const SceneData& scene, const PixelLayer* begin, const PixelLayer* end,
                                const CircleRowSpan* spans, int x, AABB canvas_box, const Vector2f& first_pt,
                                PixelLayer* out, int capacity, bool& any_test, CandidatePool* pool = nullptr,
                                SegmentPool* segment_pool = nullptr, PixelCrossingsPool* pixel_sets = nullptr) {
    using namespace pixel_layers_detail;
    if (spans == nullptr) {
        return narrow_layers(scene, begin, end, canvas_box, first_pt, out, capacity, any_test, pool, segment_pool,
                             pixel_sets);
    }
    canvas_box = grown_canvas_box(canvas_box);
    PixelBoxMap box_map(canvas_box);
    int count = 0;
    any_test = false;
    for (const PixelLayer* in = begin; in != end; in++, spans++) {
        if (in->layer->test_clip || (in->fill != TileFill::Test && in->stroke != TileFill::Test)) {
            // Nothing for narrow_layer to settle: kept as it is, as it keeps it.
            if (in->fill == TileFill::Missing && in->stroke == TileFill::Missing) {
                continue;
            }
            if (count >= capacity) {
                return -1;
            }
            out[count] = *in;
            any_test = any_test || keeps_test(*in);
            count++;
            continue;
        }
        const TileFill settled = spans->fill_at(x);
        if (settled != TileFill::Test) {
            // A spanned layer keeps no other test (spanned_circle).
            if (settled == TileFill::Missing && in->stroke == TileFill::Missing) {
                continue;
            }
            if (count >= capacity) {
                return -1;
            }
            out[count] = *in;
            out[count].fill = settled;
            count++;
            continue;
        }
        if (!append_narrowed_layer(scene, in, box_map, first_pt, out, count, capacity, any_test, pool,
                                   segment_pool, pixel_sets)) {
            return -1;
        }
    }
    return count;
}
