#pragma once
// Screen tiles for the pixel pass. Before the pass the scene is binned into square
// tiles of the output image: each tile lists, in group order, the groups whose
// stroke-grown canvas box meets it, and for each whether its fill covers the whole
// tile, misses it, or must be tested per sample (its outline may cross the tile), and
// whether its stroke must be tested per sample. A sample then walks only its tile's
// list and runs the direct fill and stroke tests only where the tile left them open:
// its layers are exactly those the direct walk of the group hierarchy gives, because a
// group missing from the list cannot reach the tile and a fill is settled for the whole
// tile only when no outline comes near it.
//
// A fill is settled when the group transform is affine and, for every shape of the
// group, the tile (grown by a margin against rounding, mapped into shape space) lies
// outside the shape's box, or inside it with no segment box of the shape (for a closed
// path) meeting it, or with all four corners inside the convex shape (circle, ellipse,
// rect).
// The winding number is then constant over the tile; it is taken at two points off the
// tile's lattice, which must agree. A fill
// left to the per-sample test under an affine transform also gets the tile's crossing
// set (geometry/tile_crossings.h): its winding number at the tile's shape-space corner
// and the segments of its closed paths that meet the tile, so that a sample counts
// crossings with those segments only. A set is kept only where it gives the direct
// test's winding number at those two points. A stroke is tested per sample unless no
// outline of the group comes within the stroke radius of the tile (then it covers
// nothing there); a round stroke under an affine transform is then tested against the
// tile's stroke candidates (geometry/tile_stroke.h), the nearly straight pieces of its
// cubics that come within the radius of the tile. A clipped group is settled the same way
// for each region of its clip chain: a region missing the tile drops the group from the
// list, and the clip is tested per sample unless every region covers the tile.
#include <cstdint>
#include <vector>

#include "geometry/tile_crossings.h"
#include "geometry/tile_stroke.h"
#include "scene/scene.h"

enum class TileFill : uint8_t { Missing = 0, Covers = 1, Test = 2 };

struct TileLayer {
    int group_id;
    TileFill fill;
    bool test_stroke;
    bool test_clip;  // a clip region of the group may end inside the tile
    // Or null: with fill Test, the crossing set that answers the fill test in the tile.
    const TileCrossings* crossings = nullptr;
    // Or null: with test_stroke, the stroke candidates that answer the stroke test.
    const TileStroke* stroke = nullptr;
};

// One tile's crossing sets and stroke candidates, where its layers point.
struct TileStorage {
    std::vector<TileCrossings> crossing_sets;
    std::vector<CrossingSegment> crossing_segments;
    std::vector<int> direct_shape_ids;
    std::vector<float> vertex_rows;
    std::vector<TileStroke> stroke_sets;
    std::vector<StrokeCandidate> stroke_candidates;
    std::vector<int> stroke_direct_ids;
};

struct SceneTiles {
    int tile_pixels = 0;  // side of a tile in image pixels
    int tiles_x = 0;
    int tiles_y = 0;
    std::vector<int> first;  // tiles_x * tiles_y + 1 offsets into layers
    std::vector<TileLayer> layers;
    std::vector<TileStorage> storage;  // per tile

    int tile_of_pixel(int x, int y) const { return (y / tile_pixels) * tiles_x + x / tile_pixels; }
    const TileLayer* begin(int tile) const { return layers.data() + first[size_t(tile)]; }
    const TileLayer* end(int tile) const { return layers.data() + first[size_t(tile) + 1]; }
};

// Tile side in pixels: a few samples' worth of geometry tests settled per tile against
// the cost of binning. 16 (not tuned further) took the benchmark's 256 circles from 661 to
// 249 ms and its 256 filled paths from 1387 to 1098 ms of one-thread CPU at 2 x 2 samples.
constexpr int kTilePixels = 16;

// Bins the scene for an image of width x height pixels (the canvas is scaled onto it).
// Runs on the pool, one tile per claim; each tile keeps its sets in its own storage.
SceneTiles build_scene_tiles(const SceneData& scene, int width, int height, int tile_pixels = kTilePixels);

// The image's pixel rows (0 .. height) in the order a pass should claim them: tile rows
// with more per-sample tests first (a layer counts 1, and 2 more for each test it leaves
// to the samples), each tile row's pixel rows in order. Claimed costliest first, the last
// rows of a pass are cheap ones, which leave few threads idle at its end.
std::vector<int> pixel_rows_by_falling_work(const SceneTiles& tiles, int height);

// The work of a forward pass over the tiles in the same units, each tile's weighed by its
// pixels in the image and `samples_per_pixel`.
double estimated_render_work(const SceneTiles& tiles, int width, int height, int samples_per_pixel);

// The same in steps, for a caller that runs the tiles' builds within a loop of its own
// (with other work of the call, so that the pool is woken and joined once for both):
// build_tile(t) once for every t in [0, num_tiles()), from any threads (each tile writes
// only its own entries), then finish() once. The scene must outlive the builder.
class SceneTilesBuilder {
public:
    SceneTilesBuilder(const SceneData& scene, int width, int height, int tile_pixels = kTilePixels);
    int num_tiles() const;
    void build_tile(int64_t tile_index);
    // Joins the tiles' layer lists; the builder is spent afterwards.
    SceneTiles finish();

private:
    const SceneData& scene;
    int width, height;
    SceneTiles tiles;
    // Each tile's draft lives in its build, whose thread also frees it; only the layer
    // lists outlive it, until they are joined.
    std::vector<std::vector<TileLayer>> tile_layers;
};
