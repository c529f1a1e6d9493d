#pragma once
// Winding numbers inside a small box from a reference point and the few segments that
// meet the box.
//
// For a closed outline the winding number changes only where a path between two points
// crosses it. Take the box's top-right corner C = (right, top) and, for a point P of the
// box, the path P -> E = (right, P.y) -> C inside the box:
//   W(P) = W(C) + [crossings of y = P.y at x in (P.x, right]]
//               + [crossings of x = right at y in (top, P.y]],
// where a horizontal crossing counts like the ray test (+1 where the outline rises) and
// a vertical one +1 where the outline moves toward +x (going down across such a piece
// enters one more turn). Both kinds come from the ray test's own crossing counts
// (winding_number.h), the vertical ones with x and y swapped, so that a sample's winding
// needs only the segments meeting the box instead of every segment its ray meets.
// Segments away from the box cannot cross the path, whatever their winding contributes
// at P, which W(C) already holds.
//
// Shapes that are not closed paths (circles, ellipses, rectangles, open paths) are not
// reduced: the query runs their direct test. Both kinds of crossing count half-open
// pieces, as the ray test does; the few points whose row passes exactly through a vertex
// still take the direct test, and a box whose reference corner or right edge passes
// exactly through a vertex gets no crossing set: there the two sums perturb the path to
// the corner differently, and the direct test decides alone.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "core/aabb.h"
#include "core/vector.h"
#include "geometry/monotone_cubic.h"
#include "geometry/winding_number.h"
#include "scene/scene.h"

// The part of a segment of a closed path that meets the box: 2 (line), 3 (quadratic) or
// 4 (cubic) control points in shape space, the parameter range [t_begin, t_end] that
// meets the box (a cubic's; lines and quadratics keep [0, 1]), and a box holding that
// part of the curve.
struct CrossingSegment {
    Vector2f p[4];
    int num_points;
    float t_begin, t_end;
    AABB hull;
    // A cubic's x and y, prepared for its crossing counts (prepare_crossing_axes), and its
    // monotone pieces along each (pieces[1] along y, for rows; pieces[0] along x).
    CubicAxis axis[2];
    CubicPieces pieces[2];
};

// Prepares the axes of a cubic part once its points and parameter range are set.
inline void prepare_crossing_axes(CrossingSegment& s) {
    if (s.num_points == 4) {
        s.axis[0] = cubic_axis(s.p[0].x, s.p[1].x, s.p[2].x, s.p[3].x, s.t_begin, s.t_end);
        s.axis[1] = cubic_axis(s.p[0].y, s.p[1].y, s.p[2].y, s.p[3].y, s.t_begin, s.t_end);
        s.pieces[0] = cubic_pieces(s.axis[0], s.axis[1], s.t_begin, s.t_end);
        s.pieces[1] = cubic_pieces(s.axis[1], s.axis[0], s.t_begin, s.t_end);
    }
}

// A group's fill over one box of its shape space.
struct TileCrossings {
    float right = 0.f;  // the reference corner (right, top)
    float top = 0.f;
    int reference_winding = 0;  // W(C), summed over the group's closed paths
    const CrossingSegment* segments_begin = nullptr;
    const CrossingSegment* segments_end = nullptr;
    const int* direct_shapes_begin = nullptr;  // shapes whose direct test runs per point
    const int* direct_shapes_end = nullptr;
    // The ordinates of the closed paths' vertices in the box's rows: a point on such a
    // row takes the direct test instead (which, unlike the corner sum, skips a path whose
    // box the ray misses).
    const float* vertex_rows_begin = nullptr;
    const float* vertex_rows_end = nullptr;
};

