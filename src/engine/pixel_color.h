#pragma once
// The colour of one sample of a pixel from the pixel's narrowed layer list
// (engine/pixel_layers.h): the layers its tile leaves to a per-sample test run the same
// tests as sample_color_in_tile, the settled ones are taken as they are, so the colour is
// the one sample_color_in_tile gives. Forward only: no derivatives, no edge query.
#include <cstdint>

#include "engine/pixel_layers.h"
#include "shading/sample_color.h"

// The layers of the last sample of a pixel whose paints are all constant, and their colour:
// a sample with the same layers has the same colour.
struct LastLayers {
    int count = -1;
    UninitializedArray<int, max_hit_shapes> keys;  // 2 group_id + is_stroke per layer
    Vector4f colour;
};

// Whether the stroke and the fill of one narrowed layer cover canvas point `pt`, by the
// layer's own tests where it keeps them (a clipped-away point is covered by neither).
inline void narrowed_layer_covers(const SceneData& scene, const PixelLayer& pl, const Vector2f& pt, bool& stroked,
                                  bool& filled) {
    const TileLayer& layer = *pl.layer;
    const int group_id = layer.group_id;
    const ShapeGroup& group = scene.shape_groups[group_id];
    stroked = filled = false;
    if (layer.test_clip && !inside_clip(scene, group_id, pt)) {
        return;
    }
    stroked = pl.stroke == TileFill::Covers;
    if (pl.stroke == TileFill::Test) {
        if (layer.stroke == nullptr) {
            stroked = within_distance(scene, group_id, pt, nullptr);
        } else if (pl.stroke_begin != nullptr) {
            stroked = stroke_candidates_cover(scene, group, pl.stroke_begin, pl.stroke_end, *layer.stroke,
                                              shape_space_point(group.canvas_to_shape, pt));
        } else {
            stroked = tile_stroke_covers(scene, group, *layer.stroke, shape_space_point(group.canvas_to_shape, pt));
        }
    }
    filled = pl.fill == TileFill::Covers;
    if (pl.fill == TileFill::Test) {
        if (layer.crossings == nullptr) {
            filled = is_inside(scene, group_id, pt, nullptr);
        } else if (pl.segments_begin != nullptr) {
            filled = tile_is_inside(scene, group_id, *layer.crossings, pl.segments_begin, pl.segments_end, pt,
                                    shape_space_point(group.canvas_to_shape, pt));
        } else {
            filled =
                tile_is_inside(scene, group_id, *layer.crossings, pt, shape_space_point(group.canvas_to_shape, pt));
        }
    }
}

// The circle of a group that holds one circle and nothing else, or null: is_inside's answer
// for such a group is its root box test (the root is the circle's leaf) and the circle's
// winding number, which the masks below then run without the walk of the hierarchy.
inline const Circle* only_circle_of(const SceneData& scene, const ShapeGroup& group) {
    if (group.num_shapes != 1) {
        return nullptr;
    }
    const Shape& shape = scene.shapes[group.shape_ids[0]];
    return shape.type == ShapeType::Circle ? static_cast<const Circle*>(shape.ptr) : nullptr;
}

// shape_space_point with the test of its transform made once for many points (a pixel's
// batch all go through one group's transform, mostly an affine one): per point the same
// operations, and for a point that is not finite or a projective transform
// shape_space_point itself.
struct ShapeSpaceMap {
    const Matrix3x3f& m;
    bool affine;

    explicit ShapeSpaceMap(const Matrix3x3f& m_)
        : m(m_), affine(m_(2, 0) == 0.f && m_(2, 1) == 0.f && m_(2, 2) == 1.f) {}

    Vector2f operator()(const Vector2f& pt) const {
        // x - x is 0 exactly when x is finite.
        if (affine && (pt.x - pt.x) + (pt.y - pt.y) == 0.f) {
            return Vector2f((m(0, 0) * pt.x + m(0, 1) * pt.y) + m(0, 2), (m(1, 0) * pt.x + m(1, 1) * pt.y) + m(1, 2));
        }
        return shape_space_point(m, pt);
    }
};

