#pragma once
// Winding numbers and the fill test.
//
// Circles, ellipses and rectangles answer 0 or 1 directly (strict: the outline itself
// is outside). Paths cast a horizontal ray from the point toward +x and sum signed
// crossings with their segments: +1 where the segment rises through the ray, -1 where it
// falls. Every segment accepts both of its end parameters, so a ray through a shared
// vertex is counted by both segments; open paths are not closed implicitly.
//
// The traversal stacks are fixed arrays in the call frame. The hierarchies are built
// balanced (depth about log2 of the leaf count), so the limits below are far above
// anything a real scene reaches; exceeding them is an internal error.
#include <cmath>

#include "aabb.h"
#include "invariant.h"
#include "edge_query.h"
#include "scene.h"
#include "shape.h"
#include "solve.h"
#include "vector.h"

// Traversal stack capacity for a path's segment hierarchy.
constexpr int max_bvh_size = 128;
// Traversal stack capacity for a group's shape hierarchy and the scene's group hierarchy.
constexpr int max_bvh_stack_size = 64;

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

inline Vector2f path_point(const Path& path, int index) {
    return Vector2f{path.points[2 * index], path.points[2 * index + 1]};
}

inline int line_winding_number(const Vector2f& p0, const Vector2f& p1, const Vector2f& pt) {
    if (p1.y == p0.y) {
        return 0;
    }
    const float t = (pt.y - p0.y) / (p1.y - p0.y);
    if (!(t >= 0.f && t <= 1.f)) {
        return 0;
    }
    const float tp = (p0.x - pt.x) + (p1.x - p0.x) * t;
    if (!(tp >= 0.f)) {
        return 0;
    }
    return p1.y - p0.y > 0.f ? 1 : -1;
}

inline int quadratic_winding_number(const Vector2f& p0, const Vector2f& p1, const Vector2f& p2,
                                    const Vector2f& pt) {
    const float a = p0.y - 2.f * p1.y + p2.y;
    const float b = -2.f * p0.y + 2.f * p1.y;
    const float c = p0.y - pt.y;
    float t0 = 0.f, t1 = 0.f;
    if (!solve_quadratic(a, b, c, &t0, &t1)) {
        return 0;
    }
    const float ts[2] = {t0, t1};
    int winding = 0;
    for (float t : ts) {
        if (!(t >= 0.f && t <= 1.f)) {
            continue;
        }
        const float tp = (p0.x - 2.f * p1.x + p2.x) * t * t + (-2.f * p0.x + 2.f * p1.x) * t +
                         p0.x - pt.x;
        if (tp >= 0.f) {
            winding += 2.f * a * t + b > 0.f ? 1 : -1;
        }
    }
    return winding;
}

// The ray test of a cubic runs in double: its crossings sit on the outline and the
// rounding of a single-precision cubic would flip pixels along the edge.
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
    const int num_segments = path.num_base_points;
    int bvh_stack[max_bvh_size];
    int stack_size = 0;
    int winding_number = 0;
    bvh_stack[stack_size++] = 2 * num_segments - 2;
    while (stack_size > 0) {
        const BVHNode& node = bvh_nodes[bvh_stack[--stack_size]];
        if (node.child1 < 0) {
            const int base_point_id = node.child0;
            const int point_id = -node.child1 - 1;
            PELMORA_ASSERT(base_point_id < num_segments);
            PELMORA_ASSERT(point_id < path.num_points);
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
                    winding_number += cubic_winding_number(
                        path_point(path, point_id), path_point(path, point_id + 1),
                        path_point(path, point_id + 2), path_point(path, i3), pt);
                    break;
                }
                default:
                    PELMORA_ASSERT(false);
            }
        } else {
            PELMORA_ASSERT(node.child0 >= 0 && node.child1 >= 0);
            // At most two pushes follow: check the capacity before writing.
            PELMORA_ASSERT(stack_size + 2 <= max_bvh_size);
            if (intersect(bvh_nodes[node.child0].box, pt)) {
                bvh_stack[stack_size++] = node.child0;
            }
            if (intersect(bvh_nodes[node.child1].box, pt)) {
                bvh_stack[stack_size++] = node.child1;
            }
        }
    }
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
    const Vector2f local_pt = xform_pt(shape_group.canvas_to_shape, pt);
    const BVHNode* bvh_nodes = scene.shape_groups_bvh_nodes[shape_group_id];
    const int root = 2 * shape_group.num_shapes - 2;
    if (!inside(bvh_nodes[root].box, local_pt)) {
        return false;
    }
    const bool query_this_group =
        edge_query != nullptr && edge_query->shape_group_id == shape_group_id;
    int winding_number = 0;
    int bvh_stack[max_bvh_stack_size];
    int stack_size = 0;
    bvh_stack[stack_size++] = root;
    while (stack_size > 0) {
        const BVHNode& node = bvh_nodes[bvh_stack[--stack_size]];
        if (node.child1 < 0) {
            const int shape_id = node.child0;
            const int w = compute_winding_number(scene.shapes[shape_id], scene.path_bvhs[shape_id],
                                                 local_pt);
            if (query_this_group && edge_query->shape_id == shape_id) {
                const bool covers = shape_group.use_even_odd_rule ? (std::abs(w) % 2 == 1) : w != 0;
                if (covers) {
                    edge_query->hit = true;
                }
            }
            winding_number += w;
        } else {
            PELMORA_ASSERT(node.child0 >= 0 && node.child1 >= 0);
            PELMORA_ASSERT(stack_size + 2 <= max_bvh_stack_size);
            if (inside(bvh_nodes[node.child0].box, local_pt)) {
                bvh_stack[stack_size++] = node.child0;
            }
            if (inside(bvh_nodes[node.child1].box, local_pt)) {
                bvh_stack[stack_size++] = node.child1;
            }
        }
    }
    if (shape_group.use_even_odd_rule) {
        return std::abs(winding_number) % 2 == 1;
    }
    return winding_number != 0;
}
