// accumulate_boundary_gradient against an independent velocity: for every boundary
// sample, describe the sampled curve implicitly, f(P; params) = 0 with f growing
// along the sample's normal (signed distance to the outline for fills, distance
// minus stroke radius for stroke edges, distance to the centre minus radius for
// discs and corner arcs). With X the canvas point and f_c(X) = f(canvas_to_shape X),
// the canvas boundary moves along its normal at v = -(df_c/dparam) / |grad_X f_c|.
// With contrib = 1 the accumulated derivative of every shape, stroke and transform
// parameter must equal v, taken by central differences in double precision.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "diff/boundary_gradient.h"
#include "diff/boundary_pass.h"
#include "scene_builder.h"

namespace {

using V2 = TVector2<double>;

V2 to_d(const Vector2f& v) { return V2(v.x, v.y); }
double len(const V2& v) { return std::sqrt(v.x * v.x + v.y * v.y); }

// Path segment in double (de Casteljau for the point, forward differences of the
// control polygon for the derivatives).
struct Seg {
    // Control points, and one stroke radius per control point. The derivative methods build
    // temporary segments with p alone, so radius() must not be called on those.
    std::vector<V2> p;
    std::vector<double> r;
    V2 at(double t) const {
        std::vector<V2> c = p;
        // Each pass blends neighbouring points and shortens the polygon by one, so the same loop
        // evaluates lines, quadratics and cubics. A single point falls straight through and is
        // returned. An empty polygon must never get here, because size() - 1 would wrap round.
        for (size_t l = c.size() - 1; l > 0; l--)
            for (size_t j = 0; j < l; j++) c[j] = c[j] * (1 - t) + c[j + 1] * t;
        return c[0];
    }
    double radius(double t) const {
        std::vector<double> c = r;
        for (size_t l = c.size() - 1; l > 0; l--)
            for (size_t j = 0; j < l; j++) c[j] = c[j] * (1 - t) + c[j + 1] * t;
        return c[0];
    }
    V2 d1(double t) const {
        Seg q;
        const double n = double(p.size() - 1);
        // The derivative of a degree n curve is a curve of degree n - 1 whose control points are n
        // times the differences. A line from (0,0) to (4,2) leaves the single point (4,2), which
        // is its constant derivative.
        for (size_t j = 0; j + 1 < p.size(); j++) q.p.push_back((p[j + 1] - p[j]) * n);
        return q.p.size() == 1 ? q.p[0] : q.at(t);
    }
    V2 d2(double t) const {
        // A line has no second derivative. Without this exit q would hold one point, q.d1 would
        // build an empty polygon, and at() would index into nothing.
        if (p.size() < 3) return V2(0, 0);
        Seg q;
        const double n = double(p.size() - 1);
        for (size_t j = 0; j + 1 < p.size(); j++) q.p.push_back((p[j + 1] - p[j]) * n);
        return q.d1(t);
    }
};

Seg path_segment(const Path& path, int base_point_id, int point_id, float stroke_width) {
    // The stored count covers interior control points, so a segment has k + 2 points: 0 gives a
    // line, 1 a quadratic, 2 a cubic.
    const int k = path.num_control_points[base_point_id];
    Seg s;
    for (int j = 0; j <= k + 1; j++) {
        // The modulo lets the last segment of a closed path end on point 0. With counts {0, 1, 2}
        // and six points, the cubic starts at point 3 and uses 3, 4, 5 and (3 + 3) % 6 = 0.
        const int i = (point_id + j) % path.num_points;
        s.p.push_back(V2(path.points[2 * i], path.points[2 * i + 1]));
        s.r.push_back(path.thickness ? path.thickness[i] : stroke_width);
    }
    return s;
}

// f at shape-space point P for the piece the sample was drawn from.
double implicit(const Shape& shape, const BoundaryData& data, const V2& P) {
    const bool stroke = data.is_stroke;
    const double sw = shape.stroke_width;
    switch (shape.type) {
        case ShapeType::Circle: {
            const Circle& c = *static_cast<const Circle*>(shape.ptr);
            const double d = len(P - to_d(c.center)) - c.radius;
            // The absolute value gives both stroke edges one formula, with f growing away from the
            // centre line. With radius 9 and half-width 1.5, the inner edge at distance 7.5 has d
            // = -1.5 and f = 0, and f rises towards the centre, so the normal there points
            // inwards.
            return stroke ? std::fabs(d) - sw : d;
        }
        case ShapeType::Ellipse: {
            const Ellipse& e = *static_cast<const Ellipse*>(shape.ptr);
            const double rx = e.radius.x, ry = e.radius.y;
            const V2 q = P - to_d(e.center);
            // The sample stores its angle as a fraction of a full turn. Starting Newton there
            // matters because an ellipse has several stationary points of the distance, and a
            // start far away could settle on the wrong one.
            double th = 2 * M_PI * data.param;
            for (int it = 0; it < 50; it++) {  // closest point: (e(th) - q) . e'(th) = 0
                const V2 pt(rx * std::cos(th), ry * std::sin(th)), d1(-rx * std::sin(th), ry * std::cos(th));
                const V2 d2(-rx * std::cos(th), -ry * std::sin(th));
                // g is the derivative of half the squared distance from q to the ellipse, and dg
                // is the derivative of g, so the step below is a plain Newton step towards the
                // closest point.
                const double g = dot(pt - q, d1), dg = dot(d1, d1) + dot(pt - q, d2);
                th -= g / dg;
            }
            const double dist = len(q - V2(rx * std::cos(th), ry * std::sin(th)));
            // The distance has no sign of its own. Fills need one so that f passes smoothly
            // through zero at the outline and can be differenced across it; strokes use the
            // unsigned distance, which serves both edges.
            const bool inside = square(q.x / rx) + square(q.y / ry) < 1;
            return stroke ? dist - sw : (inside ? -dist : dist);
        }
        case ShapeType::Rect: {
            const Rect& r = *static_cast<const Rect*>(shape.ptr);
            double d;
            // A side is treated as an infinite line, with d positive outside the rectangle. That
            // is enough because f is evaluated close to a sample already known to lie on that
            // side.
            switch (data.piece) {
                case boundary_piece::rect_bottom: d = r.p_min.y - P.y; break;
                case boundary_piece::rect_top: d = P.y - r.p_max.y; break;
                case boundary_piece::rect_left: d = r.p_min.x - P.x; break;
                case boundary_piece::rect_right: d = P.x - r.p_max.x; break;
                default: {
                    // Bit 0 of the corner index selects the x side and bit 1 the y side, so k = 2
                    // is (p_min.x, p_max.y). The corner arc is the edge of a disc, so it returns
                    // directly and skips the two-edged stroke formula below.
                    const int k = data.piece - boundary_piece::rect_corner;
                    const V2 corner((k & 1) ? r.p_max.x : r.p_min.x, (k & 2) ? r.p_max.y : r.p_min.y);
                    return len(P - corner) - sw;
                }
            }
            return stroke ? std::fabs(d) - sw : d;
        }
        case ShapeType::Path: {
            const Path& path = *static_cast<const Path*>(shape.ptr);
            // A non-negative piece is the index of a path point, and the sample lies on the disc
            // around that point. Negative values mean that the sample belongs to the segment
            // described by data.path.
            if (data.piece >= 0) {
                const int v = data.piece;
                const double rv = path.thickness ? path.thickness[v] : sw;
                return len(P - V2(path.points[2 * v], path.points[2 * v + 1])) - rv;
            }
            const Seg s = path_segment(path, data.path.base_point_id, data.path.point_id, shape.stroke_width);
            double t = data.path.t;
            for (int it = 0; it < 50; it++) {
                const V2 b = s.at(t), d1 = s.d1(t), d2 = s.d2(t);
                // Newton on (b(t) - P) . b'(t) = 0, started from the sample's own t. On a straight
                // segment d2 is zero and the first step is already exact. t is not clamped, so a
                // perturbed foot point may slip slightly past a segment end without putting a kink
                // in f.
                t -= dot(b - P, d1) / (dot(d1, d1) + dot(b - P, d2));
            }
            const V2 b = s.at(t), d1 = s.d1(t);
            // The radius is interpolated at the foot point, so a thickness that varies along the
            // segment enters f through t as well as through the control values.
            if (stroke) return len(P - b) - s.radius(t);
            // Signed distance along the tangent turned by (x, y) -> (-y, x). A segment running
            // along +x has f growing towards +y, so the sign follows the order of the control
            // points and not which side is filled.
            return dot(P - b, V2(-d1.y, d1.x)) / len(d1);
        }
    }
    // A shape type not handled above fails the test, since NaN does not satisfy the on-curve
    // assertion.
    return NAN;
}

// canvas_to_shape of a float matrix, in double.
V2 to_shape(const Matrix3x3f& m, const V2& X) {
    // The inverse is rebuilt from the forward matrix on every call. That is what makes f respond
    // when the test perturbs an entry of shape_to_canvas; a stored inverse would stay stale. The
    // matrix must be invertible.
    double a[3][3];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) a[i][j] = m(i, j);
    const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                       a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                       a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    const double i00 = (a[1][1] * a[2][2] - a[1][2] * a[2][1]) / det, i01 = (a[0][2] * a[2][1] - a[0][1] * a[2][2]) / det,
                 i02 = (a[0][1] * a[1][2] - a[0][2] * a[1][1]) / det, i10 = (a[1][2] * a[2][0] - a[1][0] * a[2][2]) / det,
                 i11 = (a[0][0] * a[2][2] - a[0][2] * a[2][0]) / det, i12 = (a[0][2] * a[1][0] - a[0][0] * a[1][2]) / det,
                 i20 = (a[1][0] * a[2][1] - a[1][1] * a[2][0]) / det, i21 = (a[0][1] * a[2][0] - a[0][0] * a[2][1]) / det,
                 i22 = (a[0][0] * a[1][1] - a[0][1] * a[1][0]) / det;
    const double w = i20 * X.x + i21 * X.y + i22;
    return V2((i00 * X.x + i01 * X.y + i02) / w, (i10 * X.x + i11 * X.y + i12) / w);
}

