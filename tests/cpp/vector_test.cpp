// Vector, matrix and box algebra: scalar helpers, derivative helpers against central
// finite differences in double, the projective transforms and the box operations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <type_traits>

#include "core/aabb.h"
#include "core/matrix.h"
#include "core/vector.h"

namespace {

// Pins down the exact and approximate behaviour of the math layer, including edge results such as
// NaN, signed zero and empty boxes. Gradient tests feed the same inputs to the float code and,
// through to_double, to double-precision versions that are stepped by a small h, then compare the
// two. Tests that need random inputs build their own generator from a fixed seed, so they share no
// mutable state and can run in any order. Where a result is exact the checks use equality, and
// elsewhere a tolerance.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Double-precision helpers for finite-difference references.
TVector2<double> to_double(const Vector2f& v) { return TVector2<double>(double(v.x), double(v.y)); }

// Float to double is exact, so the finite-difference reference starts from the very values the
// float code was given.
TMatrix3x3<double> to_double(const Matrix3x3f& m) {
    TMatrix3x3<double> r;
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            r(i, j) = m(i, j);
        }
    }
    return r;
}

// Builds a matrix suited to inversion and point transforms. Adding 2 puts the first two diagonal
// entries in about [1, 3), so their product is at least about 1 while the off-diagonal product is
// at most 1 in size. The affine form has bottom row (0, 0, 1).
Matrix3x3f random_matrix(std::mt19937& rng, bool projective) {
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    Matrix3x3f m;
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            m(i, j) = u(rng);
        }
    }
    m(0, 0) += 2.f;
    m(1, 1) += 2.f;
    // Replaces the bottom row drawn above. In the projective case the small coefficients keep the
    // homogeneous divisor away from zero: for a point with coordinates within 2 it is at least
    // about 0.9 - 0.2 - 0.2 = 0.5.
    m(2, 0) = projective ? 0.1f * u(rng) : 0.f;
    m(2, 1) = projective ? 0.1f * u(rng) : 0.f;
    m(2, 2) = projective ? 1.f + 0.1f * u(rng) : 1.f;
    return m;
}

TEST(ScalarHelpers, ClampMinMaxTiesAndNaN) {
    EXPECT_TRUE(std::isnan(clamp(kNaN, 0.f, 1.f)));
    EXPECT_EQ(clamp(-2.f, 0.f, 1.f), 0.f);
    EXPECT_EQ(clamp(2.f, 0.f, 1.f), 1.f);
    EXPECT_EQ(clamp(7, 0, 5), 5);
    // The second argument wins ties and NaN comparisons.
    EXPECT_TRUE(std::signbit(min(0.f, -0.f)));
    // Equality can't tell -0 from 0, so the sign bit shows which argument came back.
    EXPECT_FALSE(std::signbit(min(-0.f, 0.f)));
    EXPECT_TRUE(std::signbit(max(0.f, -0.f)));
    // A comparison with NaN is false, so the order of arguments matters: a NaN in first place is
    // dropped, while one in second place is returned.
    EXPECT_EQ(min(kNaN, 1.f), 1.f);
    EXPECT_TRUE(std::isnan(min(1.f, kNaN)));
    EXPECT_EQ(max(kNaN, 1.f), 1.f);
    EXPECT_EQ(min(3, -4), -4);
    EXPECT_EQ(min(Vector2f(1, 5), Vector2f(2, 4)), Vector2f(1, 4));
    EXPECT_EQ(max(Vector2f(1, 5), Vector2f(2, 4)), Vector2f(2, 5));
}

// Exact multiples must not round up: 256 / 256 stays 1, and 257 / 256 becomes 2.
TEST(ScalarHelpers, IdivCeil) {
    const int cases[][3] = {{1, 256, 1}, {256, 256, 1}, {257, 256, 2}, {512, 256, 2}, {10, 3, 4}, {9, 3, 3}};
    for (const auto& c : cases) {
        EXPECT_EQ(idiv_ceil(c[0], c[1]), c[2]) << c[0] << " / " << c[1];
    }
}

// Bit k of the input moves to bit 2k, leaving the odd bits clear. Only the low ten bits count, so
// 1024, which has just bit 10 set, gives 0.
TEST(ScalarHelpers, ExpandBitsAgainstBitLoop) {
    EXPECT_EQ(expand_bits(1023u), 0x55555u);  // bits 0, 2, ..., 18
    EXPECT_EQ(expand_bits(1024u), 0u);
    std::mt19937 rng(7);
    for (int n = 0; n < 1000; n++) {
        // Full 32-bit values, so the loop also covers inputs whose bits above the tenth have to be
        // discarded.
        uint32_t x = rng();
        uint32_t expected = 0;
        for (int k = 0; k < 10; k++) {
            expected |= ((x >> k) & 1u) << (2 * k);
        }
        ASSERT_EQ(expand_bits(x), expected) << "x = " << x;
    }
}

