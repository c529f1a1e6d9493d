#pragma once
// Boundary point sampling for the edge pass of the backward pass.
//
// A shape's boundary, as the renderer's coverage tests see it, is the fill outline
// plus, for a stroked group, the two edges of the stroke band: the offset curves
// point + n * (+/- r) of the outline, the round end caps of open paths, the round
// joins between path segments and the round outer corners of rectangles (the stroke
// covers everything within distance r of the outline), or under other caps and joins
// the edges of their polygons (stroke_pieces.h) and the rectangles' square or cut corners. Every sampler draws one point
// on that boundary, in the shape's own space, together with
//   - `normal`: the unit normal of the curve that was actually sampled (for a stroke
//     edge with varying thickness this is tilted against the outline's normal);
//     outline samples point along the outline's own normal, stroke samples away from
//     the outline;
//   - `pdf`: the density of the point per unit length of that curve. For an offset
//     curve this is not the density per unit length of the outline: the offset of a
//     circle of radius r by s is 2 pi (r + s) long, not 2 pi r;
//   - `BoundaryData`: which piece was sampled and where, so that the gradient step
//     can differentiate the point without guessing from the normal.
// Pieces of the sampled curves that lie inside the coverage (inner stroke edges past
// a corner, joins between tangent-continuous segments, the inner half of a cap) get
// a zero colour jump in the edge kernel, so sampling them costs variance, not bias.
//
// A rejected sample has pdf 0 and the point (0, 0); `normal` is then left as is.
#include <cmath>
#include <cstdint>

#include "core/invariant.h"
#include "core/cdf.h"
#include "scene/scene.h"
#include "scene/shape.h"
#include "core/vector.h"
#include "geometry/stroke_pieces.h"

struct PathBoundaryData {
    int base_point_id;  // segment index
    int point_id;       // index of the segment's first point
    float t;            // curve parameter of the sample within the segment
};

// Values of BoundaryData::piece.
namespace boundary_piece {
// Rectangles: the four edges, in the order the perimeter is walked...
constexpr int rect_bottom = 0;
constexpr int rect_top = 1;
constexpr int rect_left = 2;
constexpr int rect_right = 3;
// ...and the outer stroke corners, rect_corner + k with k = (x is p_max.x) + 2 * (y is p_max.y).
constexpr int rect_corner = 4;
// Paths: a point on a segment (or its offset). A value >= 0 is instead the index of
// the path point whose disc (end cap or join, radius = that point's stroke radius)
// the sample lies on.
constexpr int path_segment = -1;
// Paths under non-round caps or joins: an edge of a cap or join polygon
// (BoundaryData::stroke_piece says which).
constexpr int path_stroke_piece = -2;
}  // namespace boundary_piece

// A point on an edge of a cap or join polygon, written as
//   P = v + sum_k c_k Q_k u_k,   c_k = alpha_k + beta_k r,
// v the piece's centre point, r its stroke radius, u_k the unit travel direction
// point[to_k] - point[from_k] of a neighbouring segment and Q_k one of I, R, -I, -R
// (`rot` 0..3, R the quarter turn). The edge's own parameter is frozen into alpha: that
// motion is along the edge, which the normal velocity does not see.
struct StrokePieceTerm {
    int from, to, rot;
    float coef, beta;
};

struct StrokePieceSample {
    int centre;
    bool radius_is_stroke_width;
    int num_terms;
    StrokePieceTerm terms[2];
};

struct BoundaryData {
    PathBoundaryData path;
    bool is_stroke;  // on a stroke edge rather than on the fill outline
    // -1 inner and +1 outer edge of the stroke band (displaced against / along the
    // outline normal), 0 the outline itself.
    int stroke_perturb_direction;
    int piece;    // see boundary_piece; 0 for circles and ellipses
    float param;  // circles, ellipses, caps, joins, rectangle corners: the angle as a fraction of a turn
    // Unit normal of the outline at the base point, before the stroke offset and the
    // flip; for a disc or corner arc, the direction from its centre to the sample; for a
    // rectangle's miter or bevel corner, the sample's offset from the corner over r.
    Vector2f base_normal;
    StrokePieceSample stroke_piece;  // for piece == path_stroke_piece
};

