#pragma once
// Closest points on shape outlines, and the canvas-space distance from a point to the
// nearest outline of a group.
//
// The shape-level queries work in shape space. Circles, ellipses and rectangles always
// report a point; a path reports one only when some segment comes closer than
// `max_radius`, and the search through its segment hierarchy narrows to the best
// distance found so far. For paths the query also records where the point lies
// (segment, first point index, curve parameter), which the distance derivatives need.
#include "core/aabb.h"
#include "scene/bvh_traversal.h"
#include "core/invariant.h"
#include "geometry/ellipse_distance.h"
#include "scene/scene.h"
#include "scene/shape.h"
#include "core/solve.h"
#include "core/vector.h"
#include "geometry/winding_number.h"

struct ClosestPointPathInfo {
    int32_t base_point_id;  // segment index, -1 for a non-path shape
    int32_t point_id;       // index of the segment's first point, -1 for a non-path shape
    float t_root;           // curve parameter of the closest point, 0 for a non-path shape
};

// A query point exactly at the centre is equidistant from the whole circle; we report
// the point at angle 0 so that the answer is defined.
inline Vector2f circle_closest_direction(const Circle& circle, const Vector2f& pt) {
    const Vector2f v = pt - circle.center;
    if (v.x == 0.f && v.y == 0.f) {
        return Vector2f{1.f, 0.f};
    }
    return normalize(v);
}

inline bool closest_point(const Circle& circle, const Vector2f& pt, Vector2f* result) {
    *result = circle.center + circle.radius * circle_closest_direction(circle, pt);
    return true;
}

inline bool closest_point(const Ellipse& ellipse, const Vector2f& pt, Vector2f* result) {
    *result = ellipse_closest_point(ellipse, pt);
    return true;
}

// Parameter of the foot of pt on the line through p0 and p1, not clamped. In double:
// the float dot products overflow once coordinates pass about 1e19 (and underflow for
// tiny edges), which made the parameter, and with it the distance, inf or NaN. Every
// point of a zero-length segment is its end point, so its parameter is 0.
inline double segment_foot_parameter(const Vector2f& p0, const Vector2f& p1, const Vector2f& pt) {
    const double ex = double(p1.x) - double(p0.x), ey = double(p1.y) - double(p0.y);
    const double length_sq = ex * ex + ey * ey;
    if (!(length_sq > 0)) {
        return 0.0;
    }
    return ((double(pt.x) - double(p0.x)) * ex + (double(pt.y) - double(p0.y)) * ey) / length_sq;
}

// Closest point on the segment p0 -> p1; writes its parameter to *t_root, clamped to 0
// or 1 at the ends (0 for a zero-length segment, whose closest point is p0).
inline Vector2f segment_closest_point(const Vector2f& p0, const Vector2f& p1, const Vector2f& pt,
                                      float* t_root) {
    const double t = segment_foot_parameter(p0, p1, pt);
    if (t < 0.0 || p0 == p1) {
        *t_root = 0.f;
        return p0;
    } else if (t > 1.0) {
        *t_root = 1.f;
        return p1;
    }
    *t_root = float(t);
    return Vector2f(float(double(p0.x) + t * (double(p1.x) - double(p0.x))),
                    float(double(p0.y) + t * (double(p1.y) - double(p0.y))));
}

// The nearest to pt of the candidate points offered so far, with what identifies it
// (a curve parameter, an edge index); a tie keeps the earlier candidate.
template <typename Key>
struct NearestCandidate {
    Vector2f point;
    Key key;
    float dist;

    NearestCandidate(const Vector2f& q, Key key_, const Vector2f& pt) : point(q), key(key_), dist(distance(q, pt)) {}
    void offer(const Vector2f& q, Key key_, const Vector2f& pt) {
        const float d = distance(q, pt);
        if (d < dist) {
            point = q;
            key = key_;
            dist = d;
        }
    }
};

// Index of the rectangle edge (rect_edges order) nearest to pt; its closest point goes
// to *closest.
inline int nearest_rect_edge(const RectEdges& edges, const Vector2f& pt, Vector2f* closest) {
    float t = 0.f;
    NearestCandidate<int> best(segment_closest_point(edges.edge[0][0], edges.edge[0][1], pt, &t), 0, pt);
    for (int i = 1; i < 4; i++) {
        best.offer(segment_closest_point(edges.edge[i][0], edges.edge[i][1], pt, &t), i, pt);
    }
    *closest = best.point;
    return best.key;
}

inline bool closest_point(const Rect& rect, const Vector2f& pt, Vector2f* result) {
    nearest_rect_edge(rect_edges(rect), pt, result);
    return true;
}