TEST(VectorOps, MixedTypesAndConversions) {
    static_assert(std::is_same<decltype(0.5 * Vector2f(1, 2)), TVector2<double>>::value, "double scalar widens");
    static_assert(std::is_same<decltype(1 + Vector2f(1, 2)), Vector2f>::value, "int scalar keeps float");
    static_assert(std::is_same<decltype(Vector2f(1, 2) * 2), Vector2f>::value, "int scalar keeps float");
    Vector2f v(1.f, 2.f);
    v += TVector2<double>(0.1, 1e-12);  // rounded back to float
    EXPECT_EQ(v, Vector2f(float(1.0 + 0.1), 2.f));
    EXPECT_EQ(1 + Vector2f(0.5f, -1.f), Vector2f(1.5f, 0.f));
    EXPECT_EQ(TVector2<unsigned int>(3.7f, 0.2f), TVector2<unsigned int>(3u, 0u));
    // Integer division truncates toward zero, so -9 / 2 is -4 and not -5. It can't go through a
    // reciprocal, since 1 / 2 is 0 in integers.
    EXPECT_EQ(Vector2i(7, -9) / 2, Vector2i(3, -4));
    EXPECT_EQ(Vector2f(1, 6) / Vector2f(2, 3), Vector2f(0.5f, 2.f));
    EXPECT_EQ(Vector2f(3, 4)[1], 4.f);
    EXPECT_EQ(Vector4f(1, 2, 3, 4)[3], 4.f);
    EXPECT_FLOAT_EQ(dot(Vector4f(1, 2, 3, 4), Vector4f(1, 1, 1, 1)), 10.f);
    EXPECT_EQ(det(Vector2f(1, 0), Vector2f(0, 1)), 1.f);
    EXPECT_FALSE(isfinite(Vector4f(0, 0, 0, kNaN)));
    EXPECT_TRUE(isfinite(Vector3f(1, 2, 3)));
}

TEST(VectorOps, DivisionIsReciprocalMultiply) {
    // Division multiplies by one reciprocal, which differs from true division in
    // the last bit for some operands; find such a pair and check which one we get.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0.1f, 10.f);
    int differing = 0;
    for (int n = 0; n < 2000; n++) {
        float x = u(rng);
        float s = u(rng);
        Vector2f q = Vector2f(x, x) / s;
        // Exact equality is intended here; a tolerance would hide the last-bit difference this
        // test is about.
        ASSERT_EQ(q.x, x * (1.f / s));
        differing += (q.x != x / s);
    }
    // Without at least one differing pair, the equality above would hold for either way of
    // dividing and prove nothing.
    EXPECT_GT(differing, 0);
}

// A zero vector has no direction and normalize doesn't substitute one, so callers have to exclude
// zero length themselves.
TEST(VectorOps, NormalizeZeroIsNaN) {
    Vector2f n = normalize(Vector2f(0, 0));
    EXPECT_TRUE(std::isnan(n.x) && std::isnan(n.y));
}

// The difference (3, 4) has length 5, so the unit gradient is (0.6, 0.8). d_distance adds it to
// d_v1 and subtracts it from d_v0, turning the starting ones into 1.6 and 1.8, and 0.4 and 0.2.
TEST(VectorDerivatives, KnownValues) {
    Vector2f d = d_length(Vector2f(3, 4), 1.f);
    EXPECT_FLOAT_EQ(d.x, 0.6f);
    EXPECT_FLOAT_EQ(d.y, 0.8f);
    EXPECT_EQ(d_length_squared(Vector2f(3, 4), 0.5f), Vector2f(3, 4));
    // d_distance accumulates into non-zero targets.
    Vector2f d_v0(1, 1), d_v1(1, 1);
    d_distance(Vector2f(1, 1), Vector2f(4, 5), 1.f, d_v0, d_v1);
    EXPECT_FLOAT_EQ(d_v0.x, 0.4f);
    EXPECT_FLOAT_EQ(d_v0.y, 0.2f);
    EXPECT_FLOAT_EQ(d_v1.x, 1.6f);
    EXPECT_FLOAT_EQ(d_v1.y, 1.8f);
}

