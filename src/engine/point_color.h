#pragma once
// The colour at an arbitrary point of the image plane for the backward kernels that
// shade points of their own (boundary sides, filter support edges): through the
// screen tiles when the point lies in the image (the tiles cover nothing else),
// directly otherwise. Both give the same bits (sample_color_in_tile).
#include <algorithm>

#include "engine/tiles.h"
#include "geometry/edge_query.h"
#include "scene/scene.h"
#include "shading/sample_color.h"
#include "core/vector.h"

// `npt` in normalised screen coordinates; `tiles` may be null, `query` too.
inline Vector4f color_at_point(const SceneData& scene, const SceneTiles* tiles, int width, int height,
                               const Vector4f* background, const Vector2f& npt, EdgeQuery* query) {
    const float sx = npt.x * float(width), sy = npt.y * float(height);
    if (tiles != nullptr && sx >= 0 && sy >= 0 && sx < float(width) && sy < float(height)) {
        const int tile = tiles->tile_of_pixel(std::min(int(sx), width - 1), std::min(int(sy), height - 1));
        return sample_color_in_tile(scene, tiles->begin(tile), tiles->end(tile), background, npt, nullptr, query,
                                    nullptr, nullptr);
    }
    return sample_color(scene, background, npt, nullptr, query, nullptr, nullptr);
}
