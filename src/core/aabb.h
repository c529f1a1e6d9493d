#pragma once
// Axis-aligned boxes, plus the approximate closest point on a quadratic Bézier that
// the hierarchy queries of approximated paths use.
//
// A default-constructed box is empty: p_min = +inf, p_max = -inf, so merging a
// point into it yields the degenerate box at that point and every inside test fails.
#include <ostream>
#include <type_traits>

#include "core/matrix.h"
#include "core/vector.h"

struct AABB {
    Vector2f p_min;
    Vector2f p_max;

    AABB(const Vector2f& p_min_ = Vector2f(infinity<float>(), infinity<float>()),
         const Vector2f& p_max_ = Vector2f(-infinity<float>(), -infinity<float>()))
        : p_min(p_min_), p_max(p_max_) {}
};

static_assert(std::is_trivially_copyable<AABB>::value, "boxes are copied as raw bytes");

inline AABB merge(const AABB& box, const Vector2f& p) {
    return AABB(min(box.p_min, p), max(box.p_max, p));
}

inline AABB merge(const AABB& box0, const AABB& box1) {
    return AABB(min(box0.p_min, box1.p_min), max(box0.p_max, box1.p_max));
}

// Inclusive on every side.
inline bool inside(const AABB& box, const Vector2f& p) {
    return p.x >= box.p_min.x && p.x <= box.p_max.x && p.y >= box.p_min.y && p.y <= box.p_max.y;
}

// p inside the box grown by radius on every side (a square test, not a Euclidean one).
inline bool inside(const AABB& box, const Vector2f& p, float radius) {
    return p.x >= box.p_min.x - radius && p.x <= box.p_max.x + radius && p.y >= box.p_min.y - radius &&
           p.y <= box.p_max.y + radius;
}

// Conservative culling test for the hierarchies: the grown-box test above.
inline bool within_distance(const AABB& box, const Vector2f& pt, float r) {
    return inside(box, pt, r);
}

// Box of the four transformed corners. Under a projective transform that is not
// a bound of the transformed box's interior in general; the scene only uses it
// with the affine group transforms.
inline AABB transform(const Matrix3x3f& xform, const AABB& box) {
    AABB ret;
    ret = merge(ret, xform_pt(xform, Vector2f(box.p_min.x, box.p_min.y)));
    ret = merge(ret, xform_pt(xform, Vector2f(box.p_max.x, box.p_min.y)));
    ret = merge(ret, xform_pt(xform, Vector2f(box.p_min.x, box.p_max.y)));
    ret = merge(ret, xform_pt(xform, Vector2f(box.p_max.x, box.p_max.y)));
    return ret;
}

inline std::ostream& operator<<(std::ostream& os, const AABB& box) {
    return os << "AABB(" << box.p_min << ", " << box.p_max << ")";
}

// Approximate closest point to the origin on the quadratic Bézier b0, b1, b2, and
// its curve parameter in *t. The curve is written implicitly as f = b·d − a² with
// a = det(b0, b2), b = 2 det(b1, b0), d = 2 det(b2, b1); one Newton step from the
// origin along the gradient gf of that implicit function gives a point pp near the
// curve, whose barycentric parameter is the estimate. Exact for points on the
// curve, close near it; clamped to [0, 1] so the result is then exactly b0 or b2.
// A degenerate curve (dot(gf, gf) = 0, e.g. collinear control points with the
// query on their line) yields NaN; the clamp does not repair a NaN t.
template <typename T>
inline TVector2<T> quadratic_closest_pt_approx(const TVector2<T>& b0, const TVector2<T>& b1, const TVector2<T>& b2,
                                               T* t) {
    T a = det(b0, b2);
    T b = 2 * det(b1, b0);
    T d = 2 * det(b2, b1);
    T f = b * d - a * a;
    TVector2<T> d21 = b2 - b1;
    TVector2<T> d10 = b1 - b0;
    TVector2<T> d20 = b2 - b0;
    TVector2<T> gf = 2 * (b * d21 + d * d10 + a * d20);
    gf = TVector2<T>(gf.y, -gf.x);
    TVector2<T> pp = -f * gf / dot(gf, gf);
    TVector2<T> d0p = b0 - pp;
    T ap = det(d0p, d20);
    T bp = 2 * det(d10, d0p);
    T t_ = clamp((ap + bp) / (2 * a + b + d), T(0), T(1));
    *t = t_;
    T tt = 1 - t_;
    return (tt * tt) * b0 + ((2 * tt) * t_) * b1 + (t_ * t_) * b2;
}

// Are the control points of a quadratic collinear (to float precision)? The implicit
// form behind quadratic_closest_pt_approx then degenerates into a doubled line: its
// parameter estimate divides zero by zero, and even nearby points get far-off answers,
// so callers use the exact closest point for such segments.
template <typename T>
inline bool quadratic_is_straight(const TVector2<T>& b0, const TVector2<T>& b1, const TVector2<T>& b2) {
    const TVector2<T> u = b1 - b0;
    const TVector2<T> v = b2 - b0;
    return !(std::fabs(det(u, v)) > T(1e-6) * length(u) * length(v));
}

// The same for an arbitrary query point: shift it to the origin and back.
template <typename T>
inline TVector2<T> quadratic_closest_pt_approx(const TVector2<T>& b0, const TVector2<T>& b1, const TVector2<T>& b2,
                                               const TVector2<T>& pt, T* t) {
    return quadratic_closest_pt_approx(b0 - pt, b1 - pt, b2 - pt, t) + pt;
}
