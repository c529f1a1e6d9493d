// Prefiltered compositing: coverage ramps around fill and stroke boundaries against
// the analytic smoothstep of the distance, the layer limit, and the backward pass
// (paints, background, shape parameters, stroke widths, transforms, translation)
// against central finite differences of the forward colour.
#include <gtest/gtest.h>

#include <cmath>

#include "shading/sample_color_prefiltered.h"
#include "finite_differences.h"
#include "scene_builder.h"

namespace {

Vector2f screen(Vector2f canvas_pt) { return Vector2f(canvas_pt.x / 100.f, canvas_pt.y / 100.f); }

// Independent reference for the coverage ramp: 3u^2 - 2u^3 with u = (d + 1) / 2 on [-1, 1].
float ramp(float d) {
    double u = std::min(1.0, std::max(0.0, (double(d) + 1.0) / 2.0));
    return float(u * u * (3.0 - 2.0 * u));
}

TEST(Prefiltered, SmoothstepDerivativeMatchesFiniteDifferences) {
    for (float d : {-0.9f, -0.5f, 0.f, 0.3f, 0.8f, -1.5f, 1.5f}) {
        const float h = 1e-3f;
        float fd = (smoothstep(d + h) - smoothstep(d - h)) / (2 * h);
        EXPECT_NEAR(d_smoothstep(d, 1.f), fd, 2e-3f) << "d " << d;
        EXPECT_NEAR(smoothstep(d), ramp(d), 1e-6f) << "d " << d;
    }
}

// Opaque red rectangle fill over transparent black: the alpha is the coverage.
TEST(Prefiltered, FillCoverageFollowsSignedDistance) {
    SceneBuilder b(100, 100);
    b.add_group({b.add_rect({20, 20}, {80, 60})}, b.constant({1, 0, 0, 1}));
    auto scene = b.build();
    SceneData s = get_scene_data(*scene);
    struct Case {
        Vector2f pt;
        float signed_distance;  // positive inside
    } cases[] = {
        {{20, 40}, 0.f}, {{20.4f, 40}, 0.4f}, {{19.7f, 40}, -0.3f}, {{50, 59.2f}, 0.8f},
        {{50, 40}, 20.f},  // deep inside: nothing within the search radius, coverage 1
        {{50, 61.5f}, -1.5f},  // outside by more than one unit: no layer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pt " << c.pt);
        Vector4f color = sample_color_prefiltered(s, nullptr, screen(c.pt), nullptr, nullptr, nullptr);
        EXPECT_NEAR(color.w, ramp(c.signed_distance), 1e-4f);
        if (color.w > 0) {
            EXPECT_NEAR(color.x, 1.f, 1e-5f);
        }
    }
}

// A stroked open line with half-width 1: coverage ramp(d + 1) - ramp(d - 1).
TEST(Prefiltered, StrokeBand) {
    SceneBuilder b(100, 100);
    b.add_group({b.add_path(PathDesc{{0}, {10, 50, 90, 50}, {}, false, false}, 1.f)}, PaintRef{},
                b.constant({0, 0, 1, 1}));
    auto scene = b.build();
    SceneData s = get_scene_data(*scene);
    for (float d : {0.f, 0.5f, 1.f, 1.5f, 2.f, 30.f}) {
        SCOPED_TRACE(testing::Message() << "d " << d);
        Vector4f color = sample_color_prefiltered(s, nullptr, screen({50, 50 + d}), nullptr, nullptr, nullptr);
        EXPECT_NEAR(color.w, ramp(d + 1) - ramp(d - 1), 1e-4f);
    }
    EXPECT_NEAR(sample_color_prefiltered(s, nullptr, screen({50, 50}), nullptr, nullptr, nullptr).w, 1.f, 1e-6f);
    EXPECT_EQ(sample_color_prefiltered(s, nullptr, screen({50, 52}), nullptr, nullptr, nullptr).w, 0.f);
}

// 65 layers at one point are reported, not asserted.
TEST(Prefiltered, TooManyLayersIsReported) {
    SceneBuilder b(100, 100);
    for (int g = 0; g < 65; g++) b.add_group({b.add_circle(10, {50, 50})}, b.constant({1, 0, 0, 0.5f}));
    auto scene = b.build();
    SceneData s = get_scene_data(*scene);
    render_status().reset();
    const Vector4f bg(0.1f, 0.2f, 0.3f, 1.f);
    Vector4f c = sample_color_prefiltered(s, &bg, screen({50, 50}), nullptr, nullptr, nullptr);
    EXPECT_TRUE(render_status().too_many_layers.load());
    EXPECT_EQ(c, bg);
    render_status().reset();
}

// The prefiltered colour is smooth in every parameter near a boundary, so the whole
// backward pass can be checked against finite differences of the forward colour.
TEST(Prefiltered, BackwardMatchesFiniteDifferences) {
    // Points within one unit of a boundary: the circle's fill edge (r = 12 in canvas
    // space), its stroke band, the rectangle's edge, and one point deep inside both.
    const Vector2f points[] = {{41.6f, 40.3f}, {30.2f, 52.9f}, {62.5f, 35.f}, {68.f, 38.f}, {30.f, 43.f}};
    for (const Vector2f& p : points) {
        SCOPED_TRACE(testing::Message() << "pt " << p);
        SceneBuilder b(100, 100);
        b.add_group({b.add_circle(6, {10, 15}, 0.4f)},
                    b.linear({20, 30}, {45, 50}, {0.f, 1.f}, {0.9f, 0.1f, 0.2f, 0.7f, 0.2f, 0.8f, 0.3f, 0.9f}),
                    b.constant({0.1f, 0.3f, 0.9f, 0.8f}), false, Matrix3x3f(2, 0, 10, 0, 2, 10, 0, 0, 1));
        const float cs = std::cos(0.2f), sn = std::sin(0.2f);
        b.add_group({b.add_rect({-15, -8}, {12, 9})}, b.constant({0.2f, 0.7f, 0.4f, 0.6f}), PaintRef{}, false,
                    Matrix3x3f(cs, -sn, 78, sn, cs, 38, 0, 0, 1));
        auto scene = b.build();
        SceneData s = get_scene_data(*scene);

        std::vector<FdParam> params;
        add_shape_params(params, s, 0, /*stroke_width=*/true);
        add_shape_params(params, s, 1);
        for (int g = 0; g < 2; g++) add_transform_params(params, s, g);
        auto* lin = fill_paint<LinearGradient>(s, 0);
        auto* d_lin = fill_paint<LinearGradient>(s, 0, true);
        params.push_back({"begin.x", &lin->begin.x, &d_lin->begin.x});
        params.push_back({"end.y", &lin->end.y, &d_lin->end.y});
        for (int i = 0; i < 8; i++) params.push_back({"stop colour", &lin->stop_colors[i], &d_lin->stop_colors[i]});
        for (int i = 0; i < 4; i++) {
            params.push_back({"stroke colour", &stroke_paint<Constant>(s, 0)->color[i],
                              &stroke_paint<Constant>(s, 0, true)->color[i]});
            params.push_back({"rect colour", &fill_paint<Constant>(s, 1)->color[i],
                              &fill_paint<Constant>(s, 1, true)->color[i]});
        }
        Vector4f bg(0.3f, 0.2f, 0.9f, 0.8f), d_bg;
        for (int i = 0; i < 4; i++) params.push_back({"background", &bg[i], &d_bg[i]});

        const Vector4f d_color(0.7f, -1.3f, 0.4f, 2.1f);
        float d_translation[2] = {0, 0};
        sample_color_prefiltered(s, &bg, screen(p), &d_color, &d_bg, d_translation);
        Vector2f q = p;
        auto loss = [&] { return dot(sample_color_prefiltered(s, &bg, screen(q), nullptr, nullptr, nullptr), d_color); };
        expect_matches_finite_differences(params, loss, 1e-3f, 5e-3f);
        // Translating the scene (shapes and paints) by +delta is moving the point by -delta.
        float d_q[2] = {-d_translation[0], -d_translation[1]};
        expect_matches_finite_differences({{"pt.x", &q.x, &d_q[0]}, {"pt.y", &q.y, &d_q[1]}}, loss, 1e-3f, 5e-3f);
    }
}

}  // namespace
