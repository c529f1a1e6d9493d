#pragma once
// Paint evaluation at a canvas point and its reverse-mode derivative.
//
// Paints live in canvas space (a group's transform does not apply to them), so a
// gradient's begin/end/center are canvas points (a radial gradient's focal offset,
// radius and transform act on canvas offsets from its centre) and the sample point is the canvas
// position of the sample.
//
// Design rules:
//  - Both functions run per sample on every worker thread: no allocation, no locks;
//    every write into a derivative record is an atomic_add, component by component.
//  - Stop order and colour finiteness are validated when the Scene is built, so the
//    checks on them here are internal invariants. Non-finite values that finite input
//    can still produce (float overflow of a huge derivative against a tiny stop
//    interval) are not asserted: they raise render_status().non_finite and the
//    sample's paint derivative is dropped, and render() reports the failure.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/invariant.h"
#include "core/atomic.h"
#include "scene/color.h"
#include "engine/render_status.h"
#include "core/vector.h"

namespace paint_detail {

inline Vector4f stop_color(const float* stop_colors, int i) {
    return Vector4f(stop_colors[4 * i + 0], stop_colors[4 * i + 1], stop_colors[4 * i + 2],
                    stop_colors[4 * i + 3]);
}

// Where `t` falls among the stops: before the first one, inside interval `interval`
// ([offset_i, offset_{i+1}), closed on the left), or at/after the last one (also
// for a NaN t, which matches no comparison).
struct StopLookup {
    enum Kind { BeforeFirst, Interval, AfterLast } kind;
    int interval;  // first stop of the matching interval when kind == Interval
};

inline StopLookup find_stop(int num_stops, const float* stop_offsets, float t) {
    if (stop_offsets[0] > t) {
        return {StopLookup::BeforeFirst, 0};
    }
    for (int i = 0; i < num_stops - 1; i++) {
        float offset_curr = stop_offsets[i];
        float offset_next = stop_offsets[i + 1];
        PELMORA_ASSERT(offset_next > offset_curr);
        if (t >= offset_curr && t < offset_next) {
            return {StopLookup::Interval, i};
        }
    }
    return {StopLookup::AfterLast, num_stops - 1};
}

// Position of t inside the stop interval [offset_curr, offset_next), in [0, 1). In
// double: for offsets near the float range both differences overflow and their
// quotient was NaN.
inline float stop_interval_fraction(float t, float offset_curr, float offset_next) {
    return float((double(t) - double(offset_curr)) / (double(offset_next) - double(offset_curr)));
}

inline Vector4f eval_stops(int num_stops, const float* stop_offsets, const float* stop_colors, float t) {
    StopLookup lookup = find_stop(num_stops, stop_offsets, t);
    if (lookup.kind != StopLookup::Interval) {
        return stop_color(stop_colors, lookup.kind == StopLookup::BeforeFirst ? 0 : num_stops - 1);
    }
    int i = lookup.interval;
    float offset_curr = stop_offsets[i];
    float offset_next = stop_offsets[i + 1];
    const float tt = stop_interval_fraction(t, offset_curr, offset_next);
    Vector4f color_curr = stop_color(stop_colors, i);
    Vector4f color_next = stop_color(stop_colors, i + 1);
    PELMORA_ASSERT(std::isfinite(tt));
    PELMORA_ASSERT(isfinite(color_curr));
    PELMORA_ASSERT(isfinite(color_next));
    return color_curr * (1.f - tt) + color_next * tt;
}

// Back-propagates through the stop lookup: stop colours and offsets receive their
// share. Returns true and sets d_t, the derivative with respect to the gradient
// parameter, when t lies inside an interval; outside one the colour does not depend
// on t, and after an overflow (reported, nothing written) there is nothing to pass on.
inline bool d_eval_stops(int num_stops, const float* stop_offsets, const float* stop_colors, float t,
                         const Vector4f& d_color, float* d_stop_offsets, float* d_stop_colors, float& d_t) {
    d_t = 0.f;
    StopLookup lookup = find_stop(num_stops, stop_offsets, t);
    if (lookup.kind != StopLookup::Interval) {
        int i = lookup.kind == StopLookup::BeforeFirst ? 0 : num_stops - 1;
        atomic_add(&d_stop_colors[4 * i], d_color);
        return false;
    }
    int i = lookup.interval;
    float offset_curr = stop_offsets[i];
    float offset_next = stop_offsets[i + 1];
    float delta = offset_next - offset_curr;
    const float tt = stop_interval_fraction(t, offset_curr, offset_next);
    PELMORA_ASSERT(std::isfinite(tt));
    Vector4f color_curr = stop_color(stop_colors, i);
    Vector4f color_next = stop_color(stop_colors, i + 1);
    Vector4f d_color_curr = d_color * (1.f - tt);
    Vector4f d_color_next = d_color * tt;
    float d_tt = (color_next.x - color_curr.x) * d_color.x;
    d_tt += (color_next.y - color_curr.y) * d_color.y;
    d_tt += (color_next.z - color_curr.z) * d_color.z;
    d_tt += (color_next.w - color_curr.w) * d_color.w;
    float d_offset_curr = ((tt - 1.f) / delta) * d_tt;
    float d_offset_next = (-d_tt * tt) / delta;
    d_t = d_tt / delta;
    if (!std::isfinite(d_tt) || !std::isfinite(d_t) || !std::isfinite(d_offset_curr) ||
        !std::isfinite(d_offset_next)) {
        render_status().non_finite.store(true, std::memory_order_relaxed);
        return false;
    }
    atomic_add(&d_stop_colors[4 * i], d_color_curr);
    atomic_add(&d_stop_colors[4 * (i + 1)], d_color_next);
    atomic_add(d_stop_offsets[i], d_offset_curr);
    atomic_add(d_stop_offsets[i + 1], d_offset_next);
    return true;
}

// Below this squared axis length a linear gradient's axis is treated as degenerate:
// the divisor is clamped so that coincident ends give t = 0 instead of NaN.
constexpr float min_axis_length_squared = 0.001f;

inline float linear_axis_divisor(const LinearGradient& g, bool& clamped) {
    Vector2f axis = g.end - g.begin;
    float l = dot(axis, axis);
    clamped = !(l > min_axis_length_squared);  // a NaN length is clamped too
    return clamped ? min_axis_length_squared : l;
}

// The parameter after the gradient's spread method, and d(spread t)/dt: +1 or -1 (the
// kinks of reflect and the jumps of repeat have measure zero; pad passes t through).
inline float apply_spread(SpreadMethod spread, float t, float& slope) {
    slope = 1.f;
    switch (spread) {
        case SpreadMethod::Pad:
            return t;
        case SpreadMethod::Repeat:
            return t - std::floor(t);
        case SpreadMethod::Reflect: {
            float m = t - 2.f * std::floor(0.5f * t);
            if (m > 1.f) {
                slope = -1.f;
                return 2.f - m;
            }
            return m;
        }
    }
    PELMORA_ASSERT(false);
    return t;
}

inline Vector2f mul_2x2(const float m[4], const Vector2f& v) {
    return Vector2f(m[0] * v.x + m[1] * v.y, m[2] * v.x + m[3] * v.y);
}

inline Vector2f mul_2x2_transposed(const float m[4], const Vector2f& v) {
    return Vector2f(m[0] * v.x + m[2] * v.y, m[1] * v.x + m[3] * v.y);
}

// A radial gradient's parameter at one point with the intermediate values its
// derivative needs. In the unit frame the point is u and the start circle's centre w;
// the circle through u is found from a t^2 + 2 b t + c = 0 (|u - w + t w| = r0 + t (1 - r0)),
// whose larger root is t = (b + s) / -a with s = sqrt(b^2 - a c); a < 0 because the
// start circle lies inside the end circle.
struct RadialSolve {
    Vector2f offset;        // p - center
    Vector2f focal_offset;
    Vector2f u, w;
    float a, b, c, s, t;
};

inline RadialSolve solve_radial(const RadialGradient& g, const Vector2f& pt) {
    RadialSolve r;
    r.offset = pt - g.center;
    r.focal_offset = g.focal_offset;
    r.u = mul_2x2(g.transform, r.offset) / g.radius;
    if (r.focal_offset.x == 0.f && r.focal_offset.y == 0.f && g.focal_radius == 0.f) {
        // Concentric: t = |u| directly, which also keeps a zero radius (u infinite)
        // from turning into 0 * inf below.
        r.w = Vector2f(0.f, 0.f);
        r.t = length(r.u);
        r.a = -1.f;
        r.b = 0.f;
        r.c = r.t * r.t;
        r.s = r.t;
        return r;
    }
    r.w = mul_2x2(g.transform, r.focal_offset) / g.radius;
    const Vector2f d = r.u - r.w;
    const float r0 = g.focal_radius;
    const float dr = 1.f - r0;
    r.a = dot(r.w, r.w) - dr * dr;
    r.b = dot(d, r.w) - r0 * dr;
    r.c = dot(d, d) - r0 * r0;
    r.s = std::sqrt(std::max(r.b * r.b - r.a * r.c, 0.f));
    // The two forms of the same root; each avoids the cancellation of the other.
    r.t = r.b >= 0.f ? (r.b + r.s) / -r.a : r.c / (r.s - r.b);
    return r;
}

}  // namespace paint_detail

