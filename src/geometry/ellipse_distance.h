#pragma once
// Exact closest point on an axis-aligned ellipse, and its derivative.
//
// Stroke coverage, distances and the prefiltered coverage all need the distance from
// a point to an ellipse outline. There is no closed form, so the closest point is found
// by a one-dimensional root search, in double precision throughout:
//
//  * By symmetry the query is folded into the first quadrant (|x|, |y|) and the axes are
//    ordered so that e0 >= e1; the answer is unfolded at the end.
//  * For a point off both axes the closest point is X = (e0² y0 / (t + e0²),
//    e1² y1 / (t + e1²)) for the unique root t > -e1² of
//        (e0 y0 / (t + e0²))² + (e1 y1 / (t + e1²))² - 1 = 0.
//    In the scaled form s = t / e1², z = y / e, r0 = (e0 / e1)² the function
//        G(s) = (r0 z0 / (s + r0))² + (z1 / (s + 1))² - 1
//    is strictly decreasing and convex on s > -1 and its root lies in
//    [z1 - 1, 0] for points inside and in [0, |(r0 z0, z1)| - 1] for points outside.
//    A Newton iteration kept inside that bracket (bisecting whenever a step leaves it)
//    finds it; the bracket makes thin ellipses (where G is extremely steep near s = -1)
//    and nearly circular ones equally safe.
//  * A point on the minor axis (y0 = 0) projects onto the co-vertex (0, e1).
//  * A point on the major axis (y1 = 0, or within 1e-8 e1 of it) inside the evolute (e0 y0 < e0² - e1²) has two
//    symmetric closest points off the axis; we report the one with y >= 0. Otherwise the
//    vertex (e0, 0) is closest.
//  * A zero semi-axis degenerates the ellipse to a segment, a point to a point.
//
// The derivative differentiates the parametric form X(θ) = c + (a cos θ, b sin θ) at the
// closest parameter θ*, which satisfies the stationarity condition
//        g(θ) = (X(θ) − p) · X'(θ) = 0.
// Implicit differentiation gives dθ*/dq = −(∂g/∂q) / g_θ for every parameter q (centre,
// radii, query point), with g_θ = |X'|² + (X − p) · X''. At a true minimum g_θ ≥ 0; it
// vanishes only where the closest point jumps (on the evolute), where we keep the direct
// terms alone.
#include <cmath>

#include "scene/shape.h"
#include "core/vector.h"

struct EllipseClosestPoint {
    // The closest point relative to the centre.
    double x, y;
};

// Root of G(s) for z0, z1 > 0 and r0 >= 1 (see above), in double precision.
inline double ellipse_scaled_root(double r0, double z0, double z1, double g) {
    const double n0 = r0 * z0;
    double lo = z1 - 1.0;  // G(lo) >= 0
    double hi = g < 0.0 ? 0.0 : std::sqrt(n0 * n0 + z1 * z1) - 1.0;  // G(hi) <= 0
    double s = 0.5 * (lo + hi);
    for (int iter = 0; iter < 128; ++iter) {
        const double inv0 = 1.0 / (s + r0);
        const double inv1 = 1.0 / (s + 1.0);
        const double q0 = n0 * inv0;
        const double q1 = z1 * inv1;
        const double value = q0 * q0 + q1 * q1 - 1.0;
        if (value == 0.0) {
            break;
        }
        if (value > 0.0) {
            lo = s;
        } else {
            hi = s;
        }
        const double slope = -2.0 * (q0 * q0 * inv0 + q1 * q1 * inv1);
        double next = s - value / slope;
        if (!(next > lo && next < hi)) {
            next = 0.5 * (lo + hi);
        }
        // s + 1 (>= z1 > 0) is the smallest denominator of the closest point, so the
        // step is measured against it; the quadratic convergence of the final Newton
        // step leaves the root far more accurate than this threshold.
        if (std::fabs(next - s) <= 1e-12 * (s + 1.0) || hi - lo <= 1e-15 * (s + 1.0)) {
            s = next;
            break;
        }
        s = next;
    }
    return s;
}

// Closest point on the ellipse with semi-axes e0 >= e1 >= 0 around the origin to the
// point (y0, y1) with y0, y1 >= 0.
inline EllipseClosestPoint ellipse_closest_point_first_quadrant(double e0, double e1, double y0,
                                                                double y1) {
    if (e1 <= 0.0) {
        // Flat ellipse: the segment from (-e0, 0) to (e0, 0).
        return {y0 < e0 ? y0 : e0, 0.0};
    }
    // A point within 1e-8 e1 of the major axis is taken on it: off it, the bracket of
    // the root starts at z1 - 1, which for z1 below the rounding of 1 is -1, where G has
    // its pole (the distance came out infinite). Moving the point onto the axis changes
    // its distance by at most y1.
    if (y1 > 1e-8 * e1) {
        if (y0 > 0.0) {
            const double z0 = y0 / e0;
            const double z1 = y1 / e1;
            const double g = z0 * z0 + z1 * z1 - 1.0;
            if (g == 0.0) {
                return {y0, y1};
            }
            const double r0 = (e0 / e1) * (e0 / e1);
            const double s = ellipse_scaled_root(r0, z0, z1, g);
            return {r0 * y0 / (s + r0), y1 / (s + 1.0)};
        }
        return {0.0, e1};
    }
    const double numer0 = e0 * y0;
    const double denom0 = e0 * e0 - e1 * e1;
    if (numer0 < denom0) {
        const double xde0 = numer0 / denom0;
        const double rest = 1.0 - xde0 * xde0;
        return {e0 * xde0, e1 * std::sqrt(rest > 0.0 ? rest : 0.0)};
    }
    return {e0, 0.0};
}