namespace sample_boundary_detail {

constexpr float two_pi_f = 6.2831855f;
constexpr double pi_d = double(3.1415927f);

// Stroke step shared by every smooth piece: displace along the outline normal by
// direction * radius; a point moved against the normal reports the flipped normal.
inline Vector2f apply_stroke_offset(const Vector2f& pt, const Vector2f& base_normal, int direction, float radius,
                                    Vector2f& normal) {
    Vector2f ret = pt;
    normal = base_normal;
    if (direction != 0) {
        ret += base_normal * (float(direction) * radius);
        if (direction < 0) {
            normal = -base_normal;
        }
    }
    return ret;
}

inline Vector2f unit_circle_point(float t, TVector2<double>* out_double = nullptr) {
    const double theta = double(two_pi_f * t);
    const TVector2<double> c(std::cos(theta), std::sin(theta));
    if (out_double != nullptr) {
        *out_double = c;
    }
    return Vector2f(float(c.x), float(c.y));
}

// Density per unit length, or 0 where the length element vanishes or is not finite.
inline float density(float pdf, float length_element) {
    const float l = std::fabs(length_element);
    if (!(l > 0) || !std::isfinite(l)) {
        return 0.f;
    }
    return pdf / l;
}

}  // namespace sample_boundary_detail

// One segment of a path evaluated at parameter t: position, first and second
// derivative, the Bernstein weights of its points and their derivatives, and the
// point indices (the end point wrapped modulo num_points).
struct PathSegmentEval {
    int degree = 0;  // 1 line, 2 quadratic, 3 cubic
    int ids[4] = {0, 0, 0, 0};
    float w[4] = {0, 0, 0, 0};
    float dw[4] = {0, 0, 0, 0};
    Vector2f pt, d_pt, dd_pt;
};

// Returns false for a segment kind other than 0, 1, 2 or indices outside the path.
inline bool eval_path_segment(const Path& path, int base_point_id, int point_id, float t, PathSegmentEval& e) {
    if (base_point_id < 0 || base_point_id >= path.num_base_points || point_id < 0 || path.num_points <= 0) {
        return false;
    }
    const int k = path.num_control_points[base_point_id];
    if (k < 0 || k > 2 || point_id + k >= path.num_points) {
        return false;
    }
    e.degree = k + 1;
    segment_point_ids(path, k, point_id, e.ids);
    const float s = 1 - t;
    if (k == 0) {
        e.w[0] = s;
        e.w[1] = t;
        e.dw[0] = -1;
        e.dw[1] = 1;
    } else if (k == 1) {
        e.w[0] = s * s;
        e.w[1] = t * (2 * s);
        e.w[2] = t * t;
        e.dw[0] = -2 * s;
        e.dw[1] = 2 * s - 2 * t;
        e.dw[2] = 2 * t;
    } else {
        e.w[0] = (s * s) * s;
        e.w[1] = ((3 * s) * s) * t;
        e.w[2] = ((3 * s) * t) * t;
        e.w[3] = (t * t) * t;
        e.dw[0] = -3 * s * s;
        e.dw[1] = 3 * s * s - 6 * s * t;
        e.dw[2] = 6 * s * t - 3 * t * t;
        e.dw[3] = 3 * t * t;
    }
    Vector2f p[4];
    for (int i = 0; i <= k + 1; i++) {
        p[i] = path_point(path, e.ids[i]);
    }
    e.pt = Vector2f(0.f, 0.f);
    e.d_pt = Vector2f(0.f, 0.f);
    for (int i = 0; i <= k + 1; i++) {
        e.pt += p[i] * e.w[i];
    }
    // Tangent in the factored forms, which stay exact for coincident points.
    if (k == 0) {
        e.d_pt = p[1] - p[0];
        e.dd_pt = Vector2f(0.f, 0.f);
    } else if (k == 1) {
        e.d_pt = 2 * s * (p[1] - p[0]) + 2 * t * (p[2] - p[1]);
        e.dd_pt = 2.f * ((p[2] - p[1]) - (p[1] - p[0]));
    } else {
        e.d_pt = (3 * s * s) * (p[1] - p[0]) + (6 * s * t) * (p[2] - p[1]) + (3 * t * t) * (p[3] - p[2]);
        e.dd_pt = (6 * s) * ((p[2] - p[1]) - (p[1] - p[0])) + (6 * t) * ((p[3] - p[2]) - (p[2] - p[1]));
    }
    return true;
}

