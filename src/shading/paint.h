#pragma once
// Paint evaluation at a canvas point and its reverse-mode derivative.
//
// Paints live in canvas space (a group's transform does not apply to them), so a
// gradient's begin/end/center/radius are canvas quantities and the sample point is
// the canvas position of the sample.
//
// Design rules:
//  - Both functions run per sample on every worker thread: no allocation, no locks;
//    every write into a derivative record is an atomic_add, component by component.
//  - Stop order and colour finiteness are validated when the Scene is built, so the
//    checks on them here are internal invariants. Non-finite values that finite input
//    can still produce (float overflow of a huge derivative against a tiny stop
//    interval) are not asserted: they raise render_status().non_finite and the
//    sample's paint derivative is dropped, and render() reports the failure.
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

}  // namespace paint_detail

// The paint's RGBA at canvas point `pt`.
inline Vector4f sample_color(const ColorType& color_type, void* color, const Vector2f& pt) {
    using namespace paint_detail;
    switch (color_type) {
        case ColorType::Constant: {
            auto* c = static_cast<const Constant*>(color);
            PELMORA_ASSERT(isfinite(c->color));
            return c->color;
        }
        case ColorType::LinearGradient: {
            auto* g = static_cast<const LinearGradient*>(color);
            bool clamped;
            float l = linear_axis_divisor(*g, clamped);
            float t = dot(pt - g->begin, g->end - g->begin) / l;
            return eval_stops(g->num_stops, g->stop_offsets, g->stop_colors, t);
        }
        case ColorType::RadialGradient: {
            auto* g = static_cast<const RadialGradient*>(color);
            Vector2f normalized_offset = (pt - g->center) / g->radius;
            float t = length(normalized_offset);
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
            float d_t;
            if (!d_eval_stops(g->num_stops, g->stop_offsets, g->stop_colors, t, d_color, d_g->stop_offsets,
                              d_g->stop_colors, d_t)) {
                return;
            }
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
            Vector2f offset = pt - g->center;
            Vector2f normalized_offset = offset / g->radius;
            float t = length(normalized_offset);
            float d_t;
            if (!d_eval_stops(g->num_stops, g->stop_offsets, g->stop_colors, t, d_color, d_g->stop_offsets,
                              d_g->stop_colors, d_t)) {
                return;
            }
            // At the centre t = |0| has no direction to move in (d_length would divide
            // by zero); t is at its minimum there, so zero is the sound derivative.
            if (t == 0.f) {
                return;
            }
            Vector2f d_normalized_offset = d_length(normalized_offset, d_t);
            Vector2f d_offset = d_normalized_offset / g->radius;
            Vector2f d_radius = -d_normalized_offset * offset / (g->radius * g->radius);
            Vector2f d_center = -d_offset;
            if (!isfinite(d_center) || !isfinite(d_radius)) {
                render_status().non_finite.store(true, std::memory_order_relaxed);
                return;
            }
            atomic_add(d_g->center, d_center);
            atomic_add(d_g->radius, d_radius);
            if (d_translation != nullptr) {
                atomic_add(d_translation, d_center);
            }
            return;
        }
        default:
            PELMORA_ASSERT(false);
    }
}