// Every float the boundary depends on, paired with its derivative slot.
std::vector<std::pair<float*, float*>> parameters(const SceneData& sd, int shape_id, int group_id) {
    std::vector<std::pair<float*, float*>> out;
    Shape& s = sd.shapes[shape_id];
    Shape& d = sd.d_shapes[shape_id];
    // Pairs n consecutive floats with the floats at the same offsets in the derivative object.
    // This relies on circles, ellipses and rectangles being laid out as plain runs of floats, so
    // adding or reordering members there affects this helper.
    auto add = [&](float* base, float* d_base, int n) {
        for (int i = 0; i < n; i++) out.push_back({base + i, d_base + i});
    };
    switch (s.type) {
        case ShapeType::Circle: add(reinterpret_cast<float*>(s.ptr), reinterpret_cast<float*>(d.ptr), 3); break;
        case ShapeType::Ellipse:
        case ShapeType::Rect: add(reinterpret_cast<float*>(s.ptr), reinterpret_cast<float*>(d.ptr), 4); break;
        case ShapeType::Path: {
            Path& p = *static_cast<Path*>(s.ptr);
            Path& dp = *static_cast<Path*>(d.ptr);
            add(p.points, dp.points, 2 * p.num_points);
            if (p.thickness) add(p.thickness, dp.thickness, p.num_points);
            break;
        }
    }
    // Listed for every shape, including fills and paths with their own thickness. There f does not
    // depend on the stroke width, so the expected velocity is 0 and the kernel must leave the slot
    // at 0.
    out.push_back({&s.stroke_width, &d.stroke_width});
    // Six floats cover the two upper rows of the matrix; the bottom row is not perturbed.
    add(&sd.shape_groups[group_id].shape_to_canvas.data[0][0], &sd.d_shape_groups[group_id].shape_to_canvas.data[0][0],
        6);
    return out;
}