inline Vector2f sample_boundary(const Circle& circle, float t, Vector2f& normal, float& pdf, BoundaryData& data,
                                int stroke_perturb_direction, float stroke_radius) {
    using namespace sample_boundary_detail;
    TVector2<double> dir;
    const Vector2f unit_dir = unit_circle_point(t, &dir);
    const Vector2f offset(float(double(circle.radius) * dir.x), float(double(circle.radius) * dir.y));
    // A circle of radius 0 still has a stroke, the disc of the stroke radius; its
    // outward direction is the sampled one.
    const Vector2f base_normal = circle.radius != 0.f ? normalize(offset) : unit_dir;
    data.piece = 0;
    data.param = t;
    data.base_normal = base_normal;
    // A stroke as wide as the radius fills the disc: no inner edge.
    if (stroke_perturb_direction < 0 && !(circle.radius > stroke_radius)) {
        pdf = 0;
        return Vector2f(0.f, 0.f);
    }
    // The sampled circle has radius r + direction * s.
    pdf = density(pdf, two_pi_f * (circle.radius + float(stroke_perturb_direction) * stroke_radius));
    return apply_stroke_offset(circle.center + offset, base_normal, stroke_perturb_direction, stroke_radius,
                               normal);
}

inline Vector2f sample_boundary(const Ellipse& ellipse, float t, Vector2f& normal, float& pdf, BoundaryData& data,
                                int stroke_perturb_direction, float stroke_radius) {
    using namespace sample_boundary_detail;
    TVector2<double> cs;
    unit_circle_point(t, &cs);
    const double rx = ellipse.radius.x, ry = ellipse.radius.y;
    const Vector2f offset(float(rx * cs.x), float(ry * cs.y));
    const double dxdt = (-rx * cs.y) * 2 * pi_d;
    const double dydt = (ry * cs.x) * 2 * pi_d;
    const Vector2f base_normal = normalize(Vector2f(float(dydt), float(-dxdt)));
    const double speed = std::sqrt(dxdt * dxdt + dydt * dydt);
    // The offset curve e + d s n has speed |e'| (1 + d s kappa), kappa the curvature
    // rx ry / |e'_theta|^3; where the factor turns negative the offset folds back
    // inside the band and only adds zero-jump samples.
    double factor = 1.0;
    if (stroke_perturb_direction != 0) {
        const double e_theta = speed / (2 * pi_d);
        const double kappa = (rx * ry) / (e_theta * e_theta * e_theta);
        factor = 1.0 + double(stroke_perturb_direction) * double(stroke_radius) * kappa;
    }
    data.piece = 0;
    data.param = t;
    data.base_normal = base_normal;
    pdf = density(pdf, float(speed * factor));
    return apply_stroke_offset(ellipse.center + offset, base_normal, stroke_perturb_direction, stroke_radius,
                               normal);
}

