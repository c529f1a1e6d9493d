#pragma once
// Stroke coverage: is a point closer than the stroke radius to a shape's outline?
//
// The radius is the shape's stroke_width, or for paths with a thickness array the
// per-point radius interpolated along the segment with the segment's own Bézier weights.
// All comparisons are strict, so a point exactly at the stroke radius is not covered.
// Path segments are examined at their end points and at the stationary points of the
// distance (the roots of d/dt |q(t) − pt|²), each with the radius at that parameter.
// Ellipses use the exact distance to their outline (ellipse_distance.h).
#include <algorithm>

#include "core/aabb.h"
#include "scene/bvh_traversal.h"
#include "core/invariant.h"
#include "geometry/edge_query.h"
#include "geometry/ellipse_distance.h"
#include "scene/scene.h"
#include "scene/shape.h"
#include "core/solve.h"
#include "core/vector.h"
#include "geometry/winding_number.h"

inline bool within_distance(const Circle& circle, const Vector2f& pt, float r) {
    const float dist = distance(circle.center, pt);
    return std::fabs(dist - circle.radius) < r;
}

inline bool within_distance(const Ellipse& ellipse, const Vector2f& pt, float r) {
    return ellipse_outline_distance(ellipse, pt) < double(r);
}

// Does the segment p0 -> p1 come closer than r to pt?
inline bool segment_within_distance(const Vector2f& p0, const Vector2f& p1, const Vector2f& pt,
                                    float r) {
    const float length_squared = dot(p1 - p0, p1 - p0);
    // A zero-length edge (a rect of zero width or height) covers the disc around its point,
    // as the round stroke of any other point does; the boundary pass samples that disc.
    if (!(length_squared > 0.f)) {
        return distance_squared(pt, p0) < r * r;
    }
    const float t = dot(pt - p0, p1 - p0) / length_squared;
    if (t < 0.f) {
        return distance_squared(pt, p0) < r * r;
    } else if (t > 1.f) {
        return distance_squared(pt, p1) < r * r;
    }
    return distance_squared(pt, p0 + t * (p1 - p0)) < r * r;
}

inline int within_distance(const Rect& rect, const Vector2f& pt, float r) {
    const RectEdges edges = rect_edges(rect);
    for (const auto& edge : edges.edge) {
        if (segment_within_distance(edge[0], edge[1], pt, r)) {
            return 1;
        }
    }
    return 0;
}

// One path segment against pt; `r` is the uniform radius when the path has no thickness.
inline bool path_segment_within_distance(const Path& path, int base_point_id, int point_id,
                                         const Vector2f& pt, float r) {
    switch (path.num_control_points[base_point_id]) {
        case 0: {
            const int i0 = point_id;
            const int i1 = (point_id + 1) % path.num_points;
            const Vector2f p0 = path_point(path, i0);
            const Vector2f p1 = path_point(path, i1);
            const float r0 = path_point_radius(path, i0, r);
            const float r1 = path_point_radius(path, i1, r);
            const float length_squared = dot(p1 - p0, p1 - p0);
            if (!(length_squared > 0.f)) {
                // A zero-length segment draws the round dot of its point (the larger of
                // its two end radii), like a zero-length curve; the boundary pass samples
                // the same disc.
                const float rd = std::max(r0, r1);
                return distance_squared(pt, p0) < rd * rd;
            }
            const float t = dot(pt - p0, p1 - p0) / length_squared;
            if (t < 0.f) {
                return distance_squared(pt, p0) < r0 * r0;
            } else if (t > 1.f) {
                return distance_squared(pt, p1) < r1 * r1;
            }
            const float rt = r0 + t * (r1 - r0);
            return distance_squared(pt, p0 + t * (p1 - p0)) < rt * rt;
        }
        case 1: {
            const int i0 = point_id;
            const int i1 = point_id + 1;
            const int i2 = (point_id + 2) % path.num_points;
            const Vector2f p0 = path_point(path, i0);
            const Vector2f p1 = path_point(path, i1);
            const Vector2f p2 = path_point(path, i2);
            // The approximation has no answer for a straight segment (see
            // quadratic_is_straight); the exact test decides, with the same radius.
            const bool approx = path.use_distance_approx;
            if (approx && !quadratic_is_straight(p0, p1, p2)) {
                float t = 0.f;
                const Vector2f cp = quadratic_closest_pt_approx(p0, p1, p2, pt, &t);
                return distance_squared(cp, pt) < r * r;
            }
            const float r0 = approx ? r : path_point_radius(path, i0, r);
            const float r1 = approx ? r : path_point_radius(path, i1, r);
            const float r2 = approx ? r : path_point_radius(path, i2, r);
            if (distance_squared(p0, pt) < r0 * r0 || distance_squared(p2, pt) < r2 * r2) {
                return true;
            }
            return find_quadratic_roots(p0, p1, p2, pt, [&](float t) {
                const float rt = quadratic_bezier(r0, r1, r2, t);
                return distance_squared(quadratic_bezier(p0, p1, p2, t), pt) < rt * rt;
            });
        }
        case 2: {
            const int i0 = point_id;
            const int i1 = point_id + 1;
            const int i2 = point_id + 2;
            const int i3 = (point_id + 3) % path.num_points;
            const Vector2f p0 = path_point(path, i0);
            const Vector2f p1 = path_point(path, i1);
            const Vector2f p2 = path_point(path, i2);
            const Vector2f p3 = path_point(path, i3);
            const float r0 = path_point_radius(path, i0, r);
            const float r1 = path_point_radius(path, i1, r);
            const float r2 = path_point_radius(path, i2, r);
            const float r3 = path_point_radius(path, i3, r);
            if (distance_squared(p0, pt) < r0 * r0 || distance_squared(p3, pt) < r3 * r3) {
                return true;
            }
            // The first covering candidate ends the root walk.
            return find_quintic_roots(p0, p1, p2, p3, pt, [&](float t) {
                const float rt = cubic_bezier(r0, r1, r2, r3, t);
                return distance_squared(cubic_bezier(p0, p1, p2, p3, t), pt) < rt * rt;
            });
        }
        default:
            PELMORA_ASSERT(false);
    }
    return false;
}

