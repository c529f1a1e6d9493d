// Paint evaluation: the stop lookup edge cases, and d_sample_color against central
// finite differences of sample_color for every parameter of every paint kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "shading/paint.h"

namespace {

// A gradient's stop arrays plus a zeroed twin for its derivative.
struct Stops {
    std::vector<float> offsets, colors, d_offsets, d_colors;
    Stops(std::vector<float> o, std::vector<float> c)
        : offsets(std::move(o)), colors(std::move(c)), d_offsets(offsets.size(), 0.f), d_colors(colors.size(), 0.f) {}
    int n() const { return int(offsets.size()); }
};

// Black at 0 to white at 1.
Stops black_white() { return Stops({0.f, 1.f}, {0, 0, 0, 1, 1, 1, 1, 1}); }

// Three stops with distinct colours in every channel, so every derivative is non-zero.
Stops three_stops() {
    return Stops({0.2f, 0.5f, 0.9f}, {0.1f, 0.8f, 0.3f, 1.0f, 0.9f, 0.2f, 0.5f, 0.6f, 0.3f, 0.4f, 1.0f, 0.2f});
}

void expect_color(const Vector4f& got, const Vector4f& want, float tol = 1e-6f) {
    for (int c = 0; c < 4; c++) {
        EXPECT_NEAR(got[c], want[c], tol) << "component " << c << " got " << got << " want " << want;
    }
}

TEST(PaintEval, EdgeCases) {
    Stops bw = black_white();
    LinearGradient linear(Vector2f(0, 0), Vector2f(10, 0), bw.n(), bw.offsets.data(), bw.colors.data());
    LinearGradient degenerate(Vector2f(3, 3), Vector2f(3, 3), bw.n(), bw.offsets.data(), bw.colors.data());
    RadialGradient radial(Vector2f(0, 0), Vector2f(2, 1), bw.n(), bw.offsets.data(), bw.colors.data());
    Stops one({0.4f}, {0.2f, 0.3f, 0.4f, 0.5f});
    LinearGradient one_stop(Vector2f(0, 0), Vector2f(1, 0), one.n(), one.offsets.data(), one.colors.data());
    Constant constant{Vector4f(0.1f, 0.2f, 0.3f, 0.4f)};
    const Vector4f grey(0.5f, 0.5f, 0.5f, 1.f), black(0, 0, 0, 1), white(1, 1, 1, 1);
    const float nan = std::nanf("");
    struct Case {
        const char* name;
        ColorType type;
        void* paint;
        Vector2f pt;
        Vector4f want;
    } cases[] = {
        {"linear mid (t=0.5, y ignored)", ColorType::LinearGradient, &linear, {5, 3}, grey},
        {"linear before first stop", ColorType::LinearGradient, &linear, {-1, 0}, black},
        {"linear at last offset", ColorType::LinearGradient, &linear, {10, 0}, white},
        {"linear beyond last offset", ColorType::LinearGradient, &linear, {20, 0}, white},
        {"linear NaN point", ColorType::LinearGradient, &linear, {nan, 0}, white},
        {"begin == end gives t=0", ColorType::LinearGradient, &degenerate, {100, -7}, black},
        {"radial on x semi-axis", ColorType::RadialGradient, &radial, {2, 0}, white},
        {"radial on y semi-axis", ColorType::RadialGradient, &radial, {0, 1}, white},
        {"radial halfway", ColorType::RadialGradient, &radial, {1, 0}, grey},
        {"radial centre", ColorType::RadialGradient, &radial, {0, 0}, black},
        {"one stop before", ColorType::LinearGradient, &one_stop, {0, 0}, Vector4f(0.2f, 0.3f, 0.4f, 0.5f)},
        {"one stop after", ColorType::LinearGradient, &one_stop, {9, 0}, Vector4f(0.2f, 0.3f, 0.4f, 0.5f)},
        {"constant", ColorType::Constant, &constant, {1, 2}, constant.color},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_color(sample_color(c.type, c.paint, c.pt), c.want);
    }
}

// An inner stop offset belongs to the interval that starts there.
TEST(PaintEval, InnerOffsetStartsNextInterval) {
    Stops s({0.f, 0.5f, 1.f}, {0, 0, 0, 1, 1, 0, 0, 1, 0, 0, 1, 1});
    LinearGradient g(Vector2f(0, 0), Vector2f(1, 0), s.n(), s.offsets.data(), s.colors.data());
    expect_color(sample_color(ColorType::LinearGradient, &g, Vector2f(0.5f, 0)), Vector4f(1, 0, 0, 1));
}

// --- derivatives against central finite differences -------------------------------

// One paint (primal and derivative record) and the list of its scalar parameters,
// each paired with the slot that receives its derivative.
struct PaintUnderTest {
    ColorType type;
    void* paint;
    void* d_paint;
    std::vector<std::pair<float*, float*>> params;  // (primal, derivative)
    std::vector<float*> positions_x, positions_y;   // fields moved by a translation
};

// L = dot(weights, sample_color(pt)), the loss whose derivative d_sample_color gets.
float loss(const PaintUnderTest& p, const Vector2f& pt, const Vector4f& weights) {
    return dot(sample_color(p.type, p.paint, pt), weights);
}

void check_against_finite_differences(PaintUnderTest& p, const Vector2f& pt) {
    const Vector4f weights(0.7f, -1.3f, 0.4f, 2.1f);
    float d_translation[2] = {0.f, 0.f};
    d_sample_color(p.type, p.paint, pt, weights, p.d_paint, d_translation);
    const float h = 1e-3f;
    for (size_t k = 0; k < p.params.size(); k++) {
        float* v = p.params[k].first;
        float saved = *v;
        *v = saved + h;
        float lp = loss(p, pt, weights);
        *v = saved - h;
        float lm = loss(p, pt, weights);
        *v = saved;
        float fd = (lp - lm) / (2 * h);
        EXPECT_NEAR(*p.params[k].second, fd, 2e-3f + 2e-3f * std::fabs(fd)) << "parameter " << k;
    }
    // Translating the paint by delta moves every position by +delta.
    for (int axis = 0; axis < 2; axis++) {
        auto& fields = axis == 0 ? p.positions_x : p.positions_y;
        auto shift = [&](float s) {
            for (float* f : fields) *f += s;
        };
        shift(h);
        float lp = loss(p, pt, weights);
        shift(-2 * h);
        float lm = loss(p, pt, weights);
        shift(h);
        float fd = (lp - lm) / (2 * h);
        EXPECT_NEAR(d_translation[axis], fd, 2e-3f + 2e-3f * std::fabs(fd)) << "translation axis " << axis;
        // The same as moving the sample point by -delta.
        Vector2f e = axis == 0 ? Vector2f(h, 0) : Vector2f(0, h);
        float fd_pt = (loss(p, pt - e, weights) - loss(p, pt + e, weights)) / (2 * h);
        EXPECT_NEAR(d_translation[axis], fd_pt, 2e-3f + 2e-3f * std::fabs(fd_pt)) << "point axis " << axis;
    }
}

void add_stop_params(PaintUnderTest& p, Stops& s) {
    for (int i = 0; i < s.n(); i++) p.params.push_back({&s.offsets[i], &s.d_offsets[i]});
    for (size_t i = 0; i < s.colors.size(); i++) p.params.push_back({&s.colors[i], &s.d_colors[i]});
}

TEST(PaintDerivative, ConstantTakesWholeDerivative) {
    Constant c{Vector4f(0.1f, 0.2f, 0.3f, 0.4f)}, d_c{Vector4f()};
    PaintUnderTest p{ColorType::Constant, &c, &d_c, {}, {}, {}};
    for (int i = 0; i < 4; i++) p.params.push_back({&c.color[i], &d_c.color[i]});
    check_against_finite_differences(p, Vector2f(3, 4));
}

// Every parameter of a linear gradient (its two points and its stops) against central
// differences at pt; the translation derivative moves both points.
void check_linear_against_finite_differences(LinearGradient& g, LinearGradient& d_g, Stops& s, const Vector2f& pt) {
    PaintUnderTest p{ColorType::LinearGradient, &g, &d_g, {}, {&g.begin.x, &g.end.x}, {&g.begin.y, &g.end.y}};
    p.params = {{&g.begin.x, &d_g.begin.x}, {&g.begin.y, &d_g.begin.y}, {&g.end.x, &d_g.end.x},
                {&g.end.y, &d_g.end.y}};
    add_stop_params(p, s);
    check_against_finite_differences(p, pt);
}

// Sample points inside an interval, before the first stop and after the last one;
// for each the finite differences of every parameter must match.
TEST(PaintDerivative, LinearMatchesFiniteDifferences) {
    const Vector2f points[] = {{4.1f, 2.3f}, {6.2f, -1.0f}, {-3.f, 0.5f}, {14.f, 1.f}};
    for (const Vector2f& pt : points) {
        SCOPED_TRACE(testing::Message() << "pt " << pt);
        Stops s = three_stops();
        LinearGradient g(Vector2f(1.f, -0.5f), Vector2f(9.f, 2.f), s.n(), s.offsets.data(), s.colors.data());
        LinearGradient d_g(Vector2f(0, 0), Vector2f(0, 0), s.n(), s.d_offsets.data(), s.d_colors.data());
        check_linear_against_finite_differences(g, d_g, s, pt);
    }
}

// begin == end: t = 0 everywhere, so the position derivative is that of the clamped
// divisor (a constant): t = dot(pt - beg, end - beg) / 0.001.
TEST(PaintDerivative, LinearDegenerateAxisUsesClampedDivisor) {
    Stops s({-1.f, 1.f}, {0, 0, 0, 1, 1, 1, 1, 1});
    LinearGradient g(Vector2f(2, 2), Vector2f(2, 2), s.n(), s.offsets.data(), s.colors.data());
    LinearGradient d_g(Vector2f(0, 0), Vector2f(0, 0), s.n(), s.d_offsets.data(), s.d_colors.data());
    Vector2f pt(5, 3);
    Vector4f d_color(1, 0, 0, 0);
    d_sample_color(ColorType::LinearGradient, &g, pt, d_color, &d_g, nullptr);
    // t = 0 is the middle of [-1, 1): d_t = (1 - 0) * 1 / 2 = 0.5; d_end = d_t (pt - beg) / 0.001.
    EXPECT_NEAR(d_g.end.x, 0.5f * 3.f / 0.001f, 1e-1f);
    EXPECT_NEAR(d_g.end.y, 0.5f * 1.f / 0.001f, 1e-1f);
    EXPECT_NEAR(d_g.begin.x, -0.5f * 3.f / 0.001f, 1e-1f);
    EXPECT_NEAR(d_g.begin.y, -0.5f * 1.f / 0.001f, 1e-1f);
}

TEST(PaintDerivative, RadialMatchesFiniteDifferences) {
    const Vector2f points[] = {{3.1f, 2.7f}, {2.6f, 2.0f}, {2.05f, 2.02f}, {9.f, -4.f}};
    for (const Vector2f& pt : points) {
        SCOPED_TRACE(testing::Message() << "pt " << pt);
        Stops s = three_stops();
        RadialGradient g(Vector2f(2.f, 1.5f), Vector2f(3.f, 2.f), s.n(), s.offsets.data(), s.colors.data());
        RadialGradient d_g(Vector2f(0, 0), Vector2f(0, 0), s.n(), s.d_offsets.data(), s.d_colors.data());
        PaintUnderTest p{ColorType::RadialGradient, &g, &d_g, {}, {&g.center.x}, {&g.center.y}};
        p.params = {{&g.center.x, &d_g.center.x}, {&g.center.y, &d_g.center.y}, {&g.radius.x, &d_g.radius.x},
                    {&g.radius.y, &d_g.radius.y}};
        add_stop_params(p, s);
        check_against_finite_differences(p, pt);
    }
}

// Spread methods on the parameter, through a linear gradient along x from 0 to 10:
// pad keeps the end colours, repeat restarts every unit, reflect runs back and forth.
TEST(PaintEval, SpreadMethods) {
    Stops bw = black_white();
    struct Case {
        SpreadMethod spread;
        float x;
        float want;  // grey level
    } cases[] = {
        {SpreadMethod::Pad, -5.f, 0.f},     {SpreadMethod::Pad, 13.f, 1.f},      {SpreadMethod::Repeat, 12.5f, 0.25f},
        {SpreadMethod::Repeat, -2.5f, 0.75f}, {SpreadMethod::Reflect, 12.5f, 0.75f}, {SpreadMethod::Reflect, -2.5f, 0.25f},
        {SpreadMethod::Reflect, 27.5f, 0.75f}, {SpreadMethod::Reflect, 5.f, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "spread " << int(c.spread) << " x " << c.x);
        LinearGradient g(Vector2f(0, 0), Vector2f(10, 0), bw.n(), bw.offsets.data(), bw.colors.data(), c.spread);
        expect_color(sample_color(ColorType::LinearGradient, &g, Vector2f(c.x, 1.f)),
                     Vector4f(c.want, c.want, c.want, 1.f), 1e-5f);
        RadialGradient r(Vector2f(0, 0), Vector2f(10, 10), bw.n(), bw.offsets.data(), bw.colors.data(), c.spread);
        if (c.x >= 0.f) {
            expect_color(sample_color(ColorType::RadialGradient, &r, Vector2f(0.f, c.x)),
                         Vector4f(c.want, c.want, c.want, 1.f), 1e-5f);
        }
    }
}

// A linear gradient's colours over a batch of points against its colour at each point
// alone, bit for bit: batches spread over windows of every width (often all inside one
// stop interval, all before the first stop or all after the last, at times across a
// stop), points exactly on stop offsets, NaN and infinite parameters, every spread
// method, one to four stops, batches of 1 to 64 points.
TEST(PaintEval, LinearBatchEqualsEachPointsColour) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0.f, 1.f);
    Stops stop_sets[] = {
        Stops({0.5f}, {0.3f, 0.6f, 0.9f, 0.7f}), black_white(), three_stops(),
        Stops({0.f, 0.25f, 0.5f, 1.f}, {1, 0, 0, 1, 0, 1, 0, 0.5f, 0, 0, 1, 0.25f, 0.5f, 0.5f, 0.5f, 1})};
    const SpreadMethod spreads[] = {SpreadMethod::Pad, SpreadMethod::Repeat, SpreadMethod::Reflect};
    const int sizes[] = {1, 7, 16, 64};
    int one_interval = 0, one_colour = 0, across = 0;
    for (Stops& stops : stop_sets) {
        for (const SpreadMethod spread : spreads) {
            // Along x from 0 to 16: t = x / 16 exactly for the x below that are multiples of 1/16.
            LinearGradient g(Vector2f(0, 0), Vector2f(16, 0), stops.n(), stops.offsets.data(), stops.colors.data(),
                             spread);
            const LinearGradientAxis axis(g);
            for (int trial = 0; trial < 300; trial++) {
                const int n = sizes[trial % 4];
                const float centre = -8.f + 32.f * u(rng);
                const float width = 16.f * std::pow(10.f, -4.f + 4.f * u(rng));
                Vector2f pts[LinearGradientAxis::max_batch];
                for (int i = 0; i < n; i++) {
                    pts[i] = Vector2f(centre + width * (u(rng) - 0.5f), 10.f * u(rng));
                }
                if (trial % 5 == 0) {
                    pts[trial % n].x = 16.f * stops.offsets[size_t(trial / 5) % stops.offsets.size()];
                }
                if (trial % 7 == 1) {
                    pts[(3 * trial) % n].x = std::nanf("");
                }
                if (trial % 11 == 2) {
                    pts[(5 * trial) % n].x = trial % 2 == 0 ? std::numeric_limits<float>::infinity() : -3e38f;
                }
                Vector4f batch[LinearGradientAxis::max_batch];
                axis.colors_at(pts, n, batch);
                bool same_place = true, interval = true;
                const paint_detail::StopLookup first =
                    paint_detail::find_stop(stops.n(), stops.offsets.data(), axis.parameter_at(pts[0]));
                for (int i = 0; i < n; i++) {
                    const paint_detail::StopLookup here =
                        paint_detail::find_stop(stops.n(), stops.offsets.data(), axis.parameter_at(pts[i]));
                    same_place = same_place && here.kind == first.kind && here.interval == first.interval;
                    interval = interval && here.kind == paint_detail::StopLookup::Interval;
                    const Vector4f alone = axis.color_at(pts[i]);
                    ASSERT_EQ(std::memcmp(&batch[i], &alone, sizeof(Vector4f)), 0)
                        << "stops " << stops.n() << " spread " << int(spread) << " trial " << trial << " point " << i
                        << " x " << pts[i].x << ": batch " << batch[i] << " alone " << alone;
                }
                one_interval += n > 1 && same_place && interval;
                one_colour += n > 1 && same_place && !interval;
                across += !same_place;
            }
        }
    }
    EXPECT_GT(one_interval, 300);
    EXPECT_GT(one_colour, 300);
    EXPECT_GT(across, 300);
}

