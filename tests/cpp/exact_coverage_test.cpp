// Signed-area accumulation of exact coverage against polygon clipping in double, its
// edge adjoint against central differences, outlines folded onto a box around the grid
// against both, and the tape against hand derivatives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engine/exact/clip_to_box.h"
#include "engine/exact/coverage_walk.h"
#include "engine/exact/tape.h"
#include "engine/exact/work_blocks.h"

namespace {

struct DPoint {
    double x, y;
};

// Sutherland-Hodgman clip of a polygon against the half plane keep(p) >= 0 given by the
// signed distance `side`.
template <typename Side>
std::vector<DPoint> clip(const std::vector<DPoint>& poly, Side side) {
    std::vector<DPoint> out;
    for (size_t i = 0; i < poly.size(); i++) {
        const DPoint p = poly[i], q = poly[(i + 1) % poly.size()];
        const double sp = side(p), sq = side(q);
        if (sp >= 0) out.push_back(p);
        if ((sp >= 0) != (sq >= 0)) {
            const double t = sp / (sp - sq);
            out.push_back(DPoint{p.x + t * (q.x - p.x), p.y + t * (q.y - p.y)});
        }
    }
    return out;
}

double signed_area(const std::vector<DPoint>& poly) {
    double a = 0;
    for (size_t i = 0; i < poly.size(); i++) {
        const DPoint p = poly[i], q = poly[(i + 1) % poly.size()];
        a += p.x * q.y - q.x * p.y;
    }
    return 0.5 * a;
}

// Area of a convex polygon inside cell (cx, cy).
double cell_area(const std::vector<DPoint>& poly, int cx, int cy) {
    std::vector<DPoint> p = poly;
    p = clip(p, [&](DPoint v) { return v.x - cx; });
    p = clip(p, [&](DPoint v) { return cx + 1 - v.x; });
    p = clip(p, [&](DPoint v) { return v.y - cy; });
    p = clip(p, [&](DPoint v) { return cy + 1 - v.y; });
    return p.size() < 3 ? 0.0 : std::fabs(signed_area(p));
}

constexpr int kW = 12, kH = 10;

// Prefix-summed accumulation of a closed polygon over the kW x kH grid.
std::vector<float> accumulate(const std::vector<Vector2f>& poly) {
    const int stride = kW + 1;
    std::vector<float> acc(size_t(kH) * stride, 0.f);
    for (size_t i = 0; i < poly.size(); i++) {
        deposit_edge(poly[i], poly[(i + 1) % poly.size()], 0, kH, 0, kW, acc.data());
    }
    for (int y = 0; y < kH; y++) {
        float run = 0;
        for (int x = 0; x <= kW; x++) {
            run += acc[size_t(y) * stride + x];
            acc[size_t(y) * stride + x] = run;
        }
    }
    return acc;
}

std::vector<Vector2f> random_triangle(std::mt19937& rng, bool reach_outside) {
    std::uniform_real_distribution<float> ux(reach_outside ? -3.f : 0.f, reach_outside ? kW + 3.f : float(kW));
    std::uniform_real_distribution<float> uy(reach_outside ? -3.f : 0.f, reach_outside ? kH + 3.f : float(kH));
    return {Vector2f(ux(rng), uy(rng)), Vector2f(ux(rng), uy(rng)), Vector2f(ux(rng), uy(rng))};
}

TEST(ExactCoverage, AccumulatedAreaIsEachCellsShareOfATriangle) {
    std::mt19937 rng(17);
    for (int trial = 0; trial < 300; trial++) {
        const std::vector<Vector2f> tri = random_triangle(rng, trial % 2 == 1);
        std::vector<DPoint> poly;
        for (const Vector2f& v : tri) poly.push_back(DPoint{v.x, v.y});
        const std::vector<float> acc = accumulate(tri);
        for (int y = 0; y < kH; y++) {
            for (int x = 0; x < kW; x++) {
                ASSERT_NEAR(std::fabs(acc[size_t(y) * (kW + 1) + x]), cell_area(poly, x, y), 2e-5)
                    << "trial " << trial << " cell " << x << ", " << y;
            }
        }
    }
}

TEST(ExactCoverage, AxisAlignedAndDegenerateEdgesAddNothingWrong) {
    // A rectangle on pixel lines, and one with a zero-height sliver.
    const std::vector<float> acc = accumulate({Vector2f(2, 3), Vector2f(7, 3), Vector2f(7, 6), Vector2f(2, 6)});
    for (int y = 0; y < kH; y++) {
        for (int x = 0; x < kW; x++) {
            const float expected = (x >= 2 && x < 7 && y >= 3 && y < 6) ? 1.f : 0.f;
            ASSERT_NEAR(std::fabs(acc[size_t(y) * (kW + 1) + x]), expected, 1e-6) << x << ", " << y;
        }
    }
    const std::vector<float> flat = accumulate({Vector2f(1, 4.5f), Vector2f(9, 4.5f), Vector2f(5, 4.5f)});
    for (float v : flat) ASSERT_NEAR(v, 0.f, 1e-6);
}

TEST(ExactCoverage, CoverageRulesAndTheirSlopes) {
    EXPECT_FLOAT_EQ(coverage_of(-0.25f, false), 0.25f);
    EXPECT_FLOAT_EQ(coverage_of(2.5f, false), 1.f);
    EXPECT_FLOAT_EQ(coverage_of(1.75f, true), 0.25f);
    EXPECT_FLOAT_EQ(coverage_of(-2.25f, true), 0.25f);
    // Slopes: the derivative of the rule where it is smooth, central differences.
    for (bool even_odd : {false, true}) {
        for (float acc : {-2.7f, -1.3f, -0.4f, 0.3f, 0.8f, 1.6f, 2.2f, 3.4f}) {
            const float h = 1e-3f;
            const float fd = (coverage_of(acc + h, even_odd) - coverage_of(acc - h, even_odd)) / (2 * h);
            EXPECT_NEAR(coverage_slope(acc, even_odd), fd, 1e-2) << acc << " " << even_odd;
        }
    }
    // At the kinks the side toward the shape: a full pixel still loses area.
    EXPECT_EQ(coverage_slope(1.f, false), 1.f);
    EXPECT_EQ(coverage_slope(-1.f, false), -1.f);
    EXPECT_EQ(coverage_slope(0.f, false), 0.f);
}

TEST(ExactCoverage, EvenOddPeriodIsFmodBitForBit) {
    // Every float of [0, 4), then random bit patterns of every magnitude, infinity and NaN.
    std::vector<float> values;
    for (uint32_t bits = 0; bits <= 0x40800000u; bits += 97) {
        float v;
        std::memcpy(&v, &bits, sizeof(v));
        values.push_back(v);
    }
    std::mt19937 rng(5);
    for (int i = 0; i < 200000; i++) {
        const uint32_t bits = rng() & 0x7fffffffu;
        float v;
        std::memcpy(&v, &bits, sizeof(v));
        values.push_back(v);
    }
    values.push_back(INFINITY);
    for (const float v : values) {
        const float expected = std::fmod(v, 2.f), got = mod2(v);
        if (std::isnan(expected)) {
            EXPECT_TRUE(std::isnan(got)) << v;
            continue;
        }
        uint32_t e, g;
        std::memcpy(&e, &expected, sizeof(e));
        std::memcpy(&g, &got, sizeof(g));
        ASSERT_EQ(e, g) << v;
    }
}

// Random cell weights g over the grid.
std::vector<float> random_weights(std::mt19937& rng) {
    std::uniform_real_distribution<float> weight(-1.f, 1.f);
    std::vector<float> g(size_t(kH) * kW);
    for (float& v : g) v = weight(rng);
    return g;
}

// The loss sum over cells of g * (accumulated area of the polygon).
double weighted_area(const std::vector<float>& g, const std::vector<Vector2f>& poly) {
    const std::vector<float> acc = accumulate(poly);
    double l = 0;
    for (int y = 0; y < kH; y++)
        for (int x = 0; x < kW; x++) l += double(g[size_t(y) * kW + x]) * acc[size_t(y) * (kW + 1) + x];
    return l;
}

// Its derivative with respect to every vertex, by the edge adjoints.
std::vector<Vector2f> weighted_area_adjoints(const std::vector<float>& g, const std::vector<Vector2f>& poly) {
    const int n = int(poly.size());
    std::vector<Vector2f> d(size_t(n), Vector2f(0, 0));
    for (int e = 0; e < n; e++) {
        const Vector2f a = poly[size_t(e)], b = poly[size_t((e + 1) % n)];
        EdgeAdjoint adj;
        walk_edge(a, b, 0, kH, 0, kW, [&](float t0, float t1, int col, int row) {
            if (col >= 0 && col < kW) adj.add(g[size_t(row) * kW + col], t0, t1);
        });
        d[size_t(e)] += adj.d_start(a, b);
        d[size_t((e + 1) % n)] += adj.d_end(a, b);
    }
    return d;
}

// Every coordinate of the triangle's derivative d against central differences of
// loss with step h; returns how many differences were clearly nonzero.
template <typename Loss>
int expect_central_differences(const std::vector<Vector2f>& tri, const std::vector<Vector2f>& d, Loss&& loss,
                               float h, int trial) {
    int nonzero = 0;
    for (int v = 0; v < 3; v++) {
        for (int axis = 0; axis < 2; axis++) {
            std::vector<Vector2f> plus = tri, minus = tri;
            (axis == 0 ? plus[size_t(v)].x : plus[size_t(v)].y) += h;
            (axis == 0 ? minus[size_t(v)].x : minus[size_t(v)].y) -= h;
            const double fd = (loss(plus) - loss(minus)) / (2.0 * h);
            const float analytic = axis == 0 ? d[size_t(v)].x : d[size_t(v)].y;
            EXPECT_NEAR(analytic, fd, 2e-2 + 2e-2 * std::fabs(fd))
                << "trial " << trial << " vertex " << v << " axis " << axis << ": " << tri[0].x << " " << tri[0].y
                << ", " << tri[1].x << " " << tri[1].y << ", " << tri[2].x << " " << tri[2].y;
            nonzero += std::fabs(fd) > 1e-2;
        }
    }
    return nonzero;
}

TEST(ExactCoverage, EdgeAdjointIsTheDerivativeOfTheWeightedArea) {
    std::mt19937 rng(5);
    const std::vector<float> g = random_weights(rng);
    auto loss = [&](const std::vector<Vector2f>& poly) { return weighted_area(g, poly); };
    for (int trial = 0; trial < 40; trial++) {
        const std::vector<Vector2f> tri = random_triangle(rng, trial % 2 == 1);
        expect_central_differences(tri, weighted_area_adjoints(g, tri), loss, 2e-3f, trial);
    }
}

// Triangles reaching far beyond the grid, folded onto the grid grown by 2 cells.
const ClipBox kFoldBox{-2.0, -2.0, kW + 2.0, kH + 2.0};

std::vector<Vector2f> far_triangle(std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-60.f, 60.f);
    return {Vector2f(u(rng), u(rng)), Vector2f(u(rng), u(rng)), Vector2f(u(rng), u(rng))};
}