// A linear gradient with what every point's colour needs computed once: a pixel whose
// samples all show the gradient evaluates it at each of them from one of these. The
// colour is the same at every point, bit for bit, as sample_color's (which uses it too).
struct LinearGradientAxis {
    const LinearGradient* gradient;
    Vector2f axis;
    float divisor;

    explicit LinearGradientAxis(const LinearGradient& g) : gradient(&g), axis(g.end - g.begin) {
        bool clamped;
        divisor = paint_detail::linear_axis_divisor(g, clamped);
    }

    float parameter_at(const Vector2f& pt) const {
        float slope;
        return paint_detail::apply_spread(gradient->spread, dot(pt - gradient->begin, axis) / divisor, slope);
    }

    Vector4f color_at(const Vector2f& pt) const {
        const LinearGradient& g = *gradient;
        return paint_detail::eval_stops(g.num_stops, g.stop_offsets, g.stop_colors, parameter_at(pt));
    }

    // The colours at n points (at most max_batch), each equal to color_at's. In passes over
    // the points: one point's two divisions then overlap with the next point's instead of
    // waiting behind its stop search, which was most of a gradient sample's time.
    static constexpr int max_batch = 64;
    void colors_at(const Vector2f* pts, int n, Vector4f* out) const {
        using namespace paint_detail;
        PELMORA_ASSERT(n <= max_batch);
        const LinearGradient& g = *gradient;
        float t[max_batch];
        for (int i = 0; i < n; i++) {
            t[i] = dot(pts[i] - g.begin, axis) / divisor;
        }
        if (g.spread != SpreadMethod::Pad) {
            for (int i = 0; i < n; i++) {
                float slope;
                t[i] = apply_spread(g.spread, t[i], slope);
            }
        }
        if (n > 0 && colors_in_one_interval(t, n, out)) {
            return;
        }
        // find_stop's answer by counting the offsets at or below t (they increase
        // strictly): none is before the first stop, all of them at or after the last, and
        // a NaN, below none, goes after the last too.
        int stop[max_batch];  // first stop of t's interval, or -1 - the stop whose colour t takes
        const int last = g.num_stops - 1;
        int below[max_batch];
        for (int i = 0; i < n; i++) {
            below[i] = int(t[i] >= g.stop_offsets[0]);
        }
        for (int k = 1; k <= last; k++) {
            const float offset = g.stop_offsets[k];
            for (int i = 0; i < n; i++) {
                below[i] += int(t[i] >= offset);
            }
        }
        for (int i = 0; i < n; i++) {
            stop[i] = below[i] == 0 ? (t[i] == t[i] ? -1 : -1 - last) : below[i] > last ? -1 - last : below[i] - 1;
        }
        // stop_interval_fraction's terms gathered first, so that its divisions run two at a
        // time (they were a fifth of the batch's time, one after the other).
        float fraction[max_batch];
        if (last > 0) {
            double from[max_batch], span[max_batch];
            for (int i = 0; i < n; i++) {
                const int k = stop[i] >= 0 ? stop[i] : 0;
                from[i] = double(t[i]) - double(g.stop_offsets[k]);
                span[i] = double(g.stop_offsets[k + 1]) - double(g.stop_offsets[k]);
            }
            for (int i = 0; i < n; i++) {
                fraction[i] = float(from[i] / span[i]);
            }
        } else {
            for (int i = 0; i < n; i++) {
                fraction[i] = 0.f;
            }
        }
        for (int i = 0; i < n; i++) {
            if (stop[i] < 0) {
                out[i] = stop_color(g.stop_colors, -1 - stop[i]);
                continue;
            }
            const float tt = fraction[i];
            PELMORA_ASSERT(std::isfinite(tt));
            out[i] = stop_color(g.stop_colors, stop[i]) * (1.f - tt) + stop_color(g.stop_colors, stop[i] + 1) * tt;
        }
    }

private:
    // colors_at's colours when the n parameters `t` all fall where t[0] falls: inside one
    // stop interval (whose ends and colours then serve every point, without a stop search
    // per point) or before the first stop or after the last (one colour). False, with
    // nothing written, when they do not.
    bool colors_in_one_interval(const float* t, int n, Vector4f* out) const {
        using namespace paint_detail;
        const LinearGradient& g = *gradient;
        const StopLookup lookup = find_stop(g.num_stops, g.stop_offsets, t[0]);
        const int last = g.num_stops - 1;
        const float infinity = std::numeric_limits<float>::infinity();
        // find_stop's classes as t >= lo && t < hi (a NaN t is in none of them).
        const float lo = lookup.kind == StopLookup::BeforeFirst ? -infinity : g.stop_offsets[lookup.interval];
        const float hi = lookup.kind == StopLookup::Interval      ? g.stop_offsets[lookup.interval + 1]
                         : lookup.kind == StopLookup::BeforeFirst ? g.stop_offsets[0]
                                                                  : infinity;
        bool same = true;
        for (int i = 0; i < n; i++) {
            same &= (t[i] >= lo) & (t[i] < hi);
        }
        if (!same) {
            return false;
        }
        if (lookup.kind != StopLookup::Interval) {
            const Vector4f c = stop_color(g.stop_colors, lookup.kind == StopLookup::BeforeFirst ? 0 : last);
            for (int i = 0; i < n; i++) {
                out[i] = c;
            }
            return true;
        }
        // stop_interval_fraction's operations.
        const int k = lookup.interval;
        const double from = double(g.stop_offsets[k]);
        const double span = double(g.stop_offsets[k + 1]) - double(g.stop_offsets[k]);
        float fraction[max_batch];
        for (int i = 0; i < n; i++) {
            fraction[i] = float((double(t[i]) - from) / span);
        }
        const Vector4f c0 = stop_color(g.stop_colors, k), c1 = stop_color(g.stop_colors, k + 1);
        for (int i = 0; i < n; i++) {
            const float tt = fraction[i];
            PELMORA_ASSERT(std::isfinite(tt));
            out[i] = c0 * (1.f - tt) + c1 * tt;
        }
        return true;
    }
};

