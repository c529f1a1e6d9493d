#pragma once
// Scene builder for the C++ tests: caller-side records and arrays with stable addresses
// (deques never move their elements), as a Python caller would hold them, and a real
// Scene built from them (so the hierarchies and tables are the ones the renderer uses).
//
//   SceneBuilder b(100, 100);
//   int c = b.add_circle(10, {50, 50});
//   b.add_group({c}, b.constant({1, 0, 0, 1}));            // filled red circle
//   std::unique_ptr<Scene> scene = b.build();
//   SceneData data = get_scene_data(*scene);
//
// The storage is public so that tests can corrupt caller data before building (the
// validation tests) or after it (to show the Scene holds copies). To perturb a parameter
// after building, write into the Scene's own records (fill_paint<Constant>(data, g)->color,
// data.shapes[i].ptr, ...).
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "scene/color.h"
#include "shading/filter.h"
#include "core/matrix.h"
#include "scene/scene.h"
#include "scene/shape.h"

struct PathDesc {
    std::vector<int> kinds;        // 0 line, 1 quadratic, 2 cubic per segment
    std::vector<float> points;     // interleaved x, y
    std::vector<float> thickness;  // empty: uniform stroke width
    bool closed = true;
    bool use_distance_approx = false;

    int num_points() const { return int(points.size() / 2); }
};

// A paint record and its kind, as a group refers to it.
struct PaintRef {
    ColorType type = ColorType::Constant;
    void* record = nullptr;  // null: no paint
};

struct SceneBuilder {
    explicit SceneBuilder(int canvas_width_ = 100, int canvas_height_ = 100)
        : canvas_width(canvas_width_), canvas_height(canvas_height_) {}

    int canvas_width, canvas_height;
    Filter filter{FilterType::Box, 0.5f};
    bool use_gpu = false;

    std::deque<Circle> circles;
    std::deque<Ellipse> ellipses;
    std::deque<Rect> rects;
    std::deque<Path> paths;
    std::deque<Constant> constants;
    std::deque<LinearGradient> linear_gradients;
    std::deque<RadialGradient> radial_gradients;
    std::deque<std::vector<int>> int_arrays;
    std::deque<std::vector<float>> float_arrays;
    std::deque<Shape> shapes;
    std::deque<ShapeGroup> groups;

    // Kept arrays; an empty one is passed as a null pointer.
    int* ints(std::vector<int> values) {
        int_arrays.push_back(std::move(values));
        return int_arrays.back().empty() ? nullptr : int_arrays.back().data();
    }
    float* floats(std::vector<float> values) {
        float_arrays.push_back(std::move(values));
        return float_arrays.back().empty() ? nullptr : float_arrays.back().data();
    }

    // Each add_* returns the shape's id.
    int add_shape(ShapeType type, void* record, float stroke_width) {
        shapes.emplace_back(type, ptr<void>(record), stroke_width);
        return static_cast<int>(shapes.size()) - 1;
    }
    int add_circle(float radius, Vector2f center, float stroke_width = 0.f) {
        circles.push_back(Circle{radius, center});
        return add_shape(ShapeType::Circle, &circles.back(), stroke_width);
    }
    int add_ellipse(Vector2f radius, Vector2f center, float stroke_width = 0.f) {
        ellipses.push_back(Ellipse{radius, center});
        return add_shape(ShapeType::Ellipse, &ellipses.back(), stroke_width);
    }
    int add_rect(Vector2f p_min, Vector2f p_max, float stroke_width = 0.f) {
        rects.push_back(Rect{p_min, p_max});
        return add_shape(ShapeType::Rect, &rects.back(), stroke_width);
    }
    int add_path(const PathDesc& desc, float stroke_width = 0.f) {
        int* k = ints(desc.kinds);
        float* p = floats(desc.points);
        float* t = desc.thickness.empty() ? nullptr : floats(desc.thickness);
        paths.emplace_back(ptr<int>(k), ptr<float>(p), ptr<float>(t), int(desc.kinds.size()), desc.num_points(),
                           desc.closed, desc.use_distance_approx);
        return add_shape(ShapeType::Path, &paths.back(), stroke_width);
    }
    // A closed polygon of straight segments; `points` interleaved x, y.
    int add_polygon(std::vector<float> points, float stroke_width = 0.f) {
        std::vector<int> kinds(points.size() / 2, 0);
        return add_path(PathDesc{std::move(kinds), std::move(points), {}, true, false}, stroke_width);
    }

