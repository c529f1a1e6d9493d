#pragma once
// Winding numbers and the fill test.
//
// Circles, ellipses and rectangles answer 0 or 1 directly (strict: the outline itself
// is outside). Paths cast a horizontal ray from the point toward +x and sum signed
// crossings with their segments: +1 where the segment rises through the ray, -1 where it
// falls. A segment's y-monotone pieces are half-open: closed at their lower end, open at
// their upper end. A ray through a vertex where the outline passes on is then counted
// once, by the segment that leaves the vertex upward or arrives at it downward, and a
// ray that only touches a vertex (both segments above or both below) not at all: the
// count is that of a ray an infinitesimal step above. (Counting both end parameters of
// every segment wound a row through a vertex by one too many.) Open paths are not
// closed implicitly.
#include <cmath>
#include <cstdint>

#include "core/aabb.h"
#include "scene/bvh_traversal.h"
#include "core/invariant.h"
#include "core/matrix.h"
#include "geometry/edge_query.h"
#include "geometry/monotone_cubic.h"
#include "scene/scene.h"
#include "scene/shape.h"
#include "core/solve.h"
#include "core/vector.h"

// A group's shape-space point: xform_pt, without its division where w is exactly 1 (an
// affine matrix at a finite point), which gives the same point bit for bit. The
// division's latency was a tenth of a sample's time on scenes of simple shapes.
inline Vector2f shape_space_point(const Matrix3x3f& m, const Vector2f& pt) {
    if (m(2, 0) == 0.f && m(2, 1) == 0.f && m(2, 2) == 1.f && std::isfinite(pt.x) && std::isfinite(pt.y)) {
        return Vector2f((m(0, 0) * pt.x + m(0, 1) * pt.y) + m(0, 2), (m(1, 0) * pt.x + m(1, 1) * pt.y) + m(1, 2));
    }
    return xform_pt(m, pt);
}

// shape_space_point at the points of `which` among n (at most 64) points, the matrix
// tested once: the call per point cost as much as the affine map itself.
inline void shape_space_points(const Matrix3x3f& m, const Vector2f* pts, int n, uint64_t which, Vector2f* out) {
    const bool affine = m(2, 0) == 0.f && m(2, 1) == 0.f && m(2, 2) == 1.f;
    // Mostly an affine map of finite points: then every point goes through the same
    // expressions in one loop without branches (points outside `which` too; x - x is 0
    // exactly when x is finite).
    bool finite = true;
    for (int i = 0; i < n; i++) {
        finite &= (pts[i].x - pts[i].x) + (pts[i].y - pts[i].y) == 0.f;
    }
    if (affine && finite) {
        const float m00 = m(0, 0), m01 = m(0, 1), m02 = m(0, 2), m10 = m(1, 0), m11 = m(1, 1), m12 = m(1, 2);
        for (int i = 0; i < n; i++) {
            out[i] = Vector2f((m00 * pts[i].x + m01 * pts[i].y) + m02, (m10 * pts[i].x + m11 * pts[i].y) + m12);
        }
        return;
    }
    for (int i = 0; i < n; i++) {
        if (!((which >> i) & 1)) {
            continue;
        }
        const Vector2f& pt = pts[i];
        if (affine && std::isfinite(pt.x) && std::isfinite(pt.y)) {
            out[i] = Vector2f((m(0, 0) * pt.x + m(0, 1) * pt.y) + m(0, 2), (m(1, 0) * pt.x + m(1, 1) * pt.y) + m(1, 2));
        } else {
            out[i] = xform_pt(m, pt);
        }
    }
}

inline int compute_winding_number(const Circle& circle, const Vector2f& pt) {
    const float dist_sq = distance_squared(pt, circle.center);
    return square(circle.radius) > dist_sq ? 1 : 0;
}

inline int compute_winding_number(const Ellipse& ellipse, const Vector2f& pt) {
    const Vector2f d = ellipse.center - pt;
    return square(d.x) / square(ellipse.radius.x) + square(d.y) / square(ellipse.radius.y) < 1.f ? 1
                                                                                                 : 0;
}

inline int compute_winding_number(const Rect& rect, const Vector2f& pt) {
    return (rect.p_min.x < pt.x && pt.x < rect.p_max.x && rect.p_min.y < pt.y &&
            pt.y < rect.p_max.y)
               ? 1
               : 0;
}

// Can the ray from pt toward +x meet the box?
inline bool intersect(const AABB& box, const Vector2f& pt) {
    return box.p_min.y <= pt.y && pt.y <= box.p_max.y && pt.x <= box.p_max.x;
}

