#pragma once
// Derivatives of the distance from a sample point to its closest outline point.
//
// d_compute_distance chains d|pt − closest| through the group transform into
// d_closest_point, the adjoint of each shape's closest-point construction. Where the
// closest point lies at a stationary point of the distance inside a curve, its parameter
// t is a root of the stationarity polynomial P(t) = (q(t) − pt) · q'(t) (up to a constant
// factor), and moves with every input x by dt/dx = −(∂P/∂x) / P'(t) (implicit function
// theorem); those terms are added when P'(t) is safely away from zero. All local
// accumulators start at zero and only the final sums reach the shared derivative records,
// through atomic_add.
//
// Non-finite intermediate values (a non-finite incoming derivative, a degenerate
// transform) do not abort the process: the sample is skipped and the render status is
// flagged, so that render() reports it once the pass is over.
#include <cmath>

#include "core/invariant.h"
#include "core/atomic.h"
#include "geometry/compute_distance.h"
#include "geometry/ellipse_distance.h"
#include "core/matrix.h"
#include "engine/render_status.h"
#include "scene/shape.h"
#include "core/vector.h"

inline void flag_non_finite() { render_status().non_finite.store(true, std::memory_order_relaxed); }

// closest = center + radius * n with n = normalize(pt − center), or n = (1, 0) when the
// point sits on the centre (closest_point's convention, where n is constant).
inline void d_closest_point(const Circle& circle, const Vector2f& pt, const Vector2f& d_closest_pt,
                            Circle& d_circle, Vector2f& d_pt) {
    const Vector2f v = pt - circle.center;
    Vector2f d_center = d_closest_pt;
    Vector2f n{1.f, 0.f};
    if (v.x != 0.f || v.y != 0.f) {
        n = normalize(v);
        const Vector2f d_v = d_normalize(v, circle.radius * d_closest_pt);
        d_center -= d_v;
        d_pt += d_v;
    }
    atomic_add(d_circle.center, d_center);
    atomic_add(d_circle.radius, dot(d_closest_pt, n));
}

inline void d_closest_point(const Ellipse& ellipse, const Vector2f& pt, const Vector2f& d_closest_pt,
                            Ellipse& d_ellipse, Vector2f& d_pt) {
    Vector2f d_center{0.f, 0.f};
    Vector2f d_radius{0.f, 0.f};
    d_ellipse_closest_point(ellipse, pt, d_closest_pt, d_center, d_radius, d_pt);
    atomic_add(d_ellipse.radius, d_radius);
    atomic_add(d_ellipse.center, d_center);
}

// Adjoint of the closest point on the segment p0 -> p1, including the motion of the
// foot point's parameter t = dot(pt − p0, p1 − p0) / |p1 − p0|². The branches and the
// parameter are those of segment_closest_point (in double, for the same reason); a
// zero-length segment reported p0, which moves with p0.
inline void d_segment_closest_point(const Vector2f& p0, const Vector2f& p1, const Vector2f& pt,
                                    const Vector2f& d_closest_pt, Vector2f& d_p0, Vector2f& d_p1,
                                    Vector2f& d_pt) {
    const double t = segment_foot_parameter(p0, p1, pt);
    if (t < 0.0 || p0 == p1) {
        d_p0 += d_closest_pt;
        return;
    }
    if (t > 1.0) {
        d_p1 += d_closest_pt;
        return;
    }
    const double ex = double(p1.x) - double(p0.x), ey = double(p1.y) - double(p0.y);
    const double vx = double(pt.x) - double(p0.x), vy = double(pt.y) - double(p0.y);
    const double den = ex * ex + ey * ey;
    const double d_t = double(d_closest_pt.x) * ex + double(d_closest_pt.y) * ey;
    const double d_num = d_t / den;
    const double d_den = -d_t * t / den;
    // closest = p0 + t (p1 - p0): the direct terms, then those through t's numerator
    // dot(pt - p0, p1 - p0) and its denominator |p1 - p0|^2.
    d_p0 += float(1.0 - t) * d_closest_pt;
    d_p1 += float(t) * d_closest_pt;
    d_pt += Vector2f(float(d_num * ex), float(d_num * ey));
    d_p1 += Vector2f(float(d_num * vx + 2.0 * d_den * ex), float(d_num * vy + 2.0 * d_den * ey));
    d_p0 += Vector2f(float(-d_num * (ex + vx) - 2.0 * d_den * ex), float(-d_num * (ey + vy) - 2.0 * d_den * ey));
}

