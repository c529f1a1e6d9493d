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

    LinearGradient() : begin(0.f, 0.f), end(0.f, 0.f) {}
    LinearGradient(const Vector2f& begin_, const Vector2f& end_, int num_stops_, ptr<float> stop_offsets_,
                   ptr<float> stop_colors_)
        : begin(begin_),
          end(end_),
          num_stops(num_stops_),
          stop_offsets(stop_offsets_.get()),
          stop_colors(stop_colors_.get()) {}

    ptr<void> get_ptr() const { return ptr<void>(const_cast<LinearGradient*>(this)); }
    // Writes num_stops offsets and 4 * num_stops colour floats; the destinations are not checked.
    void copy_to(ptr<float> stop_offsets_out, ptr<float> stop_colors_out) const;
};

// Elliptical ramp around `center` with per-axis `radius`; stop arrays as above.
struct RadialGradient {
    Vector2f center;
    Vector2f radius;
    int num_stops = 0;
    float* stop_offsets = nullptr;
    float* stop_colors = nullptr;

    RadialGradient() : center(0.f, 0.f), radius(0.f, 0.f) {}
    RadialGradient(const Vector2f& center_, const Vector2f& radius_, int num_stops_, ptr<float> stop_offsets_,
                   ptr<float> stop_colors_)
        : center(center_),
          radius(radius_),
          num_stops(num_stops_),
          stop_offsets(stop_offsets_.get()),
          stop_colors(stop_colors_.get()) {}

    ptr<void> get_ptr() const { return ptr<void>(const_cast<RadialGradient*>(this)); }
    void copy_to(ptr<float> stop_offsets_out, ptr<float> stop_colors_out) const;
};
