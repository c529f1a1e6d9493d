// Checks the caller's records before a Scene sizes its buffer. Everything a Scene
// reads from the caller (counts, ids, array extents, numbers) is checked here so
// that ordinary input cannot walk past a caller array, build a hierarchy without a
// root or reach an internal assertion; each failure names the offending shape or
// group index.
//
// List rule: shapes and groups must both be non-empty, unless both are empty (the
// valid empty scene, which owns nothing). Shapes that no group lists are allowed, as
// is a shape listed by several groups.
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "scene/scene.h"

#include "core/caller_error.h"

namespace {

// Every refusal in these checks leaves through here. Because it does not return, code after a
// failed test can rely on the tested condition without an else.
template <typename... Parts>
[[noreturn]] void fail(const Parts&... parts) {
    fail_caller_data(parts...);
}

// One name for scalars, vectors and matrices keeps the checks below alike. A vector passes only
// when each of its components is neither NaN nor infinite.
bool finite(float v) { return std::isfinite(v); }
bool finite(const Vector2f& v) { return std::isfinite(v.x) && std::isfinite(v.y); }
bool finite(const Vector4f& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z) && std::isfinite(v.w);
}
bool finite(const Matrix3x3f& m) { return isfinite(m); }

// Index of the first non-finite float among n, or -1.
long long first_non_finite(const float* values, long long n) {
    // Does not test for null, so callers do that first. The index is 64-bit because callers pass 2
    // or 4 floats per element of an int count.
    for (long long i = 0; i < n; i++) {
        if (!std::isfinite(values[i])) {
            return i;
        }
    }
    return -1;
}

// Counts and pointers are tested before the walk reads them, and the walk advances exactly as
// path_length and build_path_cdfs do, so a path accepted here keeps their point indices in range.
void validate_path(size_t index, const Path& path) {
    if (path.num_base_points <= 0) {
        fail("shape ", index, ": path has no segments (num_base_points = ", path.num_base_points, ")");
    }
    if (path.num_points <= 0) {
        fail("shape ", index, ": path has no points (num_points = ", path.num_points, ")");
    }
    if (path.num_control_points == nullptr) {
        fail("shape ", index, ": path has a null num_control_points array");
    }
    if (path.points == nullptr) {
        fail("shape ", index, ": path has a null points array");
    }
    // 64-bit running index: a long list of segments must not wrap around.
    long long point_id = 0;
    for (int s = 0; s < path.num_base_points; s++) {
        const int kind = path.num_control_points[s];
        // Tested before kind enters the index arithmetic: a kind of -1 would leave point_id where
        // it is, and segment_length asserts on anything but 0, 1 and 2.
        if (kind < 0 || kind > 2) {
            fail("shape ", index, ": path segment ", s, " has num_control_points = ", kind,
                 " (must be 0, 1 or 2)");
        }
        // The first point and the control points must exist; only the end point wraps.
        if (point_id + kind >= path.num_points) {
            fail("shape ", index, ": path segment ", s, " needs points up to index ", point_id + kind,
                 " but the path has num_points = ", path.num_points);
        }
        // A segment owns its start and control points, and its end is the next segment's start.
        // With kinds 2 and 0 and 4 points, the cubic owns 0 to 2, the line starts at 3, and its
        // end index 4 wraps to 0, closing the path.
        point_id += 1 + kind;
    }
    // There are two floats per point, so a bad float 7 is reported as point 7 / 2 = 3.
    const long long bad_point = first_non_finite(path.points, 2LL * path.num_points);
    if (bad_point >= 0) {
        fail("shape ", index, ": path point ", bad_point / 2, " is not finite");
    }
    // Thickness is optional; when present it holds one float per point.
    if (path.thickness != nullptr) {
        const long long bad_thickness = first_non_finite(path.thickness, path.num_points);
        if (bad_thickness >= 0) {
            fail("shape ", index, ": path thickness of point ", bad_thickness, " is not finite");
        }
    }
}