// Signed crossings of a line segment with the line y = c at x in [lo, hi): the ray test
// below with its far end at hi (an infinite hi gives the whole ray). The tile queries
// (geometry/tile_crossings.h) count crossings between two points of a tile this way.
inline int line_crossings_between(const Vector2f& p0, const Vector2f& p1, float c, float lo, float hi) {
    if (p1.y == p0.y) {
        return 0;
    }
    const bool rising = p1.y > p0.y;
    const float y_low = rising ? p0.y : p1.y, y_high = rising ? p1.y : p0.y;
    if (!(c >= y_low && c < y_high)) {
        return 0;
    }
    const float t = (c - p0.y) / (p1.y - p0.y);
    const float dx = (p1.x - p0.x) * t;
    if (!((p0.x - lo) + dx >= 0.f) || (p0.x - hi) + dx >= 0.f) {
        return 0;
    }
    return rising ? 1 : -1;
}

inline int line_winding_number(const Vector2f& p0, const Vector2f& p1, const Vector2f& pt) {
    return line_crossings_between(p0, p1, pt.y, pt.x, INFINITY);
}

inline int quadratic_crossings_between(const Vector2f& p0, const Vector2f& p1, const Vector2f& p2, float c, float lo,
                                       float hi) {
    const float a = p0.y - 2.f * p1.y + p2.y;
    const float b = -2.f * p0.y + 2.f * p1.y;
    // y(t) = a t^2 + b t + p0.y is monotone on each side of its stationary point.
    float cuts[3] = {0.f, 1.f, 1.f};
    float ys[3] = {p0.y, p2.y, p2.y};
    int num_cuts = 2;
    if (a != 0.f) {
        const float ts = -b / (2.f * a);
        if (ts > 0.f && ts < 1.f) {
            cuts[1] = ts;
            ys[1] = (a * ts + b) * ts + p0.y;
            num_cuts = 3;
        }
    }
    float r0 = 0.f, r1 = 0.f;
    const bool has_roots = solve_quadratic(a, b, p0.y - c, &r0, &r1);
    int winding = 0;
    for (int k = 0; k + 1 < num_cuts; k++) {
        const float ta = cuts[k], tb = cuts[k + 1], ya = ys[k], yb = ys[k + 1];
        if (ya == yb) {
            continue;
        }
        const bool rising = yb > ya;
        if (!(c >= (rising ? ya : yb) && c < (rising ? yb : ya))) {
            continue;
        }
        // The crossing: an end of the piece exactly on the line, else the root that lies
        // in the piece (clamped into it where rounding pushed it out), else, where
        // rounding lost both roots near a tangent, the stationary point, so that the two
        // pieces meeting there agree.
        float t = num_cuts == 3 ? cuts[1] : 0.5f * (ta + tb);
        if (c == ya || c == yb) {
            t = c == ya ? ta : tb;
        } else if (has_roots) {
            const auto distance_out = [&](float r) { return r < ta ? ta - r : (r > tb ? r - tb : 0.f); };
            t = distance_out(r1) < distance_out(r0) ? r1 : r0;
            t = t < ta ? ta : (t > tb ? tb : t);
        }
        const float x = (p0.x - 2.f * p1.x + p2.x) * t * t + (-2.f * p0.x + 2.f * p1.x) * t;
        if (x + p0.x - lo >= 0.f && !(x + p0.x - hi >= 0.f)) {
            winding += rising ? 1 : -1;
        }
    }
    return winding;
}

inline int quadratic_winding_number(const Vector2f& p0, const Vector2f& p1, const Vector2f& p2,
                                    const Vector2f& pt) {
    return quadratic_crossings_between(p0, p1, p2, pt.y, pt.x, INFINITY);
}