// The focal parameter against points built on a known circle: for t and the start
// circle (w, r0) the point w + t (0 - w) + (r0 + t (1 - r0)) dir,
// in the unit frame, is mapped back to the canvas through the transform and radius.
TEST(PaintEval, FocalParameterLiesOnItsCircle) {
    Stops s({0.f, 4.f}, {0, 0, 0, 1, 4, 4, 4, 1});  // grey level = t
    const float transform[4] = {0.8f, 0.3f, -0.2f, 1.1f};
    const Vector2f center(5.f, 4.f), radius(3.f, 2.f), focal_offset(1.f, 0.5f);
    const float r0 = 0.15f;
    RadialGradient g(center, radius, s.n(), s.offsets.data(), s.colors.data(), focal_offset, r0, transform);
    // Unit-frame focal centre w = T focal_offset / radius.
    const Vector2f w = paint_detail::mul_2x2(transform, focal_offset) / radius;
    const float det = transform[0] * transform[3] - transform[1] * transform[2];
    const float inverse[4] = {transform[3] / det, -transform[1] / det, -transform[2] / det, transform[0] / det};
    for (float t : {0.05f, 0.4f, 1.f, 1.7f}) {
        for (float angle : {0.3f, 2.0f, 4.1f}) {
            Vector2f u = w * (1.f - t) + Vector2f(std::cos(angle), std::sin(angle)) * (r0 + t * (1.f - r0));
            Vector2f pt = center + paint_detail::mul_2x2(inverse, u * radius);
            SCOPED_TRACE(testing::Message() << "t " << t << " angle " << angle);
            EXPECT_NEAR(sample_color(ColorType::RadialGradient, &g, pt).x, t, 2e-5f * (1.f + t) * 4.f);
        }
    }
}

