#pragma once
// The colour of one sample point: every shape group whose stroke or fill covers the
// point contributes a layer, the layers are composited over the background in group
// order (through the scene's opacity layers when it has any: shading/opacity_layers.h),
// and, given a colour derivative, the compositing is run backwards into the
// paint, background and translation derivatives. Edge queries ride along: they tell
// the edge kernels whether one named shape is visible at the point.
//
// Design rules:
//  - Innermost routine of the pixel pass: fragment list, accumulators and traversal
//    stack are fixed arrays in the frame; no allocation, no locks. Shared derivative
//    targets are reached only through atomic_add (directly or via d_sample_color).
//  - The group hierarchy only prunes. Which groups cover the point is decided by the
//    stroke and fill tests and the layer order by a stable sort on the group index,
//    never by the order of the walk.
//  - Caller data never aborts the process. More layers than the fragment list holds
//    raise render_status().too_many_layers and the sample falls back to its background;
//    a non-finite result (float overflow of extreme but finite paint values) raises
//    render_status().non_finite. render() turns both flags into an exception.
#include <atomic>

#include "core/aabb.h"
#include "core/invariant.h"
#include "core/atomic.h"
#include "scene/bvh_traversal.h"
#include "geometry/edge_query.h"
#include "shading/clip_test.h"
#include "shading/opacity_layers.h"
#include "shading/unpremultiply.h"
#include "shading/paint.h"
#include "core/uninitialized_array.h"
#include "engine/render_status.h"
#include "scene/scene.h"
#include "core/vector.h"
#include "geometry/tile_crossings.h"
#include "geometry/tile_stroke.h"
#include "geometry/winding_number.h"
#include "geometry/within_distance.h"

// Layers one sample point may collect in ordinary compositing.
constexpr int max_hit_shapes = 256;

// One covering layer at the sample point.
struct Fragment {
    Vector3f color;  // RGB of the layer's paint at the point
    float alpha;     // alpha of the paint at the point
    int group_id;    // index into SceneData::shape_groups
    bool is_stroke;  // the group's stroke layer (true) or its fill layer (false)
};

// Depth-first walk of the scene's group hierarchy, visiting every leaf group whose
// box grown by its stroke radius bound and by `margin` contains `pt`. `visit(group_id)`
// returns false to end the walk early. Shared with the prefiltered compositing, whose
// coverage reaches one canvas unit beyond the outline (its margin).
template <typename Visit>
inline void for_each_group_near(const SceneData& scene, const Vector2f& pt, Visit&& visit, float margin = 0.f) {
    if (scene.num_shape_groups <= 0) {
        return;  // no hierarchy, nothing covers the point
    }
    for_each_bvh_leaf(
        scene.bvh_nodes, 2 * scene.num_shape_groups - 2,
        [&](const BVHNode& child) { return inside(child.box, pt, child.max_radius + margin); }, visit);
}

// Stable insertion sort on group_id: an element moves only past strictly greater ids,
// so a group's stroke layer stays in front of its fill layer (the fill lies on top).
template <typename FragmentT>
inline void sort_fragments_by_group(FragmentT* fragments, int num_fragments) {
    for (int i = 1; i < num_fragments; i++) {
        // Layers usually arrive in order (tile lists are sorted): copying each through a
        // temporary anyway stalled on store forwarding, 2-3% of a backward pass.
        if (!(fragments[i - 1].group_id > fragments[i].group_id)) {
            continue;
        }
        FragmentT f = fragments[i];
        int j = i - 1;
        while (j >= 0 && fragments[j].group_id > f.group_id) {
            fragments[j + 1] = fragments[j];
            j--;
        }
        fragments[j + 1] = f;
    }
}

namespace sample_color_detail {

inline Vector4f background_or_transparent(const Vector4f* background_color) {
    return background_color != nullptr ? *background_color : Vector4f(0.f, 0.f, 0.f, 0.f);
}

// The whole colour derivative goes to the background: nothing covers the point.
inline void pass_to_background(const Vector4f* background_color, const Vector4f* d_color,
                               Vector4f* d_background_color) {
    if (background_color != nullptr && d_color != nullptr && d_background_color != nullptr) {
        atomic_add(&d_background_color->x, *d_color);
    }
}

inline void report_non_finite() { render_status().non_finite.store(true, std::memory_order_relaxed); }

}  // namespace sample_color_detail

