// Fill tests: winding numbers of every shape kind and the group-level inside test,
// checked against analytic insides and a brute-force crossing count on a densely
// polygonised outline.
#include "geometry/winding_number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "geometry_reference.h"

using namespace geometry_test;

namespace {

BVHNode single_leaf(int point_id = 0) { return BVHNode{0, -(point_id + 1), AABB(), 0.f}; }

TEST(WindingNumber, SimpleShapesStrictInside) {
    const Circle circle{2.f, Vector2f{1.f, 1.f}};
    const Ellipse thin{Vector2f{10.f, 0.1f}, Vector2f{0.f, 0.f}};
    const Rect rect{Vector2f{0.f, 0.f}, Vector2f{4.f, 2.f}};
    struct Case {
        int got;
        int want;
    } cases[] = {
        {compute_winding_number(circle, Vector2f{1.f, 1.f}), 1},
        {compute_winding_number(circle, Vector2f{3.f, 1.f}), 0},  // on the circle
        {compute_winding_number(circle, Vector2f{1.f, 3.01f}), 0},
        {compute_winding_number(thin, Vector2f{9.9f, 0.f}), 1},
        {compute_winding_number(thin, Vector2f{0.f, 0.1f}), 0},  // on the ellipse
        {compute_winding_number(thin, Vector2f{0.f, 0.0999f}), 1},
        {compute_winding_number(thin, Vector2f{5.f, 0.09f}), 0},  // outside: (0.5)² + 0.81 > 1
        {compute_winding_number(rect, Vector2f{2.f, 1.f}), 1},
        {compute_winding_number(rect, Vector2f{0.f, 1.f}), 0},  // on the border
        {compute_winding_number(rect, Vector2f{2.f, 2.f}), 0},
        {compute_winding_number(rect, Vector2f{4.5f, 1.f}), 0},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
    }
}

// Closed outlines of every segment kind, including a self-overlapping star.
std::vector<PathDesc> closed_paths() {
    std::vector<PathDesc> descs;
    // Pentagram drawn as one closed polyline: its centre winds twice.
    PathDesc star;
    for (int k = 0; k < 5; k++) {
        const double th = kPi / 2 + k * 4 * kPi / 5;
        star.kinds.push_back(0);
        star.points.push_back(float(10 + 8 * std::cos(th)));
        star.points.push_back(float(10 + 8 * std::sin(th)));
    }
    descs.push_back(star);
    // Lens of two quadratics.
    descs.push_back(PathDesc{{1, 1}, {2, 10, 10, 1, 18, 10, 10, 19}, {}, true, false});
    // Blob of three cubics, one of them looping over its neighbour.
    descs.push_back(PathDesc{{2, 2, 2},
                             {3, 3, 12, -2, 22, 8, 16, 12, 12, 16, 2, 20, 8, 14, 4, 10, -1, 6},
                             {},
                             true,
                             false});
    // Mixed kinds: line, quadratic, cubic.
    descs.push_back(PathDesc{{0, 1, 2}, {2, 2, 17, 3, 20, 12, 14, 17, 9, 20, 3, 15}, {}, true, false});
    return descs;
}

TEST(WindingNumber, PathsMatchPolygonisedCrossingCount) {
    const std::vector<PathDesc> descs = closed_paths();
    SceneBuilder builder(24, 24);
    std::vector<int> nonzero_groups, even_odd_groups;
    for (const PathDesc& desc : descs) {
        const int id = builder.add_path(desc);
        nonzero_groups.push_back(builder.add_filled_group({id}));
        even_odd_groups.push_back(builder.add_filled_group({id}, true));
    }
    auto scene = builder.build();
    const SceneData data = get_scene_data(*scene);
    TestRng rng;
    int nonzero_two = 0;
    for (size_t s = 0; s < descs.size(); s++) {
        std::vector<TVector2<double>> outline;
        for (const auto& seg : polygonise(descs[s], 4000)) {
            outline.insert(outline.end(), seg.begin(), seg.end());
        }
        for (int i = 0; i < 3000; i++) {
            const Vector2f pt{float(rng.uniform(-2, 24)), float(rng.uniform(-4, 24))};
            const TVector2<double> ptd(pt.x, pt.y);
            const int want = polyline_winding(outline, ptd);
            const int got = compute_winding_number(data.shapes[s], data.path_bvhs[s], pt);
            if (got != want && polyline_distance(outline, ptd) < 1e-3) {
                continue;  // the polygon and the curve may disagree this close to the outline
            }
            ASSERT_EQ(got, want) << "path " << s << " at " << pt;
            EXPECT_EQ(is_inside(data, nonzero_groups[s], pt, nullptr), want != 0);
            EXPECT_EQ(is_inside(data, even_odd_groups[s], pt, nullptr), std::abs(want) % 2 == 1);
            nonzero_two += std::abs(want) == 2;
        }
    }
    EXPECT_GT(nonzero_two, 0) << "the overlap regions were never sampled";
}

// A ray through a vertex counts what a ray an infinitesimal step above counts: once
// where the outline passes on through the vertex, never where it only touches it. The
// outlines here pass through a vertex, a horizontal edge or a stationary point on the
// row of the point; every kind of segment meets there. (Counting both segments' end
// points wound such rows by one too many: an even-odd fill left them empty.)
TEST(WindingNumber, RayThroughVerticesCountsOnce) {
    struct Case {
        const char* name;
        PathDesc path;
        Vector2f pt;
        int want;
    };
    const Case cases[] = {
        {"diamond, two pass-on vertices", {{0, 0, 0, 0}, {5, 0, 10, 5, 5, 10, 0, 5}, {}, true, false}, {5, 5}, 1},
        {"diamond, from outside", {{0, 0, 0, 0}, {5, 0, 10, 5, 5, 10, 0, 5}, {}, true, false}, {-1, 5}, 0},
        {"touching apex below", {{0, 0, 0}, {5, 5, 10, 10, 0, 10}, {}, true, false}, {2, 5}, 0},
        {"touching apex above", {{0, 0, 0}, {0, 0, 10, 0, 5, 5}, {}, true, false}, {2, 5}, 0},
        {"horizontal edge on the row", {{0, 0, 0, 0, 0, 0}, {0, 0, 10, 0, 10, 5, 12, 5, 12, 10, 0, 10}, {}, true,
                                        false}, {5, 5}, 1},
        {"two cubics", {{2, 2, 0}, {0, 0, 4, 1, 4, 4, 4, 5, 4, 6, 4, 9, 0, 10}, {}, true, false}, {2, 5}, 1},
        {"two quadratics", {{1, 1, 0}, {0, 0, 4, 2.5f, 4, 5, 4, 7.5f, 0, 10}, {}, true, false}, {2, 5}, 1},
        {"line into a cubic", {{0, 2, 0}, {0, 0, 4, 5, 4, 6, 4, 9, 0, 10}, {}, true, false}, {2, 5}, 1},
        // y(t) = 5 - 5 (1 - 2t)^2 peaks at 5 on the row, inside the segment: a touch.
        {"quadratic peak on the row", {{1, 0}, {10, 0, 5, 10, 0, 0}, {}, true, false}, {1, 5}, 0},
        {"cubic dip on the row", {{2, 0}, {0, 10, 3, 0, 7, 0, 10, 10}, {}, true, false}, {-1, 2.5f}, 0},
    };
    SceneBuilder builder(24, 24);
    std::vector<int> shapes, even_odd_groups;
    for (const Case& c : cases) {
        shapes.push_back(builder.add_path(c.path));
        even_odd_groups.push_back(builder.add_filled_group({shapes.back()}, true));
    }
    auto scene = builder.build();
    const SceneData data = get_scene_data(*scene);
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        const Case& c = cases[i];
        const Shape& shape = data.shapes[shapes[i]];
        const BVHNode* bvh = data.path_bvhs[shapes[i]];
        EXPECT_EQ(compute_winding_number(shape, bvh, c.pt), c.want) << c.name;
        EXPECT_EQ(compute_winding_number(shape, bvh, c.pt + Vector2f{0.f, 1e-3f}), c.want) << c.name << ", above";
        EXPECT_EQ(is_inside(data, even_odd_groups[i], c.pt, nullptr), c.want % 2 != 0) << c.name;
    }
}

