#pragma once
// The pieces a path's stroke adds at its points besides the swept bands of its
// segments: caps at the open ends and joins where two segments meet.
//
// A segment's band is the set of points whose closest point on the segment is an
// inner point, at a distance below the stroke radius there; its ends are the normal
// lines through the segment's end points. A round cap or join adds the disc of the
// stroke radius around the point (the classic stroke, everything within distance r of
// the outline). The other pieces are polygons built from the unit travel direction at
// the end of the neighbouring segments:
//   - butt cap: nothing (the band's end line is the stroke's end);
//   - square cap: the half square that extends the band by r along the outward direction;
//   - bevel join: the triangle between the point and the two offset points on the
//     outer side of the turn;
//   - miter join: the quadrilateral up to the tip where the two outer offset lines
//     meet, while tip distance / r (the miter ratio, 1 / sin(half the angle between
//     the segments)) stays within the group's miter_limit; a bevel beyond it.
// A rectangle's corners take the join (rect_corner_kind).
// Segments whose points all coincide have no direction: a join looks past them to
// the nearest segments that have one, and is placed once, at the point where the
// next such segment starts. A non-round piece of a path whose points all coincide is
// empty.
#include <cmath>

#include "scene/shape.h"
#include "core/vector.h"

// Number of discs (end caps and joins) a stroked path offers: one per segment start,
// plus the final end point of an open path.
inline int num_path_discs(const Path& path) {
    return path.is_closed ? path.num_base_points : path.num_base_points + 1;
}

// Stroke radius of disc `disc` (centred on point `centre_id`): the largest end radius
// of the segments meeting there, the smaller discs lying inside it. `is_stroke_width`
// tells whether that radius is the shape's stroke_width rather than a thickness entry.
struct PathDiscRadius {
    float radius;
    bool is_stroke_width;
};

inline PathDiscRadius path_disc_radius(const Path& path, int disc, int centre_id, float stroke_radius) {
    const int num_segments = path.num_base_points;
    const int starting = disc < num_segments ? disc : -1;
    const int ending = disc > 0 ? disc - 1 : (path.is_closed ? num_segments - 1 : -1);
    PathDiscRadius best{0.f, true};
    bool any = false;
    for (int seg : {starting, ending}) {
        if (seg < 0) {
            continue;
        }
        const bool thick = segment_uses_thickness(path, path.num_control_points[seg]);
        const PathDiscRadius candidate{thick ? path.thickness[centre_id] : stroke_radius, !thick};
        if (!any || candidate.radius > best.radius) {
            best = candidate;
        }
        any = true;
    }
    return best;
}

struct StrokeStyle {
    StrokeCap cap = StrokeCap::Round;
    StrokeJoin join = StrokeJoin::Round;
    float miter_limit = 4.f;
};

inline StrokeStyle stroke_style(const ShapeGroup& group) {
    return StrokeStyle{group.stroke_cap, group.stroke_join, group.miter_limit};
}

inline bool is_all_round(const StrokeStyle& style) {
    return style.cap == StrokeCap::Round && style.join == StrokeJoin::Round;
}

// Does the stroke of `shape` have a piece that is not round under `style`? Circles and
// ellipses have none; a rectangle's corners take the join; a path has caps at the ends
// of an open one and joins where two segments meet.
inline bool has_non_round_pieces(const Shape& shape, const StrokeStyle& style) {
    switch (shape.type) {
        case ShapeType::Rect: return style.join != StrokeJoin::Round;
        case ShapeType::Path: {
            const Path& path = *static_cast<const Path*>(shape.ptr);
            const bool caps = !path.is_closed && style.cap != StrokeCap::Round;
            const bool joins = (path.is_closed || path.num_base_points > 1) && style.join != StrokeJoin::Round;
            return caps || joins;
        }
        default: return false;
    }
}

// How far past the stroke radius the stroke can reach from the outline: a square
// cap's corner lies r sqrt 2 from its end point, a miter's tip at most miter_limit r
// from its point. Hierarchy boxes grow by radius times this factor.
inline float stroke_reach_factor(const StrokeStyle& style) {
    float factor = 1.f;
    if (style.cap == StrokeCap::Square) {
        factor = 1.41422f;
    }
    if (style.join == StrokeJoin::Miter) {
        factor = std::fmax(factor, style.miter_limit * 1.00001f);
    }
    return factor;
}

// Travel direction at one end of a segment, d = point[to] - point[from]: the first
// control leg that has a length (the curve's tangent there, up to its length).
struct SegmentDirection {
    int from = -1;
    int to = -1;
    Vector2f d{0.f, 0.f};
    bool valid() const { return from >= 0; }
};

inline SegmentDirection segment_end_direction(const Path& path, int base_point_id, int point_id, bool at_end) {
    int ids[4];
    const int n = segment_point_ids(path, path.num_control_points[base_point_id], point_id, ids);
    SegmentDirection dir;
    for (int k = 1; k < n; k++) {
        const int from = at_end ? ids[n - 1 - k] : ids[0];
        const int to = at_end ? ids[n - 1] : ids[k];
        const Vector2f d = path_point(path, to) - path_point(path, from);
        if (d.x != 0.f || d.y != 0.f) {
            dir.from = from;
            dir.to = to;
            dir.d = d;
            return dir;
        }
    }
    return dir;
}

enum class StrokePieceKind { None, Disc, Butt, Square, Flat, Bevel, Miter };

