#pragma once
// Paint records. They point into caller-owned stop arrays; a Scene copies those
// arrays into its own buffer (and gives each paint a zeroed derivative twin of the
// same type, so every field below doubles as the slot for its adjoint).
#include <cstdint>

#include "core/ptr.h"
#include "core/vector.h"

// Scoped so that the enumerators can share names with the record structs.
// PatchGradient has no record and no code path: every consumer rejects it.
enum class ColorType : int32_t { Constant = 0, LinearGradient = 1, RadialGradient = 2, PatchGradient = 3 };

// How a gradient continues beyond parameter values 0 and 1. Pad keeps the parameter
// as it is, so the first and last stop colours continue (for stops inside [0, 1] that
// is clamping to [0, 1]); Repeat restarts the ramp every unit, Reflect runs it back and
// forth.
enum class SpreadMethod : int32_t { Pad = 0, Reflect = 1, Repeat = 2 };

struct Constant {
    Vector4f color;  // RGBA, not premultiplied

    ptr<void> get_ptr() const { return ptr<void>(const_cast<Constant*>(this)); }
};

// Colour ramp along the axis from `begin` to `end`. `stop_offsets` holds
// `num_stops` floats, `stop_colors` one RGBA quadruple per stop.
struct LinearGradient {
    Vector2f begin;
    Vector2f end;
    int num_stops = 0;
    float* stop_offsets = nullptr;
    float* stop_colors = nullptr;
    SpreadMethod spread = SpreadMethod::Pad;  // not a parameter: unused in a derivative record

    LinearGradient() : begin(0.f, 0.f), end(0.f, 0.f) {}
    LinearGradient(const Vector2f& begin_, const Vector2f& end_, int num_stops_, ptr<float> stop_offsets_,
                   ptr<float> stop_colors_, SpreadMethod spread_ = SpreadMethod::Pad)
        : begin(begin_),
          end(end_),
          num_stops(num_stops_),
          stop_offsets(stop_offsets_.get()),
          stop_colors(stop_colors_.get()),
          spread(spread_) {}

    ptr<void> get_ptr() const { return ptr<void>(const_cast<LinearGradient*>(this)); }
    // Writes num_stops offsets and 4 * num_stops colour floats; the destinations are not checked.
    void copy_to(ptr<float> stop_offsets_out, ptr<float> stop_colors_out) const;
};

// Two-point conical ramp (SVG's radialGradient). A canvas point p is taken into the
// gradient's unit frame as u = (transform * (p - center)) / radius (per axis), where
// the end circle (offset 1) is the unit circle; the start circle (offset 0) has its
// centre at the unit-frame image of the canvas point center + `focal_offset` (an offset,
// so that moving the centre moves the whole gradient as it always did) and radius
// `focal_radius` (a fraction of the end circle, SVG's fr / r). A point's parameter is the largest t
// whose interpolated circle passes through it. The start circle must lie strictly
// inside the end circle (checked when a Scene is built), so that t is unique.
// With the defaults (zero focal offset, focal_radius 0, identity transform) this is
// the elliptical ramp t = |(p - center) / radius|. Stop arrays as above.
struct RadialGradient {
    Vector2f center;
    Vector2f radius;
    int num_stops = 0;
    float* stop_offsets = nullptr;
    float* stop_colors = nullptr;
    Vector2f focal_offset;
    float focal_radius = 0.f;
    // Row-major 2x2 matrix from canvas offsets to the gradient frame: skews and rotated
    // ellipses. A derivative record holds the derivative of each entry.
    float transform[4] = {1.f, 0.f, 0.f, 1.f};
    SpreadMethod spread = SpreadMethod::Pad;  // not a parameter: unused in a derivative record

    RadialGradient() : center(0.f, 0.f), radius(0.f, 0.f), focal_offset(0.f, 0.f) {}
    RadialGradient(const Vector2f& center_, const Vector2f& radius_, int num_stops_, ptr<float> stop_offsets_,
                   ptr<float> stop_colors_, SpreadMethod spread_ = SpreadMethod::Pad)
        : center(center_),
          radius(radius_),
          num_stops(num_stops_),
          stop_offsets(stop_offsets_.get()),
          stop_colors(stop_colors_.get()),
          focal_offset(0.f, 0.f),
          spread(spread_) {}
    RadialGradient(const Vector2f& center_, const Vector2f& radius_, int num_stops_, ptr<float> stop_offsets_,
                   ptr<float> stop_colors_, const Vector2f& focal_offset_, float focal_radius_, const float transform_[4],
                   SpreadMethod spread_ = SpreadMethod::Pad)
        : RadialGradient(center_, radius_, num_stops_, stop_offsets_, stop_colors_, spread_) {
        focal_offset = focal_offset_;
        focal_radius = focal_radius_;
        for (int i = 0; i < 4; i++) {
            transform[i] = transform_[i];
        }
    }

    ptr<void> get_ptr() const { return ptr<void>(const_cast<RadialGradient*>(this)); }
    void copy_to(ptr<float> stop_offsets_out, ptr<float> stop_colors_out) const;
};
