/*
 * Answers distance queries in two nested tree walks. compute_distance maps the canvas point into
 * the group's shape space and walks the group's hierarchy down to single shapes. The Shape
 * overload of closest_point then dispatches on the type tag, and for a path starts a second walk
 * whose leaves go to path_segment_closest_point. Each shape's answer is mapped back to the canvas
 * before distances are compared, so shapes compete in canvas units while segments compete in shape
 * units. Everything is kept in locals and output pointers, including both traversal stacks, so
 * calls share no mutable state here.
 */
#pragma once
// Closest points on shape outlines, and the canvas-space distance from a point to the
// nearest outline of a group.
//
// The shape-level queries work in shape space. Circles, ellipses and rectangles always
// report a point; a path reports one only when some segment comes closer than
// `max_radius`, and the search through its segment hierarchy narrows to the best
// distance found so far. For paths the query also records where the point lies
// (segment, first point index, curve parameter), which the distance derivatives need.
#include "aabb.h"
#include "invariant.h"
#include "ellipse_distance.h"
#include "scene.h"
#include "shape.h"
#include "solve.h"
#include "vector.h"
#include "winding_number.h"

// Both indices are stored because segments own different numbers of points, so one does not give
// the other by a fixed factor: if segment 0 is quadratic and starts at point 0, segment 1 starts
// at point 2.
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

// Measures to the outline, not the filled disc, so a point inside is pushed outwards: centre (0,
// 0), radius 2 and pt (0.5, 0) give (2, 0), at distance 1.5 rather than 0.
inline bool closest_point(const Circle& circle, const Vector2f& pt, Vector2f* result) {
    *result = circle.center + circle.radius * circle_closest_direction(circle, pt);
    return true;
}

inline bool closest_point(const Ellipse& ellipse, const Vector2f& pt, Vector2f* result) {
    *result = ellipse_closest_point(ellipse, pt);
    return true;
}

// Projects pt onto the infinite line and clamps to the ends: p0 = (0, 0), p1 = (4, 0), pt = (3, 2)
// gives t = 12 / 16 = 0.75 and the point (3, 0). The end points must differ, because the divisor
// is the squared length.
inline Vector2f segment_closest_point(const Vector2f& p0, const Vector2f& p1, const Vector2f& pt) {
    const float t = dot(pt - p0, p1 - p0) / dot(p1 - p0, p1 - p0);
    if (t < 0.f) {
        return p0;
    } else if (t > 1.f) {
        return p1;
    }
    return p0 + t * (p1 - p0);
}

// Treats the rectangle as four separate segments, so a point inside is answered with the nearest
// edge rather than with itself.
inline bool closest_point(const Rect& rect, const Vector2f& pt, Vector2f* result) {
    const Vector2f left_top = rect.p_min;
    const Vector2f right_top{rect.p_max.x, rect.p_min.y};
    const Vector2f left_bottom{rect.p_min.x, rect.p_max.y};
    const Vector2f right_bottom = rect.p_max;
    const Vector2f edges[4][2] = {{left_top, left_bottom},
                                  {left_top, right_top},
                                  {right_top, right_bottom},
                                  {left_bottom, right_bottom}};
    Vector2f best = segment_closest_point(edges[0][0], edges[0][1], pt);
    float best_dist = distance(best, pt);
    for (int i = 1; i < 4; i++) {
        const Vector2f candidate = segment_closest_point(edges[i][0], edges[i][1], pt);
        const float d = distance(candidate, pt);
        // Strict, so a tie keeps the earlier edge: for the rectangle (0, 0) to (4, 2) and pt (1,
        // 1), the left, top and bottom edges are all at distance 1 and the left one's (0, 1) is
        // returned.
        if (d < best_dist) {
            best_dist = d;
            best = candidate;
        }
    }
    *result = best;
    return true;
}

