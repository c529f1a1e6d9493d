#pragma once
// The boundary part of the backward pass. Coverage jumps where a boundary crosses a
// pixel, and the interior samples cannot see how that jump moves with the scene's
// parameters. This pass draws points on shape boundaries (one per pixel sample),
// composites the scene on both sides of each, and turns the colour jump, weighted by
// the filtered pixel derivative and divided by the sample's density, into shape,
// stroke, transform and screen-translation derivatives.
//
// Densities are per unit length in canvas space: the boundary samplers work per unit
// length in shape space, and the sampling kernel divides by the transform's length
// scale along the boundary (|J tau| for the unit shape-space tangent tau), so the
// estimate integrates the jump over the canvas boundary whatever the group transform.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/accumulation.h"
#include "engine/tiles.h"

#include "diff/boundary_box_sides.h"
#include "diff/sample_boundary.h"
#include "scene/scene.h"
#include "core/vector.h"

// One point on a shape boundary.
struct BoundarySample {
    Vector2f pt;        // normalised screen coordinates: canvas position / canvas size
    Vector2f local_pt;  // shape space, as the sampler returned it
    Vector2f normal;    // unit canvas normal
    int shape_group_id;
    int shape_id;       // -1: no sample was drawn
    float t;            // the random number that chose the position along the boundary
    BoundaryData data;
    float pdf;          // (group, shape) probability x density per unit canvas length
};

// Boundary sample idx, drawn from the same random stream as pixel sample idx
// (shape_id -1: none was drawn).
BoundarySample draw_boundary_sample(const SceneData& scene, uint64_t seed, int idx);
// The same, written into `out`: of a sample that was not drawn only pt (0, 0) and
// shape_id -1 are set. `shape_guide`, when given, is built on scene.sample_shapes_cdf.
void draw_boundary_sample_into(const SceneData& scene, uint64_t seed, int idx, BoundarySample& out,
                               const CdfGuide* shape_guide = nullptr);

// A boundary sample's screen-translation derivative at one pixel.
struct TranslationContribution {
    int pixel;  // -1: none
    Vector2f d;
};

// Composites both sides of `bs` (through `tiles` where given, engine/tiles.h) and
// accumulates its shape, stroke and transform derivatives into the scene's derivative
// records; returns its screen-translation derivative, which the caller adds.
TranslationContribution accumulate_edge_sample(const SceneData& scene, const BoundarySample& bs,
                                               const float* background_image, const float* weight_image,
                                               const float* d_render_image, int width, int height,
                                               const SceneTiles* tiles = nullptr);

// What the edge kernel needs of a sample before shading its sides.
struct EdgeSampleSetup {
    int pixel;         // -1: the sample contributes nothing
    Vector4f d_color;  // the filtered pixel derivative at the sample
    Vector2f side_pts[2];  // normalised screen points inside / outside the sampled normal
};

// Working memory of accumulate_edge_pixel_run, reused from run to run.
struct EdgeRunScratch {
    std::vector<EdgeSampleSetup> setups;
    std::vector<unsigned char> in_box;
    BoxLayers box;
};

// accumulate_edge_sample for the samples run[0..run_size) of one pixel (in that order),
// whose sides are shaded through the pixel's tile list narrowed once to a box holding all
// their side points (diff/boundary_box_sides.h); translation[j] gets sample j's
// translation derivative when `translation` is not null.
void accumulate_edge_pixel_run(const SceneData& scene, const BoundarySample* run, int run_size,
                               const float* background_image, const float* weight_image,
                               const float* d_render_image, int width, int height, const SceneTiles* tiles,
                               EdgeRunScratch& scratch, TranslationContribution* translation);

// The two steps as kernels over sample arrays (single samples in tests).
struct sample_boundary_kernel {
    SceneData scene;
    uint64_t seed;
    BoundarySample* boundary_samples;
    int* boundary_ids;

    void operator()(int idx) const {
        boundary_samples[idx] = draw_boundary_sample(scene, seed, idx);
        boundary_ids[idx] = idx;
    }
};

struct render_edge_kernel {
    SceneData scene;
    const float* background_image;
    const BoundarySample* boundary_samples;
    const int* boundary_ids;
    float* weight_image;
    float* d_render_image;
    float* d_translation;
    int width;
    int height;
    int num_samples_x;
    int num_samples_y;

    void operator()(int idx) const;
};

