#include "engine/tiles.h"

#include <algorithm>
#include <cmath>

#include "core/parallel.h"
#include "geometry/stroke_pieces.h"
#include "geometry/winding_number.h"
#include "scene/bvh_traversal.h"

namespace {

// Canvas units the tile grows by before it is classified, far above the rounding of
// mapping a sample into shape space.
constexpr float kTileMargin = 1e-2f;

bool overlaps(const AABB& a, const AABB& b) {
    return a.p_min.x <= b.p_max.x && b.p_min.x <= a.p_max.x && a.p_min.y <= b.p_max.y && b.p_min.y <= a.p_max.y;
}

bool contains(const AABB& outer, const AABB& inner) {
    return outer.p_min.x < inner.p_min.x && inner.p_max.x < outer.p_max.x && outer.p_min.y < inner.p_min.y &&
           inner.p_max.y < outer.p_max.y;
}

bool is_affine(const Matrix3x3f& m) { return m(2, 0) == 0.f && m(2, 1) == 0.f && m(2, 2) == 1.f; }

// Where in the tile a closed path's winding number is taken, as fractions of the tile's
// sides. The ray test counts a ray through a vertex once for each segment meeting
// there, so a ray through a vertex where the outline passes on winds by one too many;
// the tile centre lies on a lattice row that vertices of real drawings often sit on
// (a 16 x 16 drawing at 8 px per unit puts tile centres on whole units). Samples are
// jittered and almost never hit a vertex row; these two points, off any short decimal
// lattice, must agree before a tile is settled.
constexpr float kProbeFractions[2][2] = {{0.3183099f, 0.4142136f}, {0.7071068f, 0.6180340f}};

// The tile in a group's shape space: its four corners, their box and the two points
// where a winding number is taken.
struct LocalTile {
    Vector2f corner[4];
    AABB box;
    Vector2f probe[2];
};

LocalTile map_tile(const Matrix3x3f& canvas_to_shape, const AABB& canvas_tile) {
    LocalTile t;
    const Vector2f c[4] = {canvas_tile.p_min, Vector2f(canvas_tile.p_max.x, canvas_tile.p_min.y),
                           Vector2f(canvas_tile.p_min.x, canvas_tile.p_max.y), canvas_tile.p_max};
    for (int i = 0; i < 4; i++) {
        t.corner[i] = xform_pt(canvas_to_shape, c[i]);
        t.box = merge(t.box, t.corner[i]);
    }
    const Vector2f size = canvas_tile.p_max - canvas_tile.p_min;
    for (int i = 0; i < 2; i++) {
        const Vector2f at(canvas_tile.p_min.x + kProbeFractions[i][0] * size.x,
                          canvas_tile.p_min.y + kProbeFractions[i][1] * size.y);
        t.probe[i] = xform_pt(canvas_to_shape, at);
    }
    return t;
}

// Halvings of a segment before a piece whose control box still meets the tile counts
// as meeting it: pieces of 1/64 of the segment. The control box of a whole cubic of the
// benchmark blobs spans a quarter of the blob, centre included, so box tests alone
// settled almost no tile inside a path; six halvings settle all but those within about
// a pixel of the outline.
constexpr int kSplitDepth = 6;

// Can the Bézier segment with control points p[0 .. n) come into `box`? Splits at
// t = 1/2 (de Casteljau) while its control box meets the box; conservative.
bool segment_meets(const Vector2f* p, int n, const AABB& box, int depth) {
    AABB hull;
    for (int i = 0; i < n; i++) {
        hull = merge(hull, p[i]);
    }
    if (!overlaps(hull, box)) {
        return false;
    }
    if (depth == 0) {
        return true;
    }
    Vector2f left[4], right[4], work[4];
    for (int i = 0; i < n; i++) {
        work[i] = p[i];
    }
    for (int level = 0; level < n; level++) {
        left[level] = work[0];
        right[n - 1 - level] = work[n - 1 - level];
        for (int i = 0; i + 1 < n - level; i++) {
            work[i] = 0.5f * (work[i] + work[i + 1]);
        }
    }
    return segment_meets(left, n, box, depth - 1) || segment_meets(right, n, box, depth - 1);
}

// Does any segment of the path come into `box`?
bool path_meets(const Path& path, const BVHNode* bvh, const AABB& box) {
    bool meets = false;
    for_each_path_segment_leaf(
        path, bvh, [&](const BVHNode& child) { return overlaps(child.box, box); },
        [&](int base_point_id, int point_id) {
            int ids[4];
            const int n = segment_point_ids(path, path.num_control_points[base_point_id], point_id, ids);
            Vector2f p[4];
            for (int i = 0; i < n; i++) {
                p[i] = path_point(path, ids[i]);
            }
            meets = segment_meets(p, n, box, kSplitDepth);
            return !meets;
        });
    return meets;
}

// The shape's winding number where it is the same at every point of the tile that
// the direct fill test can see, or false when it may vary. (A closed outline that
// does not come near the tile winds the same around all of it, but the ray test can
// miscount on a vertex row; see kProbeFractions.)
bool constant_winding(const SceneData& scene, int shape_id, const LocalTile& tile, int& winding) {
    const Shape& shape = scene.shapes[shape_id];
    const AABB& shape_box = scene.shapes_bbox[shape_id];
    if (!overlaps(shape_box, tile.box)) {
        winding = 0;  // the group walk never reaches this shape from inside the tile
        return true;
    }
    if (shape.type == ShapeType::Path) {
        const Path& path = *static_cast<const Path*>(shape.ptr);
        const BVHNode* bvh = scene.path_bvhs[shape_id];
        // An open outline's winding number changes across the ray through its ends.
        if (!path.is_closed || !contains(shape_box, tile.box) || path_meets(path, bvh, tile.box)) {
            return false;
        }
        winding = compute_winding_number(shape, bvh, tile.probe[0]);
        return compute_winding_number(shape, bvh, tile.probe[1]) == winding;
    }
    // Circles, ellipses and rectangles are convex: all corners inside, all inside.
    for (const Vector2f& c : tile.corner) {
        if (compute_winding_number(shape, nullptr, c) != 1) {
            return false;
        }
    }
    winding = 1;
    return true;
}

// The group's fill region over the tile, whether or not the group paints it.
TileFill classify_region(const SceneData& scene, int group_id, const AABB& canvas_tile) {
    const ShapeGroup& group = scene.shape_groups[group_id];
    if (!is_affine(group.canvas_to_shape)) {
        return TileFill::Test;
    }
    const LocalTile tile = map_tile(group.canvas_to_shape, canvas_tile);
    if (!isfinite(tile.box.p_min) || !isfinite(tile.box.p_max)) {
        return TileFill::Test;
    }
    int total = 0;
    for (int i = 0; i < group.num_shapes; i++) {
        int w = 0;
        if (!constant_winding(scene, group.shape_ids[i], tile, w)) {
            return TileFill::Test;
        }
        total += w;
    }
    const bool inside = group.use_even_odd_rule ? (std::abs(total) % 2 == 1) : total != 0;
    return inside ? TileFill::Covers : TileFill::Missing;
}

TileFill classify_fill(const SceneData& scene, int group_id, const AABB& canvas_tile) {
    if (scene.shape_groups[group_id].fill_color == nullptr) {
        return TileFill::Missing;
    }
    return classify_region(scene, group_id, canvas_tile);
}

// The intersection of the group's clip regions over the tile (Covers when unclipped).
TileFill classify_clip(const SceneData& scene, int group_id, const AABB& canvas_tile) {
    TileFill result = TileFill::Covers;
    for (int c = scene.shape_groups[group_id].clip_group_id; c >= 0; c = scene.shape_groups[c].clip_group_id) {
        const TileFill region = classify_region(scene, c, canvas_tile);
        if (region == TileFill::Missing) {
            return TileFill::Missing;
        }
        if (region == TileFill::Test) {
            result = TileFill::Test;
        }
    }
    return result;
}

// Can the group's stroke cover a point of the tile? Not when, for every shape, the tile
// grown by the stroke's reach (its radius, times the cap and join factor for a path)
// misses the shape's box or (for a path) every segment: a covering point lies within
// that reach of a point of the outline.
bool stroke_may_cover(const SceneData& scene, int group_id, const AABB& canvas_tile) {
    const ShapeGroup& group = scene.shape_groups[group_id];
    if (!is_affine(group.canvas_to_shape)) {
        return true;
    }
    const LocalTile tile = map_tile(group.canvas_to_shape, canvas_tile);
    if (!isfinite(tile.box.p_min) || !isfinite(tile.box.p_max)) {
        return true;
    }
    for (int i = 0; i < group.num_shapes; i++) {
        const int shape_id = group.shape_ids[i];
        // Square caps and miter tips reach past the stroke radius of a path.
        const float reach_factor =
            scene.shapes[shape_id].type == ShapeType::Path ? stroke_reach_factor(stroke_style(group)) : 1.f;
        const float r = shape_stroke_radius(scene, shape_id) * reach_factor + kTileMargin;
        const AABB reach(tile.box.p_min - r, tile.box.p_max + r);
        if (!overlaps(scene.shapes_bbox[shape_id], reach)) {
            continue;
        }
        const Shape& shape = scene.shapes[shape_id];
        if (shape.type != ShapeType::Path) {
            return true;
        }
        // The approximate distance of quadratics strokes with stroke_width even where a
        // thickness array bounds the radius lower: left to the per-sample test.
        const Path& path = *static_cast<const Path*>(shape.ptr);
        if (path.use_distance_approx || path_meets(path, scene.path_bvhs[shape_id], reach)) {
            return true;
        }
    }
    return false;
}

}  // namespace