// Accumulation adds to the slots, so they must be cleared before each call whose result is
// compared.
void zero_derivatives(const std::vector<std::pair<float*, float*>>& params) {
    for (auto& p : params) *p.second = 0;
}

// One parameterised case: add puts a shape into the builder and returns its id, and name becomes
// the test's suffix.
struct GradientCase {
    std::string name;
    std::function<int(SceneBuilder&)> add;
    Matrix3x3f transform;
};

// Found by GoogleTest through argument-dependent lookup, so failures print the case name and not
// the raw bytes of the struct.
void PrintTo(const GradientCase& c, std::ostream* os) { *os << c.name; }

// Arguments go row by row, with c and f as the translation.
Matrix3x3f affine(float a, float b, float c, float d, float e, float f) {
    return Matrix3x3f(a, b, c, d, e, f, 0.f, 0.f, 1.f);
}

class BoundaryGradientTest : public ::testing::TestWithParam<GradientCase> {};

TEST_P(BoundaryGradientTest, MatchesImplicitBoundaryVelocity) {
    const GradientCase& gc = GetParam();
    SceneBuilder in(64, 64);
    const int shape = gc.add(in);
    const PaintRef paint = in.constant(Vector4f(1.f, 0.f, 0.f, 1.f));
    in.add_group({shape}, paint, paint, false, gc.transform);
    const auto scene = in.build();
    const SceneData sd = get_scene_data(*scene);
    const auto params = parameters(sd, shape, 0);
    const int num = 400;
    std::vector<BoundarySample> samples(num);
    std::vector<int> ids(num);
    sample_boundary_kernel kernel{sd, 5, samples.data(), ids.data()};
    int checked = 0;
    for (int idx = 0; idx < num; idx++) {
        kernel(idx);
        const BoundarySample& bs = samples[idx];
        // A negative id marks an index that produced no boundary sample; the count at the end
        // limits how many of these are tolerated.
        if (bs.shape_id < 0) continue;
        const Shape& sh = sd.shapes[shape];
        const ShapeGroup& group = sd.shape_groups[0];
        // Sample positions are fractions of the canvas, while the transforms work in pixels. The
        // factor 64 must match the size given to SceneBuilder.
        const V2 X = V2(double(bs.pt.x) * 64, double(bs.pt.y) * 64);
        // Captures the shape and group by reference, so each call sees the parameter values of
        // that moment, including the perturbed ones below.
        auto f_canvas = [&](const V2& x) { return implicit(sh, bs.data, to_shape(group.shape_to_canvas, x)); };
        // The velocity formula holds only on the zero set of f, so a sample off its curve ends the
        // case here before producing misleading gradient errors.
        ASSERT_LT(std::fabs(f_canvas(X)), 2e-3) << "sample " << idx << " is off its curve";
        const double h = 1e-3;
        const V2 grad((f_canvas(X + V2(h, 0)) - f_canvas(X - V2(h, 0))) / (2 * h),
                      (f_canvas(X + V2(0, h)) - f_canvas(X - V2(0, h))) / (2 * h));
        // The sample's normal is the direction in which f grows.
        ASSERT_GT(dot(grad, to_d(bs.normal)) / len(grad), 0.999) << "sample " << idx;

        // The edge kernel may flip normal and contribution together; the result is the same.
        for (float sign : {1.f, -1.f}) {
            // Both signs should give the same derivative, so without this reset the second pass
            // would hold the sum: a velocity of 0.5 would read as 1.0.
            zero_derivatives(params);
            accumulate_boundary_gradient(sh, sign, bs.t, bs.normal * sign, bs.data, sd.d_shapes[shape],
                                         group.shape_to_canvas, bs.local_pt, sd.d_shape_groups[0].shape_to_canvas);
            for (size_t k = 0; k < params.size(); k++) {
                float* value = params[k].first;
                const float saved = *value;
                // The step grows with the parameter to stay well above float spacing: 0.5 moves by
                // 0.001, 32 by 0.032. The saved value is written back afterwards, since undoing by
                // arithmetic could leave rounding drift for later parameters.
                const float eps = 1e-3f * std::max(1.f, std::fabs(saved));
                *value = saved + eps;
                const double up = f_canvas(X);
                *value = saved - eps;
                const double down = f_canvas(X);
                *value = saved;
                // Keeping f = 0 while a parameter changes requires df/dparam + |grad| v = 0. For a
                // filled circle's radius under a pure translation, df/dr = -1 and |grad| = 1, so v
                // = 1: the outline moves outwards. On the inner stroke edge df/dr = 1, so v = -1
                // along the inward normal.
                const double velocity = -((up - down) / (double(2 * eps))) / len(grad);
                // The tolerance is absolute up to speed 1 and relative beyond it, so a velocity of
                // 30 may differ by 0.06.
                EXPECT_NEAR(*params[k].second, velocity, 2e-3 * std::max(1.0, std::fabs(velocity)))
                    << gc.name << " sample " << idx << " piece " << bs.data.piece << " dir "
                    << bs.data.stroke_perturb_direction << " parameter " << k;
            }
        }
        checked++;
    }
    // Without this floor, a sampler that rejected everything would pass with no comparison made.
    EXPECT_GT(checked, num / 2);
}

