#pragma once
// The two side colours of many boundary samples of one pixel, from the pixel's tile list
// narrowed once to a box holding all their side points.
//
// Boundary samples crowd on outlines: an edge pixel holds tens of them, and shading each
// one walked the whole tile (tens of groups, crossing tests over every part of each
// crossing fill) for both of its points. Their side points lie within a small box, and
// over that box most layers are settled the way the forward pixel pass settles them
// (engine/pixel_layers.h): a fill with no crossing part, vertex row or direct outline in
// the box takes one answer for the whole box, a stroke whose candidates all miss the box
// by the radius misses it, one covering the whole box covers it. Each point then tests
// only the layers still crossing the box, against the parts of them that reach the box,
// with the tile's own tests: the answers and colours of the tile walk, hence of two
// direct sample_color calls except by rounding at an outline.
//
// The queried group is answered like any other layer when it holds one shape (its shape
// by itself covers a point exactly when its layer does). A sample whose queried group has
// several shapes asks about one of them, which the narrowed layer cannot tell: it keeps
// the walk of the whole tile.
#include <algorithm>
#include <cmath>
#include <vector>

#include "core/aabb.h"
#include "core/vector.h"
#include "diff/boundary_side_colors.h"
#include "engine/pixel_layers.h"
#include "engine/tiles.h"
#include "geometry/edge_query.h"
#include "geometry/tile_crossings.h"
#include "geometry/tile_stroke.h"
#include "geometry/winding_number.h"
#include "geometry/within_distance.h"
#include "scene/scene.h"
#include "shading/clip_test.h"
#include "shading/sample_color.h"

// A tile's layers narrowed to one box, with room for the candidate and segment lists of
// the narrowed layers. Reused from box to box (its arrays only grow).
struct BoxLayers {
    std::vector<PixelLayer> tile;    // the tile's layers before narrowing
    std::vector<PixelLayer> layers;  // narrowed, `count` of them
    std::vector<const StrokeCandidate*> candidates;
    std::vector<const CrossingSegment*> segments;
    int count = 0;
};

namespace boundary_box_detail {

// Room for the lists of a box's layers: beyond it a layer keeps the tile's whole set.
constexpr int kPoolPointers = 2048;

}  // namespace boundary_box_detail

// The tile of one pixel and the pixels it spans, to tell which of the pixel's samples have
// both side points in its tile without the two integer divisions of finding each point's
// own tile (three tile look-ups per sample were a few percent of the pass).
struct PixelTile {
    int pixel = -1;
    int tile = -1;
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0;  // pixels [x0, x1) x [y0, y1)

    void set(const SceneTiles& tiles, int width, int height, int p) {
        pixel = p;
        const int x = p % width, y = p / width, side = tiles.tile_pixels;
        tile = tiles.tile_of_pixel(x, y);
        x0 = x / side * side;
        y0 = y / side * side;
        x1 = std::min(x0 + side, width);
        y1 = std::min(y0 + side, height);
    }

    // tile_of_pixel of the point's pixel is this tile (false outside the image).
    bool holds(int width, int height, const Vector2f& npt) const {
        const float sx = npt.x * float(width), sy = npt.y * float(height);
        if (!(sx >= 0 && sy >= 0 && sx < float(width) && sy < float(height))) {
            return false;
        }
        const int x = std::min(int(sx), width - 1), y = std::min(int(sy), height - 1);
        return x >= x0 && x < x1 && y >= y0 && y < y1;
    }
};

// Narrows the tile's layers [tile_begin, tile_end) to the canvas box `canvas_box` (inside
// the tile) holding the canvas point `first_pt`, whose answers stand for the box's where
// settled. False when the layers do not fit (the caller walks the tile instead).
inline bool narrow_tile_to_box(const SceneData& scene, const TileLayer* tile_begin, const TileLayer* tile_end,
                               const AABB& canvas_box, const Vector2f& first_pt, BoxLayers& out) {
    const int n = int(tile_end - tile_begin);
    if (out.tile.size() < size_t(n)) {
        out.tile.resize(size_t(n));
        out.layers.resize(size_t(n));
    }
    if (out.candidates.empty()) {
        out.candidates.resize(boundary_box_detail::kPoolPointers);
        out.segments.resize(boundary_box_detail::kPoolPointers);
    }
    const int listed = tile_pixel_layers(scene, tile_begin, tile_end, out.tile.data(), n);
    if (listed < 0) {
        return false;
    }
    CandidatePool candidates{out.candidates.data(), int(out.candidates.size()), 0};
    SegmentPool segments{out.segments.data(), int(out.segments.size()), 0};
    bool any_test = false;
    out.count = narrow_layers(scene, out.tile.data(), out.tile.data() + listed, canvas_box, first_pt,
                              out.layers.data(), n, any_test, &candidates, &segments);
    return out.count >= 0;
}

