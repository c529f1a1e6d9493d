#pragma once
// A tile's layer list narrowed to one pixel, for the forward pixel pass.
//
// A pixel's samples share its tile's list, and most of them also share its answers: a
// fill whose outline comes nowhere near the pixel gives every sample of the pixel the
// answer of its first sample, and a stroke that reaches no sample (or every sample) of
// the pixel likewise. Each layer is therefore settled once over the pixel's box (grown
// against rounding and mapped into shape space) where that is safe, and only the rest is
// tested per sample with the tile's own tests. The settled answers are the ones the
// per-sample tests give: a settled fill takes the per-sample test's answer at the
// pixel's first sample, and only where nothing in the box can change it (no crossing
// part, vertex row or direct shape's outline within the box); a stroke is settled
// missing only when every candidate lies beyond its radius of the whole box, and covered
// only when one point of its curve lies within the radius of the whole box, with a
// margin far above the rounding of either test.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>

#include "core/aabb.h"
#include "core/uninitialized_array.h"
#include "core/vector.h"
#include "engine/tiles.h"
#include "geometry/tile_crossings.h"
#include "geometry/tile_stroke.h"
#include "geometry/winding_number.h"
#include "scene/scene.h"
#include "shading/sample_color.h"

// A crossing set narrowed to one pixel's box, for many samples of the pixel: the segments
// whose share of a sample's winding number (winding_change_from_corner) is the same at
// every point of the box are summed once into the reference winding, and only the others
// are kept for the per-sample count. The sums are those of the tile's set term by term,
// so every sample gets the same winding number as from the tile's set.
// The vertex rows a sample compares its row with are likewise those within the box's
// rows (a sample's row lies within them).
struct PixelCrossings {
    static constexpr int kMaxRows = 8;
    TileCrossings corner;  // the tile's corner and direct shapes; no segment array
    const CrossingSegment* const* segments_begin;
    const CrossingSegment* const* segments_end;
    float rows[kMaxRows];  // where corner's vertex rows point, unless more than kMaxRows
    // Or null: a RowBand for each kept segment, of the box's rows.
    const RowBand* bands;
};

struct PixelCrossingsPool {
    PixelCrossings* data;
    int capacity;
    int used;
    RowBand* bands;
    int bands_capacity;
    int bands_used;
};

// One layer of a tile over one pixel. Missing layers are dropped from the pixel's list.
struct PixelLayer {
    const TileLayer* layer;
    TileFill fill;    // Covers / Missing for every sample, or Test per sample
    TileFill stroke;  // the same for the stroke
    // With stroke Test and the tile's stroke candidates: the candidates that reach the box,
    // in the tile's order, or null for all of the tile's.
    const StrokeCandidate* const* stroke_begin;
    const StrokeCandidate* const* stroke_end;
    // With fill Test and the tile's crossing set: the set's segments that may change a
    // sample's winding number in the box, in the set's order, or null for all of them.
    const CrossingSegment* const* segments_begin;
    const CrossingSegment* const* segments_end;
    // Or null: with fill Test, the crossing set narrowed to this pixel's box, which the
    // per-sample fill test counts from instead of the tile's (the same winding numbers).
    const PixelCrossings* pixel_fill = nullptr;
};

// Room for the candidate or segment lists of narrowed layers.
template <typename T>
struct PointerPool {
    const T** data;
    int capacity;
    int used;
};
using CandidatePool = PointerPool<StrokeCandidate>;
using SegmentPool = PointerPool<CrossingSegment>;

