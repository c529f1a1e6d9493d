#pragma once
// Clip regions in prefiltered compositing: each region of a group's clip chain covers
// the point with the smooth weight a fill of the clip group would have there (the
// signed distance to its nearest shape through the same ramp), the weights multiply,
// and the layer's alpha is scaled by the product. The backward pass hands each
// region's distance its derivative (the clip shapes and the clip group's transform).
#include "diff/d_compute_distance.h"
#include "geometry/compute_distance.h"
#include "geometry/winding_number.h"
#include "scene/scene.h"

// One region of a clip chain at one point, kept for the backward pass.
struct ClipLevel {
    int group_id;  // the clip group
    int shape_id;  // its shape nearest to the point (-1: none within reach)
    float distance;  // signed, positive inside the region
    Vector2f closest_pt;
    ClosestPointPathInfo path_info;
    float w;  // the region's coverage, in (0, 1]
};

// Appends the levels of group_id's clip chain to levels[count ..) and sets `coverage`
// to the product of their weights (0 as soon as one region misses the point, and then
// the levels are not kept). Returns false when `capacity` levels would not hold them.
template <typename Ramp>
inline bool clip_coverage_prefiltered(const SceneData& scene, int group_id, const Vector2f& pt, ClipLevel* levels,
                                      int capacity, int& count, float& coverage, Ramp&& ramp) {
    coverage = 1.f;
    const int first = count;
    for (int c = scene.shape_groups[group_id].clip_group_id; c >= 0; c = scene.shape_groups[c].clip_group_id) {
        ClipLevel level{c, -1, infinity<float>(), Vector2f(0.f, 0.f), ClosestPointPathInfo{-1, -1, 0.f}, 1.f};
        // Search radius 1: beyond it the ramp is flat, so only the side matters.
        const bool found =
            compute_distance(scene, c, pt, 1.f, &level.shape_id, &level.closest_pt, &level.path_info, &level.distance);
        const bool inside = is_inside(scene, c, pt, nullptr);
        if (!found) {
            level.shape_id = -1;
        }
        level.w = (found || inside) ? ramp(inside ? level.distance : -level.distance) : 0.f;
        if (!(level.w > 0.f)) {
            coverage = 0.f;
            count = first;
            return true;
        }
        level.distance = inside ? level.distance : -level.distance;
        if (count >= capacity) {
            count = first;
            return false;
        }
        levels[count++] = level;
        coverage *= level.w;
    }
    return true;
}

// d_layer_alpha_times_alpha: the layer alpha times the derivative with respect to it;
// the derivative with respect to level k's weight is that over w_k. `d_ramp(d, d_w)`
// is the ramp's derivative.
template <typename DRamp>
inline void d_clip_coverage_prefiltered(const SceneData& scene, const ClipLevel* levels, int num_levels,
                                        const Vector2f& pt, float d_layer_alpha_times_alpha, float* d_translation,
                                        DRamp&& d_ramp) {
    for (int k = 0; k < num_levels; k++) {
        const ClipLevel& level = levels[k];
        if (level.shape_id < 0) {
            continue;  // flat: farther than the ramp reaches
        }
        float d_d = d_ramp(level.distance, d_layer_alpha_times_alpha / level.w);
        if (level.distance < 0.f) {
            d_d = -d_d;  // the shape sees the unsigned distance
        }
        if (std::fabs(d_d) > 1e-10f && std::isfinite(d_d)) {
            const ShapeGroup& group = scene.shape_groups[level.group_id];
            d_compute_distance(group.canvas_to_shape, group.shape_to_canvas, scene.shapes[level.shape_id], pt,
                               level.closest_pt, level.path_info, d_d, scene.d_shape_groups[level.group_id].shape_to_canvas,
                               scene.d_shapes[level.shape_id], d_translation);
        }
    }
}
