#pragma once
// Turns the loss change of moving one boundary sample into derivatives of the shape
// that owns it, of its stroke width or path thickness, and of its group's transform.
//
// With P the sampled point in shape space (on the outline, an offset edge, a disc or
// a corner arc), X = xform_pt(shape_to_canvas, P) its canvas position and n the
// canvas normal at X, a shape parameter p moves the canvas boundary along n at the
// speed n . J dP/dp = (J^T n) . dP/dp, J = dX/dP. So shape parameters are
// differentiated with the shape-space covector m = J^T n, not with n itself: the
// two agree only when the transform is the identity (a rotation turns n away from
// the shape's axes, a scale changes its length). The transform and the screen
// translation move X directly and use n.
//
// Which piece the sample lies on is read from BoundaryData, never guessed from the
// normal: under a rotation no rectangle edge has an axis normal, and on the inner
// stroke edge the flipped normal points at the opposite side.
#include <atomic>
#include <cmath>

#include "core/invariant.h"
#include "core/atomic.h"
#include "core/matrix.h"
#include "engine/render_status.h"
#include "diff/sample_boundary.h"
#include "scene/shape.h"
#include "core/vector.h"

// dX/dP of xform_pt(m, P), row-major: [[a, b], [c, d]].
struct Jacobian2x2 {
    float a, b, c, d;
};

inline Jacobian2x2 xform_pt_jacobian(const Matrix3x3f& m, const Vector2f& pt) {
    const float w = (m(2, 0) * pt.x + m(2, 1) * pt.y) + m(2, 2);
    const Vector2f out = xform_pt(m, pt);
    const float inv_w = 1 / w;
    return Jacobian2x2{(m(0, 0) - out.x * m(2, 0)) * inv_w, (m(0, 1) - out.x * m(2, 1)) * inv_w,
                       (m(1, 0) - out.y * m(2, 0)) * inv_w, (m(1, 1) - out.y * m(2, 1)) * inv_w};
}

// xform_pt_jacobian and d_xform_pt (into a zeroed matrix) at one point, bit for bit, from
// one evaluation of the point. An affine transform has w == 1 exactly there, and every
// division by it and multiplication by its inverse are exact no-ops: skipping them keeps
// the bits and saves the divisions a boundary sample would otherwise make for nothing.
inline Jacobian2x2 xform_pt_jacobian_and_adjoint(const Matrix3x3f& m, const Vector2f& pt, const Vector2f& d_out,
                                                 Matrix3x3f& d_m) {
    const float x = pt.x, y = pt.y;
    const float xn = (m(0, 0) * x + m(0, 1) * y) + m(0, 2);
    const float yn = (m(1, 0) * x + m(1, 1) * y) + m(1, 2);
    const float w = (m(2, 0) * x + m(2, 1) * y) + m(2, 2);
    float ox = xn, oy = yn, inv_w = 1.f, d_xn = d_out.x, d_yn = d_out.y;
    float d_w = -(xn * d_out.x + yn * d_out.y);
    if (w != 1.f) {
        ox = xn / w;
        oy = yn / w;
        inv_w = 1 / w;
        d_xn = d_out.x / w;
        d_yn = d_out.y / w;
        d_w = -(ox * d_out.x + oy * d_out.y) / w;
    }
    add_xform_pt_matrix_adjoint(d_m, x, y, d_xn, d_yn, d_w);
    if (w != 1.f) {
        return Jacobian2x2{(m(0, 0) - ox * m(2, 0)) * inv_w, (m(0, 1) - ox * m(2, 1)) * inv_w,
                           (m(1, 0) - oy * m(2, 0)) * inv_w, (m(1, 1) - oy * m(2, 1)) * inv_w};
    }
    return Jacobian2x2{m(0, 0) - ox * m(2, 0), m(0, 1) - ox * m(2, 1), m(1, 0) - oy * m(2, 0),
                       m(1, 1) - oy * m(2, 1)};
}

// J v
inline Vector2f apply(const Jacobian2x2& j, const Vector2f& v) {
    return Vector2f(j.a * v.x + j.b * v.y, j.c * v.x + j.d * v.y);
}

// J^T v
inline Vector2f apply_transpose(const Jacobian2x2& j, const Vector2f& v) {
    return Vector2f(j.a * v.x + j.c * v.y, j.b * v.x + j.d * v.y);
}

