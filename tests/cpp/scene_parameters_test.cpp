// A scene whose parameter values were replaced in place is the scene construction
// from those values gives: same values, same outline lengths, sampling tables, boxes
// and hierarchies, derivatives zero. Values construction refuses are refused without
// changing a byte of the scene.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "scene/scene_parameters.h"
#include "scene_builder.h"

namespace {

// Every shape kind, a thick path, all three paint kinds, a transformed group and an
// opacity layer; all values move with `t`, the structure stays. Large `t` moves the
// shapes across the canvas, so the hierarchies pair them differently.
void fill_scene(SceneBuilder& b, float t) {
    // At t = 0 the factor s is exactly 1, so values such as 33 * s reach the start scene
    // unchanged. The refusal test depends on this when it looks them up by their literal.
    const float s = 1.f + 0.01f * t;
    // Segment kinds 2, 1 and 0 are control point counts. A closed path of three segments therefore
    // needs 3 + 2 + 1 = 6 points, given as 12 coordinates, and one thickness for each of the 6
    // points.
    const int path = b.add_path(PathDesc{{2, 1, 0},
                                         {10 + t, 10, 33 * s, 5, 40, 20 + t, 35, 40, 20, 45 * s, 12, 31},
                                         {1.f, 2.f + 0.1f * t, 1.5f, 1.f, 2.f, 0.5f},
                                         true,
                                         false},
                                2.25f);
    const int polygon = b.add_polygon({60 - t, 60, 90, 62 + t, 75 * s, 90});
    const int circle = b.add_circle(7.25f + 0.1f * t, {50 + 2 * t, 30 - t}, 1.f + 0.05f * t);
    const int ellipse = b.add_ellipse({9 * s, 4}, {20, 70 + t});
    // The corners must stay ordered for each shift used: at t = 25 the x range runs from 36.5 to
    // 80 and the y range from 10 to 31.25.
    const int rect = b.add_rect({61.5f - t, 10}, {80, 25 * s}, 0.5f);
    // The middle stop offset must stay strictly between 0 and 1 or construction refuses the
    // gradient; at t = 25 it is 0.65. The colours are four floats per stop.
    b.add_group({path, polygon},
                b.linear({5 + t, 5}, {90, 95 - t}, {0.f, 0.4f + 0.01f * t, 1.f},
                         {1, 0, 0, 1, 0, 1, 0, 0.5f, 0, 0, 1, 1}),
                b.constant({0.1f, 0.2f, 0.3f * s, 1}));
    // The lower left entry stays 0 and m(1, 1) stays 1, so the determinant equals m(0, 0), about
    // 1.1, and the matrix stays invertible for each shift.
    Matrix3x3f m = Matrix3x3f::identity();
    m(0, 0) = 1.1f + 0.001f * t;
    m(0, 1) = 0.2f;
    m(0, 2) = 3 - t;
    m(1, 2) = 2 + 0.5f * t;
    b.add_group({circle, ellipse}, b.radial({40 + t, 50}, {31 * s, 25}, {0.f, 1.f}, {1, 1, 0, 1, 0, 0, 1, 1}), {},
                false, m);
    b.add_group({rect}, {}, b.constant({0.9f, 0.5f * s, 0.2f, 0.8f}));
    b.opacity_layers.push_back(OpacityLayer(1, 2, 0.75f - 0.001f * t));
}

// The count has to come first, because the read call writes through a bare pointer and relies on
// the vector being large enough.
std::vector<float> parameters(const Scene& scene) {
    std::vector<float> values(scene_parameter_count(scene));
    read_scene_parameters(scene, values.data());
    return values;
}

// Comparing bytes is stricter than comparing floats: 0 and -0 differ, while two NaNs with the same
// bits match. Both arrays must hold at least n values.
void expect_same_floats(const float* a, const float* b, size_t n, const std::string& what) {
    EXPECT_EQ(std::memcmp(a, b, sizeof(float) * n), 0) << what;
}

void expect_same_nodes(const BVHNode* a, const BVHNode* b, int n, const std::string& what) {
    for (int k = 0; k < n; k++) {
        EXPECT_EQ(a[k].child0, b[k].child0) << what << " node " << k;
        EXPECT_EQ(a[k].child1, b[k].child1) << what << " node " << k;
        // The box and radius are gathered into plain arrays so that they get the same bitwise
        // comparison as the tables, without touching the bytes of the node struct itself.
        const float fa[5] = {a[k].box.p_min.x, a[k].box.p_min.y, a[k].box.p_max.x, a[k].box.p_max.y, a[k].max_radius};
        const float fb[5] = {b[k].box.p_min.x, b[k].box.p_min.y, b[k].box.p_max.x, b[k].box.p_max.y, b[k].max_radius};
        expect_same_floats(fa, fb, 5, what + " node " + std::to_string(k));
    }
}

// Everything construction derives from the values, compared bit for bit.
void expect_same_scene(const Scene& a, const Scene& b) {
    // These checks are fatal because the loops below use the counts of a to index the arrays of b.
    // A fatal failure leaves only this helper; the calling test goes on.
    ASSERT_EQ(a.num_shapes, b.num_shapes);
    ASSERT_EQ(a.num_total_shapes, b.num_total_shapes);
    const std::vector<float> pa = parameters(a), pb = parameters(b);
    expect_same_floats(pa.data(), pb.data(), pa.size(), "parameters");
    std::vector<float> da(pa.size()), db(pb.size());
    read_scene_derivatives(a, da.data());
    read_scene_derivatives(b, db.data());
    expect_same_floats(da.data(), db.data(), da.size(), "derivatives");
    expect_same_floats(a.shapes_length, b.shapes_length, size_t(a.num_shapes), "outline lengths");
    // The pair tables have one entry for each shape listed by a group, so their length can differ
    // from num_shapes when groups share a shape.
    const size_t T = size_t(a.num_total_shapes);
    expect_same_floats(a.sample_shapes_cdf, b.sample_shapes_cdf, T, "pair cdf");
    expect_same_floats(a.sample_shapes_pmf, b.sample_shapes_pmf, T, "pair pmf");
    EXPECT_TRUE(std::equal(a.sample_shape_id, a.sample_shape_id + T, b.sample_shape_id));
    for (int i = 0; i < a.num_shapes; i++) {
        const std::string shape = "shape " + std::to_string(i);
        const AABB& ba = a.shapes_bbox[i];
        const AABB& bb = b.shapes_bbox[i];
        const float fa[4] = {ba.p_min.x, ba.p_min.y, ba.p_max.x, ba.p_max.y};
        const float fb[4] = {bb.p_min.x, bb.p_min.y, bb.p_max.x, bb.p_max.y};
        expect_same_floats(fa, fb, 4, shape + " box");
        if (a.shapes[i].type == ShapeType::Path) {
            // The type check above makes this cast valid. With n segments as leaves, the binary
            // hierarchy has 2n - 1 nodes: 5 for the three-segment path.
            const int n = static_cast<const Path*>(a.shapes[i].ptr)->num_base_points;
            expect_same_floats(a.path_length_cdf[i], b.path_length_cdf[i], size_t(n), shape + " segment cdf");
            expect_same_floats(a.path_length_pmf[i], b.path_length_pmf[i], size_t(n), shape + " segment pmf");
            expect_same_nodes(a.path_bvhs[i], b.path_bvhs[i], 2 * n - 1, shape + " segment hierarchy");
        }
    }
    for (int g = 0; g < a.num_shape_groups; g++) {
        const std::string group = "group " + std::to_string(g);
        expect_same_floats(&a.shape_groups[g].canvas_to_shape.data[0][0],
                           &b.shape_groups[g].canvas_to_shape.data[0][0], 9, group + " inverse");
        expect_same_nodes(a.shape_groups_bvh_nodes[g], b.shape_groups_bvh_nodes[g],
                          2 * a.shape_groups[g].num_shapes - 1, group + " hierarchy");
    }
    // The same node count rule applies one level up, with groups as leaves: the three groups of
    // fill_scene give 5 nodes.
    expect_same_nodes(a.bvh_nodes, b.bvh_nodes, 2 * a.num_shape_groups - 1, "group hierarchy");
}

TEST(SceneParameters, UpdatedSceneEqualsFreshlyBuiltOne) {
    // The shifts run from slight to large. At 25 the circle's centre moves from (50, 30) to (100,
    // 5).
    for (const float t : {0.5f, 3.f, 25.f}) {
        SCOPED_TRACE("shift " + std::to_string(t));
        SceneBuilder start, target;
        fill_scene(start, 0.f);
        fill_scene(target, t);
        const auto scene = start.build();
        const auto fresh = target.build();
        // Derivatives left over from an earlier backward pass must not survive.
        scene->d_shapes[0].stroke_width = 1.f;
        scene->d_filter->radius = 1.f;
        // Reading the values back from the fresh scene gives the update the bits that scene holds,
        // in the order the parameter functions use.
        const std::vector<float> values = parameters(*fresh);
        update_scene_parameters(*scene, values.data());
        expect_same_scene(*scene, *fresh);
        // expect_same_scene names no filter field, so the 1 planted in the filter derivative above
        // is checked directly.
        EXPECT_EQ(scene->d_filter->radius, 0.f);
    }
}

// Finds a slot by its value, which identifies one parameter only if the value occurs once. When
// changing fill_scene, keep each old_value of the cases unique at t = 0.
size_t index_of(const std::vector<float>& values, float v) {
    EXPECT_EQ(std::count(values.begin(), values.end(), v), 1) << v;
    return size_t(std::find(values.begin(), values.end(), v) - values.begin());
}

TEST(SceneParameters, RefusedValuesLeaveTheSceneUnchanged) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float old_value;  // unique in the start scene's parameters
        float new_value;
        const char* message;
    };
    // Some new values are finite but break a derived quantity or a relation. A radius of 1e38
    // gives an outline of about 6.28e38, above the float maximum of about 3.4e38. A rect p_min.x
    // of 100 passes p_max.x = 80, and a middle stop at 1.5 passes the last stop at 1.
    const Case cases[] = {
        {33.f, nan, "shape 0: path point 1 is not finite"},
        {2.25f, std::numeric_limits<float>::infinity(), "shape 0: stroke_width is not finite"},
        {7.25f, 1e38f, "shape 2: outline length is not finite"},
        {61.5f, 100.f, "shape 4: rect p_max"},
        {1.1f, 0.f, "shape group 1: shape_to_canvas is singular"},  // its first column becomes zero
        {0.4f, 1.5f, "shape group 0: fill gradient stop offsets are not strictly increasing"},
        {0.75f, 2.f, "opacity layer 0"},
    };
    SceneBuilder b;
    fill_scene(b, 0.f);
    const auto scene = b.build();
    const std::vector<float> start = parameters(*scene);
    // The snapshot covers the whole scene buffer, so a partial write to a derived table shows up
    // as well as one to a parameter.
    const std::vector<uint8_t> bytes(scene->buffer, scene->buffer + scene->buffer_size);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<float> values = start;
        // Each case starts from a new copy of the start values, so exactly one parameter differs.
        values[index_of(start, c.old_value)] = c.new_value;
        try {
            update_scene_parameters(*scene, values.data());
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // The same scene serves all cases, so this also confirms that the next case begins from
        // the original state.
        EXPECT_EQ(std::memcmp(bytes.data(), scene->buffer, scene->buffer_size), 0);
    }
}

}  // namespace