TEST(WindingNumber, CrossingsAtThePointAndDegenerateSegments) {

    // Horizontal segment: never a crossing.
    std::vector<int> line_kind = {0};
    std::vector<float> flat = {0, 1, 10, 1};
    Path flat_path(ptr<int>(line_kind.data()), ptr<float>(flat.data()), ptr<float>(nullptr), 1, 2,
                   false, false);
    const BVHNode leaf = single_leaf();
    EXPECT_EQ(compute_winding_number(flat_path, &leaf, Vector2f{-1.f, 1.f}), 0);

    // A crossing exactly at the point's x: counted by a line (tp = 0), not by a cubic.
    std::vector<float> vertical = {3, 0, 3, 2};
    Path vertical_path(ptr<int>(line_kind.data()), ptr<float>(vertical.data()), ptr<float>(nullptr),
                       1, 2, false, false);
    EXPECT_EQ(compute_winding_number(vertical_path, &leaf, Vector2f{3.f, 1.f}), 1);
    std::vector<int> cubic_kind = {2};
    std::vector<float> cubic_line = {3, 0, 3, 1, 3, 2, 3, 3};
    Path cubic_path(ptr<int>(cubic_kind.data()), ptr<float>(cubic_line.data()), ptr<float>(nullptr),
                    1, 4, false, false);
    EXPECT_EQ(compute_winding_number(cubic_path, &leaf, Vector2f{3.f, 1.5f}), 0);
    EXPECT_EQ(compute_winding_number(cubic_path, &leaf, Vector2f{2.f, 1.5f}), 1);

    // A quadratic whose control point sits at mid-height (a = 0) still crosses once.
    std::vector<int> quad_kind = {1};
    std::vector<float> quad = {0, 0, 4, 1, 0, 2};
    Path quad_path(ptr<int>(quad_kind.data()), ptr<float>(quad.data()), ptr<float>(nullptr), 1, 3,
                   false, false);
    EXPECT_EQ(compute_winding_number(quad_path, &leaf, Vector2f{1.f, 1.f}), 1);
    EXPECT_EQ(compute_winding_number(quad_path, &leaf, Vector2f{2.5f, 1.f}), 0);
}

