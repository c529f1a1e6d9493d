// Signed distance sampling against analytic circle and rectangle distances, and its
// derivative against central finite differences of the forward value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "shading/sample_distance.h"
#include "finite_differences.h"
#include "scene_builder.h"

namespace {

// Every scene here uses a 100 x 100 canvas and sampling takes points as fractions of it, so canvas
// (51.5, 50) becomes (0.515, 0.5).
Vector2f screen(Vector2f canvas_pt) { return Vector2f(canvas_pt.x / 100.f, canvas_pt.y / 100.f); }

float circle_sdf(Vector2f c, float r, Vector2f p) { return distance(c, p) - r; }

// dx and dy are signed per axis: positive beyond an edge, negative between the two edges. For lo
// (60, 20) and hi (90, 50), point (62, 30) gives dx = -2 and dy = -10.
float rect_sdf(Vector2f lo, Vector2f hi, Vector2f p) {
    float dx = std::max(lo.x - p.x, p.x - hi.x), dy = std::max(lo.y - p.y, p.y - hi.y);
    // Inside, the nearest edge has the value closest to zero, hence the larger one: -2 in that
    // example. Outside, negative axes are clamped to 0, so (95, 55) measures to the corner,
    // sqrt(25 + 25).
    if (dx <= 0 && dy <= 0) return std::max(dx, dy);
    return std::sqrt(square(std::max(dx, 0.f)) + square(std::max(dy, 0.f)));
}

TEST(SampleDistance, MatchesAnalyticDistances) {
    const Vector2f c(30, 40), lo(60, 20), hi(90, 50);
    const float r = 12;
    const Vector2f points[] = {{30, 40}, {35, 43}, {20, 60}, {75, 35}, {62, 30}, {95, 55}, {50, 10}, {85, 80}};
    for (bool filled : {true, false}) {
        SceneBuilder b(100, 100);
        PaintRef paint = b.constant({1, 0, 0, 1});
        PaintRef none;
        // Exactly one of fill and stroke gets the paint, so each pass tests a single mode for both
        // shapes.
        b.add_group({b.add_circle(r, c)}, filled ? paint : none, filled ? none : paint);
        b.add_group({b.add_rect(lo, hi)}, filled ? paint : none, filled ? none : paint);
        auto scene = b.build();
        SceneData s = get_scene_data(*scene);
        for (const Vector2f& p : points) {
            SCOPED_TRACE(testing::Message() << "filled " << filled << " pt " << p);
            float dc = circle_sdf(c, r, p), dr = rect_sdf(lo, hi, p);
            // The nearest boundary wins by magnitude but keeps its sign. At (75, 35) the circle is
            // about 33.3 away and the rectangle gives -15, so -15 is expected.
            float want = std::fabs(dc) < std::fabs(dr) ? dc : dr;
            if (!filled) want = std::fabs(want);  // only fills have an inside
            for (float weight : {1.f, 0.25f}) {
                EXPECT_NEAR(sample_distance(s, screen(p), weight, nullptr, nullptr), weight * want, 1e-4f);
            }
        }
    }
}

// The documented example: radius 2, 0.5 inside the edge, weight 0.25.
TEST(SampleDistance, FilledVersusStrokedCircle) {
    for (bool filled : {true, false}) {
        SceneBuilder b(100, 100);
        PaintRef paint = b.constant({1, 0, 0, 1});
        b.add_group({b.add_circle(2, {50, 50})}, filled ? paint : PaintRef{}, filled ? PaintRef{} : paint);
        auto scene = b.build();
        SceneData s = get_scene_data(*scene);
        // The point is 1.5 from the centre, so the signed distance is 1.5 - 2 = -0.5, and the
        // weight scales it to -0.125; the stroke gives the same magnitude, positive.
        EXPECT_NEAR(sample_distance(s, screen({51.5f, 50}), 0.25f, nullptr, nullptr), filled ? -0.125f : 0.125f,
                    1e-6f);
    }
}

TEST(SampleDistance, SceneWithoutGroupsIsZero) {
    Scene scene(100, 100, {}, {}, Filter{FilterType::Box, 0.5f}, false, 0);
    SceneData s = get_scene_data(scene);
    float d_dist = 1, d_translation[2] = {0, 0};
    // A non-null d_dist requests derivatives even though there is no shape to receive them.
    EXPECT_EQ(sample_distance(s, screen({50, 50}), 1.f, &d_dist, d_translation), 0.f);
    EXPECT_EQ(d_translation[0], 0.f);
}

// Inside a filled circle the value is -weight * (r - |pt - c|): the derivative handed
// to the shape is -weight * d_dist, so the radius receives -0.25.
TEST(SampleDistance, DerivativeSignAndWeight) {
    SceneBuilder b(100, 100);
    b.add_group({b.add_circle(2, {50, 50})}, b.constant({1, 0, 0, 1}));
    auto scene = b.build();
    SceneData s = get_scene_data(*scene);
    float d_dist = 1;
    sample_distance(s, screen({51.5f, 50}), 0.25f, &d_dist, nullptr);
    EXPECT_NEAR(static_cast<Circle*>(s.d_shapes[0].ptr)->radius, -0.25f, 1e-5f);
}

TEST(SampleDistance, DerivativeMatchesFiniteDifferences) {
    // In order: inside and outside the circle, which lands at centre (30, 40) with radius 12, then
    // inside and outside the rotated rectangle. This exercises both signs for both shapes.
    const Vector2f points[] = {{38, 43}, {22, 61}, {70, 33}, {93, 47}};
    for (const Vector2f& p : points) {
        SCOPED_TRACE(testing::Message() << "pt " << p);
        // Rebuilt for each point so that derivatives from one point do not mix with those of the
        // next.
        SceneBuilder b(100, 100);
        // A scaled, translated circle group and a rotated rectangle group.
        b.add_group({b.add_circle(6, {10, 15})}, b.constant({1, 0, 0, 1}), PaintRef{}, false,
                    Matrix3x3f(2, 0, 10, 0, 2, 10, 0, 0, 1));
        const float cs = std::cos(0.3f), sn = std::sin(0.3f);
        b.add_group({b.add_rect({-10, -8}, {12, 9})}, b.constant({0, 1, 0, 1}), PaintRef{}, false,
                    Matrix3x3f(cs, -sn, 78, sn, cs, 38, 0, 0, 1));
        auto scene = b.build();
        SceneData s = get_scene_data(*scene);
        std::vector<FdParam> params;
        // Each group holds one shape, so the same index serves for shape and group.
        for (int i = 0; i < 2; i++) {
            add_shape_params(params, s, i);
            add_transform_params(params, s, i);
        }
        const float weight = 0.5f, d_dist = 1.3f;
        float d_translation[2] = {0, 0};
        sample_distance(s, screen(p), weight, &d_dist, d_translation);
        // The lambda below captures q by reference, so perturbing q.x or q.y through the parameter
        // pointers changes the loss.
        Vector2f q = p;
        // Multiplying by d_dist makes the loss gradient equal what the backward pass yields for
        // that seed.
        auto loss = [&] { return d_dist * sample_distance(s, screen(q), weight, nullptr, nullptr); };
        expect_matches_finite_differences(params, loss, 1e-3f, 5e-3f);
        // Translating the scene by +delta is moving the point by -delta.
        float d_q[2];
        // Only the addresses of d_q are stored here; its values must be filled in before the
        // comparison runs.
        std::vector<FdParam> pt_params = {{"pt.x", &q.x, &d_q[0]}, {"pt.y", &q.y, &d_q[1]}};
        d_q[0] = -d_translation[0];
        d_q[1] = -d_translation[1];
        expect_matches_finite_differences(pt_params, loss, 1e-2f, 5e-3f);
    }
}

// Equal distances to two groups: the higher index supplies the shape that receives
// the derivative.
TEST(SampleDistance, TieGoesToHigherGroup) {
    SceneBuilder b(100, 100);
    b.add_group({b.add_circle(5, {40, 50})}, PaintRef{}, b.constant({1, 0, 0, 1}));
    b.add_group({b.add_circle(5, {60, 50})}, PaintRef{}, b.constant({1, 0, 0, 1}));
    auto scene = b.build();
    SceneData s = get_scene_data(*scene);
    float d_dist = 1;
    // The point is 10 from both centres, 5 beyond each radius.
    EXPECT_NEAR(sample_distance(s, screen({50, 50}), 1.f, &d_dist, nullptr), 5.f, 1e-5f);
    EXPECT_EQ(static_cast<Circle*>(s.d_shapes[0].ptr)->radius, 0.f);
    // Outside the circle the value is |pt - c| - r, so its derivative with respect to the radius
    // is -1.
    EXPECT_NEAR(static_cast<Circle*>(s.d_shapes[1].ptr)->radius, -1.f, 1e-5f);
}

}  // namespace
