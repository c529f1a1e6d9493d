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

// The layers of a pixel whose narrowed layers are all settled (no per-sample fill, stroke
// or clip test): every sample has these layers in this order, so a sample's colour needs
// only their paints at its position and the compositing. The colour is the one
// sample_color_in_pixel gives, bit for bit: the same paint evaluation and the same
// additions in the same order; only the walk, the sort and the gradients' constants are
// done once per pixel instead of once per sample.
struct SettledPixel {
    // Enough for the overlaps that occur; a pixel with more layers takes the sample path.
    static constexpr int max_layers = 64;
    struct Layer {
        ColorType type;
        const void* paint;
        int group_id;  // for the stable sort by group
        LinearGradientAxis linear;  // when type is LinearGradient

        Vector4f color_at(const Vector2f& pt) const {
            switch (type) {
                case ColorType::Constant:
                    return static_cast<const Constant*>(paint)->color;
                case ColorType::LinearGradient:
                    return linear.color_at(pt);
                default:
                    return sample_color(type, const_cast<void*>(paint), pt);
            }
        }
    };
    UninitializedArray<Layer, max_layers> layers;
    int count = 0;

    // Collects the layers of [begin, end); false when some layer keeps a test, the scene
    // composites through opacity layers, or the layers do not fit.
    bool settle(const SceneData& scene, const PixelLayer* begin, const PixelLayer* end) {
        count = 0;
        if (scene.num_opacity_layers > 0) {
            return false;
        }
        for (const PixelLayer* pl = begin; pl != end; pl++) {
            if (pl->layer->test_clip || pl->fill == TileFill::Test || pl->stroke == TileFill::Test) {
                return false;
            }
            const int group_id = pl->layer->group_id;
            const ShapeGroup& group = scene.shape_groups[group_id];
            if (pl->stroke == TileFill::Covers && !add(group.stroke_color_type, group.stroke_color, group_id)) {
                return false;
            }
            if (pl->fill == TileFill::Covers && !add(group.fill_color_type, group.fill_color, group_id)) {
                return false;
            }
        }
        sort_fragments_by_group(layers.data(), count);
        return true;
    }

    // The colour of the sample at normalised screen position `screen_pt`.
    Vector4f color_at(const SceneData& scene, const Vector4f* background_color, const Vector2f& screen_pt) const {
        const Vector4f background = sample_color_detail::background_or_transparent(background_color);
        if (count == 0) {
            return background;
        }
        const Vector2f pt(screen_pt.x * float(scene.canvas_width), screen_pt.y * float(scene.canvas_height));
        // composite_layers without the per-layer store.
        Vector3f color(background.x, background.y, background.z);
        float alpha = background.w;
        for (int i = 0; i < count; i++) {
            const Vector4f paint = layers[i].color_at(pt);
            const float a = paint.w;
            color = color * (1.f - a) + a * Vector3f(paint.x, paint.y, paint.z);
            alpha = alpha * (1.f - a) + a;
        }
        const Vector3f final_color = unpremultiplied(color, alpha);
        if (!isfinite(final_color) || !std::isfinite(alpha)) {
            sample_color_detail::report_non_finite();
            return background;
        }
        return Vector4f(final_color.x, final_color.y, final_color.z, alpha);
    }

    // The colours of n samples (at most max_batch) at normalised screen positions
    // `screen_pts`, each equal to color_at's: the compositing runs over all samples a layer
    // at a time, each sample's additions in the same order as for it alone.
    static constexpr int max_batch = LinearGradientAxis::max_batch;
    void colors_at(const SceneData& scene, const Vector4f* background_color, const Vector2f* screen_pts, int n,
                   Vector4f* out) const {
        PELMORA_ASSERT(n <= max_batch);
        const Vector4f background = sample_color_detail::background_or_transparent(background_color);
        if (count == 0) {
            for (int i = 0; i < n; i++) {
                out[i] = background;
            }
            return;
        }
        UninitializedArray<Vector2f, max_batch> pts;
        for (int i = 0; i < n; i++) {
            pts[i] = Vector2f(screen_pts[i].x * float(scene.canvas_width), screen_pts[i].y * float(scene.canvas_height));
        }
        float r[max_batch], g[max_batch], b[max_batch], alpha[max_batch];
        for (int i = 0; i < n; i++) {
            r[i] = background.x;
            g[i] = background.y;
            b[i] = background.z;
            alpha[i] = background.w;
        }
        UninitializedArray<Vector4f, max_batch> paint;
        for (int l = 0; l < count; l++) {
            const Layer& layer = layers[l];
            if (layer.type == ColorType::LinearGradient) {
                layer.linear.colors_at(pts.data(), n, paint.data());
            } else {
                for (int i = 0; i < n; i++) {
                    paint[i] = layer.color_at(pts[i]);
                }
            }
            for (int i = 0; i < n; i++) {
                const float a = paint[i].w;
                r[i] = r[i] * (1.f - a) + a * paint[i].x;
                g[i] = g[i] * (1.f - a) + a * paint[i].y;
                b[i] = b[i] * (1.f - a) + a * paint[i].z;
                alpha[i] = alpha[i] * (1.f - a) + a;
            }
        }
        for (int i = 0; i < n; i++) {
            const Vector3f final_color = unpremultiplied(Vector3f(r[i], g[i], b[i]), alpha[i]);
            if (!isfinite(final_color) || !std::isfinite(alpha[i])) {
                sample_color_detail::report_non_finite();
                out[i] = background;
                continue;
            }
            out[i] = Vector4f(final_color.x, final_color.y, final_color.z, alpha[i]);
        }
    }

private:
    bool add(ColorType type, const void* paint, int group_id) {
        if (count >= max_layers) {
            return false;
        }
        Layer& layer = layers[count++];
        layer.type = type;
        layer.paint = paint;
        layer.group_id = group_id;
        if (type == ColorType::Constant) {
            PELMORA_ASSERT(isfinite(static_cast<const Constant*>(paint)->color));
        } else if (type == ColorType::LinearGradient) {
            layer.linear = LinearGradientAxis(*static_cast<const LinearGradient*>(paint));
        }
        return true;
    }
};