// Forward state of one over-compositing: the premultiplied colour and the alpha after
// every layer, kept so that the backward pass recomputes nothing.
template <int max_layers>
struct CompositeState {
    Vector3f first_color;  // the background's RGB as it is (not multiplied by its alpha)
    float first_alpha;
    UninitializedArray<Vector3f, max_layers> accum_color;  // written up to the layer count
    UninitializedArray<float, max_layers> accum_alpha;
    Vector3f final_color;  // un-premultiplied when final_alpha > 1e-6
    float final_alpha;

    Vector3f color_before(int i) const { return i > 0 ? accum_color[i - 1] : first_color; }
    float alpha_before(int i) const { return i > 0 ? accum_alpha[i - 1] : first_alpha; }
};

// Composites the sorted layers bottom to top over the background and updates the edge
// query. Returns false (and reports it) when the result is not finite. Without
// `keep_layers` (no backward pass follows) the per-layer results are not stored.
template <int max_layers, typename FragmentT, bool keep_layers = true>
inline bool composite_layers(const FragmentT* fragments, int num_fragments, const Vector4f* background_color,
                             EdgeQuery* edge_query, CompositeState<max_layers>& state) {
    state.first_color = Vector3f(0.f, 0.f, 0.f);
    state.first_alpha = 0.f;
    if (background_color != nullptr) {
        state.first_color = Vector3f(background_color->x, background_color->y, background_color->z);
        state.first_alpha = background_color->w;
    }
    Vector3f prev_color = state.first_color;
    float prev_alpha = state.first_alpha;
    for (int i = 0; i < num_fragments; i++) {
        const FragmentT& fragment = fragments[i];
        const float a = fragment.alpha;
        if (edge_query != nullptr) {
            // An opaque layer hides everything below it, the queried group included.
            if (a >= 1.f && edge_query->hit) {
                edge_query->hit = false;
            }
            if (fragment.group_id == edge_query->shape_group_id) {
                edge_query->hit = true;
            }
        }
        prev_color = prev_color * (1.f - a) + a * fragment.color;
        prev_alpha = prev_alpha * (1.f - a) + a;
        if (keep_layers) {
            state.accum_color[i] = prev_color;
            state.accum_alpha[i] = prev_alpha;
        }
    }
    state.final_color = unpremultiplied(prev_color, prev_alpha);
    state.final_alpha = prev_alpha;
    if (!isfinite(state.final_color) || !std::isfinite(state.final_alpha)) {
        sample_color_detail::report_non_finite();
        return false;
    }
    return true;
}

// Runs the compositing backwards from d_color, top layer first. For every layer
// `layer_derivative(i, d_color_i, d_alpha_i)` receives the derivative with respect to
// the layer's RGB and alpha; what is left reaches the background.
template <int max_layers, typename FragmentT, typename LayerDerivative>
inline void composite_layers_backward(const FragmentT* fragments, int num_fragments,
                                      const CompositeState<max_layers>& state, const Vector4f& d_color,
                                      Vector4f* d_background_color, LayerDerivative&& layer_derivative) {
    // render() rejects non-finite derivative images before the pass.
    PELMORA_ASSERT(isfinite(d_color));
    Vector3f d_curr_color;
    float d_curr_alpha;
    unpremultiplied_backward(state.final_color, state.final_alpha, d_color, d_curr_color, d_curr_alpha);
    for (int i = num_fragments - 1; i >= 0; i--) {
        if (!isfinite(d_curr_color) || !std::isfinite(d_curr_alpha)) {
            sample_color_detail::report_non_finite();
            return;
        }
        const FragmentT& fragment = fragments[i];
        const Vector3f prev_color = state.color_before(i);
        const float prev_alpha = state.alpha_before(i);
        const float a = fragment.alpha;
        const Vector3f d_prev_color = d_curr_color * (1.f - a);
        const float d_prev_alpha = d_curr_alpha * (1.f - a);
        const float d_alpha_i = dot(fragment.color - prev_color, d_curr_color) + d_curr_alpha * (1.f - prev_alpha);
        const Vector3f d_color_i = d_curr_color * a;
        layer_derivative(i, d_color_i, d_alpha_i);
        d_curr_color = d_prev_color;
        d_curr_alpha = d_prev_alpha;
    }
    if (!isfinite(d_curr_color) || !std::isfinite(d_curr_alpha)) {
        sample_color_detail::report_non_finite();
    } else if (d_background_color != nullptr) {
        atomic_add(&d_background_color->x, Vector4f(d_curr_color.x, d_curr_color.y, d_curr_color.z, d_curr_alpha));
    }
}