// Boundary samples run in chunks of this many, so that the pass's memory does not grow
// with the sample count: a chunk's samples (twice: as drawn and in the grouped order),
// their sort keys and translation records take 75 MB.
// A chunk is a few milliseconds of work on all cores, against a few wake-ups of the
// pool and an ordered pass over 2^18 records. The samples of one pixel are shaded
// together, and a chunk holds only its share of each pixel's: at 2^17 a pixel's run was
// 2.5 samples on the benchmark's filled paths, and doubling the chunk took 4% of the
// pass's instructions (narrowing the tile once per run, and fewer lone samples).
constexpr int kBoundaryChunkSamples = 1 << 18;
// Side in pixels of the screen squares a chunk's samples are grouped by before they are
// used: samples drawn one after the other land anywhere on the image, and used in that
// order each of them fetched its pixels, background and tile list from memory afresh.
constexpr int kBoundarySortPixels = 16;
// Index ranges a chunk's samples are drawn, counted by square and scattered in, in
// parallel: at most kBoundarySortRangesMax, as many as keep the per-range counts of all
// squares within kBoundarySortCountBudget, and at least kBoundarySortRangesMin.
constexpr int kBoundarySortRangesMax = 120;
constexpr int kBoundarySortRangesMin = 16;
constexpr int kBoundarySortCountBudget = 1 << 19;

// Storage for n trivially copyable records that is not initialised (the vector types'
// zero defaults would touch every page on the calling thread: 20 ms for one chunk).
struct RawStorageDelete {
    void operator()(void* p) const { ::operator delete[](p); }
};
template <typename T>
using RawArray = std::unique_ptr<T[], RawStorageDelete>;

// Working memory of the pass, taken before any pass of the call runs. The per-sample
// arrays are not initialised: the pass writes every slot of a chunk before it reads it,
// so their pages are touched on the pool rather than all at once by the calling thread.
// The edge kernel takes the samples in the grouped order, so they are copied into that
// order once (a pass of independent loads) and read one after the other: read in place,
// in index order they were scattered over the chunk's records and the kernel waited on
// each of them.
struct BoundaryPassScratch {
    BoundaryPassScratch(int num_samples, bool translation, int width, int height);
    // Whether this scratch serves a call of these dimensions as one built for it would.
    bool serves(int num_samples, bool translation, int width, int height) const;
    // Bytes held.
    size_t bytes() const;
    size_t capacity = 0;                                 // samples of one chunk
    bool with_translation = false;
    int width = 0, height = 0;
    RawArray<BoundarySample> samples;                // one chunk's, in index order
    RawArray<BoundarySample> grouped;                // the same, in the grouped order
    RawArray<int> order;                             // chunk positions with their places, by screen square
    RawArray<int> square_of;                         // per chunk position: its square, or -1 (unused)
    RawArray<uint8_t> place_of;                      // per chunk position: its pixel's place in the square
    RawArray<int> pixel_of;                          // per grouped position: its square and place, one key
    std::vector<int> square_start;                   // per screen square, then one past the end
    std::vector<int> block_counts;                   // per sort range and square: count, then next slot
    RawArray<TranslationContribution> translation;  // one chunk's in the grouped order, or null
};

// The scratch of the last call whose size matched, kept between calls: a call that takes
// fresh pages for it faults each one in on first use (a 64 x 64 render_grad at 2 x 2
// samples took ~990 page faults per call, all of them here). One is kept, up to
// kKeptBoundaryScratchBytes; callers on several threads each get their own.
constexpr size_t kKeptBoundaryScratchBytes = size_t(64) << 20;
std::unique_ptr<BoundaryPassScratch> take_boundary_scratch(int num_samples, bool translation, int width, int height);
// Hands the scratch back for a later call (or frees it).
void keep_boundary_scratch(std::unique_ptr<BoundaryPassScratch> scratch);

// Runs the pass over width x height x num_samples_x x num_samples_y boundary samples,
// chunk by chunk: a chunk's samples are drawn, grouped by the screen square they lie in
// (in index order within a square) and then used in that order. `weight_image` is the render pass's;
// `d_translation` may be null. Shape, stroke and transform derivatives go through
// `lanes` (block j of every chunk's grouped order into lane j, backward_block_count(total)
// blocks per chunk), and the translation derivatives are
// added in sample order after each chunk, so the result does not depend on the threads.
// Conditions met inside the workers (non-finite values) are reported through
// render_status().
void run_boundary_pass(const SceneData& scene, const float* background_image, const float* weight_image,
                       const float* d_render_image, float* d_translation, int width, int height, int num_samples_x,
                       int num_samples_y, uint64_t seed, const SceneTiles* tiles, const DerivativeLanes& lanes,
                       BoundaryPassScratch& scratch);