// The ray test of a cubic by the closed-form solver; cubic_ray_crossings
// (monotone_cubic.h) answers the same, without trigonometry, and is the one the fill
// test uses. Kept as the reference of that equivalence. It runs in double: the
// crossings sit on the outline and the rounding of a single-precision cubic would flip
// pixels along the edge.
inline int cubic_winding_number(const Vector2f& p0, const Vector2f& p1, const Vector2f& p2,
                                const Vector2f& p3, const Vector2f& pt) {
    const double a = -p0.y + 3.f * p1.y - 3.f * p2.y + p3.y;
    const double b = 3.f * p0.y - 6.f * p1.y + 3.f * p2.y;
    const double c = -3.f * p0.y + 3.f * p1.y;
    const double d = p0.y - pt.y;
    double ts[3];
    const int num_sol = solve_cubic(a, b, c, d, ts);
    int winding = 0;
    for (int j = 0; j < num_sol; j++) {
        const double t = ts[j];
        if (!(t >= 0.0 && t <= 1.0)) {
            continue;
        }
        const double tp = (-p0.x + 3 * p1.x - 3 * p2.x + p3.x) * t * t * t +
                          (3 * p0.x - 6 * p1.x + 3 * p2.x) * t * t + (-3 * p0.x + 3 * p1.x) * t +
                          p0.x - pt.x;
        if (tp > 0.0) {
            winding += 3 * a * t * t + 2 * b * t + c > 0.0 ? 1 : -1;
        }
    }
    return winding;
}

inline int compute_winding_number(const Path& path, const BVHNode* bvh_nodes, const Vector2f& pt) {
    int winding_number = 0;
    for_each_path_segment_leaf(
        path, bvh_nodes, [&](const BVHNode& child) { return intersect(child.box, pt); },
        [&](int base_point_id, int point_id) {
            switch (path.num_control_points[base_point_id]) {
                case 0: {
                    const int i1 = (point_id + 1) % path.num_points;
                    winding_number +=
                        line_winding_number(path_point(path, point_id), path_point(path, i1), pt);
                    break;
                }
                case 1: {
                    const int i2 = (point_id + 2) % path.num_points;
                    winding_number += quadratic_winding_number(
                        path_point(path, point_id), path_point(path, point_id + 1),
                        path_point(path, i2), pt);
                    break;
                }
                case 2: {
                    const int i3 = (point_id + 3) % path.num_points;
                    winding_number += cubic_ray_crossings(
                        path_point(path, point_id), path_point(path, point_id + 1),
                        path_point(path, point_id + 2), path_point(path, i3), pt);
                    break;
                }
                default:
                    PELMORA_ASSERT(false);
            }
            return true;
        });
    return winding_number;
}

inline int compute_winding_number(const Shape& shape, const BVHNode* bvh_nodes, const Vector2f& pt) {
    switch (shape.type) {
        case ShapeType::Circle:
            return compute_winding_number(*static_cast<const Circle*>(shape.ptr), pt);
        case ShapeType::Ellipse:
            return compute_winding_number(*static_cast<const Ellipse*>(shape.ptr), pt);
        case ShapeType::Path:
            return compute_winding_number(*static_cast<const Path*>(shape.ptr), bvh_nodes, pt);
        case ShapeType::Rect:
            return compute_winding_number(*static_cast<const Rect*>(shape.ptr), pt);
    }
    PELMORA_ASSERT(false);
    return 0;
}

// Is the canvas point `pt` inside the fill of group `shape_group_id`? The winding
// numbers of all the group's shapes are summed before the fill rule is applied, so
// shapes of opposite orientation cancel under the nonzero rule. When `edge_query` names
// this group, its `hit` is set if the named shape by itself covers the point.
inline bool is_inside(const SceneData& scene, int shape_group_id, const Vector2f& pt,
                      EdgeQuery* edge_query) {
    const ShapeGroup& shape_group = scene.shape_groups[shape_group_id];
    const Vector2f local_pt = shape_space_point(shape_group.canvas_to_shape, pt);
    const BVHNode* bvh_nodes = scene.shape_groups_bvh_nodes[shape_group_id];
    const int root = 2 * shape_group.num_shapes - 2;
    if (!inside(bvh_nodes[root].box, local_pt)) {
        return false;
    }
    const bool query_this_group =
        edge_query != nullptr && edge_query->shape_group_id == shape_group_id;
    int winding_number = 0;
    for_each_bvh_leaf(
        bvh_nodes, root, [&](const BVHNode& child) { return inside(child.box, local_pt); },
        [&](int shape_id) {
            const int w = compute_winding_number(scene.shapes[shape_id], scene.path_bvhs[shape_id],
                                                 local_pt);
            if (query_this_group && edge_query->shape_id == shape_id) {
                const bool covers = shape_group.use_even_odd_rule ? (std::abs(w) % 2 == 1) : w != 0;
                if (covers) {
                    edge_query->hit = true;
                }
            }
            winding_number += w;
            return true;
        });
    if (shape_group.use_even_odd_rule) {
        return std::abs(winding_number) % 2 == 1;
    }
    return winding_number != 0;
}