namespace sample_color_detail {

// Composites the collected layers (and runs their backward pass with `d_color`); the
// shared second half of sample_color and sample_color_in_tile.
inline Vector4f composite_collected(const SceneData& scene, const Vector4f* background_color, const Vector2f& pt,
                                    const Vector4f* d_color, EdgeQuery* edge_query, Vector4f* d_background_color,
                                    float* d_translation, Fragment* fragments, int num_fragments, bool overflow) {
    if (overflow) {
        // The layers cannot all be kept; render() reports this after the pass. The
        // background is a defined stand-in that keeps the image finite until then.
        render_status().too_many_layers.store(true, std::memory_order_relaxed);
        if (edge_query != nullptr) {
            edge_query->hit = false;
        }
        return background_or_transparent(background_color);
    }
    if (num_fragments == 0) {
        pass_to_background(background_color, d_color, d_background_color);
        return background_or_transparent(background_color);
    }

    sort_fragments_by_group(fragments, num_fragments);
    auto fragment_derivative = [&](int i, const Vector3f& d_color_i, float d_alpha_i) {
        const Fragment& fragment = fragments[i];
        const ShapeGroup& group = scene.shape_groups[fragment.group_id];
        const ShapeGroup& d_group = scene.d_shape_groups[fragment.group_id];
        const Vector4f d_paint(d_color_i.x, d_color_i.y, d_color_i.z, d_alpha_i);
        if (fragment.is_stroke) {
            d_sample_color(group.stroke_color_type, group.stroke_color, pt, d_paint, d_group.stroke_color,
                           d_translation);
        } else {
            d_sample_color(group.fill_color_type, group.fill_color, pt, d_paint, d_group.fill_color,
                           d_translation);
        }
    };
    if (scene.num_opacity_layers > 0) {
        LayeredCompositeState<max_hit_shapes> state;
        if (!composite_in_opacity_layers(scene, fragments, num_fragments, background_color, edge_query, state)) {
            return background_or_transparent(background_color);
        }
        if (d_color != nullptr) {
            composite_in_opacity_layers_backward(scene, fragments, state, *d_color, d_background_color,
                                                 fragment_derivative);
        }
        return Vector4f(state.final_color.x, state.final_color.y, state.final_color.z, state.final_alpha);
    }
    CompositeState<max_hit_shapes> state;
    const bool finite = d_color != nullptr
                            ? composite_layers(fragments, num_fragments, background_color, edge_query, state)
                            : composite_layers<max_hit_shapes, Fragment, false>(fragments, num_fragments,
                                                                                background_color, edge_query, state);
    if (!finite) {
        return background_or_transparent(background_color);
    }
    if (d_color != nullptr) {
        composite_layers_backward(fragments, num_fragments, state, *d_color, d_background_color,
                                  fragment_derivative);
    }
    return Vector4f(state.final_color.x, state.final_color.y, state.final_color.z, state.final_alpha);
}

// Appends layers to a fixed list, remembering an overflow.
struct LayerList {
    UninitializedArray<Fragment, max_hit_shapes> fragments;
    int count = 0;
    bool overflow = false;

    bool append(const Vector4f& paint, int group_id, bool is_stroke) {
        if (count >= max_hit_shapes) {
            overflow = true;
            return false;
        }
        fragments[count++] = Fragment{Vector3f(paint.x, paint.y, paint.z), paint.w, group_id, is_stroke};
        return true;
    }

    // The layer of the paint at pt. A constant is copied straight from its record: most
    // layers have one, and the copy through a returned Vector4f cost more than the
    // rest of appending.
    bool append_paint(ColorType type, void* paint, const Vector2f& pt, int group_id, bool is_stroke) {
        if (type != ColorType::Constant) {
            return append(sample_color(type, paint, pt), group_id, is_stroke);
        }
        if (count >= max_hit_shapes) {
            overflow = true;
            return false;
        }
        const Vector4f& c = static_cast<const Constant*>(paint)->color;
        PELMORA_ASSERT(isfinite(c));
        Fragment& f = fragments[count++];
        f.color = Vector3f(c.x, c.y, c.z);
        f.alpha = c.w;
        f.group_id = group_id;
        f.is_stroke = is_stroke;
        return true;
    }
};

}  // namespace sample_color_detail

