// The monotone-piece ray test against the closed-form solver it replaces: on random
// cubics (loops, cusps, near-degenerate ones) and points (uniform, on the curve's end
// point lines, within a hair of the curve) both count the same signed crossings, except
// for points within 1e-4 of the curve, where rounding decides either way, and rays
// exactly through an end point: both segments meeting there count it, which the
// monotone pieces always do and the solver only when its root rounds into [0, 1].
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "geometry/monotone_cubic.h"
#include "geometry/winding_number.h"

namespace {

Vector2f bezier(const Vector2f p[4], double t) {
    return cubic_bezier(p[0], p[1], p[2], p[3], float(t));
}

// Distance from q to the curve: a dense scan, then golden-section refinement.
double distance_to_curve(const Vector2f p[4], const Vector2f& q) {
    auto d2 = [&](double t) {
        const double tt = 1 - t;
        const double x = tt * tt * tt * p[0].x + 3 * tt * tt * t * p[1].x + 3 * tt * t * t * p[2].x + t * t * t * p[3].x;
        const double y = tt * tt * tt * p[0].y + 3 * tt * tt * t * p[1].y + 3 * tt * t * t * p[2].y + t * t * t * p[3].y;
        return (x - q.x) * (x - q.x) + (y - q.y) * (y - q.y);
    };
    const int n = 4000;
    double best = 1e300;
    int best_i = 0;
    for (int i = 0; i <= n; i++) {
        const double v = d2(double(i) / n);
        if (v < best) {
            best = v;
            best_i = i;
        }
    }
    double lo = std::max(0.0, double(best_i - 1) / n), hi = std::min(1.0, double(best_i + 1) / n);
    for (int it = 0; it < 100; it++) {
        const double m1 = lo + (hi - lo) * 0.382, m2 = lo + (hi - lo) * 0.618;
        (d2(m1) < d2(m2) ? hi : lo) = d2(m1) < d2(m2) ? m2 : m1;
    }
    return std::sqrt(std::min(best, d2(0.5 * (lo + hi))));
}

TEST(MonotoneCubic, CountsLikeTheClosedFormSolver) {
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> coord(0.f, 64.f), unit(0.f, 1.f), hair(-1e-3f, 1e-3f);
    int compared = 0, nonzero = 0, differ = 0;
    for (int curve = 0; curve < 3000; curve++) {
        Vector2f p[4];
        for (Vector2f& v : p) v = Vector2f(coord(rng), coord(rng));
        if (curve % 10 == 0) p[2] = p[1];                               // cusp-prone
        if (curve % 10 == 1) p[3] = Vector2f(p[0].x + 20.f, p[0].y);    // ends level
        if (curve % 10 == 2) p[1].y = p[2].y = p[0].y + 1e-4f;          // nearly flat
        for (int k = 0; k < 60; k++) {
            Vector2f q(coord(rng), coord(rng));
            if (k % 4 == 1) q.y = (k % 8 == 1 ? p[0] : p[3]).y;           // ray through an end point
            if (k % 4 == 2) q = bezier(p, unit(rng)) + Vector2f(hair(rng), hair(rng));
            const int reference = cubic_winding_number(p[0], p[1], p[2], p[3], q);
            const int fast = cubic_ray_crossings(p[0], p[1], p[2], p[3], q);
            compared++;
            nonzero += reference != 0;
            if (fast != reference) {
                if (q.y == p[0].y || q.y == p[3].y) {
                    continue;
                }
                differ++;
                ASSERT_LT(distance_to_curve(p, q), 1e-4)
                    << "curve " << curve << " point (" << q.x << ", " << q.y << "): solver " << reference
                    << ", monotone pieces " << fast;
            }
        }
    }
    EXPECT_GT(nonzero, compared / 10);
    EXPECT_LT(differ, compared / 100);
}

TEST(MonotoneCubic, ClosedPathWindingAroundItsInterior) {
    // A circle of four cubics, counter-clockwise in y-down screen terms; points inside
    // wind once, points outside not at all, whatever their height relative to the knots.
    const float k = 0.5522847f * 10.f;
    const Vector2f c(20.f, 20.f);
    const Vector2f knots[4] = {c + Vector2f(10, 0), c + Vector2f(0, 10), c + Vector2f(-10, 0), c + Vector2f(0, -10)};
    const Vector2f tangents[4] = {Vector2f(0, k), Vector2f(-k, 0), Vector2f(0, -k), Vector2f(k, 0)};
    for (float yy = 10.25f; yy < 30.f; yy += 0.5f) {
        for (float xx = 5.f; xx < 35.f; xx += 0.75f) {
            const Vector2f q(xx, yy);
            int w = 0;
            for (int s = 0; s < 4; s++) {
                const int e = (s + 1) % 4;
                w += cubic_ray_crossings(knots[s], knots[s] + tangents[s], knots[e] - tangents[e], knots[e], q);
            }
            const float r = length(q - c);
            if (std::fabs(r - 10.f) > 0.01f) {
                EXPECT_EQ(std::abs(w), r < 10.f ? 1 : 0) << xx << ", " << yy;
            }
        }
    }
}

// Axes (and monotone pieces, with or without bounds for a band of lines) prepared once
// per part give the counts of the points themselves: parts of
// random cubics (dyadic ranges, the curve's end t = 1 among them), horizontal lines
// through random points and through the piece's own end points, and the vertical lines
// of the swapped points, over bounded and unbounded ranges.
TEST(MonotoneCubic, PreparedAxesCountLikeThePoints) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-10.f, 10.f);
    const double ranges[][2] = {{0, 1}, {0, 0.5}, {0.5, 1}, {0.25, 0.375}, {0.75, 1}};
    std::mt19937 band_rng(5);
    std::uniform_real_distribution<double> width(0.0, 1.0);
    int compared = 0, nonzero = 0;
    for (int trial = 0; trial < 400; trial++) {
        Vector2f p[4];
        for (Vector2f& q : p) q = Vector2f(u(rng), u(rng));
        for (const auto& range : ranges) {
            for (const bool swap : {false, true}) {
                Vector2f q[4];
                for (int i = 0; i < 4; i++) q[i] = swap ? Vector2f(p[i].y, p[i].x) : p[i];
                const CubicAxis across = cubic_axis(q[0].x, q[1].x, q[2].x, q[3].x, range[0], range[1]);
                const CubicAxis along = cubic_axis(q[0].y, q[1].y, q[2].y, q[3].y, range[0], range[1]);
                const CubicPieces pieces = cubic_pieces(along, across, range[0], range[1]);
                const float x_low = std::min(std::min(q[0].x, q[1].x), std::min(q[2].x, q[3].x));
                const float x_high = std::max(std::max(q[0].x, q[1].x), std::max(q[2].x, q[3].x));
                for (int k = 0; k < 12; k++) {
                    const float c = k < 2 ? q[3 * k].y : u(rng);
                    const float lo = u(rng), hi = k % 3 == 0 ? INFINITY : lo + std::fabs(u(rng));
                    const int direct = cubic_piece_crossings_between(q[0], q[1], q[2], q[3], range[0], range[1], x_low,
                                                                     x_high, c, lo, hi);
                    ASSERT_EQ(cubic_piece_crossings_between(along, across, range[0], range[1], x_low, x_high, c, lo, hi),
                              direct)
                        << "trial " << trial << " range [" << range[0] << ", " << range[1] << "] swap " << swap;
                    ASSERT_EQ(prepared_piece_crossings(along, across, pieces, x_low, x_high, c, lo, hi), direct)
                        << "pieces, trial " << trial << " range [" << range[0] << ", " << range[1] << "] swap " << swap;
                    // Bounds for a band of lines around c (or ending at it) spare root searches only.
                    double band[6];
                    const double below = k % 4 == 1 ? 0.0 : width(band_rng), above = k % 4 == 2 ? 0.0 : width(band_rng);
                    piece_band_ranges(along, across, pieces, double(c) - below, double(c) + above, 1e-4, band);
                    ASSERT_EQ(prepared_piece_crossings(along, across, pieces, x_low, x_high, c, lo, hi, band), direct)
                        << "band, trial " << trial << " range [" << range[0] << ", " << range[1] << "] swap " << swap;
                    compared++;
                    nonzero += direct != 0;
                }
            }
        }
    }
    EXPECT_GT(nonzero, compared / 20);
}

}  // namespace
