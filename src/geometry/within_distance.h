#pragma once
// Stroke coverage: is a point closer than the stroke radius to a shape's outline?
//
// The radius is the shape's stroke_width, or for paths with a thickness array the
// per-point radius interpolated along the segment with the segment's own Bézier weights.
// All comparisons are strict, so a point exactly at the stroke radius is not covered.
// Path segments are examined at their end points and at the stationary points of the
// distance (the roots of d/dt |q(t) − pt|²), each with the radius at that parameter.
// Ellipses use the exact distance to their outline (ellipse_distance.h).
// Under a group's non-round caps or joins a path is covered by the bands of its
// segments (the stationary points inside the segment only) and the pieces of
// stroke_pieces.h at its points instead of the end point discs. A rectangle's corners
// take the join: outside the rectangle, with (dx, dy) how far the point lies past it
// on each axis, a round corner covers while |(dx, dy)| < r, a miter (its ratio is
// sqrt 2) while max(dx, dy) < r, a bevel while dx + dy < r.
#include <algorithm>

#include "core/aabb.h"
#include "scene/bvh_traversal.h"
#include "core/invariant.h"
#include "geometry/edge_query.h"
#include "geometry/ellipse_distance.h"
#include "geometry/stroke_pieces.h"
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

inline int within_distance(const Rect& rect, const Vector2f& pt, float r,
                           StrokePieceKind corner = StrokePieceKind::Disc) {
    if (corner != StrokePieceKind::Disc) {
        const float dx = max(max(rect.p_min.x - pt.x, pt.x - rect.p_max.x), 0.f);
        const float dy = max(max(rect.p_min.y - pt.y, pt.y - rect.p_max.y), 0.f);
        if (dx > 0.f || dy > 0.f) {
            return (corner == StrokePieceKind::Miter ? max(dx, dy) : dx + dy) < r;
        }
        // Inside: the distance to the nearest side.
        const float inner = min(min(pt.x - rect.p_min.x, rect.p_max.x - pt.x), min(pt.y - rect.p_min.y, rect.p_max.y - pt.y));
        return inner < r;
    }
    const RectEdges edges = rect_edges(rect);
    for (const auto& edge : edges.edge) {
        if (segment_within_distance(edge[0], edge[1], pt, r)) {
            return 1;
        }
    }
    return 0;
}

// One path segment against pt; `r` is the uniform radius when the path has no thickness.
// Without `end_discs` only the segment's band counts (the closest point is inside it).
inline bool path_segment_within_distance(const Path& path, int base_point_id, int point_id,
                                         const Vector2f& pt, float r, bool end_discs = true) {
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
                // the same disc. Under other caps and joins it has no band at all.
                if (!end_discs) {
                    return false;
                }
                const float rd = std::max(r0, r1);
                return distance_squared(pt, p0) < rd * rd;
            }
            const float t = dot(pt - p0, p1 - p0) / length_squared;
            if (t < 0.f) {
                return end_discs && distance_squared(pt, p0) < r0 * r0;
            } else if (t > 1.f) {
                return end_discs && distance_squared(pt, p1) < r1 * r1;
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
                if (!end_discs && !(t > 0.f && t < 1.f)) {
                    return false;  // the closest point is an end point: outside the band
                }
                return distance_squared(cp, pt) < r * r;
            }
            const float r0 = approx ? r : path_point_radius(path, i0, r);
            const float r1 = approx ? r : path_point_radius(path, i1, r);
            const float r2 = approx ? r : path_point_radius(path, i2, r);
            if (end_discs && (distance_squared(p0, pt) < r0 * r0 || distance_squared(p2, pt) < r2 * r2)) {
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
            if (end_discs && (distance_squared(p0, pt) < r0 * r0 || distance_squared(p3, pt) < r3 * r3)) {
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

// With caps and joins: each segment leaf answers for its band and for the piece at its
// first point (and an open path's last segment for the end cap); those pieces reach at
// most stroke_reach_factor radii from the leaf's box.
inline bool within_distance(const Path& path, const BVHNode* bvh_nodes, const int* point_ids, const Vector2f& pt,
                            float r, const StrokeStyle& style) {
    if (is_all_round(style)) {
        return within_distance(path, bvh_nodes, pt, r);
    }
    const float reach = stroke_reach_factor(style);
    bool covered = false;
    for_each_path_segment_leaf(
        path, bvh_nodes,
        [&](const BVHNode& child) { return within_distance(child.box, pt, child.max_radius * reach); },
        [&](int base_point_id, int point_id) {
            covered = path_segment_within_distance(path, base_point_id, point_id, pt, r, false) ||
                      stroke_piece_covers(stroke_piece(path, point_ids, base_point_id, style, r), pt) ||
                      (!path.is_closed && base_point_id == path.num_base_points - 1 &&
                       stroke_piece_covers(stroke_piece(path, point_ids, path.num_base_points, style, r), pt));
            return !covered;
        });
    return covered;
}

// `point_ids`: the first point of each path segment (the scene's point id map), needed
// only under non-round caps or joins.
inline bool within_distance(const Shape& shape, const BVHNode* bvh_nodes, const Vector2f& pt, float r,
                            const int* point_ids = nullptr, const StrokeStyle& style = StrokeStyle{}) {
    switch (shape.type) {
        case ShapeType::Circle:
            return within_distance(*static_cast<const Circle*>(shape.ptr), pt, r);
        case ShapeType::Ellipse:
            return within_distance(*static_cast<const Ellipse*>(shape.ptr), pt, r);
        case ShapeType::Path:
            return within_distance(*static_cast<const Path*>(shape.ptr), bvh_nodes, point_ids, pt, r, style);
        case ShapeType::Rect:
            return within_distance(*static_cast<const Rect*>(shape.ptr), pt, r, rect_corner_kind(style)) != 0;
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
    const Vector2f local_pt = shape_space_point(shape_group.canvas_to_shape, pt);
    const BVHNode* bvh_nodes = scene.shape_groups_bvh_nodes[shape_group_id];
    const StrokeStyle style = stroke_style(shape_group);
    const bool query_this_group =
        edge_query != nullptr && edge_query->shape_group_id == shape_group_id;
    bool covered = false;
    for_each_bvh_leaf(
        bvh_nodes, 2 * shape_group.num_shapes - 2,
        [&](const BVHNode& child) { return inside(child.box, local_pt, child.max_radius); },
        [&](int shape_id) {
            const Shape& shape = scene.shapes[shape_id];
            if (within_distance(shape, scene.path_bvhs[shape_id], local_pt, shape.stroke_width,
                                scene.path_point_id_map[shape_id], style)) {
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