inline void d_closest_point(const Rect& rect, const Vector2f& pt, const Vector2f& d_closest_pt,
                            Rect& d_rect, Vector2f& d_pt) {
    // The edge the forward query chose, ties included.
    const RectEdges edges = rect_edges(rect);
    Vector2f closest{0.f, 0.f};
    const int nearest = nearest_rect_edge(edges, pt, &closest);
    Vector2f d_p0{0.f, 0.f};
    Vector2f d_p1{0.f, 0.f};
    d_segment_closest_point(edges.edge[nearest][0], edges.edge[nearest][1], pt, d_closest_pt, d_p0, d_p1, d_pt);
    Vector2f d_left_top{0.f, 0.f}, d_right_top{0.f, 0.f}, d_left_bottom{0.f, 0.f},
        d_right_bottom{0.f, 0.f};
    switch (nearest) {
        case 0:
            d_left_top = d_p0;
            d_left_bottom = d_p1;
            break;
        case 1:
            d_left_top = d_p0;
            d_right_top = d_p1;
            break;
        case 2:
            d_right_top = d_p0;
            d_right_bottom = d_p1;
            break;
        default:
            d_left_bottom = d_p0;
            d_right_bottom = d_p1;
            break;
    }
    atomic_add(d_rect.p_min.x, d_left_top.x + d_left_bottom.x);
    atomic_add(d_rect.p_min.y, d_left_top.y + d_right_top.y);
    atomic_add(d_rect.p_max.x, d_right_top.x + d_right_bottom.x);
    atomic_add(d_rect.p_max.y, d_left_bottom.y + d_right_bottom.y);
}

// Quadratic q(t) = tt² p0 + 2 tt t p1 + t² p2 (tt = 1 − t) with the closest point at an
// interior root of P(t) = (q(t) − pt) · w(t), w = q'/2 = tt (p1 − p0) + t (p2 − p1):
//   ∂P/∂p_k = B_k(t) w + W_k(t) (q − pt), with B = (tt², 2 tt t, t²), W = (−tt, tt − t, t),
//   ∂P/∂pt = −w.
inline void d_quadratic_closest_point(const Vector2f& p0, const Vector2f& p1, const Vector2f& p2,
                                      float t, const Vector2f& pt, const Vector2f& d_closest_pt,
                                      Vector2f& d_p0, Vector2f& d_p1, Vector2f& d_p2,
                                      Vector2f& d_pt) {
    const float tt = 1.f - t;
    d_p0 += (tt * tt) * d_closest_pt;
    d_p1 += (2.f * tt * t) * d_closest_pt;
    d_p2 += (t * t) * d_closest_pt;

    const Vector2f a = p0 - 2.f * p1 + p2;
    const Vector2f b = p1 - p0;
    const float A = dot(a, a);
    const float B = 3.f * dot(a, b);
    const float C = 2.f * dot(b, b) + dot(a, p0 - pt);
    const float d_t = 2.f * tt * dot(p1, d_closest_pt) -
                      (2.f * t * dot(p1, d_closest_pt) + 2.f * tt * dot(p0, d_closest_pt)) +
                      2.f * t * dot(p2, d_closest_pt);
    const float P_prime = 3.f * A * t * t + 2.f * B * t + C;
    if (!(std::fabs(P_prime) > 1e-6f)) {
        return;
    }
    const float k = -d_t / P_prime;  // d_t · dt/dP
    const Vector2f w = b + t * a;
    const Vector2f u = quadratic_bezier(p0, p1, p2, t) - pt;
    d_p0 += k * ((tt * tt) * w - tt * u);
    d_p1 += k * ((2.f * tt * t) * w + (tt - t) * u);
    d_p2 += k * ((t * t) * w + t * u);
    d_pt -= k * w;
}