    PaintRef constant(Vector4f color) {
        constants.push_back(Constant{color});
        return {ColorType::Constant, &constants.back()};
    }
    // `offsets`: stop offsets; `colors`: one RGBA quadruple per stop.
    PaintRef linear(Vector2f begin, Vector2f end, std::vector<float> offsets, std::vector<float> colors) {
        return gradient(linear_gradients, ColorType::LinearGradient, begin, end, std::move(offsets),
                        std::move(colors));
    }
    PaintRef radial(Vector2f center, Vector2f radius, std::vector<float> offsets, std::vector<float> colors) {
        return gradient(radial_gradients, ColorType::RadialGradient, center, radius, std::move(offsets),
                        std::move(colors));
    }
    template <typename GradientT>
    PaintRef gradient(std::deque<GradientT>& records, ColorType type, Vector2f a, Vector2f b,
                      std::vector<float> offsets, std::vector<float> colors) {
        const int n = static_cast<int>(offsets.size());
        float* o = floats(std::move(offsets));
        float* c = floats(std::move(colors));
        records.emplace_back(a, b, n, ptr<float>(o), ptr<float>(c));
        return {type, &records.back()};
    }

    // Returns the group's id. The group copies the transform when it is made.
    int add_group(std::vector<int> shape_ids, PaintRef fill, PaintRef stroke = {}, bool even_odd = false,
                  const Matrix3x3f& shape_to_canvas = Matrix3x3f::identity()) {
        const int n = static_cast<int>(shape_ids.size());
        int* ids = ints(std::move(shape_ids));
        std::vector<float> m(9);
        for (int i = 0; i < 9; i++) {
            m[i] = shape_to_canvas(i / 3, i % 3);
        }
        groups.emplace_back(ptr<int>(ids), n, fill.type, ptr<void>(fill.record), stroke.type,
                            ptr<void>(stroke.record), even_odd, ptr<float>(m.data()));
        return static_cast<int>(groups.size()) - 1;
    }
    // A group filled with opaque black and not stroked.
    int add_filled_group(std::vector<int> shape_ids, bool even_odd = false,
                         const Matrix3x3f& shape_to_canvas = Matrix3x3f::identity()) {
        return add_group(std::move(shape_ids), constant(Vector4f(0.f, 0.f, 0.f, 1.f)), {}, even_odd,
                         shape_to_canvas);
    }
    // A group stroked with opaque black and not filled.
    int add_stroked_group(std::vector<int> shape_ids, const Matrix3x3f& shape_to_canvas = Matrix3x3f::identity()) {
        return add_group(std::move(shape_ids), {}, constant(Vector4f(0.f, 0.f, 0.f, 1.f)), false, shape_to_canvas);
    }

    std::vector<const Shape*> shape_list() const {
        std::vector<const Shape*> list;
        for (const Shape& s : shapes) list.push_back(&s);
        return list;
    }
    std::vector<const ShapeGroup*> group_list() const {
        std::vector<const ShapeGroup*> list;
        for (const ShapeGroup& g : groups) list.push_back(&g);
        return list;
    }
    std::vector<OpacityLayer> opacity_layers;

    std::unique_ptr<Scene> build() const {
        return std::make_unique<Scene>(canvas_width, canvas_height, shape_list(), group_list(), filter, use_gpu, 0,
                                       opacity_layers);
    }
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
