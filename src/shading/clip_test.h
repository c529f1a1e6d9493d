#pragma once
// Clip regions in the sampled passes. A clipped group draws at a point only when the
// point lies inside the fill region of its clip group (that group's shapes, fill rule
// and transform), and inside that group's own clip, and so on down the chain: nested
// clips intersect. The test is the ordinary fill test, so the region seen here is
// exactly the one a fill of the clip group would cover.
#include "geometry/winding_number.h"
#include "scene/scene.h"

// Is `pt` (canvas) inside every clip region of group `group_id`? True for an
// unclipped group. Scene validation guarantees the chain ends.
inline bool inside_clip(const SceneData& scene, int group_id, const Vector2f& pt) {
    for (int c = scene.shape_groups[group_id].clip_group_id; c >= 0; c = scene.shape_groups[c].clip_group_id) {
        if (!is_inside(scene, c, pt, nullptr)) {
            return false;
        }
    }
    return true;
}