// Each test makes the next read legal: the shape pointer, then its type, then the record address,
// then the record's contents. The index serves only the messages.
void validate_shape(size_t index, const Shape* shape) {
    if (shape == nullptr) {
        fail("shape ", index, ": null shape");
    }
    // An enum in a caller's record can hold any integer, so its number is tested before the
    // switch, which has no default branch.
    const int32_t type = static_cast<int32_t>(shape->type);
    if (type < 0 || type > 3) {
        fail("shape ", index, ": invalid shape type ", type);
    }
    if (shape->ptr == nullptr) {
        fail("shape ", index, ": shape record address is null");
    }
    // A negative width passes; stroke_outline_length takes its absolute value.
    if (!finite(shape->stroke_width)) {
        fail("shape ", index, ": stroke_width is not finite");
    }
    switch (shape->type) {
        case ShapeType::Circle: {
            const Circle& c = *static_cast<const Circle*>(shape->ptr);
            // A negative radius is allowed; only non-finite numbers are refused.
            if (!finite(c.radius) || !finite(c.center)) {
                fail("shape ", index, ": circle radius or center is not finite");
            }
            break;
        }
        case ShapeType::Ellipse: {
            const Ellipse& e = *static_cast<const Ellipse*>(shape->ptr);
            if (!finite(e.radius) || !finite(e.center)) {
                fail("shape ", index, ": ellipse radius or center is not finite");
            }
            break;
        }
        case ShapeType::Rect: {
            const Rect& r = *static_cast<const Rect*>(shape->ptr);
            if (!finite(r.p_min) || !finite(r.p_max)) {
                fail("shape ", index, ": rect corner is not finite");
            }
            // Equal coordinates pass, so a rect may be a line or a point. Swapped corners could
            // make the outline negative: p_min (0, 0) with p_max (-3, 1) would measure 2 * (-3 +
            // 1) = -4.
            if (r.p_max.x < r.p_min.x || r.p_max.y < r.p_min.y) {
                fail("shape ", index, ": rect p_max (", r.p_max.x, ", ", r.p_max.y, ") is below p_min (",
                     r.p_min.x, ", ", r.p_min.y, ")");
            }
            break;
        }
        case ShapeType::Path:
            validate_path(index, *static_cast<const Path*>(shape->ptr));
            break;
    }
}

// The count and both pointers are settled before the arrays are scanned. The argument which is
// "fill" or "stroke" and serves only the messages. Offsets need not lie between 0 and 1.
void validate_stops(size_t group, const char* which, int num_stops, const float* offsets, const float* colors) {
    if (num_stops < 1) {
        fail("shape group ", group, ": ", which, " gradient has ", num_stops, " stops (needs at least 1)");
    }
    if (offsets == nullptr || colors == nullptr) {
        fail("shape group ", group, ": ", which, " gradient has a null stop array");
    }
    const long long bad_offset = first_non_finite(offsets, num_stops);
    if (bad_offset >= 0) {
        fail("shape group ", group, ": ", which, " gradient stop offset ", bad_offset, " is not finite");
    }
    // There are four floats per stop, so a bad float 9 is reported as stop 9 / 4 = 2.
    const long long bad_color = first_non_finite(colors, 4LL * num_stops);
    if (bad_color >= 0) {
        fail("shape group ", group, ": ", which, " gradient stop color ", bad_color / 4, " is not finite");
    }
    // Equal neighbours are refused as well: offsets 0, 0.5, 0.5 fail at stop 2. A single stop has
    // no neighbour to compare and passes.
    for (int i = 1; i < num_stops; i++) {
        if (!(offsets[i] > offsets[i - 1])) {
            fail("shape group ", group, ": ", which, " gradient stop offsets are not strictly increasing at stop ",
                 i, " (", offsets[i - 1], " then ", offsets[i], ")");
        }
    }
}

// A value matching no case drops out of the switch to the failure below, so a new spread method is
// refused until it gets a case here.
void validate_spread(size_t group, const char* which, const char* kind, SpreadMethod spread) {
    switch (spread) {
        case SpreadMethod::Pad:
        case SpreadMethod::Reflect:
        case SpreadMethod::Repeat:
            return;
    }
    fail("shape group ", group, ": ", which, " ", kind, " gradient has an invalid spread method ",
         static_cast<int32_t>(spread));
}

