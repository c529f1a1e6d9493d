// Shape boxes and the three hierarchy levels.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "scene/scene.h"
#include "scene_builder.h"

namespace {

using Pairs = std::vector<std::pair<int, int>>;

// Compares floats exactly, with no tolerance. That suits boxes whose expected values are exactly
// representable or come from the same arithmetic; a NaN in any coordinate makes the boxes differ.
bool same_box(const AABB& a, const AABB& b) {
    return a.p_min.x == b.p_min.x && a.p_min.y == b.p_min.y && a.p_max.x == b.p_max.x && a.p_max.y == b.p_max.y;
}

// Checks the hierarchy conventions on nodes[0 .. 2n-1) and returns the root depth:
// leaves first, children below their parent, every node but the root with exactly
// one parent, internal boxes and radii the merge of their children's.
int check_hierarchy(const BVHNode* nodes, int n) {
    // A binary tree over n leaves has n - 1 internal nodes, hence 2n - 1 in total. n must be at
    // least 1, otherwise the size wraps to a huge value.
    std::vector<int> parents(2 * n - 1, 0);
    for (int i = 0; i < n; i++) {
        // A negative child1 marks a leaf, and child0 then holds an id instead of a node index.
        EXPECT_LT(nodes[i].child1, 0) << "leaf " << i;
    }
    for (int i = n; i < 2 * n - 1; i++) {
        const BVHNode& node = nodes[i];
        EXPECT_GE(node.child0, 0) << "node " << i;
        EXPECT_GE(node.child1, 0) << "node " << i;
        // Children at lower indices than their parent let one ascending pass merge boxes and one
        // descending pass compute depths, as below.
        EXPECT_LT(node.child0, i);
        EXPECT_LT(node.child1, i);
        // EXPECT_* only records a failure and carries on, so leave here before a negative child is
        // used as an index.
        if (node.child0 < 0 || node.child1 < 0) return -1;
        parents[node.child0]++;
        parents[node.child1]++;
        EXPECT_TRUE(same_box(node.box, merge(nodes[node.child0].box, nodes[node.child1].box))) << "node " << i;
        EXPECT_EQ(node.max_radius, std::max(nodes[node.child0].max_radius, nodes[node.child1].max_radius));
    }
    // The root sits last, at 2n - 2, and is left out because nothing points to it. With n = 1 the
    // loop does not run.
    for (int i = 0; i < 2 * n - 2; i++) {
        EXPECT_EQ(parents[i], 1) << "node " << i;
    }
    std::vector<int> depth(2 * n - 1, 0);
    int max_depth = 0;
    // Going down from the root, a node's own depth is final before it is passed to its children.
    // For n = 3 with pairs {0,1} and {3,2}, root 4 gives nodes 3 and 2 depth 1, then node 3 gives
    // leaves 0 and 1 depth 2.
    for (int i = 2 * n - 2; i >= n; i--) {
        for (int c : {nodes[i].child0, nodes[i].child1}) {
            depth[c] = depth[i] + 1;
            max_depth = std::max(max_depth, depth[c]);
        }
    }
    return max_depth;
}

// Entry k belongs to node n + k. The values are positions in the node array, not the ids kept in
// the leaves.
Pairs internal_pairs(const BVHNode* nodes, int n) {
    Pairs pairs;
    for (int i = n; i < 2 * n - 1; i++) pairs.push_back({nodes[i].child0, nodes[i].child1});
    return pairs;
}

// Leaves along the diagonal with distinct ids and radii.
std::vector<BVHNode> diagonal_leaves(int n) {
    // The max keeps one slot when n is 0. Slots from n on stay value-initialised until the build
    // fills them.
    std::vector<BVHNode> nodes(std::max(2 * n - 1, 1));
    for (int i = 0; i < n; i++) {
        const float c = 1.f + i;
        // Leaf i covers 1 + i to 1.5 + i on both axes, so boxes never overlap, and the radii cycle
        // through 0, 0.1 and 0.2.
        nodes[i] = BVHNode{i, -1, AABB(Vector2f(c, c), Vector2f(c + 0.5f, c + 0.5f)), 0.1f * float(i % 3)};
    }
    return nodes;
}

TEST(SceneBvh, PairsNeighboursLevelByLevel) {
    // An odd node left over on one level goes to the end of the next. For n = 5, leaves form nodes
    // 5 = {0,1} and 6 = {2,3} with 4 left over; then 7 = {5,6}, and the root 8 = {7,4}.
    const std::map<int, Pairs> expected = {
        {2, {{0, 1}}},
        {3, {{0, 1}, {3, 2}}},
        {4, {{0, 1}, {2, 3}, {4, 5}}},
        {5, {{0, 1}, {2, 3}, {5, 6}, {7, 4}}},
        {6, {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {9, 8}}},
        {7, {{0, 1}, {2, 3}, {4, 5}, {7, 8}, {9, 6}, {10, 11}}},
        {8, {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {8, 9}, {10, 11}, {12, 13}}},
    };
    // An empty scene is enough here, since the nodes are passed in separately and only this
    // object's settings, such as the canvas size, are at hand.
    Scene canvas(100, 100, {}, {}, Filter{FilterType::Box, 0.5f}, false, 0);
    {
        std::vector<BVHNode> one = diagonal_leaves(1);
        // A single leaf has no internal node above it, so the build must hand it back with its id
        // and leaf marker intact.
        build_bvh<true>(canvas, one.data(), 1);
        EXPECT_EQ(one[0].child0, 0);
        EXPECT_EQ(one[0].child1, -1);
    }
    for (const auto& [n, pairs] : expected) {
        std::vector<BVHNode> nodes = diagonal_leaves(n);
        build_bvh<false>(canvas, nodes.data(), n);
        EXPECT_EQ(internal_pairs(nodes.data(), n), pairs) << "n = " << n;
        check_hierarchy(nodes.data(), n);
    }
}

TEST(SceneBvh, RandomHierarchiesAreConsistentAndBalanced) {
    Scene canvas(640, 480, {}, {}, Filter{FilterType::Box, 0.5f}, false, 0);
    // The fixed seed makes the sequence repeat from run to run with the same standard library.
    std::mt19937 rng(7);
    // Coordinates run past the 640 by 480 canvas on both sides, so box centres off the canvas are
    // sorted too.
    std::uniform_real_distribution<float> coord(-50.f, 700.f), size(0.f, 40.f), radius(0.f, 3.f);
    for (int n = 1; n <= 70; n++) {
        for (bool sorted : {false, true}) {
            std::vector<BVHNode> nodes(2 * n - 1);
            for (int i = 0; i < n; i++) {
                const Vector2f p(coord(rng), coord(rng));
                // Sizes are never negative, so p_max stays at or above p_min and each box is
                // valid.
                nodes[i] = BVHNode{i, -1, AABB(p, Vector2f(p.x + size(rng), p.y + size(rng))), radius(rng)};
            }
            if (sorted) {
                build_bvh<true>(canvas, nodes.data(), n);
                // Leaves are a permutation of the input, in ascending Morton order.
                std::set<int> ids;
                // A leaf that the sort duplicated over another would make the set smaller than n.
                for (int i = 0; i < n; i++) ids.insert(nodes[i].child0);
                EXPECT_EQ(ids.size(), size_t(n));
                for (int i = 1; i < n; i++) {
                    auto code = [&](int j) {
                        return morton2D(0.5f * (nodes[j].box.p_min + nodes[j].box.p_max), 640, 480);
                    };
                    // Equal codes are allowed, because different centres can fall into the same
                    // Morton cell.
                    EXPECT_LE(code(i - 1), code(i));
                }
            } else {
                build_bvh<false>(canvas, nodes.data(), n);
            }
            const int depth = check_hierarchy(nodes.data(), n);
            // Pairing level by level halves the count, rounding up, so the depth is bounded by
            // ceil(log2 n): 0 for one leaf, 3 for five, 7 for 65.
            EXPECT_LE(depth, int(std::ceil(std::log2(double(n))))) << "n = " << n;
        }
    }
}

TEST(SceneBvh, MortonCodes) {
    EXPECT_EQ(morton2D(Vector2f(0.f, 0.f), 640, 480), 0u);
    // The far corner maps to 1023 on each axis. Interleaving two sets of ten one bits gives
    // twenty, which is 1048575.
    EXPECT_EQ(morton2D(Vector2f(640.f, 480.f), 640, 480), (1u << 20) - 1);
    // x on the odd bits, y on the even ones.
    EXPECT_EQ(morton2D(Vector2f(1.f, 0.f), 1023, 1023), 2u);
    EXPECT_EQ(morton2D(Vector2f(0.f, 1.f), 1023, 1023), 1u);
    // Off-canvas coordinates wrap in the low 10 bits.
    EXPECT_EQ(morton2D(Vector2f(-1.f, 5.f), 1023, 1023), morton2D(Vector2f(1023.f, 5.f), 1023, 1023));
    // Out-of-range and non-finite centres still give a code.
    EXPECT_EQ(morton2D(Vector2f(infinity<float>(), 0.f), 100, 100), 0u);
    // Neither NaN nor 1e30 fits an integer, and converting such a float directly is undefined in
    // C++, so the code has to be settled before any conversion.
    EXPECT_EQ(morton2D(Vector2f(std::nanf(""), 1e30f), 100, 100), 0u);
    EXPECT_EQ(morton2D(Vector2f(10.f, 10.f), 0, 0), 0u);
}

TEST(SceneBvh, ShapeBoxes) {
    SceneBuilder in;
    in.add_circle(2.f, Vector2f(10.f, 20.f));
    in.add_ellipse(Vector2f(3.f, 1.f), Vector2f(30.f, 20.f));
    in.add_rect(Vector2f(40.f, 41.f), Vector2f(50.f, 45.f));
    // The curve only reaches about y = 1.44 and -1.44, yet the box below spans -5 to 5, because it
    // bounds the control points.
    in.add_path(PathDesc{{2}, {0.f, 0.f, 1.f, 5.f, 2.f, -5.f, 3.f, 0.f}, {}, false, false});  // control points count
    in.add_filled_group({0, 1, 2, 3});
    auto s = in.build();
    EXPECT_TRUE(same_box(s->shapes_bbox[0], AABB(Vector2f(8.f, 18.f), Vector2f(12.f, 22.f))));
    EXPECT_TRUE(same_box(s->shapes_bbox[1], AABB(Vector2f(27.f, 19.f), Vector2f(33.f, 21.f))));
    EXPECT_TRUE(same_box(s->shapes_bbox[2], AABB(Vector2f(40.f, 41.f), Vector2f(50.f, 45.f))));
    EXPECT_TRUE(same_box(s->shapes_bbox[3], AABB(Vector2f(0.f, -5.f), Vector2f(3.f, 5.f))));
}

TEST(SceneBvh, PathSegmentLeavesAndThicknessBounds) {
    SceneBuilder in;
    in.add_path(PathDesc{{1}, {0.f, 0.f, 1.f, 1.f, 2.f, 0.f}, {}, false, false}, 0.75f);  // one segment
    // Has both per-point thickness and a stroke width of 0.5, so the checks can tell which of the
    // two sets the radius.
    in.add_path(PathDesc{{0, 0, 0}, {0.f, 0.f, 4.f, 0.f, 4.f, 3.f}, {1.f, 3.f, 2.f}, true, false}, 0.5f);
    in.add_group({0, 1}, {}, in.constant(Vector4f(0, 0, 0, 1)));
    in.add_filled_group({1});
    auto s = in.build();

    const BVHNode& single = s->path_bvhs[0][0];
    // A path leaf stores the index of the segment's first point in child0 and -(segment) - 1 in
    // child1.
    EXPECT_EQ(single.child0, 0);
    EXPECT_EQ(single.child1, -1);
    EXPECT_EQ(single.max_radius, 0.75f);

    // Leaves of the triangle, by segment: first point, radius bound, box.
    const BVHNode* tri = s->path_bvhs[1];
    std::map<int, const BVHNode*> by_segment;
    // Line segments advance one point each, so here the first point's index equals the segment
    // number. The map makes the checks independent of leaf order.
    for (int j = 0; j < 3; j++) by_segment[tri[j].child0] = &tri[j];
    ASSERT_EQ(by_segment.size(), 3u);
    for (int seg = 0; seg < 3; seg++) EXPECT_EQ(-by_segment[seg]->child1 - 1, seg);
    // A segment takes the larger thickness of its end points: max(1, 3), max(3, 2), and for the
    // closing segment from point 2 back to point 0, max(2, 1).
    EXPECT_EQ(by_segment[0]->max_radius, 3.f);
    EXPECT_EQ(by_segment[1]->max_radius, 3.f);
    EXPECT_EQ(by_segment[2]->max_radius, 2.f);
    EXPECT_TRUE(same_box(by_segment[2]->box, AABB(Vector2f(0.f, 0.f), Vector2f(4.f, 3.f))));
    // Segments are ordered by the y of their box centres: 0 (y 0), then 1 and 2 (both 1.5).
    EXPECT_EQ(tri[0].child0, 0);
    EXPECT_EQ(check_hierarchy(tri, 3), 2);
    EXPECT_EQ(tri[4].max_radius, 3.f);

    // Stroked group: the thick path is bounded by its thickness, not its stroke_width,
    // in the group's hierarchy and in the scene's.
    const BVHNode* group = s->shape_groups_bvh_nodes[0];
    check_hierarchy(group, 2);
    for (int j = 0; j < 2; j++) {
        // Leaves may be reordered by the sort, so the shape is looked up through child0.
        EXPECT_EQ(group[j].max_radius, group[j].child0 == 1 ? 3.f : 0.75f);
        EXPECT_TRUE(same_box(group[j].box, s->shapes_bbox[group[j].child0]));
    }
    // The unstroked group carries no radius at either level.
    EXPECT_EQ(s->shape_groups_bvh_nodes[1][0].max_radius, 0.f);
    check_hierarchy(s->bvh_nodes, 2);
    for (int j = 0; j < 2; j++) {
        // A scene leaf keeps its group's id in child0. Both groups use the identity transform, so
        // the stroked group's bound of 3 arrives unchanged.
        EXPECT_EQ(s->bvh_nodes[j].max_radius, s->bvh_nodes[j].child0 == 0 ? 3.f : 0.f);
    }
}

TEST(SceneBvh, SceneLevelBoxesAreInCanvasSpace) {
    SceneBuilder in(200, 150);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> coord(0.f, 90.f);
    const int num_groups = 13;
    for (int g = 0; g < num_groups; g++) {
        const int a = in.add_circle(1.f + 0.1f * g, Vector2f(coord(rng), coord(rng)), 0.5f);
        const int b = in.add_rect(Vector2f(coord(rng), coord(rng)), Vector2f(95.f, 95.f), 0.25f);
        // Scales cycle through 0.5, 0.75, 1 and 1.25. Strokes go to even g only, so stroked groups
        // have scale 0.5 or 1.
        const float scale = 0.5f + 0.25f * float(g % 4);
        in.add_group({a, b}, in.constant(Vector4f(1, 0, 0, 1)),
                     g % 2 == 0 ? in.constant(Vector4f(0, 0, 1, 1)) : PaintRef{}, false,
                     Matrix3x3f(scale, 0.f, 3.f * g, 0.f, scale, -2.f, 0.f, 0.f, 1.f));
    }
    auto s = in.build();
    // ceil(log2 13) is 4.
    EXPECT_LE(check_hierarchy(s->bvh_nodes, num_groups), 4);
    std::set<int> seen;
    for (int j = 0; j < num_groups; j++) {
        const BVHNode& leaf = s->bvh_nodes[j];
        const int g = leaf.child0;
        seen.insert(g);
        const ShapeGroup& group = s->shape_groups[g];
        // Two shapes per group make three nodes, with the root at index 2. Changing the number of
        // shapes moves it.
        const BVHNode& root = s->shape_groups_bvh_nodes[g][2];
        EXPECT_TRUE(same_box(leaf.box, transform(group.shape_to_canvas, root.box))) << "group " << g;
        if (!group.has_stroke_color()) {
            EXPECT_EQ(leaf.max_radius, 0.f);
            continue;
        }
        // The stroke bound reaches as far in canvas space as the transformed stroke does.
        const float scale = group.shape_to_canvas(0, 0);
        EXPECT_GE(leaf.max_radius, root.max_radius);
        // 0.5 is the wider of the two strokes. The factor never drops below 1, so at scale 0.5 the
        // bound stays 0.5 instead of shrinking to 0.25.
        EXPECT_NEAR(leaf.max_radius, std::max(1.f, scale) * 0.5f, 1e-5f) << "group " << g;
    }
    // Together with the loop over num_groups leaves, this shows that no group is listed twice.
    EXPECT_EQ(seen.size(), size_t(num_groups));
}

}  // namespace
