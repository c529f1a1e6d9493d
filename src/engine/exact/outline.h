#pragma once
// Outlines of exact coverage: every layer becomes closed polygons in image space.
//
// Written once over the scalar type T (float, or TapeVar to record the derivatives).
// Branches read values only, so both builds emit the same points in the same order.
//
// Flattening. Curves are cut at uniform parameters t = k / n, with n chosen so that the
// chord deviation stays below `flatten_tolerance` image pixels (from the bound
// max |B''| / (8 n^2) on a Bézier's second derivative, measured through the stretch of
// the transform); a flattened vertex is the curve at a fixed t, so its derivative with
// respect to the control points is the Bernstein weights. Whole circles and ellipses are
// polygons at n fixed angles whose radius is scaled by sqrt(theta / sin theta)
// (theta = 2 pi / n), which gives the polygon exactly the area of the curve.
//
// Strokes. A stroke is the union of one quadrilateral per centre-line segment (its two
// offset edges at the per-point radii) with a disc sector at every outer join and a
// half disc at each end of an open path. Those pieces all have the same orientation, and
// the emitted outline is the sum of their boundaries as a chain (interior edges cancel):
// the left offsets forward with the outer arcs, the end cap, the right offsets backward,
// the start cap. On the inner side of a join the two offset edges meet at their
// intersection when it lies in the near half of both segments (the overlap of the two
// quadrilaterals is then cut away, so the outline is the true boundary), otherwise the
// outline passes through the centre-line vertex, which keeps every point of the union at
// winding >= 1 and everything outside at 0. Arc vertices sit at angles on a fixed grid
// (plus the two end points of the arc), so an outline moves continuously with its
// points: a grid vertex appears close to where an arc end sweeps over it. Grid vertices
// lie at the radius that gives a whole circle of them the circle's area, which removes
// the inscribed polygon's area deficit (0.3 px^2 for a 2 px disc at this tolerance).
#include <cmath>
#include <vector>

#include "core/matrix.h"
#include "engine/exact/tape.h"

// Chord deviation allowed between a curve and its polygon, in image pixels.
constexpr float flatten_tolerance = 0.05f;

template <typename T>
struct P2 {
    T x, y;
};

template <typename T>
inline P2<T> operator+(const P2<T>& a, const P2<T>& b) {
    return {a.x + b.x, a.y + b.y};
}
template <typename T>
inline P2<T> operator-(const P2<T>& a, const P2<T>& b) {
    return {a.x - b.x, a.y - b.y};
}
template <typename T>
inline P2<T> operator*(const T& s, const P2<T>& a) {
    return {s * a.x, s * a.y};
}
template <typename T>
inline T cross(const P2<T>& a, const P2<T>& b) {
    return a.x * b.y - a.y * b.x;
}
template <typename T>
inline P2<float> values(const P2<T>& a) {
    return {value_of(a.x), value_of(a.y)};
}

// Where contours go: points in shape space, each contour closed implicitly.
template <typename T>
struct ContourSink {
    std::vector<P2<T>> points;
    std::vector<int> contour_end;  // one past the last point of each contour
    void point(const P2<T>& p) { points.push_back(p); }
    void close() {
        const int begin = contour_end.empty() ? 0 : contour_end.back();
        if (int(points.size()) - begin < 3) {
            points.resize(size_t(begin));  // nothing with area
        } else {
            contour_end.push_back(int(points.size()));
        }
    }
};

