#pragma once
// The polygons of one layer (a group's fill or its stroke) in image space, over the
// scalar type T of outline.h. `Params` turns a scene parameter into a T:
// `T operator()(float value, float* derivative_slot)`; the float build ignores the slot,
// the tape build makes a leaf and remembers where its adjoint goes.
//
// Orientation: fills keep the winding the sampled fill test gives (paths as drawn;
// circles, ellipses and rectangles with winding +1 in their shape space), so shapes of
// one group combine under its fill rule as they do there. Strokes are unions: every
// stroke piece of a group has one orientation (outline.h), circle rings included.
// An open path is filled as the sampled test does, by a ray toward +x in shape space:
// it is closed by a detour through a vertical line in shape space beyond both the path
// and the whole image.
#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/exact/clip_to_box.h"
#include "engine/exact/outline.h"
#include "scene/scene.h"
#include "scene/shape.h"

template <typename T>
struct LayerPolygons {
    std::vector<P2<T>> shape_points;  // shape space, the values the tape records
    std::vector<Vector2f> points;     // the same points in image space
    std::vector<int> contour_end;     // one past the last point of each closed contour
};

// Shape space to image pixels: the group transform, then the canvas-to-image scale. The
// geometry adjoint differentiates this step with d_xform_pt instead of the tape.
inline Vector2f shape_to_image(const Matrix3x3f& shape_to_canvas, const P2<float>& q, float sx, float sy) {
    const Vector2f c = xform_pt(shape_to_canvas, Vector2f(q.x, q.y));
    return Vector2f(sx * c.x, sy * c.y);
}

namespace layer_outline_detail {

// Largest and smallest stretch of the shape-to-image map's linear part.
inline void stretch_bounds(const Matrix3x3f& m, float sx, float sy, float& largest, float& smallest) {
    const double a = double(sx) * m(0, 0), b = double(sx) * m(0, 1);
    const double c = double(sy) * m(1, 0), d = double(sy) * m(1, 1);
    const double s = a * a + b * b + c * c + d * d;
    const double det = a * d - b * c;
    const double root = std::sqrt(std::max(0.0, s * s - 4.0 * det * det));
    largest = float(std::sqrt(0.5 * (s + root)));
    smallest = float(std::sqrt(std::max(0.0, 0.5 * (s - root))));
}

// w0 a + w1 b in one tape step (a plain expression for float).
inline float weighted_sum(float a, float wa, float b, float wb) { return wa * a + wb * b; }
inline TapeVar weighted_sum(const TapeVar& a, float wa, const TapeVar& b, float wb) {
    return tape_detail::record(wa * a.v + wb * b.v, a.id, wa, b.id, wb);
}

// Bernstein weights of a segment of kind 0 (line), 1 (quadratic) or 2 (cubic) at t.
inline void bernstein(int kind, float t, float w[4]) {
    const float u = 1.f - t;
    switch (kind) {
        case 0:
            w[0] = u, w[1] = t;
            return;
        case 1:
            w[0] = u * u, w[1] = 2.f * u * t, w[2] = t * t;
            return;
        default:
            w[0] = u * u * u, w[1] = 3.f * u * u * t, w[2] = 3.f * u * t * t, w[3] = t * t * t;
    }
}

template <typename T>
inline T bezier_scalar(int kind, const T* r, const float* w) {
    switch (kind) {
        case 0:
            return weighted_sum(r[0], w[0], r[1], w[1]);
        case 1:
            return weighted_sum(weighted_sum(r[0], w[0], r[1], w[1]), 1.f, r[2], w[2]);
        default:
            return weighted_sum(weighted_sum(r[0], w[0], r[1], w[1]), 1.f, weighted_sum(r[2], w[2], r[3], w[3]), 1.f);
    }
}

template <typename T>
inline P2<T> bezier_point(int kind, const P2<T>* p, const float* w) {
    T x[4], y[4];
    for (int i = 0; i < kind + 2; i++) {
        x[i] = p[i].x;
        y[i] = p[i].y;
    }
    return P2<T>{bezier_scalar(kind, x, w), bezier_scalar(kind, y, w)};
}

// The shape-to-image map of a layer (in double) and the box its outlines are folded onto.
struct ImageWindow {
    const Matrix3x3f* shape_to_canvas;
    double sx, sy;
    float stretch;  // largest stretch of the map's linear part
    ClipBox box;

