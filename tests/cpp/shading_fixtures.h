#pragma once
// Scene builder for the shading tests: collects caller-side records and arrays (kept
// alive in deques so their addresses stay put), pairs every group with its paints in
// one call, and builds a real Scene from them.
//
//   SceneBuilder b(100, 100);
//   int c = b.add_circle({50, 50}, 10);
//   b.add_group({c}, b.constant({1, 0, 0, 1}));            // filled red circle
//   std::unique_ptr<Scene> scene = b.build();
//   SceneData data = get_scene_data(*scene);
//
// To perturb a parameter after building, write into the Scene's own records
// (fill_paint<Constant>(data, g)->color, data.shapes[i].ptr, ...): the Scene copied
// the caller-side ones.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "color.h"
#include "filter.h"
#include "matrix.h"
#include "scene.h"
#include "shape.h"

struct PaintRef {
    ColorType type = ColorType::Constant;
    void* record = nullptr;  // null: no paint
};

class SceneBuilder {
   public:
    SceneBuilder(int canvas_width, int canvas_height) : width_(canvas_width), height_(canvas_height) {}

    int add_circle(Vector2f center, float radius, float stroke_width = 0.f) {
        circles_.push_back(Circle{radius, center});
        return add_shape(ShapeType::Circle, &circles_.back(), stroke_width);
    }
    int add_rect(Vector2f p_min, Vector2f p_max, float stroke_width = 0.f) {
        rects_.push_back(Rect{p_min, p_max});
        return add_shape(ShapeType::Rect, &rects_.back(), stroke_width);
    }
    // `points` as (x, y) pairs; `kinds` one entry per segment (0 line, 1 quadratic, 2 cubic).
    int add_path(const std::vector<float>& points, const std::vector<int>& kinds, bool is_closed,
                 float stroke_width = 0.f, const std::vector<float>& thickness = {}) {
        float_arrays_.push_back(points);
        float* pts = float_arrays_.back().data();
        float* thick = nullptr;
        if (!thickness.empty()) {
            float_arrays_.push_back(thickness);
            thick = float_arrays_.back().data();
        }
        int_arrays_.push_back(kinds);
        paths_.push_back(Path(int_arrays_.back().data(), pts, thick, int(kinds.size()), int(points.size() / 2),
                              is_closed, false));
        return add_shape(ShapeType::Path, &paths_.back(), stroke_width);
    }
    // A closed polygon of straight segments.
    int add_polygon(const std::vector<float>& points, float stroke_width = 0.f) {
        return add_path(points, std::vector<int>(points.size() / 2, 0), true, stroke_width);
    }

    PaintRef constant(Vector4f color) {
        constants_.push_back(Constant{color});
        return {ColorType::Constant, &constants_.back()};
    }
    // `stops`: offsets; `colors`: one RGBA quadruple per stop.
    PaintRef linear(Vector2f begin, Vector2f end, const std::vector<float>& stops, const std::vector<float>& colors) {
        float* o = keep(stops);
        float* c = keep(colors);
        linears_.push_back(LinearGradient(begin, end, int(stops.size()), o, c));
        return {ColorType::LinearGradient, &linears_.back()};
    }
    PaintRef radial(Vector2f center, Vector2f radius, const std::vector<float>& stops,
                    const std::vector<float>& colors) {
        float* o = keep(stops);
        float* c = keep(colors);
        radials_.push_back(RadialGradient(center, radius, int(stops.size()), o, c));
        return {ColorType::RadialGradient, &radials_.back()};
    }

    int add_group(const std::vector<int>& shape_ids, PaintRef fill, PaintRef stroke = {}, bool even_odd = false,
                  const Matrix3x3f& shape_to_canvas = Matrix3x3f::identity()) {
        int_arrays_.push_back(shape_ids);
        int* ids = int_arrays_.back().data();
        std::vector<float> m(9);
        for (int i = 0; i < 9; i++) m[i] = shape_to_canvas(i / 3, i % 3);
        groups_.push_back(ShapeGroup(ids, int(shape_ids.size()), fill.type, fill.record, stroke.type, stroke.record,
                                     even_odd, keep(m)));
        group_list_.push_back(&groups_.back());
        return int(group_list_.size()) - 1;
    }

    std::unique_ptr<Scene> build(Filter filter = Filter{FilterType::Box, 0.5f}) const {
        return std::make_unique<Scene>(width_, height_, shape_list_, group_list_, filter, false, 0);
    }