// Cubic q(t) = Σ B_k(t) p_k (Bernstein weights B = (tt³, 3 tt² t, 3 tt t², t³)) with the
// closest point at an interior root of P(t) = (q(t) − pt) · q'(t):
//   ∂P/∂p_k = B_k(t) q' + B_k'(t) (q − pt),  ∂P/∂pt = −q',  P'(t) = |q'|² + (q − pt) · q''.
// Written on the curve itself rather than on the normalised quintic, so that nothing
// divides by the cubic coefficient: straight cubics and degree-raised quadratics, whose
// quintic loses its leading terms, differentiate like any other cubic. In double: the
// terms of P' cancel near a centre of curvature.
inline void d_cubic_closest_point(const Vector2f& p0, const Vector2f& p1, const Vector2f& p2,
                                  const Vector2f& p3, float t, const Vector2f& pt,
                                  const Vector2f& d_closest_pt, Vector2f& d_p0, Vector2f& d_p1,
                                  Vector2f& d_p2, Vector2f& d_p3, Vector2f& d_pt) {
    const float tt = 1.f - t;
    d_p0 += (tt * tt * tt) * d_closest_pt;
    d_p1 += (3.f * tt * tt * t) * d_closest_pt;
    d_p2 += (3.f * tt * t * t) * d_closest_pt;
    d_p3 += (t * t * t) * d_closest_pt;

    using V = TVector2<double>;
    const V q0(p0), q1(p1), q2(p2), q3(p3);
    const double s = t, ss = 1 - s;
    const V u = ss * ss * ss * q0 + 3 * ss * ss * s * q1 + 3 * ss * s * s * q2 + s * s * s * q3 - V(pt);
    const V dq = 3 * (ss * ss * (q1 - q0) + 2 * ss * s * (q2 - q1) + s * s * (q3 - q2));
    const V ddq = 6 * (ss * (q2 - 2.0 * q1 + q0) + s * (q3 - 2.0 * q2 + q1));
    const double P_prime = dot(dq, dq) + dot(u, ddq);
    const double scale = dot(dq, dq) + length(u) * length(ddq);
    if (!(std::fabs(P_prime) > 1e-10 * scale)) {
        return;  // at a centre of curvature (or a cusp) the root does not move smoothly
    }
    const double k = -dot(V(d_closest_pt), dq) / P_prime;  // d_t · dt/dP
    const double weights[4] = {ss * ss * ss, 3 * ss * ss * s, 3 * ss * s * s, s * s * s};
    const double slopes[4] = {-3 * ss * ss, 3 * ss * ss - 6 * ss * s, 6 * ss * s - 3 * s * s, 3 * s * s};
    Vector2f* d_p[4] = {&d_p0, &d_p1, &d_p2, &d_p3};
    for (int i = 0; i < 4; i++) {
        *d_p[i] += k * (weights[i] * dq + slopes[i] * u);
    }
    d_pt -= k * dq;
}

inline void d_closest_point(const Path& path, const Vector2f& pt, const Vector2f& d_closest_pt,
                            const ClosestPointPathInfo& path_info, Path& d_path, Vector2f& d_pt) {
    const int kind = path.num_control_points[path_info.base_point_id];
    PELMORA_ASSERT(kind >= 0 && kind <= 2);
    const float t = path_info.t_root;
    int ids[4];
    const int num_ids = segment_point_ids(path, kind, path_info.point_id, ids);
    Vector2f p[4], d_p[4];
    for (int i = 0; i < num_ids; i++) {
        p[i] = path_point(path, ids[i]);
        d_p[i] = Vector2f{0.f, 0.f};
    }
    if (kind == 0) {
        d_segment_closest_point(p[0], p[1], pt, d_closest_pt, d_p[0], d_p[1], d_pt);
    } else if (t == 0.f) {
        d_p[0] = d_closest_pt;  // a curve's end point: t does not move
    } else if (t == 1.f) {
        d_p[kind + 1] = d_closest_pt;
    } else if (kind == 1) {
        d_quadratic_closest_point(p[0], p[1], p[2], t, pt, d_closest_pt, d_p[0], d_p[1], d_p[2], d_pt);
    } else {
        d_cubic_closest_point(p[0], p[1], p[2], p[3], t, pt, d_closest_pt, d_p[0], d_p[1], d_p[2], d_p[3],
                              d_pt);
    }
    for (int i = 0; i < num_ids; i++) {
        atomic_add(&d_path.points[2 * ids[i]], d_p[i]);
    }
}

