#pragma once
// Brute-force distance from a canvas point to the nearest outline of a fuzz scene, the
// independent answer the signed distances of evaluation mode are compared with: every
// curve is cut into many short chords and measured in double precision.
//
// Only plain scenes are measured: identity transforms, no distance approximation,
// radii not negative and coordinates of ordinary size. For anything else the answer
// is "not measured" (a negative value).
#include <algorithm>
#include <cmath>
#include <vector>

#include "../cpp/scene_builder.h"

namespace fuzz_distance_detail {

struct P {
    double x, y;
};

inline double segment_distance(P p, P a, P b) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double l2 = dx * dx + dy * dy;
    double t = l2 > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / l2 : 0.0;
    t = std::min(1.0, std::max(0.0, t));
    return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

// Distance to the curve f(t), t in [0, 1], through `steps` chords.
template <typename F>
double curve_distance(P p, F&& f, int steps) {
    double best = INFINITY;
    P prev = f(0.0);
    for (int i = 1; i <= steps; i++) {
        const P next = f(double(i) / steps);
        best = std::min(best, segment_distance(p, prev, next));
        prev = next;
    }
    return best;
}

inline bool ordinary(float v) { return std::isfinite(v) && std::fabs(v) < 1e4f; }

inline bool is_identity(const Matrix3x3f& m) {
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            if (m(i, j) != (i == j ? 1.f : 0.f)) return false;
        }
    }
    return true;
}

// Distance to one shape's outline, or a negative value when it is not measured.
inline double shape_distance(const Shape& shape, P p) {
    constexpr int steps = 4096;
    switch (shape.type) {
        case ShapeType::Circle: {
            const Circle& c = *static_cast<const Circle*>(shape.ptr);
            if (!(c.radius >= 0) || !ordinary(c.radius) || !ordinary(c.center.x) || !ordinary(c.center.y)) return -1;
            return std::fabs(std::hypot(p.x - c.center.x, p.y - c.center.y) - double(c.radius));
        }
        case ShapeType::Ellipse: {
            const Ellipse& e = *static_cast<const Ellipse*>(shape.ptr);
            if (!(e.radius.x >= 0 && e.radius.y >= 0) || !ordinary(e.radius.x) || !ordinary(e.radius.y) ||
                !ordinary(e.center.x) || !ordinary(e.center.y)) {
                return -1;
            }
            return curve_distance(
                p,
                [&](double t) {
                    const double a = 2 * M_PI * t;
                    return P{e.center.x + e.radius.x * std::cos(a), e.center.y + e.radius.y * std::sin(a)};
                },
                4 * steps);
        }
        case ShapeType::Rect: {
            const Rect& r = *static_cast<const Rect*>(shape.ptr);
            if (!ordinary(r.p_min.x) || !ordinary(r.p_min.y) || !ordinary(r.p_max.x) || !ordinary(r.p_max.y)) return -1;
            const P a{r.p_min.x, r.p_min.y}, b{r.p_max.x, r.p_min.y}, c{r.p_max.x, r.p_max.y}, d{r.p_min.x, r.p_max.y};
            return std::min(std::min(segment_distance(p, a, b), segment_distance(p, b, c)),
                            std::min(segment_distance(p, c, d), segment_distance(p, d, a)));
        }
        case ShapeType::Path: {
            const Path& path = *static_cast<const Path*>(shape.ptr);
            if (path.use_distance_approx) return -1;
            for (int i = 0; i < 2 * path.num_points; i++) {
                if (!ordinary(path.points[i])) return -1;
            }
            auto at = [&](int i) {
                i %= path.num_points;
                return P{path.points[2 * i], path.points[2 * i + 1]};
            };
            double best = INFINITY;
            int id = 0;
            for (int s = 0; s < path.num_base_points; s++) {
                const int kind = path.num_control_points[s];
                const P p0 = at(id), p1 = at(id + 1), p2 = at(id + 2), p3 = at(id + 3);
                if (kind == 0) {
                    best = std::min(best, segment_distance(p, p0, p1));
                } else if (kind == 1) {
                    best = std::min(best, curve_distance(
                                              p,
                                              [&](double t) {
                                                  const double u = 1 - t;
                                                  return P{u * u * p0.x + 2 * u * t * p1.x + t * t * p2.x,
                                                           u * u * p0.y + 2 * u * t * p1.y + t * t * p2.y};
                                              },
                                              steps));
                } else {
                    best = std::min(best, curve_distance(
                                              p,
                                              [&](double t) {
                                                  const double u = 1 - t;
                                                  const double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t,
                                                               d = t * t * t;
                                                  return P{a * p0.x + b * p1.x + c * p2.x + d * p3.x,
                                                           a * p0.y + b * p1.y + c * p2.y + d * p3.y};
                                              },
                                              steps));
                }
                id += 1 + kind;
            }
            return best;
        }
    }
    return -1;
}

}  // namespace fuzz_distance_detail

// Distance from canvas point (x, y) to the nearest outline of any group of the scene
// `builder` describes, or a negative value when the scene is not plain.
inline double brute_force_distance(const SceneBuilder& builder, double x, double y) {
    using namespace fuzz_distance_detail;
    double best = INFINITY;
    for (const ShapeGroup& group : builder.groups) {
        if (!is_identity(group.shape_to_canvas)) return -1;
        for (int j = 0; j < group.num_shapes; j++) {
            const double d = shape_distance(builder.shapes[size_t(group.shape_ids[j])], P{x, y});
            if (d < 0) return -1;
            best = std::min(best, d);
        }
    }
    return std::isfinite(best) ? best : -1;
}
