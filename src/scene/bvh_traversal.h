#pragma once
// Depth-first walks of the hierarchies, shared by every per-sample query.
//
// The traversal stacks are fixed arrays in the call frame. The hierarchies are built
// balanced (depth about log2 of the leaf count), so the limits below are far above
// anything a real scene reaches; exceeding them is an internal error.
//
// `prune(child)` decides whether a child node is pushed; child0 is tested and pushed
// before child1, so child1 is visited first. The visitor returns false to end the walk.
// Both are called inline, never through a pointer.
#include "core/invariant.h"
#include "scene/scene.h"
#include "scene/shape.h"

// Traversal stack capacity for a path's segment hierarchy.
constexpr int max_bvh_size = 128;
// Traversal stack capacity for a group's shape hierarchy and the scene's group hierarchy.
constexpr int max_bvh_stack_size = 64;

namespace bvh_traversal_detail {

// Pushes the children of an internal node that pass `prune`, child0 first; the caller
// has checked the stack capacity.
template <typename Prune>
inline void push_children(const BVHNode* bvh_nodes, const BVHNode& node, Prune& prune, int* bvh_stack,
                          int& stack_size) {
    if (prune(bvh_nodes[node.child0])) {
        bvh_stack[stack_size++] = node.child0;
    }
    if (prune(bvh_nodes[node.child1])) {
        bvh_stack[stack_size++] = node.child1;
    }
}

}  // namespace bvh_traversal_detail

// Walks a path's segment hierarchy from its root, calling
// `visit(base_point_id, point_id)` (segment index, first point index) at every leaf.
template <typename Prune, typename Visit>
inline void for_each_path_segment_leaf(const Path& path, const BVHNode* bvh_nodes, Prune&& prune,
                                       Visit&& visit) {
    const int num_segments = path.num_base_points;
    int bvh_stack[max_bvh_size];
    int stack_size = 0;
    bvh_stack[stack_size++] = 2 * num_segments - 2;
    while (stack_size > 0) {
        const BVHNode& node = bvh_nodes[bvh_stack[--stack_size]];
        if (node.child1 < 0) {
            const int base_point_id = node.child0;
            const int point_id = -node.child1 - 1;
            PELMORA_ASSERT(base_point_id < num_segments);
            PELMORA_ASSERT(point_id < path.num_points);
            if (!visit(base_point_id, point_id)) {
                return;
            }
        } else {
            PELMORA_ASSERT(node.child0 >= 0 && node.child1 >= 0);
            // At most two pushes follow: check the capacity before writing.
            PELMORA_ASSERT(stack_size + 2 <= max_bvh_size);
            bvh_traversal_detail::push_children(bvh_nodes, node, prune, bvh_stack, stack_size);
        }
    }
}

// Walks a shape or group hierarchy (leaf child0 = shape / group id) from `root`,
// calling `visit(id)` at every leaf. The root itself is not tested.
template <typename Prune, typename Visit>
inline void for_each_bvh_leaf(const BVHNode* bvh_nodes, int root, Prune&& prune, Visit&& visit) {
    int bvh_stack[max_bvh_stack_size];
    int stack_size = 0;
    bvh_stack[stack_size++] = root;
    while (stack_size > 0) {
        const BVHNode& node = bvh_nodes[bvh_stack[--stack_size]];
        if (node.child1 < 0) {
            if (!visit(node.child0)) {
                return;
            }
            continue;
        }
        PELMORA_ASSERT(node.child0 >= 0 && node.child1 >= 0);
        // The capacity check comes before the writes: a balanced hierarchy never needs
        // more than its depth plus one entries.
        PELMORA_ASSERT(stack_size + 2 <= max_bvh_stack_size);
        bvh_traversal_detail::push_children(bvh_nodes, node, prune, bvh_stack, stack_size);
    }
}
