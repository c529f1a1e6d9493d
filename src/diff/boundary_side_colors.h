#pragma once
// The colours on the two sides of a boundary sample, from one walk of a tile's layer list.
//
// The edge kernel shades two points a tenth of a pixel apart. Taken one at a time they
// cost two walks of the tile, and the queried group ran its direct fill or stroke test
// over the whole shape twice: together half the backward pass. Walking the list once
// for both points:
//  - a fill settled for the tile, and a fill whose crossing set has no part near the
//    segment between the points, has the same winding number at both, so only the first
//    point counts crossings (no outline can pass between them; the box checked is grown
//    by the points' distance, so both lie farther than that from the outline and the
//    crossing counts at either are exact, not a rounding case);
//  - so has a circle that both points lie well away from;
//  - the queried group of a one-shape group takes the tile's crossing set or stroke
//    candidates like any other: its shape by itself covers a point exactly when the
//    group's layer does, and both points lie a tenth of a pixel off the outline, far
//    beyond the rounding where those tests and the direct ones may part.
// A stroke answered by the tile's candidates is tested once when every point within the
// points' distance has the same answer, and otherwise the second point walks only the
// candidates that can reach it. Groups of several shapes keep the direct tests for the
// queried group (the query asks about one shape of them); clips, other strokes and
// other direct shapes are tested at both points as a single point's walk tests them.
#include <cmath>

#include "core/aabb.h"
#include "core/uninitialized_array.h"
#include "core/vector.h"
#include "geometry/edge_query.h"
#include "geometry/tile_crossings.h"
#include "geometry/tile_stroke.h"
#include "geometry/winding_number.h"
#include "geometry/within_distance.h"
#include "scene/scene.h"
#include "shading/clip_test.h"
#include "shading/sample_color.h"

namespace boundary_side_detail {

// Whether no part of the crossing set among [begin, end) (parts or pointers to them; the
// others must change no winding number near the points) comes near the box of the
// shape-space points a and b (grown by their distance along each axis), so that no
// outline passes between them.
template <typename SegmentIt>
inline bool no_crossing_between(const TileCrossings& set, SegmentIt begin, SegmentIt end, const Vector2f& a,
                                const Vector2f& b) {
    if (set.direct_shapes_begin != set.direct_shapes_end) {
        return false;
    }
    const float margin = max(std::fabs(a.x - b.x), std::fabs(a.y - b.y));
    const float x0 = min(a.x, b.x) - margin, x1 = max(a.x, b.x) + margin;
    const float y0 = min(a.y, b.y) - margin, y1 = max(a.y, b.y) + margin;
    for (SegmentIt it = begin; it != end; ++it) {
        const AABB& h = tile_crossings_detail::segment(*it).hull;
        if (h.p_min.x <= x1 && x0 <= h.p_max.x && h.p_min.y <= y1 && y0 <= h.p_max.y) {
            return false;
        }
    }
    return std::isfinite(margin);
}

inline bool no_crossing_between(const TileCrossings& set, const Vector2f& a, const Vector2f& b) {
    return no_crossing_between(set, set.segments_begin, set.segments_end, a, b);
}

// The stroke test of tile_stroke_covers at `pt`, which also tells whether every point
// within `reach` of it has the same answer (`settled`): the distance to the outline
// changes by at most the distance moved, so a piece whose chord (or hull) lies farther
// than the radius plus its flatness plus `reach` cannot cover any of them, and a curve
// point closer than the radius minus `reach` covers all of them. Otherwise, and where
// the direct test decides, the other point takes its own test.
// The candidates that may reach a point within `reach` of the first point: the only ones
// the second point's test needs (a tile holds many, and looping over all of them was most
// of a stroked boundary sample's cost).
struct NearStrokeCandidates {
    static constexpr int capacity = 16;
    UninitializedArray<StrokeCandidate, capacity> copies;  // written up to count
    int count = 0;
    bool overflow = false;