    P2<double> to_image(double x, double y) const {
        const Matrix3x3f& m = *shape_to_canvas;
        const double xn = (double(m(0, 0)) * x + double(m(0, 1)) * y) + double(m(0, 2));
        const double yn = (double(m(1, 0)) * x + double(m(1, 1)) * y) + double(m(1, 2));
        const double w = (double(m(2, 0)) * x + double(m(2, 1)) * y) + double(m(2, 2));
        return P2<double>{sx * (xn / w), sy * (yn / w)};
    }
};

// A shape's outline points again in double (aligned with its sink's points), set when
// an ellipse was windowed: the image positions are then taken from these.
struct PreciseOutline {
    std::vector<P2<double>> points;
    bool windowed = false;
};

// Whether the chord from image point p to q, grown by `deviation`, can reach the box.
inline bool chord_may_reach(const P2<double>& p, const P2<double>& q, double deviation, const ClipBox& box) {
    return std::min(p.x, q.x) - deviation <= box.x_hi && std::max(p.x, q.x) + deviation >= box.x_lo &&
           std::min(p.y, q.y) - deviation <= box.y_hi && std::max(p.y, q.y) + deviation >= box.y_lo;
}

// The fixed steps [k / n, (k + 1) / n) of a curve (k < n) halved wherever the curve may
// reach the window's box, until a step's chord deviation, deviation_per_step2 times its
// squared length, is within the tolerance; returns the start of every step. For curves
// too large for the step cap: far from the image the coarse chords stay (they are
// folded onto the box anyway), so the count is bounded by the image, not by the curve.
template <typename At>
std::vector<double> windowed_steps(int n, double deviation_per_step2, const ClipBox& box, At&& image_at) {
    struct Step {
        double t0, t1;
        int depth;
    };
    std::vector<double> starts;
    std::vector<Step> stack;
    for (int k = 0; k < n; k++) {
        stack.push_back(Step{double(k) / n, double(k + 1) / n, 0});
        while (!stack.empty()) {
            const Step step = stack.back();
            stack.pop_back();
            const double span = step.t1 - step.t0;
            const double deviation = deviation_per_step2 * span * span;
            if (deviation > flatten_tolerance && step.depth < 48 &&
                chord_may_reach(image_at(step.t0), image_at(step.t1), deviation, box)) {
                const double mid = 0.5 * (step.t0 + step.t1);
                stack.push_back(Step{mid, step.t1, step.depth + 1});  // the later half after
                stack.push_back(Step{step.t0, mid, step.depth + 1});
                continue;
            }
            starts.push_back(step.t0);
        }
    }
    return starts;
}

inline float length_of(float x, float y) { return std::sqrt(x * x + y * y); }

// Travel direction at one end of a Bézier: its first control leg with a length, as the
// sampled caps and joins take it ({0, 0} if all its points coincide).
template <typename T>
inline P2<T> end_direction(const P2<T>* p, const float (*fp)[2], int count, bool at_end) {
    for (int k = 1; k < count; k++) {
        const int from = at_end ? count - 1 - k : 0, to = at_end ? count - 1 : k;
        if (fp[to][0] != fp[from][0] || fp[to][1] != fp[from][1]) {
            return p[to] - p[from];
        }
    }
    return P2<T>{T(0.f), T(0.f)};
}

inline void bernstein(int kind, double t, double w[4]) {
    const double u = 1.0 - t;
    switch (kind) {
        case 0:
            w[0] = u, w[1] = t;
            return;
        case 1:
            w[0] = u * u, w[1] = 2.0 * u * t, w[2] = t * t;
            return;
        default:
            w[0] = u * u * u, w[1] = 3.0 * u * u * t, w[2] = 3.0 * u * t * t, w[3] = t * t * t;
    }
}

// Flattened vertices of a path (and their stroke radii when `radius` is given, and which
// of them are the path's own points when `knots` is); an open path ends with its last
// point. A curve whose step count is at its cap while the chords would still leave the
// tolerance is flattened by windowed_steps when `window` is given; from the first such
// curve on, `precise` (if given) receives every vertex in double as well (the ones
// before as they are).
template <typename T, typename Params>
void flatten_path(const Path& path, Path& d_path, float stretch, const T* uniform_radius, Params& param,
                  std::vector<P2<T>>& points, std::vector<T>* radius, StrokeKnots<T>* knots = nullptr,
                  const ImageWindow* window = nullptr, PreciseOutline* precise = nullptr) {
    const P2<T> none{T(0.f), T(0.f)};
    P2<T> arriving = none;  // direction at the end of the previous segment
    int point_id = 0;
    for (int i = 0; i < path.num_base_points; i++) {
        const int kind = path.num_control_points[i];
        int ids[4];
        const int count = segment_point_ids(path, kind, point_id, ids);
        P2<T> p[4];
        T r[4];
        float fp[4][2];
        for (int j = 0; j < count; j++) {
            const int id = ids[j];
            p[j] = P2<T>{param(path.points[2 * id], &d_path.points[2 * id]),
                         param(path.points[2 * id + 1], &d_path.points[2 * id + 1])};
            fp[j][0] = path.points[2 * id];
            fp[j][1] = path.points[2 * id + 1];
            if (radius != nullptr) {
                r[j] = path.thickness != nullptr ? param(path.thickness[id], &d_path.thickness[id]) : *uniform_radius;
            }
        }
        int n = 1;
        double deviation_per_step2 = 0.0;  // chord deviation of a parameter step, over its square
        if (kind == 1) {
            const float dd = length_of(fp[0][0] - 2.f * fp[1][0] + fp[2][0], fp[0][1] - 2.f * fp[1][1] + fp[2][1]);
            n = outline_detail::bezier_segment_count(dd * stretch, 2.f);
            deviation_per_step2 = 2.0 * double(dd) * stretch / 8.0;
        } else if (kind == 2) {
            const float dd1 = length_of(fp[0][0] - 2.f * fp[1][0] + fp[2][0], fp[0][1] - 2.f * fp[1][1] + fp[2][1]);
            const float dd2 = length_of(fp[1][0] - 2.f * fp[2][0] + fp[3][0], fp[1][1] - 2.f * fp[2][1] + fp[3][1]);
            n = outline_detail::bezier_segment_count(std::max(dd1, dd2) * stretch, 6.f);
            deviation_per_step2 = 6.0 * double(std::max(dd1, dd2)) * stretch / 8.0;
        }
        auto exact_at = [&](double t) {
            double w[4] = {0.0, 0.0, 0.0, 0.0};
            bernstein(kind, t, w);
            P2<double> q{0.0, 0.0};
            for (int j = 0; j < count; j++) {
                q.x += w[j] * double(fp[j][0]);
                q.y += w[j] * double(fp[j][1]);
            }
            return q;
        };
        const bool windowed = window != nullptr && deviation_per_step2 / (double(n) * n) > 1.01 * flatten_tolerance;
        std::vector<double> steps;
        if (windowed) {
            steps = windowed_steps(n, deviation_per_step2, window->box, [&](double t) {
                const P2<double> q = exact_at(t);
                return window->to_image(q.x, q.y);
            });
            if (precise != nullptr && !precise->windowed) {
                // The points so far, as they are: from here on every point comes in double too.
                for (const P2<T>& q : points) {
                    precise->points.push_back(P2<double>{value_of(q.x), value_of(q.y)});
                }
                precise->windowed = true;
            }
        }
        const bool keep_precise = precise != nullptr && precise->windowed;
        const int num_steps = windowed ? int(steps.size()) : n;
        for (int k = 0; k < num_steps; k++) {
            float w[4] = {0.f, 0.f, 0.f, 0.f};
            bernstein(kind, windowed ? float(steps[size_t(k)]) : float(k) / float(n), w);
            points.push_back(k == 0 ? p[0] : bezier_point(kind, p, w));
            if (radius != nullptr) {
                radius->push_back(k == 0 ? r[0] : bezier_scalar(kind, r, w));
            }
            if (keep_precise) {
                precise->points.push_back(k == 0 ? P2<double>{fp[0][0], fp[0][1]}
                                                 : exact_at(windowed ? steps[size_t(k)] : double(float(k) / float(n))));
            }
            if (knots != nullptr) {
                knots->is_knot.push_back(char(k == 0));
                knots->in_dir.push_back(k == 0 ? arriving : none);
                knots->out_dir.push_back(k == 0 ? end_direction(p, fp, count, false) : none);
            }
        }
        if (knots != nullptr) {
            arriving = end_direction(p, fp, count, true);
        }
        if (!path.is_closed && i == path.num_base_points - 1) {
            points.push_back(p[count - 1]);
            if (radius != nullptr) {
                radius->push_back(r[count - 1]);
            }
            if (keep_precise) {
                precise->points.push_back(P2<double>{fp[count - 1][0], fp[count - 1][1]});
            }
            if (knots != nullptr) {
                knots->is_knot.push_back(1);
                knots->in_dir.push_back(arriving);
                knots->out_dir.push_back(none);
            }
        }
        point_id += kind + 1;
    }
    if (knots != nullptr && path.is_closed && !knots->in_dir.empty()) {
        knots->in_dir.front() = arriving;
    }
}

// Every vertex a knot with its chord directions: a polygon whose corners take the join.
template <typename T>
inline StrokeKnots<T> polygon_knots(const std::vector<P2<T>>& corners, const StrokeStyle& style) {
    StrokeKnots<T> knots{style, std::vector<char>(corners.size(), 1), {}, {}};
    const size_t m = corners.size();
    for (size_t i = 0; i < m; i++) {
        knots.in_dir.push_back(corners[i] - corners[(i + m - 1) % m]);
        knots.out_dir.push_back(corners[(i + 1) % m] - corners[i]);
    }
    return knots;
}

// Angles of a whole ellipse's polygon (radians, in order, [0, 2 pi)) for one too large
// for the vertex cap: the capped fixed-angle grid refined near the image (windowed_steps;
// an arc of angle a deviates from its chord by at most reach * a^2 / 8).
inline std::vector<double> windowed_ellipse_angles(double cx, double cy, double kx, double ky, int n,
                                                   const ImageWindow& window) {
    const double two_pi = 2.0 * 3.141592653589793;
    const double reach = double(window.stretch) * std::max(std::fabs(kx), std::fabs(ky));
    std::vector<double> angles =
        windowed_steps(n, reach * two_pi * two_pi / 8.0, window.box, [&](double t) {
            return window.to_image(cx + kx * std::cos(two_pi * t), cy + ky * std::sin(two_pi * t));
        });
    for (double& a : angles) {
        a *= two_pi;
    }
    return angles;
}

// A whole ellipse (or circle) as an n-gon at fixed angles; `sign` +1 counter-clockwise
// in shape coordinates, -1 clockwise. When the n-gon cannot follow the curve within the
// tolerance (n at its cap) and `precise` is given, the angles come from
// windowed_ellipse_angles instead (radius scale 1) and `precise` receives every point in
// double: far from its centre, float sums of a huge centre and radius would not place
// the curve near the image to the tolerance.
template <typename T>
void ellipse_polygon(const P2<T>& centre, const T& rx, const T& ry, int n, float scale, float sign,
                     ContourSink<T>& sink, const ImageWindow* window = nullptr, PreciseOutline* precise = nullptr) {
    const double largest = double(std::max(std::fabs(value_of(rx)), std::fabs(value_of(ry))));
    const double sagitta = window != nullptr ? double(window->stretch) * largest *
                                                   (1.0 - std::cos(3.141592653589793 / n))
                                             : 0.0;
    if (precise != nullptr && sagitta > 1.01 * flatten_tolerance) {  // beyond the vertex cap
        const P2<float> c = values(centre);
        const std::vector<double> angles =
            windowed_ellipse_angles(c.x, c.y, value_of(rx), value_of(ry), n, *window);
        for (const double a : angles) {
            const double angle = sign * a;
            const double cs = std::cos(angle), sn = std::sin(angle);
            sink.point(P2<T>{centre.x + rx * T(float(cs)), centre.y + ry * T(float(sn))});
            precise->points.push_back(P2<double>{double(c.x) + double(value_of(rx)) * cs,
                                                 double(c.y) + double(value_of(ry)) * sn});
        }
        precise->windowed = true;
        sink.close();
        return;
    }
    const T kx = T(scale) * rx, ky = T(scale) * ry;
    for (int k = 0; k < n; k++) {
        const double angle = sign * 2.0 * 3.141592653589793 * k / n;
        const P2<T> p{centre.x + kx * T(float(std::cos(angle))), centre.y + ky * T(float(std::sin(angle)))};
        sink.point(p);
        if (precise != nullptr) {
            precise->points.push_back(P2<double>{value_of(p.x), value_of(p.y)});
        }
    }
    sink.close();
}

template <typename T, typename Params>
void shape_contours(const SceneData& scene, int shape_id, bool is_stroke, float stretch, const StrokeStyle& style,
                    Params& param, ContourSink<T>& sink, const ImageWindow& window, PreciseOutline& precise) {
    Shape& shape = scene.shapes[shape_id];
    Shape& d_shape = scene.d_shapes[shape_id];
    switch (shape.type) {
        case ShapeType::Circle: {
            auto* c = static_cast<Circle*>(shape.ptr);
            auto* dc = static_cast<Circle*>(d_shape.ptr);
            const P2<T> centre{param(c->center.x, &dc->center.x), param(c->center.y, &dc->center.y)};
            const T r = param(c->radius, &dc->radius);
            if (!is_stroke) {
                const int n = outline_detail::circle_vertex_count(c->radius * stretch);
                ellipse_polygon(centre, r, r, n, outline_detail::area_preserving_scale(n), 1.f, sink, &window,
                                &precise);
                return;
            }
            const T s = param(shape.stroke_width, &d_shape.stroke_width);
            const T outer = r + s, inner = r - s;
            if (value_of(outer) > 0.f) {
                const int n = outline_detail::circle_vertex_count(value_of(outer) * stretch);
                ellipse_polygon(centre, outer, outer, n, outline_detail::area_preserving_scale(n), -1.f, sink,
                                &window, &precise);
            }
            if (value_of(inner) > 0.f) {
                const int n = outline_detail::circle_vertex_count(value_of(inner) * stretch);
                ellipse_polygon(centre, inner, inner, n, outline_detail::area_preserving_scale(n), 1.f, sink,
                                &window, &precise);
            }
            return;
        }
        case ShapeType::Ellipse: {
            auto* e = static_cast<Ellipse*>(shape.ptr);
            auto* de = static_cast<Ellipse*>(d_shape.ptr);
            const P2<T> centre{param(e->center.x, &de->center.x), param(e->center.y, &de->center.y)};
            const T rx = param(e->radius.x, &de->radius.x), ry = param(e->radius.y, &de->radius.y);
            const float largest = std::max(std::fabs(e->radius.x), std::fabs(e->radius.y)) * stretch;
            const int n = outline_detail::circle_vertex_count(largest);
            if (!is_stroke) {
                ellipse_polygon(centre, rx, ry, n, outline_detail::area_preserving_scale(n),
                                e->radius.x * e->radius.y < 0.f ? -1.f : 1.f, sink, &window, &precise);
                return;
            }
            ContourSink<T> line;
            ellipse_polygon(centre, rx, ry, n, 1.f, 1.f, line);
            const T s = param(shape.stroke_width, &d_shape.stroke_width);
            StrokeOutline<T>(line.points, std::vector<T>(line.points.size(), s), true,
                             outline_detail::circle_vertex_count(shape.stroke_width * stretch))
                .emit(sink);
            return;
        }
        case ShapeType::Rect: {
            auto* q = static_cast<Rect*>(shape.ptr);
            auto* dq = static_cast<Rect*>(d_shape.ptr);
            const T x0 = param(q->p_min.x, &dq->p_min.x), y0 = param(q->p_min.y, &dq->p_min.y);
            const T x1 = param(q->p_max.x, &dq->p_max.x), y1 = param(q->p_max.y, &dq->p_max.y);
            std::vector<P2<T>> corners{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
            if (!is_stroke) {
                for (const P2<T>& p : corners) {
                    sink.point(p);
                }
                sink.close();
                return;
            }
            const T s = param(shape.stroke_width, &d_shape.stroke_width);
            StrokeOutline<T>(corners, std::vector<T>(4, s), true,
                             outline_detail::circle_vertex_count(shape.stroke_width * stretch),
                             polygon_knots(corners, style))
                .emit(sink);
            return;
        }
        case ShapeType::Path: {
            auto* path = static_cast<Path*>(shape.ptr);
            auto* d_path = static_cast<Path*>(d_shape.ptr);
            std::vector<P2<T>> points;
            if (!is_stroke) {
                flatten_path<T>(*path, *d_path, stretch, nullptr, param, points, nullptr, nullptr, &window, &precise);
                for (const P2<T>& p : points) {
                    sink.point(p);
                }
                if (!path->is_closed && !points.empty()) {
                    // The sampled test counts the ray crossings of an open path only inside
                    // the path's box: close it along the box's left side.
                    // The box's left side moves with the leftmost point.
                    int leftmost = 0;
                    for (int i = 1; i < path->num_points; i++) {
                        if (path->points[2 * i] < path->points[2 * leftmost]) {
                            leftmost = i;
                        }
                    }
                    const T left = param(path->points[2 * leftmost], &d_path->points[2 * leftmost]);
                    sink.point(P2<T>{left, points.back().y});
                    sink.point(P2<T>{left, points.front().y});
                    if (!precise.points.empty()) {
                        const double x = path->points[2 * leftmost];
                        const double y_last = precise.points.back().y, y_first = precise.points.front().y;
                        precise.points.push_back(P2<double>{x, y_last});
                        precise.points.push_back(P2<double>{x, y_first});
                    }
                }
                sink.close();
                return;
            }
            const T s = param(shape.stroke_width, &d_shape.stroke_width);
            std::vector<T> radius;
            StrokeKnots<T> knots{style, {}, {}, {}};
            flatten_path<T>(*path, *d_path, stretch, &s, param, points, &radius, &knots, &window);
            float largest = 0.f;
            for (const T& r : radius) {
                largest = std::max(largest, std::fabs(value_of(r)));
            }
            StrokeOutline<T>(points, radius, path->is_closed, outline_detail::circle_vertex_count(largest * stretch),
                             std::move(knots))
                .emit(sink);
            return;
        }
    }
}

}  // namespace layer_outline_detail

// Polygons of group `group_id`'s stroke (is_stroke) or fill in the pixels of a
// width x height image of the canvas.
template <typename T, typename Params>
LayerPolygons<T> layer_outline(const SceneData& scene, int group_id, bool is_stroke, int width, int height,
                               Params& param) {
    using namespace layer_outline_detail;
    const ShapeGroup& group = scene.shape_groups[group_id];
    const float sx = float(width) / float(scene.canvas_width), sy = float(height) / float(scene.canvas_height);
    float largest, smallest;
    stretch_bounds(group.shape_to_canvas, sx, sy, largest, smallest);
    const ImageWindow window{&group.shape_to_canvas, double(sx), double(sy), largest, image_fold_box(width, height)};
    LayerPolygons<T> out;
    for (int k = 0; k < group.num_shapes; k++) {
        ContourSink<T> sink;
        PreciseOutline precise;
        shape_contours<T>(scene, group.shape_ids[k], is_stroke, largest, stroke_style(group), param, sink, window,
                          precise);
        const bool from_precise = precise.windowed && precise.points.size() == sink.points.size();
        for (size_t i = 0; i < sink.points.size(); i++) {
            out.shape_points.push_back(sink.points[i]);
            if (from_precise) {
                const P2<double> p = window.to_image(precise.points[i].x, precise.points[i].y);
                out.points.push_back(Vector2f(float(p.x), float(p.y)));
            } else {
                out.points.push_back(shape_to_image(group.shape_to_canvas, values(sink.points[i]), sx, sy));
            }
        }
        const int base = out.contour_end.empty() ? 0 : out.contour_end.back();
        for (int end : sink.contour_end) {
            out.contour_end.push_back(base + end);
        }
    }
    return out;
}