TEST(VectorDerivatives, LengthAndNormalizeMatchFiniteDifferences) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-5.f, 5.f);
    // A step this small needs double: near 5, neighbouring floats are about 5e-7 apart, so
    // rounding would swamp the difference.
    const double h = 1e-6;
    for (int n = 0; n < 200; n++) {
        Vector2f v(u(rng), u(rng));
        // Length has a kink at zero and the derivative of normalize grows like 1 / length, so
        // neither difference is dependable close to the origin.
        if (length(v) < 0.1f) {
            continue;
        }
        Vector2f d_n(u(rng), u(rng));
        float d_l = u(rng);
        Vector2f dl = d_length(v, d_l);
        Vector2f dn = d_normalize(v, d_n);
        for (int k = 0; k < 2; k++) {
            TVector2<double> vp = to_double(v), vm = to_double(v);
            vp[k] += h;
            vm[k] -= h;
            double fd_l = d_l * (length(vp) - length(vm)) / (2 * h);
            TVector2<double> np = vp / length(vp), nm = vm / length(vm);
            // d_normalize returns the gradient of a scalar, the dot product of d_n with the
            // normalized vector, so the reference differentiates that same scalar.
            double fd_n = (dot(to_double(d_n), np) - dot(to_double(d_n), nm)) / (2 * h);
            EXPECT_NEAR(dl[k], fd_l, 1e-5 * (1 + std::fabs(fd_l))) << "v = " << v << " d_l = " << d_l;
            EXPECT_NEAR(dn[k], fd_n, 1e-5 * (1 + std::fabs(fd_n))) << "v = " << v << " d_n = " << d_n;
        }
    }
}

TEST(MatrixOps, InverseProductTranspose) {
    EXPECT_EQ(inverse(Matrix3x3f::identity()), Matrix3x3f::identity());
    // The second row is twice the first, so the determinant is exactly 0. The inverse reports this
    // only through non-finite entries.
    Matrix3x3f singular(1, 2, 3, 2, 4, 6, 0, 0, 1);
    Matrix3x3f s_inv = inverse(singular);
    bool all_finite = true;
    for (int i = 0; i < 9; i++) {
        all_finite = all_finite && std::isfinite(s_inv.data[i / 3][i % 3]);
    }
    EXPECT_FALSE(all_finite);

    // Row-major construction from an array, and the product's orientation.
    const float values[9] = {1, 2, 0, 0, 1, 0, 0, 0, 1};
    Matrix3x3f a(values);
    Matrix3x3f b(1, 0, 0, 3, 1, 0, 0, 0, 1);
    EXPECT_EQ(a(0, 1), 2.f);
    // The top-left entry tells the order of multiplication: 1 * 1 + 2 * 3 = 7 for a * b, whereas b
    // * a would have 1 there.
    EXPECT_EQ(a * b, Matrix3x3f(7, 2, 0, 3, 1, 0, 0, 0, 1));
    EXPECT_EQ(transpose(a), Matrix3x3f(1, 0, 0, 2, 1, 0, 0, 0, 1));

    std::mt19937 rng(5);
    for (int n = 0; n < 50; n++) {
        Matrix3x3f m = random_matrix(rng, true);
        Matrix3x3f p = m * inverse(m);
        for (int i = 0; i < 3; i++) {
            for (int j = 0; j < 3; j++) {
                EXPECT_NEAR(p(i, j), i == j ? 1.f : 0.f, 1e-5f) << m;
            }
        }
    }
}

TEST(MatrixOps, XformPt) {
    EXPECT_EQ(xform_pt(Matrix3x3f::identity(), Vector2f(3, -2)), Vector2f(3, -2));
    Matrix3x3f half = Matrix3x3f::identity();
    // The transformed point is divided by its third coordinate, here 2, so an identity with this
    // one change halves the point.
    half(2, 2) = 2.f;
    EXPECT_EQ(xform_pt(half, Vector2f(3, -2)), Vector2f(1.5f, -1.f));
    Matrix3x3f translate(1, 0, 5, 0, 1, -1, 0, 0, 1);
    EXPECT_EQ(xform_pt(translate, Vector2f(1, 1)), Vector2f(6, 0));
}