namespace pixel_layers_detail {

// Canvas units a pixel box grows by before it is mapped into shape space (the tiles
// grow by the same).
constexpr float kPixelMargin = 1e-2f;

inline bool overlaps(const AABB& a, const AABB& b) {
    return a.p_min.x <= b.p_max.x && b.p_min.x <= a.p_max.x && a.p_min.y <= b.p_max.y && b.p_min.y <= a.p_max.y;
}

// The margin of a decision about an outline at coordinates of magnitude `size`: many float
// roundings of those coordinates, far below the 1e-4 px an answer may move by at an edge.
inline float rounding_margin(float size) { return 1e-5f * (1.f + size); }

// Does the direct winding test of `shape` give the same answer at every point of `box`
// (shape space)? Only circles and rectangles are decided here; closed paths go through
// their tile's crossing set, other shapes stay per sample unless their box misses. For a
// circle or rectangle also sets `winding` to that answer, which the direct fill test
// counts wherever it sees the shape (a point inside lies inside the shape's box); -1
// for other shapes.
inline bool shape_constant_over(const SceneData& scene, int shape_id, const AABB& box, int& winding) {
    const Shape& shape = scene.shapes[shape_id];
    winding = shape.type == ShapeType::Circle || shape.type == ShapeType::Rect ? 0 : -1;
    if (!overlaps(scene.shapes_bbox[shape_id], box)) {
        return true;  // the direct test never reaches the shape from the box
    }
    if (shape.type == ShapeType::Circle) {
        const Circle& c = *static_cast<const Circle*>(shape.ptr);
        const float m = rounding_margin(std::fabs(c.center.x) + std::fabs(c.center.y) + std::fabs(c.radius));
        const float nx = std::max(std::max(box.p_min.x - c.center.x, c.center.x - box.p_max.x), 0.f);
        const float ny = std::max(std::max(box.p_min.y - c.center.y, c.center.y - box.p_max.y), 0.f);
        const float fx = std::max(c.center.x - box.p_min.x, box.p_max.x - c.center.x);
        const float fy = std::max(c.center.y - box.p_min.y, box.p_max.y - c.center.y);
        const float r = std::fabs(c.radius);
        const float outer = r + m, inner = std::max(r - m, 0.f);
        if (fx * fx + fy * fy < inner * inner) {
            winding = 1;
            return true;
        }
        return nx * nx + ny * ny > outer * outer;
    }
    if (shape.type == ShapeType::Rect) {
        const Rect& r = *static_cast<const Rect*>(shape.ptr);
        const float m = rounding_margin(std::max(std::max(std::fabs(r.p_min.x), std::fabs(r.p_max.x)),
                                                 std::max(std::fabs(r.p_min.y), std::fabs(r.p_max.y))));
        const bool within = r.p_min.x + m < box.p_min.x && box.p_max.x < r.p_max.x - m &&
                            r.p_min.y + m < box.p_min.y && box.p_max.y < r.p_max.y - m;
        const bool apart = box.p_max.x < r.p_min.x - m || r.p_max.x + m < box.p_min.x ||
                           box.p_max.y < r.p_min.y - m || r.p_max.y + m < box.p_min.y;
        winding = within ? 1 : 0;
        return within || apart;
    }
    return false;
}

// Is the fill answer of a Test layer the same at every sample of the box? Without a
// crossing set, `known` then tells whether `inside` holds that answer (every shape a
// circle or rectangle), as the direct fill test would give it at any of the samples.
template <typename SegmentIt>
inline bool fill_constant_over(const SceneData& scene, const ShapeGroup& group, const TileLayer& layer,
                               SegmentIt segments_begin, SegmentIt segments_end, const AABB& box, bool& known,
                               bool& inside) {
    known = false;
    if (layer.crossings == nullptr) {
        int total = 0;
        bool all_known = true;
        for (int i = 0; i < group.num_shapes; i++) {
            int winding;
            if (!shape_constant_over(scene, group.shape_ids[i], box, winding)) {
                return false;
            }
            all_known = all_known && winding >= 0;
            total += winding;
        }
        known = all_known;
        inside = group.use_even_odd_rule ? std::abs(total) % 2 == 1 : total != 0;
        return true;
    }
    const TileCrossings& t = *layer.crossings;
    for (const float* row = t.vertex_rows_begin; row != t.vertex_rows_end; row++) {
        if (box.p_min.y <= *row && *row <= box.p_max.y) {
            return false;
        }
    }
    for (SegmentIt it = segments_begin; it != segments_end; ++it) {
        if (overlaps(tile_crossings_detail::segment(*it).hull, box)) {
            return false;
        }
    }
    for (const int* id = t.direct_shapes_begin; id != t.direct_shapes_end; id++) {
        int winding;
        if (!shape_constant_over(scene, *id, box, winding)) {
            return false;
        }
    }
    return true;
}

inline float box_to_box_distance_squared(const AABB& a, const AABB& b) {
    const float dx = std::max(std::max(a.p_min.x - b.p_max.x, b.p_min.x - a.p_max.x), 0.f);
    const float dy = std::max(std::max(a.p_min.y - b.p_max.y, b.p_min.y - a.p_max.y), 0.f);
    return dx * dx + dy * dy;
}

// The stroke over the box from the candidates [begin, end) (or pointers to them):
// Missing, Covers, or Test. With Test, the candidates that reach the box are appended to
// `pool` while it has room (`listed` tells whether all of them were).
template <typename CandidateIt>
inline TileFill stroke_over(const TileStroke& stroke, CandidateIt begin, CandidateIt end, const AABB& box,
                            CandidatePool* pool, bool& listed) {
    const Vector2f centre = 0.5f * (box.p_min + box.p_max);
    const Vector2f half = 0.5f * (box.p_max - box.p_min);
    const float half_diagonal = std::sqrt(half.x * half.x + half.y * half.y);
    const float m = rounding_margin(std::fabs(centre.x) + std::fabs(centre.y));
    bool reaches = false;
    listed = pool != nullptr;
    const int pool_start = pool != nullptr ? pool->used : 0;
    for (CandidateIt it = begin; it != end; ++it) {
        const StrokeCandidate* c = &tile_stroke_detail::candidate(*it);
        const float r = c->radius;
        if (box_to_box_distance_squared(c->hull, box) >= (r + m) * (r + m)) {
            continue;
        }
        reaches = true;
        if (listed) {
            if (pool->used < pool->capacity) {
                pool->data[pool->used++] = c;
            } else {
                listed = false;
            }
        }
        if (c->kind >= 0) {
            continue;
        }
        // The curve point at the chord's closest parameter to the centre: when it lies
        // within the radius of the whole box, every sample's test finds it (or a closer one).
        const Vector2f chord = c->p[3] - c->p[0];
        const float length_squared = dot(chord, chord);
        float t = 0.f;
        if (length_squared > 0.f) {
            t = std::min(std::max(dot(centre - c->p[0], chord) / length_squared, 0.f), 1.f);
        }
        const Vector2f q = tile_stroke_detail::cubic_point(c->p, t);
        if (distance(q, centre) + half_diagonal < r - m - rounding_margin(r)) {
            if (pool != nullptr) {
                pool->used = pool_start;
            }
            listed = false;
            return TileFill::Covers;
        }
    }
    if (!listed && pool != nullptr) {
        pool->used = pool_start;
    }
    return reaches || stroke.direct_shapes_begin != stroke.direct_shapes_end ? TileFill::Test : TileFill::Missing;
}

// May segment `s` of `set` change the winding number of a sample in `box`
// (winding_change_from_corner: a hull reaching the sample's row right of it, or the set's
// right edge above it)?
inline bool may_change_in(const TileCrossings& set, const CrossingSegment& s, const AABB& box) {
    const AABB& h = s.hull;
    const bool row = h.p_min.y <= box.p_max.y && box.p_min.y <= h.p_max.y && box.p_min.x <= h.p_max.x;
    const bool edge =
        h.p_min.x <= set.right && set.right <= h.p_max.x && set.top < h.p_max.y && h.p_min.y <= box.p_max.y;
    return row || edge;
}

// Appends to `pool` the segments of [begin, end) that may change the winding number of a
// sample in `box`; false when the pool has no room for all.
template <typename SegmentIt>
inline bool list_segments(const TileCrossings& set, SegmentIt begin, SegmentIt end, const AABB& box,
                          SegmentPool& pool) {
    const int start = pool.used;
    for (SegmentIt it = begin; it != end; ++it) {
        const CrossingSegment& s = tile_crossings_detail::segment(*it);
        if (!may_change_in(set, s, box)) {
            continue;
        }
        if (pool.used >= pool.capacity) {
            pool.used = start;
            return false;
        }
        pool.data[pool.used++] = &s;
    }
    return true;
}

// Is the share of segment `s` in a winding number from the corner of `set` the same at
// every point of `box`, and which point of the box stands for them all? Two kinds are:
// - a part wholly right of the box and left of the set's right edge: the count between a
//   point and the edge takes every crossing of the point's row, which telescopes to the
//   part's end ordinates (cubics: piece_crossings; lines: their one crossing), so it is
//   fixed where neither end ordinate lies in the box's rows (each at or above its top,
//   or below its bottom). Quadratics, whose count does not telescope, are left out.
// - a part wholly above the box: no row of the box meets it, and its crossings of the
//   right edge lie above every point of the box.
inline bool same_change_over(const CrossingSegment& s, const TileCrossings& set, const AABB& box, Vector2f& at) {
    const AABB& h = s.hull;
    const float top = box.p_min.y, bottom = box.p_max.y;
    if (h.p_max.y < top) {
        at = Vector2f(box.p_min.x, top);
        return true;
    }
    if (!(h.p_min.x > box.p_max.x && h.p_max.x < set.right) || s.num_points == 3) {
        return false;
    }
    const auto outside_rows = [&](double y) { return y <= double(top) || y > double(bottom); };
    const bool ends_outside = s.num_points == 4
                                  ? outside_rows(s.axis[1].at_begin) && outside_rows(s.axis[1].at_end)
                                  : outside_rows(s.p[0].y) && outside_rows(s.p[1].y);
    at = Vector2f(box.p_min.x, bottom);
    return ends_outside;
}

// The crossing set `set` narrowed to `box` (PixelCrossings) from the segments [begin,
// end) of the set (all, or a list holding those that may change a winding number in the
// box); its kept segments are appended to `pool`. False (nothing kept) where a pool has
// no room.
template <typename SegmentIt>
inline bool narrow_to_pixel(const TileCrossings& set, SegmentIt begin, SegmentIt end, const AABB& box,
                            SegmentPool& pool, PixelCrossingsPool& sets) {
    if (sets.used >= sets.capacity) {
        return false;
    }
    int winding = set.reference_winding;
    const int start = pool.used;
    for (SegmentIt it = begin; it != end; ++it) {
        const CrossingSegment& s = tile_crossings_detail::segment(*it);
        if (!may_change_in(set, s, box)) {
            continue;
        }
        Vector2f at;
        if (same_change_over(s, set, box, at)) {
            winding += winding_change_from_corner(s, set.right, set.top, at);
            continue;
        }
        if (pool.used >= pool.capacity) {
            pool.used = start;
            return false;
        }
        pool.data[pool.used++] = &s;
    }
    PixelCrossings& out = sets.data[sets.used++];
    out.corner = set;
    int num_rows = 0;
    for (const float* row = set.vertex_rows_begin; row != set.vertex_rows_end && num_rows <= out.kMaxRows; row++) {
        if (box.p_min.y <= *row && *row <= box.p_max.y && num_rows++ < out.kMaxRows) {
            out.rows[num_rows - 1] = *row;
        }
    }
    if (num_rows <= out.kMaxRows) {
        out.corner.vertex_rows_begin = out.rows;
        out.corner.vertex_rows_end = out.rows + num_rows;
    }
    out.corner.reference_winding = winding;
    out.corner.segments_begin = out.corner.segments_end = nullptr;
    out.segments_begin = pool.data + start;
    out.segments_end = pool.data + pool.used;
    out.bands = nullptr;
    const int kept = pool.used - start;
    if (sets.bands != nullptr && kept <= sets.bands_capacity - sets.bands_used) {
        RowBand* bands = sets.bands + sets.bands_used;
        sets.bands_used += kept;
        const double margin = rounding_margin(std::max(std::max(std::fabs(box.p_min.x), std::fabs(box.p_max.x)),
                                                       std::max(std::fabs(box.p_min.y), std::fabs(box.p_max.y))));
        for (int i = 0; i < kept; i++) {
            const CrossingSegment& s = *out.segments_begin[i];
            if (s.num_points == 4) {
                piece_band_ranges(s.axis[1], s.axis[0], s.pieces[1], box.p_min.y, box.p_max.y, margin,
                                  bands[i].range);
            }
        }
        out.bands = bands;
    }
    return true;
}

}  // namespace pixel_layers_detail