inline Vector2f sample_boundary(const Rect& rect, float t, Vector2f& normal, float& pdf, BoundaryData& data,
                                int stroke_perturb_direction, float stroke_radius,
                                StrokePieceKind corner_kind = StrokePieceKind::Disc) {
    using namespace sample_boundary_detail;
    const float w = rect.p_max.x - rect.p_min.x;
    const float h = rect.p_max.y - rect.p_min.y;
    data.param = 0;
    // The outer stroke edge turns each corner on a quarter circle of the stroke
    // radius around it (or the two sides of a miter's square, or a bevel's cut);
    // those corners take their share of the samples by length.
    if (stroke_perturb_direction > 0) {
        const float edges_length = 2 * (w + h);
        const float corner_length = corner_kind == StrokePieceKind::Miter   ? 2.f
                                    : corner_kind == StrokePieceKind::Bevel ? 1.4142135f
                                                                            : 0.25f * two_pi_f;
        const float arcs_length = 4 * corner_length * std::fabs(stroke_radius);
        const float arc_prob = arcs_length / (edges_length + arcs_length);
        if (arc_prob > 0 && t < arc_prob) {
            const float u = min(t / arc_prob, 0.99999994f) * 4;
            const int k = min(int(u), 3);
            const float frac = u - float(k);
            // Corner k spans the quadrant facing away from the rectangle.
            const float start = (k == 0) ? 0.5f : (k == 1) ? 0.75f : (k == 2) ? 0.25f : 0.f;
            const float turn = start + 0.25f * frac;
            const Vector2f dir = unit_circle_point(turn);
            const Vector2f corner((k & 1) ? rect.p_max.x : rect.p_min.x, (k & 2) ? rect.p_max.y : rect.p_min.y);
            if (corner_kind != StrokePieceKind::Disc) {
                // The piece runs from the offset of the vertical side, (sx, 0) r, to that of
                // the horizontal one, (0, sy) r: straight (bevel) or through (sx, sy) r.
                // base_normal is the offset over r, so the gradient's corner step (the
                // corner moves the point, the radius along base_normal) holds as for arcs.
                const Vector2f sx((k & 1) ? 1.f : -1.f, 0.f), sy(0.f, (k & 2) ? 1.f : -1.f);
                Vector2f offset, face;
                if (corner_kind == StrokePieceKind::Bevel) {
                    offset = sx + (sy - sx) * frac;
                    face = (sx + sy) * 0.70710677f;
                } else if (frac < 0.5f) {
                    offset = sx + sy * (2 * frac);
                    face = sx;
                } else {
                    offset = sy + sx * (2 - 2 * frac);
                    face = sy;
                }
                data.piece = boundary_piece::rect_corner + k;
                data.param = frac;
                data.base_normal = offset;
                normal = face;
                pdf = density(pdf * arc_prob, arcs_length);
                return corner + offset * stroke_radius;
            }
            data.piece = boundary_piece::rect_corner + k;
            data.param = turn;
            data.base_normal = dir;
            normal = dir;
            pdf = density(pdf * arc_prob, arcs_length);
            return corner + dir * stroke_radius;
        }
        if (arc_prob > 0) {
            t = (t - arc_prob) / (1 - arc_prob);
            pdf *= (1 - arc_prob);
        }
    }
    // The inner edge exists only while the stroke leaves a hole. Without one the inner
    // offsets lie inside the band, and for a zero width or height they would even
    // coincide with the outer edge of the opposite side and count it twice.
    if (stroke_perturb_direction < 0 && !(w > 2 * stroke_radius && h > 2 * stroke_radius)) {
        pdf = 0;
        return Vector2f(0.f, 0.f);
    }
    pdf = density(pdf, 2 * (w + h));
    Vector2f pt, base_normal;
    if (w > 0 && t <= w / (w + h)) {
        const float u = t * ((w + h) / w);
        if (u < 0.5f) {
            data.piece = boundary_piece::rect_bottom;
            pt = Vector2f(rect.p_min.x + 2 * u * w, rect.p_min.y);
            base_normal = Vector2f(0.f, -1.f);
        } else {
            data.piece = boundary_piece::rect_top;
            pt = Vector2f(rect.p_min.x + 2 * (u - 0.5f) * w, rect.p_max.y);
            base_normal = Vector2f(0.f, 1.f);
        }
    } else {
        if (!(h > 0)) {
            // Only an inverted rectangle gets here; it has no side edges to offer.
            pdf = 0;
            return Vector2f(0.f, 0.f);
        }
        const float u = (t - w / (w + h)) * ((w + h) / h);
        if (u < 0.5f) {
            data.piece = boundary_piece::rect_left;
            pt = Vector2f(rect.p_min.x, rect.p_min.y + 2 * u * h);
            base_normal = Vector2f(-1.f, 0.f);
        } else {
            data.piece = boundary_piece::rect_right;
            pt = Vector2f(rect.p_max.x, rect.p_min.y + 2 * (u - 0.5f) * h);
            base_normal = Vector2f(1.f, 0.f);
        }
    }
    data.base_normal = base_normal;
    return apply_stroke_offset(pt, base_normal, stroke_perturb_direction, stroke_radius, normal);
}

