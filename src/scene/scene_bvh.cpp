// Shape boxes and the three hierarchy levels: segments of each path, shapes of
// each group (both in the group's shape space) and groups of the scene (canvas
// space). All three share BVHNode and one bottom-up pairing builder that keeps the
// trees balanced (height <= ceil(log2 n)), which the fixed-size traversal stacks
// rely on.
#include <algorithm>
#include <cmath>

#include "core/invariant.h"
#include "geometry/stroke_pieces.h"
#include "scene/scene.h"

namespace {

Vector2f box_center(const AABB& box) { return 0.5f * (box.p_min + box.p_max); }

AABB shape_box(const Shape& shape) {
    switch (shape.type) {
        case ShapeType::Circle: {
            const Circle& c = *static_cast<const Circle*>(shape.ptr);
            return AABB(Vector2f(c.center.x - c.radius, c.center.y - c.radius),
                        Vector2f(c.center.x + c.radius, c.center.y + c.radius));
        }
        case ShapeType::Ellipse: {
            const Ellipse& e = *static_cast<const Ellipse*>(shape.ptr);
            return AABB(e.center - e.radius, e.center + e.radius);
        }
        case ShapeType::Rect: {
            const Rect& r = *static_cast<const Rect*>(shape.ptr);
            return AABB(r.p_min, r.p_max);
        }
        case ShapeType::Path: {
            // Control points included: the curve lies in their convex hull.
            const Path& path = *static_cast<const Path*>(shape.ptr);
            AABB box;
            for (int i = 0; i < path.num_points; i++) {
                box = merge(box, path_point(path, i));
            }
            return box;
        }
        default:
            PELMORA_ASSERT(false);
    }
    return AABB();
}

// Leaves of a path's segment hierarchy, ordered by the y of their box centres so
// that the pairing builder joins segments that lie near each other.
void build_path_bvh(const Scene& scene, const Path& path, float stroke_width, BVHNode* nodes) {
    int point_id = 0;
    for (int s = 0; s < path.num_base_points; s++) {
        const int kind = path.num_control_points[s];
        PELMORA_ASSERT(kind >= 0 && kind <= 2);
        PELMORA_ASSERT(point_id + kind < path.num_points);
        AABB box;
        const bool thick = segment_uses_thickness(path, kind);
        float radius = thick ? -infinity<float>() : stroke_width;
        int ids[4];
        const int num_ids = segment_point_ids(path, kind, point_id, ids);
        for (int k = 0; k < num_ids; k++) {
            const int index = ids[k];
            box = merge(box, path_point(path, index));
            if (thick) {
                radius = max(radius, path.thickness[index]);
            }
        }
        nodes[s] = BVHNode{s, -(point_id + 1), box, radius};
        point_id += 1 + kind;
    }
    std::sort(nodes, nodes + path.num_base_points, [](const BVHNode& a, const BVHNode& b) {
        return 0.5f * (a.box.p_min.y + a.box.p_max.y) < 0.5f * (b.box.p_min.y + b.box.p_max.y);
    });
    build_bvh<false>(scene, nodes, path.num_base_points);
}

// Conversion to a 64-bit integer by truncation toward zero. Values outside the
// integer range (including infinities and NaN, e.g. from a degenerate canvas or a
// projective transform) have no defined conversion; they give 0, the low bits the
// hardware conversion produces for them.
int64_t truncate_to_int64(float v) {
    if (!(std::fabs(v) < 9.2e18f)) {
        return 0;
    }
    return static_cast<int64_t>(v);
}

}  // namespace

uint32_t morton2D(const Vector2f& p, int canvas_width, int canvas_height) {
    const float fx = p.x / static_cast<float>(canvas_width) * 1023.f;
    const float fy = p.y / static_cast<float>(canvas_height) * 1023.f;
    // Keep the low 10 bits: coordinates off the canvas wrap around.
    const uint32_t x = static_cast<uint32_t>(static_cast<uint64_t>(truncate_to_int64(fx)) & 1023u);
    const uint32_t y = static_cast<uint32_t>(static_cast<uint64_t>(truncate_to_int64(fy)) & 1023u);
    return (expand_bits(x) << 1u) | expand_bits(y);
}

