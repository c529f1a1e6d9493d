#pragma once
// The colour of one sample of a pixel from the pixel's narrowed layer list
// (engine/pixel_layers.h): the layers its tile leaves to a per-sample test run the same
// tests as sample_color_in_tile, the settled ones are taken as they are, so the colour is
// the one sample_color_in_tile gives. Forward only: no derivatives, no edge query.
#include "engine/pixel_layers.h"
#include "shading/sample_color.h"

// The layers of the last sample of a pixel whose paints are all constant, and their colour:
// a sample with the same layers has the same colour.
struct LastLayers {
    int count = -1;
    UninitializedArray<int, max_hit_shapes> keys;  // 2 group_id + is_stroke per layer
    Vector4f colour;
};

inline Vector4f sample_color_in_pixel(const SceneData& scene, const PixelLayer* begin, const PixelLayer* end,
                                      const Vector4f* background_color, const Vector2f& screen_pt,
                                      LastLayers* last = nullptr) {
    const Vector2f pt(screen_pt.x * float(scene.canvas_width), screen_pt.y * float(scene.canvas_height));
    sample_color_detail::LayerList layers;
    for (const PixelLayer* pl = begin; pl != end; pl++) {
        const TileLayer& layer = *pl->layer;
        const int group_id = layer.group_id;
        const ShapeGroup& group = scene.shape_groups[group_id];
        if (layer.test_clip && !inside_clip(scene, group_id, pt)) {
            continue;
        }
        bool stroked = pl->stroke == TileFill::Covers;
        if (pl->stroke == TileFill::Test) {
            if (layer.stroke == nullptr) {
                stroked = within_distance(scene, group_id, pt, nullptr);
            } else if (pl->stroke_begin != nullptr) {
                stroked = stroke_candidates_cover(scene, group, pl->stroke_begin, pl->stroke_end, *layer.stroke,
                                                  shape_space_point(group.canvas_to_shape, pt));
            } else {
                stroked = tile_stroke_covers(scene, group, *layer.stroke, shape_space_point(group.canvas_to_shape, pt));
            }
        }
        if (stroked && !layers.append_paint(group.stroke_color_type, group.stroke_color, pt, group_id, true)) {
            break;
        }
        bool filled = pl->fill == TileFill::Covers;
        if (pl->fill == TileFill::Test) {
            if (layer.crossings == nullptr) {
                filled = is_inside(scene, group_id, pt, nullptr);
            } else if (pl->segments_begin != nullptr) {
                filled = tile_is_inside(scene, group_id, *layer.crossings, pl->segments_begin, pl->segments_end, pt,
                                        shape_space_point(group.canvas_to_shape, pt));
            } else {
                filled = tile_is_inside(scene, group_id, *layer.crossings, pt,
                                        shape_space_point(group.canvas_to_shape, pt));
            }
        }
        if (filled && !layers.append_paint(group.fill_color_type, group.fill_color, pt, group_id, false)) {
            break;
        }
    }
    if (last == nullptr || layers.overflow) {
        return sample_color_detail::composite_collected(scene, background_color, pt, nullptr, nullptr, nullptr,
                                                        nullptr, layers.fragments.data(), layers.count,
                                                        layers.overflow);
    }
    bool same = layers.count == last->count;
    for (int i = 0; same && i < layers.count; i++) {
        same = last->keys[i] == 2 * layers.fragments[i].group_id + int(layers.fragments[i].is_stroke);
    }
    if (same) {
        return last->colour;
    }
    last->count = layers.count;
    for (int i = 0; i < layers.count; i++) {
        last->keys[i] = 2 * layers.fragments[i].group_id + int(layers.fragments[i].is_stroke);
    }
    last->colour = sample_color_detail::composite_collected(scene, background_color, pt, nullptr, nullptr, nullptr,
                                                            nullptr, layers.fragments.data(), layers.count, false);
    return last->colour;
}

// Do the pixel's layers paint the same colour at every point (constant paints only)?
inline bool pixel_paints_constant(const PixelLayer* begin, const PixelLayer* end, const SceneData& scene) {
    for (const PixelLayer* pl = begin; pl != end; pl++) {
        const ShapeGroup& group = scene.shape_groups[pl->layer->group_id];
        if (pl->stroke != TileFill::Missing && group.stroke_color_type != ColorType::Constant) {
            return false;
        }
        if (pl->fill != TileFill::Missing && group.fill_color_type != ColorType::Constant) {
            return false;
        }
    }
    return true;
}
