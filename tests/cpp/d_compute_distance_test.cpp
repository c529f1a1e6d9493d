// Distance derivatives against central finite differences of the forward queries, on a
// real Scene: every shape parameter, the group transform and the query point, for
// circles, rectangles, ellipses and line, quadratic and cubic path segments.
#include "diff/d_compute_distance.h"

#include <gtest/gtest.h>

#include <string>

#include "geometry_reference.h"

using namespace geometry_test;

namespace {

constexpr float kStep = 1e-3f;

bool close_enough(double analytic, double numeric) {
    return std::fabs(analytic - numeric) <= 3e-3 + 1e-2 * std::fabs(numeric);
}

// The scalar parameters of a shape record in the scene and of its derivative twin.
struct ParamSlots {
    std::vector<float*> values;
    std::vector<float*> grads;
    std::vector<std::string> names;
};

ParamSlots shape_params(const SceneData& data, int shape_id) {
    ParamSlots slots;
    const Shape& shape = data.shapes[shape_id];
    const Shape& d_shape = data.d_shapes[shape_id];
    auto add_floats = [&](float* v, float* g, int n, const char* what) {
        for (int i = 0; i < n; i++) {
            slots.values.push_back(v + i);
            slots.grads.push_back(g + i);
            slots.names.push_back(std::string(what) + "[" + std::to_string(i) + "]");
        }
    };
    switch (shape.type) {
        case ShapeType::Circle:  // radius, center
            add_floats(reinterpret_cast<float*>(shape.ptr), reinterpret_cast<float*>(d_shape.ptr), 3,
                       "circle");
            break;
        case ShapeType::Ellipse:  // radius, center
        case ShapeType::Rect:     // p_min, p_max
            add_floats(reinterpret_cast<float*>(shape.ptr), reinterpret_cast<float*>(d_shape.ptr), 4,
                       shape.type == ShapeType::Rect ? "rect" : "ellipse");
            break;
        case ShapeType::Path: {
            const Path& path = *static_cast<const Path*>(shape.ptr);
            const Path& d_path = *static_cast<const Path*>(d_shape.ptr);
            add_floats(path.points, d_path.points, 2 * path.num_points, "points");
            break;
        }
    }
    return slots;
}

void zero_grads(const ParamSlots& slots) {
    for (float* g : slots.grads) *g = 0.f;
}

float forward_distance(const SceneData& data, int group, Vector2f pt) {
    float dist = 0.f;
    compute_distance(data, group, pt, infinity<float>(), nullptr, nullptr, nullptr, &dist);
    return dist;
}

// w · (local closest point), the scalar whose gradient d_closest_point gives for w.
float forward_closest(const SceneData& data, int shape_id, Vector2f local_pt, Vector2f w) {
    ClosestPointPathInfo info{-1, -1, 0.f};
    Vector2f q;
    closest_point(data.shapes[shape_id], data.path_bvhs[shape_id], local_pt, infinity<float>(), &info,
                  &q);
    return dot(w, q);
}

// d_compute_distance against central differences of compute_distance over every shape
// parameter, the six affine entries of the group's transform and the query point, at the
// canvas image of `local_pt` under `group`, whose only shape is `shape_id`.
void expect_distance_derivatives(SceneData& data, int group, int shape_id, Vector2f local_pt,
                                 const std::string& name) {
    ShapeGroup& g = data.shape_groups[group];
    ShapeGroup& d_g = data.d_shape_groups[group];
    const Vector2f pt = xform_pt(g.shape_to_canvas, local_pt);
    const ParamSlots slots = shape_params(data, shape_id);
    zero_grads(slots);
    d_g.shape_to_canvas = Matrix3x3f();

    int found_shape = -1;
    Vector2f closest;
    ClosestPointPathInfo info{-1, -1, 0.f};
    float dist = 0.f;
    ASSERT_TRUE(compute_distance(data, group, pt, infinity<float>(), &found_shape, &closest, &info, &dist))
        << name;
    ASSERT_EQ(found_shape, shape_id) << name;
    float d_translation[2] = {0.f, 0.f};
    d_compute_distance(g.canvas_to_shape, g.shape_to_canvas, data.shapes[shape_id], pt, closest, info, 1.f,
                       d_g.shape_to_canvas, data.d_shapes[shape_id], d_translation);

    auto central = [&](float* v, auto&& refresh) {
        const float saved = *v;
        *v = saved + kStep;
        refresh();
        const double up = forward_distance(data, group, pt);
        *v = saved - kStep;
        refresh();
        const double down = forward_distance(data, group, pt);
        *v = saved;
        refresh();
        return (up - down) / (2.0 * double(kStep));
    };
    auto nothing = [] {};
    for (size_t i = 0; i < slots.values.size(); i++) {
        const double fd = central(slots.values[i], nothing);
        EXPECT_PRED2(close_enough, *slots.grads[i], fd) << name << ": " << slots.names[i];
    }
    auto reinvert = [&] { g.canvas_to_shape = inverse(g.shape_to_canvas); };
    for (int r = 0; r < 2; r++) {
        for (int k = 0; k < 3; k++) {
            const double fd = central(&g.shape_to_canvas(r, k), reinvert);
            EXPECT_PRED2(close_enough, d_g.shape_to_canvas(r, k), fd)
                << name << ": shape_to_canvas(" << r << ", " << k << ")";
        }
    }
    // Translating the scene by δ moves the sample point by −δ.
    for (int k = 0; k < 2; k++) {
        Vector2f moved = pt;
        moved[k] += kStep;
        const double up = forward_distance(data, group, moved);
        moved[k] -= 2 * kStep;
        const double down = forward_distance(data, group, moved);
        EXPECT_PRED2(close_enough, -d_translation[k], (up - down) / (2.0 * kStep))
            << name << ": translation " << k;
    }
}

// d_closest_point in the direction w (not only along the distance gradient): this checks
// the terms through the moving curve parameter, which the distance alone hardly sees.
void expect_closest_point_derivatives(SceneData& data, int shape_id, Vector2f local_pt, Vector2f w,
                                      const std::string& name) {
    const ParamSlots slots = shape_params(data, shape_id);
    zero_grads(slots);
    ClosestPointPathInfo info{-1, -1, 0.f};
    Vector2f q;
    closest_point(data.shapes[shape_id], data.path_bvhs[shape_id], local_pt, infinity<float>(), &info, &q);
    Vector2f d_pt{0.f, 0.f};
    d_closest_point(data.shapes[shape_id], local_pt, w, info, data.d_shapes[shape_id], d_pt);
    for (size_t i = 0; i < slots.values.size(); i++) {
        float* v = slots.values[i];
        const float saved = *v;
        *v = saved + kStep;
        const double up = forward_closest(data, shape_id, local_pt, w);
        *v = saved - kStep;
        const double down = forward_closest(data, shape_id, local_pt, w);
        *v = saved;
        EXPECT_PRED2(close_enough, *slots.grads[i], (up - down) / (2.0 * kStep))
            << name << ": " << slots.names[i];
    }
    for (int k = 0; k < 2; k++) {
        Vector2f moved = local_pt;
        moved[k] += kStep;
        const double up = forward_closest(data, shape_id, moved, w);
        moved[k] -= 2 * kStep;
        const double down = forward_closest(data, shape_id, moved, w);
        EXPECT_PRED2(close_enough, d_pt[k], (up - down) / (2.0 * kStep)) << name << ": query point " << k;
    }
}

struct Case {
    const char* name;
    int shape_id;
    Vector2f local_pt;  // query point in shape space
};

class DistanceDerivative : public ::testing::Test {
   protected:
    void SetUp() override {
        circle_ = builder_.add_circle(2.f, Vector2f{4.f, 4.f});
        rect_ = builder_.add_rect(Vector2f{1.f, 1.f}, Vector2f{6.f, 4.f});
        ellipse_ = builder_.add_ellipse(Vector2f{4.f, 1.5f}, Vector2f{5.f, 5.f});
        thin_ = builder_.add_ellipse(Vector2f{10.f, 0.1f}, Vector2f{5.f, 5.f});
        round_ = builder_.add_ellipse(Vector2f{1.f, 1.0001f}, Vector2f{5.f, 5.f});
        line_ = builder_.add_path(PathDesc{{0}, {1, 1, 7, 3}, {}, false, false});
        quad_ = builder_.add_path(PathDesc{{1}, {1, 1, 4, 7, 8, 2}, {}, false, false});
        // Closed: the second cubic ends at point 0, so its last index wraps.
        cubic_ = builder_.add_path(
            PathDesc{{2, 2}, {1, 1, 3, -2, 7, 0, 8, 3, 7, 7, 3, 6}, {}, true, false});
        // A sheared, scaled and shifted group transform, so that nothing is a similarity.
        for (int s = 0; s <= cubic_; s++) {
            builder_.add_filled_group({s}, false, Matrix3x3f(1.3f, 0.4f, 2.f, -0.2f, 0.9f, 1.f, 0, 0, 1));
        }
        scene_ = builder_.build();
        data_ = get_scene_data(*scene_);
    }