TEST(MatrixOps, DXformPtMatchesFiniteDifferences) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-2.f, 2.f);
    const double h = 1e-6;
    for (int n = 0; n < 50; n++) {
        Matrix3x3f m = random_matrix(rng, true);
        Vector2f pt(u(rng), u(rng));
        Vector2f d_out(u(rng), u(rng));
        // Start from non-zero targets: the adjoint accumulates.
        Matrix3x3f d_m = Matrix3x3f::identity();
        Vector2f d_pt(1, -1);
        d_xform_pt(m, pt, d_out, d_m, d_pt);
        // The scalar whose gradient d_xform_pt yields: the output point weighted by d_out. Matrix
        // and point are parameters so that either can be stepped alone.
        auto loss = [&](const TMatrix3x3<double>& md, const TVector2<double>& pd) {
            return dot(to_double(d_out), xform_pt(md, pd));
        };
        for (int i = 0; i < 3; i++) {
            for (int j = 0; j < 3; j++) {
                TMatrix3x3<double> mp = to_double(m), mm = to_double(m);
                mp(i, j) += h;
                mm(i, j) -= h;
                double fd = (loss(mp, to_double(pt)) - loss(mm, to_double(pt))) / (2 * h);
                // Subtracts the identity that d_m started from, leaving just what the call added.
                EXPECT_NEAR(d_m(i, j) - (i == j ? 1.f : 0.f), fd, 1e-4 * (1 + std::fabs(fd)))
                    << "entry " << i << j << " m = " << m << " pt = " << pt;
            }
        }
        for (int k = 0; k < 2; k++) {
            TVector2<double> pp = to_double(pt), pm = to_double(pt);
            pp[k] += h;
            pm[k] -= h;
            double fd = (loss(to_double(m), pp) - loss(to_double(m), pm)) / (2 * h);
            EXPECT_NEAR(d_pt[k] - (k == 0 ? 1.f : -1.f), fd, 1e-4 * (1 + std::fabs(fd))) << "m = " << m;
        }
    }
}

TEST(MatrixOps, XformNormalStaysPerpendicularToTransformedTangent) {
    std::mt19937 rng(13);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    for (int n = 0; n < 100; n++) {
        Matrix3x3f m = random_matrix(rng, false);
        Vector2f tangent = normalize(Vector2f(u(rng), u(rng)));
        Vector2f normal(-tangent.y, tangent.x);
        // A tangent is a direction, so only the upper-left 2x2 part applies and the translation is
        // left out.
        Vector2f mapped_tangent(m(0, 0) * tangent.x + m(0, 1) * tangent.y, m(1, 0) * tangent.x + m(1, 1) * tangent.y);
        // xform_normal takes the inverse matrix, not the forward one. Mapping the normal like a
        // tangent would lose the right angle under shear or uneven scaling.
        Vector2f mapped_normal = xform_normal(inverse(m), normal);
        EXPECT_NEAR(length(mapped_normal), 1.f, 1e-6f);
        EXPECT_NEAR(dot(mapped_normal, mapped_tangent), 0.f, 1e-5f) << m;
        // Same side as before: a positive determinant keeps the orientation.
        if (m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0) > 0) {
            EXPECT_GT(det(mapped_tangent, mapped_normal), 0.f);
        }
    }
}