namespace tile_crossings_detail {

inline Vector2f swapped(const Vector2f& p) { return Vector2f(p.y, p.x); }

// Signed crossings of the segment's part with the line y = c at x in (lo, hi] (ends as
// the ray test counts them), or with x = c at y in (lo, hi] when `swap` (the points with
// x and y swapped); x_low, x_high bound the part's range along the line.
// A cubic's `band` as prepared_piece_crossings takes it, or null.
inline int crossings_between(const CrossingSegment& s, bool swap, float x_low, float x_high, float c, float lo,
                             float hi, const double* band = nullptr) {
    if (s.num_points == 4) {
        return prepared_piece_crossings(s.axis[swap ? 0 : 1], s.axis[swap ? 1 : 0], s.pieces[swap ? 0 : 1], x_low,
                                        x_high, c, lo, hi, band);
    }
    Vector2f p[3];
    for (int i = 0; i < s.num_points; i++) {
        p[i] = swap ? swapped(s.p[i]) : s.p[i];
    }
    return s.num_points == 2 ? line_crossings_between(p[0], p[1], c, lo, hi)
                             : quadratic_crossings_between(p[0], p[1], p[2], c, lo, hi);
}

}  // namespace tile_crossings_detail

// A cubic part's bounds on the abscissae of its crossings with the rows of a band of
// its set's box (piece_band_ranges), for the points of the band.
struct RowBand {
    double range[6];
};

// The change of the winding number from (right, top) to pt caused by one segment; with
// `row_band`, pt lies in the rows of that band.
inline int winding_change_from_corner(const CrossingSegment& s, float right, float top, const Vector2f& pt,
                                      const RowBand* row_band = nullptr) {
    int change = 0;
    // Most parts miss the row of the point, or the box's right edge: the hull tests skip
    // their root searches.
    const AABB& h = s.hull;
    if (h.p_min.y <= pt.y && pt.y <= h.p_max.y && pt.x < h.p_max.x) {
        change += tile_crossings_detail::crossings_between(s, false, h.p_min.x, h.p_max.x, pt.y, pt.x, right,
                                                           row_band != nullptr ? row_band->range : nullptr);
    }
    if (h.p_min.x <= right && right <= h.p_max.x && top < h.p_max.y && h.p_min.y <= pt.y) {
        change += tile_crossings_detail::crossings_between(s, true, h.p_min.y, h.p_max.y, right, top, pt.y);
    }
    return change;
}

namespace tile_crossings_detail {

inline const CrossingSegment& segment(const CrossingSegment& s) { return s; }
inline const CrossingSegment& segment(const CrossingSegment* s) { return *s; }

}  // namespace tile_crossings_detail

// The winding number at the shape-space point `pt` of the box, summed over the group's
// shapes as the direct fill test sums it, from the segments [begin, end) of the set (or
// pointers to them, in the set's order); a segment left out must change nothing at pt.
template <typename SegmentIt>
inline int tile_winding_number(const SceneData& scene, const TileCrossings& tile, SegmentIt begin, SegmentIt end,
                               const Vector2f& pt) {
    int winding = tile.reference_winding;
    for (SegmentIt it = begin; it != end; ++it) {
        winding += winding_change_from_corner(tile_crossings_detail::segment(*it), tile.right, tile.top, pt);
    }
    for (const int* id = tile.direct_shapes_begin; id != tile.direct_shapes_end; id++) {
        if (inside(scene.shapes_bbox[*id], pt)) {
            winding += compute_winding_number(scene.shapes[*id], scene.path_bvhs[*id], pt);
        }
    }
    return winding;
}

inline int tile_winding_number(const SceneData& scene, const TileCrossings& tile, const Vector2f& pt) {
    return tile_winding_number(scene, tile, tile.segments_begin, tile.segments_end, pt);
}