    SceneBuilder builder_{32, 32};
    std::unique_ptr<Scene> scene_;
    SceneData data_;
    int circle_, rect_, ellipse_, thin_, round_, line_, quad_, cubic_;
};

std::vector<Case> cases(int circle, int rect, int ellipse, int thin, int round, int line, int quad,
                        int cubic) {
    return {
        {"circle outside", circle, {7.f, 5.f}},
        {"circle inside", circle, {4.5f, 3.2f}},
        {"rect outside, edge interior", rect, {3.f, 5.5f}},
        {"rect inside", rect, {5.f, 2.8f}},
        {"rect outside, corner", rect, {7.f, 5.f}},
        {"ellipse outside", ellipse, {8.f, 7.f}},
        {"ellipse inside", ellipse, {6.f, 5.5f}},
        {"thin ellipse inside", thin, {5.f, 5.05f}},
        {"thin ellipse outside", thin, {9.f, 6.f}},
        {"near-circular ellipse outside", round, {6.f, 6.f}},
        {"near-circular ellipse inside", round, {5.3f, 5.4f}},
        {"line interior", line, {3.f, 4.f}},
        {"line beyond its end", line, {9.f, 3.5f}},
        {"quadratic interior", quad, {4.f, 2.f}},
        {"quadratic interior, outer side", quad, {5.f, 6.f}},
        {"cubic interior", cubic, {5.f, -2.f}},
        {"cubic interior, wrapping segment", cubic, {5.f, 8.f}},
    };
}

TEST_F(DistanceDerivative, DistanceMatchesFiniteDifferences) {
    for (const Case& c : cases(circle_, rect_, ellipse_, thin_, round_, line_, quad_, cubic_)) {
        expect_distance_derivatives(data_, c.shape_id, c.shape_id, c.local_pt, c.name);  // one group per shape
    }
}

TEST_F(DistanceDerivative, ClosestPointMatchesFiniteDifferences) {
    TestRng rng;
    for (const Case& c : cases(circle_, rect_, ellipse_, thin_, round_, line_, quad_, cubic_)) {
        const Vector2f w{float(rng.uniform(-1, 1)), float(rng.uniform(-1, 1))};
        expect_closest_point_derivatives(data_, c.shape_id, c.local_pt, w, c.name);
    }
}

// Every region of the rectangle (1, 1)-(6, 4): the four corner regions outside, where
// the closest point is a vertex and both of its coordinates move it, the four edge
// regions outside, and inside near each edge and near each corner. The interior distance
// has a kink where two edges are equally near (the diagonals from the corners and the
// middle line); no point here lies within 0.1 of it, so central differences are valid.
// Each point is taken under the identity and under a rotation with a shift.
class RectDistanceDerivative : public ::testing::Test {
   protected:
    void SetUp() override {
        const float c = std::cos(0.6f), s = std::sin(0.6f);
        for (int k = 0; k < 2; k++) {
            const int shape = builder_.add_rect(Vector2f{1.f, 1.f}, Vector2f{6.f, 4.f});
            builder_.add_filled_group({shape}, false,
                                      k == 0 ? Matrix3x3f::identity() : Matrix3x3f(c, -s, 9.f, s, c, 2.f, 0, 0, 1));
        }
        scene_ = builder_.build();
        data_ = get_scene_data(*scene_);
    }