// The fill of group `group_id` at the points of `which` among n (at most 64) canvas
// points of the box of its narrowed set `narrowed`, as a bit mask (tile_inside_mask).
// Kept out of line: inlined, it pushed the stroke tests of its caller out of line.
[[gnu::noinline]] inline uint64_t pixel_fill_mask(const SceneData& scene, int group_id, const PixelCrossings& narrowed,
                                                  const Vector2f* pts, int n, uint64_t which) {
    UninitializedArray<Vector2f, 64> local_pts;
    shape_space_points(scene.shape_groups[group_id].canvas_to_shape, pts, n, which, local_pts.data());
    return tile_inside_mask(scene, group_id, narrowed.corner, narrowed.segments_begin, narrowed.segments_end, pts,
                            local_pts.data(), n, which, narrowed.bands);
}

// A box around the canvas box `canvas_box` under the affine map m (its centre mapped, its
// half sides through |m|, grown by the rounding of both), or false when it is not finite.
inline bool map_pixel_box(const Matrix3x3f& m, const AABB& canvas_box, AABB& local_box) {
    const Vector2f c = 0.5f * (canvas_box.p_min + canvas_box.p_max);
    const Vector2f h = 0.5f * (canvas_box.p_max - canvas_box.p_min);
    const Vector2f mc((m(0, 0) * c.x + m(0, 1) * c.y) + m(0, 2), (m(1, 0) * c.x + m(1, 1) * c.y) + m(1, 2));
    const float ex = std::fabs(m(0, 0)) * h.x + std::fabs(m(0, 1)) * h.y;
    const float ey = std::fabs(m(1, 0)) * h.x + std::fabs(m(1, 1)) * h.y;
    const float grow = 1e-6f * (std::fabs(mc.x) + std::fabs(mc.y) + ex + ey + std::fabs(m(0, 2)) + std::fabs(m(1, 2)));
    local_box = AABB(Vector2f(mc.x - ex - grow, mc.y - ey - grow), Vector2f(mc.x + ex + grow, mc.y + ey + grow));
    return isfinite(local_box.p_min) && isfinite(local_box.p_max);
}

