#pragma once
// Closed-form real roots of quadratics and cubics, and the searches for the stationary
// points of the squared distance from a point to a quadratic Bézier (a cubic in t,
// solved in closed form) and to a cubic Bézier (a quintic in t, bracketed).
//
// Nothing here fails or checks its inputs. Degenerate input shows up as infinite or
// NaN roots, and every caller filters roots with 0 <= t <= 1, which is false for NaN.
//
// Precision: both solvers are templates used with float and double. The float
// instance keeps the polynomial arithmetic in float but evaluates sqrt, acos, cos
// and pow through the double library functions on the widened float values, and
// rounds their results back to float at the points marked below. Those rounding
// points are part of the behaviour: they change the last bits of the roots.
#include <cmath>

#include "core/vector.h"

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

// Stationary points of |p(t) - pt|^2 on the quadratic Bézier p0, p1, p2: with
// a = p0 - 2 p1 + p2 and b = p1 - p0, (p(t) - pt) . p'(t) / 2 is the cubic
// |a|^2 t^3 + 3 (a.b) t^2 + (2 |b|^2 + a.(p0 - pt)) t + (p0 - pt).b, solved in float.
// `action(float t)` is called with each root in [0, 1], in the solver's order, and
// returns true to stop; find_quadratic_roots returns true when the action stopped.
template <typename Action>
inline bool find_quadratic_roots(const Vector2f& p0, const Vector2f& p1, const Vector2f& p2, const Vector2f& pt,
                                 Action&& action) {
    const Vector2f a = p0 - 2.f * p1 + p2;
    const Vector2f b = p1 - p0;
    const float A = dot(a, a);
    const float B = 3.f * dot(a, b);
    const float C = 2.f * dot(b, b) + dot(a, p0 - pt);
    const float D = dot(p0 - pt, b);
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
// the quintic A t^5 + B t^4 + C t^3 + D t^2 + E t + F. Dividing the monic quintic f
// by f' leaves a linear quotient and a cubic remainder; the roots of both cut
// [0, 1] into at most five intervals. Every interval whose end values differ in
// sign gets one root by Newton iteration safeguarded by bisection (at most 20
// evaluations of f). Several roots inside one interval still give one candidate.
//
// `action(float t)` is called with each candidate in increasing interval order. It
// returns true to stop the whole walk (the stroke-coverage test is done as soon as
// one candidate is close enough) and false to continue (the closest-point query
// compares every candidate). find_quintic_roots returns true when the action
// stopped the walk.
//
// A = 0 (a cubic whose cubic coefficient vanishes, e.g. an exact degree-elevated
// quadratic) is not guarded: the coefficients become non-finite and the candidates
// meaningless; the callers also test the segment ends.
template <typename Action>
inline bool find_quintic_roots(const Vector2f& p0, const Vector2f& p1, const Vector2f& p2, const Vector2f& p3,
                               const Vector2f& pt, Action&& action) {
    Vector2f a = -p0 + 3 * p1 - 3 * p2 + p3;
    Vector2f b = 3 * p0 - 6 * p1 + 3 * p2;
    Vector2f c = -3 * p0 + 3 * p1;
    Vector2f d = p0 - pt;
    // Dot products and integer scalings in float, then widened.
    double A = double(3 * dot(a, a));
    double B = double(5 * dot(a, b));
    double C = double(4 * dot(a, c) + 2 * dot(b, b));
    double D = double(3 * (dot(b, c) + dot(a, d)));
    double E = double(2 * dot(b, d) + dot(c, c));
    double F = double(dot(c, d));
    B /= A;
    C /= A;
    D /= A;
    E /= A;
    F /= A;
    auto eval_polynomial = [&](float t_) {
        double t = t_;
        return t * t * t * t * t + B * t * t * t * t + C * t * t * t + D * t * t + E * t + F;
    };
    auto eval_polynomial_deriv = [&](float t_) {
        double t = t_;
        return 5 * t * t * t * t + 4 * B * t * t * t + 3 * C * t * t + 2 * D * t + E;
    };

    // f = f' (t/5 + B/25) + remainder; the remainder's factors are float constants.
    double p1A = double(0.4f) * C - double(0.16f) * B * B;
    double p1B = double(0.6f) * D - double(0.12f) * B * C;
    double p1C = double(0.8f) * E - double(0.08f) * B * D;
    double p1D = F - B * E / 25;
    double q_root = -B / 5;
    double p_roots[3];
    int num_p_roots = solve_cubic(p1A, p1B, p1C, p1D, p_roots);

    float intervals[4];
    int num_intervals = 0;
    if (q_root >= 0 && q_root <= 1) {
        intervals[num_intervals++] = float(q_root);
    }
    for (int j = 0; j < num_p_roots; j++) {
        intervals[num_intervals++] = float(p_roots[j]);
    }
    // At most four entries: bubble sort (a NaN entry compares false and stays put).
    for (int pass = 0; pass + 1 < num_intervals; pass++) {
        for (int j = 0; j + 1 < num_intervals - pass; j++) {
            if (intervals[j] > intervals[j + 1]) {
                swap_(intervals[j], intervals[j + 1]);
            }
        }
    }

    float lower_bound = 0.f;
    for (int j = 0; j < num_intervals + 1; j++) {
        if (j < num_intervals && intervals[j] < 0.f) {
            continue;
        }
        // min() lets a NaN boundary become 1.
        float upper_bound = j < num_intervals ? min(intervals[j], 1.f) : 1.f;
        double lb_eval = eval_polynomial(lower_bound);
        double ub_eval = eval_polynomial(upper_bound);
        if (lb_eval * ub_eval > 0) {
            // No sign change: no root to bracket; keep lower_bound.
            continue;
        }
        // Orient the bracket so that f(lb) <= 0 <= f(ub). When the ends had to be
        // exchanged lb > ub and the Newton acceptance test below never holds, so
        // the interval is bisected throughout.
        float lb = lower_bound;
        float ub = upper_bound;
        if (lb_eval > ub_eval) {
            swap_(lb, ub);
        }
        float t = 0.5f * (lb + ub);
        for (int it = 0; it < 20; it++) {
            if (!(t >= lb && t <= ub)) {
                t = 0.5f * (lb + ub);
            }
            double value = eval_polynomial(t);
            if (std::fabs(value) < double(1e-5f) || it == 19) {
                break;
            }
            if (value > 0) {
                ub = t;
            } else {
                lb = t;
            }
            t = float(double(t) - value / eval_polynomial_deriv(t));
        }
        if (action(t)) {
            return true;
        }
        if (upper_bound >= 1.f) {
            break;
        }
        lower_bound = upper_bound;
    }
    return false;
}
