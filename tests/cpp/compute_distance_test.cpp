// Closest points and distances against dense-sampling references, for every shape kind,
// inside and outside, through group transforms, plus the search-radius rules.
#include "geometry/compute_distance.h"

#include <gtest/gtest.h>

#include "geometry_reference.h"

using namespace geometry_test;

namespace {

// The distance and closest point against a dense polygon of the outline.
void expect_ellipse_distance(const Ellipse& ellipse, const Vector2f& pt) {
    const Vector2f centre = ellipse.center, radius = ellipse.radius;
    // The reference is computed in double precision on a polygon fine enough for its own error to
    // stay well below the 1e-6 tolerance used below.
    const auto outline = polygonise_ellipse(TVector2<double>(centre.x, centre.y),
                                            TVector2<double>(radius.x, radius.y), 400000);
    const double want = polyline_distance(outline, TVector2<double>(pt.x, pt.y));
    // The distance-only query and the closest-point query are checked separately against the same
    // reference. The second gets a looser bound because its point is rounded to float before the
    // distance is measured again.
    const double got = ellipse_outline_distance(ellipse, pt);
    EXPECT_NEAR(got, want, 1e-6 + 1e-6 * want) << "radius " << radius << " pt " << pt;
    Vector2f q;
    ASSERT_TRUE(closest_point(ellipse, pt, &q));
    EXPECT_NEAR(distance(q, pt), want, 2e-5 + 1e-5 * want) << "radius " << radius << " pt " << pt;
    // The ellipse equation divides by both radii, so the flat case {2, 0} has to skip it. A new
    // case also needs a positive x radius, as the present ones have.
    if (radius.y > 0.f) {
        // A point can lie at the right distance from pt and still be off the curve. The equation
        // gives 1 only on the outline, which rules that out.
        const double on = square(double(q.x - centre.x) / radius.x) + square(double(q.y - centre.y) / radius.y);
        EXPECT_NEAR(on, 1.0, 1e-3) << "radius " << radius << " pt " << pt;
    }
}

// The table mixes thin, nearly circular, moderate and flat ellipses, with the longer axis along x
// in some and along y in others. For the flat {2, 0} the outline collapses to a segment, so the
// offset (1, 1) has its closest point at offset (1, 0), a distance of 1.
TEST(ClosestPoint, EllipseMatchesDenseSampling) {
    struct Case {
        Vector2f radius;
        Vector2f pt;  // relative to the centre (3, -2)
    } cases[] = {
        {{10.f, 0.1f}, {0.f, 0.f}},     {{10.f, 0.1f}, {0.f, 0.05f}},  {{10.f, 0.1f}, {9.99f, 0.f}},
        {{10.f, 0.1f}, {9.9f, 0.02f}},  {{10.f, 0.1f}, {4.f, -3.f}},   {{10.f, 0.1f}, {12.f, 0.3f}},
        {{1.f, 1.0001f}, {0.f, 0.f}},   {{1.f, 1.0001f}, {0.3f, 0.2f}}, {{1.f, 1.0001f}, {2.f, -1.f}},
        {{1.f, 1.0001f}, {1e-4f, 0.f}}, {{3.f, 6.f}, {0.5f, 0.f}},     {{3.f, 6.f}, {-1.f, 4.f}},
        {{3.f, 6.f}, {0.f, -7.f}},      {{5.f, 2.f}, {-4.f, 0.5f}},    {{5.f, 2.f}, {6.f, 6.f}},
        {{5.f, 2.f}, {1.f, 1.9f}},      {{0.1f, 10.f}, {0.f, 9.95f}},  {{2.f, 0.f}, {1.f, 1.f}},
    };
    const Vector2f centre{3.f, -2.f};
    for (const Case& c : cases) {
        expect_ellipse_distance(Ellipse{c.radius, centre}, centre + c.pt);
    }
    // Within a whisker of the major axis, inside the evolute (where the closest point
    // leaves the axis): the root search's bracket started at -1 + 1e-30, which is -1, and
    // the distance came out not a number (a signed distance of 78 for an outline 3 away).
    for (const float dy : {1e-30f, 1e-20f, 1e-12f, 1e-9f, 1e-7f, 1e-5f}) {
        // The query lies about 10.87 from the centre along the major axis, well short of the
        // evolute's cusp at (28.7531² - 3.2637²) / 28.7531, about 28.38. The nearest point is
        // therefore off the axis, above or below depending on the side, and both signs must give
        // about 3.02.
        for (const float side : {-1.f, 1.f}) {
            expect_ellipse_distance(Ellipse{{28.7531f, 3.2637f}, {12.1775f, -1e-30f}}, Vector2f(1.31241f, side * dy));
        }
    }
}

TEST(ClosestPoint, CircleCentreAndRectTies) {
    const Circle circle{2.f, Vector2f{1.f, 1.f}};
    Vector2f q;
    // Every outline point is equally near the centre and no direction is defined, so the query has
    // a fixed answer, centre + (radius, 0), here (1 + 2, 1).
    ASSERT_TRUE(closest_point(circle, Vector2f{1.f, 1.f}, &q));
    EXPECT_EQ(q, (Vector2f{3.f, 1.f}));
    const Rect rect{Vector2f{0.f, 0.f}, Vector2f{4.f, 4.f}};
    ASSERT_TRUE(closest_point(rect, Vector2f{1.f, 1.f}, &q));  // left and top equally near
    EXPECT_EQ(q, (Vector2f{0.f, 1.f}));
    // The edge distances are left 3, top 2.5, right 1 and bottom 1.5, so only x moves, to 4.
    ASSERT_TRUE(closest_point(rect, Vector2f{3.f, 2.5f}, &q));  // inside, nearest the right edge
    EXPECT_EQ(q, (Vector2f{4.f, 2.5f}));
}

TEST(ClosestPoint, PathSegmentParametersAndRadiusLimit) {
    // The kind is the number of interior control points of a segment: 0 for a line, 1 for a
    // quadratic, 2 for a cubic.
    std::vector<int> line_kind = {0};
    std::vector<float> line = {0, 0, 4, 0};
    Path line_path(ptr<int>(line_kind.data()), ptr<float>(line.data()), ptr<float>(nullptr), 1, 2,
                   false, false);
    // One hand-made leaf replaces a built tree. Its box is that of the line, and the curves
    // further down reuse it with a query about 20 away from it, well inside their radius of 100.
    const BVHNode leaf{0, -1, AABB(Vector2f{0, 0}, Vector2f{4, 0}), 0.f};
    ClosestPointPathInfo info{-1, -1, 0.f};
    Vector2f q;
    // The projection falls at x = 6, past the end at x = 4, so the parameter is clamped to exactly
    // 1. The next query clamps to 0 in the same way.
    ASSERT_TRUE(closest_point(line_path, &leaf, Vector2f{6.f, 1.f}, 100.f, &info, &q));
    EXPECT_EQ(q, (Vector2f{4.f, 0.f}));
    EXPECT_EQ(info.t_root, 1.f);
    ASSERT_TRUE(closest_point(line_path, &leaf, Vector2f{-1.f, 1.f}, 100.f, &info, &q));
    EXPECT_EQ(info.t_root, 0.f);
    // The foot of the perpendicular is (1, 0), a quarter of the way along a line of length 4.
    ASSERT_TRUE(closest_point(line_path, &leaf, Vector2f{1.f, 1.f}, 100.f, &info, &q));
    EXPECT_FLOAT_EQ(info.t_root, 0.25f);
    EXPECT_EQ(info.base_point_id, 0);
    EXPECT_EQ(info.point_id, 0);

    // Nothing within the radius: false, (0, 0), path_info untouched.
    info = ClosestPointPathInfo{7, 8, 0.5f};
    // Marker values make the contract visible: the point is 3 away and the radius is 2, so q must
    // be overwritten with zeros while info keeps 7 and 8.
    q = Vector2f{9.f, 9.f};
    EXPECT_FALSE(closest_point(line_path, &leaf, Vector2f{2.f, 3.f}, 2.f, &info, &q));
    EXPECT_EQ(q, (Vector2f{0.f, 0.f}));
    EXPECT_EQ(info.base_point_id, 7);
    EXPECT_EQ(info.point_id, 8);

    // A symmetric quadratic and cubic arching away from a point below their middle: both ends are
    // equidistant and nearer than the interior, and the start point wins.
    std::vector<int> quad_kind = {1};
    std::vector<float> quad = {0, 0, 5, 6, 10, 0};
    Path quad_path(ptr<int>(quad_kind.data()), ptr<float>(quad.data()), ptr<float>(nullptr), 1, 3,
                   false, false);
    // Each end is sqrt(25 + 400), about 20.6, away, while the middle of the arch at (5, 3) is 23
    // away. The cubic below peaks at (5, 4.5), 24.5 away.
    ASSERT_TRUE(closest_point(quad_path, &leaf, Vector2f{5.f, -20.f}, 100.f, &info, &q));
    EXPECT_EQ(info.t_root, 0.f);
    EXPECT_EQ(q, (Vector2f{0.f, 0.f}));
    std::vector<int> cubic_kind = {2};
    std::vector<float> cubic = {0, 0, 2, 6, 8, 6, 10, 0};
    Path cubic_path(ptr<int>(cubic_kind.data()), ptr<float>(cubic.data()), ptr<float>(nullptr), 1, 4,
                    false, false);
    ASSERT_TRUE(closest_point(cubic_path, &leaf, Vector2f{5.f, -20.f}, 100.f, &info, &q));
    EXPECT_EQ(info.t_root, 0.f);
}

// Similarity transform: shape-space closest points are canvas-space closest points, so a
// brute-force search over the transformed dense outlines is an exact reference.
TEST(ComputeDistance, GroupMatchesBruteForceThroughTransform) {
    const double angle = 0.5, scale = 1.5;
    const float cs = float(scale * std::cos(angle)), sn = float(scale * std::sin(angle));
    const Matrix3x3f xform(cs, -sn, 20.f, sn, cs, 4.f, 0.f, 0.f, 1.f);
    // This uses the same float-rounded cs and sn as xform, so the reference sees the same matrix
    // as the scene, but it does the arithmetic in double.
    auto to_canvas = [&](TVector2<double> p) {
        return TVector2<double>(cs * p.x - sn * p.y + 20.0, sn * p.x + cs * p.y + 4.0);
    };

    SceneBuilder builder(40, 40);
    // The position in this list is later compared with the reported shape id, and shape 3 is taken
    // to be the path. Outlines must be pushed in the order in which the shapes are added.
    std::vector<std::vector<TVector2<double>>> outlines;  // shape space
    std::vector<int> ids;
    ids.push_back(builder.add_circle(3.f, Vector2f{4.f, 4.f}));
    outlines.push_back(polygonise_ellipse(TVector2<double>(4, 4), TVector2<double>(3, 3), 20000));
    ids.push_back(builder.add_rect(Vector2f{9.f, 1.f}, Vector2f{14.f, 5.f}));
    outlines.push_back({{9, 1}, {9, 5}, {14, 5}, {14, 1}, {9, 1}});
    ids.push_back(builder.add_ellipse(Vector2f{5.f, 0.5f}, Vector2f{6.f, 11.f}));
    outlines.push_back(polygonise_ellipse(TVector2<double>(6, 11), TVector2<double>(5, 0.5), 20000));
    // The four segments use 1 + 2 + 3 + 2 = 8 points, the 16 numbers below. The path is closed, so
    // the last quadratic runs through points 6 and 7 and ends at point 0.
    const PathDesc path{{0, 1, 2, 1},
                        {13, 8, 17, 7, 19, 10, 18, 12, 20, 15, 15, 18, 14, 16, 11, 13},
                        {},
                        true,
                        false};
    ids.push_back(builder.add_path(path));
    std::vector<TVector2<double>> path_outline;
    for (const auto& seg : polygonise(path, 3000)) {
        path_outline.insert(path_outline.end(), seg.begin(), seg.end());
    }
    outlines.push_back(path_outline);
    // All four shapes share one group, so a single query has to pick the nearest among different
    // kinds.
    const int group = builder.add_filled_group(ids, false, xform);
    auto scene = builder.build();
    const SceneData data = get_scene_data(*scene);
    const Path& scene_path = *static_cast<const Path*>(data.shapes[3].ptr);

    TestRng rng;
    for (int i = 0; i < 400; i++) {
        const Vector2f pt{float(rng.uniform(0, 40)), float(rng.uniform(0, 40))};
        double want = INFINITY;
        int want_shape = -1;
        for (size_t s = 0; s < outlines.size(); s++) {
            std::vector<TVector2<double>> canvas;
            for (const auto& p : outlines[s]) canvas.push_back(to_canvas(p));
            const double d = polyline_distance(canvas, TVector2<double>(pt.x, pt.y));
            if (d < want) {
                want = d;
                want_shape = int(s);
            }
        }
        int shape_id = -1;
        Vector2f closest{0.f, 0.f};
        ClosestPointPathInfo info{-1, -1, 0.f};
        float dist = 0.f;
        ASSERT_TRUE(compute_distance(data, group, pt, infinity<float>(), &shape_id, &closest, &info,
                                     &dist));
        ASSERT_NEAR(dist, want, 2e-4 * (1 + want)) << "at " << pt;
        EXPECT_NEAR(distance(closest, pt), dist, 1e-5f * (1 + dist));
        // A different winner at a matching distance means that another shape is almost equally
        // near, and either answer is acceptable. The checks below depend only on the reported
        // shape.
        if (std::fabs(dist - want) < 1e-4 && shape_id != want_shape) {
            continue;  // two shapes (nearly) tie
        }
        if (shape_id == 3) {
            // The reported parameter reproduces the reported point.
            const int n = scene_path.num_points;
            // The modulo closes the path: for the last segment point_id is 6, and k = 2 gives (6 +
            // 2) % 8 = 0.
            auto p = [&](int k) { return path_point(scene_path, (info.point_id + k) % n); };
            const float t = info.t_root, tt = 1.f - t;
            Vector2f q;
            // base_point_id counts segments while point_id indexes the segment's first point, so
            // they differ after a curve: the cubic is segment 2 but starts at point 3.
            switch (scene_path.num_control_points[info.base_point_id]) {
                case 0: q = tt * p(0) + t * p(1); break;
                case 1: q = tt * tt * p(0) + 2.f * tt * t * p(1) + t * t * p(2); break;
                default:
                    q = tt * tt * tt * p(0) + 3.f * tt * tt * t * p(1) + 3.f * tt * t * t * p(2) +
                        t * t * t * p(3);
            }
            // The curve is evaluated in shape space, whereas closest is in canvas space, so q must
            // be transformed before they are compared.
            EXPECT_NEAR(distance(xform_pt(data.shape_groups[group].shape_to_canvas, q), closest), 0.f,
                        1e-3f);
        } else {
            // The path ids must read -1 when another kind of shape wins, even though the path
            // belongs to the same group.
            EXPECT_EQ(info.base_point_id, -1);
            EXPECT_EQ(info.point_id, -1);
        }
    }
}

TEST(ComputeDistance, SearchRadiusRules) {
    SceneBuilder builder(40, 40);
    const int rect = builder.add_rect(Vector2f{0.f, 0.f}, Vector2f{20.f, 20.f});
    std::vector<int> kinds = {0};
    const int path = builder.add_path(PathDesc{kinds, {30, 0, 30, 20}, {}, false, false});
    // Separate groups let each query see one shape, so the two radius rules cannot mask each
    // other.
    const int rect_group = builder.add_filled_group({rect});
    const int path_group = builder.add_filled_group({path});
    auto scene = builder.build();
    const SceneData data = get_scene_data(*scene);

    // The rectangle reports its edge distance however small the radius.
    float dist = 0.f;
    int shape_id = -1;
    // The centre of the square is 10 from each edge, ten times the radius. Outputs the caller does
    // not want may be null.
    EXPECT_TRUE(compute_distance(data, rect_group, Vector2f{10.f, 10.f}, 1.f, &shape_id, nullptr,
                                 nullptr, &dist));
    EXPECT_EQ(shape_id, rect);
    EXPECT_FLOAT_EQ(dist, 10.f);
    // A path reports only within the radius; otherwise the outputs stay as they were.
    Vector2f closest{-7.f, -7.f};
    shape_id = -1;
    EXPECT_FALSE(compute_distance(data, path_group, Vector2f{27.f, 10.f}, 1.f, &shape_id, &closest,
                                  nullptr, &dist));
    // The path is 3 away, beyond the radius of 1. dist held 10 from the rectangle query and now
    // holds the search radius, so unlike shape_id and closest it is written even on failure.
    EXPECT_EQ(dist, 1.f);
    EXPECT_EQ(shape_id, -1);
    EXPECT_EQ(closest, (Vector2f{-7.f, -7.f}));
    EXPECT_TRUE(compute_distance(data, path_group, Vector2f{29.5f, 10.f}, 1.f, &shape_id, &closest,
                                 nullptr, &dist));
    EXPECT_FLOAT_EQ(dist, 0.5f);
    EXPECT_EQ(closest, (Vector2f{30.f, 10.f}));
}

}  // namespace