namespace outline_detail {

constexpr float pi = 3.14159265358979f;

// Number of polygon vertices for a whole circle of `radius_px` image pixels.
inline int circle_vertex_count(float radius_px) {
    const float r = std::fabs(radius_px);
    if (!(r > flatten_tolerance)) {
        return 8;
    }
    const float step = 2.f * std::acos(1.f - flatten_tolerance / r);
    const float n = std::ceil(2.f * pi / step);
    return n < 8.f ? 8 : (n > 4096.f ? 4096 : int(n));
}

// Radius scale that gives an n-gon at fixed angles the area of its circle.
inline float area_preserving_scale(int n) {
    const double theta = 2.0 * 3.141592653589793 / n;
    return float(std::sqrt(theta / std::sin(theta)));
}

// Segments for a Bézier whose largest second difference is `second_difference` (image px).
inline int bezier_segment_count(float second_difference_px, float bound_factor) {
    const float n = std::ceil(std::sqrt(bound_factor * second_difference_px / (8.f * flatten_tolerance)));
    if (!(n >= 1.f)) {
        return 1;
    }
    return n > 1024.f ? 1024 : int(n);
}

}  // namespace outline_detail

// The stroke of one centre line (already flattened), in shape space.
template <typename T>
class StrokeOutline {
public:
    // `grid_count` vertices per full turn on the arc grid.
    StrokeOutline(std::vector<P2<T>> centre, std::vector<T> radius, bool closed, int grid_count)
        : c_(std::move(centre)),
          r_(std::move(radius)),
          closed_(closed),
          grid_step_(2.f * outline_detail::pi / float(grid_count)),
          grid_scale_(outline_detail::area_preserving_scale(grid_count)) {
        drop_repeated_points();
    }

    void emit(ContourSink<T>& sink) {
        const int m = int(c_.size());
        if (m == 0) {
            return;
        }
        if (m == 1) {
            // A point: its disc.
            const P2<T> start = c_[0] + r_[0] * P2<T>{T(1.f), T(0.f)};
            sink.point(start);
            arc(sink, 0, 0.f, -2.f * outline_detail::pi);
            sink.close();
            return;
        }
        const int segments = closed_ ? m : m - 1;
        normal_.clear();
        for (int k = 0; k < segments; k++) {
            const P2<T> d = c_[size_t((k + 1) % m)] - c_[size_t(k)];
            const T len = sqrt(d.x * d.x + d.y * d.y);
            normal_.push_back(P2<T>{-d.y / len, d.x / len});
        }
        if (closed_) {
            for (int v = 0; v < m; v++) {
                join(sink.points, v, +1);
            }
            sink.close();
            std::vector<P2<T>> right;
            for (int v = 0; v < m; v++) {
                join(right, v, -1);
            }
            for (int i = int(right.size()) - 1; i >= 0; i--) {
                sink.point(right[size_t(i)]);
            }
            sink.close();
            return;
        }
        const int last = m - 1;
        sink.point(offset(0, 0, +1));
        for (int v = 1; v < last; v++) {
            join(sink.points, v, +1);
        }
        sink.point(offset(last, last - 1, +1));
        arc(sink, last, angle_of(normal_[size_t(last - 1)]), -outline_detail::pi);
        std::vector<P2<T>> right;
        right.push_back(offset(0, 0, -1));
        for (int v = 1; v < last; v++) {
            join(right, v, -1);
        }
        right.push_back(offset(last, last - 1, -1));
        for (int i = int(right.size()) - 1; i >= 0; i--) {
            sink.point(right[size_t(i)]);
        }
        const P2<float> n0 = values(normal_[0]);
        arc(sink, 0, std::atan2(-n0.y, -n0.x), -outline_detail::pi);
        sink.close();
    }

private:
    void drop_repeated_points() {
        std::vector<P2<T>> c;
        std::vector<T> r;
        for (size_t i = 0; i < c_.size(); i++) {
            const P2<float> p = values(c_[i]);
            if (!c.empty()) {
                const P2<float> q = values(c.back());
                if (p.x == q.x && p.y == q.y) {
                    continue;
                }
            }
            c.push_back(c_[i]);
            r.push_back(r_[i]);
        }
        if (closed_ && c.size() > 1) {
            const P2<float> p = values(c.front()), q = values(c.back());
            if (p.x == q.x && p.y == q.y) {
                c.pop_back();
                r.pop_back();
            }
        }
        c_ = std::move(c);
        r_ = std::move(r);
    }