// Colour of the sample at normalised screen position `screen_pt` (0..1 across the
// canvas), composited over `background_color` (null: transparent black). With
// `d_color` the backward pass adds into the paint derivatives, `d_background_color`
// and `d_translation` (each may be null). With `edge_query`, its `hit` ends true when
// the queried group shows at the point: it has a layer there (or its shape's own
// stroke/fill test fired) and no layer above is opaque.
inline Vector4f sample_color(const SceneData& scene, const Vector4f* background_color, const Vector2f& screen_pt,
                             const Vector4f* d_color, EdgeQuery* edge_query, Vector4f* d_background_color,
                             float* d_translation) {
    if (edge_query != nullptr) {
        edge_query->hit = false;
    }
    const Vector2f pt(screen_pt.x * float(scene.canvas_width), screen_pt.y * float(scene.canvas_height));
    sample_color_detail::LayerList layers;
    for_each_group_near(scene, pt, [&](int group_id) {
        const ShapeGroup& group = scene.shape_groups[group_id];
        if (group.clip_group_id >= 0 && !inside_clip(scene, group_id, pt)) {
            return true;  // clipped away here: no layer, and no edge query hit
        }
        if (group.stroke_color != nullptr && within_distance(scene, group_id, pt, edge_query)) {
            if (!layers.append_paint(group.stroke_color_type, group.stroke_color, pt, group_id, true)) {
                return false;
            }
        }
        if (group.fill_color != nullptr && is_inside(scene, group_id, pt, edge_query)) {
            if (!layers.append_paint(group.fill_color_type, group.fill_color, pt, group_id, false)) {
                return false;
            }
        }
        return true;
    });
    return sample_color_detail::composite_collected(scene, background_color, pt, d_color, edge_query,
                                                    d_background_color, d_translation, layers.fragments.data(),
                                                    layers.count, layers.overflow);
}

// The same colour and edge query result for a point of a tile of the scene's screen
// tiles (engine/tiles.h), walking the tile's layer list instead of the group hierarchy.
// The queried group of an edge query always runs the direct tests, which answer the
// query's shape-by-itself question. Other fills left to a per-sample test count
// crossings with the tile's crossing set where it has one: the same inside/outside
// answer as the direct ray test except by rounding at the outline, so the same layers
// and the same colour bit for bit everywhere else.
template <typename TileLayerT>
inline Vector4f sample_color_in_tile(const SceneData& scene, const TileLayerT* tile_begin, const TileLayerT* tile_end,
                                     const Vector4f* background_color, const Vector2f& screen_pt,
                                     const Vector4f* d_color, EdgeQuery* edge_query, Vector4f* d_background_color,
                                     float* d_translation) {
    using Fill = decltype(tile_begin->fill);
    if (edge_query != nullptr) {
        edge_query->hit = false;
    }
    const Vector2f pt(screen_pt.x * float(scene.canvas_width), screen_pt.y * float(scene.canvas_height));
    sample_color_detail::LayerList layers;
    for (const TileLayerT* layer = tile_begin; layer != tile_end; layer++) {
        const int group_id = layer->group_id;
        const ShapeGroup& group = scene.shape_groups[group_id];
        const bool queried = edge_query != nullptr && edge_query->shape_group_id == group_id;
        if (layer->test_clip && !inside_clip(scene, group_id, pt)) {
            continue;
        }
        const bool stroked =
            layer->test_stroke &&
            (queried || layer->stroke == nullptr
                 ? within_distance(scene, group_id, pt, edge_query)
                 : tile_stroke_covers(scene, group, *layer->stroke, shape_space_point(group.canvas_to_shape, pt)));
        if (stroked) {
            if (!layers.append_paint(group.stroke_color_type, group.stroke_color, pt, group_id, true)) {
                break;
            }
        }
        bool filled = false;
        if (group.fill_color == nullptr) {
        } else if (queried || (layer->fill == Fill::Test && layer->crossings == nullptr)) {
            filled = is_inside(scene, group_id, pt, edge_query);
        } else if (layer->fill == Fill::Test) {
            filled =
                tile_is_inside(scene, group_id, *layer->crossings, pt, shape_space_point(group.canvas_to_shape, pt));
        } else {
            filled = layer->fill == Fill::Covers;
        }
        if (filled) {
            if (!layers.append_paint(group.fill_color_type, group.fill_color, pt, group_id, false)) {
                break;
            }
        }
    }
    return sample_color_detail::composite_collected(scene, background_color, pt, d_color, edge_query,
                                                    d_background_color, d_translation, layers.fragments.data(),
                                                    layers.count, layers.overflow);
}