TEST(Box, EmptyMergeInside) {
    // An empty box has its minimum at +infinity, so a merge by minimum simply takes the other
    // operand's value and no special case is needed.
    AABB empty;
    EXPECT_EQ(empty.p_min, Vector2f(infinity<float>(), infinity<float>()));
    EXPECT_FALSE(inside(empty, Vector2f(0, 0)));
    AABB point = merge(AABB(), Vector2f(1, 2));
    EXPECT_EQ(point.p_min, Vector2f(1, 2));
    EXPECT_EQ(point.p_max, Vector2f(1, 2));
    AABB still_empty = merge(AABB(), AABB());
    EXPECT_EQ(still_empty.p_min, empty.p_min);
    EXPECT_EQ(still_empty.p_max, empty.p_max);
    AABB box = merge(point, AABB(Vector2f(-1, 0), Vector2f(0, 5)));
    EXPECT_EQ(box.p_min, Vector2f(-1, 0));
    EXPECT_EQ(box.p_max, Vector2f(1, 5));

    // The radius widens the box separately on each axis. (1.9, 5.9) is 0.9 past the corner (1, 5)
    // on both axes, so it passes with radius 1 although its straight-line distance is about 1.27.
    struct Case {
        Vector2f p;
        bool inside0, inside_r1;
    };
    const Case cases[] = {
        {{-1, 0}, true, true},    // corner, inclusive
        {{1, 2.5f}, true, true},  // edge
        {{1.5f, 2}, false, true},
        {{1.9f, 5.9f}, false, true},  // diagonal beyond the corner: a square test
        {{2.1f, 2}, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(inside(box, c.p), c.inside0) << c.p;
        EXPECT_EQ(inside(box, c.p, 0.f), c.inside0) << c.p;
        EXPECT_EQ(inside(box, c.p, 1.f), c.inside_r1) << c.p;
        EXPECT_EQ(within_distance(box, c.p, 1.f), c.inside_r1) << c.p;
    }
}

TEST(Box, TransformBoundsTheMappedCorners) {
    AABB box(Vector2f(0, 0), Vector2f(2, 1));
    Matrix3x3f rot90(0, -1, 10, 1, 0, 0, 0, 0, 1);  // rotate then translate x by 10
    // The map sends (x, y) to (10 - y, x), so the corner (0, 0) goes to (10, 0) and (2, 1) to (9,
    // 2). The minimum corner doesn't stay the minimum, so bounds have to be taken again after
    // mapping.
    AABB r = transform(rot90, box);
    EXPECT_EQ(r.p_min, Vector2f(9, 0));
    EXPECT_EQ(r.p_max, Vector2f(10, 2));
}

Vector2f quadratic_at(const Vector2f& b0, const Vector2f& b1, const Vector2f& b2, float t) {
    return (1 - t) * (1 - t) * b0 + 2 * (1 - t) * t * b1 + t * t * b2;
}

TEST(QuadraticClosestPointApprox, CloseToDenseSamplingNearTheCurve) {
    const Vector2f b0(0, 0), b1(1, 2), b2(3, 0);
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> ut(0.05f, 0.95f), uoff(-0.05f, 0.05f);
    for (int n = 0; n < 100; n++) {
        // Staying off both ends, with offsets of at most 0.05 per axis, keeps the closest point in
        // the interior of the curve.
        float t_true = ut(rng);
        Vector2f on = quadratic_at(b0, b1, b2, t_true);
        Vector2f pt = on + Vector2f(uoff(rng), uoff(rng));
        float best_d = infinity<float>();
        float best_t = 0;
        for (int k = 0; k <= 20000; k++) {
            float s = k / 20000.f;
            float dist = distance(quadratic_at(b0, b1, b2, s), pt);
            if (dist < best_d) {
                best_d = dist;
                best_t = s;
            }
        }
        // Starts outside [0, 1], so a call that left t unwritten would fail the check below.
        float t = -1;
        Vector2f q = quadratic_closest_pt_approx(b0, b1, b2, pt, &t);
        EXPECT_NEAR(t, best_t, 0.02f) << "pt = " << pt;
        // One-sided, because the result is approximate: it may be up to 1e-3 farther away than the
        // best of the 20001 samples.
        EXPECT_LT(distance(q, pt), best_d + 1e-3f) << "pt = " << pt;
        EXPECT_LT(distance(q, quadratic_at(b0, b1, b2, t)), 1e-5f);  // the result lies on the curve at t
    }
    // Points on the curve are recovered.
    float t = -1;
    Vector2f q = quadratic_closest_pt_approx(b0, b1, b2, quadratic_at(b0, b1, b2, 0.3f), &t);
    EXPECT_NEAR(t, 0.3f, 1e-5f);
    EXPECT_LT(distance(q, quadratic_at(b0, b1, b2, 0.3f)), 1e-5f);
    // Beyond an end the clamp returns the end point exactly.
    EXPECT_EQ(quadratic_closest_pt_approx(b0, b1, b2, Vector2f(-2, -1), &t), b0);
    EXPECT_EQ(t, 0.f);
    EXPECT_EQ(quadratic_closest_pt_approx(b0, b1, b2, Vector2f(5, -1), &t), b2);
    EXPECT_EQ(t, 1.f);
}

// Control points and query all have y = 0, so every cross product of their differences vanishes.
// Both the point and t come back as NaN, which callers with straight segments must expect.
TEST(QuadraticClosestPointApprox, CollinearQueryOnTheLineIsNaN) {
    float t = 0;
    Vector2f q = quadratic_closest_pt_approx(Vector2f(0, 0), Vector2f(1, 0), Vector2f(2, 0), Vector2f(1, 0), &t);
    EXPECT_TRUE(std::isnan(q.x) && std::isnan(q.y));
    EXPECT_TRUE(std::isnan(t));
}

TEST(Printing, ValueTypesPrintThemselves) {
    std::ostringstream os;
    os << Vector2f(1, 2) << " " << Vector4f(1, 2, 3, 4) << " " << AABB(Vector2f(0, 0), Vector2f(1, 1)) << " "
       << Matrix3x3f::identity();
    // Whole-number floats print without a decimal point under default stream formatting, and the
    // matrix prints row by row.
    EXPECT_EQ(os.str(), "(1, 2) (1, 2, 3, 4) AABB((0, 0), (1, 1)) [[1, 0, 0], [0, 1, 0], [0, 0, 1]]");
}

}  // namespace