// The points among pts[0, n) (n at most 64) that a lone circle's fill covers: its root box
// test and its winding number at each point as shape_space_point maps it, the same
// operations on every point so that the loop runs without branches (a mapped point on
// the far side of a comparison from the direct test's is impossible: the same expressions
// in the same order give the same bits).
inline uint64_t circle_fill_mask(const Matrix3x3f& m, const AABB& root, const Circle& circle, const Vector2f* pts,
                                 int n) {
    uint64_t mask = 0;
    bool finite = true;
    for (int i = 0; i < n; i++) {
        finite &= (pts[i].x - pts[i].x) + (pts[i].y - pts[i].y) == 0.f;
    }
    if (!finite || m(2, 0) != 0.f || m(2, 1) != 0.f || m(2, 2) != 1.f) {
        for (int i = 0; i < n; i++) {
            const Vector2f p = shape_space_point(m, pts[i]);
            mask |= uint64_t(inside(root, p) && compute_winding_number(circle, p) != 0) << i;
        }
        return mask;
    }
    const float m00 = m(0, 0), m01 = m(0, 1), m02 = m(0, 2), m10 = m(1, 0), m11 = m(1, 1), m12 = m(1, 2);
    const float r2 = square(circle.radius);
    for (int i = 0; i < n; i++) {
        const float x = (m00 * pts[i].x + m01 * pts[i].y) + m02;
        const float y = (m10 * pts[i].x + m11 * pts[i].y) + m12;
        const float dx = circle.center.x - x, dy = circle.center.y - y;
        const bool in_box = (x >= root.p_min.x) & (x <= root.p_max.x) & (y >= root.p_min.y) & (y <= root.p_max.y);
        mask |= uint64_t(in_box & (r2 > square(dx) + square(dy))) << i;
    }
    return mask;
}

// narrowed_layer_covers at n points (at most 64) as bit masks of the points the stroke
// and the fill cover: each test chosen once for all points instead of once per point.
inline void narrowed_layer_cover_masks(const SceneData& scene, const PixelLayer& pl, const Vector2f* pts, int n,
                                       uint64_t& stroke_mask, uint64_t& fill_mask) {
    const TileLayer& layer = *pl.layer;
    const int group_id = layer.group_id;
    const ShapeGroup& group = scene.shape_groups[group_id];
    uint64_t visible = n == 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1;
    if (layer.test_clip) {
        for (int i = 0; i < n; i++) {
            if (!inside_clip(scene, group_id, pts[i])) {
                visible &= ~(uint64_t(1) << i);
            }
        }
    }
    // The points a test picks among the visible ones.
    const auto picked = [&](auto&& covers) {
        uint64_t mask = 0;
        for (int i = 0; i < n; i++) {
            if (((visible >> i) & 1) && covers(pts[i])) {
                mask |= uint64_t(1) << i;
            }
        }
        return mask;
    };
    const ShapeSpaceMap local(group.canvas_to_shape);
    stroke_mask = pl.stroke == TileFill::Covers ? visible : 0;
    if (pl.stroke == TileFill::Test) {
        if (layer.stroke == nullptr) {
            stroke_mask = picked([&](const Vector2f& pt) { return within_distance(scene, group_id, pt, nullptr); });
        } else if (pl.stroke_begin != nullptr) {
            stroke_mask = picked([&](const Vector2f& pt) {
                return stroke_candidates_cover(scene, group, pl.stroke_begin, pl.stroke_end, *layer.stroke, local(pt));
            });
        } else {
            stroke_mask =
                picked([&](const Vector2f& pt) { return tile_stroke_covers(scene, group, *layer.stroke, local(pt)); });
        }
    }
    fill_mask = pl.fill == TileFill::Covers ? visible : 0;
    if (pl.fill == TileFill::Test) {
        const Circle* circle = layer.crossings == nullptr ? only_circle_of(scene, group) : nullptr;
        if (circle != nullptr) {
            fill_mask = visible & circle_fill_mask(group.canvas_to_shape, scene.shape_groups_bvh_nodes[group_id][0].box,
                                                   *circle, pts, n);
        } else if (layer.crossings == nullptr) {
            fill_mask = picked([&](const Vector2f& pt) { return is_inside(scene, group_id, pt, nullptr); });
        } else if (pl.pixel_fill != nullptr) {
            fill_mask = pixel_fill_mask(scene, group_id, *pl.pixel_fill, pts, n, visible);
        } else if (pl.segments_begin != nullptr) {
            fill_mask = picked([&](const Vector2f& pt) {
                return tile_is_inside(scene, group_id, *layer.crossings, pl.segments_begin, pl.segments_end, pt,
                                      local(pt));
            });
        } else {
            fill_mask = picked(
                [&](const Vector2f& pt) { return tile_is_inside(scene, group_id, *layer.crossings, pt, local(pt)); });
        }
    }
}