// Closest point on one path segment; writes the curve parameter to *t_root.
inline Vector2f path_segment_closest_point(const Path& path, int base_point_id, int point_id,
                                           const Vector2f& pt, float* t_root) {
    switch (path.num_control_points[base_point_id]) {
        case 0: {
            const Vector2f p0 = path_point(path, point_id);
            const Vector2f p1 = path_point(path, (point_id + 1) % path.num_points);
            return segment_closest_point(p0, p1, pt, t_root);
        }
        case 1: {
            const Vector2f p0 = path_point(path, point_id);
            const Vector2f p1 = path_point(path, point_id + 1);
            const Vector2f p2 = path_point(path, (point_id + 2) % path.num_points);
            if (path.use_distance_approx && !quadratic_is_straight(p0, p1, p2)) {
                return quadratic_closest_pt_approx(p0, p1, p2, pt, t_root);
            }
            NearestCandidate<float> best(p0, 0.f, pt);
            best.offer(p2, 1.f, pt);
            find_quadratic_roots(p0, p1, p2, pt, [&](float t) {
                best.offer(quadratic_bezier(p0, p1, p2, t), t, pt);
                return false;  // every candidate competes
            });
            *t_root = best.key;
            return best.point;
        }
        case 2: {
            const Vector2f p0 = path_point(path, point_id);
            const Vector2f p1 = path_point(path, point_id + 1);
            const Vector2f p2 = path_point(path, point_id + 2);
            const Vector2f p3 = path_point(path, (point_id + 3) % path.num_points);
            NearestCandidate<float> best(p0, 0.f, pt);
            best.offer(p3, 1.f, pt);
            find_quintic_roots(p0, p1, p2, p3, pt, [&](float t) {
                best.offer(cubic_bezier(p0, p1, p2, p3, t), t, pt);
                return false;  // every candidate competes
            });
            *t_root = best.key;
            return best.point;
        }
        default:
            PELMORA_ASSERT(false);
    }
    *t_root = 0.f;
    return Vector2f{0.f, 0.f};
}

inline bool closest_point(const Path& path, const BVHNode* bvh_nodes, const Vector2f& pt,
                          float max_radius, ClosestPointPathInfo* path_info, Vector2f* result) {
    const int num_segments = path.num_base_points;
    float min_dist = max_radius;
    Vector2f best{0.f, 0.f};
    bool found = false;
    for_each_path_segment_leaf(
        path, bvh_nodes,
        [&](const BVHNode& child) { return within_distance(child.box, pt, min_dist); },
        [&](int base_point_id, int point_id) {
            float t_root = 0.f;
            const Vector2f q =
                path_segment_closest_point(path, base_point_id, point_id, pt, &t_root);
            const float d = distance(q, pt);
            if (d < min_dist) {
                min_dist = d;
                best = q;
                *path_info = ClosestPointPathInfo{base_point_id, point_id, t_root};
                found = true;
            }
            return true;
        });
    if (found) {
        PELMORA_ASSERT(path_info->base_point_id < num_segments);
    }
    *result = best;
    return found;
}

inline bool closest_point(const Shape& shape, const BVHNode* bvh_nodes, const Vector2f& pt,
                          float max_radius, ClosestPointPathInfo* path_info, Vector2f* result) {
    switch (shape.type) {
        case ShapeType::Circle:
            return closest_point(*static_cast<const Circle*>(shape.ptr), pt, result);
        case ShapeType::Ellipse:
            return closest_point(*static_cast<const Ellipse*>(shape.ptr), pt, result);
        case ShapeType::Path:
            return closest_point(*static_cast<const Path*>(shape.ptr), bvh_nodes, pt, max_radius,
                                 path_info, result);
        case ShapeType::Rect:
            return closest_point(*static_cast<const Rect*>(shape.ptr), pt, result);
    }
    PELMORA_ASSERT(false);
    return false;
}

// Nearest outline point of group `shape_group_id` to the canvas point `pt`, measured in
// canvas space. `max_radius` limits the path searches (in shape space) and prunes the
// group hierarchy; circles, ellipses and rectangles always report. The pointer outputs
// other than `result` may be null. Returns whether any shape reported a point; `result`
// is `max_radius` otherwise.
inline bool compute_distance(const SceneData& scene, int shape_group_id, const Vector2f& pt,
                             float max_radius, int* min_shape_id, Vector2f* closest_pt,
                             ClosestPointPathInfo* path_info, float* result) {
    const ShapeGroup& shape_group = scene.shape_groups[shape_group_id];
    const Vector2f local_pt = xform_pt(shape_group.canvas_to_shape, pt);
    const BVHNode* bvh_nodes = scene.shape_groups_bvh_nodes[shape_group_id];
    float min_dist = max_radius;
    bool found = false;
    for_each_bvh_leaf(
        bvh_nodes, 2 * shape_group.num_shapes - 2,
        [&](const BVHNode& child) { return inside(child.box, local_pt, max_radius); },
        [&](int shape_id) {
            ClosestPointPathInfo local_path_info{-1, -1, 0.f};
            Vector2f local_closest_pt{0.f, 0.f};
            if (closest_point(scene.shapes[shape_id], scene.path_bvhs[shape_id], local_pt,
                              max_radius, &local_path_info, &local_closest_pt)) {
                const Vector2f canvas_pt = xform_pt(shape_group.shape_to_canvas, local_closest_pt);
                const float dist = distance(canvas_pt, pt);
                if (!found || dist < min_dist) {
                    min_dist = dist;
                    if (min_shape_id != nullptr) {
                        *min_shape_id = shape_id;
                    }
                    if (closest_pt != nullptr) {
                        *closest_pt = canvas_pt;
                    }
                    if (path_info != nullptr) {
                        *path_info = local_path_info;
                    }
                }
                found = true;
            }
            return true;
        });
    *result = min_dist;
    return found;
}
