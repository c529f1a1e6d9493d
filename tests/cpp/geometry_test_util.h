#pragma once
// Small scene builder and independent references for the geometry tests: shapes and
// groups are described by value, a real Scene is built from them (so the hierarchies
// are the ones the renderer uses), and outlines can be polygonised densely for
// brute-force distances and crossing counts.
#include <cmath>
#include <deque>
#include <memory>
#include <vector>

#include "color.h"
#include "filter.h"
#include "scene.h"
#include "shape.h"
#include "vector.h"

namespace geometry_test {

constexpr double kPi = 3.14159265358979323846;

struct PathDesc {
    std::vector<int> kinds;      // 0 line, 1 quadratic, 2 cubic per segment
    std::vector<float> points;   // interleaved x, y
    std::vector<float> thickness;  // empty: uniform stroke width
    bool closed = true;
    bool use_distance_approx = false;

    int num_points() const { return int(points.size() / 2); }
};

// Owns every record and array until the Scene has copied them (and a bit longer).
class SceneBuilder {
   public:
    int add_circle(Vector2f center, float radius, float stroke_width = 0.f) {
        circles_.push_back(Circle{radius, center});
        return add_shape(ShapeType::Circle, &circles_.back(), stroke_width);
    }
    int add_ellipse(Vector2f center, Vector2f radius, float stroke_width = 0.f) {
        ellipses_.push_back(Ellipse{radius, center});
        return add_shape(ShapeType::Ellipse, &ellipses_.back(), stroke_width);
    }
    int add_rect(Vector2f p_min, Vector2f p_max, float stroke_width = 0.f) {
        rects_.push_back(Rect{p_min, p_max});
        return add_shape(ShapeType::Rect, &rects_.back(), stroke_width);
    }
    int add_path(const PathDesc& desc, float stroke_width = 0.f) {
        descs_.push_back(desc);
        PathDesc& s = descs_.back();
        paths_.emplace_back(ptr<int>(s.kinds.data()), ptr<float>(s.points.data()),
                            ptr<float>(s.thickness.empty() ? nullptr : s.thickness.data()),
                            int(s.kinds.size()), s.num_points(), s.closed, s.use_distance_approx);
        return add_shape(ShapeType::Path, &paths_.back(), stroke_width);
    }
    // A group with a constant fill and/or stroke; `shape_to_canvas` row-major.
    int add_group(std::vector<int> shape_ids, bool fill, bool stroke, bool even_odd = false,
                  std::vector<float> shape_to_canvas = {1, 0, 0, 0, 1, 0, 0, 0, 1}) {
        ids_.push_back(std::move(shape_ids));
        xforms_.push_back(std::move(shape_to_canvas));
        paints_.push_back(Constant{Vector4f{1.f, 0.f, 0.f, 1.f}});
        void* paint = &paints_.back();
        groups_.emplace_back(ptr<int>(ids_.back().data()), int(ids_.back().size()),
                             ColorType::Constant, ptr<void>(fill ? paint : nullptr),
                             ColorType::Constant, ptr<void>(stroke ? paint : nullptr), even_odd,
                             ptr<float>(xforms_.back().data()));
        return int(groups_.size()) - 1;
    }

    std::unique_ptr<Scene> build(int canvas_width = 64, int canvas_height = 64) {
        std::vector<const Shape*> shape_list;
        for (const Shape& s : shapes_) shape_list.push_back(&s);
        std::vector<const ShapeGroup*> group_list;
        for (const ShapeGroup& g : groups_) group_list.push_back(&g);
        return std::make_unique<Scene>(canvas_width, canvas_height, shape_list, group_list,
                                       Filter{FilterType::Box, 0.5f}, false, 0);
    }

   private:
    int add_shape(ShapeType type, void* record, float stroke_width) {
        shapes_.emplace_back(type, ptr<void>(record), stroke_width);
        return int(shapes_.size()) - 1;
    }

    std::deque<Circle> circles_;
    std::deque<Ellipse> ellipses_;
    std::deque<Rect> rects_;
    std::deque<PathDesc> descs_;
    std::deque<Path> paths_;
    std::deque<Shape> shapes_;
    std::deque<std::vector<int>> ids_;
    std::deque<std::vector<float>> xforms_;
    std::deque<Constant> paints_;
    std::deque<ShapeGroup> groups_;
};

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