// A cap or join edge point P = v + sum_k c_k Q_k u_k (StrokePieceSample): v moves P
// directly, the radius through each beta_k, and each unit direction u_k = d / |d|,
// d = point[to] - point[from], turns with du = (I - u u^T) dd / |d|.
inline void accumulate_stroke_piece_gradient(const Path& path, const StrokePieceSample& sample, const Vector2f& m,
                                             float contrib, Path& d_path, float& d_stroke_width) {
    atomic_add(&d_path.points[2 * sample.centre], m * contrib);
    float d_radius = 0.f;
    for (int k = 0; k < sample.num_terms; k++) {
        const StrokePieceTerm& term = sample.terms[k];
        const Vector2f d = path_point(path, term.to) - path_point(path, term.from);
        const float len = length(d);
        const Vector2f u = d * (1 / len);
        d_radius += term.beta * dot(m, rotate_direction(term.rot, u));
        // Q^T m: the transpose of the quarter turn is its negative.
        const Vector2f qt_m = rotate_direction(term.rot == 1 ? 3 : term.rot == 3 ? 1 : term.rot, m);
        const Vector2f g = (qt_m - u * dot(u, qt_m)) * (term.coef / len * contrib);
        atomic_add(&d_path.points[2 * term.to], g);
        atomic_add(&d_path.points[2 * term.from], -g);
    }
    if (sample.radius_is_stroke_width) {
        atomic_add(d_stroke_width, d_radius * contrib);
    } else {
        atomic_add(d_path.thickness[sample.centre], d_radius * contrib);
    }
}

