// Polynomial root solvers: the degenerate paths of the quadratic and cubic, the
// float instance against the double instance on seeded cubics with known roots, and
// the quintic walk against a brute-force minimum of the squared distance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/solve.h"

namespace {

TEST(SolveQuadratic, DegenerateAndStableCases) {
    float t0 = 7, t1 = 7;
    // a = 0: the linear root and an infinite one, still ordered.
    ASSERT_TRUE(solve_quadratic(0.f, 2.f, -1.f, &t0, &t1));
    EXPECT_LE(t0, t1);
    EXPECT_TRUE((t0 == 0.5f && std::isinf(t1)) || (t1 == 0.5f && std::isinf(t0))) << t0 << " " << t1;
    ASSERT_TRUE(solve_quadratic(0.f, -2.f, -1.f, &t0, &t1));
    EXPECT_LE(t0, t1);
    EXPECT_TRUE((t0 == -0.5f && std::isinf(t1)) || (t1 == -0.5f && std::isinf(t0))) << t0 << " " << t1;
    // Zero discriminant: the double root twice.
    ASSERT_TRUE(solve_quadratic(1.f, -4.f, 4.f, &t0, &t1));
    EXPECT_EQ(t0, 2.f);
    EXPECT_EQ(t1, 2.f);
    // Negative discriminant: false, nothing written.
    t0 = 7, t1 = 7;
    EXPECT_FALSE(solve_quadratic(1.f, 0.f, 1.f, &t0, &t1));
    EXPECT_EQ(t0, 7.f);
    EXPECT_EQ(t1, 7.f);
    // Widely separated roots: the naive formula loses the small one entirely in float.
    ASSERT_TRUE(solve_quadratic(1.f, -1e4f, 1.f, &t0, &t1));
    EXPECT_NEAR(t0, 1e-4f, 1e-10f);
    EXPECT_NEAR(t1, 1e4f, 1e-2f);
}

TEST(SolveQuadratic, FloatMatchesDoubleOnRandomRoots) {
    std::mt19937 rng(21);
    std::uniform_real_distribution<float> u(-3.f, 3.f);
    for (int n = 0; n < 1000; n++) {
        float r0 = u(rng), r1 = u(rng), a = u(rng);
        if (std::fabs(a) < 0.1f || std::fabs(r0 - r1) < 0.01f) {
            continue;
        }
        float b = -a * (r0 + r1), c = a * r0 * r1;
        float t0, t1;
        double d0, d1;
        ASSERT_TRUE(solve_quadratic(a, b, c, &t0, &t1));
        ASSERT_TRUE(solve_quadratic(double(a), double(b), double(c), &d0, &d1));
        EXPECT_LE(t0, t1);
        EXPECT_NEAR(t0, d0, 1e-4 * (1 + std::fabs(d0))) << a << " " << b << " " << c;
        EXPECT_NEAR(t1, d1, 1e-4 * (1 + std::fabs(d1))) << a << " " << b << " " << c;
    }
}

TEST(SolveCubic, NearZeroLeadingCoefficientFallsBackToQuadratic) {
    float t[3];
    const float below = std::nextafter(1e-6f, 0.f);
    EXPECT_EQ(solve_cubic(below, 1.f, -3.f, 2.f, t), 2);  // t^2 - 3t + 2: roots 1 and 2
    EXPECT_FLOAT_EQ(t[0], 1.f);
    EXPECT_FLOAT_EQ(t[1], 2.f);
    EXPECT_EQ(solve_cubic(-below, 1.f, 0.f, 1.f, t), 0);  // t^2 + 1: none
    // At the threshold itself the cubic path runs and yields 1 or 3 roots.
    int n = solve_cubic(1e-6f, 1.f, -3.f, 2.f, t);
    EXPECT_TRUE(n == 1 || n == 3) << n;
    // The double instance compares against the float constant 1e-6 widened
    // (9.999999974752427e-07), not against the double 1e-6.
    double td[3];
    EXPECT_EQ(solve_cubic(9.9999999e-07, 1.0, -3.0, 2.0, td), 2);
    n = solve_cubic(9.99999998e-07, 1.0, -3.0, 2.0, td);
    EXPECT_TRUE(n == 1 || n == 3) << n;
}

TEST(SolveCubic, RootOrderAndSingleRoot) {
    float t[3];
    ASSERT_EQ(solve_cubic(1.f, -6.f, 11.f, -6.f, t), 3);
    EXPECT_NEAR(t[0], 1.f, 1e-5f);
    EXPECT_NEAR(t[1], 3.f, 1e-5f);
    EXPECT_NEAR(t[2], 2.f, 1e-5f);
    double td[3];
    ASSERT_EQ(solve_cubic(1.0, -6.0, 11.0, -6.0, td), 3);
    EXPECT_NEAR(td[0], 1.0, 1e-12);
    EXPECT_NEAR(td[1], 3.0, 1e-12);
    EXPECT_NEAR(td[2], 2.0, 1e-12);
    ASSERT_EQ(solve_cubic(1.f, 0.f, 0.f, -1.f, t), 1);
    EXPECT_FLOAT_EQ(t[0], 1.f);
    ASSERT_EQ(solve_cubic(2.f, 0.f, 0.f, 16.f, t), 1);  // t^3 = -8
    EXPECT_FLOAT_EQ(t[0], -2.f);
}

// Seeded cubics a (t - r0)(t - r1)(t - r2) and a (t - r)(t^2 + p): the float roots
// against the double instance on the same float coefficients.
TEST(SolveCubic, FloatMatchesDoubleOnRandomCubics) {
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> u(-2.f, 2.f);
    int three = 0, one = 0;
    for (int n = 0; n < 2000; n++) {
        float a = u(rng);
        if (std::fabs(a) < 0.1f) {
            continue;
        }
        float b, c, d;
        bool want_three = n % 2 == 0;
        if (want_three) {
            float r[3] = {u(rng), u(rng), u(rng)};
            std::sort(r, r + 3);
            if (r[1] - r[0] < 0.2f || r[2] - r[1] < 0.2f) {
                continue;
            }
            b = -a * (r[0] + r[1] + r[2]);
            c = a * (r[0] * r[1] + r[0] * r[2] + r[1] * r[2]);
            d = -a * r[0] * r[1] * r[2];
        } else {
            float r = u(rng), p = 0.2f + std::fabs(u(rng));
            b = -a * r;
            c = a * p;
            d = -a * r * p;
        }
        float t[3];
        double td[3];
        int nf = solve_cubic(a, b, c, d, t);
        int nd = solve_cubic(double(a), double(b), double(c), double(d), td);
        ASSERT_EQ(nf, want_three ? 3 : 1) << a << " " << b << " " << c << " " << d;
        ASSERT_EQ(nf, nd);
        for (int k = 0; k < nf; k++) {
            EXPECT_NEAR(t[k], td[k], 2e-3 * (1 + std::fabs(td[k])))
                << "root " << k << " of " << a << " " << b << " " << c << " " << d;
            // Also a root of the polynomial itself, evaluated in double.
            double x = td[k];
            EXPECT_NEAR(((double(a) * x + b) * x + c) * x + d, 0.0, 1e-9) << "double root " << k;
        }
        (want_three ? three : one)++;
    }
    EXPECT_GT(three, 200);
    EXPECT_GT(one, 500);
}

// --- quintic walk ---------------------------------------------------------------

struct Cubic {
    Vector2f p[4];
    TVector2<double> at(double t) const {
        double s = 1 - t;
        double w[4] = {s * s * s, 3 * s * s * t, 3 * s * t * t, t * t * t};
        TVector2<double> r(0.0, 0.0);
        for (int k = 0; k < 4; k++) {
            r += TVector2<double>(w[k] * p[k].x, w[k] * p[k].y);
        }
        return r;
    }
    TVector2<double> deriv(double t) const {
        double s = 1 - t;
        double w[3] = {3 * s * s, 6 * s * t, 3 * t * t};
        TVector2<double> r(0.0, 0.0);
        for (int k = 0; k < 3; k++) {
            r += TVector2<double>(w[k] * (p[k + 1].x - p[k].x), w[k] * (p[k + 1].y - p[k].y));
        }
        return r;
    }
    double dist_sq(double t, const Vector2f& pt) const {
        TVector2<double> d = at(t) - TVector2<double>(pt.x, pt.y);
        return dot(d, d);
    }
    // t^5 coefficient of the stationarity polynomial: 3 |p3 - 3 p2 + 3 p1 - p0|^2.
    double leading_coefficient() const {
        TVector2<double> a(0.0, 0.0);
        const double w[4] = {-1, 3, -3, 1};
        for (int k = 0; k < 4; k++) {
            a += TVector2<double>(w[k] * p[k].x, w[k] * p[k].y);
        }
        return 3 * dot(a, a);
    }
    // Half the derivative of dist_sq: zero at the stationary points.
    double stationarity(double t, const Vector2f& pt) const {
        return dot(at(t) - TVector2<double>(pt.x, pt.y), deriv(t));
    }
};

std::vector<float> quintic_candidates(const Cubic& c, const Vector2f& pt) {
    std::vector<float> ts;
    bool stopped = find_quintic_roots(c.p[0], c.p[1], c.p[2], c.p[3], pt, [&](float t) {
        ts.push_back(t);
        return false;
    });
    EXPECT_FALSE(stopped);
    return ts;
}

TEST(FindQuinticRoots, CandidatesReachTheDenseSamplingMinimum) {
    std::mt19937 rng(29);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    const int kSamples = 4000;
    for (int n = 0; n < 3000; n++) {
        Cubic c;
        for (Vector2f& q : c.p) {
            q = Vector2f(u(rng), u(rng));
        }
        Vector2f pt(1.5f * u(rng), 1.5f * u(rng));
        std::vector<float> ts = quintic_candidates(c, pt);
        ASSERT_LE(ts.size(), 5u);
        double dense_min = std::numeric_limits<double>::infinity();
        for (int k = 0; k <= kSamples; k++) {
            double t = double(k) / kSamples;
            dense_min = std::min(dense_min, c.dist_sq(t, pt));
        }
        double best = std::min(c.dist_sq(0, pt), c.dist_sq(1, pt));
        for (size_t k = 0; k < ts.size(); k++) {
            float t = ts[k];
            // In range: negative boundaries were skipped and those above 1 cut to 1.
            ASSERT_TRUE(t >= 0.f && t <= 1.f) << "t = " << t;
            if (k > 0) {
                EXPECT_GE(t, ts[k - 1]);
            }
            // Every candidate is a stationary point (a sign change of the
            // stationarity function within 1e-3, or a value near zero).
            // The Newton loop stops at |h(t)| / leading < 1e-5, which on a flat
            // stretch of h can be farther than 1e-3 from the root.
            double lo = c.stationarity(std::max(0.0, t - 1e-3), pt), hi = c.stationarity(std::min(1.0, t + 1e-3), pt);
            bool near_root = lo * hi <= 0 || std::fabs(c.stationarity(t, pt)) < 1.01e-5 * c.leading_coefficient();
            EXPECT_TRUE(near_root) << "candidate " << t << " p0..p3 = " << c.p[0] << c.p[1] << c.p[2] << c.p[3] << " pt = " << pt;
            best = std::min(best, c.dist_sq(t, pt));
        }
        // With the end points, the candidates find the global minimum.
        EXPECT_LT(std::sqrt(best), std::sqrt(dense_min) + 2e-4)
            << "p0..p3 = " << c.p[0] << c.p[1] << c.p[2] << c.p[3] << " pt = " << pt;
    }
}

TEST(FindQuinticRoots, NoSignChangeGivesNoCandidate) {
    // A gently bent curve and a point far beyond its end: the distance falls
    // monotonically towards t = 1, so there is no stationary point inside.
    Cubic c{{Vector2f(0, 0), Vector2f(1, 0.1f), Vector2f(2, -0.1f), Vector2f(3, 0)}};
    EXPECT_TRUE(quintic_candidates(c, Vector2f(10, 0)).empty());
    EXPECT_TRUE(quintic_candidates(c, Vector2f(-10, 0.5f)).empty());
}

// The stationary points of the distance by dense sampling: where the stationarity
// function changes sign.
std::vector<double> dense_stationary_points(const Cubic& c, const Vector2f& pt) {
    std::vector<double> ts;
    const int n = 200000;
    double prev = c.stationarity(0, pt);
    for (int k = 1; k <= n; k++) {
        const double t = double(k) / n;
        const double h = c.stationarity(t, pt);
        if ((prev < 0) != (h < 0)) {
            ts.push_back(t);
        }
        prev = h;
    }
    return ts;
}

// Every stationary point, in increasing order: also where several lie close together
// or where two lie between ends of one sign (the loop of a random scene, whose closest
// point 0.61 away was missed for one 2.01 away on the next segment).
TEST(FindQuinticRoots, EveryStationaryPointInOrder) {
    struct Case {
        Cubic c;
        Vector2f pt;
        int stationary_points;
        double closest;  // distance to the nearest point of the curve, or -1
    };
    const Case cases[] = {
        // Maxima near 0.21 and 0.85 around a minimum at 0.5.
        {{{Vector2f(0.5f, 0), Vector2f(2, -0.25f), Vector2f(-1.5f, 0), Vector2f(0, -0.25f)}}, Vector2f(0.25f, 1), 3, -1},
        // A loop over a point inside it.
        {{{Vector2f(0, 0), Vector2f(3, 2), Vector2f(-1, 2), Vector2f(2, 0)}}, Vector2f(1.f, 1.f), 3, -1},
        {{{Vector2f(47.6586f, 48.8386f), Vector2f(-6.52992f, 9.96893f), Vector2f(46.1143f, 12.2119f),
           Vector2f(14.4585f, 11.0427f)}},
         Vector2f(23.021391f, 10.81964f),
         1,
         0.607662},
    };
    for (const Case& c : cases) {
        const std::vector<double> expected = dense_stationary_points(c.c, c.pt);
        const std::vector<float> ts = quintic_candidates(c.c, c.pt);
        ASSERT_EQ(ts.size(), expected.size()) << c.c.p[0] << c.c.p[1] << c.c.p[2] << c.c.p[3];
        ASSERT_EQ(int(expected.size()), c.stationary_points);
        double best = std::min(c.c.dist_sq(0, c.pt), c.c.dist_sq(1, c.pt));
        for (size_t k = 0; k < ts.size(); k++) {
            EXPECT_NEAR(ts[k], expected[k], 1e-4);
            best = std::min(best, c.c.dist_sq(ts[k], c.pt));
        }
        if (c.closest >= 0) {
            EXPECT_NEAR(std::sqrt(best), c.closest, 1e-4);
        }
    }
}

TEST(FindQuinticRoots, EarlyStop) {
    // The arch again: the action that stops at the first candidate is called once.
    Cubic c{{Vector2f(0, 0), Vector2f(0, 2), Vector2f(2, 2), Vector2f(2, 0)}};
    int calls = 0;
    EXPECT_TRUE(find_quintic_roots(c.p[0], c.p[1], c.p[2], c.p[3], Vector2f(1, 0.6f), [&](float) {
        calls++;
        return true;
    }));
    EXPECT_EQ(calls, 1);
}

TEST(UnitIntervalRoots, ExactAndVanishingLeadingCoefficients) {
    double roots[6];
    // (t - 0.2)(t - 0.5)(t - 0.9) with zero t^4 and t^5 terms: the lower degree, ascending.
    const double c5[6] = {-0.09, 0.73, -1.6, 1.0, 0.0, 0.0};
    ASSERT_EQ(unit_interval_roots<5>(c5, roots), 3);
    EXPECT_NEAR(roots[0], 0.2, 1e-12);
    EXPECT_NEAR(roots[1], 0.5, 1e-12);
    EXPECT_NEAR(roots[2], 0.9, 1e-12);
    // The same with a leading term 1e-12 of the others: the same roots.
    const double c5_tiny[6] = {-0.09, 0.73, -1.6, 1.0, 0.0, 1e-12};
    ASSERT_EQ(unit_interval_roots<5>(c5_tiny, roots), 3);
    EXPECT_NEAR(roots[1], 0.5, 1e-9);
    // Linear only; a root outside [0, 1] is not reported; a root at an end is.
    const double linear[4] = {-0.25, 1.0, 0.0, 0.0};
    ASSERT_EQ(unit_interval_roots<3>(linear, roots), 1);
    EXPECT_NEAR(roots[0], 0.25, 1e-15);
    const double outside[4] = {-2.0, 1.0, 0.0, 0.0};
    EXPECT_EQ(unit_interval_roots<3>(outside, roots), 0);
    const double at_zero[4] = {0.0, 1.0, 0.0, 0.0};
    ASSERT_EQ(unit_interval_roots<3>(at_zero, roots), 1);
    EXPECT_EQ(roots[0], 0.0);
    // A constant has no root; the zero polynomial reports only the ends, within bounds.
    const double constant[4] = {3.0, 0.0, 0.0, 0.0};
    EXPECT_EQ(unit_interval_roots<3>(constant, roots), 0);
    const double zero[4] = {0.0, 0.0, 0.0, 0.0};
    const int num_zero_roots = unit_interval_roots<3>(zero, roots);
    ASSERT_GE(num_zero_roots, 2);
    ASSERT_LE(num_zero_roots, 4);
    for (int i = 0; i < num_zero_roots; i++) {
        EXPECT_TRUE(roots[i] == 0.0 || roots[i] == 1.0) << roots[i];
    }
}

// Curves at a degree drop and 1e-9 .. 1e-1 away from it (the first control point moved):
// straight cubics with control points at the thirds, degree-raised quadratics, and
// quadratics whose control point is near the chord's midpoint. With the end points, the
// candidates of both searches reach the dense-sampling minimum on either side of the
// switch to the bracketed search.
TEST(DistanceRoots, DegreeDropsReachTheDenseSamplingMinimum) {
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> u(0.f, 100.f);
    std::normal_distribution<float> noise(0.f, 1.f);
    const double offsets[] = {0.0, 1e-9, 1e-6, 1e-4, 1e-3, 1e-2, 1e-1};
    for (double offset : offsets) {
        for (int n = 0; n < 300; n++) {
            const Vector2f p0(u(rng), u(rng)), p3(u(rng), u(rng)), m(u(rng), u(rng)), pt(u(rng), u(rng));
            const Vector2f shift = float(offset) * Vector2f(noise(rng), noise(rng));
            Vector2f p[4];
            const int variant = n % 3;
            if (variant == 0) {  // straight cubic
                p[0] = p0, p[1] = p0 + (p3 - p0) / 3.f + shift, p[2] = p0 + 2.f * (p3 - p0) / 3.f, p[3] = p3;
            } else {  // raised quadratic, or the quadratic itself with m near the chord's midpoint
                const Vector2f mid = variant == 1 ? m : 0.5f * (p0 + p3);
                p[0] = p0, p[1] = p0 + 2.f * (mid - p0) / 3.f + shift, p[2] = p3 + 2.f * (mid - p3) / 3.f, p[3] = p3;
            }
            auto dist = [&](double t) {
                const double s = 1 - t;
                TVector2<double> q;
                if (variant == 2) {
                    const TVector2<double> c(0.5f * (p0 + p3) + shift);
                    q = s * s * TVector2<double>(p0) + 2 * s * t * c + t * t * TVector2<double>(p3);
                } else {
                    q = s * s * s * TVector2<double>(p[0]) + 3 * s * s * t * TVector2<double>(p[1]) +
                        3 * s * t * t * TVector2<double>(p[2]) + t * t * t * TVector2<double>(p[3]);
                }
                return length(q - TVector2<double>(pt));
            };
            double dense = std::numeric_limits<double>::infinity();
            for (int k = 0; k <= 20000; k++) {
                dense = std::min(dense, dist(k / 20000.0));
            }
            double best = std::min(dist(0), dist(1));
            auto offer = [&](float t) {
                EXPECT_TRUE(t >= 0.f && t <= 1.f) << t;
                best = std::min(best, dist(t));
                return false;
            };
            if (variant == 2) {
                find_quadratic_roots(p0, 0.5f * (p0 + p3) + shift, p3, pt, offer);
            } else {
                find_quintic_roots(p[0], p[1], p[2], p[3], pt, offer);
            }
            EXPECT_LT(best, dense + 1e-4) << "variant " << variant << " offset " << offset;
        }
    }
}

}  // namespace
