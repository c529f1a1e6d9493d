// Stroke coverage against a brute-force distance to a densely polygonised outline, plus
// the strictness, thickness and edge-query rules.
#include "geometry/within_distance.h"

#include <gtest/gtest.h>

#include "geometry_reference.h"

using namespace geometry_test;

namespace {

struct StrokeCase {
    const char* name;
    std::vector<TVector2<double>> outline;  // dense reference polyline
    Shape shape;
    AABB sample_box;
};

// Coverage of every shape kind agrees with |distance to the outline| < r, away from a
// thin band around the stroke edge where the polygonisation error could decide.
TEST(WithinDistance, MatchesBruteForceDistanceToOutline) {
    SceneBuilder builder(20, 20);
    std::vector<std::vector<TVector2<double>>> outlines;
    std::vector<float> radii;
    std::vector<const char*> names;
    auto add = [&](int shape_id, std::vector<TVector2<double>> outline, float r, const char* name) {
        (void)shape_id;
        outlines.push_back(std::move(outline));
        radii.push_back(r);
        names.push_back(name);
    };
    add(builder.add_circle(5.f, Vector2f{10.f, 10.f}, 0.7f),
        polygonise_ellipse(TVector2<double>(10, 10), TVector2<double>(5, 5), 20000), 0.7f, "circle");
    add(builder.add_ellipse(Vector2f{10.f, 0.1f}, Vector2f{10.f, 10.f}, 0.3f),
        polygonise_ellipse(TVector2<double>(10, 10), TVector2<double>(10, 0.1), 20000), 0.3f,
        "thin ellipse");
    add(builder.add_ellipse(Vector2f{1.f, 1.0001f}, Vector2f{10.f, 10.f}, 0.2f),
        polygonise_ellipse(TVector2<double>(10, 10), TVector2<double>(1, 1.0001), 20000), 0.2f,
        "near-circular ellipse");
    add(builder.add_ellipse(Vector2f{3.f, 6.f}, Vector2f{10.f, 10.f}, 2.5f),
        polygonise_ellipse(TVector2<double>(10, 10), TVector2<double>(3, 6), 20000), 2.5f,
        "tall ellipse, wide stroke");
    {
        std::vector<TVector2<double>> rect = {{4, 6}, {4, 14}, {15, 14}, {15, 6}, {4, 6}};
        add(builder.add_rect(Vector2f{4.f, 6.f}, Vector2f{15.f, 14.f}, 1.2f), rect, 1.2f, "rect");
    }
    const PathDesc open_mixed{{0, 1, 2}, {1, 2, 8, 3, 14, 1, 18, 9, 12, 12, 16, 18, 6, 15}, {}, false,
                              false};
    const PathDesc closed_cubic{{2, 2}, {3, 10, 3, 2, 17, 2, 17, 10, 17, 18, 3, 18}, {}, true, false};
    for (const PathDesc* desc : {&open_mixed, &closed_cubic}) {
        std::vector<TVector2<double>> outline;
        for (const auto& seg : polygonise(*desc, 3000)) {
            outline.insert(outline.end(), seg.begin(), seg.end());
        }
        add(builder.add_path(*desc, 0.9f), outline, 0.9f, "path");
    }
    std::vector<int> all_shapes;
    for (size_t s = 0; s < outlines.size(); s++) all_shapes.push_back(int(s));
    builder.add_stroked_group(all_shapes);
    auto scene = builder.build();
    const SceneData data = get_scene_data(*scene);

    TestRng rng;
    for (size_t s = 0; s < outlines.size(); s++) {
        int covered = 0;
        for (int i = 0; i < 1500; i++) {
            // Sample the shape's box grown by its stroke and a margin.
            const AABB& box = data.shapes_bbox[s];
            const float m = radii[s] + 1.f;
            const Vector2f pt{float(rng.uniform(box.p_min.x - m, box.p_max.x + m)),
                              float(rng.uniform(box.p_min.y - m, box.p_max.y + m))};
            const double d = polyline_distance(outlines[s], TVector2<double>(pt.x, pt.y));
            if (std::fabs(d - radii[s]) < 2e-3) {
                continue;
            }
            const bool got = within_distance(data.shapes[s], data.path_bvhs[s], pt, radii[s]);
            ASSERT_EQ(got, d < radii[s]) << names[s] << " at " << pt << ", distance " << d;
            covered += got;
        }
        EXPECT_GT(covered, 10) << names[s];
    }
    // Points near a thin ellipse's tips and centre, where the sampling above is sparse.
    const Ellipse& thin = *static_cast<const Ellipse*>(data.shapes[1].ptr);
    EXPECT_TRUE(within_distance(thin, Vector2f{10.f, 10.f}, 0.11f));    // centre, 0.1 away
    EXPECT_FALSE(within_distance(thin, Vector2f{10.f, 10.f}, 0.09f));
    EXPECT_TRUE(within_distance(thin, Vector2f{20.25f, 10.f}, 0.3f));   // beyond the tip
    EXPECT_FALSE(within_distance(thin, Vector2f{20.35f, 10.f}, 0.3f));
    EXPECT_TRUE(within_distance(thin, Vector2f{19.9f, 10.05f}, 0.08f));  // inside near the tip
}

TEST(WithinDistance, StrictRadiusAndRectInterior) {
    const Circle circle{2.f, Vector2f{0.f, 0.f}};
    EXPECT_FALSE(within_distance(circle, Vector2f{3.f, 0.f}, 1.f));  // exactly r away
    EXPECT_TRUE(within_distance(circle, Vector2f{2.5f, 0.f}, 1.f));
    EXPECT_FALSE(within_distance(circle, Vector2f{2.f, 0.f}, 0.f));  // r = 0 covers nothing
    const Rect rect{Vector2f{0.f, 0.f}, Vector2f{10.f, 10.f}};
    EXPECT_EQ(within_distance(rect, Vector2f{5.f, 5.f}, 1.f), 0);
    EXPECT_EQ(within_distance(rect, Vector2f{5.f, 11.f}, 1.f), 0);  // exactly r below
    EXPECT_EQ(within_distance(rect, Vector2f{5.f, 10.5f}, 1.f), 1);
    const Ellipse ellipse{Vector2f{2.f, 1.f}, Vector2f{0.f, 0.f}};
    EXPECT_FALSE(within_distance(ellipse, Vector2f{3.f, 0.f}, 1.f));
    EXPECT_TRUE(within_distance(ellipse, Vector2f{2.9f, 0.f}, 1.f));
}

TEST(WithinDistance, ThicknessFollowsTheSegmentWeights) {
    std::vector<int> kinds = {0};
    std::vector<float> points = {0, 0, 10, 0};
    std::vector<float> thickness = {1, 3};
    Path line(ptr<int>(kinds.data()), ptr<float>(points.data()), ptr<float>(thickness.data()), 1, 2,
              false, false);
    const BVHNode leaf{0, -1, AABB(), 3.f};
    EXPECT_TRUE(within_distance(line, &leaf, Vector2f{5.f, 1.99f}, 100.f));
    EXPECT_FALSE(within_distance(line, &leaf, Vector2f{5.f, 2.f}, 100.f));
    // Beyond the ends: the end point and its own radius.
    EXPECT_TRUE(within_distance(line, &leaf, Vector2f{12.9f, 0.f}, 0.f));
    EXPECT_FALSE(within_distance(line, &leaf, Vector2f{-1.f, 0.f}, 100.f));

    // Quadratic with thickness: r(t) uses the Bernstein weights (here 1, 5, 1 -> 3 at t = 0.5).
    std::vector<int> quad_kind = {1};
    std::vector<float> quad = {0, 0, 5, 0, 10, 0};
    std::vector<float> quad_thickness = {1, 5, 1};
    Path quad_path(ptr<int>(quad_kind.data()), ptr<float>(quad.data()),
                   ptr<float>(quad_thickness.data()), 1, 3, false, false);
    EXPECT_TRUE(within_distance(quad_path, &leaf, Vector2f{5.f, 2.99f}, 0.f));
    EXPECT_FALSE(within_distance(quad_path, &leaf, Vector2f{5.f, 3.01f}, 0.f));
    // Approximate mode ignores the thickness and uses the argument. The arch peaks at
    // (5, 2), 2 below the query point.
    std::vector<float> arch = {0, 0, 5, 4, 10, 0};
    Path arch_path(ptr<int>(quad_kind.data()), ptr<float>(arch.data()),
                   ptr<float>(quad_thickness.data()), 1, 3, false, true);
    EXPECT_FALSE(within_distance(arch_path, &leaf, Vector2f{5.f, 4.f}, 1.9f));
    EXPECT_TRUE(within_distance(arch_path, &leaf, Vector2f{5.f, 4.f}, 2.1f));
}

TEST(WithinDistance, GroupWalkAndEdgeQuery) {
    SceneBuilder builder(30, 30);
    const int big = builder.add_circle(5.f, Vector2f{10.f, 10.f}, 1.f);
    const int small = builder.add_circle(1.f, Vector2f{15.f, 10.f}, 0.5f);
    const int thin = builder.add_ellipse(Vector2f{6.f, 0.5f}, Vector2f{10.f, 3.f}, 0.25f);
    const int group = builder.add_stroked_group({big, small, thin});
    const int other = builder.add_stroked_group({big}, Matrix3x3f(2, 0, 0, 0, 2, 0, 0, 0, 1));
    auto scene = builder.build();
    const SceneData data = get_scene_data(*scene);

    const Vector2f both{15.6f, 10.f};  // on the big circle's stroke and the small one's
    EXPECT_TRUE(within_distance(data, group, both));
    EdgeQuery query{group, small, false};
    EXPECT_TRUE(within_distance(data, group, both, &query));
    EXPECT_TRUE(query.hit);
    query = EdgeQuery{group, small, false};
    EXPECT_TRUE(within_distance(data, group, Vector2f{10.f, 15.5f}, &query));  // big only
    EXPECT_FALSE(query.hit);
    query = EdgeQuery{other, big, false};  // names another group
    EXPECT_TRUE(within_distance(data, group, Vector2f{10.f, 15.5f}, &query));
    EXPECT_FALSE(query.hit);
    EXPECT_TRUE(within_distance(data, group, Vector2f{10.f, 3.7f}));  // the ellipse's stroke
    EXPECT_FALSE(within_distance(data, group, Vector2f{10.f, 10.f}));
    // Canvas points reach the shapes through the group transform (scale 2).
    EXPECT_TRUE(within_distance(data, other, Vector2f{30.f, 20.f}));
    EXPECT_FALSE(within_distance(data, other, Vector2f{20.f, 20.f}));
}

}  // namespace