// map_pixel_box for the layers of one narrowing, one canvas box: consecutive layers mostly
// share their groups' transform (the identity, most often), whose box is then mapped once.
// Matrices compare by their bytes, so a reused box is the one map_pixel_box would give.
struct PixelBoxMap {
    const AABB& canvas_box;
    Matrix3x3f last_m;
    AABB last_box;
    bool last_ok = false, any = false;

    explicit PixelBoxMap(const AABB& box) : canvas_box(box) {}

    bool operator()(const Matrix3x3f& m, AABB& local_box) {
        if (!any || std::memcmp(&m, &last_m, sizeof(Matrix3x3f)) != 0) {
            last_m = m;
            last_ok = map_pixel_box(m, canvas_box, last_box);
            any = true;
        }
        local_box = last_box;
        return last_ok;
    }
};

namespace pixel_layers_detail {

// The canvas box of a pixel or row grown by the rounding of a sample's canvas point (which
// is rounded from its pixel position) and the margin above.
inline AABB grown_canvas_box(AABB canvas_box) {
    const float grow =
        kPixelMargin + 1e-6f * std::max(std::max(std::fabs(canvas_box.p_min.x), std::fabs(canvas_box.p_max.x)),
                                        std::max(std::fabs(canvas_box.p_min.y), std::fabs(canvas_box.p_max.y)));
    canvas_box.p_min = canvas_box.p_min - grow;
    canvas_box.p_max = canvas_box.p_max + grow;
    return canvas_box;
}

// One layer of narrow_layers over the grown canvas box; false when it is dropped.
inline bool narrow_layer(const SceneData& scene, const PixelLayer* in, PixelBoxMap& box_map,
                         const Vector2f& first_pt, PixelLayer& out, CandidatePool* pool, SegmentPool* segment_pool,
                         PixelCrossingsPool* pixel_sets) {
    {
        const TileLayer* layer = in->layer;
        TileFill fill = in->fill;
        TileFill stroke = in->stroke;
        const StrokeCandidate* const* stroke_begin = in->stroke_begin;
        const StrokeCandidate* const* stroke_end = in->stroke_end;
        const CrossingSegment* const* segments_begin = in->segments_begin;
        const CrossingSegment* const* segments_end = in->segments_end;
        const PixelCrossings* pixel_fill = nullptr;
        if (!layer->test_clip && (fill == TileFill::Test || stroke == TileFill::Test)) {
            const ShapeGroup& group = scene.shape_groups[layer->group_id];
            const bool affine = group.canvas_to_shape(2, 0) == 0.f && group.canvas_to_shape(2, 1) == 0.f &&
                                group.canvas_to_shape(2, 2) == 1.f;
            AABB box;
            if (affine && box_map(group.canvas_to_shape, box)) {
                const TileCrossings* set = layer->crossings;
                if (fill == TileFill::Test) {
                    bool known = false, inside = false;
                    const bool constant =
                        segments_begin != nullptr
                            ? fill_constant_over(scene, group, *layer, segments_begin, segments_end, box, known,
                                                 inside)
                            : fill_constant_over(scene, group, *layer, set != nullptr ? set->segments_begin : nullptr,
                                                 set != nullptr ? set->segments_end : nullptr, box, known, inside);
                    if (constant) {
                        // Otherwise the answer of the first sample's own test.
                        if (known) {
                        } else if (set == nullptr) {
                            inside = is_inside(scene, layer->group_id, first_pt, nullptr);
                        } else {
                            const Vector2f local = shape_space_point(group.canvas_to_shape, first_pt);
                            inside = segments_begin != nullptr
                                         ? tile_is_inside(scene, layer->group_id, *set, segments_begin,
                                                          segments_end, first_pt, local)
                                         : tile_is_inside(scene, layer->group_id, *set, first_pt, local);
                        }
                        fill = inside ? TileFill::Covers : TileFill::Missing;
                    } else if (set != nullptr && segment_pool != nullptr) {
                        // A set narrowed to the pixel stands in for the segment list; the
                        // layer keeps its wider list for any other use.
                        const bool narrowed =
                            pixel_sets != nullptr &&
                            (segments_begin != nullptr
                                 ? narrow_to_pixel(*set, segments_begin, segments_end, box, *segment_pool, *pixel_sets)
                                 : narrow_to_pixel(*set, set->segments_begin, set->segments_end, box, *segment_pool,
                                                   *pixel_sets));
                        if (narrowed) {
                            pixel_fill = &pixel_sets->data[pixel_sets->used - 1];
                        } else {
                            const int start = segment_pool->used;
                            const bool listed =
                                segments_begin != nullptr
                                    ? list_segments(*set, segments_begin, segments_end, box, *segment_pool)
                                    : list_segments(*set, set->segments_begin, set->segments_end, box, *segment_pool);
                            if (listed) {
                                segments_begin = segment_pool->data + start;
                                segments_end = segment_pool->data + segment_pool->used;
                            }
                        }
                    }
                }
                if (stroke == TileFill::Test && layer->stroke != nullptr) {
                    const int pool_start = pool != nullptr ? pool->used : 0;
                    bool listed = false;
                    stroke = stroke_begin != nullptr
                                 ? stroke_over(*layer->stroke, stroke_begin, stroke_end, box, pool, listed)
                                 : stroke_over(*layer->stroke, layer->stroke->candidates_begin,
                                               layer->stroke->candidates_end, box, pool, listed);
                    if (listed) {
                        stroke_begin = pool->data + pool_start;
                        stroke_end = pool->data + pool->used;
                    }
                }
            }
        }
        if (fill == TileFill::Missing && stroke == TileFill::Missing) {
            return false;
        }
        out = PixelLayer{layer, fill, stroke, stroke_begin, stroke_end, segments_begin, segments_end, pixel_fill};
        return true;
    }
}

inline bool keeps_test(const PixelLayer& pl) {
    return pl.layer->test_clip || pl.fill == TileFill::Test || pl.stroke == TileFill::Test;
}

// narrow_layer of `in` appended to out[0, count) (count < capacity), or, with the list
// full, only asked whether it would be kept: false when it would not fit.
inline bool append_narrowed_layer(const SceneData& scene, const PixelLayer* in, PixelBoxMap& box_map,
                                  const Vector2f& first_pt, PixelLayer* out, int& count, int capacity,
                                  bool& any_test, CandidatePool* pool, SegmentPool* segment_pool,
                                  PixelCrossingsPool* pixel_sets) {
    if (count >= capacity) {
        PixelLayer unused;
        return !narrow_layer(scene, in, box_map, first_pt, unused, pool, segment_pool, pixel_sets);
    }
    if (narrow_layer(scene, in, box_map, first_pt, out[count], pool, segment_pool, pixel_sets)) {
        any_test = any_test || keeps_test(out[count]);
        count++;
    }
    return true;
}

}  // namespace pixel_layers_detail