// Closest point on the ellipse with semi-axes (a, b) around the origin to the point
// (px, py); both semi-axes are taken by magnitude.
inline EllipseClosestPoint ellipse_closest_point_local(double a, double b, double px, double py) {
    a = std::fabs(a);
    b = std::fabs(b);
    const double y0 = std::fabs(px);
    const double y1 = std::fabs(py);
    EllipseClosestPoint q;
    if (a >= b) {
        q = ellipse_closest_point_first_quadrant(a, b, y0, y1);
    } else {
        const EllipseClosestPoint swapped = ellipse_closest_point_first_quadrant(b, a, y1, y0);
        q = {swapped.y, swapped.x};
    }
    // Unfold; points on an axis keep the positive side.
    if (px < 0.0) {
        q.x = -q.x;
    }
    if (py < 0.0) {
        q.y = -q.y;
    }
    return q;
}

// Closest point on the outline of `ellipse` to `pt` (shape space).
inline Vector2f ellipse_closest_point(const Ellipse& ellipse, const Vector2f& pt) {
    const EllipseClosestPoint q = ellipse_closest_point_local(
        ellipse.radius.x, ellipse.radius.y, double(pt.x) - double(ellipse.center.x),
        double(pt.y) - double(ellipse.center.y));
    return Vector2f{float(double(ellipse.center.x) + q.x), float(double(ellipse.center.y) + q.y)};
}

// Unsigned distance from `pt` to the outline of `ellipse`, in double precision.
inline double ellipse_outline_distance(const Ellipse& ellipse, const Vector2f& pt) {
    const double px = double(pt.x) - double(ellipse.center.x);
    const double py = double(pt.y) - double(ellipse.center.y);
    const EllipseClosestPoint q =
        ellipse_closest_point_local(ellipse.radius.x, ellipse.radius.y, px, py);
    return std::hypot(px - q.x, py - q.y);
}

// Adjoint of the closest point: given the derivative d_closest_pt of a loss with respect
// to ellipse_closest_point(ellipse, pt), add the derivatives with respect to the centre
// and the radii to *d_center, *d_radius and with respect to the query point to *d_pt.
// Local accumulators only; the caller decides how the results reach shared memory.
inline void d_ellipse_closest_point(const Ellipse& ellipse, const Vector2f& pt,
                                    const Vector2f& d_closest_pt, Vector2f& d_center,
                                    Vector2f& d_radius, Vector2f& d_pt) {
    const double a = ellipse.radius.x;
    const double b = ellipse.radius.y;
    const double px = double(pt.x) - double(ellipse.center.x);
    const double py = double(pt.y) - double(ellipse.center.y);
    const EllipseClosestPoint q = ellipse_closest_point_local(a, b, px, py);
    const double dx = d_closest_pt.x;
    const double dy = d_closest_pt.y;

    // The centre moves the whole outline.
    double d_cx = dx, d_cy = dy;
    double d_a = 0.0, d_b = 0.0, d_px = 0.0, d_py = 0.0;

    if (a != 0.0 && b != 0.0) {
        // Parameter of the closest point; renormalised to absorb the rounding of q.
        double cs = q.x / a;
        double sn = q.y / b;
        const double norm = std::hypot(cs, sn);
        if (norm > 0.0) {
            cs /= norm;
            sn /= norm;
        }
        d_a += dx * cs;
        d_b += dy * sn;

        const double tx = -a * sn, ty = b * cs;  // X'(θ)
        const double ux = a * cs - px, uy = b * sn - py;  // X(θ) − p
        const double g_theta = tx * tx + ty * ty - (ux * a * cs + uy * b * sn);
        const double scale = a * a > b * b ? a * a : b * b;
        if (g_theta > 1e-9 * scale) {
            const double d_theta = dx * tx + dy * ty;
            const double k = d_theta / g_theta;
            // dθ/dc = −X'/g_θ, dθ/dp = X'/g_θ, dθ/da = sinθ (u.x + a cosθ)/g_θ,
            // dθ/db = −cosθ (u.y + b sinθ)/g_θ.
            d_cx -= k * tx;
            d_cy -= k * ty;
            d_px += k * tx;
            d_py += k * ty;
            d_a += k * sn * (ux + a * cs);
            d_b -= k * cs * (uy + b * sn);
        }
    } else {
        // Degenerate outline: a segment along the surviving axis (or a point). Inside the
        // segment's span the closest point follows the query point; beyond it, it sits at
        // the segment's end, which moves with that radius.
        if (a != 0.0) {
            if (std::fabs(px) < std::fabs(a)) {
                d_px += dx;
                d_cx -= dx;
            } else {
                d_a += dx * (q.x / a);
            }
        }
        if (b != 0.0) {
            if (std::fabs(py) < std::fabs(b)) {
                d_py += dy;
                d_cy -= dy;
            } else {
                d_b += dy * (q.y / b);
            }
        }
    }
    d_center.x += float(d_cx);
    d_center.y += float(d_cy);
    d_radius.x += float(d_a);
    d_radius.y += float(d_b);
    d_pt.x += float(d_px);
    d_pt.y += float(d_py);
}