    SceneBuilder builder_{32, 32};
    std::unique_ptr<Scene> scene_;
    SceneData data_;
};

const Case kRectRegions[] = {
    {"outside, left-top corner", 0, {0.2f, 0.1f}},
    {"outside, right-top corner", 0, {7.f, 0.3f}},
    {"outside, left-bottom corner", 0, {0.4f, 5.f}},
    {"outside, right-bottom corner", 0, {6.5f, 4.8f}},
    {"outside, left edge", 0, {0.3f, 2.2f}},
    {"outside, top edge", 0, {3.3f, 0.4f}},
    {"outside, right edge", 0, {6.8f, 3.1f}},
    {"outside, bottom edge", 0, {2.4f, 4.6f}},
    {"inside, near left edge", 0, {1.6f, 2.3f}},
    {"inside, near top edge", 0, {3.5f, 1.4f}},
    {"inside, near right edge", 0, {5.5f, 2.7f}},
    {"inside, near bottom edge", 0, {3.2f, 3.7f}},
    {"inside, left-top corner, left edge nearer", 0, {1.3f, 1.5f}},
    {"inside, left-top corner, top edge nearer", 0, {1.6f, 1.3f}},
    {"inside, right-top corner", 0, {5.8f, 1.5f}},
    {"inside, left-bottom corner, left edge nearer", 0, {1.3f, 3.5f}},
    {"inside, left-bottom corner, bottom edge nearer", 0, {1.5f, 3.8f}},
    {"inside, right-bottom corner", 0, {5.5f, 3.8f}},
};

TEST_F(RectDistanceDerivative, EveryRegionMatchesFiniteDifferences) {
    TestRng rng;
    for (int group = 0; group < 2; group++) {
        for (const Case& c : kRectRegions) {
            const std::string name = std::string(group == 0 ? "identity, " : "rotated, ") + c.name;
            expect_distance_derivatives(data_, group, group, c.local_pt, name);
            const Vector2f w{float(rng.uniform(-1, 1)), float(rng.uniform(-1, 1))};
            expect_closest_point_derivatives(data_, group, c.local_pt, w, name);
        }
    }
}

// On the kink itself the distance has no derivative; the backward pass differentiates
// through the edge the forward query chose, which on a tie is the earlier one in the
// order left, top, right, bottom.
TEST_F(RectDistanceDerivative, TiesDifferentiateThroughTheForwardQuerysEdge) {
    struct Tie {
        Vector2f pt;
        float d_p_min_x, d_p_min_y, d_p_max_x, d_p_max_y;
    };
    const Tie ties[] = {
        {{2.f, 2.f}, -1.f, 0.f, 0.f, 0.f},  // left = top
        {{2.f, 3.f}, -1.f, 0.f, 0.f, 0.f},  // left = bottom
        {{5.f, 2.f}, 0.f, -1.f, 0.f, 0.f},  // top = right
        {{5.f, 3.f}, 0.f, 0.f, 1.f, 0.f},   // right = bottom
    };
    ShapeGroup& g = data_.shape_groups[0];
    for (const Tie& tie : ties) {
        Rect& d_rect = *static_cast<Rect*>(data_.d_shapes[0].ptr);
        d_rect = Rect{Vector2f{0.f, 0.f}, Vector2f{0.f, 0.f}};
        Vector2f closest;
        float dist = 0.f;
        ASSERT_TRUE(compute_distance(data_, 0, tie.pt, infinity<float>(), nullptr, &closest, nullptr, &dist));
        ASSERT_EQ(dist, 1.f);
        d_compute_distance(g.canvas_to_shape, g.shape_to_canvas, data_.shapes[0], tie.pt, closest,
                           ClosestPointPathInfo{-1, -1, 0.f}, 1.f, data_.d_shape_groups[0].shape_to_canvas,
                           data_.d_shapes[0], nullptr);
        EXPECT_NEAR(d_rect.p_min.x, tie.d_p_min_x, 1e-6f) << tie.pt;
        EXPECT_NEAR(d_rect.p_min.y, tie.d_p_min_y, 1e-6f) << tie.pt;
        EXPECT_NEAR(d_rect.p_max.x, tie.d_p_max_x, 1e-6f) << tie.pt;
        EXPECT_NEAR(d_rect.p_max.y, tie.d_p_max_y, 1e-6f) << tie.pt;
    }
}

TEST_F(DistanceDerivative, DegenerateAndEdgeCases) {
    // Circle of radius 2 at the origin, sample (3, 0): centre (-1, 0), radius -1,
    // translation (-1, 0).
    Circle circle{2.f, Vector2f{0.f, 0.f}};
    Circle d_circle{0.f, Vector2f{0.f, 0.f}};
    const Shape shape(ShapeType::Circle, ptr<void>(&circle), 0.f);
    Shape d_shape(ShapeType::Circle, ptr<void>(&d_circle), 0.f);
    const Matrix3x3f id = Matrix3x3f::identity();
    Matrix3x3f d_xform;
    float d_translation[2] = {0.f, 0.f};
    const ClosestPointPathInfo none{-1, -1, 0.f};
    d_compute_distance(id, id, shape, Vector2f{3.f, 0.f}, Vector2f{2.f, 0.f}, none, 1.f, d_xform,
                       d_shape, d_translation);
    EXPECT_NEAR(d_circle.center.x, -1.f, 1e-6f);
    EXPECT_NEAR(d_circle.center.y, 0.f, 1e-6f);
    EXPECT_NEAR(d_circle.radius, -1.f, 1e-6f);
    EXPECT_NEAR(d_translation[0], -1.f, 1e-6f);
    EXPECT_NEAR(d_translation[1], 0.f, 1e-6f);

    // The sample at the centre: a defined, finite derivative of the reported point
    // center + (radius, 0).
    d_circle = Circle{0.f, Vector2f{0.f, 0.f}};
    d_translation[0] = d_translation[1] = 0.f;
    d_compute_distance(id, id, shape, Vector2f{0.f, 0.f}, Vector2f{2.f, 0.f}, none, 1.f, d_xform,
                       d_shape, d_translation);
    EXPECT_FLOAT_EQ(d_circle.radius, 1.f);
    EXPECT_FLOAT_EQ(d_circle.center.x, 1.f);  // the reported point moves with the centre
    EXPECT_TRUE(std::isfinite(d_translation[0]) && std::isfinite(d_translation[1]));

    // On the outline itself: nothing at all.
    d_circle = Circle{0.f, Vector2f{0.f, 0.f}};
    d_compute_distance(id, id, shape, Vector2f{2.f, 0.f}, Vector2f{2.f, 0.f}, none, 1.f, d_xform,
                       d_shape, nullptr);
    EXPECT_EQ(d_circle.radius, 0.f);

    // A non-finite incoming derivative is skipped and reported through the render status.
    render_status().reset();
    d_compute_distance(id, id, shape, Vector2f{3.f, 0.f}, Vector2f{2.f, 0.f}, none, NAN, d_xform,
                       d_shape, nullptr);
    EXPECT_EQ(d_circle.radius, 0.f);
    EXPECT_TRUE(render_status().non_finite.load());
    render_status().reset();

    // Rectangle (0, 0)-(4, 2), sample (2, 3): only p_max.y moves.
    Rect rect{Vector2f{0.f, 0.f}, Vector2f{4.f, 2.f}};
    Rect d_rect{Vector2f{0.f, 0.f}, Vector2f{0.f, 0.f}};
    const Shape rect_shape(ShapeType::Rect, ptr<void>(&rect), 0.f);
    Shape d_rect_shape(ShapeType::Rect, ptr<void>(&d_rect), 0.f);
    d_compute_distance(id, id, rect_shape, Vector2f{2.f, 3.f}, Vector2f{2.f, 2.f}, none, 1.f, d_xform,
                       d_rect_shape, nullptr);
    EXPECT_FLOAT_EQ(d_rect.p_max.y, -1.f);
    EXPECT_EQ(d_rect.p_min.x, 0.f);
    EXPECT_EQ(d_rect.p_min.y, 0.f);
    EXPECT_EQ(d_rect.p_max.x, 0.f);

    // A cubic whose closest point is its first point: all of it to point 0.
    std::vector<int> kinds = {2};
    std::vector<float> points = {0, 0, 2, 6, 8, 6, 10, 0};
    std::vector<float> d_points(8, 0.f);
    Path path(ptr<int>(kinds.data()), ptr<float>(points.data()), ptr<float>(nullptr), 1, 4, false,
              false);
    Path d_path(ptr<int>(kinds.data()), ptr<float>(d_points.data()), ptr<float>(nullptr), 1, 4, false,
                false);
    Vector2f d_pt{0.f, 0.f};
    d_closest_point(path, Vector2f{-3.f, -4.f}, Vector2f{0.5f, -2.f}, ClosestPointPathInfo{0, 0, 0.f},
                    d_path, d_pt);
    EXPECT_EQ(d_points[0], 0.5f);
    EXPECT_EQ(d_points[1], -2.f);
    for (int i = 2; i < 8; i++) EXPECT_EQ(d_points[i], 0.f);
    EXPECT_EQ(d_pt, (Vector2f{0.f, 0.f}));

    // An ellipse queried at its centre, thin and nearly circular: finite derivatives.
    for (Vector2f radius : {Vector2f{10.f, 0.1f}, Vector2f{1.f, 1.0001f}, Vector2f{1.f, 1.f}}) {
        Ellipse ellipse{radius, Vector2f{0.f, 0.f}};
        Ellipse d_ellipse{Vector2f{0.f, 0.f}, Vector2f{0.f, 0.f}};
        Vector2f d_q{0.f, 0.f};
        d_closest_point(ellipse, Vector2f{0.f, 0.f}, Vector2f{0.3f, 0.7f}, d_ellipse, d_q);
        EXPECT_TRUE(isfinite(d_ellipse.radius) && isfinite(d_ellipse.center) && isfinite(d_q))
            << radius;
    }
}

}  // namespace
