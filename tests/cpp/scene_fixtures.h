/*
 * Collects shapes, paints and groups for a test and turns them into a Scene. Each add call first
 * stores its record and arrays in the containers, then stores a Shape or ShapeGroup that points at
 * them, and returns its zero-based index. Those indices are the ids that groups use to list
 * shapes, so shapes are normally added before the groups that name them. Paints come back as
 * untyped pointers, and the caller must pass the matching ColorType with them. The final build
 * hands over pointers to all shapes and groups in id order.
 */
#pragma once
// Caller-side storage for scene tests: records and arrays with stable addresses
// (deques never move their elements), as a Python caller would hold them.
#include <deque>
#include <memory>
#include <vector>

#include "scene.h"

// Shapes and groups point into the sibling containers, so this object has to outlive their use. A
// copy would still point into the original's storage.
struct SceneInput {
    std::deque<Circle> circles;
    std::deque<Ellipse> ellipses;
    std::deque<Rect> rects;
    std::deque<Path> paths;
    std::deque<Constant> constants;
    std::deque<LinearGradient> linear_gradients;
    std::deque<RadialGradient> radial_gradients;
    // Backing store for segment kinds and shape id lists. Resizing an inner vector after its
    // pointer was handed out can leave that pointer dangling.
    std::deque<std::vector<int>> int_arrays;
    std::deque<std::vector<float>> float_arrays;
    std::deque<Shape> shapes;
    std::deque<ShapeGroup> groups;
    Filter filter{FilterType::Box, 0.5f};

    int* ints(std::vector<int> values) {
        int_arrays.push_back(std::move(values));
        // An empty vector's data() may or may not be null, so null is returned explicitly. The
        // empty entry stays in the deque.
        return int_arrays.back().empty() ? nullptr : int_arrays.back().data();
    }
    float* floats(std::vector<float> values) {
        float_arrays.push_back(std::move(values));
        return float_arrays.back().empty() ? nullptr : float_arrays.back().data();
    }

    int add_shape(ShapeType type, void* record, float stroke_width) {
        // Keeps only the address, so record must already sit in one of the deques and not be a
        // local.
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
    // `points` interleaved x, y; an empty `thickness` means none.
    int add_path(std::vector<int> kinds, std::vector<float> points, std::vector<float> thickness = {},
                 bool is_closed = true, float stroke_width = 0.f) {
        // Both counts are read before the vectors are moved from below.
        const int num_base_points = static_cast<int>(kinds.size());
        // Two floats make a point, so 6 floats give 3 points; an odd float at the end is not
        // counted.
        const int num_points = static_cast<int>(points.size() / 2);
        int* k = ints(std::move(kinds));
        float* p = floats(std::move(points));
        float* t = thickness.empty() ? nullptr : floats(std::move(thickness));
        paths.emplace_back(ptr<int>(k), ptr<float>(p), ptr<float>(t), num_base_points, num_points, is_closed, false);
        return add_shape(ShapeType::Path, &paths.back(), stroke_width);
    }

    void* constant(Vector4f color) {
        constants.push_back(Constant{color});
        return &constants.back();
    }
    void* linear(Vector2f begin, Vector2f end, std::vector<float> offsets, std::vector<float> colors) {
        // Counted before offsets is moved away. The colors are not checked against it; four floats
        // per stop are expected.
        const int n = static_cast<int>(offsets.size());
        float* o = floats(std::move(offsets));
        float* c = floats(std::move(colors));
        linear_gradients.emplace_back(begin, end, n, ptr<float>(o), ptr<float>(c));
        return &linear_gradients.back();
    }
    void* radial(Vector2f center, Vector2f radius, std::vector<float> offsets, std::vector<float> colors) {
        const int n = static_cast<int>(offsets.size());
        float* o = floats(std::move(offsets));
        float* c = floats(std::move(colors));
        radial_gradients.emplace_back(center, radius, n, ptr<float>(o), ptr<float>(c));
        return &radial_gradients.back();
    }

    int add_group(std::vector<int> shape_ids, ColorType fill_type, void* fill, ColorType stroke_type, void* stroke,
                  const Matrix3x3f& shape_to_canvas = Matrix3x3f::identity()) {
        const int n = static_cast<int>(shape_ids.size());
        int* ids = ints(std::move(shape_ids));
        // This array dies when the call returns, so the group has to copy the nine values during
        // construction.
        std::vector<float> m(9);
        for (int i = 0; i < 9; i++) {
            // Row-major order: i = 5 reads row 1, column 2.
            m[i] = shape_to_canvas(i / 3, i % 3);
        }
        groups.emplace_back(ptr<int>(ids), n, fill_type, ptr<void>(fill), stroke_type, ptr<void>(stroke), false,
                            ptr<float>(m.data()));
        return static_cast<int>(groups.size()) - 1;
    }
    // A group filled with opaque black and not stroked.
    int add_filled_group(std::vector<int> shape_ids) {
        // Each call stores a fresh Constant, so two groups made this way do not share a paint. The
        // stroke is absent because its pointer is null, whatever its type says.
        return add_group(std::move(shape_ids), ColorType::Constant, constant(Vector4f(0.f, 0.f, 0.f, 1.f)),
                         ColorType::Constant, nullptr);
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
    // Changes nothing here, so it can be called repeatedly, and each call returns a separate
    // Scene.
    std::unique_ptr<Scene> build(int canvas_width = 100, int canvas_height = 100, bool use_gpu = false) const {
        return std::make_unique<Scene>(canvas_width, canvas_height, shape_list(), group_list(), filter, use_gpu, 0);
    }
};