    void add(const StrokeCandidate& c) {
        if (count < capacity) {
            copies[count++] = c;
        } else {
            overflow = true;
        }
    }
};

inline bool tile_stroke_covers_settled(const SceneData& scene, const ShapeGroup& group, const TileStroke& tile,
                                       const Vector2f& pt, float reach, bool& settled, NearStrokeCandidates& near) {
    using namespace tile_stroke_detail;
    settled = tile.direct_shapes_begin == tile.direct_shapes_end;
    bool covered = false;
    const Path* tested_path = nullptr;  // the last segment given the direct test
    int tested_point = -1;
    for (const StrokeCandidate* c = tile.candidates_begin; c != tile.candidates_end; c++) {
        const float far = c->radius + reach;
        if (box_distance_squared(c->hull, pt) >= far * far) {
            continue;
        }
        near.add(*c);
        int decided = -1;  // 1 covers pt, 0 does not, -1 left to the direct test
        if (c->kind < 0) {
            const Vector2f chord = c->p[3] - c->p[0];
            const float length_squared = dot(chord, chord);
            const float t = length_squared > 0.f ? min(max(dot(pt - c->p[0], chord) / length_squared, 0.f), 1.f) : 0.f;
            const float chord_distance = distance(pt, c->p[0] + t * chord);
            const float curve_distance = distance(cubic_point(c->p, t), pt);
            if (chord_distance >= c->radius + c->flatness) {
                decided = 0;
                settled = settled && chord_distance >= c->radius + c->flatness + reach;
            } else if (curve_distance < c->radius) {
                if (curve_distance < c->radius - reach) {
                    settled = true;  // every point within reach is covered by this piece
                    return true;
                }
                decided = 1;
            } else if (!(chord_distance - c->flatness < c->radius)) {
                decided = 0;
                settled = settled && chord_distance - c->flatness >= c->radius + reach;
            }
        }
        if (decided == 0) {
            continue;
        }
        settled = false;
        if (covered) {
            continue;  // pt's answer is known; only whether it is settled was left
        }
        if (decided == 1) {
            covered = true;
        } else if (!(c->path == tested_path && c->point_id == tested_point)) {
            tested_path = c->path;
            tested_point = c->point_id;
            covered = path_segment_within_distance(*c->path, c->base_point_id, c->point_id, pt, c->radius);
        }
    }
    if (covered || tile.direct_shapes_begin == tile.direct_shapes_end) {
        return covered;
    }
    settled = false;
    const TileStroke direct_only{nullptr, nullptr, tile.direct_shapes_begin, tile.direct_shapes_end};
    return tile_stroke_covers(scene, group, direct_only, pt);
}

// Whether the two canvas points lie on the same side of the outline of a group whose one
// shape is a circle, farther from it than rounding reaches (its direct test is cheap, but
// most circles of a tile are far from both points).
inline bool same_side_of_circle(const SceneData& scene, const ShapeGroup& group, const Vector2f pts[2]) {
    if (group.num_shapes != 1) {
        return false;
    }
    const Shape& shape = scene.shapes[group.shape_ids[0]];
    if (shape.type != ShapeType::Circle) {
        return false;
    }
    const Circle& circle = *static_cast<const Circle*>(shape.ptr);
    const Vector2f a = shape_space_point(group.canvas_to_shape, pts[0]);
    const Vector2f b = shape_space_point(group.canvas_to_shape, pts[1]);
    const float from_centre = distance(a, circle.center);
    const float slack = 1e-5f * (std::fabs(circle.radius) + from_centre) + 1e-6f;
    return std::fabs(from_centre - circle.radius) > distance(a, b) + slack;
}

// is_inside for a group of one shape: its hierarchy is a single leaf, so the walk is the
// root box test and that shape's winding number, the same tests in the same order
// without the traversal (the queried group's own test at both side points of every
// boundary sample).
inline bool one_shape_is_inside(const SceneData& scene, int group_id, const Vector2f& pt, EdgeQuery* query) {
    const ShapeGroup& group = scene.shape_groups[group_id];
    PELMORA_ASSERT(group.num_shapes == 1);
    const Vector2f local = shape_space_point(group.canvas_to_shape, pt);
    const BVHNode& root = scene.shape_groups_bvh_nodes[group_id][0];
    if (!inside(root.box, local)) {
        return false;
    }
    PELMORA_ASSERT(root.child1 < 0);
    const int shape_id = root.child0;
    const int w = compute_winding_number(scene.shapes[shape_id], scene.path_bvhs[shape_id], local);
    const bool covers = group.use_even_odd_rule ? std::abs(w) % 2 == 1 : w != 0;
    if (covers && query != nullptr && query->shape_group_id == group_id && query->shape_id == shape_id) {
        query->hit = true;
    }
    return covers;
}

// is_inside, through one_shape_is_inside for a group of one shape.
inline bool group_is_inside(const SceneData& scene, int group_id, const Vector2f& pt, EdgeQuery* query) {
    return scene.shape_groups[group_id].num_shapes == 1 ? one_shape_is_inside(scene, group_id, pt, query)
                                                        : is_inside(scene, group_id, pt, query);
}

// Both points' compositing over the background, layer by layer as the walk finds them
// (tile lists are in group order, a group's stroke before its fill: the order the
// compositing sorts layers into). The two points share every layer but the few that an
// outline between them separates, so their composites are one computation until the
// first layer they do not share with the same paint, and two from there on. Each point's
// colour and query are those of compositing its own collected layers
// (sample_color_detail::composite_collected), bit for bit: the same operations on the
// same values in the same order.
class SideComposite {
public:
    SideComposite(const Vector4f* background, int queried_group) : queried_group_(queried_group) {
        if (background != nullptr) {
            color_[0] = Vector3f(background->x, background->y, background->z);
            alpha_[0] = background->w;
        }
    }