// The layers a sample at canvas point `pt` collects from a pixel's narrowed list, and so
// the layers sample_color_in_tile collects there.
inline void collect_pixel_layers(const SceneData& scene, const PixelLayer* begin, const PixelLayer* end,
                                 const Vector2f& pt, sample_color_detail::LayerList& layers) {
    layers.count = 0;
    layers.overflow = false;
    for (const PixelLayer* pl = begin; pl != end; pl++) {
        const int group_id = pl->layer->group_id;
        const ShapeGroup& group = scene.shape_groups[group_id];
        bool stroked, filled;
        narrowed_layer_covers(scene, *pl, pt, stroked, filled);
        if (stroked && !layers.append_paint(group.stroke_color_type, group.stroke_color, pt, group_id, true)) {
            return;
        }
        if (filled && !layers.append_paint(group.fill_color_type, group.fill_color, pt, group_id, false)) {
            return;
        }
    }
}

// The colour at every point of a pixel whose narrowed layers all cover it or miss it
// (no test, no clip test left) with constant paints, composited straight from the list:
// composite_collected's operations on the layers collect_pixel_layers would copy out.
// False (`colour` undefined) for any other pixel, and where composite_collected would
// reorder the layers or find too many of them, or the scene composites through
// opacity layers.
inline bool settled_constant_colour(const SceneData& scene, const PixelLayer* begin, const PixelLayer* end,
                                    const Vector4f* background_color, Vector4f& colour) {
    if (scene.num_opacity_layers > 0) {
        return false;
    }
    Vector3f prev_color(0.f, 0.f, 0.f);
    float prev_alpha = 0.f;
    if (background_color != nullptr) {
        prev_color = Vector3f(background_color->x, background_color->y, background_color->z);
        prev_alpha = background_color->w;
    }
    int num_fragments = 0, last_group = -1;
    const auto blend = [&](ColorType type, const void* paint) {
        if (type != ColorType::Constant) {
            return false;
        }
        const Vector4f& c = static_cast<const Constant*>(paint)->color;
        PELMORA_ASSERT(isfinite(c));
        const float a = c.w;
        prev_color = prev_color * (1.f - a) + a * Vector3f(c.x, c.y, c.z);
        prev_alpha = prev_alpha * (1.f - a) + a;
        return ++num_fragments <= max_hit_shapes;
    };
    for (const PixelLayer* pl = begin; pl != end; pl++) {
        const int group_id = pl->layer->group_id;
        if (pl->layer->test_clip || pl->stroke == TileFill::Test || pl->fill == TileFill::Test) {
            return false;
        }
        const bool stroked = pl->stroke == TileFill::Covers, filled = pl->fill == TileFill::Covers;
        if (!stroked && !filled) {
            continue;
        }
        if (group_id < last_group) {
            return false;  // sort_fragments_by_group would move it
        }
        last_group = group_id;
        const ShapeGroup& group = scene.shape_groups[group_id];
        if ((stroked && !blend(group.stroke_color_type, group.stroke_color)) ||
            (filled && !blend(group.fill_color_type, group.fill_color))) {
            return false;
        }
    }
    if (num_fragments == 0) {
        colour = sample_color_detail::background_or_transparent(background_color);
        return true;
    }
    const Vector3f final_color = unpremultiplied(prev_color, prev_alpha);
    if (!isfinite(final_color) || !std::isfinite(prev_alpha)) {
        sample_color_detail::report_non_finite();
        colour = sample_color_detail::background_or_transparent(background_color);
        return true;
    }
    colour = Vector4f(final_color.x, final_color.y, final_color.z, prev_alpha);
    return true;
}