struct Folded {
    std::vector<Vector2f> points;
    std::vector<FoldSource> sources;
    std::vector<int> contour_end;
};

Folded fold(const std::vector<Vector2f>& poly) {
    Folded f;
    fold_contours_onto_box(poly, {int(poly.size())}, kFoldBox, f.points, f.sources, f.contour_end);
    return f;
}

TEST(ExactCoverage, FoldedOutlinesKeepEveryCellsArea) {
    std::mt19937 rng(23);
    for (int trial = 0; trial < 300; trial++) {
        const std::vector<Vector2f> tri = far_triangle(rng);
        std::vector<DPoint> poly;
        for (const Vector2f& v : tri) poly.push_back(DPoint{v.x, v.y});
        const Folded f = fold(tri);
        for (const Vector2f& p : f.points) {
            ASSERT_TRUE(kFoldBox.contains(p));
        }
        const std::vector<float> acc = f.points.empty() ? std::vector<float>(size_t(kH) * (kW + 1), 0.f)
                                                        : accumulate(f.points);
        for (int y = 0; y < kH; y++) {
            for (int x = 0; x < kW; x++) {
                ASSERT_NEAR(std::fabs(acc[size_t(y) * (kW + 1) + x]), cell_area(poly, x, y), 5e-5)
                    << "trial " << trial << " cell " << x << ", " << y;
            }
        }
    }
}

