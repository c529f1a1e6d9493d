#pragma once
// Independent references for the geometry tests: outlines polygonised densely in double
// precision, brute-force distances and crossing counts, and a deterministic sampler.
#include <cmath>
#include <cstdint>
#include <vector>

#include "scene_builder.h"
#include "core/vector.h"

namespace geometry_test {

constexpr double kPi = 3.14159265358979323846;

// Dense polyline of a path's outline (double precision), one polyline per segment,
// consecutive segments sharing end points.
inline std::vector<std::vector<TVector2<double>>> polygonise(const PathDesc& desc,
                                                             int steps_per_segment = 2000) {
    std::vector<std::vector<TVector2<double>>> out;
    const int n = desc.num_points();
    auto pt = [&](int i) {
        i %= n;
        return TVector2<double>(desc.points[2 * i], desc.points[2 * i + 1]);
    };
    int point_id = 0;
    for (int kind : desc.kinds) {
        std::vector<TVector2<double>> poly;
        for (int s = 0; s <= steps_per_segment; s++) {
            const double t = double(s) / steps_per_segment, tt = 1 - t;
            TVector2<double> q;
            if (kind == 0) {
                q = tt * pt(point_id) + t * pt(point_id + 1);
            } else if (kind == 1) {
                q = tt * tt * pt(point_id) + 2 * tt * t * pt(point_id + 1) + t * t * pt(point_id + 2);
            } else {
                q = tt * tt * tt * pt(point_id) + 3 * tt * tt * t * pt(point_id + 1) +
                    3 * tt * t * t * pt(point_id + 2) + t * t * t * pt(point_id + 3);
            }
            poly.push_back(q);
        }
        out.push_back(poly);
        point_id += 1 + kind;
    }
    return out;
}

inline std::vector<TVector2<double>> polygonise_ellipse(TVector2<double> c, TVector2<double> r,
                                                        int steps = 200000) {
    std::vector<TVector2<double>> poly;
    for (int s = 0; s <= steps; s++) {
        const double th = 2 * kPi * s / steps;
        poly.push_back(TVector2<double>(c.x + r.x * std::cos(th), c.y + r.y * std::sin(th)));
    }
    return poly;
}

inline double point_segment_distance_squared(TVector2<double> p, TVector2<double> a,
                                             TVector2<double> b) {
    const TVector2<double> ab = b - a;
    const double den = dot(ab, ab);
    double t = den > 0 ? dot(p - a, ab) / den : 0;
    t = t < 0 ? 0 : (t > 1 ? 1 : t);
    const TVector2<double> q = a + t * ab;
    return (p.x - q.x) * (p.x - q.x) + (p.y - q.y) * (p.y - q.y);
}

inline double polyline_distance(const std::vector<TVector2<double>>& poly, TVector2<double> p) {
    double best = INFINITY;
    for (size_t i = 0; i + 1 < poly.size(); i++) {
        const double d = point_segment_distance_squared(p, poly[i], poly[i + 1]);
        best = d < best ? d : best;
    }
    return std::sqrt(best);
}

// Signed crossing count of a polyline with the ray from p toward +x (half-open rule on
// the vertices, so a polygonised closed outline gives its true winding number).
inline int polyline_winding(const std::vector<TVector2<double>>& poly, TVector2<double> p) {
    int w = 0;
    for (size_t i = 0; i + 1 < poly.size(); i++) {
        const TVector2<double> a = poly[i], b = poly[i + 1];
        if (a.y <= p.y && b.y > p.y) {
            const double x = a.x + (p.y - a.y) / (b.y - a.y) * (b.x - a.x);
            if (x > p.x) w += 1;
        } else if (a.y > p.y && b.y <= p.y) {
            const double x = a.x + (p.y - a.y) / (b.y - a.y) * (b.x - a.x);
            if (x > p.x) w -= 1;
        }
    }
    return w;
}

// Deterministic pseudo-random numbers in [0, 1) for sampling test points.
struct TestRng {
    uint64_t state = 0x853c49e6748fea9bULL;
    double next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return double(state >> 11) * (1.0 / 9007199254740992.0);
    }
    double uniform(double lo, double hi) { return lo + (hi - lo) * next(); }
};

}  // namespace geometry_test