// The disc a disc sample lies on, from its BoundaryData::path: a segment's start, or the
// end of an open path's last segment.
inline int path_disc_index(const Path& path, const PathBoundaryData& data) {
    return data.t == 1.f ? path.num_base_points : data.base_point_id;
}

// Q u for the rotation codes of StrokePieceTerm.
inline Vector2f rotate_direction(int rot, const Vector2f& u) {
    const Vector2f q = (rot & 1) ? quarter_turn(u) : u;
    return rot >= 2 ? -q : q;
}

// One point on the edges of a cap or join polygon (stroke_pieces.h), `u` in [0, 1)
// picking it by length. The edges are the outline pieces the polygon can add to the
// stroke: a butt cap's end line, a square cap's three outer sides, a bevel's cut or a
// miter's two sides, and for bevels and miters the inner halves of the two bands' end
// lines, which short segments can leave exposed. `pdf` comes in as the probability of
// this piece and leaves as the density per unit length.
inline Vector2f sample_stroke_piece(const StrokePiece& piece, float u, Vector2f& normal, float& pdf,
                                    BoundaryData& data) {
    struct Edge {
        StrokePieceSample sample;
        Vector2f normal;
        float length;
        float alpha_span;  // alpha of the second term at the edge's far end (miter sides)
        float beta0[2], beta1[2];
    };
    const float r = piece.radius;
    const bool cap = piece.kind == StrokePieceKind::Butt || piece.kind == StrokePieceKind::Square;
    const SegmentDirection& cap_dir = piece.in.valid() ? piece.in : piece.out;
    // Travel direction codes: a start cap faces against its segment.
    const int rot_u = cap && !piece.in.valid() ? 2 : 0;
    const int rot_n1 = cap ? rot_u + 1 : (piece.side > 0 ? 1 : 3);
    const int rot_n2 = piece.side > 0 ? 1 : 3;
    auto term = [](const SegmentDirection& d, int rot) { return StrokePieceTerm{d.from, d.to, rot, 0.f, 0.f}; };
    Edge edges[4];
    int num_edges = 0;
    auto add = [&](StrokePieceTerm a, float a0, float a1, int count, StrokePieceTerm b, float b0, float b1,
                   const Vector2f& n, float len, float alpha_span) {
        Edge& e = edges[num_edges++];
        e.sample = StrokePieceSample{piece.centre, piece.radius_is_stroke_width, count, {a, b}};
        e.beta0[0] = a0;
        e.beta1[0] = a1;
        e.beta0[1] = b0;
        e.beta1[1] = b1;
        e.normal = n;
        e.length = len;
        e.alpha_span = alpha_span;
    };
    const StrokePieceTerm none{0, 0, 0, 0.f, 0.f};
    const SegmentDirection& d1 = cap ? cap_dir : piece.in;
    switch (piece.kind) {
        case StrokePieceKind::Butt:
            add(term(d1, rot_n1), -1.f, 1.f, 1, none, 0.f, 0.f, piece.u1, 2 * r, 0.f);
            break;
        case StrokePieceKind::Square:
            add(term(d1, rot_u), 1.f, 1.f, 2, term(d1, rot_n1), -1.f, 1.f, piece.u1, 2 * r, 0.f);
            add(term(d1, rot_u), 0.f, 1.f, 2, term(d1, rot_n1), 1.f, 1.f, piece.n1, r, 0.f);
            add(term(d1, rot_u), 0.f, 1.f, 2, term(d1, rot_n1), -1.f, -1.f, -piece.n1, r, 0.f);
            break;
        case StrokePieceKind::Flat:
            add(term(piece.in, 1), -1.f, 1.f, 1, none, 0.f, 0.f, piece.u1, 2 * r, 0.f);
            break;
        case StrokePieceKind::Bevel:
        case StrokePieceKind::Miter: {
            if (piece.kind == StrokePieceKind::Bevel) {
                const Vector2f mid = piece.n1 + piece.n2;
                add(term(piece.in, rot_n1), 1.f, 0.f, 2, term(piece.out, rot_n2), 0.f, 1.f, normalize(mid),
                    r * length(piece.n1 - piece.n2), 0.f);
            } else {
                const float span = distance(piece.tip, piece.v + piece.n1 * r);
                add(term(piece.in, rot_n1), 1.f, 1.f, 2, term(piece.in, 0), 0.f, 0.f, piece.n1, span, span);
                add(term(piece.out, rot_n2), 1.f, 1.f, 2, term(piece.out, 0), 0.f, 0.f, piece.n2, span, -span);
            }
            add(term(piece.in, rot_n1), 0.f, -1.f, 1, none, 0.f, 0.f, piece.u1, r, 0.f);
            add(term(piece.out, rot_n2), 0.f, -1.f, 1, none, 0.f, 0.f, piece.u2, r, 0.f);
            break;
        }
        default:
            pdf = 0;
            return Vector2f(0.f, 0.f);
    }
    float total = 0.f;
    for (int i = 0; i < num_edges; i++) {
        total += edges[i].length;
    }
    if (!(total > 0) || !std::isfinite(total)) {
        pdf = 0;
        return Vector2f(0.f, 0.f);
    }
    float x = u * total;
    int pick = num_edges - 1;
    for (int i = 0; i < num_edges; i++) {
        if (x < edges[i].length) {
            pick = i;
            break;
        }
        x -= edges[i].length;
    }
    Edge& e = edges[pick];
    const float lambda = e.length > 0 ? min(max(x / e.length, 0.f), 1.f) : 0.f;
    StrokePieceSample& sample = e.sample;
    Vector2f pt = piece.v;
    for (int k = 0; k < sample.num_terms; k++) {
        StrokePieceTerm& tk = sample.terms[k];
        tk.beta = e.beta0[k] + lambda * (e.beta1[k] - e.beta0[k]);
        const float alpha = k == 1 ? lambda * e.alpha_span : 0.f;
        tk.coef = alpha + tk.beta * r;
        const Vector2f d = tk.to == piece.in.to && tk.from == piece.in.from && piece.in.valid() ? piece.in.d
                                                                                              : piece.out.d;
        pt += rotate_direction(tk.rot, d * (1.f / length(d))) * tk.coef;
    }
    data.piece = boundary_piece::path_stroke_piece;
    data.stroke_piece = sample;
    data.base_normal = e.normal;
    normal = e.normal;
    pdf = pdf / total;
    return pt;
}