// Closest point on one path segment; writes the curve parameter to *t_root.
inline Vector2f path_segment_closest_point(const Path& path, int base_point_id, int point_id,
                                           const Vector2f& pt, float* t_root) {
    // The count of interior control points selects the curve: 0 is a line, 1 a quadratic and 2 a
    // cubic Bézier.
    switch (path.num_control_points[base_point_id]) {
        case 0: {
            const Vector2f p0 = path_point(path, point_id);
            // Only a segment's last point can wrap round to point 0, which is how a closed path
            // shares its start: with 3 points, a line starting at point 2 ends at (2 + 1) % 3 = 0.
            // The same holds for the curved cases below.
            const Vector2f p1 = path_point(path, (point_id + 1) % path.num_points);
            const float t = dot(pt - p0, p1 - p0) / dot(p1 - p0, p1 - p0);
            if (t < 0.f) {
                *t_root = 0.f;
                return p0;
            } else if (t > 1.f) {
                *t_root = 1.f;
                return p1;
            }
            *t_root = t;  // not a number for a zero-length segment: never accepted
            return p0 + t * (p1 - p0);
        }
        case 1: {
            const Vector2f p0 = path_point(path, point_id);
            const Vector2f p1 = path_point(path, point_id + 1);
            const Vector2f p2 = path_point(path, (point_id + 2) % path.num_points);
            if (path.use_distance_approx) {
                return quadratic_closest_pt_approx(p0, p1, p2, pt, t_root);
            }
            // The end points are seeded as candidates because the roots below only find where the
            // distance is stationary, and the minimum over [0, 1] may lie at an end without being
            // stationary.
            Vector2f best = p0;
            float best_t = 0.f;
            float best_dist = distance(p0, pt);
            const float dist2 = distance(p2, pt);
            if (dist2 < best_dist) {
                best = p2;
                best_t = 1.f;
                best_dist = dist2;
            }
            // With B(t) = p0 + 2t b + t² a, the distance is stationary where (B(t) - pt) · (b + t
            // a) = 0; expanding by powers of t gives A to D. For p0 = (0, 0), p1 = (1, 1), p2 =
            // (2, 0), pt = (1, 2) they are 4, -6, 8, -3, with root t = 0.5. That yields (1, 0.5)
            // at distance 1.5, beating the ends at about 2.24.
            const Vector2f a = p0 - 2.f * p1 + p2;
            const Vector2f b = p1 - p0;
            const float A = dot(a, a);
            const float B = 3.f * dot(a, b);
            const float C = 2.f * dot(b, b) + dot(a, p0 - pt);
            const float D = dot(p0 - pt, b);
            float ts[3];
            const int num_sol = solve_cubic(A, B, C, D, ts);
            for (int j = 0; j < num_sol; j++) {
                const float t = ts[j];
                // Written as a negated range test so that a NaN root is skipped too; a plain t < 0
                // || t > 1 would let it through.
                if (!(t >= 0.f && t <= 1.f)) {
                    continue;
                }
                const float tt = 1.f - t;
                const Vector2f q = (tt * tt) * p0 + (2.f * tt * t) * p1 + (t * t) * p2;
                const float d = distance(q, pt);
                if (d < best_dist) {
                    best = q;
                    best_t = t;
                    best_dist = d;
                }
            }
            *t_root = best_t;
            return best;
        }
        case 2: {
            const Vector2f p0 = path_point(path, point_id);
            const Vector2f p1 = path_point(path, point_id + 1);
            const Vector2f p2 = path_point(path, point_id + 2);
            const Vector2f p3 = path_point(path, (point_id + 3) % path.num_points);
            Vector2f best = p0;
            float best_t = 0.f;
            float best_dist = distance(p0, pt);
            const float dist3 = distance(p3, pt);
            if (dist3 < best_dist) {
                best = p3;
                best_t = 1.f;
                best_dist = dist3;
            }
            // For a cubic the stationary condition has degree 5: the curve has degree 3 and its
            // derivative degree 2. The lambda updates the best candidate by reference. Unlike the
            // quadratic case it does not check the range of t, so it relies on receiving values in
            // [0, 1].
            find_quintic_roots(p0, p1, p2, p3, pt, [&](float t) {
                const float tt = 1.f - t;
                const Vector2f q = (tt * tt * tt) * p0 + (3.f * tt * tt * t) * p1 +
                                   (3.f * tt * t * t) * p2 + (t * t * t) * p3;
                const float d = distance(q, pt);
                if (d < best_dist) {
                    best = q;
                    best_t = t;
                    best_dist = d;
                }
                return false;  // every candidate competes
            });
            *t_root = best_t;
            return best;
        }
        default:
            PELMORA_ASSERT(false);
    }
    *t_root = 0.f;
    return Vector2f{0.f, 0.f};
}

