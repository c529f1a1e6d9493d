// Sample compositing on scenes built by the real Scene constructor: layer order,
// over-compositing, edge queries, the layer limit, and the backward pass against
// central finite differences of the forward compositing.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "shading/sample_color.h"
#include "scene_builder.h"

namespace {

const Vector4f red(1, 0, 0, 1), green(0, 1, 0, 1), blue(0, 0, 1, 1);

void expect_color(const Vector4f& got, const Vector4f& want, float tol = 1e-5f) {
    for (int c = 0; c < 4; c++) {
        EXPECT_NEAR(got[c], want[c], tol) << "component " << c << " got " << got << " want " << want;
    }
}

// Canvas is 100 x 100 in every test; screen points are canvas points / 100.
Vector2f screen(float x, float y) { return Vector2f(x / 100.f, y / 100.f); }

Vector4f shade(const SceneData& s, const Vector4f* bg, Vector2f canvas_pt, EdgeQuery* q = nullptr) {
    return sample_color(s, bg, screen(canvas_pt.x, canvas_pt.y), nullptr, q, nullptr, nullptr);
}

// Reference "over" operator on straight (not premultiplied) colours.
Vector4f over(const Vector4f& top, const Vector4f& below) {
    float a = top.w + below.w * (1 - top.w);
    Vector4f out;
    for (int c = 0; c < 3; c++) out[c] = (top[c] * top.w + below[c] * below.w * (1 - top.w)) / a;
    out.w = a;
    return out;
}

TEST(SampleColor, NothingCoveredGivesBackgroundAndItsDerivative) {
    SceneBuilder b(100, 100);
    b.add_group({b.add_circle(5, {20, 20})}, b.constant(red));
    auto scene = b.build();
    SceneData s = get_scene_data(*scene);
    const Vector4f bg(0.1f, 0.2f, 0.3f, 0.4f), d_color(1.f, -2.f, 3.f, -4.f);
    Vector4f d_bg;
    Vector4f c = sample_color(s, &bg, screen(80, 80), &d_color, nullptr, &d_bg, nullptr);
    expect_color(c, bg, 0.f);
    expect_color(d_bg, d_color, 0.f);
    expect_color(shade(s, nullptr, {80, 80}), Vector4f(0, 0, 0, 0), 0.f);
    // The paint received nothing.
    expect_color(fill_paint<Constant>(s, 0, true)->color, Vector4f(0, 0, 0, 0), 0.f);
}

TEST(SampleColor, SceneWithoutGroupsGivesBackground) {
    Scene scene(100, 100, {}, {}, Filter{FilterType::Box, 0.5f}, false, 0);
    SceneData s = get_scene_data(scene);
    const Vector4f bg(0.5f, 0.5f, 0.5f, 1.f), d_color(1, 1, 1, 1);
    Vector4f d_bg;
    expect_color(sample_color(s, &bg, screen(50, 50), &d_color, nullptr, &d_bg, nullptr), bg, 0.f);
    expect_color(d_bg, d_color, 0.f);
}

// Single layers over a background, including the un-premultiply rule.
TEST(SampleColor, SingleLayerCompositing) {
    struct Case {
        const char* name;
        Vector4f paint;
        bool has_bg;
        Vector4f bg;
        Vector4f want;
    } cases[] = {
        {"opaque red over blue", red, true, blue, red},
        {"half alpha over transparent keeps paint rgb", {0.2f, 0.6f, 0.8f, 0.5f}, false, {}, {0.2f, 0.6f, 0.8f, 0.5f}},
        {"half red over opaque blue", {1, 0, 0, 0.5f}, true, blue, {0.5f, 0, 0.5f, 1}},
        // Accumulated alpha 0: the colour is returned undivided (premultiplied, so zero).
        {"zero alpha over transparent", {0.2f, 0.6f, 0.8f, 0.f}, false, {}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SceneBuilder b(100, 100);
        b.add_group({b.add_circle(20, {50, 50})}, b.constant(c.paint));
        auto scene = b.build();
        SceneData s = get_scene_data(*scene);
        expect_color(shade(s, c.has_bg ? &c.bg : nullptr, {50, 50}), c.want);
    }
}

TEST(SampleColor, OpaqueLayerBlocksBackgroundDerivative) {
    SceneBuilder b(100, 100);
    b.add_group({b.add_circle(20, {50, 50})}, b.constant(red));
    auto scene = b.build();
    SceneData s = get_scene_data(*scene);
    const Vector4f d_color(1, 2, 3, 4);
    Vector4f d_bg;
    sample_color(s, &blue, screen(50, 50), &d_color, nullptr, &d_bg, nullptr);
    expect_color(d_bg, Vector4f(0, 0, 0, 0), 0.f);
}

// The fill of a group lies over its own stroke.
TEST(SampleColor, FillOverStroke) {
    SceneBuilder b(100, 100);
    // Point (50, 72) is 22 from the centre: inside the radius-25 fill and within the
    // stroke band of half-width 4.
    b.add_group({b.add_circle(25, {50, 50}, 4)}, b.constant({0, 1, 0, 0.5f}), b.constant(red));
    auto scene = b.build();
    SceneData s = get_scene_data(*scene);
    expect_color(shade(s, nullptr, {50, 72}), over(Vector4f(0, 1, 0, 0.5f), red));
    // Outside the fill but within the stroke: the stroke alone.
    expect_color(shade(s, nullptr, {50, 77}), red);
}

// Groups are composited by increasing index, whatever order the hierarchy is walked
// in. The circles sit at different canvas positions so that their Morton order
// differs between layouts, while all of them cover the sample point.
TEST(SampleColor, GroupOrderIsIndexOrder) {
    const Vector4f paints[3] = {{1, 0, 0, 0.5f}, {0, 1, 0, 0.6f}, {0, 0, 1, 0.7f}};
    const Vector2f layouts[][3] = {
        {{10, 10}, {50, 50}, {90, 90}},
        {{90, 90}, {50, 50}, {10, 10}},
        {{90, 10}, {10, 90}, {50, 50}},
    };
    for (const auto& centres : layouts) {
        SceneBuilder b(100, 100);
        for (int g = 0; g < 3; g++) {
            b.add_group({b.add_circle(80, centres[g])}, b.constant(paints[g]));
        }
        auto scene = b.build();
        SceneData s = get_scene_data(*scene);
        const Vector4f bg(0.3f, 0.3f, 0.3f, 1.f);
        Vector4f want = over(paints[2], over(paints[1], over(paints[0], bg)));
        expect_color(shade(s, &bg, {50, 50}), want);
    }
}

// Edge query on the middle of three overlapping groups: visible unless a layer above
// it is opaque.
TEST(SampleColor, EdgeQueryTruthTable) {
    struct Case {
        const char* name;
        float top_alpha;    // alpha of group 2
        float middle_alpha; // alpha of group 1
        int query_group;
        bool want_hit;
    } cases[] = {
        {"middle under translucent top", 0.5f, 0.5f, 1, true},
        {"middle under opaque top", 1.f, 0.5f, 1, false},
        {"top itself, opaque", 1.f, 0.5f, 2, true},
        {"bottom under opaque middle", 0.5f, 1.f, 0, false},
        {"bottom under translucent layers", 0.5f, 0.5f, 0, true},
        {"group not covering the point", 0.5f, 0.5f, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SceneBuilder b(100, 100);
        b.add_group({b.add_circle(30, {50, 50})}, b.constant({1, 0, 0, 0.5f}));
        b.add_group({b.add_circle(30, {50, 50})}, b.constant({0, 1, 0, c.middle_alpha}));
        b.add_group({b.add_circle(30, {50, 50})}, b.constant({0, 0, 1, c.top_alpha}));
        b.add_group({b.add_circle(5, {10, 10})}, b.constant(red));
        auto scene = b.build();
        SceneData s = get_scene_data(*scene);
        EdgeQuery q{c.query_group, c.query_group, true};  // stale `hit` must be cleared
        shade(s, nullptr, {50, 50}, &q);
        EXPECT_EQ(q.hit, c.want_hit);
    }
}

// 258 layers at one point: the limit is reported, not asserted, and the sample falls
// back to its background.
TEST(SampleColor, TooManyLayersIsReported) {
    SceneBuilder b(100, 100);
    for (int g = 0; g < 129; g++) {
        b.add_group({b.add_circle(10, {50, 50}, 20)}, b.constant(red), b.constant(green));
    }
    auto scene = b.build();
    SceneData s = get_scene_data(*scene);
    render_status().reset();
    const Vector4f bg(0.1f, 0.2f, 0.3f, 1.f), d_color(1, 1, 1, 1);
    Vector4f d_bg;
    Vector4f c = sample_color(s, &bg, screen(50, 50), &d_color, nullptr, &d_bg, nullptr);
    EXPECT_TRUE(render_status().too_many_layers.load());
    expect_color(c, bg, 0.f);
    render_status().reset();
}

// --- backward pass against finite differences -------------------------------------

// Every scalar of a paint record paired with its derivative slot.
std::vector<std::pair<float*, float*>> paint_params(ColorType type, void* paint, void* d_paint) {
    std::vector<std::pair<float*, float*>> out;
    auto vec2 = [&](Vector2f& v, Vector2f& d) {
        out.push_back({&v.x, &d.x});
        out.push_back({&v.y, &d.y});
    };
    auto stops = [&](int n, float* o, float* c, float* d_o, float* d_c) {
        for (int i = 0; i < n; i++) out.push_back({&o[i], &d_o[i]});
        for (int i = 0; i < 4 * n; i++) out.push_back({&c[i], &d_c[i]});
    };
    if (type == ColorType::Constant) {
        auto* c = static_cast<Constant*>(paint);
        auto* d = static_cast<Constant*>(d_paint);
        for (int i = 0; i < 4; i++) out.push_back({&c->color[i], &d->color[i]});
    } else if (type == ColorType::LinearGradient) {
        auto* g = static_cast<LinearGradient*>(paint);
        auto* d = static_cast<LinearGradient*>(d_paint);
        vec2(g->begin, d->begin);
        vec2(g->end, d->end);
        stops(g->num_stops, g->stop_offsets, g->stop_colors, d->stop_offsets, d->stop_colors);
    } else {
        auto* g = static_cast<RadialGradient*>(paint);
        auto* d = static_cast<RadialGradient*>(d_paint);
        vec2(g->center, d->center);
        vec2(g->radius, d->radius);
        stops(g->num_stops, g->stop_offsets, g->stop_colors, d->stop_offsets, d->stop_colors);
    }
    return out;
}

TEST(SampleColorBackward, MatchesFiniteDifferences) {
    SceneBuilder b(100, 100);
    PaintRef fill0 = b.linear({20, 40}, {80, 60}, {0.1f, 0.6f, 0.95f},
                              {0.9f, 0.1f, 0.2f, 0.7f, 0.2f, 0.8f, 0.3f, 0.5f, 0.1f, 0.3f, 0.9f, 0.9f});
    PaintRef stroke0 = b.radial({45, 50}, {40, 30}, {0.f, 1.f}, {0.2f, 0.4f, 0.6f, 0.3f, 0.9f, 0.7f, 0.1f, 0.8f});
    b.add_group({b.add_circle(30, {50, 50}, 3)}, fill0, stroke0);
    b.add_group({b.add_rect({60, 30}, {90, 70})}, b.constant({0.2f, 0.7f, 0.4f, 0.6f}));
    auto scene = b.build();
    SceneData s = get_scene_data(*scene);

    std::vector<std::pair<float*, float*>> params;
    for (int g = 0; g < 2; g++) {
        const ShapeGroup& pg = s.shape_groups[g];
        const ShapeGroup& dg = s.d_shape_groups[g];
        for (auto& p : paint_params(pg.fill_color_type, pg.fill_color, dg.fill_color)) params.push_back(p);
        if (pg.stroke_color != nullptr) {
            for (auto& p : paint_params(pg.stroke_color_type, pg.stroke_color, dg.stroke_color)) params.push_back(p);
        }
    }
    Vector4f bg(0.3f, 0.2f, 0.9f, 0.8f);
    for (int c = 0; c < 4; c++) params.push_back({&bg[c], nullptr});  // derivative checked separately

    // (79, 50): stroke and fill of group 0 and the rectangle; (40, 45): group 0's fill only.
    const Vector2f points[] = {{79, 50}, {40, 45}};
    const Vector4f d_color(0.7f, -1.3f, 0.4f, 2.1f);
    for (const Vector2f& pt : points) {
        SCOPED_TRACE(testing::Message() << "pt " << pt);
        for (auto& p : params) {
            if (p.second) *p.second = 0.f;
        }
        Vector4f d_bg;
        float d_translation[2] = {0, 0};
        sample_color(s, &bg, screen(pt.x, pt.y), &d_color, nullptr, &d_bg, d_translation);
        auto loss = [&](Vector2f q) { return dot(shade(s, &bg, q), d_color); };
        const float h = 1e-3f;
        for (size_t k = 0; k < params.size(); k++) {
            float* v = params[k].first;
            float saved = *v;
            *v = saved + h;
            float lp = loss(pt);
            *v = saved - h;
            float lm = loss(pt);
            *v = saved;
            float fd = (lp - lm) / (2 * h);
            float got = params[k].second ? *params[k].second : d_bg[int(k) - int(params.size()) + 4];
            EXPECT_NEAR(got, fd, 3e-3f + 3e-3f * std::fabs(fd)) << "parameter " << k;
        }
        // Moving the paints by +delta is moving the sample point by -delta; away from
        // any boundary the coverage does not change.
        for (int axis = 0; axis < 2; axis++) {
            Vector2f e = axis == 0 ? Vector2f(0.01f, 0) : Vector2f(0, 0.01f);
            float fd = (loss(pt - e) - loss(pt + e)) / 0.02f;
            EXPECT_NEAR(d_translation[axis], fd, 3e-3f + 3e-3f * std::fabs(fd)) << "axis " << axis;
        }
    }
}

}  // namespace
