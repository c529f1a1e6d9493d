#pragma once
// Prefiltered compositing: instead of the hard inside and stroke tests, every group's
// fill and stroke cover the point with a weight that ramps smoothly over one canvas
// unit around the boundary, computed from exact distances to the group's nearest
// shape. The paint's alpha is scaled by that coverage and the layers are composited
// exactly as in sample_color. The backward pass also differentiates the coverage:
// through the distance (shape parameters, group transform, translation) and the
// stroke width.
//
// Design rules:
//  - As sample_color: fixed arrays in the frame (64 layers here), no allocation, no
//    locks; shared targets only through atomic_add. Distances are computed once per
//    group in the forward pass and stored in the fragment, so the backward pass never
//    searches again.
//  - Only the nearest shape of a group enters the coverage and its derivative.
//  - Caller data never aborts: a 65th layer raises render_status().too_many_layers,
//    a stroked group whose shapes yield no closest point at all (degenerate paths)
//    contributes no stroke layer, and non-finite intermediates raise
//    render_status().non_finite.
#include <cmath>

#include "geometry/compute_distance.h"
#include "shading/clip_prefiltered.h"
#include "diff/d_compute_distance.h"
#include "shading/paint.h"
#include "core/uninitialized_array.h"
#include "shading/sample_color.h"
#include "geometry/winding_number.h"

// Layers one sample point may collect in prefiltered compositing.
constexpr int max_prefiltered_hit_shapes = 64;

struct PrefilterFragment {
    Vector3f color;                 // RGB of the paint at the point
    float alpha;                    // paint alpha times the coverage w
    int group_id;
    bool is_stroke;
    int shape_id;                   // the group's shape nearest to the point
    float distance;                 // stroke: unsigned; fill: signed, positive inside the group
    Vector2f closest_pt;            // canvas coordinates
    ClosestPointPathInfo path_info;
    bool within_distance;           // stroke: always; fill: a closest point lay within the search radius
    float clip_w;                   // coverage of the group's clip regions (1: unclipped)
    int clip_first, clip_count;     // its clip levels in the sample's level list
};

// Coverage for a distance-like d: 0 below -1, 1 above 1, a cubic ramp between with
// value 0.5 at d = 0.
inline float smoothstep(float d) {
    const float t = (d + 1.f) * 0.5f;
    if (t < 0.f) {
        return 0.f;
    }
    if (t > 1.f) {
        return 1.f;
    }
    return (3.f - (t + t)) * (t * t);
}

inline float d_smoothstep(float d, float d_ret) {
    if (d < -1.f || d > 1.f) {
        return 0.f;
    }
    const float t = (d + 1.f) * 0.5f;
    // d/dt (3t^2 - 2t^3) = 6t - 6t^2, and dt/dd = 1/2.
    return ((6.f * t - t * (6.f * t)) * d_ret) * 0.5f;
}