// Narrows the layers [begin, end) (a tile's, or those of a larger box holding this one)
// to the canvas box `canvas_box` (not yet grown) holding the sample at canvas point
// `first_pt`, whose per-sample answers stand for the box's where settled. Writes at most
// `capacity` layers to `out` and returns their number, or -1 when they do not fit. Sets
// `any_test` when a layer keeps a per-sample test.
// With `pixel_sets`, fills keep their crossing set narrowed to the box where it serves.
inline int narrow_layers(const SceneData& scene, const PixelLayer* begin, const PixelLayer* end, AABB canvas_box,
                         const Vector2f& first_pt, PixelLayer* out, int capacity, bool& any_test,
                         CandidatePool* pool = nullptr, SegmentPool* segment_pool = nullptr,
                         PixelCrossingsPool* pixel_sets = nullptr) {
    using namespace pixel_layers_detail;
    canvas_box = grown_canvas_box(canvas_box);
    PixelBoxMap box_map(canvas_box);
    int count = 0;
    any_test = false;
    for (const PixelLayer* in = begin; in != end; in++) {
        if (!append_narrowed_layer(scene, in, box_map, first_pt, out, count, capacity, any_test, pool,
                                   segment_pool, pixel_sets)) {
            return -1;
        }
    }
    return count;
}