// The focal offset, its radius and the transform: finite, an invertible transform, and
// a start circle strictly inside the end circle (otherwise the parameter is not unique
// and the paint's derivative is unbounded near the rim).
void validate_radial_shape(size_t group, const char* which, const RadialGradient& g) {
    // A 2x2 matrix in row-major order: m[0], m[1] give x and m[2], m[3] give y.
    const float* m = g.transform;
    if (!finite(g.focal_offset) || !std::isfinite(g.focal_radius) || !std::isfinite(m[0]) || !std::isfinite(m[1]) ||
        !std::isfinite(m[2]) || !std::isfinite(m[3])) {
        fail("shape group ", group, ": ", which, " radial gradient focal offset, focal radius or transform is not finite");
    }
    // In double the product of two floats is exact and cannot overflow or vanish. A diagonal of
    // 1e-30 gives 1e-60 here, where float arithmetic would give 0 and call the matrix singular.
    const double det = double(m[0]) * m[3] - double(m[1]) * m[2];
    if (!(det != 0.0) || !std::isfinite(det)) {
        fail("shape group ", group, ": ", which, " radial gradient transform is singular");
    }
    const Vector2f focal_offset = g.focal_offset;
    // Leaving here also keeps a zero radius away from the divisions below, where 0 / 0 would give
    // NaN and refuse the gradient.
    if (focal_offset.x == 0.f && focal_offset.y == 0.f && g.focal_radius == 0.f) {
        return;  // concentric, whatever the radius
    }
    // Carries the focal offset into the space where the end circle has radius 1. With an identity
    // transform, radius (10, 20) and offset (3, 8), the result is (0.3, 0.4), at distance 0.5: a
    // focal radius of 0.4 passes and 0.6 is refused.
    const double wx = (double(m[0]) * focal_offset.x + double(m[1]) * focal_offset.y) / g.radius.x;
    const double wy = (double(m[2]) * focal_offset.x + double(m[3]) * focal_offset.y) / g.radius.y;
    // Both comparisons are negated so that a NaN, as from a zero radius with a zero offset on that
    // axis, is refused instead of slipping past.
    if (!(g.focal_radius >= 0.f) || !(std::sqrt(wx * wx + wy * wy) + g.focal_radius < 1.0)) {
        fail("shape group ", group, ": ", which,
             " radial gradient focal circle must lie inside the end circle (focal radius >= 0)");
    }
}

// The type alone decides how the untyped pointer is read, so the caller must keep the two in step.
void validate_paint(size_t group, const char* which, ColorType type, const void* paint) {
    if (paint == nullptr) {
        return;  // no such paint; its type is not looked at
    }
    switch (type) {
        case ColorType::Constant:
            // Only finiteness is required; components outside 0 to 1 pass.
            if (!finite(static_cast<const Constant*>(paint)->color)) {
                fail("shape group ", group, ": ", which, " color is not finite");
            }
            return;
        case ColorType::LinearGradient: {
            const auto& g = *static_cast<const LinearGradient*>(paint);
            if (!finite(g.begin) || !finite(g.end)) {
                fail("shape group ", group, ": ", which, " linear gradient begin or end is not finite");
            }
            validate_spread(group, which, "linear", g.spread);
            validate_stops(group, which, g.num_stops, g.stop_offsets, g.stop_colors);
            return;
        }
        case ColorType::RadialGradient: {
            const auto& g = *static_cast<const RadialGradient*>(paint);
            if (!finite(g.center) || !finite(g.radius)) {
                fail("shape group ", group, ": ", which, " radial gradient center or radius is not finite");
            }
            validate_spread(group, which, "radial", g.spread);
            validate_radial_shape(group, which, g);
            validate_stops(group, which, g.num_stops, g.stop_offsets, g.stop_colors);
            return;
        }
        default:
            fail("shape group ", group, ": invalid ", which, " color type ", static_cast<int32_t>(type));
    }
}

// num_shapes is the length of the scene's shape list, not of the group's. An id repeated within
// one group is accepted, and build_shape_cdfs gives each occurrence its own entry.
void validate_group(size_t index, const ShapeGroup* group, size_t num_shapes) {
    if (group == nullptr) {
        fail("shape group ", index, ": null shape group");
    }
    if (group->num_shapes <= 0) {
        fail("shape group ", index, ": group has no shapes (num_shapes = ", group->num_shapes, ")");
    }
    if (group->shape_ids == nullptr) {
        fail("shape group ", index, ": shape_ids is null");
    }
    for (int j = 0; j < group->num_shapes; j++) {
        const int id = group->shape_ids[j];
        // sampled_shape_length indexes the shape and length lists with these ids directly. With 3
        // shapes, ids 0 to 2 pass.
        if (id < 0 || static_cast<size_t>(id) >= num_shapes) {
            fail("shape group ", index, ": shape id ", id, " at position ", j, " is outside the shape list (",
                 num_shapes, " shapes)");
        }
    }
    if (!finite(group->shape_to_canvas)) {
        fail("shape group ", index, ": shape_to_canvas is not finite");
    }
    // Singularity is read off the stored inverse, so canvas_to_shape must already match the
    // current matrix; on an update write_parameters sees to that before the checks run.
    if (!finite(group->canvas_to_shape)) {
        fail("shape group ", index, ": shape_to_canvas is singular (its inverse is not finite)");
    }
    // Either paint may be null, and so may both.
    validate_paint(index, "fill", group->fill_color_type, group->fill_color);
    validate_paint(index, "stroke", group->stroke_color_type, group->stroke_color);
    const int32_t cap = static_cast<int32_t>(group->stroke_cap);
    if (cap < 0 || cap > 2) {
        fail("shape group ", index, ": invalid stroke cap ", cap);
    }
    const int32_t join = static_cast<int32_t>(group->stroke_join);
    if (join < 0 || join > 2) {
        fail("shape group ", index, ": invalid stroke join ", join);
    }
    // A limit below 1 would bevel even straight continuations; NaN would compare false
    // everywhere and leave the join style undecided.
    if (!(std::isfinite(group->miter_limit) && group->miter_limit >= 1.f)) {
        fail("shape group ", index, ": miter_limit ", group->miter_limit, " must be finite and at least 1");
    }
}