inline void d_closest_point(const Shape& shape, const Vector2f& pt, const Vector2f& d_closest_pt,
                            const ClosestPointPathInfo& path_info, Shape& d_shape, Vector2f& d_pt) {
    switch (shape.type) {
        case ShapeType::Circle:
            d_closest_point(*static_cast<const Circle*>(shape.ptr), pt, d_closest_pt,
                            *static_cast<Circle*>(d_shape.ptr), d_pt);
            break;
        case ShapeType::Ellipse:
            d_closest_point(*static_cast<const Ellipse*>(shape.ptr), pt, d_closest_pt,
                            *static_cast<Ellipse*>(d_shape.ptr), d_pt);
            break;
        case ShapeType::Path:
            d_closest_point(*static_cast<const Path*>(shape.ptr), pt, d_closest_pt, path_info,
                            *static_cast<Path*>(d_shape.ptr), d_pt);
            break;
        case ShapeType::Rect:
            d_closest_point(*static_cast<const Rect*>(shape.ptr), pt, d_closest_pt,
                            *static_cast<Rect*>(d_shape.ptr), d_pt);
            break;
    }
}

// Back-propagates d_dist, the derivative with respect to |pt − closest_pt| (canvas space,
// closest_pt as compute_distance found it for `shape`), into the shape's derivative
// record, the group's derivative shape_to_canvas and, when not null, the two floats of
// the screen translation derivative.
inline void d_compute_distance(const Matrix3x3f& canvas_to_shape, const Matrix3x3f& shape_to_canvas,
                               const Shape& shape, const Vector2f& pt, const Vector2f& closest_pt,
                               const ClosestPointPathInfo& path_info, float d_dist,
                               Matrix3x3f& d_shape_to_canvas, Shape& d_shape,
                               float* d_translation) {
    if (distance_squared(pt, closest_pt) < 1e-10f) {
        // On the outline itself the direction of the distance is undefined.
        return;
    }
    if (!std::isfinite(d_dist)) {
        flag_non_finite();
        return;
    }
    const Vector2f local_pt = xform_pt(canvas_to_shape, pt);
    const Vector2f local_closest_pt = xform_pt(canvas_to_shape, closest_pt);

    Vector2f d_pt{0.f, 0.f};
    Vector2f d_closest_pt{0.f, 0.f};
    d_distance(closest_pt, pt, d_dist, d_closest_pt, d_pt);
    if (!isfinite(d_pt) || !isfinite(d_closest_pt)) {
        flag_non_finite();
        return;
    }

    Matrix3x3f d_shape_to_canvas_;
    Vector2f d_local_closest_pt{0.f, 0.f};
    d_xform_pt(shape_to_canvas, local_closest_pt, d_closest_pt, d_shape_to_canvas_,
               d_local_closest_pt);
    if (!isfinite(d_local_closest_pt)) {
        flag_non_finite();
        return;
    }

    Vector2f d_local_pt{0.f, 0.f};
    d_closest_point(shape, local_pt, d_local_closest_pt, path_info, d_shape, d_local_pt);
    if (!isfinite(d_local_pt)) {
        flag_non_finite();
        return;
    }

    Matrix3x3f d_canvas_to_shape;
    d_xform_pt(canvas_to_shape, pt, d_local_pt, d_canvas_to_shape, d_pt);
    // canvas_to_shape = inverse(shape_to_canvas): d(M⁻¹) = −M⁻¹ dM M⁻¹, whose adjoint
    // maps D to −M⁻ᵀ D M⁻ᵀ.
    const Matrix3x3f tc2s = transpose(canvas_to_shape);
    d_shape_to_canvas_ += (-tc2s) * d_canvas_to_shape * tc2s;
    atomic_add(&d_shape_to_canvas(0, 0), d_shape_to_canvas_);
    if (d_translation != nullptr) {
        // Translating the scene by δ moves the sample point by −δ.
        atomic_add(d_translation, -d_pt);
    }
}
