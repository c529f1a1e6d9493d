#pragma once
// Closed-form real roots of quadratics and cubics, and the searches for the stationary
// points of the squared distance from a point to a quadratic Bézier (a cubic in t,
// solved in closed form) and to a cubic Bézier (a quintic in t, every root bracketed).
//
// Nothing here fails or checks its inputs. In the closed-form solvers degenerate input
// shows up as infinite or NaN roots, and every caller filters roots with 0 <= t <= 1,
// which is false for NaN. The distance searches do not rely on that: the quadratic's
// switches to the bracketed search of unit_interval_roots, which needs no leading
// coefficient, when its cubic loses its leading term, and the cubic's always uses it.
//
// Precision: both solvers are templates used with float and double. The float
// instance keeps the polynomial arithmetic in float but evaluates sqrt, acos, cos
// and pow through the double library functions on the widened float values, and
// rounds their results back to float at the points marked below. Those rounding
// points are part of the behaviour: they change the last bits of the roots.
#include <cmath>
#include <initializer_list>

#include "core/vector.h"

// Relative size of a quadratic's distance polynomial's leading coefficient (against the
// largest other coefficient) below which its closed-form solution is replaced by the
// bracketed search of unit_interval_roots; see find_quadratic_roots for how it was chosen.
constexpr double quadratic_degree_drop_threshold = 1e-3;

// Real roots of a t^2 + b t + c = 0 in the cancellation-free form:
// q = -(b + sign(b) sqrt(b^2 - 4ac)) / 2, roots q / a and c / q. Returns false
// (and writes nothing) when the discriminant is negative; otherwise *t0 <= *t1.
// There is deliberately no a == 0 branch: q / a is then +-inf and c / q = -c / b is
// the linear root, so after ordering one root is the linear one and the other
// infinite, which the callers' range tests discard.
template <typename T>
inline bool solve_quadratic(T a, T b, T c, T* t0, T* t1) {
    T discrim = b * b - 4 * a * c;
    if (discrim < 0) {
        return false;
    }
    T root_discrim = T(std::sqrt(double(discrim)));
    T q;
    if (b < 0) {
        q = T(-0.5) * (b - root_discrim);
    } else {
        q = T(-0.5) * (b + root_discrim);
    }
    *t0 = q / a;
    *t1 = c / q;
    if (*t0 > *t1) {
        swap_(*t0, *t1);
    }
    return true;
}

// Real roots of a t^3 + b t^2 + c t + d = 0 by the trigonometric / Cardano method.
// Returns the number of roots written to t[0..n-1]. Three roots come in the order
// of the angles theta/3, (theta + 2 pi)/3, (theta - 2 pi)/3, not sorted. A leading
// coefficient below 1e-6 (the float constant, also in the double instance) falls
// back to the quadratic, which yields 2 or 0 roots.
template <typename T>
inline int solve_cubic(T a, T b, T c, T d, T t[3]) {
    if (std::fabs(a) < T(1e-6f)) {
        if (solve_quadratic(b, c, d, &t[0], &t[1])) {
            return 2;
        } else {
            return 0;
        }
    }
    b /= a;
    c /= a;
    d /= a;
    T Q = (b * b - 3 * c) / 9;
    T R = (2 * b * b * b - 9 * b * c + 27 * d) / 54;
    if (R * R < Q * Q * Q) {
        // 2 pi in the element type: 6.2831855f in the float instance.
        const T two_pi = T(6.283185307179586);
        // theta in double, stored in T; the thirds in T; each root in double,
        // rounded to T.
        T theta = T(std::acos(double(R) / std::sqrt(double(Q * Q * Q))));
        t[0] = T(-2 * std::sqrt(double(Q)) * std::cos(double(theta / 3)) - double(b / 3));
        t[1] = T(-2 * std::sqrt(double(Q)) * std::cos(double((theta + two_pi) / 3)) - double(b / 3));
        t[2] = T(-2 * std::sqrt(double(Q)) * std::cos(double((theta - two_pi) / 3)) - double(b / 3));
        return 3;
    } else {
        // R*R - Q^3 >= 0 here and the pow base is non-negative: sqrt(...) + R for
        // R > 0, sqrt(...) - R otherwise. The exponent 1/3 is rounded to T
        // (0.3333333432674408 in the float instance).
        const double one_third = double(T(1) / T(3));
        double disc = std::sqrt(double(R * R - Q * Q * Q));
        T A;
        if (R > 0) {
            A = T(-std::pow(disc + double(R), one_third));
        } else {
            A = T(std::pow(disc - double(R), one_third));
        }
        T B = std::fabs(A) > T(1e-6f) ? Q / A : T(0);
        t[0] = (A + B) - b / 3;
        return 1;
    }
}

