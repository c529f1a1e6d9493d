#pragma once
// Signed crossings of a horizontal ray with a cubic Bézier, found on the curve's
// y-monotone pieces instead of by the closed-form cubic solver (whose acos, cos and
// pow took 29% of the forward pass). The stationary points of y(t) cut the curve into
// at most three pieces, each of which meets the line y = c at most once; a piece whose
// x-range lies wholly right of the point counts without its root, one wholly left of it
// is skipped, and only the remaining ones search their root by Newton steps kept inside
// the piece's bracket. Everything runs in double, like the solver it replaces: the
// crossings sit on the outline, and float rounding would flip samples along edges.
//
// Conventions of the ray test (winding_number.h): a crossing counts +1 where the curve
// rises through the line and -1 where it falls, when it lies strictly right of the
// point; each y-monotone piece is closed at its lower end and open at its upper end, so
// a ray through a vertex or a stationary point of y counts what a ray an infinitesimal
// step above would: once where the outline passes on, not at all where it turns back.
#include <cmath>

#include "core/vector.h"

namespace monotone_cubic_detail {

struct Cubic1D {
    // a t^3 + b t^2 + c t + d
    double a, b, c, d;

    Cubic1D() : a(0), b(0), c(0), d(0) {}
    Cubic1D(double p0, double p1, double p2, double p3)
        : a(-p0 + 3 * p1 - 3 * p2 + p3), b(3 * p0 - 6 * p1 + 3 * p2), c(-3 * p0 + 3 * p1), d(p0) {}

    double at(double t) const { return ((a * t + b) * t + c) * t + d; }
    double slope(double t) const { return (3 * a * t + 2 * b) * t + c; }

    // Parameters in (0, 1) where the slope is 0, ascending; returns their number.
    int stationary_points(double out[2]) const {
        const double qa = 3 * a, qb = 2 * b, qc = c;
        int n = 0;
        double r[2];
        int m = 0;
        if (qa == 0) {
            if (qb != 0) {
                r[m++] = -qc / qb;
            }
        } else {
            const double disc = qb * qb - 4 * qa * qc;
            if (disc > 0) {
                const double s = std::sqrt(disc);
                const double q = -0.5 * (qb + (qb < 0 ? -s : s));
                r[m++] = q / qa;
                if (q != 0) {
                    r[m++] = qc / q;
                }
                if (m == 2 && r[0] > r[1]) {
                    const double t = r[0];
                    r[0] = r[1];
                    r[1] = t;
                }
            }
        }
        for (int i = 0; i < m; i++) {
            if (r[i] > 0 && r[i] < 1) {
                out[n++] = r[i];
            }
        }
        return n;
    }
};

// The root of y(t) = c in [lo, hi], where y is monotone and y(lo) - c, y(hi) - c do not
// share a sign. Newton steps from the secant guess; a step that leaves the bracket
// bisects instead.
// y_lo and y_hi are y(lo) and y(hi), as y.at gives them.
inline double monotone_root(const Cubic1D& y, double c, double lo, double hi, bool rising, double y_lo,
                            double y_hi) {
    double t = lo + (hi - lo) * ((c - y_lo) / (y_hi - y_lo));
    if (!(t >= lo && t <= hi)) {
        t = 0.5 * (lo + hi);
    }
    for (int iteration = 0; iteration < 64; iteration++) {
        const double f = y.at(t) - c;
        if (f == 0) {
            return t;
        }
        if ((f > 0) == rising) {
            hi = t;
        } else {
            lo = t;
        }
        const double df = y.slope(t);
        double next = df != 0 ? t - f / df : 0.5 * (lo + hi);
        if (!(next > lo && next < hi)) {
            next = 0.5 * (lo + hi);
        }
        if (std::fabs(next - t) <= 1e-13 || hi - lo <= 1e-13) {
            return next;
        }
        t = next;
    }
    return t;
}

inline double monotone_root(const Cubic1D& y, double c, double lo, double hi, bool rising) {
    return monotone_root(y, c, lo, hi, rising, y.at(lo), y.at(hi));
}

// Does the root of y(t) = c in [lo, hi] (as monotone_root) lie right of `bound`, x(root) >
// bound? Where x is monotone on [lo, hi], x(lo) and x(hi) bound the root's abscissa, so
// the Newton steps stop as soon as the bracket lies on one side: most searches need one
// or two steps instead of converging (a different answer only within the rounding of
// the root, far below the 1e-4 px an edge sample may move by).
// The bracket's end values y(lo), y(hi), x(lo), x(hi) (as y.at and x.at give them) in
// `ends`, where a piece searched by many points keeps them.
inline bool monotone_root_right_of(const Cubic1D& y, const Cubic1D& x, double c, double lo, double hi, bool rising,
                                   bool x_monotone, double bound, const double ends[4]) {
    const double y_lo = ends[0], y_hi = ends[1];
    if (!x_monotone) {
        return x.at(monotone_root(y, c, lo, hi, rising, y_lo, y_hi)) - bound > 0;
    }
    double t = lo + (hi - lo) * ((c - y_lo) / (y_hi - y_lo));
    if (!(t >= lo && t <= hi)) {
        t = 0.5 * (lo + hi);
    }
    // x at the bracket's ends, each evaluated again only when that end moves.
    double x_lo = ends[2], x_hi = ends[3];
    for (int iteration = 0; iteration < 64; iteration++) {
        const double f = y.at(t) - c;
        if (f == 0) {
            return x.at(t) - bound > 0;
        }
        const double x_t = x.at(t);
        if ((f > 0) == rising) {
            hi = t;
            x_hi = x_t;
        } else {
            lo = t;
            x_lo = x_t;
        }
        if ((x_lo < x_hi ? x_lo : x_hi) - bound > 0) {
            return true;
        }
        if ((x_lo > x_hi ? x_lo : x_hi) - bound <= 0) {
            return false;
        }
        const double df = y.slope(t);
        double next = df != 0 ? t - f / df : 0.5 * (lo + hi);
        if (!(next > lo && next < hi)) {
            next = 0.5 * (lo + hi);
        }
        if (std::fabs(next - t) <= 1e-13 || hi - lo <= 1e-13) {
            return x.at(next) - bound > 0;
        }
        t = next;
    }
    return x.at(t) - bound > 0;
}

// Kept out of line: inlined into the direct fill test, it grew the per-sample loops that
// inline that test, even on scenes without paths (+1% instructions on the circles scene).
[[gnu::noinline]] inline bool monotone_root_right_of(const Cubic1D& y, const Cubic1D& x, double c, double lo,
                                                    double hi, bool rising, bool x_monotone, double bound) {
    const double ends[4] = {y.at(lo), y.at(hi), x.at(lo), x.at(hi)};
    return monotone_root_right_of(y, x, c, lo, hi, rising, x_monotone, bound, ends);
}

}  // namespace monotone_cubic_detail

