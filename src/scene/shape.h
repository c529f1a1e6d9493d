#pragma once
// Shape and group records as the caller builds them. Records never copy the arrays
// they point to; a Scene copies records and arrays into its buffer and keeps a
// zeroed twin of every record of the same type for the backward pass, so every
// numeric field also names the slot of its own adjoint.
#include <cstdint>

#include "scene/color.h"
#include "core/matrix.h"
#include "core/ptr.h"
#include "core/vector.h"

// Scoped so that `ShapeType::Circle` and `struct Circle` can coexist.
enum class ShapeType : int32_t { Circle = 0, Ellipse = 1, Path = 2, Rect = 3 };

struct Circle {
    float radius;
    Vector2f center;

    ptr<void> get_ptr() const { return ptr<void>(const_cast<Circle*>(this)); }
};

// Axis-aligned in shape space; `radius` holds the two semi-axes.
struct Ellipse {
    Vector2f radius;
    Vector2f center;

    ptr<void> get_ptr() const { return ptr<void>(const_cast<Ellipse*>(this)); }
};

// Axis-aligned in shape space; `p_min` holds the smaller coordinates.
struct Rect {
    Vector2f p_min;
    Vector2f p_max;

    ptr<void> get_ptr() const { return ptr<void>(const_cast<Rect*>(this)); }
};

// The four outline edges of a rectangle as (start, end) pairs, in the order the
// distance queries prefer them on ties: left, top, right, bottom.
struct RectEdges {
    Vector2f edge[4][2];
};

inline RectEdges rect_edges(const Rect& rect) {
    const Vector2f left_top = rect.p_min;
    const Vector2f right_top{rect.p_max.x, rect.p_min.y};
    const Vector2f left_bottom{rect.p_min.x, rect.p_max.y};
    const Vector2f right_bottom = rect.p_max;
    return RectEdges{
        {{left_top, left_bottom}, {left_top, right_top}, {right_top, right_bottom}, {left_bottom, right_bottom}}};
}

// Piecewise polynomial outline. Segment i has kind num_control_points[i]
// (0 line, 1 quadratic, 2 cubic), starts at the point index
// sum_{j<i} (1 + num_control_points[j]), and ends at the point after its control
// points, taken modulo num_points: a closed outline stores each point once and its
// last segment ends at point 0. `points` holds num_points interleaved (x, y) pairs;
// `thickness`, when not null, a stroke radius per point that replaces the shape's
// stroke_width.
struct Path {
    int* num_control_points = nullptr;
    float* points = nullptr;
    float* thickness = nullptr;
    int num_base_points = 0;
    int num_points = 0;
    bool is_closed = false;
    bool use_distance_approx = false;

    Path() = default;
    Path(ptr<int> num_control_points_, ptr<float> points_, ptr<float> thickness_, int num_base_points_,
         int num_points_, bool is_closed_, bool use_distance_approx_)
        : num_control_points(num_control_points_.get()),
          points(points_.get()),
          thickness(thickness_.get()),
          num_base_points(num_base_points_),
          num_points(num_points_),
          is_closed(is_closed_),
          use_distance_approx(use_distance_approx_) {}

    ptr<void> get_ptr() const { return ptr<void>(const_cast<Path*>(this)); }
    bool has_thickness() const { return thickness != nullptr; }
    // Writes 2 * num_points point floats and, only when this path has a thickness
    // array, num_points thickness floats. Used to move derivatives out of a Scene.
    void copy_to(ptr<float> points_out, ptr<float> thickness_out) const;
};

// Point `index` of the path, as stored (callers wrap the index themselves).
inline Vector2f path_point(const Path& path, int index) {
    return Vector2f{path.points[2 * index], path.points[2 * index + 1]};
}

// Stroke radius of a path at point `index`: its thickness there, or the uniform
// `stroke_radius` when the path has no thickness array.
inline float path_point_radius(const Path& path, int index, float stroke_radius) {
    return path.thickness != nullptr ? path.thickness[index] : stroke_radius;
}

// Does a segment of kind `kind` stroke with the path's per-point thickness? A quadratic
// under the approximate distance is covered with the shape's stroke_width instead (its
// coverage test ignores the thickness), so everything that must agree with that test
// (boundary sampling, its gradient, hierarchy bounds) asks here.
inline bool segment_uses_thickness(const Path& path, int kind) {
    return path.thickness != nullptr && !(kind == 1 && path.use_distance_approx);
}

// Stroke radius at point `index` of a segment of kind `kind`.
inline float segment_point_radius(const Path& path, int kind, int index, float stroke_radius) {
    return segment_uses_thickness(path, kind) ? path.thickness[index] : stroke_radius;
}

// Point indices of the segment of kind `kind` (0 line, 1 quadratic, 2 cubic) that
// starts at point `point_id`: the first point, the control points and the end point,
// the last wrapped modulo num_points. Returns their number, kind + 2.
inline int segment_point_ids(const Path& path, int kind, int point_id, int ids[4]) {
    for (int i = 0; i <= kind; i++) {
        ids[i] = point_id + i;
    }
    ids[kind + 1] = (point_id + kind + 1) % path.num_points;
    return kind + 2;
}