inline bool within_distance(const Path& path, const BVHNode* bvh_nodes, const Vector2f& pt,
                            float r) {
    bool covered = false;
    for_each_path_segment_leaf(
        path, bvh_nodes,
        [&](const BVHNode& child) { return within_distance(child.box, pt, child.max_radius); },
        [&](int base_point_id, int point_id) {
            covered = path_segment_within_distance(path, base_point_id, point_id, pt, r);
            return !covered;
        });
    return covered;
}

inline bool within_distance(const Shape& shape, const BVHNode* bvh_nodes, const Vector2f& pt,
                            float r) {
    switch (shape.type) {
        case ShapeType::Circle:
            return within_distance(*static_cast<const Circle*>(shape.ptr), pt, r);
        case ShapeType::Ellipse:
            return within_distance(*static_cast<const Ellipse*>(shape.ptr), pt, r);
        case ShapeType::Path:
            return within_distance(*static_cast<const Path*>(shape.ptr), bvh_nodes, pt, r);
        case ShapeType::Rect:
            return within_distance(*static_cast<const Rect*>(shape.ptr), pt, r) != 0;
    }
    PELMORA_ASSERT(false);
    return false;
}

// Walks the group's shape hierarchy in shape space. Without an edge query about this
// group the first covering shape ends the walk; with one, every shape is visited so
// that the named shape's own coverage is known.
inline bool within_distance(const SceneData& scene, int shape_group_id, const Vector2f& pt,
                            EdgeQuery* edge_query) {
    const ShapeGroup& shape_group = scene.shape_groups[shape_group_id];
    const Vector2f local_pt = xform_pt(shape_group.canvas_to_shape, pt);
    const BVHNode* bvh_nodes = scene.shape_groups_bvh_nodes[shape_group_id];
    const bool query_this_group =
        edge_query != nullptr && edge_query->shape_group_id == shape_group_id;
    bool covered = false;
    for_each_bvh_leaf(
        bvh_nodes, 2 * shape_group.num_shapes - 2,
        [&](const BVHNode& child) { return inside(child.box, local_pt, child.max_radius); },
        [&](int shape_id) {
            const Shape& shape = scene.shapes[shape_id];
            if (within_distance(shape, scene.path_bvhs[shape_id], local_pt, shape.stroke_width)) {
                covered = true;
                if (!query_this_group) {
                    return false;
                }
                if (edge_query->shape_id == shape_id) {
                    edge_query->hit = true;
                }
            }
            return true;
        });
    return covered;
}

inline bool within_distance(const SceneData& scene, int shape_group_id, const Vector2f& pt) {
    return within_distance(scene, shape_group_id, pt, nullptr);
}