TEST(WindingNumber, GroupSumsShapesAndAnswersEdgeQueries) {
    SceneBuilder builder(40, 20);
    const int outer = builder.add_circle(6.f, Vector2f{10.f, 10.f});
    const int inner = builder.add_rect(Vector2f{8.f, 8.f}, Vector2f{12.f, 12.f});
    const int far = builder.add_ellipse(Vector2f{3.f, 1.f}, Vector2f{30.f, 10.f});
    const int nonzero = builder.add_filled_group({outer, inner, far});
    const int even_odd = builder.add_filled_group({outer, inner, far}, true);
    auto scene = builder.build();
    const SceneData data = get_scene_data(*scene);

    const Vector2f centre{10.f, 10.f};  // winding 2
    const Vector2f ring{10.f, 15.f};    // winding 1
    EXPECT_TRUE(is_inside(data, nonzero, centre, nullptr));
    EXPECT_FALSE(is_inside(data, even_odd, centre, nullptr));
    EXPECT_TRUE(is_inside(data, even_odd, ring, nullptr));
    EXPECT_TRUE(is_inside(data, nonzero, Vector2f{31.f, 10.f}, nullptr));

    // The query names one shape: hit only when that shape alone covers the point.
    EdgeQuery query{even_odd, inner, false};
    EXPECT_FALSE(is_inside(data, even_odd, centre, &query));
    EXPECT_TRUE(query.hit);
    query = EdgeQuery{even_odd, inner, false};
    is_inside(data, even_odd, ring, &query);
    EXPECT_FALSE(query.hit);
    query = EdgeQuery{nonzero, inner, false};  // another group: untouched
    is_inside(data, even_odd, centre, &query);
    EXPECT_FALSE(query.hit);
    query = EdgeQuery{nonzero, outer, true};  // never cleared, even outside the root box
    EXPECT_FALSE(is_inside(data, nonzero, Vector2f{-5.f, -5.f}, &query));
    EXPECT_TRUE(query.hit);
}

TEST(WindingNumber, TransformedGroupTestsInShapeSpace) {
    SceneBuilder builder(20, 20);
    const int rect = builder.add_rect(Vector2f{0.f, 0.f}, Vector2f{2.f, 1.f});
    // Scale by 3, then shift by (5, 7).
    const int group = builder.add_filled_group({rect}, false, Matrix3x3f(3, 0, 5, 0, 3, 7, 0, 0, 1));
    auto scene = builder.build();
    const SceneData data = get_scene_data(*scene);
    EXPECT_TRUE(is_inside(data, group, Vector2f{10.9f, 9.9f}, nullptr));
    EXPECT_FALSE(is_inside(data, group, Vector2f{11.1f, 9.9f}, nullptr));
    EXPECT_FALSE(is_inside(data, group, Vector2f{1.f, 0.5f}, nullptr));
}

// The points of a batch map as one by one, bit for bit: affine and projective matrices,
// finite and non-finite points; points outside the batch's mask are left alone.
TEST(WindingNumber, ShapeSpacePointsMapLikeOnePoint) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const Matrix3x3f matrices[] = {
        Matrix3x3f::identity(),
        Matrix3x3f(0.8f, -0.61f, 13.25f, 0.59f, 0.77f, -4.5f, 0, 0, 1),
        Matrix3x3f(1.1f, 0.2f, 3.f, -0.3f, 0.9f, 1.f, 0.001f, -0.002f, 1.f),
    };
    const Vector2f points[] = {{0.f, 0.f}, {17.3f, -2.9f}, {1e7f, 3.1e-5f}, {inf, 1.f}, {2.f, nan}, {-inf, -inf}};
    const int n = int(sizeof(points) / sizeof(points[0]));
    for (const Matrix3x3f& m : matrices) {
        for (const uint64_t which : {uint64_t(0x3f), uint64_t(0x2d)}) {
            Vector2f out[n];
            const Vector2f untouched(-7.f, -7.f);
            for (Vector2f& o : out) o = untouched;
            shape_space_points(m, points, n, which, out);
            for (int i = 0; i < n; i++) {
                const Vector2f expected = (which >> i) & 1 ? shape_space_point(m, points[i]) : untouched;
                EXPECT_EQ(std::memcmp(&out[i], &expected, sizeof(Vector2f)), 0) << "point " << i;
            }
        }
    }
}

}  // namespace