    // The layer of `paint` at the points that have it.
    void add(ColorType type, void* paint, const bool has[2], int group_id, const Vector2f pts[2]) {
        if (!has[0] && !has[1]) {
            return;
        }
        PELMORA_ASSERT(group_id >= last_group_);
        last_group_ = group_id;
        if (type == ColorType::Constant) {
            const Vector4f& c = static_cast<const Constant*>(paint)->color;
            if (together_ && has[0] && has[1]) {
                over(0, c, group_id);
                return;
            }
            split();
            for (int k = 0; k < 2; k++) {
                if (has[k]) {
                    over(k, c, group_id);
                }
            }
            return;
        }
        split();
        for (int k = 0; k < 2; k++) {
            if (has[k]) {
                over(k, sample_color(type, paint, pts[k]), group_id);
            }
        }
    }

    // add(type, paint, {true, true}, group_id, pts) for a layer of one constant colour
    // that covers both points, kept inline: out of line, every settled layer of a box walk
    // paid a call.
    __attribute__((always_inline)) void add_constant_at_both(const Vector4f& c, int group_id) {
        PELMORA_ASSERT(group_id >= last_group_);
        last_group_ = group_id;
        if (!together_) {
            over(0, c, group_id);
            over(1, c, group_id);
            return;
        }
        over(0, c, group_id);
    }

    void finish(const Vector4f* background, EdgeQuery queries[2], Vector4f colors[2]) {
        split();
        for (int k = 0; k < 2; k++) {
            const Vector4f behind = sample_color_detail::background_or_transparent(background);
            if (count_[k] > max_hit_shapes) {
                // More layers than one point's list holds: what a single point reports.
                render_status().too_many_layers.store(true, std::memory_order_relaxed);
                queries[k].hit = false;
                colors[k] = behind;
                continue;
            }
            if (count_[k] == 0) {
                colors[k] = behind;
                continue;
            }
            if (hit_[k] >= 0) {
                queries[k].hit = hit_[k] == 1;
            }
            const Vector3f final_color = unpremultiplied(color_[k], alpha_[k]);
            if (!isfinite(final_color) || !std::isfinite(alpha_[k])) {
                sample_color_detail::report_non_finite();
                colors[k] = behind;
                continue;
            }
            colors[k] = Vector4f(final_color.x, final_color.y, final_color.z, alpha_[k]);
        }
    }

private:
    // Point k's composite takes the layer (point 0's while the two share theirs).
    void over(int k, const Vector4f& paint, int group_id) {
        const float a = paint.w;
        // The query's last word: an opaque layer hides the queried group, the group's own
        // layer shows it; without either the answer the coverage tests gave stands.
        if (a >= 1.f) {
            hit_[k] = 0;
        }
        if (group_id == queried_group_) {
            hit_[k] = 1;
        }
        color_[k] = color_[k] * (1.f - a) + a * Vector3f(paint.x, paint.y, paint.z);
        alpha_[k] = alpha_[k] * (1.f - a) + a;
        count_[k]++;
    }