// The colours at the canvas points of normalised screen points npt[0] and npt[1], both in
// the box `box` was narrowed to, over `background` (null: transparent), with queries[k]
// answered for point k; the tile [tile_begin, tile_end) serves a queried group of several
// shapes. The colours and queries boundary_side_colors_in_tile gives.
inline void boundary_side_colors_in_box(const SceneData& scene, const BoxLayers& box, const TileLayer* tile_begin,
                                        const TileLayer* tile_end, const Vector4f* background, const Vector2f npt[2],
                                        EdgeQuery queries[2], Vector4f colors[2]) {
    const int queried_group = queries[0].shape_group_id;
    if (scene.shape_groups[queried_group].num_shapes != 1) {
        boundary_side_colors_in_tile(scene, tile_begin, tile_end, background, npt, queries, colors);
        return;
    }
    const float cw = float(scene.canvas_width), ch = float(scene.canvas_height);
    const Vector2f pts[2] = {Vector2f(npt[0].x * cw, npt[0].y * ch), Vector2f(npt[1].x * cw, npt[1].y * ch)};
    queries[0].hit = queries[1].hit = false;
    boundary_side_detail::SideLayers sides(scene, background, queried_group);
    for (const PixelLayer* pl = box.layers.data(); pl != box.layers.data() + box.count; pl++) {
        const TileLayer& layer = *pl->layer;
        const int group_id = layer.group_id;
        const ShapeGroup& group = scene.shape_groups[group_id];
        const bool queried = group_id == queried_group;
        if (!layer.test_clip && pl->stroke == TileFill::Missing && pl->fill == TileFill::Covers) {
            // Most layers: a fill the box settles as covering, nothing to test.
            queries[0].hit |= queried;
            queries[1].hit |= queried;
            sides.add_fill_at_both(group, group_id, pts);
            continue;
        }
        bool shown[2] = {true, true};
        if (layer.test_clip) {
            for (int k = 0; k < 2; k++) {
                shown[k] = inside_clip(scene, group_id, pts[k]);
            }
        }
        Vector2f local[2];
        const bool affine_tests = (pl->stroke == TileFill::Test && layer.stroke != nullptr) ||
                                  (pl->fill == TileFill::Test && layer.crossings != nullptr);
        if (affine_tests) {
            for (int k = 0; k < 2; k++) {
                local[k] = shape_space_point(group.canvas_to_shape, pts[k]);
            }
        }
        bool stroked[2] = {false, false};
        for (int k = 0; k < 2; k++) {
            if (!shown[k] || pl->stroke == TileFill::Missing) {
                continue;
            }
            if (pl->stroke == TileFill::Covers) {
                stroked[k] = true;
            } else if (layer.stroke == nullptr) {
                stroked[k] = within_distance(scene, group_id, pts[k], queried ? &queries[k] : nullptr);
            } else if (pl->stroke_begin != nullptr) {
                stroked[k] =
                    stroke_candidates_cover(scene, group, pl->stroke_begin, pl->stroke_end, *layer.stroke, local[k]);
            } else {
                stroked[k] = tile_stroke_covers(scene, group, *layer.stroke, local[k]);
            }
            queries[k].hit |= queried && stroked[k];
        }
        bool filled[2] = {false, false};
        if (pl->fill == TileFill::Covers) {
            filled[0] = shown[0];
            filled[1] = shown[1];
        } else if (pl->fill == TileFill::Test && layer.crossings == nullptr) {
            for (int k = 0; k < 2; k++) {
                filled[k] = shown[k] && boundary_side_detail::group_is_inside(scene, group_id, pts[k],
                                                                              queried ? &queries[k] : nullptr);
            }
        } else if (pl->fill == TileFill::Test) {
            const TileCrossings& set = *layer.crossings;
            const CrossingSegment* const* sb = pl->segments_begin;
            const CrossingSegment* const* se = pl->segments_end;
            const auto inside = [&](int k) {
                return sb != nullptr ? tile_is_inside(scene, group_id, set, sb, se, pts[k], local[k])
                                     : tile_is_inside(scene, group_id, set, pts[k], local[k]);
            };
            filled[0] = shown[0] && inside(0);
            if (shown[1]) {
                const bool same =
                    shown[0] && (sb != nullptr ? boundary_side_detail::no_crossing_between(set, sb, se, local[0], local[1])
                                               : boundary_side_detail::no_crossing_between(set, local[0], local[1]));
                filled[1] = same ? filled[0] : inside(1);
            }
        }
        for (int k = 0; k < 2; k++) {
            queries[k].hit |= queried && filled[k];
        }
        sides.add(group, group_id, stroked, filled, pts);
    }
    sides.composite(scene, background, pts, queries, colors);
}