TEST(ExactCoverage, FoldedVertexDerivativesReachTheOutline) {
    std::mt19937 rng(29);
    const std::vector<float> g = random_weights(rng);
    auto loss = [&](const std::vector<Vector2f>& tri) {
        const Folded f = fold(tri);
        return f.points.empty() ? 0.0 : weighted_area(g, f.points);
    };
    int checked = 0;
    for (int trial = 0; trial < 60; trial++) {
        const std::vector<Vector2f> tri = far_triangle(rng);
        const Folded f = fold(tri);
        std::vector<Vector2f> d(3, Vector2f(0, 0));
        if (!f.points.empty()) {
            const std::vector<Vector2f> d_folded = weighted_area_adjoints(g, f.points);
            unfold_derivatives(f.sources.data(), f.sources.size(), d_folded.data(), d.data());
        }
        checked += expect_central_differences(tri, d, loss, 1e-2f, trial);
    }
    EXPECT_GT(checked, 40);  // most far triangles do cross the grid
}

TEST(ExactCoverage, TapeSweepGivesTheChainRule) {
    Tape tape;
    TapeScope scope(tape);
    const TapeVar x = TapeVar::leaf(1.5f), y = TapeVar::leaf(-0.7f);
    // f = sqrt(x^2 + y^2) / (x - y) + 3 x
    const TapeVar r = sqrt(x * x + y * y);
    const TapeVar f = r / (x - y) + TapeVar(3.f) * x;
    std::vector<float> adjoint(tape.nodes.size(), 0.f);
    adjoint[size_t(f.id)] = 1.f;
    tape.sweep(adjoint);
    const double xd = 1.5, yd = -0.7, rd = std::sqrt(xd * xd + yd * yd), q = xd - yd;
    EXPECT_NEAR(adjoint[size_t(x.id)], (xd / rd) / q - rd / (q * q) + 3.0, 1e-5);
    EXPECT_NEAR(adjoint[size_t(y.id)], (yd / rd) / q + rd / (q * q), 1e-5);
    // Constants record nothing.
    const size_t before = tape.nodes.size();
    const TapeVar c = TapeVar(2.f) * TapeVar(4.f) + TapeVar(1.f);
    EXPECT_EQ(c.id, -1);
    EXPECT_EQ(tape.nodes.size(), before);
}

}  // namespace

// Blocks of at least the minimum work, in item order, the last one taking the remainder;
// everything in one block when the whole is below the serial threshold.
TEST(WorkBlocks, BlocksHoldTheMinimumWorkAndSmallLoopsStayWhole) {
    struct Case {
        std::vector<double> work;
        double min_block, serial;
        std::vector<int> starts;
    };
    const Case cases[] = {
        {{5, 5, 5, 5, 5}, 10, 0, {0, 2, 4, 5}},
        {{5, 5, 5, 5, 5}, 10, 25, {0, 2, 4, 5}},  // exactly the threshold: spread
        {{5, 5, 5, 5, 5}, 10, 26, {0, 5}},
        {{30, 1, 1, 30}, 10, 0, {0, 1, 4}},
        {{}, 10, 100, {0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(work_block_starts(c.work, c.min_block, c.serial), c.starts);
    }
}