// The paint's RGBA at canvas point `pt`.
inline Vector4f sample_color(const ColorType& color_type, void* color, const Vector2f& pt) {
    using namespace paint_detail;
    switch (color_type) {
        case ColorType::Constant: {
            auto* c = static_cast<const Constant*>(color);
            PELMORA_ASSERT(isfinite(c->color));
            return c->color;
        }
        case ColorType::LinearGradient:
            return LinearGradientAxis(*static_cast<const LinearGradient*>(color)).color_at(pt);
        case ColorType::RadialGradient: {
            auto* g = static_cast<const RadialGradient*>(color);
            float slope;
            float t = apply_spread(g->spread, solve_radial(*g, pt).t, slope);
            return eval_stops(g->num_stops, g->stop_offsets, g->stop_colors, t);
        }
        default:
            PELMORA_ASSERT(false);
    }
    return Vector4f(0.f, 0.f, 0.f, 0.f);
}

// Given d_color = dLoss/d(sample_color(color_type, color_ptr, pt)), adds the paint
// parameter derivatives into the derivative record at d_color_ptr (same kind as the
// paint) and, when d_translation is not null, the derivative with respect to moving
// all of the paint's positions by one common canvas offset.
inline void d_sample_color(const ColorType& color_type, void* color_ptr, const Vector2f& pt,
                           const Vector4f& d_color, void* d_color_ptr, float* d_translation) {
    using namespace paint_detail;
    switch (color_type) {
        case ColorType::Constant: {
            auto* d_c = static_cast<Constant*>(d_color_ptr);
            atomic_add(&d_c->color.x, d_color);
            return;
        }
        case ColorType::LinearGradient: {
            auto* g = static_cast<const LinearGradient*>(color_ptr);
            auto* d_g = static_cast<LinearGradient*>(d_color_ptr);
            bool clamped;
            float l = linear_axis_divisor(*g, clamped);
            Vector2f beg = g->begin;
            Vector2f end = g->end;
            float t = dot(pt - beg, end - beg) / l;
            float slope;
            float spread_t = apply_spread(g->spread, t, slope);
            float d_t;
            if (!d_eval_stops(g->num_stops, g->stop_offsets, g->stop_colors, spread_t, d_color, d_g->stop_offsets,
                              d_g->stop_colors, d_t)) {
                return;
            }
            d_t *= slope;
            float inv = 1.f / l;
            Vector2f d_end = d_t * (pt - beg) * inv;
            Vector2f d_beg = (-(pt - beg) - (end - beg)) * d_t * inv;
            if (!clamped) {
                // t = dot(pt - beg, end - beg) / |end - beg|^2: the divisor moves with the ends too.
                float d_l = -d_t * t / l;
                d_end += (end - beg) * 2.f * d_l;
                d_beg += (beg - end) * 2.f * d_l;
            }
            if (!isfinite(d_beg) || !isfinite(d_end)) {
                render_status().non_finite.store(true, std::memory_order_relaxed);
                return;
            }
            atomic_add(d_g->begin, d_beg);
            atomic_add(d_g->end, d_end);
            if (d_translation != nullptr) {
                atomic_add(d_translation, d_beg + d_end);
            }
            return;
        }
        case ColorType::RadialGradient: {
            auto* g = static_cast<const RadialGradient*>(color_ptr);
            auto* d_g = static_cast<RadialGradient*>(d_color_ptr);
            const RadialSolve r = solve_radial(*g, pt);
            float slope;
            float spread_t = apply_spread(g->spread, r.t, slope);
            float d_t;
            if (!d_eval_stops(g->num_stops, g->stop_offsets, g->stop_colors, spread_t, d_color, d_g->stop_offsets,
                              d_g->stop_colors, d_t)) {
                return;
            }
            d_t *= slope;
            // s = 0 only at the tip of the cone (the centre of a concentric gradient, the
            // focal point of one with focal_radius 0), where t is at its minimum and has
            // no direction to move in: zero is the sound position derivative.
            if (!(r.s > 0.f)) {
                return;
            }
            // Implicit differentiation of a t^2 + 2 b t + c = 0, whose t-derivative
            // 2 (a t + b) = -2 s.
            const float d_a = d_t * r.t * r.t / (2.f * r.s);
            const float d_b = d_t * r.t / r.s;
            const float d_c = d_t / (2.f * r.s);
            const Vector2f d = r.u - r.w;
            const float r0 = g->focal_radius;
            const float dr = 1.f - r0;
            const Vector2f d_u = r.w * d_b + d * (2.f * d_c);
            const Vector2f d_w = d * d_b + r.w * (2.f * d_a) - d_u;
            const float d_focal_radius = -dr * d_b - 2.f * r0 * d_c + 2.f * dr * d_a + r0 * d_b;
            // u = T (p - center) / radius and w = T focal_offset / radius.
            const Vector2f d_v = d_u / g->radius;
            const Vector2f d_vf = d_w / g->radius;
            const Vector2f d_radius = -(d_u * r.u + d_w * r.w) / g->radius;
            const Vector2f d_focal_offset = mul_2x2_transposed(g->transform, d_vf);
            const Vector2f d_center = -mul_2x2_transposed(g->transform, d_v);
            const float d_transform[4] = {d_v.x * r.offset.x + d_vf.x * r.focal_offset.x,
                                          d_v.x * r.offset.y + d_vf.x * r.focal_offset.y,
                                          d_v.y * r.offset.x + d_vf.y * r.focal_offset.x,
                                          d_v.y * r.offset.y + d_vf.y * r.focal_offset.y};
            bool finite_transform = true;
            for (float v : d_transform) {
                finite_transform = finite_transform && std::isfinite(v);
            }
            if (!isfinite(d_center) || !isfinite(d_radius) || !isfinite(d_focal_offset) || !std::isfinite(d_focal_radius) ||
                !finite_transform) {
                render_status().non_finite.store(true, std::memory_order_relaxed);
                return;
            }
            atomic_add(d_g->center, d_center);
            atomic_add(d_g->radius, d_radius);
            atomic_add(d_g->focal_offset, d_focal_offset);
            atomic_add(d_g->focal_radius, d_focal_radius);
            for (int k = 0; k < 4; k++) {
                atomic_add(d_g->transform[k], d_transform[k]);
            }
            if (d_translation != nullptr) {
                atomic_add(d_translation, d_center);
            }
            return;
        }
        default:
            PELMORA_ASSERT(false);
    }
}
