#pragma once
// Stroke coverage inside a small box from the few pieces of outline that come within the
// stroke radius of it.
//
// The direct test (within_distance.h) finds the stationary points of the distance to a
// whole cubic by a quintic root search. Here the cubics of a round-capped, round-joined
// stroke of uniform radius are cut into nearly straight pieces; of those, only the ones
// within the radius of the box are kept. A piece lies within `flatness` of its chord
// (the distance to the chord is convex, so its largest value over the control hull is
// at a control point), which bounds the distance from a point to the piece between the
// distance to the chord minus and plus that much:
//  - a piece whose chord lies at least r + flatness away cannot cover the point;
//  - a point of the curve closer than r covers it, and the curve point at the chord's
//    closest parameter usually is one;
//  - only points within about 2 flatness of the stroke's edge are left, and they take the
//    direct test of the piece's whole segment.
// So the answer is the direct test's, except by the rounding of curve points at the
// edge. Lines, quadratics, and shapes other than such paths keep their direct tests.
#include "core/aabb.h"
#include "core/vector.h"
#include "geometry/within_distance.h"
#include "scene/scene.h"

struct StrokeCandidate {
    Vector2f p[4];   // a cubic piece's control points; for a line or quadratic its segment's
    int kind;        // -1: cubic piece; 0, 1: the whole line or quadratic segment
    float flatness;  // cubic piece: distance bound between the piece and its chord
    float radius;
    AABB hull;
    const Path* path;  // the segment, for the direct test
    int base_point_id;
    int point_id;
};

struct TileStroke {
    const StrokeCandidate* candidates_begin = nullptr;
    const StrokeCandidate* candidates_end = nullptr;
    const int* direct_shapes_begin = nullptr;  // shapes whose direct test runs per point
    const int* direct_shapes_end = nullptr;
};

namespace tile_stroke_detail {

inline float box_distance_squared(const AABB& box, const Vector2f& pt) {
    const float dx = max(max(box.p_min.x - pt.x, pt.x - box.p_max.x), 0.f);
    const float dy = max(max(box.p_min.y - pt.y, pt.y - box.p_max.y), 0.f);
    return dx * dx + dy * dy;
}

inline Vector2f cubic_point(const Vector2f* p, float t) {
    const float s = 1.f - t;
    return (s * s * s) * p[0] + (3.f * s * s * t) * p[1] + (3.f * s * t * t) * p[2] + (t * t * t) * p[3];
}

// Covered (1), not covered (0), or left to the direct test (-1) by one cubic piece.
inline int piece_covers(const StrokeCandidate& c, const Vector2f& pt) {
    const Vector2f chord = c.p[3] - c.p[0];
    const float length_squared = dot(chord, chord);
    float t = 0.f;
    if (length_squared > 0.f) {
        t = min(max(dot(pt - c.p[0], chord) / length_squared, 0.f), 1.f);
    }
    const float chord_distance = distance(pt, c.p[0] + t * chord);
    if (chord_distance >= c.radius + c.flatness) {
        return 0;
    }
    if (distance_squared(cubic_point(c.p, t), pt) < c.radius * c.radius) {
        return 1;
    }
    return chord_distance - c.flatness < c.radius ? -1 : 0;
}

}  // namespace tile_stroke_detail

namespace tile_stroke_detail {

inline const StrokeCandidate& candidate(const StrokeCandidate& c) { return c; }
inline const StrokeCandidate& candidate(const StrokeCandidate* c) { return *c; }

}  // namespace tile_stroke_detail

// Does the group's stroke cover the shape-space point `pt` of the box, from the box's
// candidates [begin, end) (candidates or pointers to them, in the box's order) and the
// direct shapes of `tile`? A candidate left out must lie at least its radius from pt.
template <typename CandidateIt>
inline bool stroke_candidates_cover(const SceneData& scene, const ShapeGroup& group, CandidateIt begin,
                                    CandidateIt end, const TileStroke& tile, const Vector2f& pt) {
    const Path* tested_path = nullptr;  // the last segment given the direct test
    int tested_point = -1;
    for (CandidateIt it = begin; it != end; ++it) {
        const StrokeCandidate* c = &tile_stroke_detail::candidate(*it);
        if (tile_stroke_detail::box_distance_squared(c->hull, pt) >= c->radius * c->radius) {
            continue;
        }
        const int covers = c->kind < 0 ? tile_stroke_detail::piece_covers(*c, pt) : -1;
        if (covers == 1) {
            return true;
        }
        if (covers < 0 && !(c->path == tested_path && c->point_id == tested_point)) {
            tested_path = c->path;
            tested_point = c->point_id;
            if (path_segment_within_distance(*c->path, c->base_point_id, c->point_id, pt, c->radius)) {
                return true;
            }
        }
    }
    const StrokeStyle style = stroke_style(group);
    for (const int* id = tile.direct_shapes_begin; id != tile.direct_shapes_end; id++) {
        const Shape& shape = scene.shapes[*id];
        if (within_distance(shape, scene.path_bvhs[*id], pt, shape.stroke_width, scene.path_point_id_map[*id],
                            style)) {
            return true;
        }
    }
    return false;
}

// Does the group's stroke cover the shape-space point `pt` of the box?
inline bool tile_stroke_covers(const SceneData& scene, const ShapeGroup& group, const TileStroke& tile,
                               const Vector2f& pt) {
    return stroke_candidates_cover(scene, group, tile.candidates_begin, tile.candidates_end, tile, pt);
}