const Matrix3x3f kIdentity = Matrix3x3f::identity();
// A rotation by 0.5 radians followed by scaling x by 1.3 and y by 0.7. The uneven scale means
// normals cannot simply be carried over like directions, which a rotation alone would not reveal.
const Matrix3x3f kRotScale = affine(1.3f * 0.8775826f, -1.3f * 0.47942555f, 30.f, 0.7f * 0.47942555f, 0.7f * 0.8775826f,
                                    28.f);
const Matrix3x3f kShear = affine(1.1f, 0.4f, 25.f, -0.2f, 0.9f, 31.f);

std::vector<GradientCase> gradient_cases() {
    std::vector<GradientCase> cases;
    // Shapes are built around the origin, so each transform also moves them near the middle of the
    // 64 by 64 canvas. Even the identity case translates by (32, 32), putting the circle's centre
    // at (33, 30).
    const std::pair<const char*, Matrix3x3f> transforms[] = {
        {"identity", affine(1, 0, 32, 0, 1, 32)}, {"rotscale", kRotScale}, {"shear", kShear}};
    for (const auto& tr : transforms) {
        const std::string t = tr.first;
        cases.push_back({"circle_" + t, [](SceneBuilder& in) { return in.add_circle(9.f, Vector2f(1.f, -2.f), 1.5f); },
                         tr.second});
        cases.push_back({"ellipse_" + t,
                         [](SceneBuilder& in) { return in.add_ellipse(Vector2f(10.f, 6.f), Vector2f(-1.f, 2.f), 1.2f); },
                         tr.second});
        cases.push_back({"rect_" + t,
                         [](SceneBuilder& in) { return in.add_rect(Vector2f(-9.f, -6.f), Vector2f(8.f, 7.f), 1.3f); },
                         tr.second});
        cases.push_back({"path_closed_" + t,
                         [](SceneBuilder& in) {
                             // A line, a quadratic and a cubic in one outline. Being closed, it
                             // needs 1 + 2 + 3 = 6 points, with the cubic returning to the first.
                             return in.add_path(PathDesc{{0, 1, 2},
                                                         {-10, -8, 9, -9, 12, 3, 7, 11, -2, 12, -11, 4},
                                                         {},
                                                         true,
                                                         false},
                                                1.1f);
                         },
                         tr.second});
        cases.push_back({"path_open_thickness_" + t,
                         [](SceneBuilder& in) {
                             // A cubic followed by a line. An open path needs one extra end point,
                             // so 3 + 1 + 1 = 5 points, each with its own thickness; the stroke
                             // width of 0 is therefore not used as a radius.
                             return in.add_path(PathDesc{{2, 0},
                                                         {-12, 0, -6, 10, 2, -10, 8, 2, 12, 9},
                                                         {0.8f, 2.f, 1.2f, 1.6f, 0.6f},
                                                         false,
                                                         false},
                                                0.f);
                         },
                         tr.second});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Shapes, BoundaryGradientTest, ::testing::ValuesIn(gradient_cases()),
                         [](const ::testing::TestParamInfo<GradientCase>& info) { return info.param.name; });

// A sample that is not finite is refused without touching any derivative.
TEST(BoundaryGradient, NonFiniteInputIsFlaggedNotAccumulated) {
    SceneBuilder in;
    const int c = in.add_circle(2.f, Vector2f(0.f, 0.f));
    in.add_filled_group({c});
    const auto scene = in.build();
    const SceneData sd = get_scene_data(*scene);
    // The status is shared state, so it is cleared first to keep an earlier flag from satisfying
    // the check, and again at the end so that this deliberate failure does not reach other tests.
    render_status().reset();
    BoundaryData data{};
    data.base_normal = Vector2f(1.f, 0.f);
    accumulate_boundary_gradient(sd.shapes[c], NAN, 0.f, Vector2f(1.f, 0.f), data, sd.d_shapes[c],
                                 sd.shape_groups[0].shape_to_canvas, Vector2f(2.f, 0.f),
                                 sd.d_shape_groups[0].shape_to_canvas);
    EXPECT_TRUE(render_status().non_finite.load());
    // If the NaN had been added, the radius slot would be NaN, which compares unequal to 0 and
    // fails here.
    EXPECT_EQ(static_cast<Circle*>(sd.d_shapes[c].ptr)->radius, 0.f);
    render_status().reset();
}

}  // namespace