    static float angle_of(const P2<T>& n) {
        const P2<float> v = values(n);
        return std::atan2(v.y, v.x);
    }

    P2<T> offset(int vertex, int segment, int side) const {
        const T s = T(float(side)) * r_[size_t(vertex)];
        return c_[size_t(vertex)] + s * normal_[size_t(segment)];
    }

    // Arc around centre-line vertex v from angle `from` over `sweep` radians: only the
    // grid vertices strictly inside; the caller emits both end points.
    template <typename Out>
    void arc_points(Out&& out, int v, float from, float sweep) const {
        const float to = from + sweep;
        const float step = grid_step_;
        if (sweep < 0.f) {
            for (int k = int(std::ceil(from / step)) - 1; float(k) * step > to; k--) {
                out(v, float(k) * step);
            }
        } else {
            for (int k = int(std::floor(from / step)) + 1; float(k) * step < to; k++) {
                out(v, float(k) * step);
            }
        }
    }
    P2<T> on_circle(int v, float angle) const {
        return c_[size_t(v)] + (T(grid_scale_) * r_[size_t(v)]) * P2<T>{T(std::cos(angle)), T(std::sin(angle))};
    }
    void arc(ContourSink<T>& sink, int v, float from, float sweep) const {
        arc_points([&](int vv, float a) { sink.point(on_circle(vv, a)); }, v, from, sweep);
    }

    // The outline points at vertex v on side `side` (+1 left, -1 right), in the
    // direction of the centre line.
    void join(std::vector<P2<T>>& out, int v, int side) const {
        const int m = int(c_.size());
        const int seg_in = (v - 1 + m) % m, seg_out = v;
        const P2<T>& na = normal_[size_t(seg_in)];
        const P2<T>& nb = normal_[size_t(seg_out)];
        const P2<float> fa = values(na), fb = values(nb);
        float sweep = std::atan2(fa.x * fb.y - fa.y * fb.x, fa.x * fb.x + fa.y * fb.y);
        const P2<T> a = offset(v, seg_in, side), b = offset(v, seg_out, side);
        if (std::fabs(sweep) < 1e-5f) {
            out.push_back(a);
            out.push_back(b);
            return;
        }
        if (std::fabs(sweep) > outline_detail::pi - 1e-5f) {
            sweep = -outline_detail::pi;  // a reversal: the left side turns around the end
        }
        const bool outer = (side > 0) == (sweep < 0.f);
        if (outer) {
            out.push_back(a);
            const P2<float> fa_side{float(side) * fa.x, float(side) * fa.y};
            arc_points([&](int vv, float angle) { out.push_back(on_circle(vv, angle)); }, v,
                       std::atan2(fa_side.y, fa_side.x), sweep);
            out.push_back(b);
            return;
        }
        // Inner side: the offset edges' intersection, if it lies in the near halves.
        const int prev = seg_in, next = (v + 1) % m;
        const P2<T> a0 = offset(prev, seg_in, side);
        const P2<T> b1 = offset(next, seg_out, side);
        const P2<T> d1 = a - a0, d2 = b1 - b;
        const T den = cross(d1, d2);
        const float den_v = value_of(den);
        if (std::fabs(sweep) < 0.9f * outline_detail::pi && den_v != 0.f) {
            const T lambda = cross(b - a0, d2) / den;  // along d1 from a0
            const T mu = cross(b - a0, d1) / den;      // along d2 from b
            const float lv = value_of(lambda), mv = value_of(mu);
            if (lv >= 0.5f && lv <= 1.f && mv >= 0.f && mv <= 0.5f) {
                out.push_back(a0 + lambda * d1);
                return;
            }
        }
        out.push_back(a);
        out.push_back(c_[size_t(v)]);
        out.push_back(b);
    }

    std::vector<P2<T>> c_;
    std::vector<T> r_;
    bool closed_;
    float grid_step_;
    float grid_scale_;  // grid vertices sit slightly outside the circle to keep its area
    std::vector<P2<T>> normal_;
};