// What a crossing count needs of one coordinate of a cubic: its polynomial, its value at a
// piece's ends as the count takes them (the curve's end point exactly at t = 1), whether
// its control coordinates are in order, and the stationary points of the whole curve in
// (0, 1). Prepared once for a piece that many points count crossings with (the tiles'
// crossing parts), where they cost as much as the root searches.
struct CubicAxis {
    monotone_cubic_detail::Cubic1D f;
    double at_begin, at_end;
    double last;  // the end point's coordinate
    double turns[2];
    int num_turns;
    bool monotone;
};

inline CubicAxis cubic_axis(float p0, float p1, float p2, float p3, double t_begin, double t_end) {
    const monotone_cubic_detail::Cubic1D f(p0, p1, p2, p3);
    CubicAxis a{f, f.at(t_begin), t_end == 1 ? double(p3) : f.at(t_end), double(p3), {0, 0}, 0,
                (p0 <= p1 && p1 <= p2 && p2 <= p3) || (p0 >= p1 && p1 >= p2 && p2 >= p3)};
    a.num_turns = f.stationary_points(a.turns);
    return a;
}

namespace monotone_cubic_detail {

inline double min_of(double a, double b) { return b < a ? b : a; }
inline double max_of(double a, double b) { return b > a ? b : a; }

// The two coordinates of a cubic from its control points, each part found when first
// needed (so that a count that returns early pays for none of the rest).
struct LazyAxes {
    const Vector2f *p0, *p1, *p2, *p3;
    double t_begin, t_end;

    Cubic1D y() const { return Cubic1D(p0->y, p1->y, p2->y, p3->y); }
    Cubic1D x() const { return Cubic1D(p0->x, p1->x, p2->x, p3->x); }
    double y_at_begin(const Cubic1D& y) const { return y.at(t_begin); }
    double y_at_end(const Cubic1D& y) const { return t_end == 1 ? double(p3->y) : y.at(t_end); }
    double x_last() const { return double(p3->x); }
    bool y_monotone() const {
        return (p0->y <= p1->y && p1->y <= p2->y && p2->y <= p3->y) ||
               (p0->y >= p1->y && p1->y >= p2->y && p2->y >= p3->y);
    }
    int y_turns(const Cubic1D& y, double out[2]) const { return y.stationary_points(out); }
    int x_turns(const Cubic1D& x, double out[2]) const { return x.stationary_points(out); }
};

// The same from prepared axes (the piece's own t_begin and t_end).
struct PreparedAxes {
    const CubicAxis& along;   // the coordinate the line fixes
    const CubicAxis& across;  // the one the crossings are compared in