    void split() {
        if (together_) {
            color_[1] = color_[0];
            alpha_[1] = alpha_[0];
            count_[1] = count_[0];
            hit_[1] = hit_[0];
            together_ = false;
        }
    }

    Vector3f color_[2] = {Vector3f(0.f, 0.f, 0.f), Vector3f(0.f, 0.f, 0.f)};  // premultiplied, so far
    float alpha_[2] = {0.f, 0.f};
    int count_[2] = {0, 0};        // layers taken
    signed char hit_[2] = {-1, -1};  // the query's answer set by a layer, or -1
    bool together_ = true;         // point 1's composite is point 0's
    int queried_group_;
    int last_group_ = -1;
};

// The layers at the two points and their colours: composited as the walk goes, or, in a
// scene with opacity layers (whose compositing needs every layer first), collected into
// one list per point and composited as a single point's layers are.
struct SideLayers {
    SideLayers(const SceneData& scene, const Vector4f* background, int queried_group)
        : collect(scene.num_opacity_layers > 0), walk(background, queried_group) {}

    const bool collect;
    SideComposite walk;
    sample_color_detail::LayerList layers[2];
    bool full[2] = {false, false};

    void add(const ShapeGroup& group, int group_id, const bool stroked[2], const bool filled[2],
             const Vector2f pts[2]) {
        if (!collect) {
            walk.add(group.stroke_color_type, group.stroke_color, stroked, group_id, pts);
            walk.add(group.fill_color_type, group.fill_color, filled, group_id, pts);
            return;
        }
        for (int k = 0; k < 2; k++) {
            // A list that overflowed takes no more layers (as a single point's walk ends).
            if (full[k]) {
                continue;
            }
            if (stroked[k] && !layers[k].append_paint(group.stroke_color_type, group.stroke_color, pts[k],
                                                      group_id, true)) {
                full[k] = true;
                continue;
            }
            if (filled[k] && !layers[k].append_paint(group.fill_color_type, group.fill_color, pts[k], group_id,
                                                     false)) {
                full[k] = true;
            }
        }
    }

    // add(group, group_id, {false, false}, {true, true}, pts): a layer whose fill covers
    // both points and whose stroke neither.
    __attribute__((always_inline)) void add_fill_at_both(const ShapeGroup& group, int group_id,
                                                         const Vector2f pts[2]) {
        if (!collect && group.fill_color_type == ColorType::Constant) {
            walk.add_constant_at_both(static_cast<const Constant*>(group.fill_color)->color, group_id);
            return;
        }
        const bool none[2] = {false, false}, both[2] = {true, true};
        add(group, group_id, none, both, pts);
    }

    void composite(const SceneData& scene, const Vector4f* background, const Vector2f pts[2], EdgeQuery queries[2],
                   Vector4f colors[2]) {
        if (!collect) {
            walk.finish(background, queries, colors);
            return;
        }
        for (int k = 0; k < 2; k++) {
            colors[k] = sample_color_detail::composite_collected(scene, background, pts[k], nullptr, &queries[k],
                                                                 nullptr, nullptr, layers[k].fragments.data(),
                                                                 layers[k].count, layers[k].overflow);
        }
    }
};

}  // namespace boundary_side_detail

