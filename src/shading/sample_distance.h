#pragma once
// Signed distance of one sample to the nearest boundary of any shape group, negative
// where the point lies inside the nearest group's fill, scaled by the sample's weight;
// with a derivative, back-propagated to the nearest shape, its group's transform and
// the translation through d_compute_distance.
//
// Every group is queried (a linear pass, no group hierarchy): the nearest boundary
// may belong to a group whose box is far from the point. Ties keep the group with the
// higher index. Clipping is not applied: a clipped group measures its whole outline, and
// a clip group measures its own like any other group (without a fill, never inside).
#include "core/invariant.h"
#include "geometry/compute_distance.h"
#include "diff/d_compute_distance.h"
#include "scene/scene.h"
#include "core/vector.h"
#include "geometry/winding_number.h"

// Returns weight * signed distance at normalised screen position `screen_pt`, or 0
// when no group yields a distance (also for a scene without groups). `d_dist`, when not
// null, is the derivative of the loss with respect to the returned value.
inline float sample_distance(const SceneData& scene, const Vector2f& screen_pt, float weight, const float* d_dist,
                             float* d_translation) {
    const Vector2f pt(screen_pt.x * float(scene.canvas_width), screen_pt.y * float(scene.canvas_height));
    int min_group_id = -1;
    float min_distance = 0.f;
    int min_shape_id = -1;
    Vector2f closest_pt(0.f, 0.f);
    ClosestPointPathInfo path_info{-1, -1, 0.f};
    for (int group_id = scene.num_shape_groups - 1; group_id >= 0; group_id--) {
        int shape_id = -1;
        Vector2f group_closest_pt(0.f, 0.f);
        ClosestPointPathInfo group_path_info{-1, -1, 0.f};
        float d = infinity<float>();
        if (compute_distance(scene, group_id, pt, infinity<float>(), &shape_id, &group_closest_pt, &group_path_info,
                             &d)) {
            if (min_group_id == -1 || d < min_distance) {
                min_distance = d;
                min_group_id = group_id;
                min_shape_id = shape_id;
                closest_pt = group_closest_pt;
                path_info = group_path_info;
            }
        }
    }
    if (min_group_id == -1) {
        return 0.f;
    }
    min_distance = min_distance * weight;
    const ShapeGroup& group = scene.shape_groups[min_group_id];
    // Groups without a fill are never inside: their distance stays positive.
    bool inside = false;
    if (group.fill_color != nullptr && is_inside(scene, min_group_id, pt, nullptr)) {
        min_distance = -min_distance;
        inside = true;
    }
    PELMORA_ASSERT((min_group_id >= 0 && min_shape_id >= 0) || scene.num_shape_groups == 0);
    if (d_dist != nullptr) {
        const float d_abs_dist = inside ? -(*d_dist * weight) : *d_dist * weight;
        d_compute_distance(group.canvas_to_shape, group.shape_to_canvas, scene.shapes[min_shape_id], pt, closest_pt,
                           path_info, d_abs_dist, scene.d_shape_groups[min_group_id].shape_to_canvas,
                           scene.d_shapes[min_shape_id], d_translation);
    }
    return min_distance;
}