    const Cubic1D& y() const { return along.f; }
    const Cubic1D& x() const { return across.f; }
    double y_at_begin(const Cubic1D&) const { return along.at_begin; }
    double y_at_end(const Cubic1D&) const { return along.at_end; }
    double x_last() const { return across.last; }
    bool y_monotone() const { return along.monotone; }
    int y_turns(const Cubic1D&, double out[2]) const {
        out[0] = along.turns[0], out[1] = along.turns[1];
        return along.num_turns;
    }
    int x_turns(const Cubic1D&, double out[2]) const {
        out[0] = across.turns[0], out[1] = across.turns[1];
        return across.num_turns;
    }
};

// The x-range of the piece [ta, tb] of a cubic part: its ends and the stationary points
// of x inside it (x(1) taken as the end point's `x_last`), and whether none lies inside.
inline void piece_x_range(const Cubic1D& x, double x_last, const double* x_turns, int num_x_turns, double ta,
                          double tb, double& x_min, double& x_max, bool& x_monotone) {
    x_min = x.at(ta);
    x_max = x_min;
    const double xb = tb == 1 ? x_last : x.at(tb);
    x_min = min_of(x_min, xb);
    x_max = max_of(x_max, xb);
    x_monotone = true;
    for (int i = 0; i < num_x_turns; i++) {
        if (x_turns[i] > ta && x_turns[i] < tb) {
            const double xt = x.at(x_turns[i]);
            x_min = min_of(x_min, xt);
            x_max = max_of(x_max, xt);
            x_monotone = false;
        }
    }
}

// Does the y-monotone piece [ta, tb] (x in [x_min, x_max]), which meets the line y = c,
// cross it at x in (x_lo, x_hi]? Its root is searched only when the piece's x-range leaves
// one of the two bounds open.
// `ends` holds the piece's end values for monotone_root_right_of, or is null.
inline bool crosses_between(const Cubic1D& y, const Cubic1D& x, double c, double x_lo, double x_hi, double ta,
                            double tb, bool rising, double x_min, double x_max, bool x_monotone,
                            const double* ends = nullptr) {
    const auto right_of = [&](double bound) {
        if (bound < x_min) {
            return true;
        }
        if (bound >= x_max) {
            return false;
        }
        return ends != nullptr ? monotone_root_right_of(y, x, c, ta, tb, rising, x_monotone, bound, ends)
                               : monotone_root_right_of(y, x, c, ta, tb, rising, x_monotone, bound);
    };
    return right_of(x_lo) && !right_of(x_hi);
}

// Signed crossings of the piece t in [t_begin, t_end] of the cubic with the line y = c
// at x in (lo, hi]; see cubic_piece_crossings_between.
template <typename Axes>
inline int piece_crossings(const Axes& axes, double t_begin, double t_end, float x_low, float x_high,
                           float c_float, float lo, float hi) {
    if (lo >= x_high || hi < x_low) {
        return 0;  // every crossing lies at or left of lo, or right of hi
    }
    const auto& y = axes.y();
    // The curve's end points exactly: the segment meeting there sees the same value.
    // (at(0) is p0 exactly, at(1) need not be p3.)
    const double y_begin = axes.y_at_begin(y), y_end = axes.y_at_end(y);
    const double c = c_float, x_lo = lo, x_hi = hi;
    // The piece lies in the hull. A hull wholly inside (lo, hi] holds every crossing of
    // the line, and their signed count is fixed by the end points (the half-open pieces
    // telescope, a line through an end point included).
    if (lo < x_low && hi >= x_high) {
        return int(y_end > c) - int(y_begin > c);
    }
    const auto& x = axes.x();
    double cuts[4];
    cuts[0] = t_begin;
    int num_cuts = 1;
    // Control ordinates in order make the curve y-monotone: no stationary point to find.
    if (!axes.y_monotone()) {
        double stationary[2];
        const int n = axes.y_turns(y, stationary);
        for (int i = 0; i < n; i++) {
            if (stationary[i] > t_begin && stationary[i] < t_end) {
                cuts[num_cuts++] = stationary[i];
            }
        }
    }
    cuts[num_cuts++] = t_end;
    double x_turns[2];
    int num_x_turns = -1;  // found when first needed
    int winding = 0;
    for (int k = 0; k + 1 < num_cuts; k++) {
        const double ta = cuts[k], tb = cuts[k + 1];
        const double ya = k == 0 ? y_begin : y.at(ta);
        const double yb = k + 2 == num_cuts ? y_end : y.at(tb);
        if (ya == yb) {
            continue;
        }
        const bool rising = yb > ya;
        const double y_low = rising ? ya : yb, y_high = rising ? yb : ya;
        if (!(c >= y_low && c < y_high)) {
            continue;
        }
        // The piece's x-range: its ends and the stationary points of x inside it.
        if (num_x_turns < 0) {
            num_x_turns = axes.x_turns(x, x_turns);
        }
        double x_min, x_max;
        bool x_monotone;
        piece_x_range(x, axes.x_last(), x_turns, num_x_turns, ta, tb, x_min, x_max, x_monotone);
        if (crosses_between(y, x, c, x_lo, x_hi, ta, tb, rising, x_min, x_max, x_monotone)) {
            winding += rising ? 1 : -1;
        }
    }
    return winding;
}

}  // namespace monotone_cubic_detail