// The colours at the canvas points of normalised screen points npt[0] and npt[1], both in
// the tile [tile_begin, tile_end), over `background` (null: transparent), with queries[k]
// answered for point k as sample_color_in_tile answers it. Both colours and queries are
// those two sample_color_in_tile calls give, except by rounding at an outline.
template <typename TileLayerT>
inline void boundary_side_colors_in_tile(const SceneData& scene, const TileLayerT* tile_begin,
                                         const TileLayerT* tile_end, const Vector4f* background,
                                         const Vector2f npt[2], EdgeQuery queries[2], Vector4f colors[2]) {
    using Fill = decltype(tile_begin->fill);
    const float cw = float(scene.canvas_width), ch = float(scene.canvas_height);
    const Vector2f pts[2] = {Vector2f(npt[0].x * cw, npt[0].y * ch), Vector2f(npt[1].x * cw, npt[1].y * ch)};
    const int queried_group = queries[0].shape_group_id;
    queries[0].hit = queries[1].hit = false;
    boundary_side_detail::SideLayers sides(scene, background, queried_group);
    for (const TileLayerT* layer = tile_begin; layer != tile_end; layer++) {
        const int group_id = layer->group_id;
        const ShapeGroup& group = scene.shape_groups[group_id];
        const bool queried = group_id == queried_group;
        const bool tiled_query = queried && group.num_shapes == 1;
        bool shown[2] = {true, true};
        if (layer->test_clip) {
            for (int k = 0; k < 2; k++) {
                shown[k] = inside_clip(scene, group_id, pts[k]);
            }
        }
        Vector2f local[2];
        const bool affine_tests = layer->stroke != nullptr || layer->crossings != nullptr;
        if (affine_tests) {
            for (int k = 0; k < 2; k++) {
                local[k] = shape_space_point(group.canvas_to_shape, pts[k]);
            }
        }
        bool stroked[2] = {false, false};
        if (layer->test_stroke && layer->stroke != nullptr && (!queried || tiled_query)) {
            bool settled = false;
            boundary_side_detail::NearStrokeCandidates near;
            if (shown[0]) {
                const float reach = length(local[1] - local[0]) * (1.f + 1e-5f) + 1e-6f;
                stroked[0] = boundary_side_detail::tile_stroke_covers_settled(scene, group, *layer->stroke, local[0],
                                                                              reach, settled, near);
            }
            if (shown[1] && shown[0] && settled) {
                stroked[1] = stroked[0];
            } else if (shown[1] && shown[0] && !near.overflow) {
                const TileStroke& all = *layer->stroke;
                const TileStroke nearby{near.copies.data(), near.copies.data() + near.count, all.direct_shapes_begin,
                                        all.direct_shapes_end};
                stroked[1] = tile_stroke_covers(scene, group, nearby, local[1]);
            } else if (shown[1]) {
                stroked[1] = tile_stroke_covers(scene, group, *layer->stroke, local[1]);
            }
            for (int k = 0; k < 2; k++) {
                queries[k].hit |= queried && stroked[k];
            }
        } else if (layer->test_stroke) {
            for (int k = 0; k < 2; k++) {
                stroked[k] = shown[k] && within_distance(scene, group_id, pts[k], queried ? &queries[k] : nullptr);
            }
        }
        bool filled[2] = {false, false};
        if (group.fill_color == nullptr) {
        } else if (layer->fill == Fill::Test && layer->crossings != nullptr && (!queried || tiled_query)) {
            const TileCrossings& set = *layer->crossings;
            filled[0] = shown[0] && tile_is_inside(scene, group_id, set, pts[0], local[0]);
            if (shown[1]) {
                filled[1] = shown[0] && boundary_side_detail::no_crossing_between(set, local[0], local[1])
                                ? filled[0]
                                : tile_is_inside(scene, group_id, set, pts[1], local[1]);
            }
            for (int k = 0; k < 2; k++) {
                queries[k].hit |= queried && filled[k];
            }
        } else if (queried || layer->fill == Fill::Test) {
            filled[0] = shown[0] && boundary_side_detail::group_is_inside(scene, group_id, pts[0],
                                                                          queried ? &queries[0] : nullptr);
            if (!queried && shown[0] && boundary_side_detail::same_side_of_circle(scene, group, pts)) {
                filled[1] = shown[1] && filled[0];
            } else {
                filled[1] = shown[1] && boundary_side_detail::group_is_inside(scene, group_id, pts[1],
                                                                              queried ? &queries[1] : nullptr);
            }
        } else {
            filled[0] = shown[0] && layer->fill == Fill::Covers;
            filled[1] = shown[1] && layer->fill == Fill::Covers;
        }
        sides.add(group, group_id, stroked, filled, pts);
    }
    sides.composite(scene, background, pts, queries, colors);
}