   private:
    float* keep(const std::vector<float>& v) {
        float_arrays_.push_back(v);
        return float_arrays_.back().data();
    }
    int add_shape(ShapeType type, void* record, float stroke_width) {
        shapes_.push_back(Shape(type, record, stroke_width));
        shape_list_.push_back(&shapes_.back());
        return int(shape_list_.size()) - 1;
    }

    int width_, height_;
    std::deque<Circle> circles_;
    std::deque<Rect> rects_;
    std::deque<Path> paths_;
    std::deque<Shape> shapes_;
    std::deque<Constant> constants_;
    std::deque<LinearGradient> linears_;
    std::deque<RadialGradient> radials_;
    std::deque<ShapeGroup> groups_;
    std::deque<std::vector<float>> float_arrays_;
    std::deque<std::vector<int>> int_arrays_;
    std::vector<const Shape*> shape_list_;
    std::vector<const ShapeGroup*> group_list_;
};

// The Scene's own paint record of a group, primal or derivative.
template <typename PaintT>
PaintT* fill_paint(const SceneData& s, int group, bool derivative = false) {
    return static_cast<PaintT*>((derivative ? s.d_shape_groups : s.shape_groups)[group].fill_color);
}
template <typename PaintT>
PaintT* stroke_paint(const SceneData& s, int group, bool derivative = false) {
    return static_cast<PaintT*>((derivative ? s.d_shape_groups : s.shape_groups)[group].stroke_color);
}

// One scalar input of a loss, the slot where the backward pass put its derivative,
// and what must be recomputed after the value changes (e.g. a group's inverse).
struct FdParam {
    std::string name;
    float* value;
    const float* derivative;
    std::function<void()> refresh = [] {};
    float step_scale = 1.f;  // for inputs whose effect is far larger than the others'
};

// Central differences of `loss` over every parameter against the analytic derivative.
inline void expect_matches_finite_differences(const std::vector<FdParam>& params, const std::function<float()>& loss,
                                              float h = 1e-3f, float tol = 3e-3f) {
    for (const FdParam& p : params) {
        const float step = h * p.step_scale;
        const float saved = *p.value;
        *p.value = saved + step;
        p.refresh();
        const float lp = loss();
        *p.value = saved - step;
        p.refresh();
        const float lm = loss();
        *p.value = saved;
        p.refresh();
        const float fd = (lp - lm) / (2 * step);
        EXPECT_NEAR(*p.derivative, fd, tol + tol * std::fabs(fd)) << p.name;
    }
}

// The nine entries of group g's shape_to_canvas (keeping canvas_to_shape its inverse).
// The projective row scales whole coordinates, so it gets smaller steps.
inline void add_transform_params(std::vector<FdParam>& params, const SceneData& s, int g) {
    ShapeGroup& group = s.shape_groups[g];
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            params.push_back({"group " + std::to_string(g) + " shape_to_canvas(" + std::to_string(i) + "," +
                                  std::to_string(j) + ")",
                              &group.shape_to_canvas(i, j), &s.d_shape_groups[g].shape_to_canvas(i, j),
                              [&group] { group.canvas_to_shape = inverse(group.shape_to_canvas); },
                              i < 2 ? 1.f : (j < 2 ? 0.01f : 0.1f)});
        }
    }
}

// Circle centre and radius, or rectangle corners, of shape i, plus its stroke width.
inline void add_shape_params(std::vector<FdParam>& params, const SceneData& s, int i, bool stroke_width = false) {
    const std::string n = "shape " + std::to_string(i) + " ";
    Shape& shape = s.shapes[i];
    Shape& d_shape = s.d_shapes[i];
    if (shape.type == ShapeType::Circle) {
        auto* c = static_cast<Circle*>(shape.ptr);
        auto* d = static_cast<Circle*>(d_shape.ptr);
        params.push_back({n + "radius", &c->radius, &d->radius});
        params.push_back({n + "center.x", &c->center.x, &d->center.x});
        params.push_back({n + "center.y", &c->center.y, &d->center.y});
    } else if (shape.type == ShapeType::Rect) {
        auto* r = static_cast<Rect*>(shape.ptr);
        auto* d = static_cast<Rect*>(d_shape.ptr);
        params.push_back({n + "p_min.x", &r->p_min.x, &d->p_min.x});
        params.push_back({n + "p_min.y", &r->p_min.y, &d->p_min.y});
        params.push_back({n + "p_max.x", &r->p_max.x, &d->p_max.x});
        params.push_back({n + "p_max.y", &r->p_max.y, &d->p_max.y});
    }
    if (stroke_width) {
        params.push_back({n + "stroke_width", &shape.stroke_width, &d_shape.stroke_width});
    }
}
