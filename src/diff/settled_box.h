#pragma once
// Whether a small box of the image (a pixel's filter support) gets the same colour at
// every point from a tile's layer list, so that the backward kernels that shade many
// points of it shade one.
//
// The tile settles some layers for the whole tile; of the others, a fill answered by a
// crossing set has the same winding number over the box when no part of the set comes
// near the box (no outline passes through it), and a stroke answered by candidates
// covers none of the box when every candidate lies farther than the radius from it.
// With every layer settled so, and constant paints, a point's colour depends on its
// background only. Clip tests, direct shapes, strokes reaching the box and gradient
// paints leave the box unsettled: its points are shaded one by one.
#include "core/aabb.h"
#include "core/vector.h"
#include "geometry/tile_crossings.h"
#include "geometry/tile_stroke.h"
#include "geometry/winding_number.h"
#include "scene/scene.h"

namespace settled_box_detail {

// The shape-space box around the canvas box's corners under an affine map.
inline AABB shape_space_box(const Matrix3x3f& canvas_to_shape, const AABB& canvas_box) {
    AABB box;
    const Vector2f corners[4] = {canvas_box.p_min, Vector2f(canvas_box.p_max.x, canvas_box.p_min.y),
                                 Vector2f(canvas_box.p_min.x, canvas_box.p_max.y), canvas_box.p_max};
    for (const Vector2f& c : corners) {
        box = merge(box, shape_space_point(canvas_to_shape, c));
    }
    return box;
}

inline bool boxes_meet(const AABB& a, const AABB& b, float margin) {
    return a.p_min.x <= b.p_max.x + margin && b.p_min.x <= a.p_max.x + margin && a.p_min.y <= b.p_max.y + margin &&
           b.p_min.y <= a.p_max.y + margin;
}

// The gap between two boxes, squared (0 when they meet).
inline float box_gap_squared(const AABB& a, const AABB& b) {
    const float dx = max(max(a.p_min.x - b.p_max.x, b.p_min.x - a.p_max.x), 0.f);
    const float dy = max(max(a.p_min.y - b.p_max.y, b.p_min.y - a.p_max.y), 0.f);
    return dx * dx + dy * dy;
}

inline bool paint_is_constant(const void* paint, ColorType type) {
    return paint == nullptr || type == ColorType::Constant;
}

}  // namespace settled_box_detail

// `canvas_box` in canvas units, inside the tile of [tile_begin, tile_end).
template <typename TileLayerT>
inline bool tile_box_settled(const SceneData& scene, const TileLayerT* tile_begin, const TileLayerT* tile_end,
                             const AABB& canvas_box) {
    using Fill = decltype(tile_begin->fill);
    using namespace settled_box_detail;
    for (const TileLayerT* layer = tile_begin; layer != tile_end; layer++) {
        const ShapeGroup& group = scene.shape_groups[layer->group_id];
        if (layer->test_clip || !paint_is_constant(group.fill_color, group.fill_color_type) ||
            !paint_is_constant(group.stroke_color, group.stroke_color_type)) {
            return false;
        }
        const bool fill_open = group.fill_color != nullptr && layer->fill == Fill::Test;
        if (!fill_open && !layer->test_stroke) {
            continue;
        }
        // Both sets exist only under affine transforms.
        if ((fill_open && layer->crossings == nullptr) || (layer->test_stroke && layer->stroke == nullptr)) {
            return false;
        }
        const AABB box = shape_space_box(group.canvas_to_shape, canvas_box);
        // Against the rounding of the map into shape space, far below a pixel.
        const float margin = 1e-3f * (box.p_max.x - box.p_min.x + box.p_max.y - box.p_min.y) + 1e-5f;
        if (!(margin < infinity<float>())) {
            return false;
        }
        if (fill_open) {
            const TileCrossings& set = *layer->crossings;
            if (set.direct_shapes_begin != set.direct_shapes_end) {
                return false;
            }
            for (const CrossingSegment* s = set.segments_begin; s != set.segments_end; s++) {
                if (boxes_meet(s->hull, box, margin)) {
                    return false;
                }
            }
        }
        if (layer->test_stroke) {
            const TileStroke& stroke = *layer->stroke;
            if (stroke.direct_shapes_begin != stroke.direct_shapes_end) {
                return false;
            }
            for (const StrokeCandidate* c = stroke.candidates_begin; c != stroke.candidates_end; c++) {
                const float reach = c->radius + margin;
                if (box_gap_squared(c->hull, box) < reach * reach) {
                    return false;
                }
            }
        }
    }
    return true;
}