// Value of c[0] + c[1] t + ... + c[N] t^N (Horner, double).
template <int N>
inline double eval_polynomial(const double (&c)[N + 1], double t) {
    double v = c[N];
    for (int k = N - 1; k >= 0; k--) {
        v = v * t + c[k];
    }
    return v;
}

// The one root in [lo, hi] of a polynomial that is monotone there and whose end values
// differ in sign (f_lo is its value at lo): Newton steps, replaced by bisection whenever
// they leave the shrinking bracket.
template <int N>
inline double bracketed_root(const double (&c)[N + 1], const double (&dc)[N], double lo, double hi,
                             double f_lo) {
    const bool rising = f_lo < 0;
    double t = 0.5 * (lo + hi);
    for (int it = 0; it < 100; it++) {
        const double f = eval_polynomial<N>(c, t);
        if (f == 0) {
            break;
        }
        if ((f < 0) == rising) {
            lo = t;
        } else {
            hi = t;
        }
        double next = t - f / eval_polynomial<N - 1>(dc, t);
        if (!(next > lo && next < hi)) {
            next = 0.5 * (lo + hi);  // also when the Newton step is not a number
        }
        const bool converged = std::fabs(next - t) <= 1e-14 || hi - lo <= 1e-14;
        t = next;
        if (converged) {
            break;
        }
    }
    return t;
}

// Real roots in [0, 1], ascending, of c[0] + c[1] t + ... + c[N] t^N, with no
// assumption on the leading coefficients: any of them may vanish or be tiny against
// the others. Never divides by the leading coefficient: the roots of the derivative
// (found the same way) cut [0, 1] into intervals on which the polynomial is monotone,
// and every interval whose end values differ in sign holds exactly one root. A root
// of even multiplicity that is not also an interval end is not reported (for the
// distance polynomials below it is no extremum). Returns the number of roots written,
// at most N + 1 (only an identically zero polynomial, whose every t is a root, goes
// beyond N: it reports the ends 0 and 1, some of them twice).
template <int N>
inline int unit_interval_roots(const double (&c)[N + 1], double roots[N + 1]) {
    if constexpr (N == 0) {
        (void)c;
        (void)roots;
        return 0;
    } else {
        double dc[N];
        for (int k = 0; k < N; k++) {
            dc[k] = double(k + 1) * c[k + 1];
        }
        double ends[N + 2];
        const int num_stationary = unit_interval_roots<N - 1>(dc, ends + 1);
        ends[0] = 0;
        ends[num_stationary + 1] = 1;
        int num_roots = 0;
        double lo = 0;
        double f_lo = eval_polynomial<N>(c, lo);
        for (int i = 1; i <= num_stationary + 1; i++) {
            const double hi = ends[i];
            const double f_hi = eval_polynomial<N>(c, hi);
            if (f_lo == 0) {
                roots[num_roots++] = lo;
            } else if ((f_lo < 0) != (f_hi < 0) && f_hi != 0) {
                roots[num_roots++] = bracketed_root<N>(c, dc, lo, hi, f_lo);
            }
            lo = hi;
            f_lo = f_hi;
        }
        if (f_lo == 0 && num_roots <= N) {
            roots[num_roots++] = 1;
        }
        return num_roots;
    }
}

// Is the leading coefficient `lead` of a polynomial on [0, 1] negligible against the
// largest of the others? Then the closed-form solvers, which divide by it, are no
// longer reliable and the roots come from unit_interval_roots instead. Also true when
// `lead` is not a number.
inline bool leading_coefficient_negligible(double lead, std::initializer_list<double> others,
                                           double relative) {
    double scale = 0;
    for (double c : others) {
        scale = std::fmax(scale, std::fabs(c));
    }
    return !(std::fabs(lead) > relative * scale);
}

// Calls action(float t) with each root of the distance polynomial c in [0, 1], in
// increasing order, until it returns true; returns whether it did.
template <int N, typename Action>
inline bool for_each_unit_interval_root(const double (&c)[N + 1], Action&& action) {
    double roots[N + 1];
    const int num_roots = unit_interval_roots<N>(c, roots);
    for (int j = 0; j < num_roots; j++) {
        if (action(float(roots[j]))) {
            return true;
        }
    }
    return false;
}