inline Vector2f sample_boundary(const Path& path, const float* path_length_cdf, const float* path_length_pmf,
                                const int* point_id_map, float path_length, float t, Vector2f& normal, float& pdf,
                                BoundaryData& data, int stroke_perturb_direction, float stroke_radius,
                                const StrokeStyle& style = StrokeStyle{}) {
    using namespace sample_boundary_detail;
    const int num_segments = path.num_base_points;
    if (num_segments <= 0 || path.num_points <= 0) {
        pdf = 0;
        return Vector2f(0.f, 0.f);
    }
    const int last_segment = num_segments - 1;
    const int last_kind = path.num_control_points[last_segment];
    data.piece = boundary_piece::path_segment;
    data.param = 0;

    // Discs around the points: the round caps of an open path and the round joins of
    // any path. The stroke test covers the disc of each segment end point, so its
    // exposed arcs belong to the boundary; a disc is picked uniformly and its whole
    // circle sampled (the covered part yields no colour jump). The share of disc
    // samples follows the estimated disc length, kept within [0.05, 0.5].
    if (stroke_perturb_direction != 0) {
        const int num_discs = num_path_discs(path);
        const float r_ref = path.thickness != nullptr
                                ? 0.5f * (std::fabs(path.thickness[0]) + std::fabs(path.thickness[path.num_points - 1]))
                                : std::fabs(stroke_radius);
        const float disc_length = float(num_discs) * two_pi_f * r_ref;
        float disc_prob = disc_length / (path_length + disc_length);
        if (!(disc_prob >= 0.05f)) {
            disc_prob = 0.05f;
        }
        disc_prob = min(disc_prob, 0.5f);
        if (!(path_length > 0)) {
            disc_prob = 1.f;  // every point coincides: the stroke is the discs alone
        }
        if (t < disc_prob) {
            // Both stroke directions lead here, so the direction's factor 1/2 is undone.
            const float u = min(t / disc_prob, 0.99999994f) * float(num_discs);
            const int disc = min(int(u), num_discs - 1);
            const float turn = u - float(disc);
            auto disc_centre = [&](int j) {
                return j < num_segments ? point_id_map[j]
                                        : (point_id_map[last_segment] + last_kind + 1) % path.num_points;
            };
            const int seg = disc < num_segments ? disc : last_segment;
            const float seg_t = disc < num_segments ? 0.f : 1.f;
            const bool round = is_all_round(style);
            if (!round) {
                const StrokePiece piece = stroke_piece(path, point_id_map, disc, style, stroke_radius);
                if (piece.kind != StrokePieceKind::Disc) {
                    data.path = PathBoundaryData{seg, point_id_map[seg], seg_t};
                    pdf *= 2 * disc_prob / float(num_discs);
                    return sample_stroke_piece(piece, turn, normal, pdf, data);
                }
            }
            const int centre_id = disc_centre(disc);
            const float r = path_disc_radius(path, disc, centre_id, stroke_radius).radius;
            // Consecutive discs with the same centre and radius (zero-length segments
            // between them, or a path whose points all coincide) are one circle; each
            // takes its share, so that circle counts once and its motion is split evenly
            // between the coinciding points.
            auto same_disc = [&](int j) {
                const int other = disc_centre(j);
                return path.points[2 * other] == path.points[2 * centre_id] &&
                       path.points[2 * other + 1] == path.points[2 * centre_id + 1] &&
                       path_disc_radius(path, j, other, stroke_radius).radius == r &&
                       (round || stroke_piece(path, point_id_map, j, style, stroke_radius).kind ==
                                     StrokePieceKind::Disc);
            };
            int multiplicity = 1;
            for (int step : {1, -1}) {
                for (int k = 1; multiplicity < num_discs; k++) {
                    int j = disc + step * k;
                    if (path.is_closed) {
                        j = ((j % num_discs) + num_discs) % num_discs;
                    } else if (j < 0 || j >= num_discs) {
                        break;
                    }
                    if (!same_disc(j)) {
                        break;
                    }
                    multiplicity++;
                }
            }
            const Vector2f dir = unit_circle_point(turn);
            data.path = PathBoundaryData{seg, point_id_map[seg], seg_t};
            data.piece = centre_id;
            data.param = turn;
            data.base_normal = dir;
            normal = dir;
            pdf = density(pdf * 2 * disc_prob * float(multiplicity) / float(num_discs), two_pi_f * r);
            const Vector2f centre(path.points[2 * centre_id], path.points[2 * centre_id + 1]);
            return centre + dir * r;
        }
        t = (t - disc_prob) / (1 - disc_prob);
        pdf *= (1 - disc_prob);
    }

    const int sample_id = sample(path_length_cdf, num_segments, t, &t);
    PELMORA_ASSERT(sample_id >= 0 && sample_id < path.num_base_points);
    const int point_id = point_id_map[sample_id];
    data.path = PathBoundaryData{sample_id, point_id, t};
    // Also rejects the NaN that a zero-width last cdf interval produces.
    if (!(t >= -0.001f && t <= 1.001f)) {
        pdf = 0;
        return Vector2f(0.f, 0.f);
    }
    PathSegmentEval e;
    if (!eval_path_segment(path, sample_id, point_id, t, e)) {
        pdf = 0;
        return Vector2f(0.f, 0.f);
    }
    const float tan_len = length(e.d_pt);
    if (!(tan_len > 0)) {
        pdf = 0;
        return Vector2f(0.f, 0.f);
    }
    const Vector2f base_normal = Vector2f(-e.d_pt.y, e.d_pt.x) * (1 / tan_len);
    data.base_normal = base_normal;
    const float seg_pdf = path_length_pmf[sample_id] * pdf;
    if (stroke_perturb_direction == 0) {
        normal = base_normal;
        pdf = seg_pdf / tan_len;
        return e.pt;
    }
    // Offset curve q(t) = p(t) + d r(t) n(t). Its tangent is p' + d (r' n + r n'),
    // with n' = (R p'' - n (p' . p'') / |p'|) / |p'|, R the quarter turn; its normal
    // is the quarter-turned tangent, oriented away from the outline.
    float r = 0, dr = 0;
    for (int i = 0; i < e.degree + 1; i++) {
        const float ri = segment_point_radius(path, e.degree - 1, e.ids[i], stroke_radius);
        r += e.w[i] * ri;
        dr += e.dw[i] * ri;
    }
    const float d = float(stroke_perturb_direction);
    const Vector2f r_dd(-e.dd_pt.y, e.dd_pt.x);
    const Vector2f dn = (r_dd - base_normal * (dot(e.d_pt, e.dd_pt) / tan_len)) * (1 / tan_len);
    const Vector2f q_tangent = e.d_pt + d * (dr * base_normal + r * dn);
    const float q_len = length(q_tangent);
    if (!(q_len > 0) || !std::isfinite(q_len)) {
        pdf = 0;
        return Vector2f(0.f, 0.f);
    }
    Vector2f q_normal = Vector2f(-q_tangent.y, q_tangent.x) * (1 / q_len);
    if (dot(q_normal, base_normal) * d < 0) {
        q_normal = -q_normal;
    }
    normal = q_normal;
    pdf = seg_pdf / q_len;
    return e.pt + base_normal * (d * r);
}