template <bool sort>
void build_bvh(const Scene& scene, BVHNode* nodes, int num_primitives) {
    const int n = num_primitives;
    PELMORA_ASSERT(n >= 1);
    if (n > 1) {
        if (sort) {
            const int w = scene.canvas_width;
            const int h = scene.canvas_height;
            std::sort(nodes, nodes + n, [w, h](const BVHNode& a, const BVHNode& b) {
                return morton2D(box_center(a.box), w, h) < morton2D(box_center(b.box), w, h);
            });
        }
        for (int i = n; i < 2 * n - 1; i++) {
            nodes[i] = BVHNode{-1, -1, AABB(), 0.f};
        }
        // Pair neighbours level by level. At most one node (the leftover) is carried
        // upward unpaired; it joins the first odd-sized level that has no unpaired
        // last node of its own.
        int leftover = n % 2 == 1 ? n - 1 : -1;
        int prev_beg = 0;
        int prev_end = n;
        while (true) {
            const int count = prev_end - prev_beg;
            int length = count / 2;
            if (count % 2 == 1 && leftover != -1 && leftover != prev_end - 1) {
                length += 1;
            }
            for (int i = 0; i < length; i++) {
                const int child0 = prev_beg + 2 * i;
                int child1 = prev_beg + 2 * i + 1;
                if (child1 >= prev_end) {
                    PELMORA_ASSERT(leftover != -1);
                    child1 = leftover;
                    leftover = -1;
                }
                BVHNode& node = nodes[prev_end + i];
                node.child0 = child0;
                node.child1 = child1;
                node.box = merge(nodes[child0].box, nodes[child1].box);
                node.max_radius = max(nodes[child0].max_radius, nodes[child1].max_radius);
            }
            if (length == 1 && leftover == -1) {
                break;
            }
            const int new_end = prev_end + length;
            if (length % 2 == 1 && leftover == -1) {
                leftover = new_end - 1;
            }
            prev_beg = prev_end;
            prev_end = new_end;
        }
    }
    PELMORA_ASSERT(nodes[2 * num_primitives - 2].child0 != -1);
}

template void build_bvh<true>(const Scene&, BVHNode*, int);
template void build_bvh<false>(const Scene&, BVHNode*, int);

void compute_bounding_boxes(Scene& scene, const std::vector<const Shape*>& shape_list,
                            const std::vector<const ShapeGroup*>& shape_group_list) {
    for (int i = 0; i < scene.num_shapes; i++) {
        const Shape& shape = *shape_list[i];
        scene.shapes_bbox[i] = shape_box(shape);
        if (shape.type == ShapeType::Path) {
            build_path_bvh(scene, *static_cast<const Path*>(shape.ptr), shape.stroke_width, scene.path_bvhs[i]);
        }
    }

    for (int g = 0; g < scene.num_shape_groups; g++) {
        const ShapeGroup& group = *shape_group_list[g];
        const bool stroked = group.stroke_color != nullptr;
        // Paths reach past their stroke radius at square caps and miter tips; the walk
        // into a path's own segment hierarchy scales its radii by the same factor.
        const float reach = stroke_reach_factor(stroke_style(group));
        BVHNode* nodes = scene.shape_groups_bvh_nodes[g];
        for (int j = 0; j < group.num_shapes; j++) {
            const int shape_id = group.shape_ids[j];
            // The stroke bound of a thick path is its largest thickness, not its
            // stroke_width, which it does not stroke with.
            const bool is_path = scene.shapes[shape_id].type == ShapeType::Path;
            nodes[j] = BVHNode{shape_id, -1, scene.shapes_bbox[shape_id],
                               stroked ? shape_stroke_radius(scene, shape_id) * (is_path ? reach : 1.f) : 0.f};
        }
        build_bvh<true>(scene, nodes, group.num_shapes);
    }

    for (int g = 0; g < scene.num_shape_groups; g++) {
        const ShapeGroup& group = *shape_group_list[g];
        const BVHNode& root = scene.shape_groups_bvh_nodes[g][2 * group.num_shapes - 2];
        const AABB box = transform(group.shape_to_canvas, root.box);
        float radius = 0.f;
        if (group.stroke_color != nullptr) {
            const float shape_radius = root.max_radius;
            // The radius bound lives in shape space while this box lives in canvas
            // space: a transform that magnifies would let strokes poke out of the
            // grown box. Take how far the transformed, stroke-grown shape box reaches
            // past the unstroked one, and never less than the shape-space bound.
            radius = shape_radius;
            if (shape_radius > 0.f) {
                const AABB grown(root.box.p_min - shape_radius, root.box.p_max + shape_radius);
                const AABB stroked = transform(group.shape_to_canvas, grown);
                const float reach = max(max(box.p_min.x - stroked.p_min.x, box.p_min.y - stroked.p_min.y),
                                        max(stroked.p_max.x - box.p_max.x, stroked.p_max.y - box.p_max.y));
                if (std::isfinite(reach)) {
                    radius = max(radius, reach);
                }
            }
        }
        scene.bvh_nodes[g] = BVHNode{g, -1, box, radius};
    }
    build_bvh<true>(scene, scene.bvh_nodes, scene.num_shape_groups);
}