// The piece at point slot `slot` (slot s < num_base_points is the start of segment s,
// slot num_base_points the end of an open path). `in` and `out` are the travel
// directions of the segments arriving and leaving (a cap has only one); `u` is the
// outward direction of a cap, `n1`, `n2` the outer normals of a join (n = side * R u,
// R the quarter turn), `tip` a miter's tip.
struct StrokePiece {
    StrokePieceKind kind = StrokePieceKind::None;
    int centre = 0;
    float radius = 0.f;
    bool radius_is_stroke_width = true;
    Vector2f v{0.f, 0.f};
    SegmentDirection in, out;
    float side = 1.f;
    Vector2f u1{0.f, 0.f}, u2{0.f, 0.f}, n1{0.f, 0.f}, n2{0.f, 0.f}, tip{0.f, 0.f};
};

inline Vector2f quarter_turn(const Vector2f& v) { return Vector2f(-v.y, v.x); }

// `point_ids[s]` is the first point of segment s (the scene's point id map).
inline StrokePiece stroke_piece(const Path& path, const int* point_ids, int slot, const StrokeStyle& style,
                                float stroke_radius) {
    const int num_segments = path.num_base_points;
    const int last = num_segments - 1;
    StrokePiece piece;
    piece.centre = slot < num_segments
                       ? point_ids[slot]
                       : (point_ids[last] + path.num_control_points[last] + 1) % path.num_points;
    piece.v = path_point(path, piece.centre);
    {
        const PathDiscRadius r = path_disc_radius(path, slot, piece.centre, stroke_radius);
        piece.radius = r.radius;
        piece.radius_is_stroke_width = r.is_stroke_width;
    }
    const bool slot_is_cap = !path.is_closed && (slot == 0 || slot == num_segments);
    if ((slot_is_cap ? style.cap == StrokeCap::Round : style.join == StrokeJoin::Round)) {
        piece.kind = StrokePieceKind::Disc;
        return piece;
    }
    if (slot < num_segments) {
        piece.out = segment_end_direction(path, slot, point_ids[slot], false);
        if (!piece.out.valid()) {
            return piece;  // placed where the next segment with a direction starts
        }
    }
    for (int k = 1; k <= num_segments; k++) {
        int seg = slot - k;
        if (seg < 0) {
            if (!path.is_closed) {
                break;
            }
            seg += num_segments;
        }
        piece.in = segment_end_direction(path, seg, point_ids[seg], true);
        if (piece.in.valid()) {
            break;
        }
    }
    if (!piece.in.valid() && !piece.out.valid()) {
        return piece;
    }
    if (!piece.in.valid() || !piece.out.valid()) {
        const bool start = !piece.in.valid();
        const Vector2f d = start ? -piece.out.d : piece.in.d;
        piece.u1 = d * (1.f / length(d));
        piece.n1 = quarter_turn(piece.u1);
        piece.kind = style.cap == StrokeCap::Round    ? StrokePieceKind::Disc
                     : style.cap == StrokeCap::Square ? StrokePieceKind::Square
                                                      : StrokePieceKind::Butt;
        return piece;
    }
    if (style.join == StrokeJoin::Round) {
        piece.kind = StrokePieceKind::Disc;
        return piece;
    }
    piece.u1 = piece.in.d * (1.f / length(piece.in.d));
    piece.u2 = piece.out.d * (1.f / length(piece.out.d));
    const float z = det(piece.u1, piece.u2);
    if (z == 0.f) {
        // Straight on: the bands meet without a gap. Turning back: they end flat at the point.
        piece.kind = dot(piece.u1, piece.u2) > 0 ? StrokePieceKind::None : StrokePieceKind::Flat;
        piece.n1 = quarter_turn(piece.u1);
        return piece;
    }
    piece.side = z > 0 ? -1.f : 1.f;
    piece.n1 = quarter_turn(piece.u1) * piece.side;
    piece.n2 = quarter_turn(piece.u2) * piece.side;
    const float c = dot(piece.n1, piece.n2);
    const bool miter = style.join == StrokeJoin::Miter && 2.f <= style.miter_limit * style.miter_limit * (1 + c);
    piece.kind = miter ? StrokePieceKind::Miter : StrokePieceKind::Bevel;
    piece.tip = piece.v + (piece.n1 + piece.n2) * (piece.radius / (1 + c));
    return piece;
}

// The corners of a stroked rectangle take the join; their miter ratio is sqrt 2.
inline StrokePieceKind rect_corner_kind(const StrokeStyle& style) {
    switch (style.join) {
        case StrokeJoin::Miter:
            return 2.f <= style.miter_limit * style.miter_limit ? StrokePieceKind::Miter : StrokePieceKind::Bevel;
        case StrokeJoin::Bevel: return StrokePieceKind::Bevel;
        default: return StrokePieceKind::Disc;
    }
}

// Is `pt` inside the piece's area? Strict on the outer edges, like the band test.
inline bool stroke_piece_covers(const StrokePiece& piece, const Vector2f& pt) {
    const Vector2f x = pt - piece.v;
    const float r = piece.radius;
    switch (piece.kind) {
        case StrokePieceKind::Disc: return dot(x, x) < r * r;
        case StrokePieceKind::Square: {
            const float a = dot(x, piece.u1);
            return a >= 0 && a < r && std::fabs(dot(x, piece.n1)) < r;
        }
        case StrokePieceKind::Bevel:
            return dot(x, piece.u1) >= 0 && dot(x, piece.u2) <= 0 &&
                   dot(x, piece.n1 + piece.n2) < r * (1 + dot(piece.n1, piece.n2));
        case StrokePieceKind::Miter:
            return dot(x, piece.u1) >= 0 && dot(x, piece.u2) <= 0 && dot(x, piece.n1) < r && dot(x, piece.n2) < r;
        default: return false;
    }
}