inline Vector4f sample_color_prefiltered(const SceneData& scene, const Vector4f* background_color,
                                         const Vector2f& screen_pt, const Vector4f* d_color,
                                         Vector4f* d_background_color, float* d_translation) {
    using sample_color_detail::background_or_transparent;
    const Vector2f pt(screen_pt.x * float(scene.canvas_width), screen_pt.y * float(scene.canvas_height));

    UninitializedArray<PrefilterFragment, max_prefiltered_hit_shapes> fragment_list;
    PrefilterFragment* fragments = fragment_list.data();
    int num_fragments = 0;
    bool overflow = false;
    auto append = [&](const PrefilterFragment& f) {
        if (num_fragments >= max_prefiltered_hit_shapes) {
            overflow = true;
            return false;
        }
        fragments[num_fragments++] = f;
        return true;
    };
    UninitializedArray<ClipLevel, max_prefiltered_hit_shapes> clip_level_list;
    ClipLevel* clip_levels = clip_level_list.data();
    int num_clip_levels = 0;
    for_each_group_near(scene, pt, [&](int group_id) {
        const ShapeGroup& group = scene.shape_groups[group_id];
        float clip_w = 1.f;
        const int clip_first = num_clip_levels;
        if (group.clip_group_id >= 0) {
            if (!clip_coverage_prefiltered(scene, group_id, pt, clip_levels, max_prefiltered_hit_shapes,
                                           num_clip_levels, clip_w, smoothstep)) {
                overflow = true;
                return false;
            }
            if (clip_w == 0.f) {
                return true;
            }
        }
        const int clip_count = num_clip_levels - clip_first;
        if (group.stroke_color != nullptr) {
            int min_shape_id = -1;
            Vector2f closest_pt(0.f, 0.f);
            ClosestPointPathInfo path_info{-1, -1, 0.f};
            float d = infinity<float>();
            compute_distance(scene, group_id, pt, infinity<float>(), &min_shape_id, &closest_pt, &path_info, &d);
            // A group whose every segment is degenerate has no closest point; it has no
            // stroke either.
            if (min_shape_id != -1) {
                const float sw = scene.shapes[min_shape_id].stroke_width;
                const float w = smoothstep(std::fabs(d) + sw) - smoothstep(std::fabs(d) - sw);
                if (w > 0.f) {
                    const Vector4f paint = sample_color(group.stroke_color_type, group.stroke_color, pt);
                    if (!append(PrefilterFragment{Vector3f(paint.x, paint.y, paint.z), paint.w * w * clip_w, group_id,
                                                  true, min_shape_id, d, closest_pt, path_info, true, clip_w,
                                                  clip_first, clip_count})) {
                        return false;
                    }
                }
            }
        }
        if (group.fill_color != nullptr) {
            int min_shape_id = -1;
            Vector2f closest_pt(0.f, 0.f);
            ClosestPointPathInfo path_info{-1, -1, 0.f};
            float d = infinity<float>();
            // Search radius 1: beyond it the coverage is flat, so only the side matters.
            const bool found = compute_distance(scene, group_id, pt, 1.f, &min_shape_id, &closest_pt, &path_info, &d);
            const bool inside = is_inside(scene, group_id, pt, nullptr);
            if (found || inside) {
                if (!inside) {
                    d = -d;
                }
                const float w = smoothstep(d);
                if (w > 0.f) {
                    const Vector4f paint = sample_color(group.fill_color_type, group.fill_color, pt);
                    if (!append(PrefilterFragment{Vector3f(paint.x, paint.y, paint.z), paint.w * w * clip_w, group_id,
                                                  false, min_shape_id, d, closest_pt, path_info, found, clip_w,
                                                  clip_first, clip_count})) {
                        return false;
                    }
                }
            }
        }
        return true;
    }, /*margin=*/1.f);
    if (overflow) {
        render_status().too_many_layers.store(true, std::memory_order_relaxed);
        return background_or_transparent(background_color);
    }
    if (num_fragments == 0) {
        sample_color_detail::pass_to_background(background_color, d_color, d_background_color);
        return background_or_transparent(background_color);
    }

    sort_fragments_by_group(fragments, num_fragments);
    // Plain compositing, or through the scene's opacity layers; the same final colour.
    CompositeState<max_prefiltered_hit_shapes> state;
    LayeredCompositeState<max_prefiltered_hit_shapes> layered_state;
    const bool layered = scene.num_opacity_layers > 0;
    const bool composited =
        layered ? composite_in_opacity_layers(scene, fragments, num_fragments, background_color, nullptr, layered_state)
                : composite_layers(fragments, num_fragments, background_color, nullptr, state);
    if (!composited) {
        return background_or_transparent(background_color);
    }
    const Vector3f final_color = layered ? layered_state.final_color : state.final_color;
    const float final_alpha = layered ? layered_state.final_alpha : state.final_alpha;
    if (d_color != nullptr) {
        // Hands the distance derivative to the shape; d_d is with respect to the unsigned distance.
        auto d_distance_to_shape = [&](const PrefilterFragment& f, float d_d) {
            if (!std::isfinite(d_d)) {
                sample_color_detail::report_non_finite();
                return;
            }
            if (std::fabs(d_d) > 1e-10f) {
                const ShapeGroup& group = scene.shape_groups[f.group_id];
                ShapeGroup& d_group = scene.d_shape_groups[f.group_id];
                d_compute_distance(group.canvas_to_shape, group.shape_to_canvas, scene.shapes[f.shape_id], pt,
                                   f.closest_pt, f.path_info, d_d, d_group.shape_to_canvas,
                                   scene.d_shapes[f.shape_id], d_translation);
            }
        };
        auto fragment_derivative = [&](int i, const Vector3f& d_color_i, float d_alpha_i) {
            const PrefilterFragment& f = fragments[i];
            const ShapeGroup& group = scene.shape_groups[f.group_id];
            const ShapeGroup& d_group = scene.d_shape_groups[f.group_id];
            const float d = f.distance;
            if (f.clip_count > 0) {
                d_clip_coverage_prefiltered(scene, clip_levels + f.clip_first, f.clip_count, pt,
                                            f.alpha * d_alpha_i, d_translation, d_smoothstep);
            }
            // The layer's alpha is paint alpha * coverage w: hands the paint its
            // derivative and returns the one with respect to w.
            auto d_paint_and_coverage = [&](ColorType type, void* paint, void* d_paint, float w) {
                d_sample_color(type, paint, pt,
                               Vector4f(d_color_i.x, d_color_i.y, d_color_i.z, w * f.clip_w * d_alpha_i),
                               d_paint, d_translation);
                return (f.alpha / w) * d_alpha_i;
            };
            if (f.is_stroke) {
                const float sw = scene.shapes[f.shape_id].stroke_width;
                const float abs_d_plus_width = std::fabs(d) + sw;
                const float abs_d_minus_width = std::fabs(d) - sw;
                const float w = smoothstep(abs_d_plus_width) - smoothstep(abs_d_minus_width);
                if (w == 0.f) {
                    return;
                }
                const float d_w =
                    d_paint_and_coverage(group.stroke_color_type, group.stroke_color, d_group.stroke_color, w);
                const float d_abs_d_plus_width = d_smoothstep(abs_d_plus_width, d_w);
                const float d_abs_d_minus_width = d_smoothstep(abs_d_minus_width, d_w);
                float d_d = d_abs_d_plus_width - d_abs_d_minus_width;
                if (d < 0.f) {
                    d_d = -d_d;
                }
                const float d_stroke_width = d_abs_d_plus_width + d_abs_d_minus_width;
                d_distance_to_shape(f, d_d);
                if (std::isfinite(d_stroke_width)) {
                    atomic_add(scene.d_shapes[f.shape_id].stroke_width, d_stroke_width);
                } else {
                    sample_color_detail::report_non_finite();
                }
            } else {
                const float w = smoothstep(d);
                if (w == 0.f) {
                    return;
                }
                const float d_w =
                    d_paint_and_coverage(group.fill_color_type, group.fill_color, d_group.fill_color, w);
                float d_d = d_smoothstep(d, d_w);
                if (d < 0.f) {
                    d_d = -d_d;  // the stored distance is signed, the shape sees the unsigned one
                }
                if (f.within_distance) {
                    d_distance_to_shape(f, d_d);
                }
            }
        };
        if (layered) {
            composite_in_opacity_layers_backward(scene, fragments, layered_state, *d_color, d_background_color,
                                                 fragment_derivative);
        } else {
            composite_layers_backward(fragments, num_fragments, state, *d_color, d_background_color,
                                      fragment_derivative);
        }
    }
    return Vector4f(final_color.x, final_color.y, final_color.z, final_alpha);
}