// A tile's layers as they stand before narrowing, or -1 when more than `capacity`.
inline int tile_pixel_layers(const SceneData& scene, const TileLayer* begin, const TileLayer* end, PixelLayer* out,
                             int capacity) {
    if (end - begin > capacity) {
        return -1;
    }
    int count = 0;
    for (const TileLayer* layer = begin; layer != end; layer++) {
        const TileFill fill = scene.shape_groups[layer->group_id].fill_color == nullptr ? TileFill::Missing : layer->fill;
        out[count++] = PixelLayer{layer,   fill,    layer->test_stroke ? TileFill::Test : TileFill::Missing,
                                  nullptr, nullptr, nullptr,
                                  nullptr};
    }
    return count;
}

// Fills of one pixel that keep a narrowed crossing set at most (the rest keep the tile's).
constexpr int kPixelCrossingsCapacity = 32;
// Kept segments of one pixel's narrowed sets that get row bands at most.
constexpr int kRowBandCapacity = 128;

// Layers narrowed to one box (narrow_layers) with the storage their trimmed stroke
// candidate and crossing segment lists point into; `count` is -1 when they did not fit
// (or were not narrowed), and `any_test` tells whether a layer keeps a per-sample test.
template <int ListCapacity>
struct NarrowedLayers {
    UninitializedArray<PixelLayer, max_hit_shapes> layers;
    UninitializedArray<const StrokeCandidate*, ListCapacity> candidates;
    UninitializedArray<const CrossingSegment*, ListCapacity> segments;
    UninitializedArray<PixelCrossings, kPixelCrossingsCapacity> pixel_sets;
    UninitializedArray<RowBand, kRowBandCapacity> row_bands;
    int count = -1;
    bool any_test = true;