namespace {

// Comparing bits tells 0.f from -0.f (0x80000000), which == treats as equal. memcpy reads the
// representation without breaking aliasing rules.
uint32_t bits_of(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

}  // namespace

// The one-pass Jacobian and adjoint drop every division by w where w is 1: they must
// still give xform_pt_jacobian and d_xform_pt bit for bit, signed zeros included, for
// affine transforms (whose w is exactly 1) and projective ones alike.
TEST(BoundaryGradient, OnePassTransformTermsMatchTheSeparateOnes) {
    const float c = std::cos(0.7f), s = std::sin(0.7f);
    // Nine entries per matrix, row by row. The last row decides w = m20 x + m21 y + m22: the last
    // matrix gives 0.05 * 7.25 + 0.75 = 1.1125 at the third point. Keep w away from zero when
    // adding matrices or points.
    const std::vector<std::vector<float>> transforms = {
        {1, 0, 0, 0, 1, 0, 0, 0, 1},
        {1, -0.f, 0, 0, 1, 0, 0, 0, 1},        // a rotation by zero: a negative zero entry
        {-0.f, 2, 3, 1.5f, -0.f, -4, 0, 0, 1}, // zeros meeting the point's sign
        {c, -s, 12.5f, s, c, -3.25f, 0, 0, 1},
        {2.5f, 0.3f, 1, -0.7f, 0.4f, 9, 0, 0, 1},
        {1, 0.2f, 3, 0.1f, 1, -2, 0.01f, -0.02f, 1},  // projective
        {0.9f, 0, 0, 0, 1.1f, 0, 0, 0, 2},             // w constant but not 1
        {1, 0, 0, 0, 1, 0, 0.05f, 0, 0.75f},
    };
    const std::vector<Vector2f> points = {{0.f, 0.f}, {-0.f, 3.f}, {7.25f, -2.5f}, {-13.f, -0.f}, {0.3f, 0.6f}};
    const std::vector<Vector2f> d_outs = {{1.f, 0.f}, {-0.6f, 0.8f}, {0.f, -0.f}, {2.5e-3f, -7.f}};
    for (const auto& t : transforms) {
        Matrix3x3f m;
        for (int k = 0; k < 9; k++) m(k / 3, k % 3) = t[k];
        for (const Vector2f& pt : points) {
            for (const Vector2f& d_out : d_outs) {
                const Jacobian2x2 want_j = xform_pt_jacobian(m, pt);
                Matrix3x3f want_d;
                // d_xform_pt also needs a slot for the point's adjoint. The one-pass function
                // returns no counterpart, so d_pt is not compared.
                Vector2f d_pt(0.f, 0.f);
                d_xform_pt(m, pt, d_out, want_d, d_pt);
                Matrix3x3f got_d;
                const Jacobian2x2 got_j = xform_pt_jacobian_and_adjoint(m, pt, d_out, got_d);
                const float want_jv[4] = {want_j.a, want_j.b, want_j.c, want_j.d};
                const float got_jv[4] = {got_j.a, got_j.b, got_j.c, got_j.d};
                for (int k = 0; k < 4; k++) {
                    EXPECT_EQ(bits_of(got_jv[k]), bits_of(want_jv[k]))
                        << "jacobian entry " << k << " at (" << pt.x << ", " << pt.y << "), m(2,2) " << t[8];
                }
                for (int k = 0; k < 9; k++) {
                    EXPECT_EQ(bits_of(got_d(k / 3, k % 3)), bits_of(want_d(k / 3, k % 3)))
                        << "adjoint entry " << k << " at (" << pt.x << ", " << pt.y << "), m(2,2) " << t[8];
                }
            }
        }
    }
}