// Every clip id names another group, and following the ids from any group ends at an
// unclipped one (a cycle would clip a group by itself). Each chain is walked once:
// groups already known to end are not walked again.
void validate_clip_chains(const std::vector<const ShapeGroup*>& groups) {
    const int n = static_cast<int>(groups.size());
    // This first pass finishes before any chain is walked, so the walk below can index groups by
    // clip id without range tests; -1 is the only negative id left.
    for (int g = 0; g < n; g++) {
        const int32_t clip = groups[size_t(g)]->clip_group_id;
        if (clip < -1 || clip >= n) {
            fail("shape group ", g, ": clip_group_id ", clip, " is outside the shape group list (", n,
                 " groups; -1 for none)");
        }
        // The walk would find this too, as a cycle of one, but here the message can say it
        // plainly.
        if (clip == g) {
            fail("shape group ", g, ": clip_group_id names the group itself");
        }
    }
    // walking marks groups on the chain being followed now; ends marks those known to reach an
    // unclipped group.
    enum : uint8_t { unseen = 0, walking = 1, ends = 2 };
    std::vector<uint8_t> state(size_t(n), unseen);
    std::vector<int> chain;
    for (int g = 0; g < n; g++) {
        chain.clear();
        int c = g;
        // Stops at -1, at a group already settled, or at one that is on this same chain.
        while (c >= 0 && state[size_t(c)] == unseen) {
            state[size_t(c)] = walking;
            chain.push_back(c);
            c = groups[size_t(c)]->clip_group_id;
        }
        // With clips 0 to 1, 1 to 2 and 2 to 1, the walk from 0 collects 0, 1, 2 and meets 1
        // again. The message then names group 0 as the start, although only 1 and 2 form the
        // cycle.
        if (c >= 0 && state[size_t(c)] == walking) {
            fail("shape group ", g, ": its clip groups form a cycle through group ", c);
        }
        // Settling the chain keeps shared clips legal. If 0 and 1 both clip by 2, the walk from 1
        // must find 2 marked ends; left at walking, it would be reported as a cycle. Each group
        // joins a chain once, so the work grows linearly with the group count.
        for (int k : chain) {
            state[size_t(k)] = ends;
        }
    }
}

}  // namespace

// Stops at the first failure and returns nothing on success. Sizes come first, then shapes, groups
// and clip chains, since later steps rely on what earlier ones established. Two empty lists pass.
void validate_scene_input(const std::vector<const Shape*>& shape_list,
                          const std::vector<const ShapeGroup*>& shape_group_list) {
    if (shape_list.empty() && !shape_group_list.empty()) {
        fail("the scene has ", shape_group_list.size(), " shape groups but no shapes");
    }
    if (!shape_list.empty() && shape_group_list.empty()) {
        fail("the scene has ", shape_list.size(), " shapes but no shape groups");
    }
    // Shapes and groups are indexed with int elsewhere, and validate_clip_chains casts the group
    // count to int, so the sizes are bounded before that.
    constexpr size_t max_count = static_cast<size_t>(std::numeric_limits<int>::max());
    if (shape_list.size() > max_count || shape_group_list.size() > max_count) {
        fail("too many shapes or shape groups");
    }
    for (size_t i = 0; i < shape_list.size(); i++) {
        validate_shape(i, shape_list[i]);
    }
    // Counts (group, shape) pairs, which build_shape_cdfs numbers with an int. The sum itself
    // cannot overflow: fewer than 2^31 groups of fewer than 2^31 ids stay below 2^62.
    long long total_shapes = 0;
    for (size_t g = 0; g < shape_group_list.size(); g++) {
        // Also refuses a null group, which the next line would otherwise dereference.
        validate_group(g, shape_group_list[g], shape_list.size());
        total_shapes += shape_group_list[g]->num_shapes;
    }
    if (total_shapes > static_cast<long long>(std::numeric_limits<int>::max())) {
        fail("the shape groups list ", total_shapes, " shapes in all, more than an int can count");
    }
    // Comes last because it reads every group without a null test of its own.
    validate_clip_chains(shape_group_list);
}