// Scene level: picks the fill outline or one of the two stroke edges, then samples
// the shape. Fill and stroke each get half of the samples when the group has both; the
// fill outline of a group that clips others is a boundary whether or not it is filled.
inline Vector2f sample_boundary(const SceneData& scene, int shape_group_id, int shape_id, float t,
                                Vector2f& normal, float& pdf, BoundaryData& data) {
    const ShapeGroup& group = scene.shape_groups[shape_group_id];
    pdf = 1;
    int direction = 0;
    bool stroke = false;
    if ((group.has_fill_color() || group.is_clip) && group.has_stroke_color()) {
        if (t < 0.5f) {
            pdf = 0.5f;
            t = 2 * t;
        } else {
            stroke = true;
            pdf = 0.25f;
            t = 2 * (t - 0.5f);
        }
    } else if (group.has_stroke_color()) {
        stroke = true;
        pdf = 0.5f;
    }
    if (stroke) {
        if (t < 0.5f) {
            direction = -1;
            t = 2 * t;
        } else {
            direction = 1;
            t = 2 * (t - 0.5f);
        }
    }
    data.is_stroke = stroke;
    data.stroke_perturb_direction = direction;
    data.piece = 0;
    data.param = 0;
    data.base_normal = Vector2f(0.f, 0.f);
    const Shape& shape = scene.shapes[shape_id];
    const float stroke_radius = shape.stroke_width;
    switch (shape.type) {
        case ShapeType::Circle:
            return sample_boundary(*static_cast<const Circle*>(shape.ptr), t, normal, pdf, data, direction,
                                   stroke_radius);
        case ShapeType::Ellipse:
            return sample_boundary(*static_cast<const Ellipse*>(shape.ptr), t, normal, pdf, data, direction,
                                   stroke_radius);
        case ShapeType::Path:
            return sample_boundary(*static_cast<const Path*>(shape.ptr), scene.path_length_cdf[shape_id],
                                   scene.path_length_pmf[shape_id], scene.path_point_id_map[shape_id],
                                   scene.shapes_length[shape_id], t, normal, pdf, data, direction, stroke_radius,
                                   stroke_style(group));
        case ShapeType::Rect:
            return sample_boundary(*static_cast<const Rect*>(shape.ptr), t, normal, pdf, data, direction,
                                   stroke_radius, rect_corner_kind(stroke_style(group)));
    }
    PELMORA_ASSERT(false);
    return Vector2f(0.f, 0.f);
}