// path_info must not be null, and it is written only when a segment is accepted. If none is, it
// keeps the caller's values, *result is set to (0, 0), and the return value is what tells the
// caller to ignore that point.
inline bool closest_point(const Path& path, const BVHNode* bvh_nodes, const Vector2f& pt,
                          float max_radius, ClosestPointPathInfo* path_info, Vector2f* result) {
    const int num_segments = path.num_base_points;
    float min_dist = max_radius;
    Vector2f best{0.f, 0.f};
    bool found = false;
    int bvh_stack[max_bvh_size];
    int stack_size = 0;
    // A binary tree with n leaves has 2n - 1 nodes and the root is stored last, at 2n - 2. With
    // one segment the root is node 0 and itself a leaf. The path needs at least one segment for
    // this index to be valid.
    bvh_stack[stack_size++] = 2 * num_segments - 2;
    while (stack_size > 0) {
        const BVHNode& node = bvh_nodes[bvh_stack[--stack_size]];
        if (node.child1 < 0) {
            const int base_point_id = node.child0;
            // A leaf stores its first point as -point_id - 1, so even point 0 becomes -1 and the
            // sign of child1 alone separates leaves from inner nodes; -5 decodes to point 4.
            const int point_id = -node.child1 - 1;
            PELMORA_ASSERT(base_point_id < num_segments);
            PELMORA_ASSERT(point_id < path.num_points);
            float t_root = 0.f;
            const Vector2f q =
                path_segment_closest_point(path, base_point_id, point_id, pt, &t_root);
            const float d = distance(q, pt);
            // Strict, so a segment exactly at max_radius is not reported, ties keep the segment
            // visited first, and a NaN distance is rejected.
            if (d < min_dist) {
                min_dist = d;
                best = q;
                *path_info = ClosestPointPathInfo{base_point_id, point_id, t_root};
                found = true;
            }
        } else {
            PELMORA_ASSERT(node.child0 >= 0 && node.child1 >= 0);
            PELMORA_ASSERT(stack_size + 2 <= max_bvh_size);
            // min_dist shrinks as segments are accepted, so later boxes are tested against a
            // tighter radius. The grown-box test covers the whole disc of that radius, so a box
            // containing a nearer point passes. Entries already on the stack are not retested,
            // which costs work but does not change the minimum.
            if (within_distance(bvh_nodes[node.child0].box, pt, min_dist)) {
                bvh_stack[stack_size++] = node.child0;
            }
            if (within_distance(bvh_nodes[node.child1].box, pt, min_dist)) {
                bvh_stack[stack_size++] = node.child1;
            }
        }
    }
    if (found) {
        PELMORA_ASSERT(path_info->base_point_id < num_segments);
    }
    *result = best;
    return found;
}

// bvh_nodes, max_radius and path_info matter only to paths. The other shapes ignore them, so their
// point may lie farther away than max_radius and path_info stays as the caller set it.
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
    int bvh_stack[max_bvh_stack_size];
    int stack_size = 0;
    // The root is last, as in the path hierarchy. In a group of one shape the root is that shape's
    // leaf, so it is queried without any box test.
    bvh_stack[stack_size++] = 2 * shape_group.num_shapes - 2;
    while (stack_size > 0) {
        const BVHNode& node = bvh_nodes[bvh_stack[--stack_size]];
        if (node.child1 < 0) {
            const int shape_id = node.child0;
            // Fresh for each leaf, so when a circle beats an earlier path the caller receives -1,
            // -1, 0 instead of the path's stale segment.
            ClosestPointPathInfo local_path_info{-1, -1, 0.f};
            Vector2f local_closest_pt{0.f, 0.f};
            // Passes max_radius rather than the current min_dist, because min_dist is in canvas
            // units and the path search compares shape-space distances. Under a scale of 2, a
            // shape distance of 3 is 6 on the canvas.
            if (closest_point(scene.shapes[shape_id], scene.path_bvhs[shape_id], local_pt,
                              max_radius, &local_path_info, &local_closest_pt)) {
                const Vector2f canvas_pt = xform_pt(shape_group.shape_to_canvas, local_closest_pt);
                const float dist = distance(canvas_pt, pt);
                // The first reported point is taken whatever its distance, so *result can exceed
                // max_radius when true is returned. Later shapes must be strictly nearer. found is
                // set after this test so that it still describes the earlier shapes.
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
        } else {
            PELMORA_ASSERT(node.child0 >= 0 && node.child1 >= 0);
            PELMORA_ASSERT(stack_size + 2 <= max_bvh_stack_size);
            // The radius stays fixed here for the same reason of units, so finding a near shape
            // does not prune the rest of the group.
            if (inside(bvh_nodes[node.child0].box, local_pt, max_radius)) {
                bvh_stack[stack_size++] = node.child0;
            }
            if (inside(bvh_nodes[node.child1].box, local_pt, max_radius)) {
                bvh_stack[stack_size++] = node.child1;
            }
        }
    }
    *result = min_dist;
    return found;
}