// Signed crossings of the piece t in [t_begin, t_end] of the cubic with the line y = c
// at x in (lo, hi]; [x_low, x_high] bounds the piece's x-range (its control hull). An
// infinite hi gives the ray from (lo, c) toward +x. One root search serves both ends.
// Pieces laid end to end count a crossing at their junction once: the junction is the
// upper end of one and the lower end of the other.
inline int cubic_piece_crossings_between(const Vector2f& p0, const Vector2f& p1, const Vector2f& p2,
                                         const Vector2f& p3, double t_begin, double t_end, float x_low,
                                         float x_high, float c_float, float lo, float hi) {
    return monotone_cubic_detail::piece_crossings(monotone_cubic_detail::LazyAxes{&p0, &p1, &p2, &p3, t_begin, t_end},
                                                  t_begin, t_end, x_low, x_high, c_float, lo, hi);
}

// The same from the piece's prepared axes: `along` the coordinate of the line (y for a
// horizontal line), `across` the other; the same count.
inline int cubic_piece_crossings_between(const CubicAxis& along, const CubicAxis& across, double t_begin,
                                         double t_end, float x_low, float x_high, float c_float, float lo,
                                         float hi) {
    return monotone_cubic_detail::piece_crossings(monotone_cubic_detail::PreparedAxes{along, across}, t_begin,
                                                  t_end, x_low, x_high, c_float, lo, hi);
}

// The y-monotone pieces of a cubic part with their x-ranges, as the count from prepared
// axes finds them for every line: found once for a part that many points count crossings
// with, where they cost as much as the root searches. Pieces along which y is constant
// (which meet no line) are left out.
struct MonotonePiece {
    double ta, tb, ya, yb, x_min, x_max;
    double ends[4];  // y(ta), y(tb), x(ta), x(tb) for the root search
    bool x_monotone;
};

struct CubicPieces {
    MonotonePiece piece[3];
    int count;
};

inline CubicPieces cubic_pieces(const CubicAxis& along, const CubicAxis& across, double t_begin, double t_end) {
    using namespace monotone_cubic_detail;
    double cuts[4];
    cuts[0] = t_begin;
    int num_cuts = 1;
    if (!along.monotone) {
        for (int i = 0; i < along.num_turns; i++) {
            if (along.turns[i] > t_begin && along.turns[i] < t_end) {
                cuts[num_cuts++] = along.turns[i];
            }
        }
    }
    cuts[num_cuts++] = t_end;
    CubicPieces out{};
    out.count = 0;
    for (int k = 0; k + 1 < num_cuts; k++) {
        MonotonePiece& p = out.piece[out.count];
        p.ta = cuts[k];
        p.tb = cuts[k + 1];
        p.ya = k == 0 ? along.at_begin : along.f.at(p.ta);
        p.yb = k + 2 == num_cuts ? along.at_end : along.f.at(p.tb);
        if (p.ya == p.yb) {
            continue;
        }
        piece_x_range(across.f, across.last, across.turns, across.num_turns, p.ta, p.tb, p.x_min, p.x_max,
                      p.x_monotone);
        p.ends[0] = along.f.at(p.ta);
        p.ends[1] = along.f.at(p.tb);
        p.ends[2] = across.f.at(p.ta);
        p.ends[3] = across.f.at(p.tb);
        out.count++;
    }
    return out;
}