    // With `narrow_sets`, fills keep their crossing set narrowed to the box (PixelCrossings),
    // which pays where many samples share it.
    void narrow(const SceneData& scene, const PixelLayer* begin, const PixelLayer* end, const AABB& canvas_box,
                const Vector2f& first_pt, bool narrow_sets = false) {
        CandidatePool pool{candidates.data(), ListCapacity, 0};
        SegmentPool segment_pool{segments.data(), ListCapacity, 0};
        PixelCrossingsPool set_pool{pixel_sets.data(), kPixelCrossingsCapacity, 0,
                                    row_bands.data(),  kRowBandCapacity,        0};
        count = narrow_layers(scene, begin, end, canvas_box, first_pt, layers.data(), max_hit_shapes, any_test, &pool,
                              &segment_pool, narrow_sets ? &set_pool : nullptr);
    }
    // The same for pixel x of a row whose layers [begin, end) have the spans `spans` (or
    // null): narrow_layers_in_row.
    template <typename Spans>
    void narrow(const SceneData& scene, const PixelLayer* begin, const PixelLayer* end, const AABB& canvas_box,
                const Vector2f& first_pt, const Spans* spans, int x, bool narrow_sets = false) {
        CandidatePool pool{candidates.data(), ListCapacity, 0};
        SegmentPool segment_pool{segments.data(), ListCapacity, 0};
        PixelCrossingsPool set_pool{pixel_sets.data(), kPixelCrossingsCapacity, 0,
                                    row_bands.data(),  kRowBandCapacity,        0};
        count = narrow_layers_in_row(scene, begin, end, spans, x, canvas_box, first_pt, layers.data(), max_hit_shapes,
                                     any_test, &pool, &segment_pool, narrow_sets ? &set_pool : nullptr);
    }
    const PixelLayer* begin() const { return layers.data(); }
    const PixelLayer* end() const { return layers.data() + (count > 0 ? count : 0); }
};