// Every parameter of focal, skewed and spread radial gradients and spread linear
// gradients against central finite differences, at points away from the spread kinks.
TEST(PaintDerivative, FocalTransformedAndSpreadMatchFiniteDifferences) {
    const float skew[4] = {0.9f, 0.35f, -0.25f, 1.2f};
    const float identity[4] = {1.f, 0.f, 0.f, 1.f};
    struct Case {
        const char* name;
        Vector2f focal_offset;
        float focal_radius;
        const float* transform;
        SpreadMethod spread;
        Vector2f pt;
    } cases[] = {
        {"focal pad", {1.f, 0.5f}, 0.f, identity, SpreadMethod::Pad, {3.9f, 3.1f}},
        {"focal behind the point", {-1.f, -0.5f}, 0.f, identity, SpreadMethod::Pad, {3.6f, 2.4f}},
        {"focal radius", {0.5f, 0.3f}, 0.2f, identity, SpreadMethod::Pad, {0.9f, 2.9f}},
        {"inside the focal circle", {0.5f, 0.3f}, 0.3f, identity, SpreadMethod::Repeat, {2.6f, 1.9f}},
        {"concentric skewed", {0.f, 0.f}, 0.f, skew, SpreadMethod::Pad, {3.1f, 2.7f}},
        {"focal skewed", {0.8f, -0.3f}, 0.1f, skew, SpreadMethod::Pad, {0.5f, 1.1f}},
        {"focal skewed reflect", {0.8f, -0.3f}, 0.1f, skew, SpreadMethod::Reflect, {7.3f, 5.1f}},
        {"focal skewed repeat", {0.8f, -0.3f}, 0.1f, skew, SpreadMethod::Repeat, {7.3f, 5.1f}},
        {"concentric reflect", {0.f, 0.f}, 0.f, identity, SpreadMethod::Reflect, {6.9f, -1.7f}},
        {"concentric repeat", {0.f, 0.f}, 0.f, identity, SpreadMethod::Repeat, {6.9f, -1.7f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stops s = three_stops();
        RadialGradient g(Vector2f(2.f, 1.5f), Vector2f(3.f, 2.f), s.n(), s.offsets.data(), s.colors.data(), c.focal_offset,
                         c.focal_radius, c.transform, c.spread);
        const float zero[4] = {0, 0, 0, 0};
        RadialGradient d_g(Vector2f(0, 0), Vector2f(0, 0), s.n(), s.d_offsets.data(), s.d_colors.data(),
                           Vector2f(0, 0), 0.f, zero);
        PaintUnderTest p{ColorType::RadialGradient, &g, &d_g, {}, {&g.center.x}, {&g.center.y}};
        p.params = {{&g.center.x, &d_g.center.x},
                    {&g.center.y, &d_g.center.y},
                    {&g.radius.x, &d_g.radius.x},
                    {&g.radius.y, &d_g.radius.y},
                    {&g.focal_offset.x, &d_g.focal_offset.x},
                    {&g.focal_offset.y, &d_g.focal_offset.y},
                    {&g.focal_radius, &d_g.focal_radius}};
        for (int k = 0; k < 4; k++) p.params.push_back({&g.transform[k], &d_g.transform[k]});
        add_stop_params(p, s);
        check_against_finite_differences(p, c.pt);
    }
    for (SpreadMethod spread : {SpreadMethod::Reflect, SpreadMethod::Repeat}) {
        for (Vector2f pt : {Vector2f(17.3f, 4.f), Vector2f(-6.1f, -2.f)}) {
            SCOPED_TRACE(testing::Message() << "linear spread " << int(spread) << " pt " << pt);
            Stops s = three_stops();
            LinearGradient g(Vector2f(1.f, -0.5f), Vector2f(9.f, 2.f), s.n(), s.offsets.data(), s.colors.data(),
                             spread);
            LinearGradient d_g(Vector2f(0, 0), Vector2f(0, 0), s.n(), s.d_offsets.data(), s.d_colors.data());
            check_linear_against_finite_differences(g, d_g, s, pt);
        }
    }
}

// At the focal point itself (focal radius 0) t = 0 is the tip of the cone: the
// position derivatives are dropped, not NaN.
TEST(PaintDerivative, FocalPointTipStaysFinite) {
    Stops s({-0.5f, 1.f}, {0, 0, 0, 1, 1, 1, 1, 1});
    const float identity[4] = {1.f, 0.f, 0.f, 1.f};
    RadialGradient g(Vector2f(2, 2), Vector2f(1, 1), s.n(), s.offsets.data(), s.colors.data(), Vector2f(0.5f, 0.f),
                     0.f, identity);
    RadialGradient d_g;
    d_g.stop_offsets = s.d_offsets.data();
    d_g.stop_colors = s.d_colors.data();
    d_g.transform[0] = d_g.transform[3] = 0.f;
    float d_translation[2] = {0, 0};
    d_sample_color(ColorType::RadialGradient, &g, Vector2f(2.5f, 2.f), Vector4f(1, 1, 1, 1), &d_g, d_translation);
    EXPECT_TRUE(isfinite(d_g.center) && isfinite(d_g.focal_offset) && std::isfinite(d_g.focal_radius));
    EXPECT_EQ(d_translation[0], 0.f);
    EXPECT_NE(s.d_colors[0], 0.f);
}

// Exactly at the centre the length has no derivative; the position derivative is
// dropped instead of becoming NaN, the stops still get theirs.
TEST(PaintDerivative, RadialAtCentreStaysFinite) {
    Stops s({-0.5f, 1.f}, {0, 0, 0, 1, 1, 1, 1, 1});
    RadialGradient g(Vector2f(2, 2), Vector2f(1, 1), s.n(), s.offsets.data(), s.colors.data());
    RadialGradient d_g(Vector2f(0, 0), Vector2f(0, 0), s.n(), s.d_offsets.data(), s.d_colors.data());
    float d_translation[2] = {0, 0};
    d_sample_color(ColorType::RadialGradient, &g, Vector2f(2, 2), Vector4f(1, 1, 1, 1), &d_g, d_translation);
    EXPECT_TRUE(isfinite(d_g.center) && isfinite(d_g.radius));
    EXPECT_EQ(d_translation[0], 0.f);
    EXPECT_EQ(d_translation[1], 0.f);
    EXPECT_NE(s.d_colors[0], 0.f);
    for (float v : s.d_offsets) EXPECT_TRUE(std::isfinite(v));
}

// Only the matched interval's two stops receive anything; outside the stops all of
// d_color goes to the end stop and the positions get nothing; a null translation
// changes nothing else.
TEST(PaintDerivative, ReachesOnlyTheMatchedStops) {
    struct Case {
        float x;
        std::vector<int> touched_stops;
    } cases[] = {{0.3f, {0, 1}}, {0.7f, {1, 2}}, {0.1f, {0}}, {0.95f, {2}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "x " << c.x);
        for (bool with_translation : {true, false}) {
            Stops s = three_stops();
            LinearGradient g(Vector2f(0, 0), Vector2f(1, 0), s.n(), s.offsets.data(), s.colors.data());
            LinearGradient d_g(Vector2f(0, 0), Vector2f(0, 0), s.n(), s.d_offsets.data(), s.d_colors.data());
            float d_translation[2] = {0, 0};
            d_sample_color(ColorType::LinearGradient, &g, Vector2f(c.x, 0.f), Vector4f(1, 2, 3, 4), &d_g,
                           with_translation ? d_translation : nullptr);
            bool interval = c.touched_stops.size() == 2;
            for (int i = 0; i < 3; i++) {
                bool touched = std::find(c.touched_stops.begin(), c.touched_stops.end(), i) != c.touched_stops.end();
                EXPECT_EQ(s.d_colors[4 * i + 3] != 0.f, touched) << "stop " << i;
                EXPECT_EQ(s.d_offsets[i] != 0.f, touched && interval) << "offset " << i;
            }
            EXPECT_EQ(d_g.end.x != 0.f, interval);
            EXPECT_EQ(d_translation[0] != 0.f, interval && with_translation);
        }
    }
}

}  // namespace