// cubic_piece_crossings_between from prepared axes and the part's pieces along `along`
// (cubic_pieces): the same count.
//
// With `band`, the count is for lines within some range of `along` only, and band[2k],
// band[2k + 1] bound the crossings of piece k with those lines (piece_band_ranges): a
// point outside them needs no root search.
inline int prepared_piece_crossings(const CubicAxis& along, const CubicAxis& across, const CubicPieces& pieces,
                                    float x_low, float x_high, float c_float, float lo, float hi,
                                    const double* band = nullptr) {
    using namespace monotone_cubic_detail;
    if (lo >= x_high || hi < x_low) {
        return 0;
    }
    const double c = c_float, x_lo = lo, x_hi = hi;
    if (lo < x_low && hi >= x_high) {
        return int(along.at_end > c) - int(along.at_begin > c);
    }
    int winding = 0;
    for (int k = 0; k < pieces.count; k++) {
        const MonotonePiece& p = pieces.piece[k];
        const bool rising = p.yb > p.ya;
        if (!(c >= (rising ? p.ya : p.yb) && c < (rising ? p.yb : p.ya))) {
            continue;
        }
        const double x_min = band != nullptr ? band[2 * k] : p.x_min;
        const double x_max = band != nullptr ? band[2 * k + 1] : p.x_max;
        if (crosses_between(along.f, across.f, c, x_lo, x_hi, p.ta, p.tb, rising, x_min, x_max, p.x_monotone,
                            p.ends)) {
            winding += rising ? 1 : -1;
        }
    }
    return winding;
}

// Bounds on `across` of the crossings of each piece (cubic_pieces) with the lines at
// `along` in [c_low, c_high], written to band[2k], band[2k + 1] for piece k: the piece's
// part between its roots at the two lines (its range of `across` from the ends and the
// stationary points inside), grown by `margin` against the rounding of those roots and of
// a count's own (a count then answers as from the piece's whole range).
inline void piece_band_ranges(const CubicAxis& along, const CubicAxis& across, const CubicPieces& pieces,
                              double c_low, double c_high, double margin, double* band) {
    using namespace monotone_cubic_detail;
    for (int k = 0; k < pieces.count; k++) {
        const MonotonePiece& p = pieces.piece[k];
        const bool rising = p.yb > p.ya;
        const double y_low = rising ? p.ya : p.yb, y_high = rising ? p.yb : p.ya;
        band[2 * k] = p.x_min;
        band[2 * k + 1] = p.x_max;
        if (c_high < y_low || c_low >= y_high) {
            continue;  // no line of the range meets the piece
        }
        // The parameters where the piece meets the range's ends (or its own ends).
        const auto at_line = [&](double c, bool low_end) {
            if (low_end ? c <= y_low : c >= y_high) {
                return (low_end == rising) ? p.ta : p.tb;
            }
            return monotone_root(along.f, c, p.ta, p.tb, rising, p.ends[0], p.ends[1]);
        };
        double t0 = at_line(c_low, true), t1 = at_line(c_high, false);
        if (t0 > t1) {
            const double t = t0;
            t0 = t1;
            t1 = t;
        }
        double x_min = across.f.at(t0), x_max = x_min;
        const double x1 = across.f.at(t1);
        x_min = min_of(x_min, x1);
        x_max = max_of(x_max, x1);
        for (int i = 0; i < across.num_turns; i++) {
            if (across.turns[i] > t0 && across.turns[i] < t1) {
                const double xt = across.f.at(across.turns[i]);
                x_min = min_of(x_min, xt);
                x_max = max_of(x_max, xt);
            }
        }
        band[2 * k] = max_of(x_min - margin, p.x_min);
        band[2 * k + 1] = min_of(x_max + margin, p.x_max);
    }
}

// The same for the whole cubic.
inline int cubic_crossings_between(const Vector2f& p0, const Vector2f& p1, const Vector2f& p2, const Vector2f& p3,
                                   float c, float lo, float hi) {
    const float x_low = min(min(p0.x, p1.x), min(p2.x, p3.x));
    const float x_high = max(max(p0.x, p1.x), max(p2.x, p3.x));
    return cubic_piece_crossings_between(p0, p1, p2, p3, 0, 1, x_low, x_high, c, lo, hi);
}

inline int cubic_ray_crossings(const Vector2f& p0, const Vector2f& p1, const Vector2f& p2, const Vector2f& p3,
                               const Vector2f& pt) {
    return cubic_crossings_between(p0, p1, p2, p3, pt.y, pt.x, INFINITY);
}