// The direct fill test's answer for group `group_id` at canvas point `pt`, whose
// shape-space point `local_pt` lies in the box of `tile`, from the segments [begin, end)
// (tile_winding_number).
template <typename SegmentIt>
inline bool tile_is_inside(const SceneData& scene, int group_id, const TileCrossings& tile, SegmentIt begin,
                           SegmentIt end, const Vector2f& pt, const Vector2f& local_pt) {
    for (const float* row = tile.vertex_rows_begin; row != tile.vertex_rows_end; row++) {
        if (*row == local_pt.y) {
            return is_inside(scene, group_id, pt, nullptr);
        }
    }
    const int w = tile_winding_number(scene, tile, begin, end, local_pt);
    return scene.shape_groups[group_id].use_even_odd_rule ? std::abs(w) % 2 == 1 : w != 0;
}

inline bool tile_is_inside(const SceneData& scene, int group_id, const TileCrossings& tile, const Vector2f& pt,
                           const Vector2f& local_pt) {
    return tile_is_inside(scene, group_id, tile, tile.segments_begin, tile.segments_end, pt, local_pt);
}

// tile_is_inside at the points of `which` among n (at most 64) canvas points `pts` with
// shape-space points `local_pts` in the box of `tile`, as a bit mask: the segments walked
// once for all points instead of once per point (the same winding numbers). `bands`, if
// not null, holds a RowBand for each segment, of a band holding the points' rows.
template <typename SegmentIt>
inline uint64_t tile_inside_mask(const SceneData& scene, int group_id, const TileCrossings& tile, SegmentIt begin,
                                 SegmentIt end, const Vector2f* pts, const Vector2f* local_pts, int n,
                                 uint64_t which, const RowBand* bands = nullptr) {
    int winding[64];
    uint64_t counted = 0, mask = 0;
    for (int i = 0; i < n; i++) {
        if (!((which >> i) & 1)) {
            continue;
        }
        bool on_vertex_row = false;
        for (const float* row = tile.vertex_rows_begin; row != tile.vertex_rows_end; row++) {
            on_vertex_row = on_vertex_row || *row == local_pts[i].y;
        }
        if (on_vertex_row) {
            mask |= uint64_t(is_inside(scene, group_id, pts[i], nullptr)) << i;
        } else {
            counted |= uint64_t(1) << i;
        }
        winding[i] = tile.reference_winding;
    }
    for (SegmentIt it = begin; it != end; ++it) {
        const CrossingSegment& s = tile_crossings_detail::segment(*it);
        const double* band = bands != nullptr ? bands[it - begin].range : nullptr;
        // winding_change_from_corner's tests, the parts that do not depend on the point
        // made once for the segment.
        const AABB& h = s.hull;
        const bool crosses_right = h.p_min.x <= tile.right && tile.right <= h.p_max.x && tile.top < h.p_max.y;
        for (uint64_t left = counted; left != 0; left &= left - 1) {
            const int i = __builtin_ctzll(left);
            const Vector2f& pt = local_pts[i];
            if (h.p_min.y <= pt.y && pt.y <= h.p_max.y && pt.x < h.p_max.x) {
                winding[i] += tile_crossings_detail::crossings_between(s, false, h.p_min.x, h.p_max.x, pt.y, pt.x,
                                                                       tile.right, band);
            }
            if (crosses_right && h.p_min.y <= pt.y) {
                winding[i] += tile_crossings_detail::crossings_between(s, true, h.p_min.y, h.p_max.y, tile.right,
                                                                       tile.top, pt.y);
            }
        }
    }
    const bool even_odd = scene.shape_groups[group_id].use_even_odd_rule;
    for (int i = 0; i < n; i++) {
        if (!((counted >> i) & 1)) {
            continue;
        }
        int w = winding[i];
        for (const int* id = tile.direct_shapes_begin; id != tile.direct_shapes_end; id++) {
            if (inside(scene.shapes_bbox[*id], local_pts[i])) {
                w += compute_winding_number(scene.shapes[*id], scene.path_bvhs[*id], local_pts[i]);
            }
        }
        mask |= uint64_t(even_odd ? std::abs(w) % 2 == 1 : w != 0) << i;
    }
    return mask;
}