// Stationary points of |p(t) - pt|^2 on the quadratic Bézier p0, p1, p2: with
// a = p0 - 2 p1 + p2 and b = p1 - p0, (p(t) - pt) . p'(t) / 2 is the cubic
// |a|^2 t^3 + 3 (a.b) t^2 + (2 |b|^2 + a.(p0 - pt)) t + (p0 - pt).b, solved in float.
// `action(float t)` is called with each root in [0, 1], in the solver's order, and
// returns true to stop; find_quadratic_roots returns true when the action stopped.
//
// The cubic's leading coefficient |a|^2 vanishes when p1 is the midpoint of the chord
// (a straight segment traversed uniformly), and when it is small against the others the
// float closed form loses its roots: on segments of about 100 units, distances off by
// up to a unit for |a|^2 around 1e-9 of the largest other coefficient, 1e-2 around 1e-7,
// but within 1e-6 above 1e-4. Below 1e-3 the cubic is solved in double by
// unit_interval_roots instead, so the two sides of the threshold agree to about 1e-7.
template <typename Action>
inline bool find_quadratic_roots(const Vector2f& p0, const Vector2f& p1, const Vector2f& p2, const Vector2f& pt,
                                 Action&& action) {
    const Vector2f a = p0 - 2.f * p1 + p2;
    const Vector2f b = p1 - p0;
    const float A = dot(a, a);
    const float B = 3.f * dot(a, b);
    const float C = 2.f * dot(b, b) + dot(a, p0 - pt);
    const float D = dot(p0 - pt, b);
    if (leading_coefficient_negligible(A, {B, C, D}, quadratic_degree_drop_threshold)) {
        const TVector2<double> ad(a), bd(b), dd(TVector2<double>(p0) - TVector2<double>(pt));
        const double c[4] = {dot(dd, bd), 2 * dot(bd, bd) + dot(ad, dd), 3 * dot(ad, bd), dot(ad, ad)};
        return for_each_unit_interval_root<3>(c, action);
    }
    float ts[3];
    const int num_sol = solve_cubic(A, B, C, D, ts);
    for (int j = 0; j < num_sol; j++) {
        const float t = ts[j];
        if (!(t >= 0.f && t <= 1.f)) {
            continue;
        }
        if (action(t)) {
            return true;
        }
    }
    return false;
}

// Stationary points of |p(t) - pt|^2 on the cubic Bézier p0..p3, t in [0, 1].
//
// With p(t) = a t^3 + b t^2 + c t + p0 and d = p0 - pt, (p(t) - pt) . p'(t) = 0 is
// the quintic 3|a|^2 t^5 + 5 (a.b) t^4 + (4 a.c + 2 |b|^2) t^3 + 3 (b.c + a.d) t^2 +
// (2 b.d + |c|^2) t + c.d, in double from the widened control points. Its roots come from
// unit_interval_roots: the stationary points of each derivative cut [0, 1] into pieces on
// which the next is monotone, so every root is bracketed alone, in increasing order.
//
// (Cutting [0, 1] instead at the roots of the remainder of f divided by f', and taking
// one root of every piece whose ends differ in sign, is not a root isolation: a piece
// may hold three roots, or two without a sign change. On random cubics it missed the
// closest point for about 1 query in 6 000, by up to two units on curves of fifty, and
// on curves like the loop of the unit test below it found a maximum of the distance
// where the minimum lay beside it.)
//
// `action(float t)` is called with each root in increasing order. It returns true to
// stop the whole walk (the stroke-coverage test is done as soon as one candidate is close
// enough) and false to continue (the closest-point query compares every candidate).
// find_quintic_roots returns true when the action stopped the walk. A vanishing leading
// coefficient (straight cubics with control points at the thirds, exactly degree-raised
// quadratics) needs no special case: the search does not divide by it.
template <typename Action>
inline bool find_quintic_roots(const Vector2f& p0, const Vector2f& p1, const Vector2f& p2, const Vector2f& p3,
                               const Vector2f& pt, Action&& action) {
    const TVector2<double> q0(p0), q1(p1), q2(p2), q3(p3);
    const TVector2<double> a = -q0 + 3.0 * q1 - 3.0 * q2 + q3;
    const TVector2<double> b = 3.0 * q0 - 6.0 * q1 + 3.0 * q2;
    const TVector2<double> c = -3.0 * q0 + 3.0 * q1;
    const TVector2<double> d = q0 - TVector2<double>(pt);
    const double coefficients[6] = {dot(c, d),
                                    2 * dot(b, d) + dot(c, c),
                                    3 * (dot(b, c) + dot(a, d)),
                                    4 * dot(a, c) + 2 * dot(b, b),
                                    5 * dot(a, b),
                                    3 * dot(a, a)};
    return for_each_unit_interval_root<5>(coefficients, action);
}