// `contrib`: d loss / d (displacement of the canvas boundary along `normal`), already
// divided by the sample's density per unit canvas length. `normal`: the canvas
// normal, possibly flipped by the edge kernel. `t` is the kernel's random number; the
// position on the boundary is read from `boundary_data` instead, since the fill /
// stroke split rescales it.
inline void accumulate_boundary_gradient(const Shape& shape, float contrib, float t, const Vector2f& normal,
                                         const BoundaryData& boundary_data, Shape& d_shape,
                                         const Matrix3x3f& shape_to_canvas, const Vector2f& local_boundary_pt,
                                         Matrix3x3f& d_shape_to_canvas) {
    (void)t;
    if (!std::isfinite(contrib) || !isfinite(normal)) {
        render_status().non_finite.store(true, std::memory_order_relaxed);
        return;
    }
    // The transform's derivative is added last, after the shape's, as it always was.
    Matrix3x3f d_xform;
    const Jacobian2x2 jac =
        xform_pt_jacobian_and_adjoint(shape_to_canvas, local_boundary_pt, normal * contrib, d_xform);
    const Vector2f m = apply_transpose(jac, normal);
    if (!isfinite(m)) {
        render_status().non_finite.store(true, std::memory_order_relaxed);
        return;
    }
    const Vector2f& bn = boundary_data.base_normal;
    const bool stroke = boundary_data.is_stroke;
    const float dir = float(boundary_data.stroke_perturb_direction);
    // Outline offsets move with the stroke radius along dir * base normal.
    const float offset_speed = dir * dot(m, bn);

    switch (shape.type) {
        case ShapeType::Circle: {
            Circle& d_circle = *static_cast<Circle*>(d_shape.ptr);
            atomic_add(d_circle.center, m * contrib);
            atomic_add(d_circle.radius, dot(m, bn) * contrib);
            if (stroke) {
                atomic_add(d_shape.stroke_width, offset_speed * contrib);
            }
            break;
        }
        case ShapeType::Ellipse: {
            Ellipse& d_ellipse = *static_cast<Ellipse*>(d_shape.ptr);
            const double theta = double(6.2831855f * boundary_data.param);
            const float c = float(std::cos(theta)), s = float(std::sin(theta));
            atomic_add(d_ellipse.center, m * contrib);
            // The stroke offset's own dependence on the radii is tangential (the offset
            // curve shares the ellipse's normal), so only the outline point matters.
            atomic_add(d_ellipse.radius, Vector2f(c * m.x * contrib, s * m.y * contrib));
            if (stroke) {
                atomic_add(d_shape.stroke_width, offset_speed * contrib);
            }
            break;
        }
        case ShapeType::Rect: {
            Rect& d_rect = *static_cast<Rect*>(d_shape.ptr);
            const int piece = boundary_data.piece;
            // Points slide along their edge with the other corner coordinates; that
            // motion is tangential and m has no component along the edge.
            switch (piece) {
                case boundary_piece::rect_bottom: atomic_add(d_rect.p_min.y, m.y * contrib); break;
                case boundary_piece::rect_top: atomic_add(d_rect.p_max.y, m.y * contrib); break;
                case boundary_piece::rect_left: atomic_add(d_rect.p_min.x, m.x * contrib); break;
                case boundary_piece::rect_right: atomic_add(d_rect.p_max.x, m.x * contrib); break;
                default: {
                    const int k = piece - boundary_piece::rect_corner;
                    PELMORA_ASSERT(k >= 0 && k < 4);
                    atomic_add((k & 1) ? d_rect.p_max.x : d_rect.p_min.x, m.x * contrib);
                    atomic_add((k & 2) ? d_rect.p_max.y : d_rect.p_min.y, m.y * contrib);
                    if (stroke) {
                        atomic_add(d_shape.stroke_width, dot(m, bn) * contrib);
                    }
                    break;
                }
            }
            if (stroke && piece < boundary_piece::rect_corner) {
                atomic_add(d_shape.stroke_width, offset_speed * contrib);
            }
            break;
        }
        case ShapeType::Path: {
            const Path& path = *static_cast<const Path*>(shape.ptr);
            Path& d_path = *static_cast<Path*>(d_shape.ptr);
            if (boundary_data.piece == boundary_piece::path_stroke_piece) {
                accumulate_stroke_piece_gradient(path, boundary_data.stroke_piece, m, contrib, d_path,
                                                 d_shape.stroke_width);
                break;
            }
            if (boundary_data.piece >= 0) {
                // A disc around point `piece`: its centre and its radius.
                const int v = boundary_data.piece;
                PELMORA_ASSERT(v < path.num_points);
                atomic_add(&d_path.points[2 * v], m * contrib);
                if (stroke) {
                    const int disc = path_disc_index(path, boundary_data.path);
                    if (!path_disc_radius(path, disc, v, shape.stroke_width).is_stroke_width) {
                        atomic_add(d_path.thickness[v], dot(m, bn) * contrib);
                    } else {
                        atomic_add(d_shape.stroke_width, dot(m, bn) * contrib);
                    }
                }
                break;
            }
            PathSegmentEval e;
            const bool ok = eval_path_segment(path, boundary_data.path.base_point_id, boundary_data.path.point_id,
                                              boundary_data.path.t, e);
            PELMORA_ASSERT(ok);
            // On an offset edge the point also moves with the outline normal,
            // q = p + d r n(p'), and n turns with the tangent: dn = (I - n n^T) R dp' / |p'|.
            // That turn matters only where the offset's normal is tilted against n
            // (a varying thickness); its adjoint is R^T (m - (m . n) n) / |p'|.
            Vector2f turn_adjoint(0.f, 0.f);
            float r = 0;
            if (stroke) {
                for (int i = 0; i < e.degree + 1; i++) {
                    r += e.w[i] * segment_point_radius(path, e.degree - 1, e.ids[i], shape.stroke_width);
                }
                const float tan_len = length(e.d_pt);
                const Vector2f m_tan = m - bn * dot(m, bn);
                turn_adjoint = Vector2f(m_tan.y, -m_tan.x) * (dir * r / tan_len);
            }
            for (int i = 0; i < e.degree + 1; i++) {
                const Vector2f d_p = (m * e.w[i] + turn_adjoint * e.dw[i]) * contrib;
                atomic_add(&d_path.points[2 * e.ids[i]], d_p);
            }
            if (stroke) {
                if (segment_uses_thickness(path, e.degree - 1)) {
                    for (int i = 0; i < e.degree + 1; i++) {
                        atomic_add(d_path.thickness[e.ids[i]], e.w[i] * offset_speed * contrib);
                    }
                } else {
                    atomic_add(d_shape.stroke_width, offset_speed * contrib);
                }
            }
            break;
        }
        default: PELMORA_ASSERT(false);
    }

    atomic_add(d_shape_to_canvas, d_xform);
}