inline Vector4f sample_color_in_pixel(const SceneData& scene, const PixelLayer* begin, const PixelLayer* end,
                                      const Vector4f* background_color, const Vector2f& screen_pt,
                                      LastLayers* last = nullptr) {
    Vector4f settled;
    if (settled_constant_colour(scene, begin, end, background_color, settled)) {
        return settled;
    }
    const Vector2f pt(screen_pt.x * float(scene.canvas_width), screen_pt.y * float(scene.canvas_height));
    sample_color_detail::LayerList layers;
    collect_pixel_layers(scene, begin, end, pt, layers);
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

// Are all four components finite? x - x is 0 for a finite x and NaN otherwise: one
// comparison instead of four tests with their branches, a tenth of a batched pixel's time.
inline bool all_finite(const Vector4f& v) {
    return (v.x - v.x) + (v.y - v.y) + (v.z - v.z) + (v.w - v.w) == 0.f;
}

// The paints of a pixel's narrowed layers, evaluated for all of its samples together: the
// layers are walked and sorted once, a linear gradient's constants found once, and each
// paint evaluated over all samples in passes, where per sample its divisions waited
// behind the stop search. Layers that keep a per-sample test (or a clip test) are tested
// at every sample as sample_color_in_pixel tests them. A sample's colour is the one
// sample_color_in_pixel gives, bit for bit: the same layers in the same order (a stable
// sort of the whole list keeps any subset in the order its own sort gives), the same
// paint evaluation and the same additions.
struct PixelPaints {
    // Enough for the overlaps that occur; a pixel with more layers takes the sample path.
    static constexpr int max_layers = 64;
    static constexpr int max_batch = LinearGradientAxis::max_batch;
    static_assert(max_batch <= 64, "a layer's samples are one bit mask");
    struct Layer {
        ColorType type;
        const void* paint;
        int group_id;  // for the stable sort by group
        int source;    // index of its narrowed layer
        bool is_stroke;
        bool tested;   // covers only the samples its tests pick
        LinearGradientAxis linear;  // when type is LinearGradient
    };
    UninitializedArray<Layer, max_layers> layers;
    int count = 0;
    const PixelLayer* begin = nullptr;
    int num_sources = 0;
    bool any_tested = false;
    int constant_prefix = 0;  // the layers below the first whose paint is not a constant

    // Collects the layers of [begin, end); false when the scene composites through opacity
    // layers or the layers do not fit.
    bool collect(const SceneData& scene, const PixelLayer* begin_, const PixelLayer* end_) {
        count = 0;
        any_tested = false;
        begin = begin_;
        num_sources = int(end_ - begin_);
        if (scene.num_opacity_layers > 0 || num_sources > max_layers) {
            return false;
        }
        for (int i = 0; i < num_sources; i++) {
            const PixelLayer& pl = begin[i];
            const ShapeGroup& group = scene.shape_groups[pl.layer->group_id];
            if (pl.stroke != TileFill::Missing &&
                !add(group.stroke_color_type, group.stroke_color, pl, i, true, pl.stroke == TileFill::Test)) {
                return false;
            }
            if (pl.fill != TileFill::Missing &&
                !add(group.fill_color_type, group.fill_color, pl, i, false, pl.fill == TileFill::Test)) {
                return false;
            }
        }
        sort_fragments_by_group(layers.data(), count);
        constant_prefix = 0;
        while (constant_prefix < count && layers[constant_prefix].type == ColorType::Constant) {
            constant_prefix++;
        }
        return true;
    }

    // The colours of n samples (at most max_batch) at normalised screen positions
    // `screen_pts`.
    void colors_at(const SceneData& scene, const Vector4f* background_color, const Vector2f* screen_pts, int n,
                   Vector4f* out) const {
        PELMORA_ASSERT(n <= max_batch);
        const Vector4f background = sample_color_detail::background_or_transparent(background_color);
        UninitializedArray<Vector2f, max_batch> pts;
        for (int i = 0; i < n; i++) {
            pts[i] = Vector2f(screen_pts[i].x * float(scene.canvas_width), screen_pts[i].y * float(scene.canvas_height));
        }
        const uint64_t all = n == 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1;
        // The samples each layer covers.
        uint64_t covers[max_layers];
        if (any_tested) {
            uint64_t stroke_covers[max_layers], fill_covers[max_layers];
            for (int k = 0; k < num_sources; k++) {
                const PixelLayer& pl = begin[k];
                const bool tests = pl.layer->test_clip || pl.fill == TileFill::Test || pl.stroke == TileFill::Test;
                stroke_covers[k] = fill_covers[k] = all;
                if (tests) {
                    narrowed_layer_cover_masks(scene, pl, pts.data(), n, stroke_covers[k], fill_covers[k]);
                }
            }
            for (int l = 0; l < count; l++) {
                covers[l] = layers[l].is_stroke ? stroke_covers[layers[l].source] : fill_covers[layers[l].source];
            }
        } else {
            for (int l = 0; l < count; l++) {
                covers[l] = all;
            }
        }
        // Each sample's premultiplied colour and alpha as one vector: composite_layers'
        // colour * (1 - a) + a * paint and alpha * (1 - a) + a (= a * 1) in one operation.
        // Up to the first layer whose paint varies, the samples that the same layers cover
        // hold the same vector: each set of them is composited once (the same operations
        // in the same order as for each of its samples), most pixels' samples falling into
        // two or three sets.
        uint64_t covered = 0;  // samples with at least one layer
        UninitializedArray<SampleSet, max_batch> sets;
        sets[0] = SampleSet{all, background};
        int num_sets = 1;
        int l = 0;
        for (; l < constant_prefix; l++) {
            const uint64_t mask = covers[l];
            if (mask == 0) {
                continue;
            }
            covered |= mask;
            const Vector4f c = static_cast<const Constant*>(layers[l].paint)->color;
            const float keep = 1.f - c.w;
            const Vector4f add = c.w * Vector4f(c.x, c.y, c.z, 1.f);
            const int existing = num_sets;
            for (int s = 0; s < existing; s++) {
                SampleSet& set = sets[s];
                const uint64_t in = set.samples & mask;
                if (in == 0) {
                    continue;
                }
                if (in != set.samples) {
                    sets[num_sets++] = SampleSet{set.samples & ~mask, set.accum};
                    set.samples = in;
                }
                set.accum = set.accum * keep + add;
            }
        }
        if (l == count) {
            // Every sample of a set is covered, or none is: the layers split the sets.
            for (int s = 0; s < num_sets; s++) {
                const SampleSet& set = sets[s];
                const Vector4f colour = (set.samples & covered) != 0 ? finished(set.accum, 1.f / set.accum.w, background)
                                                                      : background;
                for (uint64_t left = set.samples; left != 0; left &= left - 1) {
                    out[__builtin_ctzll(left)] = colour;
                }
            }
            return;
        }
        UninitializedArray<Vector4f, max_batch> accum;
        if (num_sets == 1) {
            for (int i = 0; i < n; i++) {
                accum[i] = sets[0].accum;
            }
        } else {
            for (int s = 0; s < num_sets; s++) {
                for (uint64_t left = sets[s].samples; left != 0; left &= left - 1) {
                    accum[__builtin_ctzll(left)] = sets[s].accum;
                }
            }
        }
        UninitializedArray<Vector4f, max_batch> paint;
        for (; l < count; l++) {
            const Layer& layer = layers[l];
            const uint64_t mask = covers[l];
            if (mask == 0) {
                continue;
            }
            covered |= mask;
            const auto blend = [&](int i, const Vector4f& c) {
                const float a = c.w;
                accum[i] = accum[i] * (1.f - a) + a * Vector4f(c.x, c.y, c.z, 1.f);
            };
            if (layer.type == ColorType::Constant) {
                // One paint for every sample: its terms found once.
                const Vector4f c = static_cast<const Constant*>(layer.paint)->color;
                const float keep = 1.f - c.w;
                const Vector4f add = c.w * Vector4f(c.x, c.y, c.z, 1.f);
                for (int i = 0; i < n; i++) {
                    if ((mask >> i) & 1) {
                        accum[i] = accum[i] * keep + add;
                    }
                }
            } else if (layer.type == ColorType::LinearGradient && mask != all) {
                // Evaluated at the covered samples only (each sample's paint depends on its
                // own point alone).
                UninitializedArray<Vector2f, max_batch> picked;
                int m = 0;
                for (int i = 0; i < n; i++) {
                    if ((mask >> i) & 1) {
                        picked[m++] = pts[i];
                    }
                }
                layer.linear.colors_at(picked.data(), m, paint.data());
                m = 0;
                for (int i = 0; i < n; i++) {
                    if ((mask >> i) & 1) {
                        blend(i, paint[m++]);
                    }
                }
            } else if (layer.type == ColorType::LinearGradient) {
                layer.linear.colors_at(pts.data(), n, paint.data());
                for (int i = 0; i < n; i++) {
                    blend(i, paint[i]);
                }
            } else {
                for (int i = 0; i < n; i++) {
                    if ((mask >> i) & 1) {
                        blend(i, sample_color(layer.type, const_cast<void*>(layer.paint), pts[i]));
                    }
                }
            }
        }
        // unpremultiplied's reciprocals first, four at a time (one after the other, each
        // division held up the sample's multiplications and its finiteness test).
        float alpha[max_batch], inverse_alpha[max_batch];
        for (int i = 0; i < n; i++) {
            alpha[i] = accum[i].w;
        }
        for (int i = 0; i < n; i++) {
            inverse_alpha[i] = 1.f / alpha[i];
        }
        for (int i = 0; i < n; i++) {
            if (!((covered >> i) & 1)) {
                out[i] = background;  // nothing covers the sample: the background as it is
                continue;
            }
            out[i] = finished(accum[i], inverse_alpha[i], background);
        }
    }

private:
    // Samples with one premultiplied colour and alpha so far.
    struct SampleSet {
        uint64_t samples;
        Vector4f accum;
    };

    // The straight colour of a covered sample from its premultiplied one (the background,
    // reported, where it is not finite).
    static Vector4f finished(const Vector4f& accum, float inverse_alpha, const Vector4f& background) {
        const Vector3f final_color = unpremultiplied_by(Vector3f(accum.x, accum.y, accum.z), accum.w, inverse_alpha);
        const Vector4f colour(final_color.x, final_color.y, final_color.z, accum.w);
        if (!all_finite(colour)) {
            sample_color_detail::report_non_finite();
            return background;
        }
        return colour;
    }

    bool add(ColorType type, const void* paint, const PixelLayer& pl, int source, bool is_stroke, bool tested) {
        if (count >= max_layers) {
            return false;
        }
        Layer& layer = layers[count++];
        layer.type = type;
        layer.paint = paint;
        layer.group_id = pl.layer->group_id;
        layer.source = source;
        layer.is_stroke = is_stroke;
        layer.tested = tested || pl.layer->test_clip;
        any_tested = any_tested || layer.tested;
        if (type == ColorType::Constant) {
            PELMORA_ASSERT(isfinite(static_cast<const Constant*>(paint)->color));
        } else if (type == ColorType::LinearGradient) {
            layer.linear = LinearGradientAxis(*static_cast<const LinearGradient*>(paint));
        }
        return true;
    }
};
