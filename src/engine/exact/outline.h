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
// points: a grid vertex appears where an arc end sweeps over it. Grid vertices lie at the
// radius that gives a whole circle of them the circle's area, which removes the inscribed
// polygon's area deficit (0.3 px^2 for a 2 px disc at this tolerance); near an arc end
// the radius blends back to the circle's (see StrokeOutline::arc).
//
// Other caps and joins (StrokeKnots) replace the pieces at the path's own points: a butt
// cap is the straight end line of the last quadrilateral, a square cap the half square
// beyond it, a bevel join the triangle from the centre-line vertex to the two outer
// offset points (the outline's straight step between them), a miter the quadrilateral up
// to the outer offset lines' crossing while its ratio stays within the limit. There the
// offset points lie along the curves' true end normals (from the control legs, like the
// sampled pieces) rather than the flattening chord's, so that a butt end or a bevel cut
// stands where the curve's own band ends; elsewhere, on the vertices that only flatten a
// curve, the round pieces stay.
#include <cmath>
#include <vector>

#include "core/matrix.h"
#include "engine/exact/tape.h"
#include "geometry/stroke_pieces.h"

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

// Which centre-line vertices are the path's own points (knots), where the group's caps
// and joins apply, with the travel directions of the segments arriving and leaving there
// (the first control leg with a length; {0, 0} where there is none, as at a path's ends).
template <typename T>
struct StrokeKnots {
    StrokeStyle style;
    std::vector<char> is_knot;
    std::vector<P2<T>> in_dir, out_dir;
};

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
    // With the group's caps and joins at the knots (all round: the same outline as above).
    StrokeOutline(std::vector<P2<T>> centre, std::vector<T> radius, bool closed, int grid_count,
                  StrokeKnots<T> knots)
        : c_(std::move(centre)),
          r_(std::move(radius)),
          closed_(closed),
          grid_step_(2.f * outline_detail::pi / float(grid_count)),
          grid_scale_(outline_detail::area_preserving_scale(grid_count)) {
        if (!is_all_round(knots.style)) {
            style_ = knots.style;
            knots_ = std::move(knots);
            styled_ = true;
        }
        drop_repeated_points();
    }

    void emit(ContourSink<T>& sink) {
        const int m = int(c_.size());
        if (m == 0) {
            return;
        }
        if (m == 1) {
            // A point: its disc, if its piece is round (a flat or pointed piece has no
            // direction to stand in).
            const bool round = closed_ ? style_.join == StrokeJoin::Round : style_.cap == StrokeCap::Round;
            if (!round) {
                return;
            }
            const P2<T> east{T(1.f), T(0.f)};
            sink.point(c_[0] + r_[0] * east);
            arc(sink, 0, east, east, -2.f * outline_detail::pi);
            sink.close();
            return;
        }
        const int segments = closed_ ? m : m - 1;
        normal_.clear();
        for (int k = 0; k < segments; k++) {
            const P2<T> d = c_[size_t((k + 1) % m)] - c_[size_t(k)];
            normal_.push_back(unit_normal(d));
        }
        start_normal_ = normal_;
        end_normal_ = normal_;
        hook_in_.assign(size_t(m), 0);
        hook_out_.assign(size_t(m), 0);
        true_in_.assign(size_t(m), P2<T>{});
        true_out_.assign(size_t(m), P2<T>{});
        if (styled_) {
            for (int k = 0; k < segments; k++) {
                const size_t start = size_t(k), end = size_t((k + 1) % m);
                if (knots_.is_knot[start] && has_length(knots_.out_dir[start])) {
                    const P2<T> n = unit_normal(knots_.out_dir[start]);
                    if (keeps_quad_untwisted(k, n, r_[start])) {
                        start_normal_[size_t(k)] = n;
                    } else {
                        hook_out_[start] = 1;
                        true_out_[start] = n;
                    }
                }
                if (knots_.is_knot[end] && has_length(knots_.in_dir[end])) {
                    const P2<T> n = unit_normal(knots_.in_dir[end]);
                    if (keeps_quad_untwisted(k, n, r_[end])) {
                        end_normal_[size_t(k)] = n;
                    } else {
                        hook_in_[end] = 1;
                        true_in_[end] = n;
                    }
                }
            }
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
        start_side(sink.points, +1);
        for (int v = 1; v < last; v++) {
            join(sink.points, v, +1);
        }
        end_side(sink.points, last, +1);
        cap(sink, last, end_cap_normal(last), false);
        std::vector<P2<T>> right;
        start_side(right, -1);
        for (int v = 1; v < last; v++) {
            join(right, v, -1);
        }
        end_side(right, last, -1);
        for (int i = int(right.size()) - 1; i >= 0; i--) {
            sink.point(right[size_t(i)]);
        }
        cap(sink, 0, start_cap_normal(), true);
        sink.close();
    }

private:
    // Coincident neighbours become one vertex; a knot among them keeps the first arriving
    // and the last leaving direction, so a join looks past segments without a length.
    void drop_repeated_points() {
        std::vector<P2<T>> c;
        std::vector<T> r;
        StrokeKnots<T> k;
        auto merge_into_last = [&](size_t i) {
            if (!styled_) {
                return;
            }
            k.is_knot.back() = char(k.is_knot.back() | knots_.is_knot[i]);
            if (!has_length(k.in_dir.back())) {
                k.in_dir.back() = knots_.in_dir[i];
            }
            if (has_length(knots_.out_dir[i])) {
                k.out_dir.back() = knots_.out_dir[i];
            }
        };
        for (size_t i = 0; i < c_.size(); i++) {
            const P2<float> p = values(c_[i]);
            if (!c.empty()) {
                const P2<float> q = values(c.back());
                if (p.x == q.x && p.y == q.y) {
                    merge_into_last(i);
                    continue;
                }
            }
            c.push_back(c_[i]);
            r.push_back(r_[i]);
            if (styled_) {
                k.is_knot.push_back(knots_.is_knot[i]);
                k.in_dir.push_back(knots_.in_dir[i]);
                k.out_dir.push_back(knots_.out_dir[i]);
            }
        }
        if (closed_ && c.size() > 1) {
            const P2<float> p = values(c.front()), q = values(c.back());
            if (p.x == q.x && p.y == q.y) {
                if (styled_) {
                    // The last vertex arrives where the first leaves: the first takes its arrival.
                    k.is_knot.front() = char(k.is_knot.front() | k.is_knot.back());
                    if (has_length(k.in_dir.back())) {
                        k.in_dir.front() = k.in_dir.back();
                    }
                    if (!has_length(k.out_dir.front())) {
                        k.out_dir.front() = k.out_dir.back();
                    }
                    k.is_knot.pop_back();
                    k.in_dir.pop_back();
                    k.out_dir.pop_back();
                }
                c.pop_back();
                r.pop_back();
            }
        }
        c_ = std::move(c);
        r_ = std::move(r);
        if (styled_) {
            knots_.is_knot = std::move(k.is_knot);
            knots_.in_dir = std::move(k.in_dir);
            knots_.out_dir = std::move(k.out_dir);
        }
    }

    static bool has_length(const P2<T>& d) { return value_of(d.x) != 0.f || value_of(d.y) != 0.f; }
    static P2<T> unit_normal(const P2<T>& d) {
        const T len = sqrt(d.x * d.x + d.y * d.y);
        return P2<T>{-d.y / len, d.x / len};
    }

    // May segment k's end line turn to the true normal n? Its end line then crosses the
    // other end's at h / tan(turn) from the centre line (h the chord's length), which
    // must stay beyond twice the radius, or the quadrilateral would twist. That fails
    // only where the radius exceeds about the curve's radius of curvature at its end (a
    // control point close behind its end point, a hook); the chord's normal stays there
    // and the hook's sweep becomes a round piece between the two normals (hook_join).
    bool keeps_quad_untwisted(int k, const P2<T>& n, const T& radius) const {
        const P2<float> a = values(normal_[size_t(k)]), b = values(n);
        const float c = a.x * b.x + a.y * b.y, s = std::fabs(a.x * b.y - a.y * b.x);
        const int m = int(c_.size());
        const P2<float> d = values(c_[size_t((k + 1) % m)] - c_[size_t(k)]);
        const float h = std::sqrt(d.x * d.x + d.y * d.y);
        return c > 0.f && 2.f * std::fabs(value_of(radius)) * s < h * c;
    }

    // Segment `segment`'s offset point at its end `vertex`, on side `side`.
    P2<T> offset(int vertex, int segment, int side) const {
        return offset_along(vertex, vertex == segment ? start_normal_[size_t(segment)] : end_normal_[size_t(segment)],
                            side);
    }
    P2<T> offset_along(int vertex, const P2<T>& n, int side) const {
        const T s = T(float(side)) * r_[size_t(vertex)];
        return c_[size_t(vertex)] + s * n;
    }

    // The open ends on one side, with a hook's sweep between the true end normal and the
    // chord's where there is one.
    void start_side(std::vector<P2<T>>& out, int side) const {
        if (hook_out_[0]) {
            sub_join(out, 0, side, true_out_[0], start_normal_[0], StrokeJoin::Round, true);
        } else {
            out.push_back(offset(0, 0, side));
        }
    }
    void end_side(std::vector<P2<T>>& out, int last, int side) const {
        if (hook_in_[size_t(last)]) {
            sub_join(out, last, side, end_normal_[size_t(last - 1)], true_in_[size_t(last)], StrokeJoin::Round, true);
        } else {
            out.push_back(offset(last, last - 1, side));
        }
    }
    P2<T> start_cap_normal() const { return hook_out_[0] ? true_out_[0] : start_normal_[0]; }
    P2<T> end_cap_normal(int last) const {
        return hook_in_[size_t(last)] ? true_in_[size_t(last)] : end_normal_[size_t(last - 1)];
    }

    // One turn at vertex v on side `side` from normal n1 to n2 (unit vectors), as join()
    // turns between two segments: the offset point along n1, on the outer side the piece
    // of `kind` (arc grid vertices, a miter's tip, nothing for a bevel), on the inner side
    // the centre-line vertex, and the offset point along n2 when `last`. Turns chained at
    // one vertex are the turns between segments of no length there.
    void sub_join(std::vector<P2<T>>& out, int v, int side, const P2<T>& n1, const P2<T>& n2, StrokeJoin kind,
                  bool last) const {
        const P2<float> f1 = values(n1), f2 = values(n2);
        float sweep = std::atan2(f1.x * f2.y - f1.y * f2.x, f1.x * f2.x + f1.y * f2.y);
        out.push_back(offset_along(v, n1, side));
        if (std::fabs(sweep) >= 1e-5f) {
            const bool reversal = std::fabs(sweep) > outline_detail::pi - 1e-5f;
            if (reversal) {
                sweep = -outline_detail::pi;
            }
            const bool outer = (side > 0) == (sweep < 0.f);
            if (!outer) {
                out.push_back(c_[size_t(v)]);
            } else if (kind == StrokeJoin::Round) {
                arc([&](const P2<T>& p) { out.push_back(p); }, v, side > 0 ? n1 : negated(n1),
                    side > 0 ? n2 : negated(n2), sweep);
            } else if (kind == StrokeJoin::Miter && !reversal) {  // a reversal is cut flat, as in join()
                push_miter_tip(out, v, side, n1, n2);
            }
        }
        if (last) {
            out.push_back(offset_along(v, n2, side));
        }
    }

    // A miter's tip: where the outer offset lines cross, at radius / cos(half the turn)
    // from the vertex, while the ratio 1 / cos stays within the limit as in the sampled
    // pieces.
    void push_miter_tip(std::vector<P2<T>>& out, int v, int side, const P2<T>& na, const P2<T>& nb) const {
        const T c = na.x * nb.x + na.y * nb.y;
        const float cv = value_of(c);
        if (2.f <= style_.miter_limit * style_.miter_limit * (1.f + cv)) {
            const T s = T(float(side)) * r_[size_t(v)] / (T(1.f) + c);
            out.push_back(c_[size_t(v)] + s * (na + nb));
        }
    }

    // The cap at end vertex v of an open centre line, between its two offset points
    // (the caller emits them): from the left one to the right one at the end, the other
    // way round at the start; `n` is the end segment's normal there.
    void cap(ContourSink<T>& sink, int v, const P2<T>& n, bool at_start) const {
        const StrokeCap kind = styled_ ? style_.cap : StrokeCap::Round;
        if (kind == StrokeCap::Round) {
            arc(sink, v, at_start ? negated(n) : n, at_start ? n : negated(n), -outline_detail::pi);
            return;
        }
        if (kind == StrokeCap::Butt) {
            return;
        }
        // Square: the end line pushed out by the radius along the outward direction.
        const T r = r_[size_t(v)];
        const P2<T> out = at_start ? P2<T>{-n.y, n.x} : P2<T>{n.y, -n.x};
        const P2<T> reach = c_[size_t(v)] + r * out;
        const P2<T> side = at_start ? r * negated(n) : r * n;
        sink.point(reach + side);
        sink.point(reach - side);
    }

    // Arc around centre-line vertex v from direction `from` (a unit vector) over `sweep`
    // radians to direction `to`: only the grid vertices strictly inside; the caller emits
    // both end points. A grid vertex within a quarter grid step of an arc end has its radius
    // blended from the circle's (at the end) to the area-keeping one, so that it appears
    // exactly at the end point as the end sweeps over its angle.
    template <typename Out>
    void arc(Out&& out, int v, const P2<T>& from, const P2<T>& to, float sweep) const {
        const P2<float> f = values(from), e = values(to);
        const float start = std::atan2(f.y, f.x), end = start + sweep;
        const float step = grid_step_;
        const float blend_chord = 2.f * std::sin(0.125f * step);  // a quarter grid step
        auto emit = [&](int k) {
            const float angle = float(k) * step;
            const P2<float> u{std::cos(angle), std::sin(angle)};
            const P2<T> ut{T(u.x), T(u.y)};
            const float df = (u.x - f.x) * (u.x - f.x) + (u.y - f.y) * (u.y - f.y);
            const float de = (u.x - e.x) * (u.x - e.x) + (u.y - e.y) * (u.y - e.y);
            const P2<T> d = df <= de ? ut - from : ut - to;
            const float near = std::sqrt(std::min(df, de));
            T scale = T(grid_scale_);
            if (near < blend_chord) {
                scale = T(1.f) + T((grid_scale_ - 1.f) / blend_chord) * sqrt(d.x * d.x + d.y * d.y);
            }
            out(c_[size_t(v)] + (scale * r_[size_t(v)]) * ut);
        };
        if (sweep < 0.f) {
            for (int k = int(std::ceil(start / step)) - 1; float(k) * step > end; k--) {
                emit(k);
            }
        } else {
            for (int k = int(std::floor(start / step)) + 1; float(k) * step < end; k++) {
                emit(k);
            }
        }
    }
    void arc(ContourSink<T>& sink, int v, const P2<T>& from, const P2<T>& to, float sweep) const {
        arc([&](const P2<T>& p) { sink.point(p); }, v, from, to, sweep);
    }
    static P2<T> negated(const P2<T>& n) { return P2<T>{-n.x, -n.y}; }

    // The outline points at vertex v on side `side` (+1 left, -1 right), in the
    // direction of the centre line.
    void join(std::vector<P2<T>>& out, int v, int side) const {
        const int m = int(c_.size());
        const int seg_in = (v - 1 + m) % m, seg_out = v;
        const P2<T>& na = end_normal_[size_t(seg_in)];
        const P2<T>& nb = start_normal_[size_t(seg_out)];
        if (hook_in_[size_t(v)] || hook_out_[size_t(v)]) {
            // The hook's sweep from the chord to the true normal, the join between the
            // true normals, and the sweep back to the next chord.
            const P2<T>& ta = hook_in_[size_t(v)] ? true_in_[size_t(v)] : na;
            const P2<T>& tb = hook_out_[size_t(v)] ? true_out_[size_t(v)] : nb;
            sub_join(out, v, side, na, ta, StrokeJoin::Round, false);
            sub_join(out, v, side, ta, tb, style_.join, false);
            sub_join(out, v, side, tb, nb, StrokeJoin::Round, true);
            return;
        }
        const P2<float> fa = values(na), fb = values(nb);
        float sweep = std::atan2(fa.x * fb.y - fa.y * fb.x, fa.x * fb.x + fa.y * fb.y);
        const P2<T> a = offset(v, seg_in, side), b = offset(v, seg_out, side);
        if (std::fabs(sweep) < 1e-5f) {
            out.push_back(a);
            out.push_back(b);
            return;
        }
        const bool reversal = std::fabs(sweep) > outline_detail::pi - 1e-5f;
        if (reversal) {
            sweep = -outline_detail::pi;  // a reversal: the left side turns around the end
        }
        const bool outer = (side > 0) == (sweep < 0.f);
        const StrokeJoin kind = styled_ && knots_.is_knot[size_t(v)] ? style_.join : StrokeJoin::Round;
        if (outer && kind != StrokeJoin::Round) {
            out.push_back(a);
            // A reversal is cut flat: its outer side was chosen above, not by the turn,
            // and its tip would lie beyond 1e5 radii.
            if (kind == StrokeJoin::Miter && !reversal) {
                push_miter_tip(out, v, side, na, nb);
            }
            out.push_back(b);
            return;
        }
        if (outer) {
            out.push_back(a);
            arc([&](const P2<T>& p) { out.push_back(p); }, v, side > 0 ? na : negated(na),
                side > 0 ? nb : negated(nb), sweep);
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
    // The normals at each segment's two ends: its chord's, or at a knot of a styled
    // outline the true end normal of the path segment there.
    std::vector<P2<T>> start_normal_, end_normal_;
    // Knots whose true arriving (leaving) normal would twist the chord's quadrilateral,
    // with that normal.
    std::vector<char> hook_in_, hook_out_;
    std::vector<P2<T>> true_in_, true_out_;
    bool styled_ = false;
    StrokeStyle style_;
    StrokeKnots<T> knots_;
};
