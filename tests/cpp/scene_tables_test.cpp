// Outline lengths and the two sampling distributions built at scene construction.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "scene/scene.h"
#include "scene_builder.h"

namespace {

// Copying a raw table into a vector lets one EXPECT_EQ compare the whole sequence and print it on
// failure. The caller supplies the length, since the pointer carries none.
std::vector<float> table(const float* values, int n) { return std::vector<float>(values, values + n); }
std::vector<int> table(const int* values, int n) { return std::vector<int>(values, values + n); }

// Returns the message of a refused build, or an empty string if the build succeeds. Exceptions not
// derived from std::runtime_error pass through and fail the test.
std::string construction_error(const SceneBuilder& in) {
    try {
        in.build();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(SceneTables, SingleCircle) {
    SceneBuilder in;
    in.add_circle(1.f, Vector2f(50.f, 50.f));
    in.add_filled_group({0});
    auto s = in.build();
    EXPECT_EQ(s->shapes_length[0], 6.2831855f);
    EXPECT_EQ(s->sample_shapes_pmf[0], 1.f);
    EXPECT_EQ(s->sample_shapes_cdf[0], 1.f);
}

// The lengths 6.283 and 4 add up to 10.283, so the probabilities are about 0.611 and 0.389. The
// last cdf entry is compared exactly: it must be 1, not merely close to it.
TEST(SceneTables, CircleAndSquareInOneGroup) {
    SceneBuilder in;
    in.add_circle(1.f, Vector2f(50.f, 50.f));
    in.add_rect(Vector2f(10.f, 10.f), Vector2f(11.f, 11.f));
    in.add_filled_group({0, 1});
    auto s = in.build();
    const float two_pi = 6.2831855f;
    EXPECT_EQ(table(s->shapes_length, 2), (std::vector<float>{two_pi, 4.f}));
    EXPECT_FLOAT_EQ(s->sample_shapes_pmf[0], two_pi / (two_pi + 4.f));
    EXPECT_FLOAT_EQ(s->sample_shapes_pmf[1], 4.f / (two_pi + 4.f));
    EXPECT_FLOAT_EQ(s->sample_shapes_cdf[0], two_pi / (two_pi + 4.f));
    EXPECT_EQ(s->sample_shapes_cdf[1], 1.f);
    EXPECT_EQ(table(s->sample_shape_id, 2), (std::vector<int>{0, 1}));
    EXPECT_EQ(table(s->sample_group_id, 2), (std::vector<int>{0, 0}));
}

// Entries belong to pairs of group and shape and follow group order. Both entries have the same
// length, so each gets exactly half, and only the group ids tell them apart.
TEST(SceneTables, ShapeListedByTwoGroupsGetsTwoEntries) {
    SceneBuilder in;
    in.add_circle(2.f, Vector2f(50.f, 50.f));
    in.add_filled_group({0});
    in.add_group({0}, {}, in.constant(Vector4f(1, 1, 1, 1)));
    auto s = in.build();
    EXPECT_EQ(s->num_total_shapes, 2);
    EXPECT_EQ(table(s->sample_shapes_pmf, 2), (std::vector<float>{0.5f, 0.5f}));
    EXPECT_EQ(table(s->sample_shapes_cdf, 2), (std::vector<float>{0.5f, 1.f}));
    EXPECT_EQ(table(s->sample_shape_id, 2), (std::vector<int>{0, 0}));
    EXPECT_EQ(table(s->sample_group_id, 2), (std::vector<int>{0, 1}));
}

// Perimeter of an ellipse by the trapezoid rule on its parametrisation, in double.
double ellipse_perimeter(double a, double b) {
    const int n = 200000;
    double sum = 0.0;
    for (int i = 0; i < n; i++) {
        // The samples sit half a step in from each interval's start. As the integrand is periodic,
        // this is the trapezoid rule with its grid shifted.
        const double t = 2.0 * M_PI * (i + 0.5) / n;
        // The term is the speed of the point (a cos t, b sin t); the sum times the step 2 pi / n
        // is the perimeter.
        sum += std::hypot(a * std::sin(t), b * std::cos(t));
    }
    return sum * 2.0 * M_PI / n;
}

TEST(SceneTables, EllipseLengthFollowsTheTruePerimeter) {
    // The aspect ratios are 1, 3, 8 and about 1.1, and the third ellipse is taller than wide, so
    // both radius orders are covered.
    const std::vector<std::pair<float, float>> radii = {{1.f, 1.f}, {3.f, 1.f}, {0.5f, 4.f}, {10.f, 9.f}};
    SceneBuilder in;
    for (auto [a, b] : radii) in.add_ellipse(Vector2f(a, b), Vector2f(50.f, 50.f));
    in.add_filled_group({0, 1, 2, 3});
    auto s = in.build();
    EXPECT_NEAR(s->shapes_length[0], 2.0 * M_PI, 1e-5);
    for (size_t i = 0; i < radii.size(); i++) {
        // Ramanujan's approximation is within 0.1% of the perimeter up to an aspect ratio of 8.
        const double exact = ellipse_perimeter(radii[i].first, radii[i].second);
        EXPECT_NEAR(s->shapes_length[i], exact, 1e-3 * exact) << "ellipse " << i;
    }
}

TEST(SceneTables, PathSegmentEstimates) {
    SceneBuilder in;
    in.add_path(PathDesc{{2}, {0.f, 0.f, 1.f, 0.f, 2.f, 0.f, 3.f, 0.f}, {}, false, false});  // straight cubic
    in.add_path(PathDesc{{1}, {0.f, 0.f, 1.f, 1.f, 2.f, 0.f}, {}, false, false});            // quadratic
    in.add_path(PathDesc{{0, 0, 0}, {0.f, 0.f, 4.f, 0.f, 4.f, 3.f}, {}, true, false});       // closed 3-4-5 triangle
    // The quadratic uses points 0 to 2 and the cubic points 2 to 5: neighbouring segments share an
    // end point, so this open path needs 6 points.
    in.add_path(PathDesc{{1, 2}, {0.f, 0.f, 1.f, 1.f, 2.f, 0.f, 3.f, 1.f, 4.f, 0.f, 5.f, 5.f}, {}, false, false});
    in.add_filled_group({0, 1, 2, 3});
    auto s = in.build();
    EXPECT_NEAR(s->shapes_length[0], 3.f, 1e-5f);
    // The curve passes through (1, 0.5) at its middle. Two chords through that point measure 2 *
    // sqrt(1.25), about 2.236, whereas the true arc is about 2.296: the table holds an estimate.
    EXPECT_NEAR(s->shapes_length[1], 2.f * std::sqrt(1.25f), 1e-6f);
    EXPECT_EQ(s->shapes_length[2], 12.f);

    // The sides are 4, 3 and 5 out of 12, the last being the closing segment from (4, 3) back to
    // (0, 0). The cdf after two sides is 7/12.
    EXPECT_FLOAT_EQ(s->path_length_pmf[2][0], 1.f / 3.f);
    EXPECT_FLOAT_EQ(s->path_length_pmf[2][1], 1.f / 4.f);
    EXPECT_FLOAT_EQ(s->path_length_pmf[2][2], 5.f / 12.f);
    EXPECT_FLOAT_EQ(s->path_length_cdf[2][1], 7.f / 12.f);
    EXPECT_NEAR(s->path_length_cdf[2][2], 1.f, 1e-6f);
    EXPECT_EQ(table(s->path_point_id_map[2], 3), (std::vector<int>{0, 1, 2}));
    // The map gives the index of each segment's first point. The quadratic's control point is
    // skipped, so the cubic starts at 2.
    EXPECT_EQ(table(s->path_point_id_map[3], 2), (std::vector<int>{0, 2}));
    EXPECT_NEAR(s->path_length_cdf[3][1], 1.f, 1e-6f);
    // The cdf includes its own entry, so its first value equals the first probability.
    EXPECT_EQ(s->path_length_cdf[0][0], s->path_length_pmf[0][0]);
}

TEST(SceneTables, NegativeAndZeroLengthsWithinAPositiveTotal) {
    SceneBuilder in;
    in.add_circle(-1.f, Vector2f(50.f, 50.f));
    in.add_circle(2.f, Vector2f(50.f, 50.f));
    in.add_path(PathDesc{{0}, {5.f, 5.f, 5.f, 5.f}, {}, false, false});  // zero length, never drawn
    in.add_filled_group({0, 1, 2});
    auto s = in.build();
    // The signed lengths are -2 pi, 4 pi and 0, with a total of 2 pi. Dividing gives -1, 2 and 0,
    // and the running sum is -1, 1, 1. Lengths keep their sign, and only the total has to be
    // positive.
    EXPECT_FLOAT_EQ(s->sample_shapes_pmf[0], -1.f);
    EXPECT_FLOAT_EQ(s->sample_shapes_pmf[1], 2.f);
    EXPECT_EQ(s->sample_shapes_pmf[2], 0.f);
    EXPECT_EQ(s->sample_shapes_cdf[2], 1.f);
}

TEST(SceneTables, StrokedPointsAreSampledByTheirStrokeCircle) {
    // A circle of radius 0 and a path whose points coincide, each stroked, are drawn as
    // discs: their entries are the length of the disc's circle, 2 pi * stroke radius
    // (the largest thickness for a path with one). The same shapes filled get nothing.
    SceneBuilder in;
    in.add_circle(0.f, Vector2f(10.f, 10.f), 1.5f);
    in.add_path(PathDesc{{0, 0}, {5.f, 5.f, 5.f, 5.f}, {}, true, false}, 2.f);
    // The thickness list overrides the stroke width of 2, and its largest value, 3, sets the
    // disc's radius.
    in.add_path(PathDesc{{0}, {5.f, 5.f, 5.f, 5.f}, {0.5f, 3.f}, false, false}, 2.f);
    in.add_circle(1.f, Vector2f(10.f, 10.f));
    in.add_stroked_group({0, 1, 2});
    in.add_filled_group({0, 1, 3});
    auto s = in.build();
    // The order is the stroked group's three entries, then the filled group's three. Without the
    // common factor 2 pi the total is 1.5 + 2 + 3 + 1 = 7.5, so the probabilities are 0.2, 0.267,
    // 0.4, 0, 0 and 0.133.
    const float lengths[] = {6.2831855f * 1.5f, 6.2831855f * 2.f, 6.2831855f * 3.f, 0.f, 0.f, 6.2831855f};
    float total = 0.f;
    for (float l : lengths) total += l;
    for (int i = 0; i < 6; i++) {
        EXPECT_NEAR(s->sample_shapes_pmf[i], lengths[i] / total, 1e-6f) << i;
    }
}

TEST(SceneTables, TotalLengthErrors) {
    struct Case {
        std::vector<float> radii;  // one circle each, all in one filled group
        std::string expected;
        bool whole_message;  // else `expected` is a part of the message
    };
    // A radius of 3e37 has length about 1.88e38, which still fits in a float, but two of them add
    // up to about 3.77e38 and overflow. A radius of 3e38 overflows by itself, so the error can
    // name the shape.
    const Case cases[] = {
        {{-1.f}, "The total length of the shape boundaries in the scene is equal or less than 0. Length = -6.283185",
         true},
        {{1.f, -1.f},
         "The total length of the shape boundaries in the scene is equal or less than 0. Length = 0.000000", true},
        // Each length is finite, their sum is not.
        {{3e37f, 3e37f}, "The total length of the shape boundaries in the scene is not a number. Length = inf", true},
        // A single length that overflows is reported with its shape.
        {{1.f, 3e38f}, "shape 1", false},
    };
    for (const Case& c : cases) {
        SceneBuilder in;
        std::vector<int> ids;
        for (float r : c.radii) ids.push_back(in.add_circle(r, Vector2f(50.f, 50.f)));
        in.add_filled_group(ids);
        // If the build is accepted, the message is empty and both kinds of check below fail.
        const std::string error = construction_error(in);
        if (c.whole_message) {
            EXPECT_EQ(error, c.expected);
        } else {
            EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        }
    }
}

}  // namespace