// Bézier curves at t, in Bernstein form with the weights rounded as written; T is a
// point (Vector2f) or a per-point scalar such as a stroke radius.
template <typename T>
inline T quadratic_bezier(const T& p0, const T& p1, const T& p2, float t) {
    const float tt = 1.f - t;
    return (tt * tt) * p0 + (2.f * tt * t) * p1 + (t * t) * p2;
}
template <typename T>
inline T cubic_bezier(const T& p0, const T& p1, const T& p2, const T& p3, float t) {
    const float tt = 1.f - t;
    return (tt * tt * tt) * p0 + (3.f * tt * tt * t) * p1 + (3.f * tt * t * t) * p2 + (t * t * t) * p3;
}

// A tagged reference to one of the four shape records. `stroke_width` is the
// stroke's half-width (outline to outer stroke edge).
struct Shape {
    ShapeType type = ShapeType::Circle;
    void* ptr = nullptr;
    float stroke_width = 0.f;

    Shape() = default;
    // `::ptr` because the member `ptr` hides the handle template inside the class.
    Shape(ShapeType type_, ::ptr<void> ptr_, float stroke_width_)
        : type(type_), ptr(ptr_.get()), stroke_width(stroke_width_) {}

    // Copies of the record, read as the named kind; the caller must match `type`.
    Circle as_circle() const { return *static_cast<const Circle*>(ptr); }
    Ellipse as_ellipse() const { return *static_cast<const Ellipse*>(ptr); }
    Path as_path() const { return *static_cast<const Path*>(ptr); }
    Rect as_rect() const { return *static_cast<const Rect*>(ptr); }
};

// How a stroke ends at the open ends of a path: cut off at the end point, closed by
// the disc of the stroke radius, or extended by half a square.
enum class StrokeCap : int32_t { Butt = 0, Round = 1, Square = 2 };
// How a stroke turns at the inner points of a path (and at the first point of a closed
// one): a sharp corner up to the miter limit (a bevel beyond it), a disc, or a cut.
enum class StrokeJoin : int32_t { Miter = 0, Round = 1, Bevel = 2 };

// Binds shapes to a fill paint, a stroke paint (either may be null), a fill rule,
// a transform from the group's shape space to canvas space and the stroke's caps
// and joins. `miter_limit` bounds the ratio of a miter's length to the stroke's
// full width (1 / sin(half the angle between the segments)); past it the join is a bevel.
// `clip_group_id` names another group whose fill region (its shapes, fill rule and
// transform, paints or not) clips this one: nothing of this group is drawn outside it.
// The clip group may be clipped itself, which intersects the regions; -1 is unclipped.
struct ShapeGroup {
    int* shape_ids = nullptr;
    int num_shapes = 0;
    ColorType fill_color_type = ColorType::Constant;
    void* fill_color = nullptr;
    ColorType stroke_color_type = ColorType::Constant;
    void* stroke_color = nullptr;
    bool use_even_odd_rule = false;
    Matrix3x3f canvas_to_shape;
    Matrix3x3f shape_to_canvas;
    StrokeCap stroke_cap = StrokeCap::Round;
    StrokeJoin stroke_join = StrokeJoin::Round;
    float miter_limit = 4.f;
    int32_t clip_group_id = -1;
    // Set by the Scene on its own copy: some group names this one as its clip, so its
    // fill outline is a boundary of the picture even when it paints nothing there.
    bool is_clip = false;

    ShapeGroup() = default;
    // Copies the nine row-major floats at `shape_to_canvas_` and forms the inverse
    // here, once, rather than per sample. A singular matrix gives non-finite entries;
    // Scene construction rejects those.
    ShapeGroup(ptr<int> shape_ids_, int num_shapes_, ColorType fill_color_type_, ptr<void> fill_color_,
               ColorType stroke_color_type_, ptr<void> stroke_color_, bool use_even_odd_rule_,
               ptr<float> shape_to_canvas_, StrokeCap stroke_cap_ = StrokeCap::Round,
               StrokeJoin stroke_join_ = StrokeJoin::Round, float miter_limit_ = 4.f,
               int32_t clip_group_id_ = -1);

    bool has_fill_color() const { return fill_color != nullptr; }
    bool has_stroke_color() const { return stroke_color != nullptr; }

    Constant fill_color_as_constant() const { return *static_cast<const Constant*>(fill_color); }
    LinearGradient fill_color_as_linear_gradient() const { return *static_cast<const LinearGradient*>(fill_color); }
    RadialGradient fill_color_as_radial_gradient() const { return *static_cast<const RadialGradient*>(fill_color); }
    Constant stroke_color_as_constant() const { return *static_cast<const Constant*>(stroke_color); }
    LinearGradient stroke_color_as_linear_gradient() const {
        return *static_cast<const LinearGradient*>(stroke_color);
    }
    RadialGradient stroke_color_as_radial_gradient() const {
        return *static_cast<const RadialGradient*>(stroke_color);
    }

    // Writes the nine floats of shape_to_canvas, row-major.
    void copy_to(ptr<float> shape_to_canvas_out) const;
};