SceneTiles build_scene_tiles(const SceneData& scene, int width, int height, int tile_pixels) {
    SceneTiles tiles;
    tiles.tile_pixels = tile_pixels;
    tiles.tiles_x = (width + tile_pixels - 1) / tile_pixels;
    tiles.tiles_y = (height + tile_pixels - 1) / tile_pixels;
    const int num_tiles = tiles.tiles_x * tiles.tiles_y;
    std::vector<std::vector<TileLayer>> per_tile(static_cast<size_t>(num_tiles));
    const float sx = float(scene.canvas_width) / float(width), sy = float(scene.canvas_height) / float(height);
    parallel_for_host(
        [&](int64_t ty) {
            for (int tx = 0; tx < tiles.tiles_x; tx++) {
                const float x0 = float(tx * tile_pixels), y0 = float(int(ty) * tile_pixels);
                const float x1 = float(std::min(width, (tx + 1) * tile_pixels));
                const float y1 = float(std::min(height, (int(ty) + 1) * tile_pixels));
                const AABB canvas_tile(Vector2f(x0 * sx - kTileMargin, y0 * sy - kTileMargin),
                                       Vector2f(x1 * sx + kTileMargin, y1 * sy + kTileMargin));
                std::vector<TileLayer>& list = per_tile[size_t(ty) * tiles.tiles_x + tx];
                if (scene.num_shape_groups <= 0) {
                    continue;
                }
                for_each_bvh_leaf(
                    scene.bvh_nodes, 2 * scene.num_shape_groups - 2,
                    [&](const BVHNode& child) {
                        const AABB grown(child.box.p_min - child.max_radius, child.box.p_max + child.max_radius);
                        return overlaps(grown, canvas_tile);
                    },
                    [&](int group_id) {
                        const ShapeGroup& group = scene.shape_groups[group_id];
                        const TileFill clip = classify_clip(scene, group_id, canvas_tile);
                        if (clip == TileFill::Missing) {
                            return true;
                        }
                        const TileFill fill = classify_fill(scene, group_id, canvas_tile);
                        const bool stroke =
                            group.stroke_color != nullptr && stroke_may_cover(scene, group_id, canvas_tile);
                        if (fill != TileFill::Missing || stroke) {
                            list.push_back(TileLayer{group_id, fill, stroke, clip == TileFill::Test});
                        }
                        return true;
                    });
                std::sort(list.begin(), list.end(),
                          [](const TileLayer& a, const TileLayer& b) { return a.group_id < b.group_id; });
            }
        },
        tiles.tiles_y, 1);
    tiles.first.resize(size_t(num_tiles) + 1);
    size_t total = 0;
    for (int t = 0; t < num_tiles; t++) {
        tiles.first[size_t(t)] = int(total);
        total += per_tile[size_t(t)].size();
    }
    tiles.first[size_t(num_tiles)] = int(total);
    tiles.layers.reserve(total);
    for (const auto& list : per_tile) {
        tiles.layers.insert(tiles.layers.end(), list.begin(), list.end());
    }
    return tiles;
}
